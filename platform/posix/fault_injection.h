// Faults on demand in the posix backend, for tests of what the core does
// when the machine lets it down. Only the unit tests' build of the posix
// backend (kz_platform_posix_faults, KZ_FAULT_INJECTION) has this seam: in
// the build the host tool links, the fault points below are inline functions that
// report no fault, and the plan functions do not exist, so nothing can arm
// one. The Windows launcher is built from the win32 backend and has no such
// switch either.
//
// A plan names, counting from the moment it is set, the call that is to
// fail: the n-th WriteFile fails (reports 0 bytes, writes nothing) or is
// short (writes and reports only half of the bytes, at least one fewer), the
// n-th AllocateMemory of at least allocation_min_bytes returns null, the n-th
// CreateScratchFile fails. 0 means never. Each fault fires once. The counts
// of calls since the plan was set are kept whether or not a fault is armed,
// so a test can also see which path the core took. Not thread-safe: tests
// drive the core from one thread.
#ifndef KZ_PLATFORM_POSIX_FAULT_INJECTION_H
#define KZ_PLATFORM_POSIX_FAULT_INJECTION_H

#include <cstddef>
#include <cstdint>

namespace platform::posix {

struct FaultPlan {
  std::uint32_t fail_write = 0;
  std::uint32_t short_write = 0;
  std::uint32_t fail_allocation = 0;
  std::size_t allocation_min_bytes = 0;
  std::uint32_t fail_scratch_file = 0;
};

struct FaultCounts {
  std::uint32_t writes = 0;
  std::uint32_t allocations = 0;  // of at least allocation_min_bytes
  std::uint32_t scratch_files = 0;
  std::uint32_t faults_fired = 0;
};

// Replaces the plan and resets the counts.
void SetFaultPlan(const FaultPlan& plan);
// No faults; counts reset.
void ClearFaultPlan();
FaultCounts GetFaultCounts();

// Called by the backend before the real operation.
enum class WriteFault { kNone, kFail, kShort };
#if defined(KZ_FAULT_INJECTION)
WriteFault NextWriteFault();
bool NextAllocationFails(std::size_t size_bytes);
bool NextScratchFileFails();
#else
inline WriteFault NextWriteFault() { return WriteFault::kNone; }
inline bool NextAllocationFails(std::size_t) { return false; }
inline bool NextScratchFileFails() { return false; }
#endif

}  // namespace platform::posix

#endif
