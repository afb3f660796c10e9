// Worker poll, watchdog and thread, under the host's manual clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backhalf_fixture.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_intr.h"

namespace {

// Drives the worker's poll by hand on a clock that moves only when a test advances it, so requests
// and flush records age by minutes at once. A typical test submits and issues a request, advances
// the clock, polls, then judges the outcome by the log lines, the channel flags and the free
// request pool. Two tests start the real worker thread instead and switch to the real clock first,
// since a sleeping thread needs time that passes by itself.
class WorkerTest : public BackhalfTest {
  protected:
    void advance_s(uint64_t s) { vmk_sim_clock_advance_us(s * 1000000ull); }
};

struct WatchdogCase {
    const char *name;
    uint64_t issued_ago_s;     // 0: nothing issued
    // Must not exceed the total age: the test subtracts it from an unsigned total.
    uint64_t completed_ago_s;  // last completion
    bool stuck;
    // Read only when stuck is true, so the other cases may leave it null.
    const char *message;
};

class WatchdogAges : public WorkerTest, public ::testing::WithParamInterface<WatchdogCase> {};

// Each case builds two ages, that of the request and that of the last completion, and lets a
// single poll decide between moving the progress stamp and failing the channel.
TEST_P(WatchdogAges, FailsTheChannelOnlyForAStuckRequest)
{
    const WatchdogCase &c = GetParam();
    complete_at_once = false;
    kelvane_request *r = nullptr;
    uint64_t start = now();
    if (c.issued_ago_s != 0) {
        r = make(KELVANE_REQ_ERASE);
        submit(r);
        issue();
        ASSERT_EQ(1u, packetized.size());
    }
    // With nothing issued the clock still moves 11 s, past the 10 s of KELVANE_WATCHDOG_IDLE_US,
    // so the watchdog does look and has to find nothing.
    uint64_t total = c.issued_ago_s ? c.issued_ago_s : 11;
    // The last completion is placed inside the request's age. For 60 and 55 the clock moves 5 s,
    // the completion is stamped, then 55 s more pass, which makes the request 60 s old and the
    // channel quiet for 55 s.
    advance_s(total - c.completed_ago_s);
    bh.last_completion = now();
    advance_s(c.completed_ago_s);
    ASSERT_EQ(start + total * 1000000ull, now());
    poll();
    if (!c.stuck) {
        EXPECT_FALSE(channel_failed());
        EXPECT_EQ(now(), bh.progress_stamp) << "nothing stuck: only the progress stamp moves";
        EXPECT_FALSE(logged("Watchdog fired"));
        return;
    }
    EXPECT_TRUE(failed_once(true)) << "failed with a register dump";
    EXPECT_TRUE(logged(c.message)) << c.message;
    EXPECT_TRUE(logged("<6>vlxinf vxc7: stuck ordered req\n"));
    EXPECT_EQ(1u, request_dumps(r)) << "the stuck request is printed";
}

// The ages sit on both sides of the limits. At 60 s old, 10 s of quiet is under
// KELVANE_STUCK_QUIET_US (50 s) and passes, while 55 s is over it and fails. At 301 s the request
// is past KELVANE_STUCK_US (300 s), so a completion 1 s ago does not save it.
INSTANTIATE_TEST_SUITE_P(
    Ages, WatchdogAges,
    ::testing::Values(WatchdogCase{"NothingIssued", 0, 11, false, nullptr},
                      WatchdogCase{"Issued60sOthersCompleted10sAgo", 60, 10, false, nullptr},
                      WatchdogCase{"Issued60sQuietFor55s", 60, 55, true,
                                   "<3>vlxerr vxc7: Watchdog fired - request stuck issued 60000000 us ago last "
                                   "completion 55000000 us ago\n"},
                      WatchdogCase{"Issued301s", 301, 1, true,
                                   "<3>vlxerr vxc7: Watchdog fired - request stuck issued 301000000 ("}),
    [](const ::testing::TestParamInfo<WatchdogCase> &i) { return std::string(i.param.name); });

// The request is old enough to be declared stuck, but its completion already waits in the event
// ring. The watchdog has to drain those events and look again before it fails the channel, or a
// late interrupt would cost a working card.
TEST_F(WorkerTest, PendingErrorInterruptOnTheFirstLookSavesTheChannel)
{
    complete_at_once = false;
    submit(make(KELVANE_REQ_ERASE));
    issue();
    advance_s(301);
    post_completions(); // the events the card posted, not yet drained
    poll();
    EXPECT_EQ(KELVANE_INTR_IDLE, kelvane_intr_status(&ch)) << "the watchdog's second look drained them";
    EXPECT_FALSE(channel_failed());
    EXPECT_EQ(1u, pool_free());
    EXPECT_FALSE(logged("Watchdog fired"));
}

TEST_F(WorkerTest, StuckFlushRecordIsReported)
{
    ASSERT_EQ(0, kelvane_flush_record_open(&ch, nullptr, kelvane_page_addr{5, 2, 0}));
    // Raising the needed count to the reserved one covers the record just opened, so its flush is
    // wanted and can grow old.
    bh.flush_needed = bh.flush_reserved;
    kelvane_flush_record_release(&ch);
    advance_s(301);
    poll();
    EXPECT_TRUE(logged("<3>vlxerr vxc7: Watchdog fired - flush stuck issued 301000000 ("));
    EXPECT_TRUE(logged("<6>vlxinf vxc7: stuck flush 5:2(2) bank 2 tag 0x1 seq 1 bcomp 0x0 comp 0 req 1.\n"));
    EXPECT_TRUE(failed_once(true));
}

// With priming set, the poll prints one pipeline flush line in place of the watchdog and
// stuck-request lines. The channel is still failed once, with the register dump.
TEST_F(WorkerTest, PrimingWriteReplacesTheWatchdogLines)
{
    complete_at_once = false;
    bh.priming = 1;
    submit(make(KELVANE_REQ_ERASE));
    issue();
    advance_s(301);
    poll();
    EXPECT_TRUE(logged("<6>vlxinf vxc7: pipeline flush failed.\n"));
    EXPECT_FALSE(logged("Watchdog fired"));
    EXPECT_FALSE(logged("stuck ordered req"));
    EXPECT_TRUE(failed_once(true));
}

TEST_F(WorkerTest, BadChannelKeepsReportingInterruptsStillArriving)
{
    state.state = VORTEL_CHANNEL_BAD;
    // The count is module-wide and earlier tests may have moved it, so it is zeroed to make the
    // next message the first of its five.
    kvlx_atomic_set(&kelvane_intr_message_count, 0);
    post_event(0x5B | (1u << 8)); // a read-DMA completion still arriving
    EXPECT_EQ(KELVANE_MAX_POLL_US, poll());
    EXPECT_EQ(1u, log_matches("<6>vlxinf vxc7: Still handling interrupts\n"));
    EXPECT_TRUE(kvlx_test_bit(VORTEL_CF_COMPLETION_PENDING, flags)) << "the first of every five keeps it";
    post_event(0x5B | (2u << 8));
    poll();
    EXPECT_EQ(2u, log_matches("<6>vlxinf vxc7: Still handling interrupts\n"));
    // The second message finds the count at 1, not a multiple of five, so this poll drops the
    // pending bit that the first one kept.
    EXPECT_FALSE(kvlx_test_bit(VORTEL_CF_COMPLETION_PENDING, flags));
    EXPECT_EQ(2, kvlx_atomic_read(&kelvane_intr_message_count));
    EXPECT_EQ(1u, state_changes) << "the client hears of the state change once";
}

// A submitter's request failed onto the direct completion list while the
// worker polls a bad channel (here from an event the poll drains, after the
// poll's own look at the list) keeps the pending-completion bit: the worker
// has work and its next pass completes the request. With the bit gone the
// worker would sleep, on the manual clock for good.
kelvane_request *g_failed_in_poll = nullptr;

TEST_F(WorkerTest, AFailureQueuedDuringABadChannelsPollKeepsTheWorkerComing)
{
    state.state = VORTEL_CHANNEL_BAD;
    // Uses up the state change here, so that it cannot be the reason the worker has work later.
    poll(); // the state change heard
    kvlx_atomic_set(&kelvane_intr_message_count, 1); // this poll's message clears the bit
    g_failed_in_poll = make(KELVANE_REQ_ERASE, 2, 0);
    g_failed_in_poll->flags |= KELVANE_RF_FAILED;
    g_failed_in_poll->status = -5;
    // The hook is a plain function pointer and its lambda can capture nothing, which is why the
    // request travels through a global.
    media.sysmon_alert = [](vortel_channel *, uint32_t) { fake_queue(g_failed_in_poll, false); };
    post_event(0x5E);
    poll();
    EXPECT_EQ(1u, log_matches("<6>vlxinf vxc7: Still handling interrupts\n"));
    EXPECT_TRUE(kvlx_test_bit(VORTEL_CF_COMPLETION_PENDING, flags));
    EXPECT_TRUE(kelvane_worker_has_work(&ch)) << "the failed request would wait for a poll that never comes";
    EXPECT_EQ(0u, pool_free());
    poll();
    EXPECT_EQ(1u, pool_free()) << "the next pass completed it";
    media.sysmon_alert = nullptr;
}

// The re-arm and the lost-enumeration check read and write the card's
// registers: hw_path_test runs them over a card model.

TEST_F(WorkerTest, WorkTestSeesEveryReasonToRun)
{
    // Baseline for the checks below: no reason bit is set and the interrupt holdoff bit is still
    // on.
    EXPECT_FALSE(kelvane_worker_has_work(&ch));
    for (uint32_t bit : {VORTEL_CF_STOP, VORTEL_CF_ISSUE_PENDING, VORTEL_CF_COMPLETION_PENDING,
                         VORTEL_CF_FLUSH_DEADLINE, VORTEL_CF_CLIENT_REPORT}) {
        kvlx_set_bit(bit, flags);
        EXPECT_TRUE(kelvane_worker_has_work(&ch)) << bit;
        // A wake is needed only when there is work and the worker is not already awake, so the
        // same reason bit is tried with the awake flag on and then off.
        kvlx_set_bit(VORTEL_CF_WORKER_AWAKE, flags);
        EXPECT_FALSE(kelvane_worker_needs_wake(&ch)) << "an awake worker needs no wake-up";
        kvlx_clear_bit(VORTEL_CF_WORKER_AWAKE, flags);
        EXPECT_TRUE(kelvane_worker_needs_wake(&ch));
        kvlx_clear_bit(bit, flags);
    }
    // This flag works the other way round from those in the loop: the worker has work while it is
    // clear.
    kvlx_clear_bit(VORTEL_CF_INTR_HOLDOFF, flags);
    EXPECT_TRUE(kelvane_worker_has_work(&ch));
    kvlx_set_bit(VORTEL_CF_INTR_HOLDOFF, flags);

    advance_s(11);
    EXPECT_TRUE(kelvane_worker_has_work(&ch)) << "ten seconds without progress: the watchdog runs";
    poll();
    EXPECT_FALSE(kelvane_worker_has_work(&ch));

    state.state = VORTEL_CHANNEL_BAD;
    EXPECT_TRUE(kelvane_worker_has_work(&ch)) << "a state change is work";
    // The poll records the bad state as seen, so only the 11 s of idleness that follow could still
    // count as work.
    poll();
    advance_s(11);
    EXPECT_FALSE(kelvane_worker_has_work(&ch)) << "a bad channel is not watched";
}

TEST_F(WorkerTest, PollSleepsNoLongerThanTheFlushDeadline)
{
    kelvane_flush_record_advance(&ch, &bh.append_pos, make(KELVANE_REQ_APPEND), 512);
    bh.powercut_flush = true;
    bh.deadline = 0;
    kelvane_request *r = make(KELVANE_REQ_PAGE_PROGRAM);
    r->priority = 1;
    r->issue_time = now();
    kelvane_flush_set_deadline(&ch, r);
    // The deadline, 2000 us away, wins over the usual limit of KELVANE_MAX_POLL_US (1000000 us).
    EXPECT_EQ(2000u, kelvane_worker_poll(&ch, 0));
}

TEST_F(WorkerTest, DrainReturnsOnABadChannel)
{
    ASSERT_EQ(0, kelvane_flush_record_open(&ch, nullptr, kelvane_page_addr{5, 0, 0}));
    state.state = VORTEL_CHANNEL_BAD;
    kelvane_drain_requests(&ch); // must not wait for the record
    // The record is still open after the drain returned, which proves that the drain gave up on it
    // rather than seeing it finish.
    EXPECT_FALSE(kelvane_flush_records_idle(&ch));
}

TEST_F(WorkerTest, ThreadRunsPollsAndStops)
{
    vmk_sim_clock_set_mode(VMK_SIM_CLOCK_REAL, 1.0);
    // Stands in for the card: it counts the command as issued, notes that count as the request's
    // end on the stream, then reports everything done, so the worker finds a finished request.
    ops.packetize = [](vortel_channel *, kelvane_request *r) {
        g_fx->bh.hw_issued[KELVANE_STREAM_PKT_CMD]++;
        r->stream_seq[KELVANE_STREAM_PKT_CMD][1] = g_fx->bh.hw_issued[KELVANE_STREAM_PKT_CMD];
        g_fx->finish_all();
    };
    ASSERT_EQ(0, kelvane_worker_start(&ch));
    // Tries for about 30 s in 1 ms steps and tests the condition once more at the end, so a slow
    // host delays the test rather than failing it.
    auto wait_for = [](auto pred) {
        for (int i = 0; i < 30000 && !pred(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pred();
    };
    EXPECT_TRUE(wait_for([] { return vmk_sim_thread_running("vxc7-worker") != 0; }));
    EXPECT_TRUE(wait_for([this] { return !kvlx_test_bit(VORTEL_CF_WORKER_AWAKE, flags); }))
        << "with nothing to do the worker sleeps";
    for (int i = 0; i < 3; i++)
        submit(make(KELVANE_REQ_ERASE));
    kelvane_worker_wake(&ch);
    EXPECT_TRUE(wait_for([this] { return pool_free() == 3; })) << "the worker completed them";

    // A client-state report asked for is logged once, from the client state word.
    KVLX_STORE_RELEASE(&ch.client_state.state, VLX_CLIENT_ATTACHED);
    // The state word is stored before the flag that asks for its report, so a worker that sees the
    // flag reports the new state.
    kvlx_set_bit(VORTEL_CF_CLIENT_REPORT, flags);
    kelvane_worker_wake(&ch);
    EXPECT_TRUE(wait_for([this] { return !kvlx_test_bit(VORTEL_CF_CLIENT_REPORT, flags); }));
    EXPECT_TRUE(wait_for([this] { return log_matches("<6>vlx vxc7: client state attached (6)\n") == 1; }));
    kelvane_worker_stop(&ch);
    // Counted again once the worker has stopped, to catch a second report from a later pass.
    EXPECT_EQ(1u, log_matches("<6>vlx vxc7: client state attached (6)\n"));
    EXPECT_TRUE(kvlx_test_bit(VORTEL_CF_WORKER_STOPPED, flags));
    EXPECT_TRUE(wait_for([] { return vmk_sim_thread_running("vxc7-worker") == 0; }));
}

// A client clearing its hooks waits out a hook the worker loaded and is
// still inside (here held until the test lets it go): what the hook reads
// is freed right after. A drain with no such call under way returns at once.
struct HeldHook {
    std::mutex mu;
    std::condition_variable cv;
    // All four are read and written under mu. The test sets armed and release; the hook sets
    // entered and returned.
    bool armed = false, entered = false, release = false, returned = false;
};
HeldHook *g_held = nullptr;

TEST_F(WorkerTest, AClientClearingItsHooksWaitsOutTheWorkersCallInProgress)
{
    vmk_sim_clock_set_mode(VMK_SIM_CLOCK_REAL, 1.0);
    HeldHook held;
    g_held = &held;
    client.worker_cycle = [](vortel_channel *) {
        HeldHook &h = *g_held;
        std::unique_lock<std::mutex> lk(h.mu);
        // Passes made before the test arms the hook go straight through. The hook disarms itself
        // below, so just one call is held.
        if (!h.armed)
            return;
        h.armed = false;
        h.entered = true;
        h.cv.notify_all();
        // The wait gives up mu while it sleeps, which lets the test set release. The 30 s bound
        // keeps a failed test from hanging the worker.
        h.cv.wait_for(lk, std::chrono::seconds(30), [&] { return h.release; });
        h.returned = true;
    };
    client_ptr = &client;
    ASSERT_EQ(0, kelvane_worker_start(&ch));
    {
        std::unique_lock<std::mutex> lk(held.mu);
        held.armed = true;
    }
    kvlx_set_bit(VORTEL_CF_CLIENT_REPORT, flags); // work for the worker: a pass
    kelvane_worker_wake(&ch);
    {
        std::unique_lock<std::mutex> lk(held.mu);
        ASSERT_TRUE(held.cv.wait_for(lk, std::chrono::seconds(30), [&] { return held.entered; }));
    }
    std::atomic<bool> drained{false};
    bool returned_first = false;
    std::thread unhook([&] {
        // The hooks are taken away before the drain, so a pass that starts later loads null and
        // only a call already under way has to be waited for.
        KVLX_STORE(&ch.client_ops, static_cast<const vlx_channel_client_ops *>(nullptr));
        kelvane_client_calls_drain(&ch);
        {
            std::lock_guard<std::mutex> lk(held.mu);
            returned_first = held.returned;
        }
        drained = true;
    });
    bool waiting = false;
    for (int i = 0; i < 30000 && !waiting; i++) {
        // The drain counts itself here when it finds a call in progress, so the value 1 shows that
        // the other thread has reached its wait.
        waiting = KVLX_LOAD(&bh.client_call_waits) == 1u;
        if (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waiting) << "the drain saw the worker inside the hook";
    EXPECT_FALSE(drained.load()) << "and waits while the hook runs";
    {
        std::lock_guard<std::mutex> lk(held.mu);
        held.release = true;
        held.cv.notify_all();
    }
    unhook.join();
    EXPECT_TRUE(returned_first) << "the drain returned after the hook";
    kelvane_client_calls_drain(&ch);
    EXPECT_EQ(1u, KVLX_LOAD(&bh.client_call_waits)) << "nothing under way: no wait";
    // The worker is stopped before g_held is cleared, because its hook reads through that pointer
    // to a local of this test.
    kelvane_worker_stop(&ch);
    g_held = nullptr;
}

} // namespace

namespace {

class BadChannelWorkerTest : public BackhalfTest {};

TEST_F(BadChannelWorkerTest, RequestsFailedBySubmittersCompleteAtTheNextPoll)
{
    // A submitter's pass failed a request after the worker had reaped and
    // the pending bit was then cleared: the next poll still completes it.
    state.state = VORTEL_CHANNEL_BAD;
    poll();
    kelvane_request *r = make(KELVANE_REQ_ERASE);
    submit(r);
    kelvane_issue_pass(&ch, 0, nullptr);
    ASSERT_EQ(1u, q.done.count);
    // With the bit gone, the poll can find the request only by looking at the completion list
    // itself.
    kvlx_clear_bit(VORTEL_CF_COMPLETION_PENDING, flags);
    poll();
    EXPECT_TRUE(was_freed(r));
    EXPECT_EQ(-5, r->status);
}

} // namespace
