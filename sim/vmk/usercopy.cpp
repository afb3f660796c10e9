// Copies between the driver and its callers' buffers, with a per-thread hook
// and a fault switch.
#include <cstring>

#include "internal.h"

namespace vmksim {

namespace {
// Each thread has its own hook and context, so they need no lock; the fault budget below is shared
// by all threads and therefore atomic.
thread_local vmk_sim_user_copy_fn tl_hook = nullptr;
thread_local void *tl_hook_ctx = nullptr;
std::atomic<long long> g_fault_budget{-1};
std::atomic<unsigned> g_copy_timeout_ms{VMK_SIM_DEFAULT_USER_COPY_TIMEOUT_MS};
}  // namespace

// Lifts the byte limit; hooks and the timeout keep their values.
void usercopy_reset() { g_fault_budget = -1; }

static unsigned long user_copy(int direction, void *to, const void *from, unsigned long n) {
  unsigned long allowed = n;
  long long budget = g_fault_budget.load();
  // A negative budget means no limit and skips the loop. A failed exchange reloads budget, so the
  // share is worked out afresh when another thread has taken bytes meanwhile. With a budget of 10,
  // a copy of 6 leaves 4, and a second copy of 6 is allowed 4 and returns 2.
  while (budget >= 0) {
    // The budget is narrowed only when it is below n, so the cast cannot lose bits.
    unsigned long take = static_cast<unsigned long long>(budget) < n ? static_cast<unsigned long>(budget) : n;
    if (g_fault_budget.compare_exchange_weak(budget, budget - static_cast<long long>(take))) {
      allowed = take;
      break;
    }
  }
  unsigned long missed = 0;
  // With nothing allowed, neither the hook nor memcpy is called.
  if (allowed > 0) {
    if (tl_hook) {
      missed = tl_hook(tl_hook_ctx, direction, to, from, allowed);
      // Keeps the result within n, whatever the hook returns.
      if (missed > allowed) missed = allowed;
    } else {
      std::memcpy(to, from, allowed);
    }
  }
  // Adds the bytes held back by the budget to those the hook missed: n = 8 with 6 allowed and 3
  // missed gives 2 + 3 = 5.
  return (n - allowed) + missed;
}

}  // namespace vmksim

using namespace vmksim;

unsigned long copy_to_user(void *to, const void *from, unsigned long n) {
  return user_copy(VMK_SIM_COPY_TO_USER, to, from, n);
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
  return user_copy(VMK_SIM_COPY_FROM_USER, to, from, n);
}

void vmk_sim_user_copy_set_thread_hook(vmk_sim_user_copy_fn fn, void *ctx) {
  tl_hook = fn;
  tl_hook_ctx = fn ? ctx : nullptr;
}

void vmk_sim_user_copy_fault(long long bytes) { g_fault_budget = bytes < 0 ? -1 : bytes; }

void vmk_sim_user_copy_set_timeout_ms(unsigned int ms) {
  g_copy_timeout_ms = ms ? ms : VMK_SIM_DEFAULT_USER_COPY_TIMEOUT_MS;
}
unsigned int vmk_sim_user_copy_timeout_ms(void) { return g_copy_timeout_ms; }
