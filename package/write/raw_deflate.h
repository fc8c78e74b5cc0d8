// Raw deflate as every writer of entry data runs zlib: no zlib header or
// trailer (window bits -15), memLevel 9, the default strategy, levels 0 to 9.
//
// DeflateRaw deflates size_bytes of data into *out (replacing its contents)
// as one stream, or as one part of a stream:
// - history is the content right before data (history_bytes of it, of which
//   zlib keeps the last 32 KiB), given to zlib as its dictionary so that the
//   part's matches may reach back into it; null for none;
// - finish ends the stream with its final block; otherwise the output ends
//   with an empty stored block (a sync flush), so that the next part starts
//   on a byte and the parts joined in order are one stream.
// False with *reason when zlib cannot start, take the history or deflate.
// size_bytes and history_bytes must be below 2^31.
#ifndef KZ_PACKAGE_WRITE_RAW_DEFLATE_H
#define KZ_PACKAGE_WRITE_RAW_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace package::writer {

bool DeflateRaw(const std::uint8_t* history, std::size_t history_bytes, const std::uint8_t* data,
                std::size_t size_bytes, int level, bool finish, std::vector<std::uint8_t>* out,
                std::string* reason);

}  // namespace package::writer

#endif
