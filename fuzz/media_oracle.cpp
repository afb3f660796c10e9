// The media oracle's rules (media_oracle.h).
#include "media_oracle.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ftl/vlx_log_format.h"

namespace media_oracle {

namespace {

bool in(uint64_t k, uint64_t lo, uint64_t hi) { return k >= lo && k <= hi; }
bool data_class(uint8_t raw) { return raw >= 0x90 && raw <= 0xAF; }
bool data_packet(uint8_t raw) { return raw >= 0x90 && raw <= 0x9F; }
bool note(uint8_t raw) { return raw >= 0xA0 && raw <= 0xAF; }
bool checkpoint_entry(uint8_t raw)
{
    return raw == VLX_PKT_CKPT_START || raw == VLX_PKT_CKPT_WRITTEN || raw == VLX_PKT_MBLK || raw == VLX_PKT_CKPT_END;
}
bool range_note(const Entry &e) { return note(e.raw) && in(e.key(), VLX_KEY_ATOMIC, VLX_KEY_ATOMIC + 0xF); }
bool index_note(const Entry &e)
{
    return note(e.raw) && in(e.key(), VLX_KEY_INDEX_FIRST, VLX_KEY_INDEX_LAST);
}
bool bitmap_packet(const Entry &e)
{
    return data_class(e.raw) && in(e.key(), VLX_KEY_VBM, VLX_KEY_PPS_FIRST - 0x10001);
}

// A header of this log: the erase-block header's opcode and key, a
// version and log id the format knows, and the log-wide fields (version,
// header area, features, generation, uuid, sizes, flags, log id) as in the
// reference header.
bool header_of_log(const Block &b, const std::vector<uint8_t> &ref)
{
    const uint8_t *h = b.header.data();
    if (b.header.size() < 184 || ref.size() < 184 || h[0] != VLX_PKT_EB_HEADER)
        return false;
    if (vlx_pkt_header_key(h) != VLX_KEY_EB_HEADER + b.eb)
        return false;
    const uint16_t version = vlx_get16(h + 10);
    if (version < 5 || version > 0x5FF || vlx_get16(h + 170) != VLX_LOG_ID)
        return false;
    return std::equal(h + 10, h + 16, ref.data() + 10) && std::equal(h + 104, h + 176, ref.data() + 104);
}

} // namespace

void decide(const Geometry &g, std::vector<Block> blocks, const std::vector<uint8_t> &ref, Verdict *out)
{
    Verdict &v = *out;
    v.decided = false;
    v.why.clear();
    v.expected.clear();
    auto undecided = [&](const std::string &why) {
        v.decided = false;
        v.why = why;
        v.expected.clear();
    };
    for (const Block &b : blocks)
        if (!header_of_log(b, ref))
            return undecided("erase block " + std::to_string(b.eb) + " holds no header of this log");
    if (blocks.empty() || g.packet == 0)
        return undecided("no log");
    auto seq = [](const Block &b) { return vlx_get64(b.header.data() + 176); };
    // Positions keep 40 bits of a sequence; the reverse map's comparison
    // takes all of it.
    for (const Block &b : blocks)
        if (seq(b) >> 40 != 0)
            return undecided("a sequence number beyond 40 bits");
    std::stable_sort(blocks.begin(), blocks.end(), [&](const Block &a, const Block &b) { return seq(a) < seq(b); });
    const uint8_t *features = ref.data() + 106;
    const bool atomic_writes = (vlx_get16(features) & VLX_FEATURE_ATOMIC_WRITES) != 0 && ref[105] != 0;

    std::map<uint16_t, size_t> rank; // erase block -> place in the log
    for (size_t i = 0; i < blocks.size(); i++)
        rank[blocks[i].eb] = i;
    std::vector<bool> unsure(blocks.size(), false);
    for (size_t i = 0; i + 1 < blocks.size(); i++)
        if (seq(blocks[i]) == seq(blocks[i + 1]))
            unsure[i] = unsure[i + 1] = true;

    // The log's tail as the attach classes it: the newest block's entries
    // (the block before it when the newest holds nothing of note) up to its
    // first data packet. A tail in a checkpoint ends the scan where that
    // checkpoint began, or loads it; only a tail of data keeps a trailing
    // atomic run.
    enum { kNothing, kCheckpointOpen, kCheckpointDone, kData, kNotes, kFormatted } tail = kNothing;
    for (size_t i = blocks.size(), tried = 0; i-- > 0 && tried < 2 && tail == kNothing; tried++) {
        for (const Entry &e : blocks[i].entries) {
            if (e.raw == VLX_PKT_CKPT_START || e.raw == VLX_PKT_CKPT_WRITTEN || e.raw == VLX_PKT_MBLK)
                tail = kCheckpointOpen;
            else if (e.raw == VLX_PKT_FORMAT_STAMP)
                tail = kFormatted;
            else if (e.raw == VLX_PKT_CKPT_END)
                tail = kCheckpointDone;
            else if (data_packet(e.raw))
                tail = kData;
            else if (note(e.raw) && (tail == kCheckpointDone || tail == kFormatted) && !index_note(e))
                tail = kData;
            else if (note(e.raw))
                tail = kNotes;
            if (tail == kData)
                break;
        }
    }
    if (tail == kCheckpointOpen || tail == kCheckpointDone)
        return undecided("the log ends in a checkpoint");
    const bool trailing_run = tail == kData;

    // Skip windows, per block: [first, last] packets.
    struct Window {
        uint32_t first, last;
    };
    std::map<size_t, std::vector<Window>> windows;
    if (atomic_writes && trailing_run) {
        // The atomic write cut short at the end: per block from the newest
        // back, the atomic packets after the last entry that ends a run.
        int64_t oldest_at = -1, newest_at = -1;
        size_t oldest_block = 0, newest_block = 0;
        for (size_t i = blocks.size(); i-- > 0;) {
            int64_t first = -1, last = -1;
            bool ended = false;
            for (const Entry &e : blocks[i].entries) {
                if (data_class(e.raw)) {
                    if (index_note(e))
                        continue;
                    if (range_note(e) || (e.raw & 0x08) == 0) {
                        first = last = -1;
                        ended = true;
                        continue;
                    }
                    const int64_t p = e.offset > g.header_area ? (e.offset - g.header_area) / g.packet : 0;
                    if (first < 0)
                        first = p;
                    last = p;
                } else if (checkpoint_entry(e.raw)) {
                    first = last = -1;
                    ended = true;
                }
            }
            if (first >= 0) {
                if (newest_at < 0) {
                    newest_at = last;
                    newest_block = i;
                }
                oldest_at = first;
                oldest_block = i;
            } else if (newest_at >= 0) {
                break;
            }
            if (ended)
                break;
        }
        for (size_t i = oldest_block; newest_at >= 0 && i <= newest_block; i++)
            windows[i].push_back({i == oldest_block ? (uint32_t)oldest_at : 0u,
                                  i == newest_block ? (uint32_t)newest_at : UINT32_MAX});
    }
    // Range notes on the media, whichever block holds them.
    std::vector<std::pair<size_t, uint32_t>> notes_at; // (block, offset)
    if (atomic_writes) {
        for (size_t i = 0; i < blocks.size(); i++)
            for (const Entry &e : blocks[i].entries) {
                if (!range_note(e) || e.bytes.size() < VLX_ATOMIC_NOTE_BYTES)
                    continue;
                notes_at.push_back({i, e.offset});
                const uint32_t n = vlx_get16(e.bytes.data() + 10);
                for (uint32_t k = 0; k < n && k < VLX_ATOMIC_NOTE_ENTRIES; k++) {
                    const uint8_t *x = e.bytes.data() + 16 + 24 * k;
                    auto it = rank.find(vlx_get16(x + 16));
                    const uint32_t first = vlx_get32(x + 8), last = vlx_get32(x + 12);
                    // The block must still be the one the note was written
                    // about: same sequence, so not erased since.
                    if (it == rank.end() || seq(blocks[it->second]) != vlx_get64(x) || last < first)
                        continue;
                    windows[it->second].push_back({first, last});
                }
            }
    }
    auto packet_of = [&](const Entry &e) -> uint32_t {
        return e.offset > g.header_area ? (e.offset - g.header_area) / g.packet : 0;
    };
    auto in_window = [&](size_t b, const Entry &e) {
        auto it = windows.find(b);
        if (it == windows.end())
            return false;
        const uint32_t p = packet_of(e);
        for (const Window &w : it->second)
            if (p >= w.first && p <= w.last)
                return true;
        return false;
    };
    for (const auto &[b, ws] : windows)
        if (ws.size() > 1)
            unsure[b] = true;
    for (const auto &[b, off] : notes_at) {
        Entry at;
        at.offset = off;
        if (in_window(b, at))
            return undecided("a range note lies in a skip window");
    }

    // The block being erased at the cut, as the newest block names it.
    const Block &last_block = blocks.back();
    auto mark_named = [&](uint32_t eb) {
        auto it = rank.find((uint16_t)eb);
        if (it != rank.end())
            unsure[it->second] = true;
    };
    mark_named(vlx_get32(last_block.header.data() + 24) & 0xFFFF);
    for (const Entry &e : last_block.entries)
        if (note(e.raw) && in(e.key(), VLX_KEY_RETIRE, VLX_KEY_RETIRE + 0xF) && e.bytes.size() >= 12)
            mark_named(vlx_get16(e.bytes.data() + 10));

    // Persisted validity bitmaps: a block some bitmap packet on the media
    // names may have its packets filtered by that bitmap (the oracle does
    // not read bitmaps), and a trim is replayed only when its limit is newer
    // than the oldest bitmap's snapshot, which is never above the newest
    // snapshot any bitmap packet carries.
    std::vector<bool> bitmapped(blocks.size(), false);
    uint64_t newest_snapshot = 0;
    for (size_t i = 0; i < blocks.size(); i++)
        for (const Entry &e : blocks[i].entries) {
            if (!bitmap_packet(e) || g.vbm_sectors == 0)
                continue;
            const uint64_t named = (e.key() - VLX_KEY_VBM) / g.vbm_sectors;
            auto it = rank.find((uint16_t)named);
            if (named <= 0xFFFF && it != rank.end())
                bitmapped[it->second] = true;
            // The first packet of a bitmap carries its snapshot.
            if ((e.key() - VLX_KEY_VBM) % g.vbm_sectors == 0 && e.bytes.size() >= 24)
                newest_snapshot = std::max(newest_snapshot, vlx_get64(e.bytes.data() + 16));
        }
    const bool persistent_trim = (vlx_get16(features) & VLX_FEATURE_PERSISTENT_TRIM) != 0 && ref[105] != 0;
    // Without a collector (a log whose newest entry is the format stamp) a
    // trim with a limit removes whole map entries by their first packet.
    const bool per_sector_limits = tail != kFormatted;
    auto position = [&](size_t i, uint32_t packet) { return (seq(blocks[i]) << 24) | (packet & 0xFFFFFF); };

    // The replay in log order: per sector the packet it maps (or nothing),
    // and whether that is certain.
    struct Last {
        int64_t id = kUnmapped;
        uint64_t pos = 0;
        bool unsure = false;
    };
    // Kept from call to call (as the verdict's own vector is by its
    // caller): a fresh block of this size each input is memory the
    // sanitizer's allocator faults in afresh.
    static std::vector<Last> last;
    last.assign(g.lbalimit, Last{});
    for (size_t i = 0; i < blocks.size(); i++) {
        // What an entry of this block decides is uncertain when the block
        // is one the oracle does not follow.
        const bool doubt = unsure[i] || bitmapped[i];
        for (const Entry &e : blocks[i].entries) {
            if (!data_class(e.raw) || in_window(i, e))
                continue;
            const uint64_t key = e.key();
            if (data_packet(e.raw)) {
                if (key >= g.lbalimit)
                    continue;
                // The last packet of a block's stream whose end reads erased
                // may be one a cut tore: the scan's end check drops it when
                // its bytes in the page after its header are all erased.
                const bool torn = &e == &blocks[i].entries.back() && e.last_byte == VLX_PKT_ERASED;
                last[key] = {packet_id(blocks[i].eb, packet_of(e)), position(i, packet_of(e)), doubt || torn};
                continue;
            }
            if (!persistent_trim || !in(key, VLX_KEY_TRIM, VLX_KEY_TRIM + 0xF))
                continue;
            const uint32_t n = vlx_get16(e.bytes.data() + 10);
            const uint64_t own = position(i, packet_of(e));
            bool gated = false; // an entry not replayed: nor is the rest of the note
            for (uint32_t k = 0; k < n && 16 + 24 * (k + 1) <= e.bytes.size(); k++) {
                const uint8_t *x = e.bytes.data() + 16 + 24 * k;
                const uint64_t count = vlx_get64(x), first = vlx_get64(x + 8), given = vlx_get64(x + 16);
                const uint64_t limit = given != 0 ? given : own;
                gated = gated || limit <= newest_snapshot;
                if (count == 0 || first >= g.lbalimit)
                    continue;
                const bool beyond = count > g.lbalimit - first;
                const uint64_t end = beyond ? g.lbalimit : first + count;
                for (uint64_t s = first; s < end; s++) {
                    Last &l = last[s];
                    if (gated || beyond || doubt || (given != 0 && !per_sector_limits)) {
                        l.unsure = true;
                        continue;
                    }
                    if (given == 0 || (l.id >= 0 && l.pos < limit))
                        l = {kUnmapped, 0, l.unsure && given != 0};
                }
            }
        }
    }
    v.decided = true;
    v.expected.resize(g.lbalimit);
    for (uint64_t s = 0; s < g.lbalimit; s++)
        v.expected[s] = last[s].unsure ? kUndecided : last[s].id;
}

} // namespace media_oracle
