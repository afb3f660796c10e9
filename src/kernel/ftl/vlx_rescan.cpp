// The rebuild's collectors and the bulk loader (see vlx_rescan.h).
#include "ftl/vlx_rescan.h"

#include <errno.h>

#include "ftl/vlx_device.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "vlx-lrbtree/lrbtree_internal.h"

namespace {

// Gathers the data runs and trims of a log scan outside the range trees, then builds the trees in
// one ascending pass. vlx_rescan_choose picks a collector, or none: an array with a packet address
// for each sector, updated in log order, or a buffer of records sorted by sector and merged by log
// position. vlx_rescan_data and vlx_rescan_trim feed it and return 1 for an entry taken, 0 for one
// the caller has to apply, or an error. vlx_rescan_finish passes the surviving runs to the bulk
// loader and marks their packets valid; vlx_rescan_abort drops them. Once dev->rescan is null
// nothing more is collected.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kMidShift = 9; // 512 pointers per middle page
constexpr uint64_t kHiBase = 1ull << 32;
constexpr uint64_t kEndSector = 1ull << 48;
// The top bit of a record's count marks a trim, which leaves 31 bits for the length.
constexpr uint32_t kTrimBit = 1u << 31;
// The low 32 bits of a sentinel's position. With the top byte 0xFF added, the boundary sentinel
// stands at 0xFFFFFFFFFF, one above the largest address vlx_rescan_choose admits to the sort
// buffer.
constexpr uint64_t kSentinelPos = 0xFFFFFFFFull;
constexpr uint64_t kYieldRecords = 1ull << 27;

const char *name_of(vlx_log *log) { return vlx_log_dev_name(log); }

// --- page trees ---------------------------------------------------------------------------

// Leaf page `leaf` of the tree, made when asked; null without memory.
void *page_at(vlx_page_tree *t, uint64_t leaf, bool make)
{
    const uint64_t top = leaf >> kMidShift, mid = leaf & ((1u << kMidShift) - 1);
    if (top >= t->top_count)
        return nullptr;
    void **m = t->top[top];
    if (m == nullptr) {
        if (!make)
            return nullptr;
        m = static_cast<void **>(kvlx_vmalloc(kPage));
        if (m == nullptr)
            return nullptr;
        // The zeros carry meaning: a null pointer here is a leaf not made yet, and in a leaf of
        // the reverse map a zero entry is an unmapped sector.
        kvlx_memset(m, 0, kPage);
        t->top[top] = m;
    }
    if (m[mid] == nullptr && make) {
        void *p = kvlx_vmalloc(kPage);
        if (p == nullptr)
            return nullptr;
        kvlx_memset(p, 0, kPage);
        m[mid] = p;
        t->leaves++;
    }
    return m[mid];
}

// Allocates the top array alone; middle and leaf pages come from page_at. The count is rounded up
// by a whole slot, so 1024 leaves give 3 slots and page_at accepts leaf numbers up to 1535: the
// exact bound is the caller's to keep.
int tree_init(vlx_page_tree *t, uint64_t leaves)
{
    t->top_count = (uint32_t)((leaves >> kMidShift) + 1);
    t->leaves = 0;
    const size_t bytes = (size_t)t->top_count * sizeof(void *);
    t->top = static_cast<void ***>(kvlx_vmalloc(bytes));
    if (t->top == nullptr)
        return -ENOMEM;
    kvlx_memset(t->top, 0, bytes);
    return 0;
}

// Gives one leaf back while the tree is still in use. The middle page stays for tree_free, and
// page_at returns null for the leaf from then on, as for one never made.
void free_leaf(vlx_page_tree *t, uint64_t leaf)
{
    const uint64_t top = leaf >> kMidShift, mid = leaf & ((1u << kMidShift) - 1);
    if (t->top == nullptr || top >= t->top_count || t->top[top] == nullptr || t->top[top][mid] == nullptr)
        return;
    kvlx_vfree(t->top[top][mid], kPage);
    t->top[top][mid] = nullptr;
    t->leaves--;
}

// A tree without a top array is left alone, so this may follow a tree_init that failed or an
// earlier tree_free.
void tree_free(vlx_page_tree *t)
{
    if (t->top == nullptr)
        return;
    for (uint32_t i = 0; i < t->top_count; i++) {
        void **m = t->top[i];
        if (m == nullptr)
            continue;
        for (uint32_t j = 0; j < (1u << kMidShift); j++)
            if (m[j] != nullptr)
                kvlx_vfree(m[j], kPage);
        kvlx_vfree(m, kPage);
    }
    kvlx_vfree(t->top, (size_t)t->top_count * sizeof(void *));
    t->top = nullptr;
    t->top_count = 0;
    t->leaves = 0;
}

} // namespace

// --- bulk loader --------------------------------------------------------------------------

int vlx_bulk_loader_start(vlx_bulk_loader *b, lrbtree *tree, const char *name, uint32_t fill)
{
    kvlx_memset(b, 0, sizeof(*b));
    b->tree = tree;
    b->name = name;
    // Nodes are filled to a percentage of their fan-out, which leaves room for later inserts: a
    // fill of 90 with a fan-out of 50 gives 45 entries.
    b->leaf_target = fill * tree->leaf_layout.fanout / 100;
    b->index_target = fill * tree->index_layout.fanout / 100;
    b->entry_size = tree->leaf_layout.entry_size;
    // A leaf target of 0 would close leaves without records, and index nodes of fewer than two
    // children would never narrow towards a root.
    if (b->leaf_target == 0 || b->index_target < 2)
        return -EINVAL;
    // The first leaf is the tree's leftmost one: what it holds stays.
    const int rc = lrbtree_cursor_descend(tree, &b->cursor, 0);
    if (rc != 0)
        return rc;
    b->leaf = b->cursor.lv[0].node;
    b->leaf_in_tree = true;
    return 0;
}

// Appending works only on a tree that maps nothing yet. When the tree already holds sectors the
// loader goes into direct mode, where each run is inserted through the map at base + first and no
// leaf is built.
int vlx_bulk_loader_start_map(vlx_bulk_loader *b, md_tree *map, lrbtree *tree, uint64_t base, const char *name,
                              uint32_t fill)
{
    if (tree->stats != nullptr && tree->stats->mapped_sectors != 0) {
        kvlx_memset(b, 0, sizeof(*b));
        b->tree = tree;
        b->name = name;
        b->direct = map;
        b->base = base;
        return 0;
    }
    const int rc = vlx_bulk_loader_start(b, tree, name, fill);
    // Set after the start, which clears the whole loader.
    b->base = base;
    return rc;
}

namespace {

// Hands the open leaf to the tree through the cursor, which adds index nodes as they reach
// index_target. The loader forgets the leaf only on success.
int close_leaf(vlx_bulk_loader *b)
{
    vlx_mblk_mark_dirty(b->leaf);
    const int rc = lrbtree_append_leaf(b->tree, &b->cursor, b->leaf, b->index_target);
    if (rc != 0)
        return rc;
    b->leaves++;
    b->leaf = nullptr;
    b->leaf_in_tree = false;
    return 0;
}

} // namespace

// Runs must come in ascending order without overlap, since each is encoded behind the last record
// of the open leaf with no search. The length is stored in 16 bits, so callers cut their runs to
// LRBTREE_MAX_RUN first.
int vlx_bulk_loader_add(vlx_bulk_loader *b, uint64_t first, uint32_t len, uint64_t addr)
{
    if (b->direct != nullptr) {
        vlx_release_ctx rctx = {VLX_RELEASE_RESCAN, nullptr};
        int64_t net = 0;
        b->entries++;
        b->sectors += len;
        return vlx_mdtree_add(b->direct, b->base + first, len, addr, &net, &rctx);
    }
    const lrbtree_node_layout *ll = &b->tree->leaf_layout;
    // A full leaf is closed when the next run arrives, not when it fills up, so the last leaf
    // stays open for vlx_bulk_loader_finish.
    if (b->leaf != nullptr && lrbtree_node_count(b->leaf) >= b->leaf_target) {
        const int rc = close_leaf(b);
        if (rc != 0)
            return rc;
    }
    if (b->leaf == nullptr) {
        b->leaf = lrbtree_alloc_leaf(b->tree);
        if (b->leaf == nullptr)
            return -ENOMEM;
    }
    const lrbtree_record rec = {first, addr, (uint16_t)len};
    lrbtree_entry_encode(ll, lrbtree_node_make_room(ll, b->leaf, lrbtree_node_count(b->leaf), 1), &rec);
    b->entries++;
    b->sectors += len;
    return 0;
}

// Has to follow every successful start, also after a failed add, because it releases the cursor.
// The sector total and the new root reach the tree only when the last leaf could be closed.
int vlx_bulk_loader_finish(vlx_bulk_loader *b)
{
    lrbtree *tree = b->tree;
    if (b->direct != nullptr)
        return 0;
    int rc = 0;
    // The tree's own leftmost leaf is closed even when it is empty, because it is already part of
    // the tree and the cursor must account for it.
    if (b->leaf != nullptr && (b->leaf_in_tree || lrbtree_node_count(b->leaf) != 0))
        rc = close_leaf(b);
    if (rc == 0) {
        if (tree->stats != nullptr)
            tree->stats->mapped_sectors += b->sectors;
        vlx_mblk *root = b->cursor.lv[b->cursor.depth].node;
        if (root != tree->root) {
            // The tree's reference moves to the new root; the old root is
            // held by its entry there.
            vlx_mblk_ref(root);
            vlx_mblk_put(lrb_cache(tree), tree->root);
            tree->root = root;
            tree->depth = b->cursor.depth;
            if (tree->stats != nullptr) {
                tree->stats->depth = (uint32_t)tree->depth;
                tree->stats->root_block = vlx_mblk_number(root);
            }
        }
        vlx_mblk_mark_dirty(root);
    }
    lrbtree_cursor_release(tree, &b->cursor);
    return rc;
}

// --- reverse map --------------------------------------------------------------------------

namespace {

constexpr uint32_t kRmapPerLeaf = kPage / 4;

// Null when the page was freed by vlx_rmap_build; the callers take that as an unmapped sector.
uint32_t *rmap_slot(vlx_rmap *m, uint64_t s)
{
    uint32_t *p = static_cast<uint32_t *>(page_at(&m->pages, s / kRmapPerLeaf, false));
    return p != nullptr ? p + (s % kRmapPerLeaf) : nullptr;
}

uint64_t stride_of(vlx_log *log) { return log->stride; }

} // namespace

// Makes every leaf page up front, so setting and clearing runs during the scan can't run out of
// memory. With 1024 entries to a page, 5000 sectors take 5 pages.
int vlx_rmap_create(vlx_rmap **slot, uint64_t sectors, vlx_log *log)
{
    *slot = nullptr;
    vlx_rmap *m = static_cast<vlx_rmap *>(kvlx_vmalloc(sizeof(vlx_rmap)));
    if (m == nullptr)
        return -ENOMEM;
    kvlx_memset(m, 0, sizeof(*m));
    m->log = log;
    m->sectors = sectors;
    // An empty window: the first run set pulls set_first down and set_end up. Clearing never
    // narrows it, so it may cover unmapped sectors but never misses a mapped one.
    m->set_first = sectors;
    m->set_end = 0;
    const uint64_t leaves = (sectors + kRmapPerLeaf - 1) / kRmapPerLeaf;
    int rc = tree_init(&m->pages, leaves);
    for (uint64_t l = 0; rc == 0 && l < leaves; l++)
        if (page_at(&m->pages, l, true) == nullptr)
            rc = -ENOMEM;
    if (rc != 0) {
        tree_free(&m->pages);
        kvlx_vfree(m, sizeof(*m));
        return rc;
    }
    *slot = m;
    return 0;
}

void vlx_rmap_destroy(vlx_rmap **slot)
{
    vlx_rmap *m = *slot;
    if (m == nullptr)
        return;
    tree_free(&m->pages);
    kvlx_vfree(m, sizeof(*m));
    *slot = nullptr;
}

// Overwrites whatever the sectors held, so calls must come in log order for the newest packet to
// win. Sectors past the end are dropped: with 1000 sectors, a run of 20 at 990 sets 10. The end is
// found by subtraction, so a huge count can't wrap it.
void vlx_rmap_set_run(vlx_rmap *m, uint64_t first, uint64_t count, uint16_t eb, uint32_t packet)
{
    const uint64_t base = (uint64_t)eb * stride_of(m->log) + packet + VLX_PADDR_RESERVED;
    if (count != 0 && first < m->sectors) {
        const uint64_t end = count < m->sectors - first ? first + count : m->sectors;
        if (first < m->set_first)
            m->set_first = first;
        if (end > m->set_end)
            m->set_end = end;
    }
    for (uint64_t i = 0; i < count && first + i < m->sectors; i++) {
        uint32_t *p = rmap_slot(m, first + i);
        if (p != nullptr)
            *p = (uint32_t)(base + i);
    }
}

// Returns 1 when at least one sector was mapped. It needs no position, because in log order
// everything already in the map is older than the trim.
int vlx_rmap_clear(vlx_rmap *m, uint64_t first, uint64_t count)
{
    int any = 0;
    for (uint64_t i = 0; i < count && first + i < m->sectors; i++) {
        uint32_t *p = rmap_slot(m, first + i);
        if (p != nullptr && *p != 0) {
            *p = 0;
            any = 1;
        }
    }
    return any;
}

// Clears only sectors whose packet lies strictly before limit, a sequence number shifted left by
// 24 with the packet below it. With limit (5 << 24) | 100, packet 99 of the block with sequence 5
// goes and packet 100 stays. The sequence is read from the block's current state, so the block
// must not have been reused since the run was set. Returns the number cleared.
uint64_t vlx_rmap_clear_older(vlx_rmap *m, uint64_t first, uint64_t count, uint64_t limit)
{
    vlx_log *log = m->log;
    const uint64_t stride = stride_of(log);
    uint64_t n = 0;
    for (uint64_t i = 0; i < count && first + i < m->sectors; i++) {
        uint32_t *p = rmap_slot(m, first + i);
        if (p == nullptr || *p == 0)
            continue;
        const uint64_t rel = (uint64_t)*p - VLX_PADDR_RESERVED;
        const uint16_t eb = (uint16_t)(rel / stride);
        const uint64_t pos = (log->states[eb].seq << 24) | ((rel % stride) & 0xFFFFFF);
        if (pos < limit) {
            *p = 0;
            n++;
        }
    }
    return n;
}

uint32_t vlx_rmap_get(vlx_rmap *m, uint64_t sector)
{
    if (sector >= m->sectors)
        return 0;
    const uint32_t *p = rmap_slot(m, sector);
    return p != nullptr ? *p : 0;
}

namespace {

// Prints one line a leaf page of the tree (top slot, middle slot, page) and
// hands each page on to `each`.
template <typename F> void dump_pages(const vlx_page_tree *t, F each)
{
    for (uint32_t i = 0; t->top != nullptr && i < t->top_count; i++) {
        void **m = t->top[i];
        if (m == nullptr)
            continue;
        for (uint32_t j = 0; j < (1u << kMidShift); j++) {
            if (m[j] == nullptr)
                continue;
            kvlx_print("<6>vlxinf  RA_BLOCK: %d %5u %p\n", (int)i, j, m[j]);
            // The leaf number is rebuilt from both slots: top 2 and middle 3 give 2 * 512 + 3 =
            // 1027.
            each((uint64_t)i << kMidShift | j, m[j]);
        }
    }
}

} // namespace

void vlx_rmap_dump(vlx_rmap *m)
{
    if (m == nullptr)
        return;
    const uint32_t per_page = kPage / 4;
    dump_pages(&m->pages, [m, per_page](uint64_t leaf, void *page) {
        auto *e = static_cast<uint32_t *>(page);
        for (uint32_t k = 0; k < per_page && leaf * per_page + k < m->sectors; k++)
            if (e[k] != 0)
                kvlx_print("<6>vlxinf    Key: %p %8u\n", static_cast<void *>(&e[k]), e[k]);
    });
}

void vlx_rsort_dump(vlx_rsort *b)
{
    if (b != nullptr)
        dump_pages(&b->arrays[b->sorted ? 1 : 0], [](uint64_t, void *) {});
}

// Walks the map in sector order and joins neighbours into runs for the loader. It uses the map up
// as it goes, since pages are freed behind the walk, so it can't be run again on the same sectors.
int vlx_rmap_build(vlx_rmap *m, uint64_t first, uint64_t count, lrbtree *tree, uint32_t fill)
{
    vlx_log *log = m->log;
    const uint64_t stride = stride_of(log);
    vlx_bulk_loader b;
    int rc = vlx_bulk_loader_start_map(&b, log->device != nullptr ? log->device->map : nullptr, tree, 0, "rmap", fill);
    if (rc != 0)
        return rc;
    // Outside the sectors a run was set in every entry is zero: the walk
    // skips them, and the pages of zeros inside, a page at a time.
    uint64_t end = first + count < m->sectors ? first + count : m->sectors;
    if (end > m->set_end)
        end = m->set_end;
    uint64_t leaves = b.leaves;
    uint64_t freed = 0; // pages below this one are freed
    for (uint64_t s = first > m->set_first ? first : m->set_first; s < end && rc == 0;) {
        const uint32_t *page = static_cast<const uint32_t *>(page_at(&m->pages, s / kRmapPerLeaf, false));
        uint64_t k = s % kRmapPerLeaf;
        // The end of the walk as an index into this page. For s = 1500 the page starts at 1024: an
        // end of 3000 gives the full 1024, an end of 2000 gives 976.
        const uint64_t page_end = s - k + kRmapPerLeaf < end ? kRmapPerLeaf : end - (s - k);
        if (page == nullptr) {
            s += page_end - k;
            continue;
        }
        while (k < page_end && page[k] == 0)
            k++;
        s = s - s % kRmapPerLeaf + k;
        if (k == page_end)
            continue;
        const uint32_t a = page[k];
        uint32_t len = 1;
        // A run grows while both sector and address advance by one, and it may cross into the next
        // page. Sectors 10 to 12 at addresses 70, 71 and 90 make two runs, of 2 and 1.
        while (len < LRBTREE_MAX_RUN && s + len < end && vlx_rmap_get(m, s + len) == a + len)
            len++;
        rc = vlx_bulk_loader_add(&b, s, len, a);
        if (rc != 0)
            break;
        const uint64_t rel = (uint64_t)a - VLX_PADDR_RESERVED;
        // Validity is set here and not during the scan, so packets that a later write or trim
        // replaced are never marked.
        rc = vlx_vmap_mark_valid_in_eb(log, (uint16_t)(rel / stride), (uint32_t)(rel % stride), len);
        s += len;
        // Pages wholly below the sectors still to come are done with.
        if (b.leaves != leaves) {
            // Pages are freed each time the loader closes a leaf, so the map shrinks while the
            // tree grows. In direct mode no leaf is closed and the pages stay until
            // vlx_rmap_destroy.
            leaves = b.leaves;
            for (; freed < s / kRmapPerLeaf; freed++)
                free_leaf(&m->pages, freed);
        }
    }
    // Runs after an error too, to release the cursor; the earlier error is the one returned.
    const int frc = vlx_bulk_loader_finish(&b);
    return rc != 0 ? rc : frc;
}

// --- sort buffer --------------------------------------------------------------------------

namespace {

constexpr uint32_t kRecsPerLeaf = kPage / sizeof(vlx_rsort_rec);

// A record packs a 56-bit sector and a 40-bit position, whose top 8 bits sit above the sector.
// Sector 0x10 at position 0x200000005 is stored as first_pos_hi 0x0200000000000010 and pos_lo 5.
uint64_t sector_of(const vlx_rsort_rec *r) { return r->first_pos_hi & ((1ull << 56) - 1); }
uint64_t pos_of(const vlx_rsort_rec *r) { return ((r->first_pos_hi >> 56) << 32) | r->pos_lo; }
uint32_t len_of(const vlx_rsort_rec *r) { return r->count & ~kTrimBit; }
bool is_trim(const vlx_rsort_rec *r) { return (r->count & kTrimBit) != 0; }
void set_rec(vlx_rsort_rec *r, uint64_t sector, uint64_t pos, uint32_t count, bool trim)
{
    r->first_pos_hi = (sector & ((1ull << 56) - 1)) | ((pos >> 32) & 0xFF) << 56;
    r->pos_lo = (uint32_t)pos;
    r->count = (count & ~kTrimBit) | (trim ? kTrimBit : 0);
}

vlx_rsort_rec *rec_in(vlx_page_tree *t, uint64_t i)
{
    vlx_rsort_rec *p = static_cast<vlx_rsort_rec *>(page_at(t, i / kRecsPerLeaf, false));
    return p != nullptr ? p + (i % kRecsPerLeaf) : nullptr;
}

// A position counts blocks by their rank in the log, not by their number, so comparing two
// positions compares their age. emit turns the rank back into a block.
uint64_t ordered(vlx_log *log, uint16_t eb, uint32_t packet)
{
    const uint16_t rank = log->seq_eb_to_pos != nullptr ? log->seq_eb_to_pos[eb] : 0;
    return (uint64_t)rank * log->stride + packet + VLX_PADDR_RESERVED;
}

// Asks for 3 free records: this one and the two sentinels that vlx_rsort_sort adds later.
int append(vlx_rsort *b, uint64_t sector, uint64_t pos, uint64_t count, bool trim)
{
    if (b->count + 3 > b->capacity) {
        const int rc = vlx_rsort_reserve(b, 1);
        if (rc != 0)
            return rc;
    }
    set_rec(rec_in(&b->arrays[0], b->count), sector, pos, (uint32_t)count, trim);
    b->count++;
    return 0;
}

// A record that would cross the start of "hi" is two: one in each tree.
int add_split(vlx_rsort *b, uint64_t first, uint64_t count, uint64_t pos, bool trim)
{
    if (first < kHiBase && first + count > kHiBase) {
        const uint64_t head = kHiBase - first;
        int rc = append(b, first, pos, head, trim);
        // The tail of a data run starts further along in the block, so its position moves with it;
        // a trim is one point in the log and both halves keep it. A run of 24 starting 8 sectors
        // below the boundary becomes 8 at pos and 16 at pos + 8.
        if (rc == 0)
            rc = append(b, kHiBase, trim ? pos : pos + head, count - head, trim);
        return rc;
    }
    return append(b, first, pos, count, trim);
}

} // namespace

vlx_rsort_rec *vlx_rsort_record(vlx_rsort *b, uint64_t i) { return rec_in(&b->arrays[b->sorted ? 1 : 0], i); }

// Builds the log's sequence index as well, which fixes the ranks that positions are made of. The
// records make sense only while that index stands.
int vlx_rsort_create(vlx_rsort **slot, uint64_t limit, vlx_log *log, vlx_device *dev)
{
    *slot = nullptr;
    vlx_rsort *b = static_cast<vlx_rsort *>(kvlx_vmalloc(sizeof(vlx_rsort)));
    if (b == nullptr)
        return -ENOMEM;
    kvlx_memset(b, 0, sizeof(*b));
    b->log = log;
    b->dev = dev;
    b->limit = limit;
    b->boundary = kHiBase;
    const uint64_t leaves = (VLX_RSORT_MAX + kRecsPerLeaf) / kRecsPerLeaf;
    int rc = tree_init(&b->arrays[0], leaves);
    if (rc == 0)
        rc = tree_init(&b->arrays[1], leaves);
    if (rc == 0) {
        b->hist = static_cast<uint32_t *>(kvlx_vmalloc(3 * 65536 * sizeof(uint32_t)));
        rc = b->hist != nullptr ? 0 : -ENOMEM;
    }
    if (rc == 0)
        rc = vlx_log_seq_index_build(log);
    // The buffer was zeroed at the start, so vlx_rsort_destroy copes with whichever parts were
    // made.
    if (rc != 0) {
        vlx_rsort_destroy(&b);
        return rc;
    }
    *slot = b;
    return 0;
}

// Frees the log's sequence index too, so the merge has to be over before this.
void vlx_rsort_destroy(vlx_rsort **slot)
{
    vlx_rsort *b = *slot;
    if (b == nullptr)
        return;
    tree_free(&b->arrays[0]);
    tree_free(&b->arrays[1]);
    if (b->hist != nullptr)
        kvlx_vfree(b->hist, 3 * 65536 * sizeof(uint32_t));
    vlx_log_seq_index_free(b->log);
    kvlx_vfree(b, sizeof(*b));
    *slot = nullptr;
}

// Grows both arrays so that more records and the two sentinels fit. The errors differ on purpose:
// -ENOSPC means the configured limit is reached and lets the collector empty itself into the
// trees, while -ENOMEM fails the rebuild.
int vlx_rsort_reserve(vlx_rsort *b, uint64_t more)
{
    const uint64_t want = b->count + 2 + more;
    if (want <= b->capacity)
        return 0;
    const uint64_t cap = (want + VLX_RSORT_STEP - 1) / VLX_RSORT_STEP * VLX_RSORT_STEP;
    if (cap > VLX_RSORT_MAX)
        return -ENOMEM;
    if (cap > b->limit)
        return -ENOSPC;
    // Both arrays get their pages here, so the scatter passes allocate nothing. The division
    // relies on VLX_RSORT_STEP being a multiple of kRecsPerLeaf. If a page can't be had, capacity
    // stays as it was and a retry finds the pages already made.
    for (uint64_t l = b->capacity / kRecsPerLeaf; l < cap / kRecsPerLeaf; l++)
        for (int a = 0; a < 2; a++)
            if (page_at(&b->arrays[a], l, true) == nullptr)
                return -ENOMEM;
    b->capacity = cap;
    return 0;
}

int vlx_rsort_add_data(vlx_rsort *b, uint64_t first, uint64_t count, uint16_t eb, uint32_t packet)
{
    return add_split(b, first, count, ordered(b->log, eb, packet), false);
}

int vlx_rsort_add_trim(vlx_rsort *b, uint64_t first, uint64_t count, uint16_t eb, uint32_t packet)
{
    return add_split(b, first, count, ordered(b->log, eb, packet), true);
}

// Turns a limit given as sequence and packet into a position by rank, so the merge can compare it
// with data records.
int vlx_rsort_add_trim_before(vlx_rsort *b, uint64_t first, uint64_t count, uint64_t limit)
{
    vlx_log *log = b->log;
    const uint64_t seq = limit >> 24;
    uint32_t rank = 0;
    uint16_t eb = VLX_NO_EB;
    uint64_t found = 0;
    uint64_t pos;
    if (vlx_log_seq_index_find(log, seq, &rank, &eb, &found) == 0 && found == seq) {
        pos = (uint64_t)rank * log->stride + (limit & 0xFFFFFF) + VLX_PADDR_RESERVED;
    } else {
        // No erase block holds the limit's sequence any more: everything
        // in the blocks before it is older, everything from the next one on
        // newer. The trim sits at the next block's first packet, which it
        // does not take (a trim removes only what lies strictly before it).
        if (vlx_log_seq_index_find(log, seq, &rank, &eb, &found) != 0)
            rank = log->chain_count;
        if (rank == 0)
            return 0; // older than the whole log: nothing to remove
        // With blocks of sequence 5, 6 and 9 in the log and a limit in sequence 7, the rank is 2:
        // the trim takes blocks 5 and 6 and nothing of 9.
        pos = (uint64_t)rank * log->stride + VLX_PADDR_RESERVED;
    }
    return add_split(b, first, count, pos, true);
}

// Sorts by sector and leaves the result in the second array. The records must have been added in
// log order, and none can be added afterwards.
int vlx_rsort_sort(vlx_rsort *b, uint64_t boundary)
{
    b->boundary = boundary != 0 ? boundary : kHiBase;
    // The two sentinels use the spare records every reservation keeps.
    if (b->count + 2 > b->capacity) {
        const int rc = vlx_rsort_reserve(b, 0);
        if (rc != 0)
            return rc;
    }
    // The boundary sentinel carries the top byte that marks it.
    vlx_rsort_rec *s = rec_in(&b->arrays[0], b->count++);
    set_rec(s, b->boundary, kSentinelPos, 1, false);
    // This byte lets vlx_rsort_merge tell the sentinel from real records of the same sector. Being
    // added last, it also sorts behind them.
    s->first_pos_hi |= 0xFFull << 56;
    uint32_t *h = b->hist;
    kvlx_memset(h, 0, 3 * 65536 * sizeof(uint32_t));
    for (uint64_t i = 0; i < b->count; i++) {
        const uint64_t sec = sector_of(rec_in(&b->arrays[0], i));
        for (int d = 0; d < 3; d++)
            h[d * 65536 + ((sec >> (16 * d)) & 0xFFFF)]++;
    }
    // Turns the counts into the first output index of each digit value: counts 3, 0, 2 become 0,
    // 3, 3.
    for (int d = 0; d < 3; d++) {
        uint32_t sum = 0;
        for (uint32_t v = 0; v < 65536; v++) {
            const uint32_t c = h[d * 65536 + v];
            h[d * 65536 + v] = sum;
            sum += c;
        }
    }
    // Three stable scatters by 16-bit digits, least significant first:
    // records of one sector keep the order they arrived in (log order).
    for (int d = 0; d < 3; d++) {
        // The passes go from array 0 to 1, back to 0 and to 1 again, so an odd number of passes
        // ends in array 1.
        vlx_page_tree *from = &b->arrays[d % 2 == 0 ? 0 : 1];
        vlx_page_tree *to = &b->arrays[d % 2 == 0 ? 1 : 0];
        for (uint64_t i = 0; i < b->count; i++) {
            const vlx_rsort_rec *r = rec_in(from, i);
            const uint64_t sec = sector_of(r);
            uint32_t &slot = h[d * 65536 + ((sec >> (16 * d)) & 0xFFFF)];
            *rec_in(to, slot++) = *r;
            if ((i + 1) % kYieldRecords == 0)
                vortel_cond_resched();
        }
    }
    // From here on vlx_rsort_record reads the second array. The end sentinel is placed by hand
    // because three 16-bit digits reach only sectors below 2^48, and 2^48 itself would sort as
    // sector 0.
    b->sorted = 1;
    // The end sentinel goes after every record.
    set_rec(rec_in(&b->arrays[1], b->count), kEndSector, kSentinelPos, 1, false);
    b->count++;
    // The first array is no longer needed, and freeing it makes room for the tree blocks of the
    // merge.
    tree_free(&b->arrays[0]);
    return 0;
}

namespace {

struct merge_ctx {
    vlx_rsort *b;
    vlx_bulk_loader loader;
    uint64_t base;
};

// A data record's head of `len` sectors into the tree, its packets marked
// valid.
int emit(merge_ctx *m, const vlx_rsort_rec *r, uint64_t len)
{
    // A trim that wins its sectors leaves them unmapped. It must return before the rank is looked
    // up, since a trim behind the whole log has rank chain_count, which no block holds.
    if (is_trim(r) || len == 0)
        return 0;
    vlx_log *log = m->b->log;
    const uint64_t pos = pos_of(r) - VLX_PADDR_RESERVED;
    const uint32_t rank = (uint32_t)(pos / log->stride);
    const uint32_t packet = (uint32_t)(pos % log->stride);
    if (log->seq_pos_to_eb == nullptr || rank >= log->seq_entries)
        return -EINVAL;
    const uint16_t eb = log->seq_pos_to_eb[rank];
    const uint64_t addr = vlx_paddr_make(log, eb, packet);
    // The keys of a tree are relative to the start of its range.
    const uint64_t first = sector_of(r) - m->base;
    for (uint64_t done = 0; done < len;) {
        const uint32_t n = (uint32_t)(len - done < LRBTREE_MAX_RUN ? len - done : LRBTREE_MAX_RUN);
        const int rc = vlx_bulk_loader_add(&m->loader, first + done, n, addr + done);
        if (rc != 0)
            return rc;
        done += n;
    }
    int rc = vlx_vmap_mark_valid_in_eb(log, eb, packet, (uint32_t)len);
    if (rc == 0 && log->info.cache_format)
        rc = vlx_cstate_record_write(log, eb, packet, (uint32_t)len, VLX_RELEASE_RESCAN);
    return rc;
}

// Cuts record r at sector e: emptied when it ends there, else its head goes
// (a data record's position moves along with it).
void cut(vlx_rsort_rec *r, uint64_t e)
{
    const uint64_t s = sector_of(r), n = len_of(r);
    if (n == 0 || s >= e)
        return;
    if (s + n <= e) {
        set_rec(r, 0, 0, 0, false);
        return;
    }
    // Sector 100 with 8 sectors at position 50, cut at 103, becomes sector 103 with 5 sectors at
    // position 53; a trim would keep position 50.
    const uint64_t d = e - s;
    set_rec(r, e, is_trim(r) ? pos_of(r) : pos_of(r) + d, (uint32_t)(n - d), is_trim(r));
}

// Merges records [from, to) into the loader's tree.
int merge_range(merge_ctx *m, uint64_t from, uint64_t to)
{
    // Each round finds the newest record q at the lowest remaining sector and the sector e up to
    // which it wins, emits that piece and cuts the records before j at e. Data at sectors 0-9 from
    // position 10 and at 4-5 from position 20 gives three runs: 0-3 at 10, 4-5 at 20 and 6-9 at
    // 16.
    vlx_rsort *b = m->b;
    uint64_t i = from;
    while (i < to) {
        vlx_rsort_rec *qr = vlx_rsort_record(b, i);
        if (len_of(qr) == 0) {
            i++;
            continue;
        }
        vlx_rsort_rec *q = qr;
        uint64_t j = i + 1;
        uint64_t e = sector_of(q) + len_of(q);
        for (; j < to; j++) {
            vlx_rsort_rec *r = vlx_rsort_record(b, j);
            if (len_of(r) == 0)
                continue;
            const uint64_t qs = sector_of(q), qe = qs + len_of(q);
            const uint64_t rs = sector_of(r);
            if (rs >= qe) {
                e = qe;
                break;
            }
            // At one position data outlives a trim: a trim removes what
            // lies strictly before it, as the reverse map's clear does.
            const bool newer = pos_of(r) > pos_of(q) || (pos_of(r) == pos_of(q) && is_trim(q) && !is_trim(r));
            if (rs == qs) {
                if (newer) {
                    q = r;
                    e = rs + len_of(r);
                }
                continue;
            }
            // A newer record that starts inside q ends the piece there. An older one is skipped
            // for now: q hides it up to e, and whatever reaches beyond is left by the cut.
            if (newer) {
                e = rs;
                break;
            }
        }
        // The loop ran out without a break, so nothing newer interrupts q and it wins to its own
        // end.
        if (j >= to)
            e = sector_of(q) + len_of(q);
        int rc = emit(m, q, e - sector_of(q));
        if (rc != 0)
            return rc;
        // All these records start at or before e, so what is left of them starts at e and the
        // order by sector holds for the next round. q itself is cut too, which keeps its tail when
        // a newer record interrupted it.
        for (uint64_t k = i; k < j && k < to; k++)
            cut(vlx_rsort_record(b, k), e);
        while (i < to && len_of(vlx_rsort_record(b, i)) == 0)
            i++;
    }
    b->cursor = to;
    return 0;
}

// First index in [lo, hi) whose sector is not below s.
uint64_t lower_bound(vlx_rsort *b, uint64_t lo, uint64_t hi, uint64_t s)
{
    // Valid only before merging starts, because an emptied record gets sector 0 and breaks the
    // order.
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (sector_of(vlx_rsort_record(b, mid)) < s)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int merge_into(vlx_rsort *b, lrbtree *tree, const char *name, uint64_t base, uint64_t from, uint64_t to,
               uint32_t fill)
{
    merge_ctx m;
    m.b = b;
    m.base = base;
    md_tree *map = b->dev != nullptr ? b->dev->map : nullptr;
    int rc = vlx_bulk_loader_start_map(&m.loader, map, tree, base, name, fill);
    if (rc != 0)
        return rc;
    rc = merge_range(&m, from, to);
    const int frc = vlx_bulk_loader_finish(&m.loader);
    return rc != 0 ? rc : frc;
}

} // namespace

int vlx_rsort_merge(vlx_rsort *b, lrbtree *lo, lrbtree *hi, uint64_t hi_base, uint32_t fill)
{
    if (!b->sorted)
        return -EINVAL;
    // Both bounds are taken before any record is changed. The end sentinel, at kEndSector, falls
    // outside them.
    const uint64_t end = lower_bound(b, 0, b->count, kEndSector);
    const uint64_t split = lower_bound(b, 0, end, b->boundary);
    // The boundary sentinel lies among the records that start there; it is
    // dropped before "hi" is merged.
    for (uint64_t k = split; k < end; k++) {
        vlx_rsort_rec *r = vlx_rsort_record(b, k);
        if ((r->first_pos_hi >> 56) == 0xFF && sector_of(r) == b->boundary && r->pos_lo == (uint32_t)kSentinelPos) {
            set_rec(r, 0, 0, 0, false);
            break;
        }
        if (sector_of(r) != b->boundary)
            break;
    }
    // Records below the boundary go to lo. Without a hi tree the rest are not merged.
    int rc = merge_into(b, lo, "rsort", 0, 0, split, fill);
    if (rc == 0 && hi != nullptr)
        rc = merge_into(b, hi, "rsort", hi_base, split, end, fill);
    return rc;
}

// --- the rebuild's collector ----------------------------------------------------------------

namespace {

vlx_rescan *state_of(vlx_device *dev) { return dev->rescan; }

// One value for all devices: the size of the collector at the most recent vlx_rescan_finish that
// had one.
uint64_t g_last_bytes = 0;

uint64_t tree_bytes(const vlx_page_tree &t)
{
    uint64_t mids = 0;
    for (uint32_t i = 0; t.top != nullptr && i < t.top_count; i++)
        mids += t.top[i] != nullptr ? 1 : 0;
    return (t.leaves + mids) * kPage + (uint64_t)t.top_count * sizeof(void *);
}

// The start is written only when the range is found, so a caller can preset a default.
lrbtree *range_tree(md_tree *map, const char *name, uint64_t *start)
{
    for (uint32_t i = 0; i < map->count; i++)
        if (kvlx_strcmp(map->ranges[i].name, name) == 0) {
            if (start != nullptr)
                *start = map->ranges[i].start;
            return map->ranges[i].tree;
        }
    return nullptr;
}

// A missing tree, or one without statistics, counts as empty.
bool maps_nothing(lrbtree *t) { return t == nullptr || t->stats == nullptr || t->stats->mapped_sectors == 0; }

} // namespace

// Leaves dev->rescan null when no collector suits, and also when one can't be allocated. That is
// no error, as the entries are then applied one by one. Trees that already map something get no
// collector, since the bulk build starts from empty ones.
void vlx_rescan_choose(vlx_device *dev, bool format_stamp)
{
    vlx_log *log = &dev->log;
    md_tree *map = dev->map;
    if (map == nullptr || format_stamp)
        return;
    const uint64_t c = map->capacity + 2;
    lrbtree *lo = range_tree(map, "lo", nullptr);
    lrbtree *hi = range_tree(map, "hi", nullptr);
    vlx_rescan *rs = static_cast<vlx_rescan *>(kvlx_vmalloc(sizeof(vlx_rescan)));
    if (rs == nullptr)
        return;
    kvlx_memset(rs, 0, sizeof(*rs));
    const uint64_t rmap_mib = (4 * c) >> 20;
    // The reverse map needs 4 bytes a sector whatever the log holds: 2^28 sectors take 1024 MiB,
    // so the parameter must be above 1025. Its entries are 32 bits wide, hence the bound on
    // max_paddr.
    if (hi == nullptr && maps_nothing(lo) && rmap_mib + 1 < (uint64_t)rmap_memory_limit_MiB &&
        log->max_paddr <= 0xFFFFFFFEull) {
        // Neither collector when the reverse map cannot be made.
        if (vlx_rmap_create(&rs->rmap, c, log) != 0) {
            kvlx_vfree(rs, sizeof(*rs));
            return;
        }
        dev->rescan = rs;
        return;
    }
    // 32768 records to the MiB is 32 bytes for each, counting its place in both arrays.
    const uint64_t limit = (uint64_t)rsort_memory_limit_MiB * 32768;
    // The buffer must hold a record for every sector or 0xA00000 records, whichever is less; 320
    // MiB gives exactly 0xA00000. The address bound keeps positions within 40 bits and below the
    // boundary sentinel's.
    if (maps_nothing(lo) && maps_nothing(hi) && rsort_memory_limit_MiB > 0 &&
        limit >= (c < 0xA00000 ? c : 0xA00000) && log->max_paddr <= 0xFFFFFFFFFEull) {
        // Two more for the sentinels. The cap keeps record numbers within the 32-bit counters of
        // the histogram.
        const uint64_t records = limit < 0xFFFDFFFFull ? limit + 2 : 0xFFFDFFFFull + 2;
        const int rc = vlx_rsort_create(&rs->rsort, records, log, dev);
        if (rc != 0) {
            kvlx_print("<6>vlxinf %s: Failed to setup rsort %d\n", name_of(log), rc);
            kvlx_vfree(rs, sizeof(*rs));
            return;
        }
        dev->rescan = rs;
        return;
    }
    kvlx_vfree(rs, sizeof(*rs));
}

// Builds the trees from whatever was collected and frees the collector, on failure too. Without a
// collector it does nothing and returns 0, so it may be called again after a full buffer has
// already forced it.
int vlx_rescan_finish(vlx_device *dev)
{
    vlx_rescan *rs = state_of(dev);
    if (rs == nullptr)
        return 0;
    // The collector is dropped first: whatever follows inserts directly.
    dev->rescan = nullptr;
    md_tree *map = dev->map;
    int rc = 0;
    // Measured before the build, which frees pages as it goes.
    if (rs->rmap != nullptr)
        g_last_bytes = tree_bytes(rs->rmap->pages);
    else if (rs->rsort != nullptr)
        g_last_bytes = tree_bytes(rs->rsort->arrays[0]) + tree_bytes(rs->rsort->arrays[1]) + 3 * 65536 * 4;
    if (rs->rmap != nullptr) {
        lrbtree *lo = range_tree(map, "lo", nullptr);
        rc = lo != nullptr ? vlx_rmap_build(rs->rmap, 0, map->capacity + 2, lo, VLX_RESCAN_FILL) : -EINVAL;
        vlx_rmap_destroy(&rs->rmap);
    } else if (rs->rsort != nullptr) {
        uint64_t hi_start = kHiBase;
        lrbtree *lo = range_tree(map, "lo", nullptr);
        lrbtree *hi = map->count == 3 ? range_tree(map, "hi", &hi_start) : nullptr;
        // A boundary of 0 selects kHiBase, the sector at which add_split cut the records.
        rc = vlx_rsort_sort(rs->rsort, 0);
        if (rc == 0)
            rc = lo != nullptr ? vlx_rsort_merge(rs->rsort, lo, hi, hi_start, VLX_RESCAN_FILL) : -EINVAL;
        vlx_rsort_destroy(&rs->rsort);
    }
    kvlx_vfree(rs, sizeof(*rs));
    if (rc != 0)
        kvlx_print("<3>vlxerr %s: Failed to build the map after the rescan: %d\n", name_of(&dev->log), rc);
    return rc;
}

uint64_t vlx_rescan_last_bytes(void) { return g_last_bytes; }

// Throws the collected entries away without touching the trees. The collector not in use is null,
// which both destroy calls accept.
void vlx_rescan_abort(vlx_device *dev)
{
    vlx_rescan *rs = state_of(dev);
    if (rs == nullptr)
        return;
    dev->rescan = nullptr;
    vlx_rmap_destroy(&rs->rmap);
    vlx_rsort_destroy(&rs->rsort);
    kvlx_vfree(rs, sizeof(*rs));
}

int vlx_rescan_data(vlx_device *dev, uint64_t first, uint64_t count, uint16_t eb, uint32_t packet)
{
    vlx_rescan *rs = state_of(dev);
    if (rs == nullptr || first >= (1ull << 48))
        return 0;
    if (rs->rmap != nullptr) {
        // A run that reaches past the map is not taken at all, not even in part.
        if (first + count > rs->rmap->sectors)
            return 0;
        vlx_rmap_set_run(rs->rmap, first, count, eb, packet);
        return 1;
    }
    const int rc = vlx_rsort_add_data(rs->rsort, first, count, eb, packet);
    if (rc == 0)
        return 1;
    if (rc != -ENOSPC)
        return rc;
    // Full: what was gathered goes into the trees now, the rest directly.
    const int frc = vlx_rescan_finish(dev);
    // The 0 tells the caller to insert this run itself. The older entries are in the trees by now,
    // so the newer run still replaces them.
    return frc != 0 ? frc : 0;
}

int vlx_rescan_trim(vlx_device *dev, uint64_t first, uint64_t count, uint64_t limit, bool has_limit, uint16_t eb,
                    uint32_t packet, bool *changed)
{
    vlx_rescan *rs = state_of(dev);
    *changed = false;
    if (rs == nullptr)
        return 0;
    if (rs->rmap != nullptr) {
        if (first + count > rs->rmap->sectors)
            return 0;
        *changed = has_limit ? vlx_rmap_clear_older(rs->rmap, first, count, limit) != 0
                             : vlx_rmap_clear(rs->rmap, first, count) != 0;
        return 1;
    }
    // A trim with a limit is placed by that limit, one without by its own packet, so eb and packet
    // matter only in the second case.
    const int rc = has_limit ? vlx_rsort_add_trim_before(rs->rsort, first, count, limit)
                             : vlx_rsort_add_trim(rs->rsort, first, count, eb, packet);
    // What the trim removes is not known before the merge, so it is reported as a change even if
    // it turns out to remove nothing. The reverse map above gives the exact answer.
    if (rc == 0) {
        *changed = true;
        return 1;
    }
    if (rc != -ENOSPC)
        return rc;
    const int frc = vlx_rescan_finish(dev);
    return frc != 0 ? frc : 0;
}
