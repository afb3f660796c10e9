// What a scan of a log must map, worked out from the log's entries without
// the rebuild: for every sector, the newest data packet of that sector in
// the log's order (erase blocks by the sequence number of their headers,
// entries by their place in the block), after the trim notes that follow it
// and without the packets that range notes or an atomic write cut short at
// the log's end take out of the scan.
//
// The format's rules taken here:
//   - an erase block whose header is erased is no part of the log; one whose
//     header is no erase-block header of this log leaves the input undecided
//     (any sector's newest packet may lie there);
//   - a data packet (0x90..0x9F) maps its key, if the key lies below the
//     device's sector limit; a completed atomic write's packets (bit 3) map
//     like any other;
//   - with persistent trim, a trim note's entry (count, first, limit)
//     removes what its range mapped before the note when its limit is 0,
//     and what its range maps at a log position (sequence << 24 | packet)
//     below the limit otherwise;
//   - a range note's entry (sequence, first packet, last packet, erase
//     block) takes the packets first..last of that erase block out of the
//     scan when the block's header holds that sequence (the block was not
//     erased and written again since the note was written); so do the
//     packets of an atomic write cut short at the end of the log: the
//     atomic packets after the last ordinary data packet, checkpoint entry
//     or range note, walked from the newest block back while each block
//     continues the run from its start.
//
// What the oracle leaves undecided (those sectors are not checked):
//   - sectors whose deciding entry lies in an erase block a persisted
//     validity bitmap packet on the media names: the scan applies only
//     what the bitmap keeps there, and the oracle does not read bitmaps;
//   - sectors with an entry in erase blocks whose header sequence ties with
//     another's (their order is not defined), in a block named by more than
//     one skip window, or in a block the newest header or an erase note of
//     the newest block names as being erased at the cut (the pre-scan may
//     drop it from the log);
//   - a sector whose packet is the last of its block and ends in an erased
//     byte: the scan's end check drops such a packet as torn when its bytes
//     in the page after its header read erased;
//   - sectors a trim entry may or may not remove: one whose limit is not
//     above the newest snapshot a bitmap packet carries (the trim is
//     replayed only above the oldest bitmap's, and the rest of its note
//     with it), one reaching past the sector limit, one with a limit when
//     the log's newest entry is the format stamp (no reverse map then: the
//     tree compares a whole entry's first packet), or one with a limit over
//     a sector that was itself undecided;
//   - the whole input when the log ends in a checkpoint (the scan then
//     stops where that checkpoint began, or the checkpoint is loaded), when
//     a range note lies inside a skip window, when a header's sequence
//     passes 40 bits (positions keep 40), or when the log reader could not
//     walk a block.
//
// Built without coverage counters (media_oracle.cpp): it reads what the
// input made of the media, but its branches are no reader's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ftl/vlx_log_format.h"

namespace media_oracle {

// One entry of a block as the log reader yields it: its byte offset in the
// block, the opcode byte as on the media and its first bytes (the packet
// header and, for a note the oracle reads, as much of it as it reads: a trim
// note's whole packet, a range note's 64 bytes, an erase note's first 12, a
// bitmap packet's first 24), and for the last packet of a block its last
// byte.
struct Entry {
    uint32_t offset = 0;
    uint8_t raw = 0;
    std::vector<uint8_t> bytes;
    uint8_t last_byte = 0;
    uint64_t key() const { return bytes.size() >= 8 ? vlx_pkt_header_key(bytes.data()) : 0; }
};

struct Block {
    uint16_t eb = 0;
    std::vector<uint8_t> header; // the erase-block header's first 184 bytes
    std::vector<Entry> entries;
};

struct Geometry {
    uint32_t header_area = 0; // where a block's entries start
    uint32_t packet = 0;      // header plus payload
    uint64_t lbalimit = 0;
    uint32_t vbm_sectors = 0; // bitmap keys per erase block
};

inline constexpr int64_t kUnmapped = -1;
inline constexpr int64_t kUndecided = -2;

// A decided sector's packet as erase block << 32 | packet index.
inline int64_t packet_id(uint16_t eb, uint32_t packet) { return ((int64_t)eb << 32) | packet; }

struct Verdict {
    bool decided = false;          // false: the whole input is left undecided
    std::string why;               // why it was, for a hand run
    std::vector<int64_t> expected; // per sector: packet_id, kUnmapped or kUndecided
};

// `blocks`: every erase block of the channel whose header is not erased,
// with the entries the log reader found in it; `ref`: a header of the log
// as its writer wrote it. The verdict goes to `out`, whose vector keeps
// its room from one call to the next.
void decide(const Geometry &g, std::vector<Block> blocks, const std::vector<uint8_t> &ref, Verdict *out);

} // namespace media_oracle
