// Request validation and resource budgets.
#include "engine/vlx_validate.h"

#include "engine/kelvane_addr.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_sgl.h"
#include "platform/vlx_params.h"

namespace {

constexpr uint64_t kAlignFlags = KELVANE_RF_ALIGN_START | KELVANE_RF_ALIGN_END | KELVANE_RF_BIT21;
constexpr uint64_t kHalfRowFlags = KELVANE_RF_BIT21 | KELVANE_RF_BIT22;
constexpr uint64_t kNoSubstFlags = KELVANE_RF_EBMAP_READ | KELVANE_RF_NO_READ_RETRY | KELVANE_RF_RETRIED;
constexpr uint32_t kMaxReadPackets = 2048;

uint32_t align_unit(const vortel_channel *ch)
{
    return ch->geometry.ecc_align_unit != 0 ? ch->geometry.ecc_align_unit : 1;
}

uint32_t slot_vectors(uint32_t bytes) { return (bytes + 4095) / 4096 + 2; }

bool ecc_bypassed() { return bypass_ecc != 0; }

// Bytes a request occupies on the NAND: packets carry an 8-byte trailer each
// unless ECC is bypassed.
uint32_t media_bytes_of(const kelvane_request *r, uint32_t host_bytes, uint32_t payload)
{
    if (r->op == KELVANE_OP_PACKETS && !ecc_bypassed() && payload != 0)
        return host_bytes + 8 * (host_bytes / payload);
    return host_bytes;
}

// The low word of the packet address runs over within the request. A run
// whose last packet is at 0xFFFFFFFF ends exactly on 2^32 and is not cut by
// the packetizer, so it needs no extra command.
bool packet_address_wraps(const kelvane_request *r, uint64_t packets)
{
    return (uint64_t)(uint32_t)r->header_word + packets > 0x100000000ull;
}

kelvane_page_addr page_of(vortel_channel *ch, uint16_t eb, uint32_t offset)
{
    kelvane_page_addr pa{};
    if (kelvane_eb_row_bytes(ch, eb) == 0)
        return kelvane_page_addr{eb, 0, offset};
    kelvane_addr_to_page(ch, kelvane_eb_addr_pack(kelvane_eb_addr{offset, eb}), &pa);
    return pa;
}

void bank_read_costs(vortel_channel *ch, kelvane_request *r, uint32_t b)
{
    uint32_t k = ch->page_cmd_factor;
    r->budget[KELVANE_RES_BANK_CMD + b] += k + 1;
    r->budget[KELVANE_RES_BANK_PARAM + b] += 15 * k + 5;
    if (ch->eq_enabled) {
        r->budget[KELVANE_RES_BANK_CMD + b] += 1;
        r->budget[KELVANE_RES_BANK_EQ + b] += ch->eq_queue_cost;
        if (kvlx_test_bit(VORTEL_RCF_EQ_PARAMS, &ch->read_cost_flags))
            r->budget[KELVANE_RES_BANK_PARAM + b] += kvlx_test_bit(VORTEL_RCF_EQ_PARAMS_WIDE, &ch->read_cost_flags) ? 5 : 3;
    }
    r->bank_mask |= 1u << b;
}

int map_for_dma(vortel_channel *ch, kelvane_request *r, int direction, uint64_t flag)
{
    if (r->mapped != nullptr)
        return 0;
    int rc = vortel_request_dma_map(r, direction);
    if (rc != 0)
        return rc;
    r->flags |= flag;
    return 0;
}

uint32_t mapped_vectors(const kelvane_request *r)
{
    return r->mapped != nullptr ? kvlx_dma_map_nvecs(r->mapped) : 0;
}

uint32_t sgl_bytes(const kelvane_request *r) { return r->sgl != nullptr ? kvlx_sgl_size(r->sgl) : 0; }

// The completion path moves the append point under its lock.
bool append_point_set(vortel_channel *ch)
{
    vortel_spin_lock_irqsave(&ch->app_lock);
    const bool set = ch->ap_eb != 0xFFFF || ch->ap_gen != 0xFFFF;
    vortel_spin_unlock_irqrestore(&ch->app_lock);
    return set;
}

// The append rules, shared by appends and page programs.
int validate_write(vortel_channel *ch, kelvane_request *r)
{
    const char *bus = vortel_channel_bus_name(ch);
    uint32_t u = r->size;
    uint32_t payload = kelvane_packet_payload(r->packet_format);
    bool packets = r->op == KELVANE_OP_PACKETS || r->op == KELVANE_OP_RAW_PACKETS;
    if ((packets || (r->flags & kAlignFlags) != 0) && payload == 0) {
        r->flags |= KELVANE_RF_BAD_SIZE;
        return -22;
    }
    if (r->op == KELVANE_OP_PACKETS && r->header_kind == 0) {
        kvlx_print("<6>vlxinf %s: APPEND without opcode\n", bus);
        return -22;
    }
    uint32_t w = media_bytes_of(r, u, payload);
    uint32_t max = ch->geometry.max_transfer;
    if (u > max) {
        kvlx_print("<3>vlxerr %s: Append failed - size %u greater than max %u\n", bus, u, max);
        return -22;
    }
    uint32_t half = ch->geometry.row_min_data_bytes / 2;
    if ((r->flags & kHalfRowFlags) != 0 && u > half) {
        kvlx_print("<3>vlxerr %s: Append failed - size %u greater than max %u\n", bus, u, half);
        return -22;
    }
    if (r->type != KELVANE_REQ_PAGE_PROGRAM && w > ch->geometry.eb_min_data_bytes) {
        kvlx_print("<3>vlxerr %s: Append failed - size %u greater than max %u\n", bus, w,
                   ch->geometry.eb_min_data_bytes);
        return -22;
    }
    if (u == 0) {
        kvlx_print("<3>vlxerr %s: append message failed - bad size (zero) -- probably write of less than formatted "
                   "sector size.\n",
                   bus);
        r->flags |= KELVANE_RF_BAD_SIZE;
        return -22;
    }
    if (u % align_unit(ch) != 0 || (packets && u % payload != 0)) {
        kvlx_print("<3>vlxerr %s: append %s failed - bad size alignment (%d)\n", bus, vortel_request_op_name(r->op),
                   (int)u);
        return -22;
    }
    if (r->type == KELVANE_REQ_APPEND && !append_point_set(ch)) {
        kvlx_print("<3>vlxerr %s: append %s failed - no append point set\n", bus, vortel_request_op_name(r->op));
        return -28;
    }
    if (r->op != KELVANE_OP_ZEROS && sgl_bytes(r) < u) {
        kvlx_print("<3>vlxerr %s: append failed - size on NAND %d > size of RAM %d buffers\n", bus, (int)u,
                   (int)sgl_bytes(r));
        return -22;
    }
    kelvane_write_budget(ch, r, w);
    if (packets)
        r->budget[KELVANE_RES_DMA_WRITE] += 1;
    if (r->op == KELVANE_OP_PACKETS && !ecc_bypassed()) {
        if (packet_address_wraps(r, u / payload))
            r->budget[KELVANE_RES_PKT_CMD] += 1;
        if ((r->flags & KELVANE_RF_BIT19) != 0)
            r->budget[KELVANE_RES_PKT_CMD] += 1;
    }
    r->media_bytes = w;
    if (r->op == KELVANE_OP_ZEROS)
        return 0;
    if (r->mapped == nullptr) {
        int rc = vortel_request_dma_map(r, KVLX_DMA_TO_DEVICE);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: failed to map append request\n", bus);
            return rc;
        }
        r->flags |= KELVANE_RF_WRITE_MAPPED;
    }
    r->budget[KELVANE_RES_DMA_WRITE] += mapped_vectors(r);
    return 0;
}

} // namespace

int kelvane_eb_is_mapped(vortel_channel *ch, uint16_t eb)
{
    if (eb == KELVANE_NO_EB || eb >= ch->geometry.num_erase_blocks)
        return 0;
    uint32_t status = VLX_EBMAP_RETIRED;
    const vlx_ebmap_rec *rec = vlx_ebmap_lookup(ch, eb, &status);
    return rec != nullptr && status < VLX_EBMAP_RETIRED;
}

void kelvane_write_budget(vortel_channel *ch, kelvane_request *r, uint32_t media_bytes)
{
    const kelvane_channel_geometry &g = ch->geometry;
    uint64_t s = (uint64_t)media_bytes + ch->format_geometry.packet_stride + 2ull * ch->ioc_slot_bytes;
    s = s >= align_unit(ch) ? s - align_unit(ch) : 0;
    uint64_t row = g.row_min_data_bytes;
    uint64_t pages = (row != 0 ? (s + row - 1) / row + (s >= row ? 1 : 0) : 0) + ch->page_group_pages + ch->extra_pages;
    r->budget[KELVANE_RES_FLUSH_PAGES] += (uint32_t)(pages + 1);
    r->budget[KELVANE_RES_PKT_CMD] += (uint32_t)(1 + 2 * (pages + 1));
    uint32_t banks = g.banks < KELVANE_MAX_BANKS ? g.banks : KELVANE_MAX_BANKS;
    uint32_t per = (uint32_t)(((pages + g.banks - 1) >> ch->bank_shift) + 1);
    for (uint32_t b = 0; b < banks; b++) {
        r->budget[KELVANE_RES_BANK_CMD + b] += 2 * per;
        r->budget[KELVANE_RES_BANK_PARAM + b] += (ch->page_cmd_factor != 0 ? 10 : 5) * per;
    }
    if (r->op != KELVANE_OP_ZEROS) {
        uint32_t min_eb = g.eb_min_data_bytes;
        r->budget[KELVANE_RES_PKT_CMD] +=
            2 * (min_eb != 0 ? media_bytes / min_eb : 0) + 12 + 2 * ch->extra_pages + 2 * ch->page_group_pages;
        r->budget[KELVANE_RES_DMA_WRITE] += slot_vectors(ch->footer_slot_bytes) + slot_vectors(ch->ebhdr_slot_bytes) +
                                            2 * slot_vectors(ch->ioc_slot_bytes) + 1;
    }
    r->budget[KELVANE_RES_PKT_CMD] += 10;
}

void kelvane_pad_substitute(vortel_channel *ch, kelvane_request *r, uint32_t bank, uint16_t eb)
{
    if ((r->flags & kNoSubstFlags) != 0 || bank >= KELVANE_MAX_BANKS || ch->eb_info == nullptr ||
        eb >= ch->geometry.num_erase_blocks)
        return;
    uint32_t word = KVLX_LOAD(&ch->eb_info[eb].pad_subst[bank]);
    if (word == 0xFFFFFFFFu)
        return;
    r->subst_pad[bank] = (int32_t)word;
    r->subst_eb[bank] = eb;
    r->flags |= KELVANE_RF_PADS_SUBSTITUTED;
}

int kelvane_validate_append(vortel_channel *ch, kelvane_request *r) { return validate_write(ch, r); }

int kelvane_validate_page_program(vortel_channel *ch, kelvane_request *r)
{
    const char *bus = vortel_channel_bus_name(ch);
    if (r->op != KELVANE_OP_RAW && r->op != KELVANE_OP_ZEROS) {
        kvlx_print("<3>vlxerr %s Page program request failed - packet writes not supported.\n", bus);
        return -22;
    }
    uint16_t eb = r->addr_eb;
    if (!kelvane_eb_is_mapped(ch, eb)) {
        kvlx_print("<3>vlxerr %s Write request failed - LEB %d not mapped.\n", bus, (int)eb);
        return -5;
    }
    kelvane_page_addr start = page_of(ch, eb, r->addr_offset);
    if (start.offset != 0) {
        kvlx_print("<3>vlxerr %s Page program request failed - address %d+%d not on a page boundary.\n", bus, (int)eb,
                   (int)r->addr_offset);
        return -22;
    }
    uint64_t end = (uint64_t)r->addr_offset + r->size;
    if (end > kelvane_eb_capacity(ch, eb)) {
        kvlx_print("<3>vlxerr %s Page program request failed - address %d+%d not inside erase block.\n", bus, (int)eb,
                   (int)end);
        return -22;
    }
    kelvane_page_addr last = page_of(ch, eb, (uint32_t)end);
    if (last.offset != 0) {
        kvlx_print("<3>vlxerr %s Page program request failed - end address %d+%d not aligned to a page boundary.\n",
                   bus, (int)eb, (int)end);
        return -22;
    }
    return validate_write(ch, r);
}

int kelvane_validate_read(vortel_channel *ch, kelvane_request *r)
{
    const char *bus = vortel_channel_bus_name(ch);
    uint64_t u64 = 0, packets = 0;
    if (r->contig_head == nullptr || r->contig_head == r) {
        for (const kelvane_request *c = r; c != nullptr; c = c->contig_next) {
            u64 += c->size;
            packets += c->packet_count;
        }
    }
    uint32_t u = u64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)u64;
    uint32_t op = r->op;
    if (op != KELVANE_OP_RAW && op != KELVANE_OP_PACKETS && op != KELVANE_OP_ZEROS && op != KELVANE_OP_CHECK_READ) {
        kvlx_print("<3>vlxerr %s: read has bad op type %s.\n", bus, vortel_request_op_name(op));
        return -22;
    }
    uint32_t max = ch->geometry.max_transfer;
    if (u == 0 || (op == KELVANE_OP_RAW && u > max) || (op == KELVANE_OP_PACKETS && packets > kMaxReadPackets)) {
        kvlx_print("<3>vlxerr %s: read %s failed - bad size (%d)\n", bus, vortel_request_op_name(op), (int)u);
        return -22;
    }
    uint32_t payload = kelvane_packet_payload(r->packet_format);
    if (u % align_unit(ch) != 0 || (op == KELVANE_OP_PACKETS && (payload == 0 || u % payload != 0))) {
        kvlx_print("<3>vlxerr %s: read %s failed - bad size alignment (%d)\n", bus, vortel_request_op_name(op), (int)u);
        return -22;
    }
    if (u > max) {
        kvlx_print("<3>vlxerr %s: read message failed - bad size %d greater than max %d\n", bus, (int)u, (int)max);
        return -22;
    }
    if (op == KELVANE_OP_CHECK_READ && sgl_bytes(r) != align_unit(ch))
        return -22;
    uint32_t w = 0;
    if (op == KELVANE_OP_ZEROS) {
        r->budget[KELVANE_RES_DEPKT_CMD] += 3;
        r->queue_kind = 1;
    } else {
        r->queue_kind = 2;
        uint16_t eb = r->addr_eb;
        if (!kelvane_eb_is_mapped(ch, eb)) {
            kvlx_print("<3>vlxerr %s Read request failed - LEB %d not mapped\n", bus, (int)eb);
            return -5;
        }
        if (r->addr_offset % align_unit(ch) != 0) {
            kvlx_print("<3>vlxerr %s Read request failed - invalid offset %d\n", bus, (int)r->addr_offset);
            return -22;
        }
        w = media_bytes_of(r, u, payload);
        r->end_offset = r->addr_offset + w;
        r->end_eb = eb;
        uint32_t banks = ch->geometry.banks != 0 ? ch->geometry.banks : 1;
        kelvane_page_addr pa = page_of(ch, eb, r->addr_offset);
        r->bank = pa.page % banks;
        // Every page the read touches costs its bank commands and parameters.
        uint64_t x = r->addr_offset;
        uint64_t end = x + w;
        uint32_t guard = ch->geometry.page_slots + 1;
        while (x < end && guard-- > 0) {
            kelvane_page_addr p = page_of(ch, eb, (uint32_t)x);
            uint32_t b = p.page % banks;
            bank_read_costs(ch, r, b % KELVANE_MAX_BANKS);
            kelvane_pad_substitute(ch, r, b, eb);
            uint32_t bytes = kelvane_page_unit_count(ch, eb, p.page);
            if (bytes <= p.offset)
                break;
            x += bytes - p.offset;
        }
        bool wraps = op == KELVANE_OP_PACKETS && packet_address_wraps(r, packets);
        r->budget[KELVANE_RES_DEPKT_CMD] += (op == KELVANE_OP_CHECK_READ || wraps) ? 5 : 4;
    }
    if (op != KELVANE_OP_CHECK_READ && sgl_bytes(r) < u) {
        kvlx_print("<3>vlxerr %s: read failed - size on NAND %d > size of RAM buffers %d\n", bus, (int)u,
                   (int)sgl_bytes(r));
        return -22;
    }
    r->budget[KELVANE_RES_NAND_BUSY] += 1;
    r->used[KELVANE_RES_NAND_BUSY] = 1;
    int rc = map_for_dma(ch, r, KVLX_DMA_FROM_DEVICE, KELVANE_RF_READ_MAPPED);
    if (rc != 0)
        return rc;
    r->budget[KELVANE_RES_DMA_READ] += mapped_vectors(r);
    r->media_bytes = w;
    return 0;
}

int kelvane_validate_masked_read(vortel_channel *ch, kelvane_request *r)
{
    const char *bus = vortel_channel_bus_name(ch);
    uint16_t eb = r->addr_eb;
    if (!kelvane_eb_is_mapped(ch, eb)) {
        kvlx_print("<3>vlxerr %s masked page read request failed - LEB %d not mapped\n", bus, (int)eb);
        return -5;
    }
    kelvane_page_addr pa = page_of(ch, eb, r->addr_offset);
    if (pa.offset != 0) {
        kvlx_print("<3>vlxerr %s: masked page read request failed: read is not page aligned.\n", bus);
        return -22;
    }
    if (r->packet_mask == nullptr) {
        kvlx_print("<3>vlxerr %s: masked page read request must specify valid packet mask.\n", bus);
        return -22;
    }
    uint32_t banks = ch->geometry.banks != 0 ? ch->geometry.banks : 1;
    uint32_t b = pa.page % banks;
    r->bank = b;
    kelvane_pad_substitute(ch, r, b, eb);
    int rc = map_for_dma(ch, r, KVLX_DMA_FROM_DEVICE, KELVANE_RF_READ_MAPPED);
    if (rc != 0)
        return rc;
    uint32_t changes = 0;
    for (uint32_t i = 1; i < 1024; i++) {
        uint32_t prev = (r->packet_mask[(i - 1) / 32] >> ((i - 1) % 32)) & 1u;
        uint32_t cur = (r->packet_mask[i / 32] >> (i % 32)) & 1u;
        changes += prev != cur;
    }
    r->budget[KELVANE_RES_DEPKT_CMD] = 2 * changes + 2;
    bank_read_costs(ch, r, b % KELVANE_MAX_BANKS);
    r->budget[KELVANE_RES_NAND_BUSY] += 1;
    r->used[KELVANE_RES_NAND_BUSY] = 1;
    r->budget[KELVANE_RES_DMA_READ] += mapped_vectors(r);
    r->media_bytes = kelvane_page_unit_count(ch, eb, pa.page);
    r->queue_kind = 2;
    return 0;
}

int kelvane_validate_erase(vortel_channel *ch, kelvane_request *r)
{
    uint16_t eb = r->addr_eb;
    if (!kelvane_eb_is_mapped(ch, eb)) {
        kvlx_print("<3>vlxerr %s: attempt to erase unmapped LEB %u\n", vortel_channel_bus_name(ch), (unsigned)eb);
        return -22;
    }
    uint32_t k = ch->page_cmd_factor;
    for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
        r->budget[KELVANE_RES_BANK_CMD + b] += 2;
        r->budget[KELVANE_RES_BANK_PARAM + b] += 3 * k + 3;
    }
    r->media_bytes = kelvane_eb_capacity(ch, eb);
    return 0;
}

int kelvane_validate_append_point(vortel_channel *ch, kelvane_request *r)
{
    const char *bus = vortel_channel_bus_name(ch);
    uint16_t eb = r->addr_eb;
    if (eb != KELVANE_NO_EB) {
        if (eb >= ch->geometry.num_erase_blocks)
            return -22;
        if (!kelvane_eb_is_mapped(ch, eb)) {
            kvlx_print("<3>vlxerr %s: SET_APPEND_POINT failed - LEB %d not mapped\n", bus, (int)eb);
            return -5;
        }
        if (r->addr_offset > kelvane_eb_capacity(ch, eb)) {
            kvlx_print("<3>vlxerr %s: SET_APPEND_POINT failed - invalid offset %d\n", bus, (int)r->addr_offset);
            return -22;
        }
        if (page_of(ch, eb, r->addr_offset).offset != 0) {
            kvlx_print("<3>vlxerr %s: SET_APPEND_POINT failed -- invalid offset %d -- must be at page boundary\n", bus,
                       (int)r->addr_offset);
            return -22;
        }
    }
    kelvane_write_budget(ch, r, 0);
    return 0;
}

const kelvane_validator_fn kelvane_request_validators[KELVANE_REQ_TYPE_COUNT] = {
    kelvane_validate_erase,        // erase
    kelvane_validate_append,       // append
    kelvane_validate_read,         // read
    kelvane_validate_append_point, // set append point
    nullptr,                       // barrier
    nullptr,                       // noop
    kelvane_validate_page_program, // page program
    kelvane_validate_append_point, // advance append point
    kelvane_validate_append_point, // close append point
    kelvane_validate_masked_read,  // masked page read
};
