// The persistent parameter store (see vlx_pps.h).
#include "ftl/vlx_pps.h"

#include <errno.h>

#include "engine/vlx_request_build.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_dict.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_sys_io.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

constexpr uint32_t kIoBytes = 65536; // one synchronous request at most

uint32_t sector_size_of(vlx_device *dev) { return dev->log.data_geom.payload; }

bool started(const vlx_pps *p) { return p != nullptr && p->started && p->free.ext != nullptr && p->dict != nullptr; }

bool reserved_client(uint16_t c) { return c < VLX_PPS_FIRST_CLIENT || c > VLX_PPS_LAST_CLIENT; }

uint64_t sectors_for(uint64_t bytes, uint32_t ss) { return (bytes + ss - 1) / ss; }

// Sector I/O in runs a single request carries, through a buffer of the
// driver's own heap (a caller's buffer need not be mappable for the card).
int sector_io(vlx_device *dev, uint64_t first, uint64_t count, uint8_t *data, bool write)
{
    const uint32_t ss = sector_size_of(dev);
    const uint64_t per = kIoBytes / ss != 0 ? kIoBytes / ss : 1;
    const uint64_t span = count < per ? count : per;
    auto *bounce = static_cast<uint8_t *>(kvlx_vmalloc(span * ss));
    if (bounce == nullptr)
        return -ENOMEM;
    int rc = 0;
    while (count > 0 && rc == 0) {
        const uint64_t n = count < per ? count : per;
        if (write) {
            kvlx_memcpy(bounce, data, n * ss);
            rc = vlx_sys_write_sync(dev, first, n, bounce);
        } else {
            rc = vlx_sys_read_sync(dev, first, n, bounce);
            if (rc == 0)
                kvlx_memcpy(data, bounce, n * ss);
        }
        first += n;
        count -= n;
        data += n * ss;
    }
    kvlx_vfree(bounce, span * ss);
    return rc;
}

int read_sectors(vlx_device *dev, uint64_t first, uint64_t count, void *buf)
{
    return sector_io(dev, first, count, static_cast<uint8_t *>(buf), false);
}

int write_sectors(vlx_device *dev, uint64_t first, uint64_t count, const void *buf)
{
    return sector_io(dev, first, count, static_cast<uint8_t *>(const_cast<void *>(buf)), true);
}

// --- free list ---------------------------------------------------------------------------

bool in_region(const vlx_pps *p, uint64_t start, uint64_t len)
{
    return len != 0 && start >= p->region_start && start + len > start &&
           start + len <= p->region_start + p->region_len;
}

void free_list_reset(vlx_pps *p)
{
    p->free.count = 1;
    p->free.ext[0].start = p->region_start;
    p->free.ext[0].len = p->region_len;
    p->free.total = p->region_len;
}

int free_list_take(vlx_pps *p, uint64_t start, uint64_t len)
{
    vlx_pps_free_list *f = &p->free;
    if (!in_region(p, start, len))
        return -EINVAL;
    if (f->total < len)
        return -ENOMEM;
    for (uint32_t i = 0; i < f->count; i++) {
        vlx_pps_extent *e = &f->ext[i];
        if (start < e->start || start + len > e->start + e->len)
            continue;
        if (start == e->start) {
            e->start += len;
            e->len -= len;
            if (e->len == 0) {
                kvlx_memmove(e, e + 1, (size_t)(f->count - i - 1) * sizeof(*e));
                f->count--;
            }
        } else if (start + len == e->start + e->len) {
            e->len -= len;
        } else {
            if (f->count == VLX_PPS_MAX_EXTENTS)
                return -ENOMEM;
            kvlx_memmove(e + 1, e, (size_t)(f->count - i) * sizeof(*e));
            f->count++;
            e[1].start = start + len;
            e[1].len = e->start + e->len - (start + len);
            e->len = start - e->start;
        }
        f->total -= len;
        return 0;
    }
    return -ENOENT;
}

int free_list_give(vlx_pps *p, uint64_t start, uint64_t len)
{
    vlx_pps_free_list *f = &p->free;
    if (!in_region(p, start, len))
        return -EINVAL;
    uint32_t i = 0;
    while (i < f->count && f->ext[i].start < start)
        i++;
    // Sectors already free are never given back twice.
    if ((i > 0 && f->ext[i - 1].start + f->ext[i - 1].len > start) || (i < f->count && start + len > f->ext[i].start))
        return -EINVAL;
    const bool join_prev = i > 0 && f->ext[i - 1].start + f->ext[i - 1].len == start;
    const bool join_next = i < f->count && start + len == f->ext[i].start;
    if (join_prev && join_next) {
        f->ext[i - 1].len += len + f->ext[i].len;
        kvlx_memmove(&f->ext[i], &f->ext[i + 1], (size_t)(f->count - i - 1) * sizeof(f->ext[0]));
        f->count--;
    } else if (join_prev) {
        f->ext[i - 1].len += len;
    } else if (join_next) {
        f->ext[i].start = start;
        f->ext[i].len += len;
    } else {
        if (f->count == VLX_PPS_MAX_EXTENTS)
            return -ENOMEM;
        kvlx_memmove(&f->ext[i + 1], &f->ext[i], (size_t)(f->count - i) * sizeof(f->ext[0]));
        f->ext[i].start = start;
        f->ext[i].len = len;
        f->count++;
    }
    f->total += len;
    return 0;
}

// The last k sectors of the first extent that has them.
int free_list_alloc(vlx_pps *p, uint64_t k, uint64_t *first)
{
    if (p->free.total < k)
        return -EFBIG;
    for (uint32_t i = 0; i < p->free.count; i++) {
        const vlx_pps_extent e = p->free.ext[i];
        if (e.len >= k) {
            *first = e.start + e.len - k;
            return free_list_take(p, *first, k);
        }
    }
    return -ENOSPC;
}

// --- table -------------------------------------------------------------------------------

uint64_t copy_start(const vlx_pps *p, uint32_t copy) { return copy == 0 ? p->copy0 : p->copy1; }

uint64_t image_bytes(uint32_t entries, uint32_t ss)
{
    return sectors_for(((uint64_t)entries + 1) * VLX_DICT_ENTRY_BYTES, ss) * ss;
}

// Whether a table of `entries` entries still fits one copy.
bool fits_copy(const vlx_pps *p, uint32_t entries)
{
    return image_bytes(entries, p->sector_size) <= p->copy1_off * p->sector_size;
}

int set_marker(vlx_dict *d, uint64_t key, uint64_t marker, uint64_t generation)
{
    uint8_t v[16];
    kvlx_memcpy(v, &marker, 8);
    kvlx_memcpy(v + 8, &generation, 8);
    return vlx_dict_set_value(d, key, VLX_PPS_TYPE_MARKER, v, 16, 16);
}

int set_u64(vlx_dict *d, uint64_t key, uint8_t type, uint64_t value, uint32_t size)
{
    return vlx_dict_set_value(d, key, type, &value, 8, size);
}

int write_table_locked(vlx_device *dev, vlx_pps *p)
{
    if (!started(p))
        return -EEXIST;
    vlx_dict_info_rec info;
    vlx_dict_info(p->dict, &info);
    const uint32_t count = info.count;
    if (!fits_copy(p, count))
        return -ENOSPC;
    uint32_t n32 = count;
    int rc = vlx_dict_set_value(p->dict, VLX_PPS_KEY_COUNT, VLX_PPS_TYPE_INLINE, &n32, 4, 4);
    if (rc == 0)
        rc = set_marker(p->dict, VLX_PPS_KEY_START, VLX_PPS_START_MARKER, p->generation);
    if (rc == 0)
        rc = set_marker(p->dict, VLX_PPS_KEY_END, VLX_PPS_END_MARKER, p->generation);
    if (rc != 0)
        return rc;
    vlx_dict_info(p->dict, &info);
    if (!fits_copy(p, info.count))
        return -ENOSPC;
    const uint64_t bytes = image_bytes(info.count, p->sector_size);
    auto *img = static_cast<uint8_t *>(kvlx_vmalloc(bytes));
    if (img == nullptr)
        return -ENOMEM;
    kvlx_memset(img, 0, bytes);
    const uint32_t w0 = VLX_DICT_HEADER_WORD0, w1 = VLX_DICT_VERSION;
    kvlx_memcpy(img, &w0, 4);
    kvlx_memcpy(img + 4, &w1, 4);
    uint32_t needed = 0;
    rc = vlx_dict_export(p->dict, img + VLX_DICT_ENTRY_BYTES, (uint32_t)(bytes - VLX_DICT_ENTRY_BYTES), &needed);
    const uint32_t target = p->current ^ 1u;
    if (rc == 0)
        rc = write_sectors(dev, copy_start(p, target), bytes / p->sector_size, img);
    // The copy counts only once it is on the media: a later cut must find
    // either it whole or the copy before it.
    if (rc == 0)
        rc = kelvane_barrier_sync(&dev->log.actx, VLX_APPEND_POWERCUT);
    kvlx_vfree(img, bytes);
    if (rc != 0)
        return rc;
    p->generation++;
    p->current = target;
    return 0;
}

// Reads a copy's first and last image sectors: valid when both markers are
// there with the same generation.
bool validate_copy(vlx_device *dev, vlx_pps *p, uint64_t start, uint64_t limit_sectors, uint64_t *generation,
                   uint64_t *copy1, uint32_t *entries)
{
    const uint32_t ss = p->sector_size;
    *generation = 0;
    if (read_sectors(dev, start, 1, p->sector_buf) != 0 || vlx_dict_import(p->dict, p->sector_buf, ss, 1) != 0)
        return false;
    vlx_dict_entry *e = vlx_dict_find(p->dict, VLX_PPS_KEY_START);
    uint64_t marker = 0, gen = 0;
    if (e == nullptr)
        return false;
    kvlx_memcpy(&marker, e->value, 8);
    kvlx_memcpy(&gen, e->value + 8, 8);
    vlx_dict_entry *c1 = vlx_dict_find(p->dict, VLX_PPS_KEY_COPY1);
    vlx_dict_entry *cnt = vlx_dict_find(p->dict, VLX_PPS_KEY_COUNT);
    if (marker != VLX_PPS_START_MARKER || gen == 0 || c1 == nullptr || cnt == nullptr)
        return false;
    uint32_t n = 0;
    kvlx_memcpy(copy1, c1->value, 8);
    kvlx_memcpy(&n, cnt->value, 4);
    // Copy 0 ends where the copy-1 start it names begins.
    if (start == p->region_start && *copy1 > start && *copy1 - start < limit_sectors)
        limit_sectors = *copy1 - start;
    const uint64_t last = ((uint64_t)n * 32 + ss + 31) / ss - 1;
    if (n > VLX_DICT_MAX_ENTRIES || last >= limit_sectors)
        return false;
    if (read_sectors(dev, start + last, 1, p->sector_buf) != 0 || vlx_dict_import(p->dict, p->sector_buf, ss, 0) != 0)
        return false;
    e = vlx_dict_find(p->dict, VLX_PPS_KEY_END);
    if (e == nullptr)
        return false;
    uint64_t end_marker = 0, end_gen = 0;
    kvlx_memcpy(&end_marker, e->value, 8);
    kvlx_memcpy(&end_gen, e->value + 8, 8);
    if (end_marker != VLX_PPS_END_MARKER || end_gen != gen)
        return false;
    *generation = gen;
    *entries = n;
    return true;
}

// Whether a copy-1 start a copy names leaves room for both copies.
bool copy1_sane(const vlx_pps *p, uint64_t copy1)
{
    return copy1 > p->region_start && copy1 - p->region_start <= p->region_len / 2;
}

void drop_entry(vlx_device *dev, vlx_pps *p, uint64_t key)
{
    kvlx_print("<3>vlxerr %s: PPS entry 0x%llx names sectors outside its free space; dropped\n", vlx_device_name(dev),
               (unsigned long long)key);
    vlx_dict_delete(p->dict, key, nullptr, nullptr, 0, nullptr);
}

// The free list of a loaded table: the region less the copies and every
// large value's sectors. A value whose sectors are not free space (outside
// the region, over the copies or over another value) is never followed.
void claim_loaded_values(vlx_device *dev, vlx_pps *p)
{
    vlx_dict *d = p->dict;
    uint32_t i = 0;
    while (i < d->count) {
        const vlx_dict_entry e = d->entries[i];
        if (e.type == VLX_PPS_TYPE_SECTORS) {
            uint64_t first = 0;
            kvlx_memcpy(&first, e.value, 8);
            const uint64_t k = sectors_for(e.size, p->sector_size);
            if (e.size <= VLX_PPS_INLINE_BYTES || k > VLX_PPS_MAX_VALUE_SECTORS || free_list_take(p, first, k) != 0) {
                drop_entry(dev, p, e.key);
                continue;
            }
        }
        i++;
    }
}

int format_locked(vlx_device *dev, vlx_pps *p, uint32_t size)
{
    p->started = 0;
    if (p->region_len == 0)
        return -ENXIO;
    const uint32_t ss = p->sector_size;
    int rc = vlx_dict_create(&p->dict, 0, ss);
    if (rc != 0)
        return rc;
    vlx_dict_clear(p->dict);
    const uint64_t copy1_off = size > 128 ? (ss + size) / ss : (ss + VLX_PPS_DEFAULT_COPY_BYTES) / ss;
    if (2 * copy1_off > p->region_len)
        return -EINVAL;
    p->copy0 = p->region_start;
    p->copy1 = p->region_start + copy1_off;
    p->copy1_off = copy1_off;
    // An old copy 1 must not outlive the format.
    kvlx_memset(p->sector_buf, 0, ss);
    rc = write_sectors(dev, p->copy1, 1, p->sector_buf);
    if (rc == 0)
        rc = set_marker(p->dict, VLX_PPS_KEY_START, VLX_PPS_START_MARKER, 1);
    if (rc == 0)
        rc = set_u64(p->dict, VLX_PPS_KEY_COPY1, VLX_PPS_TYPE_POINTER, p->copy1, 8);
    if (rc == 0)
        rc = set_marker(p->dict, VLX_PPS_KEY_END, VLX_PPS_END_MARKER, 1);
    if (rc == 0) {
        const uint32_t zero = 0;
        rc = vlx_dict_set_value(p->dict, VLX_PPS_KEY_COUNT, VLX_PPS_TYPE_INLINE, &zero, 4, 4);
    }
    if (rc != 0)
        return rc;
    p->current = 1;
    p->generation = 2;
    free_list_reset(p);
    rc = free_list_take(p, p->region_start, 2 * copy1_off);
    if (rc != 0)
        return rc;
    p->started = 1;
    rc = write_table_locked(dev, p);
    if (rc != 0) {
        p->started = 0;
        return rc;
    }
    kvlx_print("<6>vlxinf %s Persistent parameter store created.\n", vlx_device_name(dev));
    return 0;
}

void free_record(vlx_pps *p)
{
    if (p->free.ext != nullptr)
        kvlx_vfree(p->free.ext, VLX_PPS_MAX_EXTENTS * sizeof(vlx_pps_extent));
    vlx_dict_destroy(&p->dict);
    if (p->sector_buf != nullptr)
        kvlx_free(p->sector_buf, p->sector_size);
    kvlx_free(p, sizeof(*p));
}

int reserved_or_unknown(vlx_pps *p, const vlx_pps_key *key, bool need_client)
{
    // The store's own clients (markers, copy pointer, entry count, client
    // names) are not reachable from outside.
    if (reserved_client(key->client))
        return -EACCES;
    if (need_client && vlx_dict_find(p->dict, VLX_PPS_KEY_NAMES + key->client) == nullptr)
        return -ENOENT;
    return 0;
}

// The answer of an entry before it reads the table: -EINVAL without the
// device or an argument it needs (have_args false), -EEXIST while the store
// is not started.
int entry_check(vlx_device *dev, bool have_args)
{
    if (dev == nullptr || !have_args)
        return -EINVAL;
    if (!vlx_pps_is_started(dev))
        return -EEXIST;
    return 0;
}

// The start of an operation on key's value: 0 with the table's lock taken,
// once the key and the operation's other arguments are there (have_args),
// the store is started and the key's client may be reached (and exists,
// with need_client); else the error, the lock not held.
int lock_for_key(vlx_device *dev, const vlx_pps_key *key, bool have_args, bool need_client)
{
    int rc = entry_check(dev, key != nullptr && have_args);
    if (rc != 0)
        return rc;
    vortel_mutex_lock(&dev->pps_lock);
    vlx_pps *p = dev->pps;
    rc = started(p) ? reserved_or_unknown(p, key, need_client) : -EEXIST;
    if (rc != 0)
        vortel_mutex_unlock(&dev->pps_lock);
    return rc;
}

// Puts a key's previous entry back after a table write failed: the table
// on the media still names it.
void restore_entry(vlx_dict *d, uint64_t key, bool had, const vlx_dict_entry &old)
{
    if (had)
        vlx_dict_set(d, key, reinterpret_cast<const uint8_t *>(&old.size));
    else
        vlx_dict_delete(d, key, nullptr, nullptr, 0, nullptr);
}

int set_locked(vlx_device *dev, vlx_pps *p, uint64_t key, const void *value, uint32_t size)
{
    const uint32_t ss = p->sector_size;
    vlx_dict_entry old = {};
    vlx_dict_entry *e = vlx_dict_find(p->dict, key);
    const bool had = e != nullptr;
    if (had)
        old = *e;
    vlx_dict_info_rec info;
    vlx_dict_info(p->dict, &info);
    // A table that would no longer fit one copy would run into the other.
    if (!had && !fits_copy(p, info.count + 1))
        return -ENOSPC;
    if (!had && info.count >= VLX_DICT_MAX_ENTRIES)
        return -ENOMEM;
    int rc = 0;
    if (size <= VLX_PPS_INLINE_BYTES) {
        uint8_t body[VLX_DICT_BODY_BYTES] = {};
        kvlx_memcpy(body, &size, 4);
        body[4] = VLX_PPS_TYPE_INLINE;
        if (size != 0)
            kvlx_memcpy(body + 6, value, size);
        rc = vlx_dict_set(p->dict, key, body);
        if (rc == 0)
            rc = write_table_locked(dev, p);
        if (rc != 0) {
            restore_entry(p->dict, key, had, old);
            return rc;
        }
    } else {
        const uint64_t k = sectors_for(size, ss);
        // Bounded before any sector is taken.
        if (k > VLX_PPS_MAX_VALUE_SECTORS) {
            kvlx_print("<3>vlxerr %s Attempt to write %u sectors to the PPS. Max is %u sectors.\n",
                       vlx_device_name(dev), (unsigned)k, VLX_PPS_MAX_VALUE_SECTORS);
            return -EINVAL;
        }
        uint64_t first = 0;
        rc = free_list_alloc(p, k, &first);
        if (rc != 0)
            return rc;
        const uint64_t whole = size / ss;
        const auto *in = static_cast<const uint8_t *>(value);
        rc = whole != 0 ? write_sectors(dev, first, whole, in) : 0;
        if (rc == 0 && size % ss != 0) {
            kvlx_memset(p->sector_buf, 0, ss);
            kvlx_memcpy(p->sector_buf, in + whole * ss, size % ss);
            rc = write_sectors(dev, first + whole, 1, p->sector_buf);
        }
        if (rc == 0)
            rc = set_u64(p->dict, key, VLX_PPS_TYPE_SECTORS, first, size);
        if (rc == 0) {
            rc = write_table_locked(dev, p);
            if (rc != 0)
                restore_entry(p->dict, key, had, old);
        }
        if (rc != 0) {
            free_list_give(p, first, k);
            return rc;
        }
    }
    if (had && old.type == VLX_PPS_TYPE_SECTORS) {
        uint64_t first = 0;
        kvlx_memcpy(&first, old.value, 8);
        free_list_give(p, first, sectors_for(old.size, ss));
    }
    return 0;
}

int get_locked(vlx_device *dev, vlx_pps *p, uint64_t key, void *buf, uint32_t buf_size, uint32_t *size)
{
    vlx_dict_entry *e = vlx_dict_find(p->dict, key);
    if (e == nullptr)
        return -ENOENT;
    const vlx_dict_entry ent = *e;
    if (size != nullptr)
        *size = ent.size;
    if (buf == nullptr || buf_size < ent.size)
        return -EFBIG;
    if (ent.type != VLX_PPS_TYPE_SECTORS) {
        kvlx_memcpy(buf, ent.value, ent.size < VLX_PPS_INLINE_BYTES ? ent.size : VLX_PPS_INLINE_BYTES);
        return 0;
    }
    const uint32_t ss = p->sector_size;
    uint64_t first = 0;
    kvlx_memcpy(&first, ent.value, 8);
    const uint64_t whole = ent.size / ss;
    auto *out = static_cast<uint8_t *>(buf);
    int rc = whole != 0 ? read_sectors(dev, first, whole, out) : 0;
    if (rc == 0 && ent.size % ss != 0) {
        rc = read_sectors(dev, first + whole, 1, p->sector_buf);
        if (rc == 0)
            kvlx_memcpy(out + whole * ss, p->sector_buf, ent.size % ss);
    }
    return rc;
}

int delete_locked(vlx_device *dev, vlx_pps *p, uint64_t key)
{
    vlx_dict_entry old = {};
    vlx_dict_entry *e = vlx_dict_find(p->dict, key);
    const bool had = e != nullptr;
    if (had)
        old = *e;
    vlx_dict_delete(p->dict, key, nullptr, nullptr, 0, nullptr);
    const int rc = write_table_locked(dev, p);
    if (rc != 0) {
        restore_entry(p->dict, key, had, old);
        return rc;
    }
    // The sectors become free only once no table on the media names them.
    if (had && old.type == VLX_PPS_TYPE_SECTORS) {
        uint64_t first = 0;
        kvlx_memcpy(&first, old.value, 8);
        free_list_give(p, first, sectors_for(old.size, p->sector_size));
    }
    return 0;
}

// Client names: the entries of client 1, sub-key 2.
int find_client(vlx_pps *p, const uint8_t *name, uint16_t *id, uint16_t *highest)
{
    *highest = VLX_PPS_FIRST_CLIENT - 1;
    vlx_dict_walk w;
    vlx_dict_entry *e = nullptr;
    for (int rc = vlx_dict_seek(p->dict, &w, VLX_PPS_KEY_NAMES, &e); rc == 0; rc = vlx_dict_next(p->dict, &w, &e)) {
        const uint16_t c = (uint16_t)(e->key & 0xFFFF);
        if (e->type != VLX_PPS_TYPE_NAME)
            continue;
        if (c > *highest)
            *highest = c;
        if (kvlx_memcmp(e->value, name, VLX_PPS_NAME_BYTES) == 0) {
            *id = c;
            return 0;
        }
    }
    return -ENOENT;
}

void fill_walk(vlx_pps_walk *w, const vlx_dict_walk &dw, const vlx_dict_entry *e)
{
    w->client = (uint16_t)(e->key >> 48);
    w->subkey = (uint16_t)(e->key >> 32);
    w->ignored = 0;
    w->key = (uint16_t)e->key;
    w->size = e->size;
    w->pos = dw.pos;
    w->start = dw.start;
    w->end = dw.bounded ? dw.end : 0;
}

// The first entry at or after `from` within the walk's end that does not
// belong to a reserved client.
int walk_from(vlx_pps *p, vlx_pps_walk *w, uint64_t start, uint64_t from, uint64_t end, bool bounded)
{
    vlx_dict *d = p->dict;
    vlx_dict_walk dw;
    vlx_dict_seek(d, &dw, from, nullptr);
    dw.start = start;
    dw.end = end;
    dw.bounded = bounded ? 1 : 0;
    vlx_dict_entry *e = nullptr;
    int rc = -ENOENT;
    if (dw.pos < d->count && !(bounded && d->entries[dw.pos].key >= end)) {
        e = &d->entries[dw.pos];
        rc = 0;
    }
    while (rc == 0 && reserved_client((uint16_t)(e->key >> 48)))
        rc = vlx_dict_next(d, &dw, &e);
    if (rc != 0)
        return -ENOENT;
    fill_walk(w, dw, e);
    return 0;
}

} // namespace

int vlx_pps_start(vlx_device *dev)
{
    if (dev == nullptr)
        return -EINVAL;
    if (dev->pps != nullptr)
        return -EINVAL;
    vortel_mutex_init(&dev->pps_lock, "pps_lock");
    vortel_mutex_lock(&dev->pps_lock);
    auto *p = static_cast<vlx_pps *>(kvlx_malloc(sizeof(vlx_pps)));
    if (p == nullptr) {
        vortel_mutex_unlock(&dev->pps_lock);
        return -ENOMEM;
    }
    kvlx_memset(p, 0, sizeof(*p));
    p->version = VLX_PPS_VERSION;
    p->region_start = VLX_PPS_REGION_START;
    p->region_len = dev->log.info.pps_sectors;
    p->sector_size = sector_size_of(dev);
    dev->pps = p;
    if (p->region_len == 0) {
        vortel_mutex_unlock(&dev->pps_lock);
        return 0;
    }
    p->generation = 1;
    const uint32_t ss = p->sector_size;
    int rc = vlx_dict_create(&p->dict, 0, ss);
    p->sector_buf = static_cast<uint8_t *>(kvlx_malloc(ss));
    p->free.ext = static_cast<vlx_pps_extent *>(kvlx_vmalloc(VLX_PPS_MAX_EXTENTS * sizeof(vlx_pps_extent)));
    if (rc != 0 || p->sector_buf == nullptr || p->free.ext == nullptr) {
        dev->pps = nullptr;
        free_record(p);
        vortel_mutex_unlock(&dev->pps_lock);
        return -ENOMEM;
    }
    const uint64_t default_off = (ss + VLX_PPS_DEFAULT_COPY_BYTES) / ss;
    uint64_t gen[2] = {0, 0}, c1[2] = {0, 0};
    uint32_t n[2] = {0, 0};
    bool valid[2];
    // A format may have chosen copies of another size: copy 0 is read up
    // to half the region, then up to the copy-1 start it names.
    valid[0] = validate_copy(dev, p, p->region_start, p->region_len / 2, &gen[0], &c1[0], &n[0]) &&
               copy1_sane(p, c1[0]);
    uint64_t copy1 = valid[0] ? c1[0] : p->region_start + default_off;
    valid[1] = copy1_sane(p, copy1) &&
               validate_copy(dev, p, copy1, copy1 - p->region_start, &gen[1], &c1[1], &n[1]) && c1[1] == copy1;
    if (!valid[0] && !valid[1]) {
        kvlx_print("<6>vlxinf %s: No PPS found. Creating new.\n", vlx_device_name(dev));
        rc = format_locked(dev, p, 128);
        vortel_mutex_unlock(&dev->pps_lock);
        return rc;
    }
    const uint32_t pick = valid[0] && (!valid[1] || gen[0] >= gen[1]) ? 0 : 1;
    kvlx_print("<6>vlxinf %s: Found valid PPS in copy %d.\n", vlx_device_name(dev), (int)pick);
    p->current = pick;
    p->copy0 = p->region_start;
    p->copy1 = c1[pick];
    p->copy1_off = p->copy1 - p->region_start;
    p->generation = gen[pick] + 1;
    free_list_reset(p);
    const uint64_t bytes = image_bytes(n[pick], ss);
    auto *img = static_cast<uint8_t *>(kvlx_vmalloc(bytes));
    rc = img == nullptr ? -ENOMEM : read_sectors(dev, copy_start(p, pick), bytes / ss, img);
    if (rc == 0)
        rc = vlx_dict_import(p->dict, img, (uint32_t)bytes, 1);
    if (img != nullptr)
        kvlx_vfree(img, bytes);
    if (rc == 0)
        rc = free_list_take(p, p->region_start, 2 * p->copy1_off);
    if (rc != 0) {
        vortel_mutex_unlock(&dev->pps_lock);
        return rc;
    }
    claim_loaded_values(dev, p);
    p->started = 1;
    vortel_mutex_unlock(&dev->pps_lock);
    return 0;
}

void vlx_pps_stop(vlx_device *dev)
{
    if (dev == nullptr || dev->pps == nullptr)
        return;
    vortel_mutex_lock(&dev->pps_lock);
    vlx_pps *p = dev->pps;
    dev->pps = nullptr;
    free_record(p);
    vortel_mutex_unlock(&dev->pps_lock);
    vortel_mutex_destroy(&dev->pps_lock);
}

int vlx_pps_is_started(vlx_device *dev) { return dev != nullptr && started(dev->pps) ? 1 : 0; }

int vlx_pps_format(vlx_device *dev, const void *request)
{
    if (dev == nullptr || dev->pps == nullptr)
        return -EINVAL;
    if (!vortel_mutex_trylock(&dev->pps_lock))
        return -EAGAIN;
    uint32_t size = 0;
    if (request != nullptr)
        kvlx_memcpy(&size, static_cast<const uint8_t *>(request) + 8, 4);
    vlx_pps *p = dev->pps;
    const int rc =
        p->region_len == 0 || p->free.ext == nullptr || p->sector_buf == nullptr ? -ENXIO : format_locked(dev, p, size);
    vortel_mutex_unlock(&dev->pps_lock);
    return rc;
}

int vlx_pps_write_table(vlx_device *dev)
{
    if (dev == nullptr || dev->pps == nullptr)
        return -EEXIST;
    vortel_mutex_lock(&dev->pps_lock);
    const int rc = write_table_locked(dev, dev->pps);
    vortel_mutex_unlock(&dev->pps_lock);
    return rc;
}

int vlx_pps_set_value(vlx_device *dev, const vlx_pps_key *key, const void *value, uint32_t size)
{
    int rc = lock_for_key(dev, key, value != nullptr || size == 0, true);
    if (rc != 0)
        return rc;
    rc = set_locked(dev, dev->pps, vlx_pps_key_of(key), value, size);
    vortel_mutex_unlock(&dev->pps_lock);
    return rc;
}

int vlx_pps_get_value(vlx_device *dev, const vlx_pps_key *key, void *buf, uint32_t buf_size, uint32_t *size)
{
    int rc = lock_for_key(dev, key, true, false);
    if (rc != 0)
        return rc;
    rc = get_locked(dev, dev->pps, vlx_pps_key_of(key), buf, buf_size, size);
    vortel_mutex_unlock(&dev->pps_lock);
    return rc;
}

int vlx_pps_delete_value(vlx_device *dev, const vlx_pps_key *key)
{
    int rc = lock_for_key(dev, key, true, false);
    if (rc != 0)
        return rc;
    rc = delete_locked(dev, dev->pps, vlx_pps_key_of(key));
    vortel_mutex_unlock(&dev->pps_lock);
    return rc;
}

int vlx_pps_client_register(vlx_device *dev, const uint8_t name[VLX_PPS_NAME_BYTES], vlx_pps_key *out)
{
    int rc = entry_check(dev, name != nullptr && out != nullptr);
    if (rc != 0)
        return rc;
    vortel_mutex_lock(&dev->pps_lock);
    vlx_pps *p = dev->pps;
    uint16_t id = 0, highest = 0;
    bool added = false;
    if (find_client(p, name, &id, &highest) != 0) {
        if (highest >= VLX_PPS_LAST_CLIENT) {
            kvlx_print("<3>vlxerr PPS: Out of client-id handles.\n");
            rc = -EMFILE;
        } else {
            id = (uint16_t)(highest + 1);
            vlx_dict_info_rec info;
            vlx_dict_info(p->dict, &info);
            if (!fits_copy(p, info.count + 1))
                rc = -ENOSPC;
            else if (info.count >= VLX_DICT_MAX_ENTRIES)
                rc = -ENOMEM;
            else
                rc = vlx_dict_set_value(p->dict, VLX_PPS_KEY_NAMES + id, VLX_PPS_TYPE_NAME, name,
                                        VLX_PPS_NAME_BYTES, VLX_PPS_NAME_BYTES);
            added = rc == 0;
        }
    }
    if (rc == 0)
        rc = write_table_locked(dev, p);
    if (rc != 0 && added)
        vlx_dict_delete(p->dict, VLX_PPS_KEY_NAMES + id, nullptr, nullptr, 0, nullptr);
    if (rc == 0) {
        kvlx_memset(out, 0, sizeof(*out));
        out->client = id;
    }
    vortel_mutex_unlock(&dev->pps_lock);
    return rc;
}

int vlx_pps_client_lookup(vlx_device *dev, const uint8_t name[VLX_PPS_NAME_BYTES], vlx_pps_key *out)
{
    int rc = entry_check(dev, name != nullptr && out != nullptr);
    if (rc != 0)
        return rc;
    uint16_t id = 0, highest = 0;
    rc = find_client(dev->pps, name, &id, &highest);
    kvlx_memset(out, 0, sizeof(*out));
    out->client = rc == 0 ? id : highest;
    return rc;
}

int vlx_pps_client_name(vlx_device *dev, uint16_t client, uint8_t name[VLX_PPS_NAME_BYTES])
{
    const int rc = entry_check(dev, name != nullptr);
    if (rc != 0)
        return rc;
    uint8_t type = 0;
    uint32_t size = 0;
    uint8_t v[VLX_DICT_INLINE_BYTES];
    if (vlx_dict_get(dev->pps->dict, VLX_PPS_KEY_NAMES + client, &type, v, sizeof(v), &size) != 0 ||
        type != VLX_PPS_TYPE_NAME)
        return -ENOENT;
    kvlx_memcpy(name, v, VLX_PPS_NAME_BYTES);
    return 0;
}

int vlx_pps_client_release(vlx_device *dev, uint16_t client)
{
    int rc = entry_check(dev, true);
    if (rc != 0)
        return rc;
    if (reserved_client(client))
        return -EACCES;
    vortel_mutex_lock(&dev->pps_lock);
    rc = started(dev->pps) ? delete_locked(dev, dev->pps, VLX_PPS_KEY_NAMES + client) : -EEXIST;
    vortel_mutex_unlock(&dev->pps_lock);
    return rc;
}

int vlx_pps_get_info(vlx_device *dev, vlx_pps_info *out)
{
    if (dev == nullptr || out == nullptr)
        return -EINVAL;
    kvlx_memset(out, 0, sizeof(*out));
    if (!vlx_pps_is_started(dev))
        return dev->log.info.pps_sectors != 0 ? -ENOENT : -ENXIO;
    vlx_dict_info_rec info;
    vlx_dict_info(dev->pps->dict, &info);
    out->version = VLX_PPS_VERSION;
    out->sector_size = dev->pps->sector_size;
    out->entries = info.count;
    out->inline_limit = VLX_PPS_INLINE_BYTES;
    return 0;
}

int vlx_pps_iterate(vlx_device *dev, vlx_pps_walk *w)
{
    if (dev == nullptr || w == nullptr)
        return -EINVAL;
    if (!vlx_pps_is_started(dev))
        return -ENOENT;
    uint64_t start = 0;
    switch (w->selector) {
    case 1:
    case 5:
        start = 0;
        break;
    case 2:
    case 4:
        start = (uint64_t)w->client << 48;
        break;
    case 3:
        start = (uint64_t)w->client << 48 | (uint64_t)w->subkey << 32;
        break;
    default:
        return -ENOENT;
    }
    if (w->selector != 1 && w->selector != 5 && reserved_client(w->client))
        return -ENOENT;
    vortel_mutex_lock(&dev->pps_lock);
    vlx_dict_walk dw;
    vlx_dict_seek(dev->pps->dict, &dw, start, nullptr);
    const int rc = walk_from(dev->pps, w, start, start, dw.end, dw.bounded != 0);
    vortel_mutex_unlock(&dev->pps_lock);
    return rc;
}

int vlx_pps_iterate_client(vlx_device *dev, vlx_pps_walk *w)
{
    if (dev == nullptr || w == nullptr)
        return -EINVAL;
    if (!vlx_pps_is_started(dev))
        return -ENOENT;
    const uint64_t at = (uint64_t)w->client << 48 | (uint64_t)w->subkey << 32 | w->key;
    uint64_t from = 0, start = w->start, end = w->end;
    bool bounded = w->end != 0;
    if (w->selector == 1 || w->selector == 2) {
        const uint64_t step = w->selector == 1 ? 1ull << 48 : 1ull << 32;
        const uint64_t base = at & ~(step - 1);
        if (base + step < base)
            return -ENOENT;
        from = start = base + step;
        bounded = false;
        end = 0;
    } else {
        // The record's position is not trusted: the walk goes on after the
        // key it last returned.
        if (at == ~0ull)
            return -ENOENT;
        from = at + 1;
    }
    vortel_mutex_lock(&dev->pps_lock);
    const int rc = walk_from(dev->pps, w, start, from, end, bounded);
    vortel_mutex_unlock(&dev->pps_lock);
    return rc;
}

uint32_t vlx_pps_max_value_bytes(vlx_device *dev)
{
    if (dev == nullptr)
        return 0;
    return VLX_PPS_MAX_VALUE_SECTORS * sector_size_of(dev);
}
