// CPU cost of 4 KiB random reads and writes submitted as I/O units
// (kvlx_bio_submit) to the data device of the FTL bench, over the real
// FTL, the request engine and the card model, with the queue depth as the
// argument. Per I/O: cpu_us (the process), card_us (the card model's own
// count), host_us (the simulated host's own count) and stack_us, what is
// left for the block layer, the FTL and the engine. Every other batch is
// counted on the thread's CPU clock instead (card_us_cpu_clock,
// host_us_cpu_clock, stack_us_cpu_clock): on a loaded machine the cheap
// clock's shares take in time their threads lost the processor in, those
// do not.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "bench_shares.h"
#include "ftl_random_io.h"

namespace {

using ftl_random_io::kSectorsPerOp;
using ftl_random_io::kSpan;
constexpr int kOpsPerRun = 256;

using Device = ftl_random_io::CountedRandomIoDevice;

Device *g_dev;

void run(benchmark::State &state, bool write)
{
    const int depth = (int)state.range(0);
    std::mt19937 rng(11);
    auto counted = [](int clock) {
        return bench_shares::Shares([] { return g_dev->model_ns(); }, bench_shares::Cpu::kProcess,
                                    [] { return g_dev->model_scopes(); }, clock);
    };
    bench_shares::Shares shares = counted(VMK_SIM_COUNT_CHEAP);
    bench_shares::Shares on_cpu_clock = counted(VMK_SIM_COUNT_THREAD_CPU);
    int failed = 0;
    bool check = false;
    for (auto _ : state) {
        bench_shares::Shares &s = check ? on_cpu_clock : shares;
        g_dev->set_count_clock(check ? VMK_SIM_COUNT_THREAD_CPU : VMK_SIM_COUNT_CHEAP);
        s.begin();
        failed += write ? g_dev->writes(kOpsPerRun, depth, rng) : g_dev->reads(kOpsPerRun, depth, rng);
        s.end(kOpsPerRun);
        check = !check;
    }
    g_dev->set_count_clock(VMK_SIM_COUNT_CHEAP);
    if (failed != 0)
        state.SkipWithError("operations failed");
    state.SetItemsProcessed(state.iterations() * kOpsPerRun);
    shares.report(state);
    state.counters["stack_us"] = shares.driver_us();
    state.counters["card_us_cpu_clock"] = on_cpu_clock.card_us();
    state.counters["host_us_cpu_clock"] = on_cpu_clock.host_us();
    state.counters["stack_us_cpu_clock"] = on_cpu_clock.driver_us();
    state.counters["iops"] =
        benchmark::Counter((double)state.iterations() * kOpsPerRun, benchmark::Counter::kIsRate);
}

void BM_BioWrite4K(benchmark::State &state) { run(state, true); }
void BM_BioRead4K(benchmark::State &state) { run(state, false); }

// Fixed iteration counts keep the log inside its free space (no groomer
// reclaims it here).
BENCHMARK(BM_BioWrite4K)->Arg(1)->Arg(16)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BioRead4K)->Arg(1)->Arg(16)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return ftl_random_io::run_benchmarks(argc, argv, &g_dev, [](Device &dev) {
        dev.owe_parity();
        return true;
    });
}
