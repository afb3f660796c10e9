// Codecs of the log's on-media records.
#include "ftl/vlx_log_format.h"

#include <errno.h>

#include "platform/kvlx_util.h"

// Works out a log's packet geometry and converts its on-media records between host structs and
// bytes through the put and get helpers. Headers, stamps and notes begin with the packet header
// that vlx_log_packet_encode writes; erase-block records carry none. The two note decoders check
// opcode and key themselves, but vlx_eb_header_decode and vlx_eb_record_decode take whatever bytes
// they are given, so vlx_eb_header_check or a test of the record's magic is the caller's part.
// Nothing here keeps state: every buffer is the caller's and must have the record's full size.
vlx_log_geometry vlx_log_geometry_make(uint32_t prefix, uint32_t header, uint32_t payload)
{
    vlx_log_geometry g{};
    // A payload read from a header on the media may be anything: one within
    // a header's size of 2^32 would wrap to a packet of a few bytes, and the
    // log would be laid out as millions of such packets an erase block.
    if (prefix == 0 || (uint64_t)payload + header > UINT32_MAX)
        return g;
    uint32_t packet = payload + header;
    // Both divisions by packet below depend on this exit; the caller sees a geometry of zeros.
    if (packet == 0)
        return g;
    // One unit for the prefix plus the header rounded up to units: with a prefix of 4096, (4096 +
    // 16583) / 4096 = 5, plus 1 gives 6 units, or 24576 bytes.
    g.header_area = prefix * ((prefix + VLX_EB_HEADER_BYTES - 1) / prefix + 1);
    // A packet of 4104 bytes gives 14119 / 4104 = 3 packets, or 12312 bytes. An exact 10015 would
    // still go up to two packets, as the result has to exceed that number.
    g.trailer = packet * ((packet + 10015) / packet);
    g.payload = payload;
    g.packet = packet;
    return g;
}

void vlx_put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void vlx_put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}
void vlx_put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}
uint16_t vlx_get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t vlx_get32(const uint8_t *p)
{
    uint32_t v = 0;
    // Starts at the most significant byte, so each shift makes room for the next lower one.
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}
uint64_t vlx_get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// Only the low 56 bits of the key survive; higher bits are dropped without an error. VLX_KEY_TRIM,
// for example, is stored after the opcode as FF, FF FF, E0 79 FF FF.
void vlx_log_packet_encode(const vlx_log_packet *p, uint8_t out[8])
{
    out[0] = p->opcode;
    out[1] = (uint8_t)(p->key >> 48);
    vlx_put16(out + 2, (uint16_t)(p->key >> 32));
    vlx_put32(out + 4, (uint32_t)p->key);
}

void vlx_log_packet_decode(const uint8_t in[8], vlx_log_packet *p)
{
    p->opcode = in[0];
    // The upper parts are widened to 64 bits before the shift, since a shift by 48 or 32 would not
    // fit the int they promote to.
    p->key = ((uint64_t)in[1] << 48) | ((uint64_t)vlx_get16(in + 2) << 32) | vlx_get32(in + 4);
}

void vlx_pkt_header_encode(uint8_t out[8], uint8_t opcode, uint64_t key)
{
    const vlx_log_packet p = {opcode, key};
    vlx_log_packet_encode(&p, out);
}

uint8_t vlx_pkt_header_opcode(const uint8_t in[8]) { return in[0]; }

uint64_t vlx_pkt_header_key(const uint8_t in[8])
{
    vlx_log_packet p;
    vlx_log_packet_decode(in, &p);
    return p.key;
}

uint8_t vlx_pkt_fold_opcode(uint8_t op)
{
    if (op >= 0x90 && op <= 0x9F)
        return VLX_PKT_DATA;
    if (op >= 0xA0 && op <= 0xAF)
        return VLX_PKT_NOTE;
    return op;
}

uint32_t vlx_pkt_entry_length(uint8_t op, const vlx_log_geometry *g)
{
    // Padding and erased flash advance by one packet header at a time, whatever the geometry.
    if (vlx_pkt_is_fill(op))
        return VLX_PKT_HEADER_BYTES;
    // Folding first lets one case cover a whole opcode range: 0x93 is measured as VLX_PKT_DATA.
    switch (vlx_pkt_fold_opcode(op)) {
    case VLX_PKT_EB_HEADER:
        return g->header_area;
    case VLX_PKT_EB_TRAILER:
        return g->trailer;
    case VLX_PKT_CKPT_START:
    case VLX_PKT_CKPT_WRITTEN:
        return 40;
    case VLX_PKT_CKPT_END:
        return 48;
    case VLX_PKT_MBLK:
        return VLX_MBLK_PAYLOAD + VLX_PKT_HEADER_BYTES;
    case VLX_PKT_FORMAT_STAMP:
    case VLX_PKT_DATA_SIZED:
    case VLX_PKT_DATA:
    // A note takes a whole packet in the log, not just the 88 bytes its codec fills.
    case VLX_PKT_NOTE:
        return g->packet;
    default:
        // Zero means no valid entry, so a caller stepping by this length has to stop here or it
        // would never advance.
        return 0;
    }
}

void vlx_eb_header_encode(const vlx_eb_header *h, uint8_t *out)
{
    // Clears the gaps between fields and the history area too, so history must be stamped after
    // this call, not before.
    kvlx_memset(out, 0, VLX_EB_HEADER_BYTES);
    const vlx_log_packet p = {h->opcode, h->key};
    vlx_log_packet_encode(&p, out);
    out[8] = h->kind;
    out[9] = h->eb_flags;
    vlx_put16(out + 10, h->version);
    vlx_put32(out + 12, h->header_area);
    vlx_put32(out + 16, h->erase_count);
    vlx_put32(out + 20, h->write_time);
    vlx_put32(out + 24, h->retiring_eb);
    // This p is the plane and hides the packet above. Plane 7, word 1 lands at 28 + 56 + 4 = 88,
    // so the masks end at byte 92.
    for (int p = 0; p < 8; p++)
        for (int i = 0; i < 2; i++)
            vlx_put32(out + 28 + 8 * p + 4 * i, h->plane_masks[p][i]);
    out[104] = h->const104;
    out[105] = h->index_type;
    vlx_put16(out + 106, h->features);
    vlx_put32(out + 108, h->generation);
    kvlx_memcpy(out + 112, h->uuid, 16);
    vlx_put32(out + 128, h->sector_size);
    vlx_put32(out + 132, h->trailer);
    vlx_put64(out + 136, h->sector_count);
    vlx_put32(out + 144, h->pps_sectors);
    vlx_put64(out + 152, h->reserved152);
    out[168] = h->const168;
    out[169] = h->format_flags;
    vlx_put16(out + 170, h->log_id);
    vlx_put64(out + 176, h->sequence);
}

void vlx_eb_header_decode(const uint8_t *in, vlx_eb_header *h)
{
    vlx_log_packet p;
    vlx_log_packet_decode(in, &p);
    h->opcode = p.opcode;
    h->key = p.key;
    h->kind = in[8];
    h->eb_flags = in[9];
    h->version = vlx_get16(in + 10);
    h->header_area = vlx_get32(in + 12);
    h->erase_count = vlx_get32(in + 16);
    h->write_time = vlx_get32(in + 20);
    h->retiring_eb = vlx_get32(in + 24);
    for (int p = 0; p < 8; p++)
        for (int i = 0; i < 2; i++)
            h->plane_masks[p][i] = vlx_get32(in + 28 + 8 * p + 4 * i);
    h->const104 = in[104];
    h->index_type = in[105];
    h->features = vlx_get16(in + 106);
    h->generation = vlx_get32(in + 108);
    kvlx_memcpy(h->uuid, in + 112, 16);
    h->sector_size = vlx_get32(in + 128);
    h->trailer = vlx_get32(in + 132);
    h->sector_count = vlx_get64(in + 136);
    h->pps_sectors = vlx_get32(in + 144);
    h->reserved152 = vlx_get64(in + 152);
    h->const168 = in[168];
    h->format_flags = in[169];
    h->log_id = vlx_get16(in + 170);
    h->sequence = vlx_get64(in + 176);
}

vlx_eb_header_verdict vlx_eb_header_check(const uint8_t *in, uint16_t eb)
{
    // Tested before the general opcode check, which would otherwise report an erased block as
    // corrupt.
    if (in[0] == VLX_PKT_ERASED)
        return VLX_HDR_ERASED;
    if (in[0] != VLX_PKT_EB_HEADER)
        return VLX_HDR_CORRUPT;
    uint16_t version = vlx_get16(in + 10);
    if (version < 5 || version > 0x5FF)
        return VLX_HDR_VERSION;
    if (vlx_get16(in + 170) != VLX_LOG_ID)
        return VLX_HDR_LOG_ID;
    // The 32-bit sum wraps: block 5 is stored as 0xFFFE0005, and adding 0x20000 leaves 5.
    // Comparing the full 32 bits also rejects words whose upper half is wrong.
    if ((uint32_t)(vlx_get32(in + 4) + 0x20000u) != eb)
        return VLX_HDR_EB_MISMATCH;
    return VLX_HDR_OK;
}

void vlx_format_stamp_encode(uint8_t *out, const vlx_log_geometry *g)
{
    kvlx_memset(out, 0, g->packet);
    vlx_pkt_header_encode(out, VLX_PKT_FORMAT_STAMP, 0);
}

void vlx_erase_count_note_encode(const vlx_erase_count_note *n, uint8_t out[VLX_LEB_NOTE_BYTES])
{
    kvlx_memset(out, 0, VLX_LEB_NOTE_BYTES);
    vlx_pkt_header_encode(out, VLX_PKT_NOTE, VLX_KEY_ERASE_COUNT + n->eb);
    vlx_put32(out + 8, n->erase_count);
    vlx_put32(out + 12, n->write_time);
    // Each plane's word fills both halves of its 8-byte slot; the decoder reads the first copy.
    for (int p = 0; p < 8; p++) {
        vlx_put32(out + 24 + 8 * p, n->plane_words[p]);
        vlx_put32(out + 28 + 8 * p, n->plane_words[p]);
    }
}

int vlx_erase_count_note_decode(const uint8_t in[VLX_LEB_NOTE_BYTES], vlx_erase_count_note *n)
{
    vlx_log_packet p;
    vlx_log_packet_decode(in, &p);
    // The range spans exactly 65536 keys, so the narrowing to 16 bits below loses nothing. On
    // failure n is left untouched.
    if (p.opcode != VLX_PKT_NOTE || p.key < VLX_KEY_ERASE_COUNT || p.key > VLX_KEY_ERASE_COUNT + 0xFFFF)
        return -EINVAL;
    n->eb = (uint16_t)(p.key - VLX_KEY_ERASE_COUNT);
    n->erase_count = vlx_get32(in + 8);
    n->write_time = vlx_get32(in + 12);
    for (int p = 0; p < 8; p++)
        n->plane_words[p] = vlx_get32(in + 24 + 8 * p);
    return 0;
}

void vlx_retire_note_encode(const vlx_retire_note *n, uint8_t out[VLX_LEB_NOTE_BYTES])
{
    kvlx_memset(out, 0, VLX_LEB_NOTE_BYTES);
    vlx_pkt_header_encode(out, VLX_PKT_NOTE, VLX_KEY_RETIRE);
    // Any nonzero planes value is stored as 1, the one value for which the decoder reads the
    // masks.
    out[9] = n->planes ? 1 : 0;
    vlx_put16(out + 10, n->eb);
    vlx_put32(out + 16, n->erase_count);
    vlx_put32(out + 20, n->write_time);
    if (n->planes)
        for (int p = 0; p < 8; p++)
            for (int i = 0; i < 2; i++)
                vlx_put32(out + 24 + 8 * p + 4 * i, n->plane_masks[p][i]);
}

int vlx_retire_note_decode(const uint8_t in[VLX_LEB_NOTE_BYTES], vlx_retire_note *n)
{
    vlx_log_packet p;
    vlx_log_packet_decode(in, &p);
    // Accepts sixteen keys from VLX_KEY_RETIRE, although the encoder writes only the first.
    if (p.opcode != VLX_PKT_NOTE || p.key < VLX_KEY_RETIRE || p.key > VLX_KEY_RETIRE + 0xF)
        return -EINVAL;
    n->planes = in[9];
    n->eb = vlx_get16(in + 10);
    n->erase_count = vlx_get32(in + 16);
    n->write_time = vlx_get32(in + 20);
    // Without plane masks the array is set to zero, so the caller never sees stale values.
    for (int p = 0; p < 8; p++)
        for (int i = 0; i < 2; i++)
            n->plane_masks[p][i] = n->planes == 1 ? vlx_get32(in + 24 + 8 * p + 4 * i) : 0;
    return 0;
}

void vlx_eb_record_locate(uint32_t eb, int cache_format, uint64_t *block, uint32_t *offset)
{
    // Records never straddle blocks: 56 of 72 bytes fit in 4096, or 20 of 200. Block 130 without
    // cache format is in metadata block 2 at offset 18 * 72 = 1296; with it, in block 6 at 10 *
    // 200 = 2000.
    uint32_t per = vlx_eb_records_per_block(cache_format);
    *block = VLX_KEY_EB_RECORDS + eb / per;
    *offset = (eb % per) * vlx_eb_record_size(cache_format);
}

void vlx_eb_record_encode(const vlx_eb_record *r, int cache_format, uint8_t *out)
{
    kvlx_memset(out, 0, vlx_eb_record_size(cache_format));
    // The magic comes from the caller's record and is not filled in here.
    vlx_put32(out + 0, r->magic);
    vlx_put32(out + 4, r->valid_max);
    vlx_put32(out + 8, r->valid);
    vlx_put32(out + 12, r->erase_count);
    vlx_put32(out + 16, r->write_time);
    vlx_put32(out + 20, r->scan_word);
    vlx_put64(out + 24, r->note_addr);
    vlx_put64(out + 32, r->stamp);
    for (int i = 0; i < 8; i++)
        vlx_put32(out + 40 + 4 * i, r->plane_counters[i]);
    if (cache_format)
        for (uint32_t i = 0; i < VLX_CACHE_AGE_COUNTERS; i++)
            vlx_put64(out + 72 + 8 * i, r->cache_age[i]);
}

void vlx_eb_record_decode(const uint8_t *in, int cache_format, vlx_eb_record *r)
{
    r->magic = vlx_get32(in + 0);
    r->valid_max = vlx_get32(in + 4);
    r->valid = vlx_get32(in + 8);
    r->erase_count = vlx_get32(in + 12);
    r->write_time = vlx_get32(in + 16);
    r->scan_word = vlx_get32(in + 20);
    r->note_addr = vlx_get64(in + 24);
    r->stamp = vlx_get64(in + 32);
    for (int i = 0; i < 8; i++)
        r->plane_counters[i] = vlx_get32(in + 40 + 4 * i);
    // In the short format, the bytes from 72 on belong to the next record, so the counters are
    // zeroed rather than read. cache_format must therefore match the one used to encode.
    for (uint32_t i = 0; i < VLX_CACHE_AGE_COUNTERS; i++)
        r->cache_age[i] = cache_format ? vlx_get64(in + 72 + 8 * i) : 0;
}
