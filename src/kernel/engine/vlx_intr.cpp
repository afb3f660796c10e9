// Interrupts and the event ring.
#include "engine/vlx_intr.h"

#include "engine/kelvane_addr.h"
#include "engine/kelvane_media_ops.h"
#include "engine/kelvane_regs.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_complete.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_hwio.h"
#include "engine/vlx_flush.h"
#include "engine/vlx_read_walk.h"
#include "engine/vlx_worker.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "engine/kelvane_dump.h"

namespace {

// Masking by size minus one wraps an index correctly only while KELVANE_EVT_RING_WORDS is a power
// of two.
constexpr uint32_t RING_MASK = KELVANE_EVT_RING_WORDS - 1;
// Once a pass has more consumed words than this unacknowledged, it acknowledges them at once
// instead of saving them all for its end.
constexpr uint32_t ACK_LIMIT = 0x1FFFF;
// One counter for all channels: the out-of-sequence message is printed only by the add that
// returns 1, so a stream of mismatches does not flood the log.
kvlx_atomic_t rber_sequence_logged;

// The index may run past the end of the ring, as consumer + n does in kelvane_event_record_read;
// it is wrapped here. The acquire load keeps reads made after this word from moving ahead of it.
uint32_t ring_word(kelvane_backhalf *bh, uint32_t index)
{
    return KVLX_LOAD_ACQUIRE(&bh->evt_ring[index & RING_MASK]);
}

// Called with intr_lock held, which guards the count. A pass that consumes something sets it back
// to 0, so the kick register is written at the 1000th, 2000th and so on of an unbroken run of
// empty passes.
void count_empty(kelvane_backhalf *bh)
{
    if (++bh->empty_intrs % 1000 == 0)
        kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_INTR_EMPTY_KICK, 1);
}

// Resets consumed entries more than KELVANE_EVT_KEEP behind the consumer.
void clear_behind(kelvane_backhalf *bh)
{
    // Consumed slots must read KELVANE_INTR_IDLE again before the consumer comes round, because
    // that value is what ends a pass and what tells a record still being written from stale words.
    uint32_t upto = (bh->evt_consumer - KELVANE_EVT_KEEP) & RING_MASK;
    // For a consumer below KELVANE_EVT_KEEP the subtraction wraps to near the end of the ring.
    // With the consumer at 10 and evt_cleared at 0, going on would reset almost the whole ring,
    // entries not yet read included. If evt_cleared is above the consumer, the tail of the
    // previous lap still has to be reset, so the function goes on.
    if (bh->evt_consumer < KELVANE_EVT_KEEP && bh->evt_cleared <= bh->evt_consumer)
        return; // nothing is 64 behind since the last wrap
    // The limit has wrapped but evt_cleared has not: the end of the ring is reset first, then
    // clearing restarts at 0 and runs up to the limit.
    if (upto < bh->evt_cleared) {
        while (bh->evt_cleared < KELVANE_EVT_RING_WORDS)
            KVLX_STORE_RELAXED(&bh->evt_ring[bh->evt_cleared++], KELVANE_INTR_IDLE);
        bh->evt_cleared = 0;
    }
    while (bh->evt_cleared < upto)
        KVLX_STORE_RELAXED(&bh->evt_ring[bh->evt_cleared++], KELVANE_INTR_IDLE);
}

void fail_loud(vortel_channel *ch) { kelvane_channel_fail(ch, 1); }

// Rounds up to a multiple of 4: 25 becomes 28, and 28 stays 28.
uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// The command failure record of a bank: one status byte per chip.
void command_failure(vortel_channel *ch, kelvane_backhalf *bh, uint32_t word, uint32_t bank)
{
    // The record is one command word, then one status line per plane, each padded to whole words.
    // With 25 pads a line is 28 bytes and the record 60; the second plane's statuses start at byte
    // 32.
    const uint32_t pads = ch->geometry.total_pads;
    const uint32_t planes = ch->geometry.planes > 1 ? 2 : 1;
    const uint32_t line = round4(pads);
    // The record holds two lines whatever the planes.
    const uint32_t bytes = line * 2 + 4;
    uint32_t rec[(KELVANE_MAX_PADS * KELVANE_MAX_PLANES + 4) / 4 + 1] = {};
    // The size is tested first, so an oversized record is not copied over the stack. A failed read
    // leaves the consumer in front of the record, whose words cannot be told from events, so the
    // channel is failed.
    if (bytes > sizeof(rec) || kelvane_event_record_read(ch, rec, bytes) != 0) {
        kvlx_print("<3>vlxerr %s: Failed to read command failure record size = %d  cr=0x%08x\n", bh->bus_name,
                   (int)bytes, word);
        fail_loud(ch);
        return;
    }
    uint32_t bitmap[KELVANE_FAIL_BITMAP_WORDS] = {};
    bool any = false;
    const uint8_t *status = reinterpret_cast<const uint8_t *>(rec) + 4;
    for (uint32_t p = 0; p < planes; p++)
        for (uint32_t pad = 0; pad < pads; pad++) {
            uint8_t s = status[p * line + pad];
            // Just these two exact values pass; any other status, 0 included, marks the chip as
            // failed.
            if (s == 0xC0 || s == 0xE0)
                continue;
            // Chips are numbered by bank, then plane, then pad. With 2 planes and 25 pads, bank 2,
            // plane 1, pad 3 is 100 + 25 + 3 = 128, which is bit 0 of bitmap word 4.
            uint32_t chip = bank * planes * pads + p * pads + pad;
            if (chip / 32 < KELVANE_FAIL_BITMAP_WORDS) {
                bitmap[chip / 32] |= 1u << (chip % 32);
                any = true;
            }
        }
    if (!any)
        return;
    // During a bank probe failures are expected results: they are gathered in fail_bitmap for
    // whoever runs the probe, and neither a request nor the channel is failed.
    if (kelvane_bh_test(bh, VORTEL_CF_BANK_PROBE)) {
        for (uint32_t i = 0; i < KELVANE_FAIL_BITMAP_WORDS; i++)
            bh->fail_bitmap[i] |= bitmap[i];
        return;
    }
    const uint32_t command = rec[0] & 0xFFFFFF;
    // The order matters: the orphan handler is tried only when the first returns 0, and a non-zero
    // result from either ends the handling. The channel is failed only if both return 0 and bit 30
    // of the event word is clear.
    if (kelvane_error_record_apply(ch, bank, command, rec) != 0 ||
        kelvane_error_record_orphan(ch, bank, command, rec) != 0)
        return;
    if ((word & (1u << 30)) == 0)
        kelvane_channel_fail_quiet(ch);
}

void depacketizer_failure(vortel_channel *ch, kelvane_backhalf *bh, uint32_t word)
{
    uint32_t rec[4];
    if (kelvane_event_record_read(ch, rec, sizeof(rec)) != 0) {
        kvlx_print("<3>vlxerr %s Failed to read depacketizer failure record of %ld bytes cr=0x%08x\nKilling channel\n",
                   bh->bus_name, 16l, word);
        fail_loud(ch);
        return;
    }
    // The tag is the upper 16 bits of the event word. A non-zero result from
    // kelvane_magic_mismatch settles the event; otherwise the registers are dumped before the
    // channel is failed, so the dump precedes the failure handling.
    uint32_t tag = word >> 16;
    if (kelvane_magic_mismatch(ch, tag, rec) != 0)
        return;
    kvlx_print("<3>vlxerr %s: magic mismatch tag %u slipped by us -  magic expected: %x:%x received: %x:%x cycle: %u\n",
               bh->bus_name, tag, rec[3], rec[2], rec[1], rec[0], (word >> 8) & 0xFF);
    kelvane_dump_registers(ch, 1, nullptr, 1);
    kelvane_channel_fail_quiet(ch);
}

void ecc_validated(vortel_channel *ch, kelvane_backhalf *bh, uint32_t word)
{
    // Tags are 24 bits and should rise by one, with 0 after 0xFFFFFF. After tag 7, tag 8 passes,
    // while tag 10 sets its request to -1027 unless the status is already -1024 or -1025.
    uint32_t tag = word >> 8;
    kelvane_request *r = kelvane_find_chunk_request(ch, tag);
    if (r == nullptr) {
        kvlx_print("<3>vlxerr %s: request not found for ECC validator interrupt tag %u.\n", bh->bus_name, tag);
    } else if (r->status != -1024 && r->status != -1025 && tag != ((bh->last_valid_tag + 1) & 0xFFFFFF)) {
        kvlx_print("<3>vlxerr %s: ECC chunk %u failed validation.\n", bh->bus_name, tag);
        r->status = -1027;
    }
    // Stored even after a gap or a missing request, so that one gap is reported once and not again
    // for each tag that follows.
    bh->last_valid_tag = tag;
}

void unknown_event(vortel_channel *ch, kelvane_backhalf *bh, uint32_t word)
{
    // Read before the channel is failed, so the printed fields describe the card as it was when
    // the event was met.
    uint32_t st = kelvane_ctrl_read(bh, KELVANE_REG_PKT_INTR_STATUS);
    kvlx_print("<3>vlxerr %s: unknown interrupt: val[0]: %8.8x\n", bh->bus_name, word);
    kelvane_channel_fail_quiet(ch);
    kvlx_print("<3>vlxerr %s: intr_status: pending: %d ovr: %d undr: %d full: %d empty: %d bytes: %d\n",
               bh->bus_name, (int)(st & 1), (int)((st >> 1) & 0xF), (int)((st >> 5) & 0xF), (int)((st >> 9) & 1),
               (int)((st >> 10) & 1), (int)(st >> 16));
}

// One event; returns true when it was a completion.
bool dispatch(vortel_channel *ch, kelvane_backhalf *bh, uint32_t word)
{
    const uint32_t code = word & 0xFF;
    // The whole word is compared, not just the code: a word with low byte 0x0F and higher bits set
    // matches nothing below and ends as an unknown event.
    if (word == 0x0000000Fu) {
        // One word precedes the check bytes, so the checkbytes buffer must hold checkbytes_bytes +
        // 4. A missing buffer is treated like a failed read, since the record could not be stepped
        // over.
        uint32_t bytes = ch->nand.checkbytes_bytes + 4;
        if (bh->checkbytes == nullptr || kelvane_event_record_read(ch, bh->checkbytes, bytes) != 0) {
            kvlx_print("<3>vlxerr %s: Failed to read ECC checkbytes record of %d bytes cr=0x%08x\n", bh->bus_name,
                       (int)bytes, 0xFu);
            fail_loud(ch);
        } else {
            kelvane_ecc_event(ch);
        }
        return false;
    }
    if (code >= 0x10 && code < 0x10 + bh->banks) {
        command_failure(ch, bh, word, code - 0x10);
        return false;
    }
    // This test runs before the switch, so KELVANE_MAX_BANKS must not exceed 12: a 13th bank would
    // take code 0x2C away from the depacketizer failure.
    if (code >= 0x20 && code < 0x20 + KELVANE_MAX_BANKS) {
        // Counts of one stream can arrive out of order; an older one that
        // comes late must not take back what a newer one completed.
        uint32_t *done = &bh->hw_done[KELVANE_STREAM_BANK0 + (code - 0x20)];
        const uint32_t count = word >> 8;
        // A late count leaves the stored one alone but still returns true, so the worker is woken
        // all the same.
        if (!kelvane_seq24_later(count, *done))
            return true;
        // The worker reaps by these counts on its own processor: each is
        // published with release, after what the completion brought.
        KVLX_STORE_RELEASE(done, count);
        // Flush records whose program this count covers are done.
        kelvane_flush_records_complete(ch, code - 0x20, count);
        return true;
    }
    switch (code) {
    case 0x2C:
        depacketizer_failure(ch, bh, word);
        return false;
    case 0x2D:
        // The count is the 23 bits from bit 8 up: 0x0000052D carries 5. With bit 31 set, or for an
        // older count, nothing is stored, yet the worker is still woken.
        if ((word & 0x80000000u) == 0 && kelvane_seq23_later((word >> 8) & 0x7FFFFF, bh->hw_done[KELVANE_STREAM_PKT_CMD]))
            KVLX_STORE_RELEASE(&bh->hw_done[KELVANE_STREAM_PKT_CMD], (word >> 8) & 0x7FFFFF);
        return true;
    case 0x30: {
        uint32_t n = kelvane_rber_record_entries(ch->geometry.pads_in_use);
        // Room for the sequence word and 33 entries. Zeroing matters: kelvane_bitflip_intr_fast
        // reads 16 entries whatever the record's length, and those beyond a short record must
        // count as no bitflips.
        uint32_t rec[34] = {};
        uint32_t bytes = 4 * n + 4;
        if (bytes > sizeof(rec) || kelvane_event_record_read(ch, rec, bytes) != 0) {
            kvlx_print("<3>vlxerr %s: Failed to read bitflip count record of %d bytes cr=0x%08x\n", bh->bus_name,
                       (int)bytes, word);
            fail_loud(ch);
            return false;
        }
        // The counts go into the request before the stream's count is published. In the other
        // order the worker could find the read complete while its bitflip counts were still
        // missing.
        kelvane_bitflip_intr_fast(ch, rec);
        bh->rber_last_seq = rec[0];
        KVLX_STORE_RELEASE(&bh->hw_done[KELVANE_STREAM_READ_REPORT], rec[0]);
        return true;
    }
    case 0x31:
        ecc_validated(ch, bh, word);
        return false;
    case 0x5B:
        KVLX_STORE_RELEASE(&bh->hw_done[KELVANE_STREAM_DMA_READ], word >> 8);
        return true;
    case 0x5C:
        kelvane_adapter_event(ch, word);
        return false;
    case 0x5D:
        kvlx_print("<3>vlxerr %s: Read Path Parity Error Detected-  interrupt: val[0]: %8.8x\n", bh->bus_name, word);
        fail_loud(ch);
        return false;
    case 0x5E:
        if (kelvane_media()->sysmon_alert)
            kelvane_media()->sysmon_alert(ch, word);
        return false;
    case 0x5F:
    case 0x60:
    case 0x61:
    case 0x63:
    case 0x64:
        // Only the adapter's first pipeline receives these.
        if (!bh->primary)
            kvlx_print("<3>vlxerr %s: Unexpected interrupt on pipeline: %08x\n", bh->bus_name, word);
        // Another pipeline logs the message but still handles the event. Code 0x62 below differs:
        // there it is logged and dropped.
        kelvane_adapter_event(ch, word);
        return false;
    case 0x62:
        if (bh->primary) {
            if (kelvane_media()->power_alert_latch)
                kelvane_media()->power_alert_latch(ch);
        }
        else
            kvlx_print("<3>vlxerr %s: Unexpected interrupt on pipeline: %08x\n", bh->bus_name, word);
        return false;
    // Consumed without effect; without this case it would reach the default and fail the channel.
    case 0x67:
        return false;
    default:
        unknown_event(ch, bh, word);
        return false;
    }
}

void upset_line(kelvane_backhalf *bh, const char *name, uint32_t word)
{
    kvlx_print("<3>vlxerr %s: %s - interrupt: val[0]: %8.8x\n", bh->bus_name, name, word);
}

} // namespace

uint32_t kelvane_rber_record_entries(uint32_t n)
{
    // Dispatch sizes its read by this: 3 pads give 9 entries, so 40 bytes with the sequence word.
    // If the result did not match what the card writes, the terminator would be looked for in the
    // wrong slot and the read would return -5 or time out.
    if (n == 0)
        return 0;
    if (n <= 2)
        return 8;
    if (n <= 4)
        return 9;
    if (n == 5)
        return 10;
    if (n == 6)
        return 12;
    if (n <= 13)
        return 14;
    return n;
}

int kelvane_event_record_read(vortel_channel *ch, void *dst, uint32_t bytes)
{
    // The consumer must already be past the event word, as drain_events leaves it before dispatch,
    // and the caller must own the ring, because the consumer is moved here without a lock.
    kelvane_backhalf *bh = kelvane_bh(ch);
    const uint32_t w = bytes / 4;
    const uint64_t end = vortel_get_lbolt() + vortel_HZ;
    for (;;) {
        // The slot after the payload is looked at first, and the payload is copied only once the
        // terminator is there. An idle slot means the record is not complete yet.
        uint32_t t = ring_word(bh, bh->evt_consumer + w);
        if (t == KELVANE_EVT_TERMINATOR) {
            uint32_t *out = static_cast<uint32_t *>(dst);
            for (uint32_t i = 0; i < w; i++)
                out[i] = ring_word(bh, bh->evt_consumer + i);
            // Moves past the payload and its terminator, 5 words for a 16-byte record. On failure
            // the consumer stays where it was.
            KVLX_STORE_RELAXED(&bh->evt_consumer, (bh->evt_consumer + w + 1) & RING_MASK);
            return 0;
        }
        if (t != KELVANE_INTR_IDLE)
            return -5;
        if (vortel_get_lbolt() >= end)
            return -11;
        kvlx_udelay(100);
    }
}

void kelvane_bitflip_intr_fast(vortel_channel *ch, const uint32_t *record)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    // Reports that matched no request are subtracted, so the numbers line up with requests again.
    // Say 5 is expected and report 5 finds no request: rber_skipped becomes 1 and 5 stays
    // expected, and report 6 then counts as 5.
    uint32_t seq = (record[0] - bh->rber_skipped) & 0xFFFFFF;
    uint32_t expected = bh->rber_expected & 0xFFFFFF;
    if (seq != expected) {
        if (kvlx_atomic_add(1, &rber_sequence_logged) == 1)
            kvlx_print("<6>vlxinf %s: %s: RBER report out of sequence: expected %u, got %u.\n", bh->bus_name,
                       "kelvane_bitflip_intr_fast", expected, seq);
    }
    bh->rber_expected++;
    // Looked up by the expected count plus one, not by the number received; a mismatch is logged
    // and does not change which request is charged.
    kelvane_request *r = kelvane_find_request_by_tag(ch, expected + 1);
    if (r == nullptr) {
        bh->rber_skipped++;
        bh->rber_expected--;
        return;
    }
    // The lanes are the pads of the read's raw bytes from the first one the
    // card read: the request's physical page (page slot and raw offset), not
    // its erase-block data offset.
    const uint32_t ru = kelvane_read_unit(ch);
    // Rounds down to the start of the read unit: with a unit of 4096, offset 5000 becomes 4096. A
    // unit of 0 is excluded because the remainder would divide by zero.
    const uint32_t start = ru != 0 ? r->addr_offset - r->addr_offset % ru : r->addr_offset;
    kelvane_page_addr pa{};
    kelvane_addr_to_physical_page(ch, kelvane_eb_addr_pack(kelvane_eb_addr{start, r->addr_eb}), &pa);
    const uint32_t bank = pa.page % bh->banks;
    const uint32_t lanes = kelvane_bank_chip_mask(ch, pa.eb, bank);
    const uint32_t k = (uint32_t)__builtin_popcount(lanes);
    uint16_t pairs[32][2];
    const uint16_t *src = reinterpret_cast<const uint16_t *>(record + 1);
    // Reads 16 pairs, so the record must span at least 17 words with the sequence word. The upper
    // half of the array is just zeroed.
    for (uint32_t i = 0; i < 32; i++) {
        pairs[i][0] = i < 16 ? src[2 * i] : 0;
        pairs[i][1] = i < 16 ? src[2 * i + 1] : 0;
    }
    // With 1 to 7 lanes the record repeats them at a stride of k, and the repeats are summed into
    // the first k pairs. For k = 3, lane 0 becomes entries 0 + 3 + 6. From 8 lanes on, entries are
    // used as they are.
    static const uint32_t reps[8] = {0, 8, 4, 3, 2, 2, 2, 2};
    if (k >= 1 && k <= 7)
        for (uint32_t i = 0; i < k; i++)
            for (uint32_t j = 1; j < reps[k] && i + j * k < 16; j++) {
                pairs[i][0] = (uint16_t)(pairs[i][0] + pairs[i + j * k][0]);
                pairs[i][1] = (uint16_t)(pairs[i][1] + pairs[i + j * k][1]);
            }
    kelvane_read_result *counts = r->read_result;
    // The sequence was advanced above, so a request that keeps no counts does not put later
    // reports out of step.
    if (counts == nullptr)
        return;
    const uint32_t subst = (r->flags & KELVANE_RF_PADS_SUBSTITUTED) ? (uint32_t)r->subst_pad[bank] : 0xFFFFFFFFu;
    for (uint32_t i = 0; i < ch->geometry.pads_in_use && i < 16; i++) {
        uint32_t column = 0;
        uint32_t chip = kelvane_addr_raw_byte_chip(ch, kelvane_page_addr_pack(pa), i, subst, &column);
        if (chip >= KELVANE_ERROR_COUNT_CHIPS)
            continue;
        counts->total[chip] += (uint32_t)pairs[i][0] + pairs[i][1];
        counts->first[chip] += pairs[i][0];
        // Totals accumulate, so the maximum is tested after each addition. max_first holds the
        // largest total, not a first-half count, and on a tie the earlier chip stays.
        if (counts->total[chip] > counts->max_first) {
            counts->max_first = counts->total[chip];
            counts->max_chip = chip;
        }
    }
}

void kelvane_adapter_event(vortel_channel *ch, uint32_t word)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    switch (word & 0xFF) {
    case 0x5C:
        kvlx_print("<3>vlxerr %s: Write Path Parity Error Detected-  interrupt: val[0]: %8.8x\n", bh->bus_name, word);
        kelvane_powercut_detect_off(ch);
        fail_loud(ch);
        break;
    case 0x5F: {
        kelvane_ctrl_reg_set_bits(ch, KELVANE_CTRL_DCM_LOST);
        uint32_t st = kelvane_ctrl_read(bh, KELVANE_REG_NAND_BUS_STATUS0);
        kvlx_print("<3>vlxerr %s: Nand DCM lost lock....DCM Lock = %d\n", bh->bus_name, (int)(st >> 31));
        // This may sleep, so it must not run under a spin lock: drain_events releases intr_lock
        // before dispatch, and in_intr alone keeps other passes off the ring.
        kvlx_msleep(10);
        kelvane_powercut_detect_off(ch);
        fail_loud(ch);
        break;
    }
    case 0x60:
        kelvane_dump_registers(ch, 1, "Poison Pkt detected from host...channel shutdown", 1);
        kvlx_msleep(10);
        kelvane_powercut_detect_off(ch);
        fail_loud(ch);
        break;
    case 0x61:
        kvlx_print("<3>vlxerr %s: Lost PCIE BAR mapping...channel shutdown\n", bh->bus_name);
        kvlx_msleep(10);
        kelvane_powercut_detect_off(ch);
        fail_loud(ch);
        break;
    case 0x63:
        // The top 12 bits decide: 0x00100063 is an upset that is counted and acknowledged, while
        // 0x00000063 is a parity error that fails the channel.
        if (word & 0xFFF00000u) {
            KVLX_ADD_FETCH(&bh->upsets_single, 1ull);
            kelvane_hw_write(bh, bh->pkt_block, KELVANE_REG_SEU_ACK, 1);
            upset_line(bh, "Single Bit Event Upset Error Detected", word);
        } else {
            kelvane_powercut_detect_off(ch);
            fail_loud(ch);
            upset_line(bh, "Write Path Page Buffer Parity Error Detected", word);
        }
        break;
    // While a holdoff deadline is pending, further events of this code are dropped here, neither
    // counted nor acknowledged.
    case 0x64: {
        // The upset counts are taken (and zeroed) by the status reader on
        // another processor: counted with atomic adds.
        if (bh->upset_deadline != 0)
            break;
        const char *name;
        bool holdoff = false;
        // Tested first, so a word with both bits 9 and 10 set counts as multi-bit. This branch
        // sets the holdoff without a deadline, so it starts no timed release.
        if (word & (1u << 10)) {
            kelvane_ctrl_reg_set_bits(ch, KELVANE_CTRL_UPSET_HOLDOFF);
            KVLX_ADD_FETCH(&bh->upsets_multi, 1ull);
            name = "Multi Bit Event Upset Error Detected";
        } else if (word & (1u << 9)) {
            KVLX_ADD_FETCH(&bh->upsets_fatal, 1ull);
            name = "SEU Fatal Error Detected";
            holdoff = true;
        } else {
            KVLX_ADD_FETCH(&bh->upsets_single, 1ull);
            name = "Single Bit Event Upset Error Detected";
            holdoff = true;
        }
        // The holdoff lasts at least 10 seconds. No timer ends it: the first drain_events pass at
        // or after the deadline clears the bits, and a deadline of 0 means none is pending.
        if (holdoff && ch->nand.upset_holdoff) {
            kelvane_ctrl_reg_set_bits(ch, KELVANE_CTRL_UPSET_HOLDOFF);
            KVLX_STORE_RELAXED(&bh->upset_deadline, vortel_get_lbolt() + 10 * vortel_HZ);
        }
        upset_line(bh, name, word);
        kelvane_hw_write(bh, bh->pkt_block, KELVANE_REG_SEU_ACK, 1);
        break;
    }
    default:
        break;
    }
}

namespace {

// One pass over the event ring. A pass already running elsewhere (the
// line's interrupt thread, the worker) owns the ring: without `wait` this
// one leaves it to that pass; with `wait` it waits for that pass to end and
// then makes its own, so that what the card posted before the call has been
// consumed by the time it returns.
int drain_events(vortel_channel *ch, bool wait)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (bh == nullptr || bh->evt_ring == nullptr)
        return 0;
    vortel_spin_lock_irqsave(&bh->intr_lock);
    // The lock is dropped while yielding because the running pass needs it to clear in_intr;
    // waiting with it held would never end.
    while (bh->in_intr && wait) {
        vortel_spin_unlock_irqrestore(&bh->intr_lock);
        vortel_schedule_yield();
        vortel_spin_lock_irqsave(&bh->intr_lock);
    }
    if (bh->in_intr) {
        count_empty(bh);
        vortel_spin_unlock_irqrestore(&bh->intr_lock);
        return 1;
    }
    // Set under the lock together with in_intr; the acknowledgement at the end of the pass
    // releases it.
    kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_EVT_HOLD, 1);
    bh->in_intr = 1;
    vortel_spin_unlock_irqrestore(&bh->intr_lock);

    if (bh->upset_deadline != 0 && vortel_get_lbolt() >= bh->upset_deadline) {
        KVLX_STORE_RELAXED(&bh->upset_deadline, (uint64_t)0);
        kelvane_ctrl_reg_clear_bits(ch, KELVANE_CTRL_UPSET_HOLDOFF);
    }

    // running counts the words since the last acknowledgement, consumed those of the whole pass.
    uint32_t running = 0;
    uint64_t consumed = 0;
    bool completion = false;
    for (;;) {
        clear_behind(bh);
        uint32_t word = ring_word(bh, bh->evt_consumer);
        if (word == KELVANE_INTR_IDLE)
            break;
        uint32_t before = bh->evt_consumer;
        KVLX_STORE_RELAXED(&bh->evt_consumer, (bh->evt_consumer + 1) & RING_MASK);
        if (dispatch(ch, bh, word))
            completion = true;
        // Taken from the consumer's movement because dispatch may also consume a record: a
        // depacketizer failure uses 1 + 4 + 1 = 6 words. The mask keeps the difference right
        // across the wrap.
        uint32_t used = (bh->evt_consumer - before) & RING_MASK;
        consumed += used;
        running += used;
        if (running > ACK_LIMIT) {
            kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_EVT_ACK, running | KELVANE_EVT_ACK_HOLD);
            running = 0;
        }
    }
    // The worker is woken once per pass, however many completions it held, and the flag is set
    // first so that the woken worker finds it.
    if (completion) {
        kelvane_bh_set(bh, VORTEL_CF_COMPLETION_PENDING);
        kelvane_worker_wake(ch);
    }
    // Clearing in_intr and acknowledging under one lock keeps a new pass from writing its hold in
    // between, where this acknowledgement would undo it. It is written even when nothing was
    // consumed, since the hold must still be released.
    vortel_spin_lock_irqsave(&bh->intr_lock);
    bh->in_intr = 0;
    kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_EVT_ACK,
                     running | (kelvane_bh_test(bh, VORTEL_CF_INTR_HOLDOFF) ? 0 : KELVANE_EVT_ACK_HOLD));
    if (consumed == 0)
        count_empty(bh);
    else
        bh->empty_intrs = 0;
    vortel_spin_unlock_irqrestore(&bh->intr_lock);
    return consumed != 0 ? 1 : 0;
}

} // namespace

int kelvane_error_interrupt(vortel_channel *ch)
{
    return drain_events(ch, false);
}

int kelvane_error_interrupt_poll(vortel_channel *ch)
{
    return drain_events(ch, true);
}

int kelvane_intr_fast_pipeline(int irq, vortel_channel *ch)
{
    (void)irq;
    return kelvane_error_interrupt(ch);
}

uint32_t kelvane_intr_status(vortel_channel *ch)
{
    // Only a look: nothing is consumed and no lock is taken, so a pass elsewhere may take the
    // event before the caller acts on it.
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (bh == nullptr || bh->evt_ring == nullptr)
        return KELVANE_INTR_IDLE;
    return ring_word(bh, KVLX_LOAD_RELAXED(&bh->evt_consumer));
}

void kelvane_intr_disable(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    // The flag makes the closing acknowledgement of later passes leave out KELVANE_EVT_ACK_HOLD
    // too. The lock keeps a finishing pass from testing the flag before it is set and writing the
    // register after.
    vortel_spin_lock_irqsave(&bh->intr_lock);
    kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_EVT_ACK, 0);
    kelvane_bh_set(bh, VORTEL_CF_INTR_HOLDOFF);
    vortel_spin_unlock_irqrestore(&bh->intr_lock);
}

void kelvane_intr_hold(vortel_channel *ch)
{
    // Lasts until the next acknowledgement, so whoever takes the hold must see that a drain pass
    // or a release follows. kelvane_issue_pass takes it just before the doorbell.
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_EVT_HOLD, 1);
}

void kelvane_reset_completion_index(vortel_channel *ch)
{
    // Only the hold register is written; evt_consumer and evt_cleared keep their values, so
    // draining resumes at the same slot.
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_EVT_HOLD, 0);
}

uint32_t kelvane_intr_pending(vortel_channel *ch)
{
    // Non-zero when either of the two low status bits is set; the other bits are masked off.
    return kelvane_ctrl_read(kelvane_bh(ch), KELVANE_REG_INTR_STATUS) & 3;
}

void kelvane_intr_status_clear(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    for (int i = 0; i < 3; i++)
        kelvane_hw_write(bh, bh->pkt_block, KELVANE_REG_INTR_STATUS, 0);
}
