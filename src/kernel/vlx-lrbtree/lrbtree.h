// The logical-range tree `lrbtree`: maps runs of 1 to 64 consecutive sectors
// to runs of as many consecutive packets of the log. Nodes are 4096-byte
// metadata blocks of the log's block cache; leaves hold the runs, index nodes
// the keys and child references. Every tree is used under its metadata map's
// lock: nothing here locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ftl/vlx_mblk.h"

struct kvlx_info_node;

#define LRBTREE_LEVELS 5          // cursor levels 0 to 4
#define LRBTREE_MAX_DEPTH 4
#define LRBTREE_NODE_HEADER 16
#define LRBTREE_MAX_RUN 64
#define LRBTREE_ADDR_MAX 0x3fffffffeull  // highest packet address an entry takes
#define LRBTREE_ADDR_RESERVED 16         // addresses below are marks, not log places
#define LRBTREE_ADDR_NONE (~0ull)        // an advance ran off the log's chain
#define LRBTREE_LIMIT_ALL (~0ull)        // update limit: remove every mapping

// Node kind codes.
#define LRBTREE_KIND_LEAF32 1
#define LRBTREE_KIND_INDEX32 2
#define LRBTREE_KIND_LEAF48 3
#define LRBTREE_KIND_INDEX48 4

// Metadata block kinds for preallocation.
#define LRBTREE_MBLK_ROOT 4
#define LRBTREE_MBLK_INDEX 5
#define LRBTREE_MBLK_LEAF 6

// Enumeration flags.
#define LRBTREE_ENUM_MERGE 0x2

// What the tree needs of the log it maps into: name for messages, block
// cache, the log's address stride, and the address arithmetic. `advance`
// gives the address `count` packets further along the log (following the
// chain of erase blocks), LRBTREE_ADDR_NONE when the chain ends; `position`
// gives an address's log position (erase block sequence << 24 | index).
struct lrbtree_host {
  const char *name;
  struct vlx_mblk_cache *cache;
  uint64_t stride;  // packets per erase block + 1
  uint64_t (*advance)(void *arg, uint64_t addr, uint64_t count);
  uint64_t (*position)(void *arg, uint64_t addr);
  void *arg;
};

struct lrbtree;
struct lrbtree_aid_slot;

struct lrbtree_node_layout {
  uint32_t fanout;
  uint32_t entry_size;
  uint32_t header_size;
  uint32_t min_fill;
  struct lrbtree *tree;
};

// The root record: the first 160 bytes of the tree's root record block. The
// tree's counters live here while it is attached.
struct lrbtree_root_rec {
  uint8_t version;  // 2
  uint8_t unused0;
  uint8_t flags;
  uint8_t unused1[5];
  uint32_t depth;
  uint32_t bits;
  uint8_t unused2[16];
  uint64_t root_block;
  uint64_t leaf_nodes;
  uint64_t index_nodes;
  uint64_t leaf_entries;
  uint64_t index_entries;
  uint64_t leaf_allocs;
  uint64_t index_allocs;
  uint64_t leaf_frees;
  uint64_t index_frees;
  uint64_t mapped_sectors;
  uint8_t unused3[24];
  uint64_t alloc_cursor;
  uint64_t block_low;
  uint64_t block_high;
};
static_assert(sizeof(struct lrbtree_root_rec) == 160, "root record");
static_assert(offsetof(struct lrbtree_root_rec, root_block) == 32, "root record");
static_assert(offsetof(struct lrbtree_root_rec, mapped_sectors) == 104, "root record");
static_assert(offsetof(struct lrbtree_root_rec, alloc_cursor) == 136, "root record");

// Node header (16 bytes), then fan-out entry slots.
struct lrbtree_node_hdr {
  uint8_t reserved;
  uint8_t kind;
  uint8_t level;  // low 4 bits
  uint8_t unused;
  uint16_t count;
  uint16_t first;
  uint64_t block;  // low 56 bits
};
static_assert(sizeof(struct lrbtree_node_hdr) == LRBTREE_NODE_HEADER, "node header");

// An entry to insert, or an entry as an enumeration hands it out: first
// sector, packet address (leaf) or child reference (index), run length.
struct lrbtree_record {
  uint64_t first;
  uint64_t addr;
  uint16_t len;
};

typedef int (*lrbtree_invalidate_fn)(struct lrbtree *tree, void *arg, uint64_t first, uint64_t addr,
                                     uint32_t len, void *ctx);

struct lrbtree {
  int32_t depth;  // level of the root; -1 until created or loaded
  uint32_t bits;  // 32 or 48
  uint64_t block_low;
  uint64_t block_high;
  struct vlx_mblk *root_rec;
  struct vlx_mblk *root;
  struct lrbtree_node_layout index_layout;
  struct lrbtree_node_layout leaf_layout;
  uint32_t index_kind;
  uint32_t leaf_kind;
  struct lrbtree_root_rec *stats;
  lrbtree_invalidate_fn invalidate;
  void *invalidate_arg;
  const struct lrbtree_host *host;
  int32_t error;
  uint64_t base;  // absolute sector of relative sector 0
  // Search aid (memory only): what the last search of a node saw of it, so
  // that a descent can fetch the lines the next search of a child will read
  // before it reads them. A prefetch hint only: no answer depends on it. Kept
  // while the tree has at least aid_min_nodes nodes (smaller trees stay in
  // the processor's caches).
  struct lrbtree_aid_slot *aid;
  uint64_t aid_slots;  // a power of two; 0: no aid
  uint64_t aid_min_nodes;
  // The node of each level the aid saw last (fetched ahead, or noted): the
  // same node again is in the caches already, and a run of edits to one
  // node is noted once.
  const struct vlx_mblk *aid_fetched[LRBTREE_LEVELS];
  const struct vlx_mblk *aid_noted[LRBTREE_LEVELS];
  // The hint the aid held for aid_fetched[level] when it was fetched ahead
  // (0: none): the search that follows compares what it saw with it instead
  // of looking the node up in the table a second time.
  uint64_t aid_seen[LRBTREE_LEVELS];
  // The key aid_fetched[level]'s hint was looked up under.
  uint64_t aid_key[LRBTREE_LEVELS];
};

// Cursor flags.
#define LRBTREE_CF_PROPAGATING 0x01
#define LRBTREE_CF_SPLITTING 0x02
#define LRBTREE_CF_FIRST_CHANGED 0x04
#define LRBTREE_CF_REMOVED 0x08
#define LRBTREE_CF_UNDERFLOW 0x10
#define LRBTREE_CF_WRITTEN 0x20
#define LRBTREE_CF_KEEP 0xC0

struct lrbtree_cursor_level {
  struct vlx_mblk *node;
  int32_t pos;
  uint64_t ceiling;  // exclusive bound of the node's sectors; 0: none
};

struct lrbtree_cursor {
  int32_t depth;
  uint8_t flags;
  struct lrbtree_cursor_level lv[LRBTREE_LEVELS];
};

struct lrbtree_enum_ops {
  int (*on_data_range)(uint64_t first, uint64_t len, void *arg, uint64_t addr, struct lrbtree_record *rec);
  int (*on_empty_range)(uint64_t first, uint64_t len, void *arg);
  int (*on_leaf)(uint64_t first, uint64_t len, void *arg, struct lrbtree *tree, struct vlx_mblk *leaf);
};

// Context and nodes.
int lrbtree_context_create(struct lrbtree **slot, const struct lrbtree_host *host, uint32_t bits,
                           uint64_t block_low, uint64_t block_high);
void lrbtree_context_free(struct lrbtree *tree);
const char *lrbtree_name(const struct lrbtree *tree);
int lrbtree_alloc_block(struct lrbtree *tree, struct vlx_mblk **out);
struct vlx_mblk *lrbtree_alloc_leaf(struct lrbtree *tree);
struct vlx_mblk *lrbtree_alloc_index(struct lrbtree *tree, int level);
void lrbtree_node_init(const struct lrbtree_node_layout *layout, struct vlx_mblk *node, uint32_t kind, int level);
uint8_t *lrbtree_node_make_room(const struct lrbtree_node_layout *layout, struct vlx_mblk *node, uint32_t slot,
                                uint32_t n);
void lrbtree_node_delete(const struct lrbtree_node_layout *layout, struct vlx_mblk *node, uint32_t slot,
                         uint32_t n);
void lrbtree_node_move(const struct lrbtree_node_layout *layout, struct vlx_mblk *dst, uint32_t dpos,
                       struct vlx_mblk *src, uint32_t spos, uint32_t n);
uint32_t lrbtree_search_leaf(struct lrbtree *tree, struct vlx_mblk *leaf, uint64_t sector);
uint32_t lrbtree_search_index(struct lrbtree *tree, struct vlx_mblk *node, uint64_t sector);
int lrbtree_stats_info(struct kvlx_info_node *dir, struct lrbtree *tree);
// Bytes the search aid holds (apart from the nodes' blocks).
uint64_t lrbtree_aid_bytes(const struct lrbtree *tree);

// Entries in a node's own format.
void lrbtree_entry_encode(const struct lrbtree_node_layout *layout, uint8_t *p, const struct lrbtree_record *rec);
void lrbtree_entry_decode(const struct lrbtree_node_layout *layout, const uint8_t *p, struct lrbtree_record *rec);
uint8_t *lrbtree_node_entry(const struct lrbtree_node_layout *layout, struct vlx_mblk *node, uint32_t i);
static inline struct lrbtree_node_hdr *lrbtree_node_header(struct vlx_mblk *node) {
  return (struct lrbtree_node_hdr *)vlx_mblk_data(node);
}
static inline int lrbtree_node_level(struct vlx_mblk *node) { return lrbtree_node_header(node)->level & 0x0F; }
static inline uint32_t lrbtree_node_count(struct vlx_mblk *node) { return lrbtree_node_header(node)->count; }

// Cursor and whole-tree operations.
void lrbtree_cursor_init(struct lrbtree *tree, struct lrbtree_cursor *c);
int lrbtree_cursor_descend(struct lrbtree *tree, struct lrbtree_cursor *c, uint64_t sector);
int lrbtree_cursor_next(struct lrbtree *tree, struct lrbtree_cursor *c, int level);
int lrbtree_cursor_prev(struct lrbtree *tree, struct lrbtree_cursor *c, int level);
int lrbtree_cursor_release(struct lrbtree *tree, struct lrbtree_cursor *c);
int lrbtree_cursor_advance(struct lrbtree *tree, struct lrbtree_cursor *c);
int lrbtree_propagate_key(struct lrbtree *tree, struct lrbtree_cursor *c, int level);
int lrbtree_insert_entries(struct lrbtree *tree, struct lrbtree_cursor *c, int level, uint32_t slot, uint32_t n,
                           const struct lrbtree_record *recs);
int lrbtree_compact(struct lrbtree *tree, int percent);
// Hangs a filled leaf at the tree's right edge (the cursor on the rightmost
// path, index nodes holding at most `limit` entries); the leaf's reference
// from its allocation becomes its entry's. The tree's root and depth stay:
// the builder takes them from the cursor after its last leaf. 0, -ENOMEM or
// -EINVAL.
int lrbtree_append_leaf(struct lrbtree *tree, struct lrbtree_cursor *c, struct vlx_mblk *leaf, uint32_t limit);
typedef int (*lrbtree_walk_fn)(struct lrbtree *tree, struct vlx_mblk *node, int level, void *arg);
int lrbtree_walk_level(struct lrbtree *tree, uint32_t level_mask, lrbtree_walk_fn fn, void *arg);
int vlx_lrbtree_sizing_init(void);

// Balancing: a window of up to four neighbouring nodes of one level.
#define LRBTREE_WINDOW_NODES 4
struct lrbtree_window {
  struct lrbtree_cursor *cursor;
  int kind;  // 0: even spread
  int level;
  uint16_t cur[LRBTREE_WINDOW_NODES + 1];
  uint16_t des[LRBTREE_WINDOW_NODES + 1];
  struct vlx_mblk *node[LRBTREE_WINDOW_NODES];
  int nodes;
  int focus;
  const struct lrbtree_node_layout *layout;
};
// Moves entries until every node holds its desired count; pending records
// are placed at `slot` of the focus node. The entry-moving functions come
// from the table vlx_lrbtree_sizing_init installs.
void lrbtree_window_move(struct lrbtree_window *w, const struct lrbtree_record *recs, uint32_t n, uint32_t slot);

// Update and enumeration.
int lrbtree_update(struct lrbtree *tree, uint64_t first, uint64_t len, uint64_t addr, uint64_t limit,
                   int64_t *counter, void *ctx);
int lrbtree_add(struct lrbtree *tree, uint64_t first, uint64_t len, uint64_t addr, int64_t *counter, void *ctx);
int lrbtree_enumerate(struct lrbtree *tree, uint64_t first, uint64_t len, const struct lrbtree_enum_ops *ops,
                      void *arg, uint32_t flags);
void lrbtree_cursor_print(struct lrbtree *tree, struct lrbtree_cursor *c);

// Persistence and sizing.
int lrbtree_create(struct lrbtree *tree, uint64_t root_rec_block);
// Loads the tree from the blocks of its root record. lrbtree_load also takes
// nodes the cache still holds loaded; lrbtree_load_media takes blocks as
// read from the media only, whose every reference must be in media form.
// A refused load leaves the blocks it read as it found them.
int lrbtree_load(struct lrbtree *tree, uint64_t root_rec_block);
int lrbtree_load_media(struct lrbtree *tree, uint64_t root_rec_block);
int lrbtree_save(struct lrbtree *tree);
uint64_t vlx_mdtree_sizing(uint64_t capacity, uint64_t lbalimit, int percent, uint64_t granule, uint64_t budget,
                           uint64_t *root_records, uint64_t *index_nodes, uint64_t *leaves);
