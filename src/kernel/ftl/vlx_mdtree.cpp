// The metadata map over its sub-ranges.
#include "ftl/vlx_mdtree.h"

#include <errno.h>
#include <stdarg.h>

#include "ftl/vlx_device.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vsu.h"
#include "ftl/vlx_sys_io.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"

namespace {

const char *map_name(const md_tree *map) { return vlx_device_name(map->device); }

vlx_log *map_log(md_tree *map) { return &map->device->log; }

// The sub-range holding the sector, searching on from the one last used;
// -1 when none does.
int find_range(md_tree *map, uint64_t sector)
{
    for (uint32_t k = 0; k < map->count; k++) {
        uint32_t i = (map->last_used + k) % map->count;
        const md_tree_range &r = map->ranges[i];
        if (sector >= r.start && sector < r.end) {
            map->last_used = i;
            return (int)i;
        }
    }
    return -1;
}

// Callbacks of a sub-range that does not start at 0: the user's see
// absolute sectors.
struct wrapped {
    const lrbtree_enum_ops *ops;
    void *arg;
    uint64_t base;
};

int wrapped_data(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *rec)
{
    auto *w = static_cast<wrapped *>(arg);
    if (rec != nullptr)
        rec->first += w->base;
    int rc = w->ops->on_data_range(first + w->base, len, w->arg, addr, rec);
    // The tree writes a changed record back: it must be relative again
    // (and an unchanged one is only a copy).
    if (rec != nullptr)
        rec->first -= w->base;
    return rc;
}

int wrapped_empty(uint64_t first, uint64_t len, void *arg)
{
    auto *w = static_cast<wrapped *>(arg);
    return w->ops->on_empty_range(first + w->base, len, w->arg);
}

void lock_map(md_tree *map, uint32_t flags)
{
    if ((flags & MD_TREE_ENUM_CALLER_LOCKED) != 0)
        return;
    if ((flags & MD_TREE_ENUM_WRITE_LOCK) != 0)
        vortel_rwsem_down_write(&map->lock);
    else
        vortel_rwsem_down_read(&map->lock);
}

void unlock_map(md_tree *map, uint32_t flags)
{
    if ((flags & MD_TREE_ENUM_CALLER_LOCKED) != 0)
        return;
    if ((flags & MD_TREE_ENUM_WRITE_LOCK) != 0)
        vortel_rwsem_up_write(&map->lock);
    else
        vortel_rwsem_up_read(&map->lock);
}

int enumerate_locked(md_tree *map, uint64_t s, uint64_t len, const lrbtree_enum_ops *ops, void *arg, uint32_t flags)
{
    const uint64_t e = s + len;
    uint64_t c = s;
    int rc = -ENOENT;
    const uint32_t tflags = (flags & MD_TREE_ENUM_MERGE) != 0 ? LRBTREE_ENUM_MERGE : 0;
    for (uint32_t i = 0; i < map->count; i++) {
        const md_tree_range &r = map->ranges[i];
        if (r.end <= c)
            continue;
        if (r.start >= e)
            break;
        if (c < r.start) {
            if (ops->on_empty_range != nullptr) {
                rc = ops->on_empty_range(c, r.start - c, arg);
                if (rc != 0)
                    return rc;
            }
            c = r.start;
        }
        const uint64_t sub_end = r.end < e ? r.end : e;
        if (r.start == 0) {
            rc = lrbtree_enumerate(r.tree, c, sub_end - c, ops, arg, tflags);
        } else {
            wrapped w = {ops, arg, r.start};
            lrbtree_enum_ops wops = {ops->on_data_range != nullptr ? wrapped_data : nullptr,
                                     ops->on_empty_range != nullptr ? wrapped_empty : nullptr, nullptr};
            rc = lrbtree_enumerate(r.tree, c - r.start, sub_end - c, &wops, &w, tflags);
        }
        c = sub_end;
        if ((rc != 0 && rc != -ENOENT) || c >= e)
            return rc;
    }
    if (c < e && ops->on_empty_range != nullptr)
        rc = ops->on_empty_range(c, e - c, arg);
    return rc;
}

// Adds (limit 0) or updates chunk by chunk; the lock is held.
int walk_locked(md_tree *map, uint64_t first, uint64_t len, uint64_t addr, uint64_t limit, int64_t *counter,
                void *ctx, bool add)
{
    const uint64_t end = first + len;
    uint64_t cur = first;
    vlx_log *log = map_log(map);
    while (cur < end) {
        int i = find_range(map, cur);
        if (i < 0) {
            kvlx_print(add ? "<3>vlxerr %s: Unable to add metadata for sectors %lu - %lu\n"
                           : "<3>vlxerr %s: Unable to update metadata for sectors %lu - %lu\n",
                       map_name(map), (unsigned long)cur, (unsigned long)end);
            return -EINVAL;
        }
        const md_tree_range &r = map->ranges[i];
        uint64_t chunk = (r.end < end ? r.end : end) - cur;
        if ((add || addr != 0) && chunk > LRBTREE_MAX_RUN)
            chunk = LRBTREE_MAX_RUN;
        int rc = add ? lrbtree_add(r.tree, cur - r.start, chunk, addr, counter, ctx)
                     : lrbtree_update(r.tree, cur - r.start, chunk, addr, limit, counter, ctx);
        if (rc != 0)
            return rc;
        cur += chunk;
        if (addr != 0 && cur < end) {
            addr = vlx_packet_addr_translate(log, addr, chunk);
            if (addr == VLX_PADDR_NONE)
                return -EIO;
        }
    }
    return 0;
}

int each_tree(md_tree *map, int (*fn)(md_tree *, uint32_t))
{
    vortel_rwsem_down_write(&map->lock);
    int rc = 0;
    for (uint32_t i = 0; i < map->count && rc == 0; i++)
        rc = fn(map, i);
    vortel_rwsem_up_write(&map->lock);
    return rc;
}

uint64_t root_block(uint32_t i) { return VLX_MDTREE_ROOT_BLOCK + 8ull * i; }

// Pieces of a run that map where a moved run's packets were.
struct match_ctx {
    uint64_t first, count, addr;
    uint32_t *bits;
    uint64_t found_first, found_len; // the first matching piece at or after `from`
    uint64_t from;
};


void set_bits(uint32_t *bits, uint64_t from, uint64_t n)
{
    for (uint64_t i = from; i < from + n; i++)
        bits[i / 32] |= 1u << (i % 32);
}

// A data run's sectors whose packets are the run's own: the tree maps a run
// to consecutive packets, so a run that starts on its expected packet
// matches over its whole length.
int match_piece(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *)
{
    auto *m = static_cast<match_ctx *>(arg);
    if (first < m->first || first - m->first >= m->count)
        return 0;
    if (addr != m->addr + (first - m->first))
        return 0;
    const uint64_t end = m->first + m->count;
    const uint64_t n = first + len > end ? end - first : len;
    if (m->bits != nullptr)
        set_bits(m->bits, first - m->first, n);
    // The walk is not stopped early: a callback's nonzero answer cancels
    // the enumeration as an error.
    if (first >= m->from && m->found_len == 0) {
        m->found_first = first;
        m->found_len = n;
    }
    return 0;
}

} // namespace

int vlx_mdtree_points_at(md_tree *map, uint64_t first, uint64_t count, uint64_t addr, uint32_t *bits)
{
    if (count > VLX_MDTREE_MAX_INSERT)
        return -EINVAL;
    kvlx_memset(bits, 0, (size_t)((count + 31) / 32) * 4);
    match_ctx m = {first, count, addr, bits, 0, 0, first};
    const lrbtree_enum_ops ops = {match_piece, nullptr, nullptr};
    int rc = md_tree_enumerate(map, first, count, &ops, &m, 0);
    return rc == -ENOENT ? 0 : rc;
}

int vlx_mdtree_move(md_tree *map, uint64_t first, uint64_t count, uint64_t old_addr, uint64_t new_addr,
                    uint32_t *moved, void *ctx)
{
    if (count > VLX_MDTREE_MAX_INSERT)
        return -EINVAL;
    kvlx_memset(moved, 0, (size_t)((count + 31) / 32) * 4);
    vlx_log *log = map_log(map);
    const lrbtree_enum_ops ops = {match_piece, nullptr, nullptr};
    vortel_rwsem_down_write(&map->lock);
    int rc = 0;
    uint64_t from = first;
    while (from < first + count) {
        // The next piece still pointing at the old copy; each add changes
        // the tree, so the search starts again after it.
        match_ctx m = {first, count, old_addr, nullptr, 0, 0, from};
        rc = enumerate_locked(map, from, first + count - from, &ops, &m, MD_TREE_ENUM_CALLER_LOCKED);
        if (rc == -ENOENT)
            rc = 0;
        if (rc != 0 || m.found_len == 0)
            break;
        const uint64_t to = m.found_first - first == 0
                                ? new_addr
                                : vlx_packet_addr_translate(log, new_addr, m.found_first - first);
        if (to == VLX_PADDR_NONE) {
            rc = -EIO;
            break;
        }
        int64_t net = 0;
        rc = walk_locked(map, m.found_first, m.found_len, to, 0, &net, ctx, true);
        if (rc != 0)
            break;
        set_bits(moved, m.found_first - first, m.found_len);
        from = m.found_first + m.found_len;
    }
    vortel_rwsem_up_write(&map->lock);
    return rc;
}

namespace {

bool bit_set(const uint32_t *bits, uint64_t i) { return (bits[i / 32] & (1u << (i % 32))) != 0; }

} // namespace

int vlx_mdtree_ditch(md_tree *map, uint64_t first, uint64_t count, uint64_t addr, uint64_t limit, uint32_t *removed,
                     uint32_t *dirty, int64_t *net, void *ctx)
{
    if (count == 0 || count > VLX_MDTREE_MAX_INSERT)
        return -EINVAL;
    const size_t bytes = (size_t)((count + 31) / 32) * 4;
    kvlx_memset(removed, 0, bytes);
    kvlx_memset(dirty, 0, bytes);
    *net = 0;
    vlx_log *log = map_log(map);
    const uint16_t eb = vlx_paddr_eb(log, addr);
    const uint32_t p0 = vlx_paddr_packet(log, addr);
    const lrbtree_enum_ops ops = {match_piece, nullptr, nullptr};
    uint32_t here[VLX_MDTREE_MAX_INSERT / 32];
    vortel_rwsem_down_write(&map->lock);
    match_ctx m = {first, count, addr, here, 0, 0, first};
    kvlx_memset(here, 0, bytes);
    int rc = enumerate_locked(map, first, count, &ops, &m, MD_TREE_ENUM_CALLER_LOCKED);
    if (rc == -ENOENT)
        rc = 0;
    // Only the states read now count: the state is read and the mapping
    // removed under one hold of the write lock.
    for (uint64_t k = 0; rc == 0 && k < count;) {
        if (!bit_set(here, k)) {
            k++;
            continue;
        }
        uint64_t j = k;
        while (j < count && j - k < 64 && bit_set(here, j))
            j++;
        uint8_t st[64];
        rc = vlx_cstate_read(log, eb, p0 + (uint32_t)k, (uint32_t)(j - k), st);
        for (uint64_t a = k; rc == 0 && a < j;) {
            if (!vlx_cstate_is_clean(log, st[a - k])) {
                set_bits(dirty, a, 1);
                a++;
                continue;
            }
            uint64_t b = a;
            while (b < j && vlx_cstate_is_clean(log, st[b - k]))
                b++;
            int64_t n = 0;
            rc = walk_locked(map, first + a, b - a, 0, limit, &n, ctx, false);
            *net += n;
            a = b;
        }
        k = j;
    }
    if (rc == 0) {
        // What still maps there was not removed.
        uint32_t after[VLX_MDTREE_MAX_INSERT / 32];
        kvlx_memset(after, 0, bytes);
        match_ctx m2 = {first, count, addr, after, 0, 0, first};
        rc = enumerate_locked(map, first, count, &ops, &m2, MD_TREE_ENUM_CALLER_LOCKED);
        if (rc == -ENOENT)
            rc = 0;
        for (uint64_t k = 0; k < count; k++)
            if (bit_set(here, k) && !bit_set(after, k) && !bit_set(dirty, k))
                set_bits(removed, k, 1);
    }
    vortel_rwsem_up_write(&map->lock);
    return rc;
}

namespace {

const vlx_map_ops kMapOps = {vlx_mdtree_move,         vlx_mdtree_points_at, vlx_mdtree_ditch,
                             vlx_vsu_reserve_reached, vlx_vsu_span,         vlx_vsu_account_range};

} // namespace

int vlx_mdtree_create(md_tree **slot, vlx_device *dev, uint64_t capacity, uint64_t lbalimit)
{
    *slot = nullptr;
    auto *map = static_cast<md_tree *>(kvlx_malloc(sizeof(md_tree)));
    if (map == nullptr)
        return -ENOMEM;
    kvlx_memset(map, 0, sizeof(*map));
    vortel_rwsem_init(&map->lock, "vlx_mdtree");
    map->capacity = capacity;
    map->lbalimit = lbalimit;
    map->device = dev;
    // The log reaches its persisted bitmaps' keys through the map.
    if (dev != nullptr)
        dev->log.map_ops = &vlx_sys_map_ops;
    // The log's layer moves and checks mappings through the device's record.
    if (dev != nullptr)
        dev->map_ops = &kMapOps;
    int rc = vlx_mdtree_add_range(map, "lo", 0, VLX_MDTREE_LO_END);
    if (rc == 0 && lbalimit > VLX_MDTREE_LO_END)
        rc = vlx_mdtree_add_range(map, "hi", VLX_MDTREE_LO_END, lbalimit);
    if (rc == 0)
        rc = vlx_mdtree_add_range(map, "sys", VLX_MDTREE_SYS_START, VLX_MDTREE_SECTOR_END);
    if (rc != 0) {
        vlx_mdtree_destroy(&map);
        return rc;
    }
    *slot = map;
    return 0;
}

int vlx_mdtree_add_range(md_tree *map, const char *name, uint64_t start, uint64_t end)
{
    if (map->count >= VLX_MDTREE_RANGES) {
        kvlx_print("<3>vlxerr %s: unable to add range %s [%lu - %lu) to the medatata map\n", map_name(map), name,
                   (unsigned long)start, (unsigned long)end);
        return -ENOSPC;
    }
    const uint32_t bits = end - start > (1ull << 32) ? 48 : 32;
    // The tree's node blocks lie above its low id and below its high one,
    // and an empty tree takes two (its root and first leaf). A sub-range
    // that ends fewer than 48 sectors past the start of its first 16 would
    // get fewer, and no tree: it gets those two. Every other range keeps
    // its block ids, so stored maps keep their keys.
    const uint64_t block_low = start / 16 + VLX_MDTREE_BLOCK_BASE;
    uint64_t block_high = end / 16 + VLX_MDTREE_BLOCK_BASE;
    if (end > start && block_high < block_low + 3)
        block_high = block_low + 3;
    lrbtree *tree = nullptr;
    int rc = lrbtree_context_create(&tree, vlx_log_tree_host(map_log(map)), bits, block_low, block_high);
    if (rc != 0)
        return rc;
    tree->base = start;
    md_tree_range &r = map->ranges[map->count++];
    r.start = start;
    r.end = end;
    r.tree = tree;
    r.name = name;
    return 0;
}

void vlx_mdtree_destroy(md_tree **slot)
{
    md_tree *map = *slot;
    if (map == nullptr)
        return;
    for (uint32_t i = 0; i < map->count; i++)
        lrbtree_context_free(map->ranges[i].tree);
    if (map->device != nullptr && map->device->log.map_ops == &vlx_sys_map_ops)
        map->device->log.map_ops = nullptr;
    vortel_rwsem_delete(&map->lock);
    kvlx_free(map, sizeof(*map));
    *slot = nullptr;
}

int md_tree_enumerate(md_tree *map, uint64_t first, uint64_t len, const lrbtree_enum_ops *ops, void *arg,
                      uint32_t flags)
{
    lock_map(map, flags);
    int rc = enumerate_locked(map, first, len, ops, arg, flags);
    unlock_map(map, flags);
    return rc;
}

int vlx_mdtree_add(md_tree *map, uint64_t first, uint64_t len, uint64_t addr, int64_t *counter, void *ctx)
{
    vortel_rwsem_down_write(&map->lock);
    int rc = walk_locked(map, first, len, addr, 0, counter, ctx, true);
    vortel_rwsem_up_write(&map->lock);
    return rc;
}

int vlx_mdtree_update(md_tree *map, uint64_t first, uint64_t len, uint64_t addr, uint64_t limit, int64_t *counter,
                      void *ctx)
{
    if (limit == 0 && len > VLX_MDTREE_MAX_INSERT)
        return -EINVAL;
    vortel_rwsem_down_write(&map->lock);
    int rc = walk_locked(map, first, len, addr, limit, counter, ctx, false);
    vortel_rwsem_up_write(&map->lock);
    return rc;
}

namespace {
int ignore_data(uint64_t, uint64_t, void *, uint64_t, lrbtree_record *) { return 0; }
int store_first_empty(uint64_t first, uint64_t, void *arg)
{
    *static_cast<uint64_t *>(arg) = first;
    return -EAGAIN;
}
} // namespace

int vlx_mdtree_find_unmapped(md_tree *map, uint64_t *result, uint64_t first, uint64_t len)
{
    const lrbtree_enum_ops ops = {ignore_data, store_first_empty, nullptr};
    return md_tree_enumerate(map, first, len, &ops, result, 0) == -EAGAIN ? 0 : -ENOSPC;
}

void vlx_mdtree_set_invalidate(md_tree *map, lrbtree_invalidate_fn fn, void *arg)
{
    for (uint32_t i = 0; i < map->count; i++) {
        map->ranges[i].tree->invalidate = fn;
        map->ranges[i].tree->invalidate_arg = arg;
    }
}

int vlx_mdtree_error(md_tree *map)
{
    for (uint32_t i = 0; i < map->count; i++)
        if (map->ranges[i].tree->error != 0)
            return map->ranges[i].tree->error;
    return 0;
}

int vlx_mdtree_compact(md_tree *map, int percent)
{
    vortel_rwsem_down_write(&map->lock);
    int rc = 0;
    for (uint32_t i = 0; i < map->count && rc == 0; i++)
        rc = lrbtree_compact(map->ranges[i].tree, percent);
    vortel_rwsem_up_write(&map->lock);
    return rc;
}

int vlx_mdtree_save(md_tree *map)
{
    return each_tree(map, [](md_tree *m, uint32_t i) { return lrbtree_save(m->ranges[i].tree); });
}

int vlx_mdtree_load(md_tree *map)
{
    return each_tree(map, [](md_tree *m, uint32_t i) { return lrbtree_load(m->ranges[i].tree, root_block(i)); });
}

int vlx_mdtree_load_media(md_tree *map)
{
    return each_tree(map,
                     [](md_tree *m, uint32_t i) { return lrbtree_load_media(m->ranges[i].tree, root_block(i)); });
}

int vlx_mdtree_create_trees(md_tree *map)
{
    return each_tree(map, [](md_tree *m, uint32_t i) { return lrbtree_create(m->ranges[i].tree, root_block(i)); });
}

uint64_t vlx_mdtree_mapped_sectors(md_tree *map)
{
    uint64_t n = 0;
    for (uint32_t i = 0; map != nullptr && i < map->count; i++)
        if (map->ranges[i].tree->stats != nullptr)
            n += map->ranges[i].tree->stats->mapped_sectors;
    return n;
}

uint64_t vlx_mdtree_leaf_entries(md_tree *map)
{
    uint64_t n = 0;
    for (uint32_t i = 0; map != nullptr && i < map->count; i++)
        if (map->ranges[i].tree->stats != nullptr)
            n += map->ranges[i].tree->stats->leaf_entries;
    return n;
}

uint64_t vlx_mdtree_sectors_per_entry(md_tree *map)
{
    if (map == nullptr)
        return 4000;
    uint64_t sectors = vlx_mdtree_mapped_sectors(map), entries = vlx_mdtree_leaf_entries(map);
    if (sectors <= 10000 || entries == 0)
        return 4000;
    return 1000 * sectors / entries;
}

// --- info nodes ------------------------------------------------------------------------------

namespace {

struct text_buf {
    char *p;
    uint32_t size;
    uint32_t len;
};

__attribute__((format(printf, 2, 3))) void put(text_buf *b, const char *fmt, ...)
{
    if (b->len + 1 >= b->size)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = kvlx_vsnprintf(b->p + b->len, b->size - b->len, fmt, ap);
    va_end(ap);
    if (n > 0)
        b->len = b->len + (uint32_t)n < b->size ? b->len + (uint32_t)n : b->size - 1;
}

constexpr uint32_t kStatsTextBytes = 4096;

int print_map_stats(void *data, uint32_t, kvlx_info_data_handle *h)
{
    auto *map = static_cast<md_tree *>(data);
    char *buf = static_cast<char *>(kvlx_malloc(kStatsTextBytes));
    if (buf == nullptr)
        return -ENOMEM;
    vlx_mdtree_stats_text(map, buf, kStatsTextBytes);
    kvlx_info_printf(h, "%s", buf);
    kvlx_free(buf, kStatsTextBytes);
    return 0;
}

} // namespace

uint32_t vlx_mdtree_stats_text(md_tree *map, char *out, uint32_t size)
{
    if (size == 0)
        return 0;
    text_buf b = {out, size, 0};
    out[0] = 0;
    put(&b, "capacity: %lu\n", (unsigned long)map->capacity);
    put(&b, "lbalimit: %lu\n", (unsigned long)map->lbalimit);
    uint32_t max_depth = 0;
    uint64_t la = 0, ia = 0, lf = 0, ifr = 0, ln = 0, lcap = 0, in = 0, icap = 0, le = 0, ie = 0;
    for (uint32_t i = 0; i < map->count; i++) {
        const md_tree_range &r = map->ranges[i];
        const lrbtree *t = r.tree;
        if (r.start > 0xc0000000ull)
            put(&b, "sub-range %d: [0x%14.14lx - 0x%14.14lx]\n", (int)i, (unsigned long)r.start,
                (unsigned long)r.end);
        else
            put(&b, "sub-range %d: [%14lu - %14lu]\n", (int)i, (unsigned long)r.start, (unsigned long)r.end);
        const uint32_t depth = t->depth > 0 ? (uint32_t)t->depth : 0;
        put(&b, "\tname: %s\n", r.name);
        put(&b, "\tdepth: %u\n", depth);
        put(&b, "\tbits:  %u\n", t->bits);
        put(&b, "\tleaf fan out: %d\n", (int)t->leaf_layout.fanout);
        put(&b, "\tindex fan out: %d\n", (int)t->index_layout.fanout);
        if (depth > max_depth)
            max_depth = depth;
        const lrbtree_root_rec *st = t->stats;
        if (st == nullptr)
            continue;
        la += st->leaf_allocs;
        ia += st->index_allocs;
        lf += st->leaf_frees;
        ifr += st->index_frees;
        ln += st->leaf_nodes;
        lcap += st->leaf_nodes * t->leaf_layout.fanout;
        in += st->index_nodes;
        icap += st->index_nodes * t->index_layout.fanout;
        le += st->leaf_entries;
        ie += st->index_entries;
    }
    put(&b, "max depth: %u\n", max_depth);
    put(&b, "leaf allocs: %lu\n", (unsigned long)la);
    put(&b, "index allocs: %lu\n", (unsigned long)ia);
    put(&b, "leaf frees: %lu\n", (unsigned long)lf);
    put(&b, "index frees: %lu\n", (unsigned long)ifr);
    put(&b, "leaf nodes: %lu (%lu)\n", (unsigned long)ln, (unsigned long)lcap);
    put(&b, "index nodes: %lu (%lu)\n", (unsigned long)in, (unsigned long)icap);
    put(&b, "leaf entries: %lu (%lu%%)\n", (unsigned long)le, (unsigned long)(lcap != 0 ? le * 100 / lcap : 0));
    put(&b, "index entries: %lu (%lu%%)\n", (unsigned long)ie, (unsigned long)(icap != 0 ? ie * 100 / icap : 0));
    const uint64_t bytes = (ln + in) * 4096;
    put(&b, "total memory usage: %luMiB\n", (unsigned long)((bytes + (1u << 20) - 1) >> 20));
    return b.len;
}

int vlx_mdtree_info_create(kvlx_info_node *dir, md_tree *map)
{
    for (uint32_t i = 0; i < map->count; i++) {
        kvlx_info_node *sub = nullptr;
        if (kvlx_info_create_dir(dir, map->ranges[i].name, &sub) != 0 || sub == nullptr)
            continue;
        int rc = lrbtree_stats_info(sub, map->ranges[i].tree);
        if (rc != 0)
            return rc;
    }
    return kvlx_info_create_text(dir, "stats", 0444, print_map_stats, map);
}
