// Simulated DMA: bus address space, live-mapping registry and device access.
#include "vmk/dma.h"

#include <cstring>
#include <map>
#include <mutex>

#include "internal.h"
#include "mem_internal.h"

namespace {

struct Entry {
  size_t size;
  uint8_t *kva;
  int direction;
  bool coherent;
  vmk_MPN first;   // coherent buffers: their pages
  vmk_uint64 pages;
};

constexpr dma_addr_t kBusBase = 0x1000000000ull;  // far from any machine address

struct Dma {
  std::mutex mu;
  std::map<dma_addr_t, Entry> live;  // by bus start
  dma_addr_t next = kBusBase;
  uint64_t violations = 0;
  vmk_mem::Fault faults[VMK_SIM_DMA_FAULT_COUNT_];
};

Dma &dma() {
  static Dma *d = new Dma();
  return *d;
}

bool take(Dma &d, int which) { return d.faults[which].take(); }

// A fresh bus range with the same offset in its page as the memory it covers;
// a guard page follows every range, and no range is ever reused.
dma_addr_t new_bus_range(Dma &d, uintptr_t kva, size_t size) {
  size_t in_page = kva & (VMK_PAGE_SIZE - 1);
  dma_addr_t bus = d.next + in_page;
  size_t span = (in_page + size + VMK_PAGE_SIZE - 1) / VMK_PAGE_SIZE * VMK_PAGE_SIZE;
  d.next += span + VMK_PAGE_SIZE;
  return bus;
}

// The live entry holding [bus, bus + len), or end().
std::map<dma_addr_t, Entry>::iterator find_range(Dma &d, dma_addr_t bus, size_t len) {
  auto it = d.live.upper_bound(bus);
  if (it == d.live.begin()) return d.live.end();
  --it;
  if (bus - it->first >= it->second.size || len > it->second.size - (bus - it->first)) return d.live.end();
  return it;
}

void violation(Dma &d, const char *what, dma_addr_t bus, size_t len) {
  ++d.violations;
  vmk_LogNoLevel(VMK_LOG_ERROR, "vmk dma: %s at bus address %#llx, %zu bytes\n", what, (unsigned long long)bus,
                 len);
}

// Host memory that the device writes is read by the driver on other
// threads without a lock (rings, completion words, descriptors). The device
// moves memory in address order, the widest aligned word at a time, as a
// bus master does. Each word it reads is an acquire load. Of the words one
// write moves, the last is a release store and those before it relaxed
// ones: a driver's acquire load of the last word, or of a word the device
// wrote later (an event), sees the whole write and everything the device
// wrote before it. A write of one word (an event ring entry) is a release
// store; the many words of a data transfer publish through its end and the
// event after it, and cost no ordering of their own.
template <typename W>
bool copy_word_to_host(uint8_t *&dst, const uint8_t *&src, size_t &len) {
  if (len < sizeof(W) || reinterpret_cast<uintptr_t>(dst) % sizeof(W) != 0) return false;
  W w;
  std::memcpy(&w, src, sizeof(W));
  if (len == sizeof(W)) __atomic_store_n(reinterpret_cast<W *>(dst), w, __ATOMIC_RELEASE);
  else __atomic_store_n(reinterpret_cast<W *>(dst), w, __ATOMIC_RELAXED);
  dst += sizeof(W);
  src += sizeof(W);
  len -= sizeof(W);
  return true;
}

template <typename W>
bool copy_word_from_host(uint8_t *&dst, const uint8_t *&src, size_t &len) {
  if (len < sizeof(W) || reinterpret_cast<uintptr_t>(src) % sizeof(W) != 0) return false;
  const W w = __atomic_load_n(reinterpret_cast<const W *>(src), __ATOMIC_ACQUIRE);
  std::memcpy(dst, &w, sizeof(W));
  dst += sizeof(W);
  src += sizeof(W);
  len -= sizeof(W);
  return true;
}

void copy_to_host(uint8_t *dst, const uint8_t *src, size_t len) {
  while (len != 0)
    if (!copy_word_to_host<uint64_t>(dst, src, len) && !copy_word_to_host<uint32_t>(dst, src, len) &&
        !copy_word_to_host<uint16_t>(dst, src, len))
      copy_word_to_host<uint8_t>(dst, src, len);
}

void copy_from_host(uint8_t *dst, const uint8_t *src, size_t len) {
  while (len != 0)
    if (!copy_word_from_host<uint64_t>(dst, src, len) && !copy_word_from_host<uint32_t>(dst, src, len) &&
        !copy_word_from_host<uint16_t>(dst, src, len))
      copy_word_from_host<uint8_t>(dst, src, len);
}

int device_access(dma_addr_t bus, void *buf, size_t len, bool write) {
  Dma &d = dma();
  std::unique_lock<std::mutex> lk = vmk_count::lock(d.mu);  // inside the device's count
  if (len == 0) return 0;
  auto it = find_range(d, bus, len);
  if (it == d.live.end()) {
    violation(d, write ? "device write outside live mappings" : "device read outside live mappings", bus, len);
    return -14;
  }
  const Entry &e = it->second;
  int forbidden = write ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
  if (e.direction == forbidden) {
    violation(d, write ? "device write to a to-device mapping" : "device read of a from-device mapping", bus, len);
    return -14;
  }
  uint8_t *p = e.kva + (bus - it->first);
  if (write)
    copy_to_host(p, static_cast<const uint8_t *>(buf), len);
  else
    copy_from_host(static_cast<uint8_t *>(buf), p, len);
  return 0;
}

}  // namespace

dma_addr_t dma_map_page(struct pci_dev *dev, vmk_MPN page, size_t offset, size_t size, int direction) {
  (void)dev;
  vmksim::HostCpu cpu;
  Dma &d = dma();
  std::unique_lock<std::mutex> lk = vmk_count::lock(d.mu);
  if (take(d, VMK_SIM_DMA_FAULT_MAP)) return 0;
  vmk_mem::State &s = vmk_mem::state();
  page += offset / VMK_PAGE_SIZE;
  offset %= VMK_PAGE_SIZE;
  vmk_uint64 pages = (offset + size + VMK_PAGE_SIZE - 1) / VMK_PAGE_SIZE;
  bool ok = size > 0 && direction >= DMA_BIDIRECTIONAL && direction <= DMA_FROM_DEVICE;
  {
    std::unique_lock<std::mutex> mk = vmk_count::lock(s.mu);
    for (vmk_uint64 k = 0; ok && k < pages; ++k) ok = vmk_mem::page_allocated(s, page + k);
  }
  if (!ok) {
    violation(d, "mapping of memory that is not allocated", page * VMK_PAGE_SIZE + offset, size);
    return 0;
  }
  auto *kva = static_cast<uint8_t *>(vmk_MPN2KVA(page)) + offset;
  dma_addr_t bus = new_bus_range(d, reinterpret_cast<uintptr_t>(kva), size);
  d.live.emplace(bus, Entry{size, kva, direction, false, 0, 0});
  return bus;
}

void dma_unmap_page(struct pci_dev *dev, dma_addr_t addr, size_t size, int direction) {
  (void)dev;
  vmksim::HostCpu cpu;
  Dma &d = dma();
  std::unique_lock<std::mutex> lk = vmk_count::lock(d.mu);
  auto it = d.live.find(addr);
  if (it == d.live.end() || it->second.coherent) {
    violation(d, "release of a bus address that is not mapped", addr, size);
    return;
  }
  if (it->second.size != size || it->second.direction != direction)
    violation(d, "release with another size or direction than the mapping", addr, size);
  d.live.erase(it);
}

int dma_mapping_error(struct pci_dev *dev, dma_addr_t addr) {
  (void)dev;
  return addr == 0;
}

void *dma_alloc_coherent(struct pci_dev *dev, size_t size, dma_addr_t *handle, unsigned flags) {
  (void)dev;
  if (handle == nullptr || size == 0) return nullptr;
  {
    Dma &d = dma();
    std::lock_guard<std::mutex> lk(d.mu);
    if (take(d, VMK_SIM_DMA_FAULT_COHERENT)) return nullptr;
  }
  vmk_uint64 pages = (size + VMK_PAGE_SIZE - 1) / VMK_PAGE_SIZE;
  vmk_MPN first = 0;
  int can_wait = (flags & VMK_HEAP_NO_SLEEP) == 0;
  if (vmk_PageAllocContig(VMK_MEMPOOL_INVALID, pages, can_wait, &first) != VMK_OK) return nullptr;
  auto *kva = static_cast<uint8_t *>(vmk_MPN2KVA(first));
  std::memset(kva, 0, pages * VMK_PAGE_SIZE);
  Dma &d = dma();
  std::lock_guard<std::mutex> lk(d.mu);
  dma_addr_t bus = new_bus_range(d, reinterpret_cast<uintptr_t>(kva), size);
  d.live.emplace(bus, Entry{size, kva, DMA_BIDIRECTIONAL, true, first, pages});
  *handle = bus;
  return kva;
}

void dma_free_coherent(struct pci_dev *dev, size_t size, void *cpu_addr, dma_addr_t handle) {
  (void)dev;
  Dma &d = dma();
  vmk_MPN first = 0;
  vmk_uint64 pages = 0;
  {
    std::lock_guard<std::mutex> lk(d.mu);
    auto it = d.live.find(handle);
    if (it == d.live.end() || !it->second.coherent || it->second.kva != cpu_addr) {
      violation(d, "release of a coherent buffer that is not live", handle, size);
      return;
    }
    if (it->second.size != size) violation(d, "coherent buffer released with another size", handle, size);
    first = it->second.first;
    pages = it->second.pages;
    d.live.erase(it);
  }
  for (vmk_uint64 k = 0; k < pages; ++k) vmk_PageFree(VMK_MEMPOOL_INVALID, first + k);
}

int vmk_sim_dma_read(dma_addr_t bus, void *dst, size_t len) { return device_access(bus, dst, len, false); }

int vmk_sim_dma_write(dma_addr_t bus, const void *src, size_t len) {
  return device_access(bus, const_cast<void *>(src), len, true);
}

uint64_t vmk_sim_dma_violations(void) {
  Dma &d = dma();
  std::lock_guard<std::mutex> lk(d.mu);
  return d.violations;
}

size_t vmk_sim_dma_live_mappings(void) {
  Dma &d = dma();
  std::lock_guard<std::mutex> lk(d.mu);
  size_t n = 0;
  for (auto &e : d.live) n += !e.second.coherent;
  return n;
}

size_t vmk_sim_dma_live_coherent(void) {
  Dma &d = dma();
  std::lock_guard<std::mutex> lk(d.mu);
  size_t n = 0;
  for (auto &e : d.live) n += e.second.coherent;
  return n;
}

int vmk_sim_dma_is_live(dma_addr_t bus) {
  Dma &d = dma();
  std::lock_guard<std::mutex> lk(d.mu);
  return find_range(d, bus, 1) != d.live.end();
}

void vmk_sim_dma_inject(enum vmk_sim_dma_fault which, int skip, int count) {
  Dma &d = dma();
  std::lock_guard<std::mutex> lk(d.mu);
  if (which < 0 || which >= VMK_SIM_DMA_FAULT_COUNT_) return;
  d.faults[which].arm(skip, count);
}

void vmk_sim_dma_reset(int forget_all) {
  Dma &d = dma();
  std::map<dma_addr_t, Entry> dropped;
  {
    std::lock_guard<std::mutex> lk(d.mu);
    for (auto &f : d.faults) f = vmk_mem::Fault();
    d.violations = 0;
    if (forget_all) dropped.swap(d.live);
  }
  for (auto &e : dropped)
    if (e.second.coherent)
      for (vmk_uint64 k = 0; k < e.second.pages; ++k) vmk_PageFree(VMK_MEMPOOL_INVALID, e.second.first + k);
}
