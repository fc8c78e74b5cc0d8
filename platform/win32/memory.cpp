#include "platform/memory.h"

#include <windows.h>

namespace platform {

void* AllocateMemory(std::size_t size_bytes) {
  return ::HeapAlloc(::GetProcessHeap(), 0, size_bytes != 0 ? size_bytes : 1);
}

void* ReallocateMemory(void* block, std::size_t size_bytes) {
  if (block == nullptr) return AllocateMemory(size_bytes);
  return ::HeapReAlloc(::GetProcessHeap(), 0, block, size_bytes != 0 ? size_bytes : 1);
}

void FreeMemory(void* block) {
  if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}

}  // namespace platform
