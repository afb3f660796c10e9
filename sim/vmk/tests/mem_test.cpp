// Simulated machine memory: pools, pages, contiguous mappings, heaps and the
// fault switches.
#include "vmk/mem.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Each test starts from a full reset and compares page counts with the number in use right after
// it, so pages that the simulation itself holds do not matter.
class SimMem : public ::testing::Test {
 protected:
  void SetUp() override {
    vmk_sim_mem_reset(1);
    base_in_use_ = vmk_sim_mem_pages_in_use();
  }
  // Several tests end with pools, heaps or pages still held, so the full reset here is what clears
  // them away.
  void TearDown() override { vmk_sim_mem_reset(1); }

  vmk_MemPool make_pool(const char *name, vmk_uint64 res, vmk_uint64 limit) {
    vmk_MemPool p = VMK_MEMPOOL_INVALID;
    // This has to be an EXPECT: a fatal ASSERT returns without a value, which does not compile in
    // a helper that returns a pool.
    EXPECT_EQ(VMK_OK, vmk_MemPoolCreate(name, vmk_MemPoolGetRoot(), res, limit, &p));
    return p;
  }
  vmk_uint64 base_in_use_ = 0;
};

TEST_F(SimMem, PoolServesUpToItsLimitAndRefusesDestroyWhileHoldingPages) {
  // Four pages are reserved and six allowed, so the last two of the six allocations below go
  // beyond the reservation.
  vmk_MemPool p = make_pool("p", 4, 6);
  std::vector<vmk_MPN> pages;
  for (int i = 0; i < 6; ++i) {
    vmk_MPN m = VMK_INVALID_MPN;
    ASSERT_EQ(VMK_OK, vmk_PageAlloc(p, VMK_PAGE_NO_WAIT, &m));
    EXPECT_NE(VMK_INVALID_MPN, m);
    pages.push_back(m);
  }
  vmk_MPN extra = VMK_INVALID_MPN;
  EXPECT_EQ(VMK_NO_MEMORY, vmk_PageAlloc(p, VMK_PAGE_NO_WAIT, &extra));
  vmk_uint64 res = 0, lim = 0, used = 0;
  ASSERT_EQ(VMK_OK, vmk_MemPoolGetSize(p, &res, &lim, &used));
  EXPECT_EQ(4u, res);
  EXPECT_EQ(6u, lim);
  EXPECT_EQ(6u, used);
  EXPECT_EQ(base_in_use_ + 6, vmk_sim_mem_pages_in_use());
  // A pool that still holds pages refuses to go and stays usable, as the resize and the frees that
  // follow show.
  EXPECT_EQ(VMK_BUSY, vmk_MemPoolDestroy(p));

  // Growing the limit lets it take more; pages go back one by one.
  ASSERT_EQ(VMK_OK, vmk_MemPoolSetSize(p, 4, 7));
  ASSERT_EQ(VMK_OK, vmk_PageAlloc(p, VMK_PAGE_NO_WAIT, &extra));
  pages.push_back(extra);
  EXPECT_EQ(VMK_BAD_PARAM, vmk_MemPoolSetSize(p, 4, 5));  // below the pages in use
  for (vmk_MPN m : pages) EXPECT_EQ(VMK_OK, vmk_PageFree(p, m));
  EXPECT_EQ(VMK_BAD_PARAM, vmk_PageFree(p, pages[0]));  // already free
  EXPECT_EQ(VMK_OK, vmk_MemPoolDestroy(p));
  EXPECT_EQ(base_in_use_, vmk_sim_mem_pages_in_use());
}

// The allocator moves on through all of machine memory; pages freed on the
// way hold no memory of the process, or a long run of allocations and frees
// would end up holding all of it.
TEST_F(SimMem, FreedPagesHoldNoResidentMemory) {
  // The count must be large enough for frees to give memory back in batches, and must leave no
  // part of a batch over at the end, or the final resident count would not be zero.
  const vmk_uint64 n = 8192;
  vmk_MemPool p = make_pool("churn", 0, n);
  std::vector<vmk_MPN> pages(n);
  for (vmk_MPN &m : pages) {
    ASSERT_EQ(VMK_OK, vmk_PageAlloc(p, VMK_PAGE_NO_WAIT, &m));
    // Writing to the page is what makes it resident; an untouched page would not be counted by the
    // check below.
    std::memset(vmk_MPN2KVA(m), 0x5a, VMK_PAGE_SIZE);
  }
  // mincore fills one byte for each page asked about, and its low bit says whether the page is in
  // memory. Asking page by page keeps the rest of the process out of the count.
  auto resident = [&] {
    size_t count = 0;
    for (vmk_MPN m : pages) {
      unsigned char in = 0;
      EXPECT_EQ(0, mincore(vmk_MPN2KVA(m), VMK_PAGE_SIZE, &in));
      count += in & 1;
    }
    return count;
  };
  EXPECT_EQ(n, resident());
  for (vmk_MPN m : pages) ASSERT_EQ(VMK_OK, vmk_PageFree(p, m));
  EXPECT_EQ(0u, resident());
  // What they held is gone (read here only to see it, the pages are free).
  size_t kept = 0;
  // This loop must come after the resident count, because reading a released page brings it back
  // into memory. The first and last byte stand for the whole page.
  for (vmk_MPN m : pages) {
    const auto *kva = static_cast<const uint8_t *>(vmk_MPN2KVA(m));
    kept += kva[0] != 0 || kva[VMK_PAGE_SIZE - 1] != 0;
  }
  EXPECT_EQ(0u, kept);
  EXPECT_EQ(VMK_OK, vmk_MemPoolDestroy(p));
}

// Below a batch, freed pages keep their memory and are handed out again
// before pages the allocator has not reached: a process that takes and frees
// the same number of pages again and again (a log's set-up and teardown)
// writes the same resident pages, not fresh ones its host must fault in. They
// count as free all the while.
TEST_F(SimMem, FreedPagesAreTakenAgainWithTheirMemoryAndCountAsFree) {
  // 64 pages stay below a batch, so none of these frees gives memory back to the host.
  const vmk_uint64 n = 64;
  vmk_MemPool p = make_pool("again", 0, n);
  std::vector<vmk_MPN> first(n), second(n);
  for (vmk_MPN &m : first) {
    ASSERT_EQ(VMK_OK, vmk_PageAlloc(p, VMK_PAGE_NO_WAIT, &m));
    std::memset(vmk_MPN2KVA(m), 0x5a, VMK_PAGE_SIZE);
  }
  for (vmk_MPN m : first) ASSERT_EQ(VMK_OK, vmk_PageFree(p, m));
  EXPECT_EQ(base_in_use_, vmk_sim_mem_pages_in_use()) << "freed pages that keep their memory are free";
  // The pages freed at the end of a round are the ones the next round must get, so a slow drift to
  // new pages would show up in a later round.
  for (int round = 0; round < 3; ++round) {
    for (vmk_MPN &m : second) ASSERT_EQ(VMK_OK, vmk_PageAlloc(p, VMK_PAGE_NO_WAIT, &m));
    EXPECT_EQ(base_in_use_ + n, vmk_sim_mem_pages_in_use());
    // Both lists are sorted as copies because only the set of pages matters; the order in which
    // they are handed out again is left open.
    std::vector<vmk_MPN> a = first, b = second;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << "round " << round << ": the freed pages again, none new";
    // Nothing writes to the pages inside this loop, so a page that counts as resident here has
    // kept its memory since the first fill.
    size_t resident = 0;
    for (vmk_MPN m : second) {
      unsigned char in = 0;
      EXPECT_EQ(0, mincore(vmk_MPN2KVA(m), VMK_PAGE_SIZE, &in));
      resident += in & 1;
    }
    EXPECT_EQ(n, resident) << "round " << round;
    for (vmk_MPN m : second) ASSERT_EQ(VMK_OK, vmk_PageFree(p, m));
    EXPECT_EQ(base_in_use_, vmk_sim_mem_pages_in_use());
  }
  EXPECT_EQ(VMK_OK, vmk_MemPoolDestroy(p));
}

TEST_F(SimMem, ReservationsAreBoundByMachineMemoryAndHeldBackFromOthers) {
  vmk_uint64 total = vmk_sim_mem_total_pages();
  vmk_MemPool too_big = VMK_MEMPOOL_INVALID;
  // One page more than the whole machine has cannot be reserved, even by a pool with no parent
  // named.
  EXPECT_EQ(VMK_NO_MEMORY, vmk_MemPoolCreate("big", VMK_MEMPOOL_INVALID, total + 1, total + 1, &too_big));
  EXPECT_EQ(VMK_BAD_PARAM, vmk_MemPoolCreate("inverted", VMK_MEMPOOL_INVALID, 5, 4, &too_big));

  // One pool reserves all but three free pages: an unreserved pool gets three.
  vmk_uint64 free_pages = total - vmk_sim_mem_pages_in_use();
  // With 1000 pages free, for example, this reserves 997 and leaves three for everyone else,
  // whatever limit the other pool has.
  vmk_MemPool holder = make_pool("holder", free_pages - 3, free_pages);
  vmk_MemPool other = make_pool("other", 0, 100);
  vmk_MPN m[4] = {};
  // These three allocations use up all the unreserved memory, far below the pool's own limit of
  // 100, so the refusal that follows comes from the holder's reservation.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(VMK_OK, vmk_PageAlloc(other, VMK_PAGE_NO_WAIT, &m[i]));
  EXPECT_EQ(VMK_NO_MEMORY, vmk_PageAlloc(other, VMK_PAGE_NO_WAIT, &m[3]));
  // The holder still gets its reserved pages.
  vmk_MPN h = VMK_INVALID_MPN;
  EXPECT_EQ(VMK_OK, vmk_PageAlloc(holder, VMK_PAGE_NO_WAIT, &h));
  // A second reservation beyond what is left is refused, and nothing changes.
  EXPECT_EQ(VMK_NO_MEMORY, vmk_MemPoolSetSize(other, 10, 100));
  // Starting at 99 makes sure that the zero checked below was written by the call. Sizes that are
  // not wanted may be passed as null.
  vmk_uint64 res = 99;
  vmk_MemPoolGetSize(other, &res, nullptr, nullptr);
  EXPECT_EQ(0u, res);
  EXPECT_EQ(vmk_sim_mem_pool_find("holder"), holder);
  EXPECT_EQ(VMK_MEMPOOL_INVALID, vmk_sim_mem_pool_find("nobody"));
}

TEST_F(SimMem, WaitingAllocationGetsAPageFreedMeanwhileAndGivesUpOtherwise) {
  // With a limit of one page, the second allocation can succeed only after the first page has been
  // freed.
  vmk_MemPool p = make_pool("w", 1, 1);
  vmk_MPN first = VMK_INVALID_MPN;
  ASSERT_EQ(VMK_OK, vmk_PageAlloc(p, VMK_PAGE_NO_WAIT, &first));
  // Two seconds is the longest wait, while the thread frees after about 5 ms, so a slow host still
  // has plenty of room. The test passes in the same way if the free happens before the allocation
  // starts to wait.
  vmk_sim_mem_set_page_wait_usecs(2000000);
  std::thread freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    vmk_PageFree(p, first);
  });
  vmk_MPN second = VMK_INVALID_MPN;
  EXPECT_EQ(VMK_OK, vmk_PageAlloc(p, VMK_PAGE_CAN_WAIT, &second));
  freer.join();
  // The page is still held as `second` and nobody will free it, so the wait is cut to 1 ms to let
  // the allocation give up quickly.
  vmk_sim_mem_set_page_wait_usecs(1000);
  vmk_MPN third = VMK_INVALID_MPN;
  EXPECT_EQ(VMK_NO_MEMORY, vmk_PageAlloc(p, VMK_PAGE_CAN_WAIT, &third));
  vmk_PageFree(p, second);
}

TEST_F(SimMem, PageNumbersAreNeverZeroAndRoundTripThroughKernelAddresses) {
  EXPECT_GT(vmk_sim_mem_first_mpn(), 0u);
  // Page number 0 has no kernel address, which lets zero stand for no page.
  EXPECT_EQ(nullptr, vmk_MPN2KVA(0));
  vmk_MemPool p = make_pool("rt", 8, 8);
  for (int i = 0; i < 8; ++i) {
    vmk_MPN m = VMK_INVALID_MPN;
    ASSERT_EQ(VMK_OK, vmk_PageAlloc(p, VMK_PAGE_NO_WAIT, &m));
    ASSERT_NE(0u, m);
    auto *kva = static_cast<uint8_t *>(vmk_MPN2KVA(m));
    ASSERT_NE(nullptr, kva);
    EXPECT_EQ(m, vmk_KVA2MPN(kva));
    // An address inside the page gives the same number as its start; 4095 is the last byte of the
    // page.
    EXPECT_EQ(m, vmk_KVA2MPN(kva + 4095));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(kva) % VMK_PAGE_SIZE);
  }
  int on_stack = 0;
  // An address outside simulated memory gives the invalid number instead of stopping the host.
  EXPECT_EQ(VMK_INVALID_MPN, vmk_KVA2MPN(&on_stack));
}

TEST_F(SimMem, MapAliasesPagesInListOrder) {
  vmk_MemPool p = make_pool("map", 5, 5);
  vmk_MPN m[5];
  for (auto &x : m) ASSERT_EQ(VMK_OK, vmk_PageAlloc(p, VMK_PAGE_NO_WAIT, &x));
  // The pages are picked out of order and with gaps, so a mapping that sorted them or ran on from
  // the first page would fail the checks below.
  vmk_MpnRange ranges[3] = {{m[4], 1}, {m[0], 1}, {m[2], 1}};
  void *va = nullptr;
  ASSERT_EQ(VMK_OK, vmk_Map(ranges, 3, &va));
  EXPECT_EQ(1u, vmk_sim_mem_map_count());
  auto *b = static_cast<uint8_t *>(va);
  b[0] = 0xA4;
  // Offset 4103 is byte 7 of the second mapped page, which is m[0]. The write goes through the
  // mapping and is read back below through the page's own kernel address, which proves that both
  // reach the same memory.
  b[4096 + 7] = 0xA0;
  b[2 * 4096 + 4095] = 0xA2;
  EXPECT_EQ(0xA4, static_cast<uint8_t *>(vmk_MPN2KVA(m[4]))[0]);
  EXPECT_EQ(0xA0, static_cast<uint8_t *>(vmk_MPN2KVA(m[0]))[7]);
  EXPECT_EQ(0xA2, static_cast<uint8_t *>(vmk_MPN2KVA(m[2]))[4095]);
  vmk_MPN found = 0;
  ASSERT_EQ(VMK_OK, vmk_MapLookupMPN(b + 4096 + 100, &found));
  EXPECT_EQ(m[0], found);
  // The reverse lookup also works for addresses in a mapping, not just for a page's own kernel
  // address.
  EXPECT_EQ(m[2], vmk_KVA2MPN(b + 2 * 4096));
  // Three pages are mapped, so this is the first byte past the end.
  EXPECT_EQ(VMK_NOT_FOUND, vmk_MapLookupMPN(b + 3 * 4096, &found));
  // Only the start address of a mapping can be unmapped; an address inside it is refused and the
  // mapping stays.
  EXPECT_EQ(VMK_NOT_FOUND, vmk_Unmap(b + 4096));
  ASSERT_EQ(VMK_OK, vmk_Unmap(va));
  EXPECT_EQ(VMK_NOT_FOUND, vmk_MapLookupMPN(b, &found));
  EXPECT_EQ(0u, vmk_sim_mem_map_count());

  // Pages that are not allocated cannot be mapped.
  vmk_PageFree(p, m[1]);
  vmk_MpnRange bad = {m[1], 1};
  EXPECT_EQ(VMK_BAD_PARAM, vmk_Map(&bad, 1, &va));
}

TEST_F(SimMem, FaultSwitchesSkipThenFailTheGivenNumberOfCalls) {
  vmk_MemPool p = make_pool("f", 10, 10);
  // The numbers are calls to let pass and then calls to fail: with 1 and 2, call 1 passes, calls 2
  // and 3 fail, and call 4 passes again.
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_PAGE_ALLOC, 1, 2);
  vmk_MPN m;
  std::vector<VMK_ReturnStatus> got;
  for (int i = 0; i < 4; ++i) {
    VMK_ReturnStatus st = vmk_PageAlloc(p, VMK_PAGE_NO_WAIT, &m);
    got.push_back(st);
    // Each page goes straight back, so the pool's limit can never be the reason for a failure.
    if (st == VMK_OK) vmk_PageFree(p, m);
  }
  EXPECT_EQ((std::vector<VMK_ReturnStatus>{VMK_OK, VMK_NO_MEMORY, VMK_NO_MEMORY, VMK_OK}), got);
  EXPECT_EQ(2u, vmk_sim_mem_injected(VMK_SIM_MEM_FAULT_PAGE_ALLOC));

  // Each entry pairs a switch with a call that returns true on success. Armed for one failure, the
  // first call must fail and an identical second one must pass.
  struct {
    vmk_sim_mem_fault fault;
    std::function<bool()> call;
  } cases[] = {
      {VMK_SIM_MEM_FAULT_POOL_CREATE,
       [] {
         vmk_MemPool q;
         return vmk_MemPoolCreate("q", VMK_MEMPOOL_INVALID, 1, 1, &q) == VMK_OK;
       }},
      {VMK_SIM_MEM_FAULT_POOL_RESIZE, [&] { return vmk_MemPoolSetSize(p, 20, 20) == VMK_OK; }},
      {VMK_SIM_MEM_FAULT_HEAP_CREATE,
       [] {
         vmk_HeapID h;
         return vmk_HeapCreate("h", 0, 4096, 0, VMK_MEMPOOL_INVALID, &h) == VMK_OK;
       }},
      {VMK_SIM_MEM_FAULT_VIRT_ALLOC, [] {
         void *v = vmk_VirtAlloc(16);
         vmk_VirtFree(v);
         return v != nullptr;
       }},
  };
  for (auto &c : cases) {
    vmk_sim_mem_inject(c.fault, 0, 1);
    EXPECT_FALSE(c.call()) << c.fault;
    EXPECT_TRUE(c.call()) << c.fault;
  }
  // Shrinking is never refused by the growth switch.
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_POOL_RESIZE, 0, -1);
  EXPECT_EQ(VMK_OK, vmk_MemPoolSetSize(p, 5, 5));
  EXPECT_NE(VMK_OK, vmk_MemPoolSetSize(p, 6, 6));
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_POOL_RESIZE, 0, 0);
  EXPECT_EQ(VMK_OK, vmk_MemPoolSetSize(p, 6, 6));
}

// Site-matched faults: one row per armed fault, with the calls made after it
// in order and which of them fail. Heap blocks name their site; pages have
// none and the size of their pages; the large-block heap only asks.
TEST_F(SimMem, SiteFaultsFailOnlyTheMatchingCallsAfterTheSkip) {
  vmk_MemPool p = make_pool("sites", 64, 64);
  vmk_HeapID h = VMK_INVALID_HEAP_ID;
  ASSERT_EQ(VMK_OK, vmk_HeapCreate("sites", 4096, 256 * 1024, VMK_MEM_TYPE_ANY, p, &h));

  // One allocation attempt and whether it is expected to fail. A null site stands for a caller
  // that gives no name.
  struct Call {
    const char *site;
    size_t size;
    bool fails;
  };
  // Both size bounds are inclusive: with 100 to 200, sizes 100 and 200 fail while 99 and 201 pass.
  // A null site in a row matches every caller, but a named site never matches a caller without a
  // name.
  struct Row {
    const char *name;
    vmk_sim_mem_fault kind;
    const char *site;
    size_t min_size, max_size;
    // Only matching calls use these up. With skip 2 and count 2 on site "f", the calls f, g, f
    // pass, the next f fails, g passes, f fails, and the last f passes.
    int skip, count;
    std::vector<Call> calls;
  };
  // The calls in a row depend on their order, since each one may use up part of the skip or the
  // count. The site one letter short of the armed name checks that names are compared whole and
  // not by prefix.
  const Row rows[] = {
      {"site and any size",
       VMK_SIM_MEM_FAULT_HEAP_ALLOC, "vlx_map_create", 0, SIZE_MAX, 0, 1,
       {{"other_fn", 64, false}, {nullptr, 64, false}, {"vlx_map_create", 64, true}, {"vlx_map_create", 64, false}}},
      {"skip passes matching calls only",
       VMK_SIM_MEM_FAULT_HEAP_ALLOC, "f", 0, SIZE_MAX, 2, 2,
       {{"f", 8, false}, {"g", 8, false}, {"f", 8, false}, {"f", 8, true}, {"g", 8, false}, {"f", 8, true},
        {"f", 8, false}}},
      {"size range at its bounds",
       VMK_SIM_MEM_FAULT_HEAP_ALLOC, nullptr, 100, 200, 0, -1,
       {{"a", 99, false}, {"a", 100, true}, {nullptr, 150, true}, {"b", 200, true}, {"b", 201, false}}},
      {"a site that matches nothing fails nothing",
       VMK_SIM_MEM_FAULT_HEAP_ALLOC, "no_such_function", 0, SIZE_MAX, 0, -1,
       {{"f", 8, false}, {nullptr, 8, false}, {"no_such_functio", 8, false}}},
      {"pages: no named site, size of the run",
       VMK_SIM_MEM_FAULT_PAGE_ALLOC, nullptr, 2 * VMK_PAGE_SIZE, SIZE_MAX, 0, 1,
       {{nullptr, VMK_PAGE_SIZE, false}, {nullptr, 3 * VMK_PAGE_SIZE, true}, {nullptr, 2 * VMK_PAGE_SIZE, false}}},
      {"pages never match a named site",
       VMK_SIM_MEM_FAULT_PAGE_ALLOC, "kvlx_alloc_0_page", 0, SIZE_MAX, 0, -1,
       {{nullptr, VMK_PAGE_SIZE, false}}},
      {"large-block heap asks by site and size",
       VMK_SIM_MEM_FAULT_VMALLOC, "vlx_load_wear_from_eb_headers", 1 << 20, SIZE_MAX, 1, 1,
       {{"vlx_load_wear_from_eb_headers", 1 << 19, false}, {"vlx_load_wear_from_eb_headers", 1 << 20, false},
        {"other", 1 << 21, false}, {"vlx_load_wear_from_eb_headers", 1 << 21, true},
        {"vlx_load_wear_from_eb_headers", 1 << 21, false}}},
  };

  // What a call gets is given back at once, so later calls in a row cannot fail for lack of space.
  // That leaves the armed fault as the only cause of a failure.
  auto call = [&](vmk_sim_mem_fault kind, const Call &c) -> bool {  // true: it failed
    switch (kind) {
      case VMK_SIM_MEM_FAULT_HEAP_ALLOC: {
        void *b = vmk_HeapAllocAt(h, c.size, VMK_HEAP_NO_SLEEP, c.site);
        if (b != nullptr) vmk_HeapFree(h, b);
        return b == nullptr;
      }
      case VMK_SIM_MEM_FAULT_PAGE_ALLOC: {
        // The size must be a whole number of pages, because the division drops any remainder.
        const vmk_uint64 n = c.size / VMK_PAGE_SIZE;
        vmk_MPN first = VMK_INVALID_MPN;
        if (vmk_PageAllocContig(p, n, VMK_PAGE_NO_WAIT, &first) != VMK_OK) return true;
        // A contiguous run has no free call of its own here; its pages have consecutive numbers
        // and go back one at a time.
        for (vmk_uint64 i = 0; i < n; ++i) vmk_PageFree(p, first + i);
        return false;
      }
      default:
        // This kind allocates nothing: it only asks the switch, and the question itself counts as
        // a call for the skip and the count.
        return vmk_sim_mem_refuses(kind, c.site, c.size) != 0;
    }
  };

  for (const Row &r : rows) {
    // An argument of 0 clears the armed faults and their counters but keeps pools and heaps; a
    // full reset would take away the pool and heap that all rows share.
    vmk_sim_mem_reset(0);
    vmk_sim_mem_inject_at(r.kind, r.site, r.min_size, r.max_size, r.skip, r.count);
    uint64_t want_failed = 0;
    for (size_t i = 0; i < r.calls.size(); ++i) {
      EXPECT_EQ(r.calls[i].fails, call(r.kind, r.calls[i])) << r.name << ", call " << i;
      want_failed += r.calls[i].fails ? 1 : 0;
    }
    // The counter must agree with the failures seen, so calls that were skipped or did not match
    // are not counted.
    EXPECT_EQ(want_failed, vmk_sim_mem_injected(r.kind)) << r.name;
    // Re-arming with count 0 clears it: the call that failed passes.
    vmk_sim_mem_inject_at(r.kind, r.site, r.min_size, r.max_size, 0, 0);
    for (const Call &c : r.calls) EXPECT_FALSE(call(r.kind, c)) << r.name << " after clearing";
  }

  // Two faults of one kind: each keeps its own count, and the plain switch
  // still fails calls from any site.
  vmk_sim_mem_reset(0);
  // Arming a second site adds a fault and does not replace the first, as the failures of both "a"
  // and "b" below show.
  vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_HEAP_ALLOC, "a", 0, SIZE_MAX, 0, 1);
  vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_HEAP_ALLOC, "b", 0, SIZE_MAX, 0, 1);
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 1);
  // Site "c" goes first because only the plain switch can match it. With that used up, "b" and "a"
  // must each fail through their own fault, and the second call from "a" passes.
  EXPECT_TRUE(call(VMK_SIM_MEM_FAULT_HEAP_ALLOC, {"c", 8, true}));
  EXPECT_TRUE(call(VMK_SIM_MEM_FAULT_HEAP_ALLOC, {"b", 8, true}));
  EXPECT_TRUE(call(VMK_SIM_MEM_FAULT_HEAP_ALLOC, {"a", 8, true}));
  EXPECT_FALSE(call(VMK_SIM_MEM_FAULT_HEAP_ALLOC, {"a", 8, false}));
  EXPECT_EQ(3u, vmk_sim_mem_injected(VMK_SIM_MEM_FAULT_HEAP_ALLOC));
  vmk_sim_mem_reset(0);
  EXPECT_EQ(0u, vmk_sim_mem_injected(VMK_SIM_MEM_FAULT_HEAP_ALLOC));

  // The driver's own allocators ask by site only, except the large-block
  // heap, whose plain switch has no host call to fail but this one.
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 1);
  // The plain switch is armed, yet this question is answered with 0 and does not use it up, so the
  // real heap allocation on the next line still fails.
  EXPECT_EQ(0, vmk_sim_mem_refuses(VMK_SIM_MEM_FAULT_HEAP_ALLOC, "cache_user", 64));
  EXPECT_TRUE(call(VMK_SIM_MEM_FAULT_HEAP_ALLOC, {"cache_user", 64, true})) << "the plain switch is the heap's";
  // One call passes and one fails: the first question uses the skip, the second is refused even
  // without a site, and the third finds the switch used up.
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_VMALLOC, 1, 1);
  EXPECT_EQ(0, vmk_sim_mem_refuses(VMK_SIM_MEM_FAULT_VMALLOC, "any", 64));
  EXPECT_EQ(1, vmk_sim_mem_refuses(VMK_SIM_MEM_FAULT_VMALLOC, nullptr, 64));
  EXPECT_EQ(0, vmk_sim_mem_refuses(VMK_SIM_MEM_FAULT_VMALLOC, "any", 64));
  EXPECT_EQ(1u, vmk_sim_mem_injected(VMK_SIM_MEM_FAULT_VMALLOC));
  vmk_sim_mem_reset(0);
  EXPECT_EQ(VMK_OK, vmk_HeapDestroy(h));
}

TEST_F(SimMem, HeapGrowsFromItsPoolToItsMaximumWithMachineAddressedBlocks) {
  vmk_MemPool p = make_pool("heap-pool", 64, 64);
  vmk_HeapID h = VMK_INVALID_HEAP_ID;
  // The initial 8192 bytes are two pages, which the pool must show as used before any block is
  // taken.
  ASSERT_EQ(VMK_OK, vmk_HeapCreate("th", 8192, 128 * 1024, VMK_MEM_TYPE_ANY, p, &h));
  EXPECT_STREQ("th", vmk_HeapName(h));
  vmk_uint64 used = 0;
  vmk_MemPoolGetSize(p, nullptr, nullptr, &used);
  EXPECT_EQ(2u, used);  // the initial size is taken at once

  std::vector<void *> blocks;
  for (int i = 0; i < 20; ++i) {
    void *b = vmk_HeapAlloc(h, 100 + i, VMK_HEAP_MAY_SLEEP);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b) % 16);
    // Each block is filled with its own index. Byte 99 lies inside even the smallest block, so
    // checking it after all 20 are filled shows that no block overlaps another.
    std::memset(b, i, 100 + i);
    EXPECT_NE(VMK_INVALID_MPN, vmk_KVA2MPN(b));
    blocks.push_back(b);
  }
  for (size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ((int)i, static_cast<uint8_t *>(blocks[i])[99]) << i;
  EXPECT_EQ(20u, vmk_sim_mem_heap_blocks(h));

  // This block leaves at most 28 KiB under the 128 KiB maximum, so the 64 KiB request that follows
  // cannot fit.
  void *big = vmk_HeapAlloc(h, 100 * 1024, VMK_HEAP_MAY_SLEEP);
  ASSERT_NE(nullptr, big);
  EXPECT_EQ(nullptr, vmk_HeapAlloc(h, 64 * 1024, VMK_HEAP_NO_SLEEP));  // past the maximum
  EXPECT_LE(vmk_sim_mem_heap_size(h), 128u * 1024);

  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 1);
  // Eight bytes would easily fit, so a null result here can come only from the switch.
  EXPECT_EQ(nullptr, vmk_HeapAlloc(h, 8, VMK_HEAP_NO_SLEEP));

  // The heap refuses to go while blocks are out and stays usable, since those blocks are freed
  // through it next.
  EXPECT_EQ(VMK_BUSY, vmk_HeapDestroy(h));
  vmk_HeapFree(h, big);
  for (void *b : blocks) vmk_HeapFree(h, b);
  // Freed space is reused: the same sizes fit without growing.
  size_t size = vmk_sim_mem_heap_size(h);
  void *again = vmk_HeapAlloc(h, 100 * 1024, VMK_HEAP_NO_SLEEP);
  EXPECT_NE(nullptr, again);
  EXPECT_EQ(size, vmk_sim_mem_heap_size(h));
  vmk_HeapFree(h, again);
  EXPECT_EQ(VMK_OK, vmk_HeapDestroy(h));
  // Destroying the heap must return every page it took, both the initial ones and those it grew
  // by.
  vmk_MemPoolGetSize(p, nullptr, nullptr, &used);
  EXPECT_EQ(0u, used);
  EXPECT_EQ(0u, vmk_sim_mem_heap_count());
}

// Blocks of many sizes taken and freed in a shuffled order, many of them
// at once: every free finds its block and its size (the freed space merges
// back whole, so the heap serves all of it again in one block without
// growing), and the count of blocks follows.
TEST_F(SimMem, HeapFindsEveryBlockItHandedOutWhateverTheOrderOfFrees) {
  vmk_MemPool p = make_pool("churn-heap", 0, 1024);
  vmk_HeapID h = VMK_INVALID_HEAP_ID;
  // The initial size equals the maximum, so the heap can never grow. Space that is lost or badly
  // merged shows up as a failed allocation and cannot be hidden by new pages.
  ASSERT_EQ(VMK_OK, vmk_HeapCreate("churn", 1024 * 1024, 1024 * 1024, VMK_MEM_TYPE_ANY, p, &h));
  const size_t size = vmk_sim_mem_heap_size(h);
  // A fixed seed keeps the workload repeatable, so the step number in a failure message leads back
  // to the same state. The multiplication wraps, which is well defined for unsigned numbers.
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (size_t)(seed >> 33);
  };
  struct Block {
    uint8_t *p;
    size_t n;
  };
  std::vector<Block> live;
  size_t taken = 0;
  for (int step = 0; step < 20000; ++step) {
    // An empty list forces an allocation and 3000 live blocks force a free; in between, about two
    // steps in three allocate, so the heap fills up and then stays near the cap.
    const bool take = live.empty() || (live.size() < 3000 && next() % 3 != 0);
    if (take) {
      // About one block in eight is up to 2000 bytes long and the others are 1 to 48, which mixes
      // small gaps with large ones.
      const size_t n = 1 + next() % (next() % 8 == 0 ? 2000 : 48);
      auto *b = static_cast<uint8_t *>(vmk_HeapAlloc(h, n, VMK_HEAP_NO_SLEEP));
      ASSERT_NE(nullptr, b) << "step " << step;
      // The fill is the low byte of the size, so a block can be checked without storing its
      // contents: 300 bytes are filled with 44.
      std::memset(b, (int)(n & 0xff), n);
      live.push_back({b, n});
      ++taken;
    } else {
      const size_t k = next() % live.size();
      // The copy must be taken before the next line puts the last entry in this slot. Moving the
      // last entry avoids shifting the list, and order does not matter here.
      const Block b = live[k];
      live[k] = live.back();
      live.pop_back();
      // Every seventh byte is checked just before the free, so damage by a neighbouring block is
      // noticed while the step is still known.
      for (size_t i = 0; i < b.n; i += 7) ASSERT_EQ((uint8_t)(b.n & 0xff), b.p[i]) << "step " << step;
      vmk_HeapFree(h, b.p);
    }
    ASSERT_EQ(live.size(), vmk_sim_mem_heap_blocks(h)) << "step " << step;
  }
  // This guards the test itself: the checks above would mean little if few blocks had been taken.
  EXPECT_GT(taken, 10000u);
  for (const Block &b : live) vmk_HeapFree(h, b.p);
  EXPECT_EQ(0u, vmk_sim_mem_heap_blocks(h));
  // A request for all but 16 bytes of the heap can be met only if the freed space is a single
  // piece again.
  void *whole = vmk_HeapAlloc(h, size - 16, VMK_HEAP_NO_SLEEP);
  EXPECT_NE(nullptr, whole) << "the freed space did not merge back whole";
  EXPECT_EQ(size, vmk_sim_mem_heap_size(h));
  vmk_HeapFree(h, whole);
  EXPECT_EQ(VMK_OK, vmk_HeapDestroy(h));
}

TEST_F(SimMem, HeapCreationFailsWhenThePoolCannotCoverTheInitialSize) {
  vmk_MemPool p = make_pool("tiny", 1, 1);
  vmk_HeapID h = VMK_INVALID_HEAP_ID;
  // Two pages are needed at once and the pool may hold only one. The next call is refused for its
  // arguments, as its initial size is above its maximum, and neither leaves a heap behind.
  EXPECT_EQ(VMK_NO_MEMORY, vmk_HeapCreate("th", 8192, 8192, 0, p, &h));
  EXPECT_EQ(VMK_BAD_PARAM, vmk_HeapCreate("th", 8192, 4096, 0, p, &h));
  EXPECT_EQ(0u, vmk_sim_mem_heap_count());
}

TEST_F(SimMem, VirtualAllocatorGivesZeroedMemory) {
  auto *v = static_cast<uint8_t *>(vmk_VirtAlloc(64 * 1024));
  ASSERT_NE(nullptr, v);
  // Steps of 997 bytes land at different offsets in every page while needing only 66 reads.
  for (int i = 0; i < 64 * 1024; i += 997) EXPECT_EQ(0, v[i]);
  vmk_VirtFree(v);
}

using SimMemDeath = SimMem;

TEST_F(SimMemDeath, FreeingAForeignPointerStopsTheHost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vmk_HeapID h = VMK_INVALID_HEAP_ID;
  ASSERT_EQ(VMK_OK, vmk_HeapCreate("dh", 4096, 65536, 0, VMK_MEMPOOL_INVALID, &h));
  void *b = vmk_HeapAlloc(h, 32, VMK_HEAP_MAY_SLEEP);
  ASSERT_NE(nullptr, b);
  // The pointer is aligned and lies inside a live block but is not its start. The free runs in a
  // child process, so the parent's block is untouched and must still be freed below.
  EXPECT_DEATH(vmk_HeapFree(h, static_cast<uint8_t *>(b) + 16), "did not hand out");
  vmk_HeapFree(h, b);
  // The block was freed by the parent just above, so a second free is treated like that of a
  // foreign pointer.
  EXPECT_DEATH(vmk_HeapFree(h, b), "did not hand out");
}

}  // namespace
