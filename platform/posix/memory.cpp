#include "platform/memory.h"

#include <cstdlib>

#include "platform/posix/fault_injection.h"

namespace platform {

void* AllocateMemory(std::size_t size_bytes) {
  if (posix::NextAllocationFails(size_bytes)) return nullptr;
  return std::malloc(size_bytes != 0 ? size_bytes : 1);
}

void* ReallocateMemory(void* block, std::size_t size_bytes) {
  if (posix::NextAllocationFails(size_bytes)) return nullptr;
  return std::realloc(block, size_bytes != 0 ? size_bytes : 1);
}

void FreeMemory(void* block) { std::free(block); }

}  // namespace platform
