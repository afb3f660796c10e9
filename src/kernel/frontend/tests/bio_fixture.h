// The FTL bench's data device driven through I/O units: helpers that submit
// units with host buffers mapped into their scatter lists, a shadow copy of
// what the device should hold, and the engine's NAND command count (reads
// that touch the media issue bank commands; zero reads do not).
#pragma once

#include <errno.h>

#include <cstring>
#include <map>
#include <vector>

#include "engine/vlx_backhalf.h"
#include "frontend/vlx_bio.h"
#include "ftl/vlx_paddr.h"
#include "ftl_device.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/sim.h"
#include "ftl/tests/ftl_rig_test.h"

class BioBench : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    // The running log posed as a cache-format one, or back. The paths
    // under test read the format word at each request; the collector's
    // threads read it once as they start, so they are stopped first.
    void pose_cache_format(bool on)
    {
        if (gc_attached_) {
            EXPECT_EQ(detach_gc(), 0);
        }
        log_.info.cache_format = on ? 1 : 0;
    }
    // A unit of `kind` over [first, first + count) with a host buffer of
    // that size (filled with `fill`, or `data` for writes); not submitted.
    struct Unit {
        kvlx_bio *bio = nullptr;
        uint8_t *buf = nullptr;
        uint32_t bytes = 0;
    };
    Unit make(uint8_t kind, uint64_t first, uint64_t count, const std::vector<uint8_t> *data = nullptr,
              uint8_t fill = 0, uint32_t flags = KVLX_BIO_F_SYNC)
    {
        Unit u;
        u.bytes = (uint32_t)(count * payload_);
        u.bio = kvlx_bio_alloc(&dev());
        EXPECT_NE(u.bio, nullptr);
        if (u.bio == nullptr)
            return u;
        if (u.bytes != 0 && kind != KVLX_BIO_DISCARD) {
            u.buf = static_cast<uint8_t *>(kvlx_vmalloc(u.bytes));
            std::memset(u.buf, fill, u.bytes);
            if (data != nullptr)
                std::memcpy(u.buf, data->data(), std::min<size_t>(data->size(), u.bytes));
            EXPECT_EQ(kvlx_sgl_map_bytes(u.bio->sgl, u.buf, u.bytes), 0);
            EXPECT_GE(kvlx_sgl_dma_map(u.bio->sgl, u.bio->dma_map,
                                       kind == KVLX_BIO_READ ? KVLX_DMA_FROM_DEVICE : KVLX_DMA_TO_DEVICE),
                      0);
        }
        u.bio->kind = kind;
        u.bio->size = (uint64_t)count * payload_;
        u.bio->first_sector = first;
        u.bio->offset = first * payload_;
        u.bio->flags = flags;
        return u;
    }
    // Waits for a synchronous unit, frees it and its buffer; the result.
    int finish(Unit &u, std::vector<uint8_t> *out = nullptr)
    {
        const int rc = kvlx_bio_wait(u.bio);
        kvlx_sgl_dma_unmap(u.bio->sgl);
        if (out != nullptr && u.buf != nullptr)
            out->assign(u.buf, u.buf + u.bytes);
        kvlx_bio_free(u.bio);
        if (u.buf != nullptr)
            kvlx_vfree(u.buf, u.bytes);
        u = Unit{};
        return rc;
    }
    // Submit and wait: the submission's and the unit's results.
    int io(uint8_t kind, uint64_t first, uint64_t count, std::vector<uint8_t> *inout = nullptr, int *submit_rc = nullptr,
           uint8_t fill = 0, uint32_t flags = 0)
    {
        Unit u = make(kind, first, count, kind == KVLX_BIO_WRITE ? inout : nullptr, fill, flags | KVLX_BIO_F_SYNC);
        if (u.bio == nullptr)
            return -ENOMEM;
        const int s = kvlx_bio_submit(u.bio);
        if (submit_rc != nullptr)
            *submit_rc = s;
        return finish(u, kind == KVLX_BIO_READ ? inout : nullptr);
    }

    // Shadowed writes and trims, and reads checked against the shadow.
    int write_shadowed(uint64_t first, const std::vector<uint8_t> &data)
    {
        const int rc = write(first, data);
        if (rc == 0)
            shadow_range(first, data);
        return rc;
    }
    // What a write that succeeded put on the device, in the shadow.
    void shadow_range(uint64_t first, const std::vector<uint8_t> &data)
    {
        for (uint64_t i = 0; i < data.size() / payload_; i++)
            shadow_[first + i].assign(data.begin() + i * payload_, data.begin() + (i + 1) * payload_);
    }
    int trim_shadowed(uint64_t first, uint64_t n)
    {
        const int rc = trim(first, n);
        if (rc == 0)
            for (uint64_t i = 0; i < n; i++)
                shadow_.erase(first + i);
        return rc;
    }
    std::vector<uint8_t> expected(uint64_t first, uint64_t n)
    {
        std::vector<uint8_t> v(n * payload_, 0);
        for (uint64_t i = 0; i < n; i++) {
            auto it = shadow_.find(first + i);
            if (it != shadow_.end())
                std::memcpy(&v[i * payload_], it->second.data(), payload_);
        }
        return v;
    }
    void expect_matches_shadow(uint64_t first, uint64_t n)
    {
        std::vector<uint8_t> got;
        ASSERT_EQ(io(KVLX_BIO_READ, first, n, &got, nullptr, 0xA5), 0);
        const std::vector<uint8_t> want = expected(first, n);
        for (uint64_t i = 0; i < n; i++)
            ASSERT_EQ(std::memcmp(&got[i * payload_], &want[i * payload_], payload_), 0) << "sector " << first + i;
    }

    // NAND commands the engine issued on every bank.
    uint64_t bank_commands()
    {
        uint64_t n = 0;
        for (uint32_t b = 0; b < 8; b++)
            n += bh().hw_issued[KELVANE_STREAM_BANK0 + b];
        return n;
    }
    void fill_pool_reserve(std::vector<vortel_ioctx *> *held, uint32_t leave)
    {
        while (requests_free() > leave) {
            vortel_ioctx *io = vortel_request_alloc(ch, 0);
            if (io == nullptr)
                break;
            held->push_back(io);
        }
    }

    std::map<uint64_t, std::vector<uint8_t>> shadow_;
};
