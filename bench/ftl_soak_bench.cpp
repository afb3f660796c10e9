// The groomer's soak in a Release build: a full device (20 erase blocks of
// one bank, 18 in the log) under uniform random aligned 4 KiB overwrites of
// a number of capacities (the argument), with a clean detach after two
// thirds of them that asks for the room the metadata checkpoint needs, the
// checkpoint's load, and the rest.
//
// The user sectors U are sized from the collector's water marks: the free
// space settles between the high water mark and a block above it (free
// space comes and goes a block at a time), so U = (P - F) / 1.28 with P the
// log's data packets and F the high water mark plus half a block.
//
// Counters: rho = (P - free packets on average - U) / U and rho_nominal =
// (P - U) / U; wa = (host sectors + packets the groomer moved) / host
// sectors and wa_ref, greedy cleaning's figure at the measured rho (both as
// ftl_wa_bench has them); enospc, the writes refused with -ENOSPC, and
// failed, every write refused (both must be 0); compaction_short, the
// detaches whose compaction did not reach the checkpoint's need (must be 0).
#include <benchmark/benchmark.h>

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ftl/vlx_checkpoint.h"
#include "ftl/vlx_gc.h"
#include "ftl_bench_device.h"
#include "greedy_wa.h"

namespace {

constexpr uint64_t kWriteSectors = 8; // 4 KiB of 512-byte sectors
constexpr double kSpare = 0.28;

// 20 erase blocks of one bank (18 in the log).
class SoakDevice : public ftlbench::SizedFtlDevice {
  public:
    explicit SoakDevice(uint64_t sectors) : SizedFtlDevice(20, sectors) {}
    // Real time: the selector's timed passes run as on a host.
    void configure_host(vmk_sim_host_config *cfg) const override
    {
        FtlDevice::configure_host(cfg);
        cfg->clock_mode = VMK_SIM_CLOCK_REAL;
    }
    uint64_t log_packets() const { return (uint64_t)log_.eb_count * log_.eb_packets; }
    uint64_t eb_packets() const { return log_.eb_packets; }
    uint64_t runway() { return vlx_gc_runway(log_.gc); }
    uint64_t copied_packets() const { return log_.copied_bytes / payload_; }

    struct Tally {
        uint64_t writes = 0, failed = 0, enospc = 0;
        uint64_t free_sum = 0, samples = 0;
        int first_error = 0;
    };
    // One 4 KiB write at `first`, free space sampled after it.
    void write_at(uint64_t first, Tally *t)
    {
        const int rc = write(first, data_);
        t->writes++;
        if (rc != 0) {
            if (t->failed++ == 0)
                t->first_error = rc;
            t->enospc += rc == -ENOSPC ? 1 : 0;
        }
        t->free_sum += KVLX_LOAD(&log_.free_packets);
        t->samples++;
    }
    void set_data() { data_ = sectors(kWriteSectors, 5); }

    // The detach as the front end makes it: the compaction when the
    // checkpoint needs more than is free, the checkpoint, and the attach
    // that loads it. False when the compaction fell short. The packets
    // the groomer moved up to the detach are added to *moved: the attach
    // counts from 0 again.
    bool detach_and_attach(bool *ok, uint64_t *moved)
    {
        vlx_gc_pause(log_.gc);
        const uint64_t needed = vlx_metadata_checkpoint_need(&dev());
        vmk_sim_log_clear();
        *ok = detach_gc(needed) == 0;
        *moved += copied_packets();
        const bool short_of_room =
            KVLX_LOAD(&log_.free_packets) < needed || logged("Failed to reclaim enough space.") != 0;
        *ok = *ok && detach(0) == 0 && attach(0) == 0;
        return !short_of_room;
    }

  private:
    std::vector<uint8_t> data_;
};

void BM_FullDeviceSoak(benchmark::State &state)
{
    const uint64_t capacities = (uint64_t)state.range(0);
    for (auto _ : state) {
        // The card's log and runway, as the seeded log shows them; the
        // water marks at U (each delta at least a block) size U.
        uint64_t p = 0, eb = 0, runway = 0;
        {
            SoakDevice probe(0);
            if (!probe.up()) {
                state.SkipWithError("the FTL bench did not come up");
                probe.down();
                return;
            }
            p = probe.log_packets();
            eb = probe.eb_packets();
            runway = probe.runway();
            probe.down();
        }
        uint64_t u = (uint64_t)((double)p / (1.0 + kSpare));
        for (int i = 0; i < 3; i++) {
            const uint64_t low = std::max<uint64_t>(eb, u / 10000), high = std::max<uint64_t>(eb, u * 160 / 10000);
            const double held = (double)(runway + low + high) + (double)eb / 2;
            u = (uint64_t)(((double)p - held) / (1.0 + kSpare)) / kWriteSectors * kWriteSectors;
        }
        SoakDevice dev(u);
        if (!dev.up()) {
            state.SkipWithError("the FTL bench did not come up");
            dev.down();
            return;
        }
        dev.set_data();
        const uint64_t slots = u / kWriteSectors;
        std::mt19937_64 rng(48);
        SoakDevice::Tally fill, soak;
        for (uint64_t s = 0; s < slots; s++)
            dev.write_at(s * kWriteSectors, &fill);
        const uint64_t total = capacities * slots;
        uint64_t compaction_short = 0, moved = 0;
        bool ok = true;
        // What the fill made the groomer move is not the soak's.
        const uint64_t copied0 = dev.copied_packets();
        for (uint64_t i = 0; i < total && ok; i++) {
            if (i == total * 2 / 3)
                compaction_short += dev.detach_and_attach(&ok, &moved) ? 0 : 1;
            if (ok)
                dev.write_at((rng() % slots) * kWriteSectors, &soak);
        }
        moved += dev.copied_packets() - copied0;
        if (!ok) {
            state.SkipWithError("the detach or the attach failed");
            dev.down();
            return;
        }
        const uint64_t host = soak.writes * kWriteSectors;
        const double free_avg = soak.samples != 0 ? (double)soak.free_sum / (double)soak.samples : 0;
        const double rho = ((double)p - free_avg - (double)u) / (double)u;
        state.counters["rho"] = rho;
        state.counters["rho_nominal"] = ((double)p - (double)u) / (double)u;
        state.counters["wa"] = host != 0 ? (double)(host + moved) / (double)host : 0;
        state.counters["wa_ref"] = greedy_wa::wa_reference(rho);
        state.counters["enospc"] = (double)(fill.enospc + soak.enospc);
        state.counters["failed"] = (double)(fill.failed + soak.failed);
        state.counters["compaction_short"] = (double)compaction_short;
        state.counters["sectors"] = (double)u;
        std::printf("soak of %llu capacities: U %llu sectors, P %llu packets, %.0f free on average, "
                    "wa %.3f against %.3f, %llu writes refused (first %d)\n",
                    (unsigned long long)capacities, (unsigned long long)u, (unsigned long long)p, free_avg,
                    host != 0 ? (double)(host + moved) / (double)host : 0.0, greedy_wa::wa_reference(rho),
                    (unsigned long long)(fill.failed + soak.failed), fill.failed != 0 ? fill.first_error
                                                                                      : soak.first_error);
        dev.down();
        if (fill.failed + soak.failed + compaction_short != 0)
            state.SkipWithError("a write failed or the compaction fell short");
    }
}

BENCHMARK(BM_FullDeviceSoak)->Arg(3)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
