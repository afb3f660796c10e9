// A log written once by the project's own writers on the FTL rig's card,
// kept in memory page by page, and patched per input: the input is a list of
// (erase block, page, offset, length, bytes) patches that land on the pages
// the log programmed. The readers read the media from these pages, through
// the FTL's media source (ftl/vlx_media_read.h), not through the engine and
// the card: what they read is exactly the bytes the patches give, and a
// page costs a copy instead of the card's ECC check of every chunk. Before
// the next input the pages the last one changed get their logged bytes back
// (and a block the reader erased on the card reads erased from then on, in
// memory, until the input after).
//
// The log's history, one stage after another, each stage's media kept as an
// image: 0 a fresh format (persistent trim and atomic writes on), 1 the same
// written, 2 the same checkpointed by a clean detach, 3 the same attached
// from its checkpoint, written again, ended by an atomic write that never
// completed and cut. The patch list that turns the last stage into an
// earlier one (what that stage had not yet programmed reads erased) is that
// stage's seed, so every stage is an input of the same process.
//
// Patch encoding, repeated to the end of the input: erase block (u8, modulo
// the card's blocks; a block the log never programmed takes no patch), page
// (u16 little-endian, modulo the pages the log programmed in that block),
// offset in the page (u16, modulo the page's bytes), length (u16: the low
// 15 bits; with bit 15 set the patch is that many copies of the one byte
// that follows, else that many bytes follow), cut at the page's end.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/kelvane_eb_info.h"
#include "ftl/vlx_format.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_util.h"
#include "engine/vlx_channel_state.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_media_read.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_vbm.h"
#include "ftl_device.h"
#include "fuzz_support.h"
#include "platform/kvlx_mem.h"
#include "vmk/mem.h"
#include "vmk/sim.h"

namespace media_patch {

// The rig's own walks over the media, the patches and the device's words
// are the target's machinery, not a reader: without coverage counters they
// cost an input less, and the features they added guided nothing.
#if defined(__clang__)
#define MEDIA_PATCH_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define MEDIA_PATCH_NO_COVERAGE
#endif

// Programmed pages of each erase block, from page 0 on.
struct Image {
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> pages;
};

inline void put16(std::string *out, uint32_t v)
{
    out->push_back(char(v & 0xFF));
    out->push_back(char((v >> 8) & 0xFF));
}

// One patch in the input's encoding.
inline std::string encode_bytes(uint16_t eb, uint32_t page, uint32_t offset, const uint8_t *bytes, uint32_t len)
{
    std::string out;
    out.push_back(char(eb & 0xFF));
    put16(&out, page);
    put16(&out, offset);
    put16(&out, len & 0x7FFF);
    out.append(reinterpret_cast<const char *>(bytes), len & 0x7FFF);
    return out;
}
inline std::string encode_fill(uint16_t eb, uint32_t page, uint32_t offset, uint32_t len, uint8_t byte)
{
    std::string out;
    out.push_back(char(eb & 0xFF));
    put16(&out, page);
    put16(&out, offset);
    put16(&out, 0x8000 | (len & 0x7FFF));
    out.push_back(char(byte));
    return out;
}

// The patches that make `from` read as `to`: a page `to` never programmed
// reads erased (0xFF), a page both hold gets the stretch where they differ.
inline std::string diff(const Image &from, const Image &to)
{
    std::string out;
    for (const auto &[eb, pages] : from.pages) {
        auto t = to.pages.find(eb);
        for (uint32_t p = 0; p < pages.size(); p++) {
            const std::vector<uint8_t> &a = pages[p];
            if (t == to.pages.end() || p >= t->second.size()) {
                // A header page that reads erased makes the whole block
                // erased to the header pass; the rest of it is never read.
                out += encode_fill(eb, p, 0, (uint32_t)std::min<size_t>(a.size(), 0x7FFF), 0xFF);
                continue;
            }
            const std::vector<uint8_t> &b = t->second[p];
            size_t lo = 0, hi = a.size();
            while (lo < hi && a[lo] == b[lo])
                lo++;
            while (hi > lo && a[hi - 1] == b[hi - 1])
                hi--;
            for (size_t at = lo; at < hi; at += 0x7FFF) {
                const uint32_t n = (uint32_t)std::min<size_t>(hi - at, 0x7FFF);
                out += encode_bytes(eb, p, (uint32_t)at, b.data() + at, n);
            }
        }
    }
    return out;
}

// Where an image holds these bytes whole inside one page: erase block,
// page, offset of the first place (false when none).
inline bool find(const Image &img, const std::vector<uint8_t> &bytes, uint16_t *eb, uint32_t *page, uint32_t *offset)
{
    for (const auto &[e, pages] : img.pages)
        for (uint32_t p = 0; p < pages.size(); p++) {
            auto it = std::search(pages[p].begin(), pages[p].end(), bytes.begin(), bytes.end());
            if (it != pages[p].end()) {
                *eb = e;
                *page = p;
                *offset = (uint32_t)(it - pages[p].begin());
                return true;
            }
        }
    return false;
}

// What the history's stages are called, in order (the seeds' names).
inline constexpr const char *kStageNames[] = {"formatted", "written", "checkpointed", "cut_in_mid_write"};
inline constexpr int kStages = 4;

// The media the readers read while a target runs them: every erase block's
// pages in memory, handed to the FTL's readers as their media source
// (ftl/vlx_media_read.h) in place of the engine's reads. A block the card
// erased since the last look (a rebuild erases the block a cut tore) reads
// erased from then on.
class MemoryMedia {
  public:
    ~MemoryMedia() { stop(); }
    void set_up(vortel_channel *ch, card::NandModel *nand, uint32_t page_data, uint32_t block_data)
    {
        ch_ = ch;
        nand_ = nand;
        page_data_ = page_data;
        block_data_ = block_data;
        source_ = {ch, read_source, read_packets_source, this};
        count_erases();
    }
    // The card's erases as they stand are those the media holds.
    void count_erases()
    {
        erases_.assign(ch_->geometry.num_erase_blocks, 0);
        for (uint32_t eb = 0; eb < ch_->geometry.num_erase_blocks; eb++)
            erases_[eb] = nand_->erase_count(0, eb);
    }
    void start() { vlx_media_source_set(&source_); }
    void stop()
    {
        if (ch_ != nullptr && vlx_media_source_of(ch_) == &source_)
            vlx_media_source_set(nullptr);
    }
    // What the media holds now: the programmed pages of each block.
    Image &pages() { return pages_; }
    const Image &pages() const { return pages_; }
    // The pages a card erase cleared since the last call.
    std::set<std::pair<uint16_t, uint32_t>> take_erased() { return std::exchange(erased_, {}); }
    uint32_t reerased() const { return reerased_; }

    MEDIA_PATCH_NO_COVERAGE void note_erase(uint16_t eb)
    {
        const uint64_t n = nand_->erase_count(0, eb);
        if (n == erases_[eb])
            return;
        erases_[eb] = n;
        auto it = pages_.pages.find(eb);
        for (uint32_t p = 0; it != pages_.pages.end() && p < it->second.size(); p++) {
            std::fill(it->second[p].begin(), it->second[p].end(), 0xFF);
            erased_.insert({eb, p});
        }
        reerased_++;
    }
    // Data bytes [offset, offset + len) of a block as the media holds them
    // now (erased past what was programmed); false beyond the block.
    MEDIA_PATCH_NO_COVERAGE bool copy(uint16_t eb, uint32_t offset, uint8_t *out, uint32_t len)
    {
        if (eb >= ch_->geometry.num_erase_blocks || (uint64_t)offset + len > block_data_)
            return false;
        note_erase(eb);
        auto it = pages_.pages.find(eb);
        while (len > 0) {
            const uint32_t p = offset / page_data_, in = offset % page_data_;
            const uint32_t n = std::min(len, page_data_ - in);
            if (it != pages_.pages.end() && p < it->second.size())
                std::memcpy(out, it->second[p].data() + in, n);
            else
                std::memset(out, 0xFF, n);
            out += n;
            offset += n;
            len -= n;
        }
        return true;
    }

  private:
    // The engine's raw read: an unaligned offset or length, or a range
    // beyond the block, is refused before the card is asked.
    MEDIA_PATCH_NO_COVERAGE static int read_source(void *arg, uint16_t eb, uint32_t offset, void *buf, uint32_t len)
    {
        MemoryMedia *m = static_cast<MemoryMedia *>(arg);
        const uint32_t unit = m->ch_->geometry.ecc_align_unit != 0 ? m->ch_->geometry.ecc_align_unit : 1;
        if (offset % unit != 0 || len % unit != 0)
            return -EINVAL;
        return m->copy(eb, offset, static_cast<uint8_t *>(buf), len) ? 0 : -EINVAL;
    }
    // The engine's packet read: the payloads go to the caller, and a header
    // that is not the one asked for (kind, key + index) fails the read as
    // the card's depacketizer reports it and the engine takes it, but for a
    // packet of a completed atomic group (bit 3 of its kind on the media).
    // The engine would fail the channel once its retry met the mismatch
    // again; the read's failure is what the readers see here.
    MEDIA_PATCH_NO_COVERAGE static int read_packets_source(void *arg, uint16_t eb, uint32_t offset,
                                                           const uint8_t fmt[16], void *buf, uint64_t packets,
                                                           uint64_t key, uint8_t kind)
    {
        MemoryMedia *m = static_cast<MemoryMedia *>(arg);
        const uint32_t payload = kelvane_packet_payload(fmt);
        uint8_t *out = static_cast<uint8_t *>(buf);
        std::vector<uint8_t> packet(payload + VLX_PKT_HEADER_BYTES);
        int rc = 0;
        for (uint64_t k = 0; k < packets; k++) {
            if (!m->copy(eb, offset + (uint32_t)(k * packet.size()), packet.data(), (uint32_t)packet.size()))
                return -EINVAL;
            uint8_t want[VLX_PKT_HEADER_BYTES];
            vlx_pkt_header_encode(want, kind, key + k);
            const bool atomic_done = packet[0] == (want[0] | 0x08) && (want[0] & 0x08) == 0 &&
                                     std::memcmp(packet.data() + 1, want + 1, sizeof want - 1) == 0;
            if (std::memcmp(packet.data(), want, sizeof want) != 0 && !atomic_done)
                rc = -EIO;
            std::memcpy(out + k * payload, packet.data() + VLX_PKT_HEADER_BYTES, payload);
        }
        return rc;
    }

    vortel_channel *ch_ = nullptr;
    card::NandModel *nand_ = nullptr;
    uint32_t page_data_ = 0, block_data_ = 0;
    Image pages_;
    std::vector<uint64_t> erases_;
    std::set<std::pair<uint16_t, uint32_t>> erased_;
    uint32_t reerased_ = 0;
    vlx_media_source source_{};
};

// Every page a block holds programmed, read through the engine, from page 0
// to its first erased page.
template <typename ReadPage> Image capture_media(vortel_channel *ch, uint32_t first, uint32_t slots, ReadPage read_page)
{
    Image img;
    for (uint32_t e = first; e < ch->geometry.num_erase_blocks; e++) {
        if (!vlx_ebmap_eb_is_good(ch, e))
            continue;
        const uint16_t eb = (uint16_t)e;
        for (uint32_t p = 0; p < slots; p++) {
            std::vector<uint8_t> page = read_page(eb, p);
            if (page.empty() || std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0xFF; }))
                break;
            img.pages[eb].push_back(std::move(page));
        }
    }
    return img;
}

// The rig: the card, the module and the history made once per process.
class Rig : public ftlbench::FtlDevice {
  public:
    using MapImage = std::vector<std::pair<uint64_t, uint64_t>>;
    static constexpr uint32_t kEraseBlocks = 16;
    // Where the history's runs start (below the format's count): a
    // stretch short enough that runs and rewrites overlap.
    static constexpr uint64_t kSpan = 256;
    static constexpr uint64_t kFormatSectors = 8192;

    ftlbench::BenchConfig bench_config() const override
    {
        ftlbench::BenchConfig c;
        c.erase_blocks = kEraseBlocks;
        return c;
    }

    // The history written, every stage's image kept; the media left at the
    // last stage, which is the base every input patches.
    bool build(std::vector<Image> *stages)
    {
        if (!set_up())
            return fail_step("set-up: " + last_error());
        ftlbench::FormatRequest req;
        req.persistent_trim = 1;
        req.atomic_writes = 1;
        // A small format: the rebuild's reverse map and the map's sizing
        // span the format's sectors, and every input pays for them.
        req.sectors = kFormatSectors;
        RIG_REQUIRE_EQ(format(req), 0);
        RIG_REQUIRE(reopen(), last_error());
        stages->push_back(capture());
        RIG_REQUIRE_EQ(attach(kAttachNoAgents), 0);
        // Runs of every length up to 4 over a stretch of sectors, some of
        // them written twice and some trimmed: the map gets several leaf
        // entries and the bitmaps stale packets. The log stays short (some
        // 100 data packets): a rebuild scans every entry twice, twice an
        // input, and so does the oracle once.
        for (uint32_t i = 0; i < 32; i++) {
            const uint64_t first = (i * 389u) % kSpan;
            const uint64_t n = 1 + (i * 13u) % 4;
            RIG_REQUIRE_EQ(write(first, sectors(n, 100 + i)), 0, "write " << i);
        }
        RIG_REQUIRE_EQ(trim(100, 40), 0);
        RIG_REQUIRE_EQ(flush(), 0);
        RIG_REQUIRE(quiesce());
        stages->push_back(capture());
        RIG_REQUIRE_EQ(detach(), 0);
        stages->push_back(capture());
        RIG_REQUIRE_EQ(attach(kAttachNoAgents), 0);
        RIG_REQUIRE(kvlx_test_bit(VLX_DEV_F_FROM_CHECKPOINT, &dev().flags), "the attach did not load the checkpoint");
        for (uint32_t i = 0; i < 8; i++)
            RIG_REQUIRE_EQ(write((i * 211u) % kSpan, sectors(1 + i % 3, 300 + i)), 0, "rewrite " << i);
        RIG_REQUIRE_EQ(flush(), 0);
        written_map_ = map_image();
        // An atomic write whose completion the cut took: its packets
        // follow each other at the end of the log.
        log_.vbm.batch = 0;
        enginecard::Result a = append_data(0x98, 1500, random_bytes(6 * payload_, 77), 3);
        RIG_REQUIRE_EQ(a.status, 0);
        RIG_REQUIRE_EQ(flush(), 0);
        log_.vbm.batch = VLX_VBM_BATCH;
        RIG_REQUIRE(quiesce());
        cut_at(1ull << 40);
        RIG_REQUIRE(reopen(), last_error());
        stages->push_back(capture());
        base_ = stages->back();
        // What a reader changes in the channel (the wear and counters the
        // per-erase-block records restore, the LEB map entries a re-erase
        // rewrites) comes back before every input.
        eb_info_.assign(ch->eb_info, ch->eb_info + ch->geometry.num_erase_blocks);
        for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++) {
            const vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
            ebmap_.push_back(e != nullptr ? *e : vlx_ebmap_rec{});
        }
        return true;
    }
    // From here on the readers read the media from the pages in memory.
    // Every page the history programmed, and the first page after each
    // block's last, reads there as it reads through the engine and the card.
    bool use_memory()
    {
        mem_.set_up(ch, nand_.get(), page_data_, block_data_);
        mem_.pages() = base_;
        for (const auto &[eb, pages] : base_.pages) {
            const uint32_t slots = block_data_ / page_data_;
            for (uint32_t p = 0; p < pages.size() + 1 && p < slots; p++) {
                std::vector<uint8_t> card = read_page(eb, p), mem(page_data_);
                mem_.start();
                const int rc = vlx_media_read_raw(ch, kelvane_chan_addr(p * page_data_, eb, 0), mem.data(), page_data_, 0);
                mem_.stop();
                RIG_REQUIRE(rc == 0 && card == mem, "page " << p << " of EB " << eb << " reads otherwise in memory");
            }
        }
        mem_.start();
        return true;
    }

    // Before an input: the channel's words as the history left them, and a
    // block erased since (a rebuild erases the block a cut tore) is taken
    // as erased, so that the next apply() programs it again whole.
    void restore()
    {
        // Nothing of the last input's device stays: what the driver then
        // holds is what it held after the first input.
        client_down();
        log_down();
        restore_channel();
        show_driver_log();
        vmk_sim_log_clear();
    }
    // With VLX_FUZZ_DRIVER_LOG set, the driver's lines of the input before go
    // to standard error: what a hand run of one input, or of a corpus, took
    // in the reader (which checks refused it, which blocks a load walked).
    static void show_driver_log()
    {
        static const bool show = std::getenv("VLX_FUZZ_DRIVER_LOG") != nullptr;
        if (!show)
            return;
        for (const std::string &line : vmk_testing::log_lines())
            std::fprintf(stderr, "%s%s", line.c_str(), !line.empty() && line.back() == '\n' ? "" : "\n");
    }

    // The input's patches over the base onto the media: every page the last
    // input or this one patched (or a reader erased) is brought to the base
    // with this input's patches.
    MEDIA_PATCH_NO_COVERAGE void apply(const uint8_t *data, size_t size)
    {
        std::map<std::pair<uint16_t, uint32_t>, std::vector<uint8_t>> next;
        size_t at = 0;
        auto u8 = [&]() -> uint32_t { return at < size ? data[at++] : 0; };
        auto u16 = [&]() -> uint32_t {
            const uint32_t lo = u8();
            return lo | (u8() << 8);
        };
        while (at < size) {
            const uint16_t eb = (uint16_t)(u8() % ch->geometry.num_erase_blocks);
            const uint32_t page = u16(), offset = u16(), len = u16();
            const bool fill = (len & 0x8000) != 0;
            const uint32_t n = len & 0x7FFF;
            const uint8_t *bytes = data + std::min(at, size);
            const uint32_t avail = fill ? (at < size ? 1u : 0u) : (uint32_t)std::min<size_t>(n, size - std::min(at, size));
            const uint8_t fill_byte = fill && at < size ? data[at] : 0;
            at += avail;
            auto it = base_.pages.find(eb);
            if (it == base_.pages.end() || it->second.empty() || avail == 0)
                continue;
            const uint32_t p = page % (uint32_t)it->second.size();
            auto slot = next.find({eb, p});
            if (slot == next.end())
                slot = next.emplace(std::make_pair(eb, p), it->second[p]).first;
            std::vector<uint8_t> &pg = slot->second;
            const uint32_t off = offset % (uint32_t)pg.size();
            const uint32_t k = std::min<uint32_t>(fill ? n : avail, (uint32_t)pg.size() - off);
            if (fill)
                std::memset(pg.data() + off, fill_byte, k);
            else
                std::memcpy(pg.data() + off, bytes, k);
        }
        for (const auto &[key, pg] : next)
            touched_.insert(key);
        touched_.merge(mem_.take_erased());
        for (const auto &key : touched_) {
            auto it = next.find(key);
            const std::vector<uint8_t> &want = it != next.end() ? it->second : base_.pages.at(key.first)[key.second];
            std::vector<uint8_t> &have = mem_.pages().pages[key.first][key.second];
            std::memcpy(have.data(), want.data(), want.size());
        }
        touched_.clear();
        pristine_ = true;
        for (const auto &[key, pg] : next) {
            touched_.insert(key);
            pristine_ = pristine_ && pg == base_.pages.at(key.first)[key.second];
        }
    }
    // The media reads as the history left it (no patch changed a byte).
    bool pristine() const { return pristine_; }
    // The map the device held when the history's last write was flushed:
    // what a rebuild of the log as written must give back (the atomic write
    // after it never completed).
    const MapImage &written_map() const { return written_map_; }

    MEDIA_PATCH_NO_COVERAGE void restore_channel()
    {
        std::copy(eb_info_.begin(), eb_info_.end(), ch->eb_info);
        for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
            if (vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb))
                *e = ebmap_[eb];
    }
    // What the log's readers change outside the media, as it stands: the
    // channel's per-erase-block words and the log's per-block counters.
    MEDIA_PATCH_NO_COVERAGE std::vector<uint64_t> held_state() const
    {
        // Not the read counters: every read of the media moves them.
        std::vector<uint64_t> out;
        for (uint32_t e = 0; e < ch->geometry.num_erase_blocks; e++) {
            const kelvane_eb_info &i = ch->eb_info[e];
            out.insert(out.end(), {i.erase_count, i.write_time, i.scan_word});
            if (states_ != nullptr) {
                const vlx_leb_state &st = states_[e];
                out.insert(out.end(), {st.valid, st.valid_at_close, st.note_addr, st.stamp, st.stamp_copy});
            }
        }
        return out;
    }

    // The bytes the media holds now at a data offset of an erase block
    // (false where the log never programmed them).
    MEDIA_PATCH_NO_COVERAGE bool media_bytes(uint16_t eb, uint32_t offset, uint8_t *out, uint32_t n)
    {
        auto it = mem_.pages().pages.find(eb);
        if (it == mem_.pages().pages.end() || (uint64_t)offset + n > (uint64_t)it->second.size() * page_data_)
            return false;
        return mem_.copy(eb, offset, out, n);
    }

    MEDIA_PATCH_NO_COVERAGE std::vector<uint8_t> media_now(uint16_t eb, uint32_t offset, uint32_t bytes) override
    {
        std::vector<uint8_t> out(bytes);
        if (!mem_.copy(eb, offset, out.data(), bytes))
            out.clear();
        return out;
    }

    // The history's bytes, as the log's writers programmed them: the
    // media a checkpoint of the history was written over, whatever an
    // input patched since (empty where the history programmed nothing).
    MEDIA_PATCH_NO_COVERAGE std::vector<uint8_t> media_checkpointed(uint16_t eb, uint32_t offset,
                                                                    uint32_t bytes) override
    {
        std::vector<uint8_t> out;
        auto it = base_.pages.find(eb);
        if (it == base_.pages.end())
            return out;
        for (uint32_t i = 0; i < bytes; i++) {
            const uint32_t p = (offset + i) / page_data_, in = (offset + i) % page_data_;
            if (p >= it->second.size() || in >= it->second[p].size())
                return {};
            out.push_back(it->second[p][in]);
        }
        return out;
    }

    // (sector, packet address) of every mapped sector, in sector order.
    MapImage map_image() { return mapping(0, lbalimit()); }

    // Every mapped sector's packet is a data packet whose header names that
    // sector, on the media as it stands (of the map as map_image() gave it).
    MEDIA_PATCH_NO_COVERAGE bool headers_name_their_sectors(const MapImage &map, std::string *why)
    {
        for (const auto &[sector, a] : map) {
            if (a == VLX_PADDR_NONE || a < VLX_PADDR_RESERVED) {
                *why = "sector " + std::to_string(sector) + " maps to no packet";
                return false;
            }
            const uint16_t eb = vlx_paddr_eb(&log_, a);
            const uint32_t p = vlx_paddr_packet(&log_, a);
            uint8_t h[VLX_PKT_HEADER_BYTES];
            if (!media_bytes(eb, header_area_ + p * stride_, h, sizeof h)) {
                *why = "sector " + std::to_string(sector) + " maps to unwritten packet " + std::to_string(eb) + ":" +
                       std::to_string(p);
                return false;
            }
            const uint64_t key = vlx_pkt_header_key(h);
            if ((h[0] & 0xF0) != VLX_PKT_DATA || key != sector) {
                char line[160];
                std::snprintf(line, sizeof line, "sector %llu maps to packet %u:%u whose header is %02x key %llu",
                              (unsigned long long)sector, (unsigned)eb, (unsigned)p, (unsigned)h[0],
                              (unsigned long long)key);
                *why = line;
                return false;
            }
        }
        return true;
    }

    // Whether the map holds a tree that a load or create made.
    MEDIA_PATCH_NO_COVERAGE bool map_has_trees()
    {
        md_tree *m = map();
        for (uint32_t i = 0; m != nullptr && i < m->count; i++)
            if (m->ranges[i].tree != nullptr && m->ranges[i].tree->depth >= 0)
                return true;
        return false;
    }

    // The channel's client back to DETACHED, then the attach up to the
    // rebuild (the header pass over the patched media, the log, the relink,
    // the map with no trees).
    int prepare()
    {
        if (ch->client_state.state != VLX_CLIENT_DETACHED)
            vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
        return attach_prepare();
    }

    bool client_attached() const { return ch->client_state.state == VLX_CLIENT_ATTACHED; }
    bool log_running() const { return log_ready_ && log_.state.state == VLX_LOG_RUNNING; }
    bool device_consistent() { return check_device(); }
    vlx_device &device() { return dev(); }
    vlx_log &log() { return log_; }
    vlx_leb_state *states() { return states_; }
    uint32_t reerased() const { return mem_.reerased(); }
    const Image &base() const { return base_; }

  private:
    Image capture()
    {
        return capture_media(ch, first_eb(), block_data_ / page_data_,
                             [this](uint16_t eb, uint32_t p) { return read_page(eb, p); });
    }
    std::vector<uint8_t> read_page(uint16_t eb, uint32_t p)
    {
        enginecard::Result r = enginecard::ChannelRequests::read(eb, p * page_data_, page_data_);
        return r.status == 0 ? r.data : std::vector<uint8_t>{};
    }
    Image base_;
    MemoryMedia mem_;
    MapImage written_map_;
    bool pristine_ = false;
    std::set<std::pair<uint16_t, uint32_t>> touched_;
    std::vector<kelvane_eb_info> eb_info_;
    std::vector<vlx_ebmap_rec> ebmap_;
};

// What the rig found from any of its threads: a finding of the target.
inline std::vector<std::string> &found()
{
    static std::vector<std::string> f;
    return f;
}
inline std::mutex &found_mu()
{
    static std::mutex m;
    return m;
}
inline void keep_finding(const std::string &what)
{
    std::lock_guard<std::mutex> hold(found_mu());
    found().push_back(what);
}
inline void no_findings(const char *where)
{
    std::lock_guard<std::mutex> hold(found_mu());
    if (found().empty())
        return;
    for (const std::string &f : found())
        std::fprintf(stderr, "%s: %s\n", where, f.c_str());
    std::abort();
}

// The rig of the process, its history built on first use.
inline Rig &rig()
{
    static Rig *r = [] {
        ftlrig::set_finding_sink(keep_finding);
        auto *rig = new Rig();
        std::vector<Image> stages;
        if (!rig->build(&stages) || !rig->use_memory()) {
            std::fprintf(stderr, "media patch rig: %s\n", rig->last_error().c_str());
            std::abort();
        }
        no_findings("set-up");
        return rig;
    }();
    return *r;
}

// libFuzzer's arguments with its leak check off (the channel's worker and
// the driver's caches allocate while an input runs, and the check would run
// every input twice), and the rig built before the first input.
inline void initialize(int *argc, char ***argv)
{
    static std::vector<char *> args(*argv, *argv + *argc);
    static char no_leaks[] = "-detect_leaks=0";
    args.insert(args.begin() + 1, no_leaks);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    (void)rig();
}

// What the driver holds with the device down: the heap's blocks and the
// host's pages in use. After every input the blocks come back exactly; the
// pages may stand a few above (the channel's worker, which stays up, may
// still hold one), a slack that a page kept by every input passes within a
// few dozen inputs.
struct Held {
    size_t blocks;
    uint64_t pages;
};
inline Held held_now() { return {vmk_sim_mem_heap_blocks(vmklnx_nubrim_mzl_HeapID), vmk_sim_mem_pages_in_use()}; }
MEDIA_PATCH_NO_COVERAGE inline void check_held()
{
    static const Held first = held_now();
    const Held now = held_now();
    if (now.blocks != first.blocks || now.pages > first.pages + 16) {
        std::fprintf(stderr, "driver memory: %zu blocks, %llu pages (%zu, %llu after the first input)\n", now.blocks,
                     (unsigned long long)now.pages, first.blocks, (unsigned long long)first.pages);
        VLX_FUZZ_CHECK(!"the driver or the host kept memory of an input");
    }
}

// An input onto the media and the device brought up over it to the point
// where the reader is called: false when the header pass already refused it
// (with no client attached).
inline bool up_to_reader(Rig &r, const uint8_t *data, size_t size)
{
    r.restore();
    check_held();
    r.apply(data, size);
    if (r.prepare() == 0)
        return true;
    VLX_FUZZ_CHECK(!r.client_attached());
    no_findings("header pass");
    return false;
}

} // namespace media_patch
