// The destager of a cache-format log over the FTL bench, serving a fake
// caching product registered at the cache client's callbacks: requests and
// their budgets, pacing, holds, overwrites and reclaims while buffers are
// out, the groomer's claims and the product's cleaned ranges.
#include <errno.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ftl/vlx_cache_client.h"
#include "ftl/vlx_destager.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groom_select.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl_device.h"
#include "platform/kvlx_time.h"
#include "vmk/linux_compat.h"
#include "vmk/sim.h"
#include "ftl_rig_test.h"

namespace {

// The caching product: what it was handed and what it answers.
struct FakeProduct {
    struct Seen {
        uint16_t eb;
        uint32_t last;
        std::vector<uint64_t> sectors;
        std::vector<std::vector<uint8_t>> data;
    };
    std::mutex m;
    std::vector<Seen> seen;
    std::vector<vlx_destage_buffer *> held;
    std::atomic<int32_t> answer{0};
    std::atomic<bool> keep{false};
    std::atomic<int> completed{0}, starved{0};
    uint32_t payload = 512;
};
FakeProduct *g_product = nullptr;

int32_t hand_over(vlx_log *log, vlx_destage_buffer *b)
{
    FakeProduct &p = *g_product;
    EXPECT_EQ(log, b->owner->log) << "the hooks get the log handle first";
    FakeProduct::Seen s{b->eb, b->last, {}, {}};
    for (int32_t i = 0; i < b->slots; i++) {
        s.sectors.push_back(b->sectors[i]);
        s.data.emplace_back(b->data + (size_t)i * p.payload, b->data + (size_t)(i + 1) * p.payload);
    }
    const int32_t answer = p.answer.load();
    bool keep = p.keep.load();
    {
        std::lock_guard<std::mutex> g(p.m);
        p.seen.push_back(std::move(s));
        if (keep)
            p.held.push_back(b);
    }
    if (!keep)
        vlx_destager_return_buffer(b);
    return answer;
}
void starving(vlx_log *, vlx_destage_request *) { g_product->starved++; }
void completed(vlx_log *, vlx_destage_request *) { g_product->completed++; }

class DestagerTest : public FtlRigTest<ftlbench::CacheFtlDevice> {
  protected:
    void SetUp() override
    {
        FtlRigTest::SetUp();
        if (HasFatalFailure())
            return;
        product_.payload = payload_;
        g_product = &product_;
        vlx_cache_client_table.destage_op1 = reinterpret_cast<void *>(&hand_over);
        vlx_cache_client_table.destage_op2 = reinterpret_cast<void *>(&starving);
        vlx_cache_client_table.destage_op3 = reinterpret_cast<void *>(&completed);
    }
    void TearDown() override
    {
        product_.keep = false;
        give_back();
        vlx_destager_stop(&log_);
        vlx_cache_client_table = vlx_cache_client_ops{};
        g_product = nullptr;
        FtlRigTest::TearDown();
    }
    void client_down() override
    {
        vlx_destager_stop(&log_);
        CacheFtlDevice::client_down();
    }
    vlx_destager *d() { return log_.destager; }
    // Dirty sectors [first, first + n), written in runs the paths take.
    // The engine moves the append point past a write only after it has
    // acknowledged it: each write is waited for until it did, so that a
    // destage begun next sees the whole write.
    std::vector<uint8_t> write_dirty(uint64_t first, uint32_t n, unsigned seed)
    {
        std::vector<uint8_t> all = sectors(n, seed);
        for (uint32_t done = 0; done < n;) {
            const uint32_t k = n - done < 1024 ? n - done : 1024;
            const auto before = channel_append_pos();
            EXPECT_EQ(write(first + done, std::vector<uint8_t>(all.begin() + (size_t)done * payload_,
                                                               all.begin() + (size_t)(done + k) * payload_)),
                      0);
            EXPECT_TRUE(eventually([&] { return channel_append_pos() != before; }));
            done += k;
        }
        return all;
    }
    void begin(int32_t budget, uint64_t rate = 0)
    {
        req_ = vlx_destage_request{};
        req_.kind = 0;
        req_.budget = budget;
        req_.rate = rate;
        ASSERT_EQ(vlx_destager_begin_request(&log_, &req_), 0);
    }
    void give_back()
    {
        std::vector<vlx_destage_buffer *> held;
        {
            std::lock_guard<std::mutex> g(product_.m);
            held.swap(product_.held);
        }
        for (vlx_destage_buffer *b : held)
            vlx_destager_return_buffer(b);
    }
    size_t handed()
    {
        std::lock_guard<std::mutex> g(product_.m);
        return product_.seen.size();
    }
    uint64_t total(uint32_t state) { return log_.cache_age_total[state]; }
    bool all_free() { return locked(&d()->lock, d()->free_count) == (int32_t)VLX_DSTG_BUFFERS; }
    // A claim with leave to wait that ended (`rc`) with the destager off
    // the block it abandoned: the groomer holds the block, and nothing of
    // it was handed over or cleaned (its age counter still `age`).
    void expect_claimed_untouched(uint16_t eb, int rc, uint64_t age)
    {
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(d()->claimed, (int16_t)eb);
        EXPECT_NE(vlx_destager_current_eb(&log_), eb);
        EXPECT_EQ(handed(), 0u) << "nothing of the abandoned block is handed over";
        EXPECT_EQ(states_[eb].cache_age[7], age) << "nor cleaned";
    }
    // A word of the record read under the lock its writers hold: the main
    // lock, or the flag lock for the wait and control words.
    template <typename T> static T locked(vortel_spinlock *lock, const T &word)
    {
        vortel_spin_lock_irqsave(lock);
        const T v = word;
        vortel_spin_unlock_irqrestore(lock);
        return v;
    }
    uint64_t searches() { return locked(&d()->lock, d()->searches); }
    int32_t free_requests(vlx_destager *rec) { return locked(&rec->lock, rec->free_requests); }
    uint64_t waits() { return locked(&d()->flag_lock, d()->wait); }

    FakeProduct product_;
    vlx_destage_request req_{};
};

TEST_F(DestagerTest, ABudgetOfOneDestagesOneEraseBlockAndCompletes)
{
    const std::vector<uint8_t> data = write_dirty(100, 40, 1);
    const uint16_t eb = log_.head;
    EXPECT_EQ(vlx_destager_dirty_count(&log_), 40u);
    EXPECT_EQ(states_[eb].cache_age[7], 40u);
    ASSERT_EQ(vlx_destager_start(&log_), 0);
    EXPECT_EQ(vlx_destager_begin_request(&log_, nullptr), -EINVAL);
    ASSERT_NO_FATAL_FAILURE(begin(1));
    vlx_destage_request other{};
    EXPECT_EQ(vlx_destager_begin_request(&log_, &other), -EBUSY);
    ASSERT_TRUE(eventually([&] { return product_.completed.load() == 1; }));
    EXPECT_EQ(req_.ebs_destaged, 1u);
    EXPECT_EQ(req_.packets_destaged, 40u);
    EXPECT_EQ(req_.budget, 0);
    // What the product was handed: every dirty sector once, with its data,
    // the last buffer marked.
    std::vector<int> count(40, 0);
    for (const FakeProduct::Seen &s : product_.seen) {
        EXPECT_EQ(s.eb, eb);
        for (size_t i = 0; i < s.sectors.size(); i++) {
            ASSERT_GE(s.sectors[i], 100u);
            ASSERT_LT(s.sectors[i], 140u);
            const uint64_t k = s.sectors[i] - 100;
            count[k]++;
            EXPECT_EQ(s.data[i], std::vector<uint8_t>(data.begin() + k * payload_, data.begin() + (k + 1) * payload_));
        }
    }
    EXPECT_EQ(count, std::vector<int>(40, 1));
    ASSERT_FALSE(product_.seen.empty());
    EXPECT_EQ(product_.seen.back().last, 1u);
    // Dirty 7 became clean 6, in the block's and the log's counters.
    EXPECT_EQ(states_[eb].cache_age[7], 0u);
    EXPECT_EQ(states_[eb].cache_age[6], 40u);
    EXPECT_EQ(total(7), 0u);
    EXPECT_EQ(total(6), 40u);
    EXPECT_EQ(vlx_destager_dirty_count(&log_), 0u);
    EXPECT_TRUE(eventually([&] { return all_free(); }));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(DestagerTest, ABudgetOfZeroEndsWithTheCurrentBlockOrAfterOneIdlePass)
{
    ASSERT_EQ(vlx_destager_start(&log_), 0);
    ASSERT_NO_FATAL_FAILURE(begin(0));
    ASSERT_TRUE(eventually([&] { return product_.completed.load() == 1; }));
    EXPECT_EQ(searches(), 1u) << "one idle pass";
    EXPECT_EQ(req_.ebs_destaged, 0u);

    write_dirty(0, 16, 2);
    ASSERT_NO_FATAL_FAILURE(begin(0));
    vmk_sim_clock_advance_ms(1000); // the idle pass's pause
    ASSERT_TRUE(eventually([&] { return product_.completed.load() == 2; }));

    EXPECT_EQ(req_.ebs_destaged, 1u);
    EXPECT_EQ(req_.packets_destaged, 16u);
    EXPECT_EQ(total(7), 0u);
}

// The bench's host clock moves by hand: the thread's pause ends only when
// the test moves it past the second (in whole ticks of the host clock).
TEST_F(DestagerTest, WithNothingDirtyTheSearchesAreOneSecondApartOnTheHostClock)
{
    ASSERT_EQ(vmk_sim_clock_mode(), VMK_SIM_CLOCK_MANUAL);
    const uint32_t tick_ms = (uint32_t)(vortel_hztousec(1) / 1000);
    ASSERT_EQ(vlx_destager_start(&log_), 0);
    ASSERT_NO_FATAL_FAILURE(begin(-1));
    ASSERT_TRUE(eventually([&] { return searches() == 1; }));
    for (uint64_t n = 2; n <= 3; n++) {
        EXPECT_EQ(locked(&d()->lock, d()->deadline), vortel_getmicrotime() + 1000000) << "the next search a second later";
        vmk_sim_clock_advance_ms(1000 - 2 * tick_ms);
        EXPECT_EQ(searches(), n - 1) << "not before the second is up";
        vmk_sim_clock_advance_ms(3 * tick_ms);
        EXPECT_TRUE(eventually([&] { return searches() == n; }));
    }
    EXPECT_EQ(product_.completed.load(), 0) << "an unlimited request goes on";
}

// At 2 MiB/s, 1 MiB destaged in 100 ms leaves 400 ms to wait; a larger
// delay of the product wins; a destager behind its rate does not wait.
TEST(DestagerPace, TheRateAndTheProductsDelayGiveTheNextWait)
{
    struct Case {
        uint64_t rate, bytes, elapsed_us;
        int32_t cache_delay;
        uint64_t want;
    };
    const Case cases[] = {
        {2u << 20, 1u << 20, 100000, 0, 400000},
        {2u << 20, 1u << 20, 100000, 600000, 600000},
        {2u << 20, 1u << 20, 100000, 300000, 400000},
        {2u << 20, 1u << 20, 700000, 900000, 0},
        {0, 1u << 20, 100000, 250000, 250000},
        {0, 1u << 20, 100000, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vlx_destager_pace(c.rate, c.bytes, c.elapsed_us, c.cache_delay), c.want)
            << c.rate << " " << c.bytes << " " << c.elapsed_us << " " << c.cache_delay;
}

TEST_F(DestagerTest, AHoldStopsHandoversUntilEveryBufferIsBack)
{
    // More dirty packets in the open block than one buffer holds.
    const uint32_t cap = VLX_DSTG_BUFFER_BYTES / payload_;
    ASSERT_GT(log_.eb_packets, 2 * cap + 200) << "an erase block fills more than one buffer";
    write_dirty(0, cap + 100, 3);
    ASSERT_EQ(vlx_destager_start(&log_), 0);

    // Kept but not held: the next buffer follows while the first is out.
    product_.keep = true;
    ASSERT_NO_FATAL_FAILURE(begin(1));
    ASSERT_TRUE(eventually([&] { return handed() >= 2; }));
    product_.keep = false;
    give_back();
    ASSERT_TRUE(eventually([&] { return product_.completed.load() == 1 && all_free(); }));

    // Held: nothing more is handed over (the thread waits for the buffer)
    // until it is back, then the block is finished.
    write_dirty(cap + 100, cap + 100, 9);
    const size_t before = handed();
    product_.keep = true;
    product_.answer = VLX_DSTG_HOLD;
    ASSERT_NO_FATAL_FAILURE(begin(1));
    ASSERT_TRUE(eventually([&] { return locked(&d()->lock, d()->holding) == 1; }));
    EXPECT_EQ(handed(), before + 1);
    EXPECT_NE(waits() & VLX_DSTG_W_BUFFERS_OUT, 0u) << "it waits for its buffers";
    EXPECT_EQ(locked(&d()->lock, d()->cache_delay), 0);
    product_.answer = 0;
    product_.keep = false;
    give_back();
    ASSERT_TRUE(eventually([&] { return product_.completed.load() == 2; }));
    EXPECT_GE(handed(), before + 2);
    EXPECT_EQ(locked(&d()->lock, d()->holding), 0);
}

// Buffers still with the product when the destager stops come back after
// it: their return frees them and touches nothing the stop freed (under ASan
// a return read the freed record), and the product's calls with the log
// find no destager and refuse.
TEST_F(DestagerTest, BuffersReturnedAfterTheStopAndLaterCallsTouchNothingFreed)
{
    const uint32_t cap = VLX_DSTG_BUFFER_BYTES / payload_;
    write_dirty(0, cap + 100, 5);
    ASSERT_EQ(vlx_destager_start(&log_), 0);
    product_.keep = true;
    ASSERT_NO_FATAL_FAILURE(begin(1));
    ASSERT_TRUE(eventually([&] { return handed() >= 1; }));
    vlx_destager_stop(&log_);
    EXPECT_EQ(d(), nullptr);
    product_.keep = false;
    {
        std::lock_guard<std::mutex> g(product_.m);
        EXPECT_FALSE(product_.held.empty()) << "the product holds buffers over the stop";
    }
    give_back();
    vlx_destage_request req{};
    EXPECT_EQ(vlx_destager_begin_request(&log_, &req), -EINVAL);
    EXPECT_EQ(vlx_destager_update_request(&log_, &req), -EINVAL);
    EXPECT_EQ(vlx_destager_current_eb(&log_), VLX_NO_EB);
    EXPECT_EQ(vlx_destager_claim_eb(&log_, 0, 1), 1) << "no destager holds a block";
    vlx_destager_clean_ranges(&log_, &req);
    vlx_destager_release_eb(&log_);
}

TEST_F(DestagerTest, APacketOverwrittenWhileItsBufferIsOutIsNotMarkedClean)
{
    write_dirty(200, 20, 4);
    product_.keep = true;
    ASSERT_EQ(vlx_destager_start(&log_), 0);
    ASSERT_NO_FATAL_FAILURE(begin(1));
    ASSERT_TRUE(eventually([&] { return handed() == 1; }));
    const std::vector<uint8_t> again = write_dirty(205, 1, 5);
    product_.keep = false;
    give_back();
    ASSERT_TRUE(eventually([&] { return product_.completed.load() == 1; }));
    // The old packet of 205 was released dirty and is not cleaned (its
    // counters went with the release); the new one, past the end the block
    // was chosen with, stays dirty for the next request.
    EXPECT_EQ(total(7), 1u);
    EXPECT_EQ(total(6), 19u);
    ASSERT_NO_FATAL_FAILURE(begin(1));
    ASSERT_TRUE(eventually([&] { return product_.completed.load() == 2; }));
    EXPECT_EQ(total(7), 0u);
    EXPECT_EQ(total(6), 20u);
    ASSERT_EQ(handed(), 2u);
    EXPECT_EQ(product_.seen[1].sectors, std::vector<uint64_t>{205});
    EXPECT_EQ(product_.seen[1].data[0], again);
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(DestagerTest, AGroomerClaimDuringReadsAbandonsTheBlockOnceTheyComplete)
{
    write_dirty(0, 300, 6);
    const uint16_t eb = log_.head;
    ASSERT_EQ(vlx_destager_claim_eb(&log_, eb, 0), 1) << "no destager, no conflict";
    ASSERT_EQ(vlx_destager_start(&log_), 0);
    hold_completions();
    ASSERT_NO_FATAL_FAILURE(begin(-1));
    ASSERT_TRUE(eventually([&] { return free_requests(d()) < (int32_t)VLX_DSTG_READS; })) << "reads outstanding";
    EXPECT_EQ(vlx_destager_current_eb(&log_), eb);
    EXPECT_EQ(vlx_destager_claim_eb(&log_, eb, 0), 0) << "without leave to wait";
    std::atomic<bool> done{false};
    std::atomic<int> rc{-1};
    std::thread groomer([&] {
        rc = vlx_destager_claim_eb(&log_, eb, 1);
        done = true;
    });
    // The groomer is let go and joined before a failed wait ends the test.
    const bool abandoned = eventually([&] { return KVLX_LOAD(&d()->state) == VLX_DSTG_ABANDONED; });
    EXPECT_FALSE(done.load()) << "the reads are still out";
    release_completions();
    groomer.join();
    ASSERT_TRUE(abandoned);
    expect_claimed_untouched(eb, rc.load(), 300);
    vlx_destager_release_eb(&log_);
    EXPECT_EQ(d()->claimed, -1);
}

// The claim lands while the thread issues the block's last read: the
// channel has no request to give it (the test holds them all), so the
// thread waits in the allocation with the read counted out and the whole
// block queued. Given a request once the claim has asked it to give up, it
// submits the read (held by the card), finds the block fully queued and
// only then serves the claim: the block is abandoned with the read still
// out, and the claim waits for it.
TEST_F(DestagerTest, AClaimDuringTheLastReadsSubmissionWaitsForThatRead)
{
    write_dirty(0, 100, 7);
    const uint16_t eb = log_.head;
    ASSERT_EQ(vlx_destager_start(&log_), 0);
    hold_completions();
    std::vector<vortel_ioctx *> taken;
    for (vortel_ioctx *io = vortel_request_alloc(ch, 0); io != nullptr; io = vortel_request_alloc(ch, 0))
        taken.push_back(io);
    ASSERT_FALSE(taken.empty());
    ASSERT_NO_FATAL_FAILURE(begin(-1));
    ASSERT_TRUE(eventually([&] { return free_requests(d()) == (int32_t)VLX_DSTG_READS - 1; })) << "one read counted";
    std::atomic<bool> done{false};
    std::atomic<int> rc{-1};
    std::thread groomer([&] {
        rc = vlx_destager_claim_eb(&log_, eb, 1);
        done = true;
    });
    const bool asked = eventually([&] { return (locked(&d()->flag_lock, d()->control) & VLX_DSTG_C_GIVE_UP) != 0; });
    for (vortel_ioctx *io : taken)
        vortel_request_free(io->request);
    const bool settled = eventually([&] {
        return done.load() || (KVLX_LOAD(&d()->state) == VLX_DSTG_ABANDONED && (waits() & VLX_DSTG_W_READS) != 0);
    });
    EXPECT_EQ(locked(&d()->flag_lock, d()->reads_out), 1) << "the block's one read is out";
    EXPECT_FALSE(done.load()) << "the claim returned with the read still out";
    release_completions();
    groomer.join();
    ASSERT_TRUE(asked);
    ASSERT_TRUE(settled);
    expect_claimed_untouched(eb, rc.load(), 100);
    EXPECT_TRUE(eventually([&] { return all_free(); })) << "the abandoned block's buffer is free again";
    vlx_destager_release_eb(&log_);
}

// The last read completion, held once it has counted its request free (all
// of them are then) until the test lets it go.
struct HeldCompletion {
    std::atomic<bool> at_seam{false}, go{false};
};
HeldCompletion g_held;

void hold_last_completion(vlx_destager *d)
{
    if (d->free_requests != (int32_t)VLX_DSTG_READS || g_held.at_seam.exchange(true))
        return;
    while (!g_held.go.load())
        std::this_thread::yield();
}

// Whether `task` sleeps on `cv`. A wake takes the woken off the queue, so a
// task found there after a wake has looked at its predicate again and
// chosen to sleep.
bool asleep_on(vortel_condvar *cv, task_struct *task)
{
    auto *q = reinterpret_cast<wait_queue_head_t *>(cv->waitq);
    bool found = false;
    spin_lock(&q->lock);
    for (list_head *e = q->task_list.next; e != &q->task_list; e = e->next)
        found = found || container_of(e, wait_queue_t, task_list)->private_data == task;
    spin_unlock(&q->lock);
    return found;
}

// The stop frees the record only once every read completion has left it:
// with the last completion held after its count, the count the stop
// waited for is complete, and the stop, woken, must sleep again rather
// than free the record under the completion; let go, the completion ends
// and the stop with it.
TEST_F(DestagerTest, TheStopWaitsUntilTheLastReadCompletionHasLeftTheRecord)
{
    write_dirty(0, 300, 31);
    ASSERT_EQ(vlx_destager_start(&log_), 0);
    vlx_destager *const rec = d();
    hold_completions();
    ASSERT_NO_FATAL_FAILURE(begin(-1));
    ASSERT_TRUE(eventually([&] { return free_requests(rec) < (int32_t)VLX_DSTG_READS; }))
        << "reads outstanding";
    g_held.at_seam = g_held.go = false;
    KVLX_STORE(&vlx_destager_read_hook, &hold_last_completion);
    std::atomic<task_struct *> stopper_task{nullptr};
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        stopper_task = get_current();
        vlx_destager_stop(&log_);
        stopped = true;
    });
    // The thread ends with reads out; the stop then waits for them.
    EXPECT_TRUE(eventually([&] { return (KVLX_LOAD(&rec->control) & VLX_DSTG_C_STOPPED) != 0; }));
    release_completions();
    const bool held = eventually([&] { return g_held.at_seam.load(); });
    EXPECT_TRUE(held) << "the last completion is held after its count";
    if (held) {
        vlx_destager_signal(rec);
        EXPECT_TRUE(eventually([&] { return stopped.load() || asleep_on(&rec->cv, stopper_task.load()); }));
        EXPECT_FALSE(stopped.load()) << "the stop waits for the completion to leave the record";
        EXPECT_EQ(KVLX_LOAD(&log_.destager), rec);
    }
    g_held.go = true;
    stopper.join();
    KVLX_STORE(&vlx_destager_read_hook, static_cast<void (*)(vlx_destager *)>(nullptr));
    EXPECT_EQ(KVLX_LOAD(&log_.destager), nullptr);
}

// The groomer and the selector keep off the block the destager works on:
// a victim chosen by reclaim value is given back untouched, the selector
// passes the block over, and only an urgent victim waits for the destager
// to give the block up, then grooms it.
TEST_F(DestagerTest, TheGroomerGivesWayToTheDestagerUnlessTheVictimIsUrgent)
{
    const uint32_t n = log_.eb_packets;
    const std::vector<uint8_t> dirty = write_dirty(0, 40, 21);
    write_flags_ = 0;
    write_dirty(100000, n, 22);
    // Half of the clean run written again: the oldest block is worth
    // grooming by reclaim value.
    const std::vector<uint8_t> again = write_dirty(100000, n / 2, 23);
    write_flags_ = KVLX_BIO_F_CACHE_DIRTY;
    const uint16_t eb = log_.head;
    ASSERT_NE(eb, log_.tail);
    uint16_t a = VLX_NO_EB, b = VLX_NO_EB, victim = VLX_NO_EB;
    uint64_t valid = 0;
    ASSERT_EQ(vlx_groom_choose(log_.gc, &a, &b, &victim, &valid), 1);
    ASSERT_EQ(victim, eb) << "the premise: without the destager the block is chosen";

    ASSERT_EQ(vlx_destager_start(&log_), 0);
    hold_completions();
    ASSERT_NO_FATAL_FAILURE(begin(-1));
    ASSERT_TRUE(eventually([&] { return free_requests(d()) < (int32_t)VLX_DSTG_READS; })) << "reads outstanding";
    ASSERT_EQ(vlx_destager_current_eb(&log_), eb);
    a = b = victim = VLX_NO_EB;
    vlx_groom_choose(log_.gc, &a, &b, &victim, &valid);
    EXPECT_NE(a, eb);
    EXPECT_NE(b, eb);
    EXPECT_NE(victim, eb) << "the selector passes the destager's block over";

    const uint64_t reclaims = KVLX_LOAD(&log_.erased_blocks);
    ASSERT_EQ(vlx_gc_queue_groom(&log_, eb, VLX_GROOM_REASON_RECLAIM), 0);
    vlx_gc_kick_groomer(log_.gc);
    ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&states_[eb].proc.state) == VLX_LEB_PROC_NORMAL; }))
        << "given back";
    EXPECT_EQ(func(eb), VLX_LEB_FUNC_CLOSED);
    EXPECT_EQ(KVLX_LOAD(&d()->claimed), -1) << "no claim was recorded";
    EXPECT_EQ(vlx_destager_current_eb(&log_), eb) << "the destager keeps its block";

    ASSERT_EQ(vlx_gc_request_urgent_groom(&log_, eb), 0);
    ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&d()->claimed) == (int16_t)eb; })) << "the urgent victim waits";
    EXPECT_EQ(func(eb), VLX_LEB_FUNC_CLOSED) << "nothing groomed before the destager gave way";
    release_completions();
    ASSERT_TRUE(eventually([&] { return func(eb) == VLX_LEB_FUNC_ERASED; }));
    ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&d()->claimed) == -1; })) << "the claim ends with the block";
    EXPECT_GT(KVLX_LOAD(&log_.erased_blocks), reclaims);
    EXPECT_NE(vlx_destager_current_eb(&log_), eb);
    std::vector<uint8_t> got;
    ASSERT_EQ(read(0, 40, &got), 0);
    EXPECT_EQ(got, dirty);
    ASSERT_EQ(read(100000, n / 2, &got), 0);
    EXPECT_EQ(got, again);
    ASSERT_NO_FATAL_FAILURE(check_device());
}

// A victim the destager works on, chosen as one of the oldest blocks or by
// reclaim value, is put back untouched; the first kind then lets the
// selector prefer reclaim value when no other victim waits.
TEST_F(DestagerTest, AVictimTheDestagerHoldsIsPutBackAndAnOldestOneLetsReclaimValueBePreferred)
{
    struct Case {
        uint32_t reason;
        uint8_t prefer_reclaim;
    };
    const Case cases[] = {{VLX_GROOM_REASON_OLDEST, 1}, {VLX_GROOM_REASON_RECLAIM, 0}};
    const std::vector<uint8_t> data = write_dirty(0, 300, 24);
    const uint16_t eb = log_.head;
    const auto before = func(eb);
    ASSERT_EQ(vlx_destager_start(&log_), 0);
    hold_completions();
    ASSERT_NO_FATAL_FAILURE(begin(-1));
    ASSERT_TRUE(eventually([&] { return free_requests(d()) < (int32_t)VLX_DSTG_READS; })) << "reads outstanding";
    ASSERT_EQ(vlx_destager_current_eb(&log_), eb);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        KVLX_STORE(&log_.gc->prefer_reclaim, (uint8_t)0);
        ASSERT_EQ(vlx_gc_queue_groom(&log_, eb, c.reason), 0);
        vlx_gc_kick_groomer(log_.gc);
        ASSERT_TRUE(eventually([&] {
            return KVLX_LOAD(&states_[eb].proc.state) == VLX_LEB_PROC_NORMAL &&
                   KVLX_LOAD(&log_.gc->prefer_reclaim) == c.prefer_reclaim;
        })) << "given back";
        EXPECT_FALSE(vlx_gc_groom_pending(log_.gc));
        EXPECT_EQ(KVLX_LOAD(&log_.gc->prefer_reclaim), c.prefer_reclaim);
        EXPECT_EQ(KVLX_LOAD(&states_[eb].groom_reason), 0u);
        EXPECT_EQ(func(eb), before) << "untouched";
        EXPECT_EQ(KVLX_LOAD(&d()->claimed), -1) << "no claim was recorded";
        EXPECT_EQ(vlx_destager_current_eb(&log_), eb) << "the destager keeps its block";
    }
    release_completions();
    std::vector<uint8_t> got;
    ASSERT_EQ(read(0, 300, &got), 0);
    EXPECT_EQ(got, data);
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(DestagerTest, BuffersBackAfterTheirBlockLeftTheLogAreRecycledUncleaned)
{
    // The oldest block closed with a few dirty packets, clean ones after
    // them and a younger block behind it.
    const uint32_t n = log_.eb_packets;
    write_dirty(0, 40, 7);
    write_flags_ = 0;
    write_dirty(100000, n, 10);
    write_flags_ = KVLX_BIO_F_CACHE_DIRTY;
    const uint16_t eb = log_.head;
    ASSERT_NE(eb, log_.tail);
    const uint64_t dirty = states_[eb].cache_age[7];
    ASSERT_GT(dirty, 0u);
    product_.keep = true;
    ASSERT_EQ(vlx_destager_start(&log_), 0);
    ASSERT_NO_FATAL_FAILURE(begin(1));
    // Every buffer of the block handed, the destager waiting for them.
    ASSERT_TRUE(eventually([&] { return handed() >= 1 && (waits() & VLX_DSTG_W_BUFFERS_OUT) != 0; }));
    // The reclaim's unlink of the block, as the groomer's reclaim does it.
    ASSERT_EQ(vlx_log_unlink_eb(&log_, eb), 0);
    product_.keep = false;
    give_back();
    ASSERT_TRUE(eventually([&] { return all_free() && KVLX_LOAD(&d()->eb) != eb; }));
    // The unlink cleared the block's counters; its packets' states show
    // that nothing was marked clean.
    uint64_t still_dirty = 0;
    for (uint32_t c = 0; c * VLX_CSTATE_PER_BLOCK < n; c++) {
        vlx_mblk *blk = nullptr;
        ASSERT_EQ(vlx_cstate_get_block(&blk, &log_, eb, c, 0), 0);
        const uint8_t *st = static_cast<const uint8_t *>(vlx_mblk_data(blk));
        for (uint32_t i = 0; i < VLX_CSTATE_PER_BLOCK && c * VLX_CSTATE_PER_BLOCK + i < n; i++)
            still_dirty += vlx_cstate_get(st, i) == 7 ? 1 : 0;
        vlx_mblk_put(&log_.mblk, blk);
    }
    EXPECT_EQ(still_dirty, dirty) << "nothing of the reclaimed block marked clean";
}

// While the collector grooms harder, the oldest block's destaged sectors
// leave the map instead of turning clean, so the groomer need not move
// them; without a unit table the accounting has no unit to lower.
TEST_F(DestagerTest, WhileGroomingHarderTheOldestBlocksSectorsAreDitched)
{
    const uint32_t n = log_.eb_packets;
    write_dirty(0, 40, 11);
    write_flags_ = 0;
    write_dirty(100000, n, 12);
    write_flags_ = KVLX_BIO_F_CACHE_DIRTY;
    const uint16_t eb = log_.head;
    ASSERT_NE(eb, log_.tail);
    product_.keep = true;
    ASSERT_EQ(vlx_destager_start(&log_), 0);
    ASSERT_NO_FATAL_FAILURE(begin(1));
    ASSERT_TRUE(eventually([&] { return handed() >= 1 && (waits() & VLX_DSTG_W_BUFFERS_OUT) != 0; }));
    KVLX_STORE(&log_.gc->groom_harder, 1u);
    product_.keep = false;
    give_back();
    ASSERT_TRUE(eventually([&] { return product_.completed.load() == 1; }));
    KVLX_STORE(&log_.gc->groom_harder, 0u);
    for (uint64_t s = 0; s < 40; s++)
        ASSERT_EQ(mapped_addr(s), 0u) << "sector " << s;
    EXPECT_EQ(log_.release_stats->ditch[7], 40u);
    EXPECT_EQ(states_[eb].cache_age[7], 0u);
    EXPECT_EQ(states_[eb].cache_age[6], 0u) << "ditched, not cleaned";
    EXPECT_EQ(logged("destager failed to ditch"), 1u) << "one run, no unit to account it to";
    std::vector<uint8_t> got;
    ASSERT_EQ(read(0, 40, &got), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(40 * payload_, 0));
    ASSERT_NO_FATAL_FAILURE(check_device());
}

TEST_F(DestagerTest, CleaningTheProductsRangesEndsAfterOnePass)
{
    write_dirty(0, 30, 8);
    ASSERT_EQ(vlx_destager_start(&log_), 0);
    CleanRange ranges[2] = {{0, 10, 0}, {20, 10, 0}};
    vlx_destage_request rec = clean_request(ranges, 2);
    vlx_destager_clean_ranges(&log_, &rec);
    EXPECT_EQ(rec.range_count, 2) << "the product's count is its own";
    EXPECT_EQ(total(7), 10u);
    EXPECT_EQ(total(6), 20u);
    EXPECT_EQ(vlx_destager_dirty_count(&log_), 10u);

    // A kind-1 request leaves the thread idle.
    ASSERT_EQ(vlx_destager_begin_request(&log_, &rec), 0);
    vlx_destage_request upd = rec;
    upd.rate = 77;
    EXPECT_EQ(vlx_destager_update_request(&log_, &upd), 0);
    EXPECT_EQ(rec.rate, 77u);
    upd.kind = 0;
    EXPECT_EQ(vlx_destager_update_request(&log_, &upd), -EINVAL);
}

// The destager's part of the product's statistics record: the collector's
// four cache thresholds, the newest erase block's sequence (-1 with no
// block in the log) and a zero word; nothing else of the record.
TEST_F(DestagerTest, TheStatisticsSnapshotWritesItsFieldsAndNothingElse)
{
    ASSERT_NE(log_.gc, nullptr);
    const uint32_t thresholds[4] = {21, 8, 3, 2};
    std::memcpy(log_.gc->cache_thresholds, thresholds, sizeof thresholds);
    write_dirty(0, 5, 3);
    struct Case {
        const char *what;
        bool empty;
    } cases[] = {{"a log with blocks", false}, {"an empty log", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> r(1024, 0xEE);
        const uint16_t tail = log_.tail;
        if (c.empty) {
            vortel_spin_lock_irqsave(&log_.chain_lock);
            log_.tail = VLX_NO_EB;
            vortel_spin_unlock_irqrestore(&log_.chain_lock);
        }
        vlx_destager_stats_snapshot(&log_, r.data());
        if (c.empty) {
            vortel_spin_lock_irqsave(&log_.chain_lock);
            log_.tail = tail;
            vortel_spin_unlock_irqrestore(&log_.chain_lock);
        }
        for (uint32_t i = 0; i < 4; i++)
            EXPECT_EQ(vlx_get32(&r[812 + 4 * i]), thresholds[i]) << i;
        EXPECT_EQ(vlx_get64(&r[832]), c.empty ? ~0ull : states_[tail].seq);
        EXPECT_NE(vlx_get64(&r[832]), 0u);
        EXPECT_EQ(vlx_get64(&r[840]), 0u);
        for (uint32_t i = 0; i < r.size(); i++) {
            if (i < 812 || i >= 848) {
                ASSERT_EQ(r[i], 0xEE) << "byte " << i;
            }
        }
    }
}

} // namespace
