// The switch parser's pure part: the command tail split and read into one
// caller-provided block, with no allocation and no system call, so that it
// builds natively for the unit tests as well as for Windows. switches.cpp
// allocates the blocks from the process heap.
//
// Each pair is used the same way: *Bytes gives the size of the block that
// the tail needs (never 0), Build* lays the result out in a block of at
// least that size, suitably aligned for pointers, and returns it.
#ifndef KZMODULE_SRC_SWITCHES_CORE_H
#define KZMODULE_SRC_SWITCHES_CORE_H

#include <stddef.h>

#include "kzmodule/switches.h"

namespace kzm {

size_t ArgumentsBytes(const wchar_t* tail);
wchar_t** BuildArguments(const wchar_t* tail, void* block, size_t* count_out);

size_t SwitchesBytes(const wchar_t* tail);
kzm_switches* BuildSwitches(const wchar_t* tail, const wchar_t* const* names, size_t name_count,
                            void* block);

// True when a and b are equal with ASCII letters compared without case.
bool SameName(const wchar_t* a, const wchar_t* b);

}  // namespace kzm

#endif
