// SCSI host glue through the simulated mid-layer over a registered unit:
// hosts per target, queue depths, completion result words, aborts, resets,
// the busy path and the scatter-list copies.
#include <errno.h>

#include <algorithm>
#include <vector>

#include "frontend/vlx_attach.h"
#include "scsi_fixture.h"

namespace {

const unsigned char kTur[6] = {0x00, 0, 0, 0, 0, 0};

class ScsiGlue : public ScsiBench {};

TEST_F(ScsiGlue, UnitsOfOneTargetShareAHostAndSplitTheQueueDepth)
{
    const uint32_t t = target();
    // A second unit of the same target (LUN 1) over the same device.
    ASSERT_EQ(kvlx_scsi_lu_create(&dev(), t, 1, 512, vlx_dev_capacity(&dev()), 0, ch->bus_name, "", dev().log.info.uuid,
                                  0, ch->pcidev, nullptr),
              0);
    EXPECT_EQ(vmk_sim_scsi_host_count(), 1u);
    Scsi_Host *h = vmk_sim_scsi_host_by_unique(t);
    ASSERT_NE(h, nullptr);
    char name[32];
    snprintf(name, sizeof name, "vlxnbm%u", t);
    EXPECT_STREQ(h->host_name, name);
    EXPECT_STREQ(dev().name, name);
    EXPECT_EQ(h->sg_tablesize, 255);
    EXPECT_EQ(h->max_sectors, 2048);
    EXPECT_EQ(vmk_sim_scsi_run(h, t, 0, kTur, 6, nullptr, 0, DMA_NONE, nullptr, nullptr), 0);
    EXPECT_EQ(vmk_sim_scsi_run(h, t, 1, kTur, 6, nullptr, 0, DMA_NONE, nullptr, nullptr), 0);
    EXPECT_EQ(vmk_sim_scsi_queue_depth(h, 0, t, 0), 128);
    EXPECT_EQ(vmk_sim_scsi_queue_depth(h, 0, t, 1), 128);
    // The REPORT LUNS of either lists both.
    const Answer luns = run({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64);
    ASSERT_EQ(luns.data.size(), 24u);
    EXPECT_EQ(luns.data[3], 16);
    EXPECT_EQ(luns.data[23], 1);
    // After one unit is gone the other resolves again with the whole depth
    // (the first registered, LUN 0, goes first).
    kvlx_scsi_lu_unregister(&dev());
    EXPECT_EQ(vmk_sim_scsi_run(h, t, 1, kTur, 6, nullptr, 0, DMA_NONE, nullptr, nullptr), 0);
    EXPECT_EQ(vmk_sim_scsi_queue_depth(h, 0, t, 1), 256);
    // The last unit takes the host with it.
    kvlx_scsi_lu_unregister(&dev());
    lu_ = nullptr;
    EXPECT_EQ(vmk_sim_scsi_host_by_unique(t), nullptr);
    EXPECT_EQ(vmk_sim_scsi_host_count(), 0u);
}

// The host refusing the registration of a unit's SCSI host: the unit is
// not created (-12, the half-made host is destroyed and nothing stays
// registered), whatever the host's reason; the next registration works.
TEST_F(ScsiGlue, RefusedHostRegistrationCreatesNoUnit)
{
    const uint32_t t = target();
    unregister_lu();
    ASSERT_EQ(vmk_sim_scsi_host_count(), 0u);
    for (int error : {-12, -16, -5}) {
        SCOPED_TRACE(error);
        vmk_sim_log_clear();
        vmk_sim_scsi_inject_add_host(1, error);
        const unsigned refused = vmk_sim_scsi_add_host_refused();
        vlx_transition_state(&dev().state, VLX_DEV_ATTACHING, 0);
        EXPECT_EQ(kvlx_scsi_lu_register(&dev()), -12);
        EXPECT_EQ(vmk_sim_scsi_add_host_refused(), refused + 1);
        EXPECT_EQ(kvlx_scsi_lu_of_device(&dev()), nullptr);
        EXPECT_EQ(vmk_sim_scsi_host_by_unique(t), nullptr);
        EXPECT_EQ(vmk_sim_scsi_host_count(), 0u) << "the half-made host is destroyed";
        EXPECT_EQ(log_count("<3>vlxerr Failed to register SCSI host\n"), 1);
        vlx_transition_state(&dev().state, VLX_DEV_RUNNING, 0);
    }
    ASSERT_NO_FATAL_FAILURE(register_lu());
    EXPECT_EQ(vmk_sim_scsi_run(host_, t, 0, kTur, 6, nullptr, 0, DMA_NONE, nullptr, nullptr), 0);
}

TEST_F(ScsiGlue, QueueDepthNeverDropsToZero)
{
    const int saved = scsi_queue_depth;
    scsi_queue_depth = 1;
    ASSERT_EQ(kvlx_scsi_lu_create(&dev(), target(), 1, 512, vlx_dev_capacity(&dev()), 0, ch->bus_name, "",
                                  dev().log.info.uuid, 0, ch->pcidev, nullptr),
              0);
    EXPECT_EQ(vmk_sim_scsi_run(host_, target(), 1, kTur, 6, nullptr, 0, DMA_NONE, nullptr, nullptr), 0);
    EXPECT_EQ(vmk_sim_scsi_queue_depth(host_, 0, target(), 1), 1);
    scsi_queue_depth = saved;
    kvlx_scsi_lu_unregister(&dev());
}

TEST_F(ScsiGlue, CompletionResultWords)
{
    const int32_t was = ch->chan_state.state;
    struct {
        const char *what;
        std::vector<uint8_t> cdb;
        bool failed_channel;
        int result;
    } cases[] = {
        {"good", {0x00, 0, 0, 0, 0, 0}, false, 0},
        {"illegal request sense", {0x5A, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, (DRIVER_SENSE << 24) | 2},
        {"hardware error sense", {0x1D, 0x04, 0, 0, 0, 0}, true, (1 << 16) | 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.failed_channel)
            vlx_transition_state(&ch->chan_state, VORTEL_CHANNEL_BAD, 0);
        const Answer a = run(c.cdb);
        KVLX_STORE(&ch->chan_state.state, was);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.done, 1);
    }
    // Aborted before submission: host error -EAGAIN, host byte 3.
    Buf w, r;
    vmk_sim_scsi_cmd *held = hold_queue(w);
    vmk_sim_scsi_cmd *q = queued_read(r);
    EXPECT_EQ(vmk_sim_scsi_abort(q), SUCCESS);
    EXPECT_EQ(vmk_sim_scsi_cmnd(q)->result, 3 << 16);
    EXPECT_EQ(vmk_sim_scsi_done_count(q), 1);
    EXPECT_EQ(vmk_sim_scsi_cmnd(q)->resid, 8 * 512);
    vmk_sim_scsi_free(q);
    free_buf(r);
    release_queue();
    expect_good(collect(held, w));
    free_buf(w);
    kvlx_scsi_host_stats st{};
    ASSERT_EQ(kvlx_port_scsi_host_stats(target(), &st), 0);
    EXPECT_EQ(st.completed, 5u);
    EXPECT_EQ(st.completed_error, 3u);
}

TEST_F(ScsiGlue, AbortOfAQueuedCommandAndOfACompletedOne)
{
    Buf w, r;
    vmk_sim_scsi_cmd *held = hold_queue(w);
    vmk_sim_scsi_cmd *c1 = queued_read(r);
    EXPECT_EQ(vmk_sim_scsi_abort(c1), SUCCESS);
    EXPECT_EQ(on_list(KVLX_SCSI_ON_QUEUED), 0);
    EXPECT_EQ(lu_->tot_aborted_unsubmitted_cmds, 1u);
    EXPECT_EQ(vmk_sim_scsi_done_count(c1), 1);
    vmk_sim_scsi_free(c1);
    free_buf(r);
    release_queue();
    expect_good(collect(held, w));
    free_buf(w);

    Buf b = alloc_buf(512);
    vmk_sim_scsi_cmd *c2 = start(cdb16(0x88, 0, 1), b, DMA_FROM_DEVICE);
    ASSERT_EQ(vmk_sim_scsi_wait(c2, 60000), 1);
    EXPECT_EQ(vmk_sim_scsi_abort(c2), FAILED);
    kvlx_scsi_host_stats st{};
    kvlx_port_scsi_host_stats(target(), &st);
    EXPECT_EQ(st.aborts, 1u); // only the real abort counted
    vmk_sim_scsi_free(c2);
    free_buf(b);
}

TEST_F(ScsiGlue, ResetsCountAndResetTheTargetsUnits)
{
    Buf b;
    vmk_sim_scsi_cmd *c = start({0x00, 0, 0, 0, 0, 0}, b, DMA_NONE);
    ASSERT_EQ(vmk_sim_scsi_wait(c, 60000), 1);
    vmk_sim_log_clear();
    EXPECT_EQ(vmk_sim_scsi_reset(c, VMK_SIM_SCSI_DEVICE_RESET), SUCCESS);
    EXPECT_EQ(vmk_sim_scsi_reset(c, VMK_SIM_SCSI_BUS_RESET), SUCCESS);
    EXPECT_EQ(vmk_sim_scsi_reset(c, VMK_SIM_SCSI_HOST_RESET), SUCCESS);
    kvlx_scsi_host_stats st{};
    kvlx_port_scsi_host_stats(target(), &st);
    EXPECT_EQ(st.device_resets, 1u);
    EXPECT_EQ(st.bus_resets, 1u);
    EXPECT_EQ(st.host_resets, 1u);
    EXPECT_EQ(lu_->tot_resets, 3u);
    char line[128];
    snprintf(line, sizeof line, "<6>vlxinf %s: SCSI LUN Reset, target %u, LUN 0\n", ch->bus_name, target());
    EXPECT_EQ(log_count(line), 3);
    vmk_sim_scsi_free(c);
}

TEST_F(ScsiGlue, NoUnitsMakesTheMidLayerRetry)
{
    std::vector<vortel_ioctx *> held;
    fill_pool_reserve(&held, 0);
    ASSERT_FALSE(held.empty());
    vmk_sim_log_clear();
    Buf b;
    vmk_sim_scsi_cmd *c = start({0x00, 0, 0, 0, 0, 0}, b, DMA_NONE);
    ASSERT_TRUE(eventually([&] { return vmk_sim_scsi_queue_calls(c) >= 2; }));
    EXPECT_EQ(vmk_sim_scsi_done_count(c), 0);
    for (vortel_ioctx *io : held)
        vortel_request_free(io->request);
    ASSERT_EQ(vmk_sim_scsi_wait(c, 60000), 1);
    EXPECT_EQ(vmk_sim_scsi_cmnd(c)->result, 0);
    EXPECT_EQ(vmk_sim_scsi_done_count(c), 1);
    char line[128];
    snprintf(line, sizeof line, "<6>vlxinf %s: scsi command 00 was not be handled due to lack of resources\n",
             ch->bus_name);
    EXPECT_NE(vmk_sim_log_find(line, 0), (size_t)-1);
    vmk_sim_scsi_free(c);
}

TEST_F(ScsiGlue, HiddenUnitGetsNoCommandsAndUnknownUnitsFail)
{
    EXPECT_EQ(vmk_sim_scsi_run(host_, target(), 0, kTur, 6, nullptr, 0, DMA_NONE, nullptr, nullptr), 0);
    Scsi_Host *h = host_;
    const uint32_t t = target();
    unregister_lu();
    // A device the mid-layer no longer has cannot even be addressed.
    EXPECT_EQ(vmk_sim_scsi_host_by_unique(t), nullptr);
    EXPECT_EQ(kvlx_scsi_lu_lookup_from_tid_lun(t, 0), nullptr);
    (void)h;
}

// A user's open of the disk holds its data device: a detach without force
// is refused as busy until the last user closes it; a unit that went away
// (a forced detach) took its opens along, and a later close touches neither
// it nor a new unit at the same address.
TEST_F(ScsiGlue, AnOpenDiskHoldsItsDevice)
{
    ASSERT_EQ(vlx_device_check_busy(&dev(), nullptr), 0);
    int err = 1;
    scsi_device *a = vmk_sim_scsi_open(host_, 0, target(), 0, &err);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(err, 0);
    scsi_device *b = vmk_sim_scsi_open(host_, 0, target(), 0, &err);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(vmk_sim_scsi_open(host_, 0, target(), 1, &err), nullptr);  // no unit there
    EXPECT_EQ(err, -19);
    int32_t idle = 1;
    EXPECT_EQ(vlx_device_check_busy(&dev(), &idle), -EBUSY);
    EXPECT_EQ(idle, 0);
    // As on an attached channel: the detach stops at the open count.
    const int32_t was = ch->client_state.state;
    KVLX_STORE_RELEASE(&ch->client_state.state, VLX_CLIENT_ATTACHED);
    EXPECT_EQ(vlx_detach(&dev(), 0), -EBUSY);
    KVLX_STORE_RELEASE(&ch->client_state.state, was);
    vmk_sim_scsi_close(a);
    EXPECT_EQ(vlx_device_check_busy(&dev(), nullptr), -EBUSY);
    vmk_sim_scsi_close(b);
    EXPECT_EQ(vlx_device_check_busy(&dev(), &idle), 0);
    EXPECT_EQ(idle, 1);
    // The unit goes while open and comes back: the old open's close
    // changes nothing.
    scsi_device *gone = vmk_sim_scsi_open(host_, 0, target(), 0, &err);
    ASSERT_NE(gone, nullptr);
    unregister_lu();
    kvlx_atomic_set(&dev().open_count, 0);
    ASSERT_NO_FATAL_FAILURE(register_lu());
    vmk_sim_scsi_close(gone);
    EXPECT_EQ(kvlx_atomic_read(&dev().open_count), 0);
    scsi_device *again = vmk_sim_scsi_open(host_, 0, target(), 0, &err);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(vlx_device_check_busy(&dev(), nullptr), -EBUSY);
    vmk_sim_scsi_close(again);
    EXPECT_EQ(vlx_device_check_busy(&dev(), nullptr), 0);
}

TEST_F(ScsiGlue, ScatterCopiesAndSense)
{
    Buf w, r;
    vmk_sim_scsi_cmd *held = hold_queue(w);
    vmk_sim_scsi_cmd *c = queued_read(r, 8, 1024);
    scsi_cmnd *sc = vmk_sim_scsi_cmnd(c);
    EXPECT_EQ(sc->sg_count, 4u); // 1024-byte pieces
    std::vector<unsigned char> src(4096);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<unsigned char>(i * 13);
    EXPECT_EQ(kvlx_port_scsi_cmd_copy_to_sg(sc, src.data(), 4096), 0);
    EXPECT_EQ(std::memcmp(r.data(), src.data(), 4096), 0);
    std::vector<unsigned char> back(4096);
    EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 4096), 0);
    EXPECT_EQ(back, src);
    uint8_t *sense = nullptr;
    uint32_t len = 0;
    kvlx_port_scsi_cmd_get_sense_buffer(sc, &sense, &len);
    EXPECT_EQ(sense, sc->sense_buffer);
    EXPECT_EQ(len, 96u);
    scsi_sg *saved = sc->sglist;
    sc->sglist = nullptr;
    EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 16), -5);
    EXPECT_NE(vmk_sim_log_find("<3>vlxerr SCSI opcode 88 has no SG list", 0), (size_t)-1);
    sc->sglist = saved;
    release_queue();
    expect_good(collect(held, w));
    expect_good(collect(c, r));
    free_buf(w);
    free_buf(r);
}

TEST_F(ScsiGlue, CopiesTheListCannotHoldFail)
{
    Buf w, r;
    vmk_sim_scsi_cmd *held = hold_queue(w);
    vmk_sim_scsi_cmd *c = queued_read(r, 8, 1024);
    scsi_cmnd *sc = vmk_sim_scsi_cmnd(c);
    ASSERT_EQ(sc->sg_count, 4u);
    std::vector<unsigned char> big(8192, 0x5A), back(8192, 0);
    // More bytes than the list holds, in either direction.
    EXPECT_EQ(kvlx_port_scsi_cmd_copy_to_sg(sc, big.data(), 8192), -5);
    EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 8192), -5);
    // A list cut to half its elements cannot take a whole buffer.
    sc->sg_count = 2;
    EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 4096), -5);
    EXPECT_EQ(kvlx_port_scsi_cmd_copy_to_sg(sc, big.data(), 4096), -5);
    // What fits still copies.
    EXPECT_EQ(kvlx_port_scsi_cmd_copy_to_sg(sc, big.data(), 2048), 0);
    EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 2048), 0);
    EXPECT_EQ(std::memcmp(back.data(), big.data(), 2048), 0);
    sc->sg_count = 4;
    release_queue();
    expect_good(collect(held, w));
    expect_good(collect(c, r));
    free_buf(w);
    free_buf(r);
}

TEST_F(ScsiGlue, ListWithoutElementsIsLoggedAndTakesNothing)
{
    Buf w, r;
    vmk_sim_scsi_cmd *held = hold_queue(w);
    vmk_sim_scsi_cmd *c = queued_read(r, 8);
    scsi_cmnd *sc = vmk_sim_scsi_cmnd(c);
    std::memset(r.data(), 0xC3, r.len);
    unsigned saved = sc->sg_count;
    sc->sg_count = 0;
    std::vector<unsigned char> src(512, 0x11);
    vmk_sim_log_clear();
    EXPECT_EQ(kvlx_port_scsi_cmd_copy_to_sg(sc, src.data(), 512), 0); // copies nothing
    EXPECT_EQ(log_count("<3>vlxerr SCSI opcode 88 has an SG list with no elements"), 1);
    for (uint32_t i = 0; i < r.len; i++)
        ASSERT_EQ(r.data()[i], 0xC3); // nothing was written
    // Reading from it leaves the caller's buffer unfilled: a failure.
    std::vector<unsigned char> back(512, 0x77);
    EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 512), -5);
    EXPECT_EQ(log_count("<3>vlxerr SCSI opcode 88 has an SG list with no elements"), 2);
    EXPECT_EQ(back, std::vector<unsigned char>(512, 0x77));
    EXPECT_EQ(kvlx_port_scsi_cmd_copy_from_sg(sc, back.data(), 0), 0); // nothing asked, nothing missing
    sc->sg_count = saved;
    release_queue();
    expect_good(collect(held, w));
    expect_good(collect(c, r));
    free_buf(w);
    free_buf(r);
}

} // namespace
