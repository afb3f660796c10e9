// The parameter dictionary (see vlx_dict.h).
#include "ftl/vlx_dict.h"

#include <errno.h>

#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

// The entry's position, or where the key would be inserted.
uint32_t search(const vlx_dict *d, uint64_t key, bool *found)
{
    // Binary search for the first entry whose key is not below the wanted one. With keys 10, 20,
    // 30, key 20 gives position 1 and found, while key 25 gives position 2 and not found, the
    // place where an insert keeps the order. An empty table gives 0 without touching the entries.
    uint32_t lo = 0, hi = d->count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (d->entries[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = lo < d->count && d->entries[lo].key == key;
    return lo;
}

// Resets the capacity and count along with the array, so the next insert allocates from
// sector_bytes again. Callers hold the lock.
void free_array(vlx_dict *d)
{
    if (d->entries != nullptr)
        kvlx_vfree(d->entries, d->alloc_bytes);
    d->entries = nullptr;
    d->alloc_bytes = 0;
    d->capacity = 0;
    d->count = 0;
}

// pos must come from search for the same key, since the binary search relies on the order. On
// -ENOMEM the old array is left as it was.
int insert_at(vlx_dict *d, uint32_t pos, uint64_t key, const uint8_t *body)
{
    if (d->count == d->capacity) {
        if (d->alloc_bytes >= VLX_DICT_MAX_BYTES)
            return -ENOMEM;
        // The array doubles from one sector up to the cap: with 512-byte sectors it holds 16
        // entries, then 32, and so on up to 4096. The lower clamp keeps the capacity from coming
        // out as 0 when a sector is smaller than an entry.
        uint32_t bytes = d->alloc_bytes == 0 ? d->sector_bytes : d->alloc_bytes * 2;
        if (bytes > VLX_DICT_MAX_BYTES)
            bytes = VLX_DICT_MAX_BYTES;
        if (bytes < VLX_DICT_ENTRY_BYTES)
            bytes = VLX_DICT_ENTRY_BYTES;
        auto *grown = static_cast<vlx_dict_entry *>(kvlx_vmalloc(bytes));
        if (grown == nullptr)
            return -ENOMEM;
        kvlx_memset(grown, 0, bytes);
        // The gap at pos is opened while copying, so the tail lands one slot higher at once.
        // Pointers from vlx_dict_find or a walk are stale after the swap below.
        if (d->count != 0) {
            kvlx_memcpy(grown, d->entries, (size_t)pos * VLX_DICT_ENTRY_BYTES);
            kvlx_memcpy(grown + pos + 1, d->entries + pos, (size_t)(d->count - pos) * VLX_DICT_ENTRY_BYTES);
        }
        if (d->entries != nullptr)
            kvlx_vfree(d->entries, d->alloc_bytes);
        d->entries = grown;
        d->alloc_bytes = bytes;
        d->capacity = bytes / VLX_DICT_ENTRY_BYTES;
    } else {
        // Source and destination overlap, hence a move and not a copy. Appending (pos equal to
        // count) moves nothing.
        kvlx_memmove(d->entries + pos + 1, d->entries + pos, (size_t)(d->count - pos) * VLX_DICT_ENTRY_BYTES);
    }
    vlx_dict_entry *e = &d->entries[pos];
    e->key = key;
    // One copy starting at size fills the rest of the entry: 4 bytes of size, the type, the zero
    // byte and 18 value bytes make the 24 of a body.
    kvlx_memcpy(&e->size, body, VLX_DICT_BODY_BYTES);
    d->count++;
    return 0;
}

int set_locked(vlx_dict *d, uint64_t key, const uint8_t *body)
{
    bool found = false;
    const uint32_t pos = search(d, key, &found);
    // An existing key is overwritten in place, so an update works even when the table is at its
    // cap.
    if (found) {
        kvlx_memcpy(&d->entries[pos].size, body, VLX_DICT_BODY_BYTES);
        return 0;
    }
    return insert_at(d, pos, key, body);
}

// value_size reports the recorded size, which can be larger than the 18 bytes an entry holds, so a
// caller can tell that the bytes are not the whole value.
void copy_out(const vlx_dict_entry *e, uint8_t *type, void *bytes, uint32_t nbytes, uint32_t *value_size)
{
    if (type != nullptr)
        *type = e->type;
    if (value_size != nullptr)
        *value_size = e->size;
    if (bytes != nullptr)
        kvlx_memcpy(bytes, e->value, nbytes < VLX_DICT_INLINE_BYTES ? nbytes : VLX_DICT_INLINE_BYTES);
}

int walk_result(vlx_dict *d, vlx_dict_walk *w, vlx_dict_entry **out)
{
    if (w->pos >= d->count)
        return -ENOENT;
    // Keys are sorted, so the first one at or past the end finishes the walk.
    vlx_dict_entry *e = &d->entries[w->pos];
    if (w->bounded && e->key >= w->end)
        return -ENOENT;
    if (out != nullptr)
        *out = e;
    return 0;
}

} // namespace

int vlx_dict_create(vlx_dict **slot, uint32_t max_small, uint32_t sector_bytes)
{
    if (slot == nullptr)
        return -EINVAL;
    // A second create keeps the existing dictionary and ignores the new max_small and
    // sector_bytes.
    if (*slot != nullptr)
        return 0;
    // vlx_dict_info divides by sector_bytes, so zero is refused here.
    if (sector_bytes == 0)
        return -EINVAL;
    auto *d = static_cast<vlx_dict *>(kvlx_malloc(sizeof(vlx_dict)));
    if (d == nullptr)
        return -ENOMEM;
    kvlx_memset(d, 0, sizeof(*d));
    d->version = VLX_DICT_VERSION;
    d->max_small = max_small != 0 ? max_small : 24;
    d->sector_bytes = sector_bytes;
    vortel_mutex_init(&d->lock, "dict_lock");
    *slot = d;
    return 0;
}

void vlx_dict_clear(vlx_dict *d)
{
    if (d == nullptr)
        return;
    vortel_mutex_lock(&d->lock);
    free_array(d);
    vortel_mutex_unlock(&d->lock);
}

void vlx_dict_destroy(vlx_dict **slot)
{
    if (slot == nullptr || *slot == nullptr)
        return;
    vlx_dict *d = *slot;
    // Clearing takes and releases the lock, so it has to come before the mutex is destroyed.
    vlx_dict_clear(d);
    vortel_mutex_destroy(&d->lock);
    kvlx_free(d, sizeof(*d));
    *slot = nullptr;
}

int vlx_dict_set(vlx_dict *d, uint64_t key, const uint8_t body[VLX_DICT_BODY_BYTES])
{
    if (d == nullptr || body == nullptr)
        return -EINVAL;
    vortel_mutex_lock(&d->lock);
    const int rc = set_locked(d, key, body);
    vortel_mutex_unlock(&d->lock);
    return rc;
}

int vlx_dict_set_value(vlx_dict *d, uint64_t key, uint8_t type, const void *bytes, uint32_t nbytes,
                       uint32_t value_size)
{
    if (d == nullptr || bytes == nullptr || nbytes == 0 || value_size == 0)
        return -EINVAL;
    // The zeroed body supplies the zero byte and pads values shorter than 18 bytes. Longer input
    // is cut to 18, while value_size is stored as given.
    uint8_t body[VLX_DICT_BODY_BYTES] = {};
    kvlx_memcpy(body, &value_size, 4);
    body[4] = type;
    kvlx_memcpy(body + 6, bytes, nbytes < VLX_DICT_INLINE_BYTES ? nbytes : VLX_DICT_INLINE_BYTES);
    return vlx_dict_set(d, key, body);
}

int vlx_dict_get(vlx_dict *d, uint64_t key, uint8_t *type, void *bytes, uint32_t nbytes, uint32_t *value_size)
{
    if (d == nullptr)
        return -EINVAL;
    vortel_mutex_lock(&d->lock);
    bool found = false;
    const uint32_t pos = search(d, key, &found);
    if (found)
        copy_out(&d->entries[pos], type, bytes, nbytes, value_size);
    vortel_mutex_unlock(&d->lock);
    return found ? 0 : -ENOENT;
}

// Returns the removed value through the same optional outputs as vlx_dict_get. A missing key also
// gives 0, with the outputs untouched.
int vlx_dict_delete(vlx_dict *d, uint64_t key, uint8_t *type, void *bytes, uint32_t nbytes, uint32_t *value_size)
{
    if (d == nullptr)
        return -EINVAL;
    vortel_mutex_lock(&d->lock);
    bool found = false;
    const uint32_t pos = search(d, key, &found);
    if (found) {
        copy_out(&d->entries[pos], type, bytes, nbytes, value_size);
        // The value was copied out first, because this shift overwrites its slot. The freed last
        // slot is then zeroed; the array does not shrink.
        kvlx_memmove(d->entries + pos, d->entries + pos + 1, (size_t)(d->count - pos - 1) * VLX_DICT_ENTRY_BYTES);
        d->count--;
        kvlx_memset(&d->entries[d->count], 0, VLX_DICT_ENTRY_BYTES);
    }
    vortel_mutex_unlock(&d->lock);
    return 0;
}

int vlx_dict_export(vlx_dict *d, void *buf, uint32_t buf_bytes, uint32_t *needed)
{
    if (d == nullptr || needed == nullptr)
        return -EINVAL;
    vortel_mutex_lock(&d->lock);
    const uint32_t bytes = d->count * VLX_DICT_ENTRY_BYTES;
    *needed = bytes;
    // needed is set even on -ENOSPC, so a call with a null buffer asks for the size: 3 entries
    // need 96 bytes.
    int rc = 0;
    if (buf == nullptr || buf_bytes < bytes)
        rc = -ENOSPC;
    else if (bytes != 0)
        kvlx_memcpy(buf, d->entries, bytes);
    vortel_mutex_unlock(&d->lock);
    return rc;
}

int vlx_dict_info(vlx_dict *d, vlx_dict_info_rec *out)
{
    if (d == nullptr || out == nullptr)
        return -EINVAL;
    out->version = d->version;
    out->count = d->count;
    out->entry_bytes = d->count * VLX_DICT_ENTRY_BYTES;
    out->max_small = d->max_small;
    out->sector_bytes = d->sector_bytes;
    // Rounds up to whole sectors: with 512-byte sectors, 17 entries are 544 bytes and give 1024,
    // and an empty table gives 0.
    out->rounded_bytes = (out->entry_bytes + d->sector_bytes - 1) / d->sector_bytes * d->sector_bytes;
    return 0;
}

// The pointer leads into the array itself, so an insert, delete, clear or import makes it stale.
vlx_dict_entry *vlx_dict_find(vlx_dict *d, uint64_t key)
{
    if (d == nullptr)
        return nullptr;
    bool found = false;
    const uint32_t pos = search(d, key, &found);
    return found ? &d->entries[pos] : nullptr;
}

int vlx_dict_seek(vlx_dict *d, vlx_dict_walk *w, uint64_t start, vlx_dict_entry **out)
{
    if (d == nullptr || w == nullptr)
        return -EINVAL;
    bool found = false;
    w->start = start;
    w->pos = search(d, start, &found);
    w->bounded = 0;
    w->end = 0;
    // The walk ends one unit up in the lowest non-zero 16-bit field. For 0x0001000200030000 the
    // lowest set bit is 16, the step is 0x10000 and the end is 0x0001000200040000. A start of 0
    // stays unbounded, and the test also keeps the bit count away from 0, for which it is
    // undefined.
    if (start != 0) {
        const uint32_t b = (uint32_t)__builtin_ctzll(start);
        const uint64_t step = 1ull << (16 * (b / 16));
        // A prefix in the top field has no end below 2^64.
        if (start + step > start) {
            w->end = start + step;
            w->bounded = 1;
        }
    }
    return walk_result(d, w, out);
}

int vlx_dict_next(vlx_dict *d, vlx_dict_walk *w, vlx_dict_entry **out)
{
    if (d == nullptr || w == nullptr)
        return -EINVAL;
    // A walk keeps a position and not a key, so an insert or delete between calls shifts what
    // comes next.
    if (w->pos < d->count)
        w->pos++;
    return walk_result(d, w, out);
}

int vlx_dict_import(vlx_dict *d, const void *buf, uint32_t buf_bytes, int header_check)
{
    if (d == nullptr || buf == nullptr)
        return -EINVAL;
    const auto *in = static_cast<const uint8_t *>(buf);
    const uint32_t n = buf_bytes / VLX_DICT_ENTRY_BYTES;
    uint32_t i = 0;
    // The header is checked before the lock and the free, so a refused image leaves the present
    // entries alone.
    if (header_check) {
        uint32_t w0 = 0, w1 = 0;
        if (n == 0)
            return -ENOEXEC;
        kvlx_memcpy(&w0, in, 4);
        kvlx_memcpy(&w1, in + 4, 4);
        if (w0 != VLX_DICT_HEADER_WORD0 || w1 != VLX_DICT_VERSION)
            return -ENOEXEC;
        i = 1;
    }
    vortel_mutex_lock(&d->lock);
    free_array(d);
    int rc = 0;
    // Entries may come in any order, and a repeated key keeps the last body. Zero keys are skipped
    // as empty slots, and a trailing part shorter than 32 bytes is ignored. The old contents are
    // already gone, so on -ENOMEM the table holds what was read so far.
    for (; i < n && rc == 0; i++) {
        uint64_t key = 0;
        kvlx_memcpy(&key, in + (size_t)i * VLX_DICT_ENTRY_BYTES, 8);
        if (key != 0)
            rc = set_locked(d, key, in + (size_t)i * VLX_DICT_ENTRY_BYTES + 8);
    }
    vortel_mutex_unlock(&d->lock);
    return rc;
}
