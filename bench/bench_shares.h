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
// work), card_us, host_us, driver_us = cpu_us - card_us - host_us, and
// wakeups (sleeping host tasks woken). What the card does through the host
// (its DMA, raising its interrupt) is the card's share.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "vmk/sim.h"

namespace bench_shares {

// Turns on the host's count of its own CPU time.
inline void count_host_cpu(vmk_sim_host_config &cfg) { cfg.count_cpu_time = 1; }

enum class Cpu { kProcess, kThread };

inline uint64_t cpu_ns(Cpu which) {
  timespec ts{};
  clock_gettime(which == Cpu::kThread ? CLOCK_THREAD_CPUTIME_ID : CLOCK_PROCESS_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

class Shares {
 public:
  // `card_ns` reads the card model's running count (empty: no card model).
  explicit Shares(std::function<uint64_t()> card_ns = {}, Cpu which = Cpu::kProcess)
      : card_ns_(std::move(card_ns)), which_(which) {}

  // Brackets `ops` operations; may be called many times per run.
  void begin() {
    c0_ = cpu_ns(which_);
    m0_ = card();
    h0_ = vmk_sim_host_cpu_ns();
    w0_ = vmk_sim_host_wakeups();
  }
  void end(uint64_t ops) {
    cpu_ += cpu_ns(which_) - c0_;
    card_ += card() - m0_;
    host_ += vmk_sim_host_cpu_ns() - h0_;
    wakeups_ += vmk_sim_host_wakeups() - w0_;
    ops_ += ops;
  }

  double cpu_us() const { return per_op(cpu_); }
  double card_us() const { return per_op(card_); }
  double host_us() const { return per_op(host_); }
  double driver_us() const {
    const uint64_t others = card_ + host_;
    return per_op(cpu_ > others ? cpu_ - others : 0);
  }
  double wakeups() const { return ops_ != 0 ? double(wakeups_) / double(ops_) : 0; }

  void report(benchmark::State &state) const {
    state.counters["cpu_us"] = cpu_us();
    state.counters["card_us"] = card_us();
    state.counters["host_us"] = host_us();
    state.counters["driver_us"] = driver_us();
    state.counters["wakeups"] = wakeups();
  }

 private:
  uint64_t card() const { return card_ns_ ? card_ns_() : 0; }
  double per_op(uint64_t ns) const { return ops_ != 0 ? double(ns) / double(ops_) / 1000.0 : 0; }

  std::function<uint64_t()> card_ns_;
  Cpu which_;
  uint64_t c0_ = 0, m0_ = 0, h0_ = 0, w0_ = 0;
  uint64_t cpu_ = 0, card_ = 0, host_ = 0, wakeups_ = 0, ops_ = 0;
};

}  // namespace bench_shares
