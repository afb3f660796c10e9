// The caching client's registration over a cache-format device of the FTL
// bench: what request 81 hands back, the destage slots driven by a test
// client (requests, updates, buffers given back, ranges marked clean, the
// dirty count, the statistics record), the refusals of a wrong handle
// and of a client that unregistered, and an unregistration that waits for
// a hook call already running.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cache_test_client.h"
#include "ftl/vlx_cache_client.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_pps.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vsu.h"
#include "ftl_device.h"
#include "ftl/tests/condvar_sleeper.h"
#include "ftl/tests/ftl_rig_test.h"

namespace {

using cachetest::Offered;

// Fixture in which each test starts with the destager running, client_ registered and rec_ holding
// the slots the driver filled in. Buffers handed over are parked in client_.held until the test
// gives them back, so a test can hold a destage half way and look at it. The destager works on its
// own thread, so results are polled with eventually() and its words are read under their locks.
class CacheHooks : public FtlRigTest<ftlbench::CacheFtlDevice> {
  protected:
    void SetUp() override
    {
        FtlRigTest::SetUp();
        // A fatal assertion in the base set-up returns only from that function, so it has to be
        // tested for here before log_ is used.
        if (HasFatalFailure())
            return;
        // The hooks go through g_client without a null check, so it is set before the registration
        // makes them callable.
        cachetest::g_client = &client_;
        ASSERT_EQ(vlx_destager_start(&log_), 0);
        // The record is both input and output: the request overwrites the offered slots in place,
        // and Offered(rec_) later calls through them.
        rec_ = cachetest::record();
        ASSERT_EQ(vlx_ioctl(&dev(), cachetest::kRegister, &rec_), 0);
    }
    void TearDown() override
    {
        // Held buffers go straight to the destager and not through slot 10, which takes nothing
        // back once a test has unregistered the client.
        for (vlx_destage_buffer *b : client_.take_held())
            vlx_destager_return_buffer(b);
        // The hooks are taken away before g_client is cleared below, since a hook still running
        // would use it.
        kvlx_tamsel_unregister_handlers();
        vlx_destager_stop(&log_);
        cachetest::g_client = nullptr;
        FtlRigTest::TearDown();
    }
    void client_down() override
    {
        // The destager thread is stopped before the base class takes its own part down under it.
        vlx_destager_stop(&log_);
        CacheFtlDevice::client_down();
    }
    // Dirty sectors, each write waited for until the append point moved
    // past it, so that a destage begun next sees all of them.
    void write_dirty(uint64_t first, uint32_t n)
    {
        // Sampled before the write is submitted. Sampled afterwards, it could already hold the
        // moved position, and the wait below would never see a change.
        const auto before = channel_append_pos();
        ASSERT_EQ(write(first, sectors(n, (unsigned)first + 1)), 0);
        ASSERT_TRUE(eventually([&] { return channel_append_pos() != before; }));
    }
    // The cache state of a mapped sector's packet.
    uint8_t state_of(uint64_t sector)
    {
        // The sector is mapped to a media address, which is split into erase block and packet. The
        // quotient by VLX_CSTATE_PER_BLOCK picks the state block and the remainder the entry in
        // it.
        const uint64_t addr = mapped_addr(sector);
        const uint16_t eb = vlx_paddr_eb(&log_, addr);
        const uint32_t packet = vlx_paddr_packet(&log_, addr);
        vlx_mblk *blk = nullptr;
        EXPECT_EQ(vlx_cstate_get_block(&blk, &log_, eb, packet / VLX_CSTATE_PER_BLOCK, 0), 0);
        // ASSERT macros cannot be used in a function that returns a value, so a failed lookup is
        // recorded by the EXPECT above and 0xFF is handed to the caller.
        if (blk == nullptr)
            return 0xFF;
        // The state is copied out before the put, because the block's data may be used only while
        // the reference is held.
        const uint8_t s = vlx_cstate_get(static_cast<const uint8_t *>(vlx_mblk_data(blk)), packet % VLX_CSTATE_PER_BLOCK);
        vlx_mblk_put(&log_.mblk, blk);
        return s;
    }
    vlx_destager *d() { return log_.destager; }
    // A word of the running destager, read under the lock its thread
    // changes it under.
    template <typename T> static T under(vortel_spinlock *lock, const T &word)
    {
        // The word comes in by reference so that it is read here, with the lock held; a by-value
        // parameter would be read by the caller before the lock is taken.
        vortel_spin_lock_irqsave(lock);
        const T v = word;
        vortel_spin_unlock_irqrestore(lock);
        return v;
    }
    // Each of these three words has a lock of its own: lock for the free count, flag_lock for the
    // wait flags, qlock for the handed count.
    bool all_free() { return under(&d()->lock, d()->free_count) == (int32_t)VLX_DSTG_BUFFERS; }
    uint64_t waits() { return under(&d()->flag_lock, d()->wait); }
    int32_t handed_count() { return under(&d()->qlock, d()->handed_count); }
    // Begins a destage of one erase block and waits until its buffers are
    // with the client.
    void destage_one(vlx_destage_request *req)
    {
        *req = vlx_destage_request{};
        req->kind = 0;
        req->budget = 1;
        // The destager keeps the caller's pointer as its active request, so *req must stay alive
        // until the destage is over.
        ASSERT_EQ(Offered(rec_).begin(&log_, req), 0);
        ASSERT_TRUE(eventually([&] {
            // The count alone turns 1 at the first of several buffers, so the wait flag is needed
            // as well. The count is never reset, so a second call in one test would pass that half
            // at once.
            return client_.handed.load() >= 1 && (waits() & VLX_DSTG_W_BUFFERS_OUT) != 0;
        }));
    }

    cachetest::Client client_;
    vlx_cache_registration rec_{};
};

// A handle that is no registered log (never dereferenced).
vlx_log *foreign_handle()
{
    // Static storage gives an address that is aligned, not null, different from the fixture's log
    // and valid for the whole run.
    alignas(vlx_log) static unsigned char raw[sizeof(vlx_log)];
    return reinterpret_cast<vlx_log *>(raw);
}

TEST_F(CacheHooks, RegistrationCopiesTheClientsSlotsAndFillsEveryOfferedOne)
{
    void *table[8];
    // The client table is viewed as eight plain pointers, so slots the client left null are
    // compared too and must be null in the driver's copy.
    std::memcpy(table, &vlx_cache_client_table, sizeof table);
    const vlx_cache_registration sent = cachetest::record();
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(table[i], sent.slot[i]) << "slot " << i;
    for (uint32_t i = 8; i < VLX_CACHE_REG_SLOTS; i++) {
        // record() put 0xdead into each slot from 8 up, so a slot the driver skipped still shows
        // the mark.
        EXPECT_NE(rec_.slot[i], reinterpret_cast<void *>(0xdead)) << "slot " << i;
        EXPECT_NE(rec_.slot[i], nullptr) << "slot " << i;
    }
    // Slots 8 to 13 have no entry in the table below, so they are compared pairwise, 15 pairs in
    // all, to catch one function offered twice.
    for (uint32_t i = 8; i < 14; i++)
        for (uint32_t j = i + 1; j < 14; j++)
            EXPECT_NE(rec_.slot[i], rec_.slot[j]) << "slots " << i << " and " << j;
    // The slots are untyped pointers, so two swapped entries would compile; only this comparison
    // ties each number to its function. Slots 14 and 31 are checked by calling them.
    const struct {
        uint32_t slot;
        void *fn;
    } named[] = {
        {15, reinterpret_cast<void *>(vlx_pps_is_started)},
        {16, reinterpret_cast<void *>(vlx_pps_format)},
        {17, reinterpret_cast<void *>(vlx_pps_get_value)},
        {18, reinterpret_cast<void *>(vlx_pps_set_value)},
        {19, reinterpret_cast<void *>(vlx_pps_delete_value)},
        {20, reinterpret_cast<void *>(vlx_pps_iterate)},
        {21, reinterpret_cast<void *>(vlx_pps_iterate_client)},
        {22, reinterpret_cast<void *>(vlx_pps_client_register)},
        {23, reinterpret_cast<void *>(vlx_pps_client_lookup)},
        {24, reinterpret_cast<void *>(vlx_pps_client_name)},
        {25, reinterpret_cast<void *>(vlx_pps_client_release)},
        {26, reinterpret_cast<void *>(kvlx_bio_submit)},
        {27, reinterpret_cast<void *>(kvlx_bio_alloc)},
        {28, reinterpret_cast<void *>(kvlx_bio_try_alloc)},
        {29, reinterpret_cast<void *>(kvlx_bio_free)},
        {30, reinterpret_cast<void *>(vlx_vsu_lookup)},
        {32, reinterpret_cast<void *>(vlx_vsu_get_descriptor)},
        {33, reinterpret_cast<void *>(vlx_vsu_get_id)},
        {34, reinterpret_cast<void *>(vlx_vsu_find_by_uuid)},
        {35, reinterpret_cast<void *>(vlx_vsu_erase)},
        {36, reinterpret_cast<void *>(vlx_vsu_get_discarded)},
    };
    for (const auto &n : named)
        EXPECT_EQ(rec_.slot[n.slot], n.fn) << "slot " << n.slot;
    EXPECT_EQ(reinterpret_cast<int (*)(void)>(rec_.slot[31])(), 0);
    // Slot 14 takes and drops a reference on the device.
    auto open_release = reinterpret_cast<int (*)(vlx_device *, int)>(rec_.slot[14]);
    // The device may already be open, so the count is compared with this baseline and not with
    // zero.
    const int32_t opens = kvlx_atomic_read(&dev().open_count);
    EXPECT_EQ(open_release(&dev(), 1), 0);
    EXPECT_EQ(kvlx_atomic_read(&dev().open_count), opens + 1);
    EXPECT_EQ(open_release(&dev(), 0), 0);
    EXPECT_EQ(kvlx_atomic_read(&dev().open_count), opens);
}

TEST_F(CacheHooks, ADestageRequestRunsThroughTheOfferedSlots)
{
    const Offered slots(rec_);
    ASSERT_NO_FATAL_FAILURE(write_dirty(100, 40));
    EXPECT_EQ(slots.dirty(&log_), 40u) << "slot 13 counts the dirty packets written";
    vlx_destage_request req{};
    ASSERT_NO_FATAL_FAILURE(destage_one(&req));
    vlx_destage_request other{};
    EXPECT_EQ(slots.begin(&log_, &other), -EBUSY) << "one request at a time";
    // The refused begin must leave the first request in place.
    EXPECT_EQ(KVLX_LOAD(&d()->active), &req);
    // The update is sent in a separate record. The driver copies its values into the active
    // request, which is why req.param reads 55 although the test never wrote it.
    vlx_destage_request upd = req;
    upd.param = 55;
    upd.rate = 0;
    upd.budget = 1;
    EXPECT_EQ(slots.update(&log_, &upd), 0);
    EXPECT_EQ(req.param, 55u);
    upd.kind = 1;
    EXPECT_EQ(slots.update(&log_, &upd), -EINVAL) << "another kind";
    EXPECT_FALSE(all_free()) << "the client holds the buffers";
    EXPECT_EQ(client_.completed.load(), 0);
    // Each buffer given back through slot 10 is taken back; the block
    // turns clean and the request completes.
    for (vlx_destage_buffer *b : client_.take_held())
        slots.give_back(b);
    // Completion and the return of the last buffer happen on the destager's side, so both are
    // waited for before the request's results are read.
    ASSERT_TRUE(eventually([&] { return client_.completed.load() == 1 && all_free(); }));
    EXPECT_EQ(req.packets_destaged, 40u);
    EXPECT_EQ(slots.dirty(&log_), 0u);
    EXPECT_EQ(state_of(100), 6u);
    EXPECT_EQ(client_.handle.load(), &log_) << "the driver's calls carry the registered handle";
    // saw() keeps the first handle a hook got and counts each later call that brings a different
    // one.
    EXPECT_EQ(client_.wrong_handle.load(), 0);
}

TEST_F(CacheHooks, CleanRangesMarksTheListedSectorsCleanAndTheDirtyCountDrops)
{
    const Offered slots(rec_);
    ASSERT_NO_FATAL_FAILURE(write_dirty(0, 30));
    ASSERT_EQ(slots.dirty(&log_), 30u);
    // Sectors 0 to 9 and 20 to 29 are listed, so 10 to 19 stay dirty and the count falls from 30
    // to 10.
    CleanRange ranges[2] = {{0, 10, 0}, {20, 10, 0}};
    vlx_destage_request rec = clean_request(ranges, 2);
    slots.clean(&log_, &rec);
    for (uint64_t s = 0; s < 30; s++)
        EXPECT_EQ(vlx_cstate_is_clean(&log_, state_of(s)) != 0, s < 10 || s >= 20) << "sector " << s;
    EXPECT_EQ(slots.dirty(&log_), 10u) << "a sum of valid packets would not drop";
}

TEST_F(CacheHooks, TheStatisticsRecordGetsItsFieldsAndNothingElse)
{
    const Offered slots(rec_);
    ASSERT_NO_FATAL_FAILURE(write_dirty(0, 12));
    // The 0xEE fill makes a byte the driver wrote stand out from one it left alone.
    std::vector<uint8_t> r(1024, 0xEE);
    ASSERT_EQ(slots.stats(&log_, r.data()), 0);
    auto u32 = [&](uint32_t at) {
        uint32_t v;
        std::memcpy(&v, &r[at], 4);
        return v;
    };
    auto u64 = [&](uint32_t at) {
        uint64_t v;
        std::memcpy(&v, &r[at], 8);
        return v;
    };
    EXPECT_EQ(u64(8), vlx_cache_valid_packets(&log_));
    EXPECT_GE(u64(8), 12u);
    EXPECT_EQ(u64(24), (uint64_t)log_.eb_count * log_.eb_packets);
    EXPECT_EQ(u32(32), log_.eb_count);
    EXPECT_EQ(u32(36), log_.data_geom.payload);
    // Free erase blocks as a whole percentage, rounded down: 3 free of 8 would give 37.
    EXPECT_EQ(u32(808), log_.free_count * 100 / log_.eb_count);
    EXPECT_EQ(u32(828), log_.free_count);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(u32(812 + 4 * i), log_.gc->cache_thresholds[i]) << i;
    EXPECT_EQ(u64(832), log_.states[log_.tail].seq);
    EXPECT_EQ(u64(840), 0u);
    // The byte ranges the driver may write. The entry at 812 covers the four thresholds at 812,
    // 816, 820 and 824. Together they make 64 bytes, so the other 960 of the 1024 must still hold
    // 0xEE.
    const struct {
        uint32_t at, bytes;
    } written[] = {{8, 8}, {24, 8}, {32, 4}, {36, 4}, {808, 4}, {812, 16}, {828, 4}, {832, 8}, {840, 8}};
    std::vector<bool> mine(r.size(), false);
    for (const auto &w : written)
        for (uint32_t i = 0; i < w.bytes; i++)
            mine[w.at + i] = true;
    for (size_t i = 0; i < r.size(); i++) {
        if (!mine[i]) {
            ASSERT_EQ(r[i], 0xEE) << "byte " << i << " is the client's";
        }
    }
}

TEST_F(CacheHooks, AWrongHandleAndAnUnregisteredClientAreRefused)
{
    const Offered slots(rec_);
    ASSERT_NO_FATAL_FAILURE(write_dirty(0, 20));
    vlx_destage_request req{};
    // With a request active and 20 sectors dirty, a call that got past the handle check would
    // show: begin would return -EBUSY, and the dirty count would not be 0.
    ASSERT_NO_FATAL_FAILURE(destage_one(&req));
    CleanRange range = {0, 20, 0};
    vlx_destage_request clean = clean_request(&range, 1);
    auto refuses = [&](vlx_log *h, const char *what) {
        SCOPED_TRACE(what);
        vlx_destage_request other{};
        EXPECT_EQ(slots.begin(h, &other), -EINVAL);
        EXPECT_EQ(slots.update(h, &req), -EINVAL);
        std::vector<uint8_t> r(1024, 0xEE);
        EXPECT_EQ(slots.stats(h, r.data()), -EINVAL);
        EXPECT_EQ(r, std::vector<uint8_t>(1024, 0xEE));
        EXPECT_EQ(slots.dirty(h), 0u);
        slots.clean(h, &clean);
        // Asked of the destager directly, because slot 13 answers 0 for a refused handle and could
        // not show whether anything was cleaned.
        EXPECT_EQ(vlx_destager_dirty_count(&log_), 20u) << "nothing marked clean";
    };
    refuses(nullptr, "no handle");
    refuses(foreign_handle(), "a handle that was never registered");
    EXPECT_EQ(slots.dirty(&log_), 20u);

    ASSERT_EQ(vlx_ioctl(&dev(), cachetest::kUnregister, &req), 0);
    // The very handle that was accepted just above is now refused, so the refusal comes from the
    // missing registration.
    refuses(&log_, "after unregistering");
    // Slot 10 takes no buffer back for a client that is gone.
    std::vector<vlx_destage_buffer *> held = client_.take_held();
    // With no buffer held, the slot 10 check below would pass without testing anything.
    ASSERT_FALSE(held.empty());
    const int32_t handed = handed_count();
    for (vlx_destage_buffer *b : held)
        slots.give_back(b);
    EXPECT_EQ(handed_count(), handed);
    // The destager still counts these buffers as handed out, so they are returned directly to let
    // the destage finish.
    for (vlx_destage_buffer *b : held)
        vlx_destager_return_buffer(b);
    EXPECT_TRUE(eventually([&] { return all_free(); }));
}

// A hand-over hook that stays inside until let go, and notes whether the
// client's unregistration had returned by the time it left.
struct HeldHook {
    // m guards inside and let_go, which cv signals in both directions; the atomics are read
    // without it.
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, let_go = false;
    std::atomic<bool> unregistered{false};
    std::atomic<int> calls{0};
    std::atomic<bool> left_after_unregistration{false};
};
// A slot holds a bare function pointer with no context argument, so the hook finds its state here.
HeldHook *g_held_hook = nullptr;

int32_t held_hand_over(vlx_log *log, vlx_destage_buffer *b)
{
    HeldHook &h = *g_held_hook;
    h.calls++;
    // The buffer is recorded before the hook blocks, so the test can find it in client_.held and
    // return it later.
    cachetest::hand_over(log, b);
    std::unique_lock<std::mutex> g(h.m);
    h.inside = true;
    h.cv.notify_all();
    // The wait is bounded so that a test that fails early does not block the destager thread for
    // good; it is longer than the test's own 30 seconds.
    h.cv.wait_for(g, std::chrono::seconds(60), [&] { return h.let_go; });
    h.left_after_unregistration = h.unregistered.load();
    return 0;
}

TEST_F(CacheHooks, UnregistrationWaitsForAHookCallAlreadyInsideAndNoHookRunsAfterIt)
{
    HeldHook hook;
    g_held_hook = &hook;
    vlx_cache_registration rec = cachetest::record();
    rec.slot[1] = reinterpret_cast<void *>(&held_hand_over);
    // This registers again over the fixture's registration, with only the hand-over hook replaced.
    ASSERT_EQ(vlx_ioctl(&dev(), cachetest::kRegister, &rec), 0);
    // Few enough sectors for one buffer: the block has no other to hand.
    ASSERT_NO_FATAL_FAILURE(write_dirty(0, 4));
    vlx_destage_request req{};
    req.kind = 0;
    req.budget = 1;
    ASSERT_EQ(Offered(rec).begin(&log_, &req), 0);
    {
        std::unique_lock<std::mutex> g(hook.m);
        // The unregistration may start only once the hook is known to be inside; started earlier,
        // it could finish before any hook call and prove nothing.
        ASSERT_TRUE(hook.cv.wait_for(g, std::chrono::seconds(30), [&] { return hook.inside; }))
            << "the destager hands a buffer over";
    }
    // The request is expected to block until the hook leaves, so it needs its own thread; this one
    // has to let the hook go.
    std::thread unregister([&] {
        vlx_destage_request none{};
        EXPECT_EQ(vlx_ioctl(&dev(), cachetest::kUnregister, &none), 0);
        hook.unregistered = true;
    });
    // Either the unregistration sleeps until the hook has left, or it came
    // back while the hook is still inside.
    const bool waited = eventually([&] { return hook.unregistered.load() || has_sleeper(&vlx_cache_client_gate.left); });
    // Sampled before let_go is set, since from then on the unregistration may rightly return at
    // any moment.
    const bool returned_under_hook = hook.unregistered.load();
    {
        std::lock_guard<std::mutex> g(hook.m);
        hook.let_go = true;
        hook.cv.notify_all();
    }
    unregister.join();
    EXPECT_TRUE(waited);
    EXPECT_FALSE(returned_under_hook) << "the unregistration returned while the client's hook ran";
    EXPECT_FALSE(hook.left_after_unregistration.load()) << "the hook left after the client was gone";
    // With the client gone, the rest of the destage calls none of its
    // hooks: the block is finished and the request completes unreported.
    const int calls = hook.calls.load();
    // The buffer taken by the held hook is still out, and the destage cannot finish until it is
    // back.
    for (vlx_destage_buffer *b : client_.take_held())
        vlx_destager_return_buffer(b);
    // The wait also covers active becoming null, because req lives on this stack and the destager
    // must have dropped it before the test returns.
    EXPECT_TRUE(eventually([&] { return all_free() && KVLX_LOAD(&d()->active) == nullptr; }));
    EXPECT_EQ(hook.calls.load(), calls);
    EXPECT_EQ(client_.completed.load(), 0);
    g_held_hook = nullptr;
}

} // namespace
