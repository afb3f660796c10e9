// Collectors of a full rebuild: instead of inserting each replayed run into
// the range tree, the rebuild gathers the user-data mappings in memory and
// builds the trees at the end, leaf by leaf from the left. The reverse map
// holds, per sector, the packet address of its newest packet; the sort
// buffer keeps one record per run or trim, sorts them by sector and
// resolves overlaps by log order. Both fill the leaves to a target share of
// their fan-out through the bulk loader.
#pragma once

#include <stdint.h>

#include "vlx-lrbtree/lrbtree.h"

struct vlx_log;
struct vlx_device;
struct md_tree;

inline constexpr uint32_t VLX_RESCAN_FILL = 85;
// Sort-buffer records are added in steps of this many; the largest count.
inline constexpr uint64_t VLX_RSORT_STEP = 65536;
inline constexpr uint64_t VLX_RSORT_MAX = 0xFFFDFFFEull;

// A three-level page tree: top array, middle pages of 512 page pointers,
// leaf pages of 4096 bytes.
struct vlx_page_tree {
    void ***top;
    uint32_t top_count;
    uint64_t leaves; // leaf pages made
};

struct vlx_bulk_loader {
    lrbtree *tree;
    const char *name;
    lrbtree_cursor cursor;
    vlx_mblk *leaf;      // the leaf being filled, null when none is open
    bool leaf_in_tree;   // the open leaf is the tree's own first leaf
    uint32_t leaf_target, index_target;
    uint64_t entries, sectors, leaves;
    uint32_t entry_size;
    // A tree that already maps something is not built from the left: the
    // entries then go in through the map (base: the tree's first sector).
    md_tree *direct;
    uint64_t base;
};
int vlx_bulk_loader_start(vlx_bulk_loader *b, lrbtree *tree, const char *name, uint32_t fill);
// The same for a sub-range of the data device's map starting at `base`.
int vlx_bulk_loader_start_map(vlx_bulk_loader *b, md_tree *map, lrbtree *tree, uint64_t base, const char *name,
                              uint32_t fill);
// One leaf entry: `first` relative to the tree, 1..64 sectors.
int vlx_bulk_loader_add(vlx_bulk_loader *b, uint64_t first, uint32_t len, uint64_t addr);
int vlx_bulk_loader_finish(vlx_bulk_loader *b);

struct vlx_rmap {
    vlx_log *log;
    uint64_t sectors;
    vlx_page_tree pages; // 1024 32-bit packet addresses per leaf page
    // The sectors any run was ever set in lie in [set_first, set_end): the
    // map is sized by the device's capacity, the log fills a part of it,
    // and the build walks only that part.
    uint64_t set_first, set_end;
};
int vlx_rmap_create(vlx_rmap **slot, uint64_t sectors, vlx_log *log);
void vlx_rmap_destroy(vlx_rmap **slot);
void vlx_rmap_set_run(vlx_rmap *map, uint64_t first, uint64_t count, uint16_t eb, uint32_t packet);
// 1 when any entry was set.
int vlx_rmap_clear(vlx_rmap *map, uint64_t first, uint64_t count);
// Clears the entries whose packet is older than the log position `limit`;
// how many.
uint64_t vlx_rmap_clear_older(vlx_rmap *map, uint64_t first, uint64_t count, uint64_t limit);
uint32_t vlx_rmap_get(vlx_rmap *map, uint64_t sector);
int vlx_rmap_build(vlx_rmap *map, uint64_t first, uint64_t count, lrbtree *tree, uint32_t fill);

struct vlx_rsort_rec {
    uint64_t first_pos_hi; // bits 0..55 first sector, 56..63 bits 32..39 of the ordered position
    uint32_t count;        // bit 31: a trim
    uint32_t pos_lo;
};
static_assert(sizeof(vlx_rsort_rec) == 16, "sort record");

struct vlx_rsort {
    vlx_log *log;
    vlx_device *dev;
    vlx_page_tree arrays[2]; // source and destination, 256 records per leaf page
    uint32_t *hist;          // three 65536-entry histograms
    uint64_t count, capacity, limit;
    uint64_t cursor;         // merge cursor
    uint64_t boundary;       // first sector of "hi"
    int sorted;              // 1: the records are in arrays[1]
};
int vlx_rsort_create(vlx_rsort **slot, uint64_t limit, vlx_log *log, vlx_device *dev);
void vlx_rsort_destroy(vlx_rsort **slot);
int vlx_rsort_reserve(vlx_rsort *b, uint64_t more);
int vlx_rsort_add_data(vlx_rsort *b, uint64_t first, uint64_t count, uint16_t eb, uint32_t packet);
int vlx_rsort_add_trim(vlx_rsort *b, uint64_t first, uint64_t count, uint16_t eb, uint32_t packet);
int vlx_rsort_add_trim_before(vlx_rsort *b, uint64_t first, uint64_t count, uint64_t limit);
int vlx_rsort_sort(vlx_rsort *b, uint64_t boundary);
int vlx_rsort_merge(vlx_rsort *b, lrbtree *lo, lrbtree *hi, uint64_t hi_base, uint32_t fill);
// Record i of the array the records are in now.
vlx_rsort_rec *vlx_rsort_record(vlx_rsort *b, uint64_t i);
// Diagnostic walks, called by no operation of the driver: a line for each
// leaf page of the collector's page tree ("RA_BLOCK": top slot, middle
// slot, page), and for the reverse map a "Key" line for each set entry
// (its place and the packet address it holds).
void vlx_rmap_dump(vlx_rmap *map);
void vlx_rsort_dump(vlx_rsort *buffer);

// The collector a rebuild uses (at most one is active).
struct vlx_rescan {
    vlx_rmap *rmap;
    vlx_rsort *rsort;
};
// Step 13 of the rebuild: the reverse map or the sort buffer when memory
// and the log allow, else neither (a failure leaves the direct inserts).
void vlx_rescan_choose(vlx_device *dev, bool format_stamp);
// Builds the trees from the active collector and drops it; the rest of a
// scan inserts directly. 0 or the build's error.
int vlx_rescan_finish(vlx_device *dev);
// Bytes the last finished collector held when its build began.
uint64_t vlx_rescan_last_bytes(void);
// Drops the active collector without building anything (a failed rebuild).
void vlx_rescan_abort(vlx_device *dev);
// The rebuild's entries into the active collector: 1 when taken, 0 when
// the caller inserts directly, or an error.
int vlx_rescan_data(vlx_device *dev, uint64_t first, uint64_t count, uint16_t eb, uint32_t packet);
// Trims: *changed tells whether anything was removed (the sort buffer always
// answers 1).
int vlx_rescan_trim(vlx_device *dev, uint64_t first, uint64_t count, uint64_t limit, bool has_limit, uint16_t eb,
                    uint32_t packet, bool *changed);
