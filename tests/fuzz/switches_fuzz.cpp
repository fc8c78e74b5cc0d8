// The module SDK's switch parser over arbitrary command tails: the input's
// byte pairs are the tail's UTF-16 units, up to the first 0. Each block is
// allocated exactly as large as *Bytes says, so that a write past it is an
// AddressSanitizer report.
//
// Properties checked on every input:
// - the split's list is NULL-terminated and holds count arguments; each
//   argument, quoted by CommandLineToArgvW's rules and joined with blanks,
//   splits back into the same list;
// - every switch handed back has its argument; a named one starts with its
//   prefix and its name, the name is not empty and holds no "=", and its
//   value is what follows the first "=" in the argument; a known one's name
//   is among the names asked for, an unknown one's is not;
// - the launcher's reading of the same tail in UTF-16 finds the silent
//   switch exactly when the parser sets silent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/command_tail.h"
#include "sdk/kzmodule/src/switches_core.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

const wchar_t* const kNames[] = {L"LANG", L"x", L"quiet-reboot"};

// The argument quoted so that CommandLineToArgvW gives it back: within
// quotes, backslashes doubled before a quote or the closing quote, and each
// quote escaped.
std::wstring Quote(const std::wstring& argument) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

std::vector<std::wstring> Split(const std::wstring& tail) {
  void* block = std::malloc(kzm::ArgumentsBytes(tail.c_str()));
  size_t count = 0;
  wchar_t** arguments = kzm::BuildArguments(tail.c_str(), block, &count);
  KZ_FUZZ_CHECK(arguments[count] == nullptr);
  std::vector<std::wstring> out;
  for (size_t i = 0; i < count; ++i) {
    KZ_FUZZ_CHECK(arguments[i] != nullptr);
    out.emplace_back(arguments[i]);
  }
  std::free(block);
  return out;
}

bool Asked(const wchar_t* name) {
  for (const wchar_t* asked : kNames) {
    if (kzm::SameName(name, asked)) return true;
  }
  return false;
}

void CheckSwitch(const kzm_switch& s, bool known) {
  KZ_FUZZ_CHECK(s.argument != nullptr);
  const std::wstring argument = s.argument;
  if (s.name == nullptr) {
    KZ_FUZZ_CHECK(s.prefix == KZM_PREFIX_NONE && s.value == nullptr && !known);
    return;
  }
  const std::wstring name = s.name;
  const std::wstring prefix = s.prefix == KZM_PREFIX_SLASH ? L"/" : s.prefix == KZM_PREFIX_DASHES ? L"--" : L"";
  KZ_FUZZ_CHECK(!prefix.empty() && !name.empty() && name.find(L'=') == std::wstring::npos);
  KZ_FUZZ_CHECK(argument.compare(0, prefix.size() + name.size(), prefix + name) == 0);
  const size_t equals = argument.find(L'=');
  if (s.value == nullptr) {
    KZ_FUZZ_CHECK(equals == std::wstring::npos);
  } else {
    KZ_FUZZ_CHECK(equals == prefix.size() + name.size() && argument.substr(equals + 1) == s.value);
  }
  KZ_FUZZ_CHECK(Asked(s.name) == known);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring tail;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const auto unit = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    tail += unit;
  }

  const std::vector<std::wstring> arguments = Split(tail);
  std::wstring quoted;
  for (const std::wstring& argument : arguments) quoted += Quote(argument) + L" ";
  KZ_FUZZ_CHECK(Split(quoted) == arguments);

  void* block = std::malloc(kzm::SwitchesBytes(tail.c_str()));
  const kzm_switches* parsed = kzm::BuildSwitches(tail.c_str(), kNames, 3, block);
  KZ_FUZZ_CHECK((parsed->known_count == 0) == (parsed->known == nullptr));
  KZ_FUZZ_CHECK((parsed->unknown_count == 0) == (parsed->unknown == nullptr));
  KZ_FUZZ_CHECK(parsed->known_count + parsed->unknown_count <= arguments.size() + 1);
  for (size_t i = 0; i < parsed->known_count; ++i) CheckSwitch(parsed->known[i], true);
  for (size_t i = 0; i < parsed->unknown_count; ++i) CheckSwitch(parsed->unknown[i], false);
  std::u16string tail16;
  for (wchar_t unit : tail) tail16.push_back(static_cast<char16_t>(unit));
  KZ_FUZZ_CHECK(command_tail::HasSilentSwitch(tail16.c_str()) == (parsed->silent != 0));
  std::free(block);
  return 0;
}
