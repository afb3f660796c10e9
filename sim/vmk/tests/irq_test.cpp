// Interrupt delivery, and what locally disabled interrupts do and do not
// hold back.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "vmk/linux_compat.h"

using namespace std::chrono;

// Tests handlers that the simulator runs on an interrupt thread against ordinary threads that hold
// locks, disable interrupts or sleep. A handler gets one pointer to a context on the test's stack
// and records what it saw in atomics there; the test checks them once the handler is known to have
// finished. vmk_sim_irq_run is used where the result is read straight after the call, while
// vmk_sim_irq_post needs vmk_sim_irq_sync or a completion flag first. That wait also keeps the
// context alive for as long as a handler may use it.
class SimIrq : public HostTest {};

namespace {
// The -1 start values tell a handler that never ran from one that saw 0. holder_inside is set by
// the test; the handler only reads it.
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

// A handler that takes the lock a thread holds with interrupts off waits for
// the lock, in each form of taking it; the lock, not the interrupt state,
// keeps them apart.
TEST_F(SimIrq, AHandlerWaitsForTheSpinLockAThreadHoldsWithInterruptsOff) {
  struct Form {
    const char *name;
    void (*lock)(spinlock_t *, unsigned long *);
    void (*unlock)(spinlock_t *, unsigned long);
  };
  const Form forms[] = {
      {"irqsave", [](spinlock_t *l, unsigned long *f) { spin_lock_irqsave(l, *f); },
       [](spinlock_t *l, unsigned long f) { spin_unlock_irqrestore(l, f); }},
      {"irq", [](spinlock_t *l, unsigned long *) { spin_lock_irq(l); },
       [](spinlock_t *l, unsigned long) { spin_unlock_irq(l); }},
  };
  struct Locked {
    Probe p;
    spinlock_t lock;
  };
  for (const Form &form : forms) {
    SCOPED_TRACE(form.name);
    Locked ctx;
    spin_lock_init(&ctx.lock);
    // The irq form never writes flags, yet unlock takes it by value in both forms, so it needs a
    // value from the start.
    unsigned long flags = 0;
    form.lock(&ctx.lock, &flags);
    EXPECT_EQ(irqs_disabled(), 1);
    ctx.p.holder_inside = 1;
    vmk_sim_irq_post(
        [](void *arg) {
          auto *c = static_cast<Locked *>(arg);
          spin_lock(&c->lock);
          probe_handler(&c->p);
          spin_unlock(&c->lock);
        },
        &ctx);
    // Without this wait, runs could be 0 below merely because the handler had not started yet.
    // Once a waiter is seen, 0 means that the lock is holding it back.
    ASSERT_TRUE(vmk_sim_spin_wait_waiter(&ctx.lock, 30000));
    EXPECT_EQ(ctx.p.runs, 0);
    // Cleared while the lock is still held: the handler may enter as soon as it is released, and
    // would count a false overlap if this were still 1.
    ctx.p.holder_inside = 0;
    form.unlock(&ctx.lock, flags);
    EXPECT_EQ(irqs_disabled(), 0);
    vmk_sim_irq_sync();
    EXPECT_EQ(ctx.p.runs, 1);
    EXPECT_EQ(ctx.p.overlaps, 0);
  }
}

// Interrupts off are the thread's own processor's: a handler that takes no
// lock the thread holds runs meanwhile, and the thread keeps its state.
TEST_F(SimIrq, InterruptsOffHoldBackNoHandlerOfAnotherThread) {
  Probe p;
  unsigned long flags;
  local_irq_save(flags);
  vmk_sim_irq_post(probe_handler, &p);
  vmk_sim_irq_sync();  // would wait for ever if the section held the handler
  EXPECT_EQ(p.runs, 1);
  EXPECT_EQ(p.in_irq, 1);
  EXPECT_EQ(p.disabled, 1);
  EXPECT_EQ(irqs_disabled(), 1);
  local_irq_restore(flags);
  EXPECT_EQ(irqs_disabled(), 0);
}

TEST_F(SimIrq, NestedSavesRestoreInOrder) {
  unsigned long outer, inner;
  local_irq_save(outer);
  local_irq_save(inner);
  // Each save hands back the state it found: the first finds interrupts on, the second finds them
  // already off and gets 0. Restoring inner therefore leaves them off.
  EXPECT_EQ(outer, IRQ_FLAGS_ENABLED);
  EXPECT_EQ(inner, 0u);
  local_irq_restore(inner);
  EXPECT_EQ(irqs_disabled(), 1);  // still off: the outer save holds
  local_irq_restore(outer);
  EXPECT_EQ(irqs_disabled(), 0);
}

TEST_F(SimIrq, HandlersThatTakeALockNeverOverlapThreadsHoldingItIrqsave) {
  std::atomic<int> inside{0};
  std::atomic<bool> stop{false};
  struct Ctx {
    std::atomic<int> *inside;
    spinlock_t lock = SPIN_LOCK_UNLOCKED;
    std::atomic<int> overlaps{0};
    std::atomic<int> runs{0};
  } ctx{&inside};
  auto handler = [](void *arg) {
    auto *c = static_cast<Ctx *>(arg);
    spin_lock(&c->lock);
    // Threads raise and lower inside within the lock, so a handler that holds the lock must read
    // 0.
    if (c->inside->load()) c->overlaps++;
    c->runs++;
    spin_unlock(&c->lock);
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      while (!stop) {
        unsigned long f;
        spin_lock_irqsave(&ctx.lock, f);
        inside++;
        for (int k = 0; k < 50; k++) cpu_relax();
        inside--;
        spin_unlock_irqrestore(&ctx.lock, f);
      }
    });
  }
  for (int i = 0; i < 200; i++) vmk_sim_irq_post(handler, &ctx);
  vmk_sim_irq_sync();
  // Set only after the sync, so that the threads keep competing for the lock until the last
  // handler has run.
  stop = true;
  for (auto &t : ts) t.join();
  EXPECT_EQ(ctx.runs, 200);
  EXPECT_EQ(ctx.overlaps, 0);
}

TEST_F(SimIrq, PostedFunctionsRunOneAtATimeInTheOrderPosted) {
  constexpr int kPosts = 300;
  struct Ctx {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> next{0};
    std::atomic<int> out_of_order{0};
  } ctx;
  struct Post {
    Ctx *c;
    int n;
  };
  std::vector<Post> posts;
  // Filled completely before the first post, because the handlers get pointers to the elements and
  // a growing vector would move them.
  for (int i = 0; i < kPosts; i++) posts.push_back({&ctx, i});
  for (auto &p : posts) {
    vmk_sim_irq_post(
        [](void *arg) {
          auto *p = static_cast<Post *>(arg);
          if (p->c->inside.fetch_add(1) != 0) p->c->overlaps++;
          // next counts the handlers that have started, so post n must find n. If post 6 ran
          // before post 5, it would find 5 and post 5 would find 6, counting two.
          if (p->c->next.fetch_add(1) != p->n) p->c->out_of_order++;
          for (int k = 0; k < 20; k++) cpu_relax();
          p->c->inside--;
        },
        &p);
  }
  vmk_sim_irq_sync();
  EXPECT_EQ(ctx.next, kPosts);
  EXPECT_EQ(ctx.overlaps, 0);
  EXPECT_EQ(ctx.out_of_order, 0);
}

TEST_F(SimIrq, RunFromInsideAHandlerRunsInline) {
  struct Ctx {
    std::atomic<int> order{0};
    int inner_at = -1;
  } ctx;
  auto inner = [](void *arg) {
    auto *c = static_cast<Ctx *>(arg);
    // Takes 0 only if it runs before the outer handler's own increment, which then brings order to
    // 2. Run after the outer handler, it would take 1.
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
  // The handler must run while the thread is asleep with interrupts disabled, not before it gets
  // there.
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  vmk_sim_irq_run(probe_handler, &p);  // would hang if the sleeper kept them off
  EXPECT_EQ(p.runs, 1);
  // The sleep is measured on the simulated clock, so the thread wakes, and join returns, only
  // after this advance.
  vmk_sim_clock_advance_ms(100);
  t.join();
  EXPECT_EQ(disabled_after, 1);
}

namespace {
// A handler that wakes a thread and then waits for its answer, sleeping or
// spinning: its wake-up has to reach the thread before the handler waits.
struct Exchange {
  wait_queue_head_t asked, answered;
  std::atomic<int> question{0}, answer{0};
  bool handler_sleeps = false;
  std::atomic<int> handler_done{0};
};

void answer_one(Exchange *x) {
  DEFINE_WAIT(w);
  for (;;) {
    // Queues the thread before question is tested. A wake-up that arrives between the test and
    // schedule() then makes schedule() return instead of being lost.
    prepare_to_wait(&x->asked, &w, TASK_UNINTERRUPTIBLE);
    if (x->question.load()) break;
    schedule();
  }
  finish_wait(&x->asked, &w);
  x->answer = 1;
  wake_up(&x->answered);
}

void ask_and_wait(void *arg) {
  auto *x = static_cast<Exchange *>(arg);
  // Stored before the wake-up, so that the woken thread finds it set when it tests again.
  x->question = 1;
  wake_up(&x->asked);
  if (x->handler_sleeps) {
    DEFINE_WAIT(w);
    for (;;) {
      prepare_to_wait(&x->answered, &w, TASK_UNINTERRUPTIBLE);
      if (x->answer.load()) break;
      schedule();
    }
    finish_wait(&x->answered, &w);
  } else {
    while (!x->answer.load()) cpu_relax();
  }
  x->handler_done = 1;
}
}  // namespace

TEST_F(SimIrq, AThreadAHandlerWakesRunsWhileTheHandlerWaitsForIt) {
  for (bool sleeps : {false, true}) {
    SCOPED_TRACE(sleeps ? "the handler sleeps" : "the handler spins");
    Exchange x;
    init_waitqueue_head(&x.asked);
    init_waitqueue_head(&x.answered);
    x.handler_sleeps = sleeps;
    std::thread answerer(answer_one, &x);
    // Makes sure the answerer is really asleep, so the handler's wake_up is what has to get it
    // running.
    ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
    vmk_sim_irq_post(ask_and_wait, &x);
    // A real-time limit turns a lost wake-up into a failed check below rather than an endless
    // wait.
    const auto end = steady_clock::now() + seconds(30);
    while (!x.handler_done.load() && steady_clock::now() < end) std::this_thread::sleep_for(microseconds(200));
    EXPECT_EQ(x.handler_done.load(), 1);
    wake_up(&x.asked);  // lets a thread the handler never reached end
    answerer.join();
    vmk_sim_irq_sync();
    EXPECT_EQ(x.answer.load(), 1);
  }
}
