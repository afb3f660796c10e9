// The FTL bench's data device as a SCSI disk: the logical unit registered
// the way the attach's last step does it, commands sent through the
// simulated mid-layer with data buffers of host memory (guarded on both
// sides, so a write outside the buffer shows), and the answers taken apart.
#pragma once

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bio_fixture.h"
#include "frontend/vlx_scsi_lu.h"
#include "media/kelvane_device.h"
#include "platform/kvlx_scsi.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "vmk/scsi.h"

class ScsiBench : public BioBench {
  protected:
    struct Answer {
        int result = -1;
        int resid = 0;
        int done = 0;
        std::vector<uint8_t> data;  // the bytes transferred (buffer length - residual)
        std::vector<uint8_t> sense; // 18 bytes
        bool guards_intact = true;
        int status() const { return result & 0xFF; }
        int host() const { return (result >> 16) & 0xFF; }
    };
    static constexpr uint32_t kGuard = 64;

    void SetUp() override
    {
        BioBench::SetUp();
        if (HasFatalFailure())
            return;
        saved_unmap_ = enable_unmap;
        ASSERT_NO_FATAL_FAILURE(register_lu());
    }
    void TearDown() override
    {
        release_queue();
        unregister_lu();
        enable_unmap = saved_unmap_;
        BioBench::TearDown();
    }
    void client_down() override
    {
        unregister_lu();
        BioBench::client_down();
    }

    // As the attach's last step: the device attaching, the unit created
    // (which moves the device to running), the registered flag set.
    void register_lu()
    {
        vlx_transition_state(&dev().state, VLX_DEV_ATTACHING, 0);
        ASSERT_EQ(kvlx_scsi_lu_register(&dev()), 0);
        kvlx_set_bit(VLX_DEV_F_LU_REGISTERED, &dev().flags);
        lu_ = kvlx_scsi_lu_of_device(&dev());
        ASSERT_NE(lu_, nullptr);
        host_ = vmk_sim_scsi_host_by_unique(target());
        ASSERT_NE(host_, nullptr);
    }
    // As the detach's step: the unit goes, the device is quiescing; the
    // bench's own I/O keeps running afterwards.
    void unregister_lu()
    {
        if (lu_ == nullptr)
            return;
        kvlx_scsi_lu_unregister(&dev());
        kvlx_clear_bit(VLX_DEV_F_LU_REGISTERED, &dev().flags);
        vlx_transition_state(&dev().state, VLX_DEV_RUNNING, 0);
        lu_ = nullptr;
        host_ = nullptr;
    }
    uint32_t target() { return kelvane_channel_device(ch)->devnum; }

    // A data buffer of host memory with guard bytes around it.
    struct Buf {
        uint8_t *base = nullptr;
        uint32_t len = 0;
        uint8_t *data() { return base + kGuard; }
        bool guards_intact() const
        {
            for (uint32_t i = 0; i < kGuard; i++)
                if (base[i] != 0x5C || base[kGuard + len + i] != 0x5C)
                    return false;
            return true;
        }
    };
    Buf alloc_buf(uint32_t len, uint8_t fill = 0xA5)
    {
        Buf b;
        b.len = len;
        b.base = static_cast<uint8_t *>(kvlx_vmalloc(len + 2 * kGuard));
        std::memset(b.base, 0x5C, len + 2 * kGuard);
        std::memset(b.data(), fill, len);
        return b;
    }
    void free_buf(Buf &b)
    {
        if (b.base != nullptr)
            kvlx_vfree(b.base, b.len + 2 * kGuard);
        b = Buf{};
    }

    vmk_sim_scsi_cmd *start(const std::vector<uint8_t> &cdb, Buf &b, int dir, unsigned piece = 0)
    {
        return vmk_sim_scsi_start(host_, 0, target(), 0, cdb.data(), (unsigned)cdb.size(),
                                  b.len != 0 ? b.data() : nullptr, b.len, b.len != 0 ? dir : DMA_NONE, piece);
    }
    Answer collect(vmk_sim_scsi_cmd *c, Buf &b)
    {
        Answer a;
        EXPECT_EQ(vmk_sim_scsi_wait(c, 60000), 1) << "command never completed";
        scsi_cmnd *sc = vmk_sim_scsi_cmnd(c);
        a.result = sc->result;
        a.resid = sc->resid;
        a.done = vmk_sim_scsi_done_count(c);
        a.sense.assign(sc->sense_buffer, sc->sense_buffer + KVLX_SENSE_BYTES);
        const int got = (int)b.len - sc->resid;
        if (b.len != 0 && got > 0)
            a.data.assign(b.data(), b.data() + std::min<int>(got, (int)b.len));
        a.guards_intact = b.len == 0 || b.guards_intact();
        vmk_sim_scsi_free(c);
        return a;
    }
    // Sends a CDB with a buffer of `len` bytes (its contents `out` for a
    // data-out command) and waits for the answer.
    Answer run(const std::vector<uint8_t> &cdb, uint32_t len = 0, int dir = DMA_FROM_DEVICE,
               const std::vector<uint8_t> *out = nullptr, unsigned piece = 0)
    {
        Buf b = alloc_buf(len);
        if (out != nullptr)
            std::memcpy(b.data(), out->data(), std::min<size_t>(out->size(), len));
        vmk_sim_scsi_cmd *c = start(cdb, b, dir, piece);
        Answer a;
        EXPECT_NE(c, nullptr);
        if (c != nullptr)
            a = collect(c, b);
        free_buf(b);
        return a;
    }

    static std::vector<uint8_t> cdb16(uint8_t op, uint64_t lba, uint32_t count)
    {
        std::vector<uint8_t> c(16, 0);
        c[0] = op;
        for (int i = 0; i < 8; i++)
            c[2 + i] = (uint8_t)(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; i++)
            c[10 + i] = (uint8_t)(count >> (24 - 8 * i));
        return c;
    }
    static std::vector<uint8_t> cdb10(uint8_t op, uint32_t lba, uint16_t count)
    {
        return {op, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba, 0,
                (uint8_t)(count >> 8), (uint8_t)count, 0};
    }
    Answer write16(uint64_t lba, const std::vector<uint8_t> &data)
    {
        return run(cdb16(0x8A, lba, (uint32_t)(data.size() / payload_)), (uint32_t)data.size(), DMA_TO_DEVICE, &data);
    }
    Answer read16(uint64_t lba, uint32_t count) { return run(cdb16(0x88, lba, count), count * payload_); }

    // A CHECK CONDITION with fixed-format sense of this key and code.
    static void expect_check(const Answer &a, uint32_t key, uint16_t asc)
    {
        EXPECT_EQ(a.done, 1);
        EXPECT_EQ(a.status(), 2);
        ASSERT_EQ(a.sense.size(), KVLX_SENSE_BYTES);
        EXPECT_EQ(a.sense[0], 0x70);
        EXPECT_EQ(a.sense[2], key);
        EXPECT_EQ(a.sense[7], 10);
        EXPECT_EQ((a.sense[12] << 8) | a.sense[13], asc);
    }
    static void expect_good(const Answer &a)
    {
        EXPECT_EQ(a.done, 1);
        EXPECT_EQ(a.result, 0);
    }

    // Times the text appears in the kernel log.
    static int log_count(const char *text)
    {
        int n = 0;
        for (size_t at = vmk_sim_log_find(text, 0); at != (size_t)-1; at = vmk_sim_log_find(text, at + 1))
            n++;
        return n;
    }
    template <typename P>
    static bool eventually(P p)
    {
        // At least 30 real seconds: ample on a loaded machine.
        for (int i = 0; i < 150000 && !p(); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return p();
    }

    // The submit thread held inside the submission of a write (the log's
    // submission-order lock is taken), so later commands stay queued until
    // release_queue().
    vmk_sim_scsi_cmd *hold_queue(Buf &wbuf)
    {
        vortel_mutex_lock(&log_.submit_lock);
        queue_held_ = true;
        wbuf = alloc_buf(512);
        vmk_sim_scsi_cmd *w = start(cdb16(0x8A, 0, 1), wbuf, DMA_TO_DEVICE);
        EXPECT_TRUE(eventually([&] { return on_list(KVLX_SCSI_ON_SUBMITTED) == 1; }));
        return w;
    }
    void release_queue()
    {
        if (queue_held_)
            vortel_mutex_unlock(&log_.submit_lock);
        queue_held_ = false;
    }
    // Commands of the unit on one of its lists.
    int on_list(uint8_t which)
    {
        vlx_list_node *head = which == KVLX_SCSI_ON_QUEUED ? &lu_->queued : &lu_->submitted;
        vortel_spin_lock_irqsave(&lu_->lock);
        int n = 0;
        for (vlx_list_node *p = head->next; p != head; p = p->next)
            n++;
        vortel_spin_unlock_irqrestore(&lu_->lock);
        return n;
    }
    // Starts a read and waits until it is queued behind the held write.
    vmk_sim_scsi_cmd *queued_read(Buf &b, uint32_t count = 8, unsigned piece = 0)
    {
        const int before = on_list(KVLX_SCSI_ON_QUEUED);
        b = alloc_buf(count * 512);
        vmk_sim_scsi_cmd *c = start(cdb16(0x88, 0, count), b, DMA_FROM_DEVICE, piece);
        EXPECT_TRUE(eventually([&] { return on_list(KVLX_SCSI_ON_QUEUED) > before; }));
        return c;
    }
    bool queue_held_ = false;

    kvlx_scsi_lu *lu_ = nullptr;
    Scsi_Host *host_ = nullptr;
    int saved_unmap_ = 0;
};

// The same on a card whose power-cut flush keeps every acknowledged write.
class ScsiFlushingBench : public ScsiBench {
  protected:
    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c = ScsiBench::bench_config();
        c.powercut_flush = true;
        return c;
    }
};
