// The switch parser's blocks, from the process heap.
#include <windows.h>

#include "kzmodule/switches.h"
#include "switches_core.h"

extern "C" int kzm_switches_parse(const wchar_t* command_tail, const wchar_t* const* names,
                                  size_t name_count, kzm_switches** out) {
  if (out == nullptr) return KZM_SWITCHES_INVALID;
  *out = nullptr;
  if (command_tail == nullptr || (names == nullptr && name_count != 0)) return KZM_SWITCHES_INVALID;
  void* block = HeapAlloc(GetProcessHeap(), 0, kzm::SwitchesBytes(command_tail));
  if (block == nullptr) return KZM_SWITCHES_NO_MEMORY;
  *out = kzm::BuildSwitches(command_tail, names, name_count, block);
  return (*out)->unknown_count != 0 ? KZM_SWITCHES_UNKNOWN : KZM_SWITCHES_OK;
}

extern "C" void kzm_switches_free(kzm_switches* switches) {
  if (switches != nullptr) HeapFree(GetProcessHeap(), 0, switches);
}

extern "C" wchar_t** kzm_arguments_split(const wchar_t* command_tail, size_t* count_out) {
  if (count_out != nullptr) *count_out = 0;
  if (command_tail == nullptr) return nullptr;
  void* block = HeapAlloc(GetProcessHeap(), 0, kzm::ArgumentsBytes(command_tail));
  if (block == nullptr) return nullptr;
  return kzm::BuildArguments(command_tail, block, count_out);
}

extern "C" void kzm_arguments_free(wchar_t** arguments) {
  if (arguments != nullptr) HeapFree(GetProcessHeap(), 0, arguments);
}
