// The FTL bench's card with no bench log on it: formatted through the
// driver's format, attached and detached by the data device's own attach
// and detach, its sectors written and read through the block layer's
// synchronous paths, its control requests sent over an open file on vxc0.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/vlx_channel_state.h"
#include "frontend/vlx_attach.h"
#include "frontend/vlx_bio.h"
#include "ftl_bench.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/mem.h"
#include "vmk/miscdev.h"
#include "vmk/sim.h"
#include "ftl/tests/ftl_rig_test.h"

class AttachBench : public FtlRigTest<ftlbench::FtlBench> {
  protected:
    void SetUp() override
    {
        // The card and the module without the bench's log.
        ASSERT_TRUE(ftlrig::CardRig::set_up()) << last_error();
        ASSERT_NO_FATAL_FAILURE(card_up());
        ASSERT_NO_FATAL_FAILURE(open_control());
        // A fresh card boots with attach disabled until its LEB map is on
        // the media: the next boot finds it, as a card from the factory.
        if (dev_->attach_disabled) {
            ASSERT_NO_FATAL_FAILURE(restart());
        }
        ASSERT_EQ(dev_->attach_disabled, 0u);
    }
    void TearDown() override
    {
        // The driver's lines since the last clear tell what failed.
        if (HasFailure())
            for (auto &l : vmk_testing::log_lines())
                std::fprintf(stderr, "driver: %s", l.c_str());
        vlx_attach_fail_step(0, 0);
        close_control();
        if (ch != nullptr) {
            EXPECT_EQ(vlx_detach(data_device(), VLX_DETACH_FORCE), 0);
        }
        FtlRigTest::TearDown();
    }

    void open_control() { ASSERT_EQ(vmk_sim_dev_open(dev_->control_name, &f_), 0); }
    void close_control()
    {
        if (f_ != nullptr)
            vmk_sim_dev_close(f_);
        f_ = nullptr;
    }
    long ioctl(uint32_t cmd, void *arg) { return vmk_sim_dev_ioctl(f_, cmd, reinterpret_cast<unsigned long>(arg)); }

    // The channel's data device, or null, and the client state, both
    // changed by attaches and detaches on threads of their own.
    vlx_device *data_device()
    {
        return ch != nullptr ? static_cast<vlx_device *>(KVLX_LOAD_ACQUIRE(&ch->client_device)) : nullptr;
    }
    int32_t client() { return KVLX_LOAD_ACQUIRE(&ch->client_state.state); }

    // A quick format of half the raw size (a log of the whole raw size has
    // no room to write in): 0 or the format's error.
    ftlbench::FormatRequest half_format() const
    {
        ftlbench::FormatRequest r;
        const uint64_t raw = (uint64_t)ch->geometry.page_slots * ch->geometry.num_erase_blocks *
                             ch->geometry.row_data_bytes;
        r.sectors = raw / 512 / 2;
        return r;
    }
    int format_half() { return format(half_format()); }

    // Seeded sectors written through the block layer, and read back.
    std::vector<uint8_t> pattern(uint64_t sectors, unsigned seed) const { return random_bytes(sectors * 512, seed); }
    // (The paths map driver memory into their scatter lists.)
    int write(uint64_t first, const std::vector<uint8_t> &data)
    {
        auto *buf = static_cast<uint8_t *>(kvlx_vmalloc(data.size()));
        std::memcpy(buf, data.data(), data.size());
        const int rc = vlx_blk_write_sync(data_device(), first, data.size() / 512, buf);
        kvlx_vfree(buf, data.size());
        return rc;
    }
    std::vector<uint8_t> read(uint64_t first, uint64_t count, int *rc)
    {
        std::vector<uint8_t> out(count * 512, 0xA5);
        auto *buf = static_cast<uint8_t *>(kvlx_vmalloc(out.size()));
        std::memset(buf, 0xA5, out.size());
        *rc = vlx_blk_read_sync(data_device(), first, count, buf);
        std::memcpy(out.data(), buf, out.size());
        kvlx_vfree(buf, out.size());
        return out;
    }

    // The module goes down and comes up again over the same media (a host
    // restart), with the load's parameters.
    void restart(std::vector<const char *> params = {})
    {
        close_control();
        shut_down();
        ASSERT_NO_FATAL_FAILURE(boot(params));
        // The small card's raw size lies below the capacity table: the
        // overrides the format used hold for its attaches too.
        set_capacity_overrides();
        ASSERT_NO_FATAL_FAILURE(open_control());
    }

    // A raw page read through the channel's engine and worker.
    enginecard::Result read_raw(uint16_t eb, uint32_t offset, uint32_t bytes) { return ChannelRequests::read(eb, offset, bytes); }

    template <class T> static std::vector<uint8_t> bytes_of(const T &v)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(&v);
        return std::vector<uint8_t>(p, p + sizeof v);
    }

    static int lines(const std::string &text)
    {
        int n = 0;
        for (auto &l : vmk_testing::log_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }

    // What an attach may hold while it runs; all back at their baseline
    // once it failed.
    struct Held {
        size_t heap_blocks;
        uint64_t vmalloc;
        uint32_t free_requests;
        bool operator==(const Held &) const = default;
    };
    Held held() const
    {
        uint64_t peak = 0;
        return {vmk_sim_mem_heap_blocks(vmklnx_nubrim_mzl_HeapID), ivlx_vmalloc_footprint(&peak), ch->pool.free_count};
    }

    vmk_sim_file *f_ = nullptr;
};
