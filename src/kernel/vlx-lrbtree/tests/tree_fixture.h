// Fixture for range-tree tests: a block cache, a log host over a simple
// chain of erase blocks (consecutive, fixed stride, sequence numbers 64
// apart), a tree made on it, and a structural check of the whole tree.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ftl/tests/mblk_fixture.h"
#include "vlx-lrbtree/lrbtree.h"
#include "vlx-lrbtree/lrbtree_internal.h"

// Erase blocks 0 .. ebs-1 in order, `ppe` packets each.
struct TestChain {
  uint64_t ppe = 1024;
  uint64_t ebs = 4096;

  // One more than the packets in use, so an unused address separates erase blocks: block 0 ends at
  // 1039 and block 1 starts at 1041. A run cannot cross the border by plain addition.
  uint64_t stride() const { return ppe + 1; }
  // The offset of 16 keeps every data address above 0. advance() and position() take it off again,
  // so they need an address of at least 16.
  uint64_t addr(uint64_t eb, uint64_t idx) const { return eb * stride() + idx + 16; }

  // Steps k packets along the chain, skipping the unused address between blocks. From 1039, the
  // last packet of block 0, k = 1 gives 1041. With k = 1025, one packet finishes block 0, 1024 use
  // up block 1, and the result is 2066, the start of block 2. Past the last erase block it returns
  // LRBTREE_ADDR_NONE.
  static uint64_t advance(void *arg, uint64_t a, uint64_t k) {
    auto *c = static_cast<TestChain *>(arg);
    uint64_t eb = (a - 16) / c->stride(), p = (a - 16) % c->stride();
    if (p + k < c->ppe) return a + k;
    uint64_t rem = k - (c->ppe - p);
    ++eb;
    while (rem >= c->ppe) {
      rem -= c->ppe;
      ++eb;
    }
    if (eb >= c->ebs) return LRBTREE_ADDR_NONE;
    return eb * c->stride() + rem + 16;
  }
  static uint64_t position(void *arg, uint64_t a) {
    auto *c = static_cast<TestChain *>(arg);
    uint64_t eb = (a - 16) / c->stride(), p = (a - 16) % c->stride();
    // Sequence number above bit 24, packet index below, so positions compare in chain order.
    // Address 1046 is block 1, packet 5, and gives 64 << 24 | 5. The index is at most 1024 and
    // cannot reach the upper part.
    return (eb * 64) << 24 | p;
  }
};

// What the structural walk found.
struct TreeShape {
  // The walk adds these up for comparison with the tree's own counters. The root counts as an
  // index node, and depth is the number of index levels above the leaves.
  uint64_t leaves = 0, index_nodes = 0, leaf_entries = 0, index_entries = 0, sectors = 0;
  int depth = 0;
};

class TreeTest : public MblkTest {
 protected:
  // Lies above the node range that make_tree() sets up, so the record and the nodes never share a
  // block number.
  static constexpr uint64_t kRootRec = 0xffffffffff6e30ull;
  static constexpr uint64_t kLow = 0xefffff00000000ull;

  void SetUp() override {
    MblkTest::SetUp();
    // A failed ASSERT in the base class only returns from its own SetUp, so it has to be checked
    // here before the cache is used.
    if (HasFatalFailure()) return;
    host_.name = "vxc0";
    host_.cache = &cache_;
    host_.stride = chain_.stride();
    host_.advance = TestChain::advance;
    host_.position = TestChain::position;
    host_.arg = &chain_;
  }
  void TearDown() override {
    // The tree goes first because its nodes are blocks of the base class's cache.
    lrbtree_context_free(tree_);
    tree_ = nullptr;
    MblkTest::TearDown();
  }

  // A created tree covering [0, 2^bits) sectors.
  void make_tree(uint32_t bits = 32) {
    // One block number for every 16 sectors: 32 bits give a range of 2^28 blocks.
    ASSERT_EQ(lrbtree_context_create(&tree_, &host_, bits, kLow, kLow + (1ull << bits) / 16), 0);
    ASSERT_EQ(lrbtree_create(tree_, kRootRec), 0);
    // Set after the create, so pieces_ holds only what later changes to the tree report.
    tree_->invalidate = record_invalidation;
    tree_->invalidate_arg = this;
  }

  struct Piece {
    uint64_t first, addr, len;
    bool operator==(const Piece &o) const { return first == o.first && addr == o.addr && len == o.len; }
  };
  // Records the piece and answers with invalidate_rc_, so a test can make the callback fail by
  // setting that field.
  static int record_invalidation(lrbtree *, void *arg, uint64_t first, uint64_t addr, uint32_t len, void *) {
    auto *t = static_cast<TreeTest *>(arg);
    t->pieces_.push_back({first, addr, len});
    return t->invalidate_rc_;
  }

  // Every leaf entry in order, as records.
  std::vector<lrbtree_record> entries() {
    std::vector<lrbtree_record> out;
    collect(tree_->root, tree_->depth, &out);
    return out;
  }
  // Goes down one level per call until level 0, the leaves. It follows child pointers, so the tree
  // must be loaded and not in its saved form.
  void collect(vlx_mblk *node, int level, std::vector<lrbtree_record> *out) {
    const lrbtree_node_layout *lay = lrb_layout(tree_, level);
    for (uint32_t i = 0; i < lrbtree_node_count(node); ++i) {
      uint8_t *p = lrbtree_node_entry(lay, node, i);
      if (level == 0) {
        lrbtree_record r;
        lrbtree_entry_decode(lay, p, &r);
        out->push_back(r);
      } else {
        collect(lrb_child(lay, p), level - 1, out);
      }
    }
  }

  // Checks the whole tree: node headers, key order, every sector inside its
  // node's bounds, one reference per node, counters against the walk, and no
  // block in the cache but the tree's.
  TreeShape check_tree() {
    // The checks are EXPECTs, so one call reports every mismatch it meets and still returns the
    // shape.
    TreeShape s;
    s.depth = tree_->depth;
    EXPECT_GE(tree_->depth, 1);
    EXPECT_EQ(vlx_mblk_refs(tree_->root), 1) << "the tree's reference";
    uint64_t last_end = 0;
    bool any = false;
    // Starts with no upper bound (ceiling 0) and with only = true, since the root has no sibling.
    walk(tree_->root, tree_->depth, 0, 0, true, &s, &last_end, &any);
    const lrbtree_root_rec *st = tree_->stats;
    EXPECT_EQ(st->depth, (uint32_t)tree_->depth);
    EXPECT_EQ(st->root_block, vlx_mblk_number(tree_->root));
    EXPECT_EQ(st->leaf_nodes, s.leaves);
    EXPECT_EQ(st->index_nodes, s.index_nodes);
    EXPECT_EQ(st->leaf_entries, s.leaf_entries);
    EXPECT_EQ(st->index_entries, s.index_entries);
    EXPECT_EQ(st->mapped_sectors, s.sectors);
    // The 1 is the root record's block: a new tree has one leaf, one index node and the record, 3
    // blocks.
    EXPECT_EQ(cache_.count, s.leaves + s.index_nodes + 1) << "blocks outside the tree";
    return s;
  }

  // Checks one subtree against the bounds its parent gives: sectors from lower up to ceiling,
  // where 0 means no limit. last_end and any are shared by the whole walk, so order is checked
  // across leaves as well as inside them.
  void walk(vlx_mblk *node, int level, uint64_t lower, uint64_t ceiling, bool only, TreeShape *s,
            uint64_t *last_end, bool *any) {
    const lrbtree_node_layout *lay = lrb_layout(tree_, level);
    lrbtree_node_hdr *h = lrbtree_node_header(node);
    EXPECT_EQ(h->kind, level == 0 ? tree_->leaf_kind : tree_->index_kind);
    EXPECT_EQ(h->level & 0x0F, level);
    EXPECT_LE(h->count, lay->fanout);
    EXPECT_LT(h->first, lay->fanout);
    EXPECT_EQ(h->block & 0x00FFFFFFFFFFFFFFull, vlx_mblk_number(node));
    uint32_t n = h->count;
    if (level == 0) {
      ++s->leaves;
      s->leaf_entries += n;
      // An empty leaf is allowed only if it is the sole leaf, as in a new tree.
      if (!only) {
        EXPECT_GT(n, 0u) << "empty leaf beside others";
      }
      for (uint32_t i = 0; i < n; ++i) {
        lrbtree_record r;
        lrbtree_entry_decode(lay, lrbtree_node_entry(lay, node, i), &r);
        EXPECT_GE(r.len, 1);
        EXPECT_LE(r.len, 64);
        // The first entry of the walk has nothing before it to compare with.
        if (*any) {
          EXPECT_GE(r.first, *last_end) << "entries overlap or out of order";
        }
        EXPECT_GE(r.first, lower) << "entry below its key";
        if (ceiling != 0) {
          EXPECT_LE(r.first + r.len, ceiling) << "entry past its ceiling";
        }
        *last_end = r.first + r.len;
        *any = true;
        s->sectors += r.len;
      }
      return;
    }
    ++s->index_nodes;
    s->index_entries += n;
    EXPECT_GT(n, 0u) << "empty index node";
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t *p = lrbtree_node_entry(lay, node, i);
      uint64_t key = lrb_key(lay, p);
      // A child ends where the next key begins, and the last child takes over its parent's
      // ceiling. Keys 0 and 100 under no ceiling give [0, 100) and 100 upwards.
      uint64_t next = i + 1 < n ? lrb_key(lay, lrbtree_node_entry(lay, node, i + 1)) : ceiling;
      // Left out for the last entry, whose next may be 0 for no limit and would fail the
      // comparison.
      if (i + 1 < n) {
        EXPECT_LE(key, next) << "keys out of order";
      }
      EXPECT_GE(key, lower);
      vlx_mblk *child = lrb_child(lay, p);
      EXPECT_EQ(vlx_mblk_refs(child), 1) << "one reference per child";
      // only stays true just while each node on the way down has a single entry.
      walk(child, level - 1, key, next, only && n == 1, s, last_end, any);
    }
  }

  TestChain chain_;
  lrbtree_host host_{};
  lrbtree *tree_ = nullptr;
  // Grows with every callback and is not emptied here, so a test that looks at one operation has
  // to clear it first.
  std::vector<Piece> pieces_;
  int invalidate_rc_ = 0;
};
