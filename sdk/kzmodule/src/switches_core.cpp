#include "switches_core.h"

namespace kzm {

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

wchar_t FoldAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// "/D=" at the start of an argument, either letter case.
bool StartsWithInstallDir(const wchar_t* p) {
  return p[0] == L'/' && FoldAscii(p[1]) == L'd' && p[2] == L'=';
}

// What a split writes or, with text null, only counts.
struct Split {
  wchar_t* text = nullptr;  // the arguments, each NUL-terminated, back to back
  size_t units = 0;         // terminators included
  size_t count = 0;
  // With the install-directory rule: the tail's text after "/D=", blanks at
  // its end left out.
  const wchar_t* install_dir = nullptr;
  size_t install_dir_units = 0;

  void Put(wchar_t c) {
    if (text != nullptr) text[units] = c;
    ++units;
  }
};

// The arguments of the tail as CommandLineToArgvW splits those after the
// program's name. With install_dir_rule, an argument that starts with "/D="
// takes the rest of the tail as it stands and ends the split.
void SplitTail(const wchar_t* p, bool install_dir_rule, Split* out) {
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == 0) return;
    if (install_dir_rule && StartsWithInstallDir(p)) {
      const wchar_t* begin = p + 3;
      const wchar_t* end = begin;
      while (*end != 0) ++end;
      while (end > begin && IsBlank(end[-1])) --end;
      out->install_dir = begin;
      out->install_dir_units = static_cast<size_t>(end - begin);
      return;
    }
    bool quoted = false;
    while (*p != 0 && (quoted || !IsBlank(*p))) {
      if (*p == L'\\') {
        size_t backslashes = 0;
        while (*p == L'\\') {
          ++backslashes;
          ++p;
        }
        if (*p != L'"') {
          for (size_t i = 0; i < backslashes; ++i) out->Put(L'\\');
          continue;
        }
        // Before a quote, each pair is one backslash; an odd one makes the
        // quote literal.
        for (size_t i = 0; i < backslashes / 2; ++i) out->Put(L'\\');
        if (backslashes % 2 == 1) {
          out->Put(L'"');
          ++p;
          continue;
        }
      }
      if (*p == L'"') {
        if (!quoted) {
          quoted = true;
          ++p;
        } else if (p[1] == L'"') {
          // Two quotes inside a quoted stretch: a literal quote, and the
          // stretch ends.
          out->Put(L'"');
          p += 2;
          quoted = false;
        } else {
          quoted = false;
          ++p;
        }
        continue;
      }
      out->Put(*p);
      ++p;
    }
    out->Put(0);
    ++out->count;
  }
}

size_t Length(const wchar_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

void Copy(const wchar_t* from, size_t units, wchar_t* to) {
  for (size_t i = 0; i < units; ++i) to[i] = from[i];
  to[units] = 0;
}

// An argument read as a switch: its prefix, and where its name and value
// are in the argument.
struct Reading {
  int prefix = KZM_PREFIX_NONE;
  const wchar_t* name = nullptr;  // not terminated: name_units long
  size_t name_units = 0;
  const wchar_t* value = nullptr;
};

Reading Read(const wchar_t* argument) {
  Reading r;
  int prefix = KZM_PREFIX_NONE;
  const wchar_t* name = argument;
  if (argument[0] == L'-' && argument[1] == L'-') {
    prefix = KZM_PREFIX_DASHES;
    name += 2;
  } else if (argument[0] == L'/') {
    prefix = KZM_PREFIX_SLASH;
    name += 1;
  } else {
    return r;
  }
  const wchar_t* end = name;
  while (*end != 0 && *end != L'=') ++end;
  if (end == name) return r;  // "/", "--", "/=x": no name
  r.prefix = prefix;
  r.name = name;
  r.name_units = static_cast<size_t>(end - name);
  r.value = *end == L'=' ? end + 1 : nullptr;
  return r;
}

bool Asked(const wchar_t* name, const wchar_t* const* names, size_t name_count) {
  for (size_t i = 0; i < name_count; ++i) {
    if (names[i] != nullptr && SameName(name, names[i])) return true;
  }
  return false;
}

}  // namespace

bool SameName(const wchar_t* a, const wchar_t* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
  }
  return *a == *b;
}

size_t ArgumentsBytes(const wchar_t* tail) {
  Split counted;
  SplitTail(tail, false, &counted);
  return (counted.count + 1) * sizeof(wchar_t*) + counted.units * sizeof(wchar_t);
}

wchar_t** BuildArguments(const wchar_t* tail, void* block, size_t* count_out) {
  Split counted;
  SplitTail(tail, false, &counted);
  auto** pointers = static_cast<wchar_t**>(block);
  Split split;
  split.text = reinterpret_cast<wchar_t*>(pointers + counted.count + 1);
  SplitTail(tail, false, &split);
  wchar_t* at = split.text;
  for (size_t i = 0; i < split.count; ++i) {
    pointers[i] = at;
    at += Length(at) + 1;
  }
  pointers[split.count] = nullptr;
  if (count_out != nullptr) *count_out = split.count;
  return pointers;
}

// The block: the kzm_switches, one kzm_switch per argument (known first,
// then unknown), the arguments' text, their names' text (each at most as
// long as its argument) and the install directory's.
size_t SwitchesBytes(const wchar_t* tail) {
  Split counted;
  SplitTail(tail, true, &counted);
  return sizeof(kzm_switches) + counted.count * sizeof(kzm_switch) +
         (2 * counted.units + counted.install_dir_units + 1) * sizeof(wchar_t);
}

kzm_switches* BuildSwitches(const wchar_t* tail, const wchar_t* const* names, size_t name_count,
                            void* block) {
  Split counted;
  SplitTail(tail, true, &counted);
  auto* result = static_cast<kzm_switches*>(block);
  *result = kzm_switches{};
  auto* entries = reinterpret_cast<kzm_switch*>(result + 1);
  Split split;
  split.text = reinterpret_cast<wchar_t*>(entries + counted.count);
  SplitTail(tail, true, &split);
  wchar_t* const names_text = split.text + split.units;

  // Twice over the arguments: first to count the known ones, then to lay
  // both lists out in order. Each pass writes the same names to the same
  // places.
  size_t known_count = 0;
  size_t known = 0;
  size_t unknown = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const wchar_t* argument = split.text;
    wchar_t* name_at = names_text;
    for (size_t i = 0; i < split.count; ++i, argument += Length(argument) + 1) {
      const Reading r = Read(argument);
      const wchar_t* name = nullptr;
      if (r.name != nullptr) {
        Copy(r.name, r.name_units, name_at);
        name = name_at;
        name_at += r.name_units + 1;
      }
      const bool slash = r.prefix == KZM_PREFIX_SLASH;
      if (slash && r.value == nullptr && SameName(name, L"S")) {
        result->silent = 1;
        continue;
      }
      if (slash && r.value != nullptr && SameName(name, L"D")) {
        result->install_dir = r.value;
        continue;
      }
      if (slash && r.value != nullptr && SameName(name, L"LOG")) {
        result->log_file = r.value;
        continue;
      }
      const bool asked = name != nullptr && Asked(name, names, name_count);
      if (pass == 0) {
        if (asked) ++known_count;
        continue;
      }
      kzm_switch& entry = asked ? entries[known++] : entries[known_count + unknown++];
      entry.argument = argument;
      entry.name = name;
      entry.value = r.value;
      entry.prefix = r.prefix;
    }
  }
  result->known_count = known;
  result->known = known != 0 ? entries : nullptr;
  result->unknown_count = unknown;
  result->unknown = unknown != 0 ? entries + known_count : nullptr;
  if (split.install_dir != nullptr) {
    wchar_t* dir = names_text + split.units;
    Copy(split.install_dir, split.install_dir_units, dir);
    result->install_dir = dir;
  }
  return result;
}

}  // namespace kzm

extern "C" const kzm_switch* kzm_switches_find(const kzm_switches* switches, const wchar_t* name) {
  if (switches == nullptr || name == nullptr) return nullptr;
  for (size_t i = switches->known_count; i > 0; --i) {
    const kzm_switch& entry = switches->known[i - 1];
    if (kzm::SameName(entry.name, name)) return &entry;
  }
  return nullptr;
}
