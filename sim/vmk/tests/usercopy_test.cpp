// User copies: the default copy, the per-thread hook and the fault switch.
#include <cstring>
#include <thread>

#include "host_fixture.h"
#include "vmk/linux_compat.h"

// Checks what the copy functions report under each setting that can cut a copy short: the fault
// budget, which successive copies use up, and the hook, which belongs to the thread that set it.
// Both outlast a single call, so each test switches its own setting off again and then copies once
// more to show that full copies are back.
class SimUserCopy : public HostTest {};

TEST_F(SimUserCopy, CopiesAndInjectedFaultStopsShort) {
  char src[16] = "0123456789abcde";
  char dst[16] = {};
  EXPECT_EQ(copy_to_user(dst, src, 16), 0u);
  EXPECT_STREQ(dst, src);
  vmk_sim_user_copy_fault(10);
  std::memset(dst, 0, sizeof dst);
  EXPECT_EQ(copy_from_user(dst, src, 6), 0u);
  EXPECT_EQ(copy_from_user(dst + 6, src + 6, 6), 2u);  // only 4 of the budget left
  EXPECT_EQ(std::string(dst), "0123456789");
  // The budget is now 0, which still counts as a limit, so even one byte is refused.
  EXPECT_EQ(copy_to_user(dst, src, 1), 1u);
  vmk_sim_user_copy_fault(-1);
  EXPECT_EQ(copy_to_user(dst, src, 16), 0u);
}

namespace {
struct HookCtx {
  int calls = 0;
  int last_direction = -1;
};
// For n = 8 it copies 4 bytes and reports 4 as missed; for an odd n the extra byte counts as
// missed.
unsigned long half_hook(void *ctx, int direction, void *to, const void *from, unsigned long n) {
  auto *c = static_cast<HookCtx *>(ctx);
  c->calls++;
  c->last_direction = direction;
  std::memcpy(to, from, n / 2);
  return n - n / 2;
}
}  // namespace

TEST_F(SimUserCopy, ThreadHookAppliesToItsThreadOnly) {
  HookCtx ctx;
  vmk_sim_user_copy_set_thread_hook(half_hook, &ctx);
  char src[8] = "abcdefg";
  char dst[8] = {};
  EXPECT_EQ(copy_to_user(dst, src, 8), 4u);
  EXPECT_EQ(ctx.last_direction, VMK_SIM_COPY_TO_USER);
  EXPECT_EQ(copy_from_user(dst, src, 8), 4u);
  EXPECT_EQ(ctx.last_direction, VMK_SIM_COPY_FROM_USER);
  // 99 is no possible result of an 8-byte copy, so the 0 below proves that the thread ran its
  // copy.
  unsigned long other = 99;
  std::thread t([&] { other = copy_to_user(dst, src, 8); });
  t.join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(ctx.calls, 2);
  // The hook holds a pointer to the local ctx, so it has to go before ctx does.
  vmk_sim_user_copy_set_thread_hook(nullptr, nullptr);
  EXPECT_EQ(copy_to_user(dst, src, 8), 0u);
  EXPECT_EQ(ctx.calls, 2);
}
