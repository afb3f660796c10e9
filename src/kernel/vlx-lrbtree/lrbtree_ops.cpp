// Range tree operations over whole trees: the cursor, key propagation,
// insertion with balancing over a window of neighbours, node removal,
// underflow handling and root shrinking, compaction and level walks.
#include <errno.h>

#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "vlx-lrbtree/lrbtree_internal.h"

namespace {

void put(lrbtree *tree, vlx_mblk *b) {
  // Accepting null lets callers drop cursor levels that hold no node.
  if (b != nullptr) vlx_mblk_put(lrb_cache(tree), b);
}

// Points level l's element at entry `pos` of its node and the element below
// at that child (reference moved along), with the child's ceiling.
void point(lrbtree *tree, lrbtree_cursor *c, int l, uint32_t pos) {
  const lrbtree_node_layout *lay = &tree->index_layout;
  vlx_mblk *node = c->lv[l].node;
  uint32_t cnt = lrbtree_node_count(node);
  c->lv[l].pos = (int32_t)pos;
  vlx_mblk *child = lrb_child(lay, lrb_entry(lay, node, pos));
  // The ceiling is the exclusive upper bound of the child's keys: the next entry's key, or the
  // node's own ceiling for the last entry. With keys 0, 100 and 200 under a ceiling of 500, entry
  // 1 gets 200 and entry 2 gets 500. A ceiling of 0 means no bound.
  uint64_t ceiling = pos + 1 < cnt ? lrb_key(lay, lrb_entry(lay, node, pos + 1)) : c->lv[l].ceiling;
  if (c->lv[l - 1].node != child) {
    vlx_mblk_ref(child);
    put(tree, c->lv[l - 1].node);
    c->lv[l - 1].node = child;
  }
  // The old position belonged to whatever node was there before, so it is cleared even when the
  // child is unchanged.
  c->lv[l - 1].pos = -1;
  c->lv[l - 1].ceiling = ceiling;
}

// Re-points levels from..stop+1 along first (dir > 0) or last entries; stops
// at an empty node.
void descend_edge(lrbtree *tree, lrbtree_cursor *c, int from, int stop, int dir) {
  for (int l = from; l > stop; --l) {
    uint32_t cnt = lrbtree_node_count(c->lv[l].node);
    // Nothing can be followed below an empty node, so the levels under it drop their references
    // instead of keeping nodes from the previous path.
    if (cnt == 0) {
      c->lv[l].pos = -1;
      for (int k = l - 1; k >= stop; --k) {
        put(tree, c->lv[k].node);
        c->lv[k].node = nullptr;
        c->lv[k].pos = -1;
      }
      return;
    }
    point(tree, c, l, dir > 0 ? 0 : cnt - 1);
  }
  // On the leaf level the cursor lands on the edge entry as well. An empty leaf gives 0 going
  // forward and -1 going backward.
  if (stop == 0 && c->lv[0].node != nullptr)
    c->lv[0].pos = dir > 0 ? 0 : (int32_t)lrbtree_node_count(c->lv[0].node) - 1;
}

// Moves the node of `level` one step (dir +1 next, -1 previous), re-pointing
// levels down to `stop`. -ENOENT leaves the cursor as it was.
int step(lrbtree *tree, lrbtree_cursor *c, int level, int dir, int stop) {
  // Climbs to the lowest ancestor that has another entry in the wanted direction, moves there and
  // comes down along the near edge. From the last leaf of a level 1 node in a tree of depth 2,
  // level 2 advances by one, and the new level 1 node is entered at its entry 0.
  int k = level + 1;
  for (; k <= c->depth; ++k) {
    int32_t pos = c->lv[k].pos;
    if (dir > 0 ? pos + 1 < (int32_t)lrbtree_node_count(c->lv[k].node) : pos > 0) break;
  }
  // Nothing has been changed up to here, which is what lets callers probe for a neighbour and stay
  // where they are if there is none.
  if (k > c->depth) return -ENOENT;
  point(tree, c, k, (uint32_t)(c->lv[k].pos + dir));
  descend_edge(tree, c, k - 1, stop, dir);
  if (stop == level && level > 0) c->lv[level].pos = -1;
  return 0;
}

bool is_first(const lrbtree_cursor *c, int level) {
  // A node is leftmost on its level when all the ancestors stand on entry 0. For the root the loop
  // does not run, so the root counts as both first and last.
  for (int k = level + 1; k <= c->depth; ++k)
    if (c->lv[k].pos != 0) return false;
  return true;
}

bool is_last(const lrbtree_cursor *c, int level) {
  for (int k = level + 1; k <= c->depth; ++k)
    if (c->lv[k].pos + 1 != (int32_t)lrbtree_node_count(c->lv[k].node)) return false;
  return true;
}

void stats_free(lrbtree *tree, int level) {
  // The counterpart of the counting in node allocation. The level is passed in because the block
  // may already have been released.
  if (tree->stats == nullptr) return;
  if (level == 0) {
    tree->stats->leaf_frees++;
    tree->stats->leaf_nodes--;
  } else {
    tree->stats->index_frees++;
    tree->stats->index_nodes--;
  }
}

}  // namespace

void lrb_free_node(lrbtree *tree, vlx_mblk *node, int refs) {
  // Leaves the node counters alone; callers adjust them.
  for (int i = 0; i < refs; ++i) put(tree, node);
  (void)vlx_mblk_release(lrb_cache(tree), node);
  lrb_aid_fit(tree);
}

void lrbtree_cursor_init(lrbtree *tree, lrbtree_cursor *c) {
  // Overwrites the node pointers without dropping references, so a cursor still in use must go
  // through lrbtree_cursor_release first. Of the flags, the ones in LRBTREE_CF_KEEP survive.
  c->flags &= LRBTREE_CF_KEEP;
  c->depth = tree->depth;
  for (auto &lv : c->lv) {
    lv.node = nullptr;
    lv.pos = -1;
    lv.ceiling = 0;
  }
  // The cursor takes its own reference on the root. Without a root every level stays null, which
  // lrbtree_cursor_descend reports as -ENOENT.
  if (tree->depth >= 0 && tree->depth < LRBTREE_LEVELS && tree->root != nullptr) {
    vlx_mblk_ref(tree->root);
    c->lv[tree->depth].node = tree->root;
    c->lv[tree->depth].pos = 0;
  }
}

int lrbtree_cursor_release(lrbtree *tree, lrbtree_cursor *c) {
  // Clearing the pointers makes a second release harmless. Depth, flags and ceilings are left as
  // they were.
  for (auto &lv : c->lv) {
    put(tree, lv.node);
    lv.node = nullptr;
    lv.pos = -1;
  }
  return 0;
}

int lrbtree_cursor_descend(lrbtree *tree, lrbtree_cursor *c, uint64_t sector) {
  // Walks from the root to the leaf whose key range covers the sector, holding a reference on each
  // level. On success the leaf position is still -1: finding the entry is left to
  // lrbtree_search_leaf. On failure all references have been dropped.
  lrbtree_cursor_init(tree, c);
  // A negative depth must not be used as an index, hence the fallback to level 0. A tree without
  // an index level counts as empty here.
  if (c->lv[c->depth < 0 ? 0 : c->depth].node == nullptr || c->depth < 1) {
    lrbtree_cursor_release(tree, c);
    return -ENOENT;
  }
  for (int l = c->depth; l >= 1; --l) {
    vlx_mblk *node = c->lv[l].node;
    // The index search returns 0 for an empty node too, so this test has to precede it, or a stale
    // entry would be followed as a child.
    if (lrbtree_node_count(node) == 0) {
      lrbtree_cursor_release(tree, c);
      return -ENOENT;
    }
    uint32_t pos = lrbtree_search_index(tree, node, sector);
    // The child's lines are on their way while its reference is taken.
    if (tree->aid != nullptr) {
      const lrbtree_node_layout *lay = &tree->index_layout;
      const uint8_t *p = lrb_entry(lay, node, pos);
      uint64_t khi = pos + 1 < lrbtree_node_count(node) ? lrb_key(lay, lrb_entry(lay, node, pos + 1)) : c->lv[l].ceiling;
      // Converts the entry's position to its ring slot: with 10 slots, first 8 and position 5 give
      // 13, which wraps to 3.
      uint32_t slot = lrbtree_node_header(node)->first + pos;
      if (slot >= lay->fanout) slot -= lay->fanout;
      lrb_aid_prefetch(tree, lrb_child(lay, p), l - 1, sector, lrb_key(lay, p), khi, l == 1 ? node : nullptr, slot);
    }
    point(tree, c, l, pos);
  }
  return 0;
}

// Re-points the path all the way down to the leaf, whatever the level. The window code calls step
// with its own level as the stop instead, leaving the levels below untouched.
int lrbtree_cursor_next(lrbtree *tree, lrbtree_cursor *c, int level) { return step(tree, c, level, 1, 0); }

int lrbtree_cursor_prev(lrbtree *tree, lrbtree_cursor *c, int level) { return step(tree, c, level, -1, 0); }

int lrbtree_propagate_key(lrbtree *tree, lrbtree_cursor *c, int level) {
  vlx_mblk *node = c->lv[level].node;
  // An empty node holds nothing to bound: its key stays as it is.
  if (node == nullptr || lrbtree_node_count(node) == 0) return 0;
  // Copies the node's first key into its parent entry, and further up for as long as that entry is
  // itself the first of its node. If a leaf's first key drops from 40 to 35 at position 0 of level
  // 1 and position 3 of level 2, both entries become 35 and the walk ends.
  uint64_t key = lrb_first_key(tree, node);
  const lrbtree_node_layout *lay = &tree->index_layout;
  for (int l = level + 1; l <= c->depth; ++l) {
    vlx_mblk *parent = c->lv[l].node;
    int32_t pos = c->lv[l].pos;
    // A level without a valid position gives no entry to update, so the walk ends there.
    if (parent == nullptr || pos < 0 || pos >= (int32_t)lrbtree_node_count(parent)) break;
    uint8_t *p = lrb_entry(lay, parent, (uint32_t)pos);
    if (lrb_key(lay, p) != key) {
      lrb_set_key(lay, p, key);
      vlx_mblk_mark_dirty(parent);
    }
    if (pos != 0) break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Balancing windows.

namespace {

typedef void (*move_fn)(const lrbtree_node_layout *lay, vlx_mblk *from, vlx_mblk *to, uint32_t n);

// Moves the last n entries of `from` (a left neighbour) to the front of `to`.
void move_left_to_front(const lrbtree_node_layout *lay, vlx_mblk *from, vlx_mblk *to, uint32_t n) {
  // The count is read before anything moves, because the source offset depends on it. The order is
  // fixed: room first, then the copy, then the delete. The entry counters go up by n and down by
  // n, so they balance. The target needs n free slots.
  uint32_t fc = lrbtree_node_count(from);
  lrbtree_node_make_room(lay, to, 0, n);
  lrbtree_node_move(lay, to, 0, from, fc - n, n);
  lrbtree_node_delete(lay, from, fc - n, n);
}

// Moves the first n entries of `from` (a right neighbour) to the end of `to`.
void move_right_to_end(const lrbtree_node_layout *lay, vlx_mblk *from, vlx_mblk *to, uint32_t n) {
  // The old count is the position where the new entries begin; lrbtree_node_make_room raises it,
  // so it is saved first.
  uint32_t tc = lrbtree_node_count(to);
  lrbtree_node_make_room(lay, to, tc, n);
  lrbtree_node_move(lay, to, tc, from, 0, n);
  lrbtree_node_delete(lay, from, 0, n);
}

// The table every window move goes through.
move_fn g_window_moves[2] = {move_left_to_front, move_right_to_end};

// Sets the wanted fill of the window's nodes: an even share for those that stay, with the
// remainder going to the leftmost ones, and 0 for the emptied ones. 100 entries over three nodes
// become 34, 33 and 33.
void spread_even(lrbtree_window *w, uint32_t total, const bool *emptied) {
  int keep = 0;
  for (int i = 0; i < w->nodes; ++i)
    if (emptied == nullptr || !emptied[i]) ++keep;
  int k = 0;
  for (int i = 0; i < w->nodes; ++i) {
    if (emptied != nullptr && emptied[i]) {
      w->des[i] = 0;
      continue;
    }
    w->des[i] = (uint16_t)(total / keep + ((uint32_t)k < total % keep ? 1 : 0));
    ++k;
  }
}

// Collects the window of the cursor's node at `level`; the cursor ends on
// the focus node again. Each window node holds a reference of the window.
void build_window(lrbtree *tree, lrbtree_cursor *c, int level, lrbtree_window *w) {
  w->cursor = c;
  w->kind = 0;
  w->level = level;
  w->layout = lrb_layout(tree, level);
  // Gathers up to three adjacent nodes: normally one on either side of the focus, the two to its
  // right if it is the first on its level, the two to its left if it is the last. The root has no
  // neighbours and gives a window of one.
  int back = 0;
  if (!is_first(c, level)) {
    // Determined before stepping, since the answer is about the focus node and the cursor is about
    // to leave it.
    bool last = is_last(c, level);
    if (step(tree, c, level, -1, level) == 0) {
      back = 1;
      if (last && !is_first(c, level) && step(tree, c, level, -1, level) == 0) back = 2;
    }
  }
  int m = 0;
  for (;;) {
    vlx_mblk *n = c->lv[level].node;
    vlx_mblk_ref(n);
    w->node[m] = n;
    w->cur[m] = (uint16_t)lrbtree_node_count(n);
    ++m;
    if (m == 3 || step(tree, c, level, 1, level) != 0) break;
  }
  w->nodes = m;
  // The focus is as many nodes from the left end as the cursor stepped back. The loop below
  // returns the cursor to it from the last node collected.
  w->focus = back < m ? back : m - 1;
  for (int i = m - 1; i > w->focus; --i) step(tree, c, level, -1, level);
}

void drop_window(lrbtree *tree, lrbtree_window *w) {
  // Drops the window's references alone; nodes still linked in the tree remain held by their
  // parent entries.
  for (int i = 0; i < w->nodes; ++i) put(tree, w->node[i]);
  w->nodes = 0;
}

// Writes the first keys of the window's nodes (the cursor on the focus node,
// which is window node `focus`) into their parents; the cursor ends on the
// focus node.
void write_keys(lrbtree *tree, lrbtree_cursor *c, lrbtree_window *w) {
  int level = w->level;
  c->flags |= LRBTREE_CF_PROPAGATING;
  // Key propagation works on the cursor's ancestor positions, so the cursor has to visit the
  // window's nodes one by one instead of going through the node array.
  int at = w->focus;
  while (at > 0 && step(tree, c, level, -1, level) == 0) --at;
  for (;;) {
    // An emptied node has no first key to write; its parent entry keeps the old key until the node
    // is removed.
    if (c->lv[level].node == w->node[at] && lrbtree_node_count(w->node[at]) > 0)
      lrbtree_propagate_key(tree, c, level);
    if (at + 1 >= w->nodes || step(tree, c, level, 1, level) != 0) break;
    ++at;
  }
  while (at > w->focus && step(tree, c, level, -1, level) == 0) --at;
  c->flags &= (uint8_t)~LRBTREE_CF_PROPAGATING;
}

}  // namespace

void lrbtree_window_move(lrbtree_window *w, const lrbtree_record *recs, uint32_t n, uint32_t slot) {
  // Brings the window's nodes to the fills in des and places up to two pending records, keeping
  // the entries in order across nodes. slot is a position in the focus node before any entry
  // moves.
  const lrbtree_node_layout *lay = w->layout;
  int m = w->nodes;
  // Where the pending records end up: node and position in it.
  int rnode[2] = {0, 0};
  uint32_t rpos[2] = {0, 0};
  uint32_t target[LRBTREE_WINDOW_NODES];
  uint32_t have[LRBTREE_WINDOW_NODES];
  for (int i = 0; i < m; ++i) {
    // des counts the pending records, while have counts what the nodes hold now. The targets are
    // reduced below by the records each node will receive, which keeps their slots free during the
    // moves.
    target[i] = w->des[i];
    have[i] = lrbtree_node_count(w->node[i]);
  }
  if (n > 0) {
    // Turns the slot into a position across the whole window, then finds the node and offset it
    // has under the new fills. With two nodes of 10, a record for slot 0 of the second and fills
    // of 11 and 10, the position is 10, so the record goes to the end of the first node and no
    // other entry moves.
    uint32_t g = slot;
    for (int i = 0; i < w->focus; ++i) g += w->cur[i];
    for (uint32_t r = 0; r < n; ++r) {
      uint32_t at = g + r, prefix = 0;
      int k = 0;
      while (k < m - 1 && at >= prefix + w->des[k]) prefix += w->des[k++];
      rnode[r] = k;
      rpos[r] = at - prefix;
      target[k]--;
    }
  }
  // Passes from the left: the first node that lacks entries and whose left
  // side has a surplus no larger than its shortfall takes that surplus from
  // its left neighbours (nearest first) and the rest from its right ones.
  for (int guard = 0; guard < 64; ++guard) {
    int found = -1;
    uint64_t bc = 0, bd = 0;
    for (int i = 0; i < m; ++i) {
      // bc and bd are the entries held and wanted to the left of node i. With 30, 10 and 20
      // entries and a target of 20 each, node 1 is chosen: it lacks 10 and the left side has 10
      // too many. A left side that is short itself must be served first.
      if (have[i] < target[i] && bc >= bd && bc - bd <= target[i] - have[i]) {
        found = i;
        break;
      }
      bc += have[i];
      bd += target[i];
    }
    if (found < 0) break;
    int i = found;
    uint32_t need = target[i] - have[i];
    uint32_t surplus = (uint32_t)(bc - bd);
    // A farther neighbour is touched once the nearer one has been drained, which preserves the key
    // order. The surplus is no larger than the need, so need cannot wrap.
    for (int k = i - 1; k >= 0 && surplus > 0; --k) {
      uint32_t x = have[k] < surplus ? have[k] : surplus;
      if (x == 0) continue;
      g_window_moves[0](lay, w->node[k], w->node[i], x);
      vlx_mblk_mark_dirty(w->node[k]);
      have[k] -= x;
      have[i] += x;
      surplus -= x;
      need -= x;
    }
    for (int k = i + 1; k < m && need > 0; ++k) {
      uint32_t x = have[k] < need ? have[k] : need;
      if (x == 0) continue;
      g_window_moves[1](lay, w->node[k], w->node[i], x);
      vlx_mblk_mark_dirty(w->node[k]);
      have[k] -= x;
      have[i] += x;
      need -= x;
    }
    vlx_mblk_mark_dirty(w->node[i]);
  }
  // Positions were computed for the final layout, with earlier records already in place, so the
  // records must go in ascending order.
  for (uint32_t r = 0; r < n; ++r) {
    uint8_t *p = lrbtree_node_make_room(lay, w->node[rnode[r]], rpos[r], 1);
    lrbtree_entry_encode(lay, p, &recs[r]);
    vlx_mblk_mark_dirty(w->node[rnode[r]]);
  }
  // Refreshes cur, which may have included the pending records, to what the nodes now hold.
  for (int i = 0; i < m; ++i) w->cur[i] = (uint16_t)lrbtree_node_count(w->node[i]);
}

int vlx_lrbtree_sizing_init(void) {
  // Slot 0 must hold the mover that takes from a left neighbour and slot 1 the one that takes from
  // a right neighbour: lrbtree_window_move and lrbtree_compact pick them by index.
  g_window_moves[0] = move_left_to_front;
  g_window_moves[1] = move_right_to_end;
  return 0;
}

// ---------------------------------------------------------------------------
// Insertion.

int lrbtree_insert_entries(lrbtree *tree, lrbtree_cursor *c, int level, uint32_t slot, uint32_t n,
                           const lrbtree_record *recs) {
  const lrbtree_node_layout *lay = lrb_layout(tree, level);
  vlx_mblk *node = c->lv[level].node;
  uint32_t cnt = lrbtree_node_count(node);
  // With enough free slots the records go straight in. The parent keys change just when the new
  // records become the node's first.
  if (lay->fanout - cnt >= n) {
    lrbtree_node_make_room(lay, node, slot, n);
    for (uint32_t r = 0; r < n; ++r) lrbtree_entry_encode(lay, lrb_entry(lay, node, slot + r), &recs[r]);
    vlx_mblk_mark_dirty(node);
    if (slot == 0) lrbtree_propagate_key(tree, c, level);
    return 0;
  }

  bool at_root = level == c->depth;
  lrbtree_window w;
  build_window(tree, c, level, &w);
  // The pending records are counted into the focus node, so total is what the window has to hold
  // after the insertion.
  w.cur[w.focus] = (uint16_t)(w.cur[w.focus] + n);
  uint32_t total = 0;
  for (int i = 0; i < w.nodes; ++i) total += w.cur[i];

  // With a fanout of 100, nodes of 100, 90 and 95 plus one record make 286 of 300, and are spread
  // as 96, 95 and 95 without a new node. At the root the window is a single full node, so the
  // split follows.
  if (total <= lay->fanout * (uint32_t)w.nodes) {
    spread_even(&w, total, nullptr);
    lrbtree_window_move(&w, recs, n, slot);
    write_keys(tree, c, &w);
    drop_window(tree, &w);
    return 0;
  }

  // Split: a new node right after the focus node.
  if (at_root && level >= LRBTREE_MAX_DEPTH) {
    drop_window(tree, &w);
    kvlx_print("<3>vlxerr %s: lrbtree cannot grow past depth %d\n", lrbtree_name(tree), LRBTREE_MAX_DEPTH);
    return lrb_set_error(tree, -ENOMEM, "src/kernel/vlx-lrbtree/ops", __LINE__);
  }
  c->flags |= LRBTREE_CF_SPLITTING;
  // All the nodes needed at this level are allocated before any entry moves, so a failure here
  // leaves this level's entries as they were.
  vlx_mblk *fresh = level == 0 ? lrbtree_alloc_leaf(tree) : lrbtree_alloc_index(tree, level);
  vlx_mblk *new_root = nullptr;
  if (fresh != nullptr && at_root) {
    new_root = lrbtree_alloc_index(tree, level + 1);
    if (new_root == nullptr) {
      // The new node is linked nowhere yet, so its one reference is the allocation's, and its
      // count is taken back as well.
      lrb_free_node(tree, fresh, 1);
      stats_free(tree, level);
      fresh = nullptr;
    }
  }
  if (fresh == nullptr) {
    drop_window(tree, &w);
    c->flags &= (uint8_t)~LRBTREE_CF_SPLITTING;
    return -ENOMEM;
  }
  // Shifts the right-hand nodes up by one, from the end, to make a place for the new node next to
  // the focus.
  for (int i = w.nodes; i > w.focus + 1; --i) {
    w.node[i] = w.node[i - 1];
    w.cur[i] = w.cur[i - 1];
  }
  w.node[w.focus + 1] = fresh;  // the allocation's reference stands for the window's
  w.cur[w.focus + 1] = 0;
  w.nodes++;
  // Three full nodes of 100 plus one record are now spread over four as 76, 75, 75 and 75.
  spread_even(&w, total, nullptr);
  lrbtree_window_move(&w, recs, n, slot);

  if (at_root) {
    // The old root and the new node under a new root one level up.
    const lrbtree_node_layout *xl = &tree->index_layout;
    vlx_mblk *old_root = c->lv[level].node;
    // The keys are read after the window move, because the first key of either half is known once
    // the entries are in place.
    lrbtree_record two[2] = {{lrb_first_key(tree, old_root), (uint64_t)(uintptr_t)old_root, 0},
                             {lrb_first_key(tree, fresh), (uint64_t)(uintptr_t)fresh, 0}};
    uint8_t *p = lrbtree_node_make_room(xl, new_root, 0, 2);
    lrbtree_entry_encode(xl, p, &two[0]);
    lrbtree_entry_encode(xl, lrb_entry(xl, new_root, 1), &two[1]);
    vlx_mblk_mark_dirty(new_root);
    // The tree's reference on the old root becomes its parent entry's; the
    // new node keeps the allocation's reference for its entry, the new root
    // the allocation's for the tree.
    vlx_mblk_ref(fresh);
    drop_window(tree, &w);
    tree->root = new_root;
    tree->depth = level + 1;
    if (tree->stats != nullptr) {
      tree->stats->depth = (uint32_t)tree->depth;
      tree->stats->root_block = vlx_mblk_number(new_root);
    }
    // A second reference, for the cursor, which now reaches one level higher.
    vlx_mblk_ref(new_root);
    c->depth = level + 1;
    c->lv[level + 1].node = new_root;
    // The cursor stays on the old root, now the left child, even if the record went into the new
    // node. Its ceiling therefore becomes the new node's first key.
    c->lv[level + 1].pos = 0;
    c->lv[level + 1].ceiling = 0;
    c->lv[level].ceiling = two[1].first;
    c->flags &= (uint8_t)~LRBTREE_CF_SPLITTING;
    return 0;
  }

  // The new node has no parent entry yet, so it must leave the window before write_keys steps the
  // cursor through the neighbours by way of their parents.
  lrbtree_record up = {lrb_first_key(tree, fresh), (uint64_t)(uintptr_t)fresh, 0};
  // Out of the window's bookkeeping; its reference goes to the parent entry.
  for (int i = w.focus + 1; i + 1 < w.nodes; ++i) {
    w.node[i] = w.node[i + 1];
    w.cur[i] = w.cur[i + 1];
  }
  w.nodes--;
  write_keys(tree, c, &w);
  drop_window(tree, &w);
  c->flags &= (uint8_t)~LRBTREE_CF_SPLITTING;
  // Links the new node directly after the focus node's entry. The parent may be full in turn, in
  // which case the same rebalancing or split repeats there, up to a new root.
  return lrbtree_insert_entries(tree, c, level + 1, (uint32_t)c->lv[level + 1].pos + 1, 1, &up);
}

// ---------------------------------------------------------------------------
// Removal.

int lrb_remove_node(lrbtree *tree, lrbtree_cursor *c, int level) {
  const lrbtree_node_layout *xl = &tree->index_layout;
  // Unlinks and frees the cursor's node, and any ancestor that becomes empty through it, then
  // leaves the cursor on a neighbour. lrb_underflow and lrbtree_cursor_advance check that the node
  // is empty first: entries still in it would not be taken off the entry counters.
  int l = level;
  for (;;) {
    if (l >= c->depth) return 0;  // the root stays
    vlx_mblk *node = c->lv[l].node;
    vlx_mblk *parent = c->lv[l + 1].node;
    uint32_t pos = (uint32_t)c->lv[l + 1].pos;
    lrbtree_node_delete(xl, parent, pos, 1);
    vlx_mblk_mark_dirty(parent);
    // The cursor lets go of the pointer here because lrb_free_node drops the cursor's reference
    // along with the parent entry's.
    c->lv[l].node = nullptr;
    c->lv[l].pos = -1;
    lrb_free_node(tree, node, 2);  // the cursor's and the parent entry's
    stats_free(tree, l);
    uint32_t pc = lrbtree_node_count(parent);
    if (pc > 0) {
      // The right neighbour has slid into the removed entry's position, so pointing there moves
      // the cursor forward. If it became entry 0, the parent's own first key changed and has to be
      // passed up.
      if (pos < pc) {
        point(tree, c, l + 1, pos);
        if (pos == 0) lrbtree_propagate_key(tree, c, l + 1);
      } else {
        // The removed entry was the last one, so the next node lies under another parent. If there
        // is none, the cursor remains on the previous node.
        point(tree, c, l + 1, pc - 1);
        step(tree, c, l, 1, l);
      }
      break;
    }
    // The root has lost its last entry. It stays as an empty node, and the cursor's levels below
    // it stay null.
    if (l + 1 == c->depth) {
      c->lv[l + 1].pos = -1;
      return 0;
    }
    ++l;
  }
  // The levels cleared on the way up are filled again along the first entries, down to the level
  // the caller works on.
  descend_edge(tree, c, l, level, 1);
  if (level > 0) c->lv[level].pos = -1;
  return 0;
}

namespace {

void shrink_root(lrbtree *tree, lrbtree_cursor *c) {
  const lrbtree_node_layout *xl = &tree->index_layout;
  // Replaces a root that has a single child by that child, repeatedly if need be. Depth 1 is the
  // floor: an index root above a single leaf stays, since lrbtree_cursor_descend refuses a depth
  // below 1.
  while (tree->depth >= 2 && lrbtree_node_count(tree->root) == 1) {
    vlx_mblk *old = tree->root;
    int d = tree->depth;
    vlx_mblk *child = lrb_child(xl, lrb_entry(xl, old, 0));
    // Removing the entry keeps the index entry counter right; the child pointer has been read
    // before.
    lrbtree_node_delete(xl, old, 0, 1);
    // The child's entry reference becomes the tree's.
    tree->root = child;
    tree->depth = d - 1;
    if (tree->stats != nullptr) {
      tree->stats->depth = (uint32_t)tree->depth;
      tree->stats->root_block = vlx_mblk_number(child);
    }
    // Counts the holders to release: the tree, and the cursor if it stands on this root. The
    // cursor's next level then becomes its top, with no upper bound.
    int refs = 1;  // the tree's
    if (c != nullptr && c->depth == d && c->lv[d].node == old) {
      c->lv[d].node = nullptr;
      c->lv[d].pos = -1;
      c->depth = d - 1;
      c->lv[d - 1].ceiling = 0;
      ++refs;
    }
    lrb_free_node(tree, old, refs);
    stats_free(tree, d);
  }
}

}  // namespace

int lrb_underflow(lrbtree *tree, lrbtree_cursor *c, int level) {
  // Rebalances level by level upwards, because removing a node takes an entry from its parent,
  // which may then be too empty itself.
  for (int l = level; l < c->depth; ++l) {
    if (c->lv[l].node == nullptr) break;
    lrbtree_window w;
    build_window(tree, c, l, &w);
    // A node without neighbours has nothing to share with, so the upward pass ends and just the
    // root check remains.
    if (w.nodes == 1) {
      drop_window(tree, &w);
      break;
    }
    const uint32_t F = w.layout->fanout;
    const uint32_t m = (uint32_t)w.nodes;
    uint32_t total = 0;
    bool low = false;
    for (int i = 0; i < w.nodes; ++i) {
      total += w.cur[i];
      // The threshold depends on the window: with a fanout of 90 it is 60 for three nodes and 45
      // for two. A window with no node below it is left alone.
      if (w.cur[i] < F * (m - 1) / m) low = true;
    }
    if (!low) {
      drop_window(tree, &w);
      continue;
    }
    uint32_t free_slots = F * m - total;
    // Less than one node's worth of free slots means no node can be saved. With a fanout of 90,
    // fills of 59, 80 and 80 leave 51 free and are levelled to 73 each.
    if (free_slots < F) {
      spread_even(&w, total, nullptr);
      lrbtree_window_move(&w, nullptr, 0, 0);
      write_keys(tree, c, &w);
      drop_window(tree, &w);
      continue;
    }
    bool emptied[LRBTREE_WINDOW_NODES] = {false, false, false, false};
    int f = w.focus;
    // At least one node can go. With a fanout of 90, fills of 50, 60 and 60 leave 100 slots free,
    // so two nodes of 85 remain. The right neighbour is emptied first, and the focus too if two
    // nodes' worth is free; a focus at the right end is emptied itself.
    if (f != w.nodes - 1) {
      emptied[f + 1] = true;
      if (free_slots >= 2 * F) emptied[f] = true;
    } else {
      emptied[f] = true;
    }
    int keep = 0;
    for (int i = 0; i < w.nodes; ++i)
      if (!emptied[i]) ++keep;
    if (keep == 0) emptied[0] = false;  // a level never loses every node
    spread_even(&w, total, emptied);
    lrbtree_window_move(&w, nullptr, 0, 0);
    write_keys(tree, c, &w);
    // Remove the emptied nodes, left to right, from the focus on.
    vlx_mblk *targets[2];
    int nt = 0;
    // The pointers are copied out before the window is dropped. The nodes stay alive through their
    // parent entries until lrb_remove_node takes them out.
    for (int i = f; i < w.nodes && nt < 2; ++i)
      if (emptied[i]) targets[nt++] = w.node[i];
    drop_window(tree, &w);
    for (int t = 0; t < nt; ++t) {
      // Removing a node already moves the cursor to its right neighbour, so a step is needed just
      // when the cursor is not on the target yet. If the target is not reached or not empty, the
      // removal stops.
      if (c->lv[l].node != targets[t] && step(tree, c, l, 1, l) != 0) break;
      if (c->lv[l].node != targets[t] || lrbtree_node_count(targets[t]) != 0) break;
      lrb_remove_node(tree, c, l);
    }
  }
  shrink_root(tree, c);
  return 0;
}

int lrbtree_cursor_advance(lrbtree *tree, lrbtree_cursor *c) {
  vlx_mblk *leaf = c->lv[0].node;
  int rc = 0;
  // Removing an emptied leaf puts the cursor on the next one, which is the advance itself. The
  // last leaf is excluded because its removal would put the cursor back on a leaf already passed;
  // it takes the other branch, which ends with -ENOENT.
  if ((c->flags & LRBTREE_CF_REMOVED) != 0 && lrbtree_node_count(leaf) == 0 && !is_last(c, 0)) {
    lrb_remove_node(tree, c, 0);
  } else {
    // The key has to be passed up before the move, while the cursor's ancestor positions still
    // describe this leaf.
    if ((c->flags & LRBTREE_CF_FIRST_CHANGED) != 0) lrbtree_propagate_key(tree, c, 0);
    rc = lrbtree_cursor_next(tree, c, 0);
  }
  c->flags &= (uint8_t)~(LRBTREE_CF_FIRST_CHANGED | LRBTREE_CF_REMOVED | LRBTREE_CF_UNDERFLOW);
  return rc;
}

// ---------------------------------------------------------------------------
// Level walks.

int lrbtree_walk_level(lrbtree *tree, uint32_t level_mask, lrbtree_walk_fn fn, void *arg) {
  if (tree->root == nullptr || tree->depth < 0) return 0;
  for (int level = tree->depth; level >= 0; --level) {
    // Bit n of the mask selects level n, and higher levels come first: a mask of 5 visits level 2,
    // then level 0.
    if ((level_mask & (1u << level)) == 0) continue;
    lrbtree_cursor c = {};
    lrbtree_cursor_init(tree, &c);
    descend_edge(tree, &c, c.depth, level, 1);
    int rc = 0;
    while (c.lv[level].node != nullptr) {
      rc = fn(tree, c.lv[level].node, level, arg);
      // A non-zero result from the callback ends the whole walk and is returned. Running out of
      // neighbours just ends the level, so that code is not put into rc.
      if (rc != 0 || step(tree, &c, level, 1, level) != 0) break;
    }
    lrbtree_cursor_release(tree, &c);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Compaction.

namespace {

// A growing array of node pointers. It takes no references of its own.
struct node_list {
  vlx_mblk **v;
  uint64_t n;
  uint64_t cap;
};

bool list_push(node_list *l, vlx_mblk *b) {
  if (l->n == l->cap) {
    // Capacity goes 256, 512, 1024 and so on. If the larger array cannot be had, the old one is
    // untouched and can still be freed.
    uint64_t cap = l->cap == 0 ? 256 : l->cap * 2;
    auto *v = static_cast<vlx_mblk **>(kvlx_vmalloc(cap * sizeof(vlx_mblk *)));
    if (v == nullptr) return false;
    if (l->n != 0) kvlx_memcpy(v, l->v, l->n * sizeof(vlx_mblk *));
    if (l->v != nullptr) kvlx_vfree(l->v, l->cap * sizeof(vlx_mblk *));
    l->v = v;
    l->cap = cap;
  }
  l->v[l->n++] = b;
  return true;
}

void list_free(node_list *l) {
  // The size passed must match the allocation, so cap has to stay exact. The list is reset
  // afterwards, which makes freeing it again harmless on the error paths.
  if (l->v != nullptr) kvlx_vfree(l->v, l->cap * sizeof(vlx_mblk *));
  *l = node_list{};
}

// One list per level, each filled from left to right by the level walk.
struct gather {
  node_list levels[LRBTREE_LEVELS];
  bool failed;
};

int gather_fn(lrbtree *tree, vlx_mblk *node, int level, void *arg) {
  (void)tree;
  auto *g = static_cast<gather *>(arg);
  // The error stops the walk and comes back as its result.
  if (!list_push(&g->levels[level], node)) {
    g->failed = true;
    return -ENOMEM;
  }
  return 0;
}

uint64_t div_up(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

int lrbtree_compact(lrbtree *tree, int percent) {
  // A tree without index levels has nothing to compact and counts as success, even for a
  // percentage out of range.
  if (tree->depth < 1 || tree->root == nullptr) return 0;
  if (percent < 1 || percent > 100) return -EINVAL;
  const lrbtree_node_layout *ll = &tree->leaf_layout;
  const lrbtree_node_layout *xl = &tree->index_layout;
  uint32_t lt = (uint32_t)percent * ll->fanout / 100;
  uint32_t it = (uint32_t)percent * xl->fanout / 100;
  if (lt < 1) lt = 1;
  // Two entries are the least that makes a level shorter than the one below; with one, the loops
  // that build up to a single top node would not end.
  if (it < 2) it = 2;

  lrbtree_cursor probe_c = {};
  // Checks that the leftmost leaf can be reached, which fails when an index node on the way is
  // empty. The cursor itself is not needed further.
  int rc = lrbtree_cursor_descend(tree, &probe_c, 0);
  lrbtree_cursor_release(tree, &probe_c);
  if (rc != 0) {
    kvlx_print("<3>vlxerr %s: failed to get first leaf\n", lrbtree_name(tree));
    return rc;
  }
  gather g = {};
  // Selects all levels: depth 2 gives (1 << 3) - 1 = 7. The walk's cursors are released
  // afterwards, so the tree's own references keep the gathered nodes alive.
  rc = lrbtree_walk_level(tree, (1u << (tree->depth + 1)) - 1, gather_fn, &g);
  if (rc != 0) {
    for (auto &l : g.levels) list_free(&l);
    return rc;
  }
  // How many leaves the refill leaves, and whether the index levels above
  // them fit the cursor's depth: refused before any node changes.
  node_list *leaves = &g.levels[0];
  uint64_t kept = 0;
  {
    // A dry run of the refill below on the counts alone. Both loops must take the same decisions,
    // or the depth check would judge a different number of leaves.
    uint64_t cur = 0;
    bool open = false;
    for (uint64_t i = 0; i < leaves->n; ++i) {
      uint64_t f = lrbtree_node_count(leaves->v[i]);
      if (!open) {
        cur = f;
        open = true;
        continue;
      }
      while (f > 0 && cur < lt) {
        // Moving the smaller side is cheaper: with a target of 70, a leaf of 10 before one of 50
        // moves its 10 entries. With 40 before 50, 30 entries top up the first and 20 remain in
        // the second.
        if (cur < f && cur + f <= lt) {
          cur += f;  // the filled leaf's entries go to the front of the next
          f = 0;
          break;
        }
        uint64_t x = lt - cur < f ? lt - cur : f;
        cur += x;
        f -= x;
      }
      if (f > 0) {
        ++kept;
        cur = f;
      }
    }
    if (open) ++kept;
  }
  if (kept == 0) kept = 1;
  int levels = 0;
  // Counts the index levels needed: 1000 leaves at 10 entries per index node give 100, 10 and 1,
  // so three levels.
  for (uint64_t n = kept;;) {
    n = div_up(n, it);
    ++levels;
    if (n <= 1) break;
  }
  if (levels > LRBTREE_MAX_DEPTH) {
    for (auto &l : g.levels) list_free(&l);
    return -EINVAL;
  }
  kvlx_print("<6>vlxinf %s: Compacting tree to %d%% full blocks (%d leaf and %d index entries per block)\n",
             lrbtree_name(tree), percent, (int)lt, (int)it);

  // Every gathered node holds one structural reference (its parent entry's,
  // or the tree's for the root); the refill hands each kept node one again.
  uint64_t out = 0;
  for (uint64_t i = 0; i < leaves->n; ++i) {
    vlx_mblk *f = leaves->v[i];
    // The first leaf opens the output and has no predecessor to fill.
    if (out == 0 && i == 0) {
      leaves->v[out++] = f;
      continue;
    }
    vlx_mblk *cur = leaves->v[out - 1];
    // Stops when the output leaf has reached the target or the next leaf is used up. A leaf that
    // already holds more than the target is not cut down.
    while (lrbtree_node_count(f) > 0 && lrbtree_node_count(cur) < lt) {
      uint32_t cc = lrbtree_node_count(cur), fc = lrbtree_node_count(f);
      if (cc < fc && cc + fc <= lt) {
        // The later leaf takes over the output place, and the drained one is freed. f is cleared
        // because it has been stored already.
        g_window_moves[0](ll, cur, f, cc);
        vlx_mblk_mark_dirty(f);
        lrb_free_node(tree, cur, 1);
        if (tree->stats != nullptr) tree->stats->leaf_nodes--;
        leaves->v[out - 1] = f;
        cur = f;
        f = nullptr;
        break;
      }
      uint32_t x = lt - cc < fc ? lt - cc : fc;
      // Tops up the output leaf from the front of the next one, which preserves the order.
      g_window_moves[1](ll, f, cur, x);
      vlx_mblk_mark_dirty(cur);
    }
    if (f == nullptr) continue;
    if (lrbtree_node_count(f) == 0) {
      lrb_free_node(tree, f, 1);
      if (tree->stats != nullptr) tree->stats->leaf_nodes--;
      continue;
    }
    vlx_mblk_mark_dirty(f);
    // The list is compacted in place; out does not run ahead of i, so no unread leaf is
    // overwritten.
    leaves->v[out++] = f;
  }
  leaves->n = out;

  // Index levels, refilled bottom-up from the level below, reusing the old
  // index nodes of each level in their order.
  node_list below = *leaves;
  *leaves = node_list{};
  // Index nodes are rewritten directly, past lrbtree_node_make_room and its counting, so the
  // entries are totalled here and stored in the stats at the end.
  uint64_t index_entries = 0;
  int level = 1;
  vlx_mblk *top = nullptr;
  rc = 0;
  for (;; ++level) {
    node_list *old = level < LRBTREE_LEVELS ? &g.levels[level] : nullptr;
    node_list made = {};
    uint64_t used = 0;
    for (uint64_t i = 0; i < below.n && rc == 0; i += it) {
      vlx_mblk *node = nullptr;
      // A reused node keeps its one structural reference, which now stands for its new parent
      // entry. A new node is allocated when the old ones of this level have run out.
      if (old != nullptr && used < old->n) {
        node = old->v[used++];
      } else if (level > LRBTREE_MAX_DEPTH) {
        kvlx_print("<3>vlxerr %s() called with invalid level: %d.\n", "lrbtree_cursor_borrow", level);
        rc = -EINVAL;
        break;
      } else {
        node = lrbtree_alloc_index(tree, level);
        if (node == nullptr) {
          rc = -ENOMEM;
          break;
        }
      }
      lrbtree_node_hdr *h = lrbtree_node_header(node);
      uint64_t k = below.n - i < it ? below.n - i : it;
      // With the first slot at 0, position and ring slot are the same, so entries can be written
      // with lrb_slot directly.
      h->first = 0;
      h->count = (uint16_t)k;
      h->level = (uint8_t)((h->level & 0xF0) | level);
      for (uint64_t j = 0; j < k; ++j) {
        lrbtree_record r = {lrb_first_key(tree, below.v[i + j]), (uint64_t)(uintptr_t)below.v[i + j], 0};
        // The leftmost entry of each level gets key 0, so its range starts at the lowest sector
        // whatever the first leaf holds.
        if (i + j == 0) r.first = 0;
        lrbtree_entry_encode(xl, lrb_slot(xl, node, (uint32_t)j), &r);
      }
      vlx_mblk_mark_dirty(node);
      index_entries += k;
      if (!list_push(&made, node)) rc = -ENOMEM;
    }
    if (old != nullptr) {
      // Old nodes of this level that the denser layout no longer needs.
      for (; used < old->n; ++used) {
        lrb_free_node(tree, old->v[used], 1);
        if (tree->stats != nullptr) tree->stats->index_nodes--;
      }
      list_free(old);
    }
    list_free(&below);
    below = made;
    // A level of a single node is the new root.
    if (rc != 0 || below.n <= 1) break;
  }
  if (rc != 0) {
    list_free(&below);
    for (auto &l : g.levels) list_free(&l);
    return rc;
  }
  // Read before the list that holds it is freed.
  top = below.v[0];
  list_free(&below);
  // Index levels above the new top are gone entirely.
  for (int l = level + 1; l < LRBTREE_LEVELS; ++l) {
    for (uint64_t i = 0; i < g.levels[l].n; ++i) {
      lrb_free_node(tree, g.levels[l].v[i], 1);
      if (tree->stats != nullptr) tree->stats->index_nodes--;
    }
    list_free(&g.levels[l]);
  }
  tree->root = top;  // its structural reference becomes the tree's
  tree->depth = level;
  if (tree->stats != nullptr) {
    tree->stats->depth = (uint32_t)level;
    tree->stats->root_block = vlx_mblk_number(top);
    tree->stats->index_entries = index_entries;
  }
  lrb_aid_fit(tree);
  return 0;
}
