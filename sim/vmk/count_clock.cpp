// The counting clock (vmk_sim_count_now_ns) and the stretches timed with it.
//
// Measured on the development machine (a virtual machine, TSC clock
// source): a read of the thread's CPU clock costs about 1 us (a system
// call), CLOCK_MONOTONIC through the vDSO about 30 ns, rdtscp about 24 ns
// and a bare rdtsc about 12 ns. The bare read is not ordered after the
// loads before it: a thread that reads it after seeing another thread's
// later stamp can read a smaller value (seen a few times in 10^5 hand-offs
// between processors), so it is not monotonic across threads. rdtscp waits
// for the loads before it and showed no inversion; on a processor whose
// counter is invariant it is the cheap clock, scaled by a factor measured
// once against CLOCK_MONOTONIC. Without an invariant counter the cheap
// clock is CLOCK_MONOTONIC itself.
#include <time.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#define VMK_COUNT_HAVE_TSC 1
#endif

#include "vmk/count_clock.h"

#include <atomic>

namespace {

uint64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

#ifdef VMK_COUNT_HAVE_TSC
inline uint64_t tsc() {
  unsigned aux;
  return __rdtscp(&aux);
}

bool tsc_usable() {
  unsigned a, b, c, d;
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
  if (!__get_cpuid(0x80000001u, &a, &b, &c, &d) || (d & (1u << 27)) == 0) return false;  // rdtscp
  return __get_cpuid(0x80000007u, &a, &b, &c, &d) && (d & (1u << 8)) != 0;            // invariant
}

// The TSC scaled to nanoseconds: ns = mono0 + ((tsc - tsc0) * mult) >> 32.
struct TscScale {
  bool on = false;
  uint64_t tsc0 = 0, mono0 = 0, mult = 0;
};

// One (counter, monotonic) pair, the counter read between two monotonic
// reads; the pair whose reads lie closest together wins, so a round the
// thread lost the processor in does not set the scale.
void pair(uint64_t *t, uint64_t *m) {
  uint64_t best = UINT64_MAX;
  for (int i = 0; i < 9; ++i) {
    const uint64_t a = clock_ns(CLOCK_MONOTONIC);
    const uint64_t c = tsc();
    const uint64_t b = clock_ns(CLOCK_MONOTONIC);
    if (b - a < best) {
      best = b - a;
      *t = c;
      *m = a + (b - a) / 2;
    }
  }
}

TscScale calibrate() {
  TscScale s;
  if (!tsc_usable()) return s;
  uint64_t t0 = 0, m0 = 0, t1 = 0, m1 = 0;
  pair(&t0, &m0);
  // 2 ms: the pairs' uncertainty (tens of ns) is then a few parts in 10^5.
  while (clock_ns(CLOCK_MONOTONIC) - m0 < 2000000) {
  }
  pair(&t1, &m1);
  if (t1 <= t0 || m1 <= m0) return s;
  s.tsc0 = t0;
  s.mono0 = m0;
  s.mult = uint64_t((static_cast<unsigned __int128>(m1 - m0) << 32) / (t1 - t0));
  s.on = s.mult != 0;
  return s;
}

const TscScale &scale() {
  static const TscScale s = calibrate();
  return s;
}
#endif

uint64_t cheap_now() {
#ifdef VMK_COUNT_HAVE_TSC
  const TscScale &s = scale();
  if (s.on) {
    const uint64_t d = tsc() - s.tsc0;
    return s.mono0 + uint64_t((static_cast<unsigned __int128>(d) * s.mult) >> 32);
  }
#endif
  return clock_ns(CLOCK_MONOTONIC);
}

// The stretch open on this thread, if any.
thread_local vmk_count::Stretch *tl_open = nullptr;

// The measuring of waits' time on the processor (count_clock.h), per call
// site of the wait: a site's waits so far and the running mean of its
// measured ones (ns). Waits of one site cost alike on the processor; those
// of another (a sleep against a gate that is waited out by yielding) need
// not, so a mean is never carried from one site to another: a thread's
// first wait at a site, and its first after another site took the slot, is
// measured.
struct WaitSite {
  const void *site = nullptr;
  uint64_t waits = 0;
  uint64_t mean_ns = 0;
};
constexpr unsigned kWaitSites = 32;
thread_local WaitSite tl_sites[kWaitSites];

WaitSite *site_of(const void *site) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(site);
  WaitSite *w = &tl_sites[(a ^ (a >> 7) ^ (a >> 13)) % kWaitSites];
  if (w->site != site) *w = WaitSite{site, 0, 0};
  return w;
}
std::atomic<uint64_t> g_cpu_samples{0};

// What one read of the thread's CPU clock adds to a measure between two
// of them (half of each read lies between), the least of a few rounds.
uint64_t cpu_read_ns() {
  static const uint64_t each = [] {
    uint64_t best = UINT64_MAX;
    for (int r = 0; r < 5; ++r) {
      const uint64_t t0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
      for (int i = 0; i < 20; ++i) (void)clock_ns(CLOCK_THREAD_CPUTIME_ID);
      const uint64_t per = (clock_ns(CLOCK_THREAD_CPUTIME_ID) - t0) / 21;
      if (per < best) best = per;
    }
    return best;
  }();
  return each;
}

}  // namespace

uint64_t vmk_sim_count_now_ns(int clock) {
  return clock == VMK_SIM_COUNT_THREAD_CPU ? clock_ns(CLOCK_THREAD_CPUTIME_ID) : cheap_now();
}

uint64_t vmk_sim_count_cpu_samples(void) { return g_cpu_samples.load(std::memory_order_relaxed); }

const char *vmk_sim_count_cheap_source(void) {
#ifdef VMK_COUNT_HAVE_TSC
  if (scale().on) return "tsc";
#endif
  return "monotonic";
}

namespace vmk_count {

void Stretch::open(const std::atomic<int> *clock, std::atomic<uint64_t> *ns, std::atomic<uint64_t> *pieces) {
  owner_clock_ = clock;
  ns_ = ns;
  pieces_ = pieces;
  saved_open_ = tl_open;
  tl_open = this;
  begin_piece();
}

uint64_t Stretch::begin_piece() {
  clock_ = owner_clock_->load(std::memory_order_relaxed);
  start_ = now_ns(clock_);
  return start_;
}

uint64_t Stretch::end_piece() {
  const uint64_t end = now_ns(clock_);
  ns_->fetch_add(end > start_ ? end - start_ : 0, std::memory_order_relaxed);
  pieces_->fetch_add(1, std::memory_order_relaxed);
  return end;
}

void Stretch::close() {
  end_piece();
  tl_open = saved_open_;
}

__attribute__((noinline)) CountWait::CountWait() {
  const void *site = __builtin_return_address(0);
  Stretch *s = tl_open;
  // On the thread's CPU clock the stretch reads the wait's time on the
  // processor itself: it goes on.
  if (s == nullptr || s->clock_ == VMK_SIM_COUNT_THREAD_CPU) return;
  s_ = s;
  wall0_ = s->end_piece();
  tl_open = nullptr;  // a wait inside this one is part of it
  WaitSite *w = site_of(site);
  site_ = w;
  if (w->waits++ % kSampleEvery == 0) {
    (void)cpu_read_ns();  // measured before the wait's first read
    measured_ = true;
    cpu0_ = clock_ns(CLOCK_THREAD_CPUTIME_ID);
  }
}

CountWait::~CountWait() {
  if (s_ == nullptr) return;
  WaitSite *w = static_cast<WaitSite *>(site_);
  uint64_t on_cpu = w->mean_ns;
  if (measured_) {
    const uint64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0_;
    on_cpu = cpu > cpu_read_ns() ? cpu - cpu_read_ns() : 0;
    // The mean of the last few measures: the first sets it.
    w->mean_ns = w->waits <= 1 ? on_cpu : (3 * w->mean_ns + on_cpu) / 4;
    g_cpu_samples.fetch_add(1, std::memory_order_relaxed);
  }
  tl_open = s_;
  const uint64_t wall1 = s_->begin_piece();
  if (s_->clock_ != VMK_SIM_COUNT_CHEAP) return;  // the owner changed clocks meanwhile
  const uint64_t wall = wall1 > wall0_ ? wall1 - wall0_ : 0;
  s_->ns_->fetch_add(on_cpu < wall ? on_cpu : wall, std::memory_order_relaxed);
}

}  // namespace vmk_count
