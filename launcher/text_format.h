// Bounded UTF-16 text formatting for the run sequence's fixed buffers.
//
// FormatText fills buffer (capacity_units units, terminator included) from a
// format that knows three directives: %s (the next argument's text), %x (the
// next argument's number in lower-case hexadecimal, no leading zeros, no
// minimum width) and %% (one percent sign). It returns false and leaves an
// empty text (when capacity_units > 0) if the result does not fit, if the
// format holds any other directive, or if the arguments do not match the
// directives in kind or number. It never writes past capacity_units.
//
// Nothing here allocates; the caller owns every buffer.
#ifndef KZ_LAUNCHER_TEXT_FORMAT_H
#define KZ_LAUNCHER_TEXT_FORMAT_H

#include <cstdint>

namespace launcher {

struct FormatArgument {
  enum class Kind { kText, kNumber };
  Kind kind = Kind::kText;
  const char16_t* text = nullptr;
  std::uint32_t number = 0;

  static FormatArgument Text(const char16_t* value) { return {Kind::kText, value, 0}; }
  static FormatArgument Number(std::uint32_t value) { return {Kind::kNumber, nullptr, value}; }
};

bool FormatText(char16_t* buffer, std::uint32_t capacity_units, const char16_t* format,
                const FormatArgument* arguments, std::uint32_t argument_count);

}  // namespace launcher

#endif
