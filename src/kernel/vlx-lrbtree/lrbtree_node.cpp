// Range tree context, node layout, node edits and the search inside a node.
#include <errno.h>

#include "platform/kvlx_info.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "vlx-lrbtree/lrbtree_internal.h"

namespace {

// Sizes a node format from its entry size. The fanout is what fits behind the header, rounded
// down, and the minimum fill is two thirds of it rounded up: a fanout of 100 gives (200 + 2) / 3 =
// 67. The back pointer to the tree is how node edits reach the entry counters.
void layout_init(lrbtree_node_layout *lay, lrbtree *tree, uint32_t entry_size) {
  lay->entry_size = entry_size;
  lay->header_size = LRBTREE_NODE_HEADER;
  lay->fanout = (VLX_MBLK_SIZE - LRBTREE_NODE_HEADER) / entry_size;
  lay->min_fill = (2 * lay->fanout + 2) / 3;
  lay->tree = tree;
}

// Adjusts the entry counter that matches the node's level, so the level in the header must be set
// before any edit. A negative n works through unsigned wraparound: adding (uint64_t)-3 subtracts
// 3. Trees without a stats record count nothing.
void count_entries(const lrbtree_node_layout *lay, vlx_mblk *node, int64_t n) {
  lrbtree_root_rec *st = lay->tree != nullptr ? lay->tree->stats : nullptr;
  if (st == nullptr) return;
  if (lrbtree_node_level(node) == 0)
    st->leaf_entries += (uint64_t)n;
  else
    st->index_entries += (uint64_t)n;
}

}  // namespace

const char *lrbtree_name(const lrbtree *tree) {
  return tree != nullptr && tree->host != nullptr && tree->host->name != nullptr ? tree->host->name : "vxc??";
}

// Hands err back so that a caller can log, mark the tree and return in one statement.
// lrbtree_append_leaf refuses to work while the error is set.
int lrb_set_error(lrbtree *tree, int err, const char *file, int line) {
  kvlx_print("<3>vlxerr %s: setting lrbtree to error state (@ %s:%d)\n", lrbtree_name(tree), file, line);
  tree->error = err;
  return err;
}

int lrbtree_context_create(lrbtree **slot, const lrbtree_host *host, uint32_t bits, uint64_t block_low,
                           uint64_t block_high) {
  *slot = nullptr;
  // The caller's slot is null until the context is complete, so a failed allocation leaves no
  // half-built tree behind.
  auto *t = static_cast<lrbtree *>(kvlx_malloc(sizeof(lrbtree)));
  if (t == nullptr) return -ENOMEM;
  kvlx_memset(t, 0, sizeof(*t));
  // Depth -1 means no root yet; lrbtree_cursor_init then leaves the cursor empty.
  t->depth = -1;
  t->bits = bits;
  t->block_low = block_low;
  t->block_high = block_high;
  // The host is kept by pointer, so it has to outlive the tree.
  t->host = host;
  // Keys wider than 32 bits take six bytes instead of four. Leaf entries are key, length byte and
  // four address bytes (11 or 9 in total); index entries are key and an eight-byte child reference
  // (14 or 12). The entry size is also what the encode, decode and key helpers switch on.
  if (bits > 32) {
    t->leaf_kind = LRBTREE_KIND_LEAF48;
    t->index_kind = LRBTREE_KIND_INDEX48;
    layout_init(&t->leaf_layout, t, 11);
    layout_init(&t->index_layout, t, 14);
  } else {
    t->leaf_kind = LRBTREE_KIND_LEAF32;
    t->index_kind = LRBTREE_KIND_INDEX32;
    layout_init(&t->leaf_layout, t, 9);
    layout_init(&t->index_layout, t, 12);
  }
  t->base = 0;
  t->aid_min_nodes = LRBTREE_AID_MIN_NODES;
  *slot = t;
  return 0;
}

void lrbtree_context_free(lrbtree *tree) {
  if (tree == nullptr) return;
  // Drops the tree's own references on the root record and the root. The nodes below the root are
  // not visited.
  vlx_mblk_cache *cache = tree->host != nullptr ? tree->host->cache : nullptr;
  if (tree->root_rec != nullptr) vlx_mblk_put(cache, tree->root_rec);
  if (tree->root != nullptr) vlx_mblk_put(cache, tree->root);
  lrb_aid_free(tree);
  kvlx_free(tree, sizeof(*tree));
}

int lrbtree_alloc_block(lrbtree *tree, vlx_mblk **out) {
  // Without a stats record there is nowhere to keep the allocation cursor, so each call starts
  // over from the low end. The number block_low itself lies outside the range passed on.
  uint64_t scratch = tree->block_low + 1;
  uint64_t *cursor = tree->stats != nullptr ? &tree->stats->alloc_cursor : &scratch;
  return vlx_mblk_alloc_number(out, lrb_cache(tree), tree->block_low + 1, tree->block_high, cursor);
}

void lrbtree_node_init(const lrbtree_node_layout *lay, vlx_mblk *node, uint32_t kind, int level) {
  lrbtree_node_hdr *h = lrbtree_node_header(node);
  h->reserved = 0;
  h->kind = (uint8_t)kind;
  // The level occupies the low four bits; the upper four bits of the byte are preserved. The block
  // field below likewise keeps its top byte and takes 56 bits of the block number.
  h->level = (uint8_t)((h->level & 0xF0) | (level & 0x0F));
  h->count = 0;
  // An empty node starts in the middle of the ring. lrbtree_node_make_room picks the position
  // again when it fills an empty node.
  h->first = (uint16_t)(lay->fanout / 2);
  h->block = (h->block & 0xFF00000000000000ull) | (vlx_mblk_number(node) & 0x00FFFFFFFFFFFFFFull);
}

namespace {

vlx_mblk *alloc_node(lrbtree *tree, int level) {
  vlx_mblk *b = nullptr;
  int rc = lrbtree_alloc_block(tree, &b);
  if (rc != 0) {
    kvlx_print(level == 0 ? "<3>vlxerr %s: failed to allocate leaf node: %d\n"
                          : "<3>vlxerr %s: failed to allocate index node: %d\n",
               lrbtree_name(tree), rc);
    // Whatever code the allocator returned, the tree's error becomes -ENOMEM, and callers see just
    // a null pointer.
    lrb_set_error(tree, -ENOMEM, "src/kernel/vlx-lrbtree/alloc", level == 0 ? 64 : 99);
    return nullptr;
  }
  if (level == 0)
    lrbtree_node_init(&tree->leaf_layout, b, tree->leaf_kind, 0);
  else
    lrbtree_node_init(&tree->index_layout, b, tree->index_kind, level);
  vlx_mblk_mark_dirty(b);
  // Node counters go up here, but lrb_free_node does not bring them down: whoever frees a node has
  // to adjust them separately.
  if (tree->stats != nullptr) {
    if (level == 0) {
      tree->stats->leaf_allocs++;
      tree->stats->leaf_nodes++;
    } else {
      tree->stats->index_allocs++;
      tree->stats->index_nodes++;
    }
  }
  lrb_aid_fit(tree);
  return b;
}

}  // namespace

vlx_mblk *lrbtree_alloc_leaf(lrbtree *tree) { return alloc_node(tree, 0); }
vlx_mblk *lrbtree_alloc_index(lrbtree *tree, int level) { return alloc_node(tree, level); }

uint8_t *lrbtree_node_entry(const lrbtree_node_layout *layout, vlx_mblk *node, uint32_t i) {
  return lrb_entry(layout, node, i);
}

void lrbtree_entry_encode(const lrbtree_node_layout *lay, uint8_t *p, const lrbtree_record *rec) {
  // Packs the length and the two top address bits into one byte. Lengths 1 to 64 are stored minus
  // one. Length 8 at address 0x200000010 gives 7 | 2 << 6 = 0x87, with 0x10 in the low address
  // word. Index entries ignore this byte.
  uint8_t lenbyte = (uint8_t)(((rec->len - 1) & 0x3F) | ((rec->addr >> 32) & 3) << 6);
  switch (lay->entry_size) {
    case 9:
      lrb_st32(p, (uint32_t)rec->first);
      p[4] = lenbyte;
      lrb_st32(p + 5, (uint32_t)rec->addr);
      break;
    case 11:
      lrb_st32(p, (uint32_t)rec->first);
      lrb_st16(p + 4, (uint16_t)(rec->first >> 32));
      p[6] = lenbyte;
      lrb_st32(p + 7, (uint32_t)rec->addr);
      break;
    case 12:
      lrb_st32(p, (uint32_t)rec->first);
      lrb_st64(p + 4, rec->addr);
      break;
    default:
      lrb_st64(p, rec->addr);
      lrb_st32(p + 8, (uint32_t)rec->first);
      lrb_st16(p + 12, (uint16_t)(rec->first >> 32));
      break;
  }
}

// Reverses lrbtree_entry_encode: a packed byte of 0x87 yields length 8 and address bits 2 << 32.
// Index entries carry no length, so it reads as 0.
void lrbtree_entry_decode(const lrbtree_node_layout *lay, const uint8_t *p, lrbtree_record *rec) {
  switch (lay->entry_size) {
    case 9:
      rec->first = lrb_ld32(p);
      rec->len = (uint16_t)((p[4] & 0x3F) + 1);
      rec->addr = lrb_ld32(p + 5) | (uint64_t)(p[4] >> 6) << 32;
      break;
    case 11:
      rec->first = lrb_ld32(p) | (uint64_t)lrb_ld16(p + 4) << 32;
      rec->len = (uint16_t)((p[6] & 0x3F) + 1);
      rec->addr = lrb_ld32(p + 7) | (uint64_t)(p[6] >> 6) << 32;
      break;
    case 12:
      rec->first = lrb_ld32(p);
      rec->addr = lrb_ld64(p + 4);
      rec->len = 0;
      break;
    default:
      rec->addr = lrb_ld64(p);
      rec->first = lrb_ld32(p + 8) | (uint64_t)lrb_ld16(p + 12) << 32;
      rec->len = 0;
      break;
  }
}

void lrbtree_node_move(const lrbtree_node_layout *lay, vlx_mblk *dst, uint32_t dpos, vlx_mblk *src, uint32_t spos,
                       uint32_t n) {
  // Copies entries between ring positions without touching either node's count or first slot;
  // callers open the room before and delete the source afterwards.
  if (n == 0) return;
  const uint32_t F = lay->fanout;
  const uint32_t es = lay->entry_size;
  struct piece {
    uint32_t ds, ss, k;
  } pieces[4];
  int np = 0;
  uint32_t dslot = (lrbtree_node_header(dst)->first + dpos) % F;
  uint32_t sslot = (lrbtree_node_header(src)->first + spos) % F;
  // Cuts the run wherever the source or the destination wraps. With n at most the fanout each side
  // wraps at most once, so three pieces are enough.
  while (n > 0) {
    uint32_t k = n;
    if (F - dslot < k) k = F - dslot;
    if (F - sslot < k) k = F - sslot;
    pieces[np++] = {dslot, sslot, k};
    n -= k;
    dslot = (dslot + k) % F;
    sslot = (sslot + k) % F;
  }
  // Moving up inside one node must start with the last piece. With 10 slots, moving four entries
  // from slot 5 to slot 8 gives pieces 5-6 to 8-9 and 7-8 to 0-1; done in that order, slot 8 would
  // be overwritten before it is read.
  bool backwards = dst == src && dpos > spos;
  for (int i = 0; i < np; ++i) {
    const piece &pc = pieces[backwards ? np - 1 - i : i];
    __builtin_memmove(lrb_slot(lay, dst, pc.ds), lrb_slot(lay, src, pc.ss), (size_t)pc.k * es);
  }
}

uint8_t *lrbtree_node_make_room(const lrbtree_node_layout *lay, vlx_mblk *node, uint32_t slot, uint32_t n) {
  // Opens a gap of n entries at position slot, moving the shorter side. The caller must have
  // checked that count + n fits the fanout. The gap holds stale bytes until encoded and may wrap,
  // so entries after the first must be located with lrb_entry, not by advancing the returned
  // pointer.
  lrbtree_node_hdr *h = lrbtree_node_header(node);
  const uint32_t F = lay->fanout;
  uint32_t c = h->count;
  if (c == 0) {
    h->first = (uint16_t)((F - n) / 2);
    h->count = (uint16_t)n;
  } else if (slot < c / 2) {
    // The entries before the slot move down.
    h->first = (uint16_t)((h->first + F - n) % F);
    h->count = (uint16_t)(c + n);
    lrbtree_node_move(lay, node, 0, node, n, slot);
  } else {
    h->count = (uint16_t)(c + n);
    lrbtree_node_move(lay, node, slot + n, node, slot, c - slot);
  }
  count_entries(lay, node, n);
  return lrb_entry(lay, node, slot);
}

void lrbtree_node_delete(const lrbtree_node_layout *lay, vlx_mblk *node, uint32_t slot, uint32_t n) {
  if (n == 0) return;
  // Closes the gap from the shorter side and needs slot + n <= count, or the unsigned arithmetic
  // wraps. Of 10 entries, deleting 3 at position 2 moves entries 0-1 up to 3-4 and then advances
  // the first slot by 3. The move comes first because positions are counted from the first slot.
  lrbtree_node_hdr *h = lrbtree_node_header(node);
  uint32_t c = h->count;
  if (slot < c - slot - n) {
    lrbtree_node_move(lay, node, n, node, 0, slot);
    h->first = (uint16_t)((h->first + n) % lay->fanout);
  } else {
    lrbtree_node_move(lay, node, slot, node, slot + n, c - slot - n);
  }
  h->count = (uint16_t)(c - n);
  count_entries(lay, node, -(int64_t)n);
}

uint32_t lrbtree_search_leaf(lrbtree *tree, vlx_mblk *leaf, uint64_t sector) {
  // Finds the first entry that ends after the sector, or the count if there is none. The entry
  // found may start beyond the sector: with ranges 0-7, 16-23 and 24-31, sector 10 gives 1 and
  // sector 32 gives 3.
  const lrbtree_node_layout *lay = &tree->leaf_layout;
  uint32_t cnt = lrbtree_node_count(leaf);
  if (cnt == 0) return 0;
  uint64_t end_lo = lrb_leaf_end(lay, lrb_entry(lay, leaf, 0));
  if (sector < end_lo) return 0;
  uint64_t end_hi = lrb_leaf_end(lay, lrb_entry(lay, leaf, cnt - 1));
  if (tree->aid != nullptr) lrb_aid_note(tree, leaf, 0, lrbtree_node_header(leaf)->first, cnt);
  if (sector >= end_hi) return cnt;
  // end(lo) <= sector < end(hi): the answer lies in (lo, hi].
  uint32_t lo = 0, hi = cnt - 1;
  // lrb_probe returns a position strictly between lo and hi, so the interval shrinks on every
  // pass.
  for (uint32_t n = 0; hi - lo > 1; ++n) {
    uint32_t mid = lrb_probe(n, lo, hi, end_lo, end_hi, sector);
    uint64_t end = lrb_leaf_end(lay, lrb_entry(lay, leaf, mid));
    if (end > sector) {
      hi = mid;
      end_hi = end;
    } else {
      lo = mid;
      end_lo = end;
    }
  }
  return hi;
}

uint32_t lrbtree_search_index(lrbtree *tree, vlx_mblk *node, uint64_t sector) {
  const lrbtree_node_layout *lay = &tree->index_layout;
  uint32_t cnt = lrbtree_node_count(node);
  // Finds the last entry whose key is not above the sector. Entry 0 also takes sectors below its
  // own key: with keys 100, 200 and 300, sector 50 gives 0, 200 gives 1 and 350 gives 2. An empty
  // node gives 0 as well, so callers have to test for that themselves.
  if (cnt <= 1) return 0;
  uint64_t k_lo = lrb_key(lay, lrb_entry(lay, node, 1));
  if (sector < k_lo) return 0;
  uint64_t k_hi = lrb_key(lay, lrb_entry(lay, node, cnt - 1));
  if (tree->aid != nullptr) lrb_aid_note(tree, node, lrbtree_node_level(node), lrbtree_node_header(node)->first, cnt);
  if (sector >= k_hi) return cnt - 1;
  // key(lo) <= sector < key(hi).
  uint32_t lo = 1, hi = cnt - 1;
  for (uint32_t n = 0; hi - lo > 1; ++n) {
    uint32_t mid = lrb_probe(n, lo, hi, k_lo, k_hi, sector);
    uint64_t k = lrb_key(lay, lrb_entry(lay, node, mid));
    if (k <= sector) {
      lo = mid;
      k_lo = k;
    } else {
      hi = mid;
      k_hi = k;
    }
  }
  return lo;
}

namespace {

int print_stats(void *data, uint32_t cmd, kvlx_info_data_handle *h) {
  (void)cmd;
  auto *t = static_cast<lrbtree *>(data);
  kvlx_info_printf(h, "depth: %u\n", (unsigned)t->depth);
  kvlx_info_printf(h, "bits : %u\n", t->bits);
  const lrbtree_root_rec *st = t->stats;
  // The remaining lines come from the stats record; without one the output ends after depth and
  // bits.
  if (st == nullptr) return 0;
  uint64_t lf = t->leaf_layout.fanout, xf = t->index_layout.fanout;
  kvlx_info_printf(h, "leaf fan out: %d\n", (int)lf);
  kvlx_info_printf(h, "index fan out: %d\n", (int)xf);
  kvlx_info_printf(h, "leaf allocs: %lu\n", (unsigned long)st->leaf_allocs);
  kvlx_info_printf(h, "index allocs: %lu\n", (unsigned long)st->index_allocs);
  kvlx_info_printf(h, "leaf frees: %lu\n", (unsigned long)st->leaf_frees);
  kvlx_info_printf(h, "index frees: %lu\n", (unsigned long)st->index_frees);
  kvlx_info_printf(h, "leaf nodes: %lu (%lu)\n", (unsigned long)st->leaf_nodes,
                   (unsigned long)(st->leaf_nodes * lf));
  kvlx_info_printf(h, "index nodes: %lu (%lu)\n", (unsigned long)st->index_nodes,
                   (unsigned long)(st->index_nodes * xf));
  // Entry capacity of the allocated nodes, used as the divisor for the fill percentages; the zero
  // tests below cover a tree with no nodes of a kind.
  uint64_t lcap = st->leaf_nodes * lf, xcap = st->index_nodes * xf;
  kvlx_info_printf(h, "leaf entries: %lu (%lu%%)\n", (unsigned long)st->leaf_entries,
                   (unsigned long)(lcap != 0 ? st->leaf_entries * 100 / lcap : 0));
  kvlx_info_printf(h, "index entries: %lu (%lu%%)\n", (unsigned long)st->index_entries,
                   (unsigned long)(xcap != 0 ? st->index_entries * 100 / xcap : 0));
  // Counts 4096 bytes per node and rounds up to whole MiB: 300 nodes are 1228800 bytes and print
  // as 2MiB.
  uint64_t bytes = (st->leaf_nodes + st->index_nodes) * 4096;
  kvlx_info_printf(h, "total memory usage: %luMiB\n", (unsigned long)((bytes + (1u << 20) - 1) >> 20));
  return 0;
}

}  // namespace

int lrbtree_stats_info(kvlx_info_node *dir, lrbtree *tree) {
  // The tree pointer is handed to print_stats at read time, so the entry has to be gone before the
  // tree is freed.
  return kvlx_info_create_text(dir, "stats", 0444, print_stats, tree);
}
