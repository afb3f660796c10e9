// The rebuild of the default card filled to 80 %, once per replay strategy:
// direct inserts into the range tree, the reverse map and the sort buffer
// (both building the tree from the left). Reported: the rebuild's time
// (ms), the collector's memory (MiB) and where the rebuild's CPU time went
// (bench_shares.h: the card model's share, the simulated host's and the
// driver's, per rebuild). Goal: the reverse map's rebuild is at least 1.5
// times faster than direct inserts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench_shares.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_rebuild.h"
#include "ftl/vlx_rescan.h"
#include "filled_ftl_device.h"
#include "shared_filled_bench.h"
#include "platform/vlx_params.h"

namespace {

using ftlbench::ms_since;

class Rescan : public ftlbench::FilledFtlDevice {
  public:
    void configure_host(vmk_sim_host_config *cfg) const override
    {
        FilledFtlDevice::configure_host(cfg);
        bench_shares::count_host_cpu(*cfg);
    }
    CardSpec card_spec() const override
    {
        CardSpec spec = FilledFtlDevice::card_spec();
        spec.config.count_cpu_time = true;
        return spec;
    }
    bool fill(double fraction) { return write_fill(fraction); }
    uint64_t model_ns() { return model().cpu_ns(); }
    uint64_t model_scopes() { return model().cpu_scopes(); }
};

ftlbench::SharedFilled<Rescan> g_bench;

// A forced rescan of the same media with the strategy the two memory limits
// choose: 0 direct, 1 reverse map, 2 sort buffer.
void BM_Rebuild(benchmark::State &state)
{
    Rescan *b = g_bench.get(state);
    if (b == nullptr)
        return;
    const int which = (int)state.range(0);
    const int saved_rmap = rmap_memory_limit_MiB, saved_rsort = rsort_memory_limit_MiB;
    rmap_memory_limit_MiB = which == 1 ? 3100 : 0;
    rsort_memory_limit_MiB = which == 2 ? 4096 : 0;
    bench_shares::Shares shares([b] { return b->model_ns(); }, bench_shares::Cpu::kProcess,
                                [b] { return b->model_scopes(); });
    for (auto _ : state) {
        if (b->detach(0) != 0) {
            state.SkipWithError("detach failed");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        shares.begin();
        const int rc = b->attach(VLX_REBUILD_FORCE_RESCAN);
        shares.end(1);
        state.SetIterationTime(ms_since(t0) / 1000.0);
        if (rc != 0) {
            state.SkipWithError("the rebuild failed");
            break;
        }
    }
    shares.report(state);
    state.counters["collector_MiB"] = which == 0 ? 0.0 : (double)vlx_rescan_last_bytes() / (1024.0 * 1024.0);
    state.counters["mapped_sectors"] = (double)b->filled_;
    state.counters["capacity_sectors"] = (double)b->capacity_;
    rmap_memory_limit_MiB = saved_rmap;
    rsort_memory_limit_MiB = saved_rsort;
}
BENCHMARK(BM_Rebuild)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace

int main(int argc, char **argv) { return g_bench.run_benchmarks(argc, argv); }
