// Issue pass and I/O scheduler over a fake card.
#include "backhalf_fixture.h"

#include <atomic>
#include <thread>

namespace {

class IssueTest : public BackhalfTest {};

bool is_bank_request(const kelvane_request *r) { return r->queue_kind == 2; }

TEST_F(IssueTest, PickerTableFollowsTheModeOrder)
{
    // Rows: mode bits; each row lists the preferred candidate bits in order.
    struct row {
        uint32_t mode;
        uint32_t order[4];
    } rows[] = {
        {0x00, {0x8, 0x4, 0x2, 0x1}},
        {0x10, {0x4, 0x8, 0x1, 0x2}},
        {0x20, {0x2, 0x1, 0x8, 0x4}},
        {0x30, {0x1, 0x2, 0x4, 0x8}},
    };
    auto picker_of = [](uint32_t c) -> kelvane_picker_fn {
        switch (c) {
        case 0x1:
            return kelvane_pick_background_main;
        case 0x2:
            return kelvane_pick_background_bank;
        case 0x4:
            return kelvane_pick_main;
        default:
            return kelvane_pick_bank;
        }
    };
    for (const row &rw : rows) {
        for (uint32_t cands = 0; cands < 16; cands++) {
            kelvane_picker_fn want = kelvane_pick_none;
            for (uint32_t c : rw.order)
                if (cands & c) {
                    want = picker_of(c);
                    break;
                }
            EXPECT_EQ(want, kelvane_picker(rw.mode | cands)) << "S=0x" << std::hex << (rw.mode | cands);
            // Bits above the low six do not choose the picker.
            EXPECT_EQ(want, kelvane_picker(rw.mode | cands | 0x40));
        }
    }
}

TEST_F(IssueTest, PreferenceFlipsAfterMoreThanFiftyPicksInARow)
{
    kvlx_set_bit(VORTEL_CF_MAIN_PREFERENCE, flags);
    bh.last_bank = 0; // the bank search starts at bank 1
    for (int i = 0; i < 60; i++)
        submit(make(KELVANE_REQ_ERASE));
    for (int i = 0; i < 60; i++)
        submit(read(3, 0, 4096, 1));
    complete_at_once = false;
    issue();
    ASSERT_EQ(120u, packetized.size());
    std::string runs;
    bool bank = !is_bank_request(packetized[0]);
    int len = 0;
    for (kelvane_request *r : packetized) {
        if (is_bank_request(r) != bank) {
            if (len)
                runs += std::to_string(len) + (bank ? "B " : "M ");
            bank = is_bank_request(r);
            len = 0;
        }
        len++;
    }
    runs += std::to_string(len) + (bank ? "B" : "M");
    EXPECT_EQ("51M 51B 9M 9B", runs);
    EXPECT_EQ(0, kvlx_atomic_read(&q.queued));
    EXPECT_EQ(60u, kelvane_ordered_inflight(&ch));
    EXPECT_EQ(60u, kelvane_bank_inflight(&ch));
    EXPECT_EQ(60, kvlx_atomic_read(&q.bank_inflight[1]));
    // The doorbell is rung once per pass (nothing was written to the ring here).
    EXPECT_EQ(bh.cmd_producer, bh.cmd_doorbell) << "every word written was announced";
}

TEST_F(IssueTest, PositiveBackgroundCreditServesBackgroundFirst)
{
    background_rate = 500;
    kelvane_request *fg = make(KELVANE_REQ_ERASE);
    kelvane_request *bg = make(KELVANE_REQ_ERASE);
    bg->flags |= KELVANE_RF_BACKGROUND;
    submit(fg);
    submit(bg);
    issue();
    ASSERT_EQ(2u, packetized.size());
    EXPECT_EQ(bg, packetized[0]);
    EXPECT_EQ(fg, packetized[1]);
    // The credit hook hears of each pick, with whether more work waited.
    ASSERT_EQ(2u, credit_calls.size());
    EXPECT_EQ(bg, credit_calls[0].first);
    EXPECT_EQ(1, credit_calls[0].second); // background candidates were there
    EXPECT_EQ(fg, credit_calls[1].first);
    EXPECT_EQ(0, credit_calls[1].second); // none left

    // Without credit the same submission order issues the foreground
    // request first.
    packetized.clear();
    background_rate = 0;
    kelvane_request *fg2 = make(KELVANE_REQ_ERASE);
    kelvane_request *bg2 = make(KELVANE_REQ_ERASE);
    bg2->flags |= KELVANE_RF_BACKGROUND;
    submit(fg2);
    submit(bg2);
    issue();
    ASSERT_EQ(2u, packetized.size());
    EXPECT_EQ(fg2, packetized[0]);
}

TEST_F(IssueTest, NegativeCreditHoldsBackgroundWorkForAtMostFourPasses)
{
    background_rate = -500;
    complete_at_once = false;
    submit(make(KELVANE_REQ_ERASE)); // stays in flight
    issue();
    ASSERT_EQ(1u, packetized.size());
    kelvane_request *bg = make(KELVANE_REQ_ERASE);
    bg->flags |= KELVANE_RF_BACKGROUND;
    submit(bg);
    for (int pass = 0; pass < 4; pass++) {
        kvlx_set_bit(VORTEL_CF_ISSUE_PENDING, flags);
        issue();
        EXPECT_EQ(1u, packetized.size()) << "pass " << pass;
        EXPECT_EQ(1, q.kick) << "a held-back pass leaves the kick byte for the next completion";
        q.kick = 0;
    }
    issue();
    ASSERT_EQ(2u, packetized.size());
    EXPECT_EQ(bg, packetized[1]);
}

// The groomer's turn is kept by holding the other side back until a
// completion kicks the pass: never while write commands are out without
// their completion report, left to the next write's; the writes in flight
// cannot complete before that write goes, and nothing would kick the pass.
TEST_F(IssueTest, NoSideIsHeldBackWhileTheWritesOutWaitForTheNextWritesReport)
{
    struct Case {
        const char *name;
        int64_t rate;
        bool background; // the held side
    } cases[] = {
        {"a foreground write, the groomer owed more than 2000 with four in flight", 5000, false},
        {"a background write, the groomer in debt with one in flight", -500, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        background_rate = c.rate;
        complete_at_once = false;
        packetized.clear();
        for (int i = 0; i < (c.background ? 1 : 4); i++)
            submit(make(KELVANE_REQ_ERASE));
        issue();
        const size_t out = packetized.size();
        ASSERT_GT(out, 0u);
        kelvane_request *w = make(KELVANE_REQ_APPEND);
        if (c.background)
            w->flags |= KELVANE_RF_BACKGROUND;
        submit(w);
        bh.pkt.since_report = 0;
        issue();
        EXPECT_EQ(out, packetized.size()) << "held back while every write out reports";
        q.kick = 0;
        bh.pkt.since_report = 2;
        kvlx_set_bit(VORTEL_CF_ISSUE_PENDING, flags);
        issue();
        ASSERT_EQ(out + 1, packetized.size());
        EXPECT_EQ(w, packetized.back());
        bh.pkt.since_report = 0;
        finish_all();
        poll();
        EXPECT_EQ(0u, kelvane_ordered_inflight(&ch));
    }
}

TEST_F(IssueTest, NothingInFlightMeansNoThrottle)
{
    background_rate = -500;
    kelvane_request *bg = make(KELVANE_REQ_ERASE);
    bg->flags |= KELVANE_RF_BACKGROUND;
    submit(bg);
    issue();
    ASSERT_EQ(1u, packetized.size());
}

TEST_F(IssueTest, ShortBudgetWaitsAtTheHeadUntilACompletionKicksThePass)
{
    for (auto &a : res.available)
        a = 1000;
    res.available[KELVANE_RES_NAND_BUSY] = 1;
    complete_at_once = false;
    kelvane_request *x = read(2, 0, 4096, 0);
    x->budget[KELVANE_RES_NAND_BUSY] = 1;
    x->used[KELVANE_RES_NAND_BUSY] = 1;
    submit(x);
    issue();
    ASSERT_EQ(1u, packetized.size());
    EXPECT_EQ(0u, res.available[KELVANE_RES_NAND_BUSY]);

    kelvane_request *a = read(2, 4096, 4096, 0);
    kelvane_request *b = read(2, 8192, 4096, 0);
    a->budget[KELVANE_RES_NAND_BUSY] = 1;
    a->used[KELVANE_RES_NAND_BUSY] = 1;
    submit(a);
    submit(b);
    issue();
    EXPECT_EQ(1u, packetized.size()) << "b must not overtake a";
    EXPECT_EQ(a, vortel_queue_first(&q.fg.bank[0]));
    EXPECT_EQ(1, res.wait);
    EXPECT_EQ(1u, bh.resource_stalls);

    // x completes: its resources come back and the same poll issues a, then b.
    finish_all();
    poll();
    EXPECT_TRUE(was_freed(x));
    ASSERT_EQ(3u, packetized.size());
    EXPECT_EQ(a, packetized[1]);
    EXPECT_EQ(b, packetized[2]);
    EXPECT_EQ(0, res.wait);
}

// A submitter's issue pass looks at the resources while the worker's
// completion pass gives back the last of them: the request that was short
// is taken by that look or, the wait byte having been seen and cleared, by
// the next one. A return landing between the fold and the wait byte must
// not stay unfolded behind a byte nothing in flight would ever clear, where
// every queued request would wait for good. The completion starts a little later in
// each round, so that it lands on every step of the look.
TEST_F(IssueTest, AResourceGivenBackDuringTheLookIsNeverLeftBehindTheWaitByte)
{
    kelvane_request *x = make(KELVANE_REQ_ERASE); // in flight with the only NAND-busy unit
    kelvane_request *a = make(KELVANE_REQ_ERASE); // short of it
    x->flags |= KELVANE_RF_SUBMITTER_FREES;
    constexpr uint32_t kRounds = 20000;
    std::atomic<uint32_t> round{0}, returned{0};
    std::thread completer([&] {
        for (uint32_t i = 1; i <= kRounds; i++) {
            while (round.load() != i) {
            }
            std::atomic<uint32_t> spin{(i * 7919u) % 97};
            while (spin.load() > 0)
                spin.fetch_sub(1);
            vlx_list_node list;
            vlx_list_init(&list);
            vlx_list_add_tail(&x->qlink, &list);
            vortel_request_complete_list(&ch, &list, 1);
            returned.store(i);
        }
    });
    uint32_t short_at_first = 0, left_waiting = 0;
    for (uint32_t i = 1; i <= kRounds; i++) {
        for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++) {
            res.available[k] = 1000;
            res.returned[k] = 0;
            x->budget[k] = a->budget[k] = 0;
        }
        res.available[KELVANE_RES_NAND_BUSY] = 0;
        res.wait = 0;
        q.kick = 0;
        x->budget[KELVANE_RES_NAND_BUSY] = a->budget[KELVANE_RES_NAND_BUSY] = 1;
        x->issue_state = 2;
        x->member_count = 1;
        a->issue_state = 0;
        round.store(i);
        bool took = kelvane_take_resources(&bh, a);
        while (returned.load() != i) {
        }
        if (!took) {
            short_at_first++;
            took = kelvane_take_resources(&bh, a);
        }
        if (!took)
            left_waiting++;
    }
    completer.join();
    EXPECT_EQ(0u, left_waiting) << "of " << short_at_first << " rounds where the first look was short";
    EXPECT_EQ(0u, res.available[KELVANE_RES_NAND_BUSY]) << "the last round took the unit";
}

TEST_F(IssueTest, WhatThePacketizerDidNotUseGoesBackAtIssue)
{
    kelvane_request *r = make(KELVANE_REQ_ERASE);
    r->budget[KELVANE_RES_PKT_CMD] = 10;
    r->used[KELVANE_RES_PKT_CMD] = 3;
    complete_at_once = false;
    submit(r);
    issue();
    EXPECT_EQ(1000u - 3u, res.available[KELVANE_RES_PKT_CMD]);
    EXPECT_EQ(3u, r->budget[KELVANE_RES_PKT_CMD]) << "the used part is held until completion";
    EXPECT_EQ(2u, r->issue_state);
    EXPECT_TRUE(r->flags & KELVANE_RF_ISSUED);
    finish_all();
    poll();
    EXPECT_TRUE(was_freed(r));
    EXPECT_EQ(3u, res.returned[KELVANE_RES_PKT_CMD]) << "completion gives back what was used";
    EXPECT_EQ(997u, res.available[KELVANE_RES_PKT_CMD]);
}

TEST_F(IssueTest, FailedRequestsInTheMainQueueSkipTheCard)
{
    kelvane_request *bad = make(KELVANE_REQ_NOOP);
    bad->flags |= KELVANE_RF_FAILED;
    bad->status = -22;
    kelvane_request *good = make(KELVANE_REQ_ERASE);
    submit(bad);
    submit(good);
    issue();
    ASSERT_EQ(1u, packetized.size());
    EXPECT_EQ(good, packetized[0]);
    poll();
    EXPECT_TRUE(was_freed(bad));
    EXPECT_EQ(-22, bad->status);
}

TEST_F(IssueTest, MixedGroupKeepsTheGroupInProgressMarkUntilItsLastMember)
{
    kelvane_request *lead = make(KELVANE_REQ_APPEND);
    kelvane_request *mid = make(KELVANE_REQ_NOOP);
    kelvane_request *last = make(KELVANE_REQ_APPEND);
    group(lead, {mid, last});
    lead->flags |= KELVANE_RF_MIXED_GROUP;
    kelvane_request *bg = make(KELVANE_REQ_ERASE);
    bg->flags |= KELVANE_RF_BACKGROUND;
    background_rate = 0;
    submit(lead);
    submit(bg);
    // Watch the mark while members are issued.
    static std::vector<int> gip;
    gip.clear();
    ops.packetize = [](vortel_channel *c, kelvane_request *r) {
        gip.push_back(g_fx->q.group_in_progress);
        fake_packetize(c, r);
    };
    issue();
    ASSERT_EQ(4u, packetized.size());
    EXPECT_EQ(lead, packetized[0]);
    EXPECT_EQ(mid, packetized[1]);
    EXPECT_EQ(last, packetized[2]);
    EXPECT_EQ(bg, packetized[3]) << "background work waits while the group is being issued";
    EXPECT_EQ((std::vector<int>{1, 1, 0, 0}), gip);
    EXPECT_FALSE(kvlx_test_bit(VORTEL_CF_APPEND_GROUP, flags));
}

// The doorbell writes the card's register: hw_path_test rings it over a
// card model.

TEST_F(IssueTest, TryModeGivesWayWhenThePassRunsElsewhere)
{
    submit(make(KELVANE_REQ_ERASE));
    vortel_spin_lock_irqsave(&q.issue_lock);
    kelvane_issue_pass(&ch, 0, nullptr);
    vortel_spin_unlock_irqrestore(&q.issue_lock);
    EXPECT_TRUE(packetized.empty());
    EXPECT_EQ(1, kvlx_atomic_read(&q.queued));
    kelvane_worker_poll(&ch, 0);
    EXPECT_EQ(1u, packetized.size());
}

TEST_F(IssueTest, BadChannelFailsEverythingOnceTheCardStopped)
{
    complete_at_once = false;
    kelvane_request *inflight_main = make(KELVANE_REQ_ERASE);
    kelvane_request *inflight_bank = read(1, 0, 4096, 2);
    submit(inflight_main);
    submit(inflight_bank);
    issue();
    ASSERT_EQ(2u, packetized.size());
    kelvane_request *failed_inflight = make(KELVANE_REQ_PAGE_PROGRAM);
    submit(failed_inflight);
    issue();
    failed_inflight->flags |= KELVANE_RF_FAILED; // failed while in flight
    failed_inflight->status = -28;

    kelvane_request *queued_main = make(KELVANE_REQ_ERASE);
    kelvane_request *queued_bg = make(KELVANE_REQ_ERASE);
    queued_bg->flags |= KELVANE_RF_BACKGROUND;
    kelvane_request *queued_bank = read(1, 0, 4096, 3);
    kelvane_request *queued_zero = make(KELVANE_REQ_READ, 1);
    queued_zero->op = KELVANE_OP_ZEROS;
    kelvane_request *parked = read(4, 0, 4096, 0);
    kelvane_request *retry_wait = read(4, 0, 4096, 1);
    for (auto *r : {queued_main, queued_bg, queued_bank, queued_zero})
        fake_queue(r, false);
    parked->queue = &q.rbw;
    vlx_list_add_tail(&parked->qlink, &q.rbw.list);
    q.rbw.count++;
    kelvane_request *held = make(KELVANE_REQ_APPEND);
    kelvane_request *held_member = make(KELVANE_REQ_APPEND);
    group(held, {held_member});
    held->queue = &q.held;
    vlx_list_add_tail(&held->qlink, &q.held.list);
    q.held.count++;
    retry_wait->queue = &q.psub;
    vlx_list_add_tail(&retry_wait->qlink, &q.psub.list);
    q.psub.count++;

    state.state = VORTEL_CHANNEL_BAD;
    bh.queues_programmed = true;
    uint64_t t = poll();
    EXPECT_EQ(KELVANE_MAX_POLL_US, t);
    EXPECT_FALSE(bh.queues_programmed) << "the card's DMA was stopped";
    EXPECT_TRUE(logged("<6>vlxinf vxc7: failed 11 requests from bad state\n"));
    for (auto *r : {inflight_main, inflight_bank, queued_main, queued_bg, queued_bank, queued_zero, parked,
                    retry_wait, held, held_member}) {
        EXPECT_TRUE(was_freed(r)) << r;
        EXPECT_EQ(-5, r->status);
    }
    EXPECT_TRUE(was_freed(failed_inflight)) << "an already failed request still completes";
    EXPECT_EQ(-28, failed_inflight->status);
    EXPECT_EQ(0, kvlx_atomic_read(&q.queued));
    EXPECT_EQ(0u, kelvane_ordered_inflight(&ch));
    EXPECT_EQ(0u, kelvane_bank_inflight(&ch));
    EXPECT_EQ(0, kvlx_atomic_read(&q.bank_inflight[2]));
    EXPECT_EQ(packetized.size(), 3u) << "nothing reaches the card";
}

} // namespace

namespace {

class MergeTest : public BackhalfTest {
  protected:
    static constexpr uint32_t kMedia = 520; // media bytes per packet
    kelvane_request *packet_read(uint32_t offset, uint32_t packets, uint64_t header, uint32_t bank)
    {
        kelvane_request *r = read(5, offset, packets * 512, bank);
        r->op = KELVANE_OP_PACKETS;
        r->packet_count = packets;
        r->header_word = header;
        r->packet_format[12] = kMedia & 0xFF;
        r->packet_format[13] = kMedia >> 8;
        r->budget[KELVANE_RES_BANK_CMD + bank] = 2;
        r->budget[KELVANE_RES_DEPKT_CMD] = 4;
        r->budget[KELVANE_RES_DMA_READ] = 3;
        return r;
    }
};

TEST_F(MergeTest, ConsecutiveReadsOnTheNextBankBecomeOneChain)
{
    complete_at_once = false;
    bh.last_bank = kBanks - 1;
    // head ends exactly at the start of page 1 (bank 1); two reads continue it.
    kelvane_request *head = packet_read(kPageBytes - 4 * kMedia, 4, 100, 0);
    kelvane_request *m1 = packet_read(kPageBytes, 4, 104, 1);
    kelvane_request *m2 = packet_read(kPageBytes + 4 * kMedia, 2, 108, 1);
    kelvane_request *wrong_header = packet_read(kPageBytes + 6 * kMedia, 2, 999, 1);
    submit(head);
    submit(wrong_header); // ahead of m1 and m2 in bank 1's queue
    submit(m1);
    submit(m2);
    static uint32_t bank_cmds_at_issue[2], depkt_at_issue[2];
    ops.packetize = [](vortel_channel *c, kelvane_request *r) {
        size_t i = g_fx->packetized.size();
        if (i < 2) {
            bank_cmds_at_issue[i] = r->budget[KELVANE_RES_BANK_CMD + 0] + r->budget[KELVANE_RES_BANK_CMD + 1];
            depkt_at_issue[i] = r->budget[KELVANE_RES_DEPKT_CMD];
        }
        fake_packetize(c, r);
    };
    issue();
    EXPECT_EQ(m1, head->contig_next);
    EXPECT_EQ(m2, m1->contig_next);
    EXPECT_EQ(head, m1->contig_head);
    EXPECT_EQ(head, m2->contig_head);
    EXPECT_EQ(nullptr, m2->contig_next);
    EXPECT_EQ(nullptr, wrong_header->contig_head);
    EXPECT_EQ(2u, bh.merges);
    // The members' bank and depacketizer budgets moved to the head.
    EXPECT_EQ(6u, bank_cmds_at_issue[0]);
    EXPECT_EQ(12u, depkt_at_issue[0]);
    EXPECT_EQ(0u, bank_cmds_at_issue[1]);
    EXPECT_EQ(0u, depkt_at_issue[1]);
    ASSERT_GE(packetized.size(), 3u);
    EXPECT_EQ(head, packetized[0]);
    EXPECT_EQ(m1, packetized[1]);
    EXPECT_EQ(m2, packetized[2]);
    // Reaping waits for the DMA reads of the chain's last member.
    bh.hw_done[KELVANE_STREAM_DMA_READ] = m1->stream_seq[KELVANE_STREAM_DMA_READ][1];
    bh.hw_done[KELVANE_STREAM_READ_REPORT] = bh.hw_issued[KELVANE_STREAM_READ_REPORT];
    kvlx_set_bit(VORTEL_CF_COMPLETION_PENDING, flags);
    poll();
    EXPECT_FALSE(was_freed(head));
    finish_all();
    poll();
    EXPECT_TRUE(was_freed(head) && was_freed(m1) && was_freed(m2));
}

// As the packetizer moves a chain: its head writes the read descriptors of
// every member, each member's own, and gives each member the end of its
// descriptors; the members, issued after it, write nothing themselves.
TEST_F(MergeTest, AChainWaitsForTheDescriptorsTheHeadGaveItsLastMember)
{
    complete_at_once = false;
    bh.last_bank = kBanks - 1;
    kelvane_request *head = packet_read(kPageBytes - 4 * kMedia, 4, 100, 0);
    kelvane_request *m1 = packet_read(kPageBytes, 4, 104, 1);
    kelvane_request *m2 = packet_read(kPageBytes + 4 * kMedia, 2, 108, 1);
    submit(head);
    submit(m1);
    submit(m2);
    static uint32_t descriptors;
    descriptors = 0;
    ops.packetize = [](vortel_channel *, kelvane_request *r) {
        g_fx->packetized.push_back(r);
        if (r->contig_head != nullptr && r->contig_head != r)
            return;
        for (kelvane_request *m = r; m != nullptr; m = m->contig_next) {
            descriptors += 3;
            m->stream_seq[KELVANE_STREAM_DMA_READ][1] = descriptors;
        }
    };
    issue();
    ASSERT_EQ(m2, m1->contig_next);
    EXPECT_EQ(9u, m2->stream_seq[KELVANE_STREAM_DMA_READ][1]) << "the member's own issue kept the end its head gave it";
    // The card has done the head's and the first member's descriptors.
    bh.hw_done[KELVANE_STREAM_DMA_READ] = 6;
    kvlx_set_bit(VORTEL_CF_COMPLETION_PENDING, flags);
    poll();
    EXPECT_FALSE(was_freed(head) || was_freed(m1) || was_freed(m2)) << "the chain completed before its last data";
    bh.hw_done[KELVANE_STREAM_DMA_READ] = 9;
    kvlx_set_bit(VORTEL_CF_COMPLETION_PENDING, flags);
    poll();
    EXPECT_TRUE(was_freed(head) && was_freed(m1) && was_freed(m2));
}

TEST_F(MergeTest, ShortBudgetOfTheFirstCandidateHoldsTheHeadBack)
{
    complete_at_once = false;
    bh.last_bank = kBanks - 1;
    kelvane_request *head = packet_read(kPageBytes - 4 * kMedia, 4, 100, 0);
    kelvane_request *m1 = packet_read(kPageBytes, 4, 104, 1);
    res.available[KELVANE_RES_DMA_READ] = 5; // the head's 3 fit, not 3 more
    submit(head);
    submit(m1);
    issue();
    EXPECT_EQ(nullptr, head->contig_next);
    EXPECT_EQ(0u, bh.merges);
    EXPECT_EQ(0u, head->issue_state);
    EXPECT_EQ(head, vortel_queue_first(&q.fg.bank[0])) << "the head stays at the head of its queue";
    EXPECT_GE(bh.resource_stalls, 1u);
    EXPECT_EQ(3u, res.returned[KELVANE_RES_DMA_READ]);
}

TEST_F(MergeTest, ReadsThatMayNotMergeAreIssuedAlone)
{
    complete_at_once = false;
    bh.last_bank = kBanks - 1;
    kelvane_request *head = packet_read(kPageBytes - 4 * kMedia, 4, 100, 0);
    kelvane_request *m1 = packet_read(kPageBytes, 4, 104, 1);
    m1->flags |= KELVANE_RF_NO_READ_RETRY;
    submit(head);
    submit(m1);
    issue();
    EXPECT_EQ(nullptr, head->contig_next);
    EXPECT_EQ(2u, packetized.size());
}

} // namespace

namespace {

class HoldBackTest : public BackhalfTest {};

TEST_F(HoldBackTest, BusyBanksDelayTheWiderBankSearchFiveTimes)
{
    complete_at_once = false;
    bh.last_bank = 0; // the search starts at bank 1, whose queue is empty
    for (uint32_t b = 0; b < kBanks; b++)
        kvlx_atomic_set(&q.bank_inflight[b], 1);
    kelvane_request *r = read(3, 0, 4096, 2);
    submit(r);
    int held = 0;
    while (packetized.empty() && held < 10) {
        q.kick = 0;
        kvlx_set_bit(VORTEL_CF_ISSUE_PENDING, flags);
        issue();
        if (packetized.empty()) {
            held++;
            EXPECT_EQ(1, q.kick) << "a skipped search asks for another pass";
        }
    }
    EXPECT_EQ(5, held);
    EXPECT_EQ(r, packetized[0]);
}

TEST_F(HoldBackTest, PendingBackgroundWorkAlwaysSearchesEveryBank)
{
    complete_at_once = false;
    bh.last_bank = 0;
    for (uint32_t b = 0; b < kBanks; b++)
        kvlx_atomic_set(&q.bank_inflight[b], 1);
    kelvane_request *bg = make(KELVANE_REQ_ERASE);
    bg->flags |= KELVANE_RF_BACKGROUND;
    kelvane_request *r = read(3, 0, 4096, 2);
    submit(bg);
    submit(r);
    issue();
    ASSERT_FALSE(packetized.empty());
    EXPECT_EQ(r, packetized[0]);
}

TEST_F(HoldBackTest, IdleBanksAreSearchedAtOnce)
{
    bh.last_bank = 0;
    kelvane_request *r = read(3, 0, 4096, 2);
    submit(r);
    issue();
    ASSERT_EQ(1u, packetized.size());
}

} // namespace

namespace {

class RingTest : public BackhalfTest {};

TEST_F(RingTest, FullOrderedRingHoldsTheNextRequestUntilACompletion)
{
    complete_at_once = false;
    q.ordered.nslots = 4; // room for three in flight
    kelvane_request *r[5];
    for (auto &x : r) {
        x = make(KELVANE_REQ_ERASE);
        submit(x);
    }
    issue();
    EXPECT_EQ(3u, packetized.size());
    EXPECT_EQ(3u, kelvane_ordered_inflight(&ch));
    EXPECT_EQ(r[3], vortel_queue_first(&q.fg.main));
    EXPECT_EQ(1, res.wait);
    finish_all();
    poll();
    EXPECT_EQ(3u, pool_free());
    EXPECT_EQ(5u, packetized.size());
    EXPECT_EQ(2u, kelvane_ordered_inflight(&ch));
}

} // namespace
