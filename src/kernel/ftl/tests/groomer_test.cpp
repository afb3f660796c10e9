// The groomer over the data device of the FTL bench: victims taken from the
// groom queues, their valid packets read, classified and written again at
// the head of the log, the map pointed at the new copies and the emptied
// block reclaimed; the append block and erase-count notes in a victim; the
// preemption by an urgent request; the throw-back of victims while paused;
// an opcode the groomer does not know; long runs; the cut of runs a host
// write in flight supersedes; and a stop while a block is groomed.
#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "ftl/vlx_gc.h"
#include "ftl/vlx_groom_select.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_vmap.h"
#include "ftl_device.h"

namespace {

class GroomerTest : public ftlbench::FtlDevice {
  protected:
    // One bank: erase blocks of half the packets, so that a
    // whole block is written and groomed quickly.
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c;
        c.banks = 1;
        return c;
    }
    vlx_groomer *groomer() { return log_.gc->groomers[0]; }

    // Writes [first, first + n) in runs of up to 64 sectors, remembering
    // what each sector should read.
    void put(uint64_t first, uint64_t n, unsigned seed)
    {
        for (uint64_t s = first; s < first + n; s += 64) {
            const uint64_t k = std::min<uint64_t>(64, first + n - s);
            const auto data = sectors(k, seed + (unsigned)s);
            ASSERT_EQ(write(s, data), 0) << "sector " << s;
            for (uint64_t i = 0; i < k; i++)
                shadow_[s + i].assign(data.begin() + i * payload_, data.begin() + (i + 1) * payload_);
        }
    }

    // Every sector written reads what was written last.
    void expect_data()
    {
        for (const auto &[sector, bytes] : shadow_) {
            std::vector<uint8_t> got;
            ASSERT_EQ(read(sector, 1, &got), 0) << sector;
            ASSERT_EQ(got, bytes) << "sector " << sector;
        }
    }

    // Sectors of a whole erase block and a little more, so that the block
    // closes and the writes go on in the next one.
    uint64_t block_sectors() { return vlx_log_eb_packets(&log_, first_eb_) + 64; }

    // The block is reclaimed: back in the pool, erased, with the groomer
    // holding nothing.
    // Grooming a whole block takes a while under the sanitizers: up to two
    // minutes for what is expected to happen.
    template <typename P> static bool soon(P pred)
    {
        for (int i = 0; i < 120000 && !pred(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pred();
    }
    bool reclaimed(uint16_t eb)
    {
        return soon([&] {
            return func(eb) == VLX_LEB_FUNC_ERASED && KVLX_LOAD(&groomer()->eb) == VLX_NO_EB;
        });
    }
    bool idle()
    {
        return eventually([&] { return KVLX_LOAD(&groomer()->eb) == VLX_NO_EB && !vlx_gc_groom_pending(log_.gc); });
    }
    std::string state_text()
    {
        vlx_groomer *g = groomer();
        std::ostringstream o;
        o << " eb " << g->eb << " phase " << g->phase << " attempt " << g->attempt << " slots " << g->slots
          << " ffs " << g->first_free_slot << " nrs " << g->next_read_slot << " fvs " << g->first_valid_slot
          << " nl " << g->next_logical << " nws " << g->next_write_slot << " lfs " << g->last_free_slot
          << " inc " << g->incomplete_slot << " scan " << g->scan_pos << "/" << g->total_packets << " rd "
          << g->read_done << " ab " << g->aborting << " reads " << !vlx_list_empty(&g->reads) << " writes "
          << !vlx_list_empty(&g->writes) << " wi " << g->writes_issued << " wc " << g->writes_completed
          << " state " << vlx_groomer_state(g) << " log " << vlx_log_state(&log_) << " queued "
          << kvlx_atomic_read(&ch->queues.queued) << " holds " << kvlx_atomic_read(&ch->queues.issue_holds)
          << " held " << ch->queues.held.count << " bg " << ch->queues.bg.main.count << " fg "
          << ch->queues.fg.main.count << " credit " << log_.gc->credit << " rate " << log_.gc->groom_rate << "\n";
        for (size_t i = 0; i < vmk_sim_log_count(); i++) {
            char line[512];
            vmk_sim_log_get(i, line, sizeof(line));
            if (std::string(line).find("<7>") == std::string::npos)
                o << line;
        }
        return o.str();
    }
    // The kernel log's lines holding `what`.
    static std::string lines_with(const std::string &what)
    {
        std::string out;
        for (size_t i = 0; i < vmk_sim_log_count(); i++) {
            char line[512];
            vmk_sim_log_get(i, line, sizeof(line));
            if (std::string(line).find(what) != std::string::npos)
                out += line;
        }
        return out;
    }
    std::string err_prefix() { return std::string("<3>vlxerr ") + vortel_channel_bus_name(ch) + ": "; }
    std::string inf_prefix() { return std::string("<6>vlxinf ") + vortel_channel_bus_name(ch) + ": "; }
    uint64_t reads_submitted() { return KVLX_LOAD_RELAXED(&ch->queues.submissions[KELVANE_REQ_READ]); }

    static void dispatch(vlx_groomer *g, int point)
    {
        if (g_self != nullptr && g_self->on_hook)
            g_self->on_hook(g, point);
    }
    void TearDown() override
    {
        vlx_groomer_hook = nullptr;
        g_self = nullptr;
        FtlDevice::TearDown();
    }
    static GroomerTest *g_self;
    std::function<void(vlx_groomer *, int)> on_hook;
    std::map<uint64_t, std::vector<uint8_t>> shadow_;
};
GroomerTest *GroomerTest::g_self = nullptr;

TEST_F(GroomerTest, ValidPacketsMoveAndTheVictimIsReclaimed)
{
    const uint64_t n = block_sectors();
    ASSERT_NO_FATAL_FAILURE(put(0, n, 1));
    // Every other run of 64 written again: half of the first block is
    // garbage, the rest must move.
    for (uint64_t s = 0; s < n; s += 128)
        ASSERT_NO_FATAL_FAILURE(put(s, 64, 2));
    ASSERT_EQ(flush(), 0);
    const uint16_t eb = first_eb_;
    ASSERT_NE(append_point().eb, eb);
    const uint32_t valid = states_[eb].valid;
    ASSERT_GT(valid, 0u);
    const uint64_t copied = log_.copied_bytes;

    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(reclaimed(eb)) << "valid left " << states_[eb].valid << state_text();
    EXPECT_EQ(states_[eb].valid, 0u);
    EXPECT_EQ(log_.copied_bytes - copied, (uint64_t)valid * payload_) << "each valid packet copied once";
    EXPECT_EQ(groomer()->writes_issued, groomer()->writes_completed);
    EXPECT_EQ(logged("groomer aborting"), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
    // Nothing maps into the victim any more.
    for (const auto &[sector, bytes] : shadow_)
        ASSERT_NE(vlx_paddr_eb(&log_, mapped_addr(sector)), eb) << sector;
}

TEST_F(GroomerTest, ABlockWithNoValidPacketIsReclaimedWithoutARead)
{
    const uint64_t n = block_sectors();
    ASSERT_NO_FATAL_FAILURE(put(0, n, 3));
    ASSERT_NO_FATAL_FAILURE(put(0, n, 4));
    ASSERT_EQ(flush(), 0);
    const uint16_t eb = first_eb_;
    ASSERT_EQ(states_[eb].valid, 0u);
    const uint64_t reads = reads_submitted();
    const uint64_t copied = log_.copied_bytes;
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(reclaimed(eb));
    EXPECT_EQ(reads_submitted(), reads) << "nothing was read";
    EXPECT_EQ(log_.copied_bytes, copied);
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
}

TEST_F(GroomerTest, TheAppendBlockTakenAsVictimIsClosedFirst)
{
    ASSERT_NO_FATAL_FAILURE(put(0, 256, 5));
    ASSERT_NO_FATAL_FAILURE(put(0, 128, 6));
    ASSERT_EQ(flush(), 0);
    const uint16_t eb = append_point().eb;
    ASSERT_EQ(eb, log_.tail);
    ASSERT_GT(states_[eb].valid, 0u);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(reclaimed(eb));
    EXPECT_NE(append_point().eb, eb) << "the append point moved past the victim";
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
    // The log goes on writing in its new block.
    ASSERT_NO_FATAL_FAILURE(put(300, 64, 7));
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
}

TEST_F(GroomerTest, EraseCountNotesInTheVictimAreWrittenAgain)
{
    // Reclaiming the first block writes its erase-count note into the
    // block being appended to; that block, groomed in turn, must not take
    // the note with it.
    const uint64_t n = block_sectors();
    ASSERT_NO_FATAL_FAILURE(put(0, n, 8));
    ASSERT_NO_FATAL_FAILURE(put(0, n, 9));
    ASSERT_EQ(flush(), 0);
    const uint16_t a = first_eb_;
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, a), 0);
    ASSERT_TRUE(reclaimed(a));
    const uint64_t note = states_[a].note_addr;
    ASSERT_NE(note, ~0ull);
    const uint16_t holder = vlx_paddr_eb(&log_, note);
    ASSERT_EQ(holder, append_point().eb);
    const int counted = ch->client_kind == 1 ? 1 : 0; // notes count valid under a data device
    ASSERT_EQ(vlx_vmap_test(&log_, holder, vlx_paddr_packet(&log_, note)), counted);
    // Close the holder with data that stays valid, then groom it.
    ASSERT_NO_FATAL_FAILURE(put(n, n, 10));
    ASSERT_EQ(flush(), 0);
    ASSERT_NE(append_point().eb, holder);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, holder), 0);
    ASSERT_TRUE(reclaimed(holder));
    const uint64_t moved = states_[a].note_addr;
    EXPECT_NE(vlx_paddr_eb(&log_, moved), holder);
    EXPECT_EQ(vlx_vmap_test(&log_, vlx_paddr_eb(&log_, moved), vlx_paddr_packet(&log_, moved)), counted)
        << "the rewritten note is the one counted";
    EXPECT_EQ(vlx_log_eb_valid(&log_, vlx_paddr_eb(&log_, moved)), 1);
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
}

TEST_F(GroomerTest, PausedGroomingThrowsVictimsBackAndReportsEvery4000th)
{
    ASSERT_NO_FATAL_FAILURE(put(0, block_sectors(), 12));
    ASSERT_EQ(flush(), 0);
    const uint16_t eb = first_eb_;
    vlx_gc_pause(log_.gc);
    groomer()->discard_count = 3998;
    const std::string line = inf_prefix() + "The groomer is discarding many requests because it is paused (count 4000)\n";
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(eventually([&] { return groomer()->discard_count == 3999u; }));
    ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&states_[eb].proc.state) == VLX_LEB_PROC_NORMAL; }))
        << "thrown back to NORMAL";
    EXPECT_EQ(logged(line), 0u) << "the 3999th is not reported";
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(eventually([&] { return logged(line) == 1u; })) << lines_with("discarding");
    ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&states_[eb].proc.state) == VLX_LEB_PROC_NORMAL; }));
    EXPECT_EQ(func(eb), VLX_LEB_FUNC_CLOSED) << "nothing groomed while paused";
    vlx_gc_resume(log_.gc);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(reclaimed(eb));
    ASSERT_NO_FATAL_FAILURE(expect_data());
}

TEST_F(GroomerTest, AnUnknownOpcodeInTheVictimFailsTheLog)
{
    ASSERT_NO_FATAL_FAILURE(put(0, 64, 13));
    // A packet of a kind the groomer does not know, counted valid.
    ASSERT_EQ(append_data(0xB0, 0x1234, sectors(1, 14)).status, 0);
    const uint32_t at = (next_packet() - header_area_) / stride_ - 1;
    const uint16_t eb = append_point().eb;
    ASSERT_EQ(vlx_vmap_mark_valid(&log_, eb, at, 1), 0);
    ASSERT_EQ(flush(), 0);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(eventually([&] { return vlx_log_state(&log_) == VLX_LOG_UNRECOVERABLE_ERROR; }));
    EXPECT_EQ(last_log_failure_code(), 7);
    EXPECT_EQ(logged(err_prefix() + "Don't know how to handle opcode 0xb0 on " + std::to_string(eb) + ", " +
                     std::to_string(at)),
              1u);
    EXPECT_EQ(logged(inf_prefix() + "groomer aborting\n"), 1u);
}

TEST_F(GroomerTest, ALongRunOfConsecutiveKeysIsWrittenAsSeveralRuns)
{
    // 5000 consecutive sectors in one block: runs of at most 2048 packets.
    ASSERT_NO_FATAL_FAILURE(put(0, block_sectors(), 15));
    ASSERT_EQ(flush(), 0);
    const uint16_t eb = first_eb_;
    const uint32_t valid = states_[eb].valid;
    ASSERT_GT(valid, 2 * VLX_GROOM_MAX_RUN);
    vlx_groomer_hook = [](vlx_groomer *g, int point) {
        if (point != VLX_GRM_HOOK_QUEUED)
            return;
        for (vlx_list_node *n = g->writes.next; n != &g->writes; n = n->next) {
            auto *w = VLX_CONTAINER_OF(n, vlx_groom_write_ctx, link);
            for (uint32_t i = w->start; i != w->end; i = g->slot[i].next_run_copy)
                if (!g->slot[i].skip_copy) {
                    EXPECT_LE(vlx_groomer_ring_dist(g, i, g->slot[i].next_run_copy), VLX_GROOM_MAX_RUN);
                }
        }
    };
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    const bool done = reclaimed(eb);
    vlx_groomer_hook = nullptr;
    ASSERT_TRUE(done);
    EXPECT_GE(groomer()->writes_issued, (uint64_t)(valid + VLX_GROOM_MAX_RUN - 1) / VLX_GROOM_MAX_RUN);
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
}

std::atomic<int> g_overlap_written{0};

TEST_F(GroomerTest, ARunOverlappingAHostWriteInFlightIsCutAndThePiecesAroundItMove)
{
    const uint64_t n = block_sectors();
    ASSERT_NO_FATAL_FAILURE(put(0, n, 16));
    ASSERT_EQ(flush(), 0);
    const uint16_t eb = first_eb_;
    // A host write of sectors 100..107, submitted as the groomer starts
    // building its batch, whose completion is held.
    const auto host = sectors(8, 17);
    std::atomic<Write *> w{nullptr};
    // Every batch queued: none carries a packet of the sectors in flight,
    // and the packets around them are carried.
    g_overlap_written = 0;
    g_self = this;
    on_hook = [&](vlx_groomer *g, int point) {
        if (point == VLX_GRM_HOOK_BUILD && w.load() == nullptr) {
            hold_next_appends(1);
            int rc = 0;
            w = submit_write(100, host, &rc);
            EXPECT_EQ(rc, 0);
            return;
        }
        if (point != VLX_GRM_HOOK_QUEUED)
            return;
        for (vlx_list_node *l = g->writes.next; l != &g->writes; l = l->next) {
            auto *wc = VLX_CONTAINER_OF(l, vlx_groom_write_ctx, link);
            for (uint32_t i = wc->start; i != wc->end; i = g->slot[i].next_run_copy) {
                if (g->slot[i].skip_copy)
                    continue;
                const uint32_t len = vlx_groomer_ring_dist(g, i, g->slot[i].next_run_copy);
                const uint64_t k = g->slot[i].key;
                if (k < 108 && k + len > 100)
                    g_overlap_written++;
                g_overlap_written += 100; // a run seen in a queued batch
            }
        }
    };
    vlx_groomer_hook = dispatch;
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(soon([&] { return w.load() != nullptr && held_requests() == 1 && groomer()->writes_issued > 0; }));
    release_held_requests();
    ASSERT_EQ(wait_write(w.load()), 0);
    for (uint64_t i = 0; i < 8; i++)
        shadow_[100 + i].assign(host.begin() + i * payload_, host.begin() + (i + 1) * payload_);
    const bool done = reclaimed(eb);
    vlx_groomer_hook = nullptr;
    ASSERT_TRUE(done);
    EXPECT_EQ(g_overlap_written.load() % 100, 0) << "no write carried a sector in flight";
    EXPECT_GT(g_overlap_written.load() / 100, 0) << "the queued batches were seen";
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
}

TEST_F(GroomerTest, AnUrgentRequestPreemptsANormalGroomQuietlyAndRequeuesItAtTheHead)
{
    const uint64_t n = block_sectors();
    ASSERT_NO_FATAL_FAILURE(put(0, 2 * n, 18));
    ASSERT_EQ(flush(), 0);
    const uint16_t normal = first_eb_;
    const uint16_t urgent = states_[normal].next;
    ASSERT_NE(urgent, VLX_NO_EB);
    // The normal victim's first write is held, so that it is still being
    // groomed when the urgent request comes.
    hold_next_appends(1);
    ASSERT_EQ(vlx_gc_queue_groom(&log_, normal, VLX_GROOM_REASON_RECLAIM), 0);
    vlx_gc_kick(log_.gc);
    ASSERT_TRUE(eventually([&] { return held_requests() == 1; }));
    ASSERT_EQ(KVLX_LOAD(&groomer()->eb), normal);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, urgent), 0);
    ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&groomer()->aborting) == 1u; }));
    EXPECT_EQ(groomer()->quiet_abort, 1u);
    release_held_requests();
    ASSERT_TRUE(reclaimed(urgent));
    ASSERT_TRUE(reclaimed(normal)) << "groomed again from the head of the normal queue";
    EXPECT_EQ(logged("groomer aborting"), 0u) << "a preemption is quiet";
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
}

TEST_F(GroomerTest, AStopWhileABlockIsGroomedReturnsItToNormal)
{
    ASSERT_NO_FATAL_FAILURE(put(0, block_sectors(), 19));
    ASSERT_EQ(flush(), 0);
    const uint16_t eb = first_eb_;
    hold_next_appends(1);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(eventually([&] { return held_requests() == 1; }));
    std::thread stopper([&] { detach_gc(); });
    ASSERT_TRUE(eventually([&] { return vlx_log_groomer_state(&log_) == VLX_GRM_SHUTTING_DOWN || !gc_attached_; }));
    release_held_requests();
    stopper.join();
    EXPECT_EQ(KVLX_LOAD(&states_[eb].proc.state), VLX_LEB_PROC_NORMAL) << "groomable again at the next start";
    EXPECT_EQ(logged("timed out waiting for IO"), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
}

} // namespace
