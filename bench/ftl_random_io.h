// The FTL bench's data device driven with 4 KiB requests at random offsets,
// for every benchmark that times the write and read paths through it (as
// FTL calls or as I/O units): each must load the device the same way for
// their figures to compare.
//
//   class Device : public ftl_random_io::RandomIoDevice { ...host and card config... };
//   per run:  dev.up(); dev.fill(); ...dev.writes(n, depth, rng) / dev.reads(n, depth, rng)...; dev.down();
//   or main:  return ftl_random_io::run_benchmarks(argc, argv, &g_dev, [](Device& d) { ...; return true; });
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "bench_shares.h"
#include "ftl_device.h"

namespace ftl_random_io {

constexpr uint64_t kSectorsPerOp = 8;  // 4 KiB of 512-byte sectors
constexpr uint64_t kSpan = 1u << 16;   // sectors the random offsets fall in

class RandomIoDevice : public ftlbench::FtlDevice {
 public:
  bool up() {
    const bool ok = set_up();
    data_ = sectors(kSectorsPerOp, 3);
    return ok;
  }
  void down() { tear_down(); }
  uint64_t model_ns() { return model().cpu_ns(); }
  uint64_t model_scopes() { return model().cpu_scopes(); }
  // The clock the host's and the card's counts read from now on
  // (vmk_sim_count_clock).
  void set_count_clock(int clock) {
    vmk_sim_host_set_count_clock(clock);
    model().set_count_clock(clock);
  }
  // The card's ECC as silicon: parity computed only where it can be seen.
  // Only for a run whose media file nobody copies or reopens while it runs.
  void owe_parity() { nand_->set_parity_owed(true); }

  // n writes of 4 KiB at random offsets with `depth` in flight; the count
  // that failed.
  int writes(int n, int depth, std::mt19937 &rng) {
    std::deque<Write *> open;
    int failed = 0;
    for (int i = 0; i < n; i++) {
      if ((int)open.size() >= depth) {
        failed += wait_write(open.front()) != 0;
        open.pop_front();
      }
      int rc = 0;
      Write *w = submit_write(rng() % (kSpan / kSectorsPerOp) * kSectorsPerOp, data_, &rc);
      if (w == nullptr)
        failed++;
      else
        open.push_back(w);
    }
    for (Write *w : open) failed += wait_write(w) != 0;
    return failed;
  }
  // As writes(), for reads.
  int reads(int n, int depth, std::mt19937 &rng) {
    std::deque<std::unique_ptr<Read>> open;
    int failed = 0;
    for (int i = 0; i < n; i++) {
      if ((int)open.size() >= depth) {
        failed += wait_read(open.front().get()) != 0;
        open.pop_front();
      }
      auto r = std::make_unique<Read>();
      failed += submit_read(rng() % (kSpan / kSectorsPerOp) * kSectorsPerOp, kSectorsPerOp, r.get()) != 0;
      open.push_back(std::move(r));
    }
    for (auto &r : open) failed += wait_read(r.get()) != 0;
    return failed;
  }
  // The whole span written once, so every read finds its packets.
  bool fill() {
    const std::vector<uint8_t> chunk = sectors(1024, 9);
    for (uint64_t s = 0; s < kSpan; s += 1024)
      if (write(s, chunk) != 0) return false;
    return true;
  }

 private:
  std::vector<uint8_t> data_;
};

// A RandomIoDevice on the fast clock (a hundred times) whose host and card
// both count their own CPU time: for benchmarks that part a request's CPU
// cost into the card's, the host's and the stack's shares.
class CountedRandomIoDevice : public RandomIoDevice {
 public:
  void configure_host(vmk_sim_host_config* cfg) const override {
    FtlDevice::configure_host(cfg);
    cfg->clock_mode = VMK_SIM_CLOCK_FAST;
    cfg->clock_speed = 100;
    bench_shares::count_host_cpu(*cfg);
  }
  CardSpec card_spec() const override {
    CardSpec spec = FtlDevice::card_spec();
    spec.config.count_cpu_time = true;
    return spec;
  }
};

// A request benchmark's main over a Device: up, PREPARE(dev) (the
// benchmark's own set-up; false stops the run, the device taken down), the
// span filled, then the registered benchmarks. Set-up and fill run on the
// fast clock, the timed runs on real time: on the fast clock what the
// driver does once a second (the monitor's sensor reads over I2C, hundreds
// of register accesses) comes a hundred times as often and weighs on every
// request.
template <typename D, typename Prepare>
int run_benchmarks(int argc, char** argv, D** current, Prepare prepare) {
  benchmark::Initialize(&argc, argv);
  bench_shares::describe_clocks();
  D dev;
  if (!dev.up()) {
    fprintf(stderr, "the FTL bench did not come up\n");
    return 1;
  }
  *current = &dev;
  if (!prepare(dev)) {
    dev.down();
    return 1;
  }
  if (!dev.fill()) {
    fprintf(stderr, "filling the span failed\n");
    return 1;
  }
  vmk_sim_clock_set_mode(VMK_SIM_CLOCK_REAL, 1);
  benchmark::RunSpecifiedBenchmarks();
  dev.down();
  benchmark::Shutdown();
  return 0;
}

}  // namespace ftl_random_io
