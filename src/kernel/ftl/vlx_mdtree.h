// The metadata map of a data device: its 56-bit logical sector space split
// into at most three sub-ranges ("lo" [0, 2^32), "hi" [2^32, lbalimit) when
// the device is that large, "sys" for the driver's reserved sectors), each
// mapped by its own range tree, all behind one reader-writer lock. Sector
// numbers given to and handed out by the map are absolute; each tree keeps
// them relative to its sub-range's start.
#pragma once

#include <stdint.h>

#include "platform/kvlx_lock.h"
#include "vlx-lrbtree/lrbtree.h"

struct vlx_device;
struct kvlx_info_node;

inline constexpr uint32_t VLX_MDTREE_RANGES = 3;
inline constexpr uint64_t VLX_MDTREE_LO_END = 1ull << 32;
inline constexpr uint64_t VLX_MDTREE_SYS_START = 0xffffff00000000ull;
inline constexpr uint64_t VLX_MDTREE_SECTOR_END = 1ull << 56;
// Every tree allocates its node blocks from [start / 16 + this, end / 16 + this).
inline constexpr uint64_t VLX_MDTREE_BLOCK_BASE = 0xefffff00000000ull;
// Root record of sub-range i: this + 8 x i.
inline constexpr uint64_t VLX_MDTREE_ROOT_BLOCK = 0xffffffffff6e30ull;
// What a callback returns when it changed the entry record it was handed.
inline constexpr int VLX_MDTREE_ENTRY_CHANGED = 1193046;
// The longest insertion one update call takes.
inline constexpr uint64_t VLX_MDTREE_MAX_INSERT = 2048;

// md_tree_enumerate flags.
inline constexpr uint32_t MD_TREE_ENUM_WRITE_LOCK = 0x1;  // take the lock for writing
inline constexpr uint32_t MD_TREE_ENUM_MERGE = 0x2;       // merge adjacent data runs
inline constexpr uint32_t MD_TREE_ENUM_CALLER_LOCKED = 0x4; // the caller holds the lock

struct md_tree_range {
    uint64_t start;
    uint64_t end; // exclusive
    lrbtree *tree;
    const char *name;
};

struct md_tree {
    vortel_rwsem lock; // "vlx_mdtree"
    uint64_t capacity;
    uint64_t lbalimit;
    vlx_device *device;
    md_tree_range ranges[VLX_MDTREE_RANGES];
    uint32_t count;
    uint32_t last_used; // sub-range the last add or update ended in
};

int vlx_mdtree_create(md_tree **slot, vlx_device *dev, uint64_t capacity, uint64_t lbalimit);
int vlx_mdtree_add_range(md_tree *map, const char *name, uint64_t start, uint64_t end);
void vlx_mdtree_destroy(md_tree **slot);

// Data and empty runs of [first, first + len) over the sub-ranges; callbacks
// see absolute sectors. Flags MD_TREE_ENUM_*. -ENOENT when nothing was
// handed out and no empty-range callback was given.
int md_tree_enumerate(md_tree *map, uint64_t first, uint64_t len, const lrbtree_enum_ops *ops, void *arg,
                      uint32_t flags);
// Maps [first, first + len) to consecutive packets from addr.
int vlx_mdtree_add(md_tree *map, uint64_t first, uint64_t len, uint64_t addr, int64_t *counter, void *ctx);
// Conditional remap of a moved run: only the pieces of [first, first +
// count) that still map to the consecutive packets from old_addr now map to
// the packets from new_addr (one call under the write lock); their sectors
// are marked in `moved` (count <= VLX_MDTREE_MAX_INSERT bits).
int vlx_mdtree_move(md_tree *map, uint64_t first, uint64_t count, uint64_t old_addr, uint64_t new_addr,
                    uint32_t *moved, void *ctx);
// Removes the pieces of [first, first + count) that still map to the
// consecutive packets from addr (one erase block) and whose packets' cache
// state is clean, where their position lies below limit (one call under the
// write lock): the removed sectors are marked in `removed`, the ones that
// mapped there but were not clean in `dirty` (count <= VLX_MDTREE_MAX_INSERT
// bits); *net is the change of mapped sectors.
int vlx_mdtree_ditch(md_tree *map, uint64_t first, uint64_t count, uint64_t addr, uint64_t limit, uint32_t *removed,
                     uint32_t *dirty, int64_t *net, void *ctx);
// Marks in `bits` the sectors of [first, first + count) mapped to the
// consecutive packets from addr (count <= VLX_MDTREE_MAX_INSERT).
int vlx_mdtree_points_at(md_tree *map, uint64_t first, uint64_t count, uint64_t addr, uint32_t *bits);
// limit 0 inserts (at most VLX_MDTREE_MAX_INSERT sectors); else removes
// (LRBTREE_LIMIT_ALL unconditionally, otherwise mappings older than limit).
int vlx_mdtree_update(md_tree *map, uint64_t first, uint64_t len, uint64_t addr, uint64_t limit, int64_t *counter,
                      void *ctx);
int vlx_mdtree_find_unmapped(md_tree *map, uint64_t *result, uint64_t first, uint64_t len);
void vlx_mdtree_set_invalidate(md_tree *map, lrbtree_invalidate_fn fn, void *arg);
int vlx_mdtree_error(md_tree *map);
int vlx_mdtree_compact(md_tree *map, int percent);
int vlx_mdtree_save(md_tree *map);
int vlx_mdtree_load(md_tree *map);
// The same from blocks just read from the media (a checkpoint): only their
// media form is taken.
int vlx_mdtree_load_media(md_tree *map);
int vlx_mdtree_create_trees(md_tree *map);
uint64_t vlx_mdtree_mapped_sectors(md_tree *map);
uint64_t vlx_mdtree_leaf_entries(md_tree *map);
uint64_t vlx_mdtree_sectors_per_entry(md_tree *map);
int vlx_mdtree_info_create(kvlx_info_node *dir, md_tree *map);
// The text of the map's "stats" node into buf (at most size bytes, always
// terminated); the length written.
uint32_t vlx_mdtree_stats_text(md_tree *map, char *buf, uint32_t size);
