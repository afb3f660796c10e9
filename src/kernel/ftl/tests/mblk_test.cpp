// The metadata-block cache: hashing, lookup modes, the block limit, racing
// creators, releasing, rolling allocation, iteration, the page pool and
// preallocation, and the memory statistics.
#include <errno.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ftl/tests/mblk_fixture.h"

namespace {

struct HashCase {
  uint64_t number;
  uint32_t hash;
  uint32_t bucket;
};

TEST(MblkHash, KnownNumbersLandInTheirBuckets) {
  // In each row the bucket is the low 17 bits of the hash. The third row shows that higher bits
  // are dropped: 0xC86D3328 & 0x1FFFF is 0x13328.
  const HashCase cases[] = {
      {0, 0x9BE17165u, 0x17165},
      {1, 0x3E801244u, 0x01244},
      {0xFFFFFFFFF90000ull, 0xC86D3328u, 0x13328},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vlx_mblk_hash(c.number), c.hash) << c.number;
    EXPECT_EQ(vlx_mblk_bucket(c.number), c.bucket) << c.number;
  }
}

using MblkCacheTest = MblkTest;

// Takes `n` pages of the driver's page pool, fills every byte of them and
// frees them: the host hands those pages out again first, so the log's pool
// gets them holding what was written there.
void leave_written_pages(size_t n) {
  std::vector<kvlx_page_t> pages(n);
  for (kvlx_page_t &p : pages) {
    p = kvlx_alloc_0_page(KVLX_ALLOC_NOWAIT);
    // ASSERT leaves only this helper, so the calling test runs on after a failed allocation, with
    // the failure recorded.
    ASSERT_NE(p, 0u);
    memset(kvlx_page_address(p), 0xEE, KVLX_PAGE_SIZE);
  }
  // Freeing starts only once all `n` pages are held. Freeing inside the first loop could hand out
  // one page again and again and leave a single page written.
  for (kvlx_page_t p : pages) kvlx_free_page(p);
}

// Creates the blocks [first, end) and expects each block's data to read zero.
void expect_new_blocks_read_zero(vlx_mblk_cache *c, uint64_t first, uint64_t end) {
  for (uint64_t n = first; n < end; ++n) {
    vlx_mblk *b = nullptr;
    // CREATE refuses a resident number with -EEXIST, so the caller must pass a range that has not
    // been created yet.
    ASSERT_EQ(vlx_mblk_get(&b, c, n, VLX_MBLK_CREATE), 0) << n;
    const auto *bytes = static_cast<const uint8_t *>(vlx_mblk_data(b));
    size_t nonzero = 0;
    // Counting the nonzero bytes first gives one failure message per block instead of up to one
    // per byte.
    for (size_t i = 0; i < VLX_MBLK_SIZE; ++i) nonzero += bytes[i] != 0;
    EXPECT_EQ(nonzero, 0u) << "block " << n;
    // The put drops the reference but the block stays in the cache and keeps its page. Callers
    // rely on this when they count spare pages afterwards.
    vlx_mblk_put(c, b);
  }
}

TEST_F(MblkCacheTest, BucketSharingNumbersStayApart) {
  // Find numbers that share the bucket of 0.
  std::vector<uint64_t> same{0};
  for (uint64_t n = 1; same.size() < 3; ++n)
    if (vlx_mblk_bucket(n) == vlx_mblk_bucket(0)) same.push_back(n);
  std::vector<vlx_mblk *> blocks;
  for (uint64_t n : same) {
    vlx_mblk *b = nullptr;
    // The reference from this get is kept, so the pointers in `blocks` stay valid until the end of
    // the test. The payload n + 7 is nonzero even for block 0, which tells it apart from a fresh
    // zeroed page.
    ASSERT_EQ(vlx_mblk_get(&b, &cache_, n, VLX_MBLK_CREATE), 0);
    *static_cast<uint64_t *>(vlx_mblk_data(b)) = n + 7;
    blocks.push_back(b);
  }
  for (size_t i = 0; i < same.size(); ++i) {
    vlx_mblk *b = nullptr;
    ASSERT_EQ(vlx_mblk_get(&b, &cache_, same[i], VLX_MBLK_LOOKUP), 0);
    EXPECT_EQ(b, blocks[i]);
    EXPECT_EQ(vlx_mblk_number(b), same[i]);
    EXPECT_EQ(*static_cast<uint64_t *>(vlx_mblk_data(b)), same[i] + 7);
    vlx_mblk_put(&cache_, b);
  }
  // Releasing the middle one of the chain keeps the others reachable.
  vlx_mblk_put(&cache_, blocks[1]);
  // Release works only on an unreferenced block, so the reference from the creating loop had to be
  // put first; otherwise this would be -EBUSY.
  EXPECT_EQ(vlx_mblk_release(&cache_, blocks[1]), 0);
  EXPECT_EQ(vlx_mblk_get(nullptr, &cache_, same[1], VLX_MBLK_LOOKUP), -ENOENT);
  for (size_t i : {0u, 2u}) {
    vlx_mblk *b = nullptr;
    ASSERT_EQ(vlx_mblk_get(&b, &cache_, same[i], VLX_MBLK_LOOKUP), 0);
    EXPECT_EQ(b, blocks[i]);
    // Two puts per block: one for the lookup just made, one for the reference held since creation.
    vlx_mblk_put(&cache_, b);
    vlx_mblk_put(&cache_, blocks[i]);
  }
  // Puts never lower the count, only the one release did: 3 - 1 = 2.
  EXPECT_EQ(cache_.count, 2u);
}

TEST_F(MblkCacheTest, LookupModes) {
  // A non-null start value shows that a miss writes null to the out pointer rather than leaving it
  // alone.
  vlx_mblk *b = reinterpret_cast<vlx_mblk *>(1);
  EXPECT_EQ(vlx_mblk_get(&b, &cache_, 42, VLX_MBLK_LOOKUP), -ENOENT);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(cache_.count, 0u);

  ASSERT_EQ(vlx_mblk_get(&b, &cache_, 42, VLX_MBLK_LOOKUP_OR_CREATE), 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(vlx_mblk_refs(b), 1);
  EXPECT_EQ(cache_.count, 1u);
  EXPECT_FALSE(vlx_mblk_is_dirty(b));

  vlx_mblk *again = nullptr;
  ASSERT_EQ(vlx_mblk_get(&again, &cache_, 42, VLX_MBLK_LOOKUP_OR_CREATE), 0);
  EXPECT_EQ(again, b);
  EXPECT_EQ(vlx_mblk_refs(b), 2);

  vlx_mblk *dup = reinterpret_cast<vlx_mblk *>(1);
  EXPECT_EQ(vlx_mblk_get(&dup, &cache_, 42, VLX_MBLK_CREATE), -EEXIST);
  EXPECT_EQ(dup, nullptr);
  EXPECT_EQ(vlx_mblk_refs(b), 2) << "no reference taken on -EEXIST";
  EXPECT_EQ(cache_.count, 1u);

  // A null out creates without taking a reference.
  EXPECT_EQ(vlx_mblk_get(nullptr, &cache_, 43, VLX_MBLK_CREATE), 0);
  ASSERT_EQ(vlx_mblk_get(&dup, &cache_, 43, VLX_MBLK_LOOKUP), 0);
  // The one reference is this lookup's own. Had the creation with a null out kept one, the count
  // would be 2.
  EXPECT_EQ(vlx_mblk_refs(dup), 1);
  vlx_mblk_put(&cache_, dup);
  // Block 42 was got twice, by `b` and by `again`, and the failed CREATE added nothing, so two
  // puts balance it.
  vlx_mblk_put(&cache_, b);
  vlx_mblk_put(&cache_, b);
  // Neither -ENOENT nor -EEXIST counts as running out of blocks, so the callback stays silent.
  EXPECT_EQ(notices_, 0);
}

class MblkLimitTest : public MblkTest {
  // The fixture calls this before vlx_mblk_cache_init, so the limit holds from the first block on.
  void configure_cache(vlx_mblk_cache *c) const override { c->max_blocks = 1; }
};

TEST_F(MblkLimitTest, SecondBlockFailsWithOneNotice) {
  EXPECT_EQ(vlx_mblk_get(nullptr, &cache_, 1, VLX_MBLK_LOOKUP_OR_CREATE), 0);
  EXPECT_EQ(vlx_mblk_get(nullptr, &cache_, 2, VLX_MBLK_LOOKUP_OR_CREATE), -ENOMEM);
  EXPECT_EQ(notices_, 1);
  EXPECT_EQ(cache_.count, 1u);
  // Existing blocks are still found; a miss in mode 0 is no failure.
  EXPECT_EQ(vlx_mblk_get(nullptr, &cache_, 1, VLX_MBLK_LOOKUP), 0);
  EXPECT_EQ(vlx_mblk_get(nullptr, &cache_, 2, VLX_MBLK_LOOKUP), -ENOENT);
  EXPECT_EQ(notices_, 1);
}

TEST_F(MblkLimitTest, RacingCreatorsCannotPassTheLimit) {
  for (int round = 0; round < 50; ++round) {
    // Each round must start from an empty cache, or the block left by the previous round would use
    // up the limit and both creators would fail.
    vlx_mblk_release_all(&cache_);
    std::atomic<int> go{0};
    int rc[2] = {1, 1};
    std::thread t[2];
    for (int i = 0; i < 2; ++i)
      t[i] = std::thread([&, i] {
        while (go.load() == 0) {
        }
        // The numbers differ (100 and 101), so the loser is turned away by the limit and not by
        // -EEXIST. If the check and the count were not one step, both threads could see 0 blocks
        // and the count would reach 2.
        rc[i] = vlx_mblk_get(nullptr, &cache_, 100 + i, VLX_MBLK_CREATE);
      });
    go = 1;
    for (auto &th : t) th.join();
    EXPECT_EQ(cache_.count, 1u);
    // Exactly one creator succeeds. The start value 1 is not a success, so a result that was never
    // written would not pass for one.
    EXPECT_TRUE((rc[0] == 0) != (rc[1] == 0)) << rc[0] << " " << rc[1];
  }
}

TEST_F(MblkCacheTest, TwoThreadsCreatingOneNumberGetOneBlock) {
  for (uint64_t n = 0; n < 200; ++n) {
    std::atomic<int> go{0};
    vlx_mblk *got[2] = {nullptr, nullptr};
    int rc[2] = {1, 1};
    std::thread t[2];
    for (int i = 0; i < 2; ++i)
      t[i] = std::thread([&, i] {
        while (go.load() == 0) {
        }
        rc[i] = vlx_mblk_get(&got[i], &cache_, n, VLX_MBLK_LOOKUP_OR_CREATE);
      });
    go = 1;
    // Both threads are joined before the first ASSERT, because an early return with a joinable
    // std::thread would terminate the program. The join also makes the plain `rc` and `got`
    // entries readable here.
    for (auto &th : t) th.join();
    ASSERT_EQ(rc[0], 0);
    ASSERT_EQ(rc[1], 0);
    ASSERT_EQ(got[0], got[1]);
    // One reference for each caller, whichever of them made the block.
    EXPECT_EQ(vlx_mblk_refs(got[0]), 2);
    vlx_mblk_put(&cache_, got[0]);
    vlx_mblk_put(&cache_, got[1]);
  }
  EXPECT_EQ(cache_.count, 200u);
}

TEST_F(MblkCacheTest, ReleaseRefusesBusyBlocks) {
  vlx_mblk *b = nullptr;
  ASSERT_EQ(vlx_mblk_get(&b, &cache_, 9, VLX_MBLK_CREATE), 0);
  EXPECT_EQ(vlx_mblk_release(&cache_, b), -EBUSY);
  EXPECT_EQ(vlx_mblk_release_number(&cache_, 9), -EBUSY);
  vlx_mblk_put(&cache_, b);
  // The block reference is gone by now, so the -EBUSY below comes from the data user alone.
  void *data = vlx_mblk_data_get(b);
  EXPECT_EQ(data, vlx_mblk_data(b));
  EXPECT_EQ(vlx_mblk_release_number(&cache_, 9), -EBUSY) << "data user";
  // Takes the address of the pointer and nulls it, so the caller is not left with a stale data
  // pointer.
  vlx_mblk_data_put(&cache_, b, &data);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(cache_.count, 1u);
  EXPECT_EQ(vlx_mblk_release_number(&cache_, 9), 0);
  EXPECT_EQ(vlx_mblk_release_number(&cache_, 9), -ENOENT);
  EXPECT_EQ(cache_.count, 0u);

  // Teardown frees referenced blocks too.
  ASSERT_EQ(vlx_mblk_get(&b, &cache_, 10, VLX_MBLK_CREATE), 0);
  ASSERT_EQ(vlx_mblk_get(nullptr, &cache_, 11, VLX_MBLK_CREATE), 0);
  // Block 10 is still referenced through `b` here. Unlike vlx_mblk_release, this call ignores
  // references, and `b` must not be used afterwards.
  vlx_mblk_release_all(&cache_);
  EXPECT_EQ(cache_.count, 0u);
  EXPECT_EQ(vlx_mblk_get(nullptr, &cache_, 10, VLX_MBLK_LOOKUP), -ENOENT);
}

TEST_F(MblkCacheTest, ZeroClearsAResidentBlock) {
  vlx_mblk *b = nullptr;
  ASSERT_EQ(vlx_mblk_get(&b, &cache_, 5, VLX_MBLK_CREATE), 0);
  auto *bytes = static_cast<uint8_t *>(vlx_mblk_data(b));
  for (int i = 0; i < 4096; ++i) EXPECT_EQ(bytes[i], 0) << "fresh pages are zeroed";
  // The first and last byte of the block, so a clear that stops short at either end is noticed.
  bytes[0] = 1;
  bytes[4095] = 2;
  // The block is cleared in place, so `bytes` still points at its data. Zeroing counts as a change
  // and leaves the block dirty.
  EXPECT_EQ(vlx_mblk_zero(&cache_, 5), 0);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[4095], 0);
  EXPECT_TRUE(vlx_mblk_is_dirty(b));
  // A number that is not resident is reported, not created.
  EXPECT_EQ(vlx_mblk_zero(&cache_, 6), -ENOENT);
  vlx_mblk_put(&cache_, b);
}

TEST_F(MblkCacheTest, RollingAllocation) {
  // The cursor starts outside the range 5 to 7 (8 is exclusive), and the first allocation still
  // gives 5.
  uint64_t cursor = 0;
  vlx_mblk *b = nullptr;
  for (uint64_t want : {5u, 6u, 7u}) {
    ASSERT_EQ(vlx_mblk_alloc_number(&b, &cache_, 5, 8, &cursor), 0);
    EXPECT_EQ(vlx_mblk_number(b), want);
    vlx_mblk_put(&cache_, b);
  }
  EXPECT_EQ(cursor, 5u) << "wrapped to the first number";
  // A full range gives -EEXIST after one pass, and the cursor stays in range.
  EXPECT_EQ(vlx_mblk_alloc_number(&b, &cache_, 5, 8, &cursor), -EEXIST);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(cursor, 5u);
  // A hole is found from wherever the cursor stands.
  ASSERT_EQ(vlx_mblk_release_number(&cache_, 6), 0);
  cursor = 7;
  // Traced: 7 is taken, the cursor wraps to 5, also taken, then 6 is free. The cursor ends one
  // past the number handed out, at 7.
  ASSERT_EQ(vlx_mblk_alloc_number(&b, &cache_, 5, 8, &cursor), 0);
  EXPECT_EQ(vlx_mblk_number(b), 6u);
  EXPECT_EQ(cursor, 7u);
  vlx_mblk_put(&cache_, b);
}

TEST_F(MblkLimitTest, RollingAllocationStopsOnOtherErrors) {
  ASSERT_EQ(vlx_mblk_get(nullptr, &cache_, 5, VLX_MBLK_CREATE), 0);
  uint64_t cursor = 5;
  vlx_mblk *b = nullptr;
  EXPECT_EQ(vlx_mblk_alloc_number(&b, &cache_, 5, 100, &cursor), -ENOMEM);
  EXPECT_EQ(cursor, 7u) << "5 taken, 6 refused by the limit: stopped there";
  // Treating -ENOMEM like a taken number would have gone on through the rest of the range, with a
  // notice for each refusal.
  EXPECT_EQ(notices_, 1);
}

TEST_F(MblkCacheTest, ForEachVisitsInLruOrderWithAReference) {
  // The creation order is neither ascending nor descending, so a walk sorted by number would be
  // caught. The null out leaves the blocks without references.
  for (uint64_t n : {30u, 10u, 20u}) ASSERT_EQ(vlx_mblk_get(nullptr, &cache_, n, VLX_MBLK_CREATE), 0);
  struct Seen {
    std::vector<uint64_t> numbers;
    std::vector<int32_t> refs;
    uint64_t stop_at = ~0ull;
    int stop_rc = 0;
  } seen;
  auto op = [](vlx_mblk_cache *, vlx_mblk *b, void *arg) -> int {
    auto *s = static_cast<Seen *>(arg);
    s->numbers.push_back(vlx_mblk_number(b));
    s->refs.push_back(vlx_mblk_refs(b));
    return vlx_mblk_number(b) == s->stop_at ? s->stop_rc : 0;
  };
  EXPECT_EQ(vlx_mblk_for_each(&cache_, op, &seen), 0);
  EXPECT_EQ(seen.numbers, (std::vector<uint64_t>{30, 10, 20}));
  // The blocks had no references of their own, so the 1 is the one the walk holds during the
  // callback.
  EXPECT_EQ(seen.refs, (std::vector<int32_t>{1, 1, 1}));

  const struct {
    int rc;
    int expect;
  } stops[] = {{1, 0}, {-EIO, -EIO}, {7, 7}};
  // Any nonzero result ends the walk after block 10, so 20 is not visited. A result of 1 stops it
  // quietly and returns 0; the others are passed on to the caller.
  for (const auto &s : stops) {
    seen = Seen{};
    seen.stop_at = 10;
    seen.stop_rc = s.rc;
    EXPECT_EQ(vlx_mblk_for_each(&cache_, op, &seen), s.expect);
    EXPECT_EQ(seen.numbers, (std::vector<uint64_t>{30, 10}));
  }
  for (uint64_t n : {30u, 10u, 20u}) {
    vlx_mblk *b = nullptr;
    ASSERT_EQ(vlx_mblk_get(&b, &cache_, n, VLX_MBLK_LOOKUP), 0);
    // Only this lookup's reference remains. A reference kept by one of the stopped walks would
    // raise the count.
    EXPECT_EQ(vlx_mblk_refs(b), 1) << "iteration references dropped";
    vlx_mblk_put(&cache_, b);
  }
}

// A log's cache goes down and the next one comes up for every attach: the
// next takes the table the last left, which must hold no bucket of the
// blocks it had, and two caches up at once never share one.
TEST_F(MblkCacheTest, ACacheMadeAfterAnotherStartsEmptyAndOwnsItsTable) {
  for (uint64_t n = 0; n < 300; ++n) {
    vlx_mblk *b = nullptr;
    ASSERT_EQ(vlx_mblk_get(&b, &cache_, n * 7919, VLX_MBLK_CREATE), 0);
    if (n % 2 == 0) vlx_mblk_put(&cache_, b);  // half of them still held at the end
  }
  // Also clears `cache_ready_`, so TearDown does not destroy the same cache twice.
  destroy_cache();
  auto fresh = [&](vlx_mblk_cache *c) {
    *c = vlx_mblk_cache{};
    c->name = "vxc1";
    c->memstat = &stats_;
    return vlx_mblk_cache_init(c);
  };
  vlx_mblk_cache next{}, other{};
  ASSERT_EQ(fresh(&next), 0);
  ASSERT_EQ(fresh(&other), 0);
  EXPECT_NE(next.buckets, other.buckets);
  for (const vlx_mblk_cache *c : {&next, &other}) {
    size_t used = 0;
    for (uint32_t i = 0; i < VLX_MBLK_BUCKETS; ++i) used += c->buckets[i] != nullptr;
    EXPECT_EQ(used, 0u) << c->name;
    EXPECT_EQ(c->count, 0u);
  }
  for (uint64_t n = 0; n < 300; ++n) EXPECT_EQ(vlx_mblk_get(nullptr, &next, n * 7919, VLX_MBLK_LOOKUP), -ENOENT);
  // A block made in `next` must stay unknown to `other`, which checks through lookups what the
  // pointer comparison above checks directly.
  ASSERT_EQ(vlx_mblk_get(nullptr, &next, 7919, VLX_MBLK_CREATE), 0);
  EXPECT_EQ(vlx_mblk_get(nullptr, &other, 7919, VLX_MBLK_LOOKUP), -ENOENT);
  // Both local caches charge `stats_` and the fixture's heap, so they must go before TearDown
  // expects both to be empty.
  vlx_mblk_cache_destroy(&other);
  vlx_mblk_cache_destroy(&next);
}

TEST_F(MblkCacheTest, PagePoolKeepsAtMost512Spares) {
  // The default sector size gives 8 sectors per block; MblkPreallocTest sets 4096 and gets 1.
  EXPECT_EQ(cache_.sectors_per_block, 8u);
  for (uint64_t n = 0; n < 1500; ++n) ASSERT_EQ(vlx_mblk_get(nullptr, &cache_, n, VLX_MBLK_CREATE), 0);
  EXPECT_EQ(vlx_fpa_free_pages(&cache_.fpa), 512u);
  vlx_mblk_release_all(&cache_);
  // 1500 pages come back to a pool that is already at 512, so none of them is added to the spares.
  EXPECT_EQ(vlx_fpa_free_pages(&cache_.fpa), 512u);
  // Objects are 64 bytes each; only the spare pages remain counted.
  EXPECT_EQ(vlx_memstat_current(&stats_), 512u * 4096u);
  // Counts preallocated pages only. The 512 spares do not show up here, and without preallocation
  // there is no footprint to exceed.
  EXPECT_EQ(vlx_fpa_bytes(&cache_.fpa), 0u);
  EXPECT_EQ(logged("footprint exceeded"), 0u);
}

// The spare pages are not cleared when the pool takes them from the host:
// a block that gets one (the host refusing a page of its own) still reads
// zero, as does one that gets a page a released block gave back.
TEST_F(MblkCacheTest, BlocksOnSparePagesReadZeroWhateverThePagesHeld) {
  // 600 is more than the 512 spares plus the first block's own page, so the pool fills up with
  // written pages.
  leave_written_pages(600);
  // The first creation fills the pool. It has to happen before the fault is set, since the pool
  // could not be filled from a host that refuses pages.
  expect_new_blocks_read_zero(&cache_, 0, 1);
  ASSERT_EQ(vlx_fpa_free_pages(&cache_.fpa), 512u);
  // Page allocations fail from the next one on, until the call with 0, 0 ends it.
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 0, -1);
  expect_new_blocks_read_zero(&cache_, 1, 21);
  // Blocks 1 to 20 took one spare each: 512 - 20 = 492. Releasing block 5 below returns one,
  // making 493.
  EXPECT_EQ(vlx_fpa_free_pages(&cache_.fpa), 492u) << "the blocks' pages came from the spares";
  vlx_mblk *b = nullptr;
  ASSERT_EQ(vlx_mblk_get(&b, &cache_, 5, VLX_MBLK_LOOKUP), 0);
  memset(vlx_mblk_data(b), 0xAB, VLX_MBLK_SIZE);
  vlx_mblk_put(&cache_, b);
  ASSERT_EQ(vlx_mblk_release_number(&cache_, 5), 0);
  EXPECT_EQ(vlx_fpa_free_pages(&cache_.fpa), 493u);
  expect_new_blocks_read_zero(&cache_, 100, 101);
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 0, 0);
}

TEST_F(MblkCacheTest, FailedObjectAllocationIsReported) {
  // No block exists yet, so the block object itself needs a page from the host and is the first
  // thing to fail, before any data page is asked for.
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 0, -1);
  EXPECT_EQ(vlx_mblk_get(nullptr, &cache_, 1, VLX_MBLK_CREATE), -ENOMEM);
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 0, 0);
  EXPECT_EQ(logged("<3>vlxerr vxc0: unable to allocate metadata block structure\n"), 1u);
  EXPECT_EQ(notices_, 1);
  EXPECT_EQ(cache_.count, 0u);
}

class MblkPreallocTest : public MblkTest {
  void configure_cache(vlx_mblk_cache *c) const override {
    c->prealloc = 1;
    c->sector_size = 4096;
  }
};

TEST_F(MblkPreallocTest, PreallocatedBlocksComeFromThePool) {
  EXPECT_EQ(cache_.sectors_per_block, 1u);
  // This counter belongs to no single cache, so the test compares against its value at the start.
  uint64_t recycled = vlx_mblk_recycled();
  // Both ends of the range count: 100 to 109 is 10 blocks. It only sets the amount; those numbers
  // are not created, and blocks 0 to 9 use the pool below.
  ASSERT_EQ(vlx_mblk_prealloc(&cache_, 6, 100, 109, 0, 0), 0);
  EXPECT_EQ(vlx_mblk_recycled(), recycled + 10);
  EXPECT_EQ(vlx_fpa_free_pages(&cache_.fpa), 10u);
  EXPECT_EQ(vlx_fpa_bytes(&cache_.fpa), 10u * 4096u);
  // A 4096-byte page and a 64-byte object for each block: 10 * 4160 = 41600 bytes.
  EXPECT_EQ(vlx_memstat_current(&stats_), 10u * (4096u + 64u));

  for (uint64_t n = 0; n < 10; ++n) ASSERT_EQ(vlx_mblk_get(nullptr, &cache_, n, VLX_MBLK_CREATE), 0);
  EXPECT_EQ(vlx_fpa_free_pages(&cache_.fpa), 0u);
  EXPECT_EQ(logged("footprint exceeded"), 0u);
  // Three blocks beyond the ten preallocated ones. They still succeed with pages from the host,
  // and only the first of them logs.
  for (uint64_t n = 10; n < 13; ++n) ASSERT_EQ(vlx_mblk_get(nullptr, &cache_, n, VLX_MBLK_CREATE), 0);
  EXPECT_EQ(logged("<6>vlxinf vxc0: preallocated memory footprint exceeded\n"), 1u) << "once per pool";

  // Everything given back stays: 13 pages in the pool, objects recycled.
  vlx_mblk_release_all(&cache_);
  EXPECT_EQ(vlx_fpa_free_pages(&cache_.fpa), 13u);
  EXPECT_GE(vlx_mblk_recycled(), recycled + 10);
}

// Preallocated pages are not cleared when they are added either.
TEST_F(MblkPreallocTest, PreallocatedBlocksReadZeroWhateverThePagesHeld) {
  // 16 written pages cover the 10 that the preallocation takes.
  leave_written_pages(16);
  ASSERT_EQ(vlx_mblk_prealloc(&cache_, 6, 0, 9, 0, 0), 0);
  expect_new_blocks_read_zero(&cache_, 0, 10);
  // An empty pool shows that all ten blocks used preallocated pages and none a fresh page from the
  // host.
  EXPECT_EQ(vlx_fpa_free_pages(&cache_.fpa), 0u);
}

TEST_F(MblkPreallocTest, FailedPreallocationLeavesNothing) {
  // Lets 20 page allocations through and fails the rest, so the preallocation of 100 blocks breaks
  // off midway and has to give back what it already took.
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 20, -1);
  EXPECT_EQ(vlx_mblk_prealloc(&cache_, 6, 0, 99, 0, 0), -ENOMEM);
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 0, 0);
  EXPECT_EQ(vlx_fpa_free_pages(&cache_.fpa), 0u);
  EXPECT_EQ(vlx_memstat_current(&stats_), 0u);
  EXPECT_EQ(vlx_fpa_bytes(&cache_.fpa), 0u);
}

TEST_F(MblkPreallocTest, MissingPageIsReported) {
  ASSERT_EQ(vlx_mblk_prealloc(&cache_, 6, 0, 0, 0, 0), 0);
  // Block 1 uses up the single preallocated page. Block 2 then finds the pool empty and the host
  // refusing, so it is the data page that fails here and not the block object.
  ASSERT_EQ(vlx_mblk_get(nullptr, &cache_, 1, VLX_MBLK_CREATE), 0);
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 0, -1);
  EXPECT_EQ(vlx_mblk_get(nullptr, &cache_, 2, VLX_MBLK_CREATE), -ENOMEM);
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 0, 0);
  EXPECT_EQ(logged("<3>vlxerr vxc0: unable to allocate metadata page (-12)\n"), 1u);
  EXPECT_EQ(notices_, 1);
  // The block that got no page is not left in the cache; only block 1 is counted.
  EXPECT_EQ(cache_.count, 1u);
}

}  // namespace
