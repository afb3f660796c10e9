// Submission, request groups, issue holds, synchronous operations and
// channel failure, run over the engine's issue pass and completion.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/vlx_chan_fail.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_flush.h"
#include "engine/vlx_request_build.h"
#include "request_fixture.h"

namespace {

std::vector<uint16_t> g_issued_ebs;
std::vector<uint64_t> g_issued_flags;
int g_hw_status;
bool g_defer;

int record_hw(vortel_channel *, kelvane_request *r)
{
    g_issued_ebs.push_back(r->addr_eb);
    g_issued_flags.push_back(r->flags);
    return g_defer ? HW_DEFER : g_hw_status;
}

struct callback_log {
    int calls = 0;
    int group_status = 0;
    std::vector<int> statuses;
    std::vector<int32_t> types;
};
callback_log g_cb;

int record_cb(kelvane_request *leader, vlx_list_node *)
{
    g_cb.group_status = leader->group_status;
    for (kelvane_request *m = leader; m != nullptr; m = vortel_group_next(leader, m)) {
        g_cb.statuses.push_back(m->status);
        g_cb.types.push_back(m->type);
    }
    // Counted last: a test that waits for the call then reads the rest,
    // which the worker has finished writing by then.
    __atomic_add_fetch(&g_cb.calls, 1, __ATOMIC_RELEASE);
    return 0;
}

class SubmitTest : public RequestTest {
  protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        g_issued_ebs.clear();
        g_issued_flags.clear();
        g_hw_status = 0;
        g_defer = false;
        g_cb = callback_log{};
        request_set_hw(record_hw);
    }

    // A one-page raw read at offset 0 of an erase block, its data mapped from
    // the given buffer.
    kelvane_request *raw_page_read(uint16_t eb, uint8_t *data)
    {
        kelvane_request *r = alloc();
        r->type = KELVANE_REQ_READ;
        r->op = KELVANE_OP_RAW;
        r->addr_eb = eb;
        r->addr_offset = 0;
        r->size = 4096;
        EXPECT_EQ(kvlx_sgl_map_bytes(r->sgl, data, 4096), 0);
        return r;
    }

    // Submits a raw page read of erase block 8 that reports to record_cb,
    // with the given flags added before submission.
    void submit_recorded_read(kelvane_request **out, uint64_t flags = 0)
    {
        kelvane_request *rd = raw_page_read(8, buffer(4096));
        ASSERT_FALSE(HasFailure());
        rd->callback = record_cb;
        rd->flags |= flags;
        ASSERT_EQ(vortel_request_submit(rd), 0);
        *out = rd;
    }

    // An erase group of n members on consecutive erase blocks.
    kelvane_request *erase_group(int n, uint16_t first_eb)
    {
        kelvane_request *leader = nullptr;
        for (int i = 0; i < n; i++) {
            kelvane_request *r = vortel_request_alloc_chained(ch, 0, &leader);
            EXPECT_NE(r, nullptr);
            r->type = KELVANE_REQ_ERASE;
            r->addr_eb = (uint16_t)(first_eb + i);
            r->addr_offset = 0;
        }
        return leader;
    }
    // Submits an erase group of three on erase blocks 20 to 22 that reports
    // to record_cb, and names its two members.
    void submit_recorded_group(kelvane_request **leader, kelvane_request **m1, kelvane_request **m2)
    {
        *leader = erase_group(3, 20);
        (*leader)->callback = record_cb;
        ASSERT_EQ(vortel_request_submit(*leader), 0);
        *m1 = vortel_group_next(*leader, *leader);
        *m2 = vortel_group_next(*leader, *m1);
    }
    // Parks a read taken off its queue on the read-before-write list, as the
    // issue pass does. With no page program outstanding, the next issue pass
    // releases it.
    void park(kelvane_request *r)
    {
        vortel_queue *rbw = &ch->queues.rbw;
        vlx_list_add_tail(&r->qlink, &rbw->list);
        r->queue = rbw;
        rbw->count++;
    }
    // Parks it behind a page program that was requested and has not
    // completed, which keeps it parked through the worker's issue passes
    // until program_completed().
    void park_behind_program(kelvane_request *r)
    {
        kelvane_backhalf &bh = card_.bh();
        vortel_spin_lock_irqsave(&bh.flush_lock);
        EXPECT_EQ(bh.flush_completed, bh.flush_reserved) << "no program outstanding before";
        kelvane_flush_record &rec = bh.flush[bh.flush_completed];
        rec.sequence = ++bh.flush_sequence;
        bh.flush_reserved = bh.flush_needed = bh.flush_requested = kelvane_flush_index(bh.flush_completed + 1);
        r->stream_seq[KELVANE_STREAM_FLUSH][1] = rec.sequence;
        vortel_spin_unlock_irqrestore(&bh.flush_lock);
        park(r);
    }
    void program_completed()
    {
        kelvane_backhalf &bh = card_.bh();
        vortel_spin_lock_irqsave(&bh.flush_lock);
        bh.flush_completed = bh.flush_reserved;
        vortel_spin_unlock_irqrestore(&bh.flush_lock);
    }
    std::vector<kelvane_request *> queue_order(vortel_queue *q)
    {
        std::vector<kelvane_request *> out;
        for (vlx_list_node *n = q->list.next; n != &q->list; n = n->next)
            out.push_back(kelvane_request_from_qlink(n));
        return out;
    }
    // Requests taken from the pool, once the card and the worker are done
    // (at once while the issue pass is paused).
    uint32_t in_use()
    {
        if (!paused()) {
            EXPECT_TRUE(settle());
        }
        return (uint32_t)pool_size() - ch->pool.free_count;
    }
};

TEST_F(SubmitTest, GroupCompletesOnceAndReturnsEveryRequest)
{
    kelvane_request *leader = erase_group(3, 10);
    leader->callback = record_cb;
    EXPECT_EQ(vortel_request_submit(leader), 0);
    ASSERT_TRUE(settle()) << "the card and the worker finished";
    EXPECT_EQ(g_issued_ebs, (std::vector<uint16_t>{10, 11, 12}));
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(g_cb.statuses, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(in_use(), 0u);
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 0);
    EXPECT_EQ(ch->queues.submissions[KELVANE_REQ_ERASE], 1u);
    // Marks set at preparation.
    EXPECT_NE(g_issued_flags[0] & KELVANE_RF_LEADER, 0u);
    EXPECT_EQ(g_issued_flags[1] & KELVANE_RF_LEADER, 0u);
    EXPECT_NE(g_issued_flags[2] & KELVANE_RF_TAIL, 0u);
    EXPECT_EQ(g_issued_flags[1] & KELVANE_RF_TAIL, 0u);
    // Every resource taken was given back.
    for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
        EXPECT_EQ(ch->res.available[k] + ch->res.returned[k], ch->res.limit[k]) << k;
}

TEST_F(SubmitTest, MiddleMemberFailureTurnsTheGroupIntoFailedNoops)
{
    kelvane_request *leader = erase_group(3, 10);
    leader->callback = record_cb;
    vlx_ebmap_set_status(ch, 11, VLX_EBMAP_RETIRED);
    EXPECT_EQ(vortel_request_submit(leader), -22);
    ASSERT_TRUE(settle()) << "the card and the worker finished";
    EXPECT_TRUE(g_issued_ebs.empty()) << "a failed group reaches no hardware";
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(g_cb.group_status, -22);
    EXPECT_EQ(g_cb.statuses, (std::vector<int>{-22, -22, -22}));
    EXPECT_EQ(g_cb.types, (std::vector<int32_t>{KELVANE_REQ_NOOP, KELVANE_REQ_NOOP, KELVANE_REQ_NOOP}));
    EXPECT_TRUE(logged("<3>vlxerr vxc7: attempt to erase unmapped LEB 11\n"));
    EXPECT_TRUE(logged("<3>vlxerr vxc7: request erase "));
    // Members other than the leader are dumped as related.
    EXPECT_EQ(log_count("<6>vlxinf related: noop request "), 2u);
    EXPECT_EQ(in_use(), 0u);
}

TEST_F(SubmitTest, SubordinateWithOwnCallbackFailsTheGroup)
{
    kelvane_request *leader = erase_group(2, 3);
    leader->callback = record_cb;
    vortel_group_next(leader, leader)->callback = record_cb;
    EXPECT_EQ(vortel_request_submit(leader), -22);
    ASSERT_TRUE(settle()) << "the card and the worker finished";
    EXPECT_TRUE(logged("<3>vlxerr vxc7: subordinate request should not have callback function\n"));
    EXPECT_TRUE(g_issued_ebs.empty());
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(log_count("<6>vlxinf related: noop request "), 1u);
}

TEST_F(SubmitTest, MixedTypesAreRefusedUnlessAllowed)
{
    struct {
        int32_t leader_type, member_type;
        uint64_t leader_flags;
        int expect;
    } cases[] = {
        {KELVANE_REQ_NOOP, KELVANE_REQ_BARRIER, 0, -22},
        {KELVANE_REQ_NOOP, KELVANE_REQ_APPEND, 0, -22},
        {KELVANE_REQ_NOOP, KELVANE_REQ_APPEND, KELVANE_RF_MIXED_GROUP, -28}, // allowed; the append has no append point
        {KELVANE_REQ_BARRIER, KELVANE_REQ_NOOP, 0, 0},                      // leader neither append nor noop
    };
    for (auto &c : cases) {
        kelvane_request *leader = nullptr;
        kelvane_request *a = vortel_request_alloc_chained(ch, 0, &leader);
        kelvane_request *b = vortel_request_alloc_chained(ch, 0, &leader);
        a->type = c.leader_type;
        a->flags |= c.leader_flags;
        b->type = c.member_type;
        if (b->type == KELVANE_REQ_APPEND) {
            b->op = KELVANE_OP_ZEROS;
            b->size = 512;
        }
        EXPECT_EQ(vortel_request_submit(leader), c.expect) << c.leader_type << "/" << c.member_type;
    }
    EXPECT_EQ(in_use(), 0u);
}

TEST_F(SubmitTest, OverBudgetRequestIsRefusedWithBothDumps)
{
    ch->res.limit[KELVANE_RES_BANK_PARAM + 3] = 2; // an erase asks 3 of every bank's parameters
    kelvane_request *r = alloc();
    r->type = KELVANE_REQ_ERASE;
    r->addr_eb = 4;
    r->addr_offset = 0;
    r->callback = record_cb;
    EXPECT_EQ(vortel_request_submit(r), -22);
    ASSERT_TRUE(settle()) << "the card and the worker finished";
    EXPECT_TRUE(logged("<3>vlxerr kelvane: too many (3) bank NAND param resources requested (2 max)\n"));
    EXPECT_EQ(log_count("<6>vlxinf req: "), 30u);
    EXPECT_EQ(log_count("<6>vlxinf chan: "), 30u);
    EXPECT_TRUE(logged("<6>vlxinf chan: 2 bank NAND param\n"));
    EXPECT_TRUE(logged("<6>vlxinf req: 2 bank NAND command\n"));
    EXPECT_TRUE(logged("request erase "));
    EXPECT_TRUE(logged(" failed (takes too many resources)\n"));
    EXPECT_TRUE(g_issued_ebs.empty());
    EXPECT_EQ(g_cb.statuses, (std::vector<int>{-22}));
}

TEST_F(SubmitTest, BadTypeAndStoppedChannel)
{
    kelvane_request *r = alloc();
    r->type = 10;
    EXPECT_EQ(vortel_request_submit(r), -22);
    ASSERT_TRUE(settle()) << "the card and the worker finished";
    EXPECT_TRUE(logged("<3>vlxerr vxc7: request failed bad type 10\n"));
    r = alloc();
    r->type = KELVANE_REQ_UNINITIALIZED;
    EXPECT_EQ(vortel_request_submit(r), -22);
    ASSERT_TRUE(settle()) << "the card and the worker finished";
    EXPECT_TRUE(logged("<3>vlxerr vxc7: request failed bad type -1\n"));

    kvlx_set_bit(VORTEL_CF_STOP, &ch->flags);
    r = alloc();
    r->type = KELVANE_REQ_BARRIER;
    r->callback = record_cb;
    EXPECT_EQ(vortel_request_submit(r), -5);
    // The worker clears its pending-completion bit before it completes what
    // it took: wait for the completion itself.
    EXPECT_TRUE(eventually([] { return KVLX_LOAD_ACQUIRE(&g_cb.calls) == 1; }));
    ASSERT_TRUE(settle()) << "the card and the worker finished";
    EXPECT_EQ(g_cb.statuses, (std::vector<int>{-5}));
    EXPECT_TRUE(g_issued_ebs.empty());
    EXPECT_EQ(in_use(), 0u);
}

// Once the stopping worker has ended, nobody issues or reaps for the
// channel: what it refuses then completes on the submitter's thread, before
// the submit returns, instead of waiting on a queue for good (a synchronous
// caller never woke).
TEST_F(SubmitTest, AStoppedChannelWhoseWorkerEndedCompletesWhatItRefusesAtOnce)
{
    kvlx_set_bit(VORTEL_CF_STOP, &ch->flags);
    kelvane_worker_wake(ch);
    ASSERT_TRUE(eventually([&] { return kvlx_test_bit(VORTEL_CF_WORKER_STOPPED, &ch->flags) != 0; }));
    EXPECT_EQ(kelvane_erase_sync(ch, 5, nullptr, 0), -5);
    kelvane_request *leader = erase_group(3, 10);
    leader->callback = record_cb;
    EXPECT_EQ(vortel_request_submit(leader), -5);
    EXPECT_EQ(KVLX_LOAD_ACQUIRE(&g_cb.calls), 1) << "completed before the submit returned";
    EXPECT_EQ(g_cb.statuses, (std::vector<int>{-5, -5, -5}));
    EXPECT_TRUE(g_issued_ebs.empty());
    EXPECT_TRUE(vlx_list_empty(&ch->queues.fg.main.list)) << "nothing left on an issue queue";
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 0);
    EXPECT_EQ((uint32_t)pool_size() - ch->pool.free_count, 0u);
}

TEST_F(SubmitTest, IssueHoldParksEnqueuedGroupsUntilTheLastRelease)
{
    kelvane_issue_hold(ch);
    kelvane_issue_hold(ch);
    for (uint16_t eb : {7, 5, 9}) {
        kelvane_request *r = alloc();
        r->type = KELVANE_REQ_ERASE;
        r->addr_eb = eb;
        vortel_request_enqueue(r);
    }
    kelvane_request *group = erase_group(2, 20);
    vortel_request_enqueue(group);
    EXPECT_EQ(ch->queues.held.count, 4u);
    issue_now();
    EXPECT_TRUE(g_issued_ebs.empty());
    kelvane_issue_release(ch);
    ASSERT_TRUE(settle()) << "the card and the worker finished";
    issue_now();
    EXPECT_TRUE(g_issued_ebs.empty()) << "one hold is still taken";
    kelvane_issue_release(ch);
    ASSERT_TRUE(settle()) << "the card and the worker finished";
    EXPECT_EQ(g_issued_ebs, (std::vector<uint16_t>{7, 5, 9, 20, 21}));
    EXPECT_EQ(ch->queues.held.count, 0u);
    EXPECT_EQ(in_use(), 0u);
    // Releasing with no hold taken changes nothing.
    kelvane_issue_release(ch);
    ASSERT_TRUE(settle()) << "the card and the worker finished";
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.issue_holds), 0);
}

TEST_F(SubmitTest, HeadInsertionKeepsAnAtomicGroupTogether)
{
    pause_issue(true);
    kelvane_request *tail = alloc();
    tail->type = KELVANE_REQ_ERASE;
    tail->addr_eb = 1;
    vortel_request_submit(tail);
    kelvane_request *group = erase_group(3, 30);
    group->flags |= KELVANE_RF_QUEUE_HEAD;
    vortel_request_submit(group);
    std::vector<kelvane_request *> members = {group, vortel_group_next(group, group)};
    members.push_back(vortel_group_next(group, members[1]));
    ASSERT_EQ(queue_order(&ch->queues.fg.main), (std::vector<kelvane_request *>{members[0], members[1], members[2], tail}));

    // While the group is being issued a head request goes after its last member.
    ch->queues.group_in_progress = 1;
    kelvane_request *urgent = alloc();
    urgent->type = KELVANE_REQ_ERASE;
    urgent->addr_eb = 2;
    urgent->flags |= KELVANE_RF_QUEUE_HEAD;
    vortel_request_submit(urgent);
    EXPECT_EQ(queue_order(&ch->queues.fg.main),
              (std::vector<kelvane_request *>{members[0], members[1], members[2], urgent, tail}));
    // Without the mark it goes first.
    ch->queues.group_in_progress = 0;
    kelvane_request *first = alloc();
    first->type = KELVANE_REQ_ERASE;
    first->addr_eb = 3;
    first->flags |= KELVANE_RF_QUEUE_HEAD;
    vortel_request_submit(first);
    EXPECT_EQ(queue_order(&ch->queues.fg.main).front(), first);
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 6);
    for (kelvane_request *q : queue_order(&ch->queues.fg.main))
        EXPECT_NE(q->flags & KELVANE_RF_QUEUED, 0u);
    EXPECT_TRUE(kvlx_test_bit(VORTEL_CF_ISSUE_PENDING, &ch->flags));
    pause_issue(false);
    issue_now();
    EXPECT_EQ(g_issued_ebs, (std::vector<uint16_t>{3, 30, 31, 32, 2, 1}));
    EXPECT_EQ(in_use(), 0u);
}

TEST_F(SubmitTest, EachKindGoesToItsQueue)
{
    pause_issue(true);
    uint8_t *buf = buffer(3 * 4096);
    auto read = [&](uint16_t eb, uint32_t offset, uint32_t op, uint64_t flags, int slot) {
        kelvane_request *r = alloc();
        r->type = KELVANE_REQ_READ;
        r->op = op;
        r->addr_eb = eb;
        r->addr_offset = offset;
        r->size = 4096;
        r->flags |= flags;
        EXPECT_EQ(kvlx_sgl_map_bytes(r->sgl, buf + slot * 4096, 4096), 0);
        return r;
    };
    kelvane_request *bg_read = read(40, kPageBytes, KELVANE_OP_RAW, KELVANE_RF_BACKGROUND, 0); // bank 1
    kelvane_request *zero = read(41, 0, KELVANE_OP_ZEROS, 0, 1);
    kelvane_request *fg_read = read(42, 0, KELVANE_OP_RAW, KELVANE_RF_LATENCY, 2);
    kelvane_request *bg_erase = alloc();
    bg_erase->type = KELVANE_REQ_ERASE;
    bg_erase->addr_eb = 43;
    bg_erase->flags |= KELVANE_RF_BACKGROUND;
    kelvane_request *fg_erase = alloc();
    fg_erase->type = KELVANE_REQ_ERASE;
    fg_erase->addr_eb = 44;
    vmk_sim_clock_advance_ms(20);
    uint64_t now = vortel_getmicrotime();
    ASSERT_GT(now, 0u);
    fg_erase->submit_time = 7; // already stamped: kept
    for (kelvane_request *r : {bg_read, zero, fg_read, bg_erase, fg_erase})
        EXPECT_EQ(vortel_request_submit(r), 0);
    EXPECT_EQ(queue_order(&ch->queues.bg.bank[1]), (std::vector<kelvane_request *>{bg_read}));
    EXPECT_EQ(queue_order(&ch->queues.zero), (std::vector<kelvane_request *>{zero}));
    EXPECT_EQ(queue_order(&ch->queues.fg.bank[0]), (std::vector<kelvane_request *>{fg_read}));
    EXPECT_EQ(queue_order(&ch->queues.bg.main), (std::vector<kelvane_request *>{bg_erase}));
    EXPECT_EQ(queue_order(&ch->queues.fg.main), (std::vector<kelvane_request *>{fg_erase}));
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 5);
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.latency_queued), 1);
    EXPECT_EQ(ch->queues.submissions[KELVANE_REQ_READ], 3u);
    EXPECT_LT(bg_read->sequence, zero->sequence);
    EXPECT_LT(bg_erase->sequence, fg_erase->sequence);
    EXPECT_EQ(bg_read->submit_time, now);
    EXPECT_EQ(fg_erase->submit_time, 7u);
    // Background bank reads are looked at only with a background credit; a
    // negative one puts them behind every foreground candidate. The zero-read
    // queue and the foreground bank queue come first, then the main queues,
    // the background main request first for its older sequence.
    static vlx_channel_client_ops client{};
    client.background_rate = [](void *) -> int64_t { return -1; };
    KVLX_STORE_RELEASE(&ch->client_ops, (const vlx_channel_client_ops *)&client);
    pause_issue(false);
    issue_now();
    EXPECT_EQ(g_issued_ebs, (std::vector<uint16_t>{41, 42, 43, 44, 40}));
    EXPECT_EQ(in_use(), 0u);
}

TEST_F(SubmitTest, FailedBankMemberGoesStraightToCompletion)
{
    pause_issue(true);
    uint8_t *buf = buffer(3 * 4096);
    kelvane_request *leader = nullptr;
    for (int i = 0; i < 3; i++) {
        kelvane_request *r = vortel_request_alloc_chained(ch, 0, &leader);
        r->type = KELVANE_REQ_READ;
        r->op = KELVANE_OP_RAW;
        r->addr_eb = 6;
        r->addr_offset = (uint32_t)i * kPageBytes; // page slots 0, 1, 2: banks 0, 1, 0
        r->size = kPageBytes;
        ASSERT_EQ(vortel_sgl_map_buffer(ch, &r->sgl, buf + i * 4096, 4096), 0);
    }
    leader->callback = record_cb;
    kelvane_request *middle = vortel_group_next(leader, leader);
    std::vector<kvlx_sgl *> lists;
    for (kelvane_request *m = leader; m != nullptr; m = vortel_group_next(leader, m))
        lists.push_back(m->sgl);
    middle->flags |= KELVANE_RF_FAILED;
    middle->status = -5;
    EXPECT_EQ(vortel_request_submit(leader), 0);
    EXPECT_EQ(ch->queues.fg.bank[0].count, 2u);
    EXPECT_EQ(ch->queues.fg.bank[1].count, 0u);
    // The failed member waits on the direct completion list, which the
    // worker reaps (an awake worker may first wait for the issue lock).
    vortel_spin_lock_irqsave(&ch->queues.orq_lock);
    const vortel_queue *middle_queue = middle->queue;
    vortel_spin_unlock_irqrestore(&ch->queues.orq_lock);
    EXPECT_TRUE(middle_queue == &ch->queues.done || middle_queue == nullptr);
    EXPECT_EQ(0u, KVLX_LOAD(&leader->flags) & KELVANE_RF_COMPLETED) << "only the failed member";
    EXPECT_EQ(KVLX_LOAD(&g_cb.calls), 0);
    pause_issue(false);
    EXPECT_TRUE(eventually([&] { return (KVLX_LOAD(&middle->flags) & KELVANE_RF_COMPLETED) != 0; }))
        << "the failed member went to completion";
    issue_now();
    EXPECT_EQ(g_issued_ebs.size(), 2u) << "the failed member reached no hardware";
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(g_cb.group_status, -5);
    EXPECT_EQ(in_use(), 0u);
    for (kvlx_sgl *l : lists)
        kvlx_sgl_destroy(l);
}

TEST_F(SubmitTest, RequeuePutsABankRequestAtTheHead)
{
    pause_issue(true);
    uint8_t *buf = buffer(2 * 4096);
    kelvane_request *a = raw_page_read(8, buf), *b = raw_page_read(8, buf + 4096);
    ASSERT_FALSE(HasFailure());
    vortel_request_submit(a);
    ASSERT_EQ(ch->queues.fg.bank[0].count, 1u);
    b->leader = b;
    b->queue_kind = 2;
    b->bank = 0;
    vortel_request_requeue(ch, b);
    EXPECT_EQ(queue_order(&ch->queues.fg.bank[0]), (std::vector<kelvane_request *>{b, a}));
    EXPECT_GT(b->sequence, a->sequence);
    // Failing a queued request takes it off its queue onto the direct
    // completion list, which the worker reaps (it may already be awake, so
    // the list itself is not looked at): b completes once with -5. The
    // test keeps b to look at it afterwards.
    b->callback = record_cb;
    b->flags |= KELVANE_RF_SUBMITTER_FREES;
    vortel_request_fail_to_completion(ch, b);
    EXPECT_EQ(queue_order(&ch->queues.fg.bank[0]), (std::vector<kelvane_request *>{a}));
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 1);
    EXPECT_NE(KVLX_LOAD(&b->flags) & KELVANE_RF_FAILED, 0u); // the awake worker may mark it meanwhile
    vortel_request_fail_to_completion(ch, b); // already failed: nothing more
    // An awake worker waits for the issue lock before it reaps again.
    pause_issue(false);
    EXPECT_TRUE(eventually([] { return KVLX_LOAD_ACQUIRE(&g_cb.calls) == 1; }));
    EXPECT_EQ(g_cb.statuses, (std::vector<int>{-5}));
    issue_now();
    EXPECT_EQ(ch->queues.done.count, 0u);
    EXPECT_EQ(KVLX_LOAD_ACQUIRE(&g_cb.calls), 1) << "completed once";
    vortel_request_free(b);
    EXPECT_EQ(in_use(), 0u);
}

// Takes a queued request off its queue the way the issue pass picks it.
void take_off_queue(vortel_channel *ch, kelvane_request *r)
{
    vlx_list_del_init(&r->qlink);
    r->queue->count--;
    r->queue = nullptr;
    kvlx_atomic_sub(1, &ch->queues.queued);
}

size_t walk_length(const vortel_queue *q)
{
    size_t n = 0;
    for (const vlx_list_node *p = q->list.next; p != &q->list && n < 1000; p = p->next)
        n++;
    return n;
}

TEST_F(SubmitTest, RequeueOfAGroupMemberPutsBackThatMemberAlone)
{
    pause_issue(true);
    kelvane_request *leader = nullptr, *m1 = nullptr, *m2 = nullptr;
    ASSERT_NO_FATAL_FAILURE(submit_recorded_group(&leader, &m1, &m2));
    vortel_queue *main = &ch->queues.fg.main;
    ASSERT_EQ(queue_order(main), (std::vector<kelvane_request *>{leader, m1, m2}));
    take_off_queue(ch, m1);
    vortel_request_requeue(ch, m1);
    EXPECT_EQ(main->count, 3u);
    EXPECT_EQ(walk_length(main), 3u);
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 3);
    EXPECT_EQ(queue_order(main), (std::vector<kelvane_request *>{leader, m2, m1}));
    EXPECT_EQ(m1->queue, main);
    EXPECT_EQ(ch->queues.submissions[KELVANE_REQ_ERASE], 1u) << "a requeue is no new submission";

    // The leader goes back alone too while its members are still queued.
    take_off_queue(ch, leader);
    vortel_request_requeue(ch, leader);
    EXPECT_EQ(main->count, 3u);
    EXPECT_EQ(walk_length(main), 3u);
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 3);
    EXPECT_EQ(queue_order(main), (std::vector<kelvane_request *>{m2, m1, leader}));

    pause_issue(false);
    issue_now();
    EXPECT_EQ(g_issued_ebs.size(), 3u);
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 0);
    EXPECT_EQ(in_use(), 0u);
}

TEST_F(SubmitTest, RequeueOfALeaderTakesAlongItsMembersThatAreOnNoQueue)
{
    pause_issue(true);
    kelvane_request *leader = nullptr, *m1 = nullptr, *m2 = nullptr;
    ASSERT_NO_FATAL_FAILURE(submit_recorded_group(&leader, &m1, &m2));
    vortel_queue *main = &ch->queues.fg.main;
    take_off_queue(ch, leader);
    take_off_queue(ch, m2);
    vortel_request_requeue(ch, leader);
    EXPECT_EQ(main->count, 3u);
    EXPECT_EQ(walk_length(main), 3u);
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 3);
    EXPECT_EQ(queue_order(main), (std::vector<kelvane_request *>{m1, leader, m2}));
    pause_issue(false);
    issue_now();
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(in_use(), 0u);
}

TEST_F(SubmitTest, RequeueOfFailedRequests)
{
    pause_issue(true);
    // A failed bank request goes to the direct completion list, uncounted.
    kelvane_request *rd = nullptr;
    ASSERT_NO_FATAL_FAILURE(submit_recorded_read(&rd));
    take_off_queue(ch, rd);
    rd->flags |= KELVANE_RF_FAILED;
    rd->status = -22;
    vortel_request_requeue(ch, rd);
    {
        // The worker may be awake (the paused submission woke it) and reap
        // the direct completion list at any moment: look under the lock it
        // reaps under. Either the request waits there, marked for the
        // worker, or the worker has taken it off already; the statuses
        // below show it completed.
        vortel_spin_lock_irqsave(&ch->queues.orq_lock);
        const bool on_done = rd->queue == &ch->queues.done && ch->queues.done.count == 1;
        const bool reaped = rd->queue == nullptr && ch->queues.done.count == 0;
        vortel_spin_unlock_irqrestore(&ch->queues.orq_lock);
        EXPECT_TRUE(on_done || reaped);
    }
    EXPECT_EQ(ch->queues.fg.bank[0].count, 0u);
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 0);

    // A failed request of queue kind 0 (a released read that failed before
    // validation chose its queue) goes to its main queue and is counted once.
    kelvane_request *e = alloc();
    e->type = KELVANE_REQ_ERASE;
    e->addr_eb = 9;
    e->callback = record_cb;
    ASSERT_EQ(vortel_request_submit(e), 0);
    take_off_queue(ch, e);
    e->flags |= KELVANE_RF_FAILED;
    e->status = -5;
    vortel_request_requeue(ch, e);
    EXPECT_EQ(queue_order(&ch->queues.fg.main), (std::vector<kelvane_request *>{e}));
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 1);

    pause_issue(false);
    issue_now();
    EXPECT_EQ(g_cb.statuses, (std::vector<int>{-22, -5}));
    EXPECT_TRUE(g_issued_ebs.empty()) << "failed requests reach no hardware";
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 0);
    EXPECT_EQ(in_use(), 0u);
}

// A read parked for read-before-write has already left the queued count;
// failing it must not count it out a second time.
TEST_F(SubmitTest, FailingAParkedReadLeavesTheQueuedCountAlone)
{
    pause_issue(true);
    kelvane_request *rd = nullptr;
    ASSERT_NO_FATAL_FAILURE(submit_recorded_read(&rd));
    ASSERT_EQ(kvlx_atomic_read(&ch->queues.queued), 1);
    take_off_queue(ch, rd);
    // Parked behind a program still outstanding, so that the worker's issue
    // pass (the submission left one due) leaves it parked: released, it
    // would go to the card instead of being failed.
    park_behind_program(rd);
    vortel_queue *rbw = &ch->queues.rbw;
    pause_issue(false); // the read-before-write list is kept under the issue lock, which failing takes
    vortel_request_fail_to_completion(ch, rd);
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 0);
    EXPECT_EQ(rbw->count, 0u);
    EXPECT_TRUE(vlx_list_empty(&rbw->list));
    // The worker, woken by the failure, completes it from the direct
    // completion list.
    EXPECT_TRUE(eventually([] { return KVLX_LOAD_ACQUIRE(&g_cb.calls) == 1; }));
    program_completed();
    issue_now();
    EXPECT_EQ(g_cb.statuses, (std::vector<int>{-5}));
    EXPECT_EQ(ch->queues.done.count, 0u);
    EXPECT_EQ(kvlx_atomic_read(&ch->queues.queued), 0);
    EXPECT_EQ(in_use(), 0u);
}

// A request the card holds is the completion path's: failing it then
// leaves it there, and it completes once, with what the card reports.
TEST_F(SubmitTest, FailingARequestOnTheCardLeavesItToTheCard)
{
    g_defer = true;
    kelvane_request *rd = nullptr;
    // Kept to look at after it completes.
    ASSERT_NO_FATAL_FAILURE(submit_recorded_read(&rd, KELVANE_RF_SUBMITTER_FREES));
    // Issued once the worker's pass has put it in flight and let the issue
    // lock go.
    ASSERT_TRUE(eventually([&] {
        if (!vortel_spin_trylock_irqsave(&ch->queues.issue_lock))
            return false;
        const bool issued = inflight() == 1;
        vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
        return issued;
    }));
    vortel_request_fail_to_completion(ch, rd);
    EXPECT_EQ(rd->flags & KELVANE_RF_FAILED, 0u);
    EXPECT_EQ(ch->queues.done.count, 0u) << "not linked for the worker as well";
    EXPECT_EQ(complete_inflight(-61), 1u);
    EXPECT_EQ(KVLX_LOAD_ACQUIRE(&g_cb.calls), 1);
    EXPECT_EQ(g_cb.statuses, (std::vector<int>{-61}));
    EXPECT_EQ(g_issued_ebs, (std::vector<uint16_t>{8}));
    vortel_request_free(rd);
    EXPECT_EQ(in_use(), 0u);
}

TEST_F(SubmitTest, SynchronousOperationsFillTheirRequests)
{
    request_set_hw([](vortel_channel *, kelvane_request *r) {
        r->completion[0] = 0xA5;
        r->reported_offset = r->addr_offset;
        r->reported_eb = r->addr_eb;
        r->reported_gen = r->addr_gen;
        g_issued_flags.push_back(r->flags);
        g_issued_ebs.push_back(r->addr_eb);
        return 0;
    });
    uint8_t comp[KELVANE_COMPLETION_BYTES];
    memset(comp, 0xEE, sizeof(comp));
    EXPECT_EQ(kelvane_erase_sync(ch, 9, comp, KELVANE_RF_NEVER_RETRY), 0);
    EXPECT_EQ(comp[0], 0xA5);
    EXPECT_EQ(comp[1], 0);
    uint64_t f = g_issued_flags.back();
    EXPECT_EQ(f & 0x8800, 0x8800u);
    EXPECT_NE(f & KELVANE_RF_NEVER_RETRY, 0u);
    EXPECT_EQ(f & 0x480, 0x480u);

    uint64_t reported = 0;
    EXPECT_EQ(kelvane_set_append_point_sync(ch, kelvane_chan_addr(8192, 12, 3), &reported), 0);
    EXPECT_EQ(reported, kelvane_chan_addr(8192, 12, 3));
    EXPECT_EQ(ch->ap_eb, 12);
    EXPECT_EQ(ch->ap_offset, 8192u);

    uint16_t eb_out = 0;
    EXPECT_EQ(kelvane_close_append_point_sync(ch, packet_format_, 13, &eb_out), 0);
    EXPECT_EQ(eb_out, 13);
    EXPECT_EQ(kelvane_advance_append_point_sync(ch, packet_format_, 14, &eb_out), 0);
    EXPECT_EQ(eb_out, 14);

    uint8_t *page = buffer(kPageBytes);
    EXPECT_EQ(kelvane_page_program_sync(ch, kelvane_chan_addr(2 * kPageBytes, 15, 0), page, kPageBytes, comp), 0);
    EXPECT_EQ(g_issued_ebs.back(), 15);
    // Not on a page boundary.
    EXPECT_EQ(kelvane_page_program_sync(ch, kelvane_chan_addr(100, 15, 0), page, kPageBytes, nullptr), -22);
    EXPECT_TRUE(logged("<3>vlxerr vxc7 Page program request failed - address 15+100 not on a page boundary.\n"));

    vlx_log_append_context ctx{ch, {}};
    EXPECT_EQ(kelvane_barrier_sync(&ctx, 0), 0);
    EXPECT_EQ(in_use(), 0u);
}

TEST_F(SubmitTest, SynchronousCallerFreesItsWholeGroup)
{
    vortel_ioctx *io = vortel_request_alloc(ch, 0);
    ASSERT_NE(io, nullptr);
    kelvane_request *leader = io->request;
    leader->type = KELVANE_REQ_ERASE;
    leader->addr_eb = 10;
    for (uint16_t eb : {11, 12}) {
        kelvane_request *m = vortel_request_alloc_chained(ch, 0, &leader);
        ASSERT_NE(m, nullptr);
        m->type = KELVANE_REQ_ERASE;
        m->addr_eb = eb;
    }
    EXPECT_EQ(in_use(), 3u);
    EXPECT_EQ(vortel_request_submit_wait_plain(io, nullptr, nullptr), 0);
    EXPECT_EQ(g_issued_ebs, (std::vector<uint16_t>{10, 11, 12}));
    EXPECT_EQ(in_use(), 0u);
    EXPECT_EQ(ch->pool.free_ioctx_count, (uint32_t)pool_size());
}

TEST_F(SubmitTest, PriorityClasses)
{
    kelvane_request *r = alloc();
    vortel_request_set_priority(r, 3);
    EXPECT_EQ(r->priority, 1u);
    EXPECT_EQ(r->flags & KELVANE_RF_PRIORITY_SET, 0u);
    vortel_request_set_priority(r, 7);
    EXPECT_EQ(r->priority, 2u);
    EXPECT_NE(r->flags & KELVANE_RF_PRIORITY_SET, 0u);
    vortel_request_set_priority(r, 0);
    EXPECT_EQ(r->priority, 0u);
    vortel_request_free(r);

    vlx_log_append_context ctx{ch, {}};
    struct {
        uint32_t flags, powercut_flush, expect;
    } cases[] = {{0, 0, 3}, {0x4, 0, 2}, {0x4, 1, 3}, {0x8, 1, 2}, {0x10, 0, 3}};
    for (auto &c : cases) {
        ch->powercut_flush = c.powercut_flush;
        EXPECT_EQ(kelvane_append_priority(&ctx, c.flags), c.expect) << c.flags << "/" << c.powercut_flush;
    }
}

TEST_F(SubmitTest, ChannelFailingWhileACallerWaitsGivesEio)
{
    g_defer = true;
    std::atomic<int> rc{1};
    std::thread caller([&] { rc = kelvane_erase_sync(ch, 5, nullptr, 0); });
    ASSERT_TRUE(eventually([&] { return inflight() != 0; }));
    ASSERT_EQ(inflight(), 1u);
    ASSERT_EQ(vmk_sim_wait_sleepers(1, 30000), 1);
    EXPECT_EQ(rc.load(), 1);

    // A request taken before the failure and submitted after it.
    kelvane_request *late = alloc();
    late->type = KELVANE_REQ_ERASE;
    late->addr_eb = 6;
    late->callback = record_cb;

    kelvane_channel_fail(ch, 0);
    caller.join();
    EXPECT_EQ(rc.load(), -5);
    EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_BAD);
    EXPECT_EQ(log_count("<3>vlxerr vxc7: Failing channel.\n"), 1u);

    size_t before = vmk_sim_log_count();
    kelvane_channel_fail(ch, 1);
    EXPECT_EQ(kelvane_channel_fail_quiet(ch), 0);
    EXPECT_EQ(vmk_sim_log_count(), before) << "failing a failed channel logs nothing";

    EXPECT_EQ(vortel_request_submit(late), -5);
    EXPECT_TRUE(eventually([] { return KVLX_LOAD_ACQUIRE(&g_cb.calls) == 1; }));
    EXPECT_EQ(g_cb.statuses, (std::vector<int>{-5}));
    EXPECT_EQ(kelvane_erase_sync(ch, 5, nullptr, 0), -5) << "a failed channel, not an empty pool";
    EXPECT_EQ(g_issued_ebs.size(), 1u);
    EXPECT_EQ(in_use(), 0u);
}

TEST_F(SubmitTest, QueuedRequestsOfAFailedChannelCompleteWithEio)
{
    pause_issue(true);
    kelvane_request *r = alloc();
    r->type = KELVANE_REQ_ERASE;
    r->addr_eb = 3;
    r->callback = record_cb;
    EXPECT_EQ(vortel_request_submit(r), 0);
    EXPECT_EQ(g_cb.calls, 0);
    // Failed before the issue pass may run again: the request never
    // reaches the card.
    kelvane_channel_fail(ch, 1);
    pause_issue(false);
    EXPECT_TRUE(logged("<3>vlxerr vxc7: Failing channel.\n"));
    EXPECT_TRUE(eventually([] { return KVLX_LOAD_ACQUIRE(&g_cb.calls) == 1; }));
    EXPECT_EQ(g_cb.statuses, (std::vector<int>{-5}));
    EXPECT_TRUE(g_issued_ebs.empty());
}

int g_configure_rc;
int configure_queues_a_failure(vortel_channel *ch)
{
    ch->fail_queue = 0;
    kvlx_set_bit(VORTEL_FQ_QUEUE, &ch->fail_queue);
    kelvane_channel_fail(ch, 1);
    return 0;
}
int configure_result(vortel_channel *) { return g_configure_rc; }

TEST_F(SubmitTest, FailureDuringConfigurationFailsThePipelineStart)
{
    counting_media::set_configure(configure_queues_a_failure);
    KVLX_STORE_RELEASE(&ch->chan_state.state, VORTEL_CHANNEL_INITIALIZING);
    EXPECT_EQ(kelvane_media_ops_get()->channel_configure(ch), 0);
    EXPECT_TRUE(logged("<3>vlxerr vxc7: queueing channel failure.\n"));
    EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_INITIALIZING) << "a held failure does not fail the channel";
    EXPECT_EQ(kelvane_channel_take_queued_failure(ch), VORTEL_ECHANNEL_FAILED);
    EXPECT_TRUE(logged("<3>vlxerr vxc7: Failing Channel due to error interrupt during initialization.\n"));
    EXPECT_EQ(kelvane_channel_take_queued_failure(ch), 0);
    // Once the start has taken the word, failures act again.
    kelvane_channel_fail(ch, 0);
    EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_BAD);

    // A held failure without the dump request fails the start silently.
    ch->fail_queue = 1;
    vmk_sim_log_clear();
    kelvane_channel_fail_quiet(ch);
    EXPECT_EQ(kelvane_channel_take_queued_failure(ch), VORTEL_ECHANNEL_FAILED);
    EXPECT_FALSE(logged("Failing Channel due to"));
}

// The pipeline start ends the holding of failures under the channel's
// interrupt lock, so that an interrupt-path failure cannot fall between
// the end of holding and the look at what was held.
TEST_F(SubmitTest, PipelineStartTakesHeldFailuresUnderTheInterruptLock)
{
    ch->fail_queue = 0;
    kvlx_set_bit(VORTEL_FQ_QUEUE, &ch->fail_queue);
    kelvane_channel_fail(ch, 0);
    std::atomic<int> result{1};
    vortel_spin_lock_irqsave(&ch->queues.intr_lock);
    std::atomic<bool> started{false};
    std::thread start([&] {
        started = true;
        result = kelvane_channel_take_queued_failure(ch);
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_EQ(result.load(), 1) << "the start went on without the interrupt lock";
    EXPECT_TRUE(kvlx_test_bit(VORTEL_FQ_QUEUE, &ch->fail_queue));
    vortel_spin_unlock_irqrestore(&ch->queues.intr_lock);
    start.join();
    EXPECT_EQ(result.load(), VORTEL_ECHANNEL_FAILED);
    EXPECT_EQ(ch->fail_queue, 0u);
}

TEST_F(SubmitTest, RestartQuiescesOnlyAHealthyChannel)
{
    ch->ap_eb = 4;
    ch->ap_offset = 4096;
    ch->partial_page = 7;
    EXPECT_EQ(kelvane_channel_restart(ch), 0);
    const counting_media::stats *s = counting_media::get();
    EXPECT_EQ(s->quiesced, 1u);
    EXPECT_LT(s->quiesce_stamp, s->configure_stamp);
    EXPECT_EQ(s->tables_freed, 1u);
    EXPECT_EQ(ch->ap_eb, 0xFFFF);
    EXPECT_EQ(ch->ap_offset, 0u);
    EXPECT_EQ(ch->partial_page, 0u);

    kelvane_channel_fail(ch, 0);
    EXPECT_EQ(kelvane_channel_restart(ch), 0);
    EXPECT_EQ(s->quiesced, 1u) << "a failed channel is not quiesced";
    EXPECT_EQ(s->configured, 2u);
    EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);

    // A configuration that fails leaves the channel failed, with the dump.
    g_configure_rc = -4096;
    counting_media::set_configure(configure_result);
    vmk_sim_log_clear();
    EXPECT_EQ(kelvane_channel_restart(ch), -4096);
    EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_BAD);
    EXPECT_TRUE(logged("Failing channel."));
}

TEST_F(SubmitTest, CapabilityFlags)
{
    struct {
        uint32_t level, flush;
        int expect;
    } cases[] = {{0, 0, 0}, {5, 0, 0}, {0, 2, 0}, {5, 2, 1}};
    for (auto &c : cases) {
        ch->powercut_level = c.level;
        ch->powercut_flush = c.flush;
        uint8_t has_level = 9, flush = 9;
        EXPECT_EQ(kelvane_get_capability_flags(ch, &has_level, &flush), c.expect);
        EXPECT_EQ(has_level, c.level != 0 ? 1 : 0);
        EXPECT_EQ(flush, c.flush != 0 ? 1 : 0);
    }
    kelvane_simulate_power_cut(ch);
    EXPECT_TRUE(logged("<6>vlxinf vxc7: *** SIMULATING POWER CUT ***\n"));
}

} // namespace
