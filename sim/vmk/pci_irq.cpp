// Interrupt lines: handler table and delivery on the host's interrupt thread.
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

struct pending {
  unsigned irq;
  std::atomic<uint64_t> *handled;
};

struct irq_state {
  std::mutex mu;
  std::condition_variable idle_cv;
  std::vector<handler_rec> handlers;
  std::deque<pending> queue;
  unsigned in_flight = 0;  // queued to the interrupt thread, not finished
};

irq_state &st() {
  static irq_state *s = new irq_state;
  return *s;
}

// Runs on the interrupt thread with local interrupts of that CPU off.
void run_one(void *arg) {
  vmksim::HostCpu cpu;
  auto &s = st();
  pending p;
  std::vector<handler_rec> hs;
  {
    std::unique_lock<std::mutex> g = vmk_count::lock(s.mu);
    (void)arg;
    if (s.queue.empty()) return;
    p = s.queue.front();
    s.queue.pop_front();
    for (auto &h : s.handlers)
      if (h.irq == p.irq) hs.push_back(h);
  }
  for (auto &h : hs) {
    irqreturn_t r;
    {
      vmksim::DriverCall driver;
      r = h.fn(int(h.irq), h.dev_id);
    }
    if (r == IRQ_HANDLED && p.handled) p.handled->fetch_add(1);
  }
  std::unique_lock<std::mutex> g = vmk_count::lock(s.mu);
  if (--s.in_flight == 0) s.idle_cv.notify_all();
}

}  // namespace

int vmk_sim_pci_line_add(unsigned irq, irq_handler_t handler, unsigned long flags, const char *name,
                    void *dev_id) {
  if (!handler) return -22;
  auto &s = st();
  std::lock_guard<std::mutex> g(s.mu);
  for (auto &h : s.handlers)
    if (h.irq == irq && (!(h.flags & IRQF_SHARED) || !(flags & IRQF_SHARED))) return -16;
  s.handlers.push_back({irq, handler, flags, name, dev_id});
  return 0;
}

void vmk_sim_pci_line_remove(unsigned irq, void *dev_id) {
  vmk_sim_pci_line_drain();
  auto &s = st();
  std::lock_guard<std::mutex> g(s.mu);
  for (auto it = s.handlers.begin(); it != s.handlers.end(); ++it)
    if (it->irq == irq && it->dev_id == dev_id) {
      s.handlers.erase(it);
      return;
    }
}

int vmk_sim_pci_line_raise(unsigned irq, std::atomic<uint64_t> *handled) {
  vmksim::HostCpu cpu;
  auto &s = st();
  {
    std::unique_lock<std::mutex> g = vmk_count::lock(s.mu);
    bool any = false;
    for (auto &h : s.handlers) any |= h.irq == irq;
    if (!any) return -1;
    s.queue.push_back({irq, handled});
    ++s.in_flight;
  }
  vmk_sim_irq_post(run_one, nullptr);
  return 0;
}

void vmk_sim_pci_line_drain() {
  auto &s = st();
  std::unique_lock<std::mutex> g(s.mu);
  s.idle_cv.wait(g, [&] { return s.in_flight == 0; });
}

void vmk_sim_pci_line_reset() {
  vmk_sim_pci_line_drain();
  auto &s = st();
  std::lock_guard<std::mutex> g(s.mu);
  s.handlers.clear();
}
