// Range tree update and enumeration: the cut cases, balancing windows, root
// growth, reserved marks, merging, conditional removal, argument checks and
// the error state.
#include "vlx-lrbtree/tests/tree_fixture.h"

namespace {

// One callback report: start sector, length and log address. Gaps carry address 0, so data and
// gaps can be compared through the same equality operator, which lets gtest compare whole vectors.
struct Span {
  uint64_t first, len, addr;
  bool operator==(const Span &o) const { return first == o.first && len == o.len && addr == o.addr; }
};

// Collects what an enumeration reports and also steers it: data_rc and empty_rc are what the
// callbacks return, so a test sets them beforehand to stop the walk at the first run or the first
// gap.
struct Seen {
  std::vector<Span> data, empty;
  int data_rc = 0, empty_rc = 0;
  int leaves = 0;
};

// Records the run before returning the code, so a run whose callback stops the enumeration still
// shows up in Seen::data.
int see_data(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *) {
  auto *s = static_cast<Seen *>(arg);
  s->data.push_back({first, len, addr});
  return s->data_rc;
}
int see_empty(uint64_t first, uint64_t len, void *arg) {
  auto *s = static_cast<Seen *>(arg);
  s->empty.push_back({first, len, 0});
  return s->empty_rc;
}
int see_leaf(uint64_t, uint64_t, void *arg, lrbtree *, vlx_mblk *) {
  static_cast<Seen *>(arg)->leaves++;
  return 0;
}
const lrbtree_enum_ops kSee = {see_data, see_empty, see_leaf};

class LrbtreeUpdateTest : public TreeTest {
 protected:
  // An ASSERT that fails in the base SetUp leaves only that function, so the fatal flag has to be
  // tested here before a tree is built on a broken fixture.
  void SetUp() override {
    TreeTest::SetUp();
    if (HasFatalFailure()) return;
    make_tree();
  }
  // Without rc the enumeration is expected to succeed. A test that expects a failure passes rc and
  // checks the code itself; whatever was reported before the stop is still returned.
  Seen enumerate(uint64_t s, uint64_t len, uint32_t flags = 0, int *rc = nullptr) {
    Seen seen;
    int r = lrbtree_enumerate(tree_, s, len, &kSee, &seen, flags);
    if (rc != nullptr)
      *rc = r;
    else
      EXPECT_EQ(r, 0);
    return seen;
  }
  // Entry counts of the leaves from left to right, that is, in key order. The root counts as level
  // tree_->depth and the leaves as level 0, so at depth 1 the root's children are already leaves.
  std::vector<uint32_t> leaf_counts() {
    std::vector<uint32_t> out;
    std::vector<lrbtree_record> dummy;
    counts(tree_->root, tree_->depth, &out);
    return out;
  }
  void counts(vlx_mblk *node, int level, std::vector<uint32_t> *out) {
    if (level == 0) {
      out->push_back(lrbtree_node_count(node));
      return;
    }
    for (uint32_t i = 0; i < lrbtree_node_count(node); ++i)
      counts(lrb_child(&tree_->index_layout, lrbtree_node_entry(&tree_->index_layout, node, i)), level - 1, out);
  }
  // Log address of packet idx in erase block eb. Tests that don't care about the age of a run stay
  // in erase block 2.
  uint64_t A(uint64_t idx, uint64_t eb = 2) { return chain_.addr(eb, idx); }
};

// A new run strictly inside an old one leaves a head and a tail. Here 64 sectors cut at 10 to 20
// give lengths 10, 10 and 44, and the tail's address moves on by 20 packets to stay in step with
// its sectors.
TEST_F(LrbtreeUpdateTest, InsertInsideARunCutsItInThree) {
  tree_->base = 5000;
  const uint64_t a = A(0), b = A(500);
  int64_t counter = 0;
  ASSERT_EQ(lrbtree_add(tree_, 0, 64, a, &counter, nullptr), 0);
  EXPECT_TRUE(pieces_.empty());
  ASSERT_EQ(lrbtree_add(tree_, 10, 10, b, &counter, nullptr), 0);
  ASSERT_EQ(pieces_.size(), 1u);
  EXPECT_EQ(pieces_[0], (Piece{5010, A(10), 10})) << "absolute sector, address advanced by 10";
  auto e = entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ((Span{e[0].first, e[0].len, e[0].addr}), (Span{0, 10, a}));
  EXPECT_EQ((Span{e[1].first, e[1].len, e[1].addr}), (Span{10, 10, b}));
  EXPECT_EQ((Span{e[2].first, e[2].len, e[2].addr}), (Span{20, 44, A(20)}));
  // The first add counts 64 sectors; the second adds 10 and takes off the 10 it replaces, so the
  // sum stays 64.
  EXPECT_EQ(counter, 64);
  check_tree();
}

TEST_F(LrbtreeUpdateTest, OverwritesAcrossSeveralRuns) {
  // [0,8) [8,16) [16,24) [30,40): overwrite [4, 34).
  ASSERT_EQ(lrbtree_add(tree_, 0, 8, A(0), nullptr, nullptr), 0);
  ASSERT_EQ(lrbtree_add(tree_, 8, 8, A(100), nullptr, nullptr), 0);
  ASSERT_EQ(lrbtree_add(tree_, 16, 8, A(200), nullptr, nullptr), 0);
  ASSERT_EQ(lrbtree_add(tree_, 30, 10, A(300), nullptr, nullptr), 0);
  int64_t counter = 0;
  ASSERT_EQ(lrbtree_add(tree_, 4, 30, A(600), &counter, nullptr), 0);
  EXPECT_EQ(pieces_, (std::vector<Piece>{{4, A(4), 4}, {8, A(100), 8}, {16, A(200), 8}, {30, A(300), 4}}));
  // The new run covers 30 sectors, of which 4 + 8 + 8 + 4 = 24 were mapped before. Only the hole
  // from 24 to 30 is newly mapped, so the net change is 6.
  EXPECT_EQ(counter, 30 - 24);
  Seen s = enumerate(0, 50);
  // The last old run loses its first 4 sectors, so what is left starts at 34 with address A(300 +
  // 4). The mapped total is then 4 + 30 + 6 = 40.
  EXPECT_EQ(s.data, (std::vector<Span>{{0, 4, A(0)}, {4, 30, A(600)}, {34, 6, A(304)}}));
  EXPECT_EQ(s.empty, (std::vector<Span>{{40, 10, 0}}));
  EXPECT_EQ(tree_->stats->mapped_sectors, 40u);
  check_tree();
}

TEST_F(LrbtreeUpdateTest, RemovalCases) {
  // Nothing mapped: nothing changes, nothing is reported.
  int64_t counter = 0;
  ASSERT_EQ(lrbtree_update(tree_, 0, 5000, 0, LRBTREE_LIMIT_ALL, &counter, nullptr), 0);
  EXPECT_TRUE(pieces_.empty());
  EXPECT_EQ(counter, 0);
  // Older (erase block 1) and newer (erase block 3) runs; a limit at erase
  // block 2 removes only the older ones, even behind a newer one.
  ASSERT_EQ(lrbtree_add(tree_, 0, 8, A(0, 1), nullptr, nullptr), 0);
  ASSERT_EQ(lrbtree_add(tree_, 8, 8, A(0, 3), nullptr, nullptr), 0);
  ASSERT_EQ(lrbtree_add(tree_, 16, 8, A(8, 1), nullptr, nullptr), 0);
  // The limit is a position along the log, not an address. Taking the first packet of erase block
  // 2 puts runs in block 1 before it and runs in block 3 after it.
  uint64_t limit = TestChain::position(&chain_, A(0, 2));
  ASSERT_EQ(lrbtree_update(tree_, 2, 20, 0, limit, &counter, nullptr), 0);
  EXPECT_EQ(pieces_, (std::vector<Piece>{{2, A(2, 1), 6}, {16, A(8, 1), 6}}));
  // The range is 2 to 22. It takes 6 sectors from the first run and 6 from the third, while the
  // newer run between them keeps its 8.
  EXPECT_EQ(counter, -12);
  Seen s = enumerate(0, 24);
  EXPECT_EQ(s.data, (std::vector<Span>{{0, 2, A(0, 1)}, {8, 8, A(0, 3)}, {22, 2, A(14, 1)}}));
  // A removal inside one run leaves head and tail.
  pieces_.clear();
  ASSERT_EQ(lrbtree_update(tree_, 10, 2, 0, LRBTREE_LIMIT_ALL, &counter, nullptr), 0);
  EXPECT_EQ(pieces_, (std::vector<Piece>{{10, A(2, 3), 2}}));
  s = enumerate(8, 8);
  EXPECT_EQ(s.data, (std::vector<Span>{{8, 2, A(0, 3)}, {12, 4, A(4, 3)}}));
  check_tree();
}

TEST_F(LrbtreeUpdateTest, ReservedMarkLowersTheCountUnreported) {
  int64_t counter = 0;
  ASSERT_EQ(lrbtree_add(tree_, 100, 8, 1, &counter, nullptr), 0);
  ASSERT_EQ(lrbtree_add(tree_, 100, 8, A(0), &counter, nullptr), 0);
  EXPECT_TRUE(pieces_.empty());
  // The mark counts 8 sectors when added. Writing real data over it takes those 8 off and adds 8,
  // so the counter ends at 8 rather than 16, yet no piece is reported because the mark names no
  // log packets.
  EXPECT_EQ(counter, 8);
  EXPECT_EQ(tree_->stats->mapped_sectors, 8u);
  // The mark is never advanced: a cut keeps address 1 in both halves.
  ASSERT_EQ(lrbtree_add(tree_, 200, 8, 1, &counter, nullptr), 0);
  ASSERT_EQ(lrbtree_update(tree_, 202, 2, 0, LRBTREE_LIMIT_ALL, &counter, nullptr), 0);
  Seen s = enumerate(200, 8);
  // An ordinary run would have its second half start at address 1 + 4 = 5; the mark must stay 1 or
  // it would turn into a bogus log address.
  EXPECT_EQ(s.data, (std::vector<Span>{{200, 2, 1}, {204, 4, 1}}));
  EXPECT_TRUE(pieces_.empty());
}

// Runs are joined only if they touch both in sectors and in packets and lie in one erase block.
// Each pair of neighbours here breaks a different one of these conditions, except the first pair,
// which is joined into 16 sectors.
TEST_F(LrbtreeUpdateTest, MergingFollowsPacketsWithinAnEraseBlock) {
  const uint64_t ppe = chain_.ppe;
  ASSERT_EQ(lrbtree_add(tree_, 0, 8, A(100), nullptr, nullptr), 0);
  ASSERT_EQ(lrbtree_add(tree_, 8, 8, A(108), nullptr, nullptr), 0);
  // Continues along the log, but in the next erase block.
  ASSERT_EQ(lrbtree_add(tree_, 16, 8, A(ppe - 8, 2), nullptr, nullptr), 0);
  ASSERT_EQ(lrbtree_add(tree_, 24, 8, A(0, 3), nullptr, nullptr), 0);
  // A gap, then a run that would continue the packets.
  ASSERT_EQ(lrbtree_add(tree_, 40, 8, A(8, 3), nullptr, nullptr), 0);
  Seen merged = enumerate(0, 48, LRBTREE_ENUM_MERGE);
  EXPECT_EQ(merged.data, (std::vector<Span>{{0, 16, A(100)}, {16, 8, A(ppe - 8, 2)}, {24, 8, A(0, 3)}, {40, 8, A(8, 3)}}));
  EXPECT_EQ(merged.empty, (std::vector<Span>{{32, 8, 0}}));
  // Without the merge flag the stored runs come out one by one, clipped to the asked range 4 to
  // 12; the clipped start also moves the address from A(100) to A(104).
  Seen plain = enumerate(4, 8);
  EXPECT_EQ(plain.data, (std::vector<Span>{{4, 4, A(104)}, {8, 4, A(108)}}));
}

TEST_F(LrbtreeUpdateTest, EnumerationCallbacks) {
  Seen s = enumerate(0, 1000);
  EXPECT_TRUE(s.data.empty());
  EXPECT_EQ(s.empty, (std::vector<Span>{{0, 1000, 0}})) << "an empty tree is one gap";
  EXPECT_EQ(s.leaves, 1);
  ASSERT_EQ(lrbtree_add(tree_, 10, 4, A(0), nullptr, nullptr), 0);
  ASSERT_EQ(lrbtree_add(tree_, 20, 4, A(50), nullptr, nullptr), 0);

  // -EAGAIN stops silently; another error is reported with the leaf.
  vmk_sim_log_clear();
  Seen stop;
  stop.data_rc = -EAGAIN;
  EXPECT_EQ(lrbtree_enumerate(tree_, 0, 100, &kSee, &stop, 0), -EAGAIN);
  // The gap from 0 to 10 is reported first and returns 0; the run at 10 then returns -EAGAIN, so
  // the run at 20 is never seen.
  EXPECT_EQ(stop.data.size(), 1u);
  EXPECT_EQ(vmk_sim_log_count(), 0u);
  Seen bad;
  bad.empty_rc = -EIO;
  EXPECT_EQ(lrbtree_enumerate(tree_, 0, 100, &kSee, &bad, 0), -EIO);
  EXPECT_EQ(logged("enumeration cancelled by on_empty_range: -5 -- node"), 1u);
  EXPECT_EQ(logged("<6>vlxinf  LFE   0:              10,     4, "), 1u) << "the leaf's entries after -EIO";
  // Without on_empty_range an empty part is just skipped; a positive result
  // rewrites the entry from the record.
  lrbtree_enum_ops rewrite = {[](uint64_t, uint64_t, void *, uint64_t, lrbtree_record *rec) -> int {
                                // The callback changes the record it is handed, and returning 1 is
                                // what gets the change written back to the leaf. The enumeration
                                // that follows reads the new addresses from the tree.
                                rec->addr += 1;
                                return 1;
                              },
                              nullptr, nullptr};
  ASSERT_EQ(lrbtree_enumerate(tree_, 0, 100, &rewrite, nullptr, 0), 0);
  s = enumerate(0, 30);
  EXPECT_EQ(s.data, (std::vector<Span>{{10, 4, A(1)}, {20, 4, A(51)}}));
}

TEST_F(LrbtreeUpdateTest, OnlyLeafEmptiedStays) {
  for (uint64_t i = 0; i < 2000; ++i) ASSERT_EQ(lrbtree_add(tree_, i * 4, 2, A(i % 500), nullptr, nullptr), 0);
  // A leaf holds at most 453 entries, so 2000 separate runs need at least five leaves. The
  // two-sector holes between the runs keep them from touching.
  EXPECT_GT(check_tree().leaves, 4u);
  ASSERT_EQ(lrbtree_update(tree_, 0, 8000, 0, LRBTREE_LIMIT_ALL, nullptr, nullptr), 0);
  TreeShape s = check_tree();
  EXPECT_EQ(s.depth, 1);
  EXPECT_EQ(s.leaves, 1u);
  EXPECT_EQ(s.leaf_entries, 0u);
  // Every leaf but one must have been freed, since the tree keeps a leaf under its root even when
  // nothing is mapped.
  EXPECT_EQ(tree_->stats->leaf_frees, tree_->stats->leaf_allocs - 1);
  // Still usable.
  ASSERT_EQ(lrbtree_add(tree_, 7, 1, A(0), nullptr, nullptr), 0);
  EXPECT_EQ(enumerate(0, 10).data, (std::vector<Span>{{7, 1, A(0)}}));
}

TEST_F(LrbtreeUpdateTest, TwoNodeWindowsFromEitherSide) {
  // 453 entries fill a leaf; the 454th makes it split into 227 and 227. The even sectors 0 to 452
  // stay in the first leaf, so the second starts at sector 454.
  for (uint64_t i = 0; i < 454; ++i) ASSERT_EQ(lrbtree_add(tree_, i * 2, 1, A(i), nullptr, nullptr), 0);
  EXPECT_EQ(leaf_counts(), (std::vector<uint32_t>{227, 227})) << "a lone full leaf splits in two";
  // Fill the first leaf (sectors below 454) and overflow it.
  for (uint64_t i = 0; i < 226; ++i) ASSERT_EQ(lrbtree_add(tree_, i * 2 + 1, 1, A(i), nullptr, nullptr), 0);
  EXPECT_EQ(leaf_counts(), (std::vector<uint32_t>{453, 227}));
  // Sector 453 still belongs to the first leaf, which is full. Both leaves together hold 453 + 227
  // + 1 = 681 entries, shared out as 341 and 340 without a third leaf.
  ASSERT_EQ(lrbtree_add(tree_, 453, 1, A(0), nullptr, nullptr), 0);
  EXPECT_EQ(leaf_counts(), (std::vector<uint32_t>{341, 340}));
  check_tree();
  // Fill the last leaf and overflow it.
  for (uint64_t i = 0; i < 113; ++i) ASSERT_EQ(lrbtree_add(tree_, 700 + i * 2 + 1, 1, A(i), nullptr, nullptr), 0);
  EXPECT_EQ(leaf_counts(), (std::vector<uint32_t>{341, 453}));
  // Overflow in the last leaf has to lean on its left neighbour: 341 + 453 + 1 = 795 entries
  // become 398 and 397.
  ASSERT_EQ(lrbtree_add(tree_, 2000, 1, A(0), nullptr, nullptr), 0);
  EXPECT_EQ(leaf_counts(), (std::vector<uint32_t>{398, 397}));
  check_tree();
}

TEST_F(LrbtreeUpdateTest, RootOverflowGrowsTheTree) {
  uint64_t i = 0;
  // Appends until the depth changes, so the test needs no knowledge of how many entries that
  // takes. Afterwards i equals the number of runs added, and the last one sits at sector 2i - 2.
  for (; tree_->depth == 1; ++i) ASSERT_EQ(lrbtree_add(tree_, i * 2, 1, A(i % 900), nullptr, nullptr), 0);
  EXPECT_EQ(tree_->depth, 2);
  EXPECT_EQ(lrbtree_node_count(tree_->root), 2u) << "old root and the new node";
  EXPECT_EQ(lrbtree_node_level(tree_->root), 2);
  EXPECT_EQ(tree_->stats->root_block, vlx_mblk_number(tree_->root));
  TreeShape s = check_tree();
  EXPECT_EQ(s.leaf_entries, i);
  EXPECT_EQ(enumerate(i * 2 - 2, 1).data, (std::vector<Span>{{i * 2 - 2, 1, A((i - 1) % 900)}}));
}

TEST_F(LrbtreeUpdateTest, ArgumentChecks) {
  // Pins the limits on both sides: 64 sectors pass and 65 fail, a range may end exactly at sector
  // 2^32 but not beyond it, and a zero length is accepted as nothing to do.
  const struct {
    uint64_t first, len, addr;
    int rc;
  } cases[] = {
      {0, 65, A(0), -EINVAL},
      {0, 1, 0x3ffffffffull, -EINVAL},
      {0, 1, 0x3fffffffeull, 0},
      {0, 64, A(0), 0},
      {(1ull << 32) - 8, 8, A(0), 0},
      {(1ull << 32) - 8, 9, A(0), -EINVAL},
      {1ull << 32, 1, A(0), -EINVAL},
      {5, 0, A(0), 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lrbtree_add(tree_, c.first, c.len, c.addr, nullptr, nullptr), c.rc) << c.first << "+" << c.len;
  EXPECT_EQ(lrbtree_update(tree_, 1ull << 32, 1, 0, LRBTREE_LIMIT_ALL, nullptr, nullptr), -EINVAL);
  // A refused argument is the caller's mistake and must leave the tree usable.
  EXPECT_EQ(tree_->error, 0);
  check_tree();
}

TEST_F(LrbtreeUpdateTest, InvalidationFailureSetsTheErrorState) {
  ASSERT_EQ(lrbtree_add(tree_, 0, 16, A(0), nullptr, nullptr), 0);
  ASSERT_EQ(lrbtree_add(tree_, 16, 16, A(16), nullptr, nullptr), 0);
  // A positive result stops the update and is returned; no error state.
  invalidate_rc_ = 3;
  int64_t counter = 0;
  EXPECT_EQ(lrbtree_add(tree_, 8, 16, A(100), &counter, nullptr), 3);
  EXPECT_EQ(tree_->error, 0);
  // The add covers 8 to 24. Its first piece, 8 to 16, has been taken out when the callback stops
  // the update, so the counter shows -8 and the new run's 16 sectors are never added.
  EXPECT_EQ(counter, -8) << "the net change so far is still added";
  // A negative one puts the tree into its error state.
  tree_->base = 1000;
  invalidate_rc_ = -EIO;
  vmk_sim_log_clear();
  EXPECT_EQ(lrbtree_add(tree_, 20, 4, A(200), nullptr, nullptr), -EIO);
  EXPECT_EQ(tree_->error, -EIO);
  EXPECT_EQ(logged("<3>vlxerr invalidation failed for range 1020-1024 called from gpkt"), 1u);
  EXPECT_EQ(logged("<3>vlxerr vxc0: setting lrbtree to error state (@ src/kernel/vlx-lrbtree/update:118)\n"), 1u);
  EXPECT_EQ(logged("<3>vlxerr ------ Print Path ------ \n"), 1u);
  EXPECT_EQ(logged("<3>vlxerr 1: index=0 of 1 (based at "), 1u);
  // From now on: updates give the error, additions and enumerations -EINVAL.
  EXPECT_EQ(lrbtree_update(tree_, 0, 4, 0, LRBTREE_LIMIT_ALL, nullptr, nullptr), -EIO);
  EXPECT_EQ(lrbtree_add(tree_, 100, 4, A(0), nullptr, nullptr), -EINVAL);
  int rc = 0;
  enumerate(0, 10, 0, &rc);
  EXPECT_EQ(rc, -EINVAL);
}

TEST_F(LrbtreeUpdateTest, FailedNodeAllocation) {
  tree_->block_high = tree_->block_low + 3;  // no block left for a new node
  for (uint64_t i = 0; i < 453; ++i) ASSERT_EQ(lrbtree_add(tree_, i * 2, 1, A(i), nullptr, nullptr), 0);
  vmk_sim_log_clear();
  int64_t counter = 0;
  // The lone leaf is full at 453 entries, so this insertion needs a second leaf and can't get one.
  // The caller sees -ENOMEM whatever code the allocator logged.
  EXPECT_EQ(lrbtree_add(tree_, 5000, 1, A(0), &counter, nullptr), -ENOMEM);
  EXPECT_EQ(logged("<3>vlxerr vxc0: failed to allocate leaf node: -17\n"), 1u);
  EXPECT_EQ(logged("<3>vlxerr vxc0: setting lrbtree to error state (@ src/kernel/vlx-lrbtree/alloc:64)\n"), 1u);
  EXPECT_EQ(tree_->error, -ENOMEM);
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(lrbtree_update(tree_, 0, 2, 0, LRBTREE_LIMIT_ALL, nullptr, nullptr), -ENOMEM);
  EXPECT_EQ(lrbtree_add(tree_, 1, 1, A(0), nullptr, nullptr), -EINVAL);
  int rc = 0;
  enumerate(0, 10, 0, &rc);
  EXPECT_EQ(rc, -EINVAL);
  // The failed insertion must not leave a half-changed structure behind, so the shape checks still
  // have to pass in the error state.
  check_tree();
}

TEST_F(LrbtreeUpdateTest, AdvanceOffTheChainIsACorruptMapping) {
  const uint64_t last = chain_.ebs - 1;
  // Only the first 32 sectors of this run have packets left in the last erase block. The add
  // succeeds; the trouble shows when sector 40 is asked for, as that means advancing 8 packets
  // past the end.
  ASSERT_EQ(lrbtree_add(tree_, 0, 64, A(chain_.ppe - 32, last), nullptr, nullptr), 0);
  int rc = 0;
  Seen s = enumerate(40, 8, 0, &rc);
  EXPECT_EQ(rc, -EIO) << "enumeration";
  // A failed read reports the bad mapping but leaves the tree as it is. The update below meets the
  // same mapping and does set the error state.
  EXPECT_EQ(tree_->error, 0);
  EXPECT_EQ(lrbtree_update(tree_, 40, 8, 0, LRBTREE_LIMIT_ALL, nullptr, nullptr), -EIO);
  EXPECT_EQ(tree_->error, -EIO);
}

// Window moves on loose leaves: counts reach the desired ones and every key
// stays in order, pending records included.
TEST_F(LrbtreeUpdateTest, WindowMovesKeepKeyOrder) {
  // cur holds the entries really in each node, des the wanted counts. The sums must agree with the
  // pending records included: 453 + 2 = 227 + 228. In that row slot 226 puts the first pending
  // record last in node 0 and the second first in node 1.
  const struct {
    std::vector<uint16_t> cur, des;
    uint32_t focus, slot, pending;
  } cases[] = {
      {{10, 0, 0}, {4, 3, 3}, 0, 0, 0},
      {{0, 10, 0}, {4, 3, 3}, 1, 0, 0},
      {{5, 5, 0}, {3, 3, 4}, 0, 0, 0},
      {{453, 0}, {227, 227}, 0, 453, 1},       // a split appending at the end
      {{453, 0}, {227, 228}, 0, 226, 2},       // two records across the cut
      {{300, 453, 200, 0}, {239, 239, 238, 238}, 1, 0, 1},
  };
  const lrbtree_node_layout *ll = &tree_->leaf_layout;
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.cur));
    lrbtree_window w = {};
    w.layout = ll;
    w.nodes = (int)c.cur.size();
    w.focus = (int)c.focus;
    uint64_t key = 0, pending_key = 0;
    for (int i = 0; i < w.nodes; ++i) {
      w.node[i] = lrbtree_alloc_leaf(tree_);
      ASSERT_NE(w.node[i], nullptr);
      uint32_t real = c.cur[i];  // entries in the node; the pending ones come on top
      lrbtree_node_make_room(ll, w.node[i], 0, real);
      for (uint32_t j = 0; j < real; ++j) {
        // Leaves a hole in the key sequence for the pending records, 10 per record, so that after
        // the move the keys run 0, 10, 20 and so on without a break.
        if (i == w.focus && j == c.slot) {
          pending_key = key;
          key += 10 * c.pending;
        }
        lrbtree_record r = {key, A(j), 1};
        key += 10;
        lrbtree_entry_encode(ll, lrbtree_node_entry(ll, w.node[i], j), &r);
      }
      // A slot equal to the node's count means appending. The loop above never reaches that index,
      // so the hole is made here.
      if (i == w.focus && c.slot == real) {
        pending_key = key;
        key += 10 * c.pending;
      }
      // The window's current count of the focus node includes the pending records, although they
      // aren't in the node yet.
      w.cur[i] = (uint16_t)(real + (i == w.focus ? c.pending : 0));
      w.des[i] = c.des[i];
    }
    lrbtree_record recs[2] = {{pending_key, A(1), 1}, {pending_key + 10, A(2), 1}};
    lrbtree_window_move(&w, recs, c.pending, c.slot);
    uint64_t expect = 0;
    for (int i = 0; i < w.nodes; ++i) {
      EXPECT_EQ(lrbtree_node_count(w.node[i]), c.des[i]) << "node " << i;
      for (uint32_t j = 0; j < lrbtree_node_count(w.node[i]); ++j) {
        lrbtree_record r;
        lrbtree_entry_decode(ll, lrbtree_node_entry(ll, w.node[i], j), &r);
        EXPECT_EQ(r.first, expect) << "node " << i << " entry " << j;
        expect += 10;
      }
    }
    // Reaching the final key shows that no entry was lost or doubled, which the order check alone
    // would not prove at the end.
    EXPECT_EQ(expect, key);
    for (int i = 0; i < w.nodes; ++i) {
      // These leaves never hung in the tree, so their share of the statistics is taken back by
      // hand; otherwise check_tree would compare the tree with counters that are too high.
      tree_->stats->leaf_entries -= lrbtree_node_count(w.node[i]);
      tree_->stats->leaf_nodes--;
      tree_->stats->leaf_frees++;
      lrb_free_node(tree_, w.node[i], 1);
    }
  }
  check_tree();
}

TEST_F(LrbtreeUpdateTest, RootGrowthPastDepthFourIsRefused) {
  // A root at level 4 whose 340 entries all lead down one path to the leaf;
  // only the root's own overflow is exercised.
  const lrbtree_node_layout *xl = &tree_->index_layout;
  vlx_mblk *below = tree_->root;
  for (int level = 2; level <= 4; ++level) {
    vlx_mblk *n = lrbtree_alloc_index(tree_, level);
    ASSERT_NE(n, nullptr);
    uint32_t k = level == 4 ? xl->fanout : 1;
    lrbtree_node_make_room(xl, n, 0, k);
    for (uint32_t i = 0; i < k; ++i) {
      // An index entry's address field holds the child's pointer here. At level 4 all entries name
      // the same child, with keys 0, 100, 200 and so on.
      lrbtree_record r = {i * 100ull, (uint64_t)(uintptr_t)below, 0};
      lrbtree_entry_encode(xl, lrbtree_node_entry(xl, n, i), &r);
    }
    below = n;
  }
  vlx_mblk *old_root = tree_->root;
  tree_->root = below;
  tree_->depth = 4;
  lrbtree_cursor c = {};
  ASSERT_EQ(lrbtree_cursor_descend(tree_, &c, 0), 0);
  vmk_sim_log_clear();
  // Key 50 sorts between the first two root entries, 0 and 100. The root is already at its fanout,
  // so one more entry would need a fifth level.
  lrbtree_record r = {50, (uint64_t)(uintptr_t)old_root, 0};
  EXPECT_EQ(lrbtree_insert_entries(tree_, &c, 4, 1, 1, &r), -ENOMEM);
  lrbtree_cursor_release(tree_, &c);
  EXPECT_EQ(tree_->error, -ENOMEM);
  EXPECT_EQ(tree_->depth, 4);
  // The refusal must come before anything moves: depth and root count are unchanged.
  EXPECT_EQ(lrbtree_node_count(tree_->root), xl->fanout);
  EXPECT_EQ(logged("setting lrbtree to error state"), 1u);
  // The hand-made levels share children; give the tree its old root back.
  tree_->root = old_root;
  tree_->depth = 1;
}

}  // namespace
