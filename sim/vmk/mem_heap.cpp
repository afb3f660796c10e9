// Simulated heaps: blocks carved from physically contiguous extents of the
// heap's pool, so every block has a machine address. Freed space and the
// 16 bytes behind every block are poisoned for the address sanitizer.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mem_internal.h"
#include "vmk/dma.h"

#if defined(__SANITIZE_ADDRESS__)
#define VMK_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VMK_HEAP_ASAN 1
#endif
#endif
#ifdef VMK_HEAP_ASAN
#include <sanitizer/asan_interface.h>
#define HEAP_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define HEAP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define HEAP_POISON(p, n) ((void)(p), (void)(n))
#define HEAP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// The blocks handed out, start -> bytes held (with the red zone): an open
// table probed linearly, so that a block's allocation and free take no
// allocation of the process's own (a driver takes and frees thousands of
// small blocks for one log's set-up and teardown).
class LiveBlocks {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void insert(uintptr_t start, size_t len) {
    if ((count_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 64 : slots_.size() * 2);
    size_t i = home(start);
    while (slots_[i].start != 0) i = next(i);
    slots_[i] = {start, len};
    ++count_;
  }
  // The bytes held by the block at `start`, taken out of the table; 0 when
  // no block starts there.
  size_t take(uintptr_t start) {
    if (count_ == 0) return 0;
    size_t i = home(start);
    while (slots_[i].start != start) {
      if (slots_[i].start == 0) return 0;
      i = next(i);
    }
    const size_t len = slots_[i].len;
    // Backward shift: every later entry of the probe run that may move to
    // the hole does, so that a lookup never stops early at a hole.
    for (size_t j = next(i);; j = next(j)) {
      if (slots_[j].start == 0) break;
      const size_t h = home(slots_[j].start);
      if (((j - h) & mask()) >= ((j - i) & mask())) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = {};
    --count_;
    return len;
  }

 private:
  struct Slot {
    uintptr_t start = 0;  // blocks never start at 0
    size_t len = 0;
  };
  size_t mask() const { return slots_.size() - 1; }
  size_t home(uintptr_t start) const { return (size_t)((start >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask(); }
  size_t next(size_t i) const { return (i + 1) & mask(); }
  void rehash(size_t n) {
    std::vector<Slot> old(n);
    old.swap(slots_);
    count_ = 0;
    for (const Slot &s : old)
      if (s.start != 0) insert(s.start, s.len);
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace

struct vmk_HeapInt {
  std::string name;
  size_t initial = 0;
  size_t max = 0;
  int mem_type = 0;
  vmk_MemPool pool = VMK_MEMPOOL_INVALID;
  struct Extent {
    vmk_MPN first;
    vmk_uint64 pages;
    uint8_t *kva;
  };
  std::vector<Extent> extents;
  size_t taken = 0;                          // bytes of all extents
  // Free ranges by their end: a block taken from the front of one or freed
  // just before one changes only the range's start.
  using FreeMap = std::map<uintptr_t, uintptr_t>;
  FreeMap free_blocks;                       // end -> start
  // Nodes of free_blocks no entry uses now, kept for the next entry.
  std::vector<FreeMap::node_type> spare_nodes;
  LiveBlocks live;
};

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kRedZone = 16;
constexpr size_t kGrowStep = 64 * 1024;
// Most spare nodes a heap keeps.
constexpr size_t kSpareNodes = 256;

std::mutex heaps_mu;  // guards the heap list and every heap's contents
std::vector<vmk_HeapInt *> heaps;

bool heap_live(vmk_HeapInt *h) { return std::find(heaps.begin(), heaps.end(), h) != heaps.end(); }

// Removes a free entry; its node is kept for a later one.
vmk_HeapInt::FreeMap::iterator erase_free(vmk_HeapInt *h, vmk_HeapInt::FreeMap::iterator it) {
  auto after = std::next(it);
  auto node = h->free_blocks.extract(it);
  if (h->spare_nodes.size() < kSpareNodes) h->spare_nodes.push_back(std::move(node));
  return after;
}

// Adds the free range [start, end) just before `hint` (the range after it).
void add_free(vmk_HeapInt *h, vmk_HeapInt::FreeMap::iterator hint, uintptr_t start, uintptr_t end) {
  if (h->spare_nodes.empty()) {
    h->free_blocks.emplace_hint(hint, end, start);
    return;
  }
  auto node = std::move(h->spare_nodes.back());
  h->spare_nodes.pop_back();
  node.key() = end;
  node.mapped() = start;
  h->free_blocks.insert(hint, std::move(node));
}

// Frees [start, start + len), merged with the free ranges it touches.
void insert_free(vmk_HeapInt *h, uintptr_t start, size_t len) {
  const uintptr_t end = start + len;
  auto next = h->free_blocks.lower_bound(end);
  const bool joins_next = next != h->free_blocks.end() && next->second == end;
  auto prev = next;
  const bool joins_prev = next != h->free_blocks.begin() && (--prev)->first == start;
  if (joins_next) {
    next->second = joins_prev ? prev->second : start;
    if (joins_prev) erase_free(h, prev);
    return;
  }
  uintptr_t first = start;
  if (joins_prev) {
    first = prev->second;
    erase_free(h, prev);
  }
  add_free(h, next, first, end);
}

// The first free block with room for `need` bytes, split off the front of
// the lowest free range that has them; 0 when none has.
uintptr_t take_first_fit(vmk_HeapInt *h, size_t need) {
  for (auto it = h->free_blocks.begin(); it != h->free_blocks.end(); ++it) {
    const uintptr_t start = it->second;
    if (it->first - start < need) continue;
    if (it->first - start == need)
      erase_free(h, it);
    else
      it->second = start + need;
    return start;
  }
  return 0;
}

bool grow(vmk_HeapInt *h, size_t need, bool can_wait, bool exact = false) {
  size_t bytes = exact ? need : std::max(need, kGrowStep);
  bytes = (bytes + VMK_PAGE_SIZE - 1) / VMK_PAGE_SIZE * VMK_PAGE_SIZE;
  if (h->taken + bytes > h->max) {
    if (h->taken + need > h->max) return false;
    bytes = (h->max - h->taken) / VMK_PAGE_SIZE * VMK_PAGE_SIZE;
    if (bytes < need) return false;
  }
  vmk_MPN first = 0;
  if (vmk_PageAllocContig(h->pool, bytes / VMK_PAGE_SIZE, can_wait, &first) != VMK_OK) return false;
  auto *kva = static_cast<uint8_t *>(vmk_MPN2KVA(first));
  h->extents.push_back({first, bytes / VMK_PAGE_SIZE, kva});
  h->taken += bytes;
  HEAP_POISON(kva, bytes);
  insert_free(h, reinterpret_cast<uintptr_t>(kva), bytes);
  return true;
}

void release_extents(vmk_HeapInt *h) {
  for (auto &e : h->extents) {
    HEAP_UNPOISON(e.kva, e.pages * VMK_PAGE_SIZE);
    for (vmk_uint64 k = 0; k < e.pages; ++k) vmk_PageFree(h->pool, e.first + k);
  }
  h->extents.clear();
}

}  // namespace

namespace vmk_mem {

void heap_forget_all() {
  vmk_sim_dma_reset(1);
  std::lock_guard<std::mutex> lk(heaps_mu);
  for (vmk_HeapInt *h : heaps) {
    release_extents(h);
    delete h;
  }
  heaps.clear();
}

}  // namespace vmk_mem

using namespace vmk_mem;

VMK_ReturnStatus vmk_HeapCreate(const char *name, size_t initialSize, size_t maxSize, int memType,
                                vmk_MemPool pool, vmk_HeapID *heap) {
  if (heap == nullptr || name == nullptr || initialSize > maxSize || maxSize == 0) return VMK_BAD_PARAM;
  {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (pool != VMK_MEMPOOL_INVALID && pool_of(s, pool) == nullptr) return VMK_INVALID_HANDLE;
    if (take_fault(s, VMK_SIM_MEM_FAULT_HEAP_CREATE)) return VMK_NO_MEMORY;
  }
  auto *h = new vmk_HeapInt();
  h->name = name;
  h->initial = initialSize;
  h->max = maxSize;
  h->mem_type = memType;
  h->pool = pool;
  std::lock_guard<std::mutex> lk(heaps_mu);
  if (initialSize > 0 && !grow(h, initialSize, true, true)) {
    delete h;
    return VMK_NO_MEMORY;
  }
  heaps.push_back(h);
  *heap = h;
  return VMK_OK;
}

VMK_ReturnStatus vmk_HeapDestroy(vmk_HeapID heap) {
  std::lock_guard<std::mutex> lk(heaps_mu);
  if (!heap_live(heap)) return VMK_INVALID_HANDLE;
  if (!heap->live.empty()) return VMK_BUSY;
  release_extents(heap);
  heaps.erase(std::find(heaps.begin(), heaps.end(), heap));
  delete heap;
  return VMK_OK;
}

void *vmk_HeapAlloc(vmk_HeapID heap, size_t size, vmk_uint32 flags) {
  return vmk_HeapAllocAt(heap, size, flags, nullptr);
}

void *vmk_HeapAllocAt(vmk_HeapID heap, size_t size, vmk_uint32 flags, const char *site) {
  {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (take_fault_at(s, VMK_SIM_MEM_FAULT_HEAP_ALLOC, site, size)) return nullptr;
  }
  std::lock_guard<std::mutex> lk(heaps_mu);
  if (!heap_live(heap)) return nullptr;
  size_t need = (std::max<size_t>(size, 1) + kAlign - 1) / kAlign * kAlign + kRedZone;
  bool can_wait = (flags & VMK_HEAP_NO_SLEEP) == 0;
  uintptr_t start = take_first_fit(heap, need);
  if (start == 0 && grow(heap, need, can_wait)) start = take_first_fit(heap, need);
  if (start == 0) return nullptr;
  heap->live.insert(start, need);
  HEAP_UNPOISON(reinterpret_cast<void *>(start), size);
  return reinterpret_cast<void *>(start);
}

void vmk_HeapFree(vmk_HeapID heap, void *ptr) {
  if (ptr == nullptr) return;
  std::unique_lock<std::mutex> lk(heaps_mu);
  const size_t len = heap_live(heap) ? heap->live.take(reinterpret_cast<uintptr_t>(ptr)) : 0;
  if (len == 0) {
    std::string name = heap_live(heap) ? heap->name : std::string("?");
    lk.unlock();
    vmk_PanicWithModuleID(VMK_INVALID_MODULE_ID, "vmk heap %s: free of %p that it did not hand out", name.c_str(),
                          ptr);
  }
  HEAP_POISON(ptr, len);
  insert_free(heap, reinterpret_cast<uintptr_t>(ptr), len);
}

const char *vmk_HeapName(vmk_HeapID heap) {
  std::lock_guard<std::mutex> lk(heaps_mu);
  return heap_live(heap) ? heap->name.c_str() : nullptr;
}

size_t vmk_sim_mem_heap_count(void) {
  std::lock_guard<std::mutex> lk(heaps_mu);
  return heaps.size();
}

size_t vmk_sim_mem_heap_blocks(vmk_HeapID heap) {
  std::lock_guard<std::mutex> lk(heaps_mu);
  return heap_live(heap) ? heap->live.size() : 0;
}

void vmk_sim_mem_hide(const void *p, size_t n) { HEAP_POISON(p, n); }
void vmk_sim_mem_show(const void *p, size_t n) { HEAP_UNPOISON(p, n); }

size_t vmk_sim_mem_heap_size(vmk_HeapID heap) {
  std::lock_guard<std::mutex> lk(heaps_mu);
  return heap_live(heap) ? heap->taken : 0;
}
