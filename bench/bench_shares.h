// Where the CPU time of a request goes, for every benchmark of the request
// path: the card model's share (its own count of its entry points), the
// simulated host's (its own count of scheduling, wake-ups, wait queues,
// timers, DMA mapping and interrupt delivery) and the driver's (the rest).
//
//   host config:  vmk_sim_host_config cfg; ...; bench_shares::count_host_cpu(cfg);
//   card config:  card_cfg.count_cpu_time = true;
//   per run:      bench_shares::Shares shares([&] { return model.cpu_ns(); });
//                 for (auto _ : state) { shares.begin(); ...n ops...; shares.end(n); }
//                 shares.report(state);
//
// Reported per operation, in microseconds: cpu_us (the whole process, or
// the calling thread alone for a benchmark where one thread does all the
// work; that CPU clock is read at the ends of each batch only), card_us,
// host_us, clock_us, driver_us = cpu_us - card_us - host_us - clock_us, and
// wakeups (sleeping host tasks woken). What the card does through the host
// (its DMA, raising its interrupt) is the card's share. wall_us() is the
// cheap clock over the batches, for a benchmark whose one thread never
// blocks to compare with its cpu_us.
//
// clock_us is the counting's own cost: the card and the host time each
// stretch of their work with two reads of the counting clock (the cheap
// one, vmk_sim_count_now_ns, unless the configurations ask for the
// thread's CPU clock), and each wait left out of a stretch with two more.
// Half of each stretch's two reads lands inside the stretch, half outside
// (on the driver's side); the cost of one read, measured when the Shares is
// made, times the stretches counted comes off the card's and the host's
// counts and, as much again, off the driver's rest. On the cheap clock a
// wait's time on the processor stays in the share it waits in, measured on
// one wait in a few with two reads of the thread's CPU clock
// (vmk_sim_count_cpu_samples); those reads are counted in no share, and
// their cost comes off the driver's rest into clock_us. The cheap clock
// counts wall time: a thread that loses the processor inside a stretch
// (outside a wait) has it counted, so figures from a loaded machine
// overstate the card's and the host's shares.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>

#include "vmk/sim.h"

namespace bench_shares {

// Turns on the host's count of its own CPU time.
inline void count_host_cpu(vmk_sim_host_config &cfg) { cfg.count_cpu_time = 1; }

// Under scripts/profile-bench, perf records only while a Shares has a
// stretch open: the script starts perf with its events off and names perf's
// control and acknowledgement fifos in VLX_PERF_CTL and VLX_PERF_ACK. Without
// them this does nothing.
class ProfileWindow {
 public:
  static ProfileWindow &get() {
    static ProfileWindow w;
    return w;
  }
  void set(bool on) {
    if (ctl_ < 0) return;
    const char *cmd = on ? "enable\n" : "disable\n";
    size_t len = 0;
    while (cmd[len] != '\0') ++len;
    if (write(ctl_, cmd, len) != ssize_t(len)) return;
    char ack[16];
    if (ack_ >= 0 && read(ack_, ack, sizeof ack) < 0) return;  // perf has acted on it
  }

 private:
  ProfileWindow() {
    const char *ctl = getenv("VLX_PERF_CTL"), *ack = getenv("VLX_PERF_ACK");
    if (ctl == nullptr || ack == nullptr) return;
    ctl_ = open(ctl, O_WRONLY | O_CLOEXEC);
    if (ctl_ >= 0) ack_ = open(ack, O_RDONLY | O_CLOEXEC);
  }
  int ctl_ = -1, ack_ = -1;
};

enum class Cpu { kProcess, kThread };

inline uint64_t cpu_ns(Cpu which) {
  timespec ts{};
  clock_gettime(which == Cpu::kThread ? CLOCK_THREAD_CPUTIME_ID : CLOCK_PROCESS_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

class Shares {
 public:
  // `card_ns` reads the card model's running count (empty: no card model).
  // `card_scopes` reads the number of entry points it timed (empty: the
  // card's clock reads are not taken apart).
  // `clock` is the counting clock the card's and the host's
  // configurations name (vmk_sim_count_clock).
  explicit Shares(std::function<uint64_t()> card_ns = {}, Cpu which = Cpu::kProcess,
                  std::function<uint64_t()> card_scopes = {}, int clock = VMK_SIM_COUNT_CHEAP)
      : card_ns_(std::move(card_ns)), card_scopes_(std::move(card_scopes)), which_(which),
        read_ns_(clock_read_ns(clock)), cpu_read_ns_(clock_read_ns(VMK_SIM_COUNT_THREAD_CPU)) {}

  // The CPU cost of one read of the counting clock, as the counts read it:
  // the thread's CPU time over many reads (enough that the two reads of the
  // CPU clock around them weigh little), the least of a few rounds, so a
  // round the thread lost the processor in does not count.
  static double clock_read_ns(int clock) {
    const int reads = clock == VMK_SIM_COUNT_THREAD_CPU ? 200 : 5000;
    double best = 0;
    for (int r = 0; r < 5; ++r) {
      const uint64_t t0 = cpu_ns(Cpu::kThread);
      uint64_t sum = 0;
      for (int i = 0; i < reads; ++i) sum += vmk_sim_count_now_ns(clock);
      benchmark::DoNotOptimize(sum);
      const double each = double(cpu_ns(Cpu::kThread) - t0) / reads;
      if (r == 0 || each < best) best = each;
    }
    return best;
  }

  // Brackets `ops` operations; may be called many times per run.
  void begin() {
    wall0_ = vmk_sim_count_now_ns(VMK_SIM_COUNT_CHEAP);
    c0_ = cpu_ns(which_);
    m0_ = card();
    h0_ = vmk_sim_host_cpu_ns();
    w0_ = vmk_sim_host_wakeups();
    ms0_ = card_scopes_ ? card_scopes_() : 0;
    hs0_ = vmk_sim_host_cpu_scopes();
    cs0_ = vmk_sim_count_cpu_samples();
    ProfileWindow::get().set(true);
  }
  void end(uint64_t ops) {
    ProfileWindow::get().set(false);
    cpu_ += cpu_ns(which_) - c0_;
    wall_ += vmk_sim_count_now_ns(VMK_SIM_COUNT_CHEAP) - wall0_;
    card_ += card() - m0_;
    host_ += vmk_sim_host_cpu_ns() - h0_;
    wakeups_ += vmk_sim_host_wakeups() - w0_;
    card_scopes_n_ += (card_scopes_ ? card_scopes_() : 0) - ms0_;
    host_scopes_n_ += vmk_sim_host_cpu_scopes() - hs0_;
    cpu_samples_n_ += vmk_sim_count_cpu_samples() - cs0_;
    ops_ += ops;
  }

  double cpu_us() const { return per_op(cpu_); }
  double card_us() const { return per_op(less(card_, reads(card_scopes_n_))); }
  double host_us() const { return per_op(less(host_, reads(host_scopes_n_))); }
  double clock_us() const { return per_op(2 * reads(card_scopes_n_ + host_scopes_n_) + samples()); }
  double driver_us() const {
    return per_op(less(cpu_, card_ + host_ + reads(card_scopes_n_ + host_scopes_n_) + samples()));
  }
  double clock_read_us() const { return read_ns_ / 1000.0; }
  double wall_us() const { return per_op(wall_); }
  double wakeups() const { return ops_ != 0 ? double(wakeups_) / double(ops_) : 0; }

  void report(benchmark::State &state) const {
    state.counters["cpu_us"] = cpu_us();
    state.counters["card_us"] = card_us();
    state.counters["host_us"] = host_us();
    state.counters["driver_us"] = driver_us();
    state.counters["clock_us"] = clock_us();
    state.counters["wakeups"] = wakeups();
  }

 private:
  uint64_t card() const { return card_ns_ ? card_ns_() : 0; }
  double per_op(uint64_t ns) const { return ops_ != 0 ? double(ns) / double(ops_) / 1000.0 : 0; }
  uint64_t reads(uint64_t scopes) const { return uint64_t(double(scopes) * read_ns_); }
  // The thread's CPU clock reads of the measured waits (two each).
  uint64_t samples() const { return uint64_t(double(cpu_samples_n_) * 2 * cpu_read_ns_); }
  static uint64_t less(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

  std::function<uint64_t()> card_ns_, card_scopes_;
  Cpu which_;
  double read_ns_, cpu_read_ns_;
  uint64_t wall0_ = 0, c0_ = 0, m0_ = 0, h0_ = 0, w0_ = 0, ms0_ = 0, hs0_ = 0, cs0_ = 0;
  uint64_t wall_ = 0, cpu_ = 0, card_ = 0, host_ = 0, wakeups_ = 0, ops_ = 0, card_scopes_n_ = 0, host_scopes_n_ = 0,
           cpu_samples_n_ = 0;
};

// Puts the counting clock and what one read of each clock costs into the
// benchmark's context (printed before the results). Call before running.
inline void describe_clocks() {
  char text[128];
  snprintf(text, sizeof text, "%s, %.1f ns a read (the thread's CPU clock: %.0f ns)", vmk_sim_count_cheap_source(),
           Shares::clock_read_ns(VMK_SIM_COUNT_CHEAP), Shares::clock_read_ns(VMK_SIM_COUNT_THREAD_CPU));
  benchmark::AddCustomContext("counting_clock", text);
}

}  // namespace bench_shares
