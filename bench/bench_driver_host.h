// The simulated host, the module heap and the driver's memory, brought up
// once per benchmark process the way the platform tests bring them up, and
// the Google Benchmark run between start and stop.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>

#include "platform/kvlx_mem.h"
#include "vmk/dma.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

namespace bench_host {

class driver_host {
 public:
  // Starts the host, creates the module heap and initialises the driver's
  // memory. False, with the failed step on stderr and the earlier steps
  // undone, when one fails.
  bool start() {
    vmk_sim_host_config cfg;
    vmk_sim_host_config_defaults(&cfg);
    if (vmk_sim_host_start(&cfg) != VMK_OK) {
      std::fprintf(stderr, "simulated host did not start\n");
      return false;
    }
    vmk_sim_mem_reset(1);
    vmk_sim_dma_reset(1);
    heap_ = VMK_INVALID_HEAP_ID;
    if (vmk_HeapCreate("vmklnx_nubrim_mzl", 102400, 64u << 20, VMK_MEM_TYPE_ANY,
                       VMK_MEMPOOL_INVALID, &heap_) != VMK_OK) {
      std::fprintf(stderr, "module heap not created\n");
      vmk_sim_host_stop();
      return false;
    }
    vmklnx_nubrim_mzl_HeapID = heap_;
    if (ivlx_init_memory() != 0) {
      std::fprintf(stderr, "driver memory not initialised\n");
      vmklnx_nubrim_mzl_HeapID = nullptr;
      vmk_HeapDestroy(heap_);
      vmk_sim_host_stop();
      return false;
    }
    return true;
  }

  // Undoes start(), after the benchmark has returned what it took.
  void stop() {
    ivlx_cleanup_memory();
    vmklnx_nubrim_mzl_HeapID = nullptr;
    vmk_HeapDestroy(heap_);
    vmk_sim_mem_reset(1);
    vmk_sim_host_stop();
  }

 private:
  vmk_HeapID heap_ = VMK_INVALID_HEAP_ID;
};

// Runs the benchmarks the command line selects; false for an argument the
// library does not know.
inline bool run_benchmarks(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

}  // namespace bench_host
