// The log file reader, the log's last state and the search for a checkpoint
// start.
#include "ftl/vlx_log_reader.h"

#include <errno.h>

#include "engine/kelvane_addr.h"
#include "engine/kelvane_request.h"
#include "engine/vlx_packetizer.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_media_read.h"
#include "ftl/vlx_paddr.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

vortel_channel *chan(const vlx_log_file *f) { return f->log->channel; }

uint16_t neighbour(vlx_log_file *f, uint16_t eb, int dir)
{
    vlx_log *log = f->log;
    if (eb >= log->channel->geometry.num_erase_blocks)
        return VLX_NO_EB;
    vortel_spin_lock_irqsave(&log->chain_lock);
    uint16_t n = dir == VLX_LOGF_FORWARD ? log->states[eb].next : log->states[eb].prev;
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    return n;
}

// The page after (eb, page) in the reading direction; an erase-block change
// takes one unit of the hop budget. VLX_NO_EB when there is none.
void next_page(vlx_log_file *f, uint16_t *eb, uint16_t *page)
{
    if (*eb == VLX_NO_EB)
        return;
    const uint32_t pages = kelvane_eb_usable_pages(chan(f), *eb);
    if (f->dir == VLX_LOGF_FORWARD && (uint32_t)*page + 1 < pages) {
        (*page)++;
        return;
    }
    if (f->dir == VLX_LOGF_BACKWARD && *page > 0) {
        (*page)--;
        return;
    }
    uint16_t n = f->hops == 0 ? VLX_NO_EB : neighbour(f, *eb, f->dir);
    if (n != VLX_NO_EB && f->hops > 0)
        f->hops--;
    *eb = n;
    if (n == VLX_NO_EB)
        return;
    if (f->dir == VLX_LOGF_FORWARD) {
        *page = 0;
    } else {
        const uint32_t np = kelvane_eb_usable_pages(chan(f), n);
        *page = (uint16_t)(np > 0 ? np - 1 : 0);
    }
}

// Submits the read of len bytes at (eb, off) into buf; the ioctx to wait
// on, or null when no request could be had or mapped.
vortel_ioctx *submit_page_read(vortel_channel *ch, uint16_t eb, uint32_t off, uint32_t len, uint8_t *buf)
{
    vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
    if (io == nullptr)
        return nullptr;
    kelvane_request *r = io->request;
    r->type = KELVANE_REQ_READ;
    vortel_request_set_read_range(r, kelvane_chan_addr(off, eb, 0), len);
    if (kvlx_sgl_map_bytes(r->sgl, buf, len) != 0) {
        vortel_request_free(r);
        return nullptr;
    }
    r->cb_arg = buf;
    r->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
    r->callback = nullptr;
    vortel_request_submit(r);
    return io;
}

// Waits for a read submitted above and frees it; its status.
int finish_page_read(vortel_ioctx *io)
{
    vortel_request_wait(io);
    kelvane_request *r = io->request;
    const int status = r->status;
    while (!vlx_list_empty(&r->group)) {
        vlx_list_node *n = r->group.next;
        vlx_list_del_init(n);
        vortel_request_free(kelvane_request_from_group(n));
    }
    vortel_request_free(r);
    return status;
}

// Whether the page after (eb, page) in the same erase block reads as erased
// flash, or there is none.
bool next_page_erased(vlx_log_file *f, uint16_t eb, uint16_t page)
{
    vortel_channel *ch = chan(f);
    const uint32_t next = (uint32_t)page + 1;
    if (next >= kelvane_eb_usable_pages(ch, eb))
        return true;
    uint32_t len = kelvane_page_unit_count(ch, eb, (uint16_t)next);
    if (len > f->buf_bytes)
        len = f->buf_bytes;
    uint8_t *buf = static_cast<uint8_t *>(kvlx_vmalloc(f->buf_bytes));
    if (buf == nullptr)
        return false;
    const uint32_t off = kelvane_page_unit_offset(ch, eb, (uint16_t)next);
    bool erased;
    if (vlx_media_source_of(ch) != nullptr) {
        erased = vlx_media_read_raw(ch, kelvane_chan_addr(off, eb, 0), buf, len, 0) == 0;
    } else {
        vortel_ioctx *io = submit_page_read(ch, eb, off, len, buf);
        erased = io != nullptr && finish_page_read(io) == 0;
    }
    for (uint32_t i = 0; erased && i < len; i++)
        erased = buf[i] == VLX_PKT_ERASED;
    kvlx_vfree(buf, f->buf_bytes);
    return erased;
}

// A page of the newest erase block that cannot be read while the log is
// being brought up, with erased flash after it, is the page whose program
// the power cut tore: nothing written after it survived, and what it held
// was never completed. It reads as erased flash, so the log ends in front of
// it (a packet that began in the page before and ended in it is left out by
// the run reader) instead of the attach failing on it.
bool torn_at_the_end(vlx_log_file *f, const vlx_logf_slot *s)
{
    vlx_log *log = f->log;
    if (s->result == -ENOENT || s->eb == VLX_NO_EB || s->eb != log->tail || log->tail == VLX_NO_EB)
        return false;
    if (vlx_log_state(log) >= VLX_LOG_RUNNING)
        return false;
    return next_page_erased(f, s->eb, s->page);
}

// The slot's read ended with `result`: an unreadable page at the end of
// the log is taken as torn, any other failure counts one reader error.
void slot_landed(vlx_log_file *f, vlx_logf_slot *s, int result)
{
    s->result = result;
    if (s->result < 0 && torn_at_the_end(f, s)) {
        kvlx_print("<6>vlxinf %s: page %u of EB %u unreadable (%d) at the end of the log: taken as torn\n",
                   vlx_log_dev_name(f->log), (unsigned)s->page, (unsigned)s->eb, s->result);
        kvlx_memset(s->buf, VLX_PKT_ERASED, s->len);
        s->result = 0;
    }
    if (s->result < 0)
        f->errors++;
}

// Waits for the slot's read.
int slot_wait(vlx_log_file *f, vlx_logf_slot *s)
{
    if (s->io != nullptr) {
        vortel_ioctx *io = s->io;
        s->io = nullptr;
        slot_landed(f, s, finish_page_read(io));
    }
    return s->result;
}

void slot_fill(vlx_log_file *f, vlx_logf_slot *s, uint16_t eb, uint16_t page)
{
    slot_wait(f, s);
    s->eb = eb;
    s->page = page;
    s->len = 0;
    s->read_addr = VLX_LOG_ADDR_NONE;
    if (eb == VLX_NO_EB) {
        s->result = -ENOENT;
        return;
    }
    vortel_channel *ch = chan(f);
    const uint32_t off = kelvane_page_unit_offset(ch, eb, page);
    uint32_t len = kelvane_page_unit_count(ch, eb, page);
    if (len > f->buf_bytes)
        len = f->buf_bytes;
    s->read_addr = vlx_log_addr_make(off, eb, 0);
    s->len = len;
    s->result = 0;
    // A media source reads the page at once: nothing is in flight.
    if (vlx_media_source_of(ch) != nullptr) {
        slot_landed(f, s, vlx_media_read_raw(ch, kelvane_chan_addr(off, eb, 0), s->buf, len, 0));
        return;
    }
    s->io = submit_page_read(ch, eb, off, len, s->buf);
    if (s->io == nullptr) {
        s->result = -EIO;
        f->errors++;
    }
}

// All four slots from (eb, page) on; the current slot is the first.
int fill_from(vlx_log_file *f, uint16_t eb, uint16_t page, uint32_t offset)
{
    f->cur = 0;
    f->offset = offset;
    for (int i = 0; i < VLX_LOGF_SLOTS; i++) {
        slot_fill(f, &f->slot[i], eb, page);
        next_page(f, &eb, &page);
    }
    return slot_wait(f, &f->slot[0]);
}

vlx_logf_slot *cur_slot(vlx_log_file *f) { return &f->slot[f->cur]; }

// The current slot is used up: it takes the page four ahead, the next slot
// becomes current. Returns whether the erase block changed.
bool advance_slot(vlx_log_file *f)
{
    vlx_logf_slot *s = cur_slot(f);
    const uint16_t old_eb = s->eb;
    // The page four ahead follows the last slot's page.
    vlx_logf_slot *last = &f->slot[(f->cur + VLX_LOGF_SLOTS - 1) % VLX_LOGF_SLOTS];
    uint16_t eb = last->eb, page = last->page;
    next_page(f, &eb, &page);
    slot_fill(f, s, eb, page);
    f->cur = (f->cur + 1) % VLX_LOGF_SLOTS;
    slot_wait(f, cur_slot(f));
    return cur_slot(f)->eb != old_eb;
}

uint32_t eb_data_end(vlx_log_file *f, uint16_t eb)
{
    vortel_channel *ch = chan(f);
    return kelvane_footer_offset(ch, eb) + ch->format_geometry.end_reserve;
}

uint64_t key_at(const uint8_t *p) { return vlx_pkt_header_key(p); }

// The opcodes the entry loop passes over to the next packet boundary.
bool is_padding(uint8_t op) { return op == VLX_PKT_FILL_F3 || op == VLX_PKT_FILL_F7 || op == VLX_PKT_PAGE_FILL; }

// The remainder of an erase block (its end or erased flash): the reader
// moves to the next erase block in its direction at page 0, when the hop
// budget allows. 0, or -ENOENT.
int next_eb(vlx_log_file *f)
{
    uint16_t eb = cur_slot(f)->eb;
    uint16_t n = f->hops == 0 ? VLX_NO_EB : neighbour(f, eb, f->dir);
    if (n == VLX_NO_EB)
        return -ENOENT;
    if (f->hops > 0)
        f->hops--;
    int rc = fill_from(f, n, 0, 0);
    return rc < 0 ? rc : 0;
}

} // namespace

uint32_t vlx_log_filler_skip(uint32_t page_left, uint32_t packet, uint32_t from_area)
{
    if (packet == 0)
        return 0;
    uint32_t to_boundary = packet - from_area % packet;
    return page_left < to_boundary ? page_left : to_boundary;
}

int vlx_log_file_init(vlx_log_file *f, vlx_log *log)
{
    kvlx_memset(f, 0, sizeof(*f));
    f->log = log;
    f->hops = -1;
    vortel_channel *ch = log->channel;
    uint32_t bytes = ch->geometry.row_data_bytes;
    for (uint32_t b = 0; b < ch->geometry.banks && b < KELVANE_MAX_BANKS; b++) {
        uint32_t p = kelvane_bank_page_bytes(ch, log->first_eb != VLX_NO_EB ? log->first_eb : 0, b);
        if (p > bytes)
            bytes = p;
    }
    f->buf_bytes = bytes != 0 ? bytes : KVLX_PAGE_SIZE;
    for (int i = 0; i < VLX_LOGF_SLOTS; i++) {
        f->slot[i].eb = VLX_NO_EB;
        f->slot[i].result = -ENOENT;
        f->slot[i].buf = static_cast<uint8_t *>(kvlx_vmalloc(f->buf_bytes));
        if (f->slot[i].buf == nullptr) {
            vlx_log_file_free(f);
            return -ENOMEM;
        }
    }
    return 0;
}

void vlx_log_file_free(vlx_log_file *f)
{
    for (int i = 0; i < VLX_LOGF_SLOTS; i++) {
        slot_wait(f, &f->slot[i]);
        if (f->slot[i].buf != nullptr)
            kvlx_vfree(f->slot[i].buf, f->buf_bytes);
        f->slot[i].buf = nullptr;
    }
}

int vlx_log_file_begin(vlx_log_file *f, uint64_t start, int dir)
{
    f->dir = dir;
    f->hops = -1;
    f->errors = 0;
    f->last_op = 0;
    uint16_t eb;
    uint16_t page = 0;
    uint32_t offset = 0;
    if (start == VLX_LOG_ADDR_NONE) {
        eb = f->log->head;
    } else {
        eb = vlx_log_addr_eb(start);
        if (eb != VLX_NO_EB) {
            kelvane_page_addr pa{};
            kelvane_addr_to_page(chan(f), kelvane_chan_addr(vlx_log_addr_offset(start), eb, 0), &pa);
            page = pa.page;
            offset = pa.offset;
        }
    }
    if (eb == VLX_NO_EB) {
        for (int i = 0; i < VLX_LOGF_SLOTS; i++)
            slot_fill(f, &f->slot[i], VLX_NO_EB, 0);
        f->cur = 0;
        f->offset = 0;
        return -ENOENT;
    }
    int rc = fill_from(f, eb, page, offset);
    return rc < 0 ? rc : 0;
}

uint8_t *vlx_log_file_pointer(vlx_log_file *f)
{
    vlx_logf_slot *s = cur_slot(f);
    if (s->eb == VLX_NO_EB || s->result < 0 || f->offset >= s->len)
        return nullptr;
    return s->buf + f->offset;
}

uint64_t vlx_log_file_addr(const vlx_log_file *f)
{
    const vlx_logf_slot *s = &f->slot[f->cur];
    if (s->eb == VLX_NO_EB)
        return VLX_LOG_ADDR_NONE;
    return vlx_log_addr_make(vlx_log_addr_offset(s->read_addr) + f->offset, s->eb, 0);
}

uint32_t vlx_log_file_eb_offset(const vlx_log_file *f) { return vlx_log_addr_offset(vlx_log_file_addr(f)); }

int vlx_log_file_peek(vlx_log_file *f, uint8_t *opcode)
{
    vlx_logf_slot *s = cur_slot(f);
    while (s->eb != VLX_NO_EB && s->result >= 0 && f->offset >= s->len) {
        const uint32_t over = f->offset - s->len;
        if (advance_slot(f))
            f->offset = 0;
        else
            f->offset = over;
        s = cur_slot(f);
    }
    if (s->eb == VLX_NO_EB)
        return -ENOENT;
    if (s->result < 0)
        return s->result;
    *opcode = vlx_pkt_fold_opcode(s->buf[f->offset]);
    return 0;
}

int vlx_log_file_skip(vlx_log_file *f, uint32_t n)
{
    vlx_logf_slot *s = cur_slot(f);
    if (s->eb == VLX_NO_EB)
        return -ENOENT;
    const uint8_t from = f->offset < s->len ? s->buf[f->offset] : VLX_PKT_ERASED;
    uint64_t rest = (uint64_t)f->offset + n;
    // Further than the four buffers reach: the pages in between are passed
    // over without reading them and all four slots start at the target.
    uint64_t reach = 0;
    for (int i = 0; i < VLX_LOGF_SLOTS; i++)
        reach += f->slot[(f->cur + i) % VLX_LOGF_SLOTS].len;
    if (rest >= reach) {
        uint16_t eb = s->eb, page = s->page;
        while (eb != VLX_NO_EB) {
            const uint32_t len = kelvane_page_unit_count(chan(f), eb, page);
            if (rest < len)
                break;
            rest -= len;
            const uint16_t was = eb;
            next_page(f, &eb, &page);
            if (eb != was)
                rest = 0;
        }
        int rc = eb == VLX_NO_EB ? (fill_from(f, VLX_NO_EB, 0, 0), -ENOENT) : fill_from(f, eb, page, (uint32_t)rest);
        return rc < 0 ? rc : 0;
    }
    while (s->eb != VLX_NO_EB && s->result >= 0 && rest >= s->len) {
        rest -= s->len;
        if (advance_slot(f))
            rest = 0;
        s = cur_slot(f);
    }
    f->offset = (uint32_t)rest;
    if (s->eb == VLX_NO_EB)
        return -ENOENT;
    if (s->result < 0)
        return s->result;
    if (f->offset < s->len && s->buf[f->offset] == VLX_PKT_ERASED && from != VLX_PKT_ERASED)
        f->last_op = from;
    return 0;
}

int vlx_log_file_back(vlx_log_file *f, uint32_t n)
{
    if (n > f->offset)
        return -EINVAL;
    f->offset -= n;
    return 0;
}

int vlx_log_file_copy_out(vlx_log_file *f, void *dest, uint32_t n)
{
    uint8_t *d = static_cast<uint8_t *>(dest);
    uint32_t done = 0;
    int rc = 0;
    vlx_logf_slot saved[VLX_LOGF_SLOTS];
    kvlx_memcpy(saved, f->slot, sizeof(saved));
    int cur = f->cur;
    uint32_t off = f->offset;
    // Reads ahead through the slots without consuming them.
    for (int i = 0; i < VLX_LOGF_SLOTS && done < n; i++) {
        vlx_logf_slot *s = &f->slot[(cur + i) % VLX_LOGF_SLOTS];
        if (s->eb == VLX_NO_EB) {
            rc = -ENOENT;
            break;
        }
        int r = slot_wait(f, s);
        if (r < 0) {
            rc = r;
            break;
        }
        if (i > 0 && s->eb != f->slot[cur].eb) {
            rc = -ENOENT;
            break;
        }
        if (off < s->len) {
            const uint32_t k = s->len - off < n - done ? s->len - off : n - done;
            kvlx_memcpy(d + done, s->buf + off, k);
            done += k;
        }
        off = 0;
    }
    if (rc == 0 && done < n)
        rc = -ENOENT;
    if (rc != 0) {
        vlx_logf_slot *s = cur_slot(f);
        kvlx_snprintf(f->pos_text, sizeof(f->pos_text), "%d:%d+%d (%d)", (int)s->eb, (int)s->page, (int)f->offset,
                      (int)s->len);
        kvlx_print("<3>vlxerr %s: log file copy out failed at %s with error %d\n", vlx_log_dev_name(f->log),
                   f->pos_text, rc);
    }
    return rc;
}

int vlx_log_file_skip_entry(vlx_log_file *f, uint8_t opcode)
{
    uint32_t len = vlx_pkt_entry_length(opcode, &f->log->data_geom);
    if (len == 0) {
        uint64_t a = vlx_log_file_addr(f);
        kvlx_print("<3>vlxerr %s: unknown entry 0x%x seen in log @%d+%d\n", vlx_log_dev_name(f->log),
                   (unsigned)opcode, (int)vlx_log_addr_eb(a), (int)vlx_log_addr_offset(a));
        return -EINVAL;
    }
    return vlx_log_file_skip(f, len);
}

int vlx_log_get_next_entry(vlx_log_file *f, uint8_t *opcode, uint64_t *addr)
{
    const vlx_log_geometry *g = &f->log->data_geom;
    for (;;) {
        if (f->errors > 0)
            return -EIO;
        uint8_t op = 0;
        int rc = vlx_log_file_peek(f, &op);
        if (rc != 0)
            return rc;
        vlx_logf_slot *s = cur_slot(f);
        const uint32_t pos = vlx_log_addr_offset(s->read_addr) + f->offset;
        // The start of an erase block: its header, then the header area.
        if (pos == 0) {
            const uint32_t prefix = chan(f)->geometry.ecc_chunk_size;
            uint8_t *p = prefix < s->len ? s->buf + prefix : nullptr;
            if (p == nullptr || *p != VLX_PKT_EB_HEADER) {
                kvlx_print("<3>vlxerr %s: Discovered invalid open for erase block %d\n", vlx_log_dev_name(f->log),
                           (int)s->eb);
                return -EINVAL;
            }
            rc = vlx_log_file_skip(f, g->header_area);
            if (rc != 0)
                return rc;
            continue;
        }
        // Past the trailer nothing of the erase block is an entry.
        if (pos >= eb_data_end(f, s->eb) || op == VLX_PKT_ERASED) {
            rc = next_eb(f);
            if (rc != 0)
                return rc;
            continue;
        }
        // The engine pads a short entry to its packet boundary, and the rest
        // of a page it programs early, with zeros (no entry has opcode 0):
        // skipped as the fillers are.
        if (is_padding(op)) {
            const uint32_t from_area = pos - g->header_area;
            const uint32_t dist = vlx_log_filler_skip(s->len - f->offset, g->packet, from_area);
            if (dist == 0) {
                kvlx_print("<3>vlxerr skip == 0: pkt_skip: %d page_skip: %d addr: %d+%d paddr: %d,%d,%d size: %d\n",
                           (int)(g->packet != 0 ? g->packet - from_area % g->packet : 0), (int)(s->len - f->offset),
                           (int)s->eb, (int)pos, (int)s->eb, (int)s->page, (int)f->offset, (int)s->len);
                return -EINVAL;
            }
            // A page programmed early is mostly padding, one packet boundary
            // after another: the steps that land on padding again within
            // this page are taken here, and only the last goes through the
            // skip (which moves the slots and notes what erased flash
            // follows), as every step did before.
            const uint32_t base = vlx_log_addr_offset(s->read_addr);
            const uint32_t end = eb_data_end(f, s->eb);
            uint32_t at = f->offset;
            uint32_t step = dist;
            while (at + step < s->len && base + at + step < end &&
                   is_padding(vlx_pkt_fold_opcode(s->buf[at + step]))) {
                at += step;
                step = vlx_log_filler_skip(s->len - at, g->packet, base + at - g->header_area);
            }
            f->offset = at;
            rc = vlx_log_file_skip(f, step);
            if (rc != 0)
                return rc;
            continue;
        }
        if (opcode != nullptr)
            *opcode = op;
        if (addr != nullptr)
            *addr = vlx_log_addr_make(pos, s->eb, 0);
        return 0;
    }
}

int vlx_log_find_tail_state(vlx_log_file *f, uint64_t *addr, uint8_t note[48], uint8_t *opcode, int *state)
{
    vlx_log *log = f->log;
    uint16_t eb = log->tail;
    int st = VLX_TAIL_NOTHING;
    uint8_t last = 0;
    uint64_t where = VLX_LOG_ADDR_NONE;
    bool moved = false;
    while (eb != VLX_NO_EB) {
        int rc = vlx_log_file_begin(f, vlx_log_addr_make(log->data_geom.header_area, eb, 0), VLX_LOGF_FORWARD);
        f->hops = 0;
        bool stop = false;
        while (rc == 0 && !stop) {
            uint8_t op = 0;
            uint64_t a = 0;
            rc = vlx_log_get_next_entry(f, &op, &a);
            if (rc != 0)
                break;
            switch (op) {
            case VLX_PKT_EB_TRAILER:
                break;
            case VLX_PKT_CKPT_START:
            case VLX_PKT_CKPT_WRITTEN:
            case VLX_PKT_MBLK:
                st = VLX_TAIL_CKPT_OPEN;
                last = op;
                where = a;
                break;
            case VLX_PKT_FORMAT_STAMP:
                st = VLX_TAIL_FORMATTED;
                last = op;
                where = a;
                break;
            case VLX_PKT_CKPT_END:
                st = VLX_TAIL_CKPT_DONE;
                last = op;
                where = a;
                break;
            case VLX_PKT_DATA:
                st = VLX_TAIL_DATA;
                last = op;
                where = a;
                stop = true;
                break;
            case VLX_PKT_NOTE: {
                uint8_t hdr[8];
                rc = vlx_log_file_copy_out(f, hdr, 8);
                if (rc != 0)
                    break;
                const uint64_t key = key_at(hdr);
                const bool index = key >= VLX_KEY_INDEX_FIRST && key <= VLX_KEY_INDEX_LAST;
                if (st == VLX_TAIL_CKPT_DONE || st == VLX_TAIL_FORMATTED) {
                    if (!index) {
                        st = VLX_TAIL_DATA;
                        last = op;
                        where = a;
                        stop = true;
                    }
                } else {
                    st = VLX_TAIL_NOTES;
                    last = op;
                    where = a;
                }
                break;
            }
            default:
                break;
            }
            if (rc == 0 && !stop)
                rc = vlx_log_file_skip_entry(f, op);
        }
        if (rc != 0 && rc != -ENOENT)
            return rc;
        // A newest erase block without anything significant: once more from
        // the one before it.
        if (st == VLX_TAIL_NOTHING && !moved && eb != log->head) {
            moved = true;
            eb = log->states[eb].prev;
            continue;
        }
        break;
    }
    if (st == VLX_TAIL_CKPT_DONE && note != nullptr) {
        int rc = vlx_log_file_begin(f, where, VLX_LOGF_FORWARD);
        if (rc == 0)
            rc = vlx_log_file_copy_out(f, note, 48);
        if (rc != 0)
            return rc;
    }
    if (addr != nullptr)
        *addr = where;
    if (opcode != nullptr)
        *opcode = last;
    if (state != nullptr)
        *state = st;
    return 0;
}

int vlx_find_entry_after(vlx_log_file *f, uint16_t eb, uint64_t *addr)
{
    vlx_log *log = f->log;
    int dir = f->dir;
    int32_t hops = f->hops;
    while (eb != VLX_NO_EB) {
        int rc = vlx_log_file_begin(f, vlx_log_addr_make(log->data_geom.header_area, eb, 0), dir);
        f->hops = 0;
        bool data = false;
        while (rc == 0) {
            uint8_t op = 0;
            uint64_t a = 0;
            rc = vlx_log_get_next_entry(f, &op, &a);
            if (rc != 0)
                break;
            if (op == VLX_PKT_CKPT_START) {
                f->hops = hops;
                if (addr != nullptr)
                    *addr = a;
                return 0;
            }
            if (op == VLX_PKT_DATA)
                data = true;
            rc = vlx_log_file_skip_entry(f, op);
        }
        if (rc != -ENOENT)
            return rc;
        if (data || hops == 0)
            return -ENOENT;
        if (hops > 0)
            hops--;
        eb = dir == VLX_LOGF_FORWARD ? log->states[eb].prev : log->states[eb].next;
    }
    return -ENOENT;
}

// --- the scanner's info directory -------------------------------------------------------

namespace {

int print_scanner_stats(void *data, uint32_t, kvlx_info_data_handle *h)
{
    const vlx_scanner_figures *f = static_cast<const vlx_scanner_figures *>(data);
    kvlx_info_printf(h, "%lu %lu %lu\n", (unsigned long)f->totals[0], (unsigned long)f->totals[1],
                     (unsigned long)f->totals[2]);
    const uint32_t chips = vlx_scanner_chips(f->channel);
    for (uint32_t c = 0; c < chips; c++)
        kvlx_info_printf(h, "%lu %lu\n", (unsigned long)f->chip[c][0], (unsigned long)f->chip[c][1]);
    return 0;
}

int print_scanner_data(void *data, uint32_t, kvlx_info_data_handle *h)
{
    const vlx_scanner_figures *f = static_cast<const vlx_scanner_figures *>(data);
    kvlx_info_printf(h, "3 %lu", (unsigned long)f->data[0]);
    for (int i = 1; i < 10; i++)
        kvlx_info_printf(h, " %lu", (unsigned long)(i == 3 ? f->data[i] / 8 : f->data[i]));
    kvlx_info_printf(h, "\n");
    return 0;
}

} // namespace

uint32_t vlx_scanner_chips(const vortel_channel *ch)
{
    if (ch == nullptr)
        return 0;
    const uint32_t planes = ch->geometry.planes != 0 ? ch->geometry.planes : 1;
    const uint32_t n = planes * ch->geometry.total_pads * ch->geometry.banks;
    return n < KELVANE_MAX_CHIPS ? n : KELVANE_MAX_CHIPS;
}

int vlx_scanner_info_create(kvlx_info_node *parent, vlx_scanner_figures *figures, kvlx_info_node **dir)
{
    *dir = nullptr;
    kvlx_info_node *d = nullptr;
    int rc = kvlx_info_create_dir(parent, "scanner", &d);
    if (rc != 0)
        return rc;
    rc = kvlx_info_create_text(d, "stats", 0444, print_scanner_stats, figures);
    if (rc == 0)
        rc = kvlx_info_create_text(d, "data", 0444, print_scanner_data, figures);
    if (rc == 0)
        rc = kvlx_info_create_proc_default(d, "active-eb", KVLX_INFO_UINT32, 0444, &figures->active_eb,
                                           sizeof(figures->active_eb));
    if (rc != 0) {
        kvlx_info_remove_node(&d);
        return rc;
    }
    *dir = d;
    return 0;
}

void vlx_scanner_info_remove(kvlx_info_node **dir)
{
    if (*dir != nullptr)
        kvlx_info_remove_node(dir);
    *dir = nullptr;
}
