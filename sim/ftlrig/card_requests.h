// Requests over a channel that is up, submitted and waited for as the
// synchronous builders do: raw and packet appends, reads, page programs and
// erases, their host buffers, and the position a failed read asks to retry
// from. The channel's owner (a hand-made channel or a module-loaded card)
// sets `ch` and the packet format `fmt_`. A helper whose buffer or request
// could not be had reports a finding (rig_steps.h) and goes on, as the
// request then fails too.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/kelvane_addr.h"
#include "engine/kelvane_media_ops.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_flush.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vlx_worker.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_vmalloc.h"
#include "rig_steps.h"
#include "vmk/testing/host_checks.h"

namespace enginecard {

struct Result {
    int status = 0;
    uint32_t offset = 0;
    uint16_t eb = 0;
    std::vector<uint8_t> data;
};

class ChannelRequests : public virtual ftlrig::Steps {
  protected:
    // Payload bytes of a packet of the packet format.
    uint32_t fmt_payload() const { return (uint32_t)fmt_[8] | (uint32_t)fmt_[9] << 8; }
    // The packet format of `payload`-byte packets of `stride` bytes.
    void set_packet_format(uint32_t payload, uint32_t stride)
    {
        fmt_[8] = payload & 0xFF;
        fmt_[9] = (uint8_t)(payload >> 8);
        fmt_[12] = stride & 0xFF;
        fmt_[13] = (uint8_t)(stride >> 8);
    }

    uint8_t *buffer(size_t bytes)
    {
        auto *p = static_cast<uint8_t *>(kvlx_vmalloc(bytes));
        RIG_EXPECT(p != nullptr);
        buffers_.emplace_back(p, bytes);
        return p;
    }
    void release_buffers()
    {
        for (auto &b : buffers_)
            kvlx_vfree(b.first, b.second);
        buffers_.clear();
    }

    // The low byte of each output of std::mt19937 seeded with `seed`, the
    // engine written out here: the library's engine, called once a byte,
    // took most of the time of a test that writes a few MiB under the
    // sanitizers.
    static std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
    {
        std::vector<uint8_t> v(n);
        fill_random(v.data(), n, seed);
        return v;
    }
    // The engine's state and the bytes it fills are this call's alone, the
    // buffer not yet seen by any other thread: the thread sanitizer has
    // nothing to watch here.
    __attribute__((no_sanitize_thread)) static void fill_random(uint8_t *out, size_t n, unsigned seed)
    {
        constexpr unsigned kN = 624, kM = 397;
        uint32_t x[kN];
        x[0] = (uint32_t)seed;
        for (unsigned i = 1; i < kN; i++)
            x[i] = 1812433253u * (x[i - 1] ^ (x[i - 1] >> 30)) + i;
        for (size_t at = 0; at < n;) {
            for (unsigned i = 0; i < kN; i++) {
                const uint32_t y = (x[i] & 0x80000000u) | (x[(i + 1) % kN] & 0x7FFFFFFFu);
                x[i] = x[(i + kM) % kN] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
            }
            for (unsigned i = 0; i < kN && at < n; i++, at++) {
                uint32_t z = x[i];
                z ^= z >> 11;
                z ^= (z << 7) & 0x9D2C5680u;
                z ^= (z << 15) & 0xEFC60000u;
                z ^= z >> 18;
                out[at] = (uint8_t)z;
            }
        }
    }

    kelvane_request *fresh(vortel_ioctx **io)
    {
        *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
        RIG_EXPECT(*io != nullptr);
        return *io != nullptr ? (*io)->request : nullptr;
    }
    // What a helper returns when it could not have its request: the finding
    // is reported (fresh) and the caller sees the request fail.
    static Result no_request()
    {
        Result res;
        res.status = -ENOMEM;
        return res;
    }

    // The retry position of the last request that completed through run().
    static inline kelvane_page_addr g_retry_at{};
    static int note_retry(kelvane_request *leader, vlx_list_node *)
    {
        g_retry_at = kelvane_page_addr{leader->rr_eb, leader->rr_page, leader->rr_offset};
        return 0;
    }

    Result run(vortel_ioctx *io, uint8_t *host = nullptr, size_t host_bytes = 0)
    {
        Result res;
        uint64_t addr = 0;
        g_retry_at = kelvane_page_addr{};
        res.status = vortel_request_submit_wait(io, &addr, completion_, note_retry);
        res.offset = (uint32_t)addr;
        res.eb = (uint16_t)(addr >> 32);
        if (host != nullptr)
            res.data.assign(host, host + host_bytes);
        return res;
    }

    Result append(const std::vector<uint8_t> &data, uint64_t flags = 0)
    {
        vortel_ioctx *io;
        kelvane_request *r = fresh(&io);
        if (r == nullptr)
            return no_request();
        vortel_request_set_append(r, 3);
        r->op = KELVANE_OP_RAW;
        r->size = (uint32_t)data.size();
        r->flags |= flags;
        std::memcpy(r->packet_format, fmt_, sizeof(fmt_));
        uint8_t *b = buffer(data.size());
        std::memcpy(b, data.data(), data.size());
        RIG_EXPECT_EQ(0, kvlx_sgl_map_bytes(r->sgl, b, (uint32_t)data.size()));
        return run(io);
    }

    Result append_packets(const std::vector<uint8_t> &payloads, uint64_t header_word, uint8_t kind)
    {
        vortel_ioctx *io;
        kelvane_request *r = fresh(&io);
        if (r == nullptr)
            return no_request();
        vortel_request_set_append(r, 3);
        const uint64_t packets = payloads.size() / fmt_payload();
        vortel_request_set_packet_write(r, fmt_, kind, packets, header_word);
        r->packet_count = packets;
        uint8_t *b = buffer(payloads.size());
        std::memcpy(b, payloads.data(), payloads.size());
        RIG_EXPECT_EQ(0, kvlx_sgl_map_bytes(r->sgl, b, (uint32_t)payloads.size()));
        return run(io);
    }

    // A raw read of `bytes` at `offset`, into a host buffer of 0x5A bytes
    // (*host), built and not submitted; null (and *host null) when no
    // request could be had.
    kelvane_request *raw_read_request(vortel_ioctx **io, uint16_t eb, uint32_t offset, uint32_t bytes, uint8_t **host)
    {
        kelvane_request *r = fresh(io);
        *host = nullptr;
        if (r == nullptr)
            return nullptr;
        vortel_request_set_read(r);
        vortel_request_set_read_range(r, kelvane_chan_addr(offset, eb, 0), bytes);
        r->op = KELVANE_OP_RAW;
        std::memcpy(r->packet_format, fmt_, sizeof(fmt_));
        *host = buffer(bytes);
        std::memset(*host, 0x5A, bytes);
        RIG_EXPECT_EQ(0, kvlx_sgl_map_bytes(r->sgl, *host, bytes));
        return r;
    }

    Result read(uint16_t eb, uint32_t offset, uint32_t bytes, uint32_t op = KELVANE_OP_RAW, uint64_t header_word = 0,
                uint8_t kind = 0, uint64_t flags = 0)
    {
        vortel_ioctx *io;
        kelvane_request *r = fresh(&io);
        if (r == nullptr)
            return no_request();
        vortel_request_set_read(r);
        vortel_request_set_read_range(r, kelvane_chan_addr(offset, eb, 0), bytes);
        r->op = op;
        r->flags |= flags;
        std::memcpy(r->packet_format, fmt_, sizeof(fmt_));
        if (op == KELVANE_OP_PACKETS) {
            r->packet_count = bytes / fmt_payload();
            r->header_word = header_word;
            r->header_kind = kind;
        }
        uint8_t *b = buffer(bytes);
        std::memset(b, 0x5A, bytes);
        RIG_EXPECT_EQ(0, kvlx_sgl_map_bytes(r->sgl, b, bytes));
        Result res = run(io, b, bytes);
        res.offset = offset;
        res.eb = eb;
        return res;
    }

    int page_program(uint16_t eb, uint32_t offset, const std::vector<uint8_t> &data)
    {
        uint8_t *b = buffer(data.size());
        std::memcpy(b, data.data(), data.size());
        return kelvane_page_program_sync(ch, kelvane_chan_addr(offset, eb, 0), b, (uint32_t)data.size(), completion_);
    }

    int erase(uint16_t eb) { return kelvane_erase_sync(ch, eb, completion_, 0); }

    // A clean stop before the channel goes: the worker fills the rest of
    // the open page and asks for its program, and every page whose program
    // was asked for completes, so what the appends completed is on the
    // media. False when the card did not finish within five real seconds.
    bool quiesce()
    {
        if (ch == nullptr)
            return true;
        kelvane_backhalf *bh = kelvane_bh(ch);
        kelvane_bh_set(bh, VORTEL_CF_CLOSE_FLUSH);
        kelvane_bh_set(bh, VORTEL_CF_ISSUE_PENDING);
        kelvane_worker_wake(ch);
        for (int i = 0; i < 30000 && !kelvane_bh_bad(bh) && !kelvane_flush_records_idle(ch); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return kelvane_flush_records_idle(ch);
    }

    static size_t logged(const std::string &text)
    {
        size_t n = 0;
        for (auto &l : vmk_testing::log_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }

    vortel_channel *ch = nullptr;
    uint8_t fmt_[16] = {};
    uint8_t completion_[KELVANE_COMPLETION_BYTES] = {};
    std::vector<std::pair<uint8_t *, size_t>> buffers_;
};

// Little-endian fields of bytes read back from the media.
inline uint64_t le64(const std::vector<uint8_t> &v, size_t at)
{
    uint64_t x = 0;
    for (int i = 7; i >= 0; i--)
        x = x << 8 | v[at + i];
    return x;
}
inline uint32_t le32(const std::vector<uint8_t> &v, size_t at)
{
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | (uint32_t)v[at + 3] << 24;
}
inline uint32_t le16(const std::vector<uint8_t> &v, size_t at) { return v[at] | v[at + 1] << 8; }

} // namespace enginecard
