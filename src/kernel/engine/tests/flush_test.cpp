// Flush records and read-before-write over a fake card.
#include "backhalf_fixture.h"

namespace {

// Drives the ring of flush records, which tracks each page from the first append into it until the
// card reports its program done. Four ring positions in bh carry the state: records are opened at
// flush_reserved, closed at flush_needed, given their bank sync at flush_requested and retired at
// flush_completed. Several tests close records by hand, setting flush_needed to flush_reserved; a
// release call must follow to give the record the tag that a completion is matched against. The
// later tests submit requests through the issue pass, to show failed programs reaching the
// requests that cover them and reads held until the page they need is flushed.
class FlushTest : public BackhalfTest {
  protected:
    void SetUp() override
    {
        BackhalfTest::SetUp();
        // Appends start at offset 0 of block 5, the same block that page() and the reads below
        // address, so the first record opened covers page 0 on bank 0.
        bh.append_pos = kelvane_eb_addr_pack(kelvane_eb_addr{0, 5});
    }
    kelvane_request *append(uint32_t bytes)
    {
        kelvane_request *r = make(KELVANE_REQ_APPEND);
        r->size = bytes;
        return r;
    }
    // An append with the budget its page needs (one page, its fill).
    kelvane_request *budgeted_append(uint32_t bytes)
    {
        kelvane_request *r = append(bytes);
        // These are exactly the amounts that opening a record moves out of a request, so nothing
        // is left over. The bank entries are those of bank 0, so the append has to open a page of
        // that bank, as page 0 is.
        r->budget[KELVANE_RES_FLUSH_PAGES] = 1;
        r->budget[KELVANE_RES_PKT_CMD] = 2;
        r->budget[KELVANE_RES_BANK_CMD] = 2;
        r->budget[KELVANE_RES_BANK_PARAM] = 5;
        return r;
    }
    uint32_t open_records() const
    {
        // The ring size is added first because flush_reserved may have wrapped below flush_needed,
        // and the unsigned difference would then underflow. With needed at the last slot and
        // reserved at 1, the result is 2.
        return (bh.flush_reserved + KELVANE_FLUSH_RECORDS - bh.flush_needed) % KELVANE_FLUSH_RECORDS;
    }
    uint32_t requested_waiting() const
    {
        // Counts the records whose bank sync has been written and which have not been retired yet.
        return (bh.flush_requested + KELVANE_FLUSH_RECORDS - bh.flush_completed) % KELVANE_FLUSH_RECORDS;
    }
    kelvane_page_addr page(uint16_t p) { return kelvane_page_addr{5, p, 0}; }
};

TEST_F(FlushTest, AppendsOpenFillAndCloseRecordsPageByPage)
{
    kelvane_request *a = append(4096);
    // The record code is called directly with byte counts, so the request is never submitted and
    // can serve for all three advances.
    kelvane_flush_record_advance(&ch, &bh.append_pos, a, 4096);
    EXPECT_EQ(1u, open_records());
    EXPECT_EQ(0u, requested_waiting());
    EXPECT_EQ(1u, bh.flush[0].sequence);
    EXPECT_EQ(0u, bh.flush[0].page_start);
    // The record holds the size of the whole page, not the 4096 bytes appended so far.
    EXPECT_EQ(kPageBytes, bh.flush[0].data_bytes);

    // Exactly filling the page closes and requests it at once.
    kelvane_flush_record_advance(&ch, &bh.append_pos, a, kPageBytes - 4096);
    EXPECT_EQ(0u, open_records());
    EXPECT_EQ(1u, requested_waiting());
    ASSERT_EQ(1u, sync_at().size());
    EXPECT_EQ(0u, bh.flush[0].bank);
    EXPECT_EQ(1u, bank_syncs(0));
    EXPECT_EQ(bank_syncs(0), bh.flush[0].tag) << "the record waits for its bank's sync";

    // Overflowing continues in a new record for the next page (bank 1).
    kelvane_flush_record_advance(&ch, &bh.append_pos, a, kPageBytes + 100);
    // The append position stood at the start of page 1, so the count fills that page, closing its
    // record, and leaves 100 bytes in page 2, whose record stays open.
    EXPECT_EQ(1u, open_records());
    EXPECT_EQ(2u, requested_waiting());
    EXPECT_EQ(2u, sync_at().size());
    EXPECT_EQ(1u, bh.flush[1].bank);
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 0, 0}),
              (std::vector<uint32_t>{bank_syncs(0), bank_syncs(1), bank_syncs(2), bank_syncs(3)}));
    EXPECT_EQ(bank_syncs(1), bh.flush[1].tag);
    // With one record open, flush_needed is its slot: here slot 2, after the two closed ones.
    const kelvane_flush_record &open = bh.flush[bh.flush_needed];
    EXPECT_EQ(2u, open.page);
    EXPECT_EQ(2 * kPageBytes, open.page_start);
    EXPECT_EQ(3u, open.sequence);
    EXPECT_EQ(2 * kPageBytes + 100, kelvane_eb_addr_unpack(bh.append_pos).offset);
}

TEST_F(FlushTest, OpeningMovesThePageResourcesFromTheRequestToTheRecord)
{
    kelvane_request *a = append(512);
    a->budget[KELVANE_RES_FLUSH_PAGES] = 1;
    a->budget[KELVANE_RES_PKT_CMD] = 5;
    a->budget[KELVANE_RES_BANK_CMD + 0] = 4;
    a->budget[KELVANE_RES_BANK_PARAM + 0] = 20;
    ASSERT_EQ(0, kelvane_flush_record_open(&ch, a, page(0)));
    // Each resource splits between record and request: of 5 packetizer commands the record takes 2
    // and leaves 3, of 20 bank parameters it takes 5 and leaves 15. The record needs its own share
    // because it may be closed long after the request has gone.
    const kelvane_flush_record &rec = bh.flush[0];
    EXPECT_EQ(1u, rec.alloc[KELVANE_RES_FLUSH_PAGES]);
    EXPECT_EQ(2u, rec.alloc[KELVANE_RES_PKT_CMD]);
    EXPECT_EQ(2u, rec.alloc[KELVANE_RES_BANK_CMD]);
    EXPECT_EQ(5u, rec.alloc[KELVANE_RES_BANK_PARAM]);
    EXPECT_EQ(0u, a->budget[KELVANE_RES_FLUSH_PAGES]);
    EXPECT_EQ(3u, a->budget[KELVANE_RES_PKT_CMD]);
    EXPECT_EQ(2u, a->budget[KELVANE_RES_BANK_CMD]);
    EXPECT_EQ(15u, a->budget[KELVANE_RES_BANK_PARAM]);
    // An address without an erase block has no page to open a record for, and the call returns an
    // error.
    EXPECT_EQ(-28, kelvane_flush_record_open(&ch, a, kelvane_page_addr{KELVANE_NO_EB, 0, 0}));
}

TEST_F(FlushTest, PriorityClassSetsHowSoonThePollClosesTheRecord)
{
    // The waits are in microseconds, and a higher number means more urgent: class 2 closes the
    // record in the same poll.
    struct {
        uint32_t priority;
        uint64_t max_wait;
        bool closes_now;
    } cases[] = {{2, 0, true}, {1, 2000, false}, {0, 100000, false}};
    for (const auto &c : cases) {
        // Empties the ring and drops the last case's deadline and urgency, so that each case
        // begins with a single open record and a deadline set by its own request.
        bh.flush_needed = bh.flush_reserved = bh.flush_requested = bh.flush_completed = 0;
        bh.deadline = 0;
        bh.urgency = 0;
        bh.powercut_flush = true; // appends set no deadline of their own
        kvlx_clear_bit(VORTEL_CF_CLOSE_FLUSH, flags);
        kelvane_flush_record_advance(&ch, &bh.append_pos, append(512), 512);
        kelvane_request *r = make(KELVANE_REQ_PAGE_PROGRAM);
        r->priority = c.priority;
        // The wait counts from the issue time, so issuing now leaves the whole of it, and the poll
        // must return exactly max_wait.
        r->issue_time = now();
        kelvane_flush_set_deadline(&ch, r);
        EXPECT_TRUE(kvlx_test_bit(VORTEL_CF_FLUSH_DEADLINE, flags));
        uint64_t t = kelvane_flush_poll_timeout(&ch, now());
        EXPECT_EQ(c.closes_now, (bool)kvlx_test_bit(VORTEL_CF_CLOSE_FLUSH, flags)) << c.priority;
        if (!c.closes_now) {
            EXPECT_EQ(c.max_wait, t) << c.priority;
            // Moves the simulated clock 10 ms past the deadline, so the next poll has to ask for
            // the close.
            vmk_sim_clock_advance_us(c.max_wait + 10000);
            kelvane_flush_poll_timeout(&ch, now());
            EXPECT_TRUE(kvlx_test_bit(VORTEL_CF_CLOSE_FLUSH, flags)) << c.priority;
        }
        EXPECT_TRUE(kvlx_test_bit(VORTEL_CF_ISSUE_PENDING, flags));
    }
    // No open record: the poll waits the longest.
    bh.flush_needed = bh.flush_reserved;
    EXPECT_EQ(KELVANE_MAX_POLL_US, kelvane_flush_poll_timeout(&ch, now()));
}

TEST_F(FlushTest, ClosingFillsTheRestOfThePage)
{
    bh.powercut_flush = true;
    kelvane_request *a = append(4096);
    a->budget[KELVANE_RES_PKT_CMD] = 2;
    kelvane_flush_record_advance(&ch, &bh.append_pos, a, 4096);
    uint32_t before = bh.cmd_producer;
    // Accounting with no request closes the open record, which fills the page's remaining 12288
    // bytes.
    kelvane_flush_record_account(&ch, nullptr);
    EXPECT_EQ(0u, open_records());
    EXPECT_EQ(1u, requested_waiting());
    ASSERT_EQ(before + 2, bh.cmd_producer) << "the fill and the bank sync";
    // 12288 bytes: three whole 4 KiB packets of 8 transfer units, mode fill.
    EXPECT_EQ(((uint64_t)(0x10000 + 0x300) << 32) | ((8u << 18) | (3u << 3) | 0x10000001u), cmd_ring[before]);
    EXPECT_EQ(12288u, bh.filled_bytes);
    ASSERT_EQ(1u, sync_at().size());
    EXPECT_EQ(before + 1, sync_at()[0]) << "the page is flushed after its fill";
    // One command covers the whole fill, and the bank sync is not counted in the packetizer's
    // stream.
    EXPECT_EQ(1u, bh.hw_issued[KELVANE_STREAM_PKT_CMD]);
    EXPECT_FALSE(channel_failed());

    // A fill of 4096 + 512 needs two commands; a record that was given
    // none fails the channel quietly.
    kelvane_request *b = append(kPageBytes - 4608);
    // Leaves 4608 bytes of page 1 open. Unlike the first append, this one has no packetizer
    // commands to hand to its record.
    kelvane_flush_record_advance(&ch, &bh.append_pos, b, kPageBytes - 4608);
    before = bh.cmd_producer;
    kelvane_flush_record_account(&ch, nullptr);
    ASSERT_EQ(before + 3, bh.cmd_producer) << "two fills and the bank sync";
    EXPECT_EQ(((uint64_t)(0x10000 + 0x300) << 32) | ((8u << 18) | (1u << 3) | 0x10000001u), cmd_ring[before]);
    // The last 512 bytes are one packet of one transfer unit. The count of 1 in bit 3 is already
    // part of the constant, which is 0x10000001 plus 8.
    EXPECT_EQ(((uint64_t)(0x10000 + 0x300) << 32) | ((1u << 18) | 0x10000009u), cmd_ring[before + 1]);
    ASSERT_EQ(2u, sync_at().size());
    EXPECT_EQ(before + 2, sync_at()[1]) << "the page is flushed after its fills";
    // The fills are still written to the ring; the overrun is found by comparing the 2 commands
    // used with the 0 the record was given.
    EXPECT_TRUE(logged("Flush record used too many resources 2 of type packetizer command used, 0 max"));
    EXPECT_TRUE(failed_once(false));
}

TEST_F(FlushTest, FullRingNeverOverwritesAnIncompleteRecord)
{
    // One slot stays unused, since equal positions mean an empty ring, so the ring is full at one
    // less than its size.
    for (uint32_t i = 0; i < KELVANE_FLUSH_RECORDS - 1; i++)
        ASSERT_EQ(0, kelvane_flush_record_open(&ch, nullptr, page((uint16_t)i))) << i;
    EXPECT_EQ(0u, kelvane_flush_records_free(&bh));
    const kelvane_flush_record oldest = bh.flush[bh.flush_completed];
    const uint32_t reserved = bh.flush_reserved;
    // The refused open must leave both flush_reserved and the oldest record as they were, because
    // the card has yet to report on that record.
    EXPECT_EQ(-11, kelvane_flush_record_open(&ch, nullptr, page(200)));
    EXPECT_TRUE(logged("<3>vlxerr vxc7: out of flush records.\n"));
    EXPECT_TRUE(logged("<6>vlxinf Max resources: 1000 flush pages\n"));
    EXPECT_EQ(reserved, bh.flush_reserved);
    EXPECT_EQ(oldest.sequence, bh.flush[bh.flush_completed].sequence);
    EXPECT_EQ(oldest.page, bh.flush[bh.flush_completed].page);

    // Once the oldest completes there is room again.
    bh.flush_needed = bh.flush_reserved;
    kelvane_flush_record_release(&ch);
    kelvane_flush_records_complete(&ch, bh.flush[0].bank, bh.flush[0].tag);
    EXPECT_EQ(1u, kelvane_flush_records_free(&bh));
    EXPECT_EQ(0, kelvane_flush_record_open(&ch, nullptr, page(200)));
}

TEST_F(FlushTest, AppendWaitsQueuedWhileTheRingHasNoRoomForIt)
{
    // Two fewer than the ring's size leaves room for exactly one more record.
    for (uint32_t i = 0; i < KELVANE_FLUSH_RECORDS - 2; i++)
        ASSERT_EQ(0, kelvane_flush_record_open(&ch, nullptr, page((uint16_t)(i % 64))));
    bh.flush_needed = bh.flush_reserved; // all closed
    kelvane_flush_records_release_closed(&ch);
    kelvane_request *a = append(kPageBytes + 512);
    a->budget[KELVANE_RES_FLUSH_PAGES] = 2; // may open two pages, one record is free
    submit(a);
    complete_at_once = false;
    issue();
    EXPECT_TRUE(packetized.empty());
    EXPECT_EQ(1, kvlx_atomic_read(&q.queued));
    // The append is marked as waiting for resources, and the completion below relies on this to
    // start another issue pass.
    EXPECT_EQ(1, res.wait);

    // The card finishes the oldest record: the append is kicked and issued.
    uint32_t tag = bh.flush[bh.flush_completed].tag;
    kelvane_flush_records_complete(&ch, bh.flush[bh.flush_completed].bank, tag);
    EXPECT_TRUE(kvlx_test_bit(VORTEL_CF_ISSUE_PENDING, flags));
    issue();
    ASSERT_EQ(1u, packetized.size());
    EXPECT_EQ(a, packetized[0]);
}

TEST_F(FlushTest, CompletionMatchesBankAndTagModulo24Bits)
{
    for (uint16_t p = 0; p < 3; p++)
        ASSERT_EQ(0, kelvane_flush_record_open(&ch, nullptr, page(p)));
    bh.flush_needed = bh.flush_reserved;
    // The next sync on bank 1 gets number 0x1000000, of which the card's 24-bit report shows only
    // 0.
    bh.hw_issued[KELVANE_STREAM_BANK0 + 1] = 0xFFFFFF; // bank 1's tag wraps
    kelvane_flush_records_release_closed(&ch);
    ASSERT_EQ(3u, requested_waiting());
    EXPECT_EQ(0x1000000u, bh.flush[1].tag);

    // Bank 1 done first: record 1 is complete but record 0 is still the oldest.
    kelvane_flush_records_complete(&ch, 1, 0x000000);
    // Records retire in ring order, so record 1 is only marked completed and its resources stay
    // held.
    EXPECT_EQ(3u, requested_waiting());
    EXPECT_TRUE(bh.flush[1].completed);
    kelvane_flush_records_complete(&ch, 0, bh.flush[0].tag - 1);
    EXPECT_EQ(3u, requested_waiting()) << "an older command number does not complete it";
    kelvane_flush_records_complete(&ch, 0, bh.flush[0].tag);
    // Completing record 0 also retires record 1 behind it, which is why two records' resources
    // come back: 2 pages and 2 x 2 packetizer commands.
    EXPECT_EQ(1u, requested_waiting());
    EXPECT_EQ(2u, res.returned[KELVANE_RES_FLUSH_PAGES]);
    EXPECT_EQ(4u, res.returned[KELVANE_RES_PKT_CMD]);
    EXPECT_EQ(5u, res.returned[KELVANE_RES_BANK_PARAM + 1]);
    EXPECT_FALSE(kelvane_flush_records_idle(&ch));
    // A number later than the tag completes the record too, as the bank has then gone past its
    // sync.
    kelvane_flush_records_complete(&ch, 2, bh.flush[2].tag + 5);
    EXPECT_TRUE(kelvane_flush_records_idle(&ch));
}

TEST_F(FlushTest, RecordPutTwiceIsReportedAndGivesNothingBack)
{
    ASSERT_EQ(0, kelvane_flush_record_open(&ch, nullptr, page(0)));
    bh.flush_needed = bh.flush_reserved;
    kelvane_flush_record_release(&ch);
    // Marks the record's resources as already returned, before its completion tries to return
    // them.
    bh.flush[0].put = 1;
    kelvane_flush_records_complete(&ch, 0, bh.flush[0].tag);
    EXPECT_TRUE(logged("<3>vlxerr vxc7: flush record already put!\n"));
    EXPECT_EQ(0u, res.returned[KELVANE_RES_FLUSH_PAGES]);
    // The record still leaves the ring; otherwise it would block every record after it.
    EXPECT_TRUE(kelvane_flush_records_idle(&ch));
}

TEST_F(FlushTest, FailedProgramFailsTheCoveringPageProgramsAndMarksItsChips)
{
    complete_at_once = false;
    kelvane_request *covering = make(KELVANE_REQ_PAGE_PROGRAM);
    covering->flags |= KELVANE_RF_PRIORITY_SET;
    covering->priority = 2;
    kelvane_request *other = make(KELVANE_REQ_PAGE_PROGRAM);
    other->flags |= KELVANE_RF_PRIORITY_SET;
    // The first opens flush record 1 while it is packetized.
    ops.packetize = [](vortel_channel *c, kelvane_request *r) {
        fake_packetize(c, r);
        // fake_packetize has already listed the request, so a size of 1 means this is the first
        // one.
        if (g_fx->packetized.size() == 1)
            kelvane_flush_record_open(c, r, kelvane_page_addr{5, 0, 0});
    };
    submit(covering);
    submit(other);
    issue();
    ASSERT_EQ(2u, packetized.size());
    // The pair brackets the flush sequences opened while the request was packetized. Sequence 1
    // lies after 0 and up to 1, so it belongs to the first request, while the second starts at 1
    // and is not covered.
    EXPECT_EQ(0u, covering->stream_seq[KELVANE_STREAM_FLUSH][0]);
    EXPECT_EQ(1u, covering->stream_seq[KELVANE_STREAM_FLUSH][1]);
    EXPECT_EQ(1u, other->stream_seq[KELVANE_STREAM_FLUSH][0]);

    bh.flush_needed = bh.flush_reserved;
    kelvane_flush_record_release(&ch);
    kelvane_flush_record &rec = bh.flush[0];
    rec.failed = 1;
    rec.info[3] = 0x40;
    // The card's failure record: one plane line of status bytes, pad 3 failed.
    for (uint32_t pad = 0; pad < 8; pad++)
        rec.info[4 + pad] = pad == 3 ? 0x01 : 0xE0;
    // Chips are numbered eight to a bank, so pad 3 of bank 0 is chip 3.
    const uint32_t bank = rec.bank, chip = bank * 8 + 3;
    covering->completion[3] = 0x01;
    kelvane_flush_records_complete(&ch, rec.bank, rec.tag);

    EXPECT_EQ(-5, covering->status);
    EXPECT_TRUE(covering->flags & KELVANE_RF_FAILED);
    // The record's status is merged into what the request already held: 0x01 and 0x40 give 0x41.
    EXPECT_EQ(0x41, covering->completion[3]);
    EXPECT_EQ(0, other->status);
    EXPECT_EQ(0x91, eb_info[5].chip_status[chip]);
    EXPECT_TRUE(eb_info[5].chip_marked[0] & (1u << chip));
    EXPECT_EQ(1, chip_marks[bank][3]);
    for (uint32_t c = 0; c < 32; c++)
        EXPECT_EQ(c == chip, (eb_info[5].chip_marked[0] & (1u << c)) != 0) << "chip " << c;
    EXPECT_EQ((std::vector<std::pair<uint16_t, int>>{{5, 0}}), eb_events) << "the block is reported to the client";
}

TEST_F(FlushTest, ReadOfAnUnflushedPageWaitsForTheFlush)
{
    appends_advance_flush = true;
    complete_at_once = false;
    kelvane_request *a = budgeted_append(4096);
    submit(a);
    issue();
    ASSERT_EQ(1u, open_records());

    // What was packetized, with the bank syncs written before it.
    static std::vector<std::string> order;
    // The list is static because a lambda used as a plain function pointer cannot capture, so it
    // has to be emptied here.
    order.clear();
    const size_t syncs = sync_at().size();
    ops.packetize = [](vortel_channel *c, kelvane_request *r) {
        order.push_back((r->type == KELVANE_REQ_READ ? "read after " : "other after ") +
                        std::to_string(g_fx->sync_at().size()));
        fake_packetize(c, r);
    };
    kelvane_request *rd = read(5, 0, 4096, 0);
    rd->budget[KELVANE_RES_NAND_BUSY] = 1;
    submit(rd);
    issue();
    // Parked, its budget given back, the open page filled and flushed, and
    // the read put back on its queue.
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(syncs + 1, sync_at().size());
    EXPECT_EQ(1u, bh.rbw_parked);
    // The parked read is raised to the most urgent class, so the open page is closed at once and
    // not after a wait.
    EXPECT_EQ(2u, rd->priority);
    // A parked read must not hold on to resources that other requests could use while it waits.
    EXPECT_EQ(1u, res.returned[KELVANE_RES_NAND_BUSY]);
    EXPECT_EQ(0u, open_records());
    EXPECT_TRUE(requeued_first(rd)) << "validated again and back on its bank's queue";
    EXPECT_EQ(1u, q.fg.bank[0].count);
    EXPECT_EQ(0u, q.rbw.count);
    EXPECT_EQ(1, kvlx_atomic_read(&q.queued));

    // The page's program is requested, not complete: the read waits for
    // it, and goes when the card reports it.
    issue();
    // The flush is still outstanding, so the second pass parks the read again, and this time it
    // stays on the read-before-write queue.
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(2u, bh.rbw_parked);
    EXPECT_EQ(1u, q.rbw.count);
    const kelvane_flush_record &rec = bh.flush[bh.flush_completed];
    kelvane_flush_records_complete(&ch, rec.bank, rec.tag);
    EXPECT_EQ(0u, q.rbw.count);
    EXPECT_TRUE(requeued_first(rd));
    issue();
    // The read goes out after exactly one more bank sync than before, so waiting did not flush the
    // page twice.
    EXPECT_EQ((std::vector<std::string>{"read after " + std::to_string(syncs + 1)}), order);
    EXPECT_FALSE(channel_failed());
}

TEST_F(FlushTest, ReleasedReadThatNoLongerValidatesFailsWithItsError)
{
    appends_advance_flush = true;
    submit(budgeted_append(4096));
    issue();
    poll();
    // The range starts inside the 4096 appended bytes, so the read overlaps the open page and is
    // parked.
    kelvane_request *rd = read(5, 2048, 4096, 0);
    submit(rd);
    // The read was accepted at submission, and the block is retired before the issue pass, so only
    // the second validation on release can catch it.
    ebmap_status[5] = VLX_EBMAP_RETIRED; // the block goes while the read waits for the flush
    issue();
    EXPECT_TRUE(logged("<3>vlxerr vxc7 Read request failed - LEB 5 not mapped\n"));
    EXPECT_TRUE(logged("<3>vlxerr vxc7: released RBW request failed validation.\n"));
    poll();
    EXPECT_TRUE(was_freed(rd));
    EXPECT_EQ(-5, rd->status) << "validation's error";
    EXPECT_EQ(index_of(packetized, rd), (size_t)-1) << "it never reaches the card";
    EXPECT_FALSE(channel_failed());
}

TEST_F(FlushTest, ReadsOfOtherBlocksAndZeroReadsAreNotHeld)
{
    appends_advance_flush = true;
    complete_at_once = false;
    submit(append(4096));
    issue();
    kelvane_request *other = read(6, 0, 4096, 0);
    kelvane_request *zero = make(KELVANE_REQ_READ, 1);
    // A read of zeros takes no data from the media, so it is not held although it names the block
    // with the open page.
    zero->op = KELVANE_OP_ZEROS;
    zero->addr_eb = 5;
    submit(other);
    submit(zero);
    issue();
    EXPECT_NE((size_t)-1, index_of(packetized, other));
    EXPECT_NE((size_t)-1, index_of(packetized, zero));
    EXPECT_EQ(0u, bh.rbw_parked);
    // Neither read forced the page closed, so it can go on filling.
    EXPECT_EQ(1u, open_records());
}

} // namespace
