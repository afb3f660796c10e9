// Interrupt lines: handler table and delivery, each line on its own
// interrupt thread (irq.cpp), so two devices' handlers run at once.
#include "pci_irq.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "internal.h"
#include "vmk/sim.h"

namespace {

struct handler_rec {
  unsigned irq;
  irq_handler_t fn;
  unsigned long flags;
  const char *name;
  void *dev_id;
};

// One line. Made at its first handler and kept for the process's life, so
// its thread and a raise in flight never see it go.
struct line_rec {
  unsigned irq = 0;
  std::mutex mu;
  std::condition_variable idle_cv;
  std::vector<handler_rec> handlers;
  std::deque<std::atomic<uint64_t> *> pending;  // one per interrupt raised
  unsigned in_flight = 0;                       // raised, not yet handled
  vmksim::IrqThread *thread = nullptr;
  std::vector<handler_rec> running;  // the line thread's copy of handlers
};

struct irq_state {
  std::mutex mu;  // the table of lines
  std::vector<line_rec *> lines;
  // The lines below kDirect, found without the table's lock on each raise.
  static constexpr unsigned kDirect = 1024;
  std::atomic<line_rec *> direct[kDirect] = {};
  // Interrupts raised on any line and not yet handled, for the drain.
  std::mutex idle_mu;
  std::condition_variable idle_cv;
  std::atomic<unsigned> in_flight{0};
};

irq_state &st() {
  static irq_state *s = new irq_state;
  return *s;
}

line_rec *find_line(unsigned irq, bool create) {
  auto &s = st();
  if (irq < irq_state::kDirect) {
    if (line_rec *l = s.direct[irq].load(std::memory_order_acquire)) return l;
  }
  std::unique_lock<std::mutex> g = vmk_count::lock(s.mu);
  for (line_rec *l : s.lines)
    if (l->irq == irq) return l;
  if (!create) return nullptr;
  auto *l = new line_rec;
  l->irq = irq;
  s.lines.push_back(l);
  if (irq < irq_state::kDirect) s.direct[irq].store(l, std::memory_order_release);
  return l;
}

// n interrupts of line l are over (l->mu held).
void finished_locked(line_rec *l, unsigned n) {
  l->in_flight -= n;
  if (l->in_flight == 0) l->idle_cv.notify_all();
  auto &s = st();
  if (s.in_flight.fetch_sub(n) == n) {
    std::lock_guard<std::mutex> g(s.idle_mu);
    s.idle_cv.notify_all();
  }
}

// Runs on the line's interrupt thread with that thread's interrupts off:
// one raised interrupt, to every handler of the line.
void run_one(void *arg) {
  vmksim::HostCpu cpu;
  auto *l = static_cast<line_rec *>(arg);
  std::atomic<uint64_t> *handled;
  {
    std::unique_lock<std::mutex> g = vmk_count::lock(l->mu);
    if (l->pending.empty()) return;
    handled = l->pending.front();
    l->pending.pop_front();
    l->running = l->handlers;
  }
  for (auto &h : l->running) {
    irqreturn_t r;
    {
      vmksim::DriverCall driver;
      r = h.fn(int(h.irq), h.dev_id);
    }
    if (r == IRQ_HANDLED && handled) handled->fetch_add(1);
  }
  vmksim::irq_count_handled();
  std::unique_lock<std::mutex> g = vmk_count::lock(l->mu);
  finished_locked(l, 1);
}

}  // namespace

int vmk_sim_pci_line_add(unsigned irq, irq_handler_t handler, unsigned long flags, const char *name,
                    void *dev_id) {
  if (!handler) return -22;
  line_rec *l = find_line(irq, true);
  std::lock_guard<std::mutex> g(l->mu);
  for (auto &h : l->handlers)
    if (!(h.flags & IRQF_SHARED) || !(flags & IRQF_SHARED)) return -16;
  l->handlers.push_back({irq, handler, flags, name, dev_id});
  return 0;
}

// Off the table first, then the line's interrupts in flight are waited for:
// one that took the handler before it went may still be calling it.
void vmk_sim_pci_line_remove(unsigned irq, void *dev_id) {
  line_rec *l = find_line(irq, false);
  if (!l) return;
  std::unique_lock<std::mutex> g(l->mu);
  for (auto it = l->handlers.begin(); it != l->handlers.end(); ++it)
    if (it->dev_id == dev_id) {
      l->handlers.erase(it);
      break;
    }
  l->idle_cv.wait(g, [&] { return l->in_flight == 0; });
}

int vmk_sim_pci_line_raise(unsigned irq, std::atomic<uint64_t> *handled) {
  vmksim::ensure_host();
  vmksim::HostCpu cpu;
  line_rec *l = find_line(irq, false);
  if (!l) return -1;
  vmksim::IrqThread *thread;
  {
    std::unique_lock<std::mutex> g = vmk_count::lock(l->mu);
    if (l->handlers.empty()) return -1;
    if (!l->thread) l->thread = vmksim::irq_line_thread(irq);
    thread = l->thread;
    l->pending.push_back(handled);
    ++l->in_flight;
    st().in_flight.fetch_add(1);
  }
  if (!vmksim::irq_thread_post(thread, run_one, l)) {
    // The host is stopping: the interrupt is lost, as its thread's queue.
    std::unique_lock<std::mutex> g = vmk_count::lock(l->mu);
    if (!l->pending.empty()) {
      l->pending.pop_back();
      finished_locked(l, 1);
    }
  }
  return 0;
}

void vmk_sim_pci_line_drain() {
  auto &s = st();
  std::unique_lock<std::mutex> g(s.idle_mu);
  s.idle_cv.wait(g, [&] { return s.in_flight.load() == 0; });
}

void vmk_sim_pci_line_forget_pending() {
  auto &s = st();
  std::vector<line_rec *> lines;
  {
    std::lock_guard<std::mutex> g(s.mu);
    lines = s.lines;
  }
  for (line_rec *l : lines) {
    std::lock_guard<std::mutex> g(l->mu);
    const unsigned n = static_cast<unsigned>(l->pending.size());
    l->pending.clear();
    if (n) finished_locked(l, n);
  }
}

void vmk_sim_pci_line_reset() {
  vmk_sim_pci_line_drain();
  auto &s = st();
  std::lock_guard<std::mutex> g(s.mu);
  for (line_rec *l : s.lines) {
    std::lock_guard<std::mutex> lg(l->mu);
    l->handlers.clear();
  }
}
