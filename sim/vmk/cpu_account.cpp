// CPU accounting of the host's own work, for benchmarks that report the
// host's share of a request apart from the driver's and the card's.
#include "internal.h"
#include "vmk/count_clock.h"

namespace vmksim {

namespace {

std::atomic<bool> g_on{false};
std::atomic<int> g_clock{VMK_SIM_COUNT_CHEAP};
std::atomic<uint64_t> g_cpu_ns{0};
std::atomic<uint64_t> g_wakeups{0};
std::atomic<uint64_t> g_scopes{0};

struct ThreadCount {
  unsigned depth = 0;   // HostCpu scopes open (since the last DriverCall)
  unsigned device = 0;  // DeviceCall scopes open
  vmk_count::Stretch stretch;  // open while depth > 0
};
thread_local ThreadCount tl_count;

void open_stretch(ThreadCount &c) { c.stretch.open(&g_clock, &g_cpu_ns, &g_scopes); }
void close_stretch(ThreadCount &c) { c.stretch.close(); }

// Closes the open count of this thread (if any) and hands back its depth.
unsigned pause_count() {
  ThreadCount &c = tl_count;
  const unsigned depth = c.depth;
  if (depth > 0) close_stretch(c);
  c.depth = 0;
  return depth;
}

void resume_count(unsigned depth) {
  ThreadCount &c = tl_count;
  c.depth = depth;
  if (depth > 0) open_stretch(c);
}

}  // namespace

void cpu_account_reset(bool on, int clock) {
  g_cpu_ns.store(0, std::memory_order_relaxed);
  g_wakeups.store(0, std::memory_order_relaxed);
  g_scopes.store(0, std::memory_order_relaxed);
  g_clock.store(clock, std::memory_order_relaxed);
  g_on.store(on, std::memory_order_relaxed);
}

void count_wakeup() { g_wakeups.fetch_add(1, std::memory_order_relaxed); }

HostCpu::HostCpu() : on_(g_on.load(std::memory_order_relaxed) && tl_count.device == 0) {
  if (on_ && tl_count.depth++ == 0) open_stretch(tl_count);
}

HostCpu::~HostCpu() {
  if (on_ && --tl_count.depth == 0) close_stretch(tl_count);
}

DriverCall::DriverCall() : saved_(pause_count()) {}
DriverCall::~DriverCall() { resume_count(saved_); }

DeviceCall::DeviceCall() : saved_(pause_count()) { tl_count.device++; }
DeviceCall::~DeviceCall() {
  tl_count.device--;
  resume_count(saved_);
}

}  // namespace vmksim

uint64_t vmk_sim_host_cpu_ns(void) { return vmksim::g_cpu_ns.load(std::memory_order_relaxed); }
uint64_t vmk_sim_host_wakeups(void) { return vmksim::g_wakeups.load(std::memory_order_relaxed); }
uint64_t vmk_sim_host_cpu_scopes(void) { return vmksim::g_scopes.load(std::memory_order_relaxed); }
void vmk_sim_host_set_count_clock(int clock) { vmksim::g_clock.store(clock, std::memory_order_relaxed); }
