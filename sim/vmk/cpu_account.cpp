// CPU accounting of the host's own work, for benchmarks that report the
// host's share of a request apart from the driver's and the card's.
#include <time.h>

#include "internal.h"

namespace vmksim {

namespace {

std::atomic<bool> g_on{false};
std::atomic<uint64_t> g_cpu_ns{0};
std::atomic<uint64_t> g_wakeups{0};
std::atomic<uint64_t> g_scopes{0};

struct ThreadCount {
  unsigned depth = 0;   // HostCpu scopes open (since the last DriverCall)
  unsigned device = 0;  // DeviceCall scopes open
  uint64_t start = 0;   // thread CPU time when the outermost scope opened
};
thread_local ThreadCount tl_count;

uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Closes the open count of this thread (if any) and hands back its depth.
unsigned pause_count() {
  ThreadCount &c = tl_count;
  const unsigned depth = c.depth;
  if (depth > 0) {
    g_cpu_ns.fetch_add(thread_cpu_ns() - c.start, std::memory_order_relaxed);
    g_scopes.fetch_add(1, std::memory_order_relaxed);
  }
  c.depth = 0;
  return depth;
}

void resume_count(unsigned depth) {
  ThreadCount &c = tl_count;
  c.depth = depth;
  if (depth > 0) c.start = thread_cpu_ns();
}

}  // namespace

void cpu_account_reset(bool on) {
  g_cpu_ns.store(0, std::memory_order_relaxed);
  g_wakeups.store(0, std::memory_order_relaxed);
  g_scopes.store(0, std::memory_order_relaxed);
  g_on.store(on, std::memory_order_relaxed);
}

void count_wakeup() { g_wakeups.fetch_add(1, std::memory_order_relaxed); }

HostCpu::HostCpu() : on_(g_on.load(std::memory_order_relaxed) && tl_count.device == 0) {
  if (on_ && tl_count.depth++ == 0) tl_count.start = thread_cpu_ns();
}

HostCpu::~HostCpu() {
  if (on_ && --tl_count.depth == 0) {
    g_cpu_ns.fetch_add(thread_cpu_ns() - tl_count.start, std::memory_order_relaxed);
    g_scopes.fetch_add(1, std::memory_order_relaxed);
  }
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
