// Randomised differential test of the range tree against a reference
// interval map with the same cutting rules: inserts, unconditional and
// conditional removals, enumerations with and without merging. Every piece
// handed to the invalidation, the mapped-sector counts and, after each step,
// the whole structure are compared.
#include <map>
#include <random>

#include "vlx-lrbtree/tests/tree_fixture.h"

namespace {

struct Run {
  uint64_t len, addr;
};

struct DataRun {
  uint64_t first, len, addr;
  bool operator==(const DataRun &o) const { return first == o.first && len == o.len && addr == o.addr; }
};

class Reference {
 public:
  explicit Reference(const TestChain *chain) : chain_(chain) {}

  uint64_t adv(uint64_t a, uint64_t k) const {
    if (k == 0 || a < 16) return a;
    return TestChain::advance(const_cast<TestChain *>(chain_), a, k);
  }

  // Returns the net change; appends the expected invalidation pieces.
  int64_t update(uint64_t s, uint64_t len, uint64_t addr, uint64_t limit, std::vector<DataRun> *pieces) {
    uint64_t e = s + len;
    int64_t net = 0;
    auto it = map_.lower_bound(s);
    if (it != map_.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second.len > s) it = prev;
    }
    std::vector<std::pair<uint64_t, Run>> add;
    while (it != map_.end() && it->first < e) {
      uint64_t f = it->first;
      Run r = it->second;
      uint64_t end = f + r.len;
      bool take = limit == 0 || limit == LRBTREE_LIMIT_ALL ||
                  (r.addr >= 16 && (int64_t)(TestChain::position(const_cast<TestChain *>(chain_), r.addr) - limit) < 0);
      if (!take) {
        ++it;
        continue;
      }
      uint64_t ps = std::max(f, s), pe = std::min(end, e);
      net -= (int64_t)(pe - ps);
      sectors_ -= pe - ps;
      uint64_t pa = adv(r.addr, ps - f);
      if (pa >= 16) pieces->push_back({ps, pe - ps, pa});
      it = map_.erase(it);
      if (f < s) add.push_back({f, {s - f, r.addr}});
      if (end > e) add.push_back({e, {end - e, adv(r.addr, e - f)}});
    }
    for (auto &a : add) map_[a.first] = a.second;
    if (limit == 0) {
      map_[s] = {len, addr};
      net += (int64_t)len;
      sectors_ += len;
    }
    return net;
  }

  // Data runs and gaps of [s, e), merged like the tree's enumeration.
  void enumerate(uint64_t s, uint64_t e, bool merge, std::vector<DataRun> *data,
                 std::vector<std::pair<uint64_t, uint64_t>> *gaps) const {
    uint64_t cur = s;
    auto it = map_.lower_bound(s);
    if (it != map_.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second.len > s) it = prev;
    }
    uint64_t last_pkt = 0;
    for (; it != map_.end() && it->first < e; ++it) {
      uint64_t f = it->first, end = f + it->second.len;
      if (f > cur) {
        gaps->push_back({cur, f - cur});
        cur = f;
      }
      uint64_t pe = std::min(end, e);
      uint64_t pa = adv(it->second.addr, cur - f);
      bool joins = false;
      if (merge && !data->empty() && data->back().first + data->back().len == cur && last_pkt >= 16 && pa >= 16) {
        uint64_t st = chain_->stride();
        joins = (last_pkt - 16) / st == (pa - 16) / st && (pa - 16) % st == (last_pkt - 16) % st + 1;
      }
      if (joins)
        data->back().len += pe - cur;
      else
        data->push_back({cur, pe - cur, pa});
      last_pkt = adv(pa, pe - cur - 1);
      cur = pe;
    }
    if (cur < e) gaps->push_back({cur, e - cur});
  }

  uint64_t sectors() const { return sectors_; }
  const std::map<uint64_t, Run> &map() const { return map_; }

 private:
  const TestChain *chain_;
  std::map<uint64_t, Run> map_;
  uint64_t sectors_ = 0;
};

struct Collected {
  std::vector<DataRun> data;
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
};

int on_data(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *) {
  static_cast<Collected *>(arg)->data.push_back({first, len, addr});
  return 0;
}
int on_empty(uint64_t first, uint64_t len, void *arg) {
  static_cast<Collected *>(arg)->gaps.push_back({first, len});
  return 0;
}
const lrbtree_enum_ops kCollect = {on_data, on_empty, nullptr};

class TreeDiffTest : public TreeTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // A log-like write pointer: runs mostly follow each other, sometimes jump.
  uint64_t next_addr(std::mt19937_64 &rng, uint64_t len) {
    if (rng() % 8 == 0) wp_ = chain_.addr(rng() % (chain_.ebs / 2), rng() % chain_.ppe);
    if (rng() % 32 == 0) return 1;  // a reserved mark
    uint64_t a = wp_;
    wp_ = TestChain::advance(&chain_, wp_, len);
    if (wp_ == LRBTREE_ADDR_NONE || wp_ > chain_.addr(chain_.ebs / 2, 0)) wp_ = chain_.addr(0, 0);
    return a;
  }

  // prefill: single-sector runs at every other sector from 0 on, before the
  // random steps.
  void run(uint64_t span, int steps, int check_every, uint32_t seed, uint64_t prefill = 0) {
    make_tree();
    if (aid_) {
      tree_->aid_min_nodes = 1;
      lrb_aid_fit(tree_);
    }
    base_ = 1000000;
    tree_->base = base_;
    Reference ref(&chain_);
    std::mt19937_64 rng(seed);
    wp_ = chain_.addr(0, 0);
    int64_t counter = 0;
    int depth_seen = 1;
    for (uint64_t k = 0; k < prefill; ++k) {
      std::vector<DataRun> none;
      uint64_t a = next_addr(rng, 1);
      ref.update(2 * k, 1, a, 0, &none);
      ASSERT_EQ(lrbtree_add(tree_, 2 * k, 1, a, &counter, nullptr), 0);
    }
    if (prefill > 0) depth_seen = check_tree().depth;
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      uint32_t op = rng() % 100;
      if (op < 70) {
        uint64_t len = 1 + rng() % 64;
        uint64_t s = rng() % (span - len);
        uint64_t a = next_addr(rng, len);
        std::vector<DataRun> want;
        int64_t net = ref.update(s, len, a, 0, &want);
        pieces_.clear();
        int64_t before = counter;
        ASSERT_EQ(lrbtree_add(tree_, s, len, a, &counter, nullptr), 0);
        EXPECT_EQ(counter - before, net);
        expect_pieces(want);
      } else if (op < 85) {
        uint64_t len = 1 + rng() % 2048;
        uint64_t s = rng() % span;
        bool conditional = rng() % 2 == 0;
        uint64_t limit = LRBTREE_LIMIT_ALL;
        if (conditional) limit = TestChain::position(&chain_, chain_.addr(1 + rng() % (chain_.ebs / 2), 0));
        std::vector<DataRun> want;
        int64_t net = ref.update(s, len, 0, limit, &want);
        pieces_.clear();
        int64_t before = counter;
        int rc = lrbtree_update(tree_, s, len, 0, limit, &counter, nullptr);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(counter - before, net);
        expect_pieces(want);
      } else {
        uint64_t len = 1 + rng() % 4096;
        uint64_t s = rng() % span;
        bool merge = rng() % 2 == 0;
        Collected got, want;
        ref.enumerate(s, s + len, merge, &want.data, &want.gaps);
        ASSERT_EQ(lrbtree_enumerate(tree_, s, len, &kCollect, &got, merge ? LRBTREE_ENUM_MERGE : 0), 0);
        ASSERT_EQ(got.data, want.data) << (merge ? "merged" : "plain");
        ASSERT_EQ(got.gaps, want.gaps);
      }
      EXPECT_EQ(tree_->stats->mapped_sectors, ref.sectors());
      if (check_every > 0 && step % check_every == 0) {
        TreeShape shape = check_tree();
        if (HasFailure()) return;
        depth_seen = std::max(depth_seen, shape.depth);
      }
    }
    TreeShape shape = check_tree();
    depth_seen = std::max(depth_seen, shape.depth);
    // The whole map, entry by entry.
    std::vector<lrbtree_record> got = entries();
    ASSERT_EQ(got.size(), ref.map().size());
    size_t i = 0;
    for (auto &kv : ref.map()) {
      EXPECT_EQ(got[i].first, kv.first);
      EXPECT_EQ(got[i].len, kv.second.len);
      EXPECT_EQ(got[i].addr, kv.second.addr);
      ++i;
    }
    depth_ = depth_seen;
    // Removing everything keeps one empty leaf under the root.
    pieces_.clear();
    ASSERT_EQ(lrbtree_update(tree_, 0, span, 0, LRBTREE_LIMIT_ALL, nullptr, nullptr), 0);
    EXPECT_EQ(tree_->stats->mapped_sectors, 0u);
    shape = check_tree();
    EXPECT_EQ(shape.depth, 1);
    EXPECT_EQ(shape.leaves, 1u);
    EXPECT_EQ(shape.leaf_entries, 0u);
  }

  void expect_pieces(const std::vector<DataRun> &want) {
    ASSERT_EQ(pieces_.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(pieces_[i].first, want[i].first + base_) << i;
      EXPECT_EQ(pieces_[i].len, want[i].len) << i;
      EXPECT_EQ(pieces_[i].addr, want[i].addr) << i;
    }
  }

  uint64_t wp_ = 0;
  uint64_t base_ = 0;
  int depth_ = 0;
  bool aid_ = false;  // the search aid from the first node on
};

// Small span, structure checked after every step: many splits, merges and
// leaf removals under one root.
TEST_P(TreeDiffTest, SmallSpanEveryStepChecked) { run(60000, 4000, 1, GetParam()); }

// A tree of depth 2 (over 340 leaves of short runs), then random steps over
// it: windows cross parent boundaries, index nodes split and merge.
TEST_P(TreeDiffTest, DepthTwoTree) {
  run(400000, 6000, 1500, GetParam() * 7919u, 130000);
  EXPECT_GE(depth_, 2);
}

// The same through a search aid from the start: its hints go out of date
// with every edit and every answer stays the reference's.
TEST_P(TreeDiffTest, DepthTwoTreeThroughTheSearchAid) {
  aid_ = true;
  run(400000, 6000, 1500, GetParam() * 104729u, 130000);
  EXPECT_GE(depth_, 2);
  EXPECT_NE(tree_->aid, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TreeDiffTest, ::testing::Values(1u, 2u, 3u));

}  // namespace
