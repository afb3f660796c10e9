// The rebuild of the default card filled to 80 %, once per replay strategy:
// direct inserts into the range tree, the reverse map and the sort buffer
// (both building the tree from the left). Reported: the rebuild's time
// (ms) and the collector's memory (MiB). Goal: the reverse map's rebuild is
// at least 1.5 times faster than direct inserts.
#include <benchmark/benchmark.h>

#include <errno.h>

#include <chrono>
#include <memory>
#include <vector>

#include "ftl/vlx_device.h"
#include "ftl/vlx_rebuild.h"
#include "ftl/vlx_rescan.h"
#include "ftl_device.h"
#include "platform/vlx_params.h"

namespace {

class Rescan : public ftlbench::FtlDevice {
  public:
    void TestBody() override {}
    // The module's load busy-waits on the host clock (the bit-banged I2C of
    // the MID EEPROM), which is not what is measured.
    void configure_host(vmk_sim_host_config *cfg) const override
    {
        FtlDevice::configure_host(cfg);
        cfg->clock_mode = VMK_SIM_CLOCK_FAST;
        cfg->clock_speed = 100;
    }
    uint64_t lbalimit() const override { return 1ull << 22; }
    bool up()
    {
        SetUp();
        return !::testing::Test::HasFatalFailure();
    }
    void down() { TearDown(); }
    // Distinct sectors from 0 in runs of 256, eight in flight, until the map
    // holds `fraction` of what the log holds; then flushed.
    bool fill(double fraction)
    {
        const uint64_t cap = std::min<uint64_t>(vlx_log_capacity_sectors(&log_), lbalimit());
        const uint64_t want = (uint64_t)(fraction * (double)cap);
        constexpr uint64_t kRun = 256;
        const std::vector<uint8_t> data = sectors(kRun, 9);
        std::vector<Write *> inflight;
        for (uint64_t s = 0; s + kRun <= want; s += kRun) {
            int rc = 0;
            Write *w = submit_write(s, data, &rc);
            // The device may turn read-only before the fill is reached (the
            // engine's write-mode request): the rebuilds run over what it took.
            if (w == nullptr && rc == -EROFS)
                break;
            if (w == nullptr)
                return false;
            inflight.push_back(w);
            if (inflight.size() == 8) {
                if (wait_write(inflight.front()) != 0)
                    return false;
                inflight.erase(inflight.begin());
            }
        }
        for (Write *w : inflight)
            if (wait_write(w) != 0)
                return false;
        filled_ = vlx_mdtree_mapped_sectors(map());
        capacity_ = cap;
        return filled_ != 0;
    }
    using FtlDevice::attach;
    using FtlDevice::detach;
    uint64_t filled_ = 0, capacity_ = 0;
};

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::unique_ptr<Rescan> g_bench;
bool g_bench_ok = false;

Rescan *bench()
{
    if (g_bench == nullptr) {
        g_bench = std::make_unique<Rescan>();
        g_bench_ok = g_bench->up() && g_bench->fill(0.8);
    }
    return g_bench_ok ? g_bench.get() : nullptr;
}

// A forced rescan of the same media with the strategy the two memory limits
// choose: 0 direct, 1 reverse map, 2 sort buffer.
void BM_Rebuild(benchmark::State &state)
{
    Rescan *b = bench();
    if (b == nullptr) {
        state.SkipWithError("the card could not be filled");
        return;
    }
    const int which = (int)state.range(0);
    const int saved_rmap = rmap_memory_limit_MiB, saved_rsort = rsort_memory_limit_MiB;
    rmap_memory_limit_MiB = which == 1 ? 3100 : 0;
    rsort_memory_limit_MiB = which == 2 ? 4096 : 0;
    for (auto _ : state) {
        if (b->detach(0) != 0) {
            state.SkipWithError("detach failed");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = b->attach(VLX_REBUILD_FORCE_RESCAN);
        state.SetIterationTime(ms_since(t0) / 1000.0);
        if (rc != 0) {
            state.SkipWithError("the rebuild failed");
            break;
        }
    }
    state.counters["collector_MiB"] = which == 0 ? 0.0 : (double)vlx_rescan_last_bytes() / (1024.0 * 1024.0);
    state.counters["mapped_sectors"] = (double)b->filled_;
    state.counters["capacity_sectors"] = (double)b->capacity_;
    rmap_memory_limit_MiB = saved_rmap;
    rsort_memory_limit_MiB = saved_rsort;
}
BENCHMARK(BM_Rebuild)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_bench != nullptr)
        g_bench->down();
    g_bench.reset();
    benchmark::Shutdown();
    return 0;
}
