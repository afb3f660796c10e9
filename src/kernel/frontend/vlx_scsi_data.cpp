// The SCSI disk's response data: inquiry data and vital product data
// pages, mode pages, capacity, the LUN list and the LBA status
// descriptors.
#include <errno.h>

#include "engine/vortel_channel.h"
#include "frontend/vlx_bio.h"
#include "frontend/vlx_scsi_lu.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_mdtree.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"

namespace {

constexpr uint16_t ASC_INVALID_FIELD = 0x2400;
constexpr uint16_t ASC_SAVING_NOT_SUPPORTED = 0x3900;

// The company identifier placed in the device identification designator:
// a locally administered value, no registered company's.
constexpr uint8_t kCompanyId[3] = {0x5A, 0x4B, 0x56};

void put_be(uint8_t *p, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        p[i] = (uint8_t)(v & 0xFF);
        v >>= 8;
    }
}

int invalid_field() { return kvlx_scsi_sense_word(KVLX_SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD); }

bool unmap_on() { return enable_unmap != 0; }

int vpd_page(kvlx_scsi_lu *lu, uint8_t page, uint8_t *b, uint32_t room)
{
    kvlx_memset(b, 0, room);
    b[0] = 0;
    b[1] = page;
    uint32_t len = 0;
    switch (page) {
    case 0x00: {
        const uint8_t pages[] = {0x00, 0x80, 0x83, 0x86, 0xB0, 0xB1, 0xB2};
        len = unmap_on() ? 7 : 6;
        kvlx_memcpy(b + 4, pages, len);
        break;
    }
    case 0x80: {
        const char *s = lu->serial != nullptr ? lu->serial : "";
        len = (uint32_t)kvlx_strlen(s);
        if (len > 131)
            len = 131;
        kvlx_memcpy(b + 4, s, len);
        break;
    }
    case 0x83:
        b[4] = 1; // binary
        b[5] = 2; // EUI-64 based
        b[6] = 0;
        b[7] = 16;
        kvlx_scsi_lu_get_identifier(lu, b + 8, 16);
        kvlx_memcpy(b + 8 + 8, kCompanyId, sizeof kCompanyId);
        len = 20;
        break;
    case 0x86:
        b[5] = 1;
        len = 60;
        break;
    case 0xB0:
        put_be(b + 8, kvlx_scsi_max_transfer_blocks(lu), 4);
        if (unmap_on())
            kvlx_memset(b + 20, 0xFF, 8);
        len = 60;
        break;
    case 0xB1:
        b[5] = 1;
        len = 60;
        break;
    case 0xB2:
        if (!unmap_on())
            return invalid_field();
        b[5] = lu->provisioning ? 0x80 : 0x82;
        b[6] = lu->provisioning ? 1 : 0;
        len = 4;
        break;
    default:
        return invalid_field();
    }
    put_be(b + 2, len, 2);
    return (int)(4 + len);
}

// Mode pages, each `pc` (page control) aware; their length.
uint32_t caching_page(kvlx_scsi_lu *lu, int pc, uint8_t *p)
{
    kvlx_memset(p, 0, 20);
    p[0] = 0x08;
    p[1] = 18;
    // A volatile write cache is reported where acknowledged writes can
    // still be lost at a power cut.
    if (pc != 1 && !kvlx_scsi_lu_cache_safe(lu))
        p[2] = 0x04; // WCE
    return 20;
}

uint32_t control_page(int pc, uint8_t *p)
{
    kvlx_memset(p, 0, 12);
    p[0] = 0x0A;
    p[1] = 10;
    if (pc != 1) {
        p[2] = 0x02;
        p[3] = 0x10;
        p[8] = 0xFF;
        p[9] = 0xFF;
    }
    return 12;
}

uint32_t provisioning_page(int pc, uint8_t *p)
{
    kvlx_memset(p, 0, 16);
    p[0] = 0x5C;
    p[1] = 0x02;
    p[3] = 12;
    if (pc != 1)
        p[4] = 1;
    return 16;
}

// LBA status extents: runs of mapped and unmapped blocks, merged where the
// map hands out adjacent pieces of one kind.
struct lba_walk {
    uint64_t start, len;
    uint8_t status; // 0 mapped, 2 unmapped
    bool open;
    uint64_t extents;
    uint8_t *buf;
    uint32_t room, used;
    bool full;
};

void walk_emit(lba_walk *w)
{
    if (!w->open)
        return;
    w->extents++;
    if (w->buf != nullptr && !w->full) {
        if (w->used + 16 > w->room) {
            w->full = true;
        } else {
            uint8_t *d = w->buf + w->used;
            put_be(d, w->start, 8);
            put_be(d + 8, w->len > 0xFFFFFFFFull ? 0xFFFFFFFFull : w->len, 4);
            d[12] = w->status;
            w->used += 16;
        }
    }
    w->open = false;
}

void walk_add(lba_walk *w, uint64_t first, uint64_t len, uint8_t status)
{
    // An extent's length field is 32 bits: a longer run is several.
    if (w->open && w->status == status && w->start + w->len == first && w->len + len <= 0xFFFFFFFFull) {
        w->len += len;
        return;
    }
    walk_emit(w);
    while (len > 0xFFFFFFFFull) {
        w->start = first;
        w->len = 0xFFFFFFFFull;
        w->status = status;
        w->open = true;
        walk_emit(w);
        first += 0xFFFFFFFFull;
        len -= 0xFFFFFFFFull;
    }
    w->start = first;
    w->len = len;
    w->status = status;
    w->open = true;
}

int on_data(uint64_t first, uint64_t len, void *arg, uint64_t, lrbtree_record *)
{
    walk_add(static_cast<lba_walk *>(arg), first, len, 0);
    return 0;
}

int on_empty(uint64_t first, uint64_t len, void *arg)
{
    walk_add(static_cast<lba_walk *>(arg), first, len, 2);
    return 0;
}

void lba_walk_run(kvlx_scsi_lu *lu, uint64_t first, lba_walk *w)
{
    vlx_device *dev = lu->device;
    const uint64_t len = lu->capacity - first;
    if (dev == nullptr || dev->map == nullptr) {
        walk_add(w, first, len, 2);
    } else {
        static const lrbtree_enum_ops ops = {on_data, on_empty, nullptr};
        const int rc = md_tree_enumerate(dev->map, first, len, &ops, w, 0);
        if (rc == -ENOENT && !w->open && w->extents == 0)
            walk_add(w, first, len, 2);
    }
    walk_emit(w);
}

} // namespace

uint32_t kvlx_scsi_max_transfer_blocks(kvlx_scsi_lu *lu)
{
    uint64_t n = VLX_MAX_IO_SECTORS;
    if (lu->device != nullptr) {
        const uint64_t m = vlx_dev_max_request_sectors(lu->device);
        if (m < n)
            n = m;
    }
    return (uint32_t)n;
}

int kvlx_scsi_lu_cache_safe(kvlx_scsi_lu *lu)
{
    vlx_device *dev = lu->device;
    return dev != nullptr && dev->log.channel != nullptr && KVLX_LOAD(&dev->log.channel->powercut_flush) != 0;
}

int kvlx_scsi_lu_write_lost(kvlx_scsi_lu *lu)
{
    vlx_device *dev = lu->device;
    return dev != nullptr && (vlx_log_state(&dev->log) == VLX_LOG_UNRECOVERABLE_ERROR ||
                              kvlx_test_bit(VLX_DEV_F_WRITE_LOST, &dev->flags));
}

int kvlx_scsi_lu_write_protected(kvlx_scsi_lu *lu)
{
    vlx_device *dev = lu->device;
    return dev != nullptr && (kvlx_test_bit(VLX_DEV_F_READ_ONLY, &dev->flags) ||
                              KVLX_LOAD(&dev->write_mode) == VLX_WRITE_MODE_READONLY);
}

int kvlx_scsi_inquiry(kvlx_scsi_lu *lu, const uint8_t *cdb, uint8_t *buf, uint32_t room)
{
    const bool evpd = (cdb[1] & 0x01) != 0;
    if (evpd)
        return vpd_page(lu, cdb[2], buf, room);
    if (cdb[2] != 0)
        return invalid_field();
    kvlx_memset(buf, 0, 36);
    buf[2] = 5;
    buf[3] = 0x02; // response data format 2
    buf[4] = 31;
    buf[7] = 2;
    kvlx_memcpy(buf + 8, "VORTELIX", 8);
    kvlx_memcpy(buf + 16, "KELVANE         ", 16);
    kvlx_memcpy(buf + 32, "v1.0", 4);
    return 36;
}

int kvlx_scsi_mode_sense6(kvlx_scsi_lu *lu, const uint8_t *cdb, uint8_t *buf, uint32_t room)
{
    const int pc = cdb[2] >> 6;
    const uint8_t page = cdb[2] & 0x3F;
    const uint8_t sub = cdb[3];
    if (pc == 3)
        return kvlx_scsi_sense_word(KVLX_SENSE_ILLEGAL_REQUEST, ASC_SAVING_NOT_SUPPORTED);
    kvlx_memset(buf, 0, room);
    uint32_t n = 4;
    if (page == 0x00 && sub == 0) {
    } else if (page == 0x08 && sub == 0) {
        n += caching_page(lu, pc, buf + n);
    } else if (page == 0x0A && sub == 0) {
        n += control_page(pc, buf + n);
    } else if (page == 0x1C && sub == 0x02) {
        n += provisioning_page(pc, buf + n);
    } else if (page == 0x3F && (sub == 0 || sub == 0xFF)) {
        n += caching_page(lu, pc, buf + n);
        n += control_page(pc, buf + n);
        n += provisioning_page(pc, buf + n);
    } else {
        return invalid_field();
    }
    buf[0] = (uint8_t)(n - 1);
    if (kvlx_scsi_lu_write_protected(lu))
        buf[2] = 0x80; // WP
    return (int)n;
}

int kvlx_scsi_read_capacity10(kvlx_scsi_lu *lu, uint8_t *buf, uint32_t)
{
    const uint64_t last = lu->capacity - 1;
    put_be(buf, last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last, 4);
    put_be(buf + 4, lu->block_size, 4);
    return 8;
}

int kvlx_scsi_read_capacity16(kvlx_scsi_lu *lu, uint8_t *buf, uint32_t)
{
    kvlx_memset(buf, 0, 16);
    put_be(buf, lu->capacity - 1, 8);
    put_be(buf + 8, lu->block_size, 4);
    buf[14] = unmap_on() ? 0x80 : 0;
    return 16;
}

int kvlx_scsi_report_luns(kvlx_scsi_lu *lu, const uint8_t *cdb, uint8_t *buf, uint32_t room)
{
    const uint8_t select = cdb[2];
    if (select != 0 && select != 1 && select != 2)
        return invalid_field();
    uint32_t max = (room - 8) / 8;
    if (max > 256)
        max = 256;
    kvlx_memset(buf, 0, 8);
    // Select 1 asks for well-known units only: there are none.
    uint32_t n = 0;
    if (select != 1)
        n = kvlx_scsi_lu_luns_in_target(lu->target_id, buf + 8, max);
    put_be(buf, 8ull * n, 4);
    return (int)(8 + 8 * n);
}

uint32_t kvlx_scsi_lba_status_extents(kvlx_scsi_lu *lu, uint64_t first)
{
    lba_walk w = {};
    lba_walk_run(lu, first, &w);
    return (uint32_t)w.extents;
}

int kvlx_scsi_lba_status(kvlx_scsi_lu *lu, uint64_t first, uint8_t *buf, uint32_t room)
{
    uint8_t hdr[8] = {};
    lba_walk w = {};
    w.buf = buf;
    w.room = room;
    w.used = 8;
    lba_walk_run(lu, first, &w);
    put_be(hdr, 16ull * w.extents + 4, 4);
    if (lu->provisioning)
        for (uint32_t off = 8; off + 16 <= w.used; off += 16)
            if (buf[off + 12] == 2)
                buf[off + 12] = 1;
    kvlx_memcpy(buf, hdr, room < 8 ? room : 8);
    return (int)(w.used > room ? room : w.used);
}
