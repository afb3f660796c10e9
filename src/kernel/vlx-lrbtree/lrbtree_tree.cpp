// Range tree persistence (create, load, save) and the sizing estimate.
#include <errno.h>

#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "vlx-lrbtree/lrbtree_internal.h"

namespace {

void drop(lrbtree *tree, vlx_mblk **b) {
  if (*b != nullptr) vlx_mblk_put(lrb_cache(tree), *b);
  *b = nullptr;
}

// Whether a node read from the media fits its place in the tree.
bool node_fits(const lrbtree *tree, vlx_mblk *node, int level) {
  const lrbtree_node_layout *lay = lrb_layout(tree, level);
  lrbtree_node_hdr *h = lrbtree_node_header(node);
  uint32_t kind = level == 0 ? tree->leaf_kind : tree->index_kind;
  return h->kind == kind && (h->level & 0x0F) == level && h->count <= lay->fanout && h->first < lay->fanout;
}

// A node's entries in ascending order: index keys strictly so, leaf runs
// without overlap and ending inside the tree's sector space. Its bounds are
// those its parent's entry gives: no key below `low`, nothing reaching
// `high` (0: none).
bool entries_fit(const lrbtree *tree, vlx_mblk *node, int level, uint64_t low, uint64_t high) {
  const lrbtree_node_layout *lay = lrb_layout(tree, level);
  const uint64_t space = 1ull << tree->bits;
  uint32_t cnt = lrbtree_node_count(node);
  uint64_t end = low;
  for (uint32_t i = 0; i < cnt; ++i) {
    const uint8_t *p = lrb_entry(lay, node, i);
    const uint64_t key = lrb_key(lay, p);
    if (key < end) return false;
    end = level == 0 ? lrb_leaf_end(lay, p) : key + 1;
    if (end > space || (high != 0 && end > high)) return false;
  }
  return true;
}

struct load_state {
  int rc;
  bool media_only;     // every node must be in its media form
  bool preloaded;      // a node was found already loaded
  int level;           // the level being walked
  uint64_t visits;     // nodes of that level visited so far
  int failed_level;    // where the load stopped: the node's level and its
  uint64_t failed_at;  // place in that level's walk
};

// Turns child references 0 .. n-1 of a node back into their media form and
// puts the references their conversion took.
void unconvert(lrbtree *tree, vlx_mblk *node, uint32_t n) {
  const lrbtree_node_layout *lay = &tree->index_layout;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t *p = lrb_entry(lay, node, i);
    vlx_mblk *child = lrb_child(lay, p);
    lrb_set_child_ref(lay, p, vlx_mblk_number(child) * 2 + 1);
    vlx_mblk_put(lrb_cache(tree), child);
  }
}

int load_failed(load_state *ls, int level, uint64_t at, int rc) {
  ls->failed_level = level;
  ls->failed_at = at;
  return ls->rc = rc;
}

// Turns the media form of an index node's child references into block
// objects, fetching each child (existing blocks only). Every reference on
// the media is in its media form (block number × 2 + 1): anything else is
// refused before it is followed, and a node is left whole in one form. A
// node whose references are already block objects (a tree the cache still
// holds loaded) is taken as it is, except from the media.
int load_node(lrbtree *tree, vlx_mblk *node, int level, void *arg) {
  auto *ls = static_cast<load_state *>(arg);
  if (level != ls->level) {
    ls->level = level;
    ls->visits = 0;
  }
  const uint64_t at = ls->visits++;
  if (!node_fits(tree, node, level) || !entries_fit(tree, node, level, 0, 0))
    return load_failed(ls, level, at, -EINVAL);
  if (level == 0) return 0;
  const lrbtree_node_layout *lay = &tree->index_layout;
  uint32_t cnt = lrbtree_node_count(node);
  if (cnt > 0 && (lrb_child_ref(lay, lrb_entry(lay, node, 0)) & 1) == 0) {
    if (ls->media_only) return load_failed(ls, level, at, -EINVAL);
    for (uint32_t i = 1; i < cnt; ++i)
      if ((lrb_child_ref(lay, lrb_entry(lay, node, i)) & 1) != 0) return load_failed(ls, level, at, -EINVAL);
    ls->preloaded = true;
    return 0;
  }
  for (uint32_t i = 0; i < cnt; ++i) {
    uint8_t *p = lrb_entry(lay, node, i);
    uint64_t ref = lrb_child_ref(lay, p);
    uint64_t blk = ref / 2;
    int rc = 0;
    vlx_mblk *child = nullptr;
    if ((ref & 1) == 0 || ref == 1 || blk < tree->block_low + 1 || blk >= tree->block_high) {
      rc = -EINVAL;
    } else {
      rc = vlx_mblk_get(&child, lrb_cache(tree), blk, VLX_MBLK_LOOKUP);
      if (rc != 0) {
        kvlx_print("<6>vlxinf Unable to attach: Could not find metadata block\n");
      } else if (!node_fits(tree, child, level - 1) ||
                 !entries_fit(tree, child, level - 1, lrb_key(lay, p),
                              i + 1 < cnt ? lrb_key(lay, lrb_entry(lay, node, i + 1)) : 0)) {
        vlx_mblk_put(lrb_cache(tree), child);
        rc = -EINVAL;
      }
    }
    if (rc != 0) {
      unconvert(tree, node, i);
      return load_failed(ls, level, at, rc);
    }
    lrb_set_child_ref(lay, p, (uint64_t)(uintptr_t)child);
  }
  vlx_mblk_mark_dirty(node);
  return 0;
}

// The media form: every child reference becomes block number × 2 + 1. The
// reference the entry held on the child goes with it, so that a later load
// (which takes one per child again) leaves each block with one holder.
int save_node(lrbtree *tree, vlx_mblk *node, int level, void *arg) {
  (void)arg;
  (void)level;
  const lrbtree_node_layout *lay = &tree->index_layout;
  uint32_t cnt = lrbtree_node_count(node);
  for (uint32_t i = 0; i < cnt; ++i) {
    uint8_t *p = lrb_entry(lay, node, i);
    uint64_t ref = lrb_child_ref(lay, p);
    if ((ref & 1) != 0) continue;
    vlx_mblk *child = reinterpret_cast<vlx_mblk *>(static_cast<uintptr_t>(ref));
    lrb_set_child_ref(lay, p, child == nullptr ? 1 : vlx_mblk_number(child) * 2 + 1);
    if (child != nullptr) vlx_mblk_put(lrb_cache(tree), child);
  }
  vlx_mblk_mark_dirty(node);
  return 0;
}

struct undo_state {
  uint64_t visits;
  uint64_t stop_at;
};

int undo_node(lrbtree *tree, vlx_mblk *node, int level, void *arg) {
  auto *us = static_cast<undo_state *>(arg);
  if (us->visits++ == us->stop_at) return 1;
  return save_node(tree, node, level, nullptr);
}

// A refused load leaves the blocks as it found them: every node it turned
// into block objects goes back to its media form, lowest level first (the
// walk of a level follows the converted levels above it). The node the load
// stopped at was put back by itself, and nothing after it was touched.
void undo_load(lrbtree *tree, const load_state *ls) {
  for (int level = ls->failed_level > 1 ? ls->failed_level : 1; level <= tree->depth; ++level) {
    undo_state us = {0, level == ls->failed_level ? ls->failed_at : ~0ull};
    lrbtree_walk_level(tree, 1u << level, undo_node, &us);
  }
}

}  // namespace

namespace {

int load(lrbtree *tree, uint64_t root_rec_block, bool media_only) {
  vlx_mblk_cache *cache = lrb_cache(tree);
  drop(tree, &tree->root_rec);
  drop(tree, &tree->root);
  tree->stats = nullptr;
  int rc = vlx_mblk_get(&tree->root_rec, cache, root_rec_block, VLX_MBLK_LOOKUP);
  if (rc == 0) {
    auto *rec = static_cast<lrbtree_root_rec *>(vlx_mblk_data(tree->root_rec));
    tree->stats = rec;
    tree->depth = (int32_t)rec->depth;
    if (rec->root_block == 0) {
      rc = -ENOENT;
    } else if (rec->depth < 1 || rec->depth > LRBTREE_MAX_DEPTH || rec->bits != tree->bits) {
      rc = -EINVAL;
    } else {
      rc = vlx_mblk_get(&tree->root, cache, rec->root_block, VLX_MBLK_LOOKUP);
      if (rc != 0) kvlx_print("<6>vlxinf Unable to attach: could not find root metadata node (%d)\n", rc);
      tree->block_low = rec->block_low;
      tree->block_high = rec->block_high;
    }
  }
  if (rc == 0) {
    load_state ls = {0, media_only, false, -1, 0, -1, 0};
    if (!node_fits(tree, tree->root, tree->depth)) {
      rc = -EINVAL;
    } else {
      rc = lrbtree_walk_level(tree, (1u << (tree->depth + 1)) - 1, load_node, &ls);
      if (rc == 0) rc = ls.rc;
      // Nodes found loaded are not this load's to put back.
      if (rc != 0 && !ls.preloaded) undo_load(tree, &ls);
    }
  }
  if (rc != 0) {
    kvlx_print("<3>vlxerr Unable to attach: (%d)\n", rc);
    drop(tree, &tree->root_rec);
    drop(tree, &tree->root);
    tree->stats = nullptr;
    tree->depth = -1;
  }
  lrb_aid_fit(tree);
  return rc;
}

}  // namespace

int lrbtree_load(lrbtree *tree, uint64_t root_rec_block) { return load(tree, root_rec_block, false); }

int lrbtree_load_media(lrbtree *tree, uint64_t root_rec_block) { return load(tree, root_rec_block, true); }

int lrbtree_create(lrbtree *tree, uint64_t root_rec_block) {
  vlx_mblk_cache *cache = lrb_cache(tree);
  vlx_mblk *rb = nullptr, *root = nullptr, *leaf = nullptr;
  int rc = vlx_mblk_get(&rb, cache, root_rec_block, VLX_MBLK_CREATE);
  if (rc == 0) {
    auto *rec = static_cast<lrbtree_root_rec *>(vlx_mblk_data(rb));
    kvlx_memset(rec, 0, sizeof(*rec));
    rec->version = 2;
    rec->flags |= 0x0F;
    rec->depth = 1;
    rec->bits = tree->bits;
    rec->block_low = tree->block_low;
    rec->block_high = tree->block_high;
    rec->alloc_cursor = tree->block_low + 1;
    tree->stats = rec;
    root = lrbtree_alloc_index(tree, 1);
    leaf = root != nullptr ? lrbtree_alloc_leaf(tree) : nullptr;
    if (leaf == nullptr) {
      rc = -ENOMEM;
    } else {
      rec->root_block = vlx_mblk_number(root);
      const lrbtree_node_layout *xl = &tree->index_layout;
      lrbtree_record r = {0, vlx_mblk_number(leaf) * 2 + 1, 0};
      lrbtree_entry_encode(xl, lrbtree_node_make_room(xl, root, 0, 1), &r);
      vlx_mblk_mark_dirty(root);
      vlx_mblk_mark_dirty(leaf);
      vlx_mblk_mark_dirty(rb);
    }
    tree->stats = nullptr;
  }
  drop(tree, &leaf);
  drop(tree, &root);
  drop(tree, &rb);
  if (rc == 0) rc = lrbtree_load(tree, root_rec_block);
  if (rc != 0) {
    lrb_set_error(tree, rc, "src/kernel/vlx-lrbtree/tree", 361);
    return rc;
  }
  return 0;
}

int lrbtree_save(lrbtree *tree) {
  if (tree->stats == nullptr || tree->root == nullptr) return -EINVAL;
  int rc = 0;
  for (int level = 1; level <= tree->depth && rc == 0; ++level)
    rc = lrbtree_walk_level(tree, 1u << level, save_node, nullptr);
  if (rc != 0) {
    kvlx_print("<6>vlxinf %s failed to save metadata with error %d: %s\n", lrbtree_name(tree), rc,
               ivlx_strerror(rc));
    return rc;
  }
  tree->stats->depth = (uint32_t)tree->depth;
  tree->stats->version = 2;
  tree->stats->bits = tree->bits;
  vlx_mblk_mark_dirty(tree->root_rec);
  return 0;
}

uint64_t vlx_mdtree_sizing(uint64_t capacity, uint64_t lbalimit, int percent, uint64_t granule, uint64_t budget,
                           uint64_t *root_records, uint64_t *index_nodes, uint64_t *leaves) {
  bool wide = capacity > (1ull << 32) || lbalimit > (1ull << 32) - 1;
  uint64_t L = wide ? 370 : 453;
  uint64_t I = wide ? 291 : 340;
  uint64_t lt, it;
  if (percent == -1) {
    lt = (2 * L + 2) / 3;
    it = (2 * I + 2) / 3;
  } else {
    uint64_t p = percent < 1 ? 1 : (uint64_t)percent;
    lt = (p * L + 99) / 100;
    it = (p * I + 99) / 100;
  }
  if (it < 2) it = 2;
  if (granule == 0) granule = 1;
  uint64_t nl = (capacity / granule + lt - 1) / lt;
  uint64_t ni = 0;
  uint64_t n = nl;
  do {
    n = (n + it - 1) / it;
    ni += n;
  } while (n > 1);
  uint64_t total = nl + ni + 3;
  if (budget != 0 && total > budget) {
    uint64_t old = total;
    nl = (uint64_t)((unsigned __int128)budget * nl / old);
    ni = (uint64_t)((unsigned __int128)budget * ni / old);
    total = nl + ni + 3;
  }
  if (root_records != nullptr) *root_records = 3;
  if (index_nodes != nullptr) *index_nodes = ni;
  if (leaves != nullptr) *leaves = nl;
  return total;
}
