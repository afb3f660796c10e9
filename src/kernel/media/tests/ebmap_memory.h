// A small channel for the LEB map: a few erase blocks of 8 pages in two
// banks of 8 pads, its map, and NAND held in memory behind the map's media
// access (erase, program, read), with failures and a power cut that drops
// every operation after a given number. No test framework: the map's tests
// (ebmap_fixture.h) and its fuzz target share it.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/kelvane_media_ops.h"
#include "engine/vlx_channel_client_ops.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

// NAND kept in memory: one byte string per programmed page; an erased page
// reads 0xff. A page is programmed once between erases.
struct MemNand {
    std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> pages;
    std::map<uint16_t, uint32_t> programs, erases;
    long ops_left = -1;               // power cut: operations still done (-1: no cut)
    std::map<uint16_t, int> program_fail; // erase block -> error of every program
    std::map<std::pair<uint16_t, uint16_t>, int> read_fail;
    std::vector<std::pair<uint16_t, uint16_t>> program_log;
    // Asked first by every program: a nonzero answer is the program's error.
    std::function<int(uint16_t eb, uint16_t page)> program_hook;

    bool powered()
    {
        if (ops_left < 0)
            return true;
        if (ops_left == 0)
            return false;
        ops_left--;
        return true;
    }
};

inline MemNand *g_nand;

inline int mem_erase(vortel_channel *, uint16_t eb)
{
    if (!g_nand->powered())
        return 0;
    g_nand->erases[eb]++;
    for (auto it = g_nand->pages.begin(); it != g_nand->pages.end();)
        it = it->first.first == eb ? g_nand->pages.erase(it) : std::next(it);
    return 0;
}

inline int mem_program(vortel_channel *, uint16_t eb, uint16_t page, const void *buf, uint32_t len)
{
    if (g_nand->program_hook) {
        const int rc = g_nand->program_hook(eb, page);
        if (rc != 0)
            return rc;
    }
    auto f = g_nand->program_fail.find(eb);
    if (f != g_nand->program_fail.end())
        return f->second;
    if (!g_nand->powered())
        return 0;
    if (g_nand->pages.count({eb, page}))
        return -5;
    g_nand->programs[eb]++;
    g_nand->program_log.push_back({eb, page});
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    g_nand->pages[{eb, page}] = std::vector<uint8_t>(b, b + len);
    return 0;
}

inline int mem_read(vortel_channel *, uint16_t eb, uint16_t page, uint32_t offset, void *buf, uint32_t len,
                    uint64_t)
{
    auto f = g_nand->read_fail.find({eb, page});
    if (f != g_nand->read_fail.end())
        return f->second;
    uint8_t *out = static_cast<uint8_t *>(buf);
    std::memset(out, 0xff, len);
    auto it = g_nand->pages.find({eb, page});
    if (it != g_nand->pages.end() && offset < it->second.size())
        std::memcpy(out, it->second.data() + offset, std::min<size_t>(len, it->second.size() - offset));
    return 0;
}

inline constexpr vlx_ebmap_media kMemMedia = {mem_erase, mem_program, mem_read};

inline int g_notices;
inline int g_last_notice;
inline int notice_hook(vortel_channel *, int, int code)
{
    g_notices++;
    g_last_notice = code;
    return 0;
}
inline const vlx_channel_client_ops kClientOps = [] {
    vlx_channel_client_ops o{};
    o.channel_notice = notice_hook;
    return o;
}();

struct ChannelParts {
    uint32_t ebs = 6;
    uint32_t banks = 2;
    uint32_t planes = 1;
    uint32_t total_pads = 8;
    uint32_t parity_pads = 0;
    uint32_t min_pads = 5;
    uint32_t pages = 8;
    uint32_t prealloc = 0;
};

// One channel over the shared NAND; several may be made in turn (a set-up
// of the channel again over the same media).
class TestChannel {
  public:
    vortel_channel ch{};
    std::vector<kelvane_eb_info> info;

    explicit TestChannel(const ChannelParts &p = {})
    {
        auto &g = ch.geometry;
        g.num_erase_blocks = p.ebs;
        g.banks = p.banks;
        g.planes = p.planes;
        g.total_pads = p.total_pads;
        g.parity_pads = p.parity_pads;
        g.data_pads = p.total_pads - p.parity_pads;
        g.min_pads = p.min_pads;
        g.page_slots = p.pages;
        g.raw_page_size = 8192; // bytes one pad gives a page
        g.ecc_chunk_size = 1024;
        g.ecc_chunk_size_raw = 1088;
        g.ecc_align_unit = 64;
        g.row_data_bytes = 65536;
        g.mac_erased_threshold = 4;
        g.eb_data_bytes = 4 * VLX_MEL_CHUNK_BYTES;
        ch.bus_name = "vxc7";
        ch.ebmap_prealloc = p.prealloc;
        ch.scramble_modes = VORTEL_SCRAMBLE_MODE1 | VORTEL_SCRAMBLE_MODE2;
        info.resize(p.ebs);
        ch.eb_info = info.data();
        vortel_init_spin(&ch.queues.issue_lock, "vlx_issue");
        vortel_init_spin(&ch.ecc_count_lock, "ecc-count-lock");
        vlx_state_init(&ch.chan_state, VORTEL_CHANNEL_RUNNING, "vlx_chan_state");
        ch.client_ops = &kClientOps;
        kelvane_seed_generator_start(&ch, 0x5eed0001);
        create_rc = vlx_ebmap_create(&ch);
        if (create_rc == 0)
            vlx_ebmap_set_media(&ch, &kMemMedia);
    }
    ~TestChannel()
    {
        vlx_ebmap_destroy(&ch);
        vlx_state_destroy(&ch.chan_state);
        vortel_destroy_spin(&ch.ecc_count_lock);
        vortel_destroy_spin(&ch.queues.issue_lock);
    }
    TestChannel(const TestChannel &) = delete;
    TestChannel &operator=(const TestChannel &) = delete;

    vlx_ebmap *map() { return ch.ebmap; }
    vlx_ebmap_rec &entry(uint32_t eb) { return ch.ebmap->entries[eb]; }
    // Bank pad number of (bank, pad).
    uint32_t bank_pad(uint32_t bank, uint32_t pad) const
    {
        return bank * ch.geometry.planes * ch.geometry.total_pads + pad;
    }
    std::vector<uint8_t> mel() const
    {
        std::vector<uint8_t> out;
        for (const vlx_mel_chunk *c = &ch.ebmap->first; c != nullptr; c = c->next)
            out.insert(out.end(), c->data, c->data + c->used);
        return out;
    }
    std::vector<uint8_t> body(uint32_t copy)
    {
        const uint8_t *h = vlx_ebmap_header_image(ch.ebmap, copy) + VLX_EBMAP_BODY_OFFSET;
        return std::vector<uint8_t>(h, h + VLX_EBMAP_BODY_BYTES);
    }
    int create_rc = 0;
};
