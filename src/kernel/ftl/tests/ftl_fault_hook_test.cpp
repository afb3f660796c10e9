// The FTL bench's fault hooks for the next operations of a kind and its
// completion hold for the next appends, end to end over the card model.
// Sizes come from the channel's and the log's geometry, so the tests hold
// for any card the bench brings up.
#include <cstring>
#include <vector>

#include "ftl_bench.h"
#include "ftl/vlx_log_format.h"
#include "ftl_rig_test.h"

namespace {


class FtlFaultHookTest : public FtlRigTest<ftlbench::FtlBench> {
  protected:
    uint32_t payload() const { return log_.data_geom.payload; }
    uint32_t packet() const { return log_.data_geom.packet; }
    uint32_t page_bytes() const { return ch->geometry.row_data_bytes; }
    uint32_t chunk() const { return ch->geometry.ecc_chunk_size; }
    uint32_t raw_chunk() const { return ch->geometry.ecc_chunk_size_raw; }

    // One append of `packets` data packets with keys from `key`; its
    // payloads are kept for the read-back.
    enginecard::Result append_kept(uint64_t key, uint32_t packets)
    {
        kept_ = random_bytes(size_t(packets) * payload(), (unsigned)key);
        return append_data(VLX_PKT_DATA, key, kept_);
    }

    // Reads `chunks` whole chunks from the chunk that holds `offset` of
    // erase block `eb`, all in one page; the bytes and their first chunk in
    // the page.
    enginecard::Result read_chunks(uint16_t eb, uint32_t offset, uint32_t chunks, uint32_t *first,
                                   uint64_t flags = 0)
    {
        const uint32_t page_start = offset / page_bytes() * page_bytes();
        *first = (offset - page_start) / chunk();
        EXPECT_LE((*first + chunks) * chunk(), page_bytes()) << "the read stays in its page";
        return read(eb, page_start + *first * chunk(), chunks * chunk(), KELVANE_OP_RAW, 0, 0, flags);
    }

    std::vector<uint8_t> kept_;
};

// The next k page programs fail: the failures reach the log's erase-block
// failure slot, which queues the block being written for an urgent groom
// (once: later requests find it queued) and kicks the groomer; the pages
// after them program as usual and queue nothing.
TEST_F(FtlFaultHookTest, TheNextPageProgramsFailQueueingAnUrgentGroom)
{
    ASSERT_NO_FATAL_FAILURE(gc_up());
    const uint32_t per = page_bytes() / packet() / 4 + 1; // about a quarter page per append
    for (uint32_t k : {1u, 2u}) {
        SCOPED_TRACE(k);
        const uint32_t kicks = log_.gc->groomer_kicks;
        const uint16_t eb = append_point().eb;
        fail_next_programs(k);
        // Appends until the card has performed the k programs, at most the
        // appends of k + 1 pages.
        uint64_t key = 1000 * k;
        for (uint32_t i = 0; i < 4 * (k + 1) && next_faults_left(NextFault::ProgramFailure) != 0; i++, key += per)
            ASSERT_EQ(0, append_kept(key, per).status);
        // The worker programs a full page on its own time.
        ASSERT_TRUE(eventually([&] { return next_faults_left(NextFault::ProgramFailure) == 0; }));
        ASSERT_TRUE(eventually([&] { return log_.gc->groomer_kicks == kicks + 1; }))
            << log_.gc->groomer_kicks - kicks << " kicks";
        EXPECT_EQ(states_[eb].proc.state, VLX_LEB_PROC_PENDING_URGENT_GROOM);
        EXPECT_EQ(states_[eb].groom_reason, VLX_GROOM_REASON_URGENT);
        // Two more pages' worth programs clean: no further groom.
        for (uint32_t i = 0; i < 8; i++, key += per)
            ASSERT_EQ(0, append_kept(key, per).status);
        ASSERT_TRUE(quiesce());
        EXPECT_EQ(kicks + 1, log_.gc->groomer_kicks);
        EXPECT_EQ(eb, take_urgent()) << "the failing block, and only it, on the urgent queue";
        EXPECT_EQ(VLX_NO_EB, take_urgent());
    }
}

// Correctable errors in the chosen chunk of the next read: corrected by the
// card up to its hardware correction, beyond it by the engine from the
// chunk's checkbytes record; either way the read gives the media's bytes
// and the next read meets no error.
TEST_F(FtlFaultHookTest, TheNextReadIsCorrectedByTheCardOrTheEngine)
{
    const enginecard::Result a = append_kept(40, page_bytes() / packet() / 2);
    ASSERT_EQ(0, a.status);
    uint32_t first = 0;
    const enginecard::Result clean = read_chunks(a.eb, a.offset, 3, &first);
    ASSERT_EQ(0, clean.status);
    // The card's correction and the code's, as the engine read them at
    // configuration.
    const uint32_t hw = bh().ecc.hw_correction;
    ASSERT_GT(hw, 0u);
    ASSERT_LT(hw + 1, bh().ecc.t) << "a count the engine can still correct";
    struct Case {
        uint32_t bits, chunk;
        uint64_t card_corrects;
    };
    for (const Case &c : {Case{5, 1, 5}, Case{hw + 1, 2, 0}, Case{3, 0, 3}}) {
        SCOPED_TRACE(c.bits);
        const uint64_t corrected = corrected_bits();
        correct_next_reads(1, c.bits, c.chunk);
        enginecard::Result r = read_chunks(a.eb, a.offset, 3, &first);
        ASSERT_EQ(0, r.status);
        EXPECT_EQ(clean.data, r.data);
        EXPECT_EQ(0u, next_faults_left(NextFault::CorrectableRead));
        EXPECT_EQ(c.card_corrects, corrected_bits() - corrected);
        r = read_chunks(a.eb, a.offset, 3, &first);
        EXPECT_EQ(clean.data, r.data);
        EXPECT_EQ(c.card_corrects, corrected_bits() - corrected) << "the media kept nothing";
    }
    // The payload of the first packet is what was appended.
    EXPECT_EQ(0, std::memcmp(&clean.data[a.offset - (a.offset / page_bytes() * page_bytes() + first * chunk()) +
                                          VLX_PKT_HEADER_BYTES],
                             kept_.data(), payload()));
}

// An uncorrectable chunk in the next reads: a read that may not be retried
// ends with -1024 and the failed chunk's retry position; one the engine
// retries reads clean on the retry at that position; with every retry
// failing too the read ends with -1024 and the same position. The channel
// keeps running throughout.
TEST_F(FtlFaultHookTest, AnUncorrectableNextReadEndsWithMinus1024AndItsRetryPosition)
{
    const enginecard::Result a = append_kept(70, page_bytes() / packet() / 2);
    ASSERT_EQ(0, a.status);
    uint32_t first = 0;
    const enginecard::Result clean = read_chunks(a.eb, a.offset, 4, &first);
    ASSERT_EQ(0, clean.status);
    struct Case {
        uint32_t reads;
        uint64_t flags;
        int status;
    };
    const uint32_t bad = 2;
    for (const Case &c : {Case{1, KELVANE_RF_NEVER_RETRY, -1024}, Case{1, 0, 0}, Case{1000, 0, -1024}}) {
        SCOPED_TRACE(testing::Message() << c.reads << " reads, flags " << c.flags);
        fail_next_reads(c.reads, bad);
        const enginecard::Result r = read_chunks(a.eb, a.offset, 4, &first, c.flags);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(a.eb, g_retry_at.eb);
        EXPECT_EQ((first + bad) * raw_chunk(), g_retry_at.offset) << "the retry starts at the failed raw chunk";
        if (c.status == 0) {
            EXPECT_EQ(clean.data, r.data);
        }
        EXPECT_LT(next_faults_left(NextFault::UncorrectableRead), c.reads);
        clear_next_faults();
        EXPECT_EQ(clean.data, read_chunks(a.eb, a.offset, 4, &first).data) << "the media kept nothing";
        EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
    }
}

// The next erase block's erase fails in its result; the one after erases.
TEST_F(FtlFaultHookTest, TheNextEraseFailsInItsResult)
{
    const uint16_t eb = (uint16_t)(ch->geometry.num_erase_blocks - 1);
    ASSERT_EQ(VLX_LEB_FUNC_ERASED, func(eb)) << "a block of the free pool";
    for (uint32_t k : {1u, 2u}) {
        SCOPED_TRACE(k);
        fail_next_erases(k);
        for (uint32_t i = 0; i < k; i++)
            EXPECT_NE(0, erase(eb)) << i;
        EXPECT_EQ(0u, next_faults_left(NextFault::EraseFailure));
        EXPECT_EQ(0, erase(eb));
    }
    // A read and a program in between take nothing of the count.
    fail_next_erases(1);
    ASSERT_EQ(0, append_kept(10, 4).status);
    EXPECT_EQ(0, read(first_eb_, 0, chunk()).status);
    EXPECT_NE(0, erase(eb));
}

// The next k appends' completions held by the card and released in a given
// order: nothing completes while they are held; released one at a time,
// the oldest first, each completes alone; the newest first, its completion
// covers the older ones (the engine completes what its ring allows). Each
// completes once with its own position, and the stale events released
// afterwards complete nothing again.
TEST_F(FtlFaultHookTest, HeldAppendsCompleteOnceEachInTheOrderReleased)
{
    const uint32_t per = 8;
    for (bool newest_first : {false, true}) {
        SCOPED_TRACE(newest_first ? "newest first" : "oldest first");
        const int before = completions();
        const uint32_t at = next_packet();
        ASSERT_LE(at % page_bytes() + 3 * per * packet(), page_bytes()) << "the three fit the open page";
        hold_next_appends(3);
        std::vector<vortel_ioctx *> io;
        for (uint64_t i = 0; i < 3; i++) {
            io.push_back(submit_data(VLX_PKT_DATA, 100 * (i + 1), random_bytes(per * payload(), (unsigned)i)));
            ASSERT_NE(nullptr, io.back());
        }
        ASSERT_TRUE(eventually([&] { return held_requests() == 3; }));
        EXPECT_EQ(before, completions());
        for (vortel_ioctx *x : io)
            EXPECT_FALSE(vortel_request_is_done(x));
        if (newest_first) {
            release_held_requests(1, true);
            ASSERT_TRUE(eventually([&] { return completions() == before + 3; }));
        } else {
            for (int i = 0; i < 3; i++) {
                release_held_requests(1);
                ASSERT_TRUE(eventually([&] { return completions() == before + i + 1; })) << i;
                EXPECT_TRUE(vortel_request_is_done(io[i]));
                if (i + 1 < 3) {
                    EXPECT_FALSE(vortel_request_is_done(io[i + 1])) << "still held";
                }
            }
        }
        release_held_requests();
        EXPECT_EQ(0u, held_requests());
        for (uint32_t i = 0; i < 3; i++) {
            const enginecard::Result r = finish(io[i]);
            EXPECT_EQ(0, r.status) << i;
            EXPECT_EQ(first_eb_, r.eb);
            EXPECT_EQ(at + i * per * packet(), r.offset) << i;
        }
        // An append after them runs past the stale events: each callback
        // ran once, and the channel is well.
        ASSERT_EQ(0, append_kept(900, 1).status);
        EXPECT_EQ(before + 4, completions());
        EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
    }
}

// The hold ends by itself after k appends: the next append's completion
// comes at once and, its count covering the held ones, completes them too.
TEST_F(FtlFaultHookTest, TheHoldEndsByItselfAfterKAppends)
{
    const int before = completions();
    const uint32_t per = 8;
    const uint32_t at = next_packet();
    hold_next_appends(2);
    vortel_ioctx *a = submit_data(VLX_PKT_DATA, 10, random_bytes(per * payload(), 1));
    vortel_ioctx *b = submit_data(VLX_PKT_DATA, 20, random_bytes(per * payload(), 2));
    ASSERT_TRUE(eventually([&] { return held_requests() == 2; }));
    EXPECT_EQ(before, completions());
    const enginecard::Result c = append_kept(30, per);
    ASSERT_EQ(0, c.status);
    EXPECT_EQ(at + 2 * per * packet(), c.offset);
    ASSERT_TRUE(eventually([&] { return completions() == before + 3; }));
    EXPECT_EQ(2u, held_requests()) << "the held events stay held";
    const enginecard::Result ra = finish(a), rb = finish(b);
    EXPECT_EQ(0, ra.status);
    EXPECT_EQ(0, rb.status);
    EXPECT_EQ(at, ra.offset);
    EXPECT_EQ(at + per * packet(), rb.offset);
    release_held_requests(SIZE_MAX, true);
    ASSERT_EQ(0, append_kept(40, 1).status);
    EXPECT_EQ(before + 4, completions());
}

} // namespace
