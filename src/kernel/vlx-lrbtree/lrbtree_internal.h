// Helpers shared by the range tree's sources.
#pragma once

#include "vlx-lrbtree/lrbtree.h"

static inline uint32_t lrb_ld32(const uint8_t *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
static inline uint16_t lrb_ld16(const uint8_t *p) {
  uint16_t v;
  __builtin_memcpy(&v, p, 2);
  return v;
}
static inline uint64_t lrb_ld64(const uint8_t *p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}
static inline void lrb_st32(uint8_t *p, uint32_t v) { __builtin_memcpy(p, &v, 4); }
static inline void lrb_st16(uint8_t *p, uint16_t v) { __builtin_memcpy(p, &v, 2); }
static inline void lrb_st64(uint8_t *p, uint64_t v) { __builtin_memcpy(p, &v, 8); }

static inline const struct lrbtree_node_layout *lrb_layout(const struct lrbtree *tree, int level) {
  return level == 0 ? &tree->leaf_layout : &tree->index_layout;
}

static inline uint8_t *lrb_slot(const struct lrbtree_node_layout *lay, struct vlx_mblk *node, uint32_t slot) {
  return (uint8_t *)vlx_mblk_data(node) + LRBTREE_NODE_HEADER + (size_t)slot * lay->entry_size;
}

static inline uint8_t *lrb_entry(const struct lrbtree_node_layout *lay, struct vlx_mblk *node, uint32_t i) {
  uint32_t s = lrbtree_node_header(node)->first + i;
  if (s >= lay->fanout) s -= lay->fanout;
  return lrb_slot(lay, node, s);
}

// Key of an entry: first sector (leaf) or key (index).
static inline uint64_t lrb_key(const struct lrbtree_node_layout *lay, const uint8_t *p) {
  switch (lay->entry_size) {
    case 9:
    case 12:
      return lrb_ld32(p);
    case 11:
      return lrb_ld32(p) | (uint64_t)lrb_ld16(p + 4) << 32;
    default:  // 14
      return lrb_ld32(p + 8) | (uint64_t)lrb_ld16(p + 12) << 32;
  }
}

// End of a leaf entry (first sector + length).
static inline uint64_t lrb_leaf_end(const struct lrbtree_node_layout *lay, const uint8_t *p) {
  uint32_t lenbyte = lay->entry_size == 9 ? p[4] : p[6];
  return lrb_key(lay, p) + (lenbyte & 0x3F) + 1;
}

static inline struct vlx_mblk *lrb_child(const struct lrbtree_node_layout *lay, const uint8_t *p) {
  return (struct vlx_mblk *)(uintptr_t)(lay->entry_size == 12 ? lrb_ld64(p + 4) : lrb_ld64(p));
}
static inline uint64_t lrb_child_ref(const struct lrbtree_node_layout *lay, const uint8_t *p) {
  return lay->entry_size == 12 ? lrb_ld64(p + 4) : lrb_ld64(p);
}
static inline void lrb_set_child_ref(const struct lrbtree_node_layout *lay, uint8_t *p, uint64_t ref) {
  lrb_st64(lay->entry_size == 12 ? p + 4 : p, ref);
}
static inline void lrb_set_key(const struct lrbtree_node_layout *lay, uint8_t *p, uint64_t key) {
  switch (lay->entry_size) {
    case 9:
    case 12:
      lrb_st32(p, (uint32_t)key);
      break;
    case 11:
      lrb_st32(p, (uint32_t)key);
      lrb_st16(p + 4, (uint16_t)(key >> 32));
      break;
    default:
      lrb_st32(p + 8, (uint32_t)key);
      lrb_st16(p + 12, (uint16_t)(key >> 32));
      break;
  }
}

// First key of a node (0 when empty).
static inline uint64_t lrb_first_key(const struct lrbtree *tree, struct vlx_mblk *node) {
  if (lrbtree_node_count(node) == 0) return 0;
  const struct lrbtree_node_layout *lay = lrb_layout(tree, lrbtree_node_level(node));
  return lrb_key(lay, lrb_entry(lay, node, 0));
}

static inline struct vlx_mblk_cache *lrb_cache(const struct lrbtree *tree) { return tree->host->cache; }

// The searches' probe between lo and hi (exclusive both): interpolation on
// probes 0, 1, 3, 5 ..., the middle on probes 2, 4, ...; the middle too when
// the bounding keys are equal.
static inline uint32_t lrb_probe(uint32_t n, uint32_t lo, uint32_t hi, uint64_t klo, uint64_t khi,
                                 uint64_t sector) {
  uint32_t mid;
  if ((n == 0 || (n & 1) != 0) && khi > klo) {
    uint64_t off = (sector - klo) * (uint64_t)(hi - lo) / (khi - klo);
    mid = lo + (uint32_t)(off > hi - lo ? hi - lo : off);
  } else {
    mid = lo + (hi - lo) / 2;
  }
  if (mid <= lo) mid = lo + 1;
  if (mid >= hi) mid = hi - 1;
  return mid;
}

// The search aid. Nodes below this count get none.
#define LRBTREE_AID_MIN_NODES 512
// Fits the aid to the tree's node count: made, grown or shrunk (its hints
// start empty), freed below the minimum. A failed allocation leaves the
// tree without one. Called where the tree may allocate (never by a search).
void lrb_aid_fit(struct lrbtree *tree);
void lrb_aid_free(struct lrbtree *tree);
// Starts fetching the lines that a search of `node` (of `level`) for
// `sector` reads, as the node's last search found it; klo and khi are the
// bounds of the node's keys its parent gives (khi 0: none). A leaf reached
// from `parent` (not null) is keyed by its parent's block object and the
// ring slot that holds it there, whose set the parent's own fetch ahead
// started loading; any other node by its block object.
void lrb_aid_prefetch(struct lrbtree *tree, const struct vlx_mblk *node, int level, uint64_t sector, uint64_t klo,
                      uint64_t khi, const struct vlx_mblk *parent, uint32_t slot);
// The hint kept for a node: its data block, first slot and count as its
// last search found them. False when there is none.
bool lrb_aid_find(const struct lrbtree *tree, const struct vlx_mblk *node, uintptr_t *data, uint32_t *first,
                  uint32_t *count);
// Keeps what a search found of a node of `level`: its first slot and count.
void lrb_aid_note(struct lrbtree *tree, const struct vlx_mblk *node, int level, uint32_t first, uint32_t count);

// Prints the error-state line and puts the tree into its error state.
int lrb_set_error(struct lrbtree *tree, int err, const char *file, int line);
// Node removal and underflow handling (ops), used by the update.
int lrb_remove_node(struct lrbtree *tree, struct lrbtree_cursor *c, int level);
int lrb_underflow(struct lrbtree *tree, struct lrbtree_cursor *c, int level);
// Drops a node that left the tree: one reference per holder given, then the
// block itself (a release refused because of another holder is ignored).
void lrb_free_node(struct lrbtree *tree, struct vlx_mblk *node, int refs);
