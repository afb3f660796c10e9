// Cost of the LEB map on the request path and at load:
//
//   BM_EntryLookup/<erase blocks>     the entry lookup the engine makes for
//       every request (range check and array index): a few ns, whatever
//       the number of erase blocks.
//   BM_CapacityLookup/<erase blocks>  a bank's page capacity through the
//       address arithmetic (engine record, lookup, bank word).
//   BM_MelReplay/<records>            replay of a long media event log from
//       a copy's pages held in memory (records per second).
//
// Goals: a capacity lookup costs at most 3 x the entry lookup of the same
// erase-block count (counter x_entry, when BM_EntryLookup ran for that
// count first); replay runs at 10 M records/s or more (counter
// M_records_per_s). Both are figures of an idle machine: taken while other
// builds run, they come out slower and judge nothing.
//
// The simulated host and the driver's memory are brought up once per process.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "engine/kelvane_addr.h"
#include "engine/kelvane_media_ops.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

namespace {

constexpr double kMinTime = 0.1;

// CPU nanoseconds per entry lookup, by erase-block count, for the
// capacity lookup's ratio. The counters take the thread's CPU time: on a
// loaded machine the wall time also holds the time the thread waited for
// a core.
std::map<int64_t, double> g_entry_ns;

uint64_t cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

double ns_per(uint64_t t0, uint64_t n) { return n != 0 ? (double)(cpu_ns() - t0) / (double)n : 0.0; }

std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> g_pages;

int mem_erase(vortel_channel *, uint16_t) { return 0; }
int mem_program(vortel_channel *, uint16_t, uint16_t, const void *, uint32_t) { return 0; }
int mem_read(vortel_channel *, uint16_t eb, uint16_t page, uint32_t offset, void *buf, uint32_t len, uint64_t)
{
    std::memset(buf, 0xff, len);
    auto it = g_pages.find({eb, page});
    if (it != g_pages.end() && offset < it->second.size())
        std::memcpy(buf, it->second.data() + offset, std::min<size_t>(len, it->second.size() - offset));
    return 0;
}
constexpr vlx_ebmap_media kMedia = {mem_erase, mem_program, mem_read};

// A channel of two banks of 8 pads with its map.
struct Channel {
    vortel_channel ch{};
    std::vector<kelvane_eb_info> info;
    bool ok = false;

    Channel(uint32_t ebs, uint32_t pages)
    {
        auto &g = ch.geometry;
        g.num_erase_blocks = ebs;
        g.banks = 2;
        g.planes = 1;
        g.total_pads = g.data_pads = 8;
        g.min_pads = 5;
        g.page_slots = pages;
        g.raw_page_size = 8192;
        g.ecc_chunk_size = 1024;
        g.ecc_chunk_size_raw = 1088;
        g.ecc_align_unit = 64;
        g.row_data_bytes = 65536;
        ch.bus_name = "vxc0";
        ch.scramble_modes = VORTEL_SCRAMBLE_MODE1 | VORTEL_SCRAMBLE_MODE2;
        info.resize(ebs);
        ch.eb_info = info.data();
        vortel_init_spin(&ch.queues.issue_lock, "vlx_issue");
        vortel_init_spin(&ch.ecc_count_lock, "ecc-count-lock");
        ok = vlx_ebmap_create(&ch) == 0;
        if (ok)
            vlx_ebmap_set_media(&ch, &kMedia);
    }
    ~Channel()
    {
        vlx_ebmap_destroy(&ch);
        vortel_destroy_spin(&ch.ecc_count_lock);
        vortel_destroy_spin(&ch.queues.issue_lock);
    }
};

const vlx_ebmap_rec *lookup(vortel_channel *ch, uint16_t eb, uint32_t *status)
{
    return vlx_ebmap_ops_lookup(ch, eb, status);
}

std::vector<uint16_t> random_blocks(uint32_t ebs)
{
    std::mt19937 rng(7);
    std::vector<uint16_t> out(4096);
    for (auto &eb : out)
        eb = (uint16_t)(rng() % ebs);
    return out;
}

void BM_EntryLookup(benchmark::State &state)
{
    Channel c((uint32_t)state.range(0), 8);
    if (!c.ok) {
        state.SkipWithError("map not created");
        return;
    }
    const auto blocks = random_blocks((uint32_t)state.range(0));
    size_t i = 0;
    const uint64_t t0 = cpu_ns();
    for (auto _ : state) {
        uint32_t status;
        benchmark::DoNotOptimize(vlx_ebmap_ops_lookup(&c.ch, blocks[i++ & 4095], &status));
        benchmark::DoNotOptimize(status);
    }
    g_entry_ns[state.range(0)] = ns_per(t0, state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryLookup)->Arg(64)->Arg(4096)->Arg(65535)->MinTime(kMinTime);

void BM_CapacityLookup(benchmark::State &state)
{
    Channel c((uint32_t)state.range(0), 8);
    if (!c.ok) {
        state.SkipWithError("map not created");
        return;
    }
    kelvane_media_ops ops{};
    ops.ebmap_lookup = lookup;
    kelvane_set_media_ops(&ops);
    const auto blocks = random_blocks((uint32_t)state.range(0));
    size_t i = 0;
    const uint64_t t0 = cpu_ns();
    for (auto _ : state) {
        const uint16_t eb = blocks[i & 4095];
        benchmark::DoNotOptimize(kelvane_bank_page_bytes(&c.ch, eb, (uint32_t)(i & 1)));
        i++;
    }
    const double ns = ns_per(t0, state.iterations());
    kelvane_set_media_ops(nullptr);
    state.SetItemsProcessed(state.iterations());
    const auto entry = g_entry_ns.find(state.range(0));
    if (entry != g_entry_ns.end() && entry->second > 0)
        state.counters["x_entry"] = ns / entry->second;
}
BENCHMARK(BM_CapacityLookup)->Arg(64)->Arg(65535)->MinTime(kMinTime);

void BM_MelReplay(benchmark::State &state)
{
    const uint32_t records = (uint32_t)state.range(0);
    Channel c(16, 1024);
    if (!c.ok) {
        state.SkipWithError("map not created");
        return;
    }
    // Context and action records, as events leave them, packed over pages.
    std::vector<uint8_t> log;
    for (uint32_t r = 0; r < records; r++) {
        uint8_t rec[12] = {};
        if (r % 4 == 3) {
            rec[0] = 0x02;
            rec[1] = 0x01;
            rec[2] = 66;
            std::vector<uint8_t> pads(66, 0);
            std::memcpy(pads.data(), rec, 4);
            pads[4] = (uint8_t)(2 + r % 14);
            pads[6 + (r / 4) % 2] = (uint8_t)(1u << (r % 8));
            log.insert(log.end(), pads.begin(), pads.end());
            continue;
        }
        rec[0] = (uint8_t)(1 + r % 3);
        rec[1] = 0x02;
        rec[2] = 12;
        rec[4] = (uint8_t)r;
        log.insert(log.end(), rec, rec + 12);
    }
    g_pages.clear();
    size_t at = 0;
    for (uint16_t page = 1; at < log.size(); page++) {
        const uint32_t len = vlx_ebmap_page_len(&c.ch, 0, page);
        std::vector<uint8_t> pg(len, 0xff);
        const size_t n = std::min<size_t>(len, log.size() - at);
        std::memcpy(pg.data(), log.data() + at, n);
        at += n;
        g_pages[{0, page}] = std::move(pg);
    }
    double replay_ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        vlx_mel_clear(c.ch.ebmap, 0);
        state.ResumeTiming();
        const uint64_t t0 = cpu_ns();
        const int rc = vlx_mel_load_copy(&c.ch, 0, c.ch.ebmap->page_buf, c.ch.ebmap->verify_buf);
        replay_ns += ns_per(t0, 1);
        if (rc != 0) {
            state.SkipWithError("replay failed");
            break;
        }
    }
    if (c.ch.ebmap->mel_count != records)
        state.SkipWithError("records lost");
    state.SetItemsProcessed(state.iterations() * records);
    if (replay_ns > 0)
        state.counters["M_records_per_s"] = (double)state.iterations() * records / replay_ns * 1000.0;
    g_pages.clear();
}
BENCHMARK(BM_MelReplay)->Arg(10000)->Arg(200000)->Unit(benchmark::kMillisecond)->MinTime(kMinTime);

} // namespace

int main(int argc, char **argv)
{
    vmk_sim_host_config cfg;
    vmk_sim_host_config_defaults(&cfg);
    if (vmk_sim_host_start(&cfg) != VMK_OK) {
        std::fprintf(stderr, "simulated host did not start\n");
        return 1;
    }
    vmk_sim_mem_reset(1);
    vmk_HeapID heap = VMK_INVALID_HEAP_ID;
    if (vmk_HeapCreate("vmklnx_nubrim_mzl", 102400, 256u << 20, VMK_MEM_TYPE_ANY, VMK_MEMPOOL_INVALID, &heap) !=
        VMK_OK) {
        std::fprintf(stderr, "module heap not created\n");
        vmk_sim_host_stop();
        return 1;
    }
    vmklnx_nubrim_mzl_HeapID = heap;
    if (ivlx_init_vmalloc() != 0) {
        std::fprintf(stderr, "large-block heap not initialised\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ivlx_cleanup_vmalloc();
    vmklnx_nubrim_mzl_HeapID = nullptr;
    vmk_HeapDestroy(heap);
    vmk_sim_host_stop();
    return 0;
}
