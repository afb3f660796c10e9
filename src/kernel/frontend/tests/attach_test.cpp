// Attach and detach of the data device over the real log, map, checkpoint
// and rebuild, on a card formatted by the driver's format.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/vlx_worker.h"
#include "frontend/tests/attach_fixture.h"
#include "ftl/tests/condvar_sleeper.h"
#include "ftl/vlx_device_info.h"
#include "ftl/vlx_write.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"
#include "vortel_ioctl.h"

namespace {

// The leaf paths of the info tree under prefix.
int info_paths_under(const std::string &prefix)
{
    kvlx_info_access r{};
    if (info_ioctl_proc(&r, nullptr) != 0)
        return -1;
    std::vector<char> buf(r.size + 1);
    r.size = (uint32_t)buf.size();
    if (info_ioctl_proc(&r, buf.data()) != 0)
        return -1;
    int n = 0;
    for (size_t i = 0; i < r.size;) {
        const std::string p(buf.data() + i);
        n += p.find(prefix) != std::string::npos;
        i += p.size() + 1;
    }
    return n;
}


template <typename P> bool within_s(int s, P p)
{
    for (int i = 0; i < s * 1000 && !p(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return p();
}

class Attach : public AttachBench {
  protected:
// What every failed attach leaves: no device, the channel free, the result
// on the card, the line, and nothing held.
    void expect_failed_attach(int rc, int want, const Held &before, const char *what)
{
    EXPECT_EQ(rc, want) << what;
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED) << what;
    EXPECT_EQ(ch->ll_held, 0u) << what;
    EXPECT_EQ(data_device(), nullptr) << what;
    EXPECT_TRUE(vlx_list_empty(&vlx_device_list)) << what;
    EXPECT_EQ(dev_->last_attach_result, want == -EAGAIN ? 0 : want) << what;
    EXPECT_EQ(lines("Failed to create device"), 1) << what;
    EXPECT_EQ(held(), before) << what;
}

// A forced detach while the attach reads the log abandons the attach: the
// detach returns once the channel is detached, the attach fails. The card
// holds its completions while the rebuild's scan (or the checkpoint's
// load) waits on a read, after the rebuild's last look at the state.
    // The log written and detached with DETACH_FLAGS, then an attach on a
    // thread of its own, held (the card holding its completions) once it
    // reads in READING_STATE.
    void start_held_attach(uint32_t detach_flags, int32_t reading_state, std::thread *attach,
                           std::atomic<int> *attach_rc)
    {
        ASSERT_EQ(format_half(), 0);
        ASSERT_EQ(vlx_attach(ch, 0, 0), 0);
        ASSERT_EQ(write(0, pattern(2048, 5)), 0);
        ASSERT_EQ(vlx_detach(data_device(), detach_flags), 0);
        *attach = std::thread([this, attach_rc] { *attach_rc = vlx_attach(ch, 0, 0); });
        ASSERT_TRUE(within_s(60, [&] { return client() == reading_state; }));
        hold_completions();
    }

    void abandon_during(uint32_t detach_flags, int32_t reading_state)
{
    std::atomic<int> attach_rc{1};
    std::thread attach;
    ASSERT_NO_FATAL_FAILURE(start_held_attach(detach_flags, reading_state, &attach, &attach_rc));
    vlx_device *dev = data_device();
    ASSERT_NE(dev, nullptr);
    std::atomic<int> detach_rc{1};
    std::thread detach([&] { detach_rc = vlx_detach(dev, VLX_DETACH_FORCE); });
    EXPECT_TRUE(within_s(10, [&] { return client() == VLX_CLIENT_ABORT_ATTACH; }));
    EXPECT_EQ(detach_rc.load(), 1) << "the detach waits for the attach";
    release_completions();
    attach.join();
    detach.join();
    EXPECT_EQ(detach_rc.load(), 0);
    EXPECT_NE(attach_rc.load(), 0);
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED);
    EXPECT_EQ(data_device(), nullptr);
    EXPECT_EQ(ch->ll_held, 0u);
    // The media is as it was: the next attach works.
    ASSERT_EQ(vlx_attach(ch, 0, 0), 0);
}

};

TEST_F(Attach, AFormattedCardAttachesAndItsDataSurvivesCleanAndUncleanDetaches)
{
    ASSERT_EQ(format_half(), 0);
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED);
    vmk_sim_log_clear();
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    EXPECT_EQ(client(), VLX_CLIENT_ATTACHED);
    EXPECT_EQ(lines("Creating device of size "), 1);
    EXPECT_EQ(lines("Attach succeeded."), 1);
    vlx_device *dev = data_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(kvlx_atomic_read(&dev->open_count), 0) << "the attach's own reference is dropped";
    EXPECT_EQ(vlx_device_state(dev), VLX_DEV_RUNNING);
    EXPECT_STREQ(dev->name, "vlxnbm0");

    const auto a = pattern(64, 1), b = pattern(9, 2);
    ASSERT_EQ(write(100, a), 0);
    ASSERT_EQ(write(5000, b), 0);
    int rc = 0;

    // A clean detach saves the metadata: the next attach loads it.
    ASSERT_EQ(vlx_detach(dev, 0), 0);
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED);
    EXPECT_EQ(data_device(), nullptr);
    EXPECT_EQ(ch->ll_held, 0u);
    vmk_sim_log_clear();
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    EXPECT_TRUE(kvlx_test_bit(VLX_DEV_F_FROM_CHECKPOINT, &data_device()->flags)) << "loaded without a rescan";
    EXPECT_EQ(read(100, 64, &rc), a);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read(5000, 9, &rc), b);
    EXPECT_EQ(read(200, 4, &rc), std::vector<uint8_t>(4 * 512, 0)) << "never written";

    // Without saving, the next attach rebuilds from the log, to the same
    // (the log no longer ends with the checkpoint once written to).
    const auto d = pattern(5, 4);
    ASSERT_EQ(write(7000, d), 0);
    ASSERT_EQ(vlx_detach(data_device(), VLX_DETACH_NO_SAVE), 0);
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    EXPECT_FALSE(kvlx_test_bit(VLX_DEV_F_FROM_CHECKPOINT, &data_device()->flags));
    EXPECT_EQ(read(100, 64, &rc), a);
    EXPECT_EQ(read(5000, 9, &rc), b);
    EXPECT_EQ(read(7000, 5, &rc), d);

    // A module unload detaches the device and saves its metadata.
    const auto c = pattern(3, 3);
    ASSERT_EQ(write(100, c), 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED);
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    EXPECT_TRUE(kvlx_test_bit(VLX_DEV_F_FROM_CHECKPOINT, &data_device()->flags));
    auto want = a;
    std::copy(c.begin(), c.end(), want.begin());
    EXPECT_EQ(read(100, 64, &rc), want);
}

TEST_F(Attach, EveryFailureLeavesTheChannelFreeAndNothingHeld)
{
    // Unformatted (the first attach warms what stays cached).
    EXPECT_EQ(vlx_attach(ch, 0, 0), -EINVAL);
    Held before = held();
    vmk_sim_log_clear();
    int rc = vlx_attach(ch, 0, VLX_ATTACH_EXPOSE);
    expect_failed_attach(rc, -EINVAL, before, "unformatted");
    EXPECT_EQ(lines("Attempt to attach uninitialized Vortelix device.  Please run vlx-format."), 1);
    // The same on a channel in its hardware-failure state, posed on the
    // state word alone. The worker is stopped meanwhile: a poll of its own
    // would take the pose for a real failure, fail everything and stop the
    // card's queues, which only a restart of the channel sets going again.
    kelvane_worker_stop(ch);
    vortel_spin_lock_irqsave(&ch->chan_state.lock);
    const int32_t chan = ch->chan_state.state;
    KVLX_STORE_RELEASE(&ch->chan_state.state, VORTEL_CHANNEL_BAD);
    vortel_spin_unlock_irqrestore(&ch->chan_state.lock);
    vmk_sim_log_clear();
    rc = vlx_attach(ch, 0, VLX_ATTACH_EXPOSE);
    vortel_spin_lock_irqsave(&ch->chan_state.lock);
    KVLX_STORE_RELEASE(&ch->chan_state.state, chan);
    vortel_spin_unlock_irqrestore(&ch->chan_state.lock);
    expect_failed_attach(rc, -EINVAL, before, "hardware failure");
    EXPECT_EQ(lines("Attempt to attach Vortelix device in a hardware failure state."), 1);
    ASSERT_EQ(kelvane_worker_start(ch), 0);

    ASSERT_EQ(format_half(), 0);
    // Warm: the first attach and detach allocate what stays cached.
    ASSERT_EQ(vlx_attach(ch, 0, 0), 0);
    ASSERT_EQ(vlx_detach(data_device(), 0), 0);
    before = held();

    struct Case {
        const char *what;
        int step, err; // the step made to fail, 0: none
        uint32_t index;
        int want;
        const char *line;
    } cases[] = {
        {"index 1025", 0, 0, 1025, -EBUSY, "invalid device index 1025."},
        {"step 3", 3, -EBUSY, 0, -EBUSY, nullptr},
        {"step 4", 4, -ENOMEM, 0, -ENOMEM, nullptr},
        {"step 5", 5, -EINVAL, 0, -EINVAL, nullptr},
        {"step 6", 6, -ENOMEM, 0, -ENOMEM, nullptr},
        {"headers", 7, -EIO, 0, -EIO, nullptr},
        {"step 8", 8, -EINVAL, 0, -EINVAL, nullptr},
        {"geometry", 9, -EINVAL, 0, -EINVAL, "Unable to attach, invalid geometry limits."},
        {"step 10", 10, -EINVAL, 0, -EINVAL, nullptr},
        {"rebuild", 11, -EIO, 0, -EIO, nullptr},
        {"rebuild again", 11, -EAGAIN, 0, -EAGAIN, nullptr},
        {"client record", 12, -EINVAL, 0, -EINVAL, nullptr},
        {"atomic discard", 13, -ENOMEM, 0, -ENOMEM, nullptr},
        {"collector", 14, -ENOMEM, 0, -ENOMEM, nullptr},
        {"attached", 15, -EIO, 0, -EIO, nullptr},
        {"parameter store", 16, -ENOMEM, 0, -ENOMEM, nullptr},
        {"unit table", 17, -ENXIO, 0, -ENXIO, nullptr},
        {"grooming", 18, -ENOMEM, 0, -ENOMEM, nullptr},
        {"size", 19, -EINVAL, 0, -EINVAL, nullptr},
        {"SCSI unit", 20, -ENOMEM, 0, -ENOMEM, nullptr},
        {"last", 21, -EINVAL, 0, -EINVAL, nullptr},
    };
    for (const Case &c : cases) {
        dev_->last_attach_result = 0;
        vlx_attach_fail_step(c.step, c.err);
        vmk_sim_log_clear();
        rc = vlx_attach(ch, c.index, VLX_ATTACH_EXPOSE);
        expect_failed_attach(rc, c.want, before, c.what);
        if (c.line != nullptr) {
            EXPECT_EQ(lines(c.line), 1) << c.what;
        }
    }
    // The last index accepted, and each failure above left the media fit.
    ASSERT_EQ(vlx_attach(ch, 1024, 0), 0);
    EXPECT_STREQ(data_device()->name, "vlxnbm1024");
    ASSERT_EQ(vlx_detach(data_device(), 0), 0);

    // Too big for the geometry's limit.
    const uint32_t over = ch->max_capacity_override_mb;
    ch->capacity_override_mb = ch->max_capacity_override_mb = 1;
    vmk_sim_log_clear();
    rc = vlx_attach(ch, 0, VLX_ATTACH_EXPOSE);
    expect_failed_attach(rc, -EFBIG, before, "too big");
    EXPECT_EQ(lines("Unable to attach, formatted too big for OS limit of 1000000 bytes"), 1);
    ch->capacity_override_mb = ch->max_capacity_override_mb = over;

    // Attach disabled and no LEB map: refused before anything is made.
    dev_->attach_disabled = 1;
    vmk_sim_log_clear();
    rc = vlx_attach(ch, 0, VLX_ATTACH_EXPOSE);
    expect_failed_attach(rc, -EINVAL, before, "attach disabled");
    EXPECT_EQ(lines("Attaching explicitly disabled"), 1);
    dev_->attach_disabled = 0;
    vlx_ebmap *map = ch->ebmap;
    ch->ebmap = nullptr;
    vmk_sim_log_clear();
    rc = vlx_attach(ch, 0, VLX_ATTACH_EXPOSE);
    ch->ebmap = map;
    expect_failed_attach(rc, -EINVAL, before, "no LEB map");
    EXPECT_EQ(lines("No EB map available, attach failed"), 1);
}

TEST_F(Attach, A4096ByteSectorFormatIsRefusedWithBothLines)
{
    auto r = half_format();
    r.sector_size = 4096;
    r.sectors /= 8;
    ASSERT_EQ(format(r), 0);
    const Held before = held();
    vmk_sim_log_clear();
    const int rc = vlx_attach(ch, 0, VLX_ATTACH_EXPOSE);
    expect_failed_attach(rc, -EIO, before, "4096-byte sectors");
    EXPECT_EQ(lines("*** Unable to attach device formatted with 4096 byte sectors."), 1);
    EXPECT_EQ(lines("*** Please reformat this device with supported sector size instead."), 1);
}

// A format with the per-erase-block index of type 1 leaves the channel the
// interval that index needs; the attach (and the attach after a restart,
// when no format ran in this life of the module) finds it set again from
// the headers, and the data survives.
TEST_F(Attach, AnIndexTypeOneFormatAttachesBeforeAndAfterARestart)
{
    auto r = half_format();
    r.level = 1;
    ASSERT_EQ(format(r), 0);
    EXPECT_EQ(ch->eb_index_type, 1u);
    EXPECT_EQ(ch->eb_index_interval, 512u);
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    const auto a = pattern(16, 7);
    ASSERT_EQ(write(300, a), 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(ch->eb_index_interval, 0u) << "a fresh load knows no format yet";
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    EXPECT_EQ(ch->eb_index_type, 1u);
    EXPECT_EQ(ch->eb_index_interval, 512u);
    int rc = 0;
    EXPECT_EQ(read(300, 16, &rc), a);
    EXPECT_EQ(rc, 0);
}

// The channel state asks the attached log's progress hook, which reads the
// client state word: the request answers while the log is the client.
TEST_F(Attach, TheChannelStateAnswersWhileTheLogIsTheClient)
{
    ASSERT_EQ(format_half(), 0);
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    vortel_channel_state_arg st{};
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_CHANNEL_STATE, &st), 0);
    EXPECT_EQ(st.state, VLX_CLIENT_ATTACHED);
    EXPECT_EQ(st.progress, -1) << "an attached log reports no progress";
    ASSERT_EQ(vlx_detach(data_device(), 0), 0);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_CHANNEL_STATE, &st), 0);
    EXPECT_EQ(st.state, VLX_CLIENT_DETACHED);
}

TEST_F(Attach, AnExposedDeviceShowsItsInfoNodesUntilItsDetach)
{
    ASSERT_EQ(format_half(), 0);
    ASSERT_NE(vlx_info_root(), nullptr) << "the block layer's start makes the vlx directory";
    const std::string dir = "vlx.vlxnbm0.";
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    EXPECT_NE(data_device()->info_dir, nullptr);
    EXPECT_GT(info_paths_under(dir + "data_device"), 0);
    EXPECT_GT(info_paths_under(dir + "data."), 0) << "the log's directory";
    ASSERT_EQ(vlx_detach(data_device(), 0), 0);
    EXPECT_EQ(info_paths_under(dir), 0);
    // A device the attach does not expose shows none.
    ASSERT_EQ(vlx_attach(ch, 0, 0), 0);
    EXPECT_EQ(data_device()->info_dir, nullptr);
    EXPECT_EQ(info_paths_under(dir), 0);
    ASSERT_EQ(vlx_detach(data_device(), 0), 0);
}

TEST_F(Attach, DetachRules)
{
    // No data device: nothing to do.
    EXPECT_EQ(vlx_detach(nullptr, 0), 0);
    ASSERT_EQ(format_half(), 0);
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    vlx_device *dev = data_device();
    // Open: only a forced detach goes through; busy shows in the check.
    ASSERT_EQ(vlx_open(dev), 0);
    int32_t idle = -1;
    EXPECT_EQ(vlx_device_check_busy(dev, &idle), -EBUSY);
    EXPECT_EQ(idle, 0);
    EXPECT_EQ(vlx_detach(dev, 0), -EBUSY);
    EXPECT_EQ(client(), VLX_CLIENT_ATTACHED);
    ASSERT_EQ(vlx_release(dev), 0);
    EXPECT_EQ(vlx_device_check_busy(dev, &idle), 0);
    EXPECT_EQ(idle, 1);
    // A second detach while the first runs.
    kvlx_set_bit(VLX_DEV_F_DETACHING, &dev->flags);
    EXPECT_EQ(vlx_detach(dev, VLX_DETACH_FORCE), -EBUSY);
    EXPECT_EQ(vlx_device_check_busy(dev, &idle), -EBUSY);
    kvlx_clear_bit(VLX_DEV_F_DETACHING, &dev->flags);
    EXPECT_EQ(vlx_device_check_busy(nullptr, &idle), -EINVAL);
    ASSERT_EQ(vlx_detach(dev, 0), 0);
}

// A copy from the caller's record that stays inside until let go: the
// request that makes it holds what it took before.
struct HeldCopy {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, let_go = false;
    static unsigned long copy(void *ctx, int direction, void *to, const void *from, unsigned long n)
    {
        auto *h = static_cast<HeldCopy *>(ctx);
        if (direction == VMK_SIM_COPY_FROM_USER) {
            std::unique_lock<std::mutex> g(h->m);
            h->inside = true;
            h->cv.notify_all();
            h->cv.wait_for(g, std::chrono::seconds(60), [h] { return h->let_go; });
        }
        std::memcpy(to, from, n);
        return 0;
    }
};

// A control request that took the data device and then waits on its
// caller's record keeps a detach requested meanwhile from tearing the
// device down under it; requests that come once the detach began answer as
// for a channel without a device.
TEST_F(Attach, ADetachWaitsForAControlRequestHoldingTheDeviceAndLaterOnesFindNone)
{
    ASSERT_EQ(format_half(), 0);
    ASSERT_EQ(vlx_attach(ch, 0, 0), 0);
    HeldCopy copy;
    std::atomic<long> set_rc{1}, detach_rc{1};
    std::thread setter([&] {
        vmk_sim_user_copy_set_thread_hook(HeldCopy::copy, &copy);
        vortel_write_mode_arg rec{};
        rec.state = (int32_t)VLX_WRITE_MODE_NORMAL;
        set_rc = ioctl(VORTEL_IOCTL_SET_WRITE_MODE, &rec);
        vmk_sim_user_copy_set_thread_hook(nullptr, nullptr);
    });
    {
        std::unique_lock<std::mutex> g(copy.m);
        ASSERT_TRUE(copy.cv.wait_for(g, std::chrono::seconds(30), [&] { return copy.inside; }));
    }
    std::thread detacher([&] {
        int32_t flags = 0;
        detach_rc = ioctl(VORTEL_IOCTL_DETACH, &flags);
    });
    // Either the detach sleeps until the request let go, or it came back
    // while the request still holds the device.
    const bool waited = within_s(30, [&] { return detach_rc.load() != 1 || has_sleeper(&ch->client_device_left); });
    const bool detached_under_request = detach_rc.load() != 1;
    vortel_write_mode_arg got{};
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_WRITE_MODE, &got), -EINVAL) << "a request after the detach began finds a device";
    {
        std::lock_guard<std::mutex> g(copy.m);
        copy.let_go = true;
        copy.cv.notify_all();
    }
    setter.join();
    detacher.join();
    EXPECT_TRUE(waited);
    EXPECT_FALSE(detached_under_request) << "the detach tore the device down under a request holding it";
    EXPECT_EQ(set_rc.load(), 0) << "the held request ends on the live device";
    EXPECT_EQ(detach_rc.load(), 0);
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED);
    EXPECT_EQ(data_device(), nullptr);
    EXPECT_EQ(ch->client_device_holds, 0);
    // The channel takes holds again for the next device.
    ASSERT_EQ(vlx_attach(ch, 0, 0), 0);
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_WRITE_MODE, &got), 0);
}

TEST_F(Attach, GroomingOffAndNoRoomMeansNoCheckpointAndARescan)
{
    ASSERT_EQ(format_half(), 0);
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE | VLX_ATTACH_GROOM_OFF), 0);
    const auto a = pattern(16, 7);
    ASSERT_EQ(write(10, a), 0);
    vlx_log *log = &data_device()->log;
    // No free room left for the checkpoint, the log's capacity unchanged:
    // the free packets are posed as written.
    vortel_spin_lock_irqsave(&log->chain_lock);
    log->chain_packets += log->free_packets;
    log->free_packets = 0;
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    vmk_sim_log_clear();
    EXPECT_EQ(vlx_detach(data_device(), 0), 0);
    EXPECT_EQ(lines("Not enough room to store metadata and groomer is disabled"), 1);
    EXPECT_EQ(lines("Rescan will be required on next attach"), 1);
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED);
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    EXPECT_FALSE(kvlx_test_bit(VLX_DEV_F_FROM_CHECKPOINT, &data_device()->flags));
    int rc = 0;
    EXPECT_EQ(read(10, 16, &rc), a);
}

TEST_F(Attach, AForcedDetachDuringTheRebuildScanAbandonsTheAttach)
{
    abandon_during(VLX_DETACH_NO_SAVE, VLX_CLIENT_SCANNING_DATA);
}

TEST_F(Attach, AForcedDetachAfterTheLastLookAbandonsTheAttach)
{
    // The checkpoint's load moves the state once, then reads the metadata:
    // the abandon comes after the last look.
    abandon_during(0, VLX_CLIENT_SCANNING_METADATA);
}

// A format that has ended gives up the channel's lock first and moves the
// channel's client state to detached last: an attach in between is refused
// as busy and leaves the format's state alone (were it to go ahead, the
// format's last move would overwrite the attach's own state, failing it).
TEST_F(Attach, AnAttachWhileTheEndedFormatStillHoldsTheClientStateIsBusy)
{
    ASSERT_EQ(format_half(), 0);
    ASSERT_EQ(ch->format_busy, 0u);
    for (int32_t format_state : {VLX_CLIENT_ATTACHING, VLX_CLIENT_ATTACHED}) {
        SCOPED_TRACE(format_state);
        vmk_sim_log_clear();
        vlx_transition_state(&ch->client_state, format_state, 0);
        EXPECT_EQ(vlx_attach(ch, 0, 0), -EBUSY);
        EXPECT_EQ(lines("cannot attach -- channel already locked"), 1);
        EXPECT_EQ(client(), format_state);
        EXPECT_EQ(data_device(), nullptr);
        EXPECT_EQ(ch->ll_held, 0u);
        vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
    }
    ASSERT_EQ(vlx_attach(ch, 0, 0), 0) << "the format's last move made";
    EXPECT_EQ(client(), VLX_CLIENT_ATTACHED);
}

TEST_F(Attach, UnforcedDetachDuringTheAttachIsBusy)
{
    std::atomic<int> attach_rc{1};
    std::thread attach;
    ASSERT_NO_FATAL_FAILURE(start_held_attach(VLX_DETACH_NO_SAVE, VLX_CLIENT_SCANNING_DATA, &attach, &attach_rc));
    EXPECT_EQ(vlx_detach(data_device(), 0), -EBUSY) << "the attach's own reference";
    int32_t idle = -1;
    EXPECT_EQ(vlx_device_check_busy(data_device(), &idle), -EBUSY);
    release_completions();
    attach.join();
    EXPECT_EQ(attach_rc.load(), 0);
    EXPECT_EQ(client(), VLX_CLIENT_ATTACHED);
}

} // namespace

namespace {

// The log's reports to its device, through the client record the attach
// installed.
class LogCallbacks : public AttachBench {
  protected:
    void SetUp() override
    {
        AttachBench::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(format_half(), 0);
    }
    void TearDown() override
    {
        vmk_sim_wake_hook(nullptr, nullptr, nullptr);
        AttachBench::TearDown();
    }
    static void fail_log_in_completion(kvlx_bio *bio, uint64_t, int)
    {
        vlx_log_fail(&static_cast<vlx_device *>(bio->cb_data)->log, VLX_LOG_FAIL_METADATA, 0, 0);
    }
    // Holds the card's completions from the moment the client state moves
    // to the scan of the data log (on the attach's thread, in the move):
    // the scan's reads then wait however late the test looks, and the
    // reads before the scan went through.
    void hold_completions_at_the_scan()
    {
        vmk_sim_wake_hook(
            ch->client_state.waiters.waitq,
            [](void *self) {
                auto *t = static_cast<LogCallbacks *>(self);
                if (t->client() == VLX_CLIENT_SCANNING_DATA)
                    t->hold_completions();
            },
            this);
    }
};

TEST_F(LogCallbacks, ALogFailureOnTheWorkerSwitchesToReadOnlyAndTheDeviceGoesOnServingReads)
{
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    vlx_device *dev = data_device();
    ASSERT_EQ(write(0, pattern(8, 1)), 0);
    vmk_sim_log_clear();
    // A flush whose completion (on the channel's worker) fails the log;
    // waited for, so that the unit is the test's to free.
    kvlx_bio *bio = kvlx_bio_alloc(dev);
    ASSERT_NE(bio, nullptr);
    bio->kind = KVLX_BIO_FLUSH;
    bio->flags = KVLX_BIO_F_SYNC;
    bio->callback = fail_log_in_completion;
    bio->cb_data = dev;
    kvlx_bio_submit(bio);
    kvlx_bio_wait(bio);
    EXPECT_TRUE(within_s(30, [&] { return vlx_get_write_mode(dev) == (uint32_t)VLX_WRITE_MODE_READONLY; }));
    kvlx_bio_free(bio);
    EXPECT_EQ(lines("Switching vlxnbm0 to read only mode"), 1);
    EXPECT_EQ(lines("WARNING: Entering read-only mode."), 1);
    EXPECT_EQ(lines("Failing device"), 0);
    // The device stays attached and keeps its channel: what it holds reads
    // back, writes fail with I/O errors.
    EXPECT_FALSE(vmk_sim_thread_running("vlxnbm0-fdetach"));
    EXPECT_EQ(data_device(), dev);
    EXPECT_EQ(client(), VLX_CLIENT_FAILED);
    EXPECT_EQ(ch->ll_held, 1u);
    int rc = 1;
    EXPECT_EQ(read(0, 8, &rc), pattern(8, 1));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(write(16, pattern(8, 2)), -EIO);
    // The administrator's detach ends it (nothing saved: the log failed).
    ASSERT_EQ(vlx_detach(dev, 0), 0);
    EXPECT_EQ(data_device(), nullptr);
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED);
    EXPECT_EQ(lines("may not have shut down properly"), 0);
    EXPECT_EQ(ch->ll_held, 0u);
    // The worker still serves the channel.
    EXPECT_EQ(read_raw(first_eb(), 0, 512).status, 0);
    // And a new attach finds the log as it was.
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    EXPECT_EQ(read(0, 8, &rc), pattern(8, 1));
    EXPECT_EQ(rc, 0);
}

TEST_F(LogCallbacks, AHardwareFailureFailsTheDeviceAndDetachesIt)
{
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    vmk_sim_log_clear();
    vlx_device_log_ops.channel_failed(&data_device()->log);
    EXPECT_TRUE(within_s(30, [&] { return data_device() == nullptr && client() == VLX_CLIENT_DETACHED; }));
    EXPECT_EQ(lines("Failing device vlxnbm0 (hardware failure)"), 1);
}

// The data device's log callbacks with the failure report wrapped: a forced
// detach that the report started ends before the report returns, as if the
// failing caller were held up there on a loaded machine.
void failed_then_detached(vlx_log *log, int code, uint64_t a, uint64_t b)
{
    vlx_device_log_ops.failed(log, code, a, b);
    for (int i = 0; i < 30000 && vmk_sim_thread_running("vlxnbm0-fdetach"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A failure handler that starts the forced detach is done with the device
// and its log before the detach can free them (the allocator's poisoning
// catches a late look).
TEST_F(LogCallbacks, TheFailureIsHandledBeforeTheForcedDetachFreesTheDevice)
{
    struct {
        const char *name;
        void (*fail)(vlx_log *log);
        const char *line;
    } const cases[] = {
        // A device read-only already has no read-only switch left: its
        // log's failure fails it.
        {"log failure of a read-only device",
         [](vlx_log *log) {
             vlx_set_write_mode(log->device, VLX_WRITE_MODE_READONLY, 1);
             vlx_log_fail(log, VLX_LOG_FAIL_METADATA, 0, 0);
         },
         "Failing device vlxnbm0 (assert)"},
        {"hardware failure", [](vlx_log *log) { vlx_device_log_ops.channel_failed(log); },
         "Failing device vlxnbm0 (hardware failure)"},
    };
    vlx_log_client_ops wrapped = vlx_device_log_ops;
    wrapped.failed = failed_then_detached;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
        vmk_sim_log_clear();
        vlx_log *log = &data_device()->log;
        KVLX_STORE(&log->client, &wrapped);
        c.fail(log);
        EXPECT_TRUE(within_s(30, [&] { return data_device() == nullptr && client() == VLX_CLIENT_DETACHED; }));
        EXPECT_EQ(lines(c.line), 1);
        EXPECT_TRUE(vmk_testing::thread_ends("vlxnbm0-fdetach"));
        // Failing the device failed its channel: the host's restart brings
        // the card back for the next case.
        if (&c != &cases[std::size(cases) - 1]) {
            ASSERT_NO_FATAL_FAILURE(restart());
        }
    }
}

TEST_F(LogCallbacks, ALogFailureWhileAttachingFailsTheAttach)
{
    ASSERT_EQ(vlx_attach(ch, 0, 0), 0);
    ASSERT_EQ(write(0, pattern(2048, 5)), 0);
    ASSERT_EQ(vlx_detach(data_device(), VLX_DETACH_NO_SAVE), 0);
    hold_completions_at_the_scan();
    std::atomic<int> attach_rc{1};
    std::thread attach([&] { attach_rc = vlx_attach(ch, 0, 0); });
    ASSERT_TRUE(within_s(60, [&] { return client() == VLX_CLIENT_SCANNING_DATA; }));
    // The failure lands while the scan waits for its held reads.
    vlx_log_fail(&data_device()->log, VLX_LOG_FAIL_METADATA, 0, 0);
    vmk_sim_wake_hook(nullptr, nullptr, nullptr);
    release_completions();
    attach.join();
    EXPECT_NE(attach_rc.load(), 0);
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED);
    EXPECT_EQ(data_device(), nullptr);
    EXPECT_EQ(lines("Failed to create device"), 1);
    vlx_forced_detach_wait();
}

TEST_F(LogCallbacks, SpaceShortAndSufficientReachTheHoldOffOnlyWithADisk)
{
    ASSERT_EQ(vlx_attach(ch, 0, VLX_ATTACH_EXPOSE), 0);
    vlx_log *log = &data_device()->log;
    auto pose_free = [&](uint64_t packets) {
        vortel_spin_lock_irqsave(&log->chain_lock);
        const uint64_t was = log->free_packets;
        log->free_packets = packets;
        vlx_log_check_space(log);
        log->free_packets = was;
        vortel_spin_unlock_irqrestore(&log->chain_lock);
    };
    const uint64_t plenty = log->free_packets;
    for (void *disk : {(void *)nullptr, (void *)log}) {
        data_device()->disk = disk;
        const uint32_t set = kvlx_write_holdoff_requests(1), cleared = kvlx_write_holdoff_requests(0);
        pose_free(1);
        pose_free(plenty);
        EXPECT_EQ(kvlx_write_holdoff_requests(1) - set, disk != nullptr ? 1u : 0u);
        EXPECT_EQ(kvlx_write_holdoff_requests(0) - cleared, disk != nullptr ? 1u : 0u);
    }
    data_device()->disk = nullptr;
}

} // namespace

namespace {

// Automatic attach at module load over formatted media.
class AutoAttach : public AttachBench {
  protected:
    void SetUp() override
    {
        AttachBench::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(format_half(), 0);
    }
    // Media whose next attach rebuilds over 2048 written sectors (the
    // attach then takes a while).
    void unclean_media()
    {
        ASSERT_EQ(vlx_attach(ch, 0, 0), 0);
        ASSERT_EQ(write(0, pattern(2048, 5)), 0);
        ASSERT_EQ(vlx_detach(data_device(), VLX_DETACH_NO_SAVE), 0);
    }

    // What the host runs and holds with no module loaded.
    struct HostCounts {
        size_t threads, heaps;
        unsigned sleepers;
    };
    static HostCounts host_counts()
    {
        return {vmk_sim_threads_live(), vmk_sim_mem_heap_count(), vmk_sim_timed_sleepers() + vmk_sim_sleepers()};
    }
    // The card pulled. The remove waits for the channel to go quiet, on the
    // host clock, which the test moves on meanwhile (calling `meanwhile`
    // at each step, when given).
    void pull_card(const std::function<void()> &meanwhile = {})
    {
        std::atomic<bool> removed{false};
        std::thread remover([&] {
            pci_->unplug();
            removed = true;
        });
        while (!removed.load()) {
            if (meanwhile)
                meanwhile();
            vmk_sim_clock_advance_to_next();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        remover.join();
        ch = nullptr;
        dev_ = nullptr;
    }
    // The media is as the removal left it: the next boot attaches it and
    // sectors 0 on read what was written there.
    void expect_next_boot_reads(const std::vector<uint8_t> &data)
    {
        ASSERT_NO_FATAL_FAILURE(boot());
        set_capacity_overrides();
        ASSERT_NO_FATAL_FAILURE(open_control());
        ASSERT_EQ(vlx_attach(ch, 0, 0), 0);
        int rc = 0;
        EXPECT_EQ(read(0, data.size() / 512, &rc), data);
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(vlx_detach(data_device(), 0), 0);
    }
    // The module unloaded and loaded again, its data device attached;
    // *before: what the host ran and held with no module loaded.
    void reboot_attached(HostCounts *before)
    {
        close_control();
        shut_down();
        *before = host_counts();
        ASSERT_NO_FATAL_FAILURE(boot());
        set_capacity_overrides();
        ASSERT_NO_FATAL_FAILURE(open_control());
        ASSERT_EQ(vlx_attach(ch, 0, 0), 0);
    }
    // Unloaded, the host is back where it was before the load.
    void expect_unloaded_to(const HostCounts &before)
    {
        unload();
        pci_.reset();
        nand_.reset();
        EXPECT_TRUE(vmk_sim_threads_wait_exit(30000) || vmk_sim_threads_live() == before.threads);
        EXPECT_EQ(vmk_sim_threads_live(), before.threads);
        EXPECT_EQ(vmk_sim_mem_heap_count(), before.heaps);
        EXPECT_EQ(vmk_sim_timed_sleepers() + vmk_sim_sleepers(), before.sleepers);
    }
};

TEST_F(AutoAttach, ParallelAttachRunsOnItsOwnThread)
{
    ASSERT_NO_FATAL_FAILURE(unclean_media());
    ASSERT_NO_FATAL_FAILURE(restart({"auto_attach=1", "parallel_attach=1"}));
    // The load returned with the attach still rebuilding on its thread.
    hold_completions();
    const bool threaded = vmk_sim_thread_running("vxc0-attach") != 0;
    const int32_t state = client();
    release_completions();
    EXPECT_TRUE(threaded);
    EXPECT_NE(state, VLX_CLIENT_ATTACHED);
    EXPECT_TRUE(within_s(60, [&] { return client() == VLX_CLIENT_ATTACHED; }));
    EXPECT_TRUE(within_s(10, [&] { return vmk_sim_thread_running("vxc0-attach") == 0; }));
    EXPECT_EQ(lines("Attach succeeded."), 1);
    EXPECT_STREQ(data_device()->name, "vlxnbm0");
    int rc = 0;
    EXPECT_EQ(read(0, 2048, &rc), pattern(2048, 5));
}

TEST_F(AutoAttach, WithoutParallelAttachOrWithoutBackgroundAttachTheLoadWaits)
{
    for (const char *param : {"parallel_attach=0", "background_attach=0"}) {
        ASSERT_NO_FATAL_FAILURE(unclean_media());
        ASSERT_NO_FATAL_FAILURE(restart({"auto_attach=1", param}));
        EXPECT_EQ(client(), VLX_CLIENT_ATTACHED) << param;
        EXPECT_EQ(lines("Attach succeeded."), 1) << param;
        ASSERT_EQ(vlx_detach(data_device(), 0), 0);
    }
}

TEST_F(AutoAttach, OffSaysSoAndAnEagainIsNeitherLoggedNorRecorded)
{
    ASSERT_NO_FATAL_FAILURE(restart({"auto_attach=0"}));
    EXPECT_EQ(lines("not auto attaching device vxc0."), 1);
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED);

    vlx_attach_fail_step(11, -EAGAIN);
    ASSERT_NO_FATAL_FAILURE(restart({"auto_attach=1", "parallel_attach=0"}));
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED);
    EXPECT_EQ(lines("auto attach failed"), 0);
    EXPECT_EQ(dev_->last_attach_result, 0);

    // Any other failure is both.
    vlx_attach_fail_step(11, -EIO);
    ASSERT_NO_FATAL_FAILURE(restart({"auto_attach=1", "parallel_attach=0"}));
    EXPECT_EQ(lines("auto attach failed with error EIO: "), 1);
    EXPECT_EQ(dev_->last_attach_result, -EIO);
}

// A cache-format module: attached by the front end's attach, its data
// kept over a clean detach; after an unclean one the automatic attach
// leaves it alone while auto_attach_cache is 0, and the rebuild runs once
// the setting is back.
TEST_F(AutoAttach, ACacheFormatAttachesButIsNotAutoAttachedAfterAnUncleanDetach)
{
    ftlbench::FormatRequest f = half_format();
    f.target = 2;
    f.pps_sectors = 256;
    ASSERT_EQ(format(f), 0);
    ASSERT_EQ(vlx_attach(ch, 0, 0), 0);
    ASSERT_NE(data_device(), nullptr);
    EXPECT_EQ(data_device()->log.info.cache_format, 1u);
    EXPECT_NE(data_device()->log.destager, nullptr);
    ASSERT_EQ(write(100, pattern(16, 7)), 0);
    ASSERT_EQ(vlx_detach(data_device(), 0), 0);
    ASSERT_EQ(vlx_attach(ch, 0, 0), 0) << "a clean detach attaches again";
    int rc = 0;
    EXPECT_EQ(read(100, 16, &rc), pattern(16, 7));
    ASSERT_EQ(vlx_detach(data_device(), VLX_DETACH_NO_SAVE), 0);

    ASSERT_NO_FATAL_FAILURE(restart({"auto_attach=1", "parallel_attach=0", "auto_attach_cache=0"}));
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED);
    EXPECT_EQ(lines("Auto attach is disabled for cache formatted devices (auto_attach_cache = 0)."), 1);
    EXPECT_EQ(lines("auto attach failed"), 0) << "-EAGAIN is neither logged nor recorded";
    EXPECT_EQ(dev_->last_attach_result, 0);
    EXPECT_EQ(vlx_attach(ch, 0, 0), -EAGAIN) << "nor any attach while the setting is 0";
    auto_attach_cache = 1;
    ASSERT_EQ(vlx_attach(ch, 0, 0), 0) << "with the setting back, the attach rebuilds it";
    EXPECT_EQ(read(100, 16, &rc), pattern(16, 7));
}

// The card of the attach that the step hook holds, and whether the hook
// reached its step.
std::atomic<int> g_hold_step{0};
std::atomic<bool> g_held{false};
std::atomic<vortel_channel *> g_hold_channel{nullptr};

// Whether the hook holds only until the removal has stopped the channel,
// before the attach is abandoned.
std::atomic<bool> g_hold_until_stopped{false};

// Holds the attach before `g_hold_step` until the card's removal has
// abandoned it, or only stopped its channel (bounded in real time).
void hold_at_step(int step)
{
    if (step != g_hold_step.load())
        return;
    g_held = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    vortel_channel *c = nullptr;
    while ((c = g_hold_channel.load()) == nullptr && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    if (c == nullptr)
        return;
    const auto released = [c] {
        return g_hold_until_stopped.load() ? kvlx_test_bit(VORTEL_CF_STOP, &c->flags)
                                           : vlx_state_in_one_of(&c->client_state, 1, VLX_CLIENT_ABORT_ATTACH);
    };
    while (!released() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

// While it lives, a kernel thread that ended is listed as running until it
// is stopped: only a stop that waits for its thread leaves none of the
// card's threads counted.
struct ExitsHeld {
    ExitsHeld() { vmk_sim_kthread_hold_exits(1); }
    ~ExitsHeld() { vmk_sim_kthread_hold_exits(0); }
};

// Kernel threads of the card still running: its control device's and its
// data device's.
int card_threads()
{
    std::vector<vmk_sim_thread_info> all(4096);
    all.resize(std::min(all.size(), vmk_sim_thread_list(all.data(), all.size())));
    int n = 0;
    for (const vmk_sim_thread_info &t : all) {
        const std::string name = t.name;
        if (t.started && !t.exited && (name.find("vxc0") != std::string::npos || name.find("vlxnbm0") != std::string::npos))
            n++;
    }
    return n;
}

// The card is pulled while its automatic attach runs: before the rebuild,
// during it and after the map is loaded. The remove waits for the attach,
// which ends at its next step and unwinds; in the rebuild, whose reads the
// removal's stopped channel refuses, at the first read that fails. No
// device is listed and nothing of the card's is left running.
TEST_F(AutoAttach, AHotRemovalEndsTheAutomaticAttachAndLeavesNothingOfIt)
{
    struct Case {
        const char *what;
        int step;           // the attach step held until the removal began
        bool until_stopped; // held only until the channel stopped
    } cases[] = {
        {"before the rebuild", 10, false},
        {"during the rebuild", 11, true},
        {"after the map is loaded", 12, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ExitsHeld held;
        ASSERT_NO_FATAL_FAILURE(unclean_media());
        close_control();
        shut_down();
        const HostCounts before = host_counts();
        g_held = false;
        g_hold_step = c.step;
        g_hold_until_stopped = c.until_stopped;
        g_hold_channel = nullptr;
        vlx_attach_step_hook(hold_at_step);
        ASSERT_NO_FATAL_FAILURE(boot({"auto_attach=1", "parallel_attach=1"}));
        g_hold_channel = ch;
        ASSERT_TRUE(within_s(30, [&] { return g_held.load(); }));
        pull_card();
        vlx_attach_step_hook(nullptr);
        g_hold_channel = nullptr;
        EXPECT_EQ(vortel_nand_get_first(), nullptr) << "the card is gone";
        EXPECT_TRUE(vlx_list_empty(&vlx_device_list)) << "no data device is listed";
        EXPECT_EQ(lines("Attach succeeded."), 0);
        EXPECT_EQ(lines("auto attach failed"), 1);
        // Held until the channel stopped, the rebuild's step goes on while
        // the removal runs on: mostly its first read, refused by the stopped
        // channel, ends the attach, but the removal may disable the attach
        // before the step's own check looks (the engine's refusal itself is
        // shown by the submit test). Either way the attach ends once.
        if (c.until_stopped) {
            EXPECT_LE(lines("attach abandoned at step"), 1);
        } else {
            EXPECT_EQ(lines("attach abandoned at step"), 1);
        }
        EXPECT_EQ(card_threads(), 0);
        expect_unloaded_to(before);
        ASSERT_NO_FATAL_FAILURE(expect_next_boot_reads(pattern(2048, 5)));
    }
}

} // namespace

namespace {

// An attached card pulled: its data device is detached (forced: the
// removal has stopped the channel, so nothing more is saved) before the
// card's records go, so no device is listed and nothing of the card's is
// left running; what the device had written is rebuilt from the log by
// the next attach. A thread's exit is held until it is stopped, as a
// loaded machine may take any time to finish it: each stop of the unload
// and of the removal waits for its thread to have left the driver's code.
TEST_F(AutoAttach, AHotRemovalOfAnAttachedCardDetachesItsDataDeviceFirst)
{
    ExitsHeld held;
    HostCounts before{};
    ASSERT_NO_FATAL_FAILURE(reboot_attached(&before));
    const auto data = pattern(2048, 6);
    ASSERT_EQ(write(0, data), 0);
    close_control();
    pull_card();
    EXPECT_EQ(vortel_nand_get_first(), nullptr) << "the card is gone";
    EXPECT_TRUE(vlx_list_empty(&vlx_device_list)) << "no data device is listed";
    EXPECT_EQ(card_threads(), 0);
    expect_unloaded_to(before);
    ASSERT_NO_FATAL_FAILURE(expect_next_boot_reads(data));
}

// A read of the data device waited for on its own thread: its completions
// counted, the error of the last kept.
struct HeldRead {
    uint32_t bytes = 0;
    std::atomic<int> completions{0}, error{1};
    std::atomic<bool> returned{false};
    // Set, the reader keeps its completed read until `may_free`, as a
    // submitter does that frees its requests a while after their wait.
    std::atomic<bool> hold_free{false}, may_free{false};
    std::thread waiter;
    static void completed(kvlx_bio *bio, uint64_t, int error)
    {
        auto *r = static_cast<HeldRead *>(bio->cb_data);
        r->error = error;
        r->completions++;
    }
    void start(vlx_device *dev, uint64_t first, uint64_t count)
    {
        bytes = (uint32_t)(count * 512);
        waiter = std::thread([this, dev, first] {
            // (The paths map driver memory into their scatter lists.)
            void *buf = kvlx_vmalloc(bytes);
            kvlx_bio *bio = buf != nullptr ? kvlx_bio_alloc(dev) : nullptr;
            if (bio != nullptr && kvlx_sgl_map_bytes(bio->sgl, buf, bytes) == 0 &&
                kvlx_sgl_dma_map(bio->sgl, bio->dma_map, KVLX_DMA_FROM_DEVICE) >= 0) {
                bio->kind = KVLX_BIO_READ;
                bio->flags = KVLX_BIO_F_SYNC;
                bio->size = bytes;
                bio->first_sector = first;
                bio->offset = first * 512;
                bio->callback = completed;
                bio->cb_data = this;
                kvlx_bio_submit(bio);
                kvlx_bio_wait(bio);
                kvlx_sgl_dma_unmap(bio->sgl);
                while (hold_free.load() && !may_free.load())
                    std::this_thread::yield();
            }
            if (bio != nullptr)
                kvlx_bio_free(bio);
            if (buf != nullptr)
                kvlx_vfree(buf, bytes);
            returned = true;
        });
    }
};

// Requests the card took and has not given back.
bool on_the_card(vortel_channel *c)
{
    vortel_channel_queues *q = &c->queues;
    vortel_spin_lock_irqsave(&q->comp_lock);
    // The issue path moves the write indexes without this lock.
    const bool any = KVLX_LOAD_ACQUIRE(&q->banked.read_index) != KVLX_LOAD_ACQUIRE(&q->banked.write_index) ||
                     KVLX_LOAD_ACQUIRE(&q->ordered.read_index) != KVLX_LOAD_ACQUIRE(&q->ordered.write_index);
    vortel_spin_unlock_irqrestore(&q->comp_lock);
    return any;
}

// A read the card has taken but not completed when the card is pulled: the
// card never gives it back, and once the removal has stopped the channel's
// worker nobody would reap it. The removal completes it with -EIO, once,
// before the data device goes; the card's completion, let go while the
// removal is still under way, is ignored. The reader frees its read only
// a while after its wait returned: the removal waits for it before the
// channel's requests go.
TEST_F(AutoAttach, AReadOnTheCardWhenItIsPulledCompletesOnceWithAnIoError)
{
    ExitsHeld held;
    HostCounts before{};
    ASSERT_NO_FATAL_FAILURE(reboot_attached(&before));
    const auto data = pattern(256, 8);
    ASSERT_EQ(write(0, data), 0);
    // Programmed, so that the read goes to the card.
    ASSERT_EQ(vlx_detach(data_device(), 0), 0);
    ASSERT_EQ(vlx_attach(ch, 0, 0), 0);
    close_control();
    hold_completions();
    HeldRead r;
    r.hold_free = true;
    vortel_channel *c = ch;
    r.start(data_device(), 0, 16);
    const bool taken = within_s(30, [&] { return on_the_card(c); });
    EXPECT_TRUE(taken) << "the read reaches the card";
    EXPECT_EQ(r.completions.load(), 0) << "the card holds the completion";
    // Once the removal has failed the read, the card lets its completion
    // go while the removal is still under way, and at the next step the
    // reader frees the read.
    bool released = false, freed_during_removal = false;
    pull_card([&] {
        if (released && !r.may_free.load()) {
            r.may_free = true;
            freed_during_removal = true;
        }
        if (!released && r.completions.load() != 0) {
            release_completions();
            released = true;
        }
    });
    if (!released)
        release_completions();
    r.may_free = true;
    EXPECT_TRUE(freed_during_removal) << "the removal waits for the read to be freed";
    EXPECT_EQ(r.completions.load(), 1) << "completed by the removal, and only by it";
    EXPECT_EQ(r.error.load(), -EIO);
    EXPECT_TRUE(within_s(30, [&] { return r.returned.load(); }));
    if (!r.returned.load()) {
        r.waiter.detach(); // never to return: the failure above says so
        return;
    }
    r.waiter.join();
    EXPECT_EQ(card_threads(), 0);
    expect_unloaded_to(before);
    ASSERT_NO_FATAL_FAILURE(expect_next_boot_reads(data));
}

} // namespace
