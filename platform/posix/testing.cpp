// Test hooks: fault injection into the file calls, and the probes of what
// is open or allocated (vornplat_testing.h).
#include "kernel.h"

#include <cerrno>

namespace vornplat {

std::atomic<VornplatFaultPlan *> fault_plan{nullptr};

int fault_check(int kind, DWORD *count) {
    VornplatFaultPlan *plan = fault_plan.load(std::memory_order_acquire);
    if (!plan)
        return 0;
    const uint32_t call = ++plan->calls[kind];
    const uint32_t at = plan->fail_at[kind];
    if (at == 0 || call < at || (call > at && !plan->sticky))
        return 0;
    ++plan->failed[kind];
    if (kind == VORNPLAT_FAULT_WRITE && plan->short_write) {
        // The first failing write still gets part of its bytes onto the
        // disk; once it is full nothing more fits.
        *count = (call == at && *count >= 2) ? *count / 2 : 0;
        return ENOSPC;
    }
    *count = 0;
    return EIO;
}

} // namespace vornplat

extern "C" {

void vornplat_set_fault_plan(VornplatFaultPlan *plan) {
    vornplat::fault_plan.store(plan, std::memory_order_release);
}

} // extern "C"
