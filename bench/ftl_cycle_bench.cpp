// The cost of one FTL bench cycle: bring-up on a fresh media file, the
// formatted seeding, 1000 appends of 4 KiB, a power cut and the reopen of
// the same media. Later sweeps run hundreds of such cycles, so this is what
// keeps them inside the CI time.
#include <benchmark/benchmark.h>

#include <vector>

#include "ftl_bench.h"
#include "ftl/vlx_log_format.h"

namespace {

// The bench's fixture driven by hand: each cycle is one test's set-up, its
// body and its teardown.
class Cycle : public ftlbench::FtlBench {
  public:
    // The host clock runs a hundred times real time: the driver's bit-banged
    // I2C (the MID EEPROM read at every load) and its other busy waits spin on
    // the host clock, and at real time they are most of a cycle, all the more
    // on a loaded machine where every wait's yield gives the processor away.
    // The driver's time-outs shrink with it, still far above what a cycle's
    // requests take.
    void configure_host(vmk_sim_host_config *cfg) const override
    {
        FtlBench::configure_host(cfg);
        cfg->clock_mode = VMK_SIM_CLOCK_FAST;
        cfg->clock_speed = 100;
    }
    bool up() { return set_up(); }
    void down() { tear_down(); }
    static std::vector<uint8_t> payload(size_t n) { return random_bytes(n, 1); }

    bool run(const std::vector<uint8_t> &payloads, int appends)
    {
        for (int i = 0; i < appends; i++)
            if (append_data(VLX_PKT_DATA, 16 + (uint64_t)i * 8, payloads).status != 0)
                return false;
        cut_at(1);
        append_data(VLX_PKT_DATA, 1u << 30, payloads);
        return reopen();
    }
};

void BM_FtlBenchCycle(benchmark::State &state)
{
    const std::vector<uint8_t> payloads = Cycle::payload(4096);
    for (auto _ : state) {
        Cycle c;
        if (!c.up() || !c.run(payloads, 1000)) {
            state.SkipWithError("the bench cycle failed");
            c.down();
            break;
        }
        c.down();
    }
}
BENCHMARK(BM_FtlBenchCycle)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
