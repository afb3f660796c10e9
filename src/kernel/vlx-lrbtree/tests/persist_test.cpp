// Range tree persistence, compaction, sizing and the statistics node.
#include <cstring>
#include <functional>
#include <random>

#include "platform/kvlx_info.h"
#include "vlx-lrbtree/tests/tree_fixture.h"

namespace {

// One run reported by lrbtree_enumerate. The equality lets a test compare whole maps taken before
// and after a save or a compaction.
struct Mapping {
  uint64_t first, len, addr;
  bool operator==(const Mapping &o) const { return first == o.first && len == o.len && addr == o.addr; }
};

// The enumeration callback: arg is the vector that all() passes in. Each call appends one run, so
// the vector keeps the order of the enumeration.
int collect(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *) {
  static_cast<std::vector<Mapping> *>(arg)->push_back({first, len, addr});
  return 0;
}
const lrbtree_enum_ops kCollect = {collect, nullptr, nullptr};

class LrbtreePersistTest : public TreeTest {
 protected:
  // The whole map as a list. The bound of 2^31 lies far above what these tests write: fill()
  // starts runs below 2000000 and gives them at most 16 sectors.
  std::vector<Mapping> all() {
    std::vector<Mapping> out;
    EXPECT_EQ(lrbtree_enumerate(tree_, 0, 1ull << 31, &kCollect, &out, 0), 0);
    return out;
  }
  // Adds n runs of 1 to 16 sectors. The fixed seed makes each run of the test repeat the same
  // adds. Starts are random, so runs can overlap earlier ones and the number of leaf entries need
  // not be n; tests read it from the statistics. A failed ASSERT leaves only this helper, not the
  // calling test.
  void fill(uint64_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t len = 1 + rng() % 16;
      ASSERT_EQ(lrbtree_add(tree_, rng() % 2000000, len, chain_.addr(rng() % 1000, rng() % 512), nullptr, nullptr), 0);
    }
  }
  // Copies the whole block, so the result stays as it was when the block is changed or restored
  // later.
  static std::vector<uint8_t> bytes_of(vlx_mblk *b) {
    const auto *d = static_cast<const uint8_t *>(vlx_mblk_data(b));
    return std::vector<uint8_t>(d, d + VLX_MBLK_SIZE);
  }
  // The leaf a saved child reference names (its block stays in the cache).
  vlx_mblk *leaf_of(uint64_t ref) {
    // Half of a saved reference is the block number: 0x2469 / 2 = 0x1234, the odd bit falling
    // away. The reference is given back at once, so the caller holds none on the returned block.
    vlx_mblk *b = nullptr;
    EXPECT_EQ(vlx_mblk_get(&b, &cache_, ref / 2, VLX_MBLK_LOOKUP), 0);
    vlx_mblk_put(&cache_, b);
    return b;
  }
  // A fresh context over the same blocks, loaded from the root record.
  void reload() {
    lrbtree_context_free(tree_);
    // Cleared so that TearDown does not free the old context a second time if the create below
    // fails.
    tree_ = nullptr;
    // The range 0, 0 is enough here: the load takes the block range from the root record. Unlike
    // make_tree(), this does not set the invalidate callback again.
    ASSERT_EQ(lrbtree_context_create(&tree_, &host_, 32, 0, 0), 0);
    ASSERT_EQ(lrbtree_load(tree_, kRootRec), 0);
  }
};

TEST_F(LrbtreePersistTest, CreatedTree) {
  make_tree();
  const lrbtree_root_rec *rec = tree_->stats;
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(tree_->depth, 1);
  EXPECT_EQ(rec->version, 2);
  EXPECT_EQ(rec->flags & 0x0F, 0x0F);
  EXPECT_EQ(rec->bits, 32u);
  EXPECT_EQ(rec->leaf_nodes, 1u);
  EXPECT_EQ(rec->index_nodes, 1u);
  EXPECT_EQ(rec->index_entries, 1u);
  // Nodes are numbered from the block after block_low: the root takes kLow + 1 and its leaf kLow +
  // 2, which leaves the cursor at kLow + 3.
  EXPECT_EQ(rec->alloc_cursor, kLow + 3);
  EXPECT_EQ(rec->block_low, kLow);
  EXPECT_EQ(rec->root_block, vlx_mblk_number(tree_->root));
  EXPECT_EQ(lrbtree_node_count(tree_->root), 1u);
  // The first key is 0, so even sector 0 has a child to go to.
  EXPECT_EQ(lrb_key(&tree_->index_layout, lrbtree_node_entry(&tree_->index_layout, tree_->root, 0)), 0u);
  check_tree();
  // The record block exists now: a second create of the same tree fails.
  lrbtree *other = nullptr;
  ASSERT_EQ(lrbtree_context_create(&other, &host_, 32, kLow, kLow + 100), 0);
  // Cleared so that the count below covers only the failing create.
  vmk_sim_log_clear();
  EXPECT_EQ(lrbtree_create(other, kRootRec), -EEXIST);
  // The code is kept in the context as well as returned.
  EXPECT_EQ(other->error, -EEXIST);
  EXPECT_EQ(logged("(@ src/kernel/vlx-lrbtree/tree:361)\n"), 1u);
  lrbtree_context_free(other);
}

TEST_F(LrbtreePersistTest, SavedChildReferencesAreOdd) {
  // The root takes block 0x1233, its leaf 0x1234.
  ASSERT_EQ(lrbtree_context_create(&tree_, &host_, 32, 0x1232, 0x2000), 0);
  ASSERT_EQ(lrbtree_create(tree_, kRootRec), 0);
  const lrbtree_node_layout *xl = &tree_->index_layout;
  vlx_mblk *leaf = lrb_child(xl, lrbtree_node_entry(xl, tree_->root, 0));
  // The cursor starts after block 0x1232, so the saved reference can be worked out by hand below.
  ASSERT_EQ(vlx_mblk_number(leaf), 0x1234u);
  ASSERT_EQ(lrbtree_add(tree_, 5, 3, chain_.addr(0, 9), nullptr, nullptr), 0);
  ASSERT_EQ(lrbtree_save(tree_), 0);
  // 0x1234 x 2 + 1 = 0x2469. Saving rewrites the root in memory too, so after it the entry holds a
  // number and not a child pointer, and the tree must be loaded again before it is walked.
  EXPECT_EQ(lrb_child_ref(xl, lrbtree_node_entry(xl, tree_->root, 0)), 0x2469u);
  lrbtree_context_free(tree_);
  tree_ = nullptr;
  ASSERT_EQ(lrbtree_context_create(&tree_, &host_, 32, 0, 0), 0);
  ASSERT_EQ(lrbtree_load(tree_, kRootRec), 0);
  // The new context was created with an empty range, so this value can only have come from the
  // record.
  EXPECT_EQ(tree_->block_low, 0x1232u);
  EXPECT_EQ(lrb_child(xl, lrbtree_node_entry(&tree_->index_layout, tree_->root, 0)), leaf);
  EXPECT_EQ(all(), (std::vector<Mapping>{{5, 3, chain_.addr(0, 9)}}));
  check_tree();
}

// The saved image, byte by byte: a child is its block number x 2 + 1 and a
// missing child the value for none, 1, in the index entry's 8 bytes after
// its 4-byte key.
TEST_F(LrbtreePersistTest, TheSavedImageStoresAMissingChildAsOne) {
  ASSERT_EQ(lrbtree_context_create(&tree_, &host_, 32, 0x1232, 0x2000), 0);
  ASSERT_EQ(lrbtree_create(tree_, kRootRec), 0);
  const lrbtree_node_layout *xl = &tree_->index_layout;
  ASSERT_EQ(xl->entry_size, 12u);
  uint8_t *entry = lrbtree_node_entry(xl, tree_->root, 0);
  // Offset of the 8 reference bytes inside the block: where the entry starts, plus 4 to pass its
  // key. It stays right after a reload because the root keeps its entry in the same slot.
  const size_t at = (size_t)(entry - static_cast<uint8_t *>(vlx_mblk_data(tree_->root))) + 4;
  vlx_mblk *leaf = lrb_child(xl, entry);
  ASSERT_EQ(vlx_mblk_number(leaf), 0x1234u);
  struct Case {
    const char *what;
    bool missing;
    uint64_t stored;
  } cases[] = {{"a child", false, 0x2469}, {"a missing child", true, 1}};
  // The order matters: the case with a child reloads the tree for the next one, while the missing
  // child is left in the saved image and put back only after the loop.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.missing) {
      // The entry lets go of its leaf (the block stays in the cache).
      lrb_set_child_ref(xl, entry, 0);
      // Gives back the reference that the entry held, since nothing in the tree names the leaf any
      // more.
      vlx_mblk_put(&cache_, leaf);
    }
    ASSERT_EQ(lrbtree_save(tree_), 0);
    const std::vector<uint8_t> image = bytes_of(tree_->root);
    // The low byte comes first: 0x2469 is stored as 69 24 and then six zero bytes, and a missing
    // child as 01 and seven zero bytes.
    const std::vector<uint8_t> want = {(uint8_t)c.stored, (uint8_t)(c.stored >> 8), 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + at, image.begin() + at + 8), want);
    if (!c.missing) {
      // Back in memory for the next case.
      lrbtree_context_free(tree_);
      tree_ = nullptr;
      ASSERT_EQ(lrbtree_context_create(&tree_, &host_, 32, 0, 0), 0);
      ASSERT_EQ(lrbtree_load(tree_, kRootRec), 0);
      // The layout belongs to the context that was just freed, so both it and the entry are
      // fetched again from the new one.
      entry = lrbtree_node_entry(xl = &tree_->index_layout, tree_->root, 0);
      ASSERT_EQ(lrb_child(xl, entry), leaf);
    }
  }
  // The image names its leaf again, and loads.
  lrb_set_child_ref(xl, entry, 0x2469);
  reload();
  check_tree();
}

TEST_F(LrbtreePersistTest, SaveDropLoadKeepsTheMap) {
  make_tree();
  // Sectors rise in steps of 2 with lengths 1, 2, 1, 2: [0,1), [2,4), [4,5). Where two runs touch,
  // their addresses lie in different erase blocks, so they are not one continuous run.
  for (uint64_t i = 0; i < 130000; ++i)
    ASSERT_EQ(lrbtree_add(tree_, i * 2, 1 + i % 2, chain_.addr(i % 1000, i % 512), nullptr, nullptr), 0);
  fill(5000, 7);
  std::vector<Mapping> before = all();
  TreeShape shape = check_tree();
  // One index level reaches at most 340 leaves of 453 entries, 154020 in all. The leaves are not
  // packed that full here, so a second index level is needed and the save has to handle inner
  // index nodes too.
  EXPECT_EQ(shape.depth, 2);
  ASSERT_EQ(lrbtree_save(tree_), 0);
  reload();
  EXPECT_EQ(tree_->depth, 2);
  EXPECT_EQ(all(), before);
  check_tree();
  // Saved and loaded again in the same cache.
  ASSERT_EQ(lrbtree_save(tree_), 0);
  reload();
  EXPECT_EQ(all(), before);
  check_tree();
}

TEST_F(LrbtreePersistTest, CompactionToFullBlocks) {
  make_tree();
  fill(20000, 11);
  check_tree();
  std::vector<Mapping> before = all();
  // Read before compacting, because the expected leaf count follows from it.
  uint64_t entries = tree_->stats->leaf_entries;
  vmk_sim_log_clear();
  ASSERT_EQ(lrbtree_compact(tree_, 100), 0);
  EXPECT_EQ(logged("<6>vlxinf vxc0: Compacting tree to 100% full blocks (453 leaf and 340 index entries per block)\n"),
            1u);
  EXPECT_EQ(all(), before);
  TreeShape s = check_tree();
  // Division rounded up: 906 entries need 2 leaves, 907 need 3.
  EXPECT_EQ(s.leaves, (entries + 452) / 453);
  EXPECT_EQ(s.depth, 1);
  // Every leaf but the last holds 453 entries.
  std::vector<uint32_t> counts;
  // With depth 1 the root's entries point straight at the leaves, so one loop over the root sees
  // them in key order.
  const lrbtree_node_layout *xl = &tree_->index_layout;
  for (uint32_t i = 0; i < lrbtree_node_count(tree_->root); ++i)
    counts.push_back(lrbtree_node_count(lrb_child(xl, lrbtree_node_entry(xl, tree_->root, i))));
  for (size_t i = 0; i + 1 < counts.size(); ++i) EXPECT_EQ(counts[i], 453u) << i;
  // The last leaf takes the remainder: 1000 entries would give 453, 453 and 94.
  EXPECT_EQ(counts.back(), entries - 453 * (counts.size() - 1));
  // Updates go on working on the compacted tree.
  ASSERT_EQ(lrbtree_update(tree_, 0, 1000000, 0, LRBTREE_LIMIT_ALL, nullptr, nullptr), 0);
  check_tree();
}

TEST_F(LrbtreePersistTest, CompactionRefusals) {
  // Only a context, with no lrbtree_create, so there is no root yet.
  ASSERT_EQ(lrbtree_context_create(&tree_, &host_, 32, kLow, kLow + 1000), 0);
  EXPECT_EQ(lrbtree_compact(tree_, 100), 0) << "no root: nothing to do";
  lrbtree_context_free(tree_);
  tree_ = nullptr;
  make_tree();
  fill(45000, 3);
  // With 3 entries per index node, four index levels reach 3 x 3 x 3 x 3 = 81 leaves. The refusal
  // at 1 % depends on there being more than that.
  ASSERT_GT(tree_->stats->leaf_nodes, 81u);
  std::vector<Mapping> before = all();
  // A copy by value, since tree_->stats points at the live record.
  lrbtree_root_rec stats = *tree_->stats;
  // At 1 % an index node takes 3 entries: over 81 leaves need five levels.
  for (int p : {0, 101, -1, 1}) EXPECT_EQ(lrbtree_compact(tree_, p), -EINVAL) << p;
  EXPECT_EQ(std::memcmp(&stats, tree_->stats, sizeof stats), 0) << "nothing changed";
  // Leaves fuller than the target stay as they are.
  ASSERT_EQ(lrbtree_compact(tree_, 30), 0);
  TreeShape s = check_tree();
  EXPECT_EQ(s.leaves, stats.leaf_nodes);
  EXPECT_EQ(all(), before);
}

TEST_F(LrbtreePersistTest, LoadRefusesWhatDoesNotFit) {
  make_tree();
  fill(3000, 5);
  // From here the root holds saved references, so the cases below can spoil them as plain numbers.
  // tree_ is not walked again until reload().
  ASSERT_EQ(lrbtree_save(tree_), 0);
  const lrbtree_node_layout *xl = &tree_->index_layout;
  vlx_mblk *root = tree_->root;
  uint8_t *e0 = lrbtree_node_entry(xl, root, 0);
  uint64_t good = lrb_child_ref(xl, e0);
  ASSERT_GE(lrbtree_node_count(root), 2u);
  uint8_t *e1 = lrbtree_node_entry(xl, root, 1);
  const uint64_t good1 = lrb_child_ref(xl, e1);
  const lrbtree_node_layout *ll = &tree_->leaf_layout;
  // Two entries are needed for the case that gives the second the key of the first.
  ASSERT_GE(lrbtree_node_count(leaf_of(good)), 2u);
  vlx_mblk *leaf = nullptr;
  // This reference is held through all cases, so the header and entry pointers into the leaf stay
  // valid while loads come and go.
  ASSERT_EQ(vlx_mblk_get(&leaf, &cache_, good / 2, VLX_MBLK_LOOKUP), 0);
  lrbtree_node_hdr *lh = lrbtree_node_header(leaf);
  lrbtree_node_hdr *rh = lrbtree_node_header(root);
  lrbtree_root_rec *rec = tree_->stats;
  // The record is a separate block, not covered by the copies of root and leaf, so this field is
  // kept on its own.
  const uint64_t keep_root_block = rec->root_block;
  // One damage and the error it must give. Node blocks lie above kLow and below kLow + 2^28, so a
  // reference to either end is -EINVAL, while kLow + 999 is inside the range but names no block
  // and gives -ENOENT. Even references such as good - 1 are not in saved form. A leaf has slots 0
  // to 452, so first = 453 and count = 454 are each one too many.
  struct Case {
    const char *what;
    std::function<void()> spoil;
    int rc;
  } cases[] = {
      {"child reference 1", [&] { lrb_set_child_ref(xl, e0, 1); }, -EINVAL},
      {"child below the range", [&] { lrb_set_child_ref(xl, e0, kLow * 2 + 1); }, -EINVAL},
      {"child at block high", [&] { lrb_set_child_ref(xl, e0, (kLow + (1ull << 28)) * 2 + 1); }, -EINVAL},
      {"missing child", [&] { lrb_set_child_ref(xl, e0, (kLow + 999) * 2 + 1); }, -ENOENT},
      // The first child was taken before the second failed: the root goes
      // back to its media form.
      {"missing second child", [&] { lrb_set_child_ref(xl, e1, (kLow + 999) * 2 + 1); }, -ENOENT},
      {"child reference not in its media form", [&] { lrb_set_child_ref(xl, e1, good1 - 1); }, -EINVAL},
      {"root whose first reference is not in its media form", [&] { lrb_set_child_ref(xl, e0, good - 1); },
       -EINVAL},
      {"the same child twice", [&] { lrb_set_child_ref(xl, e1, good); }, -EINVAL},
      {"leaf runs out of order",
       [&] { lrb_set_key(ll, lrbtree_node_entry(ll, leaf, 1), lrb_key(ll, lrbtree_node_entry(ll, leaf, 0))); },
       -EINVAL},
      {"leaf reaching its right neighbour's key",
       [&] {
         // Moving the last run up to the second child's key keeps the keys inside the leaf rising,
         // so only the comparison with the neighbour can catch it.
         uint8_t *last = lrbtree_node_entry(ll, leaf, lrbtree_node_count(leaf) - 1);
         lrb_set_key(ll, last, lrb_key(xl, e1));
       },
       -EINVAL},
      {"index keys out of order", [&] { lrb_set_key(xl, e1, lrb_key(xl, e0)); }, -EINVAL},
      {"leaf of the wrong kind", [&] { lh->kind = 2; }, -EINVAL},
      {"leaf at the wrong level", [&] { lh->level = 1; }, -EINVAL},
      {"count above the fan-out", [&] { lh->count = 454; }, -EINVAL},
      {"first slot past the end", [&] { lh->first = 453; }, -EINVAL},
      {"root of the wrong level", [&] { rh->level = 2; }, -EINVAL},
      {"no root block", [&] { rec->root_block = 0; }, -ENOENT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> root_keep = bytes_of(root), leaf_keep = bytes_of(leaf);
    c.spoil();
    // Taken after the damage: a refused load must leave the damaged bytes as they are, neither
    // half converted nor put right.
    const std::vector<uint8_t> root_before = bytes_of(root), spoiled_leaf = bytes_of(leaf);
    lrbtree *t = nullptr;
    ASSERT_EQ(lrbtree_context_create(&t, &host_, 32, 0, 0), 0);
    vmk_sim_log_clear();
    EXPECT_EQ(lrbtree_load_media(t, kRootRec), c.rc);
    // A refused load leaves the blocks as it found them.
    EXPECT_EQ(bytes_of(root), root_before);
    EXPECT_EQ(bytes_of(leaf), spoiled_leaf);
    EXPECT_EQ(logged("<3>vlxerr Unable to attach: ("), 1u);
    EXPECT_EQ(t->stats, nullptr);
    EXPECT_EQ(t->root, nullptr);
    lrbtree_context_free(t);
    // Restored in place, so e0, e1, lh and rh go on pointing at the right bytes for the next case.
    std::memcpy(vlx_mblk_data(root), root_keep.data(), root_keep.size());
    std::memcpy(vlx_mblk_data(leaf), leaf_keep.data(), leaf_keep.size());
    rec->root_block = keep_root_block;
  }
  // Must come before check_tree(), which expects exactly one reference on each child.
  vlx_mblk_put(&cache_, leaf);
  // Put right again, the saved tree loads.
  reload();
  check_tree();
}

TEST(LrbtreeSizing, Estimates) {
  // Each total is leaves + index + 3 roots: 3 + 1 + 3 = 7 for the fourth case, whose granule of 0
  // counts as one sector per entry, so 1000 entries need 3 leaves of 453. With the budget of
  // 100000, leaves and index come to 99999 and the roots bring the total to 100002.
  const struct {
    uint64_t capacity, lbalimit;
    int percent;
    uint64_t granule, budget;
    uint64_t leaves, index, total;
  } cases[] = {
      {1ull << 32, (1ull << 32) - 1, -1, 8, 0, 1777719, 7868, 1785590},
      {1ull << 32, 1ull << 32, -1, 8, 0, 2173567, 11263, 2184833},
      {1ull << 32, (1ull << 32) - 1, -1, 8, 100000, 99559, 440, 100002},
      {1000, 1000, 100, 0, 0, 3, 1, 7},
      // 50 % of 453 leaf entries is 226.5: the target rounds up to 227, so
      // 2270 granules fill exactly 10 leaves (226 would need 11).
      {2270, 2270, 50, 1, 0, 10, 1, 14},
  };
  for (const auto &c : cases) {
    uint64_t roots = 0, index = 0, leaves = 0;
    EXPECT_EQ(vlx_mdtree_sizing(c.capacity, c.lbalimit, c.percent, c.granule, c.budget, &roots, &index, &leaves),
              c.total);
    EXPECT_EQ(roots, 3u);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(leaves, c.leaves);
  }
}

TEST_F(LrbtreePersistTest, StatsNode) {
  kvlx_info_node *root = nullptr, *dir = nullptr;
  ASSERT_EQ(kvlx_info_create_dir(nullptr, "vortel", &root), 0);
  ASSERT_EQ(kvlx_info_create_dir(root, "t", &dir), 0);
  ASSERT_EQ(lrbtree_context_create(&tree_, &host_, 32, kLow, kLow + 100000), 0);
  ASSERT_EQ(lrbtree_stats_info(dir, tree_), 0);
  // Reads the node in two calls: the first, without a buffer, sets r.size to the length of the
  // text, and the second fills a buffer of that size. Each read sees the tree as it is at that
  // moment.
  auto read = [&]() {
    kvlx_info_access r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.path, "vortel.t.stats");
    r.type = KVLX_INFO_TEXT;
    r.access = KVLX_INFO_READ;
    EXPECT_EQ(info_ioctl_proc(&r, nullptr), 0);
    std::vector<char> buf(r.size + 1, 0);
    EXPECT_EQ(info_ioctl_proc(&r, buf.data()), 0);
    return std::string(buf.data(), r.size);
  };
  // Depth is -1 until a root exists, and printed as an unsigned 32-bit number that is 4294967295.
  EXPECT_EQ(read(), "depth: 4294967295\nbits : 32\n") << "no root record: two lines";
  ASSERT_EQ(lrbtree_create(tree_, kRootRec), 0);
  tree_->invalidate = nullptr;
  // One sector at every second address leaves a gap after each run, so 1000 adds give 1000
  // entries.
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(lrbtree_add(tree_, i * 2, 1, chain_.addr(0, i % 900), nullptr, nullptr), 0);
  // The numbers in brackets are capacity: 3 x 453 = 1359 and 1 x 340. Percentages are cut, not
  // rounded: 1000 of 1359 is 73.6 and prints as 73, 3 of 340 is 0.9 and prints as 0.
  EXPECT_EQ(read(),
            "depth: 1\nbits : 32\nleaf fan out: 453\nindex fan out: 340\nleaf allocs: 3\nindex allocs: 1\n"
            "leaf frees: 0\nindex frees: 0\nleaf nodes: 3 (1359)\nindex nodes: 1 (340)\n"
            "leaf entries: 1000 (73%)\nindex entries: 3 (0%)\ntotal memory usage: 1MiB\n");
  // Done while the tree behind the statistics node still exists; TearDown frees it afterwards.
  kvlx_info_remove_node(&root);
}

}  // namespace
