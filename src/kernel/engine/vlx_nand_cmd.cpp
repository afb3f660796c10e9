// NAND command emitters.
#include "engine/vlx_nand_cmd.h"

#include "engine/kelvane_media_ops.h"
#include "engine/kelvane_regs.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_channel_client_ops.h"
#include "engine/vlx_streams.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"

namespace {

// Turns reads, erases and page programs into NAND command sequences on the channel's command ring.
// A sequence is built in order: transfer lengths and address bytes, pad select masks, then the
// command word that closes it. bh->param_count tallies the address bytes on the way; it is charged
// together with the command word and then zeroed, so sequences must not be interleaved. Reads and
// erases are charged to a request's budget, programs to a flush record's allocation. The state a
// command leaves per bank, such as bank_status and bank_last_read, decides whether the next read
// can continue the last one.
inline constexpr uint64_t RF_RBER_CHECK = 1ull << 17;
inline constexpr uint64_t RF_OWN_LEVELS = KELVANE_RF_EQUALIZED;
// Makes a two-plane read go out as one command per plane, each with its own transfer length.
inline constexpr uint64_t RF_PLANE_READS = 1ull << 20;

uint32_t all_pads(vortel_channel *ch)
{
    uint32_t n = ch->geometry.total_pads;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. 30 pads give
    // 0x3FFFFFFF.
    return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
}

uint32_t plane_mask(vortel_channel *ch, uint16_t eb, uint32_t bank, uint32_t plane)
{
    const vlx_ebmap_rec *rec = vlx_ebmap_lookup(ch, eb, nullptr);
    // A block without a map entry, or a bank out of range, gives 0, which selects no pad. The
    // plane is not checked; callers pass 0 or 1.
    return rec != nullptr && bank < KELVANE_MAX_BANKS ? rec->plane_pad_mask[bank][plane] : 0;
}

// Used as a divisor of transfer lengths, so a width of 0 becomes 1.
uint32_t width(vortel_channel *ch) { return ch->geometry.module_width_pads != 0 ? ch->geometry.module_width_pads : 1; }

// One address byte to the bank's address register, in all four lanes.
void addr_byte(kelvane_backhalf *bh, uint32_t bank, uint32_t byte)
{
    // Callers pass shifted but unmasked values. After the mask the multiplication repeats the
    // byte: 0x5A becomes 0x5A5A5A5A.
    byte &= 0xFF;
    kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_NAND_ADDR + KELVANE_NAND_ADDR_STRIDE * bank,
                         byte * 0x01010101u);
    bh->param_count++;
}

void row_bytes(kelvane_backhalf *bh, uint32_t bank, uint32_t row)
{
    // Low byte first: row 0x012345 goes out as 45, 23, 01. Bits above the 24th are dropped.
    for (uint32_t i = 0; i < 3; i++)
        addr_byte(bh, bank, row >> (8 * i));
}

void column_bytes(kelvane_backhalf *bh, uint32_t bank, uint32_t column)
{
    addr_byte(bh, bank, column);
    addr_byte(bh, bank, column >> 8);
}

// The command word of a bank: charged, written, counted; the request
// records the issued count the bank's completed count must reach.
void bank_word(kelvane_backhalf *bh, kelvane_request *req, uint32_t bank, uint32_t word, bool reset_report)
{
    vortel_channel *ch = bh->ch;
    uint32_t s = KELVANE_STREAM_BANK0 + bank;
    // Without a request the command is still written and counted, but charged to nobody. The
    // parameter charge covers the address bytes queued since the last command word.
    if (req != nullptr) {
        kelvane_charge_request(ch, req, KELVANE_RES_BANK_CMD + bank, 1);
        kelvane_charge_request(ch, req, KELVANE_RES_BANK_PARAM + bank, bh->param_count);
    }
    // The bank sits in the top four bits, so bank 2 adds 0x20000000 to the word.
    kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_NAND_CMD, (bank << 28) | word);
    bh->param_count = 0;
    kelvane_count_issued(bh, s, 1);
    // Taken after the command is counted, so the distance that report_bit measures starts from
    // this command.
    if (reset_report)
        bh->nand_reported[bank] = bh->hw_issued[s];
    if (req != nullptr)
        req->stream_seq[s][1] = bh->hw_issued[s];
}

// Bit 4 of a read word: more than 50 commands went to the bank since the
// last one that reported.
uint32_t report_bit(kelvane_backhalf *bh, uint32_t bank)
{
    uint32_t s = KELVANE_STREAM_BANK0 + bank;
    // The + 1 stands for the read about to be issued: a difference of 49 gives 50 and no report, a
    // difference of 50 gives 51 and sets the bit. Unsigned subtraction keeps this right when the
    // counter wraps.
    if (bh->hw_issued[s] - bh->nand_reported[bank] + 1 > 50)
        return KELVANE_NAND_READ_REPORT;
    return 0;
}

uint32_t read_word(kelvane_backhalf *bh, kelvane_request *req, uint32_t bank, uint32_t op)
{
    uint32_t sub = KELVANE_NAND_NO_SUBST;
    if (req->flags & KELVANE_RF_PADS_SUBSTITUTED)
        sub = (uint32_t)req->subst_pad[bank] & 31;
    // The substitute pad goes into two five-bit fields, at bits 5 and 15: pad 3 gives 0x60 and
    // 0x18000.
    return op | report_bit(bh, bank) | (sub << 5) | (sub << 15);
}

void read_word_out(kelvane_backhalf *bh, kelvane_request *req, uint32_t bank, uint32_t op)
{
    // The word has to be built before bank_word counts the command, since report_bit looks at the
    // count so far. The bit is then tested in the finished word, so one already set in op moves
    // the report mark too.
    uint32_t word = read_word(bh, req, bank, op);
    bank_word(bh, req, bank, word, (word & KELVANE_NAND_READ_REPORT) != 0);
}

void eb_event(vortel_channel *ch, uint16_t eb, int arg)
{
    const vlx_channel_client_ops *ops = ch->client_ops;
    // The client's hook takes the event if there is one. Otherwise only bit 3 of the block's flags
    // is set, and arg is not kept.
    if (ops != nullptr && ops->eb_event != nullptr)
        ops->eb_event(ch, eb, arg);
    else if (ch->eb_info != nullptr)
        kvlx_set_bit(3, &ch->eb_info[eb].flags);
}

// Two-plane mode 2: the plane-0 address is a die select only.
void two_plane_rows(vortel_channel *ch, uint16_t eb, uint32_t row, uint32_t bank, uint32_t out[2])
{
    out[0] = kelvane_nand_row(ch, eb, row, 0, bank);
    out[1] = kelvane_nand_row(ch, eb, row, 1, bank);
    if (ch->nand.two_plane_mode == 2) {
        uint32_t pab = ch->nand.page_addr_bits, bab = ch->nand.block_addr_bits;
        // Keeps just the top block address bit. With 8 page bits and 12 block bits that is bit 19.
        out[0] &= 1u << (pab + bab - 1);
        // Sets the lowest block bit, which selects plane 1, even where a block hook has changed
        // the block number.
        out[1] |= 1u << pab;
    }
}

// The read levels of a bank, one row per level: the level bytes of every
// four pads, then the bank and row, which the bank takes them with.
// False when the levels do not fill whole rows (nothing is queued).
bool eq_levels_out(kelvane_backhalf *bh, kelvane_request *req, uint32_t bank, const int8_t *lv, uint32_t n)
{
    vortel_channel *ch = bh->ch;
    const uint32_t pads = ch->geometry.total_pads;
    if (pads == 0 || n % pads != 0)
        return false;
    // The levels of one pad lie together in lv. With 30 pads and n = 90 there are 3 levels, and
    // level 1 of pad 5 is lv[5 * 3 + 1], entry 16.
    const uint32_t levels = n / pads;
    kelvane_charge_request(ch, req, KELVANE_RES_BANK_EQ + bank, levels);
    for (uint32_t l = 0; l < levels; l++) {
        for (uint32_t k = 0; 4 * k < pads; k++) {
            uint32_t word = 0;
            // The last word may be partly filled: 30 pads take 8 words, the last with two pads.
            // The cast through uint8_t keeps a negative level from spreading its sign over the
            // other lanes.
            for (uint32_t j = 0; j < 4 && 4 * k + j < pads; j++)
                word |= (uint32_t)(uint8_t)lv[(4 * k + j) * levels + l] << (8 * j);
            kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_EQ_LEVELS + 4 * k, word);
        }
        kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_EQ_BANK, bank | (l << 8));
    }
    return true;
}

// The bank takes the level rows just queued only with the set-read-levels
// command: the row address of the page to be read, then the command word.
void set_levels_out(kelvane_backhalf *bh, kelvane_request *req, uint32_t bank, uint32_t nand_row)
{
    row_bytes(bh, bank, nand_row);
    // The report mark moves only if the opcode itself carries the report bit; report_bit is not
    // consulted here.
    bank_word(bh, req, bank, KELVANE_NAND_OP_SET_LEVELS, (KELVANE_NAND_OP_SET_LEVELS & KELVANE_NAND_READ_REPORT) != 0);
}

} // namespace

void kelvane_charge_request(vortel_channel *ch, kelvane_request *req, uint32_t type, uint32_t n)
{
    // Having used 3 of a budget of 4, a charge of 2 makes 5 and fails the channel. The function
    // returns normally, so the caller still queues its command, and used keeps the full sum.
    if (req->used[type] + n > req->budget[type]) {
        kvlx_print("<3>vlxerr %s: Request %p used too many resources %u+%u of type %s used, %u max\n",
                   vortel_channel_bus_name(ch), (void *)req, (unsigned)req->used[type], (unsigned)n,
                   kelvane_resource_name(type), (unsigned)req->budget[type]);
        kelvane_channel_fail_quiet(ch);
    }
    req->used[type] += n;
}

void kelvane_charge_flush(vortel_channel *ch, kelvane_flush_record *rec, uint32_t type, uint32_t n)
{
    // Same check as for requests, but against what was allocated to the flush record.
    if (rec->used[type] + n > rec->alloc[type]) {
        kvlx_print("<3>vlxerr %s: Flush record used too many resources %d of type %s used, %d max\n",
                   vortel_channel_bus_name(ch), (int)(rec->used[type] + n), kelvane_resource_name(type),
                   (int)rec->alloc[type]);
        kelvane_channel_fail_quiet(ch);
    }
    rec->used[type] += n;
}

void kelvane_cmd_push(vortel_channel *ch, uint32_t mask)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_NAND_SELECT0, mask);
}

// The first mask goes to select register 1 and the second to register 0, so callers pass the plane
// 1 mask before that of plane 0.
void kelvane_cmd_push_pair(vortel_channel *ch, uint32_t a, uint32_t b)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_NAND_SELECT1, a);
    kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_NAND_SELECT0, b);
}

uint32_t kelvane_nand_row(vortel_channel *ch, uint16_t eb, uint32_t row, uint32_t plane, uint32_t bank)
{
    const kelvane_nand_config &n = ch->nand;
    uint32_t page = row;
    if (n.slc_incompatible && n.page_row_hook != nullptr)
        page = n.page_row_hook(ch, page);
    uint32_t planes = ch->geometry.planes > 1 ? 2 : 1;
    // Planes are interleaved in the block number: eb 10 with first_eb 2 and two planes gives block
    // 25 for plane 1. With 8 page bits, page 5 then makes row 0x1905. The page is ORed in
    // unmasked, so it must fit in page_addr_bits.
    uint32_t block = ((uint32_t)eb + ch->geometry.first_eb) * planes + plane;
    if (n.block_hook != nullptr)
        block = n.block_hook(ch, block);
    uint32_t r = page | (block << n.page_addr_bits);
    // Banks from banks_per_position upwards are told apart by an extra address bit; a value of 0
    // turns this off.
    if (n.banks_per_position != 0 && bank >= n.banks_per_position)
        r |= n.bank_addr_bit;
    return r;
}

// Checks nothing itself: it queues a bare command for one bank with every pad selected and no
// address, charged to the request like any other.
void kelvane_check_request_resources(vortel_channel *ch, kelvane_request *req, uint32_t bank)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_cmd_push(ch, 0xFFFFFFFFu);
    bank_word(bh, req, bank, KELVANE_NAND_OP_BARE, true);
}

void kelvane_check_erase_resources(vortel_channel *ch, kelvane_request *req, uint16_t eb)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    // Requests with this flag select every pad instead of taking the masks from the block's map
    // entry.
    const bool own = (req->flags & KELVANE_RF_EBMAP_READ) != 0;
    // Every bank gets its own erase command. Storing 3 as the status also keeps the next read of
    // the bank from being taken as a continuation, which needs status 0.
    for (uint32_t b = 0; b < bh->banks; b++) {
        // The error dump reads the banks' last commands without the issue
        // lock: each is stored whole.
        KVLX_STORE_RELAXED(&bh->bank_status[b], 3);
        if (ch->nand.two_plane_mode == 0) {
            row_bytes(bh, b, kelvane_nand_row(ch, eb, 0, 0, b));
            kelvane_cmd_push(ch, own ? all_pads(ch) : plane_mask(ch, eb, b, 0));
            bank_word(bh, req, b, KELVANE_NAND_OP_ERASE1, true);
        } else {
            uint32_t rows[2];
            two_plane_rows(ch, eb, 0, b, rows);
            // Both planes are erased by one command, which therefore carries six address bytes
            // instead of three.
            row_bytes(bh, b, rows[0]);
            row_bytes(bh, b, rows[1]);
            if (own)
                kelvane_cmd_push_pair(ch, all_pads(ch), all_pads(ch));
            else
                kelvane_cmd_push_pair(ch, plane_mask(ch, eb, b, 1), plane_mask(ch, eb, b, 0));
            bank_word(bh, req, b, KELVANE_NAND_OP_ERASE2, true);
        }
    }
}

void kelvane_nand_read_addr(vortel_channel *ch, uint32_t bank, uint32_t column, uint32_t row, int column_only)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    column_bytes(bh, bank, column);
    // A full address is five bytes, two of column and three of row. The short form relies on the
    // bank still holding the row.
    if (!column_only)
        row_bytes(bh, bank, row);
}

void kelvane_nand_read_2plane(vortel_channel *ch, uint32_t bank, const uint32_t column[2], const uint32_t row[2])
{
    kelvane_nand_read_addr(ch, bank, column[0], row[0], 0);
    kelvane_nand_read_addr(ch, bank, column[1], row[1], 0);
}

void kelvane_nand_read_2plane_m3(vortel_channel *ch, uint32_t bank, const uint32_t column[2], const uint32_t row[2])
{
    // Mode 3 uses the same ten address bytes, plane 0 before plane 1.
    kelvane_nand_read_2plane(ch, bank, column, row);
}

uint64_t kelvane_check_read_resources(vortel_channel *ch, kelvane_request *req, uint64_t raw_addr, uint32_t bytes)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    const kelvane_nand_config &nc = ch->nand;
    kelvane_page_addr a = kelvane_page_addr_unpack(raw_addr);
    const int rber = (req->flags & RF_RBER_CHECK) && nc.rber;
    // Used as a divisor below, so an unset raw chunk size becomes 1.
    const uint32_t raw_chunk = ch->geometry.ecc_chunk_size_raw != 0 ? ch->geometry.ecc_chunk_size_raw : 1;

    kelvane_eb_addr eba{};
    kelvane_addr_unpack_physical(ch, raw_addr, &eba);
    if (kelvane_media()->eq_read_page != nullptr)
        kelvane_media()->eq_read_page(ch, a.eb, eba.offset, bytes / raw_chunk * ch->geometry.ecc_chunk_size, a.page);

    uint32_t bus[2], col[2];
    kelvane_read_stream_setup(ch, &a, bytes, bus, col, rber);

    // Pages are spread over the banks: with 16 banks and a bank_shift of 4, page 37 is row 2 of
    // bank 5. The two halves agree only while banks equals 1 << bank_shift.
    const uint32_t b = a.page % bh->banks;
    req->bank_mask |= 1u << b;
    const uint32_t here = (uint32_t)a.eb | ((uint32_t)a.page << 16);
    // A continuation needs the bank's last recorded command to be a read of this very block and
    // page. Substituted pads, the RBER check and own read levels each rule it out.
    const bool cont = nc.type2_indirect && bh->bank_status[b] == 0 && bh->bank_last_read[b] == here &&
                      (req->flags & (KELVANE_RF_PADS_SUBSTITUTED | RF_RBER_CHECK | RF_OWN_LEVELS)) == 0;

    // The count is cumulative: 4320 bytes in raw chunks of 1080 add 4. The request keeps the total
    // that includes its own chunks.
    bh->chunk_reports += bytes / raw_chunk;
    req->stream_seq[KELVANE_STREAM_CHUNK][1] = bh->chunk_reports;
    req->stream_seq[KELVANE_STREAM_READ_REPORT][1] = bh->rber_requested;

    const uint32_t row = a.page >> ch->bank_shift;
    if (kelvane_media()->eq_read_levels != nullptr) {
        int8_t levels[KELVANE_EQ_REQUEST_LEVELS];
        // An answer of 0 means no levels to set, and one larger than the buffer is ignored. The
        // level rows, and the command that makes the bank take them, have to be queued before the
        // address bytes of the read, because that command zeroes param_count.
        const uint32_t n = kelvane_media()->eq_read_levels(ch, req, a.eb, b, levels);
        // The equalisation state asks for the command (and validation
        // reserved its address bytes) through the read cost flag.
        if (n != 0 && n <= KELVANE_EQ_REQUEST_LEVELS && eq_levels_out(bh, req, b, levels, n) &&
            kvlx_test_bit(VORTEL_RCF_EQ_PARAMS, &ch->read_cost_flags))
            set_levels_out(bh, req, b, kelvane_nand_row(ch, a.eb, row, 0, b));
    }

    const uint32_t dp = ch->geometry.data_pads != 0 ? ch->geometry.data_pads : 1;
    const uint32_t W = width(ch);
    if (nc.two_plane_mode != 0) {
        // The stream setup's columns span all data pads, so dividing by their number gives the
        // column within one pad.
        uint32_t rows[2], cols[2] = {col[0] / dp, col[1] / dp};
        two_plane_rows(ch, a.eb, row, b, rows);
        if (!cont && !(req->flags & RF_PLANE_READS)) {
            kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_NAND_XFER0, bus[0] / W);
            kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_NAND_XFER1, bus[1] / W);
            if (nc.two_plane_mode == 1) {
                kelvane_nand_read_addr(ch, b, cols[0], rows[0], 0);
                kelvane_nand_read_addr(ch, b, cols[1], rows[1], 0);
            } else if (nc.two_plane_mode == 3) {
                kelvane_nand_read_2plane_m3(ch, b, cols, rows);
            } else {
                kelvane_nand_read_2plane(ch, b, cols, rows);
            }
            kelvane_cmd_push_pair(ch, plane_mask(ch, a.eb, b, 1), plane_mask(ch, a.eb, b, 0));
            read_word_out(bh, req, b, KELVANE_NAND_OP_READ2);
            KVLX_STORE_RELAXED(&bh->bank_last_plane[b], 1u);
        } else {
            for (uint32_t p = 0; p < 2; p++) {
                // A plane that has nothing to transfer gets no command.
                if (bus[p] == 0)
                    continue;
                kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_NAND_XFER0, bus[p] / W);
                uint32_t nibble = 9;
                if (nc.two_plane_mode == 1 && p == bh->bank_last_plane[b] && nc.type2_indirect) {
                    kelvane_nand_read_addr(ch, b, cols[p], 0, 1);
                    nibble = 8;
                } else {
                    kelvane_nand_read_addr(ch, b, cols[p], kelvane_nand_row(ch, a.eb, row, p, b), 0);
                }
                kelvane_cmd_push(ch, plane_mask(ch, a.eb, b, p));
                read_word_out(bh, req, b, KELVANE_NAND_OP_READ | nibble);
                KVLX_STORE_RELAXED(&bh->bank_last_plane[b], p);
            }
        }
    } else {
        kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_NAND_XFER0, bus[0] / W);
        // A continuation sends only the two column bytes and uses its own opcode; any other read
        // sends all five.
        kelvane_nand_read_addr(ch, b, col[0] / dp, kelvane_nand_row(ch, a.eb, row, 0, b), cont && nc.type2_indirect);
        kelvane_cmd_push(ch, plane_mask(ch, a.eb, b, 0));
        read_word_out(bh, req, b, cont ? KELVANE_NAND_OP_READ_CONT : KELVANE_NAND_OP_READ);
    }

    // Continuations are not counted.
    if (!cont && ch->eb_info != nullptr && a.eb < ch->geometry.num_erase_blocks && nc.read_disturb_threshold != 0) {
        // The atomic add gives each reader a different count, so the equality tests below are met
        // by one reader apiece.
        uint32_t count = KVLX_ADD_FETCH(&ch->eb_info[a.eb].read_count[b], 1u);
        uint32_t th = nc.read_disturb_threshold;
        if (count == th)
            eb_event(ch, a.eb, 0);
        // The second event comes at 110 percent: a threshold of 100000 gives events at 100000 and
        // 110000. The product is taken in 64 bits so a large threshold cannot overflow. Below 10
        // the division rounds down to the threshold itself, and both events come at the same
        // count.
        if (count == (uint32_t)((uint64_t)th * 11 / 10))
            eb_event(ch, a.eb, 1);
    }
    // Updated only now, because the continuation test above needs the state left by the previous
    // command.
    KVLX_STORE_RELAXED(&bh->bank_status[b], 0);
    KVLX_STORE_RELAXED(&bh->bank_last_read[b], here);
    bh->last_bank_read = b;
    return raw_addr;
}

void kelvane_check_flush_resources(vortel_channel *ch, kelvane_flush_record *rec, uint32_t page)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    // The block is in the low half and the page slot in the high half: 0x00250003 is slot 37 of
    // block 3.
    const uint16_t eb = (uint16_t)page, slot = (uint16_t)(page >> 16);
    uint32_t bus[2];
    kelvane_write_stream_setup(ch, eb, slot, bus);
    const uint32_t b = slot % bh->banks;
    const uint32_t row = slot >> ch->bank_shift;
    const uint32_t W = width(ch);
    uint32_t word;
    if (ch->nand.two_plane_mode != 0) {
        uint32_t rows[2];
        two_plane_rows(ch, eb, row, b, rows);
        kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_FLUSH_XFER0, bus[0] / W);
        kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_FLUSH_XFER1, bus[1] / W);
        // Each row byte has its own register, four bytes apart, and counts as one parameter. A
        // two-plane program sends six of them, a single-plane one three.
        for (uint32_t i = 0; i < 3; i++, bh->param_count++)
            kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_FLUSH_ROW0 + 4 * i, (rows[0] >> (8 * i)) & 0xFF);
        for (uint32_t i = 0; i < 3; i++, bh->param_count++)
            kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_FLUSH_ROW1 + 4 * i, (rows[1] >> (8 * i)) & 0xFF);
        kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_FLUSH_SELECT0, plane_mask(ch, eb, b, 0));
        kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_FLUSH_SELECT1, plane_mask(ch, eb, b, 1));
        word = KELVANE_NAND_OP_PROGRAM2;
    } else {
        uint32_t r0 = kelvane_nand_row(ch, eb, row, 0, b);
        kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_FLUSH_XFER0, bus[0] / W);
        for (uint32_t i = 0; i < 3; i++, bh->param_count++)
            kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_FLUSH_ROW0 + 4 * i, (r0 >> (8 * i)) & 0xFF);
        kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_FLUSH_SELECT1, plane_mask(ch, eb, b, 0));
        word = KELVANE_NAND_OP_PROGRAM | (rec->final_page ? 0xEu : 0x1u);
    }
    // Charged to the flush record, so bank_word, which charges a request, is not used. param_count
    // must have been 0 on entry for the charge to match.
    kelvane_charge_flush(ch, rec, KELVANE_RES_BANK_CMD + b, 1);
    kelvane_charge_flush(ch, rec, KELVANE_RES_BANK_PARAM + b, bh->param_count);
    kelvane_cmd_ring_put(bh, bh->pkt_block + KELVANE_REG_FLUSH_PROGRAM, (b << 28) | word);
    // Cleared here as bank_word does, or the next command would be charged for these row bytes as
    // well.
    bh->param_count = 0;
}
