// Heap memory for the core (staging buffers, growable text and lists).
//
// All heap memory that the core uses comes from here, so that a test build
// of the posix backend can make a chosen allocation fail; the product has no
// such switch.
#ifndef KZ_PLATFORM_MEMORY_H
#define KZ_PLATFORM_MEMORY_H

#include <cstddef>

namespace platform {

// Returns a block of at least size_bytes bytes (a valid, distinct block also
// for 0), or null when no memory is available. Contents are undefined.
void* AllocateMemory(std::size_t size_bytes);

// Resizes a block from AllocateMemory, keeping its contents up to the smaller
// size. Returns null and leaves the old block untouched on failure.
void* ReallocateMemory(void* block, std::size_t size_bytes);

// Releases a block from AllocateMemory or ReallocateMemory; null is ignored.
void FreeMemory(void* block);

}  // namespace platform

#endif
