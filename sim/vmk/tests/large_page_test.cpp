// Large pages: runs of 2 MiB pages at one address for the CPU, the page
// translations and the device; the refusal of every other alias; pools that
// carve single pages from large pages and fall back to ordinary ones; and the
// accounting of both in 4 KiB pages.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vmk/dma.h"
#include "vmk/mem.h"

namespace {

constexpr vmk_uint64 kLP = VMK_LARGE_PAGE_PAGES;
constexpr size_t kLargeBytes = kLP * VMK_PAGE_SIZE;

uint8_t pattern(size_t i) { return (uint8_t)(i * 131 + (i >> 12) * 7 + 1); }

class LargePages : public ::testing::Test {
 protected:
  void SetUp() override {
    vmk_sim_mem_reset(1);
    vmk_sim_dma_reset(1);
    ASSERT_GE(vmk_sim_mem_large_pages(), 4u) << "these cases need large memory";
    base_in_use_ = vmk_sim_mem_pages_in_use();
  }
  void TearDown() override {
    vmk_sim_dma_reset(1);
    vmk_sim_mem_reset(1);
  }
  vmk_MemPool make_pool(const char *name, vmk_uint64 limit, vmk_uint32 flags = 0) {
    vmk_MemPool p = VMK_MEMPOOL_INVALID;
    EXPECT_EQ(VMK_OK, vmk_MemPoolCreate(name, vmk_MemPoolGetRoot(), 0, limit, &p));
    EXPECT_EQ(VMK_OK, vmk_MemPoolSetFlags(p, flags));
    return p;
  }
  static vmk_uint64 used_of(vmk_MemPool p) {
    vmk_uint64 used = ~0ull;
    vmk_MemPoolGetSize(p, nullptr, nullptr, &used);
    return used;
  }
  static bool is_large(vmk_MPN m) {
    return m >= vmk_sim_mem_large_first_mpn() && m - vmk_sim_mem_large_first_mpn() < vmk_sim_mem_large_pages() * kLP;
  }
  vmk_uint64 base_in_use_ = 0;
};

TEST_F(LargePages, RunHasOneAddressForTheCpuTheTranslationsAndTheDevice) {
  vmk_MemPool p = make_pool("run", 2 * kLP + 1);
  vmk_MPN first = VMK_INVALID_MPN;
  ASSERT_EQ(VMK_OK, vmk_PageAllocLarge(p, 2 * kLP, VMK_PAGE_NO_WAIT, &first));
  EXPECT_TRUE(is_large(first));
  EXPECT_EQ(0u, first % kLP);
  auto *va = static_cast<uint8_t *>(vmk_MPN2KVA(first));
  ASSERT_NE(nullptr, va);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(va) % kLargeBytes);
  for (size_t i = 0; i < 2 * kLargeBytes; ++i) va[i] = pattern(i);

  for (vmk_uint64 k = 0; k < 2 * kLP; ++k) {
    auto *page = static_cast<const uint8_t *>(vmk_MPN2KVA(first + k));
    ASSERT_EQ(va + k * VMK_PAGE_SIZE, page) << k;
    const size_t at = (k * 97) % VMK_PAGE_SIZE;
    ASSERT_EQ(pattern(k * VMK_PAGE_SIZE + at), page[at]) << k;
    vmk_MPN found = VMK_INVALID_MPN;
    ASSERT_EQ(VMK_OK, vmk_MapLookupMPN(va + k * VMK_PAGE_SIZE + at, &found)) << k;
    ASSERT_EQ(first + k, found) << k;
    ASSERT_EQ(first + k, vmk_KVA2MPN(va + k * VMK_PAGE_SIZE + VMK_PAGE_SIZE - 1)) << k;
  }

  // The device, over the seam between the two large pages.
  const size_t off = (kLP - 1) * VMK_PAGE_SIZE + 100, len = 3 * VMK_PAGE_SIZE;
  dma_addr_t bus = dma_map_page(nullptr, first + kLP - 1, 100, len, DMA_BIDIRECTIONAL);
  ASSERT_FALSE(dma_mapping_error(nullptr, bus));
  std::vector<uint8_t> got(len);
  ASSERT_EQ(0, vmk_sim_dma_read(bus, got.data(), len));
  EXPECT_EQ(0, std::memcmp(va + off, got.data(), len));
  const uint8_t w[5] = {9, 8, 7, 6, 5};
  ASSERT_EQ(0, vmk_sim_dma_write(bus + VMK_PAGE_SIZE - 102, w, sizeof w));  // writes across the seam
  EXPECT_EQ(0, std::memcmp(va + kLargeBytes - 2, w, sizeof w));
  dma_unmap_page(nullptr, bus, len, DMA_BIDIRECTIONAL);
  EXPECT_EQ(0u, vmk_sim_dma_violations());

  // vmk_Map gives the run's own address for the whole run in order, and
  // refuses every other list that holds its pages.
  vmk_MPN ordinary = VMK_INVALID_MPN;
  ASSERT_EQ(VMK_OK, vmk_PageAlloc(p, VMK_PAGE_NO_WAIT, &ordinary));
  ASSERT_FALSE(is_large(ordinary));
  const struct {
    const char *name;
    std::vector<vmk_MpnRange> ranges;
  } refused[] = {
      {"its first large page", {{first, kLP}}},
      {"all but its first page", {{first + 1, 2 * kLP - 1}}},
      {"one 4 KiB page of it", {{first + 5, 1}}},
      {"the run and an ordinary page", {{first, 2 * kLP}, {ordinary, 1}}},
      {"an ordinary page and the run", {{ordinary, 1}, {first, 2 * kLP}}},
      {"its large pages out of order", {{first + kLP, kLP}, {first, kLP}}},
      {"the run and one page past it", {{first, 2 * kLP + 1}}},
  };
  const size_t maps = vmk_sim_mem_map_count();
  for (const auto &r : refused) {
    void *alias = nullptr;
    EXPECT_EQ(VMK_BAD_PARAM, vmk_Map(r.ranges.data(), (vmk_uint32)r.ranges.size(), &alias)) << r.name;
    EXPECT_EQ(nullptr, alias) << r.name;
  }
  EXPECT_EQ(maps, vmk_sim_mem_map_count());
  const vmk_MpnRange halves[] = {{first, kLP}, {first + kLP, kLP}};
  void *mapped = nullptr;
  ASSERT_EQ(VMK_OK, vmk_Map(halves, 2, &mapped));
  EXPECT_EQ(va, mapped);
  EXPECT_EQ(maps + 1, vmk_sim_mem_map_count());
  const vmk_MpnRange whole = {first, 2 * kLP};
  void *twice = nullptr;
  EXPECT_EQ(VMK_BAD_PARAM, vmk_Map(&whole, 1, &twice)) << "a second mapping is an alias too";
  EXPECT_EQ(VMK_NOT_FOUND, vmk_Unmap(va + VMK_PAGE_SIZE));
  ASSERT_EQ(VMK_OK, vmk_Unmap(mapped));
  EXPECT_EQ(VMK_NOT_FOUND, vmk_Unmap(mapped));
  EXPECT_EQ(pattern(12345), va[12345]) << "unmapping leaves the memory where it is";

  // Pages go back one by one; a large page is whole again with its last.
  const vmk_uint64 free_large = vmk_sim_mem_large_pages_free();
  for (vmk_uint64 k = 0; k < kLP; ++k) ASSERT_EQ(VMK_OK, vmk_PageFree(p, first + k));
  EXPECT_EQ(free_large + 1, vmk_sim_mem_large_pages_free());
  vmk_MPN found = VMK_INVALID_MPN;
  EXPECT_EQ(VMK_NOT_FOUND, vmk_MapLookupMPN(va, &found)) << "a freed page is not mapped";
  EXPECT_EQ(VMK_OK, vmk_MapLookupMPN(va + kLargeBytes, &found));
  EXPECT_EQ(VMK_BAD_PARAM, vmk_Map(&whole, 1, &twice)) << "no run once part of it is freed";
  EXPECT_EQ(VMK_BAD_PARAM, vmk_PageFree(p, first)) << "freed already";
  for (vmk_uint64 k = kLP; k < 2 * kLP; ++k) ASSERT_EQ(VMK_OK, vmk_PageFree(p, first + k));
  ASSERT_EQ(VMK_OK, vmk_PageFree(p, ordinary));
  EXPECT_EQ(0u, used_of(p));
  EXPECT_EQ(base_in_use_, vmk_sim_mem_pages_in_use());
  EXPECT_EQ(free_large + 2, vmk_sim_mem_large_pages_free());
  EXPECT_EQ(VMK_OK, vmk_MemPoolDestroy(p));
}

// One row per way of asking: the pool, how many large pages are left free,
// the calls, and what the pool holds afterwards, all in 4 KiB pages.
TEST_F(LargePages, RunsAndCarvedPagesAreCountedInSmallPagesAndFallBackWhenNoneAreLeft) {
  constexpr vmk_uint64 kAll = ~0ull;
  enum Op { kRun, kSingles };
  struct Row {
    const char *name;
    vmk_uint64 limit;
    vmk_uint32 flags;
    vmk_uint64 leave_free;  // large pages left free for the row (kAll: no others taken)
    bool run_fault;         // a site-matched fault on allocations of 2 MiB and more, once
    Op op;
    vmk_uint64 pages;       // the run's length, or single pages taken one by one
    VMK_ReturnStatus last;  // the status of the last call
    vmk_uint64 used;        // the pool's pages afterwards
    vmk_uint64 large_taken; // large pages it took from the free ones
    vmk_uint64 ordinary;    // of its pages, ordinary ones
  };
  const Row rows[] = {
      {"a run of two large pages", 2 * kLP, 0, kAll, false, kRun, 2 * kLP, VMK_OK, 2 * kLP, 2, 0},
      {"a run past the pool's limit", 2 * kLP - 1, 0, kAll, false, kRun, 2 * kLP, VMK_NO_MEMORY, 0, 0, 0},
      {"a run of part of a large page", kLP, 0, kAll, false, kRun, 100, VMK_BAD_PARAM, 0, 0, 0},
      {"a run when none are left", kLP, 0, 0, false, kRun, kLP, VMK_NO_MEMORY, 0, 0, 0},
      {"a run longer than the free ones", 2 * kLP, 0, 1, false, kRun, 2 * kLP, VMK_NO_MEMORY, 0, 0, 0},
      {"a run refused by a fault on its size", kLP, 0, kAll, true, kRun, kLP, VMK_NO_MEMORY, 0, 0, 0},
      {"single pages carved from one large page", 8, VMK_MEMPOOL_LARGE_PAGES, kAll, false, kSingles, 3, VMK_OK,
       3, 1, 0},
      {"a large page filled and one more", kLP + 1, VMK_MEMPOOL_LARGE_PAGES, kAll, false, kSingles, kLP + 1,
       VMK_OK, kLP + 1, 2, 0},
      {"carved pages stop at the limit", 2, VMK_MEMPOOL_LARGE_PAGES, kAll, false, kSingles, 3, VMK_NO_MEMORY, 2,
       1, 0},
      {"carving falls back to ordinary pages when none are left", 8, VMK_MEMPOOL_LARGE_PAGES, 0, false, kSingles,
       3, VMK_OK, 3, 0, 3},
      {"a fault on large runs leaves single pages alone", 8, VMK_MEMPOOL_LARGE_PAGES, kAll, true, kSingles, 2,
       VMK_OK, 2, 1, 0},
      {"single pages of a pool without the flag are ordinary", 8, 0, kAll, false, kSingles, 3, VMK_OK, 3, 0, 3},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    vmk_sim_mem_reset(1);
    const vmk_uint64 base = vmk_sim_mem_pages_in_use();
    vmk_MemPool hog = VMK_MEMPOOL_INVALID;
    vmk_MPN hogged = VMK_INVALID_MPN;
    vmk_uint64 hog_pages = 0;
    if (r.leave_free != kAll) {
      hog_pages = (vmk_sim_mem_large_pages_free() - r.leave_free) * kLP;
      hog = make_pool("hog", hog_pages);
      ASSERT_EQ(VMK_OK, vmk_PageAllocLarge(hog, hog_pages, VMK_PAGE_NO_WAIT, &hogged));
    }
    const vmk_uint64 free_before = vmk_sim_mem_large_pages_free();
    if (r.run_fault) vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_PAGE_ALLOC, nullptr, kLargeBytes, SIZE_MAX, 0, 1);
    vmk_MemPool p = make_pool("row", r.limit, r.flags);

    std::vector<vmk_MPN> pages;
    VMK_ReturnStatus last = VMK_OK;
    if (r.op == kRun) {
      vmk_MPN first = VMK_INVALID_MPN;
      last = vmk_PageAllocLarge(p, r.pages, VMK_PAGE_NO_WAIT, &first);
      if (last == VMK_OK)
        for (vmk_uint64 k = 0; k < r.pages; ++k) pages.push_back(first + k);
    } else {
      for (vmk_uint64 k = 0; k < r.pages && last == VMK_OK; ++k) {
        vmk_MPN m = VMK_INVALID_MPN;
        last = vmk_PageAlloc(p, VMK_PAGE_NO_WAIT, &m);
        if (last == VMK_OK) pages.push_back(m);
      }
    }
    EXPECT_EQ(r.last, last);
    EXPECT_EQ(r.used, used_of(p));
    EXPECT_EQ(r.used, pages.size());
    EXPECT_EQ(base + hog_pages + r.used, vmk_sim_mem_pages_in_use());
    EXPECT_EQ(r.large_taken, free_before - vmk_sim_mem_large_pages_free());
    vmk_uint64 ordinary = 0;
    for (vmk_MPN m : pages) ordinary += is_large(m) ? 0 : 1;
    EXPECT_EQ(r.ordinary, ordinary);
    EXPECT_EQ(r.run_fault && r.op == kRun ? 1u : 0u, vmk_sim_mem_injected(VMK_SIM_MEM_FAULT_PAGE_ALLOC));
    // Carved pages of one large page follow each other.
    if (r.op == kSingles && r.large_taken != 0) {
      for (size_t k = 1; k < pages.size() && k < kLP; ++k) EXPECT_EQ(pages[k - 1] + 1, pages[k]) << k;
    }

    for (vmk_MPN m : pages) ASSERT_EQ(VMK_OK, vmk_PageFree(p, m));
    EXPECT_EQ(0u, used_of(p));
    EXPECT_EQ(VMK_OK, vmk_MemPoolDestroy(p));
    EXPECT_EQ(free_before, vmk_sim_mem_large_pages_free()) << "every large page is whole again";
    for (vmk_uint64 k = 0; k < hog_pages; ++k) ASSERT_EQ(VMK_OK, vmk_PageFree(hog, hogged + k));
    EXPECT_EQ(base, vmk_sim_mem_pages_in_use());
    EXPECT_EQ(vmk_sim_mem_large_pages(), vmk_sim_mem_large_pages_free());
  }
}

// Reservations and the free memory they hold back count large pages in 4 KiB
// pages as they count ordinary ones.
TEST_F(LargePages, ReservationsOfOtherPoolsHoldBackLargePagesPageByPage) {
  const vmk_uint64 free_pages = vmk_sim_mem_total_pages() - vmk_sim_mem_pages_in_use();
  vmk_MemPool holder = VMK_MEMPOOL_INVALID;
  ASSERT_EQ(VMK_OK, vmk_MemPoolCreate("holder", VMK_MEMPOOL_INVALID, free_pages - (kLP - 1), free_pages, &holder));
  vmk_MemPool other = make_pool("other", 4 * kLP, VMK_MEMPOOL_LARGE_PAGES);
  vmk_MPN first = VMK_INVALID_MPN;
  EXPECT_EQ(VMK_NO_MEMORY, vmk_PageAllocLarge(other, kLP, VMK_PAGE_NO_WAIT, &first)) << "one page short";
  std::vector<vmk_MPN> carved(kLP - 1);
  for (vmk_MPN &m : carved) ASSERT_EQ(VMK_OK, vmk_PageAlloc(other, VMK_PAGE_NO_WAIT, &m));
  vmk_MPN more = VMK_INVALID_MPN;
  EXPECT_EQ(VMK_NO_MEMORY, vmk_PageAlloc(other, VMK_PAGE_NO_WAIT, &more));
  // The holder gets its run all the same.
  EXPECT_EQ(VMK_OK, vmk_PageAllocLarge(holder, kLP, VMK_PAGE_NO_WAIT, &first));
  EXPECT_EQ(kLP - 1, used_of(other));
  EXPECT_EQ(kLP, used_of(holder));
}

// A pool that carves single pages takes a large page freed since the last
// batch was given back (its memory still held) before one whose memory is
// gone: a log's pages carved and freed again and again stay in resident
// large pages instead of faulting a fresh one in.
TEST_F(LargePages, CarvingTakesALargePageThatStillHoldsMemoryFirst) {
  // Nine large pages freed: the first eight are a batch and give their
  // memory back, the ninth keeps it; then one carved and freed keeps it too.
  const vmk_uint64 run_pages = 9 * kLP;
  vmk_MemPool run = make_pool("run", run_pages);
  vmk_MemPool carver = make_pool("carver", kLP, VMK_MEMPOOL_LARGE_PAGES);
  vmk_MPN first = VMK_INVALID_MPN;
  ASSERT_EQ(VMK_OK, vmk_PageAllocLarge(run, run_pages, VMK_PAGE_NO_WAIT, &first));
  std::vector<vmk_MPN> carved(kLP);
  for (vmk_MPN &m : carved) ASSERT_EQ(VMK_OK, vmk_PageAlloc(carver, VMK_PAGE_NO_WAIT, &m));
  const vmk_uint64 carved_large = (carved[0] - vmk_sim_mem_large_first_mpn()) / kLP;
  for (vmk_uint64 k = 0; k < run_pages; ++k) ASSERT_EQ(VMK_OK, vmk_PageFree(run, first + k));
  for (vmk_MPN m : carved) ASSERT_EQ(VMK_OK, vmk_PageFree(carver, m));
  EXPECT_EQ(base_in_use_, vmk_sim_mem_pages_in_use());

  const vmk_uint64 first_large = (first - vmk_sim_mem_large_first_mpn()) / kLP;
  const vmk_uint64 kept[] = {first_large + 8, carved_large};
  for (int round = 0; round < 2; ++round) {
    vmk_MPN m = VMK_INVALID_MPN;
    ASSERT_EQ(VMK_OK, vmk_PageAlloc(carver, VMK_PAGE_NO_WAIT, &m));
    ASSERT_TRUE(is_large(m));
    const vmk_uint64 large = (m - vmk_sim_mem_large_first_mpn()) / kLP;
    EXPECT_TRUE(large == kept[0] || large == kept[1])
        << "round " << round << ": large page " << large << " of the run's first eight, whose memory is gone";
    ASSERT_EQ(VMK_OK, vmk_PageFree(carver, m));
  }
  EXPECT_EQ(base_in_use_, vmk_sim_mem_pages_in_use());
}

// As with ordinary pages, freed large pages hold no memory of the process
// once a batch of them is free.
TEST_F(LargePages, FreedLargePagesHoldNoResidentMemory) {
  const vmk_uint64 n = 16 * kLP;
  vmk_MemPool p = make_pool("churn", n);
  vmk_MPN first = VMK_INVALID_MPN;
  ASSERT_EQ(VMK_OK, vmk_PageAllocLarge(p, n, VMK_PAGE_NO_WAIT, &first));
  auto *va = static_cast<uint8_t *>(vmk_MPN2KVA(first));
  for (vmk_uint64 k = 0; k < n; ++k) va[k * VMK_PAGE_SIZE] = 0x5a;
  std::vector<unsigned char> in(n);
  auto resident = [&] {
    EXPECT_EQ(0, mincore(va, n * VMK_PAGE_SIZE, in.data()));
    size_t count = 0;
    for (unsigned char c : in) count += c & 1;
    return count;
  };
  EXPECT_EQ(n, resident());
  for (vmk_uint64 k = 0; k < n; ++k) ASSERT_EQ(VMK_OK, vmk_PageFree(p, first + k));
  EXPECT_EQ(0u, resident());
  EXPECT_EQ(VMK_OK, vmk_MemPoolDestroy(p));
}

}  // namespace
