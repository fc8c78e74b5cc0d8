// The tool's text on its standard streams. Everything it writes on stdout
// and stderr is UTF-8 and goes through here, whole, to the platform
// (platform/host/terminal.h), which shows it character by character on a
// console and writes the bytes themselves anywhere else.
#ifndef KZ_TOOLS_KZSETUP_OUTPUT_H
#define KZ_TOOLS_KZSETUP_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace kzsetup {

void WriteOut(const std::string& text);
void WriteError(const std::string& text);
void WriteOut(const char* text, std::size_t size_bytes);
void WriteError(const char* text, std::size_t size_bytes);

// The text that print writes when it is given a buffer and its size, as
// std::snprintf does: run once to measure and once to fill.
std::string Formatted(const std::function<int(char*, std::size_t)>& print);

}  // namespace kzsetup

// std::snprintf's text for a format and its arguments. The format stays a
// literal at the call, so the compiler checks it against the arguments.
#define KZSETUP_FORMAT(...)                                        \
  ::kzsetup::Formatted([&](char* kz_buffer, std::size_t kz_size) { \
    return std::snprintf(kz_buffer, kz_size, __VA_ARGS__);         \
  })

#endif
