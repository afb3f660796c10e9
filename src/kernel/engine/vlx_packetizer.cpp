// The packetizer.
#include "engine/vlx_packetizer.h"

#include "engine/kelvane_addr.h"
#include "engine/kelvane_regs.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_channel_client_ops.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_dma.h"
#include "engine/vlx_flush.h"
#include "engine/vlx_issue.h"
#include "engine/vlx_nand_cmd.h"
#include "engine/vlx_read_walk.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"

namespace {

// Turns requests into packetizer and depacketizer commands in the channel's ring and lays appended
// data out inside erase blocks. A handler picked by request type works out padding and splits; the
// emit helpers write, count and charge the commands and then move the append point past the bytes.
// The append point, the footer offset and the open footer and index slots are state that the write
// handlers share, so the order of steps matters. When a block cannot take an append,
// kelvane_eb_transition finishes it, asks the client for the next one and opens its footer and
// index. kelvane_packetizer_init has to run first.
constexpr uint32_t CMD_ONE = 1u << 28;
constexpr uint32_t CMD_REPORT = 1u << 31;
// The mode fills the low three bits of a command word. Fill and data go to both the packetizer and
// the depacketizer; discard is written to the depacketizer alone, to drop bytes read from flash
// that the host did not ask for.
constexpr uint32_t MODE_DATA = 0, MODE_FILL = 1, MODE_PACKETS = 2, MODE_DISCARD = 3;

// A transfer unit of zero counts as 8, so word_of never divides by zero.
uint32_t unit_of(kelvane_backhalf *bh) { return bh->transfer_unit != 0 ? bh->transfer_unit : 8; }

// Packs the packet size in transfer units into bits 18 to 27, the packet count into bits 3 to 17
// and the mode below them. With a unit of 8, two packets of 4096 bytes give 512 in the size field
// and 2 in the count field. Larger values are masked off, so callers keep to the ranges.
uint32_t word_of(kelvane_backhalf *bh, uint32_t packet_bytes, uint32_t packets, uint32_t mode)
{
    return CMD_ONE | (((packet_bytes / unit_of(bh)) & 0x3FF) << 18) | ((packets & 0x7FFF) << 3) | mode;
}

// The 4096 rule; `extra` goes on the last command. Answers the commands.
uint32_t put_rule(kelvane_backhalf *bh, uint32_t reg, uint32_t mode, uint32_t bytes, uint32_t extra)
{
    // Zero bytes write no command, which also drops `extra`. Callers rely on this to pass a pad or
    // discard length without testing it first.
    if (bytes == 0)
        return 0;
    const uint32_t r = bh->pkt_block + reg;
    if (bytes < 4096) {
        kelvane_cmd_ring_put(bh, r, word_of(bh, bytes, 1, mode) | extra);
        return 1;
    }
    if (bytes % 4096 == 0) {
        kelvane_cmd_ring_put(bh, r, word_of(bh, 4096, bytes / 4096, mode) | extra);
        return 1;
    }
    // A size that is neither below 4096 nor a multiple of it takes two commands: 10000 bytes
    // become two packets of 4096 and then one of 1808. The report bit goes on the second, so it
    // covers both.
    kelvane_cmd_ring_put(bh, r, word_of(bh, 4096, bytes / 4096, mode));
    kelvane_cmd_ring_put(bh, r, word_of(bh, bytes % 4096, 1, mode) | extra);
    return 2;
}

// Builds the high header word: the flags in bits 0 to 7, address bits 48 to 55 in bits 8 to 15,
// and address bits 32 to 47 in bits 16 to 31.
uint32_t header_hi(uint8_t flags, uint64_t address)
{
    return (uint32_t)flags | (uint32_t)((address >> 48) & 0xFF) << 8 | (uint32_t)((address >> 32) & 0xFFFF) << 16;
}

// Runs of mode-2 packets, cut where the low address word wraps. With
// `expect` the header words are the depacketizer's expected ones.
uint32_t put_packet_runs(kelvane_backhalf *bh, bool expect, uint64_t count, uint32_t payload, uint8_t flags,
                         uint64_t address, uint32_t extra)
{
    const uint32_t lo_reg = expect ? KELVANE_REG_DEPKT_EXPECT_LO : KELVANE_REG_PKT_HEADER_LO;
    const uint32_t hi_reg = expect ? KELVANE_REG_DEPKT_EXPECT_HI : KELVANE_REG_PKT_HEADER_HI;
    const uint32_t cmd_reg = expect ? KELVANE_REG_DEPKT_CMD : KELVANE_REG_PKT_CMD;
    uint32_t n = 0;
    // Each round writes both header words before the command that uses them. A count of zero
    // writes nothing and answers 0.
    while (count != 0) {
        const uint64_t lo = (uint32_t)address;
        uint64_t run = count;
        // One header pair serves a whole run, so a run must not cross a 4 GiB address step, where
        // the high word changes. Five packets from 0x1FFFFFFFE become a run of two and then a run
        // of three from 0x200000000.
        if (lo + run > 0x100000000ull)
            run = 0x100000000ull - lo;
        // The count field of the command word has 15 bits.
        if (run > 0x7FFF)
            run = 0x7FFF;
        kelvane_cmd_ring_put(bh, bh->pkt_block + lo_reg, (uint32_t)address);
        kelvane_cmd_ring_put(bh, bh->pkt_block + hi_reg, header_hi(flags, address));
        count -= run;
        // The count has already been reduced here, so `extra` is added to the last run alone.
        kelvane_cmd_ring_put(bh, bh->pkt_block + cmd_reg,
                             word_of(bh, payload, (uint32_t)run, MODE_PACKETS) | (count == 0 ? extra : 0));
        address += run;
        n++;
    }
    return n;
}

// Whether the next request a main queue gives the issue pass is a write
// (an append or a page program, the requests whose commands may carry a
// completion report) that the card has room for after `r`.
bool write_follows(kelvane_backhalf *bh, vortel_queue *q, const kelvane_request *r)
{
    // Failed requests are passed over, and the first other request decides the answer. A write
    // further back does not count, since what stands before it might carry no report. An empty
    // queue answers false.
    for (vlx_list_node *n = q->list.next; n != &q->list; n = n->next) {
        const kelvane_request *w = kelvane_request_from_qlink(n);
        if ((w->flags & KELVANE_RF_FAILED) != 0)
            continue;
        return (w->type == KELVANE_REQ_APPEND || w->type == KELVANE_REQ_PAGE_PROGRAM) &&
               kelvane_request_fits_after(bh, w, r);
    }
    return false;
}

// Another write waits on a main queue and can be issued after `r`.
// Only then may a command leave out its report, since that write's report
// covers it. A barrier (or any request that writes no packetizer command)
// waiting behind the command would leave it unreported for good, and the
// writes it ends, with the barrier after them, would never complete; so
// would a write that waits for resources the writes ahead give back only
// when they complete (the largest writes each take most of the card's
// write descriptors).
bool writes_waiting(kelvane_backhalf *bh, const kelvane_request *r)
{
    vortel_channel_queues *q = &bh->ch->queues;
    // The queue lock covers both walks, because requests may be linked or unlinked while the lists
    // are followed. The background queue is looked at only if the foreground one gives no answer.
    vortel_spin_lock_irqsave(&q->orq_lock);
    const bool follows = write_follows(bh, &q->fg.main, r) || write_follows(bh, &q->bg.main, r);
    vortel_spin_unlock_irqrestore(&q->orq_lock);
    return follows;
}

// Decides whether the coming command carries a completion report. One that was asked for is left
// out only if another write will follow, the request is not of a mixed group and fewer than ten
// commands have gone unreported. It must be called before the command is written, because the
// answer is a bit in that word.
bool want_report(kelvane_backhalf *bh, const kelvane_request *r, int asked)
{
    if (!asked)
        return false;
    return !writes_waiting(bh, r) || (r->flags & KELVANE_RF_MIXED_GROUP) != 0 || bh->pkt.since_report > 9;
}

// Books `n` packetizer commands to the stream and, if there is one, to the request. A report sits
// on the last of the commands and covers the earlier ones, so the unreported count starts again at
// 0 even when `n` is more than one.
void count_pkt(kelvane_backhalf *bh, kelvane_request *r, uint32_t n, bool reported)
{
    kelvane_count_issued(bh, KELVANE_STREAM_PKT_CMD, n);
    if (r != nullptr)
        kelvane_charge_request(bh->ch, r, KELVANE_RES_PKT_CMD, n);
    if (reported)
        bh->pkt.since_report = 0;
    else
        bh->pkt.since_report += n;
}

// Books depacketizer commands to the stream and to the request, which must not be null here,
// unlike in count_pkt.
void count_depkt(kelvane_backhalf *bh, kelvane_request *r, uint32_t n)
{
    kelvane_count_issued(bh, KELVANE_STREAM_DEPKT_CMD, n);
    kelvane_charge_request(bh->ch, r, KELVANE_RES_DEPKT_CMD, n);
}

kelvane_eb_addr ap_of(kelvane_backhalf *bh) { return kelvane_eb_addr_unpack(bh->append_pos); }

// Moves the append point without writing anything or charging the flush record; the generation in
// `ap_gen` is left as it was.
void set_ap(kelvane_backhalf *bh, uint32_t offset, uint16_t eb)
{
    bh->append_pos = kelvane_eb_addr_pack(kelvane_eb_addr{offset, eb});
}

// Bytes one packet takes on flash. Packets of op "packets" carry 8 more than their payload unless
// ECC is bypassed; for other ops the packet is just the payload.
uint32_t packet_media(const kelvane_request *r)
{
    const uint32_t payload = kelvane_packet_payload(r->packet_format);
    if (r->op == KELVANE_OP_PACKETS)
        return bypass_ecc != 0 ? payload : payload + 8;
    return payload;
}

// Adds 8 bytes for each whole packet: with a payload of 504, 1008 host bytes are two packets and
// take 1024 on flash. A payload of zero skips the division and leaves the size as it is.
uint32_t media_of(const kelvane_request *r, uint32_t host)
{
    const uint32_t payload = kelvane_packet_payload(r->packet_format);
    if (r->op == KELVANE_OP_PACKETS && bypass_ecc == 0 && payload != 0)
        return host + 8 * (host / payload);
    return host;
}

// Pads the append point forward with fill commands. Fill needs no host data, so no DMA is built,
// no report is asked for and `bytes_written` does not grow.
void fill(kelvane_backhalf *bh, kelvane_request *r, uint32_t bytes)
{
    if (bytes == 0)
        return;
    uint32_t n = put_rule(bh, KELVANE_REG_PKT_CMD, MODE_FILL, bytes, 0);
    count_pkt(bh, r, n, false);
    kelvane_flush_record_advance(bh->ch, &bh->append_pos, r, bytes);
}

// Raw bytes of a slot written at the append point, described from the slot.
void write_slot(kelvane_backhalf *bh, kelvane_request *r, kelvane_ioc_buffer *pool, int32_t slot, uint32_t bytes,
                int report)
{
    const bool rep = want_report(bh, r, report);
    uint32_t n = put_rule(bh, KELVANE_REG_PKT_CMD, MODE_DATA, bytes, rep ? CMD_REPORT : 0);
    count_pkt(bh, r, n, rep);
    // Taken after count_pkt, so the request holds the stream number of the last command written
    // for it. Slot data may be sent for a request before its own data, and a later emit then moves
    // this number on.
    r->stream_seq[KELVANE_STREAM_PKT_CMD][1] = bh->hw_issued[KELVANE_STREAM_PKT_CMD];
    kelvane_ioc_slot_map(r, pool, slot, bytes);
    KVLX_ADD_FETCH(&bh->ch->bytes_written, (uint64_t)(bytes));
    kelvane_flush_record_advance(bh->ch, &bh->append_pos, r, bytes);
}

// Stores the value low byte first, one byte at a time, so the layout on flash depends on neither
// the host's byte order nor the alignment of `p`.
void store32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// Tells the request where its data starts. Call it after any padding and before the data is
// emitted, since emitting moves the append point.
void give_ap(kelvane_backhalf *bh, kelvane_request *r)
{
    kelvane_eb_addr a = ap_of(bh);
    r->addr_offset = r->reported_offset = a.offset;
    r->addr_eb = r->reported_eb = a.eb;
    r->addr_gen = r->reported_gen = bh->pkt.ap_gen;
}

// One part of an append at the append point.
void append_part(kelvane_backhalf *bh, kelvane_request *r, vortel_dma_cursor *cur, uint32_t host, uint32_t media,
                 uint64_t address, int report)
{
    const uint32_t payload = kelvane_packet_payload(r->packet_format);
    uint32_t packets = payload != 0 ? host / payload : 0;
    // Packets of a mixed group carry 0x08 in their header flags; kelvane_pkt_emit_write may clear
    // it again on the last packet.
    uint8_t flags = r->header_kind;
    if (r->op == KELVANE_OP_PACKETS && (r->flags & KELVANE_RF_MIXED_GROUP))
        flags |= 0x08;
    kelvane_pkt_emit_write(bh->ch, r, r->op, packets, host, media, report, flags, address, cur);
}

} // namespace

// ---------------------------------------------------------------------------
// Slot pools.

int kelvane_ioc_buffer_init(vortel_channel *ch, kelvane_ioc_buffer *pool, uint32_t slots, uint32_t slot_size,
                            const char *name)
{
    kvlx_memset(pool, 0, sizeof(*pool));
    pool->current = -1;
    pool->name = name;
    if (slots > KELVANE_IOC_SLOTS_MAX)
        slots = KELVANE_IOC_SLOTS_MAX;
    pool->slot_size = slot_size;
    // Each slot gets a buffer, a DMA map and a scatter list with one entry per 4 KiB page, rounded
    // up, plus two: a slot of 9000 bytes gets five.
    for (uint32_t i = 0; i < slots; i++) {
        pool->buf[i] = static_cast<uint8_t *>(kvlx_vmalloc(slot_size));
        pool->map[i] = kvlx_dma_map_alloc(0);
        if (pool->buf[i] == nullptr || pool->map[i] == nullptr ||
            kvlx_sgl_alloc_nvec(ch->pcidev, ch->node, &pool->sgl[i], (slot_size + 4095) / 4096 + 2) != 0) {
            // Counting the half-built slot lets the free routine release whatever part of it was
            // allocated; its null checks skip the rest. A caller therefore has nothing to undo for
            // this pool after -12.
            pool->count = i + 1;
            kelvane_ioc_buffer_free(pool);
            return -12;
        }
        kvlx_memset(pool->buf[i], 0, slot_size);
        pool->count = i + 1;
    }
    return 0;
}

void kelvane_ioc_buffer_free(kelvane_ioc_buffer *pool)
{
    for (uint32_t i = 0; i < pool->count; i++) {
        if (pool->sgl[i] != nullptr) {
            // Bit 1 of the state marks a live DMA mapping, which has to go before the list and the
            // buffer behind it. Once all slots are freed the count is 0, so a second call does
            // nothing.
            if (pool->state[i] & 2)
                kvlx_sgl_dma_unmap(pool->sgl[i]);
            kvlx_sgl_destroy(pool->sgl[i]);
        }
        if (pool->map[i] != nullptr)
            kvlx_dma_map_free(pool->map[i]);
        if (pool->buf[i] != nullptr)
            kvlx_vfree(pool->buf[i], pool->slot_size);
        pool->sgl[i] = nullptr;
        pool->map[i] = nullptr;
        pool->buf[i] = nullptr;
        pool->state[i] = 0;
    }
    pool->count = 0;
}

// Takes the first slot whose bit 0 was clear. The atomic OR sets the bit and answers its old value
// in one step, so two callers cannot win the same slot, and a slot already taken is left
// unchanged. Answers -1 when none is free.
int32_t kelvane_ioc_slot_claim(kelvane_ioc_buffer *pool)
{
    for (uint32_t i = 0; i < pool->count; i++) {
        uint32_t old = KVLX_FETCH_OR(&pool->state[i], 1u);
        if ((old & 1u) == 0)
            return (int32_t)i;
    }
    return -1;
}

void kelvane_ioc_slot_release(kelvane_ioc_buffer *pool, int32_t index)
{
    if (index < 0 || (uint32_t)index >= pool->count)
        return;
    // The mapping is removed while the slot is still claimed. Clearing the state first would let
    // another request claim and map the slot, and the unmap would then hit the new owner's
    // mapping.
    if (KVLX_LOAD(&pool->state[index]) & 2u)
        kvlx_sgl_dma_unmap(pool->sgl[index]);
    KVLX_FETCH_AND(&pool->state[index], 0u);
}

// Bit i of the mask stands for slot i. This form exists because one request can flush several
// index records and so hold several slots; the 32 slots asked for the IOC pool match the width of
// the mask.
void kelvane_ioc_slot_release_mask(kelvane_ioc_buffer *pool, uint32_t mask)
{
    for (uint32_t i = 0; i < 32; i++)
        if (mask & (1u << i))
            kelvane_ioc_slot_release(pool, (int32_t)i);
}

// Maps the first `bytes` of a claimed slot for the device and builds the request's descriptors
// from them. An index out of range answers -22 without touching the channel, while a mapping error
// also fails the channel, which is why callers can ignore the result.
int kelvane_ioc_slot_map(kelvane_request *req, kelvane_ioc_buffer *pool, int32_t index, uint32_t bytes)
{
    if (index < 0 || (uint32_t)index >= pool->count)
        return -22;
    kvlx_sgl *sgl = pool->sgl[index];
    // A slot that is still mapped from earlier use is unmapped first, as resetting the list would
    // lose that mapping.
    if (KVLX_LOAD(&pool->state[index]) & 2u)
        kvlx_sgl_dma_unmap(sgl);
    kvlx_sgl_reset(sgl);
    int rc = kvlx_sgl_map_bytes(sgl, pool->buf[index], bytes);
    if (rc == 0)
        rc = kvlx_sgl_dma_map(sgl, pool->map[index], KVLX_DMA_TO_DEVICE);
    if (rc < 0) {
        kvlx_print("<3>vlxerr %s: cannot map %s slot %d.\n", vortel_channel_bus_name(req->channel), pool->name,
                   (int)index);
        kelvane_channel_fail_quiet(req->channel);
        return rc;
    }
    // Set only after the mapping succeeded, so a release never unmaps a list that was not mapped.
    KVLX_FETCH_OR(&pool->state[index], 2u);
    vortel_dma_cursor cur;
    vortel_dma_cursor_init(&cur, req, pool->map[index], 0);
    vortel_request_build_dma(&cur, bytes);
    return 0;
}

int kelvane_packetizer_init(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_pkt_state *st = &bh->pkt;
    const uint32_t ru = ch->geometry.ecc_chunk_size != 0 ? ch->geometry.ecc_chunk_size : 512;
    // Rounds the header size up to whole ECC chunks and adds one more: with chunks of 512, a
    // header of 1000 bytes would give 1024 + 512 = 1536. A size set beforehand is kept.
    if (ch->ebhdr_slot_bytes == 0)
        ch->ebhdr_slot_bytes = (KELVANE_EBHDR_BYTES + ru - 1) / ru * ru + ru;
    if (kelvane_ioc_buffer_init(ch, &st->ebhdr, 8, ch->ebhdr_slot_bytes, "EB header") != 0)
        return -12;
    // A slot size of zero skips the footer pool, and the same holds for the IOC pool below. Each
    // failure frees the pools built before it, because a pool whose own setup failed has already
    // freed itself.
    if (ch->footer_slot_bytes != 0 &&
        kelvane_ioc_buffer_init(ch, &st->footer, 10, ch->footer_slot_bytes, "footer") != 0) {
        kelvane_ioc_buffer_free(&st->ebhdr);
        return -12;
    }
    if (ch->ioc_slot_bytes != 0 && kelvane_ioc_buffer_init(ch, &st->ioc, 32, ch->ioc_slot_bytes, "IOC") != 0) {
        kelvane_ioc_buffer_free(&st->ebhdr);
        kelvane_ioc_buffer_free(&st->footer);
        return -12;
    }
    st->footer_slot = -1;
    st->ioc_slot = -1;
    st->footer_offset = 0;
    st->ap_gen = 0;
    // No erase block is open yet, so the first append has to go through kelvane_eb_transition.
    set_ap(bh, 0, KELVANE_NO_EB);
    return 0;
}

void kelvane_packetizer_free(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (bh == nullptr)
        return;
    kelvane_ioc_buffer_free(&bh->pkt.ebhdr);
    kelvane_ioc_buffer_free(&bh->pkt.footer);
    kelvane_ioc_buffer_free(&bh->pkt.ioc);
}

// Gives back the header, footer and index slots a request took while it was packetized. The card
// must have finished reading them. The flags stay set, so call this once per request: a second
// call could free a slot that has a new owner.
void kelvane_release_slots(vortel_channel *ch, kelvane_request *req)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (req->flags & KELVANE_RF_EBHDR_SLOT)
        kelvane_ioc_slot_release(&bh->pkt.ebhdr, (int32_t)req->slot_header);
    if (req->flags & KELVANE_RF_FOOTER_SLOT)
        kelvane_ioc_slot_release(&bh->pkt.footer, (int32_t)req->slot_footer);
    if (req->flags & KELVANE_RF_IOC_SLOTS)
        kelvane_ioc_slot_release_mask(&bh->pkt.ioc, req->slot_ioc_mask);
}

// ---------------------------------------------------------------------------
// Commands.

uint32_t kelvane_do_issue_packetizer_command(vortel_channel *ch, uint32_t command, uint32_t bytes,
                                             uint32_t packet_bytes, uint8_t header_flags, uint64_t address,
                                             uint32_t extra)
{
    // Writes one command sequence for a caller that has no request at hand. The commands are
    // counted in the stream, but nothing is charged and `since_report` is not touched; the caller
    // gets the number of commands and does any further accounting itself.
    kelvane_backhalf *bh = kelvane_bh(ch);
    uint32_t n;
    switch (command) {
    case 1:
        // With a packet size the data goes out as one command of equal packets; without one the
        // 4096 rule cuts it up.
        if (packet_bytes != 0) {
            kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_PKT_CMD,
                                 word_of(bh, packet_bytes, bytes / packet_bytes, MODE_DATA) | extra);
            n = 1;
        } else {
            n = put_rule(bh, KELVANE_REG_PKT_CMD, MODE_DATA, bytes, extra);
        }
        break;
    case 2:
        n = put_rule(bh, KELVANE_REG_PKT_CMD, MODE_FILL, bytes, extra);
        break;
    case 3:
        // Without a packet size there is no packet count to work out, so nothing is written and 0
        // is answered.
        n = packet_bytes != 0 ? put_packet_runs(bh, false, bytes / packet_bytes, packet_bytes, header_flags, address,
                                                extra)
                              : 0;
        break;
    default:
        // An unknown command is logged and then written as plain data, so the bytes still pass
        // through the stream.
        kvlx_print("<3>vlxerr %s: unsupported command %u in %s.\n", vortel_channel_bus_name(ch), (unsigned)command,
                   "kelvane_do_issue_packetizer_command");
        n = put_rule(bh, KELVANE_REG_PKT_CMD, MODE_DATA, bytes, extra);
        break;
    }
    kelvane_count_issued(bh, KELVANE_STREAM_PKT_CMD, n);
    return n;
}

void kelvane_pkt_emit_write(vortel_channel *ch, kelvane_request *r, uint32_t op, uint32_t packets,
                            uint32_t host_bytes, uint32_t media_bytes, int report, uint8_t header_flags,
                            uint64_t address, vortel_dma_cursor *cur)
{
    // Common path of the append data: pick the report, write the commands, count them, build the
    // DMA and at last move the append point. `host_bytes` is what is fetched from the host and
    // `media_bytes` what lands on flash; they differ by the packet headers.
    kelvane_backhalf *bh = kelvane_bh(ch);
    KVLX_ADD_FETCH(&bh->ch->bytes_written, (uint64_t)(media_bytes));
    const bool rep = want_report(bh, r, report);
    const uint32_t extra = rep ? CMD_REPORT : 0;
    const uint32_t payload = kelvane_packet_payload(r->packet_format);
    uint32_t n = 0;
    if (op == KELVANE_OP_PACKETS && payload != 0) {
        // Holds back the last packet of a mixed group's run so that it can go out under its own
        // header, with 0x08 cleared and the report on it. Eight packets become a run of seven with
        // the flag and a run of one, at address + 7, without it. A single packet is not split.
        const bool hold = (r->flags & KELVANE_RF_MIXED_GROUP) && (r->flags & KELVANE_RF_BIT19) && rep && packets > 1;
        const uint32_t main_run = hold ? packets - 1 : packets;
        n += put_packet_runs(bh, false, main_run, payload, header_flags, address, hold ? 0 : extra);
        if (hold)
            n += put_packet_runs(bh, false, 1, payload, (uint8_t)(header_flags & ~0x08), address + main_run, extra);
    } else if (op == KELVANE_OP_RAW_PACKETS && payload != 0) {
        kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_PKT_CMD,
                             word_of(bh, payload, host_bytes / payload, MODE_DATA) | extra);
        n = 1;
    } else {
        n = put_rule(bh, KELVANE_REG_PKT_CMD, MODE_DATA, host_bytes, extra);
    }
    count_pkt(bh, r, n, rep);
    r->stream_seq[KELVANE_STREAM_PKT_CMD][1] = bh->hw_issued[KELVANE_STREAM_PKT_CMD];
    // A null cursor means that the caller describes the data to the card itself.
    if (cur != nullptr)
        vortel_request_build_dma(cur, host_bytes);
    kelvane_flush_record_advance(ch, &bh->append_pos, r, media_bytes);
}

// Writes a sync command and answers the bank stream's issued count with that command included,
// which a caller can compare with completions later. The bank number is reduced to the range of
// streams before use.
uint32_t kelvane_bank_sync(vortel_channel *ch, uint32_t bank)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    const uint32_t s = KELVANE_STREAM_BANK0 + (bank % KELVANE_MAX_BANKS);
    kelvane_count_issued(bh, s, 1);
    kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_BANK_SYNC, 0x37);
    return bh->hw_issued[s];
}

// ---------------------------------------------------------------------------
// IOC records: the erase block's index of the packets it holds.

namespace {

constexpr uint64_t IOC_ADDRESS = 0xFFFFFFFFFF7A00ull;
constexpr uint32_t IOC_BASE_BYTES = 8184;

// Reads low byte first, the counterpart of st16 and store32, so records are built and read back in
// the same layout.
uint32_t ld16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t ld32(const uint8_t *p) { return ld16(p) | ld16(p + 2) << 16; }
void st16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void st64(uint8_t *p, uint64_t v)
{
    store32(p, (uint32_t)v);
    store32(p + 4, (uint32_t)(v >> 32));
}

// Null while no index record is open, which callers take as "nothing to note".
uint8_t *ioc_record(kelvane_pkt_state *st) { return st->ioc_slot >= 0 ? st->ioc.buf[st->ioc_slot] : nullptr; }
uint8_t *footer_record(kelvane_pkt_state *st) { return st->footer_slot >= 0 ? st->footer.buf[st->footer_slot] : nullptr; }

// Appends one 8-byte item. The record keeps its capacity at byte 8, the item count at 12, the
// packet stride at 16, the header bytes per packet at 34 and the next expected offset at 36; items
// start at byte 40.
void ioc_add(uint8_t *rec, uint64_t item)
{
    const uint32_t n = ld32(rec + 12);
    if (n >= ld32(rec + 8))
        return; // full: the caller flushes before this can happen
    st64(rec + 40 + 8 * n, item);
    store32(rec + 12, n + 1);
}

// Packets needed for the 40-byte head and the items so far, rounded up. With a stride of 520 and 8
// header bytes, 100 items take 840 bytes and so two packets of 512. An empty record still needs
// one.
uint32_t ioc_packets_needed(const uint8_t *rec)
{
    const uint32_t s = ld32(rec + 16), h = ld16(rec + 34);
    const uint32_t per = s > h ? s - h : 1;
    return (8 * ld32(rec + 12) + 40 + per - 1) / per;
}

// Multi-packet writes of op "packets" are noted from one address range; single
// packets, records the request asks to note and groomer runs from another.
bool ioc_selected(const kelvane_pkt_state *st, uint8_t kind, uint64_t address, bool packet_write)
{
    // Mode 1 notes every packet. Any other mode with an open record notes kinds 0xA0 to 0xAF
    // alone, and of those just the addresses in the ranges below.
    if (st->ioc_mode == 1)
        return true;
    if (kind < 0xA0 || kind > 0xAF)
        return false;
    if (packet_write)
        return address >= 0xFFFFFFFEF70000ull && address < 0xFFFFFFFEF70000ull + 0x1000000;
    static const struct {
        uint64_t first, count;
    } ranges[] = {
        {0xFFFFFFFFFC0000ull, 0x20000}, {0xFFFFFFFFFF79F0ull, 16}, {0xFFFFFFFFFF79E0ull, 16},
        {0xFFFFFFFAF5C000ull, 0x4000},  {0xFFFFFFFFFF79D0ull, 16},
    };
    for (const auto &rg : ranges)
        if (address >= rg.first && address - rg.first < rg.count)
            return true;
    return false;
}

bool is_packet_write(const kelvane_request *r)
{
    const uint32_t payload = kelvane_packet_payload(r->packet_format);
    return r->op == KELVANE_OP_PACKETS && (r->flags & KELVANE_RF_IOC_NOTE) == 0 && payload != 0 &&
           r->size / payload > 1;
}

bool carries_groom_slot(const kelvane_request *r) { return (r->flags & KELVANE_RF_GROOM_SLOT) != 0; }

// All three callbacks are needed to walk the runs, so a table that lacks one is treated like no
// table.
const vlx_groom_slot_ops *groom_iterator(const vortel_channel *ch)
{
    const vlx_groom_slot_ops *ops = ch->groom_slot_ops;
    return ops != nullptr && ops->rewind != nullptr && ops->next_index != nullptr && ops->next_packet != nullptr
               ? ops
               : nullptr;
}

// Space an open record needs before the footer once this request is noted.
uint32_t ioc_reserve(vortel_channel *ch, kelvane_pkt_state *st, kelvane_request *r)
{
    const uint8_t *rec = ioc_record(st);
    if (rec == nullptr)
        return 0;
    // The result is a worst case, so that data placed after the reserve is not overrun by the
    // record when it is flushed.
    const uint32_t items = ld32(rec + 12), cap = ld32(rec + 8), s = ld32(rec + 16), h = ld16(rec + 34);
    uint32_t add = 0;
    if (carries_groom_slot(r)) {
        const vlx_groom_slot_ops *ops = groom_iterator(ch);
        const int32_t runs = ops != nullptr ? ops->next_index(r) : 0;
        // Allows two items per run, an offset and an address, and one more. A plain packet request
        // is allowed three.
        add = 2 * (uint32_t)(runs > 0 ? runs : 0) + 1;
    } else if (r->op == KELVANE_OP_PACKETS || (r->flags & KELVANE_RF_IOC_NOTE)) {
        add = 3;
    }
    if (items == 0 && add == 0)
        return 0;
    const uint32_t m = items + add;
    // Adds 64 bytes for each record the items may spread over. The divisor is `cap - 3` because a
    // record is flushed three items before it is full; kelvane_ioc_open insists on a capacity of
    // at least 4, so it is never zero.
    const uint32_t e = add != 0 ? 8 * m + 64 * ((m + cap - 4) / (cap - 3)) : 8 * items + 40;
    // Rounds up to whole packets and counts them at full stride. With 10 items, 3 to add, a
    // capacity of 1000 and packets of 512 in a stride of 520, 104 + 64 = 168 bytes take one
    // packet, so 520 are reserved.
    return s * ((e + (s - h) - 1) / (s - h));
}

// Items for `n` packets from `address` placed from erase-block offset
// `offset`, `advance` bytes apart.
void note_run(uint8_t *rec, uint8_t kind, uint64_t address, uint32_t n, uint32_t offset, uint32_t advance)
{
    while (n != 0) {
        // Packets of kind 0x90 can share one address item, which covers at most 128 of them; a
        // longer run is cut. Thus 300 such packets go in as 128, 128 and 44 and take six items.
        const uint32_t k = kind == 0x90 && n > 128 ? 128 : n;
        // An offset item, marked 0x8C in the top byte, says where the next packets lie and how
        // many there are. A single packet that starts just where the last one ended goes without
        // it.
        if (offset != ld32(rec + 36) || k > 1)
            ioc_add(rec, (0x8Cull << 56) | ((uint64_t)k << 32) | offset);
        if (kind == 0x90 && k >= 2) {
            // The top byte holds the count less one, 1 to 127, and so cannot be mistaken for the
            // kinds and the 0x8C mark, which have their high bit set.
            ioc_add(rec, (address & 0xFFFFFFFFFFFFFFull) | ((uint64_t)(k - 1) << 56));
        } else {
            for (uint32_t j = 0; j < k; j++)
                ioc_add(rec, ((address + j) & 0xFFFFFFFFFFFFFFull) | ((uint64_t)kind << 56));
        }
        offset += k * advance;
        store32(rec + 36, offset);
        address += k;
        n -= k;
    }
}

// True once three or fewer items are left, while there is still room for an offset and an address
// item.
bool ioc_nearly_full(const uint8_t *rec) { return ld32(rec + 12) + 3 >= ld32(rec + 8); }

} // namespace

// Starts an index record for the block at the append point. kelvane_footer_open must have run
// first, because each record is listed in the footer. Any earlier record must have been flushed or
// abandoned, as its slot number is overwritten here without a release.
void kelvane_ioc_open(vortel_channel *ch, uint16_t eb)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_pkt_state *st = &bh->pkt;
    uint8_t *footer = footer_record(st);
    st->ioc_slot = -1;
    // Bit 0 of footer byte 12 marks an incomplete index. Once it is set, no further records are
    // opened for this block.
    if (st->ioc_mode == 0 || st->ioc.count == 0 || footer == nullptr || (ld32(footer + 12) & 1u))
        return;
    const uint32_t payload = ch->format_geometry.packet_bytes;
    const uint32_t stride = ch->format_geometry.packet_stride;
    const uint32_t pages = payload != 0 && st->ioc.slot_size > IOC_BASE_BYTES ? (st->ioc.slot_size - IOC_BASE_BYTES) / payload : 0;
    const uint32_t usable = pages * payload;
    // The number of 8-byte items that fit behind the 40-byte head: 4096 usable bytes give (4096 -
    // 48) / 8 + 1 = 507, and 40 + 507 * 8 is 4096 again.
    const uint32_t cap = usable >= 48 ? (usable - 48) / 8 + 1 : 0;
    int32_t slot = cap >= 4 && stride > payload ? kelvane_ioc_slot_claim(&st->ioc) : -1;
    // Without a slot, or with a geometry that leaves no useful record, the block goes on without
    // an index and its footer says so.
    if (slot < 0) {
        store32(footer + 12, ld32(footer + 12) | 1u);
        return;
    }
    uint8_t *rec = st->ioc.buf[slot];
    kvlx_memset(rec, 0, st->ioc.slot_size);
    const kelvane_eb_addr a = ap_of(bh);
    const uint32_t seq = ld16(footer + 18);
    rec[0] = 1;
    rec[1] = 1;
    st16(rec + 2, eb);
    store32(rec + 8, cap);
    store32(rec + 16, stride);
    store32(rec + 20, a.offset);
    // Saves the footer entry that this record's own entry will replace. The footer lists 32
    // records, so record 32 carries the entry of record 0, and older records can still be reached
    // through newer ones. Before the ring wraps, the copied bytes are zero.
    kvlx_memcpy(rec + 24, footer + 24 + 8 * (seq % 32), 8);
    st16(rec + 32, seq);
    st16(rec + 34, stride - payload);
    // The next packet is expected at the append point, so a single packet placed there needs no
    // offset item.
    store32(rec + 36, a.offset);
    st16(footer + 20, pages);
    st->ioc_slot = slot;
}

// Drops the open record unwritten and marks the footer, so that a reader does not take the index
// as complete. Does nothing when no record is open.
void kelvane_ioc_abandon(vortel_channel *ch)
{
    kelvane_pkt_state *st = &kelvane_bh(ch)->pkt;
    if (st->ioc_slot < 0)
        return;
    if (uint8_t *footer = footer_record(st))
        store32(footer + 12, ld32(footer + 12) | 1u);
    kelvane_ioc_slot_release(&st->ioc, st->ioc_slot);
    st->ioc_slot = -1;
}

// Writes the open record at the append point, enters it in the footer and hands its slot to the
// request. It opens no new record; callers that go on in the same block do that themselves.
void kelvane_ioc_flush(vortel_channel *ch, kelvane_request *r)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_pkt_state *st = &bh->pkt;
    uint8_t *rec = ioc_record(st);
    uint8_t *footer = footer_record(st);
    if (rec == nullptr)
        return;
    const uint32_t L = ioc_packets_needed(rec);
    const uint32_t s = ld32(rec + 16), payload = s - ld16(rec + 34);
    const kelvane_eb_addr a = ap_of(bh);
    const uint64_t room = st->footer_offset > a.offset ? st->footer_offset - a.offset : 0;
    // The slot can be freed only through a request, and the record has to fit before the footer.
    // If either is lacking, or there is no footer to list it, the record is given up instead.
    if (r == nullptr || footer == nullptr || room < (uint64_t)L * s) {
        kelvane_ioc_abandon(ch);
        return;
    }
    r->flags |= KELVANE_RF_IOC_SLOTS;
    const uint32_t seq = ld16(footer + 18);
    // A footer entry is the sequence number, the length in packets and the block offset of the
    // record. Entries are reused in turn after 32 records. The offset must be taken before the
    // append point moves at the end.
    uint8_t *entry = footer + 24 + 8 * (seq % 32);
    st16(entry, seq);
    st16(entry + 2, L);
    store32(entry + 4, a.offset);
    st16(footer + 22, 32);
    st16(footer + 18, seq + 1);
    const bool rep = want_report(bh, r, 1);
    uint32_t n = put_packet_runs(bh, false, L, payload, 0xA0, IOC_ADDRESS, rep ? CMD_REPORT : 0);
    count_pkt(bh, r, n, rep);
    r->stream_seq[KELVANE_STREAM_PKT_CMD][1] = bh->hw_issued[KELVANE_STREAM_PKT_CMD];
    kelvane_ioc_slot_map(r, &st->ioc, st->ioc_slot, L * payload);
    // The mask lets kelvane_release_slots return the slot later; from here on the packetizer no
    // longer owns it, so `ioc_slot` is cleared.
    r->slot_ioc_mask |= 1u << st->ioc_slot;
    KVLX_ADD_FETCH(&bh->ch->bytes_written, (uint64_t)(L * s));
    st->ioc_slot = -1;
    kelvane_flush_record_advance(ch, &bh->append_pos, r, L * s);
}

// Notes the packets of one request, if the record's mode and the address select them, with offsets
// a record stride apart. `flush` is 0 when the caller will write the record itself at a planned
// place, as a split append does.
void kelvane_ioc_note_request(vortel_channel *ch, kelvane_request *r, uint32_t packets, uint32_t offset,
                              uint64_t address, int flush)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_pkt_state *st = &bh->pkt;
    uint8_t *rec = ioc_record(st);
    if (rec == nullptr || packets == 0 || !ioc_selected(st, r->header_kind, address, is_packet_write(r)))
        return;
    note_run(rec, r->header_kind, address, packets, offset, ld32(rec + 16));
    if (flush && ioc_nearly_full(rec)) {
        // The block number is read first so that the new record is opened for the same block after
        // the flush has moved the append point.
        const uint16_t eb = ap_of(bh).eb;
        kelvane_ioc_flush(ch, r);
        kelvane_ioc_open(ch, eb);
    }
}

// Like kelvane_ioc_note_request, but for a groomer slot whose packets come as several runs of
// different kinds and addresses. `skip` leaves out the packets that an earlier part of the request
// has placed.
void kelvane_ioc_note_groom_runs(vortel_channel *ch, kelvane_request *r, uint32_t skip, uint32_t packets,
                                 uint32_t offset, int flush)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_pkt_state *st = &bh->pkt;
    if (ioc_record(st) == nullptr || packets == 0)
        return;
    const vlx_groom_slot_ops *ops = groom_iterator(ch);
    if (ops == nullptr) {
        // Without the iterator the runs cannot be listed: the footer says
        // the index is incomplete rather than leave them out unnoticed.
        kvlx_print("<3>vlxerr %s: no groomer slot iterator -- erase block %u indexed incompletely\n", bh->bus_name,
                   (unsigned)ap_of(bh).eb);
        kelvane_ioc_abandon(ch);
        return;
    }
    uint32_t advance = kelvane_packet_media_bytes(r->packet_format);
    if (advance == 0)
        advance = packet_media(r);
    // The walk always starts at the first run, since a split append comes here twice for the same
    // request.
    ops->rewind(r);
    uint8_t kind = 0;
    uint64_t address = 0;
    uint32_t count = 0;
    while (packets != 0 && ops->next_packet(r, &kind, &address, &count) == 0) {
        if (count <= skip) {
            skip -= count; // placed by an earlier part of the request
            continue;
        }
        // Enters the run part way. With 5 to skip and runs of 3 and 4, the first run is passed
        // over and the second starts at its address + 2 with 2 packets left.
        address += skip;
        count -= skip;
        skip = 0;
        const uint32_t n = count < packets ? count : packets;
        // Fetched anew for each run, because a flush below may have put another slot in place.
        uint8_t *rec = ioc_record(st);
        if (rec == nullptr)
            return; // a flush found no room for a new record
        if (ioc_selected(st, kind, address, false))
            note_run(rec, kind, address, n, offset, advance);
        // Runs that are not selected still take up flash, so the offset moves on for them as well.
        offset += n * advance;
        packets -= n;
        if (flush && ioc_nearly_full(rec)) {
            const uint16_t eb = ap_of(bh).eb;
            kelvane_ioc_flush(ch, r);
            kelvane_ioc_open(ch, eb);
        }
    }
}

// ---------------------------------------------------------------------------
// Erase blocks of the append point.

uint32_t kelvane_footer_offset(vortel_channel *ch, uint16_t eb)
{
    // The offset where the footer starts, and so the end of the room for data and index records.
    // The larger of the format's reserve and the footer slot is kept free, rounded down to the ECC
    // unit: a capacity of 1000000, a reserve of 4096 and a unit of 512 give 995840. A block no
    // larger than the reserve answers 0.
    kelvane_backhalf *bh = kelvane_bh(ch);
    const uint32_t cap = kelvane_eb_capacity(ch, eb);
    uint32_t reserve = ch->format_geometry.end_reserve;
    if (bh->pkt.footer.count != 0 && bh->pkt.footer.slot_size > reserve)
        reserve = bh->pkt.footer.slot_size;
    const uint32_t a = ch->geometry.ecc_align_unit != 0 ? ch->geometry.ecc_align_unit : 8;
    return cap > reserve ? (cap - reserve) / a * a : 0;
}

// Claims and starts a footer for a block. Having none is not an error: the block is still filled,
// but without a footer and therefore without index records.
void kelvane_footer_open(vortel_channel *ch, uint16_t eb)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_pkt_state *st = &bh->pkt;
    st->footer_slot = -1;
    if (st->footer.count == 0)
        return;
    int32_t slot = kelvane_ioc_slot_claim(&st->footer);
    if (slot < 0) {
        kvlx_print("<6>vlxinf %s: out of footer resources -- no footer eb: %u\n", bh->bus_name, (unsigned)eb);
        return;
    }
    uint8_t *f = st->footer.buf[slot];
    kvlx_memset(f, 0, st->footer.slot_size);
    f[0] = 0x85;
    f[1] = 0xFF;
    f[2] = 0xFF;
    f[3] = 0xFF;
    // The low 16 bits of this word are the erase block number.
    store32(f + 4, 0xFAF60000u + eb);
    st->footer_slot = slot;
}

// Ends the block at the append point: the index record first, then the footer, then the
// accounting. With `keep_open` the append point stays where it is and the client is not told, for
// a caller that sets a new position itself.
void kelvane_eb_close(vortel_channel *ch, kelvane_request *r, int keep_open)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_pkt_state *st = &bh->pkt;
    // A closed block has its append point at its capacity, so closing it again does nothing.
    if (ap_of(bh).eb == KELVANE_NO_EB || ap_of(bh).offset >= kelvane_eb_capacity(ch, ap_of(bh).eb))
        return;
    // Must come before the footer is written, since the flush adds its entry to it. The append
    // point is read again afterwards because the record moved it.
    kelvane_ioc_flush(ch, r);
    const kelvane_eb_addr a = ap_of(bh);
    if (st->footer_slot >= 0) {
        const uint32_t fs = st->footer.slot_size;
        kelvane_page_addr pa{};
        kelvane_addr_to_page(ch, bh->append_pos, &pa);
        const uint32_t page_bytes = kelvane_page_unit_count(ch, a.eb, pa.page);
        const uint32_t left = page_bytes > pa.offset ? page_bytes - pa.offset : 0;
        const uint32_t usable = kelvane_eb_usable_pages(ch, a.eb);
        const uint32_t F = st->footer_offset;
        // The footer is written only from the last usable page, with a whole footer's room left in
        // that page and the footer offset not yet passed. A block ended early gets none, and its
        // slot goes straight back to the pool.
        if (r != nullptr && left >= fs && F >= a.offset && usable != 0 && pa.page + 1u == usable) {
            r->flags |= KELVANE_RF_FOOTER_SLOT;
            r->slot_footer = (uint32_t)st->footer_slot;
            // Padding up to the footer offset puts the footer where kelvane_footer_offset says it
            // is.
            fill(bh, r, F - a.offset);
            write_slot(bh, r, &st->footer, st->footer_slot, fs, 1);
        } else {
            kelvane_ioc_slot_release(&st->footer, st->footer_slot);
        }
        st->footer_slot = -1;
    }
    kelvane_flush_record_account(ch, r);
    if (keep_open)
        return;
    // Closed: the next append goes to a new erase block.
    set_ap(bh, kelvane_eb_capacity(ch, a.eb), a.eb);
    kelvane_eb_info *info = ch->eb_info != nullptr && a.eb < ch->geometry.num_erase_blocks ? &ch->eb_info[a.eb] : nullptr;
    if (info != nullptr && (info->close_flags & KELVANE_EB_NOTIFY_ON_CLOSE)) {
        const vlx_channel_client_ops *ops = ch->client_ops;
        // The client is told at once if it has a callback; otherwise a flag on the block keeps the
        // notice.
        if (ops != nullptr && ops->eb_notice != nullptr)
            ops->eb_notice(ch, a.eb);
        else
            KVLX_FETCH_OR(&info->flags, KELVANE_EB_CLIENT_NOTICE);
    }
}

// Closes the current block, gets the next from the client and writes its header. On success the
// append point lies just behind the header, with a footer and an index record opened where slots
// allow. On failure the channel is failed and a negative code answered, which the handlers turn
// into a failed request.
int kelvane_eb_transition(vortel_channel *ch, kelvane_request *r, int report)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_pkt_state *st = &bh->pkt;
    const kelvane_eb_addr old = ap_of(bh);
    kelvane_eb_close(ch, r, 0);
    // The slot is claimed before the client is asked, because the client writes the header into
    // the slot's buffer.
    const int32_t slot = kelvane_ioc_slot_claim(&st->ebhdr);
    if (slot < 0) {
        kvlx_print("<3>vlxerr %s: out of EB header buffers -- failing channel\n", bh->bus_name);
        kelvane_channel_fail_quiet(ch);
        return -5;
    }
    const vlx_channel_client_ops *ops = ch->client_ops;
    uint16_t eb = old.eb;
    uint32_t len = 0;
    int rc = ops != nullptr && ops->next_eb_header != nullptr ? ops->next_eb_header(ch, &eb, st->ebhdr.buf[slot], &len)
                                                               : -25;
    // The client's answer is checked before use: the block must exist and the header must fit its
    // slot.
    if (rc == 0 && (eb == KELVANE_NO_EB || eb >= ch->geometry.num_erase_blocks || len > st->ebhdr.slot_size))
        rc = -22;
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Out of space for request (%d) (transition started at %d+%d)\n", bh->bus_name, rc,
                   (int)old.eb, (int)old.offset);
        kelvane_ioc_slot_release(&st->ebhdr, slot);
        // Leaves no block open, so a later append tries a transition again instead of writing to
        // the closed block.
        set_ap(bh, 0, KELVANE_NO_EB);
        r->addr_eb = KELVANE_NO_EB;
        kelvane_channel_fail_quiet(ch);
        return rc;
    }
    // From here the slot belongs to the request, and kelvane_release_slots gives it back, even if
    // the header is empty and nothing is written.
    r->flags |= KELVANE_RF_EBHDR_SLOT;
    r->slot_header = (uint32_t)slot;
    set_ap(bh, 0, eb);
    // Set before the new index record is opened, since flushing that record measures its room
    // against this offset.
    st->footer_offset = kelvane_footer_offset(ch, eb);
    const uint32_t a = ch->geometry.ecc_align_unit != 0 ? ch->geometry.ecc_align_unit : 8;
    len = (len + a - 1) / a * a;
    if (len != 0)
        write_slot(bh, r, &st->ebhdr, slot, len, report);
    kelvane_footer_open(ch, eb);
    kelvane_ioc_open(ch, eb);
    return 0;
}

// ---------------------------------------------------------------------------
// Handlers.

void kelvane_pkt_barrier(vortel_channel *, kelvane_request *) {}

// Writes no command. The entry is still needed, because kelvane_packetize calls through the table
// without testing for null.
void kelvane_pkt_noop(vortel_channel *, kelvane_request *) {}

// Places an append in one of three ways: whole in the current block, whole in the next one, or
// split at the footer offset. The choice compares the room before the footer with the start pad,
// the index reserve and the data, so that the footer and the record always keep their space.
void kelvane_pkt_append(vortel_channel *ch, kelvane_request *r)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_pkt_state *st = &bh->pkt;
    const uint32_t U = r->size;
    const uint32_t W = media_of(r, U);
    const uint32_t per = packet_media(r);
    const uint32_t s = ch->format_geometry.packet_stride != 0 ? ch->format_geometry.packet_stride : (per ? per : 1);
    const uint32_t ds = ch->format_geometry.data_start;
    // The first append, or one after a failed transition, has no block yet. An earlier error
    // status on the request is kept.
    if (ap_of(bh).eb == KELVANE_NO_EB && kelvane_eb_transition(ch, r, 0) != 0) {
        r->status = r->status != 0 ? r->status : -5;
        r->flags |= KELVANE_RF_FAILED;
        return;
    }
    // The smallest piece that may stand alone before the footer: the whole request if it must not
    // be split, one packet for the packet ops. Zero means that no split is possible.
    uint32_t M = 0;
    if (r->flags & KELVANE_RF_BIT22)
        M = W;
    else if (r->op == KELVANE_OP_PACKETS || r->op == KELVANE_OP_RAW_PACKETS)
        M = per;
    else if (r->op == KELVANE_OP_RAW)
        M = U;

    auto pads = [&](uint32_t offset, uint32_t *A_out, uint32_t *V_out) {
        uint32_t A = 0;
        // Moves the start to the next multiple of the stride, counted from the data start. With a
        // data start of 0 and a stride of 520, offset 1000 needs 40 bytes to reach 1040.
        if ((r->flags & KELVANE_RF_ALIGN_START) && offset >= ds && (offset - ds) % s != 0)
            A = s - (offset - ds) % s;
        // Here the smallest piece must not cross a page end or the footer. If less than that is
        // left, the rest of the page is skipped, and the start is then aligned to the stride once
        // more.
        if (r->flags & KELVANE_RF_BIT21) {
            kelvane_page_addr pa{};
            const kelvane_eb_addr at{offset + A, ap_of(bh).eb};
            kelvane_addr_to_page(ch, kelvane_eb_addr_pack(at), &pa);
            uint32_t pb = kelvane_page_unit_count(ch, at.eb, pa.page);
            uint32_t D = pb > pa.offset ? pb - pa.offset : 0;
            if (st->footer_offset > at.offset && st->footer_offset - at.offset < D)
                D = st->footer_offset - at.offset;
            if (D < M) {
                uint32_t end = at.offset + D;
                uint32_t pad = end >= ds && (end - ds) % s != 0 ? s - (end - ds) % s : 0;
                A += D + pad;
            }
        }
        uint32_t V = 0;
        if (r->flags & KELVANE_RF_ALIGN_END) {
            uint32_t end = offset + A + W;
            V = end >= ds && (end - ds) % s != 0 ? s - (end - ds) % s : 0;
        }
        *A_out = A;
        *V_out = V;
    };

    // One cursor serves both parts of a split, so the second part goes on in the host buffer where
    // the first stopped.
    vortel_dma_cursor cur;
    vortel_dma_cursor_init(&cur, r, nullptr, 0);
    kelvane_eb_addr a = ap_of(bh);
    uint32_t A, V;
    pads(a.offset, &A, &V);
    const uint32_t F = st->footer_offset;
    const uint64_t X = F > a.offset ? F - a.offset : 0;
    const uint32_t C = ioc_reserve(ch, st, r);
    const uint32_t payload = kelvane_packet_payload(r->packet_format);
    // Packets the IOC record may note: a groomer slot's runs, the packets of
    // op "packets", the one record a request asks to have noted.
    const bool groom = carries_groom_slot(r);
    const uint32_t noted = groom || r->op == KELVANE_OP_PACKETS ? (payload != 0 ? U / payload : 0)
                           : (r->flags & KELVANE_RF_IOC_NOTE) != 0 ? 1
                                                                   : 0;
    // Notes `count` packets from the one numbered `skip`, cut to what the request holds. Callers
    // can therefore pass the full `noted` for the rest of a split.
    auto note = [&](uint32_t skip, uint32_t offset, uint32_t count, int flush) {
        if (skip >= noted)
            return;
        if (count > noted - skip)
            count = noted - skip;
        if (groom)
            kelvane_ioc_note_groom_runs(ch, r, skip, count, offset, flush);
        else
            kelvane_ioc_note_request(ch, r, count, offset, r->header_word + skip, flush);
    };
    if (X >= (uint64_t)A + V + C + W) {
        fill(bh, r, A);
        give_ap(bh, r);
        // The address is given between the padding and the data, so it names the first data byte.
        append_part(bh, r, &cur, U, W, r->header_word, 1);
        note(0, r->addr_offset, noted, 1);
    } else if (X < (uint64_t)A + C + M || M == 0) {
        const uint8_t *rec = ioc_record(st);
        if (rec != nullptr && ld32(rec + 12) != 0 && X < (uint64_t)ld32(rec + 16) * ioc_packets_needed(rec))
            kelvane_ioc_abandon(ch);
        if (kelvane_eb_transition(ch, r, 0) != 0) {
            r->status = r->status != 0 ? r->status : -5;
            r->flags |= KELVANE_RF_FAILED;
            return;
        }
        // The new block starts behind its header, so the padding is worked out again.
        a = ap_of(bh);
        pads(a.offset, &A, &V);
        if ((uint64_t)A + W > (st->footer_offset > a.offset ? st->footer_offset - a.offset : 0)) {
            // Larger than an empty erase block: validation keeps such requests out.
            kvlx_print("<3>vlxerr %s: append of %u bytes does not fit an erase block.\n", bh->bus_name, (unsigned)W);
            r->status = -22;
            r->flags |= KELVANE_RF_FAILED;
            return;
        }
        fill(bh, r, A);
        give_ap(bh, r);
        append_part(bh, r, &cur, U, W, r->header_word, 1);
        note(0, r->addr_offset, noted, 1);
    } else {
        // Split at the footer offset: the IOC record (noting the first
        // part) goes first, whole packets up to the footer, the rest in the
        // next erase block.
        const uint32_t planned = a.offset + A + C;
        // What is left between the planned start and the footer, cut to whole packets. With the
        // footer at 100000, a planned start of 98520 and 520 bytes per packet, 1480 are left,
        // which is two packets or 1040 bytes.
        uint32_t G = F - planned;
        uint32_t packets = per != 0 ? G / per : 0;
        G = packets * per;
        const uint32_t host1 = r->op == KELVANE_OP_PACKETS ? packets * payload : G;
        // The first part is noted at its planned offset before it is written, as the record goes
        // ahead of it on flash. No flush is asked for here because the next line does it.
        note(0, planned, packets, 0);
        kelvane_ioc_flush(ch, r);
        const kelvane_eb_addr now = ap_of(bh);
        // The reserve was a worst case, so the record may end before the planned start. The gap is
        // filled to keep the offsets just noted true.
        fill(bh, r, planned > now.offset ? planned - now.offset : 0);
        give_ap(bh, r);
        if (G != 0)
            append_part(bh, r, &cur, host1, G, r->header_word, 0);
        if (kelvane_eb_transition(ch, r, 0) != 0) {
            r->status = r->status != 0 ? r->status : -5;
            r->flags |= KELVANE_RF_FAILED;
            return;
        }
        const kelvane_eb_addr second = ap_of(bh);
        // The header addresses go on where the first part ended.
        append_part(bh, r, &cur, U - host1, W - G, r->header_word + packets, 1);
        note(packets, second.offset, noted, 1);
    }
    // After an append `addr_*` says where the data starts, while `reported_*` and `end_*` say
    // where the append point stands now.
    const kelvane_eb_addr after = ap_of(bh);
    r->reported_offset = after.offset;
    r->reported_eb = after.eb;
    r->reported_gen = st->ap_gen;
    r->end_offset = after.offset;
    r->end_eb = after.eb;
    vortel_request_check_transfer(&cur);
}

// Swaps the append point with the one in the request: the request's position becomes current, the
// former one comes back in `addr_*`, and `reported_*` echoes the new one. No footer or index
// record is opened for the new position; kelvane_eb_transition does that for a block it starts.
void kelvane_pkt_set_append_point(vortel_channel *ch, kelvane_request *r)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_pkt_state *st = &bh->pkt;
    // Saved before the close, which may write an index record and a footer and so move the append
    // point.
    const kelvane_eb_addr old = ap_of(bh);
    const uint16_t old_gen = st->ap_gen;
    kelvane_eb_close(ch, r, 1);
    set_ap(bh, r->addr_offset, r->addr_eb);
    st->ap_gen = r->addr_gen;
    st->footer_offset = r->addr_eb != KELVANE_NO_EB ? kelvane_footer_offset(ch, r->addr_eb) : 0;
    const uint32_t ru = ch->geometry.ecc_chunk_size != 0 ? ch->geometry.ecc_chunk_size : 1;
    // An offset that is not on an ECC chunk is only logged; the position is still taken.
    if (r->addr_eb != KELVANE_NO_EB && r->addr_offset % ru != 0) {
        kelvane_page_addr pa{};
        kelvane_addr_to_page(ch, bh->append_pos, &pa);
        kvlx_print("<3>vlxerr non-aligned request: offset=%d page size=%d page offset %d chunk size=%d chunk "
                   "offset=%d\n",
                   (int)r->addr_offset, (int)kelvane_page_unit_count(ch, r->addr_eb, pa.page), (int)pa.offset, (int)ru,
                   (int)(r->addr_offset % ru));
    }
    r->reported_offset = r->addr_offset;
    r->reported_eb = r->addr_eb;
    r->reported_gen = r->addr_gen;
    r->addr_offset = old.offset;
    r->addr_eb = old.eb;
    r->addr_gen = old_gen;
}

// Moves on to a new block if the request names the current one. If the append point has left that
// block already, nothing is written and the request just learns the present position, so a late or
// repeated request skips no second block.
void kelvane_pkt_advance_append_point(vortel_channel *ch, kelvane_request *r)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (r->addr_eb == ap_of(bh).eb && r->addr_eb != KELVANE_NO_EB) {
        int rc = kelvane_eb_transition(ch, r, 1);
        if (rc != 0) {
            r->status = rc;
            r->flags |= KELVANE_RF_FAILED;
        }
    }
    give_ap(bh, r);
}

// Closes the named block if it is still the current one. The append point is then at the block's
// capacity, past the footer offset, so the next append finds no room and starts a new block.
void kelvane_pkt_close_append_point(vortel_channel *ch, kelvane_request *r)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (r->addr_eb == ap_of(bh).eb && r->addr_eb != KELVANE_NO_EB)
        kelvane_eb_close(ch, r, 0);
    give_ap(bh, r);
}

void kelvane_pkt_page_program(vortel_channel *ch, kelvane_request *r)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    // The accounting for the open flush record comes first, since this program writes elsewhere
    // than the append point.
    kelvane_flush_record_account(ch, r);
    // A local position is moved instead of `append_pos`, so a page program leaves the append point
    // alone.
    uint64_t pos = kelvane_eb_addr_pack(kelvane_eb_addr{r->addr_offset, r->addr_eb});
    const bool own = (r->flags & KELVANE_RF_PRIORITY_SET) == 0;
    vortel_dma_cursor cur;
    uint32_t n;
    bool rep;
    if (r->op == KELVANE_OP_ZEROS) {
        // Fills ask for a report only after ten or more unreported commands. Data programs without
        // a set priority always ask, and they alone record the stream number they wait for.
        rep = bh->pkt.since_report > 9;
        n = put_rule(bh, KELVANE_REG_PKT_CMD, MODE_FILL, r->size, rep ? CMD_REPORT : 0);
    } else {
        rep = own || bh->pkt.since_report > 9;
        n = put_rule(bh, KELVANE_REG_PKT_CMD, MODE_DATA, r->size, rep ? CMD_REPORT : 0);
    }
    count_pkt(bh, r, n, rep);
    if (own)
        r->stream_seq[KELVANE_STREAM_PKT_CMD][1] = bh->hw_issued[KELVANE_STREAM_PKT_CMD];
    if (r->op != KELVANE_OP_ZEROS) {
        vortel_dma_cursor_init(&cur, r, nullptr, 0);
        vortel_request_build_dma(&cur, r->size);
    }
    KVLX_ADD_FETCH(&bh->ch->bytes_written, (uint64_t)(r->size));
    kelvane_flush_record_advance(ch, &pos, r, r->size);
    KVLX_FETCH_OR(&ch->pkt_flags, 1u << VORTEL_PF_PAGE_PROGRAMMED);
    ch->partial_page = 0;
}

void kelvane_pkt_erase(vortel_channel *ch, kelvane_request *r)
{
    const uint16_t eb = r->addr_eb;
    // The block's wear and read counters are renewed as the erase is issued, not when it
    // completes. A block outside the table, or a channel without one, skips this and is erased all
    // the same.
    if (ch->eb_info != nullptr && eb < ch->geometry.num_erase_blocks) {
        kelvane_eb_info *info = &ch->eb_info[eb];
        KVLX_ADD_FETCH(&info->erase_count, 1u);
        info->write_time = (uint32_t)kvlx_get_seconds();
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
            info->read_errors[b] = 0;
            info->read_count[b] = 0;
        }
        info->data_end = 0;
    }
    kelvane_check_erase_resources(ch, r, eb);
    KVLX_ADD_FETCH(&ch->erases, 1ull);
}

// ---------------------------------------------------------------------------
// Reads.

void kelvane_pkt_read(vortel_channel *ch, kelvane_request *r)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_pkt_state *st = &bh->pkt;
    // Members behind the head write no commands; the head adds up their sizes and packets and
    // reads them as one span.
    if (r->contig_head != nullptr && r->contig_head != r)
        return; // the chain's head moves the whole chain
    uint32_t bytes = 0;
    uint64_t packets = 0;
    for (const kelvane_request *m = r; m != nullptr; m = m->contig_next) {
        bytes += m->size;
        packets += m->packet_count;
    }
    vortel_dma_cursor cur;
    vortel_dma_cursor_init(&cur, r, nullptr, 1);
    // Zeros are filled in by the depacketizer, so this path needs neither an address check nor the
    // discard carry.
    if (r->op == KELVANE_OP_ZEROS) {
        count_depkt(bh, r, put_rule(bh, KELVANE_REG_DEPKT_CMD, MODE_FILL, bytes, 0));
        r->stream_seq[KELVANE_STREAM_DEPKT_CMD][1] = bh->hw_issued[KELVANE_STREAM_DEPKT_CMD];
        vortel_request_build_dma(&cur, bytes);
        return;
    }
    const uint32_t RU = kelvane_read_unit(ch);
    const uint32_t payload = kelvane_packet_payload(r->packet_format);
    const bool headers = r->op == KELVANE_OP_PACKETS && bypass_ecc == 0;
    if (headers && payload != 0 && packets == 0)
        packets = bytes / payload;
    // On flash each packet has 8 more bytes than the host receives.
    const uint32_t media = headers ? bytes + 8 * (uint32_t)packets : bytes;
    // The read is widened to whole read units at both ends. With a unit of 512, 1000 bytes from
    // offset 1000 start at 512 with 488 to drop, make 1488, and are rounded up to 1536, so 48 are
    // dropped at the end.
    const uint32_t rem = r->addr_offset % RU;
    const uint32_t start = r->addr_offset - rem;
    const uint32_t len = media + rem;
    const uint32_t rounded = (len + RU - 1) / RU * RU;
    kelvane_page_addr pp{};
    kelvane_addr_to_physical_page(ch, kelvane_eb_addr_pack(kelvane_eb_addr{start, r->addr_eb}), &pp);
    // Asked with 0 before anything is written, so a refused read leaves no depacketizer command
    // behind and keeps the discard carry for the next read.
    if (kelvane_read_span_check(ch, r, pp, rounded, 0) != 0) {
        r->status = -22;
        r->flags |= KELVANE_RF_FAILED;
        return;
    }
    // Drops two things in one command: what a masked read before this one left in the stream, and
    // the bytes between the unit's start and the first one wanted.
    count_depkt(bh, r, put_rule(bh, KELVANE_REG_DEPKT_CMD, MODE_DISCARD, st->discard_carry + rem, 0));
    uint32_t host = bytes;
    // A check read covers the full span but passes at most one ECC unit to the host; the rest is
    // discarded.
    if (r->op == KELVANE_OP_CHECK_READ) {
        const uint32_t u = ch->geometry.ecc_align_unit != 0 ? ch->geometry.ecc_align_unit : 8;
        host = u < media ? u : media;
        count_depkt(bh, r, put_rule(bh, KELVANE_REG_DEPKT_CMD, MODE_DATA, host, 0));
        count_depkt(bh, r, put_rule(bh, KELVANE_REG_DEPKT_CMD, MODE_DISCARD, media - host, 0));
    } else if (headers && payload != 0) {
        const uint8_t kind = r->header_kind != 0 ? r->header_kind : st->default_kind;
        // The expected headers run on from the head's address through the whole chain, so members
        // must hold consecutive addresses.
        count_depkt(bh, r, put_packet_runs(bh, true, packets, payload, kind, r->header_word, 0));
    } else {
        count_depkt(bh, r, put_rule(bh, KELVANE_REG_DEPKT_CMD, MODE_DATA, media, 0));
    }
    // The rest of the last read unit is discarded by this read, not carried
    // into the next one: the card reports an uncorrectable last chunk only
    // once all of its bytes have passed, and that report must reach the
    // read while it is still out, not a read after it.
    count_depkt(bh, r, put_rule(bh, KELVANE_REG_DEPKT_CMD, MODE_DISCARD, rounded - len, 0));
    st->discard_carry = 0;
    kelvane_read_span_check(ch, r, pp, rounded, 1);
    KVLX_ADD_FETCH(&ch->bytes_read, (uint64_t)(bytes));
    r->stream_seq[KELVANE_STREAM_DEPKT_CMD][1] = bh->hw_issued[KELVANE_STREAM_DEPKT_CMD];
    if (r->contig_next == nullptr) {
        vortel_request_build_dma(&cur, host);
        return;
    }
    // A chain: each member's bytes go to its own buffer, in chain order.
    for (kelvane_request *m = r; m != nullptr; m = m->contig_next) {
        vortel_dma_cursor mc;
        vortel_dma_cursor_init(&mc, m, nullptr, 1);
        vortel_request_build_dma(&mc, m->size);
    }
}

void kelvane_pkt_masked_read(vortel_channel *ch, kelvane_request *r)
{
    // Reads one span and keeps just the packets whose mask bit is set, by switching between data
    // and discard commands. As in kelvane_pkt_read, the layout and the span are checked before any
    // command is written.
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_pkt_state *st = &bh->pkt;
    kelvane_masked_layout l;
    if (!kelvane_masked_read_layout(ch, r, &l)) {
        r->status = -22;
        r->flags |= KELVANE_RF_FAILED;
        return;
    }
    kelvane_page_addr pp{};
    kelvane_addr_to_physical_page(ch, kelvane_eb_addr_pack(kelvane_eb_addr{r->addr_offset + l.start, r->addr_eb}),
                                  &pp);
    if (kelvane_read_span_check(ch, r, pp, l.end - l.start, 0) != 0) {
        r->status = -22;
        r->flags |= KELVANE_RF_FAILED;
        return;
    }
    count_depkt(bh, r, put_rule(bh, KELVANE_REG_DEPKT_CMD, MODE_DISCARD, st->discard_carry, 0));
    // Runs of equal mask bits over the bytes read; the part of a packet
    // before the read's start is not read.
    uint32_t pos = l.start;
    // Each round takes the longest run of equal bits. With packets of 512 from offset 0 and the
    // mask 1, 1, 0, 1, the commands are data 1024, discard 512 and data 512. `j` is at least one
    // past the current packet, so the position always advances.
    while (pos < l.data_end) {
        const uint32_t i = pos / l.packet;
        const bool want = kelvane_mask_bit(r->packet_mask, i);
        uint32_t j = i + 1;
        while (j < l.packets && (uint32_t)kelvane_mask_bit(r->packet_mask, j) == (uint32_t)want && j * l.packet < l.data_end)
            j++;
        uint32_t end = j * l.packet < l.data_end ? j * l.packet : l.data_end;
        count_depkt(bh, r, put_rule(bh, KELVANE_REG_DEPKT_CMD, want ? MODE_DATA : MODE_DISCARD, end - pos, 0));
        pos = end;
    }
    // The bytes behind the last wanted data stay in the stream, and the next read must discard
    // them first. Any new handler that takes bytes from the depacketizer has to honour this count
    // too.
    st->discard_carry = l.end - l.data_end;
    kelvane_read_span_check(ch, r, pp, l.end - l.start, 1);
    KVLX_ADD_FETCH(&ch->bytes_read, (uint64_t)(l.host_bytes));
    r->stream_seq[KELVANE_STREAM_DEPKT_CMD][1] = bh->hw_issued[KELVANE_STREAM_DEPKT_CMD];
    if (l.host_bytes == 0) {
        // Nothing reaches the host, so no read descriptor reports it: the
        // request completes now (the card keeps the stream in order).
        kelvane_bh_set(bh, VORTEL_CF_COMPLETION_PENDING);
        return;
    }
    vortel_dma_cursor cur;
    vortel_dma_cursor_init(&cur, r, nullptr, 1);
    vortel_request_build_dma(&cur, l.host_bytes);
}

// Indexed by request type, so each handler must stand at its type's number. A new type needs its
// entry at the same place here, since a slot left out would be a null call in kelvane_packetize.
const kelvane_packetizer_fn kelvane_packetizer_ops[KELVANE_REQ_TYPE_COUNT] = {
    kelvane_pkt_erase,
    kelvane_pkt_append,
    kelvane_pkt_read,
    kelvane_pkt_set_append_point,
    kelvane_pkt_barrier,
    kelvane_pkt_noop,
    kelvane_pkt_page_program,
    kelvane_pkt_advance_append_point,
    kelvane_pkt_close_append_point,
    kelvane_pkt_masked_read,
};

