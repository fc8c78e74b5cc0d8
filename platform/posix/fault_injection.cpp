#include "platform/posix/fault_injection.h"

namespace platform::posix {

namespace {

FaultPlan g_plan;
FaultCounts g_counts;

bool Fires(std::uint32_t armed, std::uint32_t count) {
  if (armed == 0 || armed != count) return false;
  ++g_counts.faults_fired;
  return true;
}

}  // namespace

void SetFaultPlan(const FaultPlan& plan) {
  g_plan = plan;
  g_counts = FaultCounts{};
}

void ClearFaultPlan() { SetFaultPlan(FaultPlan{}); }

FaultCounts GetFaultCounts() { return g_counts; }

WriteFault NextWriteFault() {
  ++g_counts.writes;
  if (Fires(g_plan.fail_write, g_counts.writes)) return WriteFault::kFail;
  if (Fires(g_plan.short_write, g_counts.writes)) return WriteFault::kShort;
  return WriteFault::kNone;
}

bool NextAllocationFails(std::size_t size_bytes) {
  if (size_bytes < g_plan.allocation_min_bytes) return false;
  ++g_counts.allocations;
  return Fires(g_plan.fail_allocation, g_counts.allocations);
}

bool NextScratchFileFails() {
  ++g_counts.scratch_files;
  return Fires(g_plan.fail_scratch_file, g_counts.scratch_files);
}

}  // namespace platform::posix
