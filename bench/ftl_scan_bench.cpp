// The log scan against the media it reads: the entry scan of a log filled
// with 4 KiB writes (packets and bytes per second) beside the sequential raw
// read of the same erase blocks through the engine, page by page; and the
// quick format of the default card. Goal: the scan reaches at least half of
// the raw read rate. Each rate comes with the card model's and the simulated
// host's shares of the CPU time apart from the driver's, per packet scanned
// or page read.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_shares.h"
#include "ftl_bench.h"
#include "engine/kelvane_addr.h"
#include "engine/vlx_inline.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_scan.h"

namespace {

uint64_t g_packets;

int count_run(vlx_scan *sc, const uint8_t *)
{
    uint32_t n = 0;
    uint8_t first[8];
    const int rc = vlx_scan_read_run(sc->reader, &n, first);
    g_packets += n;
    return rc;
}
const vlx_scan_ops kCount = {nullptr, nullptr, count_run, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

class Scan : public ftlbench::FtlBench {
  public:
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c;
        c.sector_size = 4096;
        return c;
    }
    void configure_host(vmk_sim_host_config *cfg) const override
    {
        FtlBench::configure_host(cfg);
        cfg->clock_mode = VMK_SIM_CLOCK_FAST;
        cfg->clock_speed = 100;
        bench_shares::count_host_cpu(*cfg);
    }
    CardSpec card_spec() const override
    {
        CardSpec spec = FtlBench::card_spec();
        spec.config.count_cpu_time = true;
        return spec;
    }
    uint64_t model_ns() { return model().cpu_ns(); }
    uint64_t model_scopes() { return model().cpu_scopes(); }
    bool up() { return set_up(); }
    void down() { tear_down(); }
    uint32_t payload_bytes() const { return payload_; }
    uint32_t page_bytes() const { return page_data_; }
    int quick_format() { return format(); }
    uint8_t *raw_buf_ = nullptr;

    // 4 KiB writes until the log holds `blocks` erase blocks.
    bool fill(uint32_t blocks)
    {
        const std::vector<uint8_t> p = random_bytes(16 * payload_, 3);
        uint64_t key = 0;
        while (log_.chain_count < blocks) {
            if (append_data(VLX_PKT_DATA, key, p).status != 0)
                return false;
            key += 16;
        }
        return quiesce();
    }
    uint64_t scan_once()
    {
        vlx_log_file f{};
        if (vlx_log_file_init(&f, &log_) != 0)
            return 0;
        vlx_scan sc{};
        vlx_scan_init(&sc, &f, &kCount);
        g_packets = 0;
        vlx_transition_state(&log_.state, VLX_LOG_SCANNING, 0);
        const int rc = vlx_log_scan(&sc, VLX_LOG_ADDR_NONE, VLX_LOG_ADDR_NONE, 0);
        vlx_scan_destroy(&sc);
        vlx_log_file_free(&f);
        return rc == 0 ? g_packets : 0;
    }
    // Every page of the chain's erase blocks, read raw; the bytes read.
    uint64_t raw_once()
    {
        uint64_t bytes = 0;
        // The driver's memory: the engine maps it for the card.
        if (raw_buf_ == nullptr)
            raw_buf_ = buffer(2 * page_data_);
        for (uint16_t eb = log_.head; eb != VLX_NO_EB; eb = states_[eb].next) {
            const uint32_t pages = kelvane_eb_usable_pages(ch, eb);
            for (uint32_t p = 0; p < pages; p++) {
                const uint32_t len = kelvane_page_unit_count(ch, eb, (uint16_t)p);
                if (len > 2 * page_data_)
                    return 0;
                if (kelvane_raw_read_sync(ch, kelvane_chan_addr(kelvane_page_unit_offset(ch, eb, (uint16_t)p), eb, 0),
                                          raw_buf_, len, 0) != 0)
                    return 0;
                bytes += len;
            }
        }
        return bytes;
    }
};

void BM_ScanEntries(benchmark::State &state)
{
    Scan s;
    if (!s.up() || !s.fill(3)) {
        state.SkipWithError("the log could not be written");
        s.down();
        return;
    }
    uint64_t packets = 0;
    bench_shares::Shares shares([&] { return s.model_ns(); }, bench_shares::Cpu::kProcess,
                                [&] { return s.model_scopes(); });
    for (auto _ : state) {
        shares.begin();
        const uint64_t n = s.scan_once();
        shares.end(n);
        packets += n;
    }
    if (packets == 0)
        state.SkipWithError("the scan failed");
    const uint32_t packet = s.payload_bytes();
    state.counters["packets/s"] = benchmark::Counter((double)packets, benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter((double)packets * packet / 1e6, benchmark::Counter::kIsRate);
    shares.report(state);
    s.down();
}
BENCHMARK(BM_ScanEntries)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RawSequentialRead(benchmark::State &state)
{
    Scan s;
    if (!s.up() || !s.fill(3)) {
        state.SkipWithError("the log could not be written");
        s.down();
        return;
    }
    uint64_t bytes = 0;
    bench_shares::Shares shares([&] { return s.model_ns(); }, bench_shares::Cpu::kProcess,
                                [&] { return s.model_scopes(); });
    for (auto _ : state) {
        shares.begin();
        const uint64_t n = s.raw_once();
        shares.end(n / s.page_bytes());
        bytes += n;
    }
    if (bytes == 0)
        state.SkipWithError("the raw read failed");
    state.counters["MB/s"] = benchmark::Counter((double)bytes / 1e6, benchmark::Counter::kIsRate);
    shares.report(state);
    s.down();
}
BENCHMARK(BM_RawSequentialRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_QuickFormat(benchmark::State &state)
{
    Scan s;
    if (!s.up()) {
        state.SkipWithError("the card did not come up");
        s.down();
        return;
    }
    for (auto _ : state)
        if (s.quick_format() != 0) {
            state.SkipWithError("the format failed");
            break;
        }
    s.down();
}
BENCHMARK(BM_QuickFormat)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
