// What the log leaves on the flash: the packet geometry of a log, the layout
// of an erase block, the 8-byte header of every log entry, the entry kinds
// and their lengths, the system key space, the erase-block header, the
// format stamp, the erase-count and erase notes, and the per-erase-block
// record kept in metadata blocks. Every multi-byte field is little-endian;
// the codecs below read and write byte by byte, so a record never depends on
// the host's layout.
#pragma once

#include <stdint.h>

// Sizes.
inline constexpr uint32_t VLX_EB_HEADER_BYTES = 16584;
inline constexpr uint32_t VLX_PKT_HEADER_BYTES = 8;
inline constexpr uint32_t VLX_MBLK_PAYLOAD = 4096;
inline constexpr uint32_t VLX_LEB_NOTE_BYTES = 88;
// The trim note and the note that discards an atomic write cut short.
inline constexpr uint32_t VLX_TRIM_NOTE_BYTES = 40;
inline constexpr uint32_t VLX_ATOMIC_NOTE_BYTES = 64;
inline constexpr uint32_t VLX_ATOMIC_NOTE_ENTRIES = 2;
inline constexpr uint32_t VLX_EB_HISTORY_OFFSET = 200;
inline constexpr uint32_t VLX_EB_HISTORY_BYTES = 16028;
inline constexpr uint8_t VLX_HEADER_FILL = 0xFA;

// Entry kinds (opcode byte of the packet header).
inline constexpr uint8_t VLX_PKT_EB_HEADER = 0x84;
inline constexpr uint8_t VLX_PKT_EB_TRAILER = 0x85;
inline constexpr uint8_t VLX_PKT_CKPT_START = 0x87;
inline constexpr uint8_t VLX_PKT_FORMAT_STAMP = 0x88;
inline constexpr uint8_t VLX_PKT_CKPT_WRITTEN = 0x89;
inline constexpr uint8_t VLX_PKT_MBLK = 0x8A;
inline constexpr uint8_t VLX_PKT_CKPT_END = 0x8B;
inline constexpr uint8_t VLX_PKT_DATA_SIZED = 0x8E;
inline constexpr uint8_t VLX_PKT_SCAN_ONLY = 0x8F;
inline constexpr uint8_t VLX_PKT_DATA = 0x90;
inline constexpr uint8_t VLX_PKT_NOTE = 0xA0;
inline constexpr uint8_t VLX_PKT_FILL_F3 = 0xF3;
inline constexpr uint8_t VLX_PKT_FILL_F7 = 0xF7;
inline constexpr uint8_t VLX_PKT_FILL_PAD = 0xFA;
inline constexpr uint8_t VLX_PKT_ERASED = 0xFF;
// The filler kind: each of its opcodes is an entry of one packet header's
// length (0xFA pads the header area, 0xFF is erased flash).
inline constexpr uint8_t VLX_PKT_FILL[] = {VLX_PKT_FILL_F3, VLX_PKT_FILL_F7, VLX_PKT_FILL_PAD, VLX_PKT_ERASED};
inline constexpr bool vlx_pkt_is_fill(uint8_t opcode)
{
    for (uint8_t f : VLX_PKT_FILL)
        if (opcode == f)
            return true;
    return false;
}

// System keys (56-bit): notes and metadata blocks are numbered above every
// sector number.
inline constexpr uint64_t VLX_KEY_EB_HEADER = 0xFFFFFFFFFE0000ull;   // + EB
inline constexpr uint64_t VLX_KEY_ERASE_COUNT = 0xFFFFFFFFFC0000ull; // + EB
inline constexpr uint64_t VLX_KEY_RETIRE = 0xFFFFFFFFFF79D0ull;
inline constexpr uint64_t VLX_KEY_TRIM = 0xFFFFFFFFFF79E0ull;
inline constexpr uint64_t VLX_KEY_ATOMIC = 0xFFFFFFFFFF79F0ull;
// A trim note takes one of the sixteen keys from VLX_KEY_TRIM, an atomic
// write's discard note one of the sixteen from VLX_KEY_ATOMIC.
inline constexpr bool vlx_key_is_trim(uint64_t key) { return key >= VLX_KEY_TRIM && key < VLX_KEY_TRIM + 16; }
inline constexpr bool vlx_key_is_discard(uint64_t key) { return key >= VLX_KEY_ATOMIC && key < VLX_KEY_ATOMIC + 16; }
inline constexpr uint64_t VLX_KEY_INDEX_FIRST = 0xFFFFFFFFFF7A00ull;
inline constexpr uint64_t VLX_KEY_INDEX_LAST = 0xFFFFFFFFFF7DFFull;
inline constexpr uint64_t VLX_KEY_EB_RECORDS = 0xFFFFFFFFF90000ull;  // + block
inline constexpr uint64_t VLX_KEY_PPS_FIRST = 0xFFFFFFFFF70000ull;
inline constexpr uint64_t VLX_KEY_PPS_LAST = 0xFFFFFFFFF8FFFFull;
inline constexpr uint64_t VLX_KEY_VBM = 0xFFFFFFFEF70000ull;         // + block
inline constexpr uint64_t VLX_KEY_CACHE_MAP = 0xFFFFFFFAF70000ull;   // + block
inline constexpr uint64_t VLX_KEY_EB_TRAILER = 0xFFFFFFFAF60000ull;  // + EB
inline constexpr uint64_t VLX_KEY_VSU_FIRST = 0xFFFFFFFAF5C000ull;
inline constexpr uint64_t VLX_KEY_VSU_LAST = 0xFFFFFFFAF5FFFFull;
inline constexpr uint64_t VLX_KEY_MASK = 0xFFFFFFFFFFFFFFull;

// Keys whose bits 32 to 55 are all set belong to the system.
inline bool vlx_key_is_system(uint64_t key) { return ((key >> 32) & 0xFFFFFF) == 0xFFFFFF; }

// Packet geometry of a log: four words.
struct vlx_log_geometry {
    uint32_t header_area; // prefix unit plus the header, rounded up to whole units
    uint32_t trailer;     // smallest multiple of the packet size above 10015
    uint32_t payload;     // S
    uint32_t packet;      // S + H
};
static_assert(sizeof(vlx_log_geometry) == 16, "the geometry is the packet format record");

// Geometry from the prefix size P, the header size H and the payload S;
// all zero when P or S + H is 0, or when S + H does not fit in 32 bits.
vlx_log_geometry vlx_log_geometry_make(uint32_t prefix, uint32_t header, uint32_t payload);

// Little-endian field access.
void vlx_put16(uint8_t *p, uint16_t v);
void vlx_put32(uint8_t *p, uint32_t v);
void vlx_put64(uint8_t *p, uint64_t v);
uint16_t vlx_get16(const uint8_t *p);
uint32_t vlx_get32(const uint8_t *p);
uint64_t vlx_get64(const uint8_t *p);

// Packet header of every log entry, decoded: on the flash the opcode, key
// bits 48..55, key bits 32..47, key bits 0..31.
struct vlx_log_packet {
    uint8_t opcode;
    uint64_t key; // 56 bits
};
void vlx_log_packet_encode(const vlx_log_packet *p, uint8_t out[8]);
void vlx_log_packet_decode(const uint8_t in[8], vlx_log_packet *p);
// The same header field by field.
void vlx_pkt_header_encode(uint8_t out[8], uint8_t opcode, uint64_t key);
uint8_t vlx_pkt_header_opcode(const uint8_t in[8]);
uint64_t vlx_pkt_header_key(const uint8_t in[8]);

// Readers report 0x91..0x9F as 0x90 and 0xA1..0xAF as 0xA0.
uint8_t vlx_pkt_fold_opcode(uint8_t opcode);
// Length of an entry with this opcode, header included; 0 for an invalid
// opcode (0x8F too: only the log scan accepts it). The erase-block header
// answers the whole header area.
uint32_t vlx_pkt_entry_length(uint8_t opcode, const vlx_log_geometry *data);

// Erase-block header, decoded.
inline constexpr uint16_t VLX_EB_HEADER_VERSION = 0x0500;
inline constexpr uint8_t VLX_EB_FLAG_REDUCED = 1u << 0;
inline constexpr uint8_t VLX_EB_FLAG_ALWAYS = 1u << 1;
inline constexpr uint16_t VLX_FEATURE_PERSISTENT_TRIM = 1u << 0;
inline constexpr uint16_t VLX_FEATURE_ATOMIC_WRITES = 1u << 1;
inline constexpr uint8_t VLX_FORMAT_CACHE = 1u << 0;
inline constexpr uint8_t VLX_FORMAT_SPARSE = 1u << 2;
inline constexpr uint16_t VLX_LOG_ID = 1;

struct vlx_eb_header {
    uint8_t opcode;             // 0   0x84
    uint64_t key;               // 1   VLX_KEY_EB_HEADER + EB
    uint8_t kind;               // 8   1
    uint8_t eb_flags;           // 9
    uint16_t version;           // 10
    uint32_t header_area;       // 12
    uint32_t erase_count;       // 16
    uint32_t write_time;        // 20
    uint32_t retiring_eb;       // 24
    uint32_t plane_masks[8][2]; // 28
    uint8_t const104;           // 104 1
    uint8_t index_type;         // 105
    uint16_t features;          // 106
    uint32_t generation;        // 108
    uint8_t uuid[16];           // 112
    uint32_t sector_size;       // 128
    uint32_t trailer;           // 132
    uint64_t sector_count;      // 136
    uint32_t pps_sectors;       // 144
    uint64_t reserved152;       // 152
    uint8_t const168;           // 168 1
    uint8_t format_flags;       // 169
    uint16_t log_id;            // 170
    uint64_t sequence;          // 176
};

// Writes the 16584 header bytes (the history area and every gap zero).
void vlx_eb_header_encode(const vlx_eb_header *h, uint8_t *out);
void vlx_eb_header_decode(const uint8_t *in, vlx_eb_header *h);
// The header key's word at offset 4 names its erase block: word + 0x20000.
inline uint16_t vlx_eb_header_eb(const vlx_eb_header *h) { return (uint16_t)((uint32_t)h->key + 0x20000u); }

// Result of checking the header read from an erase block.
enum vlx_eb_header_verdict : int {
    VLX_HDR_OK = 0,
    VLX_HDR_ERASED = 1,      // 0xFF at offset 0
    VLX_HDR_CORRUPT = 2,     // an opcode other than 0x84
    VLX_HDR_VERSION = 3,     // format version outside 5 ..= 0x5FF
    VLX_HDR_LOG_ID = 4,      // log id not 1
    VLX_HDR_EB_MISMATCH = 5, // the header belongs to another erase block
};
// Checks the header bytes (at offset P of erase block eb).
vlx_eb_header_verdict vlx_eb_header_check(const uint8_t *in, uint16_t eb);

// Format stamp: one entry of packet bytes, the 8-byte note 0x88 and seven
// zero bytes followed by a payload of zeros.
void vlx_format_stamp_encode(uint8_t *out, const vlx_log_geometry *g);

// Erase-count note (88 bytes): erase count, write time and the plane word of
// every plane (twice).
struct vlx_erase_count_note {
    uint16_t eb;
    uint32_t erase_count;
    uint32_t write_time;
    uint32_t plane_words[8];
};
void vlx_erase_count_note_encode(const vlx_erase_count_note *n, uint8_t out[VLX_LEB_NOTE_BYTES]);
// 0, or -22 when the bytes are not an erase-count note.
int vlx_erase_count_note_decode(const uint8_t in[VLX_LEB_NOTE_BYTES], vlx_erase_count_note *n);

// Erase note (88 bytes), written before (planes 1) and after (planes 0) an
// erase.
struct vlx_retire_note {
    uint8_t planes; // 1: the plane masks are included
    uint16_t eb;
    uint32_t erase_count;
    uint32_t write_time;
    uint32_t plane_masks[8][2];
};
void vlx_retire_note_encode(const vlx_retire_note *n, uint8_t out[VLX_LEB_NOTE_BYTES]);
int vlx_retire_note_decode(const uint8_t in[VLX_LEB_NOTE_BYTES], vlx_retire_note *n);

// Per-erase-block record: 72 bytes (200 in cache format).
inline constexpr uint32_t VLX_EB_RECORD_MAGIC = 0x43C0FFEE;
inline constexpr uint32_t VLX_EB_RECORD_BYTES = 72;
inline constexpr uint32_t VLX_EB_RECORD_CACHE_BYTES = 200;
inline constexpr uint32_t VLX_CACHE_AGE_COUNTERS = 16;

struct vlx_eb_record {
    uint32_t magic;
    uint32_t valid_max;
    uint32_t valid;
    uint32_t erase_count;
    uint32_t write_time;
    uint32_t scan_word;
    uint64_t note_addr;
    uint64_t stamp;
    uint32_t plane_counters[8];
    uint64_t cache_age[VLX_CACHE_AGE_COUNTERS]; // cache format only
};
inline uint32_t vlx_eb_record_size(int cache_format)
{
    return cache_format ? VLX_EB_RECORD_CACHE_BYTES : VLX_EB_RECORD_BYTES;
}
inline uint32_t vlx_eb_records_per_block(int cache_format) { return VLX_MBLK_PAYLOAD / vlx_eb_record_size(cache_format); }
// Block number and byte offset of erase block e's record.
void vlx_eb_record_locate(uint32_t eb, int cache_format, uint64_t *block, uint32_t *offset);
void vlx_eb_record_encode(const vlx_eb_record *r, int cache_format, uint8_t *out);
void vlx_eb_record_decode(const uint8_t *in, int cache_format, vlx_eb_record *r);
