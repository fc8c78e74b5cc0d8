// The tables the switch parser is held to: natively by tests/sdk (the pure
// part on its own) and under wine by tests/win32/switches_table.cpp (the
// library as a module links it, and the split compared with the system's
// CommandLineToArgvW).
#ifndef KZ_TESTS_SDK_SWITCH_CASES_H
#define KZ_TESTS_SDK_SWITCH_CASES_H

#include <cstdio>
#include <string>
#include <vector>

#include "kzmodule/switches.h"

namespace switch_cases {

// A tail and the arguments it splits into, where the switch parser's split
// and CommandLineToArgvW's rules (for the arguments after the program's
// name) are meant to agree.
struct SplitCase {
  const char* description;
  const wchar_t* tail;
  std::vector<std::wstring> arguments;
};

inline const std::vector<SplitCase>& SplitCases() {
  static const std::vector<SplitCase> cases = {
      {"empty tail", L"", {}},
      {"blanks only", L"  \t  ", {}},
      {"words separated by runs of spaces and tabs", L"  a b  \tc\t", {L"a", L"b", L"c"}},
      {"a quoted stretch holds blanks", L"\"a b\" c", {L"a b", L"c"}},
      {"quotes in the middle of a word", L"a\"b c\"d e", {L"ab cd", L"e"}},
      {"an empty quoted argument", L"\"\"", {L""}},
      {"empty arguments between words", L"a \"\" b \"\"", {L"a", L"", L"b", L""}},
      {"a quote left open runs to the end", L"\"open to the end  ", {L"open to the end  "}},
      {"backslashes not before a quote are literal", L"a\\\\b c\\ C:\\dir\\", {L"a\\\\b", L"c\\", L"C:\\dir\\"}},
      {"one backslash before a quote makes it literal", L"a\\\"b", {L"a\"b"}},
      {"two backslashes before a quote: one backslash, the quote opens", L"a\\\\\"b c\"",
       {L"a\\b c"}},
      {"three backslashes before a quote: one backslash and a literal quote", L"a\\\\\\\"b",
       {L"a\\\"b"}},
      {"a quoted path ending in a backslash, doubled", L"\"C:\\Program Files\\\\\" x",
       {L"C:\\Program Files\\", L"x"}},
      {"a quoted path ending in a single backslash keeps the stretch open",
       L"\"C:\\Program Files\\\" x", {L"C:\\Program Files\" x"}},
      {"two quotes inside a quoted stretch: a literal quote, the stretch ends", L"\"a b\"\"c d\"",
       {L"a b\"c", L"d"}},
      {"three quotes on their own: one literal quote", L"\"\"\"", {L"\""}},
      {"four quotes: a literal quote and an open stretch", L"\"\"\"\" x", {L"\" x"}},
      {"two quotes outside a stretch are nothing", L"x\"\"y z", {L"xy", L"z"}},
      {"a newline is no separator", L"a\nb c", {L"a\nb", L"c"}},
      {"text beyond ASCII", L"\u00e9t\u00e9 \"\u4e2d\u6587 \u00fc\"", {L"\u00e9t\u00e9", L"\u4e2d\u6587 \u00fc"}},
      {"switches as CommandLineToArgvW splits them", L"/S /D=C:\\Program Files\\App",
       {L"/S", L"/D=C:\\Program", L"Files\\App"}},
  };
  return cases;
}

struct Switch {
  const wchar_t* argument;
  const wchar_t* name;   // null for a plain word
  const wchar_t* value;  // null without "="
  int prefix;
};

struct SwitchCase {
  const char* description;
  const wchar_t* tail;
  std::vector<const wchar_t*> names;  // asked for
  int silent;
  const wchar_t* install_dir;  // null: not given
  const wchar_t* log_file;     // null: not given
  std::vector<Switch> known;
  std::vector<Switch> unknown;
};

inline const std::vector<SwitchCase>& SwitchCases() {
  constexpr int kNone = KZM_PREFIX_NONE;
  constexpr int kSlash = KZM_PREFIX_SLASH;
  constexpr int kDashes = KZM_PREFIX_DASHES;
  static const std::vector<SwitchCase> cases = {
      {"nothing given", L"", {}, 0, nullptr, nullptr, {}, {}},
      {"/S", L"/S", {}, 1, nullptr, nullptr, {}, {}},
      {"/s in lower case", L" /s ", {}, 1, nullptr, nullptr, {}, {}},
      {"/S with a value is not silent", L"/S=1", {}, 0, nullptr, nullptr, {}, {{L"/S=1", L"S", L"1", kSlash}}},
      {"/S between words and tabs", L"a\t/S\tb", {}, 1, nullptr, nullptr, {},
       {{L"a", nullptr, nullptr, kNone}, {L"b", nullptr, nullptr, kNone}}},
      {"/S quoted whole is silent", L"\"/S\" x", {}, 1, nullptr, nullptr, {}, {{L"x", nullptr, nullptr, kNone}}},
      {"a quoted word that starts with /S is not silent", L"\"/Stuff\"", {}, 0, nullptr, nullptr, {},
       {{L"/Stuff", L"Stuff", nullptr, kSlash}}},
      {"/S after /D= belongs to the install directory", L"/D=C:\\S /S", {}, 0, L"C:\\S /S", nullptr, {}, {}},
      {"/S inside a quoted value is not silent", L"/LOG=\"C:\\a /S\"", {}, 0, nullptr, L"C:\\a /S", {}, {}},
      {"--S and -S are not silent", L"--S -S", {}, 0, nullptr, nullptr, {},
       {{L"--S", L"S", nullptr, kDashes}, {L"-S", nullptr, nullptr, kNone}}},
      {"/S with more after it is not silent", L"/SILENT /S/ /S=", {}, 0, nullptr, nullptr, {},
       {{L"/SILENT", L"SILENT", nullptr, kSlash}, {L"/S/", L"S/", nullptr, kSlash}, {L"/S=", L"S", L"", kSlash}}},
      {"/S asked for as a name is still the silent switch", L"/s /x", {L"S"}, 1, nullptr, nullptr, {},
       {{L"/x", L"x", nullptr, kSlash}}},
      {"/D= with blanks, unquoted", L"/D=C:\\Program Files\\My App", {}, 0,
       L"C:\\Program Files\\My App", nullptr, {}, {}},
      {"/D= after /S, trailing blanks trimmed", L"/S /D=C:\\Program Files\\App  \t ", {}, 1,
       L"C:\\Program Files\\App", nullptr, {}, {}},
      {"/D= inner blanks kept as typed", L"/D=C:\\a  b\t c", {}, 0, L"C:\\a  b\t c", nullptr, {}, {}},
      {"/D= keeps quotes as typed", L"/D=\"C:\\x y\"", {}, 0, L"\"C:\\x y\"", nullptr, {}, {}},
      {"/D= keeps inner quotes and backslashes", L"/D=C:\\a \\\"b\\\" c", {}, 0, L"C:\\a \\\"b\\\" c",
       nullptr, {}, {}},
      {"/D= empty", L"/D=", {}, 0, L"", nullptr, {}, {}},
      {"/D= of blanks only is empty", L"/S /D=  \t", {}, 1, L"", nullptr, {}, {}},
      {"/d= in lower case", L"/d=c:\\x", {}, 0, L"c:\\x", nullptr, {}, {}},
      {"/D= takes what follows it, switches included", L"/D=C:\\x /S --foo", {}, 0,
       L"C:\\x /S --foo", nullptr, {}, {}},
      {"/D= inside a word is not the install directory", L"x/D=y", {}, 0, nullptr, nullptr, {},
       {{L"x/D=y", nullptr, nullptr, kNone}}},
      {"/D= quoted whole gives its split text", L"\"/D=C:\\My Apps\" /S", {}, 1, L"C:\\My Apps",
       nullptr, {}, {}},
      {"/D without a value", L"/D", {}, 0, nullptr, nullptr, {}, {{L"/D", L"D", nullptr, kSlash}}},
      {"/LOG=", L"/LOG=install.log", {}, 0, nullptr, L"install.log", {}, {}},
      {"/LOG= quoted, with blanks", L"/LOG=\"C:\\log dir\\a.log\" /S", {}, 1, nullptr,
       L"C:\\log dir\\a.log", {}, {}},
      {"/LOG= empty", L"/LOG=", {}, 0, nullptr, L"", {}, {}},
      {"/log= in lower case, the last one counts", L"/log=a.log /LOG=b.log", {}, 0, nullptr, L"b.log",
       {}, {}},
      {"/LOG without a value", L"/LOG", {}, 0, nullptr, nullptr, {}, {{L"/LOG", L"LOG", nullptr, kSlash}}},
      {"--log= is no built-in switch", L"--log=x.log", {}, 0, nullptr, nullptr, {},
       {{L"--log=x.log", L"log", L"x.log", kDashes}}},
      {"asked names in either form and letter case, in order",
       L"/LANG=de --quiet-reboot /S /lang=fr",
       {L"lang", L"QUIET-REBOOT"},
       1,
       nullptr,
       nullptr,
       {{L"/LANG=de", L"LANG", L"de", kSlash},
        {L"--quiet-reboot", L"quiet-reboot", nullptr, kDashes},
        {L"/lang=fr", L"lang", L"fr", kSlash}},
       {}},
      {"known and unknown interleaved keep their own orders", L"/A /X=1 --b=2 y /a=3",
       {L"a", L"B"},
       0,
       nullptr,
       nullptr,
       {{L"/A", L"A", nullptr, kSlash}, {L"--b=2", L"b", L"2", kDashes}, {L"/a=3", L"a", L"3", kSlash}},
       {{L"/X=1", L"X", L"1", kSlash}, {L"y", nullptr, nullptr, kNone}}},
      {"unknown switches and words are reported, not dropped", L"/NCRC --foo=bar word / -- /=x \"\"",
       {L"other"},
       0,
       nullptr,
       nullptr,
       {},
       {{L"/NCRC", L"NCRC", nullptr, kSlash},
        {L"--foo=bar", L"foo", L"bar", kDashes},
        {L"word", nullptr, nullptr, kNone},
        {L"/", nullptr, nullptr, kNone},
        {L"--", nullptr, nullptr, kNone},
        {L"/=x", nullptr, nullptr, kNone},
        {L"", nullptr, nullptr, kNone}}},
      {"a value holds everything after the first =", L"--name=a=b \"/path=C:\\a b\"",
       {L"name", L"path"},
       0,
       nullptr,
       nullptr,
       {{L"--name=a=b", L"name", L"a=b", kDashes}, {L"/path=C:\\a b", L"path", L"C:\\a b", kSlash}},
       {}},
      {"a name asked for is matched whole, not as a prefix", L"/LANGUAGE=x", {L"LANG"}, 0, nullptr,
       nullptr, {}, {{L"/LANGUAGE=x", L"LANGUAGE", L"x", kSlash}}},
  };
  return cases;
}

// Text for messages: ASCII as it is, everything else as \x{HEX}.
inline std::string Show(const wchar_t* s) {
  if (s == nullptr) return "(null)";
  std::string out = "\"";
  for (; *s != 0; ++s) {
    if (*s >= 0x20 && *s < 0x7F) {
      out += static_cast<char>(*s);
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\x{%X}", static_cast<unsigned>(*s));
      out += hex;
    }
  }
  return out + "\"";
}

inline bool SameText(const wchar_t* a, const wchar_t* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::wstring(a) == std::wstring(b);
}

// Empty when `got` holds what `want` says; otherwise what differs.
inline std::string Compare(const std::vector<std::wstring>& want, const wchar_t* const* got,
                           size_t got_count) {
  std::string diff;
  if (got_count != want.size()) {
    diff += "count " + std::to_string(got_count) + ", want " + std::to_string(want.size()) + "; ";
  }
  for (size_t i = 0; i < got_count || i < want.size(); ++i) {
    const wchar_t* g = i < got_count ? got[i] : nullptr;
    const wchar_t* w = i < want.size() ? want[i].c_str() : nullptr;
    if (!SameText(g, w)) diff += "[" + std::to_string(i) + "] " + Show(g) + ", want " + Show(w) + "; ";
  }
  return diff;
}

inline std::string CompareList(const char* which, const std::vector<Switch>& want,
                               const kzm_switch* got, size_t got_count) {
  std::string diff;
  if (got_count != want.size()) {
    diff += std::string(which) + " count " + std::to_string(got_count) + ", want " +
            std::to_string(want.size()) + "; ";
  }
  for (size_t i = 0; i < got_count && i < want.size(); ++i) {
    const kzm_switch& g = got[i];
    const Switch& w = want[i];
    if (!SameText(g.argument, w.argument) || !SameText(g.name, w.name) ||
        !SameText(g.value, w.value) || g.prefix != w.prefix) {
      diff += std::string(which) + "[" + std::to_string(i) + "] " + Show(g.argument) + " " +
              Show(g.name) + " " + Show(g.value) + " " + std::to_string(g.prefix) + ", want " +
              Show(w.argument) + " " + Show(w.name) + " " + Show(w.value) + " " +
              std::to_string(w.prefix) + "; ";
    }
  }
  return diff;
}

inline std::string Compare(const SwitchCase& want, const kzm_switches& got) {
  std::string diff;
  if (got.silent != want.silent) diff += "silent " + std::to_string(got.silent) + "; ";
  if (!SameText(got.install_dir, want.install_dir)) {
    diff += "install_dir " + Show(got.install_dir) + ", want " + Show(want.install_dir) + "; ";
  }
  if (!SameText(got.log_file, want.log_file)) {
    diff += "log_file " + Show(got.log_file) + ", want " + Show(want.log_file) + "; ";
  }
  diff += CompareList("known", want.known, got.known, got.known_count);
  diff += CompareList("unknown", want.unknown, got.unknown, got.unknown_count);
  return diff;
}

}  // namespace switch_cases

#endif
