// CPU cost of random 4 KiB writes and reads of a data device on the FTL
// bench (the metadata map, the validity map, the in-flight tracker and the
// write core over the request engine and the card model), and of metadata
// map lookups in a map of a million extents.
//
// Reported per operation: the process CPU time, the card model's share (its
// own count of the time spent in its entry points), the FTL's own share
// (thread CPU time in the reservation, the completion's map, validity and
// tracker calls and the map lookups of reads; the queueing of a request is
// the engine's) and the rest, the engine's and the simulated host's.
#include <benchmark/benchmark.h>

#include <time.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "ftl_random_io.h"

namespace {

uint64_t process_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

using ftl_random_io::kSectorsPerOp;
using ftl_random_io::kSpan;

class Device : public ftl_random_io::RandomIoDevice {
  public:
    void configure_host(vmk_sim_host_config *cfg) const override
    {
        FtlDevice::configure_host(cfg);
        cfg->clock_mode = VMK_SIM_CLOCK_FAST;
        cfg->clock_speed = 100;
    }
    CardSpec card_spec() const override
    {
        CardSpec spec = FtlDevice::card_spec();
        spec.config.count_cpu_time = true;
        return spec;
    }
    static uint64_t own_ns() { return ftl_ns(); }
    static uint64_t site_ns(int site) { return ftl_site_ns(site); }
    static void reset_own_ns() { reset_ftl_ns(); }
    md_tree *device_map() { return map(); }
    vlx_log *device_log() { return &log_; }
};

Device *g_dev;

void run(benchmark::State &state, bool write)
{
    const int depth = (int)state.range(0);
    std::mt19937 rng(11);
    uint64_t cpu = 0, model = 0, ftl = 0, ops = 0;
    uint64_t site[Device::kFtlSites] = {};
    int failed = 0;
    for (auto _ : state) {
        const uint64_t c0 = process_cpu_ns(), m0 = g_dev->model_ns();
        Device::reset_own_ns();
        failed += write ? g_dev->writes(256, depth, rng) : g_dev->reads(256, depth, rng);
        cpu += process_cpu_ns() - c0;
        model += g_dev->model_ns() - m0;
        ftl += Device::own_ns();
        for (int i = 0; i < Device::kFtlSites; i++)
            site[i] += Device::site_ns(i);
        ops += 256;
    }
    if (failed != 0)
        state.SkipWithError("operations failed");
    const double n = ops != 0 ? (double)ops : 1;
    state.SetItemsProcessed((int64_t)ops);
    state.counters["cpu_us_per_op"] = (double)cpu / n / 1000.0;
    state.counters["model_us_per_op"] = (double)model / n / 1000.0;
    state.counters["ftl_us_per_op"] = (double)ftl / n / 1000.0;
    if (write) {
        state.counters["ftl_completion_us"] = (double)site[Device::kSiteCompletion] / n / 1000.0;
        state.counters["ftl_prepare_us"] = (double)site[Device::kSitePrepare] / n / 1000.0;
        state.counters["link_and_queue_us"] = (double)site[Device::kSiteSubmit] / n / 1000.0;
    }
    const uint64_t rest = cpu > model + ftl ? cpu - model - ftl : 0;
    state.counters["engine_host_us_per_op"] = (double)rest / n / 1000.0;
}

void BM_FtlWrite4K(benchmark::State &state) { run(state, true); }
void BM_FtlRead4K(benchmark::State &state) { run(state, false); }

// Fixed iteration counts keep the log inside its free space (no groomer
// reclaims it here).
BENCHMARK(BM_FtlWrite4K)->Arg(1)->Arg(32)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FtlRead4K)->Arg(1)->Arg(32)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Lookups of one sector in a map of a million single-sector extents.
void BM_MdTreeLookup1M(benchmark::State &state)
{
    md_tree *map = g_dev->device_map();
    static bool built = false;
    constexpr uint64_t kExtents = 1u << 20;
    const uint64_t base = 1ull << 24;
    if (!built) {
        int64_t net = 0;
        const uint64_t addr = vlx_paddr_make(g_dev->device_log(), g_dev->device_log()->head, 0);
        for (uint64_t i = 0; i < kExtents; i++)
            if (vlx_mdtree_add(map, base + 2 * i, 1, addr + (i % 64), &net, nullptr) != 0) {
                state.SkipWithError("the map could not take a million extents");
                return;
            }
        built = true;
    }
    std::mt19937_64 rng(5);
    uint64_t found = 0;
    const lrbtree_enum_ops ops = {[](uint64_t, uint64_t, void *arg, uint64_t, lrbtree_record *) {
                                      ++*static_cast<uint64_t *>(arg);
                                      return 0;
                                  },
                                  nullptr, nullptr};
    for (auto _ : state) {
        const uint64_t s = base + (rng() % (2 * kExtents));
        md_tree_enumerate(map, s, 1, &ops, &found, 0);
    }
    benchmark::DoNotOptimize(found);
    state.counters["extents"] = (double)vlx_mdtree_leaf_entries(map);
}
BENCHMARK(BM_MdTreeLookup1M)->Unit(benchmark::kNanosecond);

// The FTL's own calls of one 4 KiB write without the engine and the card:
// the reservation with its write context, the link into the tracker, the
// completion's metadata update (map, validity), the unlink and the end of
// the reservation, for a write that landed in the log's open erase block.
// Timed over many writes, so no clock is read per call. The sectors lie
// apart from those the other benchmarks read.
void BM_FtlOwnWrite4K(benchmark::State &state)
{
    vlx_log *log = g_dev->device_log();
    const uint16_t eb = log->tail;
    const uint32_t packets = (uint32_t)vlx_log_eb_usable_packets(log, eb);
    if (packets < 2 * kSectorsPerOp) {
        state.SkipWithError("no open erase block");
        return;
    }
    const uint64_t base = 1u << 19;
    std::mt19937 rng(13);
    uint32_t land = 0;
    int failed = 0;
    for (auto _ : state) {
        const uint64_t first = base + rng() % (kSpan / kSectorsPerOp) * kSectorsPerOp;
        kelvane_request *req = nullptr;
        if (vlx_write_prepare(&req, log, first, kSectorsPerOp, 1) != 0) {
            failed++;
            continue;
        }
        vlx_write_ctx *ctx = vlx_write_ctx_of(req);
        vlx_inflight_link(&log->inflight, &ctx->node);
        req->addr_eb = eb;
        req->addr_offset = log->data_geom.header_area + land * log->data_geom.packet;
        land = (land + kSectorsPerOp) % (packets - kSectorsPerOp);
        const int rc = vlx_write_complete_metadata(req);
        vlx_inflight_remove(log, &ctx->node);
        vlx_write_account_done(log, kSectorsPerOp, rc == 0 ? kSectorsPerOp : 0);
        vortel_request_free(req);
        failed += rc != 0;
    }
    if (failed != 0)
        state.SkipWithError("writes failed");
}
BENCHMARK(BM_FtlOwnWrite4K)->Unit(benchmark::kMicrosecond);

// What one timed site of the end-to-end figures costs by itself: the two
// readings of the thread's CPU clock around it.
void BM_ThreadClockPair(benchmark::State &state)
{
    timespec a{}, b{};
    for (auto _ : state) {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_ThreadClockPair)->Unit(benchmark::kNanosecond);

} // namespace

int main(int argc, char **argv)
{
    Device dev;
    if (!dev.up() || !dev.fill()) {
        dev.down();
        return 1;
    }
    g_dev = &dev;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    dev.down();
    return 0;
}
