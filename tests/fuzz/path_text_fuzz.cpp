// NormalizePath and JoinPath over arbitrary UTF-16 text.
//
// Input layout: byte 0 chooses how the rest becomes text (bit 0: one unit per
// byte, which reaches spaces, slashes and colons often, or one unit per two
// bytes, which reaches every unit) and byte 1 where the rest is split into
// the directory text D and the name N for JoinPath; NormalizePath gets D.
//
// NormalizePath, with T the text with its edge spaces removed and slashes
// turned into backslashes:
// - a text of 260 units or more, or one holding a zero unit, is refused
//   (false) and left exactly as it was; every other text is accepted;
// - the result holds no slash and does not begin with a space;
// - it is T, or T less its last unit when that is a backslash and T is not a
//   root ("\" or a letter, ':' and '\'), so it ends in a backslash only when
//   it is a root or T ended in two of them, and in a space only when T ended
//   in a space and one backslash;
// - normalising the result again changes nothing, unless it ends in a
//   backslash or space that the first pass uncovered.
// JoinPath: an empty D gives N whole; an empty N leaves D; otherwise the
// result begins with D, ends with N less at most one leading separator, and
// has exactly one separator at the seam where D ended in one or N began with
// one (never the added backslash next to N's first separator).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fsutil/path_text.h"
#include "fsutil/wide_string.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool IsSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

bool IsRoot(const std::u16string& t) {
  if (t == u"\\") return true;
  return t.size() == 3 && ((t[0] >= u'A' && t[0] <= u'Z') || (t[0] >= u'a' && t[0] <= u'z')) &&
         t[1] == u':' && t[2] == u'\\';
}

std::u16string Text(const fsutil::WideString& w) { return std::u16string(w.c_str(), w.size()); }

void Set(fsutil::WideString* w, const std::u16string& t) {
  KZ_FUZZ_CHECK(w->Assign(t.data(), t.size()));
}

bool NormalizeCopy(const std::u16string& in, std::u16string* out) {
  fsutil::WideString w;
  Set(&w, in);
  const bool ok = fsutil::NormalizePath(&w);
  *out = Text(w);
  return ok;
}

void CheckNormalize(const std::u16string& d) {
  std::u16string result;
  const bool ok = NormalizeCopy(d, &result);

  const bool refusable =
      d.size() >= fsutil::kPathBufferUnits || d.find(u'\0') != std::u16string::npos;
  KZ_FUZZ_CHECK(ok == !refusable);
  if (!ok) {
    KZ_FUZZ_CHECK(result == d);
    return;
  }

  KZ_FUZZ_CHECK(result.find(u'/') == std::u16string::npos);
  KZ_FUZZ_CHECK(result.empty() || result.front() != u' ');

  std::size_t start = 0;
  std::size_t end = d.size();
  while (start < end && d[start] == u' ') ++start;
  while (end > start && d[end - 1] == u' ') --end;
  std::u16string t = d.substr(start, end - start);
  for (char16_t& unit : t) {
    if (unit == u'/') unit = u'\\';
  }
  if (!t.empty() && t.back() == u'\\' && !IsRoot(t)) {
    KZ_FUZZ_CHECK(result == t.substr(0, t.size() - 1));
  } else {
    KZ_FUZZ_CHECK(result == t);
  }
  if (!result.empty() && result.back() == u'\\') {
    KZ_FUZZ_CHECK(IsRoot(result) || (t.size() >= 2 && t[t.size() - 2] == u'\\'));
  }
  if (!result.empty() && result.back() == u' ') {
    KZ_FUZZ_CHECK(t.size() >= 2 && t[t.size() - 2] == u' ' && t.back() == u'\\');
  }

  std::u16string again;
  KZ_FUZZ_CHECK(NormalizeCopy(result, &again));
  const bool uncovered = !result.empty() && !IsRoot(result) &&
                         (result.back() == u'\\' || result.back() == u' ');
  if (!uncovered) KZ_FUZZ_CHECK(again == result);
}

void CheckJoin(const std::u16string& d, const std::u16string& n) {
  fsutil::WideString w;
  Set(&w, d);
  KZ_FUZZ_CHECK(fsutil::JoinPath(&w, n.data(), n.size()));
  const std::u16string result = Text(w);

  if (d.empty()) {
    KZ_FUZZ_CHECK(result == n);
    return;
  }
  if (n.empty()) {
    KZ_FUZZ_CHECK(result == d);
    return;
  }
  const bool d_ends = IsSeparator(d.back());
  const bool n_begins = IsSeparator(n.front());
  const std::u16string rest = n_begins ? n.substr(1) : n;

  KZ_FUZZ_CHECK(result.compare(0, d.size(), d) == 0);
  KZ_FUZZ_CHECK(result.size() >= rest.size() &&
                result.compare(result.size() - rest.size(), rest.size(), rest) == 0);
  KZ_FUZZ_CHECK(result.size() == d.size() + (d_ends ? 0 : 1) + rest.size());
  if (!d_ends) KZ_FUZZ_CHECK(result[d.size()] == u'\\');
  // Where D ended in a separator or N began with one, exactly one of them
  // stands at the seam; the unit after it is N's second unit.
  const std::size_t seam = d_ends ? d.size() - 1 : d.size();
  KZ_FUZZ_CHECK(IsSeparator(result[seam]));
  if (seam + 1 < result.size()) KZ_FUZZ_CHECK(result[seam + 1] == rest.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool wide = (data[0] & 1) != 0;
  std::u16string all;
  if (wide) {
    for (std::size_t i = 2; i + 1 < size; i += 2) {
      all.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
  } else {
    for (std::size_t i = 2; i < size; ++i) all.push_back(static_cast<char16_t>(data[i]));
  }
  const std::size_t split = all.empty() ? 0 : data[1] % (all.size() + 1);
  const std::u16string d = all.substr(0, split);
  const std::u16string n = all.substr(split);

  CheckNormalize(all);
  CheckNormalize(d);
  CheckJoin(d, n);
  return 0;
}
