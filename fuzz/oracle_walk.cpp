// The media oracle's walk of a log (oracle_walk.h).
#include "oracle_walk.h"

#include <cerrno>
#include <utility>

#include "engine/vortel_channel.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_log_reader.h"
#include "ftl/vlx_paddr.h"

namespace oracle_walk {

namespace {

// How much of a packet the oracle reads: a trim note whole, a range note's
// 64 bytes, an erase note's block, a bitmap packet's snapshot; of anything
// else its header.
uint32_t note_bytes(uint8_t raw, uint64_t key, uint32_t packet)
{
    // These keys get the same 24 bytes on either side of VLX_PKT_NOTE, so a bitmap packet is cut
    // alike whichever kind of packet carries it.
    if (raw < VLX_PKT_NOTE && key >= VLX_KEY_VBM && key < VLX_KEY_PPS_FIRST)
        return 24;
    if (raw < VLX_PKT_NOTE)
        return VLX_PKT_HEADER_BYTES;
    if (key >= VLX_KEY_TRIM && key <= VLX_KEY_TRIM + 0xF)
        return packet;
    if (key >= VLX_KEY_ATOMIC && key <= VLX_KEY_ATOMIC + 0xF)
        return VLX_ATOMIC_NOTE_BYTES;
    if (key >= VLX_KEY_RETIRE && key <= VLX_KEY_RETIRE + 0xF)
        return 12;
    return key >= VLX_KEY_VBM && key < VLX_KEY_PPS_FIRST ? 24 : VLX_PKT_HEADER_BYTES;
}

} // namespace

// The order of the blocks is the oracle's own.
void verdict(vlx_log &log, uint64_t lbalimit, const std::vector<uint8_t> &ref, MediaNow now, void *arg,
             media_oracle::Verdict *out)
{
    // A caller may pass the same Verdict for input after input, so it is cleared before the first
    // return; each early return below then leaves it undecided with no sectors.
    out->decided = false;
    out->why.clear();
    out->expected.clear();
    const vortel_channel *ch = log.channel;
    const uint32_t prefix = ch->geometry.ecc_chunk_size;
    media_oracle::Geometry g{log.data_geom.header_area, log.data_geom.packet, lbalimit, log.eb_table.sectors};
    std::vector<media_oracle::Block> blocks;
    vlx_log_file f{};
    if (vlx_log_file_init(&f, &log) != 0)
        return;
    bool walked = true;
    // The counter is wider than the 16-bit block number, so a count of 65536 would still end the
    // loop.
    for (uint32_t e = 0; e < ch->geometry.num_erase_blocks && walked; e++) {
        const uint16_t eb = (uint16_t)e;
        media_oracle::Block b;
        b.eb = eb;
        b.header = now(arg, eb, prefix, 184);
        // A block whose header cannot be read or reads erased is left out of what the oracle
        // decides over.
        if (b.header.empty() || b.header[0] == VLX_PKT_ERASED)
            continue;
        if (vlx_log_file_begin(&f, vlx_log_addr_make(g.header_area, eb, 0), VLX_LOGF_FORWARD) != 0) {
            walked = false;
            break;
        }
        for (;;) {
            uint8_t op = 0;
            uint64_t addr = 0;
            int rc = vlx_log_get_next_entry(&f, &op, &addr);
            // The reader can run on into another block, so an entry whose address names a
            // different block ends this one just as -ENOENT does. Any other error gives up the
            // whole walk.
            if (rc == -ENOENT || (rc == 0 && vlx_log_addr_eb(addr) != eb))
                break;
            if (rc != 0) {
                walked = false;
                break;
            }
            const uint8_t *p = vlx_log_file_pointer(&f);
            media_oracle::Entry en;
            en.offset = vlx_log_addr_offset(addr);
            en.raw = p != nullptr ? p[0] : op;
            const bool packet = en.raw >= 0x90 && en.raw <= 0xAF;
            // The header, and of a note what the oracle reads of it.
            en.bytes.resize(VLX_PKT_HEADER_BYTES);
            // The header comes first because en.key() reads it from these bytes, and the key sets
            // how much more is wanted. The second copy starts again at the entry's first byte and
            // rewrites the header.
            int copied = vlx_log_file_copy_out(&f, en.bytes.data(), VLX_PKT_HEADER_BYTES);
            const uint32_t more = packet ? note_bytes(en.raw, en.key(), g.packet) : 0;
            if (copied == 0 && more > VLX_PKT_HEADER_BYTES) {
                en.bytes.resize(more);
                copied = vlx_log_file_copy_out(&f, en.bytes.data(), more);
            }
            if (copied != 0) {
                walked = false;
                break;
            }
            b.entries.push_back(std::move(en));
            rc = packet ? vlx_log_file_skip(&f, g.packet)
                        : op == VLX_PKT_MBLK ? vlx_log_file_skip(&f, log.meta_geom.packet)
                                             : vlx_log_file_skip_entry(&f, op);
            // The entry is already stored, so running out of log here ends the block normally.
            if (rc == -ENOENT)
                break;
            if (rc != 0) {
                walked = false;
                break;
            }
        }
        // The last byte of the block's last packet, for the scan's end check.
        if (!b.entries.empty() && b.entries.back().raw >= 0x90 && b.entries.back().raw <= 0xAF) {
            // With 4112-byte packets, a last packet at offset 8192 has its end byte at 12303. If
            // that lies beyond the block, it counts as erased.
            const std::vector<uint8_t> end = now(arg, eb, b.entries.back().offset + g.packet - 1, 1);
            b.entries.back().last_byte = end.empty() ? VLX_PKT_ERASED : end[0];
        }
        blocks.push_back(std::move(b));
    }
    // Failures inside the loop break rather than return, so the reader is released here on those
    // paths too.
    vlx_log_file_free(&f);
    if (!walked)
        return;
    media_oracle::decide(g, std::move(blocks), ref, out);
}

} // namespace oracle_walk
