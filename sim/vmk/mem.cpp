// Simulated machine memory, pools, page allocation and contiguous mappings.
// Two kinds of machine memory: ordinary pages in a shared memory file (so
// that vmk_Map can alias them anywhere) and large pages in an anonymous
// mapping advised for transparent huge pages, which shared memory does not
// get under the usual system defaults; large pages are never aliased.
#include "vmk/mem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mem_internal.h"

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1 on; older kernels refuse it, which costs nothing
#endif

namespace vmk_mem {

namespace {

constexpr vmk_MPN kFirstMpn = 0x100;                // page 0 is never handed out
constexpr vmk_uint64 kDefaultPages = 1ull << 20;  // 4 GiB of machine memory
// Freed pages whose memory is given back to the process's host at once.
constexpr vmk_uint64 kReleaseBatch = 4096;
constexpr vmk_uint64 kDefaultLargePages = 1024;  // 2 GiB of large memory
constexpr vmk_uint64 kLP = VMK_LARGE_PAGE_PAGES;
constexpr size_t kLargeBytes = kLP * VMK_PAGE_SIZE;
constexpr vmk_uint64 kLargeReleaseBatch = kReleaseBatch / kLP;

// Large memory, 2 MiB aligned, advised for huge pages. A system without them
// still serves it, in 4 KiB pages.
uint8_t *map_large_memory(vmk_uint64 large_pages) {
  if (large_pages == 0) return nullptr;
  const size_t bytes = large_pages * kLargeBytes;
  void *p = mmap(nullptr, bytes + kLargeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) std::abort();
  const auto raw = reinterpret_cast<uintptr_t>(p);
  const uintptr_t start = (raw + kLargeBytes - 1) & ~(uintptr_t)(kLargeBytes - 1);
  if (start != raw) munmap(p, start - raw);
  if (start + bytes != raw + bytes + kLargeBytes)
    munmap(reinterpret_cast<void *>(start + bytes), raw + kLargeBytes - start);
  (void)madvise(reinterpret_cast<void *>(start), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t *>(start);
}

// Machine pages of both kinds.
vmk_uint64 capacity(const State &s) { return s.total + s.large_count * kLP; }

bool is_large(const State &s, vmk_MPN mpn) {
  return mpn >= s.large_first && mpn - s.large_first < s.large_count * kLP;
}

}  // namespace

State &state() {
  static State *s = [] {
    auto *st = new State();
    const char *env = std::getenv("VMK_SIM_MEM_PAGES");
    st->total = env ? std::strtoull(env, nullptr, 0) : kDefaultPages;
    if (st->total < 1024) st->total = 1024;
    st->first = kFirstMpn;
    st->fd = memfd_create("vmk-machine-memory", MFD_CLOEXEC);
    if (st->fd < 0 || ftruncate(st->fd, (off_t)(st->total * VMK_PAGE_SIZE)) != 0) std::abort();
    void *p = mmap(nullptr, st->total * VMK_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE,
                   st->fd, 0);
    if (p == MAP_FAILED) std::abort();
    st->phys = static_cast<uint8_t *>(p);
    const char *large_env = std::getenv("VMK_SIM_MEM_LARGE_PAGES");
    st->large_count = large_env ? std::strtoull(large_env, nullptr, 0) : kDefaultLargePages;
    st->large = map_large_memory(st->large_count);
    st->large_first = (st->first + st->total + kLP - 1) / kLP * kLP;
    st->lp.assign(st->large_count, LargePage());
    st->large_owner.assign(st->large_count * kLP, 0);
    st->large_free = st->large_count;
    st->used_bits.assign((st->total + 63) / 64, 0);
    st->held_bits.assign((st->total + 63) / 64, 0);
    st->owner.assign(st->total, 0);
    st->root = new Pool();
    st->root->name = "root";
    st->root->id = st->next_pool_id++;
    st->root->limit = capacity(*st);
    st->pools.push_back(st->root);
    return st;
  }();
  return *s;
}

bool take_fault(State &s, int which) { return s.faults[which].take(); }

// The site-matched faults of that kind alone.
bool take_site_fault(State &s, int which, const char *site, size_t size) {
  for (SiteFault &sf : s.site_faults) {
    if (sf.kind != which || size < sf.min_size || size > sf.max_size) continue;
    if (!sf.any_site && (site == nullptr || sf.site != site)) continue;
    if (!sf.f.take()) continue;
    ++s.site_hits[which];
    return true;
  }
  return false;
}

bool take_fault_at(State &s, int which, const char *site, size_t size) {
  return take_fault(s, which) || take_site_fault(s, which, site, size);
}

Pool *pool_of(State &s, vmk_MemPool handle) {
  if (handle == VMK_MEMPOOL_INVALID) return nullptr;
  auto *p = reinterpret_cast<Pool *>(handle);
  for (Pool *q : s.pools)
    if (q == p) return p;
  return nullptr;
}

namespace {

// Pages that other pools' reservations still hold back.
vmk_uint64 outstanding_reservations(const State &s, const Pool *except) {
  vmk_uint64 n = 0;
  for (const Pool *p : s.pools)
    if (p != except && p->reservation > p->used) n += p->reservation - p->used;
  return n;
}

vmk_uint64 reserved_total(const State &s, const Pool *except) {
  vmk_uint64 n = 0;
  for (const Pool *p : s.pools)
    if (p != except) n += p->reservation;
  return n;
}

// Whether `pool` may take `n` more pages now.
bool may_take(const State &s, const Pool *pool, vmk_uint64 n) {
  if (pool->used + n > pool->limit) return false;
  vmk_uint64 free_pages = capacity(s) - s.in_use;
  vmk_uint64 held = outstanding_reservations(s, pool);
  if (free_pages < held) return false;
  return n <= free_pages - held;
}

bool test_bit(const State &s, vmk_uint64 i) { return (s.used_bits[i / 64] >> (i % 64)) & 1; }
void set_bit(State &s, vmk_uint64 i) { s.used_bits[i / 64] |= 1ull << (i % 64); }
void clear_bit(State &s, vmk_uint64 i) { s.used_bits[i / 64] &= ~(1ull << (i % 64)); }

// Index of a free page whose memory is still held, or total when there is
// none. A page freed a moment ago is taken again first: its memory is
// resident and its lines may be cached, where a page the allocator has not
// handed out for a while costs a fault of the process's host to be written.
vmk_uint64 find_held(State &s) {
  if (s.held == 0) return s.total;
  const vmk_uint64 words = s.held_bits.size();
  for (vmk_uint64 w = s.held_hint; w < words; ++w) {
    if (s.held_bits[w] == 0) continue;
    s.held_hint = w;
    return w * 64 + (vmk_uint64)__builtin_ctzll(s.held_bits[w]);
  }
  return s.total;
}

// Index of a run of n free machine pages, or total when there is none.
vmk_uint64 find_free(State &s, vmk_uint64 n) {
  if (n == 1) {
    const vmk_uint64 held = find_held(s);
    if (held < s.total) return held;
    vmk_uint64 words = s.used_bits.size();
    for (vmk_uint64 k = 0; k < words; ++k) {
      vmk_uint64 w = (s.cursor / 64 + k) % words;
      uint64_t bits = ~s.used_bits[w];
      if (bits == 0) continue;
      vmk_uint64 i = w * 64 + (vmk_uint64)__builtin_ctzll(bits);
      if (i < s.total) return i;
    }
    return s.total;
  }
  vmk_uint64 run = 0;
  for (vmk_uint64 i = 0; i < s.total; ++i) {
    if (run == 0 && (i % 64) == 0 && s.used_bits[i / 64] == ~0ull) {
      i += 63;
      continue;
    }
    if (test_bit(s, i)) {
      run = 0;
      continue;
    }
    if (++run == n) return i + 1 - n;
  }
  return s.total;
}

// A page taken again keeps its memory.
void keep_memory(State &s, vmk_uint64 i) {
  uint64_t &w = s.held_bits[i / 64];
  const uint64_t bit = 1ull << (i % 64);
  if ((w & bit) == 0) return;
  w &= ~bit;
  --s.held;
}

// Gives the memory of every free page that still holds some back to the
// process's host, a run of pages at a time: a freed page costs no resident
// memory, however many different pages a long run allocates and frees (the
// allocator moves on through all of machine memory). A page read after
// this reads zero.
void release_held(State &s) {
  const vmk_uint64 words = s.held_bits.size();
  vmk_uint64 run_start = 0, run_len = 0;
  auto flush = [&] {
    if (run_len != 0)
      (void)fallocate(s.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)(run_start * VMK_PAGE_SIZE),
                      (off_t)(run_len * VMK_PAGE_SIZE));
    run_len = 0;
  };
  for (vmk_uint64 w = 0; w < words; ++w) {
    uint64_t bits = s.held_bits[w];
    if (bits == 0) {
      flush();
      continue;
    }
    for (vmk_uint64 b = 0; b < 64; ++b) {
      const vmk_uint64 i = w * 64 + b;
      if ((bits >> b) & 1) {
        if (run_len == 0) run_start = i;
        ++run_len;
      } else {
        flush();
      }
    }
    s.held_bits[w] = 0;
  }
  flush();
  s.held = 0;
  s.held_hint = 0;
}

// Index of the first of n wholly free large pages in a row, or large_count.
vmk_uint64 find_free_large(const State &s, vmk_uint64 n) {
  vmk_uint64 run = 0;
  for (vmk_uint64 i = 0; i < s.large_count; ++i) {
    run = s.lp[i].used == 0 ? run + 1 : 0;
    if (run == n) return i + 1 - n;
  }
  return s.large_count;
}

// Index of a free large page to carve from: one whose memory is still held
// if there is one (as find_held does for ordinary pages), else the first
// free one; large_count when none is free.
vmk_uint64 find_carvable_large(const State &s) {
  if (s.large_held != 0)
    for (vmk_uint64 i = 0; i < s.large_count; ++i)
      if (s.lp[i].used == 0 && s.lp[i].holds_memory) return i;
  return find_free_large(s, 1);
}

// A free large page taken; the memory it still holds is kept.
void take_large(State &s, vmk_uint64 i) {
  LargePage &l = s.lp[i];
  if (l.holds_memory) {
    l.holds_memory = false;
    --s.large_held;
  }
  --s.large_free;
}

// Gives the memory of free large pages back to the process's host, as
// release_held does for ordinary pages.
void release_held_large(State &s) {
  for (vmk_uint64 i = 0; i < s.large_count; ++i) {
    if (!s.lp[i].holds_memory) continue;
    (void)madvise(s.large + i * kLargeBytes, kLargeBytes, MADV_DONTNEED);
    s.lp[i].holds_memory = false;
  }
  s.large_held = 0;
}

// Faults a large page in whole and asks for it to be one huge page now:
// its 4 KiB pages are handed out one by one and written soon, and a fault
// that finds no huge page at once falls back to small pages for good.
void back_with_huge_page(State &s, vmk_uint64 i) {
  void *a = s.large + i * kLargeBytes;
  (void)madvise(a, kLargeBytes, MADV_POPULATE_WRITE);
  (void)madvise(a, kLargeBytes, MADV_COLLAPSE);
}

// n pages of ordinary memory in a row, or VMK_INVALID_MPN.
vmk_MPN take_ordinary(State &s, Pool *pool, vmk_uint64 n) {
  vmk_uint64 i = find_free(s, n);
  if (i >= s.total) return VMK_INVALID_MPN;
  for (vmk_uint64 k = 0; k < n; ++k) {
    set_bit(s, i + k);
    s.owner[i + k] = pool->id;
    keep_memory(s, i + k);
  }
  s.cursor = i + n;
  return s.first + i;
}

// One 4 KiB page of a large page the pool carves (taking a free large page
// when none of its own has room), or VMK_INVALID_MPN.
vmk_MPN carve_large(State &s, Pool *pool) {
  vmk_uint64 i;
  if (!pool->partial.empty()) {
    i = pool->partial.back();
  } else {
    i = find_carvable_large(s);
    if (i >= s.large_count) return VMK_INVALID_MPN;
    const bool fresh = !s.lp[i].holds_memory;
    take_large(s, i);
    if (fresh) back_with_huge_page(s, i);
    s.lp[i].carver = pool->id;
    pool->partial.push_back((uint32_t)i);
  }
  LargePage &l = s.lp[i];
  vmk_uint64 b = 0;
  for (vmk_uint64 w = 0; w < kLP / 64; ++w)
    if (~l.bits[w] != 0) {
      b = w * 64 + (vmk_uint64)__builtin_ctzll(~l.bits[w]);
      break;
    }
  l.bits[b / 64] |= 1ull << (b % 64);
  if (++l.used == kLP) pool->partial.pop_back();
  s.large_owner[i * kLP + b] = pool->id;
  return s.large_first + i * kLP + b;
}

// A run of n / 512 whole large pages, or VMK_INVALID_MPN.
vmk_MPN take_large_run(State &s, Pool *pool, vmk_uint64 n) {
  const vmk_uint64 count = n / kLP;
  vmk_uint64 i = find_free_large(s, count);
  if (i >= s.large_count) return VMK_INVALID_MPN;
  for (vmk_uint64 k = i; k < i + count; ++k) {
    take_large(s, k);
    LargePage &l = s.lp[k];
    std::fill(std::begin(l.bits), std::end(l.bits), ~0ull);
    l.used = (uint32_t)kLP;
    l.run = (uint32_t)(i + 1);
  }
  s.lp[i].run_len = (uint32_t)count;
  std::fill(s.large_owner.begin() + (ptrdiff_t)(i * kLP), s.large_owner.begin() + (ptrdiff_t)((i + count) * kLP),
            pool->id);
  return s.large_first + i * kLP;
}

enum class Kind { kPages, kLargeRun };

VMK_ReturnStatus alloc_pages(vmk_MemPool handle, vmk_uint64 n, int canWait, vmk_MPN *first, Kind kind) {
  State &s = state();
  std::unique_lock<std::mutex> lk(s.mu);
  if (first == nullptr || n == 0) return VMK_BAD_PARAM;
  if (kind == Kind::kLargeRun && n % kLP != 0) return VMK_BAD_PARAM;
  Pool *pool = handle == VMK_MEMPOOL_INVALID ? s.root : pool_of(s, handle);
  if (pool == nullptr) return VMK_INVALID_HANDLE;
  if (take_fault_at(s, VMK_SIM_MEM_FAULT_PAGE_ALLOC, nullptr, n * VMK_PAGE_SIZE)) return VMK_NO_MEMORY;
  // Read the clock only once a page has to be waited for.
  std::chrono::steady_clock::time_point deadline{};
  bool waited = false;
  for (;;) {
    if (may_take(s, pool, n)) {
      vmk_MPN got = VMK_INVALID_MPN;
      if (kind == Kind::kLargeRun)
        got = take_large_run(s, pool, n);
      else if (n == 1 && (pool->flags & VMK_MEMPOOL_LARGE_PAGES) != 0)
        got = carve_large(s, pool);
      if (got == VMK_INVALID_MPN && kind == Kind::kPages) got = take_ordinary(s, pool, n);
      if (got != VMK_INVALID_MPN) {
        s.in_use += n;
        pool->used += n;
        *first = got;
        return VMK_OK;
      }
    }
    if (!canWait) return VMK_NO_MEMORY;
    if (!waited) deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(s.page_wait_us);
    waited = true;
    if (s.freed_cv.wait_until(lk, deadline) == std::cv_status::timeout && !may_take(s, pool, n))
      return VMK_NO_MEMORY;
  }
}

// Frees one 4 KiB page of large memory; a large page wholly free again
// leaves its carver and its run.
void free_large_page(State &s, Pool *pool, vmk_MPN mpn) {
  const vmk_uint64 j = mpn - s.large_first;
  const vmk_uint64 i = j / kLP, b = j % kLP;
  LargePage &l = s.lp[i];
  s.large_owner[j] = 0;
  l.bits[b / 64] &= ~(1ull << (b % 64));
  if (l.carver != 0 && l.used == kLP) pool->partial.push_back((uint32_t)i);
  if (--l.used != 0) return;
  if (l.carver != 0) pool->partial.erase(std::find(pool->partial.begin(), pool->partial.end(), (uint32_t)i));
  l = LargePage();
  l.holds_memory = true;
  ++s.large_held;
  ++s.large_free;
}

// The machine page behind address `a` of a mapping, or VMK_INVALID_MPN.
vmk_MPN mapped_mpn(const State &s, uintptr_t a) {
  auto it = s.maps.upper_bound(a);
  if (it == s.maps.begin()) return VMK_INVALID_MPN;
  --it;
  vmk_uint64 page = (a - it->first) / VMK_PAGE_SIZE;
  if (page >= it->second.pages.size()) return VMK_INVALID_MPN;
  return it->second.pages[page];
}

// The machine page of an address in large memory, or VMK_INVALID_MPN.
vmk_MPN large_mpn(const State &s, uintptr_t a) {
  auto base = reinterpret_cast<uintptr_t>(s.large);
  if (s.large == nullptr || a < base || a - base >= s.large_count * kLargeBytes) return VMK_INVALID_MPN;
  return s.large_first + (a - base) / VMK_PAGE_SIZE;
}

}  // namespace

vmk_MPN mpn_of_kva(State &s, const void *va) {
  auto a = reinterpret_cast<uintptr_t>(va);
  auto base = reinterpret_cast<uintptr_t>(s.phys);
  if (a >= base && a < base + s.total * VMK_PAGE_SIZE) return s.first + (a - base) / VMK_PAGE_SIZE;
  vmk_MPN large = large_mpn(s, a);
  return large != VMK_INVALID_MPN ? large : mapped_mpn(s, a);
}

uint32_t page_owner(const State &s, vmk_MPN mpn) {
  if (mpn >= s.first && mpn - s.first < s.total) return s.owner[mpn - s.first];
  if (is_large(s, mpn)) return s.large_owner[mpn - s.large_first];
  return 0;
}

bool page_allocated(const State &s, vmk_MPN mpn) { return page_owner(s, mpn) != 0; }

void free_pages_locked(State &s, Pool *pool, vmk_MPN first, vmk_uint64 n) {
  for (vmk_uint64 k = 0; k < n; ++k) {
    if (is_large(s, first + k)) {
      free_large_page(s, pool, first + k);
      continue;
    }
    vmk_uint64 i = first - s.first + k;
    clear_bit(s, i);
    s.owner[i] = 0;
    if ((s.held_bits[i / 64] >> (i % 64) & 1) == 0) {
      s.held_bits[i / 64] |= 1ull << (i % 64);
      ++s.held;
      if (i / 64 < s.held_hint) s.held_hint = i / 64;
    }
  }
  s.in_use -= n;
  pool->used -= n;
  if (s.held >= kReleaseBatch) release_held(s);
  if (s.large_held >= kLargeReleaseBatch) release_held_large(s);
  s.freed_cv.notify_all();
}

}  // namespace vmk_mem

using namespace vmk_mem;

vmk_MemPool vmk_MemPoolGetRoot(void) { return reinterpret_cast<vmk_MemPool>(state().root); }

VMK_ReturnStatus vmk_MemPoolCreate(const char *name, vmk_MemPool parent, vmk_uint64 reservationPages,
                                   vmk_uint64 limitPages, vmk_MemPool *pool) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (pool == nullptr || name == nullptr || name[0] == '\0' || reservationPages > limitPages)
    return VMK_BAD_PARAM;
  Pool *par = parent == VMK_MEMPOOL_INVALID ? s.root : pool_of(s, parent);
  if (par == nullptr) return VMK_INVALID_HANDLE;
  if (take_fault(s, VMK_SIM_MEM_FAULT_POOL_CREATE)) return VMK_NO_MEMORY;
  if (reserved_total(s, s.root) + reservationPages > capacity(s)) return VMK_NO_MEMORY;
  auto *p = new Pool();
  p->name = name;
  p->parent = par;
  p->id = s.next_pool_id++;
  p->reservation = reservationPages;
  p->limit = limitPages;
  ++par->children;
  s.pools.push_back(p);
  *pool = reinterpret_cast<vmk_MemPool>(p);
  return VMK_OK;
}

VMK_ReturnStatus vmk_MemPoolDestroy(vmk_MemPool handle) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  Pool *p = pool_of(s, handle);
  if (p == nullptr || p == s.root) return VMK_INVALID_HANDLE;
  if (p->used != 0 || p->children != 0) return VMK_BUSY;
  --p->parent->children;
  s.pools.erase(std::find(s.pools.begin(), s.pools.end(), p));
  delete p;
  s.freed_cv.notify_all();
  return VMK_OK;
}

VMK_ReturnStatus vmk_MemPoolSetSize(vmk_MemPool handle, vmk_uint64 reservationPages, vmk_uint64 limitPages) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  Pool *p = pool_of(s, handle);
  if (p == nullptr || p == s.root) return VMK_INVALID_HANDLE;
  if (reservationPages > limitPages || limitPages < p->used) return VMK_BAD_PARAM;
  bool grows = reservationPages > p->reservation || limitPages > p->limit;
  if (grows && take_fault(s, VMK_SIM_MEM_FAULT_POOL_RESIZE)) return VMK_NO_MEMORY;
  if (reserved_total(s, s.root) - p->reservation + reservationPages > capacity(s)) return VMK_NO_MEMORY;
  p->reservation = reservationPages;
  p->limit = limitPages;
  s.freed_cv.notify_all();
  return VMK_OK;
}

VMK_ReturnStatus vmk_MemPoolSetFlags(vmk_MemPool handle, vmk_uint32 flags) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  Pool *p = handle == VMK_MEMPOOL_INVALID ? s.root : pool_of(s, handle);
  if (p == nullptr) return VMK_INVALID_HANDLE;
  if ((flags & ~VMK_MEMPOOL_LARGE_PAGES) != 0) return VMK_BAD_PARAM;
  p->flags = flags;
  return VMK_OK;
}

VMK_ReturnStatus vmk_MemPoolGetSize(vmk_MemPool handle, vmk_uint64 *reservationPages, vmk_uint64 *limitPages,
                                    vmk_uint64 *usedPages) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  Pool *p = handle == VMK_MEMPOOL_INVALID ? s.root : pool_of(s, handle);
  if (p == nullptr) return VMK_INVALID_HANDLE;
  if (reservationPages) *reservationPages = p->reservation;
  if (limitPages) *limitPages = p->limit;
  if (usedPages) *usedPages = p->used;
  return VMK_OK;
}

VMK_ReturnStatus vmk_PageAlloc(vmk_MemPool pool, int canWait, vmk_MPN *mpn) {
  return alloc_pages(pool, 1, canWait, mpn, Kind::kPages);
}

VMK_ReturnStatus vmk_PageAllocContig(vmk_MemPool pool, vmk_uint64 numPages, int canWait, vmk_MPN *first) {
  return alloc_pages(pool, numPages, canWait, first, Kind::kPages);
}

VMK_ReturnStatus vmk_PageAllocLarge(vmk_MemPool pool, vmk_uint64 numPages, int canWait, vmk_MPN *first) {
  return alloc_pages(pool, numPages, canWait, first, Kind::kLargeRun);
}

VMK_ReturnStatus vmk_PageFree(vmk_MemPool handle, vmk_MPN mpn) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  Pool *p = handle == VMK_MEMPOOL_INVALID ? s.root : pool_of(s, handle);
  if (p == nullptr) return VMK_INVALID_HANDLE;
  if (page_owner(s, mpn) != p->id) return VMK_BAD_PARAM;
  free_pages_locked(s, p, mpn, 1);
  return VMK_OK;
}

void *vmk_MPN2KVA(vmk_MPN mpn) {
  State &s = state();
  if (is_large(s, mpn)) return s.large + (mpn - s.large_first) * VMK_PAGE_SIZE;
  if (mpn < s.first || mpn - s.first >= s.total) return nullptr;
  return s.phys + (mpn - s.first) * VMK_PAGE_SIZE;
}

vmk_MPN vmk_KVA2MPN(const void *va) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return mpn_of_kva(s, va);
}

namespace {

// vmk_Map of pages that include large memory: one whole run in order, at
// its own address; anything else would alias large pages.
VMK_ReturnStatus map_large_run(State &s, const std::vector<vmk_MPN> &pages, void **va) {
  const vmk_MPN a = pages[0];
  if (!is_large(s, a) || (a - s.large_first) % kLP != 0) return VMK_BAD_PARAM;
  const vmk_uint64 i = (a - s.large_first) / kLP;
  const uint32_t run = (uint32_t)(i + 1);
  if (s.lp[i].run != run || pages.size() != s.lp[i].run_len * kLP) return VMK_BAD_PARAM;
  for (size_t k = 0; k < pages.size(); ++k)
    if (pages[k] != a + k) return VMK_BAD_PARAM;
  for (vmk_uint64 k = i; k < i + s.lp[i].run_len; ++k)
    if (s.lp[k].run != run || s.lp[k].used != kLP) return VMK_BAD_PARAM;
  auto addr = reinterpret_cast<uintptr_t>(vmk_MPN2KVA(a));
  if (s.maps.count(addr) != 0) return VMK_BAD_PARAM;  // mapped already
  if (take_fault(s, VMK_SIM_MEM_FAULT_MAP)) return VMK_NO_RESOURCES;
  Mapping m;
  m.large_pages = pages.size();
  s.maps.emplace(addr, std::move(m));
  *va = reinterpret_cast<void *>(addr);
  return VMK_OK;
}

}  // namespace

VMK_ReturnStatus vmk_Map(const vmk_MpnRange *ranges, vmk_uint32 numRanges, void **va) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (va == nullptr || ranges == nullptr || numRanges == 0) return VMK_BAD_PARAM;
  std::vector<vmk_MPN> pages;
  for (vmk_uint32 r = 0; r < numRanges; ++r)
    for (vmk_uint64 k = 0; k < ranges[r].numPages; ++k) {
      vmk_MPN mpn = ranges[r].startMPN + k;
      if (!page_allocated(s, mpn)) return VMK_BAD_PARAM;
      pages.push_back(mpn);
    }
  if (pages.empty()) return VMK_BAD_PARAM;
  if (std::any_of(pages.begin(), pages.end(), [&](vmk_MPN m) { return is_large(s, m); }))
    return map_large_run(s, pages, va);
  if (take_fault(s, VMK_SIM_MEM_FAULT_MAP)) return VMK_NO_RESOURCES;
  size_t bytes = pages.size() * VMK_PAGE_SIZE;
  void *base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return VMK_NO_RESOURCES;
  auto *b = static_cast<uint8_t *>(base);
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + 1) ++j;
    void *p = mmap(b + i * VMK_PAGE_SIZE, (j - i) * VMK_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                   s.fd, (off_t)((pages[i] - s.first) * VMK_PAGE_SIZE));
    if (p == MAP_FAILED) {
      munmap(base, bytes);
      return VMK_NO_RESOURCES;
    }
    i = j;
  }
  Mapping m;
  m.pages = std::move(pages);
  s.maps.emplace(reinterpret_cast<uintptr_t>(base), std::move(m));
  *va = base;
  return VMK_OK;
}

VMK_ReturnStatus vmk_Unmap(void *va) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.maps.find(reinterpret_cast<uintptr_t>(va));
  if (it == s.maps.end()) return VMK_NOT_FOUND;
  if (it->second.large_pages == 0) munmap(va, it->second.pages.size() * VMK_PAGE_SIZE);
  s.maps.erase(it);
  return VMK_OK;
}

VMK_ReturnStatus vmk_MapLookupMPN(const void *va, vmk_MPN *mpn) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  auto a = reinterpret_cast<uintptr_t>(va);
  vmk_MPN found = large_mpn(s, a);
  if (found == VMK_INVALID_MPN) {
    found = mapped_mpn(s, a);
  } else if (!page_allocated(s, found)) {
    found = VMK_INVALID_MPN;
  }
  if (found == VMK_INVALID_MPN) return VMK_NOT_FOUND;
  if (mpn) *mpn = found;
  return VMK_OK;
}

void *vmk_VirtAlloc(size_t size) {
  State &s = state();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (take_fault_at(s, VMK_SIM_MEM_FAULT_VIRT_ALLOC, nullptr, size)) return nullptr;
  }
  return std::calloc(1, size ? size : 1);
}

void vmk_VirtFree(void *ptr) { std::free(ptr); }

void vmk_sim_mem_inject(enum vmk_sim_mem_fault which, int skip, int count) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (which < 0 || which >= VMK_SIM_MEM_FAULT_COUNT_) return;
  s.faults[which].arm(skip, count);
}

void vmk_sim_mem_inject_at(enum vmk_sim_mem_fault which, const char *site, size_t min_size, size_t max_size,
                           int skip, int count) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (which < 0 || which >= VMK_SIM_MEM_FAULT_COUNT_) return;
  SiteFault want;
  want.kind = which;
  want.any_site = site == nullptr;
  if (site != nullptr) want.site = site;
  want.min_size = min_size;
  want.max_size = max_size;
  auto same = [&](const SiteFault &sf) {
    return sf.kind == want.kind && sf.any_site == want.any_site && sf.site == want.site &&
           sf.min_size == want.min_size && sf.max_size == want.max_size;
  };
  s.site_faults.erase(std::remove_if(s.site_faults.begin(), s.site_faults.end(), same), s.site_faults.end());
  if (count == 0 || s.site_faults.size() >= kMaxSiteFaults) return;
  want.f.arm(skip, count);
  s.site_faults.push_back(want);
}

int vmk_sim_mem_refuses(enum vmk_sim_mem_fault which, const char *site, size_t size) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (which < 0 || which >= VMK_SIM_MEM_FAULT_COUNT_) return 0;
  // A plain switch fails the host's own calls of its kind; the large-block
  // heap has none, so its plain switch is asked here too.
  if (which == VMK_SIM_MEM_FAULT_VMALLOC) return take_fault_at(s, which, site, size) ? 1 : 0;
  return take_site_fault(s, which, site, size) ? 1 : 0;
}

uint64_t vmk_sim_mem_injected(enum vmk_sim_mem_fault which) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (which < 0 || which >= VMK_SIM_MEM_FAULT_COUNT_) return 0;
  return s.faults[which].hits + s.site_hits[which];
}

vmk_MPN vmk_sim_mem_first_mpn(void) { return state().first; }
vmk_uint64 vmk_sim_mem_total_pages(void) { return capacity(state()); }
vmk_MPN vmk_sim_mem_large_first_mpn(void) { return state().large_first; }
vmk_uint64 vmk_sim_mem_large_pages(void) { return state().large_count; }

vmk_uint64 vmk_sim_mem_large_pages_free(void) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.large_free;
}

vmk_uint64 vmk_sim_mem_pages_in_use(void) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.in_use;
}

vmk_MemPool vmk_sim_mem_pool_find(const char *name) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  for (Pool *p : s.pools)
    if (name && p->name == name) return reinterpret_cast<vmk_MemPool>(p);
  return VMK_MEMPOOL_INVALID;
}

size_t vmk_sim_mem_map_count(void) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.maps.size();
}

void vmk_sim_mem_set_page_wait_usecs(vmk_uint64 usecs) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.page_wait_us = usecs;
}

void vmk_sim_mem_reset(int destroy_all) {
  State &s = state();
  if (destroy_all) heap_forget_all();
  std::lock_guard<std::mutex> lk(s.mu);
  for (Fault &f : s.faults) f = Fault();
  s.site_faults.clear();
  for (uint64_t &h : s.site_hits) h = 0;
  s.page_wait_us = kDefaultPageWaitUs;
  if (!destroy_all) return;
  for (auto &m : s.maps)
    if (m.second.large_pages == 0) munmap(reinterpret_cast<void *>(m.first), m.second.pages.size() * VMK_PAGE_SIZE);
  s.maps.clear();
  for (Pool *p : s.pools)
    if (p != s.root) delete p;
  s.pools.assign(1, s.root);
  s.root->children = 0;
  s.root->used = 0;
  s.root->flags = 0;
  s.root->partial.clear();
  std::fill(s.used_bits.begin(), s.used_bits.end(), 0);
  std::fill(s.owner.begin(), s.owner.end(), 0);
  std::fill(s.held_bits.begin(), s.held_bits.end(), 0);
  s.held = 0;
  s.held_hint = 0;
  std::fill(s.lp.begin(), s.lp.end(), LargePage());
  std::fill(s.large_owner.begin(), s.large_owner.end(), 0);
  if (s.large != nullptr) (void)madvise(s.large, s.large_count * kLargeBytes, MADV_DONTNEED);
  s.large_free = s.large_count;
  s.large_held = 0;
  s.in_use = 0;
  s.cursor = 0;
  s.freed_cv.notify_all();
}
