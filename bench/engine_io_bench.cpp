// CPU cost of 4 KiB appends and 4 KiB reads through the request engine and
// the card model: submission, validation, the issue pass with the
// packetizer, the command ring, the card, the event ring and completion.
// Depth 1 waits for each request; depth 32 submits batches of 32 under an
// issue hold (as a block layer's plug does) and waits for them. Reported per
// request (bench_shares.h): the process CPU time, the card model's share,
// the simulated host's share, the counting's own clock reads, the driver's
// (the rest) and the host's wake-ups. The polled variants do the same
// requests on one thread with no worker, no interrupt thread and the host
// clock by hand: their driver_us is the driver's own code (the thread's CPU
// time less the card's and the host's counts and the clock reads they cost).
//
// The polled variants also check the counting. Their thread never blocks,
// so the cheap clock over a batch (wall_us) is its CPU time (cpu_us); every
// other batch is counted on the thread's CPU clock instead
// (card_us_cpu_clock, host_us_cpu_clock), whose card and host counts the
// cheap ones should match; and in both, card + host + driver + the clock
// reads should not exceed the thread's CPU time. count_check is the largest
// relative difference of these (a difference in the card's or the host's
// count relative to 5 us at least, so 0.10 is 10 % or 0.5 us, whichever is
// larger). The figures reported beside it are the cheap clock's. The
// threaded variants count every other batch on the thread's CPU clock too
// (card_us_cpu_clock, host_us_cpu_clock, driver_us_cpu_clock): on a loaded
// machine the cheap clock's shares take in time their threads lost the
// processor in, the CPU clock's do not.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_shares.h"
#include "card/nand_model.h"
#include "card/pci_card.h"
#include "engine/kelvane_addr.h"
#include "engine/kelvane_media_ops.h"
#include "engine/kelvane_regs.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_channel_client_ops.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_dma.h"
#include "engine/vlx_hwio.h"
#include "engine/vlx_intr.h"
#include "engine/vlx_packetizer.h"
#include "engine/vlx_read_walk.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vlx_worker.h"
#include "engine/testing/card_channel_geometry.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_csr.h"
#include "platform/kvlx_irq.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "media/vlx_ebmap.h"
#include "media/kelvane_media_ops.h"
#include "vmk/mem.h"
#include "vmk/pci.h"
#include "vmk/sim.h"

namespace {

constexpr uint32_t kChunk = 896, kRawChunk = 960, kPageData = 63 * kChunk;
constexpr uint32_t kIo = 4096;
constexpr uint32_t kHeader = 1024;

uint16_t g_next_eb = 1;
int next_eb_header(vortel_channel *, uint16_t *eb, void *header, uint32_t *len)
{
    *eb = g_next_eb++;
    std::memset(header, 0xA5, kHeader);
    *len = kHeader;
    return 0;
}

int channel_interrupt(void *ctx) { return kelvane_intr_fast_pipeline(0, static_cast<vortel_channel *>(ctx)); }

// One channel of the golden card over a card model, run by the whole engine.
class Rig {
  public:
    bool start()
    {
        vmk_sim_host_config cfg;
        vmk_sim_host_config_defaults(&cfg);
        bench_shares::count_host_cpu(cfg);
        if (std::getenv("VLX_BENCH_LOG") != nullptr)
            cfg.log_sink = stderr;
        if (vmk_sim_host_start(&cfg) != VMK_OK)
            return fail("host");
        vmk_sim_pci_reset();
        if (vmk_HeapCreate("vlx-bench", 1 << 20, 512u << 20, 0, VMK_MEMPOOL_INVALID, &heap_) != VMK_OK)
            return fail("heap");
        vmklnx_nubrim_mzl_HeapID = heap_;
        if (ivlx_init_memory() != 0 || vortel_request_caches_init() != 0)
            return fail("memory");
        max_requests = 128;
        kelvane_set_media_ops(&kelvane_media_layer_ops);
        // The media file in memory where the system has a memory file system:
        // a page the card programs for the first time then costs a page of
        // memory, not a new block of a disk file system as well (the largest
        // part of the card model's cost per append on disk).
        char shm[] = "/dev/shm/vlx_engine_bench_XXXXXX";
        char tmp[] = "/tmp/vlx_engine_bench_XXXXXX";
        const char *made = mkdtemp(shm);
        if (made == nullptr)
            made = mkdtemp(tmp);
        if (made == nullptr)
            return fail("temp dir");
        dir_ = made;
        geo_.blocks = 16;
        nand_ = std::make_unique<card::NandModel>(geo_, dir_ + "/media");
        nand_->set_parity_owed(true);  // nothing else reads this media file

        ch_ = std::make_unique<vortel_channel>();
        ch = ch_.get();
        kelvane_channel_geometry &g = ch->geometry;
        card_channel_geometry(g, geo_, kChunk, kRawChunk);
        g.row_min_data_bytes = kPageData;
        g.eb_min_data_bytes = g.page_slots * kPageData;
        ch->bank_shift = 2;
        ch->bus_name = "vxc0";
        ch->node = -1;
        ch->format_geometry = kelvane_format_geometry{kHeader, 0, 512, 520};
        ch->footer_slot_bytes = 18200;
        if (kelvane_channel_init(ch) != 0 || vortel_channel_queues_init(ch) != 0)
            return fail("channel");
        ch->chan_state.state = VORTEL_CHANNEL_RUNNING;
        kelvane_resources_init(ch);
        if (vortel_request_pool_init(ch) != 0 || vlx_ebmap_create_uniform(ch, 0, 256) != 0)
            return fail("pool");
        client_.next_eb_header = next_eb_header;
        ch->client_ops = &client_;

        card::CardConfig card_cfg;
        card_cfg.count_cpu_time = true; // card_us
        card_ = std::make_unique<card::PciCard>(card_cfg, nand_.get());
        int fn = card_->plug();
        pdev_ = fn >= 0 ? vmk_sim_pci_dev(fn) : nullptr;
        if (pdev_ == nullptr || kvlx_pci_enable_device(pdev_) != 0)
            return fail("card");
        kvlx_pci_set_master(pdev_);
        bar_len_ = kvlx_pci_resource_len(pdev_, 0);
        bar_ = static_cast<uint8_t *>(kvlx_ioremap_nocache(kvlx_pci_resource_start(pdev_, 0), bar_len_));
        ch->pcidev = pdev_;
        if (bar_ == nullptr || kelvane_bh_bind(&bh_, ch) != 0)
            return fail("bind");
        kelvane_bh_set_window(&bh_, bar_, 0, false);
        ch->csr = bar_ + bh_.pkt_block;
        bh_.cmd_ring = static_cast<uint64_t *>(kvlx_dma_alloc_coherent(pdev_, KELVANE_RING_BYTES, &bh_.cmd_ring_bus));
        bh_.evt_ring = static_cast<uint32_t *>(kvlx_dma_alloc_coherent(pdev_, KELVANE_RING_BYTES, &bh_.evt_ring_bus));
        if (bh_.cmd_ring == nullptr || bh_.evt_ring == nullptr)
            return fail("rings");
        for (uint32_t i = 0; i < KELVANE_EVT_RING_WORDS; i++)
            bh_.evt_ring[i] = KELVANE_INTR_IDLE;
        kelvane_program_queue_registers(ch);
        if (kvlx_request_irq(pdev_, "vlx-bench", channel_interrupt, ch) != 0)
            return fail("irq");
        kvlx_set_bit(VORTEL_CF_INTR_HOLDOFF, &ch->flags);
        kelvane_reset_completion_index(ch);
        if (kelvane_worker_start(ch) != 0 || kelvane_packetizer_init(ch) != 0)
            return fail("worker");
        kvlx_csr_write(4, bar_ + bh_.pkt_block + KELVANE_REG_ECC_MODE);
        kvlx_csr_write(1, bar_ + bh_.pkt_block + card::hw::ecc::kHwEnable);
        if (kelvane_configure_nand_controller(ch) != 0)
            return fail("ECC");
        uint64_t out;
        if (kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, KELVANE_NO_EB, 0), &out) != 0)
            return fail("append point");
        for (int i = 0; i < 32; i++) {
            auto *b = static_cast<uint8_t *>(kvlx_vmalloc(kIo));
            std::mt19937 rng(i);
            for (uint32_t k = 0; k < kIo; k++)
                b[k] = (uint8_t)rng();
            buffers_.push_back(b);
        }
        // Data for the reads, whichever benchmarks run.
        std::mt19937 rng(1);
        return batch(true, 256, 32, rng) == 0 || fail("first appends");
    }

    void stop()
    {
        if (ch == nullptr)
            return;
        kelvane_worker_stop(ch);
        kelvane_queues_stop(ch);
        if (!polled_)
            kvlx_free_irq(pdev_, ch);
        kvlx_dma_free_coherent(pdev_, KELVANE_RING_BYTES, bh_.cmd_ring, bh_.cmd_ring_bus);
        kvlx_dma_free_coherent(pdev_, KELVANE_RING_BYTES, bh_.evt_ring, bh_.evt_ring_bus);
        kelvane_bh_unbind(&bh_);
        kvlx_iounmap(bar_);
        card_->unplug();
        card_.reset();
        for (auto *b : buffers_)
            kvlx_vfree(b, kIo);
        vlx_ebmap_destroy(ch);
        vortel_request_pool_destroy(ch);
        kelvane_resources_destroy(ch);
        vortel_channel_queues_destroy(ch);
        kelvane_channel_free(ch);
        ch_.reset();
        ch = nullptr;
        nand_.reset();
        std::string rm = "rm -rf '" + dir_ + "'";
        if (std::system(rm.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
        vortel_request_caches_destroy();
        ivlx_cleanup_memory();
        vmklnx_nubrim_mzl_HeapID = nullptr;
        vmk_HeapDestroy(heap_);
        kelvane_set_media_ops(nullptr);
        vmk_sim_host_stop();
    }

    // From here on the benchmark's thread does all the work: no worker, no
    // interrupt thread, the host clock by hand. It submits, then runs the
    // worker's poll (issue pass, the card taking the command ring at the
    // doorbell, reaping) and the interrupt handler until its requests are done.
    void go_polled()
    {
        if (polled_)
            return;
        kelvane_worker_stop(ch);
        kvlx_clear_bit(VORTEL_CF_STOP, &ch->flags);
        kvlx_free_irq(pdev_, ch);
        vmk_sim_clock_set_mode(VMK_SIM_CLOCK_MANUAL, 1.0);
        polled_ = true;
    }
    bool polled() const { return polled_; }

    // `n` requests of 4 KiB with `depth` in flight: appends when `write`,
    // else reads of what the appends wrote. Answers how many failed.
    int batch(bool write, int n, int depth, std::mt19937 &rng)
    {
        int failed = 0;
        std::vector<vortel_ioctx *> io;
        // Threaded, a batch goes in under an issue hold, as a block layer
        // plugs a queue's worth: the worker is woken once for the batch and
        // issues it in one pass (one doorbell, one interrupt) instead of the
        // submitting thread ringing the card for each request. Polled, each
        // request is submitted on its own, to time the submission itself.
        const bool plug = !polled_ && depth > 1;
        for (int done = 0; done < n; done += depth) {
            io.clear();
            if (plug)
                kelvane_issue_hold(ch);
            for (int k = 0; k < depth && done + k < n; k++) {
                vortel_ioctx *x = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
                kelvane_request *r = x->request;
                if (write) {
                    vortel_request_set_append(r, 3);
                    r->op = KELVANE_OP_RAW;
                    r->size = kIo;
                } else {
                    const uint64_t at = written_[rng() % written_.size()];
                    vortel_request_set_read(r);
                    vortel_request_set_read_range(r, at, kIo);
                }
                kvlx_sgl_map_bytes(r->sgl, buffers_[k], kIo);
                r->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
                if (plug)
                    vortel_request_enqueue(r);
                else
                    vortel_request_submit(r);
                io.push_back(x);
            }
            if (plug)
                kelvane_issue_release(ch);
            if (polled_)
                poll_until_done(io);
            for (vortel_ioctx *x : io) {
                if (!polled_)
                    vortel_request_wait(x);
                kelvane_request *r = x->request;
                if (r->status != 0)
                    failed++;
                else if (write && written_.size() < 4096)
                    written_.push_back(kelvane_chan_addr(r->addr_offset, r->addr_eb, 0));
                vortel_request_free(r);
            }
        }
        return failed;
    }

    card::CardModel &model() { return card_->model(); }
    vortel_channel *ch = nullptr;

  private:
    // Polls until every request of `io` is done; a run that stops making
    // progress ends the program rather than report a figure.
    void poll_until_done(const std::vector<vortel_ioctx *> &io)
    {
        for (int round = 0; round < 100000; round++) {
            kelvane_worker_poll(ch, 1);
            kelvane_intr_fast_pipeline(0, ch);
            bool all = true;
            for (vortel_ioctx *x : io)
                all = all && vortel_request_is_done(x) != 0;
            if (all)
                return;
        }
        std::fprintf(stderr, "polled requests did not complete\n");
        std::abort();
    }

    bool polled_ = false;

    bool fail(const char *what)
    {
        std::fprintf(stderr, "bench set-up failed: %s\n", what);
        return false;
    }

    vmk_HeapID heap_ = nullptr;
    std::string dir_;
    card::NandGeometry geo_;
    std::unique_ptr<card::NandModel> nand_;
    std::unique_ptr<vortel_channel> ch_;
    vlx_channel_client_ops client_{};
    std::unique_ptr<card::PciCard> card_;
    pci_dev *pdev_ = nullptr;
    uint8_t *bar_ = nullptr;
    uint32_t bar_len_ = 0;
    kelvane_backhalf bh_{};
    std::vector<uint8_t *> buffers_;
    std::vector<uint64_t> written_;
};

Rig *g_rig;

void set_count_clock(int clock)
{
    vmk_sim_host_set_count_clock(clock);
    g_rig->model().set_count_clock(clock);
}

// The largest relative difference of the counting's check (above): `cheap`
// counted on the cheap clock, `cpu` on the thread's CPU clock.
double count_check(const bench_shares::Shares &cheap, const bench_shares::Shares &cpu)
{
    auto rel = [](double a, double ref, double floor) { return std::fabs(a - ref) / std::max(ref, floor); };
    double worst = rel(cheap.wall_us(), cheap.cpu_us(), 0);
    worst = std::max(worst, rel(cheap.card_us(), cpu.card_us(), 5.0));
    worst = std::max(worst, rel(cheap.host_us(), cpu.host_us(), 5.0));
    for (const bench_shares::Shares *s : {&cheap, &cpu}) {
        const double counted = s->card_us() + s->host_us() + s->driver_us() + s->clock_us();
        worst = std::max(worst, rel(counted, s->cpu_us(), 0));
    }
    return worst;
}

void run(benchmark::State &state, bool write, bool polled)
{
    const int depth = (int)state.range(0);
    std::mt19937 rng(7);
    if (polled)
        g_rig->go_polled();
    else if (g_rig->polled()) {
        state.SkipWithError("the threaded variants run before the polled ones");
        return;
    }
    // Polled, the calling thread does everything: its own CPU time is the
    // request's, free of the other threads' scheduling.
    auto counted = [polled](int clock) {
        return bench_shares::Shares([] { return g_rig->model().cpu_ns(); },
                                    polled ? bench_shares::Cpu::kThread : bench_shares::Cpu::kProcess,
                                    [] { return g_rig->model().cpu_scopes(); }, clock);
    };
    bench_shares::Shares shares = counted(VMK_SIM_COUNT_CHEAP);
    bench_shares::Shares on_cpu_clock = counted(VMK_SIM_COUNT_THREAD_CPU);
    uint64_t requests = 0;
    int failed = 0;
    bool check = false;
    for (auto _ : state) {
        bench_shares::Shares &s = check ? on_cpu_clock : shares;
        set_count_clock(check ? VMK_SIM_COUNT_THREAD_CPU : VMK_SIM_COUNT_CHEAP);
        s.begin();
        failed += g_rig->batch(write, 256, depth, rng);
        s.end(256);
        requests += 256;
        check = !check;
    }
    set_count_clock(VMK_SIM_COUNT_CHEAP);
    if (failed != 0)
        state.SkipWithError("requests failed");
    state.SetItemsProcessed((int64_t)requests);
    state.SetBytesProcessed((int64_t)requests * kIo);
    shares.report(state);
    state.counters["card_us_cpu_clock"] = on_cpu_clock.card_us();
    state.counters["host_us_cpu_clock"] = on_cpu_clock.host_us();
    state.counters["driver_us_cpu_clock"] = on_cpu_clock.driver_us();
    if (polled) {
        state.counters["wall_us"] = shares.wall_us();
        state.counters["count_check"] = count_check(shares, on_cpu_clock);
    }
    state.counters["req_per_s"] = benchmark::Counter((double)requests, benchmark::Counter::kIsRate);
}

void BM_Append4K(benchmark::State &state) { run(state, true, false); }
void BM_Read4K(benchmark::State &state) { run(state, false, false); }
void BM_Append4KPolled(benchmark::State &state) { run(state, true, true); }
void BM_Read4KPolled(benchmark::State &state) { run(state, false, true); }

// Reads read what the appends wrote (the rig writes some first). Fixed
// iteration counts keep the media file small (about 20 MiB of appends).
BENCHMARK(BM_Append4K)->Arg(1)->Arg(32)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read4K)->Arg(1)->Arg(32)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
// Registered after the threaded ones: the first of them stops the worker.
BENCHMARK(BM_Append4KPolled)->Arg(1)->Arg(32)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read4KPolled)->Arg(1)->Arg(32)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    Rig rig;
    if (!rig.start())
        return 1;
    g_rig = &rig;
    benchmark::Initialize(&argc, argv);
    bench_shares::describe_clocks();
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig.stop();
    return 0;
}
