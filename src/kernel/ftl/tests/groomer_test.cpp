// The groomer over the data device of the FTL bench: victims taken from the
// groom queues, their valid packets read, classified and written again at
// the head of the log, the map pointed at the new copies and the emptied
// block reclaimed; the append block and erase-count notes in a victim; the
// preemption by an urgent request; the discard note of a cut-short atomic
// write; the throw-back of victims while paused;
// an opcode the groomer does not know; long runs; the cut of runs a host
// write in flight supersedes; and a stop while a block is groomed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/vlx_inline.h"
#include "engine/vlx_intr.h"
#include "ftl/vlx_checkpoint.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groom_select.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_vbm.h"
#include "ftl/vlx_vmap.h"
#include "ftl_device.h"
#include "ftl_oracle.h"
#include "ftl_rig_test.h"

namespace {

// Reads of the victim as the groomer issued them: block offset and bytes,
// in the order they completed.
struct GroomRead {
    uint32_t offset, bytes;
    int status;
    bool operator==(const GroomRead &o) const { return offset == o.offset && bytes == o.bytes && status == o.status; }
};

class GroomerTest : public FtlRigTest<ftlbench::FtlDevice> {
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
    // The log's garbage: what its blocks hold beyond their valid packets
    // and the free blocks (the append block's room among it).
    uint64_t garbage()
    {
        uint64_t usable = 0, valid = 0;
        for (uint32_t e = log_.first_eb; e < (uint32_t)log_.first_eb + log_.eb_count; e++) {
            usable += vlx_log_eb_packets(&log_, (uint16_t)e);
            valid += KVLX_LOAD(&states_[e].valid);
        }
        return usable - valid - KVLX_LOAD(&log_.free_packets);
    }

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

    // The first erase block filled and closed, on the media, the groomer
    // idle: the victim of a test.
    void fill_victim(unsigned seed)
    {
        ASSERT_NO_FATAL_FAILURE(put(0, block_sectors(), seed));
        ASSERT_EQ(flush(), 0);
        ASSERT_TRUE(idle());
    }

    // Records the groomer's reads of erase block eb as they complete.
    struct ReadLog {
        std::mutex mu;
        std::vector<GroomRead> reads;
    };
    void log_reads(uint16_t eb, ReadLog *rl)
    {
        g_self = this;
        on_read = [eb, rl](vlx_groomer *, const kelvane_request *r, int status) {
            std::lock_guard<std::mutex> l(rl->mu);
            if (r->addr_eb == eb)
                rl->reads.push_back(GroomRead{r->addr_offset, r->size, status});
        };
        set_groomer_read_hook(dispatch_read);
    }
    // Holds every completion from the groomer's first queued batch on;
    // `holding` turns true once it does.
    void hold_from_first_batch(std::atomic<bool> *holding)
    {
        g_self = this;
        on_hook = [this, holding](vlx_groomer *, int point) {
            if (point == VLX_GRM_HOOK_QUEUED && !holding->load()) {
                hold_completions();
                *holding = true;
            }
        };
        set_groomer_hook(dispatch);
    }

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
    // A word of the groomer's record read under its slot lock, which its
    // writers hold.
    template <typename T> T locked(const T &word)
    {
        vortel_spin_lock_irqsave(&groomer()->lock);
        const T v = word;
        vortel_spin_unlock_irqrestore(&groomer()->lock);
        return v;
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
    static void dispatch_read(vlx_groomer *g, const kelvane_request *r, int status)
    {
        if (g_self != nullptr && g_self->on_read)
            g_self->on_read(g, r, status);
    }
    void TearDown() override
    {
        set_groomer_hook(nullptr);
        set_groomer_read_hook(nullptr);
        g_self = nullptr;
        FtlRigTest::TearDown();
    }
    static GroomerTest *g_self;
    std::function<void(vlx_groomer *, int)> on_hook;
    std::function<void(vlx_groomer *, const kelvane_request *, int)> on_read;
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
    const uint64_t note = KVLX_LOAD(&states_[a].note_addr);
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
    const uint64_t moved = KVLX_LOAD(&states_[a].note_addr);
    EXPECT_NE(vlx_paddr_eb(&log_, moved), holder);
    EXPECT_EQ(vlx_vmap_test(&log_, vlx_paddr_eb(&log_, moved), vlx_paddr_packet(&log_, moved)), counted)
        << "the rewritten note is the one counted";
    EXPECT_EQ(vlx_log_eb_valid(&log_, vlx_paddr_eb(&log_, moved)), 1);
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
}

// The discard note of a cut-short atomic write, in the victim: it moves
// with the victim while the erase block it names still holds what it
// named; it goes when that block was rewritten since (another sequence
// number), and always on a log without atomic writes.
TEST_F(GroomerTest, ADiscardNoteMovesOnlyWhileTheBlockItNamesHoldsItsPackets)
{
    log_.info.atomic_writes = 1;
    const uint64_t n = block_sectors();
    // A fills and closes; two notes naming A go into B, which then closes.
    ASSERT_NO_FATAL_FAILURE(put(0, n, 40));
    const uint16_t named = vlx_paddr_eb(&log_, mapped_addr(0));
    ASSERT_EQ(func(named), VLX_LEB_FUNC_CLOSED);
    struct Note {
        const char *name;
        uint64_t seq_shift; // added to A's sequence number
        bool moves;
        uint8_t bytes[VLX_ATOMIC_NOTE_BYTES];
    } notes[] = {
        {"names A as it is", 0, true, {}},
        {"names an older use of A", 1, false, {}},
    };
    uint16_t victim = VLX_NO_EB;
    for (Note &nt : notes) {
        uint8_t *note = nt.bytes;
        vlx_pkt_header_encode(note, VLX_PKT_NOTE, VLX_KEY_ATOMIC);
        vlx_put16(note + 10, 1);
        vlx_put64(note + 16, states_[named].seq + nt.seq_shift);
        vlx_put32(note + 24, 3);
        vlx_put32(note + 28, 9);
        vlx_put16(note + 32, named);
        vlx_append_result res{};
        ASSERT_EQ(vlx_log_append_note_sync(&log_.actx, note, VLX_ATOMIC_NOTE_BYTES, 0, &res, nullptr), 0);
        const uint32_t at = vlx_paddr_packet(&log_, vlx_paddr_from_offset(&log_, res.eb, res.offset));
        ASSERT_EQ(vlx_vmap_mark_valid(&log_, res.eb, at, 1), 0);
        ASSERT_EQ(vlx_pkt_header_key(media(res.eb, header_area_ + at * stride_, stride_).data()), VLX_KEY_ATOMIC);
        ASSERT_TRUE(victim == VLX_NO_EB || victim == res.eb);
        victim = res.eb;
    }
    ASSERT_NE(victim, named);
    ASSERT_NO_FATAL_FAILURE(put(n, n, 41));
    ASSERT_EQ(flush(), 0);
    ASSERT_NE(append_point().eb, victim);
    // B's data trimmed, so that grooming it moves little more than the
    // notes; A keeps its data (and stays closed).
    uint64_t lo = ~0ull, hi = 0, in_victim = 0;
    for (const auto &kv : shadow_) {
        if (vlx_paddr_eb(&log_, mapped_addr(kv.first)) == victim) {
            lo = std::min(lo, kv.first);
            hi = std::max(hi, kv.first);
            in_victim++;
        }
    }
    ASSERT_EQ(hi - lo + 1, in_victim) << "B holds one run of sectors";
    ASSERT_EQ(trim(lo, in_victim), 0);
    for (uint64_t sct = lo; sct <= hi; sct++)
        shadow_.erase(sct);

    // The valid copies of a note outside the victim: among the valid
    // packets no sector maps to.
    auto copies_of = [&](const uint8_t *note, uint16_t except) {
        std::set<uint64_t> mapped;
        for (const auto &kv : shadow_)
            mapped.insert(mapped_addr(kv.first));
        std::vector<std::vector<uint8_t>> found;
        for (uint32_t e = log_.first_eb; e < (uint32_t)log_.first_eb + log_.eb_count; e++) {
            const uint16_t eb = (uint16_t)e;
            if (eb == except || (func(eb) != VLX_LEB_FUNC_WRITING && func(eb) != VLX_LEB_FUNC_CLOSED))
                continue;
            for (uint32_t p = 0; p < log_.eb_packets; p++) {
                if (!vlx_vmap_test(&log_, eb, p) || mapped.count(vlx_paddr_make(&log_, eb, p)))
                    continue;
                std::vector<uint8_t> raw = media(eb, header_area_ + p * stride_, stride_);
                if (vlx_pkt_header_key(raw.data()) == VLX_KEY_ATOMIC &&
                    std::memcmp(raw.data() + 8, note + 8, VLX_ATOMIC_NOTE_BYTES - 8) == 0)
                    found.push_back(raw);
            }
        }
        return found;
    };

    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, victim), 0);
    ASSERT_TRUE(reclaimed(victim)) << state_text();
    uint16_t holder = VLX_NO_EB;
    for (const Note &nt : notes) {
        SCOPED_TRACE(nt.name);
        const auto found = copies_of(nt.bytes, victim);
        ASSERT_EQ(found.size(), nt.moves ? 1u : 0u);
        if (nt.moves) {
            EXPECT_EQ(vlx_pkt_header_opcode(found[0].data()), VLX_PKT_NOTE);
            EXPECT_EQ(vlx_packets_any_live(&log_, found[0].data()), 1);
            holder = append_point().eb;
        }
    }
    EXPECT_EQ(logged("groomer aborting"), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_data());

    // The same note on a log without atomic writes goes with its block.
    ASSERT_NE(holder, VLX_NO_EB);
    ASSERT_EQ(copies_of(notes[0].bytes, VLX_NO_EB).size(), 1u) << "the copy is in the append block";
    log_.info.atomic_writes = 0;
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, holder), 0);
    ASSERT_TRUE(reclaimed(holder)) << state_text();
    EXPECT_EQ(copies_of(notes[0].bytes, holder).size(), 0u);
    EXPECT_EQ(func(named), VLX_LEB_FUNC_CLOSED) << "the premise: A still holds its packets";
    EXPECT_EQ(logged("groomer aborting"), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_data());
}

TEST_F(GroomerTest, PausedGroomingThrowsVictimsBackAndReportsEvery4000th)
{
    ASSERT_NO_FATAL_FAILURE(put(0, block_sectors(), 12));
    ASSERT_EQ(flush(), 0);
    const uint16_t eb = first_eb_;
    vlx_gc_pause(log_.gc);
    KVLX_STORE(&groomer()->discard_count, 3998u);
    const std::string line = inf_prefix() + "The groomer is discarding many requests because it is paused (count 4000)\n";
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&groomer()->discard_count) == 3999u; }));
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
    // The log's client hears of the failure after the log has moved.
    EXPECT_TRUE(eventually([&] { return last_log_failure_code() == 7; })) << last_log_failure_code();
    EXPECT_EQ(logged(err_prefix() + "Don't know how to handle opcode 0xb0 on " + std::to_string(eb) + ", " +
                     std::to_string(at)),
              1u);
    EXPECT_TRUE(eventually([&] { return logged(inf_prefix() + "groomer aborting\n") == 1u; }));
}

TEST_F(GroomerTest, ALongRunOfConsecutiveKeysIsWrittenAsSeveralRuns)
{
    // 5000 consecutive sectors in one block: runs of at most 2048 packets.
    ASSERT_NO_FATAL_FAILURE(put(0, block_sectors(), 15));
    ASSERT_EQ(flush(), 0);
    const uint16_t eb = first_eb_;
    const uint32_t valid = states_[eb].valid;
    ASSERT_GT(valid, 2 * VLX_GROOM_MAX_RUN);
    // Each batch just queued is on the groomer's list (its issue is held
    // until the hook returns); the worker takes completed writes off the
    // list under the groomer's lock, so the walk holds it too.
    set_groomer_hook([](vlx_groomer *g, int point) {
        if (point != VLX_GRM_HOOK_QUEUED)
            return;
        uint32_t longest = 0;
        vortel_spin_lock_irqsave(&g->lock);
        for (vlx_list_node *n = g->writes.next; n != &g->writes; n = n->next) {
            auto *w = VLX_CONTAINER_OF(n, vlx_groom_write_ctx, link);
            for (uint32_t i = w->start; i != w->end; i = g->slot[i].next_run_copy)
                if (!g->slot[i].skip_copy)
                    longest = std::max(longest, vlx_groomer_ring_dist(g, i, g->slot[i].next_run_copy));
        }
        vortel_spin_unlock_irqrestore(&g->lock);
        EXPECT_LE(longest, VLX_GROOM_MAX_RUN);
    });
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    const bool done = reclaimed(eb);
    set_groomer_hook(nullptr);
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
    // and the packets around them are carried. The card holds its events
    // from each batch's build until the batch was looked at: a batch issued
    // at once may otherwise complete, and leave the groomer's list, before
    // it is seen.
    g_overlap_written = 0;
    g_self = this;
    on_hook = [&](vlx_groomer *g, int point) {
        if (point == VLX_GRM_HOOK_BUILD) {
            if (w.load() == nullptr) {
                hold_next_appends(1);
                hold_completions();
                int rc = 0;
                w = submit_write(100, host, &rc);
                EXPECT_EQ(rc, 0);
            } else {
                hold_completions();
            }
            return;
        }
        if (point != VLX_GRM_HOOK_QUEUED)
            return;
        // An earlier batch's event posted before the hold still completes:
        // the list is walked under the lock the worker unlinks it with.
        vortel_spin_lock_irqsave(&g->lock);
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
        vortel_spin_unlock_irqrestore(&g->lock);
        release_completions();
    };
    set_groomer_hook(dispatch);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(soon([&] { return w.load() != nullptr && held_requests() == 1 && locked(groomer()->writes_issued) > 0; }));
    release_held_requests();
    ASSERT_EQ(wait_write(w.load()), 0);
    for (uint64_t i = 0; i < 8; i++)
        shadow_[100 + i].assign(host.begin() + i * payload_, host.begin() + (i + 1) * payload_);
    const bool done = reclaimed(eb);
    set_groomer_hook(nullptr);
    release_completions(); // a batch built as the hook went is not looked at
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
    // Every completion is held from the normal victim's first batch on, so
    // that it is still being groomed when the urgent request comes.
    std::atomic<bool> holding{false};
    hold_from_first_batch(&holding);
    ASSERT_EQ(vlx_gc_queue_groom(&log_, normal, VLX_GROOM_REASON_RECLAIM), 0);
    vlx_gc_kick(log_.gc);
    ASSERT_TRUE(soon([&] { return holding.load(); })) << state_text();
    ASSERT_EQ(KVLX_LOAD(&groomer()->eb), normal);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, urgent), 0);
    const bool aborting = eventually([&] { return locked(groomer()->aborting) == 1u; });
    release_completions();
    set_groomer_hook(nullptr);
    ASSERT_TRUE(aborting);
    EXPECT_EQ(locked(groomer()->quiet_abort), 1u);
    ASSERT_TRUE(reclaimed(urgent));
    ASSERT_TRUE(reclaimed(normal)) << "groomed again from the head of the normal queue";
    EXPECT_EQ(logged("groomer aborting"), 0u) << "a preemption is quiet";
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
}

// A victim holding another block's persisted bitmap: the bitmap is written
// again from the validity map in memory, not copied with the data. The
// bitmaps are persisted where trims are.
class GroomerBitmapTest : public GroomerTest {
  protected:
    void configure() override
    {
        GroomerTest::configure();
        info_.persistent_trim = 1;
    }
};

TEST_F(GroomerBitmapTest, ABitmapInTheVictimIsWrittenAgainFromMemory)
{
    const uint64_t n = block_sectors();
    ASSERT_NO_FATAL_FAILURE(put(0, n, 30));
    const uint16_t a = first_eb_;
    const uint16_t b = append_point().eb;
    ASSERT_NE(a, b);
    // The bitmap of the closed block lands in the block being filled.
    vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
    ASSERT_NE(io, nullptr);
    ASSERT_EQ(vlx_vbm_write_one(&log_, io->request, a), 0);
    ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&states_[a].vbm_writes) == 0u; }));
    const uint64_t key = vlx_vbm_key(&log_, a);
    ASSERT_EQ(vlx_paddr_eb(&log_, mapped_addr(key)), b);
    const uint64_t persisted = states_[a].vbm_persisted;
    // The rest of the block filled with data, and closed.
    ASSERT_NO_FATAL_FAILURE(put(n, n, 31));
    ASSERT_EQ(flush(), 0);
    ASSERT_NE(append_point().eb, b);
    const uint32_t bitmap_packets = vlx_vbm_packets(&log_);
    const uint32_t valid = states_[b].valid;
    ASSERT_GT(valid, bitmap_packets);
    const uint64_t copied = log_.copied_bytes;
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, b), 0);
    ASSERT_TRUE(reclaimed(b)) << state_text();
    const uint64_t moved = mapped_addr(key);
    EXPECT_NE(moved, 0u);
    EXPECT_NE(vlx_paddr_eb(&log_, moved), b);
    EXPECT_EQ(log_.copied_bytes - copied, (uint64_t)(valid - bitmap_packets) * payload_)
        << "the data moved, the bitmap was not copied";
    EXPECT_GT(states_[a].vbm_persisted, persisted) << "written from the newer state in memory";
    EXPECT_EQ(logged("groomer aborting"), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
}

// The stop of a groomer that holds a block with its writes out: it waits
// for them and gives the block back to NORMAL, neither reclaimed nor failed.
// Every completion of the card is held from the moment the groomer's first
// batch is queued, so the stop always finds the block half moved.
// The retry passes: a victim with a chunk that reads uncorrectable. Pass 1
// reads whole runs; what it could not read is read again packet by packet
// in passes 3 and 4 (pass 2 is never run), each failed packet failing only
// its own read; packets that never read keep the block from being
// reclaimed, and it is marked as failing its data's integrity. A read that
// fails once is read again by the engine and loses nothing: pass 1 moves
// every packet.
TEST_F(GroomerTest, UnreadablePacketsAreReadAgainOneByOneAndOnlyThoseStay)
{
    struct Case {
        const char *name;
        bool stays; // the chunk is bad on the media, else the next read of it fails
    } cases[] = {{"a page that stays uncorrectable", true}, {"a one-shot uncorrectable read", false}};
    uint64_t first = 0;
    unsigned seed = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vmk_sim_log_clear();
        ASSERT_NO_FATAL_FAILURE(put(first, block_sectors(), seed++));
        ASSERT_EQ(flush(), 0);
        ASSERT_TRUE(idle());
        const uint64_t paddr = mapped_addr(first + 100);
        const uint16_t eb = vlx_paddr_eb(&log_, paddr);
        ASSERT_NE(append_point().eb, eb);
        const uint32_t offset = log_.data_geom.header_area + vlx_paddr_packet(&log_, paddr) * groomer()->packet_bytes;
        if (c.stays)
            arm_uncorrectable(eb, offset);
        else
            fail_next_reads(1); // the groomer's first read of the victim
        std::mutex mu;
        std::map<uint32_t, std::map<int, uint32_t>> failed; // pass -> status -> reads
        g_self = this;
        on_read = [&](vlx_groomer *g, const kelvane_request *, int status) {
            std::lock_guard<std::mutex> l(mu);
            if (status != 0)
                failed[g->attempt][status]++;
        };
        set_groomer_read_hook(dispatch_read);
        ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
        if (c.stays) {
            ASSERT_TRUE(soon([&] {
                return KVLX_LOAD(&states_[eb].proc.state) == VLX_LEB_PROC_DATA_INTEGRITY_FAIL &&
                       KVLX_LOAD(&groomer()->eb) == VLX_NO_EB;
            })) << state_text();
        } else {
            ASSERT_TRUE(reclaimed(eb)) << state_text();
        }
        set_groomer_read_hook(nullptr);
        std::lock_guard<std::mutex> l(mu);
        const uint32_t left = states_[eb].valid;
        if (c.stays) {
            // The packets the bad chunk holds part of stay, and only those.
            EXPECT_GE(left, 1u);
            EXPECT_LE(left, (chunk_ + groomer()->packet_bytes - 1) / groomer()->packet_bytes + 1);
            EXPECT_EQ(func(eb), VLX_LEB_FUNC_CLOSED) << "not reclaimed";
            // The engine's uncorrectable-read status, on each pass.
            const std::map<int, uint32_t> run_fails{{-1024, 1}}, packet_fails{{-1024, left}};
            EXPECT_EQ(failed[1], run_fails) << "pass 1's read of the run fails";
            EXPECT_EQ(failed[3], packet_fails) << "pass 3 reads each packet alone";
            EXPECT_EQ(failed[4], packet_fails);
            EXPECT_EQ(1u, logged("Groomer was unable to groom EB " + std::to_string(eb) + " after 4 retries (error -5): " +
                                 std::to_string(left) + " sectors were ungroomed"))
                << lines_with("Groomer was unable");
        } else {
            EXPECT_EQ(0u, left);
            EXPECT_TRUE(failed.empty()) << "every packet moved in pass 1";
            EXPECT_EQ(0u, next_faults_left(NextFault::UncorrectableRead)) << "the fault was met";
        }
        EXPECT_EQ(0u, failed.count(2)) << "pass 2 never runs";
        EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
        EXPECT_EQ(0u, logged("no request found for ECC chunk"));
        EXPECT_EQ(0u, logged("groomer aborting"));
        disarm();
        clear_next_faults();
        // What stays unreadable is the packets left; every other sector reads.
        for (auto it = shadow_.begin(); it != shadow_.end();) {
            if (vlx_paddr_eb(&log_, mapped_addr(it->first)) == eb && c.stays)
                it = shadow_.erase(it);
            else
                ++it;
        }
        ASSERT_NO_FATAL_FAILURE(expect_data());
        first += block_sectors();
    }
}

// A card that never completes the groomer's reads: the stop gives them its
// 20 s, then fails the channel, whose failure ends each read still out
// once, with -5; the groomer goes only after those completions. What the
// card sends afterwards completes nothing.
TEST_F(GroomerTest, AHungReadAtShutdownFailsTheChannelAndEndsEachReadOnce)
{
    ASSERT_NO_FATAL_FAILURE(fill_victim(60));
    const uint16_t eb = first_eb_;
    std::mutex mu;
    std::map<const kelvane_request *, std::vector<int>> ends; // each read's completions
    g_self = this;
    on_read = [&](vlx_groomer *, const kelvane_request *r, int status) {
        std::lock_guard<std::mutex> l(mu);
        ends[r].push_back(status);
    };
    set_groomer_read_hook(dispatch_read);
    const uint64_t reads = reads_submitted();
    hold_completions();
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    vlx_groomer *g = groomer();
    ASSERT_TRUE(soon([&] { return reads_submitted() > reads; })) << state_text();
    vmk_sim_log_clear();
    std::thread stopper([&] { vlx_gc_halt(&log_); });
    // The groomer record lives until the stop ends, which the clock below
    // lets happen.
    ASSERT_TRUE(soon([&] { return vlx_groomer_state(g) == VLX_GRM_SHUTTING_DOWN; }));
    {
        std::lock_guard<std::mutex> l(mu);
        EXPECT_TRUE(ends.empty()) << "no read has completed";
    }
    vmk_sim_clock_advance_us(VLX_GROOM_WAIT_US + 1000000);
    stopper.join();
    set_groomer_read_hook(nullptr);
    EXPECT_EQ(1u, logged("<3>vlxerr " + std::string(vortel_channel_bus_name(ch)) +
                         ": Groomer timed out waiting for IO to complete on shutdown, assuming hung hardware"));
    EXPECT_EQ(VORTEL_CHANNEL_BAD, ch->chan_state.state);
    std::map<const kelvane_request *, std::vector<int>> after;
    {
        std::lock_guard<std::mutex> l(mu);
        ASSERT_FALSE(ends.empty()) << "the reads out completed before the groomer went";
        for (const auto &[r, statuses] : ends)
            EXPECT_EQ(std::vector<int>{-5}, statuses) << "each read once, with -5";
        after = ends;
    }
    // The card lets go of what it held for the reads; the interrupt path
    // takes in whatever reaches the event ring.
    EXPECT_GT(model().held_events(0), 0u);
    release_completions();
    kelvane_error_interrupt(ch);
    {
        std::lock_guard<std::mutex> l(mu);
        EXPECT_EQ(after, ends) << "nothing completes a second time";
    }
    EXPECT_EQ(func(eb), VLX_LEB_FUNC_CLOSED) << "not reclaimed";
}

// A packet that crosses the end of a page is read by two reads, its head
// by the read that ends the page and its tail by the one that starts the
// next, and lands whole.
TEST_F(GroomerTest, APacketAcrossAPageEndIsReadByTwoReadsAndLandsWhole)
{
    ASSERT_NO_FATAL_FAILURE(fill_victim(70));
    const uint16_t eb = first_eb_;
    const uint32_t pb = groomer()->packet_bytes, area = log_.data_geom.header_area;
    const uint32_t page_end = kelvane_page_unit_offset(ch, eb, 0) + kelvane_page_unit_count(ch, eb, 0);
    const uint32_t packet = (page_end - area) / pb;
    const uint32_t start = area + packet * pb;
    ASSERT_LT(start, page_end);
    ASSERT_GT(start + pb, page_end) << "the packet crosses the first page's end";
    uint64_t sector = ~0ull;
    for (const auto &[sec, bytes] : shadow_)
        if (vlx_paddr_eb(&log_, mapped_addr(sec)) == eb && vlx_paddr_packet(&log_, mapped_addr(sec)) == packet)
            sector = sec;
    ASSERT_NE(sector, ~0ull) << "a sector lives in the packet";
    ReadLog rl;
    log_reads(eb, &rl);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(reclaimed(eb)) << state_text();
    set_groomer_read_hook(nullptr);
    std::lock_guard<std::mutex> l(rl.mu);
    uint32_t head = 0, tail = 0;
    for (const GroomRead &r : rl.reads) {
        EXPECT_EQ(0, r.status);
        if (r.offset <= start && r.offset + r.bytes == page_end)
            head++;
        if (r.offset == page_end && r.offset + r.bytes >= start + pb)
            tail++;
        EXPECT_FALSE(r.offset < page_end && r.offset + r.bytes > page_end) << "no read crosses the page end";
    }
    EXPECT_EQ(1u, head) << "the head is read with the first page";
    EXPECT_EQ(1u, tail) << "the tail starts the next read";
    std::vector<uint8_t> got;
    ASSERT_EQ(read(sector, 1, &got), 0);
    EXPECT_EQ(got, shadow_[sector]) << "the packet landed whole";
    EXPECT_NE(vlx_paddr_eb(&log_, mapped_addr(sector)), eb);
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
}

// The engine completes reads in the order it issued them, but a read it
// has to read again completes after newer ones: the victim's first read
// fails once while newer ones are done, those complete first and hand
// their ranges to it, and it classifies them all when it completes; every
// packet moves.
TEST_F(GroomerTest, ReadsCompletingBeforeAnOlderOneAreClassifiedByIt)
{
    ASSERT_NO_FATAL_FAILURE(fill_victim(71));
    const uint16_t eb = first_eb_;
    ReadLog rl;
    log_reads(eb, &rl);
    fail_next_reads(1); // the victim's first read, read again by the engine
    // The card runs the reads as they are issued and holds their events
    // until at least two are out: then the engine sees the first fail with
    // the newer ones done behind it.
    const uint64_t before = reads_submitted();
    hold_completions();
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    // Issued: submitted and no longer queued (the engine issues what its
    // resources allow while nothing completes).
    const bool out = soon([&] {
        return reads_submitted() - before >= 2 + (uint64_t)kvlx_atomic_read(&ch->queues.queued);
    });
    release_completions();
    ASSERT_TRUE(out) << state_text();
    ASSERT_TRUE(reclaimed(eb)) << state_text();
    set_groomer_read_hook(nullptr);
    {
        std::lock_guard<std::mutex> l(rl.mu);
        const std::vector<GroomRead> &reads = rl.reads;
        ASSERT_GE(reads.size(), 2u);
        const auto oldest = std::min_element(reads.begin(), reads.end(), [](const GroomRead &x, const GroomRead &y) {
            return x.offset < y.offset;
        });
        EXPECT_NE(oldest, reads.begin()) << "a newer read completed before the oldest";
        for (const GroomRead &r : reads)
            EXPECT_EQ(0, r.status) << r.offset;
    }
    EXPECT_EQ(0u, next_faults_left(NextFault::UncorrectableRead));
    EXPECT_EQ(states_[eb].valid, 0u);
    EXPECT_EQ(logged("groomer aborting"), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
}

// A write whose completion accounts a different number of packets than
// the write carried is reported: here the first batch's newest write is
// made to claim one packet more than it holds.
TEST_F(GroomerTest, AWriteAccountingADifferentPacketCountPrintsTheVerificationFailure)
{
    ASSERT_NO_FATAL_FAILURE(fill_victim(72));
    const uint16_t eb = first_eb_;
    std::atomic<int64_t> carried{-1};
    std::atomic<bool> holding{false};
    g_self = this;
    on_hook = [&](vlx_groomer *g, int point) {
        if (carried.load() >= 0)
            return;
        // The groomer submits its batch straight to the channel (the issue
        // hold keeps host writes behind it, not the batch itself), so the
        // card could complete a write before the hook below looks at it:
        // the card's completions are held from the batch's build on.
        if (point == VLX_GRM_HOOK_BUILD && !holding.load()) {
            hold_completions();
            holding = true;
            return;
        }
        if (point != VLX_GRM_HOOK_QUEUED)
            return;
        vortel_spin_lock_irqsave(&g->lock);
        if (!vlx_list_empty(&g->writes)) {
            vlx_groom_write_ctx *w = VLX_CONTAINER_OF(g->writes.next, vlx_groom_write_ctx, link);
            carried = w->total_packets;
            w->total_packets++;
        }
        vortel_spin_unlock_irqrestore(&g->lock);
    };
    set_groomer_hook(dispatch);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    // Released once the write was changed, or when it never was (a batch
    // of no writes would otherwise wait on reads the card holds back).
    const bool changed = soon([&] { return carried.load() >= 0; });
    set_groomer_hook(nullptr);
    release_completions();
    ASSERT_TRUE(changed) << state_text();
    ASSERT_TRUE(reclaimed(eb)) << state_text();
    ASSERT_GT(carried.load(), 0);
    EXPECT_EQ(1u, logged("<3>vlxerr " + std::string(vlx_groomer_card(groomer())) + ": Groomer verification failure - wrote " +
                         std::to_string(carried.load()) + ", added " + std::to_string(carried.load() + 1)))
        << lines_with("verification");
    EXPECT_EQ(logged("Groomer verification failure"), 1u) << "only that write";
    // The claimed packet past the write's end was counted valid at its
    // destination: the block counts are off by it, the data is not.
    ASSERT_NO_FATAL_FAILURE(expect_data());
}

TEST_F(GroomerTest, AStopWhileABlockIsGroomedReturnsItToNormal)
{
    ASSERT_NO_FATAL_FAILURE(put(0, block_sectors(), 19));
    ASSERT_EQ(flush(), 0);
    const uint16_t eb = first_eb_;
    const uint32_t valid = states_[eb].valid;
    std::atomic<bool> holding{false};
    hold_from_first_batch(&holding);
    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(soon([&] { return holding.load(); })) << state_text();
    vlx_groomer *g = groomer();
    ASSERT_EQ(KVLX_LOAD(&g->eb), eb);
    std::thread stopper([&] { vlx_groomer_stop(log_.gc, 0); });
    // The record lives until the stop ends, which waits for the writes.
    const bool draining = soon([&] { return vlx_groomer_state(g) == VLX_GRM_SHUTTING_DOWN; });
    release_completions();
    stopper.join();
    set_groomer_hook(nullptr);
    ASSERT_TRUE(draining) << "the stop waits for the groomer's writes";
    EXPECT_EQ(KVLX_LOAD(&states_[eb].proc.state), VLX_LEB_PROC_NORMAL) << "groomable again at the next start";
    EXPECT_EQ(func(eb), VLX_LEB_FUNC_CLOSED) << "not reclaimed";
    // The writes out at the stop land; what was not written stays valid.
    EXPECT_LE(states_[eb].valid, valid);
    EXPECT_EQ(KVLX_LOAD(&log_.gc->active_groom_eb), VLX_NO_EB);
    EXPECT_EQ(logged("timed out waiting for IO"), 0u);
    EXPECT_EQ(logged("groomer aborting"), 0u) << "a stop is quiet";
    ASSERT_NO_FATAL_FAILURE(expect_data());
    check_device();
}

} // namespace

namespace {

// A card of one bank of the given erase blocks.
ftlbench::BenchConfig one_bank(uint32_t erase_blocks)
{
    ftlbench::BenchConfig c;
    c.banks = 1;
    c.erase_blocks = erase_blocks;
    return c;
}

// A full device under uniform random 4 KiB overwrites of three times its
// capacity (one under the sanitizers): the groomer alone has to make room
// for every write. The device is sized so that the spare fraction,
// (log packets - free packets - user sectors) / user sectors, is 0.28 with
// the free space in the middle of where the collector keeps it.
class GroomerSoak : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    // 20 erase blocks of one bank (18 of them in the log): the spare is
    // more than the distance between the water marks, so the fill alone
    // does not bring the collector to groom harder, and one capacity is
    // written in a few minutes under the sanitizers.
    static constexpr uint32_t kEraseBlocks = 20;
    static constexpr uint32_t kWriteSectors = 8;
    ftlbench::BenchConfig bench_config() const override { return one_bank(kEraseBlocks); }
    // The host clock follows real time: the selector's timed passes run (a
    // choice that found no victim is tried again 100 ms later, not only
    // when kicked), and so does the engine's timed work.
    void configure_host(vmk_sim_host_config *cfg) const override
    {
        FtlDevice::configure_host(cfg);
        cfg->clock_mode = VMK_SIM_CLOCK_REAL;
    }
    // The user sectors, whole 4 KiB writes.
    uint64_t lbalimit() const override { return sectors_; }
    void SetUp() override
    {
        sectors_ = soak_sectors();
        FtlRigTest::SetUp();
    }
    // What the spare fraction gives for this card: the log's data packets
    // and the free packets the collector keeps. Grooming starts at the high
    // water mark and stops once a reclaim takes the free space above it;
    // free space comes and goes a whole block at a time, so it stays
    // between the high water mark and a block above it: half a block above
    // the mark on average. The marks of this card, measured once from its
    // log (the test checks them).
    static uint64_t soak_sectors()
    {
        const double p = (double)kLogBlocks * kEbPackets;
        const double f = (double)(kHighWater + kEbPackets / 2);
        return ((uint64_t)((p - f) / 1.28) / kWriteSectors) * kWriteSectors;
    }
    static constexpr uint64_t kLogBlocks = kEraseBlocks - 2;
    static constexpr uint64_t kEbPackets = 13840;
    // The runway (five blocks and the metadata cache's blocks), the low
    // water delta and the high water delta (a block each at this capacity).
    static constexpr uint64_t kHighWater = 69384 + kEbPackets + kEbPackets;

    double rho(double free_avg) const
    {
        const double p = (double)log_.eb_count * log_.eb_packets;
        return (p - free_avg - (double)sectors_) / (double)sectors_;
    }

    // One 4 KiB write of sweep payloads, told to the oracle.
    void write_once(uint64_t first)
    {
        const uint32_t id = oracle_->submitted(ftlbench::SweepOp::kWrite, first, kWriteSectors);
        std::vector<uint8_t> data((size_t)kWriteSectors * payload_);
        for (uint32_t i = 0; i < kWriteSectors; i++)
            ftlbench::sweep_payload(first + i, id, data.data() + (size_t)i * payload_, payload_);
        const int rc = write(first, data);
        ASSERT_EQ(rc, 0) << "write at " << first << " refused";
        oracle_->acknowledged(id);
        // Host writes are admitted while the free space is above the
        // runway by more than the sectors in flight; the free space itself
        // is whole erase blocks and falls by one when the append point opens
        // its next block for whichever write crosses the end of the last. A
        // write admitted a few sectors above the runway (while the groomer
        // is between its last move of a victim and the victim's reclaim,
        // say) thus takes the free space into the runway, by less than a
        // block, and the writes after it wait for the reclaim; the groomer's
        // own moves may take it there too, which is what the runway is kept
        // for. A host write admitted with no regard to the runway would take
        // the free space a block or more into it. Dips under the low water
        // mark and into the runway are counted and printed.
        const uint64_t free_now = KVLX_LOAD(&log_.free_packets);
        ASSERT_GT(free_now + log_.eb_packets, vlx_gc_runway(log_.gc))
            << "free space fell a block into the groomer's runway after write " << id;
        if (free_now < vlx_gc_low_water(log_.gc))
            below_low_++;
        if (free_now < vlx_gc_runway(log_.gc))
            in_runway_++;
        free_min_ = std::min(free_min_, free_now);
        // The average is taken once the free space has first come down to
        // the high water mark: the descent to it from what the fill left is
        // the overwrites' alone (a third of the samples of one capacity, all
        // above the band), not where the marks keep the free space.
        if (free_now <= vlx_gc_high_water(log_.gc))
            marks_reached_ = true;
        if (marks_reached_) {
            free_sum_ += free_now;
            samples_++;
        }
        writes_++;
    }
    // What the band below measures is where the water marks keep the free
    // space. A device written at less than the idle rate (a MiB of writes a
    // second of real time: the sanitizers on a loaded machine write this one
    // slower) counts as idle, and the groomer then grooms ahead of the marks,
    // which is its idle grooming's job but not the marks'. So idle grooming
    // is off, after every attach (a new collector takes the default).
    void no_idle_grooming() { KVLX_STORE(&log_.gc->idle_groom_rate, 0u); }
    // Uniform random aligned overwrites of `total` sectors.
    void overwrite(uint64_t total)
    {
        const uint64_t slots = sectors_ / kWriteSectors;
        for (uint64_t done = 0; done < total; done += kWriteSectors) {
            rng_ = rng_ * 6364136223846793005ull + 1442695040888963407ull;
            ASSERT_NO_FATAL_FAILURE(write_once(((rng_ >> 33) % slots) * kWriteSectors));
        }
    }
    // Every sector read twice and judged.
    void judge_all(const char *when)
    {
        SCOPED_TRACE(when);
        ftlbench::SweepOracle::Verdict v;
        constexpr uint64_t kChunk = 512;
        for (uint64_t s = 0; s < sectors_; s += kChunk) {
            const uint64_t n = std::min<uint64_t>(kChunk, sectors_ - s);
            std::vector<uint8_t> a, b;
            ASSERT_EQ(read(s, n, &a), 0);
            ASSERT_EQ(read(s, n, &b), 0);
            for (uint64_t i = 0; i < n; i++)
                oracle_->judge(s + i, a.data() + i * payload_, b.data() + i * payload_, payload_, &v);
        }
        EXPECT_EQ(v.checked, sectors_);
        EXPECT_EQ(v.bad, 0u) << (v.faults.empty() ? std::string() : v.faults[0]);
        EXPECT_EQ(v.lost_acknowledged, 0u);
    }

    // The map and the bits compared at one moment: a block the groomer
    // moves meanwhile would show its old packets mapped and clear.
    void check_quiet()
    {
        vlx_gc_pause(log_.gc);
        check_device();
        vlx_gc_resume(log_.gc);
    }

    // Capacities of overwrites: VLX_SOAK_CAPACITIES, else three, one
    // under the sanitizers.
    static uint64_t capacities()
    {
        const char *env = std::getenv("VLX_SOAK_CAPACITIES");
        if (env != nullptr && std::atoi(env) > 0)
            return (uint64_t)std::atoi(env);
#if defined(__SANITIZE_ADDRESS__)
        return 1;
#else
        return 3;
#endif
    }

    uint64_t sectors_ = 0;
    uint64_t rng_ = 48;
    uint64_t free_sum_ = 0, samples_ = 0, writes_ = 0, below_low_ = 0, in_runway_ = 0, free_min_ = ~0ull;
    bool marks_reached_ = false;
    std::unique_ptr<ftlbench::SweepOracle> oracle_;
};

TEST_F(GroomerSoak, AFullDeviceTakesRandomOverwritesWithoutAFailedWrite)
{
    ASSERT_EQ(log_.eb_count, kLogBlocks) << "the premise: the card's log";
    ASSERT_EQ(log_.eb_packets, kEbPackets);
    // The metadata cache's share of the runway grows and shrinks with the
    // blocks it holds: a few hundred packets.
    ASSERT_NEAR((double)vlx_gc_high_water(log_.gc), (double)kHighWater, (double)kEbPackets / 16)
        << "the premise: the water marks the sizing took";
    oracle_ = std::make_unique<ftlbench::SweepOracle>(sectors_, bench_config().powercut_flush);
    no_idle_grooming();
    for (uint64_t s = 0; s < sectors_; s += kWriteSectors)
        ASSERT_NO_FATAL_FAILURE(write_once(s));
    free_sum_ = samples_ = writes_ = below_low_ = in_runway_ = 0;
    marks_reached_ = false;
    const uint64_t erased = KVLX_LOAD(&log_.erased_blocks);
    // Two thirds, a clean detach and the checkpoint's load, the last third
    // and a rebuild after a cut.
    const uint64_t n = capacities();
    const uint64_t total = n * sectors_;
    ASSERT_NO_FATAL_FAILURE(overwrite(total * 2 / 3));
    ASSERT_NO_FATAL_FAILURE(judge_all("in memory"));
    const uint32_t erased_before = KVLX_LOAD(&log_.erased_blocks) - erased;
    EXPECT_GT(erased_before, n > 1 ? kLogBlocks : 0) << "the log went round";
    ASSERT_NO_FATAL_FAILURE(check_quiet());
    bool compacted = false;
    {
        // The detach asks for what the checkpoint needs, as the front
        // end's detach does: when that is more than is free the groomer
        // makes the room.
        SCOPED_TRACE("compaction at the detach");
        vlx_gc_pause(log_.gc);
        const uint64_t needed = vlx_metadata_checkpoint_need(&dev());
        compacted = needed > KVLX_LOAD(&log_.free_packets);
        vmk_sim_log_clear();
        ASSERT_EQ(detach_gc(needed), 0);
        EXPECT_GE(KVLX_LOAD(&log_.free_packets), needed);
        EXPECT_EQ(logged("Compacting to free space for metadata storage."), compacted ? 1u : 0u);
        EXPECT_EQ(logged("Failed to reclaim enough space."), 0u);
    }
    ASSERT_EQ(detach(0), 0);
    oracle_->all_durable();
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    no_idle_grooming();
    EXPECT_EQ(logged("re-scanning log"), 0u) << "the checkpoint was loaded";
    ASSERT_NO_FATAL_FAILURE(judge_all("after the checkpoint"));
    ASSERT_NO_FATAL_FAILURE(check_quiet());

    ASSERT_NO_FATAL_FAILURE(overwrite(total - total * 2 / 3));
    ASSERT_EQ(flush(), 0);
    oracle_->all_durable();
    // Where the water marks keep the free space: from the high water mark
    // to a block above it. The marks keep it there when the groomer's
    // thread runs beside the writer, as it does on any machine with more
    // than one processor for the test: with the whole process on one, its
    // reclaim trails the writes and the average sinks below the mark
    // (what holds even then, no refused write and never a block into the
    // runway, is checked at every write).
    const double free_avg = (double)free_sum_ / (double)samples_;
    const double measured = rho(free_avg);
    const double high = (double)vlx_gc_high_water(log_.gc);
    const double band_low = rho(high + (double)log_.eb_packets), band_high = rho(high);
    std::printf("soak: %llu sectors, %llu capacities, spare fraction %.3f (band %.3f to %.3f, nominal %.3f), "
                "%u blocks erased, compaction at the detach %s; free space %.0f packets on average over %llu writes "
                "from the high water mark on, at least %llu, below the low water mark (%llu) after %llu and in the "
                "runway (%llu) after %llu of %llu writes\n",
                (unsigned long long)sectors_, (unsigned long long)n, measured, band_low, band_high, rho(0),
                (unsigned)(erased_before + KVLX_LOAD(&log_.erased_blocks)), compacted ? "ran" : "not needed", free_avg,
                (unsigned long long)samples_, (unsigned long long)free_min_,
                (unsigned long long)vlx_gc_low_water(log_.gc), (unsigned long long)below_low_,
                (unsigned long long)vlx_gc_runway(log_.gc), (unsigned long long)in_runway_,
                (unsigned long long)writes_);
    EXPECT_GE(measured, band_low) << "the free space averaged more than a block above the high water mark";
    EXPECT_LE(measured, band_high) << "the free space averaged below the high water mark";
    vlx_gc_pause(log_.gc);
    cut_at(1);
    ASSERT_NO_FATAL_FAILURE(reopen());
    vmk_sim_log_clear();
    ASSERT_EQ(attach(0), 0);
    EXPECT_EQ(logged("Successfully reattached after unclean shutdown."), 1u);
    ASSERT_NO_FATAL_FAILURE(judge_all("after the rebuild"));
    ASSERT_NO_FATAL_FAILURE(check_quiet());
}

} // namespace

namespace {

// A packed log: a card of 12 erase blocks of one bank (10 in the log)
// holding every sector written once at the spare fraction of the soak. Its
// free space can never rise above the collector's high water mark (the
// data leaves no more than 7 free blocks, the mark asks for a little more),
// so the collector keeps asking the groomer to groom harder. What a block
// gives back beyond the packets a grooming pass writes besides the moved
// ones is all that grooming gains: once every block holds less garbage,
// the groomer must settle instead of moving full blocks round for ever,
// and a compaction asking for room the log cannot give must end at once.
class GroomerPackedLog : public GroomerTest {
  protected:
    static constexpr uint32_t kEraseBlocks = 12;
    ftlbench::BenchConfig bench_config() const override { return one_bank(kEraseBlocks); }
    // The selector's timed passes run: a choice that found no victim is
    // tried again 100 ms later.
    void configure_host(vmk_sim_host_config *cfg) const override
    {
        GroomerTest::configure_host(cfg);
        cfg->clock_mode = VMK_SIM_CLOCK_REAL;
    }
    // (log packets - what the collector holds back) / 1.28, in whole 4 KiB.
    static constexpr uint64_t kSectors = (uint64_t)(((kEraseBlocks - 2) * 13840.0 - 90144) / 1.28) / 8 * 8;
    uint64_t lbalimit() const override { return kSectors; }

    // Every sector written reads what was written last, read in runs.
    void expect_runs()
    {
        constexpr uint64_t kRun = 512;
        for (uint64_t s = 0; s < kSectors; s += kRun) {
            const uint64_t n = std::min<uint64_t>(kRun, kSectors - s);
            std::vector<uint8_t> got;
            ASSERT_EQ(read(s, n, &got), 0) << s;
            for (uint64_t i = 0; i < n; i++)
                ASSERT_TRUE(std::equal(shadow_[s + i].begin(), shadow_[s + i].end(), got.begin() + i * payload_))
                    << "sector " << s + i;
        }
    }
    // Nothing queued or groomed, and not a block's worth of garbage left
    // in the blocks worth grooming.
    bool settled()
    {
        for (uint32_t e = log_.first_eb; e < (uint32_t)log_.first_eb + log_.eb_count; e++) {
            const int32_t p = KVLX_LOAD(&states_[e].proc.state);
            if (p == VLX_LEB_PROC_GROOM || p == VLX_LEB_PROC_PENDING_NORMAL_GROOM ||
                p == VLX_LEB_PROC_PENDING_URGENT_GROOM)
                return false;
        }
        return KVLX_LOAD(&groomer()->eb) == VLX_NO_EB && !vlx_groom_block_to_gain(log_.gc);
    }
};

TEST_F(GroomerPackedLog, TheGroomerSettlesAndACompactionItCannotServeEndsAtOnce)
{
    ASSERT_EQ(log_.eb_count, kEraseBlocks - 2) << "the premise: the card's log";
    ASSERT_NO_FATAL_FAILURE(put(0, kSectors, 5));
    // Random 4 KiB overwrites of two thirds of the capacity leave garbage
    // in every block for the groomer to gather.
    uint64_t rng = 48;
    for (uint64_t done = 0; done < kSectors * 2 / 3; done += 8) {
        rng = rng * 6364136223846793005ull + 1442695040888963407ull;
        ASSERT_NO_FATAL_FAILURE(put(((rng >> 33) % (kSectors / 8)) * 8, 8, (unsigned)(done + 11)));
    }
    ASSERT_EQ(flush(), 0);
    const uint64_t eb = log_.eb_packets;
    const uint64_t most_free = (log_.eb_count - (kSectors + eb - 1) / eb) * eb;
    ASSERT_LT(most_free, vlx_gc_high_water(log_.gc)) << "the premise: the free space stays short of the high water mark";
    ASSERT_EQ(KVLX_LOAD(&log_.gc->groom_harder), 1u);
    const uint32_t erased = KVLX_LOAD(&log_.erased_blocks);
    ASSERT_TRUE(soon([&] { return settled(); })) << "the groomer goes on moving blocks that give back nothing"
                                                 << state_text();
    EXPECT_EQ(KVLX_LOAD(&log_.gc->groom_harder), 1u) << "still short of space, and idle all the same";
    std::printf("packed log: %u blocks reclaimed after the writes before the groomer settled\n",
                (unsigned)(KVLX_LOAD(&log_.erased_blocks) - erased));

    // Whole blocks more than is free, beyond all the log's garbage (what
    // the append block still takes among it): the compaction cannot give
    // it, and ends on the selector's word that nothing more can be gained,
    // not on its time-out (the module's, many minutes: a loaded host's
    // compaction ends well within it).
    const uint64_t free_settled = KVLX_LOAD(&log_.free_packets);
    const uint64_t left = garbage();
    const uint64_t needed = free_settled + (left / eb + 1) * eb;
    const uint32_t erased_settled = KVLX_LOAD(&log_.erased_blocks);
    vmk_sim_log_clear();
    bool exhausted = false;
    ASSERT_EQ(detach_gc(needed, &exhausted), 0);
    EXPECT_TRUE(exhausted) << "the compaction waited for its time-out";
    EXPECT_LT(KVLX_LOAD(&log_.free_packets), needed);
    EXPECT_GE(KVLX_LOAD(&log_.free_packets), free_settled) << "the compaction lost room";
    std::printf("packed log: the compaction gained %llu of %llu packets of garbage, %u blocks reclaimed\n",
                (unsigned long long)(KVLX_LOAD(&log_.free_packets) - free_settled), (unsigned long long)left,
                (unsigned)(KVLX_LOAD(&log_.erased_blocks) - erased_settled));
    if (left < eb) {
        EXPECT_EQ(KVLX_LOAD(&log_.erased_blocks), erased_settled) << "the compaction moved blocks round without gaining room";
    }
    EXPECT_EQ(logged("Compacting to free space for metadata storage."), 1u);
    EXPECT_EQ(logged("Failed to reclaim enough space."), 1u);
    ASSERT_EQ(detach(0), 0);
    ASSERT_EQ(attach(0), 0);
    ASSERT_NO_FATAL_FAILURE(expect_runs());
    check_device();
}

} // namespace

namespace {

// The detach's compaction over a log whose garbage lies in one closed block
// and in the rest of the append block: the closed block alone holds less
// than a block of it, but its valid packets fit into what the append block
// still takes, so grooming it gives its whole block back. The compaction
// gets as much room as the garbage gives, in whole blocks, and says when
// that falls short; either way nothing written is lost.
class GroomerCompaction : public GroomerTest {
  protected:
    // The selector's timed passes run, as in a detach on a host.
    void configure_host(vmk_sim_host_config *cfg) const override
    {
        GroomerTest::configure_host(cfg);
        cfg->clock_mode = VMK_SIM_CLOCK_REAL;
    }

    // The compaction asked for `blocks_short` blocks more than is free,
    // less a block and a packet: one whole block to gain covers one, the
    // garbage does not cover two.
    void compact(uint64_t blocks_short, bool reached)
    {
        // A block and a little more: the first block closes, the rest
        // opens the append block. Then all but the last 256 sectors of the
        // first block are trimmed.
        const uint64_t eb = log_.eb_packets;
        ASSERT_NO_FATAL_FAILURE(put(0, block_sectors(), 29));
        ASSERT_EQ(flush(), 0);
        const uint16_t closed = first_eb_;
        ASSERT_EQ(func(closed), VLX_LEB_FUNC_CLOSED) << "the premise: the first block closed";
        const uint64_t trimmed = eb - 256;
        ASSERT_EQ(trim(0, trimmed), 0);
        for (uint64_t s = 0; s < trimmed; s++)
            shadow_.erase(s);
        ASSERT_EQ(flush(), 0);
        const uint64_t closed_gain = vlx_groom_choice_packets(&log_, closed) - KVLX_LOAD(&states_[closed].valid);
        ASSERT_LT(closed_gain, eb) << "the premise: the closed block alone holds less than a block to gain";
        ASSERT_GE(garbage(), eb) << "the premise: with the append block's rest the garbage covers a block";
        ASSERT_LT(garbage(), 2 * eb) << "the premise: the garbage does not cover two blocks";
        const uint64_t free_before = KVLX_LOAD(&log_.free_packets);
        const uint64_t needed = free_before + (blocks_short - 1) * eb + 1;
        const uint32_t erased = KVLX_LOAD(&log_.erased_blocks);
        vmk_sim_log_clear();
        ASSERT_EQ(detach_gc(needed), 0);
        EXPECT_EQ(logged("Compacting to free space for metadata storage."), 1u);
        EXPECT_EQ(KVLX_LOAD(&log_.free_packets), free_before + eb) << "the closed block was given back";
        EXPECT_EQ(KVLX_LOAD(&log_.erased_blocks) - erased, 1u);
        EXPECT_EQ(KVLX_LOAD(&log_.free_packets) >= needed, reached);
        EXPECT_EQ(logged("Failed to reclaim enough space."), reached ? 0u : 1u);
        // The detach goes on: the checkpoint, its load, and every sector
        // reads what was written last, the trimmed ones zeros.
        ASSERT_EQ(detach(0), 0);
        vmk_sim_log_clear();
        ASSERT_EQ(attach(0), 0);
        EXPECT_EQ(logged("re-scanning log"), 0u) << "the checkpoint was loaded";
        ASSERT_NO_FATAL_FAILURE(expect_data());
        std::vector<uint8_t> got;
        ASSERT_EQ(read(0, 64, &got), 0);
        EXPECT_EQ(got, std::vector<uint8_t>(64 * payload_, 0)) << "a trimmed sector";
        check_device();
    }
};

TEST_F(GroomerCompaction, AShortfallTheGarbageCoversIsReached) { compact(1, true); }

TEST_F(GroomerCompaction, AShortfallBeyondTheGarbageIsReportedAndTheDetachGoesOn) { compact(2, false); }

} // namespace
