// The data-device, format, parameter-store and storage-unit requests over
// the control device of the bench's card, with the real format, attach,
// log and map below them.
#include <atomic>
#include <chrono>
#include <thread>

#include "frontend/tests/attach_fixture.h"
#include "frontend/vlx_ioctl.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_gc.h"
#include "media/kelvane_nv.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_mem.h"
#include "ftl/vlx_pps.h"
#include "ftl/vlx_vsu.h"
#include "vortel_ioctl.h"

namespace {

// Polls p up to s * 1000 times with a sleep of at least 1 ms after each miss, so within_s(60, p)
// gives up no sooner than 60 seconds. Sleeps may run long, which makes the bound a minimum and not
// an exact deadline.
template <typename P> bool within_s(int s, P p)
{
    for (int i = 0; i < s * 1000 && !p(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asks once more after the loop, so a condition that comes true during the last sleep still
    // counts. p must therefore bear being called again after it has returned true.
    return p();
}

// The helpers hand back the request's own result instead of asserting on it, so the tests can use
// them for refusals as well as for successes.
class DataRequests : public AttachBench {
  protected:
    // The format request as the bench fills it, sent through FORMAT; waits
    // for the format's end.
    long format_by_request(const ftlbench::FormatRequest &r, uint8_t rec[56])
    {
        set_capacity_overrides();
        format_record(r, rec);
        const long rc = ioctl(VORTEL_IOCTL_FORMAT, rec);
        // The request returns before the format has ended, so format_result means nothing until
        // the wait is over. A refused request started no format and skips the wait. The checks are
        // EXPECT because ASSERT does not compile in a function that returns a value.
        if (rc == 0) {
            EXPECT_TRUE(wait_detached()) << "the format never ended";
            EXPECT_EQ(ch->format_result, 0);
        }
        return rc;
    }
    // The request takes a pointer to its flags. The by-value parameter gives it a private copy, so
    // nothing written through that pointer reaches the caller.
    long attach_by_request(int32_t flags = VLX_ATTACH_EXPOSE) { return ioctl(VORTEL_IOCTL_ATTACH, &flags); }
    long detach_by_request(int32_t flags = 0) { return ioctl(VORTEL_IOCTL_DETACH, &flags); }
    // idle is preset to -7, neither 0 nor 1, so a test that finds 0 or 1 afterwards knows that the
    // request wrote it.
    long can_detach(int32_t *idle)
    {
        *idle = -7;
        return ioctl(VORTEL_IOCTL_CAN_DETACH, idle);
    }
    // A failed ASSERT in here leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void formatted_and_attached()
    {
        uint8_t rec[56];
        ASSERT_EQ(format_by_request(half_format(), rec), 0);
        ASSERT_EQ(attach_by_request(), 0);
    }
};

TEST_F(DataRequests, AFormattedCardIsAttachedReportedAndDetachedByRequest)
{
    // The geometry check writes the default sector size back.
    vortel_format_check_arg check{};
    ASSERT_EQ(ioctl(VORTEL_IOCTL_FORMAT_CHECK, &check), 0);
    EXPECT_EQ(check.sector_size, ch->default_sector_size);
    // The size is expected in the top 16 bits of a 64-bit field: 512 would read
    // 0x0200000000000000. The cast comes before the shift, since a shift by 48 does not fit a
    // 32-bit value.
    EXPECT_EQ(check.sector_shift, (uint64_t)ch->default_sector_size << 48);

    uint8_t rec[56];
    ASSERT_EQ(format_by_request(half_format(), rec), 0);
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED);
    // Cleared after the format, so that the two line counts below cover the attach alone.
    vmk_sim_log_clear();
    ASSERT_EQ(attach_by_request(), 0);
    EXPECT_EQ(client(), VLX_CLIENT_ATTACHED);
    EXPECT_EQ(lines("Creating device of size "), 1);
    EXPECT_EQ(lines("Attach succeeded."), 1);
    vlx_device *dev = data_device();
    ASSERT_NE(dev, nullptr);
    vlx_log *log = &dev->log;
    const uint64_t sectors = half_format().sectors;

    vortel_data_device_info_arg info;
    // A field that the request leaves alone would read as 0x5A bytes and not as a believable 0, so
    // the checks for 0 below prove that the request wrote them.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_DATA_DEVICE_INFO, &info), 0);
    EXPECT_EQ(info.capacity, sectors * 512);
    EXPECT_STREQ(info.client_name, "vlxnbm0");
    EXPECT_EQ(info.erase_blocks, ch->geometry.num_erase_blocks);
    EXPECT_EQ(info.first_data_eb, log->first_eb);
    EXPECT_EQ(info.data_ebs, log->eb_count);
    // Attached, no separate metadata blocks are reported, unlike the detached module in
    // LargeModule, where one is.
    EXPECT_EQ(info.first_meta_eb, 0u);
    EXPECT_EQ(info.meta_ebs, 0u);
    uint32_t counts[3];
    vlx_log_leb_counts(log, &counts[0], &counts[1], &counts[2]);
    EXPECT_EQ(info.log_counts[0], counts[0]);
    EXPECT_EQ(info.log_counts[1], counts[1]);
    EXPECT_EQ(info.log_counts[2], counts[2]);
    // Keeps the three comparisons above from passing on nothing but zeros.
    EXPECT_GT(info.log_counts[1], 0u);

    vortel_capacity_arg cap;
    std::memset(&cap, 0x5A, sizeof cap);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_CAPACITY, &cap), 0);
    EXPECT_EQ(cap.capacity, vlx_log_capacity_sectors(log));
    EXPECT_EQ(cap.flags, 1u);
    EXPECT_EQ(cap.active_media_pct, vlx_ebmap_count_good(ch->ebmap, 0, ch->ebmap->entry_count));

    vortel_format_params_arg params;
    std::memset(&params, 0x5A, sizeof params);
    uint8_t nv[48] = {};
    // The direct call supplies the expected result, so the test holds whether or not the
    // parameters can be read. The request has to agree with it either way.
    const long nv_rc = kelvane_nv_get_format_params(ch, nv);
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_FORMAT_PARAMS, &params), nv_rc);
    if (nv_rc == 0) {
        EXPECT_EQ(params.sector_size, 512u);
        EXPECT_EQ(params.sector_count, sectors);
    } else {
        EXPECT_EQ(params.sector_size, 0u) << "zeroed first, copied out";
    }
    vortel_format_features_arg features;
    std::memset(&features, 0x5A, sizeof features);
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_FORMAT_FEATURES, &features), nv_rc);
    // Checked on both outcomes: the reserved word must have lost its 0x5A fill even when the
    // request reports an error.
    EXPECT_EQ(features.reserved2[0], 0u);

    // Usage is compared as differences, since the totals need not start at 0 after a format and an
    // attach. 16 sectors of 512 bytes each way must add 8192 to both byte counts.
    vortel_usage_stats_arg usage0{}, usage1{};
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_USAGE_STATS, &usage0), 0);
    ASSERT_EQ(write(100, pattern(16, 1)), 0);
    int rc = 0;
    read(100, 16, &rc);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_USAGE_STATS, &usage1), 0);
    EXPECT_EQ(usage1.logical_written - usage0.logical_written, 16u * 512);
    EXPECT_EQ(usage1.logical_read - usage0.logical_read, 16u * 512);
    EXPECT_GT(usage1.ram_current, 0u);
    // Unequal numbers of writes and reads: each count is its own.
    for (uint64_t i = 0; i < 2; i++)
        ASSERT_EQ(write(300 + 8 * i, pattern(8, 2)), 0);
    // The reads fall on sectors 300 to 304, inside the 300 to 315 just written, so none of them
    // meets an unwritten sector.
    for (uint64_t i = 0; i < 5; i++) {
        read(300 + i, 1, &rc);
        ASSERT_EQ(rc, 0);
    }
    vortel_usage_stats_arg usage2{};
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_USAGE_STATS, &usage2), 0);
    EXPECT_EQ(usage2.write_ops - usage1.write_ops, 2u);
    EXPECT_EQ(usage2.read_ops - usage1.read_ops, 5u);

    vortel_groomer_info_arg groomer;
    std::memset(&groomer, 0x5A, sizeof groomer);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_GROOMER_INFO, &groomer), 0);
    EXPECT_EQ(groomer.enabled, 1u);
    EXPECT_EQ(groomer.low_water, vlx_gc_low_water(log->gc));
    // The high mark is expected as the low mark plus high_delta, so a change of either one moves
    // it.
    EXPECT_EQ(groomer.high_water, vlx_gc_low_water(log->gc) + log->gc->high_delta);
    EXPECT_EQ(groomer.samples[0], 1u);
    EXPECT_EQ(groomer.samples[1], 10u);
    EXPECT_EQ(groomer.samples[2], 100u);

    int32_t idle = 0;
    EXPECT_EQ(can_detach(&idle), 0);
    EXPECT_EQ(idle, 1);
    ASSERT_EQ(detach_by_request(), 0);
    EXPECT_EQ(client(), VLX_CLIENT_DETACHED);
    EXPECT_EQ(can_detach(&idle), -EINVAL);
    EXPECT_EQ(idle, 0) << "the record is zeroed and copied out";
    ASSERT_EQ(attach_by_request(), 0);
    // A detach with flags 0 leaves a checkpoint: the second attach must start from it and still
    // find the 16 sectors written at 100 before the detach.
    EXPECT_TRUE(kvlx_test_bit(VLX_DEV_F_FROM_CHECKPOINT, &data_device()->flags));
    EXPECT_EQ(read(100, 16, &rc), pattern(16, 1));
}

// Requests sent without formatting or attaching first. The errors are not interchangeable: the
// groomer request answers -EPERM, the atomic write -ENODEV and the others here -EINVAL.
TEST_F(DataRequests, DetachedFigures)
{
    vortel_groomer_info_arg groomer;
    std::memset(&groomer, 0x5A, sizeof groomer);
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_GROOMER_INFO, &groomer), -EPERM);
    // The refusal still copies out a zeroed record, so no byte of the 0x5A fill may remain.
    EXPECT_EQ(bytes_of(groomer), std::vector<uint8_t>(sizeof groomer, 0));

    vmk_sim_log_clear();
    EXPECT_EQ(detach_by_request(), -EINVAL);
    EXPECT_EQ(lines("vlx-blk not attached"), 1);

    vortel_write_mode_arg mode{};
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_WRITE_MODE, &mode), -EINVAL);
    vmk_sim_log_clear();
    EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_WRITE_MODE, &mode), -EINVAL);
    EXPECT_EQ(lines("Cannot set reduced-write mode: device not attached."), 1);

    uint8_t trim[24] = {};
    vmk_sim_log_clear();
    EXPECT_EQ(ioctl(VORTEL_IOCTL_TRIM, trim), -EINVAL);
    EXPECT_EQ(lines("Invalid request for TRIM. Kelvane is not attached."), 1);

    uint8_t atomic[32] = {};
    EXPECT_EQ(ioctl(VORTEL_IOCTL_ATOMIC_WRITE, atomic), -ENODEV);
}

TEST_F(DataRequests, FormatRequestsCopyBackOnlyOnSuccessAndRefuseUnderADataDevice)
{
    // A refused format leaves the caller's record as it was.
    ftlbench::FormatRequest bad = half_format();
    // These two changes turn the accepted half_format request into a refused one. The test fixes
    // only that the result is negative, not which error it is.
    bad.level = 0;
    bad.atomic_writes = 1;
    uint8_t rec[56], before[56];
    set_capacity_overrides();
    format_record(bad, rec);
    std::memcpy(before, rec, sizeof rec);
    EXPECT_LT(ioctl(VORTEL_IOCTL_FORMAT, rec), 0);
    EXPECT_EQ(std::memcmp(rec, before, sizeof rec), 0);
    // A format's copy-back carries its id.
    ASSERT_EQ(format_by_request(half_format(), rec), 0);
    uint32_t id = 0;
    // The id takes the last four bytes of the 56-byte record. It is read with memcpy, since a byte
    // array need not be aligned for a 32-bit load.
    std::memcpy(&id, rec + 52, 4);
    EXPECT_EQ(id, ch->format_id);

    ASSERT_EQ(attach_by_request(), 0);
    format_record(half_format(), rec);
    // The refusal must also leave the running device alone, which the check of the client after it
    // confirms.
    EXPECT_EQ(ioctl(VORTEL_IOCTL_FORMAT, rec), -EBUSY);
    EXPECT_EQ(client(), VLX_CLIENT_ATTACHED);
}

// GET_CHANNEL_STATE during a format: client kind 2, the erase blocks done
// (offset 12, growing) of the format's blocks (offset 16); once it has
// ended, its result is the channel's last low-level result (offset 20):
// 0, or the error of a format that did not finish.
TEST_F(DataRequests, ChannelStateShowsTheFormatsProgressAndItsResult)
{
    // st starts zeroed and is returned even when the request fails. A failing request that writes
    // nothing thus reads as client kind 0 and ends the polling loop below instead of keeping it
    // spinning.
    auto state = [&] {
        vortel_channel_state_arg st{};
        EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_CHANNEL_STATE, &st), 0);
        return st;
    };
    struct {
        const char *what;
        bool cancel;
        int32_t result;
    } cases[] = {{"format that finishes", false, 0}, {"cancelled format", true, -EINTR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_capacity_overrides();
        uint8_t rec[56];
        format_record(half_format(), rec);
        // With completions held, the format cannot end before the request has returned. Releasing
        // them lets it run while the loop below polls.
        hold_completions();
        ASSERT_EQ(ioctl(VORTEL_IOCTL_FORMAT, rec), 0);
        release_completions();
        if (c.cancel) {
            ASSERT_EQ(vlx_format_cancel(ch), 0);
        }
        std::vector<int32_t> done;
        // -1 means that no denominator has been seen yet. The first nonzero counter2 replaces it,
        // and later samples must match that one.
        int32_t total = -1;
        for (;;) {
            // Each sample is taken with completions held, so that the counters stand still while
            // the record is filled. The percentage check below needs both counts and the progress
            // to belong to the same moment.
            hold_completions();
            const vortel_channel_state_arg st = state();
            release_completions();
            // Kind 2 is the format itself. The first sample of another kind ends the loop, and the
            // only other kind accepted is 0, no client.
            if (st.client_kind != 2) {
                EXPECT_EQ(st.client_kind, 0);
                break;
            }
            // This case has to be sorted out before the percentage check, which divides by
            // counter2.
            if (st.counter2 == 0) {
                // The format has not installed its hooks yet: no figures.
                EXPECT_EQ(st.counter1, 0);
                EXPECT_EQ(st.progress, -1);
                continue;
            }
            if (total >= 0) {
                EXPECT_EQ(st.counter2, total) << "the denominator stays";
            }
            total = st.counter2;
            EXPECT_LE(st.counter1, st.counter2);
            // The remaining share is rounded down, which rounds the progress up: 50 of 120 blocks
            // gives 100 - 70 * 100 / 120 = 100 - 58 = 42, while 50 * 100 / 120 would give 41. For
            // the same reason 119 of 120 already shows 100.
            EXPECT_EQ(st.progress, 100 - (st.counter2 - st.counter1) * 100 / st.counter2);
            // Repeated samples of one count are dropped, so done holds only changes and the check
            // after the loop can demand strict growth.
            if (done.empty() || done.back() != st.counter1)
                done.push_back(st.counter1);
        }
        ASSERT_TRUE(wait_detached());
        for (size_t i = 1; i < done.size(); i++)
            EXPECT_GT(done[i], done[i - 1]) << "the numerator never moves back";
        // A cancelled format may end before two different counts were seen, so growth is demanded
        // only of the one that finishes.
        if (!c.cancel) {
            EXPECT_GE(done.size(), 2u) << "the numerator grew while the format ran";
        }
        EXPECT_EQ(ch->format_result, c.result);
        const vortel_channel_state_arg after = state();
        EXPECT_EQ(after.last_result, c.result);
        EXPECT_EQ(after.counter1, 0) << "no client, no figures";
        EXPECT_EQ(after.counter2, 0);
    }
}

TEST_F(DataRequests, TrimAtomicWriteAndWriteModeOnAnAttachedDevice)
{
    ASSERT_NO_FATAL_FAILURE(formatted_and_attached());
    ASSERT_EQ(write(64, pattern(8, 3)), 0);
    struct {
        uint64_t first, count;
        // The flag and its seven pad bytes bring the record to 24 bytes, the size also used for
        // TRIM in DetachedFigures. With wait set, the request answers with the outcome of the
        // trim, so the read below can follow at once.
        uint8_t wait, pad[7];
    } trim = {64, 8, 1, {}};
    EXPECT_EQ(ioctl(VORTEL_IOCTL_TRIM, &trim), 0);
    int rc = 0;
    // The trimmed sectors must read as 8 * 512 = 4096 zero bytes in place of the pattern written
    // above.
    EXPECT_EQ(read(64, 8, &rc), std::vector<uint8_t>(8 * 512, 0));
    // Sector 64 plus 2^64 - 1 wraps to 63 in 64 bits, so a bound check on the sum alone would let
    // this through. The trim must be refused all the same.
    trim.count = ~0ull;
    EXPECT_EQ(ioctl(VORTEL_IOCTL_TRIM, &trim), -EINVAL) << "the worker's own result";

    uint8_t atomic[32] = {};
    atomic[0] = 1;
    // Bytes 4 to 7 take the written count. They start as 0x5A and must come back as 0, which shows
    // that the failing request still copies its record out.
    std::memset(atomic + 4, 0x5A, 4);
    EXPECT_EQ(ioctl(VORTEL_IOCTL_ATOMIC_WRITE, atomic), -252);
    uint32_t written = 1;
    std::memcpy(&written, atomic + 4, 4);
    EXPECT_EQ(written, 0u);

    // Round trip of mode and reason.
    vortel_write_mode_arg mode{};
    mode.state = VLX_WRITE_MODE_REDUCED;
    mode.reason = 1;
    ASSERT_EQ(ioctl(VORTEL_IOCTL_SET_WRITE_MODE, &mode), 0);
    vortel_write_mode_arg got;
    std::memset(&got, 0x5A, sizeof got);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_WRITE_MODE, &got), 0);
    EXPECT_EQ(got.state, (int32_t)VLX_WRITE_MODE_REDUCED);
    EXPECT_EQ(got.reason, 1);
    EXPECT_EQ(got.power_count, 0u);
    // 7 is not among the accepted modes, so the request must refuse it and not store it.
    mode.state = 7;
    EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_WRITE_MODE, &mode), -EINVAL);

    // The driver's read-only switch cleared by request, said once.
    ASSERT_EQ(vlx_set_write_mode(data_device(), VLX_WRITE_MODE_READONLY, 9), 0);
    vmk_sim_log_clear();
    mode.state = VLX_WRITE_MODE_NORMAL;
    mode.reason = 0;
    ASSERT_EQ(ioctl(VORTEL_IOCTL_SET_WRITE_MODE, &mode), 0);
    // The line names the mode that was left, not the new one.
    EXPECT_EQ(lines("write mode 2 (hardware failure) cleared by request"), 1);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_WRITE_MODE, &got), 0);
    EXPECT_EQ(got.state, 0);
    EXPECT_EQ(got.reason, 0);
    EXPECT_EQ(write(64, pattern(8, 4)), 0) << "writes go through again";
}

TEST_F(DataRequests, CanDetachDuringTheAttachScanIsBusy)
{
    ASSERT_NO_FATAL_FAILURE(formatted_and_attached());
    ASSERT_EQ(write(0, pattern(2048, 5)), 0);
    // Without a saved checkpoint the next attach has to scan the log, and the 2048 sectors written
    // above give that scan something to read.
    ASSERT_EQ(detach_by_request(VLX_DETACH_NO_SAVE), 0);
    // Starts at 1, which is not success, so the 0 checked at the end must have come from the
    // attach.
    std::atomic<long> attach_rc{1};
    // The attach returns only after its scan, so it runs in a thread of its own while this one
    // watches the client state.
    std::thread attach([&] { attach_rc = vlx_attach(ch, 0, 0); });
    ASSERT_TRUE(within_s(60, [&] { return client() == VLX_CLIENT_SCANNING_DATA; }));
    // Holding completions keeps the scan from finishing, so both requests below meet it still
    // running. They must be released before the join, or the attach could not return and the join
    // would wait forever.
    hold_completions();
    int32_t idle = 0;
    EXPECT_EQ(can_detach(&idle), -EBUSY);
    // The -7 set by can_detach is gone: the request writes its record even when it answers -EBUSY.
    EXPECT_EQ(idle, 0);
    EXPECT_EQ(detach_by_request(), -EBUSY);
    release_completions();
    attach.join();
    EXPECT_EQ(attach_rc.load(), 0);
}

TEST_F(DataRequests, StoreAndUnitRequestsWithoutADataDevice)
{
    // Which requests copy their record in before they look for the data
    // device: with every copy failing, those answer -EFAULT.
    struct Case {
        uint32_t cmd;
        long want;
    } cases[] = {
        {VORTEL_IOCTL_PPS_GET_INFO, -ENODEV},     {VORTEL_IOCTL_PPS_FORMAT, -EFAULT},
        {VORTEL_IOCTL_PPS_SET_VALUE, -EFAULT},    {VORTEL_IOCTL_PPS_GET_VALUE, -EFAULT},
        {VORTEL_IOCTL_PPS_DELETE_VALUE, -EFAULT}, {VORTEL_IOCTL_PPS_ITERATE, -EFAULT},
        {VORTEL_IOCTL_PPS_ITERATE_CLIENT, -EFAULT}, {VORTEL_IOCTL_PPS_CLIENT, -EFAULT},
        {VORTEL_IOCTL_VSU_CREATE, -ENODEV},       {VORTEL_IOCTL_VSU_DELETE, -ENODEV},
        {VORTEL_IOCTL_VSU_GET_INFO, -ENODEV},     {VORTEL_IOCTL_VSU_ITERATE, -ENODEV},
        {VORTEL_IOCTL_VSU_ERASE, -ENODEV},        {VORTEL_IOCTL_VSU_GET_STATE, -ENODEV},
        {VORTEL_IOCTL_VSU_GET_RANGES, -EINVAL},
    };
    std::vector<uint8_t> rec(512, 0);
    for (const Case &c : cases) {
        // Argument 0 makes the copies fail from the first one on, and -1 lets them work again. An
        // -ENODEV under failing copies means that the request looked for the device before it
        // touched the record.
        vmk_sim_user_copy_fault(0);
        EXPECT_EQ(ioctl(c.cmd, rec.data()), c.want) << std::hex << c.cmd;
        vmk_sim_user_copy_fault(-1);
        // With the copies working, no data device answers -ENODEV.
        EXPECT_EQ(ioctl(c.cmd, rec.data()), c.cmd == VORTEL_IOCTL_VSU_GET_RANGES ? -EINVAL : -ENODEV)
            << std::hex << c.cmd;
    }
}

TEST_F(DataRequests, StoreAndUnitRequestsOnAnAttachedDevice)
{
    // A card formatted with a parameter-store region, so that the attach
    // starts the store.
    ftlbench::FormatRequest with_store = half_format();
    with_store.pps_sectors = 256;
    uint8_t fmt[56];
    ASSERT_EQ(format_by_request(with_store, fmt), 0);
    ASSERT_EQ(attach_by_request(), 0);
    vlx_device *dev = data_device();
    // The parameter-store requests below need a running store, so the test stops here if the
    // attach did not start it.
    ASSERT_TRUE(vlx_pps_is_started(dev));

    // Values live under a registered client: the client request registers
    // a name and answers its id, and finds it again by that name.
    vortel_pps_client_arg client{};
    // Op 3 registers the name in uuid and writes the new id into client. Op 2 looks the same uuid
    // up.
    client.op = 3;
    std::memset(client.uuid, 0x6B, sizeof client.uuid);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_PPS_CLIENT, &client), 0);
    const uint16_t client_id = client.client;
    EXPECT_GE(client_id, VLX_PPS_FIRST_CLIENT);
    client.op = 2;
    // Zeroed first, so the matching id can only come from the lookup.
    client.client = 0;
    ASSERT_EQ(ioctl(VORTEL_IOCTL_PPS_CLIENT, &client), 0);
    EXPECT_EQ(client.client, client_id);

    // A value set, read with a buffer too small, then whole.
    struct {
        // The value's bytes follow the key header directly, so header and value travel as one
        // record. The 64 bytes leave room for the 40 in use.
        vortel_pps_key_arg key;
        uint8_t value[64];
    } v{};
    v.key.client = 7;
    EXPECT_EQ(ioctl(VORTEL_IOCTL_PPS_SET_VALUE, &v), -ENOENT) << "a client never registered";
    v.key.client = client_id;
    v.key.key = 2;
    v.key.index = 3;
    v.key.length = 40;
    for (int i = 0; i < 40; i++)
        v.value[i] = (uint8_t)(i * 3);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_PPS_SET_VALUE, &v), 0);
    // Client, key and index stay as stored while the value is wiped, so the 40 bytes compared
    // below must come from the store.
    auto got = v;
    std::memset(got.value, 0, sizeof got.value);
    // A capacity of 0 cannot hold the 40 bytes, yet the refusal still reports the length. A caller
    // can therefore ask for the size first and repeat the request with enough room.
    got.key.capacity = 0;
    got.key.length = 0;
    EXPECT_EQ(ioctl(VORTEL_IOCTL_PPS_GET_VALUE, &got), -EFBIG);
    EXPECT_EQ(got.key.length, 40u) << "the value's size at offset 12";
    got.key.capacity = 64;
    ASSERT_EQ(ioctl(VORTEL_IOCTL_PPS_GET_VALUE, &got), 0);
    EXPECT_EQ(std::memcmp(got.value, v.value, 40), 0);

    // The walk over the client's keys finds that value, as client at 4,
    // sub-key at 6, key at 8 and size at 12, and ends after it.
    uint8_t walk[40] = {};
    const uint32_t one_client = 2;
    // The first four bytes choose a walk limited to the client at offset 4. The rest of the record
    // is zero, which starts the walk at the beginning.
    std::memcpy(walk, &one_client, 4);
    std::memcpy(walk + 4, &client_id, 2);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_PPS_ITERATE, walk), 0);
    uint16_t found[3] = {};
    uint32_t found_size = 0;
    // The three 16-bit fields at offsets 4, 6 and 8 lie side by side, so one copy of 6 bytes
    // fetches them all.
    std::memcpy(found, walk + 4, sizeof found);
    std::memcpy(&found_size, walk + 12, 4);
    EXPECT_EQ(found[0], client_id);
    EXPECT_EQ(found[1], 2u);
    EXPECT_EQ(found[2], 3u);
    EXPECT_EQ(found_size, 40u);
    EXPECT_EQ(walk[10] | walk[11], 0) << "bytes 10 and 11 are not the request's";
    // The record goes back as it was returned. It carries the place of the value just found, so
    // this call continues after that value.
    EXPECT_EQ(ioctl(VORTEL_IOCTL_PPS_ITERATE_CLIENT, walk), -ENOENT);

    // Sizes above the store's largest value are refused before any
    // allocation.
    const size_t heap = vmk_sim_mem_heap_blocks(vmklnx_nubrim_mzl_HeapID);
    // One byte above the limit is the smallest size to be refused, so a check that is off by one
    // shows here.
    v.key.length = vlx_pps_max_value_bytes(dev) + 1;
    EXPECT_EQ(ioctl(VORTEL_IOCTL_PPS_SET_VALUE, &v), -EINVAL);
    got.key.capacity = vlx_pps_max_value_bytes(dev) + 1;
    EXPECT_EQ(ioctl(VORTEL_IOCTL_PPS_GET_VALUE, &got), -EINVAL);
    EXPECT_EQ(vmk_sim_mem_heap_blocks(vmklnx_nubrim_mzl_HeapID), heap);

    // A block-format log has no unit table: nothing can be created.
    vortel_vsu_create_arg create{};
    create.uuid[0] = 0x42;
    create.type = 2;
    create.sector_count = 4096;
    EXPECT_EQ(ioctl(VORTEL_IOCTL_VSU_CREATE, &create), -ENXIO);
    // The table a cache-format attach builds, spanning the 48-bit space
    // (units on this small card would otherwise have no room); the detach
    // frees it.
    dev->log.info.sparse_format = 1;
    const int table = vlx_vsu_table_init(dev);
    // The flag goes back before the result is asserted, so the log does not stay marked as sparse
    // if that assertion ends the test.
    dev->log.info.sparse_format = 0;
    ASSERT_EQ(table, 0);

    // A unit of type 3 is refused before anything is created.
    create.type = 3;
    EXPECT_EQ(ioctl(VORTEL_IOCTL_VSU_CREATE, &create), -EINVAL);
    uint64_t cursor = 0;
    vlx_vsu *none = nullptr;
    EXPECT_EQ(vlx_vsu_iterate_first(dev, &cursor, &none), -ENOENT) << "the refused request made a unit";
    create.type = 2;
    create.sector_count = 4096;
    // The two limits differ, so an info record that swapped them would fail the checks below.
    create.min_usable = 10;
    create.max_usable = 20;
    ASSERT_EQ(ioctl(VORTEL_IOCTL_VSU_CREATE, &create), 0);
    // The create request writes the new unit's id into its record, and the info request below
    // finds the unit by it.
    const uint32_t unit = create.id;

    uint8_t info[328];
    std::memset(info, 0x5A, sizeof info);
    // Only the id goes in. The other bytes stay 0x5A, so each value checked below must have been
    // written by the request.
    std::memcpy(info, &unit, 4);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_VSU_GET_INFO, info), 0);
    int32_t type = 0;
    uint64_t length = 0, minimum = 0, maximum = 0;
    std::memcpy(&type, info + 4, 4);
    std::memcpy(&length, info + 24, 8);
    std::memcpy(&minimum, info + 304, 8);
    std::memcpy(&maximum, info + 312, 8);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(info[8], 0x42);
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(minimum, 10u);
    EXPECT_EQ(maximum, 20u);
    // Bytes 36 to 303, 304 - 36 = 268 of them, must come back cleared instead of keeping the fill.
    EXPECT_EQ(std::vector<uint8_t>(info + 36, info + 304), std::vector<uint8_t>(268, 0));

    // The walk: one unit, then the end without a copy-back.
    uint8_t it[16] = {};
    // With byte 0 set the walk starts at the first unit. Cleared, it continues after the id that
    // the first call left at offset 4.
    it[0] = 1;
    ASSERT_EQ(ioctl(VORTEL_IOCTL_VSU_ITERATE, it), 0);
    uint32_t id = ~0u;
    std::memcpy(&id, it + 4, 4);
    EXPECT_EQ(id, unit);
    it[0] = 0;
    uint8_t before[16];
    std::memcpy(before, it, sizeof it);
    EXPECT_EQ(ioctl(VORTEL_IOCTL_VSU_ITERATE, it), -ENOENT);
    EXPECT_EQ(std::memcmp(it, before, sizeof it), 0);

    // Ranges: the array's capacity between 1 and 1022.
    std::vector<uint8_t> ranges(32 + 16 * 1023, 0);
    // Rebuilds the whole record for each call, so no result of the call before can pass for a new
    // one. It sets the count at offset 8, the array's capacity at 16 and all ones at 28.
    auto ask = [&](uint32_t n) {
        std::fill(ranges.begin(), ranges.end(), 0);
        const uint64_t count = 1000;
        std::memcpy(ranges.data() + 8, &count, 8);
        std::memcpy(ranges.data() + 16, &n, 4);
        const uint32_t none = ~0u;
        std::memcpy(ranges.data() + 28, &none, 4);
        return ioctl(VORTEL_IOCTL_VSU_GET_RANGES, ranges.data());
    };
    EXPECT_EQ(ask(0), -EINVAL);
    EXPECT_EQ(ask(1023), -EINVAL);
    // Sectors 10 to 13 are the only ones this test writes, so exactly one range must come back,
    // start 10 and length 4, as the first entry behind the 32-byte header.
    ASSERT_EQ(write(10, pattern(4, 9)), 0);
    ASSERT_EQ(ask(1022), 0);
    uint32_t returned = 0;
    uint64_t start = 0, len = 0;
    std::memcpy(&returned, ranges.data() + 20, 4);
    std::memcpy(&start, ranges.data() + 32, 8);
    std::memcpy(&len, ranges.data() + 40, 8);
    EXPECT_EQ(returned, 1u);
    EXPECT_EQ(start, 10u);
    EXPECT_EQ(len, 4u);
}

// A module of 1024 erase blocks, detached: the data-device figures of the
// whole module, and none while a format runs.
class LargeModule : public DataRequests {
  protected:
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c;
        c.erase_blocks = 1024;
        return c;
    }
};

TEST_F(LargeModule, DataDeviceInfoDetachedAndDuringAFormat)
{
    // Confirms that bench_config took effect, since the block figures below follow from 1024.
    ASSERT_EQ(ch->geometry.num_erase_blocks, 1024u);
    vortel_data_device_info_arg info;
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_DATA_DEVICE_INFO, &info), 0);
    EXPECT_EQ(info.capacity, 0u);
    EXPECT_EQ(info.erase_blocks, 1024u);
    // Data blocks start at 1, which leaves 1024 - 1 = 1023 of them. The one metadata block is the
    // last, 1023, which also falls within that range.
    EXPECT_EQ(info.first_data_eb, 1u);
    EXPECT_EQ(info.data_ebs, 1023u);
    EXPECT_EQ(info.first_meta_eb, 1023u);
    EXPECT_EQ(info.meta_ebs, 1u);
    EXPECT_EQ(info.log_counts[0], 0u);
    // The whole 32-byte field is compared, so none of the 0x5A fill may remain behind the empty
    // name.
    EXPECT_EQ(std::vector<uint8_t>(info.client_name, info.client_name + 32), std::vector<uint8_t>(32, 0));

    // While the format runs it is the channel's client.
    hold_completions();
    set_capacity_overrides();
    uint8_t rec[56];
    format_record(half_format(), rec);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_FORMAT, rec), 0);
    // Completions are still held, so the format cannot have ended. The -EINVAL therefore comes
    // from a running format and not from a detached card, for which the same request succeeded
    // above.
    EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_DATA_DEVICE_INFO, &info), -EINVAL);
    release_completions();
    // The format must have ended before the fixture is torn down, or it would still be using the
    // card.
    EXPECT_TRUE(wait_detached());
}

} // namespace
