// The map build of a rebuild alone, where the collectors' own speed shows:
// the card model's reads, which take nearly all of a whole rebuild's time
// (ftl_rescan_bench), are left out.
//
// Set-up, once: the default card and a device of as many sectors as its
// log holds outside its reserves, filled to 80 % with the sequential fill
// (runs of 256 sectors), then one capacity of uniform random aligned 4 KiB
// overwrites of what it holds, with the garbage collector grooming as it
// would. The set-up takes minutes: the card model does every page's media
// work and ECC on the channel's worker thread, and the collector moves
// each block's valid packets through it again. Then a clean detach and
// one real rebuild over the card, whose scan entries (data runs and trims,
// in log order) are recorded in memory; the collector and the surface scan
// are not started after it, so that nothing moves a mapping before the
// replays. Each iteration replays that stream into a fresh map and fresh
// validity bits, as the rebuild applies it: by direct inserts (0), into
// the reverse map built with the bulk loader (1), or into the sort buffer
// (2). The first build of each strategy is compared with the real
// rebuild's map.
//
// Reported per build: ms, runs (data runs replayed), trims, memory_mib (the
// collector's memory; 0 for direct inserts) and ratio (the direct inserts'
// ms over this strategy's; the direct run comes first). Goal: the reverse
// map's build is at least 1.5 times faster than direct inserts, to the
// same map. Figures taken while other work loads the machine are slower
// and judge nothing.
#include <benchmark/benchmark.h>
#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "filled_ftl_device.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_eb_table.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_rebuild.h"
#include "ftl/vlx_rescan.h"
#include "ftl/vlx_vmap.h"
#include "ftl/vlx_write.h"
#include "platform/vlx_params.h"
#include "vlx-lrbtree/lrbtree.h"
#include "vmk/sim.h"

namespace {

using ftlbench::ms_since;

constexpr uint64_t kWriteSectors = 8; // 4 KiB of 512-byte sectors
constexpr size_t kDepth = 8;

// One scan entry as the rebuild applied it.
struct Entry {
    uint64_t first, count, limit;
    uint32_t packet;
    uint16_t eb;
    uint8_t trim, has_limit;
};

struct MapRun {
    uint64_t first, len, addr;
};

int collect(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *)
{
    static_cast<std::vector<MapRun> *>(arg)->push_back(MapRun{first, len, addr});
    return 0;
}

class Build : public ftlbench::FilledFtlDevice {
  public:

    // The set-up above; false (with the reason printed) when a step failed.
    bool prepare()
    {
        // The module is loaded: its busy-wait on the host clock, which the
        // fast clock shortens, is over. From here the driver's timers run at
        // real time: at a hundred times real time the engine's watchdog
        // (a request not completed after 300 s, or 50 s without any
        // completion) fires after 3 s, or half a second, of real time,
        // which a card model slowed by a loaded machine takes, and the
        // channel fails as if the card had hung.
        vmk_sim_clock_set_mode(VMK_SIM_CLOCK_REAL, 1);
        const auto t0 = std::chrono::steady_clock::now();
        if (!write_fill(0.8))
            return failed("the sequential fill failed");
        std::fprintf(stderr, "set-up: %llu of %llu sectors filled in %.0f ms\n", (unsigned long long)filled_,
                     (unsigned long long)capacity_, ms_since(t0));
        const std::vector<uint8_t> data = sectors(kWriteSectors, 4);
        std::mt19937_64 rng(17);
        const uint64_t slots = filled_ / kWriteSectors;
        std::vector<Write *> open;
        int first_rc = 0; // the first write's error
        const auto note = [&first_rc](int rc) {
            if (first_rc == 0)
                first_rc = rc;
        };
        const uint64_t writes = capacity_ / kWriteSectors;
        for (uint64_t i = 0; first_rc == 0 && i < writes; i++) {
            if (i % (writes / 10) == 0)
                std::fprintf(stderr, "set-up: %llu of %llu overwrites after %.0f ms\n", (unsigned long long)i,
                             (unsigned long long)writes, ms_since(t0));
            if (open.size() == kDepth) {
                note(wait_write(open.front()));
                open.erase(open.begin());
            }
            int rc = 0;
            Write *w = submit_write(rng() % slots * kWriteSectors, data, &rc);
            if (w == nullptr)
                note(rc != 0 ? rc : -EIO);
            else
                open.push_back(w);
        }
        for (Write *w : open)
            note(wait_write(w));
        if (first_rc != 0) {
            std::fprintf(stderr, "ftl_rescan_build_bench: overwrite: %d\n", first_rc);
            return failed("an overwrite failed");
        }
        std::fprintf(stderr, "set-up: %llu overwrites of 4 KiB after %.0f ms\n",
                     (unsigned long long)(capacity_ / kWriteSectors), ms_since(t0));
        if (detach(0) != 0)
            return failed("the detach failed");
        const vlx_rebuild_observer record = {record_run, record_trim, this};
        vlx_rebuild_observe(&record);
        // Direct inserts: the stream is what the map takes one by one.
        const int saved_rmap = rmap_memory_limit_MiB, saved_rsort = rsort_memory_limit_MiB;
        rmap_memory_limit_MiB = 0;
        rsort_memory_limit_MiB = 0;
        // The garbage collector and the surface scan stay stopped until the
        // replays are done: both move mappings (the collector the packets
        // the replay has just marked valid, into erase blocks no entry
        // names, and it erases blocks the entries still name), so neither
        // the rebuild's map nor a replayed one would be what the entries
        // give.
        const int rc = attach(VLX_REBUILD_FORCE_RESCAN | kAttachNoAgents);
        rmap_memory_limit_MiB = saved_rmap;
        rsort_memory_limit_MiB = saved_rsort;
        vlx_rebuild_observe(nullptr);
        if (rc != 0)
            return failed("the rebuild failed");
        std::fprintf(stderr, "set-up: rebuilt, %zu entries recorded, after %.0f ms\n", entries_.size(),
                     ms_since(t0));
        reference_ = image();
        return true;
    }

    // A fresh empty map and validity bits, as an attach's rebuild begins
    // with: the map and every metadata block dropped, the map made again
    // with its replacement callback, its trees and the digest created
    // empty, the validity bits and valid counts cleared. 0 or the error.
    int reset()
    {
        const uint64_t capacity = map()->capacity, limit = map()->lbalimit;
        vlx_mdtree_destroy(&dev().map);
        vlx_vmap_destroy(&log_);
        vlx_mblk_release_all(&log_.mblk);
        int rc = vlx_mdtree_create(&dev().map, &dev(), capacity, limit);
        if (rc != 0)
            return rc;
        vlx_mdtree_set_invalidate(map(), vlx_write_on_replace, &dev());
        rc = vlx_mdtree_create_trees(map());
        if (rc == 0)
            rc = vlx_eb_table_clear_all(&log_.eb_table);
        if (rc == 0)
            rc = vlx_vmap_create(&log_);
        for (uint32_t i = 0; i < log_.eb_count; i++)
            states_[log_.first_eb + i].valid = 0;
        return rc;
    }
    // The replays leave the map without what the notes of the log gave it
    // (persisted bitmaps, the notes' own validity): one more real rebuild
    // puts the device back as it was, for its detach.
    bool restore() { return detach(0) == 0 && attach(VLX_REBUILD_FORCE_RESCAN) == 0; }

    // The recorded stream into the map through the strategy's collector
    // (none: direct inserts), as the rebuild applies it. 0 or an error.
    int replay()
    {
        vlx_rescan_choose(&dev(), false);
        bool accounted = false;
        for (const Entry &e : entries_) {
            const int rc = e.trim != 0 ? vlx_rebuild_apply_trim(&dev(), e.first, e.count, e.limit, e.has_limit != 0,
                                                                e.eb, e.packet, &accounted)
                                       : vlx_rebuild_apply_run(&dev(), e.eb, e.packet, e.first, (uint32_t)e.count);
            if (rc != 0) {
                vlx_rescan_abort(&dev());
                return rc;
            }
        }
        return vlx_rescan_finish(&dev());
    }

    // The user sectors' map; the notes' packets are not replayed, so the
    // valid counts are not compared.
    bool matches_reference()
    {
        const std::vector<uint64_t> now = image();
        if (now == reference_)
            return true;
        size_t i = 0;
        while (now[i] == reference_[i])
            i++;
        std::fprintf(stderr, "map: sector %zu at %llu, the rebuild's at %llu\n", i, (unsigned long long)now[i],
                     (unsigned long long)reference_[i]);
        // The stream's entries of that sector, in order, for the diagnosis.
        for (const Entry &e : entries_)
            if (e.trim == 0 && i >= e.first && i < e.first + e.count)
                std::fprintf(stderr, "  entry %llu+%llu at %llu\n", (unsigned long long)e.first,
                             (unsigned long long)e.count,
                             (unsigned long long)(vlx_paddr_make(&log_, e.eb, e.packet) + (i - e.first)));
        return false;
    }

    uint64_t runs() const { return entries_.size() - trims_; }
    uint64_t trims() const { return trims_; }

  private:
    // The reason, after the driver's last lines, which tell what failed.
    static bool failed(const char *what)
    {
        const size_t lines = vmk_sim_log_count();
        // The first lines and the first errors as well: a failed channel
        // repeats its consequences (each groomer write completing with
        // -EIO) until they fill the last lines, and what failed it, with
        // the watchdog's dump of the stuck request, comes first.
        size_t shown = 0;
        for (size_t i = 0; i < lines && shown < 100; i++) {
            char line[512];
            vmk_sim_log_get(i, line, sizeof(line));
            if (i < 80 || std::strncmp(line, "<3>", 3) == 0) {
                std::fprintf(stderr, "driver (line %zu): %s", i, line);
                shown++;
            }
        }
        for (size_t i = lines > 40 ? lines - 40 : 0; i < lines; i++) {
            char line[512];
            vmk_sim_log_get(i, line, sizeof(line));
            std::fprintf(stderr, "driver: %s", line);
        }
        std::fprintf(stderr, "ftl_rescan_build_bench: %s\n", what);
        return false;
    }
    static void record_run(void *arg, uint64_t key, uint32_t count, uint16_t eb, uint32_t packet)
    {
        static_cast<Build *>(arg)->entries_.push_back(Entry{key, count, 0, packet, eb, 0, 0});
    }
    static void record_trim(void *arg, uint64_t first, uint64_t count, uint64_t limit, bool has_limit, uint16_t eb,
                            uint32_t packet)
    {
        auto *b = static_cast<Build *>(arg);
        b->entries_.push_back(Entry{first, count, limit, packet, eb, 1, (uint8_t)(has_limit ? 1 : 0)});
        b->trims_++;
    }
    // The packet address of every sector (0: unmapped); runs may be cut
    // apart differently by different builds.
    std::vector<uint64_t> image()
    {
        std::vector<MapRun> runs;
        const lrbtree_enum_ops ops = {collect, nullptr, nullptr};
        md_tree_enumerate(map(), 0, lbalimit(), &ops, &runs, 0);
        std::vector<uint64_t> out(lbalimit(), 0);
        for (const MapRun &r : runs)
            for (uint64_t i = 0; i < r.len && r.first + i < out.size(); i++)
                out[r.first + i] = r.addr + i;
        return out;
    }
    std::vector<Entry> entries_;
    uint64_t trims_ = 0;
    std::vector<uint64_t> reference_;
};

std::unique_ptr<Build> g_bench;
bool g_bench_ok = false;
double g_direct_ms = 0;

Build *bench()
{
    if (g_bench == nullptr) {
        g_bench = std::make_unique<Build>();
        g_bench_ok = g_bench->up() && g_bench->prepare();
    }
    return g_bench_ok ? g_bench.get() : nullptr;
}

// One map build per iteration with the strategy the two memory limits
// choose: 0 direct inserts, 1 reverse map, 2 sort buffer.
void BM_MapBuild(benchmark::State &state)
{
    Build *b = bench();
    if (b == nullptr) {
        state.SkipWithError("the set-up failed");
        return;
    }
    const int which = (int)state.range(0);
    const int saved_rmap = rmap_memory_limit_MiB, saved_rsort = rsort_memory_limit_MiB;
    rmap_memory_limit_MiB = which == 1 ? 3100 : 0;
    rsort_memory_limit_MiB = which == 2 ? 4096 : 0;
    double total_ms = 0;
    uint64_t builds = 0;
    bool compared = false;
    for (auto _ : state) {
        if (const int rc = b->reset(); rc != 0) {
            std::fprintf(stderr, "reset: %d\n", rc);
            state.SkipWithError("no fresh map");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = b->replay();
        const double ms = ms_since(t0);
        state.SetIterationTime(ms / 1000.0);
        if (rc != 0) {
            std::fprintf(stderr, "build: %d\n", rc);
            state.SkipWithError("the build failed");
            break;
        }
        total_ms += ms;
        builds++;
        if (!compared) {
            compared = true;
            if (!b->matches_reference()) {
                state.SkipWithError("the map differs from the rebuild's");
                break;
            }
        }
    }
    rmap_memory_limit_MiB = saved_rmap;
    rsort_memory_limit_MiB = saved_rsort;
    if (builds == 0 || state.error_occurred())
        return;
    const double ms = total_ms / (double)builds;
    if (which == 0)
        g_direct_ms = ms;
    state.counters["ms"] = ms;
    state.counters["runs"] = (double)b->runs();
    state.counters["trims"] = (double)b->trims();
    state.counters["memory_mib"] = which == 0 ? 0.0 : (double)vlx_rescan_last_bytes() / (1024.0 * 1024.0);
    state.counters["ratio"] = g_direct_ms > 0 && ms > 0 ? g_direct_ms / ms : 0.0;
}
BENCHMARK(BM_MapBuild)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_bench != nullptr) {
        if (g_bench_ok && !g_bench->restore())
            std::fprintf(stderr, "ftl_rescan_build_bench: the device did not rebuild after the replays\n");
        g_bench->down();
    }
    g_bench.reset();
    benchmark::Shutdown();
    return 0;
}
