#include "platform/memory.h"

#include <cstdlib>

namespace platform {

void* AllocateMemory(std::size_t size_bytes) { return std::malloc(size_bytes != 0 ? size_bytes : 1); }

void* ReallocateMemory(void* block, std::size_t size_bytes) {
  return std::realloc(block, size_bytes != 0 ? size_bytes : 1);
}

void FreeMemory(void* block) { std::free(block); }

}  // namespace platform
