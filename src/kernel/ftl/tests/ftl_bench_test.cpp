// The FTL bench end to end over the card model: the formatted seeding, the
// append round trips through the real packetizer and the log's slot 1, and
// the fault hooks.
#include <cstring>
#include <random>
#include <vector>

#include "ftl_bench.h"
#include "ftl_oracle.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_mac.h"
#include "ftl/vlx_log_format.h"
#include "media/kelvane_nv.h"
#include "ftl_rig_test.h"

namespace {

// The rig's test data are the low bytes of the standard engine's outputs,
// whatever engine the rig runs to make them: across the engine's refills of
// its state, for several seeds.
TEST(RigRandomBytes, AreTheLowBytesOfTheStandardEngine)
{
    struct Bytes : enginecard::ChannelRequests {
        using ChannelRequests::random_bytes;
    };
    for (unsigned seed : {0u, 5u, 4096u, 0xFFFFFFFFu}) {
        for (size_t n : {size_t(0), size_t(1), size_t(623), size_t(624), size_t(625), size_t(3000)}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(n) + " bytes");
            std::mt19937 rng(seed);
            std::vector<uint8_t> want(n);
            for (auto &b : want)
                b = (uint8_t)rng();
            EXPECT_EQ(Bytes::random_bytes(n, seed), want);
        }
    }
}

class FtlBenchTest : public FtlRigTest<ftlbench::FtlBench> {
  protected:
    // An append as its completion gave it, with what it carried.
    struct Landed {
        uint16_t eb;
        uint32_t offset;
        uint64_t key;
        std::vector<uint8_t> payloads;
    };

    // The log's header in a header area read from the media: it follows
    // the MAC header's chunk.
    vlx_eb_header decode_header(const std::vector<uint8_t> &area, uint16_t eb)
    {
        vlx_eb_header h{};
        EXPECT_EQ(vlx_eb_header_check(&area[chunk_], eb), VLX_HDR_OK);
        vlx_eb_header_decode(&area[chunk_], &h);
        return h;
    }
};

TEST_F(FtlBenchTest, SeedingLeavesOneWritingBlockWithTheFirstHeaderAndTheRestFree)
{
    EXPECT_EQ(log_.head, first_eb_);
    EXPECT_EQ(log_.tail, first_eb_);
    EXPECT_EQ(func(first_eb_), VLX_LEB_FUNC_WRITING);
    EXPECT_EQ(func((uint16_t)(first_eb_ + 1)), VLX_LEB_FUNC_ERASED);
    EXPECT_NE(func(0), VLX_LEB_FUNC_ERASED) << "erase block 0 is never a log member";
    EXPECT_NE(func(0), VLX_LEB_FUNC_WRITING);
    const vlx_eb_header h = decode_header(media(first_eb_, 0, header_area_), first_eb_);
    EXPECT_EQ(h.sequence, 1u);
    EXPECT_EQ(h.generation, 7u);
    EXPECT_EQ(h.header_area, header_area_);
    EXPECT_EQ(append_point().eb, first_eb_);
    EXPECT_EQ(append_point().offset, page_data_) << "the raw header append ends its page";
    EXPECT_EQ(0u, nand_->fault_count());
}

TEST_F(FtlBenchTest, DataPacketsReadBackAndTheNextBlockGetsTheLogsHeader)
{
    // Packets of 64 payloads at a time until the append moves to the next
    // erase block: each lands where its completion says with its opcode and
    // key, and reads back byte-identical.
    std::vector<Landed> landed;
    const uint32_t per = 64;
    for (uint64_t key = 100; append_point().eb == first_eb_; key += per) {
        auto payloads = random_bytes(per * payload_, (unsigned)key);
        enginecard::Result r = append_data(VLX_PKT_DATA, key, payloads);
        ASSERT_EQ(0, r.status) << key;
        landed.push_back({r.eb, r.offset, key, payloads});
        ASSERT_LE(landed.size(), block_data_ / (per * stride_) + 1);
    }
    ASSERT_GE(landed.size(), 2u);
    EXPECT_EQ(landed.front().eb, first_eb_);
    EXPECT_EQ(landed.front().offset, header_area_);
    const uint16_t next = append_point().eb;
    EXPECT_NE(next, first_eb_);
    EXPECT_EQ(func(first_eb_), VLX_LEB_FUNC_CLOSED);
    EXPECT_EQ(func(next), VLX_LEB_FUNC_WRITING);
    const vlx_eb_header h = decode_header(media(next, 0, header_area_), next);
    EXPECT_EQ(h.sequence, 1u + 64u);
    EXPECT_EQ(h.generation, 7u);
    // Packets that do not fit before the trailer move on to the next block's
    // first packet after its header area.
    for (const Landed &l : landed) {
        SCOPED_TRACE(l.key);
        ASSERT_EQ(l.eb, first_eb_);
        const uint32_t fit = l.offset >= footer_offset_ ? 0 : (footer_offset_ - l.offset) / stride_;
        const uint32_t here = fit < per ? fit : per;
        std::vector<uint8_t> in_place = here != 0 ? media(l.eb, l.offset, here * stride_) : std::vector<uint8_t>{};
        std::vector<uint8_t> moved = here < per ? media(next, header_area_, (per - here) * stride_) : std::vector<uint8_t>{};
        for (uint32_t p = 0; p < per; p++) {
            const uint8_t *pk = p < here ? &in_place[p * stride_] : &moved[(p - here) * stride_];
            ASSERT_EQ(vlx_pkt_header_opcode(pk), VLX_PKT_DATA) << p;
            ASSERT_EQ(vlx_pkt_header_key(pk), l.key + p) << "keys count up by packet " << p;
            ASSERT_EQ(0, std::memcmp(pk + VLX_PKT_HEADER_BYTES, &l.payloads[p * payload_], payload_)) << p;
        }
    }
    EXPECT_GT(landed.back().offset + per * stride_, footer_offset_) << "the last append was split";
    EXPECT_EQ(0u, nand_->fault_count());
}

// A correctable chunk reads back corrected, an uncorrectable one fails the
// read with -1024 and its retry position; disarmed, the page reads clean.
TEST_F(FtlBenchTest, ArmedReadFaultsAndWhatTheReadGives)
{
    const uint16_t eb = 10;
    auto page = random_bytes(page_data_, 5);
    ASSERT_EQ(0, page_program(eb, page_data_, page));
    const uint32_t at = page_data_ + 2 * chunk_;

    arm_correctable(eb, at, 5);
    enginecard::Result r = read(eb, at, chunk_);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(0, std::memcmp(r.data.data(), &page[2 * chunk_], chunk_));
    disarm();

    arm_uncorrectable(eb, at);
    EXPECT_EQ(-1024, read(eb, page_data_, 3 * chunk_).status);
    EXPECT_EQ(g_retry_at.eb, eb);
    EXPECT_EQ(g_retry_at.offset, 2 * raw_chunk_) << "the retry starts at the failed raw chunk";
    disarm();
    r = read(eb, page_data_, 3 * chunk_);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(0, std::memcmp(r.data.data(), page.data(), 3 * chunk_));
}

TEST_F(FtlBenchTest, AnEraseFailureShowsInTheErasesResult)
{
    EXPECT_EQ(0, erase(5));
    arm_erase_failure(0);
    EXPECT_NE(0, erase(5));
    disarm();
    EXPECT_EQ(0, erase(5));
}

} // namespace

namespace {

// A program that fails on the card reaches the log's erase-block failure
// slot: the block is queued for an urgent groom.
TEST_F(FtlBenchTest, AProgramFailureAsksForAnUrgentGroomOfItsBlock)
{
    expect_flag("card.nand_faults");
    ASSERT_NO_FATAL_FAILURE(gc_up());
    arm_program_failure(1);
    for (int i = 0; i < 64 && log_.gc->groomer_kicks == 0; i++)
        append_data(VLX_PKT_DATA, 5000 + 16 * i, random_bytes(16 * payload_, i));
    disarm();
    EXPECT_GE(log_.gc->groomer_kicks, 1u);
    EXPECT_EQ(take_urgent(), first_eb_);
}


// A held completion runs its callback only once released, with the position
// the append got.
TEST_F(FtlBenchTest, AHeldCompletionWaitsForItsRelease)
{
    auto payloads = random_bytes(8 * payload_, 21);
    const int before = completions();
    const uint64_t executed = model().counters(0).ring_entries;
    hold_completions();
    vortel_ioctx *io = submit_data(VLX_PKT_DATA, 77, payloads);
    ASSERT_NE(io, nullptr);
    // The card runs the append's commands and keeps their events: the
    // command ring drains and the append's event waits at the card while
    // nothing completes.
    ASSERT_TRUE(eventually([&] { return model().counters(0).ring_entries > executed; }));
    ASSERT_TRUE(eventually([&] { return model().held_events(0) > 0; })) << "the append's event is held";
    EXPECT_EQ(before, completions());
    release_completions();
    enginecard::Result r = finish(io);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(before + 1, completions());
    EXPECT_EQ(first_eb_, r.eb);
    EXPECT_EQ(header_area_, r.offset);
}

// A cut its owner saw before ending the cut watcher has failed the channel
// once the watcher has ended, though the watcher's own looks missed it: this
// one looks once an hour and has taken its first look before the cut. Left
// up, the channel would keep the driver's next request waiting for a card
// that answers nothing.
TEST_F(FtlBenchTest, ACutSeenBeforeTheWatcherEndsFailsTheChannel)
{
    vortel_ioctx *io = nullptr;
    {
        ftlbench::CutWatcher watcher(nand_.get(), &ch, std::chrono::hours(1));
        ASSERT_TRUE(eventually([&] { return watcher.looks() >= 1; }));
        // The power goes at the next card operation: an erase of erase
        // block 0, never a log member.
        cut_at(1);
        kelvane_request *r = fresh(&io);
        ASSERT_NE(r, nullptr);
        r->type = KELVANE_REQ_ERASE;
        vortel_request_set_address(r, kelvane_chan_addr(0, 0, 0));
        r->size = 0;
        r->flags |= KELVANE_RF_QUEUE_HEAD | KELVANE_RF_BACKGROUND | KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
        vortel_request_submit(r);
        ASSERT_TRUE(eventually([&] { return nand_->power_lost(); }));
        EXPECT_EQ(1u, watcher.looks()) << "the watcher looked again before its stop";
        EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
        EXPECT_FALSE(vortel_request_is_done(io)) << "the card answers nothing once its power is gone";
    }
    EXPECT_EQ(VORTEL_CHANNEL_BAD, ch->chan_state.state);
    EXPECT_EQ(-5, finish(io).status) << "the erase where the power went ends with the failed channel";
}

} // namespace

namespace {

// The channel's physical counters as the log's header of a new erase block
// carries them: the history block stamped into it holds what the engine had
// moved when the block opened (the appends before it among it). A reload of
// the module starts the counters from that stamp and they grow from there;
// each append and read adds exactly the media bytes it moved.
TEST_F(FtlBenchTest, TheCountersStampedIntoAHeaderCarryOverAReload)
{
    auto stamped = [&](uint16_t eb, uint32_t field) {
        const std::vector<uint8_t> area = media(eb, 0, header_area_);
        return enginecard::le64(area, chunk_ + KELVANE_NV_ENTRY_HEADER + field);
    };
    // Sixteen packets that fit the open page: exactly their media bytes.
    ASSERT_LT(next_packet() % page_data_ + 16 * stride_, page_data_);
    const uint64_t before = KVLX_LOAD(&ch->bytes_written);
    ASSERT_EQ(0, append_data(VLX_PKT_DATA, 50, random_bytes(16 * payload_, 9)).status);
    EXPECT_EQ(KVLX_LOAD(&ch->bytes_written) - before, 16u * stride_);

    const uint32_t per = 64;
    uint64_t appended = 16 * stride_;
    for (uint64_t key = 100; append_point().eb == first_eb_; key += per) {
        ASSERT_EQ(0, append_data(VLX_PKT_DATA, key, random_bytes(per * payload_, (unsigned)key)).status) << key;
        appended += (uint64_t)per * stride_;
    }
    const uint16_t next = append_point().eb;
    const uint64_t stored_w = stamped(next, KELVANE_NV_OFF_PHYS_WRITTEN);
    const uint64_t stored_r = stamped(next, KELVANE_NV_OFF_PHYS_READ);
    EXPECT_GE(stored_w, appended - (uint64_t)per * stride_) << "the appends before the block opened";
    EXPECT_LE(stored_w, KVLX_LOAD(&ch->bytes_written));
    EXPECT_GT(stored_r, 0u) << "the bring-up read the LEB map";

    ASSERT_NO_FATAL_FAILURE(reopen());
    const uint64_t w = KVLX_LOAD(&ch->bytes_written), r = KVLX_LOAD(&ch->bytes_read);
    EXPECT_GE(w, stored_w) << "the reload starts from the stamp";
    EXPECT_GE(r, stored_r);
    std::vector<uint8_t> block(KELVANE_NV_BLOCK_BYTES);
    ASSERT_EQ(0, kelvane_nv_history_get(ch, block.data()));
    EXPECT_EQ(enginecard::le64(block, KELVANE_NV_OFF_PHYS_WRITTEN), KVLX_LOAD(&ch->bytes_written));

    // From there a read adds exactly what it moved.
    const uint64_t read_before = KVLX_LOAD(&ch->bytes_read);
    media(next, header_area_, 16 * stride_);
    EXPECT_EQ(KVLX_LOAD(&ch->bytes_read) - read_before, 16u * stride_);
}

// Every append that completed is on the media after a clean reopen, where
// its completion said, with its opcode, key and payload: the open page is
// written out at the stop, and the reopened channel reads each block with
// the layout (the seed's parity pad) it was programmed with.
TEST_F(FtlBenchTest, EachCompletedAppendIsOnTheReopenedMedia)
{
    std::vector<Landed> landed;
    const uint32_t per = 24;
    // Three pages and part of a fourth, the last one left open.
    for (uint64_t key = 300; landed.size() < 12; key += per) {
        auto payloads = random_bytes(per * payload_, (unsigned)key);
        enginecard::Result r = append_data(VLX_PKT_DATA, key, payloads);
        ASSERT_EQ(0, r.status) << key;
        landed.push_back({r.eb, r.offset, key, payloads});
    }
    ASSERT_NE(0u, append_point().offset % page_data_) << "the last page is still open";
    ASSERT_NO_FATAL_FAILURE(reopen());
    for (const Landed &l : landed) {
        SCOPED_TRACE(l.key);
        const std::vector<uint8_t> got = media(l.eb, l.offset, per * stride_);
        for (uint32_t p = 0; p < per; p++) {
            const uint8_t *pk = &got[p * stride_];
            ASSERT_EQ(vlx_pkt_header_opcode(pk), VLX_PKT_DATA) << p;
            ASSERT_EQ(vlx_pkt_header_key(pk), l.key + p) << p;
            ASSERT_EQ(0, std::memcmp(pk + VLX_PKT_HEADER_BYTES, &l.payloads[p * payload_], payload_)) << p;
        }
    }
    // The first header still decodes on the reopened media.
    EXPECT_EQ(decode_header(media(first_eb_, 0, header_area_), first_eb_).sequence, 1u);
}

} // namespace

namespace {

// After a reopen an uncorrectable chunk in the middle of a written page
// fails only its read, with -1024 and the failed chunk's retry position;
// the channel keeps running and the page reads clean once disarmed.
TEST_F(FtlBenchTest, AnUncorrectableChunkAfterAReopenFailsOnlyItsRead)
{
    auto payloads = random_bytes(64 * payload_, 9);
    ASSERT_EQ(0, append_data(VLX_PKT_DATA, 40, payloads).status);
    ASSERT_NO_FATAL_FAILURE(reopen());
    const uint32_t chunk = 30;
    arm_uncorrectable(first_eb_, chunk * chunk_);
    const uint32_t from = 24 * chunk_, bytes = 12 * chunk_;
    EXPECT_EQ(-1024, read(first_eb_, from, bytes).status);
    EXPECT_EQ(g_retry_at.eb, first_eb_);
    EXPECT_EQ(g_retry_at.offset, chunk * raw_chunk_);
    EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
    EXPECT_EQ(0u, logged("no request found"));
    disarm();
    enginecard::Result r = read(first_eb_, header_area_, 64 * stride_);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(vlx_pkt_header_key(&r.data[63 * stride_]), 40u + 63);
    EXPECT_EQ(0, std::memcmp(&r.data[63 * stride_ + VLX_PKT_HEADER_BYTES], &payloads[63 * payload_], payload_));
}

} // namespace

namespace {

// Two held completions released newest first, one event at a time, each
// only once the engine has read what came before it. The card reports a
// cumulative count of completed packetizer commands, so the newer event
// alone completes both appends; the overtaken older event that follows is
// a count already passed and completes nothing a second time, and the next
// append still completes on its own count. (Both events read in one pass
// would leave the older count stored last: the card posts its counts in
// order, and the driver keeps the last count it read.)
TEST_F(FtlBenchTest, TwoHeldCompletionsReleasedNewestFirstEachCompleteOnce)
{
    const auto pa = random_bytes(8 * payload_, 31), pb = random_bytes(8 * payload_, 32);
    const auto pc = random_bytes(8 * payload_, 33);
    const int before = completions();
    hold_completions();
    vortel_ioctx *a = submit_data(VLX_PKT_DATA, 100, pa);
    vortel_ioctx *b = submit_data(VLX_PKT_DATA, 200, pb);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(eventually([&] { return model().held_events(0) == 2; }))
        << "events held " << model().held_events(0) << ": one completion event per append";
    EXPECT_EQ(before, completions());
    EXPECT_FALSE(vortel_request_is_done(a));
    EXPECT_FALSE(vortel_request_is_done(b));

    model().release_held_events(1, true);
    ASSERT_TRUE(eventually([&] { return vortel_request_is_done(a) && vortel_request_is_done(b); }))
        << "after the newer count: a done " << vortel_request_is_done(a) << ", b done " << vortel_request_is_done(b)
        << ", events held " << model().held_events(0) << ", callbacks " << completions() - before;
    EXPECT_EQ(before + 2, completions()) << "the newer count completed both appends, each once";
    EXPECT_EQ(1u, model().held_events(0));

    model().release_held_events(1, true);
    ASSERT_TRUE(eventually([&] {
        const card::PipelineCounters c = model().counters(0);
        return model().held_events(0) == 0 && c.entries_acked == c.entries_posted;
    })) << "the older event was not read";
    model().set_hold_events(false);
    vortel_ioctx *c = submit_data(VLX_PKT_DATA, 300, pc);
    ASSERT_NE(c, nullptr);
    const enginecard::Result rc = finish(c);
    EXPECT_EQ(0, rc.status) << "the append after the overtaken count completes on its own count";
    const enginecard::Result ra = finish(a), rb = finish(b);
    EXPECT_EQ(0, ra.status);
    EXPECT_EQ(0, rb.status);
    EXPECT_EQ(before + 3, completions()) << "each callback ran once";
    EXPECT_EQ(first_eb_, ra.eb);
    EXPECT_EQ(first_eb_, rb.eb);
    EXPECT_EQ(first_eb_, rc.eb);
    EXPECT_EQ(header_area_, ra.offset);
    EXPECT_EQ(header_area_ + 8 * stride_, rb.offset);
    EXPECT_EQ(header_area_ + 16 * stride_, rc.offset);
    const std::vector<uint8_t> got = media(first_eb_, header_area_, 24 * stride_);
    const std::vector<uint8_t> *sent[] = {&pa, &pb, &pc};
    for (uint32_t p = 0; p < 24; p++) {
        const uint8_t *pk = &got[p * stride_];
        EXPECT_EQ(vlx_pkt_header_key(pk), 100u * (p / 8 + 1) + p % 8) << p;
        EXPECT_EQ(0, std::memcmp(pk + VLX_PKT_HEADER_BYTES, &(*sent[p / 8])[(p % 8) * payload_], payload_)) << p;
    }
}

} // namespace

namespace {

// A bench set up from its configuration: the erase blocks of the card and
// of the free pool, power-cut flush on the channel and armed on the card,
// and the header seeds drawn from the configured generator state.
class FtlBenchConfigTest : public FtlRigTest<ftlbench::FtlBench>,
                           public ::testing::WithParamInterface<uint32_t> {
  protected:
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c;
        c.banks = 4;
        c.erase_blocks = 48;
        c.sector_size = GetParam();
        c.powercut_flush = true;
        c.seed[0] = 0xBEEF;
        c.seed[1] = 0x0042;
        return c;
    }
};

TEST_P(FtlBenchConfigTest, TheBenchIsSetUpAsConfigured)
{
    const uint32_t sector = GetParam();
    EXPECT_EQ(48u, ch->geometry.num_erase_blocks);
    EXPECT_EQ(4u, ch->geometry.banks);
    EXPECT_EQ(128u * 4u, ch->geometry.page_slots) << "the chip's 128 pages on each of 4 banks";
    EXPECT_EQ(block_data_, 512u * page_data_);
    EXPECT_EQ(kelvane_eb_capacity(ch, first_eb_), block_data_);
    // The log's sector size is the packet payload; the stride adds the
    // packet header, and the bench's requests use the same format.
    EXPECT_EQ(sector, log_.info.sector_size);
    EXPECT_EQ(sector, payload_);
    EXPECT_EQ(sector + VLX_PKT_HEADER_BYTES, stride_);
    EXPECT_EQ(sector, ch->format_geometry.packet_bytes);
    EXPECT_EQ(stride_, ch->format_geometry.packet_stride);
    // Erase block 0 and the LEB map's copies are no log members; every
    // other block is good and in the free pool but the seeded one.
    EXPECT_GT(first_eb_, 0u);
    uint32_t good = 0;
    for (uint32_t eb = first_eb_ + 1u; eb < ch->geometry.num_erase_blocks; eb++)
        good += vlx_ebmap_eb_is_good(ch, eb) ? 1 : 0;
    EXPECT_EQ(ch->geometry.num_erase_blocks - first_eb_ - 1u, good) << "every block good on a fresh card";
    EXPECT_EQ(good, log_.free_count);
    EXPECT_EQ(1u, ch->powercut_flush);
    EXPECT_TRUE(bh().powercut_flush);
    uint32_t rng[2] = {0xBEEF, 0x0042};
    EXPECT_EQ(vlx_mac_seed_draw(rng), vlx_ebmap_lookup(ch, first_eb_, nullptr)->seed)
        << "the seeded header's seed comes from the configured generator";
    // Whole packets of the sector size round-trip.
    auto payloads = random_bytes(4 * sector, 11);
    const enginecard::Result r = append_data(VLX_PKT_DATA, 90, payloads);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(header_area_, r.offset);
    const std::vector<uint8_t> got = media(r.eb, r.offset, 4 * stride_);
    for (uint32_t p = 0; p < 4; p++) {
        EXPECT_EQ(vlx_pkt_header_key(&got[p * stride_]), 90u + p) << p;
        EXPECT_EQ(0, std::memcmp(&got[p * stride_ + VLX_PKT_HEADER_BYTES], &payloads[p * sector], sector)) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, FtlBenchConfigTest, ::testing::Values(512u, 4096u));

// The default card: 128 erase blocks of the golden chip's 128 pages on 2
// banks, without power-cut flush.
TEST_F(FtlBenchTest, TheDefaultCardIsTheDescribedOne)
{
    EXPECT_EQ(128u, ch->geometry.num_erase_blocks);
    EXPECT_EQ(2u, ch->geometry.banks);
    EXPECT_EQ(128u * 2u, ch->geometry.page_slots);
    EXPECT_EQ(7u, ch->geometry.data_pads);
    EXPECT_EQ(896u, chunk_);
    EXPECT_EQ(0u, ch->powercut_flush);
    EXPECT_EQ(512u, payload_);
    EXPECT_EQ(VORTEL_CHANNEL_RUNNING, ch->chan_state.state);
    EXPECT_EQ(1, vlx_ebmap_loaded_status(ch)) << "the fresh card's map was written";
}

} // namespace
