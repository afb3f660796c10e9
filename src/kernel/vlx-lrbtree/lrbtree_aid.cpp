// The search aid: for every node the tree has searched, where its block's
// data lies and its first slot and count, as the search found them. A
// descent looks its child up here and starts fetching the lines the child's
// search will read (the header, both ends and the entries about where its
// first probe lands, interpolated between the bounds the parent gives), so
// that they arrive together with the child's block object instead of one
// after another. A hint that no longer fits its node only fetches the wrong
// lines: the search itself reads the node as it is.
//
// One hint is one word; eight make a set of one cache line, found by a hash
// of the block object's address, so that the table stays small enough for
// the caches (8 bytes for every node, twice over). A search that finds its
// node's hint out of date writes it again. Searches run in parallel under a
// shared lock, so hints are loaded and stored whole; the table itself
// changes only where the tree may allocate, under the exclusive lock.
#include "platform/kvlx_lock.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "vlx-lrbtree/lrbtree_internal.h"

// Bits 0-8 the first slot, 9-17 the count, 18-27 a check of the block
// object's address, 28-63 the data block's page number. 0: empty.
struct lrbtree_aid_slot {
  uint64_t hint;
};

namespace {

constexpr uint32_t kWays = 8;
constexpr uint32_t kCountShift = 9;
constexpr uint32_t kCheckShift = 18;
constexpr uint32_t kPageShift = 28;
constexpr uint64_t kFieldMask = (1u << 9) - 1;
constexpr uint64_t kCheckMask = (1u << 10) - 1;
constexpr uint64_t kPageBits = 12;

// The tree's nodes as its counters give them, at most the blocks its cache
// holds: the counters of a tree loaded from the media are only as good as
// the media, and the aid's size must not follow a bad one.
uint64_t node_count(const lrbtree *tree) {
  const lrbtree_root_rec *st = tree->stats;
  if (st == nullptr || tree->host == nullptr || tree->host->cache == nullptr) return 0;
  vlx_mblk_cache *cache = tree->host->cache;
  vortel_spin_lock_irqsave(&cache->lock);
  const uint64_t resident = cache->count;
  vortel_spin_unlock_irqrestore(&cache->lock);
  const uint64_t counted = st->leaf_nodes + st->index_nodes;
  return counted < st->leaf_nodes || counted > resident ? resident : counted;
}

// Slots for `nodes` nodes: two per node, a power of two, whole sets.
uint64_t slots_for(uint64_t nodes) {
  uint64_t n = 64;
  while (n < 2 * nodes) n *= 2;
  return n;
}

uint64_t hash_of(const vlx_mblk *node) { return ((uint64_t)(uintptr_t)node >> 6) * 0x9E3779B97F4A7C15ull; }
// A leaf's key by where its parent holds it (the slot of the parent's ring).
uint64_t slot_hash(const vlx_mblk *parent, uint32_t slot) {
  return (((uint64_t)(uintptr_t)parent >> 6) * 1031 + slot + 1) * 0x9E3779B97F4A7C15ull;
}

lrbtree_aid_slot *set_of(const lrbtree *tree, uint64_t h) {
  uint64_t sets = tree->aid_slots / kWays;
  return tree->aid + ((h >> 32) & (sets - 1)) * kWays;
}

uint64_t check_of(uint64_t h) { return (h >> 16) & kCheckMask; }

void fetch(uintptr_t addr) { __builtin_prefetch((const void *)addr); }

// The lines of entries from ..= to (in the node's order) of a node laid
// out as `lay` says, its ring starting at slot `first`.
void fetch_entries(const lrbtree_node_layout *lay, uintptr_t data, uint32_t first, uint32_t from, uint32_t to) {
  uint32_t a = first + from, b = first + to;
  if (a >= lay->fanout) a -= lay->fanout;
  if (b >= lay->fanout) b -= lay->fanout;
  const uintptr_t base = data + LRBTREE_NODE_HEADER;
  if (a > b) {  // across the ring's end: both pieces
    fetch_entries(lay, data, 0, a, lay->fanout - 1);
    a = 0;
  }
  const uintptr_t lo = (base + (uintptr_t)a * lay->entry_size) & ~(uintptr_t)63;
  const uintptr_t hi = base + (uintptr_t)b * lay->entry_size + lay->entry_size - 1;
  for (uintptr_t p = lo; p <= hi; p += 64) fetch(p);
}

// The line(s) of entry i (in the node's order) of a node laid out as `lay`
// says, its ring starting at slot `first`: the line of its first byte and
// that of its last (the same line mostly; fetched twice then, which costs
// less than finding out).
void fetch_entry(const lrbtree_node_layout *lay, uintptr_t data, uint32_t first, uint32_t i) {
  uint32_t s = first + i;
  if (s >= lay->fanout) s -= lay->fanout;
  const uintptr_t p = data + LRBTREE_NODE_HEADER + (uintptr_t)s * lay->entry_size;
  fetch(p);
  fetch(p + lay->entry_size - 1);
}

// The hint kept under key hash h, 0 when there is none; *way its place in
// the set.
uint64_t find_hint(const lrbtree *tree, uint64_t h, lrbtree_aid_slot **set, uint32_t *way) {
  *set = set_of(tree, h);
  const uint64_t check = check_of(h);
  // Without branches: which way holds the node is as good as random.
  uint64_t hint = 0;
  uint32_t at = kWays;
#pragma GCC unroll 8
  for (uint32_t w = 0; w < kWays; ++w) {
    const uint64_t v = KVLX_LOAD_RELAXED(&(*set)[w].hint);
    const bool mine = v != 0 && ((v >> kCheckShift) & kCheckMask) == check;
    hint = mine ? v : hint;
    at = mine ? w : at;
  }
  *way = at;
  return hint;
}

}  // namespace

void lrb_aid_free(lrbtree *tree) {
  if (tree->aid != nullptr) kvlx_vfree(tree->aid, tree->aid_slots * sizeof(lrbtree_aid_slot));
  tree->aid = nullptr;
  tree->aid_slots = 0;
  for (int l = 0; l < LRBTREE_LEVELS; ++l) {
    tree->aid_fetched[l] = tree->aid_noted[l] = nullptr;
    tree->aid_seen[l] = tree->aid_key[l] = 0;
  }
}

void lrb_aid_fit(lrbtree *tree) {
  uint64_t nodes = node_count(tree);
  if (nodes < tree->aid_min_nodes || nodes == 0) {
    lrb_aid_free(tree);
    return;
  }
  uint64_t want = slots_for(nodes);
  // Grown when full, shrunk only once it is mostly empty.
  if (tree->aid != nullptr && want <= tree->aid_slots && want * 8 > tree->aid_slots) return;
  // The table's allocation may wait: only where the tree's own blocks may.
  const int mode = tree->host->cache->alloc_mode;
  if (mode == 0 || (mode & KVLX_ALLOC_NOWAIT) != 0) return;
  size_t bytes = want * sizeof(lrbtree_aid_slot);
  auto *t = static_cast<lrbtree_aid_slot *>(kvlx_vmalloc(bytes));
  if (t == nullptr) return;  // the old one (if any) still serves
  kvlx_memset(t, 0, bytes);
  lrb_aid_free(tree);
  tree->aid = t;
  tree->aid_slots = want;
}

uint64_t lrbtree_aid_bytes(const lrbtree *tree) { return tree->aid_slots * sizeof(lrbtree_aid_slot); }

bool lrb_aid_find(const lrbtree *tree, const vlx_mblk *node, uintptr_t *data, uint32_t *first, uint32_t *count) {
  if (tree->aid == nullptr || node == nullptr) return false;
  lrbtree_aid_slot *set;
  uint32_t way;
  const uint64_t hint = find_hint(tree, hash_of(node), &set, &way);
  if (hint == 0) return false;
  *data = (uintptr_t)(hint >> kPageShift) << kPageBits;
  *first = (uint32_t)(hint & kFieldMask);
  *count = (uint32_t)((hint >> kCountShift) & kFieldMask);
  return true;
}

void lrb_aid_prefetch(lrbtree *tree, const vlx_mblk *node, int level, uint64_t sector, uint64_t klo, uint64_t khi,
                      const vlx_mblk *parent, uint32_t slot) {
  if (tree->aid == nullptr || node == nullptr || level < 0 || level >= LRBTREE_LEVELS) return;
  // Searches run in parallel: the word is read and written whole, and a
  // stale one costs a lookup or a fetch at most.
  if (KVLX_LOAD_RELAXED(&tree->aid_fetched[level]) == node) return;
  KVLX_STORE_RELAXED(&tree->aid_fetched[level], node);
  // The reference the descent takes next writes the block object: it is on
  // its way while the hint is looked up and the node's lines are fetched.
  __builtin_prefetch(node, 1);
  const uint64_t h = level == 0 && parent != nullptr ? slot_hash(parent, slot) : hash_of(node);
  KVLX_STORE_RELAXED(&tree->aid_key[level], h);
  lrbtree_aid_slot *set;
  uint32_t way;
  const uint64_t hint = find_hint(tree, h, &set, &way);
  KVLX_STORE_RELAXED(&tree->aid_seen[level], hint);
  if (hint == 0) return;
  const lrbtree_node_layout *lay = lrb_layout(tree, level);
  const uintptr_t data = (uintptr_t)(hint >> kPageShift) << kPageBits;
  const uint32_t first = (uint32_t)(hint & kFieldMask);
  const uint32_t cnt = (uint32_t)((hint >> kCountShift) & kFieldMask);
  fetch(data);
  // The entries the search reads: the lower bound (entry 0 of a leaf, 1 of
  // an index node), the last entry, and about where its probes land.
  const uint32_t low = level == 0 ? 0 : 1;
  if (cnt <= low || cnt > lay->fanout || first >= lay->fanout) return;
  fetch_entry(lay, data, first, low);
  fetch_entry(lay, data, first, cnt - 1);
  if (khi <= klo || sector < klo || sector >= khi || cnt - 1 - low < 2) return;
  const uint32_t mid = lrb_probe(0, low, cnt - 1, klo, khi, sector);
  fetch_entries(lay, data, first, mid - low >= 2 ? mid - 2 : low + 1, mid + 2 <= cnt - 2 ? mid + 2 : cnt - 2);
  if (level != 1) return;
  // The children are leaves, keyed by this node and their slot: the sets of
  // the entries the search ends on (about the first probe) load while the
  // node's own lines do, so the child's hint is at hand when its entry is.
  for (uint32_t i = mid - 1; i <= mid + 1 && i < cnt; ++i) {
    uint32_t s = first + i;
    if (s >= lay->fanout) s -= lay->fanout;
    fetch((uintptr_t)set_of(tree, slot_hash(node, s)));
  }
}

void lrb_aid_note(lrbtree *tree, const vlx_mblk *node, int level, uint32_t first, uint32_t count) {
  // The root is never fetched ahead; a node noted last at its level keeps
  // the hint it has until another node of the level is searched.
  if (tree->aid == nullptr || node == tree->root || level < 0 || level >= LRBTREE_LEVELS) return;
  if (KVLX_LOAD_RELAXED(&tree->aid_noted[level]) == node) return;
  KVLX_STORE_RELAXED(&tree->aid_noted[level], node);
  const uintptr_t data = (uintptr_t)vlx_mblk_data(node);
  // Only a page-aligned data block below 2^48 fits a hint.
  if ((data & ((1u << kPageBits) - 1)) != 0 || (uint64_t)data >> 48 != 0 || first > kFieldMask ||
      count > kFieldMask)
    return;
  // Kept under the key it was fetched ahead under (a leaf's may be its
  // parent's slot), else under its block object.
  const bool fetched = KVLX_LOAD_RELAXED(&tree->aid_fetched[level]) == node;
  const uint64_t h = fetched ? KVLX_LOAD_RELAXED(&tree->aid_key[level]) : hash_of(node);
  const uint64_t check = check_of(h);
  const uint64_t hint = (uint64_t)data >> kPageBits << kPageShift | check << kCheckShift |
                        (uint64_t)count << kCountShift | first;
  // Fetched ahead with this very hint: the table holds it (a hint names its
  // node's data block, so no other node's can equal it).
  if (fetched && KVLX_LOAD_RELAXED(&tree->aid_seen[level]) == hint) return;
  lrbtree_aid_slot *set;
  uint32_t way;
  const uint64_t old = find_hint(tree, h, &set, &way);
  if (old == hint) return;  // as it was: the line stays shared between searching processors
  if (way == kWays) {
    // A node new to its set takes an empty way, else one picked by its
    // count (no order is kept: any node may drop out).
    for (uint32_t w = 0; w < kWays && way == kWays; ++w)
      if (KVLX_LOAD_RELAXED(&set[w].hint) == 0) way = w;
    if (way == kWays) way = (uint32_t)(check + count) % kWays;
  }
  KVLX_STORE_RELAXED(&set[way].hint, hint);
  if (fetched) KVLX_STORE_RELAXED(&tree->aid_seen[level], hint);
}
