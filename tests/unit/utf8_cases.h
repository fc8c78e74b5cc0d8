// Malformed and boundary UTF-8 names with the UTF-16 that Windows'
// MultiByteToWideChar(CP_UTF8, 0) gives for them. One table serves two
// programs: the native unit tests check the posix backend's conversion
// against it, and a Windows console program checks the win32 backend (the
// system's own conversion) against it under wine, so both backends are held
// to the same UTF-16 for every row.
#ifndef KZ_TESTS_UNIT_UTF8_CASES_H
#define KZ_TESTS_UNIT_UTF8_CASES_H

#include <string_view>

namespace utf8_cases {

using namespace std::string_view_literals;

struct Case {
  const char* description;
  std::string_view utf8;
  std::u16string_view utf16;
};

// Hex escapes in char16_t literals may name surrogate units; adjacent
// literals keep an escape from swallowing the next character.
inline constexpr Case kCases[] = {
    {"plain ASCII", "abc"sv, u"abc"sv},
    {"NUL byte inside the name", "a\0b"sv, u"a" u"\x0000" u"b"sv},
    {"two-byte sequence", "\xC3\xA9"sv, u"\x00E9"sv},
    {"three-byte sequence", "\xE4\xB8\xAD"sv, u"\x4E2D"sv},
    {"four-byte sequence gives a surrogate pair", "\xF0\x9F\x98\x80"sv, u"\xD83D" u"\xDE00"sv},
    {"smallest four-byte code point U+10000", "\xF0\x90\x80\x80"sv, u"\xD800" u"\xDC00"sv},
    {"largest code point U+10FFFF", "\xF4\x8F\xBF\xBF"sv, u"\xDBFF" u"\xDFFF"sv},
    {"last code point before the surrogates U+D7FF", "\xED\x9F\xBF"sv, u"\xD7FF"sv},
    {"first code point after the surrogates U+E000", "\xEE\x80\x80"sv, u"\xE000"sv},
    {"noncharacters U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF"sv, u"\xFFFE" u"\xFFFF"sv},
    {"overlong two-byte NUL C0 80", "\xC0\x80"sv, u"\xFFFD" u"\xFFFD"sv},
    {"overlong two-byte C1 BF", "\xC1\xBF"sv, u"\xFFFD" u"\xFFFD"sv},
    {"overlong three-byte NUL E0 80 80", "\xE0\x80\x80"sv, u"\xFFFD" u"\xFFFD"sv},
    {"overlong three-byte U+07FF E0 9F BF", "\xE0\x9F\xBF"sv, u"\xFFFD" u"\xFFFD"sv},
    {"overlong four-byte NUL F0 80 80 80", "\xF0\x80\x80\x80"sv, u"\xFFFD" u"\xFFFD" u"\xFFFD"sv},
    {"overlong four-byte U+FFFF F0 8F BF BF", "\xF0\x8F\xBF\xBF"sv, u"\xFFFD" u"\xFFFD" u"\xFFFD"sv},
    {"encoded high surrogate U+D800", "\xED\xA0\x80"sv, u"\xFFFD" u"\xFFFD"sv},
    {"encoded low surrogate U+DFFF", "\xED\xBF\xBF"sv, u"\xFFFD" u"\xFFFD"sv},
    {"surrogate pair encoded as two three-byte sequences", "\xED\xA0\xBD\xED\xB8\x80"sv, u"\xFFFD" u"\xFFFD" u"\xFFFD" u"\xFFFD"sv},
    {"code point U+110000 above the range", "\xF4\x90\x80\x80"sv, u"\xFFFD" u"\xFFFD" u"\xFFFD"sv},
    {"lead byte F5", "\xF5\x80\x80\x80"sv, u"\xFFFD" u"\xFFFD" u"\xFFFD" u"\xFFFD"sv},
    {"lead byte F7 with three continuations", "\xF7\xBF\xBF\xBF"sv, u"\xFFFD" u"\xFFFD" u"\xFFFD" u"\xFFFD"sv},
    {"five-byte form F8", "\xF8\x88\x80\x80\x80"sv, u"\xFFFD" u"\xFFFD" u"\xFFFD" u"\xFFFD" u"\xFFFD"sv},
    {"six-byte form FC", "\xFC\x84\x80\x80\x80\x80"sv, u"\xFFFD" u"\xFFFD" u"\xFFFD" u"\xFFFD" u"\xFFFD" u"\xFFFD"sv},
    {"bytes FE and FF", "\xFE\xFF"sv, u"\xFFFD" u"\xFFFD"sv},
    {"lone continuation byte 80", "\x80"sv, u"\xFFFD"sv},
    {"lone continuation byte BF between letters", "a\xBF" "b"sv, u"a" u"\xFFFD" u"b"sv},
    {"three continuation bytes", "\x80\x80\x80"sv, u"\xFFFD" u"\xFFFD" u"\xFFFD"sv},
    {"two-byte lead at the end", "a\xC3"sv, u"a" u"\xFFFD"sv},
    {"three-byte sequence cut at the end after two bytes", "a\xE4\xB8"sv, u"a" u"\xFFFD"sv},
    {"four-byte sequence cut at the end after three bytes", "a\xF0\x9F\x98"sv, u"a" u"\xFFFD"sv},
    {"largest four-byte sequence cut at the end", "\xF4\x8F\xBF"sv, u"\xFFFD"sv},
    {"three-byte prefix E0 A0 cut at the end", "\xE0\xA0"sv, u"\xFFFD"sv},
    {"two-byte lead followed by a letter", "\xC3" "A"sv, u"\xFFFD" u"A"sv},
    {"three-byte sequence cut by a letter", "\xE4\xB8" "A"sv, u"\xFFFD" u"A"sv},
    {"four-byte sequence cut by a letter", "\xF0\x9F\x98" "A"sv, u"\xFFFD" u"A"sv},
    {"letter between lead and continuation", "\xE4" "A" "\xB8"sv, u"\xFFFD" u"A" u"\xFFFD"sv},
    {"lead byte before a complete sequence", "\xE4\xE4\xB8\xAD"sv, u"\xFFFD" u"\x4E2D"sv},
    {"two-byte lead before a complete two-byte sequence", "\xC2\xC2\xA9"sv, u"\xFFFD" u"\x00A9"sv},
    {"four-byte lead followed by a two-byte sequence", "\xF0\xC3\xA9"sv, u"\xFFFD"sv},
    {"mixed good and bad bytes", "A\x80\xC3\xA9\xFF" "B"sv, u"A" u"\xFFFD" u"\x00E9" u"\xFFFD" u"B"sv},
    {"four-byte lead and a letter at the end", "\xF0" "A"sv, u"\xFFFD"sv},
    {"three-byte lead and a letter at the end", "\xE4" "A"sv, u"\xFFFD"sv},
    {"overlong three-byte prefix E0 80 at the end", "\xE0\x80"sv, u"\xFFFD"sv},
    {"encoded surrogate prefix ED A0 at the end", "\xED\xA0"sv, u"\xFFFD"sv},
    {"lead byte F5 and a continuation at the end", "\xF5\x80"sv, u"\xFFFD" u"\xFFFD"sv},
    {"lead byte F7 alone", "\xF7"sv, u"\xFFFD"sv},
    {"lead byte C0 alone", "\xC0"sv, u"\xFFFD"sv},
    {"prefix F4 90 above the range at the end", "\xF4\x90"sv, u"\xFFFD"sv},
    {"prefix F4 90 80 above the range at the end", "\xF4\x90\x80"sv, u"\xFFFD"sv},
    {"overlong prefix F0 80 80 at the end", "\xF0\x80\x80"sv, u"\xFFFD"sv},
    {"overlong three-byte prefix followed by a letter", "\xE0\x80" "A"sv, u"\xFFFD" u"A"sv},
    {"encoded surrogate prefix followed by a letter", "\xED\xA0" "A"sv, u"\xFFFD" u"A"sv},
    {"four-byte prefix of two bytes then letters", "\xF0\x90" "AA"sv, u"\xFFFD" u"AA"sv},
    {"four-byte prefix of three bytes then a letter", "\xF0\x90\x80" "A"sv, u"\xFFFD" u"A"sv},
    {"complete sequence then a lead at the end", "\xC3\xA9\xE4"sv, u"\x00E9" u"\xFFFD"sv},
    {"smallest three-byte code point U+0800", "\xE0\xA0\x80"sv, u"\x0800"sv},
    {"four-byte code point U+40000", "\xF1\x80\x80\x80"sv, u"\xD8C0" u"\xDC00"sv},
    {"four-byte lead before a complete three-byte sequence", "\xF0\xE4\xB8\xAD"sv, u"\xFFFD" u"\x4E2D"sv},
    {"three-byte lead before a complete four-byte sequence", "\xE4\xF0\x9F\x98\x80"sv, u"\xFFFD" u"\xD83D" u"\xDE00"sv},
    {"largest sequence followed by a continuation", "\xF4\x8F\xBF\xBF\x80"sv, u"\xDBFF" u"\xDFFF" u"\xFFFD"sv},
    {"continuation after a two-byte sequence", "\xC3\xA9\xA9"sv, u"\x00E9" u"\xFFFD"sv},
    {"overlong two-byte form of a slash C0 AF", "\xC0\xAF"sv, u"\xFFFD" u"\xFFFD"sv},
    {"overlong three-byte form of a dot E0 80 AE", "\xE0\x80\xAE"sv, u"\xFFFD" u"\xFFFD"sv},
    {"four-byte lead and two letters at the end", "\xF0" "AB"sv, u"\xFFFD"sv},
    {"three-byte lead before a two-byte sequence at the end", "\xE4\xC3\xA9"sv, u"\xFFFD" u"\x00E9"sv},
};

}  // namespace utf8_cases

#endif
