// Logical units: aborts of queued and submitted commands, resets, a detach
// with commands outstanding, queueing while the unit stops, when a unit can
// be found, the unregistration's wait for the submit thread, and
// queuecommand racing the unregistration.
#include <errno.h>

#include <atomic>
#include <thread>

#include "scsi_fixture.h"

namespace {

class ScsiLuTest : public ScsiBench {};

TEST_F(ScsiLuTest, AbortOfASubmittedCommandReturnsOnlyAfterItsIo)
{
    expect_good(write16(0, sectors(8, 4))); // mapped, so the read reaches the card
    hold_completions();
    Buf b = alloc_buf(8 * 512);
    vmk_sim_scsi_cmd *c = start(cdb16(0x88, 0, 8), b, DMA_FROM_DEVICE);
    ASSERT_TRUE(eventually([&] { return on_list(KVLX_SCSI_ON_SUBMITTED) == 1; }));
    scsi_cmnd *sc = vmk_sim_scsi_cmnd(c);
    auto *obj = static_cast<kvlx_scsi_cmd *>(sc->host_scribble);
    ASSERT_NE(obj, nullptr);
    std::atomic<int> rc{-1}, done_at_return{-1};
    std::thread aborter([&] {
        rc = vmk_sim_scsi_abort(c);
        done_at_return = vmk_sim_scsi_done_count(c);
    });
    // The abort has marked the command and waits for its I/O.
    ASSERT_TRUE(eventually([&] {
        vortel_spin_lock_irqsave(&lu_->lock);
        const bool marked = obj->abort_marker != nullptr;
        vortel_spin_unlock_irqrestore(&lu_->lock);
        return marked;
    }));
    EXPECT_EQ(rc.load(), -1);
    release_completions();
    aborter.join();
    EXPECT_EQ(rc.load(), SUCCESS);
    EXPECT_EQ(done_at_return.load(), 1) << "the abort returned before the command completed";
    EXPECT_EQ(sc->result & 0xFF, 2);
    EXPECT_EQ(sc->sense_buffer[2], KVLX_SENSE_ABORTED_COMMAND);
    EXPECT_EQ(lu_->tot_aborted_cmds, 1u);
    EXPECT_EQ(lu_->stats[KVLX_SCSI_STATS_READ].aborts, 1u);
    vmk_sim_scsi_free(c);
    free_buf(b);
}

TEST_F(ScsiLuTest, ResetWithNothingOutstandingLogsAndCounts)
{
    vmk_sim_log_clear();
    EXPECT_EQ(kvlx_scsi_lu_reset_all_in_target(target()), 0);
    EXPECT_EQ(kvlx_scsi_lu_reset_all_in_target(target() + 7), 0); // no unit there
    char line[128];
    snprintf(line, sizeof line, "<6>vlxinf %s: SCSI LUN Reset, target %u, LUN 0\n", ch->bus_name, target());
    EXPECT_EQ(log_count(line), 1);
    EXPECT_EQ(log_count("SCSI LUN Reset"), 1);
    EXPECT_EQ(lu_->tot_resets, 1u);
    expect_good(run({0x00, 0, 0, 0, 0, 0}));
}

TEST_F(ScsiLuTest, ResetEndsQueuedCommandsAndWaitsForSubmittedOnes)
{
    Buf w, r1, r2;
    vmk_sim_scsi_cmd *held = hold_queue(w);
    vmk_sim_scsi_cmd *q1 = queued_read(r1);
    vmk_sim_scsi_cmd *q2 = queued_read(r2);
    std::atomic<bool> reset_done{false};
    std::thread resetter([&] {
        kvlx_scsi_lu_reset_all_in_target(target());
        reset_done = true;
    });
    // The queued ones end at once, aborted before submission.
    ASSERT_EQ(vmk_sim_scsi_wait(q1, 60000), 1);
    ASSERT_EQ(vmk_sim_scsi_wait(q2, 60000), 1);
    EXPECT_EQ(vmk_sim_scsi_cmnd(q1)->result, 3 << 16);
    EXPECT_EQ(vmk_sim_scsi_cmnd(q2)->result, 3 << 16);
    EXPECT_FALSE(reset_done.load());
    release_queue();
    resetter.join();
    const Answer a = collect(held, w);
    EXPECT_EQ(a.done, 1);
    EXPECT_EQ(a.sense[2], KVLX_SENSE_ABORTED_COMMAND);
    EXPECT_EQ(lu_->tot_aborted_unsubmitted_cmds, 2u);
    vmk_sim_scsi_free(q1);
    vmk_sim_scsi_free(q2);
    free_buf(w);
    free_buf(r1);
    free_buf(r2);
}

TEST_F(ScsiLuTest, DetachWithCommandsQueuedEndsThemAbortedAndRefusesNewOnes)
{
    Buf w, r1, r2, late;
    vmk_sim_scsi_cmd *held = hold_queue(w);
    vmk_sim_scsi_cmd *q1 = queued_read(r1);
    vmk_sim_scsi_cmd *q2 = queued_read(r2);
    kvlx_scsi_lu *lu = lu_;
    std::thread detach([&] { kvlx_scsi_lu_unregister(&dev()); });
    ASSERT_TRUE(eventually([&] { return KVLX_LOAD(&lu->state) == KVLX_SCSI_LU_STOPPING; }));
    // A stopping unit is not found, and a command sent now is refused.
    EXPECT_EQ(kvlx_scsi_lu_lookup_from_tid_lun(target(), 0), nullptr);
    late = alloc_buf(512);
    vmk_sim_scsi_cmd *l = start(cdb16(0x88, 0, 1), late, DMA_FROM_DEVICE);
    ASSERT_NE(l, nullptr);
    const Answer la = collect(l, late);
    EXPECT_EQ(la.done, 1);
    EXPECT_NE(la.host(), 0) << "queued on a stopping unit";
    release_queue();
    detach.join();
    lu_ = nullptr;
    kvlx_clear_bit(VLX_DEV_F_LU_REGISTERED, &dev().flags);
    EXPECT_EQ(vlx_device_state(&dev()), VLX_DEV_QUIESCING_BDEV);
    vlx_transition_state(&dev().state, VLX_DEV_RUNNING, 0);
    for (vmk_sim_scsi_cmd *q : {q1, q2}) {
        ASSERT_EQ(vmk_sim_scsi_wait(q, 60000), 1);
        EXPECT_EQ(vmk_sim_scsi_cmnd(q)->result, 3 << 16);
        EXPECT_EQ(vmk_sim_scsi_done_count(q), 1);
        vmk_sim_scsi_free(q);
    }
    // The submitted write ran; when the removal still found it outstanding
    // it was waited for and reports the abort.
    const Answer wa = collect(held, w);
    EXPECT_EQ(wa.done, 1);
    EXPECT_TRUE(wa.result == 0 || wa.sense[2] == KVLX_SENSE_ABORTED_COMMAND) << wa.result;
    free_buf(w);
    free_buf(r1);
    free_buf(r2);
    free_buf(late);
}

TEST_F(ScsiLuTest, AUnitIsFoundOnlyWhileRunning)
{
    EXPECT_EQ(kvlx_scsi_lu_lookup_from_tid_lun(target(), 0), lu_);
    EXPECT_EQ(kvlx_scsi_lu_lookup_from_tid_lun(target(), 1), nullptr);
    // The unit's lock is held while it shows an earlier state: the submit
    // thread, waking from its poll, would take that for a stop and end.
    vortel_spin_lock_irqsave(&lu_->lock);
    for (int32_t s : {KVLX_SCSI_LU_CREATED, KVLX_SCSI_LU_STARTED}) {
        KVLX_STORE(&lu_->state, s);
        EXPECT_EQ(kvlx_scsi_lu_lookup_from_tid_lun(target(), 0), nullptr) << "state " << s;
        EXPECT_EQ(kvlx_scsi_lu_get_device(lu_), nullptr);
    }
    KVLX_STORE(&lu_->state, KVLX_SCSI_LU_RUNNING);
    vortel_condvar_broadcast(&lu_->submit_cv);
    vortel_spin_unlock_irqrestore(&lu_->lock);
    EXPECT_EQ(kvlx_scsi_lu_lookup_from_tid_lun(target(), 0), lu_);
    expect_good(run({0x00, 0, 0, 0, 0, 0}));
}

// The unregistration returns once the unit's submit thread has left the
// driver's code, not when it has only said it stopped: with each thread's
// exit held until it is stopped, as a kernel may take its time to end one,
// a unit whose thread was left to end by itself is still listed running.
TEST_F(ScsiLuTest, TheUnregistrationWaitsForTheSubmitThreadToEnd)
{
    ASSERT_TRUE(vmk_sim_thread_running("scsi_submit"));
    vmk_sim_kthread_hold_exits(1);
    unregister_lu();
    EXPECT_FALSE(vmk_sim_thread_running("scsi_submit"));
    vmk_sim_kthread_hold_exits(0);
}

TEST_F(ScsiLuTest, QueuecommandRacingUnregistrationLeavesNoCommandBehind)
{
    expect_good(write16(0, sectors(64, 8)));
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        if (lu_ == nullptr) {
            ASSERT_NO_FATAL_FAILURE(register_lu());
        }
        // The submitter holds a reference to the host, as a real initiator
        // does: the unregistration puts the host while the submitter may
        // still be about to call in.
        Scsi_Host *h = vmk_sim_scsi_host_hold(target());
        ASSERT_EQ(h, host_);
        std::vector<Buf> bufs(24);
        for (Buf &b : bufs)
            b = alloc_buf(8 * 512);
        std::vector<vmk_sim_scsi_cmd *> cmds;
        std::atomic<int> started{0};
        // A submitter's own thread calls queuecommand: a second thread
        // submits while this one unregisters the unit.
        std::thread submitter([&] {
            for (size_t i = 0; i < bufs.size(); i++) {
                const std::vector<uint8_t> c = (i % 3) == 0 ? std::vector<uint8_t>{0x00, 0, 0, 0, 0, 0}
                                                            : cdb16(0x88, (i * 8) % 64, 8);
                vmk_sim_scsi_cmd *sc = vmk_sim_scsi_start(h, 0, target(), 0, c.data(), (unsigned)c.size(),
                                                          bufs[i].data(), bufs[i].len, DMA_FROM_DEVICE, 0);
                if (sc != nullptr)
                    cmds.push_back(sc);
                started.fetch_add(1);
            }
        });
        while (started.load() < 2)
            std::this_thread::yield();
        unregister_lu();
        submitter.join();
        vmk_sim_scsi_host_release(h);
        for (vmk_sim_scsi_cmd *c : cmds) {
            ASSERT_EQ(vmk_sim_scsi_wait(c, 60000), 1);
            EXPECT_EQ(vmk_sim_scsi_done_count(c), 1);
            vmk_sim_scsi_free(c);
        }
        for (Buf &b : bufs) {
            EXPECT_TRUE(b.guards_intact());
            free_buf(b);
        }
        if (lu_ != nullptr)
            unregister_lu();
    }
}

} // namespace
