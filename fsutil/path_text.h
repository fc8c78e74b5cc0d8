// Path text operations: pure text, no file system access, no state.
//
// NormalizePath brings a directory text into one form: no spaces at either
// end, backslashes as the only separator, one trailing backslash removed
// unless the text is a root ("X:\" or a lone backslash). It works through a
// zero-filled buffer of kPathBufferUnits units, as the launcher's fixed path
// buffers do, so it takes at most kPathBufferUnits - 1 units of text. A
// longer text (or one holding a zero unit, which the buffer would cut) is
// refused: false, and the text is left exactly as it was. A cut text would
// name another directory, so it is never produced.
//
// JoinPath appends a name with one separator at the seam. It has no length
// limit; false only when memory runs out, and the text is then unchanged.
//
// Both change the text they are handed in place; the caller owns it.
#ifndef KZ_FSUTIL_PATH_TEXT_H
#define KZ_FSUTIL_PATH_TEXT_H

#include <cstddef>

#include "fsutil/wide_string.h"
#include "platform/path_limits.h"

namespace fsutil {

// The launcher's path buffer size, terminator included.
inline constexpr std::size_t kPathBufferUnits = platform::kMaxPathUnits;

// In order: removes every space (U+0020) at the start and at the end (other
// white space stays); turns every forward slash into a backslash; removes
// one trailing backslash unless the text is a root. Separators inside the
// text are not collapsed; "." and "..", drive letters, letter case and
// relative texts are left alone. True when the text was normalised; false
// when it is longer than kPathBufferUnits - 1 units or holds a zero unit, or
// memory runs out, and then the text is unchanged.
bool NormalizePath(WideString* text);

// Appends name to directory. An empty directory becomes a copy of the whole
// name; an empty name leaves the directory unchanged. Otherwise one
// backslash is added unless the directory already ends in a backslash or a
// slash, and one leading backslash or slash of name is left out (a second
// one stays). True on success; false when memory runs out, and then
// directory is unchanged.
bool JoinPath(WideString* directory, const char16_t* name, std::size_t name_units);
inline bool JoinPath(WideString* directory, const char16_t* name) {
  return JoinPath(directory, name, TextLength(name));
}
inline bool JoinPath(WideString* directory, const WideString& name) {
  return JoinPath(directory, name.c_str(), name.size());
}

}  // namespace fsutil

#endif
