// Shared state of the simulated memory services (pools, pages, mappings,
// heaps and DMA).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vmk/mem.h"

namespace vmk_mem {

struct Pool {
  std::string name;
  vmk_uint32 flags = 0;
  // Large pages this pool carves single pages from that still have a free
  // one (VMK_MEMPOOL_LARGE_PAGES).
  std::vector<uint32_t> partial;
  Pool *parent = nullptr;
  uint32_t id = 0;  // never 0: 0 marks a free machine page
  vmk_uint64 reservation = 0;
  vmk_uint64 limit = 0;
  vmk_uint64 used = 0;
  int children = 0;
};

struct Mapping {
  std::vector<vmk_MPN> pages;
  // A run of large pages mapped at its own address: nothing to unmap.
  vmk_uint64 large_pages = 0;
};

// One 2 MiB page of large memory. Free: used 0, carver 0, run 0.
struct LargePage {
  uint64_t bits[VMK_LARGE_PAGE_PAGES / 64] = {};  // its 4 KiB pages handed out
  uint32_t used = 0;
  uint32_t carver = 0;   // id of the pool that carves single pages from it
  uint32_t run = 0;      // 1 + index of the first large page of its run
  uint32_t run_len = 0;  // on a run's first large page: the run's large pages
  bool holds_memory = false;  // free, its memory not given back yet
};

// An injected failure: let `skip` calls pass, then fail `count` of them.
struct Fault {
  int skip = 0;
  int count = 0;  // -1: every call
  uint64_t hits = 0;

  void arm(int skip_calls, int fail_calls) {
    skip = fail_calls == 0 ? 0 : skip_calls;
    count = fail_calls;
  }
  // Whether this call fails; counts it down.
  bool take() {
    if (count == 0) return false;
    if (skip > 0) {
      --skip;
      return false;
    }
    if (count > 0) --count;
    ++hits;
    return true;
  }
};

// A site-matched fault: the calls it selects count down as a Fault does.
struct SiteFault {
  int kind = 0;
  std::string site;  // empty with any_site
  bool any_site = true;
  size_t min_size = 0, max_size = SIZE_MAX;
  Fault f;
};
constexpr size_t kMaxSiteFaults = 16;

constexpr vmk_uint64 kDefaultPageWaitUs = 20000;

struct State {
  std::mutex mu;
  std::condition_variable freed_cv;
  int fd = -1;
  uint8_t *phys = nullptr;
  vmk_MPN first = 0;
  vmk_uint64 total = 0;
  vmk_uint64 in_use = 0;
  vmk_uint64 cursor = 0;
  std::vector<uint64_t> used_bits;
  // Freed pages whose memory is still held; it is given back in batches.
  std::vector<uint64_t> held_bits;
  vmk_uint64 held = 0;
  vmk_uint64 held_hint = 0;  // no word of held_bits below it has a bit set
  std::vector<uint32_t> owner;  // pool id per machine page, 0 free
  // Large memory: an anonymous private mapping advised for huge pages.
  uint8_t *large = nullptr;
  vmk_MPN large_first = 0;
  vmk_uint64 large_count = 0;  // large pages
  std::vector<LargePage> lp;
  std::vector<uint32_t> large_owner;  // pool id per 4 KiB page, 0 free
  vmk_uint64 large_free = 0;   // large pages wholly free
  vmk_uint64 large_held = 0;   // free large pages whose memory is still held
  std::vector<Pool *> pools;
  Pool *root = nullptr;
  uint32_t next_pool_id = 1;
  std::map<uintptr_t, Mapping> maps;  // by start address
  Fault faults[VMK_SIM_MEM_FAULT_COUNT_];
  std::vector<SiteFault> site_faults;
  uint64_t site_hits[VMK_SIM_MEM_FAULT_COUNT_] = {};
  vmk_uint64 page_wait_us = kDefaultPageWaitUs;
};

State &state();
// Under s.mu.
bool take_fault(State &s, int which);
// The plain fault of that kind, then the site-matched ones; under s.mu.
bool take_fault_at(State &s, int which, const char *site, size_t size);
Pool *pool_of(State &s, vmk_MemPool handle);
vmk_MPN mpn_of_kva(State &s, const void *va);
bool page_allocated(const State &s, vmk_MPN mpn);
// Pool id that owns a machine page of either kind (0: free or no such page).
uint32_t page_owner(const State &s, vmk_MPN mpn);
void free_pages_locked(State &s, Pool *pool, vmk_MPN first, vmk_uint64 n);

// Drops every heap (tests starting afresh); takes its own locks.
void heap_forget_all();

}  // namespace vmk_mem
