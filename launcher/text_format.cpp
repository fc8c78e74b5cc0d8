#include "launcher/text_format.h"

namespace launcher {
namespace {

// Writes units into buffer at *length while one more unit (the terminator)
// still fits.
class BoundedWriter {
 public:
  BoundedWriter(char16_t* buffer, std::uint32_t capacity_units, std::uint32_t length)
      : buffer_(buffer), capacity_(capacity_units), length_(length) {}

  bool Put(char16_t unit) {
    if (capacity_ == 0 || length_ >= capacity_ - 1) return false;
    buffer_[length_++] = unit;
    return true;
  }

  bool PutText(const char16_t* text) {
    if (text == nullptr) return false;
    for (; *text != u'\0'; ++text) {
      if (!Put(*text)) return false;
    }
    return true;
  }

  bool PutHex(std::uint32_t value) {
    char16_t digits[8];
    int count = 0;
    do {
      digits[count++] = u"0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (count > 0) {
      if (!Put(digits[--count])) return false;
    }
    return true;
  }

  void Terminate() { buffer_[length_] = u'\0'; }

 private:
  char16_t* buffer_;
  std::uint32_t capacity_;
  std::uint32_t length_;
};

}  // namespace

bool FormatText(char16_t* buffer, std::uint32_t capacity_units, const char16_t* format,
                const FormatArgument* arguments, std::uint32_t argument_count) {
  if (buffer == nullptr || capacity_units == 0) return false;
  buffer[0] = u'\0';
  if (format == nullptr) return false;
  BoundedWriter out(buffer, capacity_units, 0);
  std::uint32_t next = 0;
  for (const char16_t* p = format; *p != u'\0'; ++p) {
    bool written = false;
    if (*p != u'%') {
      written = out.Put(*p);
    } else {
      ++p;
      if (*p == u'%') {
        written = out.Put(u'%');
      } else if (*p == u's' && next < argument_count &&
                 arguments[next].kind == FormatArgument::Kind::kText) {
        written = out.PutText(arguments[next++].text);
      } else if (*p == u'x' && next < argument_count &&
                 arguments[next].kind == FormatArgument::Kind::kNumber) {
        written = out.PutHex(arguments[next++].number);
      }
      // Anything else (an unknown directive, a lone '%' at the end, a
      // missing or mismatched argument) is refused.
    }
    if (!written) {
      buffer[0] = u'\0';
      return false;
    }
  }
  if (next != argument_count) {
    buffer[0] = u'\0';
    return false;
  }
  out.Terminate();
  return true;
}

}  // namespace launcher
