// Request completion: groups, resources, the read-retry machine and
// erase-block events.
#include "backhalf_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class CompleteTest : public BackhalfTest {
  protected:
    // The callback is a plain function pointer, so it can only leave its findings in statics. They
    // outlive a test, which is why SetUp clears them.
    static inline int callbacks = 0;
    static inline int32_t seen_status = 0;
    static inline size_t seen_free = 0;
    static int callback(kelvane_request *leader, vlx_list_node *)
    {
        callbacks++;
        seen_status = leader->group_status;
        seen_free = g_fx->pool_free();
        return 0;
    }
    void SetUp() override
    {
        BackhalfTest::SetUp();
        callbacks = 0;
        seen_status = 0;
        seen_free = 0;
    }
    kelvane_rr_record *record_of(kelvane_request *r)
    {
        // One record serves a bank and a residue of erase block numbers: erase block 7, page 1
        // maps to entry 1 + 7 * 8 = 57. Reads that land on the same entry have to take turns.
        return &bh.rr[(r->rr_page % kBanks) + (r->rr_eb % KELVANE_RR_GROUPS) * 8];
    }
    // The card read r and it failed at (eb, page); a retried read is taken
    // off the queue it went back to.
    void fail_read(kelvane_request *r, uint16_t eb, uint16_t page)
    {
        take(r);
        // Prepares the failure only; the test has to pass r to complete() for the retry machine to
        // run. rr_eb and rr_page select the retry record.
        r->status = -1024;
        r->rr_eb = eb;
        r->rr_page = page;
        r->flags |= KELVANE_RF_ISSUED;
    }
};

TEST_F(CompleteTest, GroupCompletesOnceWithTheFirstMembersError)
{
    kelvane_request *lead = make(KELVANE_REQ_APPEND);
    kelvane_request *m1 = make(KELVANE_REQ_APPEND);
    kelvane_request *m2 = make(KELVANE_REQ_APPEND);
    group(lead, {m1, m2});
    lead->callback = &CompleteTest::callback;
    lead->reported_offset = 0x1234;
    lead->reported_eb = 9;
    lead->reported_gen = 3;
    // The byte counts add up to 100 + 20 + 3 = 123, reported once under the group's type. The
    // leader itself has no error, so the group's status has to come from m1, and m2's later -22
    // must not replace it.
    lead->bytes_transferred = 100;
    m1->bytes_transferred = 20;
    m2->bytes_transferred = 3;
    m1->status = -5;
    m2->status = -22;

    // The leader finishing is not the group finishing: nothing is called or freed until the last
    // member is done.
    complete({lead});
    complete({m1});
    EXPECT_EQ(0, callbacks);
    EXPECT_EQ(0u, pool_free());
    complete({m2});
    EXPECT_EQ(1, callbacks);
    EXPECT_EQ(-5, seen_status);
    EXPECT_EQ(0u, seen_free) << "the callback runs before anything is freed";
    EXPECT_EQ(3u, pool_free());
    EXPECT_TRUE(was_freed(lead) && was_freed(m1) && was_freed(m2));
    EXPECT_EQ(0x1234u, ap_offset);
    EXPECT_EQ(9u, ap_eb);
    EXPECT_EQ(3u, ap_gen);
    EXPECT_EQ(1u, bh.type_stats[KELVANE_REQ_APPEND][KELVANE_TS_COMPLETIONS]);
    EXPECT_EQ(123u, bh.type_stats[KELVANE_REQ_APPEND][KELVANE_TS_FG_BYTES]);
}

TEST_F(CompleteTest, SynchronousRequestIsSignalledAndLeftToItsSubmitter)
{
    kelvane_request *r = make(KELVANE_REQ_ERASE);
    vortel_ioctx *io = r->ioctx;
    ASSERT_EQ(r, io->request);
    r->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
    EXPECT_EQ(0, vortel_request_is_done(io));
    complete({r});
    EXPECT_EQ(1, vortel_request_is_done(io)) << "its waiter is woken";
    EXPECT_EQ(r, io->request);
    EXPECT_EQ(0u, pool_free());
    EXPECT_TRUE(r->flags & KELVANE_RF_COMPLETED);
}

// A thread waiting for a batch is woken once by the pass that completes
// the batch, not once for every request of it; client code in the pass
// still runs only after the requests done before it are signalled.
TEST_F(CompleteTest, OnePassWakesTheWaiterOfABatchOnce)
{
    constexpr int kBatch = 200;
    std::vector<kelvane_request *> rs;
    for (int i = 0; i < kBatch; i++) {
        rs.push_back(make(KELVANE_REQ_ERASE));
        rs.back()->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
    }
    // Waiting for the last: each broadcast that comes before it is done
    // is one more wake-up.
    std::thread waiter([&] { vortel_request_wait(rs.back()->ioctx); });
    // The count is taken only after the waiter sleeps. A waiter that came late would find its
    // request done and need no wake-up at all, and the difference below would not be 1.
    ASSERT_EQ(vmk_sim_wait_sleepers(1, 30000), 1);
    const uint64_t w0 = vmk_sim_host_wakeups();
    vlx_list_node list;
    vlx_list_init(&list);
    for (kelvane_request *r : rs)
        vlx_list_add_tail(&r->qlink, &list);
    // The list goes through one pass with the awaited request last, so a broadcast per request
    // could wake the waiter up to 200 times.
    vortel_request_complete_list(&ch, &list, 1);
    waiter.join();
    EXPECT_EQ(vmk_sim_host_wakeups() - w0, 1u);

    // The callback of a later group in the same pass runs after the
    // earlier group's caller was woken (client code may wait for it).
    static std::atomic<bool> returned;
    static bool seen_returned;
    // The lambda used as a callback cannot capture, so what it reads and writes is static and is
    // reset here. returned is atomic because another thread sets it.
    returned = false;
    seen_returned = false;
    kelvane_request *a = make(KELVANE_REQ_ERASE);
    kelvane_request *b = make(KELVANE_REQ_ERASE);
    a->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
    b->callback = [](kelvane_request *, vlx_list_node *) {
        // If the wake-up for a came only at the end of the pass, this wait would time out after 5
        // seconds and give false, so the test fails and does not hang.
        seen_returned = vmk_testing::eventually([] { return returned.load(); }, std::chrono::seconds(5));
        return 0;
    };
    std::thread caller([&] {
        vortel_request_wait(a->ioctx);
        returned = true;
    });
    ASSERT_EQ(vmk_sim_wait_sleepers(1, 30000), 1);
    complete({a, b});
    caller.join();
    EXPECT_TRUE(seen_returned);
}

TEST_F(CompleteTest, ResourcesGoBackAndAWaitingPassIsKicked)
{
    kelvane_request *r = make(KELVANE_REQ_ERASE);
    // A nonzero issue_state marks a request that holds resources. idle keeps the state it was made
    // with, so its 100 are not returned and the total is 7, not 107.
    r->issue_state = 2;
    r->budget[KELVANE_RES_DMA_WRITE] = 7;
    kelvane_request *idle = make(KELVANE_REQ_ERASE);
    idle->budget[KELVANE_RES_DMA_WRITE] = 100; // never picked: nothing to give back
    res.wait = 1;
    complete({r, idle});
    EXPECT_EQ(7u, res.returned[KELVANE_RES_DMA_WRITE]);
    EXPECT_EQ(0u, r->issue_state);
    EXPECT_EQ(0, res.wait);
    EXPECT_EQ(0, q.kick);
    EXPECT_TRUE(kvlx_test_bit(VORTEL_CF_ISSUE_PENDING, flags));
}

TEST_F(CompleteTest, FailedReadWithABusyRetryRecordWaitsForIt)
{
    // Both on page 1 (bank 1).
    kelvane_request *a = read(7, kPageBytes, 4096, 1);
    // kPageBytes is 16384, so offsets 16384 and 24576 are both in page 1 of erase block 7, and
    // both reads need the same retry record.
    kelvane_request *b = read(7, kPageBytes + 8192, 4096, 1);
    fail_read(a, 7, 1);
    fail_read(b, 7, 1);
    complete({a});
    EXPECT_TRUE(requeued_first(a)) << "validated again and back at the head of its bank's queue";
    EXPECT_EQ(1u, q.fg.bank[1].count);
    EXPECT_EQ(1, kvlx_atomic_read(&q.queued));
    EXPECT_EQ(KELVANE_RR_FIRST, record_of(a)->state);
    EXPECT_EQ(a, record_of(a)->owner);
    EXPECT_TRUE(a->flags & KELVANE_RF_RETRIED);
    EXPECT_EQ(0, a->status);

    complete({b});
    EXPECT_EQ(1u, q.fg.bank[1].count) << "b waits for the record";
    EXPECT_EQ(&q.psub, b->queue);
    EXPECT_EQ(1u, q.psub.count);
    EXPECT_FALSE(was_freed(b));

    // a's retry reads well: the record goes to b, which is retried.
    take(a);
    // The record stays with a until its retry ends, and the completion that frees a also hands the
    // record to b; no further poll is needed.
    a->status = 0;
    complete({a});
    EXPECT_TRUE(was_freed(a));
    EXPECT_EQ(nullptr, a->mapped) << "its buffer was unmapped";
    EXPECT_TRUE(requeued_first(b));
    EXPECT_EQ(1u, q.fg.bank[1].count);
    EXPECT_EQ(0u, q.psub.count);
    EXPECT_EQ(b, record_of(b)->owner);
    EXPECT_EQ(KELVANE_RR_FIRST, record_of(b)->state);
    EXPECT_FALSE(was_freed(b));
}

TEST_F(CompleteTest, RetriesStepThroughPadsThenFailAndReport)
{
    bh.read_retry = true;
    ebmap[7].plane_pad_mask[1][0] = 0x0A; // pads 1 and 3
    kelvane_request *r = read(7, kPageBytes, 4096, 1);
    std::vector<int32_t> states, pads;
    std::vector<bool> requeued;
    // Five attempts are one more than needed: the loop is left at the fourth failure, when the
    // request is freed. The bound also ends the test if the retries never run out.
    for (int attempt = 0; attempt < 5; attempt++) {
        fail_read(r, 7, 1);
        complete({r});
        states.push_back(record_of(r)->state);
        pads.push_back(r->subst_pad[1]);
        requeued.push_back(requeued_first(r));
        if (was_freed(r))
            break;
    }
    // first retry as is, then pad 1, then pad 3, then no pad is left.
    EXPECT_EQ((std::vector<int32_t>{KELVANE_RR_FIRST, KELVANE_RR_PAD_SUBST, KELVANE_RR_PAD_SUBST, KELVANE_RR_FREE}),
              states);
    // -1 is the first retry, which reads without a substitution. The last entry is 3 again because
    // the final failure tries no new pad and leaves the old one in place.
    EXPECT_EQ((std::vector<int32_t>{-1, 1, 3, 3}), pads);
    EXPECT_TRUE(r->flags & KELVANE_RF_PADS_SUBSTITUTED);
    EXPECT_EQ((std::vector<bool>{true, true, true, false}), requeued);
    ASSERT_TRUE(was_freed(r));
    EXPECT_EQ(-1024, r->status);
    EXPECT_TRUE(logged("read failed (7:16384 - 4096). EB read count = 0."));
    // Four failed attempts count as one read error of bank 1, and the block is reported once.
    EXPECT_EQ(1u, eb_info[7].read_errors[1]);
    EXPECT_EQ((std::vector<std::pair<uint16_t, int>>{{7, 0}}), eb_events);
}

TEST_F(CompleteTest, SuccessfulSubstitutionIsRememberedAndRetiresThePad)
{
    bh.read_retry = true;
    ebmap[7].plane_pad_mask[1][0] = 0x0A;
    kelvane_request *r = read(7, kPageBytes, 4096, 1);
    fail_read(r, 7, 1);
    complete({r}); // first retry
    fail_read(r, 7, 1);
    complete({r}); // pad 1 substituted
    ASSERT_EQ(1, r->subst_pad[1]);
    r->status = 0;
    complete({r});
    ASSERT_TRUE(was_freed(r));
    EXPECT_EQ(1, bh.rr_default_level[1]);
    EXPECT_EQ(1u, eb_info[7].pad_subst[1]);
    // retire_on_psub: the pad's chip (bank 1, pad 1) is marked and the block reported.
    const uint32_t chip = 1 * 8 + 1;
    EXPECT_EQ(176, eb_info[7].chip_status[chip]);
    EXPECT_TRUE(eb_info[7].chip_marked[0] & (1u << chip));
    EXPECT_EQ(1, chip_marks[1][1]);
    EXPECT_EQ((std::vector<std::pair<uint16_t, int>>{{7, 0}}), eb_events) << "marked block: event hook";
    EXPECT_EQ(KELVANE_RR_FREE, record_of(r)->state);
}

TEST_F(CompleteTest, ReadsThatMustNotBeRetriedCompleteQuietly)
{
    kelvane_request *never = read(7, 0, 4096, 1);
    // The failure goes straight to the submitter with its -1024: the read is not queued again, no
    // line is logged and the block gets no event.
    never->flags |= KELVANE_RF_NEVER_RETRY;
    fail_read(never, 7, 1);
    complete({never});
    EXPECT_TRUE(was_freed(never));
    EXPECT_EQ(-1024, never->status);
    EXPECT_EQ(nullptr, never->queue);
    EXPECT_EQ(0, kvlx_atomic_read(&q.queued));
    EXPECT_FALSE(logged("read failed"));
    EXPECT_TRUE(eb_events.empty());
}

TEST_F(CompleteTest, LebMapReadThatFailsItsOwnCheckCompletesAsSuch)
{
    // The stub makes the map's own check fail. The read then ends with -1025 in place of -1024 and
    // is finished without a retry.
    media.ebmap_read_check = [](vortel_channel *, kelvane_request *) { return -1; };
    kelvane_request *r = read(2, 0, 4096, 0);
    r->flags |= KELVANE_RF_EBMAP_READ;
    fail_read(r, 2, 0);
    complete({r});
    EXPECT_TRUE(was_freed(r));
    EXPECT_EQ(-1025, r->status);
    EXPECT_EQ(nullptr, r->queue);
    EXPECT_EQ(0, kvlx_atomic_read(&q.queued));
}

TEST_F(CompleteTest, RetriedReadThatNoLongerValidatesFailsWithItsError)
{
    kelvane_request *r = read(7, kPageBytes, 4096, 1);
    fail_read(r, 7, 1);
    // The order matters: the read must be valid when it is made and the block retired before the
    // completion, where the retry validates it again.
    ebmap_status[7] = VLX_EBMAP_RETIRED; // the block went while the read was on the card
    complete({r});
    EXPECT_TRUE(logged("<3>vlxerr vxc7 Read request failed - LEB 7 not mapped\n"));
    EXPECT_EQ(0, kvlx_atomic_read(&q.queued)) << "not retried";
    EXPECT_EQ(-5, r->status) << "validation's error, not the read's";
    // The failure is not finished in the same pass. The request goes to the done queue with the
    // completion flag set, and the next poll frees it and gives up its retry record.
    EXPECT_EQ(&q.done, r->queue);
    EXPECT_EQ(1u, q.done.count);
    EXPECT_TRUE(kvlx_test_bit(VORTEL_CF_COMPLETION_PENDING, flags));
    poll();
    EXPECT_TRUE(was_freed(r));
    EXPECT_EQ(-5, r->status);
    EXPECT_EQ(KELVANE_RR_FREE, record_of(r)->state);
}

TEST_F(CompleteTest, EraseBlockEventsGoToTheLebMapOrTheClient)
{
    // Block 3 is marked as well, which shows that holding a copy of the LEB map counts before a
    // mark: the block is reported to the LEB map side and not to the client.
    ebmap_status[3] = VLX_EBMAP_COPY; // holds a copy of the LEB map
    eb_info[3].chip_marked[0] = 1;
    // Bit 2 of word 1 is chip 34, so the test for marks has to look past the first word of the
    // bitmap.
    eb_info[5].chip_marked[1] = 4; // marked
    eb_info[6].flags |= KELVANE_EB_REFRESH; // marked
    kelvane_request *r = make(KELVANE_REQ_ERASE);
    for (uint16_t eb : {3, 4, 5, 6, 4})
        kelvane_request_note_eb(&ch, r, eb);
    EXPECT_EQ(4u, r->eb_event_count) << "an erase block is listed once";
    complete({r});
    EXPECT_EQ((std::vector<std::pair<uint16_t, int>>{{3, 1}}), mel);
    EXPECT_EQ((std::vector<uint16_t>{4}), eb_notices);
    EXPECT_EQ((std::vector<std::pair<uint16_t, int>>{{5, 0}, {6, 0}}), eb_events);

    // Without client hooks the blocks are flagged instead.
    client.eb_notice = nullptr;
    client.eb_event = nullptr;
    kelvane_request *s = make(KELVANE_REQ_ERASE);
    for (uint16_t eb : {3, 4, 5})
        kelvane_request_note_eb(&ch, s, eb);
    complete({s});
    EXPECT_TRUE(eb_info[4].flags & KELVANE_EB_CLIENT_NOTICE);
    EXPECT_TRUE(eb_info[5].flags & KELVANE_EB_RETIRE_PENDING);
    // Block 3 still goes to the LEB map, which needs no client hook. This is its second report,
    // and no client flag is set on it.
    EXPECT_EQ(0u, eb_info[3].flags & (KELVANE_EB_CLIENT_NOTICE | KELVANE_EB_RETIRE_PENDING));
    EXPECT_EQ(2u, mel.size());
}

// A client unhooking (kelvane_client_calls_drain) waits for a hook the
// worker's reap is in for a request's completion, as for its own hooks: the
// client's record goes after the drain.
std::atomic<bool> g_in_hook{false}, g_release_hook{false}, g_drained{false}, g_drained_in_hook{false};

TEST_F(CompleteTest, UnhookingWaitsForACompletionHookTheReapIsIn)
{
    g_in_hook = g_release_hook = g_drained = g_drained_in_hook = false;
    client.eb_notice = [](vortel_channel *, uint16_t) {
        // The hook holds the reap inside itself until the test lets go, then notes whether the
        // drain had already returned.
        g_in_hook = true;
        while (!g_release_hook.load())
            std::this_thread::yield();
        g_drained_in_hook = g_drained.load();
    };
    kelvane_request *r = make(KELVANE_REQ_ERASE, 2, 0);
    kelvane_request_note_eb(&ch, r, 4); // unmarked: the notice hook
    r->flags |= KELVANE_RF_FAILED;
    r->status = -5;
    submit(r); // onto the direct completion list, for the reap
    std::thread worker([&] { poll(); });
    // The drain is started only once the worker is inside the hook; earlier there would be nothing
    // for it to wait for.
    ASSERT_TRUE(eventually([] { return g_in_hook.load(); }));
    std::atomic<bool> started{false};
    std::thread unhooking([&] {
        started = true;
        kelvane_client_calls_drain(&ch);
        g_drained = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    g_release_hook = true;
    worker.join();
    unhooking.join();
    EXPECT_FALSE(g_drained_in_hook) << "the drain returned while the hook ran";
    EXPECT_TRUE(was_freed(r));
}

TEST_F(CompleteTest, OrderedRingGivesBackOnlyWhatTheCardFinished)
{
    complete_at_once = false;
    kelvane_request *e1 = make(KELVANE_REQ_ERASE, 0, 0);
    kelvane_request *e2 = make(KELVANE_REQ_ERASE, 0, 1);
    submit(e1);
    submit(e2);
    issue();
    ASSERT_EQ(2u, kelvane_ordered_inflight(&ch));
    // Bank 1 and the packetizer finished, bank 0 not: neither completes,
    // because the ring completes in order.
    bh.hw_done[KELVANE_STREAM_BANK0 + 1] = bh.hw_issued[KELVANE_STREAM_BANK0 + 1];
    // Setting a stream's done count to its issued count means that the card has finished all it
    // was given there. e2 on bank 1 is finished at this point and still held back behind e1 on
    // bank 0.
    bh.hw_done[KELVANE_STREAM_PKT_CMD] = bh.hw_issued[KELVANE_STREAM_PKT_CMD];
    kvlx_set_bit(VORTEL_CF_COMPLETION_PENDING, flags);
    poll();
    EXPECT_EQ(0u, pool_free());
    bh.hw_done[KELVANE_STREAM_BANK0] = bh.hw_issued[KELVANE_STREAM_BANK0];
    kvlx_set_bit(VORTEL_CF_COMPLETION_PENDING, flags);
    poll();
    EXPECT_EQ((std::vector<kelvane_request *>{e1, e2}), freed());
    EXPECT_EQ(now(), bh.progress_stamp);
}

TEST_F(CompleteTest, InFlightLookupsFindTheRequestOfATag)
{
    complete_at_once = false;
    kelvane_request *r1 = read(1, 0, 4096, 0);
    kelvane_request *r2 = read(1, 4096, 4096, 1);
    submit(r1);
    submit(r2);
    issue();
    // The newer read is looked up first, so the search has to pass the older one and cannot simply
    // answer with the first request in flight.
    EXPECT_EQ(r2, kelvane_find_request_by_tag(&ch, r2->stream_seq[KELVANE_STREAM_READ_REPORT][1]));
    EXPECT_EQ(r1, kelvane_find_request_by_tag(&ch, r1->stream_seq[KELVANE_STREAM_READ_REPORT][1]));
    EXPECT_EQ(nullptr, kelvane_find_request_by_tag(&ch, 99));
    EXPECT_EQ(nullptr, kelvane_find_chunk_request(&ch, 5));
    EXPECT_TRUE(logged("<3>vlxerr vxc7: no request found for ECC chunk 5.\n"));
}

} // namespace

namespace {

class RetryRecordTest : public BackhalfTest {};

TEST_F(RetryRecordTest, ARequestOnlyParkedOnARecordLeavesItToItsOwner)
{
    kelvane_request *a = read(7, 0, 4096, 1);
    kelvane_request *b = read(7, 8192, 4096, 1);
    // Both requests name erase block 7, page 1, and so the same record. a becomes its owner and b
    // is parked.
    for (kelvane_request *r : {a, b}) {
        r->status = -1024;
        r->rr_eb = 7;
        r->rr_page = 1;
    }
    complete({a});
    complete({b});
    ASSERT_EQ(1u, q.psub.count);
    kelvane_rr_record *rec = &bh.rr[1 + 7 * 8];
    ASSERT_EQ(a, rec->owner);
    // b is failed off the parking list (a bad channel does that).
    vlx_list_del_init(&b->qlink);
    q.psub.count--;
    b->queue = nullptr;
    b->status = -5;
    // b names the record's erase block and page but does not own it, so the completion has to go
    // by the owner before it releases a record; otherwise a's retry would lose its own.
    complete({b});
    EXPECT_TRUE(was_freed(b));
    EXPECT_EQ(a, rec->owner) << "a still owns its record";
    EXPECT_EQ(KELVANE_RR_FIRST, rec->state);
}

} // namespace
