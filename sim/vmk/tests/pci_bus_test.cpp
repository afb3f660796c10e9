// The simulated PCI bus: probing, config space, register windows,
// interrupt delivery and the host's error and shutdown events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "vmk/linux_compat.h"
#include "vmk/pci.h"
#include "vmk/sim.h"

namespace {

// A function with 16 registers in BAR 0; register 0 counts its own reads.
class reg_model : public vmk_sim_pci_model {
 public:
  // Each access is logged by its BAR offset. Offset 0 answers with the counter and never with
  // regs[0]. An 8-byte read joins two registers, low half first: offset 16 gives regs[5] in the
  // upper 32 bits and regs[4] in the lower.
  uint64_t bar_read(int bar, uint64_t off, unsigned size) override {
    std::lock_guard<std::mutex> g(mu);
    reads.push_back(off);
    if (off == 0) return ++read_count;
    return size == 8 ? (uint64_t(regs[off / 4 + 1]) << 32 | regs[off / 4]) : regs[off / 4];
  }
  void bar_write(int bar, uint64_t off, unsigned size, uint64_t v) override {
    std::lock_guard<std::mutex> g(mu);
    regs[off / 4] = uint32_t(v);
    if (size == 8) regs[off / 4 + 1] = uint32_t(v >> 32);
    writes.push_back(off);
  }
  // Guards the registers, the counter and both logs, since register access may come from handler
  // threads as well as from the test.
  std::mutex mu;
  // 1024 registers of four bytes fill exactly the 4096-byte BAR 0 that desc() declares, so offset
  // / 4 is the index.
  uint32_t regs[1024] = {};
  uint32_t read_count = 0;
  std::vector<uint64_t> reads, writes;
};

struct probe_log {
  std::vector<pci_dev *> probed, removed, shut;
  // Nonzero makes t_probe refuse. It must be set before the driver is registered, because
  // functions already on the bus are probed during that call.
  int fail_probe = 0;
};
probe_log g_log;

// A refusal returns before the push, so probed holds only the functions the driver accepted.
int t_probe(pci_dev *d, const pci_device_id *) {
  if (g_log.fail_probe) return -19;
  g_log.probed.push_back(d);
  return 0;
}
void t_remove(pci_dev *d) { g_log.removed.push_back(d); }
void t_shutdown(pci_dev *d) { g_log.shut.push_back(d); }
// The answer depends on the channel state, so a test that gets 4 back knows that both the state
// and the handler's result were passed through.
pci_ers_result_t t_err(pci_dev *, pci_channel_state_t s) { return s == pci_channel_io_frozen ? 4 : 1; }

// Matches on vendor 0x7E51 alone; the empty entry ends the table.
const pci_device_id g_ids[] = {{0x7E51, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};
const pci_error_handlers g_eh = {t_err, nullptr, nullptr, nullptr};
pci_driver g_drv = {"t", g_ids, t_probe, t_remove, t_shutdown, &g_eh};

// Describes a function on bus 3 with only BAR 0 present. Tests that add several functions give
// each its own device number, since an occupied slot is refused.
vmk_sim_pci_function_desc desc(uint16_t vendor, uint8_t dev, uint8_t irq = 11) {
  vmk_sim_pci_function_desc d;
  d.vendor = vendor;
  d.device = 0x1005;
  d.bus = 3;
  d.device_number = dev;
  d.irq_line = irq;
  d.bar_size[0] = 4096;
  return d;
}

class PciBus : public ::testing::Test {
 protected:
  void SetUp() override {
    vmk_sim_pci_reset();
    g_log = probe_log{};
  }
  // Runs after every test, also where the driver was never registered or is already unregistered,
  // so the unregister call has to accept both. The models are locals of the test body and no
  // longer exist here; t_remove may therefore record the device but not reach for its model.
  void TearDown() override {
    pci_unregister_driver(&g_drv);
    vmk_sim_pci_reset();
  }
};

// Covers both orders: fa and fo are on the bus before the driver, fb comes after it. The two
// removals at the end are fa and fb; fo was never bound and gets none.
TEST_F(PciBus, RegistrationProbesOnlyMatchingFunctionsAndRemovalCallsRemove) {
  reg_model a, b, other;
  int fa = vmk_sim_pci_add(desc(0x7E51, 1), &a);
  int fo = vmk_sim_pci_add(desc(0x1111, 2), &other);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fo, 0);
  ASSERT_EQ(pci_register_driver(&g_drv), 0);
  ASSERT_EQ(g_log.probed.size(), 1u);
  EXPECT_EQ(g_log.probed[0], vmk_sim_pci_dev(fa));
  // A function plugged in later is probed at once.
  int fb = vmk_sim_pci_add(desc(0x7E51, 4), &b);
  EXPECT_EQ(g_log.probed.size(), 2u);
  EXPECT_EQ(vmk_sim_pci_bound(fb), 1);
  EXPECT_EQ(vmk_sim_pci_bound(fo), 0);
  // The same slot cannot be taken twice.
  EXPECT_LT(vmk_sim_pci_add(desc(0x7E51, 4), &b), 0);
  pci_unregister_driver(&g_drv);
  EXPECT_EQ(g_log.removed.size(), 2u);
  EXPECT_EQ(vmk_sim_pci_bound(fa), 0);
}

TEST_F(PciBus, RefusedProbeLeavesFunctionUnbound) {
  reg_model a;
  int fa = vmk_sim_pci_add(desc(0x7E51, 1), &a);
  g_log.fail_probe = 1;
  // Registration succeeds even though the only probe was refused: the refusal concerns the
  // function, not the driver.
  ASSERT_EQ(pci_register_driver(&g_drv), 0);
  EXPECT_EQ(vmk_sim_pci_bound(fa), 0);
  pci_unregister_driver(&g_drv);
  EXPECT_TRUE(g_log.removed.empty());
}

TEST_F(PciBus, ConfigSpaceCarriesIdsBarsAndLine) {
  reg_model a;
  auto d = desc(0x7E51, 5, 9);
  d.subsystem_vendor = 0x7E51;
  d.subsystem_device = 0x0042;
  d.function = 2;
  int fa = vmk_sim_pci_add(d, &a);
  pci_dev *dev = vmk_sim_pci_dev(fa);
  uint16_t w = 0;
  uint8_t b = 0;
  uint32_t dw = 0;
  EXPECT_EQ(pci_read_config_word(dev, 0x00, &w), 0);
  EXPECT_EQ(w, 0x7E51);
  EXPECT_EQ(pci_read_config_word(dev, 0x2E, &w), 0);
  EXPECT_EQ(w, 0x0042);
  EXPECT_EQ(pci_read_config_byte(dev, 0x3C, &b), 0);
  EXPECT_EQ(b, 9);
  EXPECT_EQ(pci_read_config_dword(dev, 0x10, &dw), 0);
  EXPECT_EQ(dw, uint32_t(pci_resource_start(dev, 0)));
  // The resource end is inclusive, hence the + 1 to get the size.
  EXPECT_EQ(pci_resource_end(dev, 0) - pci_resource_start(dev, 0) + 1, 4096u);
  EXPECT_EQ(pci_resource_start(dev, 1), 0u);
  // The device number sits above three function bits: 5 * 8 + 2 = 42.
  EXPECT_EQ(pci_dev_devfn(dev), (5 << 3) | 2);
  EXPECT_STREQ(pci_name(dev), "0000:03:05.2");
  // Writes land in the model; misaligned or out-of-range accesses fail.
  EXPECT_EQ(pci_write_config_word(dev, 0x04, 0x0406), 0);
  // Reads back through the model itself, which shows that the write went to it and not to a copy
  // kept by the bus.
  EXPECT_EQ(a.config_read(0x04, 2), 0x0406u);
  EXPECT_EQ(pci_read_config_word(dev, 0x03, &w), -22);
  // Offset 4094 fails on both counts: it is no multiple of four, and four bytes from there end at
  // 4098, beyond the 4096 bytes of extended config space.
  EXPECT_EQ(pci_read_config_dword(dev, 4094, &dw), -22);
}

TEST_F(PciBus, RegisterWindowReachesModelAndUnmappedAccessIsCaught) {
  reg_model a;
  int fa = vmk_sim_pci_add(desc(0x7E51, 1), &a);
  pci_dev *dev = vmk_sim_pci_dev(fa);
  // Map the second half of the BAR: offsets are relative to the BAR.
  auto *w = static_cast<volatile uint8_t *>(ioremap_nocache(pci_resource_start(dev, 0) + 2048, 2048));
  ASSERT_NE(w, nullptr);
  writel(0xA5A5A5A5u, w + 8);
  // Window offset 8 is BAR offset 2056, which is register 514.
  EXPECT_EQ(a.regs[(2048 + 8) / 4], 0xA5A5A5A5u);
  // Window offset 16 is BAR offset 2064: the model stores 0x55667788 in register 516 and
  // 0x11223344 in register 517, and the read joins them again.
  writeq(0x1122334455667788ull, w + 16);
  EXPECT_EQ(readq(w + 16), 0x1122334455667788ull);
  EXPECT_EQ(a.reads.back(), 2048u + 16);
  // Past the mapping: all ones, nothing reaches the model.
  size_t nreads = a.reads.size();
  EXPECT_EQ(readl(w + 2048), 0xFFFFFFFFu);
  EXPECT_EQ(a.reads.size(), nreads);
  EXPECT_EQ(vmk_sim_pci_bad_mmio(), 1u);
  // A range outside the BAR gives no mapping.
  EXPECT_EQ(ioremap_nocache(pci_resource_start(dev, 0) + 4000, 200), nullptr);
  iounmap(const_cast<uint8_t *>(w));
  // This offset worked while mapped. After iounmap it reads as all ones and adds one to the
  // bad-access count.
  EXPECT_EQ(readl(w + 8), 0xFFFFFFFFu);
  EXPECT_EQ(vmk_sim_pci_bad_mmio(), 2u);
}

TEST_F(PciBus, RegisterReadsHaveSideEffectsInTheModel) {
  reg_model a;
  int fa = vmk_sim_pci_add(desc(0x7E51, 1), &a);
  auto *w = ioremap_nocache(pci_resource_start(vmk_sim_pci_dev(fa), 0), 4096);
  // The counter starts at 0 and goes up by one per read, so 1 and then 2 prove that each readl
  // reaches the model exactly once, neither cached nor repeated.
  EXPECT_EQ(readl(w), 1u);
  EXPECT_EQ(readl(w), 2u);
  iounmap(w);
}

struct irq_probe {
  std::atomic<int> calls{0};
  std::atomic<int> in_irq_thread{0};
  // Not atomic, so it has to be set before the handler is registered.
  int answer = IRQ_HANDLED;
};

irqreturn_t on_irq(int, void *ctx) {
  auto *p = static_cast<irq_probe *>(ctx);
  p->calls++;
  if (in_interrupt()) p->in_irq_thread++;
  return p->answer;
}

TEST_F(PciBus, InterruptsRunOnInterruptThreadAndSharedLinesReachEveryHandler) {
  reg_model a, b;
  int fa = vmk_sim_pci_add(desc(0x7E51, 1, 10), &a);
  int fb = vmk_sim_pci_add(desc(0x7E51, 2, 10), &b);
  irq_probe pa, pb;
  pb.answer = IRQ_NONE;
  ASSERT_EQ(request_irq(10, on_irq, IRQF_SHARED, "a", &pa), 0);
  ASSERT_EQ(request_irq(10, on_irq, IRQF_SHARED, "b", &pb), 0);
  EXPECT_EQ(request_irq(10, on_irq, 0, "c", &pa), -16);  // unshared on a shared line
  ASSERT_EQ(vmk_sim_pci_raise_interrupt(fa), 0);
  // Handlers run on another thread; their counters are final only after the drain.
  vmk_sim_pci_interrupts_drain();
  EXPECT_EQ(pa.calls, 1);
  EXPECT_EQ(pb.calls, 1);
  EXPECT_EQ(pa.in_irq_thread, 1);
  // Both handlers were called, but b answered IRQ_NONE. The count is one for the interrupt, not
  // one for each handler called.
  EXPECT_EQ(vmk_sim_pci_interrupts_handled(fa), 1u);
  free_irq(10, &pa);
  free_irq(10, &pb);
  EXPECT_EQ(vmk_sim_pci_raise_interrupt(fb), -1);  // nobody listens
}

// A driver's handler and its thread share state under one spin lock: the
// thread's irqsave section holds the delivered handler at the lock.
struct locked_probe {
  spinlock_t lock = SPIN_LOCK_UNLOCKED;
  // Nonzero only while the test's own thread holds the lock. A handler that sees it set got in
  // alongside the holder and counts an overlap.
  std::atomic<int> holder_inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> calls{0};
};

irqreturn_t on_irq_locked(int, void *ctx) {
  auto *p = static_cast<locked_probe *>(ctx);
  unsigned long flags;
  spin_lock_irqsave(&p->lock, flags);
  if (p->holder_inside.load()) p->overlaps++;
  p->calls++;
  spin_unlock_irqrestore(&p->lock, flags);
  return IRQ_HANDLED;
}

TEST_F(PciBus, IrqsaveLockHoldsOffTheHandlerThatTakesIt) {
  reg_model a;
  int fa = vmk_sim_pci_add(desc(0x7E51, 1, 12), &a);
  locked_probe p;
  ASSERT_EQ(request_irq(12, on_irq_locked, IRQF_SHARED, "a", &p), 0);
  unsigned long flags;
  spin_lock_irqsave(&p.lock, flags);
  // Set after taking the lock and cleared before releasing it. Clearing it later would let a
  // handler that entered correctly see the flag and report a false overlap.
  p.holder_inside = 1;
  ASSERT_EQ(vmk_sim_pci_raise_interrupt(fa), 0);
  // Waits until the handler is really at the lock. Otherwise calls could be 0 merely because the
  // interrupt had not been delivered yet.
  ASSERT_TRUE(vmk_sim_spin_wait_waiter(&p.lock, 30000));
  EXPECT_EQ(p.calls, 0);
  p.holder_inside = 0;
  spin_unlock_irqrestore(&p.lock, flags);
  // Has to follow the unlock: the drain waits for the handler, and the handler waits for this
  // lock.
  vmk_sim_pci_interrupts_drain();
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(p.overlaps, 0);
  EXPECT_EQ(vmk_sim_pci_interrupts_handled(fa), 1u);
  free_irq(12, &p);
}

// Two devices' handlers run at once, as on two processors: each waits (a
// bounded real-time wait that ends at once when the other is there) until
// the other has entered. Delivered one after the other, the first would
// wait out its limit alone. A handler held at a lock holds back no other
// device's handler either.
struct meeting {
  // One bit per handler id, so ids 0 and 1 give 3 when both have entered. Bits are never cleared,
  // so a handler that leaves first does not hide itself from the other.
  std::atomic<int> entered{0};
  std::atomic<int> met{0};
  std::atomic<int> calls{0};
};
struct meeting_probe {
  meeting *m;
  int id;
};

irqreturn_t on_irq_meet(int, void *ctx) {
  auto *p = static_cast<meeting_probe *>(ctx);
  p->m->calls++;
  p->m->entered.fetch_or(1 << p->id);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (p->m->entered.load() != 3 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  // Checked again because the loop also ends on its time limit. A handler that ran alone sees only
  // its own bit and leaves met as it was.
  if (p->m->entered.load() == 3) p->m->met++;
  return IRQ_HANDLED;
}

TEST_F(PciBus, TwoDevicesHandlersRunAtOnce) {
  struct Case {
    const char *name;
    bool msi;
  };
  const Case cases[] = {{"legacy lines", false}, {"MSI vectors", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reg_model a, b;
    int fa = vmk_sim_pci_add(desc(0x7E51, 1, 14), &a);
    int fb = vmk_sim_pci_add(desc(0x7E51, 2, 15), &b);
    pci_dev *da = vmk_sim_pci_dev(fa), *db = vmk_sim_pci_dev(fb);
    if (c.msi) {
      ASSERT_EQ(pci_enable_msi(da), 0);
      ASSERT_EQ(pci_enable_msi(db), 0);
    }
    // Read after MSI is enabled, since that changes the number the device interrupts on.
    const unsigned ia = pci_dev_irq(da), ib = pci_dev_irq(db);
    // With equal numbers both handlers would share one line, whose interrupts are handled one at a
    // time, and they could never meet.
    ASSERT_NE(ia, ib);
    meeting m;
    meeting_probe pa{&m, 0}, pb{&m, 1};
    ASSERT_EQ(request_irq(ia, on_irq_meet, 0, "a", &pa), 0);
    ASSERT_EQ(request_irq(ib, on_irq_meet, 0, "b", &pb), 0);
    // The count carries over from the earlier case, so only the difference is compared.
    const uint64_t counted = vmk_sim_irq_count();
    ASSERT_EQ(vmk_sim_pci_raise_interrupt(fa), 0);
    ASSERT_EQ(vmk_sim_pci_raise_interrupt(fb), 0);
    // The sync waits for device interrupts too, on every line.
    vmk_sim_irq_sync();
    EXPECT_EQ(m.calls, 2);
    EXPECT_EQ(m.met, 2) << "one handler ran alone: the devices' interrupts were serialised";
    EXPECT_EQ(vmk_sim_irq_count() - counted, 2u);

    // One device's handler held at a lock; the other's runs through.
    locked_probe held;
    irq_probe free_running;
    // The next requests are unshared, so the old handlers must be off these numbers first.
    free_irq(ia, &pa);
    free_irq(ib, &pb);
    ASSERT_EQ(request_irq(ia, on_irq_locked, 0, "a", &held), 0);
    ASSERT_EQ(request_irq(ib, on_irq, 0, "b", &free_running), 0);
    unsigned long flags;
    spin_lock_irqsave(&held.lock, flags);
    ASSERT_EQ(vmk_sim_pci_raise_interrupt(fa), 0);
    ASSERT_TRUE(vmk_sim_spin_wait_waiter(&held.lock, 30000));
    ASSERT_EQ(vmk_sim_pci_raise_interrupt(fb), 0);
    // Polls instead of draining: a drain would also wait for the handler that this thread holds at
    // the lock.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (free_running.calls.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_EQ(free_running.calls, 1);
    EXPECT_EQ(held.calls, 0);
    spin_unlock_irqrestore(&held.lock, flags);
    vmk_sim_pci_interrupts_drain();
    EXPECT_EQ(held.calls, 1);
    free_irq(ia, &held);
    free_irq(ib, &free_running);
    if (c.msi) {
      pci_disable_msi(da);
      pci_disable_msi(db);
    }
    // Frees slots 1 and 2 for the next case, and takes the functions off the bus before their
    // models go out of scope with this pass of the loop.
    vmk_sim_pci_remove(fa);
    vmk_sim_pci_remove(fb);
  }
}

// Interrupts of one line are handled one at a time and none is lost, while
// several threads raise them.
TEST_F(PciBus, OneLinesInterruptsNeverOverlapAndAllAreHandled) {
  reg_model a;
  int fa = vmk_sim_pci_add(desc(0x7E51, 1, 16), &a);
  struct counter {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};
  } c;
  // The handler is a plain function pointer, so the lambda captures nothing and gets its counters
  // through ctx.
  ASSERT_EQ(request_irq(16,
                        [](int, void *ctx) -> irqreturn_t {
                          auto *k = static_cast<counter *>(ctx);
                          // fetch_add returns the value before the addition; anything but 0 means
                          // another call is still inside.
                          if (k->inside.fetch_add(1) != 0) k->overlaps++;
                          // Stretches the time spent inside so that overlapping calls would have a
                          // chance to be seen.
                          for (int i = 0; i < 20; ++i) cpu_relax();
                          k->calls++;
                          k->inside--;
                          return IRQ_HANDLED;
                        },
                        0, "a", &c),
            0);
  constexpr int kThreads = 4, kRaises = 100;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kRaises; ++i) EXPECT_EQ(vmk_sim_pci_raise_interrupt(fa), 0);
    });
  for (auto &t : ts) t.join();
  // Comes after the joins, so that all 400 raises have been made before the drain starts.
  vmk_sim_pci_interrupts_drain();
  EXPECT_EQ(c.calls, kThreads * kRaises);
  EXPECT_EQ(c.overlaps, 0);
  EXPECT_EQ(vmk_sim_pci_interrupts_handled(fa), uint64_t(kThreads * kRaises));
  free_irq(16, &c);
}

TEST_F(PciBus, MsiReplacesTheLineAndIntxDisableSilencesLegacy) {
  reg_model a;
  int fa = vmk_sim_pci_add(desc(0x7E51, 1, 13), &a);
  pci_dev *dev = vmk_sim_pci_dev(fa);
  irq_probe line, msi;
  ASSERT_EQ(request_irq(13, on_irq, IRQF_SHARED, "l", &line), 0);
  // Legacy interrupt disabled in the command register: nothing is delivered.
  pci_write_config_word(dev, 0x04, 0x0400);
  EXPECT_EQ(vmk_sim_pci_raise_interrupt(fa), -1);
  pci_write_config_word(dev, 0x04, 0);
  ASSERT_EQ(pci_enable_msi(dev), 0);
  // Kept for the later free_irq, because pci_dev_irq returns 13 again once MSI is disabled.
  unsigned v = pci_dev_irq(dev);
  EXPECT_NE(v, 13u);
  ASSERT_EQ(request_irq(v, on_irq, IRQF_SHARED, "m", &msi), 0);
  pci_write_config_word(dev, 0x04, 0x0400);  // does not gate MSI
  ASSERT_EQ(vmk_sim_pci_raise_interrupt(fa), 0);
  vmk_sim_pci_interrupts_drain();
  EXPECT_EQ(msi.calls, 1);
  EXPECT_EQ(line.calls, 0);
  pci_disable_msi(dev);
  EXPECT_EQ(pci_dev_irq(dev), 13u);
  free_irq(v, &msi);
  free_irq(13, &line);
}

TEST_F(PciBus, FaultsAndEventsForTests) {
  reg_model a;
  int fa = vmk_sim_pci_add(desc(0x7E51, 1), &a);
  pci_dev *dev = vmk_sim_pci_dev(fa);
  // A count of 1 fails just the next call; the one after it succeeds.
  vmk_sim_pci_inject(VMK_SIM_PCI_FAULT_ENABLE_MSI, 1);
  EXPECT_NE(pci_enable_msi(dev), 0);
  EXPECT_EQ(pci_enable_msi(dev), 0);
  vmk_sim_pci_inject(VMK_SIM_PCI_FAULT_REGISTER_DRIVER, 1);
  EXPECT_NE(pci_register_driver(&g_drv), 0);
  EXPECT_TRUE(g_log.probed.empty());
  // The error and shutdown events below go through the bound driver's handlers, so the driver has
  // to be registered by now.
  ASSERT_EQ(pci_register_driver(&g_drv), 0);
  EXPECT_EQ(pci_request_regions(dev, "x"), 0);
  EXPECT_EQ(pci_request_regions(dev, "y"), -16);
  EXPECT_EQ(vmk_sim_pci_error_detected(fa, pci_channel_io_frozen), 4);
  EXPECT_EQ(vmk_sim_pci_link_reset(fa), -1);  // the driver has none
  vmk_sim_pci_shutdown();
  ASSERT_EQ(g_log.shut.size(), 1u);
  EXPECT_EQ(g_log.shut[0], dev);
}

TEST_F(PciBus, BridgesFormTheTopology) {
  reg_model bridge, card;
  auto bd = desc(0x8086, 0);
  bd.bus = 0;
  // The bridge is added first because the card's descriptor names it by the index returned here.
  int fb = vmk_sim_pci_add(bd, &bridge);
  auto cd = desc(0x7E51, 0);
  cd.bus = 5;
  cd.bridge = fb;
  int fc = vmk_sim_pci_add(cd, &card);
  pci_bus *bus = pci_dev_bus(vmk_sim_pci_dev(fc));
  EXPECT_EQ(pci_bus_number(bus), 5u);
  EXPECT_EQ(pci_bus_self(bus), vmk_sim_pci_dev(fb));
  pci_bus *top = pci_bus_parent(bus);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(pci_bus_number(top), 0u);
  // The chain goes from bus 5 through its bridge to bus 0, which has no bridge above it and so no
  // device of its own.
  EXPECT_EQ(pci_bus_self(top), nullptr);
  // Search by ids, with references.
  pci_dev *found = pci_get_device(0x7E51, PCI_ANY_ID, nullptr);
  EXPECT_EQ(found, vmk_sim_pci_dev(fc));
  // Passing the previous result continues the search behind it; the bridge has another vendor, so
  // nothing more is found.
  EXPECT_EQ(pci_get_device(0x7E51, PCI_ANY_ID, found), nullptr);
}

TEST_F(PciBus, FirmwareAreaIsReadableMemory) {
  const char sig[] = "$PIR";
  // Only the four characters are stored, without the terminating zero, so the check compares
  // exactly four bytes.
  vmk_sim_pci_set_firmware(0xF0000, sig, 4);
  auto *p = static_cast<const char *>(ioremap_nocache(0xE0000, 0x20000));
  ASSERT_NE(p, nullptr);
  // 0xF0000 lies 0x10000 bytes into a window that starts at 0xE0000. The window ends just below
  // 0x100000, where the next mapping is refused.
  EXPECT_EQ(std::memcmp(p + 0x10000, "$PIR", 4), 0);
  EXPECT_EQ(ioremap_nocache(0x100000, 16), nullptr);
}

}  // namespace
