// Write amplification of the log under uniform random 4 KiB overwrites of a
// full device, at three spare fractions (the argument, in hundredths), with
// the selector and groomer as built, printed beside the analytical figure of
// greedy cleaning; and the CPU time per host write, groomer included, with
// the card model's and the simulated host's shares apart.
//
// The spare fraction is rho = (P - F - U) / U: P the data packets of the
// log's erase blocks, F the free packets the collector holds back (its water
// marks and runway; measured as the average free packets of the measured
// phase), U the user sectors. The format's sector count is chosen from the
// card's log so that rho comes out at the level; the nominal (P - U) / U is
// printed too.
//
// Workload: every sector written once with aligned 4 KiB writes, then
// uniform random aligned 4 KiB overwrites (fixed seed): a warm-up of 2 x U
// sectors and a measured phase of 2 x U sectors.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "bench_shares.h"
#include "greedy_wa.h"
#include "ftl/vlx_gc.h"
#include "ftl_bench_device.h"

namespace {

constexpr uint64_t kWriteSectors = 8; // 4 KiB of 512-byte sectors
constexpr int kDepth = 4;

using greedy_wa::wa_reference;

// 64 erase blocks of one bank (62 in the log), 512-byte sectors.
class WaDevice : public ftlbench::SizedFtlDevice {
  public:
    explicit WaDevice(uint64_t sectors) : SizedFtlDevice(64, sectors) {}
    void configure_host(vmk_sim_host_config *cfg) const override
    {
        FtlDevice::configure_host(cfg);
        cfg->clock_mode = VMK_SIM_CLOCK_FAST;
        cfg->clock_speed = 10;
        bench_shares::count_host_cpu(*cfg);
    }
    CardSpec card_spec() const override
    {
        CardSpec spec = FtlDevice::card_spec();
        spec.config.count_cpu_time = true;
        return spec;
    }
    // The seeded log's data packets, and what the collector holds back: it
    // grooms from the high water mark on, and the free count also holds
    // the open block's rest (half a block on average) and what the
    // groomer's victim in progress has not given back yet (as much again).
    uint64_t log_packets() const { return (uint64_t)log_.eb_count * log_.eb_packets; }
    uint64_t held_back() { return vlx_gc_high_water(log_.gc) + log_.eb_packets; }

    // A quick format of U sectors and its attach.
    bool format_and_attach()
    {
        ftlbench::FormatRequest req;
        req.sector_size = 512;
        req.sectors = sectors_;
        req.quick = 1;
        if (format(req) != 0)
            return false;
        if (!reopen())
            return false;
        return attach(0) == 0;
    }

    struct Phase {
        uint64_t writes = 0, failed = 0;
        uint64_t free_sum = 0, free_min = ~0ull;
        uint64_t below_low = 0;
        int first_error = 0;
    };
    // The driver's error lines so far.
    static void print_errors()
    {
        for (size_t i = 0; i < vmk_sim_log_count(); i++) {
            char line[512];
            vmk_sim_log_get(i, line, sizeof(line));
            if (line[0] == '<' && line[1] == '3')
                std::fputs(line, stderr);
        }
    }
    // n writes of 4 KiB at `next()` with kDepth in flight, free space
    // sampled after each acknowledgement.
    template <typename Next> void writes(uint64_t n, Next next, Phase *p)
    {
        std::deque<Write *> open;
        auto retire = [&] {
            const int rc = wait_write(open.front());
            if (rc != 0 && p->failed++ == 0)
                p->first_error = rc;
            open.pop_front();
            const uint64_t f = KVLX_LOAD(&log_.free_packets);
            p->free_sum += f;
            p->free_min = f < p->free_min ? f : p->free_min;
            p->below_low += f < vlx_gc_low_water(log_.gc) ? 1 : 0;
            p->writes++;
        };
        for (uint64_t i = 0; i < n; i++) {
            if (open.size() >= (size_t)kDepth)
                retire();
            int rc = 0;
            Write *w = submit_write(next(), data_, &rc);
            if (w == nullptr) {
                if (p->failed++ == 0)
                    p->first_error = rc;
                p->writes++;
            } else {
                open.push_back(w);
            }
        }
        while (!open.empty())
            retire();
    }
    void set_data() { data_ = sectors(kWriteSectors, 5); }

    uint64_t copied_packets() const { return log_.copied_bytes / payload_; }
    // Everything the card programmed, as packets of the log's stride.
    uint64_t programmed_packets()
    {
        uint64_t pages = 0;
        for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
            pages += nand_->program_count(0, eb);
        return pages * page_data_ / stride_;
    }
    uint64_t low_water() { return vlx_gc_low_water(log_.gc); }
    uint64_t model_ns() { return model().cpu_ns(); }
    uint64_t model_scopes() { return model().cpu_scopes(); }

  private:
    std::vector<uint8_t> data_;
};

void BM_WriteAmplification(benchmark::State &state)
{
    const double level = (double)state.range(0) / 100.0;
    for (auto _ : state) {
        // The card's log, as the seeded log shows it, sizes the format.
        uint64_t p = 0, f = 0;
        {
            WaDevice probe(0);
            if (!probe.up()) {
                state.SkipWithError("the FTL bench did not come up");
                probe.down();
                return;
            }
            p = probe.log_packets();
            f = probe.held_back();
            probe.down();
        }
        // The sector count from the estimate; then from the free space the
        // warm-up's second half measured, once, when that differs by more
        // than 1 %: the spare fraction comes out at the level.
        auto sized = [&](double held) {
            return (uint64_t)(((double)p - held) / (1.0 + level)) / kWriteSectors * kWriteSectors;
        };
        uint64_t u = sized((double)f);
        std::unique_ptr<WaDevice> owned;
        WaDevice::Phase fill, warm, warm2, measured;
        std::mt19937_64 rng(48);
        uint64_t slots = 0;
        for (int round = 0;; round++) {
            owned = std::make_unique<WaDevice>(u);
            if (!owned->up() || !owned->format_and_attach()) {
                state.SkipWithError("the format or its attach failed");
                owned->down();
                return;
            }
            p = owned->log_packets();
            owned->set_data();
            rng.seed(48);
            slots = u / kWriteSectors;
            fill = warm = warm2 = WaDevice::Phase{};
            uint64_t at = 0;
            owned->writes(slots, [&] { const uint64_t s = at; at += kWriteSectors; return s; }, &fill);
            owned->writes(slots, [&] { return (rng() % slots) * kWriteSectors; }, &warm);
            // The rest of the warm-up, and the measured phase, on the
            // real-time clock: what the driver does once a host second
            // costs a write what it costs on a real host, and the free
            // space the groomer keeps depends on it.
            vmk_sim_clock_set_mode(VMK_SIM_CLOCK_REAL, 1);
            owned->writes(slots, [&] { return (rng() % slots) * kWriteSectors; }, &warm2);
            const double held = warm2.writes != 0 ? (double)warm2.free_sum / (double)warm2.writes : 0;
            const uint64_t again = sized(held);
            if (round > 0 || (again > u ? again - u : u - again) * 100 <= u)
                break;
            std::printf("rho %.2f: %llu sectors left %.0f packets free on average; sized again to %llu\n", level,
                        (unsigned long long)u, held, (unsigned long long)again);
            vmk_sim_clock_set_mode(VMK_SIM_CLOCK_FAST, 10);
            owned->down();
            owned.reset();
            u = again;
        }
        WaDevice &dev = *owned;
        auto random_slot = [&] { return (rng() % slots) * kWriteSectors; };
        warm.failed += warm2.failed;
        const uint64_t copied0 = dev.copied_packets();
        const uint64_t programmed0 = dev.programmed_packets();
        bench_shares::Shares shares([&] { return dev.model_ns(); }, bench_shares::Cpu::kProcess,
                                    [&] { return dev.model_scopes(); });
        shares.begin();
        dev.writes(2 * slots, random_slot, &measured);
        shares.end(measured.writes);
        const uint64_t host = measured.writes * kWriteSectors;
        const uint64_t moved = dev.copied_packets() - copied0;
        const uint64_t programmed = dev.programmed_packets() - programmed0;
        const double free_avg = measured.writes != 0 ? (double)measured.free_sum / (double)measured.writes : 0;
        const double rho = ((double)p - free_avg - (double)u) / (double)u;
        const double rho_nominal = ((double)p - (double)u) / (double)u;
        state.counters["wa"] = (double)(host + moved) / (double)host;
        state.counters["wa_total"] = (double)programmed / (double)host;
        state.counters["wa_ref"] = wa_reference(rho);
        state.counters["wa_approx"] = (1.0 + rho) / (2.0 * rho);
        state.counters["rho"] = rho;
        state.counters["rho_nominal"] = rho_nominal;
        state.counters["cpu_us_per_write"] = shares.cpu_us();
        state.counters["driver_us_per_write"] = shares.cpu_us() - shares.card_us();
        state.counters["card_us"] = shares.card_us();
        state.counters["host_us"] = shares.host_us();
        state.counters["driver_only_us"] = shares.driver_us();
        state.counters["sectors"] = (double)u;
        state.counters["free_min"] = (double)measured.free_min;
        state.counters["below_low_water"] = (double)measured.below_low;
        state.counters["failed"] = (double)(fill.failed + warm.failed + measured.failed);
        std::printf("rho %.2f: U %llu sectors, P %llu packets, F %.0f free on average (min %llu, low water %llu), "
                    "wa %.3f against %.3f (goal <= %.3f)\n",
                    level, (unsigned long long)u, (unsigned long long)p, free_avg,
                    (unsigned long long)measured.free_min, (unsigned long long)dev.low_water(),
                    (double)(host + moved) / (double)host, wa_reference(rho), 1.15 * wa_reference(rho));
        vmk_sim_clock_set_mode(VMK_SIM_CLOCK_FAST, 10);
        if (fill.failed + warm.failed + measured.failed != 0) {
            std::fprintf(stderr, "failed writes: fill %llu (first %d), warm-up %llu (first %d), measured %llu (first %d)\n",
                         (unsigned long long)fill.failed, fill.first_error, (unsigned long long)warm.failed,
                         warm.first_error, (unsigned long long)measured.failed, measured.first_error);
            WaDevice::print_errors();
        }
        dev.down();
        if (fill.failed + warm.failed + measured.failed != 0)
            state.SkipWithError("writes failed");
    }
}

BENCHMARK(BM_WriteAmplification)->Arg(15)->Arg(28)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    // The formula against its known values before any figure is printed.
    const double checks[][2] = {{0.15, 4.016}, {0.28, 2.481}, {0.50, 1.716}};
    for (const auto &c : checks) {
        if (std::fabs(wa_reference(c[0]) - c[1]) > 0.0015) {
            std::fprintf(stderr, "greedy reference at rho %.2f is %.4f, not %.3f\n", c[0], wa_reference(c[0]), c[1]);
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
