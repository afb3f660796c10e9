// Range tree nodes: layouts, entry encodings, the circular entry array's
// edits, the search inside a node and node allocation failure.
#include "vlx-lrbtree/tests/tree_fixture.h"

namespace {

using LrbtreeLayoutTest = TreeTest;

TEST_F(LrbtreeLayoutTest, FanOutsAndMinimumFills) {
  const struct {
    uint32_t bits, leaf_kind, index_kind, leaf_fan, leaf_min, index_fan, index_min;
  } cases[] = {{32, 1, 2, 453, 302, 340, 227}, {48, 3, 4, 370, 247, 291, 194}};
  for (const auto &c : cases) {
    lrbtree *t = nullptr;
    lrbtree_host host{};
    ASSERT_EQ(lrbtree_context_create(&t, &host, c.bits, 0, 100), 0);
    EXPECT_EQ(t->depth, -1);
    EXPECT_EQ(t->leaf_kind, c.leaf_kind);
    EXPECT_EQ(t->index_kind, c.index_kind);
    EXPECT_EQ(t->leaf_layout.fanout, c.leaf_fan);
    EXPECT_EQ(t->leaf_layout.min_fill, c.leaf_min);
    EXPECT_EQ(t->index_layout.fanout, c.index_fan);
    EXPECT_EQ(t->index_layout.min_fill, c.index_min);
    EXPECT_EQ(t->leaf_layout.header_size, 16u);
    lrbtree_context_free(t);
  }
}

struct EncodingCase {
  const char *what;
  uint32_t entry_size;
  lrbtree_record rec;
  std::vector<uint8_t> bytes;
};

TEST(LrbtreeEntries, EncodingsRoundTrip) {
  const EncodingCase cases[] = {
      {"32-bit leaf, length 64 at the highest address", 9, {0x12345678, 0x3fffffffe, 64},
       {0x78, 0x56, 0x34, 0x12, 0xff, 0xfe, 0xff, 0xff, 0xff}},
      {"32-bit leaf, length 1", 9, {7, 0x100000010, 1}, {0x07, 0, 0, 0, 0x40, 0x10, 0, 0, 0x00}},
      {"48-bit leaf", 11, {0xABCD12345678ull, 0x2aabbccddull, 8},
       {0x78, 0x56, 0x34, 0x12, 0xcd, 0xab, 0x87, 0xdd, 0xcc, 0xbb, 0xaa}},
      {"32-bit index", 12, {0x01020304, 0x1122334455667788ull, 0},
       {0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"48-bit index", 14, {0x060504030201ull, 0x2469, 0},
       {0x69, 0x24, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    lrbtree_node_layout lay{(4096 - 16) / c.entry_size, c.entry_size, 16, 0, nullptr};
    uint8_t buf[16] = {};
    lrbtree_entry_encode(&lay, buf, &c.rec);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.entry_size), c.bytes);
    lrbtree_record back{};
    lrbtree_entry_decode(&lay, buf, &back);
    EXPECT_EQ(back.first, c.rec.first);
    EXPECT_EQ(back.addr, c.rec.addr);
    EXPECT_EQ(back.len, c.rec.len);
  }
}

class LrbtreeNodeTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (HasFatalFailure()) return;
    make_tree();
  }
  // A leaf holding runs [first_i, first_i + len) in order.
  vlx_mblk *leaf_with(const std::vector<std::pair<uint64_t, uint16_t>> &runs) {
    vlx_mblk *leaf = lrbtree_alloc_leaf(tree_);
    EXPECT_NE(leaf, nullptr);
    lrbtree_node_make_room(&tree_->leaf_layout, leaf, 0, (uint32_t)runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      lrbtree_record r = {runs[i].first, 100 + i, runs[i].second};
      lrbtree_entry_encode(&tree_->leaf_layout, lrbtree_node_entry(&tree_->leaf_layout, leaf, (uint32_t)i), &r);
    }
    return leaf;
  }
  std::vector<uint64_t> firsts(vlx_mblk *leaf) {
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < lrbtree_node_count(leaf); ++i) {
      lrbtree_record r;
      lrbtree_entry_decode(&tree_->leaf_layout, lrbtree_node_entry(&tree_->leaf_layout, leaf, i), &r);
      out.push_back(r.first);
    }
    return out;
  }
  void drop(vlx_mblk *leaf) {
    tree_->stats->leaf_entries -= lrbtree_node_count(leaf);
    tree_->stats->leaf_nodes--;
    tree_->stats->leaf_frees++;
    lrb_free_node(tree_, leaf, 1);
  }
};

TEST_F(LrbtreeNodeTest, FreshNodeStartsInTheMiddle) {
  vlx_mblk *leaf = lrbtree_alloc_leaf(tree_);
  ASSERT_NE(leaf, nullptr);
  lrbtree_node_hdr *h = lrbtree_node_header(leaf);
  EXPECT_EQ(h->first, 226);
  EXPECT_EQ(h->count, 0);
  EXPECT_EQ(h->kind, 1);
  EXPECT_EQ(h->block, vlx_mblk_number(leaf));
  EXPECT_TRUE(vlx_mblk_is_dirty(leaf));
  EXPECT_EQ(tree_->stats->leaf_allocs, 2u);
  drop(leaf);
  check_tree();
}

TEST_F(LrbtreeNodeTest, MakeRoomWrapsOrMovesUp) {
  const lrbtree_node_layout *lay = &tree_->leaf_layout;
  // Two entries with the first slot at 0: room at position 0 wraps the front.
  vlx_mblk *two = leaf_with({{10, 1}, {20, 1}});
  lrbtree_node_header(two)->first = 0;
  lrbtree_record r10 = {10, 1, 1}, r20 = {20, 1, 1};
  lrbtree_entry_encode(lay, lrbtree_node_entry(lay, two, 0), &r10);
  lrbtree_entry_encode(lay, lrbtree_node_entry(lay, two, 1), &r20);
  uint8_t *p = lrbtree_node_make_room(lay, two, 0, 3);
  EXPECT_EQ(lrbtree_node_header(two)->first, 453 - 3);
  EXPECT_EQ(lrbtree_node_count(two), 5u);
  EXPECT_EQ(p, lrbtree_node_entry(lay, two, 0));
  for (uint64_t i = 0; i < 3; ++i) {
    lrbtree_record r = {i, 1, 1};
    lrbtree_entry_encode(lay, lrbtree_node_entry(lay, two, (uint32_t)i), &r);
  }
  EXPECT_EQ(firsts(two), (std::vector<uint64_t>{0, 1, 2, 10, 20}));
  // One entry: the same call moves it up instead.
  vlx_mblk *one = leaf_with({{10, 1}});
  lrbtree_node_header(one)->first = 0;
  lrbtree_entry_encode(lay, lrbtree_node_entry(lay, one, 0), &r10);
  lrbtree_node_make_room(lay, one, 0, 3);
  EXPECT_EQ(lrbtree_node_header(one)->first, 0);
  lrbtree_record got;
  lrbtree_entry_decode(lay, lrbtree_node_entry(lay, one, 3), &got);
  EXPECT_EQ(got.first, 10u);
  EXPECT_EQ(tree_->stats->leaf_entries, 5u + 4u);
  drop(two);
  drop(one);
}

TEST_F(LrbtreeNodeTest, DeleteAndMoveAcrossTheWrap) {
  const lrbtree_node_layout *lay = &tree_->leaf_layout;
  std::vector<std::pair<uint64_t, uint16_t>> runs;
  for (uint64_t i = 0; i < 10; ++i) runs.push_back({i * 10, 1});
  vlx_mblk *a = leaf_with(runs);
  // Put the array across the end: first slot 448 of 453.
  lrbtree_node_header(a)->first = 448;
  for (uint32_t i = 0; i < 10; ++i) {
    lrbtree_record r = {i * 10ull, 1, 1};
    lrbtree_entry_encode(lay, lrbtree_node_entry(lay, a, i), &r);
  }
  lrbtree_node_delete(lay, a, 1, 2);  // few before: the front moves up
  EXPECT_EQ(firsts(a), (std::vector<uint64_t>{0, 30, 40, 50, 60, 70, 80, 90}));
  EXPECT_EQ(lrbtree_node_header(a)->first, 450);
  lrbtree_node_delete(lay, a, 5, 2);  // few after: the tail moves down
  EXPECT_EQ(firsts(a), (std::vector<uint64_t>{0, 30, 40, 50, 60, 90}));
  lrbtree_node_delete(lay, a, 0, 0);
  EXPECT_EQ(lrbtree_node_count(a), 6u);
  vlx_mblk *b = leaf_with({});
  lrbtree_node_header(b)->first = 451;
  lrbtree_node_header(b)->count = 6;
  lrbtree_node_move(lay, b, 0, a, 0, 6);
  EXPECT_EQ(firsts(b), firsts(a));
  lrbtree_node_header(b)->count = 0;
  drop(a);
  drop(b);
}

TEST_F(LrbtreeNodeTest, LeafSearch) {
  vlx_mblk *empty = leaf_with({});
  EXPECT_EQ(lrbtree_search_leaf(tree_, empty, 5), 0u);
  // Runs [10,14) [20,30) [40,41) [100,164) and a gap in between each.
  vlx_mblk *leaf = leaf_with({{10, 4}, {20, 10}, {40, 1}, {100, 64}});
  const struct {
    uint64_t sector;
    uint32_t pos;
  } cases[] = {{0, 0}, {13, 0}, {14, 1}, {25, 1}, {30, 2}, {39, 2}, {40, 2}, {41, 3}, {163, 3}, {164, 4}, {999, 4}};
  for (const auto &c : cases) EXPECT_EQ(lrbtree_search_leaf(tree_, leaf, c.sector), c.pos) << c.sector;
  // A full leaf of equal-length runs, every sector looked up.
  std::vector<std::pair<uint64_t, uint16_t>> runs;
  for (uint64_t i = 0; i < 453; ++i) runs.push_back({i * i, 1});
  vlx_mblk *full = leaf_with(runs);
  for (uint64_t i = 0; i < 453; ++i) {
    EXPECT_EQ(lrbtree_search_leaf(tree_, full, i * i), i);
    if (i > 1) {
      EXPECT_EQ(lrbtree_search_leaf(tree_, full, i * i - 1), i) << "gap before " << i;
    }
  }
  drop(empty);
  drop(leaf);
  drop(full);
}

TEST_F(LrbtreeNodeTest, IndexSearch) {
  const lrbtree_node_layout *lay = &tree_->index_layout;
  vlx_mblk *node = lrbtree_alloc_index(tree_, 1);
  ASSERT_NE(node, nullptr);
  lrbtree_node_make_room(lay, node, 0, 1);
  lrbtree_record r = {500, 2, 0};
  lrbtree_entry_encode(lay, lrbtree_node_entry(lay, node, 0), &r);
  for (uint64_t s : {0ull, 499ull, 500ull, 1ull << 31}) EXPECT_EQ(lrbtree_search_index(tree_, node, s), 0u);
  // Equal keys at the bounds bisect rather than divide by zero.
  lrbtree_node_make_room(lay, node, 1, 4);
  const uint64_t keys[] = {0, 100, 100, 100, 300};
  for (uint32_t i = 0; i < 5; ++i) {
    lrbtree_record k = {keys[i], 2, 0};
    lrbtree_entry_encode(lay, lrbtree_node_entry(lay, node, i), &k);
  }
  const struct {
    uint64_t sector;
    uint32_t pos;
  } cases[] = {{0, 0}, {99, 0}, {100, 3}, {299, 3}, {300, 4}, {5000, 4}};
  for (const auto &c : cases) EXPECT_EQ(lrbtree_search_index(tree_, node, c.sector), c.pos) << c.sector;
  tree_->stats->index_entries -= 5;
  tree_->stats->index_nodes--;
  tree_->stats->index_frees++;
  lrb_free_node(tree_, node, 1);
  check_tree();
}

// The search aid keeps, for each node searched, what the search saw of it;
// an edit leaves the hint behind until the next search.
TEST_F(LrbtreeNodeTest, SearchAidKeepsWhatTheLastSearchSaw) {
  tree_->aid_min_nodes = 1;
  lrb_aid_fit(tree_);
  ASSERT_NE(tree_->aid, nullptr);
  vlx_mblk *leaf = leaf_with({{10, 4}, {20, 10}, {40, 1}, {100, 64}});
  uintptr_t data = 0;
  uint32_t first = 0, count = 0;
  EXPECT_FALSE(lrb_aid_find(tree_, leaf, &data, &first, &count)) << "not searched yet";
  EXPECT_EQ(lrbtree_search_leaf(tree_, leaf, 25), 1u);
  ASSERT_TRUE(lrb_aid_find(tree_, leaf, &data, &first, &count));
  EXPECT_EQ(data, (uintptr_t)vlx_mblk_data(leaf));
  EXPECT_EQ(first, lrbtree_node_header(leaf)->first);
  EXPECT_EQ(count, 4u);
  // Two runs in front: the ring's first slot moves down and the count grows.
  const lrbtree_node_layout *lay = &tree_->leaf_layout;
  lrbtree_node_make_room(lay, leaf, 0, 2);
  for (uint32_t i = 0; i < 2; ++i) {
    lrbtree_record r = {i * 4ull, 50 + i, 2};
    lrbtree_entry_encode(lay, lrbtree_node_entry(lay, leaf, i), &r);
  }
  ASSERT_TRUE(lrb_aid_find(tree_, leaf, &data, &first, &count));
  EXPECT_EQ(count, 4u) << "only a search refreshes a hint";
  EXPECT_EQ(lrbtree_search_leaf(tree_, leaf, 25), 3u) << "the search reads the node, not the hint";
  ASSERT_TRUE(lrb_aid_find(tree_, leaf, &data, &first, &count));
  EXPECT_EQ(count, 4u) << "a run of searches of one node is noted once";
  // Once another leaf was searched, the next search of the first notes it
  // again.
  vlx_mblk *other = leaf_with({{500, 8}, {600, 8}});
  EXPECT_EQ(lrbtree_search_leaf(tree_, other, 600), 1u);
  EXPECT_EQ(lrbtree_search_leaf(tree_, leaf, 25), 3u);
  ASSERT_TRUE(lrb_aid_find(tree_, leaf, &data, &first, &count));
  EXPECT_EQ(first, lrbtree_node_header(leaf)->first);
  EXPECT_EQ(count, 6u);
  ASSERT_TRUE(lrb_aid_find(tree_, other, &data, &first, &count));
  EXPECT_EQ(data, (uintptr_t)vlx_mblk_data(other));
  EXPECT_EQ(count, 2u);
  drop(other);
  // Index nodes are kept too; every node has its own hint.
  const lrbtree_node_layout *xl = &tree_->index_layout;
  vlx_mblk *node = lrbtree_alloc_index(tree_, 1);
  ASSERT_NE(node, nullptr);
  lrbtree_node_make_room(xl, node, 0, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    lrbtree_record k = {i * 100ull, 2, 0};
    lrbtree_entry_encode(xl, lrbtree_node_entry(xl, node, i), &k);
  }
  EXPECT_EQ(lrbtree_search_index(tree_, node, 150), 1u);
  ASSERT_TRUE(lrb_aid_find(tree_, node, &data, &first, &count));
  EXPECT_EQ(data, (uintptr_t)vlx_mblk_data(node));
  EXPECT_EQ(first, lrbtree_node_header(node)->first);
  EXPECT_EQ(count, 3u);
  ASSERT_TRUE(lrb_aid_find(tree_, leaf, &data, &first, &count));
  EXPECT_EQ(count, 6u);
  tree_->stats->index_entries -= 3;
  tree_->stats->index_nodes--;
  tree_->stats->index_frees++;
  lrb_free_node(tree_, node, 1);
  drop(leaf);
  check_tree();
}

// A search right after its node was fetched ahead compares what it saw with
// the hint the fetch found rather than looking it up again: a changed node
// must still be noted, and so must one the table lost since the fetch.
TEST_F(LrbtreeNodeTest, SearchAfterFetchAheadNotesWhatChanged) {
  tree_->aid_min_nodes = 1;
  lrb_aid_fit(tree_);
  ASSERT_NE(tree_->aid, nullptr);
  vlx_mblk *leaf = leaf_with({{10, 4}, {20, 10}, {40, 1}, {100, 64}});
  vlx_mblk *other = leaf_with({{500, 8}, {600, 8}});
  const lrbtree_node_layout *lay = &tree_->leaf_layout;
  uintptr_t data = 0;
  uint32_t first = 0, count = 0;
  auto hinted_count = [&](vlx_mblk *b) -> uint32_t {
    return lrb_aid_find(tree_, b, &data, &first, &count) ? count : 0;
  };
  // Searched, then fetched ahead with that hint and searched again: kept.
  EXPECT_EQ(lrbtree_search_leaf(tree_, leaf, 25), 1u);
  EXPECT_EQ(lrbtree_search_leaf(tree_, other, 600), 1u);
  lrb_aid_prefetch(tree_, leaf, 0, 25, 0, 200, nullptr, 0);
  EXPECT_EQ(lrbtree_search_leaf(tree_, leaf, 25), 1u);
  EXPECT_EQ(hinted_count(leaf), 4u);
  const struct {
    const char *what;
    bool refit;        // the table made anew between the fetch and the search
    bool fetch_other;  // another leaf fetched ahead last
  } cases[] = {{"fetched with the old hint", false, false},
               {"the table made anew since the fetch", true, false},
               {"another node fetched since", false, true}};
  uint32_t want = 4;
  for (const auto &c : cases) {
    // One more run in front, then the fetch ahead (the hint still has the
    // old count) and the search, which must note the new count.
    lrbtree_node_make_room(lay, leaf, 0, 1);
    lrbtree_record r = {9 - (want - 4ull), 60, 1};  // first, address, length
    lrbtree_entry_encode(lay, lrbtree_node_entry(lay, leaf, 0), &r);
    ++want;
    EXPECT_EQ(lrbtree_search_leaf(tree_, other, 600), 1u) << c.what;
    lrb_aid_prefetch(tree_, leaf, 0, 25, 0, 200, nullptr, 0);
    if (c.refit) {
      lrb_aid_free(tree_);
      lrb_aid_fit(tree_);
      ASSERT_NE(tree_->aid, nullptr);
      EXPECT_EQ(hinted_count(leaf), 0u) << c.what;
    }
    if (c.fetch_other) lrb_aid_prefetch(tree_, other, 0, 600, 500, 700, nullptr, 0);
    EXPECT_EQ(lrbtree_search_leaf(tree_, leaf, 25), want - 3) << c.what;
    EXPECT_EQ(hinted_count(leaf), want) << c.what;
    EXPECT_EQ(first, lrbtree_node_header(leaf)->first) << c.what;
    EXPECT_EQ(data, (uintptr_t)vlx_mblk_data(leaf)) << c.what;
  }
  drop(other);
  drop(leaf);
  check_tree();
}

// Through the tree's own descents: the hint a lookup's search of a leaf
// keeps is the one the next descent to that leaf fetches ahead with (a leaf
// is kept by its parent's slot), also after other leaves were looked up and
// after the leaf changed.
TEST_F(LrbtreeNodeTest, LookupsKeepLeafHintsWhereTheNextDescentLooks) {
  tree_->aid_min_nodes = 1;
  for (uint64_t i = 0; i < 3000; ++i)
    ASSERT_EQ(lrbtree_add(tree_, 8 * i, 8, chain_.addr(i / 64, (i % 64) * 8), nullptr, nullptr), 0);
  ASSERT_NE(tree_->aid, nullptr);
  ASSERT_GE(tree_->depth, 1);
  uint64_t found = 0;
  const lrbtree_enum_ops ops = {[](uint64_t, uint64_t, void *arg, uint64_t addr, lrbtree_record *) {
                                  *static_cast<uint64_t *>(arg) = addr;
                                  return 0;
                                },
                                nullptr, nullptr};
  // The leaf a lookup of `sector` ends on, and what the descent to it saw
  // of it ahead (0: no hint).
  auto look = [&](uint64_t sector, vlx_mblk **leaf) {
    lrbtree_cursor c = {};
    EXPECT_EQ(lrbtree_cursor_descend(tree_, &c, sector), 0);
    *leaf = c.lv[0].node;
    const uint64_t seen = tree_->aid_seen[0];
    lrbtree_cursor_release(tree_, &c);
    found = 0;
    EXPECT_EQ(lrbtree_enumerate(tree_, sector, 1, &ops, &found, 0), 0);
    EXPECT_NE(found, 0u) << sector;
    return seen;
  };
  const uint64_t far = 8 * 2900;
  vlx_mblk *a = nullptr, *b = nullptr;
  (void)look(40, &a);
  (void)look(far, &b);
  ASSERT_NE(a, b) << "two leaves";
  // Hints name the leaf's data block (bits 28 on: its page number) and its
  // count (bits 9-17).
  auto names = [](uint64_t hint, vlx_mblk *leaf) {
    return hint >> 28 == (uint64_t)(uintptr_t)vlx_mblk_data(leaf) >> 12 &&
           ((hint >> 9) & 511) == lrbtree_node_count(leaf);
  };
  vlx_mblk *again = nullptr;
  EXPECT_TRUE(names(look(40, &again), a));
  EXPECT_EQ(again, a);
  EXPECT_TRUE(names(look(far, &again), b));
  // A sector removed inside a run of a (one run more): the next lookup
  // notes the new count, and the one after fetches with it.
  ASSERT_EQ(lrbtree_update(tree_, 4, 1, 0, LRBTREE_LIMIT_ALL, nullptr, nullptr), 0);
  const uint32_t grown = lrbtree_node_count(a);
  (void)look(40, &again);
  ASSERT_EQ(again, a);
  (void)look(far, &again);
  const uint64_t seen = look(40, &again);
  EXPECT_TRUE(names(seen, a)) << "count " << ((seen >> 9) & 511) << " of " << grown;
  check_tree();
}

// The aid grows with the tree (two slots a node), goes when the tree falls
// below its minimum and costs well under a byte a mapped run.
TEST_F(LrbtreeNodeTest, SearchAidFollowsTheTreeSize) {
  EXPECT_EQ(tree_->aid, nullptr) << "a small tree has none";
  EXPECT_EQ(lrbtree_aid_bytes(tree_), 0u);
  tree_->aid_min_nodes = 8;
  uint64_t most = 0;
  for (uint64_t i = 0; i < 20000; ++i) {
    ASSERT_EQ(lrbtree_add(tree_, 4 * i, 2, 16 + 2 * i, nullptr, nullptr), 0);
    uint64_t nodes = tree_->stats->leaf_nodes + tree_->stats->index_nodes;
    if (nodes < 8) {
      EXPECT_EQ(tree_->aid, nullptr) << i;
      continue;
    }
    ASSERT_NE(tree_->aid, nullptr) << i;
    EXPECT_GE(tree_->aid_slots, 2 * nodes) << i;
    EXPECT_EQ(tree_->aid_slots & (tree_->aid_slots - 1), 0u) << i;
    most = tree_->aid_slots;
  }
  EXPECT_GT(most, 64u);
  EXPECT_LE(lrbtree_aid_bytes(tree_), tree_->stats->leaf_entries / 8) << "an eighth of a byte a run at most";
  EXPECT_EQ(lrbtree_aid_bytes(tree_), tree_->aid_slots * 8);
  // Counters as a bad root record might bring them: the aid stays sized by
  // the blocks the cache really holds.
  const uint64_t leaves = tree_->stats->leaf_nodes;
  for (uint64_t bad : {1ull << 40, ~0ull - 3}) {
    tree_->stats->leaf_nodes = bad;
    lrb_aid_fit(tree_);
    EXPECT_LE(tree_->aid_slots, 4 * cache_.count + 64) << bad;
  }
  tree_->stats->leaf_nodes = leaves;
  lrb_aid_fit(tree_);
  ASSERT_EQ(lrbtree_update(tree_, 0, 80000, 0, LRBTREE_LIMIT_ALL, nullptr, nullptr), 0);
  EXPECT_EQ(tree_->aid, nullptr);
  EXPECT_EQ(lrbtree_aid_bytes(tree_), 0u);
  check_tree();
}

TEST_F(LrbtreeNodeTest, FullBlockRangeFailsAllocation) {
  // Narrow the tree's block range to the two blocks it already uses.
  tree_->block_high = tree_->block_low + 3;
  vmk_sim_log_clear();
  EXPECT_EQ(lrbtree_alloc_leaf(tree_), nullptr);
  EXPECT_EQ(logged("<3>vlxerr vxc0: failed to allocate leaf node: -17\n"), 1u);
  EXPECT_EQ(logged("<3>vlxerr vxc0: setting lrbtree to error state (@ src/kernel/vlx-lrbtree/alloc:64)\n"), 1u);
  EXPECT_EQ(tree_->error, -ENOMEM);
  tree_->error = 0;
  EXPECT_EQ(lrbtree_alloc_index(tree_, 1), nullptr);
  EXPECT_EQ(logged("<3>vlxerr vxc0: failed to allocate index node: -17\n"), 1u);
  EXPECT_EQ(logged("(@ src/kernel/vlx-lrbtree/alloc:99)\n"), 1u);
}

}  // namespace
