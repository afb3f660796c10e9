// Attach and detach of a data device on the default card filled to 80 %:
// the clean detach (its metadata checkpoint: time and bytes appended), the
// clean attach that loads that checkpoint, and the unclean attach that
// rebuilds the metadata from the whole log. Goal: the clean attach takes at
// most a third of the rebuild's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "ftl/vlx_device.h"
#include "filled_ftl_device.h"
#include "shared_filled_bench.h"

namespace {

using ftlbench::ms_since;

class Attach : public ftlbench::FilledFtlDevice {
  public:
    // Filled, then flushed.
    bool fill(double fraction) { return write_fill(fraction) && flush() == 0; }
    uint64_t appended_bytes() const { return KVLX_LOAD(&ch->bytes_written); }
    // New data after the last checkpoint, flushed, and the card restarted
    // without a detach: the next attach finds an unclean log.
    bool leave_unclean()
    {
        if (write(0, sectors(8, 10)) != 0 || flush() != 0)
            return false;
        return reopen();
    }
    [[nodiscard]] bool restart() { return reopen(); }
    using FtlDevice::dev;
};


ftlbench::SharedFilled<Attach> g_bench;

// The clean detach, from an attached device: flush, checkpoint, quiet
// channel. The device attaches again (untimed) for the next round.
void BM_CleanDetach(benchmark::State &state)
{
    Attach *b = g_bench.get(state);
    if (b == nullptr)
        return;
    double bytes = 0;
    for (auto _ : state) {
        const uint64_t before = b->appended_bytes();
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = b->detach(0);
        state.SetIterationTime(ms_since(t0) / 1000.0);
        // The detach took the log down; what it appended is counted by the
        // channel, which stays.
        bytes += (double)(b->appended_bytes() - before);
        if (rc != 0 || b->attach(0) != 0) {
            state.SkipWithError("detach or attach failed");
            break;
        }
    }
    state.counters["ckpt_bytes"] = bytes / (double)state.iterations();
    state.counters["mapped_sectors"] = (double)b->filled_;
    state.counters["capacity_sectors"] = (double)b->capacity_;
}
BENCHMARK(BM_CleanDetach)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The clean attach: the card restarted over media that ends in a checkpoint,
// which the attach loads.
void BM_CleanAttach(benchmark::State &state)
{
    Attach *b = g_bench.get(state);
    if (b == nullptr)
        return;
    for (auto _ : state) {
        if (b->detach(0) != 0) {
            state.SkipWithError("detach failed");
            break;
        }
        if (!b->restart()) {
            state.SkipWithError(("the card's restart: " + b->last_error()).c_str());
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = b->attach(0);
        state.SetIterationTime(ms_since(t0) / 1000.0);
        if (rc != 0 || (b->dev().flags & (1u << VLX_DEV_F_FROM_CHECKPOINT)) == 0) {
            state.SkipWithError("the attach did not load the checkpoint");
            break;
        }
    }
}
BENCHMARK(BM_CleanAttach)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The unclean attach: the card restarted without a detach, so the log ends
// after the last checkpoint and the attach rebuilds from the whole log.
void BM_UncleanAttach(benchmark::State &state)
{
    Attach *b = g_bench.get(state);
    if (b == nullptr)
        return;
    for (auto _ : state) {
        if (!b->leave_unclean()) {
            state.SkipWithError("the card could not be restarted");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = b->attach(0);
        state.SetIterationTime(ms_since(t0) / 1000.0);
        if (rc != 0 || (b->dev().flags & (1u << VLX_DEV_F_FROM_CHECKPOINT)) != 0) {
            state.SkipWithError("the attach did not rebuild");
            break;
        }
    }
}
BENCHMARK(BM_UncleanAttach)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char **argv) { return g_bench.run_benchmarks(argc, argv); }
