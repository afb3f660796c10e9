// Interrupt delivery and its exclusion by locally disabled interrupts.
#include <atomic>
#include <chrono>
#include <thread>

#include "host_fixture.h"
#include "vmk/linux_compat.h"

using namespace std::chrono;

class SimIrq : public HostTest {};

namespace {
struct Probe {
  std::atomic<int> holder_inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> runs{0};
  std::atomic<int> in_irq{-1};
  std::atomic<int> disabled{-1};
};

void probe_handler(void *arg) {
  auto *p = static_cast<Probe *>(arg);
  if (p->holder_inside.load()) p->overlaps++;
  p->in_irq = in_interrupt();
  p->disabled = irqs_disabled();
  p->runs++;
}
}  // namespace

TEST_F(SimIrq, HandlerRunsOnTheInterruptThread) {
  Probe p;
  vmk_sim_irq_run(probe_handler, &p);
  EXPECT_EQ(p.runs, 1);
  EXPECT_EQ(p.in_irq, 1);
  EXPECT_EQ(p.disabled, 1);
  EXPECT_EQ(in_interrupt(), 0);
  EXPECT_EQ(vmk_sim_irq_count(), 1u);
}

TEST_F(SimIrq, HeldIrqsaveLockHoldsBackTheHandler) {
  Probe p;
  spinlock_t lock;
  spin_lock_init(&lock);
  unsigned long flags;
  spin_lock_irqsave(&lock, flags);
  EXPECT_EQ(flags, IRQ_FLAGS_ENABLED);
  EXPECT_EQ(irqs_disabled(), 1);
  p.holder_inside = 1;
  vmk_sim_irq_post(probe_handler, &p);
  ASSERT_TRUE(vmk_sim_irq_wait_gated(5000));
  EXPECT_EQ(p.runs, 0);
  p.holder_inside = 0;
  spin_unlock_irqrestore(&lock, flags);
  EXPECT_EQ(irqs_disabled(), 0);
  vmk_sim_irq_sync();
  EXPECT_EQ(p.runs, 1);
  EXPECT_EQ(p.overlaps, 0);
}

TEST_F(SimIrq, NestedSavesRestoreInOrderAndIrqFormExcludesToo) {
  unsigned long outer, inner;
  local_irq_save(outer);
  local_irq_save(inner);
  EXPECT_EQ(outer, IRQ_FLAGS_ENABLED);
  EXPECT_EQ(inner, 0u);
  local_irq_restore(inner);
  EXPECT_EQ(irqs_disabled(), 1);  // still off: the outer save holds
  local_irq_restore(outer);
  EXPECT_EQ(irqs_disabled(), 0);

  Probe p;
  spinlock_t lock;
  spin_lock_init(&lock);
  spin_lock_irq(&lock);
  p.holder_inside = 1;
  vmk_sim_irq_post(probe_handler, &p);
  ASSERT_TRUE(vmk_sim_irq_wait_gated(5000));
  EXPECT_EQ(p.runs, 0);
  p.holder_inside = 0;
  spin_unlock_irq(&lock);
  vmk_sim_irq_sync();
  EXPECT_EQ(p.runs, 1);
}

TEST_F(SimIrq, ManyThreadsWithIrqsaveSectionsNeverOverlapAHandler) {
  std::atomic<int> inside{0};
  std::atomic<bool> stop{false};
  struct Ctx {
    std::atomic<int> *inside;
    std::atomic<int> overlaps{0};
    std::atomic<int> runs{0};
  } ctx{&inside};
  auto handler = [](void *arg) {
    auto *c = static_cast<Ctx *>(arg);
    if (c->inside->load()) c->overlaps++;
    c->runs++;
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      spinlock_t l;
      spin_lock_init(&l);
      while (!stop) {
        unsigned long f;
        spin_lock_irqsave(&l, f);
        inside++;
        for (int k = 0; k < 50; k++) cpu_relax();
        inside--;
        spin_unlock_irqrestore(&l, f);
      }
    });
  }
  for (int i = 0; i < 200; i++) vmk_sim_irq_post(handler, &ctx);
  vmk_sim_irq_sync();
  stop = true;
  for (auto &t : ts) t.join();
  EXPECT_EQ(ctx.runs, 200);
  EXPECT_EQ(ctx.overlaps, 0);
}

TEST_F(SimIrq, RunFromInsideAHandlerRunsInline) {
  struct Ctx {
    std::atomic<int> order{0};
    int inner_at = -1;
  } ctx;
  auto inner = [](void *arg) {
    auto *c = static_cast<Ctx *>(arg);
    c->inner_at = c->order++;
  };
  struct Outer {
    Ctx *c;
    void (*inner)(void *);
  } outer{&ctx, inner};
  vmk_sim_irq_run(
      [](void *arg) {
        auto *o = static_cast<Outer *>(arg);
        vmk_sim_irq_run(o->inner, o->c);
        o->c->order++;
      },
      &outer);
  EXPECT_EQ(ctx.inner_at, 0);
  EXPECT_EQ(ctx.order, 2);
}

TEST_F(SimIrq, ASleepingTaskDoesNotHoldInterruptsOff) {
  Probe p;
  std::atomic<int> disabled_after{-1};
  std::thread t([&] {
    local_irq_disable();
    msleep(100);
    disabled_after = irqs_disabled();
    local_irq_enable();
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  vmk_sim_irq_run(probe_handler, &p);  // would hang if the sleeper kept them off
  EXPECT_EQ(p.runs, 1);
  vmk_sim_clock_advance_ms(100);
  t.join();
  EXPECT_EQ(disabled_after, 1);
}
