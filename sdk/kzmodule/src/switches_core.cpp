#include "switches_core.h"

#include "launcher/command_tail.h"

namespace kzm {

namespace {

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
  void EndArgument() {
    Put(0);
    ++count;
  }
  void InstallDirectory(const wchar_t* begin, size_t units_long) {
    install_dir = begin;
    install_dir_units = units_long;
  }
};

// The arguments of the tail as CommandLineToArgvW splits those after the
// program's name (launcher/command_tail.h, the launcher's reading too).
void SplitTail(const wchar_t* p, bool install_dir_rule, Split* out) {
  command_tail::SplitTail(p, install_dir_rule, out);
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
    if (command_tail::FoldAscii(*a) != command_tail::FoldAscii(*b)) return false;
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

namespace {

// /S, /D=DIR and /LOG=FILE set their own fields and join neither list.
bool TakeReservedSwitch(const wchar_t* argument, const Reading& r, const wchar_t* name,
                        kzm_switches* result) {
  // The one rule for /S, which the launcher applies to the same tail.
  if (command_tail::IsSilentSwitch(argument)) {
    result->silent = 1;
    return true;
  }
  const bool slash = r.prefix == KZM_PREFIX_SLASH;
  if (slash && r.value != nullptr && SameName(name, L"D")) {
    result->install_dir = r.value;
    return true;
  }
  if (slash && r.value != nullptr && SameName(name, L"LOG")) {
    result->log_file = r.value;
    return true;
  }
  return false;
}

// The two lists in one block of entries: the known switches first, then
// the unknown ones.
struct SwitchLists {
  kzm_switch* entries = nullptr;
  size_t known_count = 0;  // counted by the first pass
  size_t known = 0;
  size_t unknown = 0;
};

// One pass over the arguments: the first (pass 0) counts the known ones,
// the second lays both lists out in order. Each pass writes the same names
// to the same places.
void ReadArguments(const Split& split, wchar_t* names_text, const wchar_t* const* names,
                   size_t name_count, int pass, kzm_switches* result, SwitchLists* lists) {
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
    if (TakeReservedSwitch(argument, r, name, result)) continue;
    const bool asked = name != nullptr && Asked(name, names, name_count);
    if (pass == 0) {
      if (asked) ++lists->known_count;
      continue;
    }
    kzm_switch& entry = asked ? lists->entries[lists->known++]
                              : lists->entries[lists->known_count + lists->unknown++];
    entry.argument = argument;
    entry.name = name;
    entry.value = r.value;
    entry.prefix = r.prefix;
  }
}

}  // namespace

kzm_switches* BuildSwitches(const wchar_t* tail, const wchar_t* const* names, size_t name_count,
                            void* block) {
  Split counted;
  SplitTail(tail, true, &counted);
  auto* result = static_cast<kzm_switches*>(block);
  *result = kzm_switches{};
  SwitchLists lists;
  lists.entries = reinterpret_cast<kzm_switch*>(result + 1);
  Split split;
  split.text = reinterpret_cast<wchar_t*>(lists.entries + counted.count);
  SplitTail(tail, true, &split);
  wchar_t* const names_text = split.text + split.units;
  for (int pass = 0; pass < 2; ++pass) {
    ReadArguments(split, names_text, names, name_count, pass, result, &lists);
  }
  result->known_count = lists.known;
  result->known = lists.known != 0 ? lists.entries : nullptr;
  result->unknown_count = lists.unknown;
  result->unknown = lists.unknown != 0 ? lists.entries + lists.known_count : nullptr;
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
