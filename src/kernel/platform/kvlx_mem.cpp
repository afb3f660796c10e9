// Small blocks, the page pool "vlx" and coherent DMA buffers.
#include "platform/kvlx_mem.h"

#include <string.h>

#include "platform/kvlx_log.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/dma.h"
#include "vmk/mem.h"

// Serves the driver's small blocks, single pages and coherent DMA buffers by passing each request
// on to the host. ivlx_init_memory must succeed before pages can be had, because the page
// functions test page_pool first; small blocks depend instead on the heap id held here, which this
// code only reads. Page allocation and freeing keep two shared counters under vm_lck, and
// allocation enlarges the pool when use comes near the reservation.
struct vmk_HeapInt *vmklnx_nubrim_mzl_HeapID;

int64_t g_pages_reserved;
int64_t g_pages_used;

namespace {

vortel_spinlock vm_lck;
// True only while vm_lck is initialised, so cleanup after a failed load does not destroy a lock
// that is already gone.
bool vm_lck_ready;
vmk_MemPool page_pool = VMK_MEMPOOL_INVALID;

// Reserve margins below which the pool grows before the page is taken.
constexpr int64_t kMarginWait = 512;
constexpr int64_t kMarginNoWait = 256;

}  // namespace

// A failure of the large-block heap gives -1 with nothing to undo here; a failure of the page pool
// undoes the lock and that heap, and returns the host's status.
int ivlx_init_memory(void) {
  int rc = ivlx_init_vmalloc();
  if (rc != 0) {
    kvlx_print("<3>vlxerr Failure %d from init_vmalloc().\n", rc);
    return -1;
  }
  vortel_init_spin(&vm_lck, "vm_lck");
  vm_lck_ready = true;
  // Minimum and maximum are equal, so the pool cannot grow by itself; kvlx_alloc_page has to raise
  // both.
  VMK_ReturnStatus st =
      vmk_MemPoolCreate("vlx", vmk_MemPoolGetRoot(), KVLX_PAGE_POOL_PAGES, KVLX_PAGE_POOL_PAGES, &page_pool);
  if (st != VMK_OK) {
    page_pool = VMK_MEMPOOL_INVALID;
    vortel_destroy_spin(&vm_lck);
    vm_lck_ready = false;
    // The load fails here: do not keep the large-block heap's pool behind.
    ivlx_cleanup_vmalloc();
    return st;
  }
  // Its pages (the metadata blocks of the logs and trees, object caches)
  // come from large pages while the host has them.
  (void)vmk_MemPoolSetFlags(page_pool, VMK_MEMPOOL_LARGE_PAGES);
  g_pages_reserved = KVLX_PAGE_POOL_PAGES;
  g_pages_used = 0;
  return 0;
}

void ivlx_cleanup_memory(void) {
  if (page_pool != VMK_MEMPOOL_INVALID) {
    vmk_MemPoolDestroy(page_pool);
    page_pool = VMK_MEMPOOL_INVALID;
  }
  if (vm_lck_ready) {
    vortel_destroy_spin(&vm_lck);
    vm_lck_ready = false;
  }
  g_pages_reserved = 0;
  g_pages_used = 0;
  ivlx_cleanup_vmalloc();
}

void *kvlx_malloc_at(size_t size, const char *site) {
  return vmk_HeapAllocAt(vmklnx_nubrim_mzl_HeapID, size, VMK_HEAP_MAY_SLEEP, site);
}
void *kvlx_malloc_atomic_at(size_t size, const char *site) {
  return vmk_HeapAllocAt(vmklnx_nubrim_mzl_HeapID, size, VMK_HEAP_NO_SLEEP, site);
}
// The heap frees by pointer alone, so the size is ignored; null is accepted.
void kvlx_free(void *ptr, size_t size) {
  (void)size;
  if (ptr != nullptr) vmk_HeapFree(vmklnx_nubrim_mzl_HeapID, ptr);
}

kvlx_page_t kvlx_alloc_page(int mode) {
  if (page_pool == VMK_MEMPOOL_INVALID) return 0;
  bool nowait = (mode & KVLX_ALLOC_NOWAIT) != 0;
  vortel_spin_lock_irqsave(&vm_lck);
  int64_t margin = nowait ? kMarginNoWait : kMarginWait;
  // With 105000 pages reserved, a waiting caller grows the pool once 104488 pages are in use, a
  // non-waiting one at 104744. A refused growth is only logged, since the margin may still hold a
  // page.
  if (g_pages_used + margin >= g_pages_reserved) {
    int64_t want = g_pages_reserved + KVLX_PAGE_POOL_PAGES;
    if (vmk_MemPoolSetSize(page_pool, (vmk_uint64)want, (vmk_uint64)want) == VMK_OK)
      g_pages_reserved = want;
    else
      kvlx_print("<3>vlxerr Failure to increase mem pool to %u, g_pages_used=%lld\n", (unsigned)want,
                 (long long)g_pages_used);
  }
  vmk_MPN mpn = VMK_INVALID_MPN;
  if (vmk_PageAlloc(page_pool, nowait ? VMK_PAGE_NO_WAIT : VMK_PAGE_CAN_WAIT, &mpn) != VMK_OK) {
    kvlx_print("<3>vlxerr out of pages! g_pages_reserved=%lld g_pages_used=%lld\n", (long long)g_pages_reserved,
               (long long)g_pages_used);
    vortel_spin_unlock_irqrestore(&vm_lck);
    return 0;
  }
  ++g_pages_used;
  vortel_spin_unlock_irqrestore(&vm_lck);
  return mpn;
}

kvlx_page_t kvlx_alloc_0_page(int mode) {
  kvlx_page_t page = kvlx_alloc_page(mode);
  // Page 0 means failure and has no address to clear.
  if (page != 0) memset(vmk_MPN2KVA(page), 0, KVLX_PAGE_SIZE);
  return page;
}

void kvlx_free_page(kvlx_page_t page) {
  if (page == 0 || page_pool == VMK_MEMPOOL_INVALID) return;
  if (vmk_PageFree(page_pool, page) != VMK_OK) return;  // not one of ours: nothing to count
  vortel_spin_lock_irqsave(&vm_lck);
  --g_pages_used;
  vortel_spin_unlock_irqrestore(&vm_lck);
}

void *kvlx_page_address(kvlx_page_t page) { return vmk_MPN2KVA(page); }

kvlx_page_t kvlx_page_from_virt(const void *addr) { return vmk_KVA2MPN(addr); }

void *kvlx_dma_alloc_coherent(struct pci_dev *dev, size_t size, uint64_t *bus_addr) {
  dma_addr_t handle = 0;
  void *buf = dma_alloc_coherent(dev, size, &handle, VMK_HEAP_DMA);
  // On failure the caller's bus address is left as it was.
  if (buf != nullptr && bus_addr != nullptr) *bus_addr = handle;
  return buf;
}

void kvlx_dma_free_coherent(struct pci_dev *dev, size_t size, void *buf, uint64_t bus_addr) {
  if (buf != nullptr) dma_free_coherent(dev, size, buf, bus_addr);
}

int kvlx_dma_sync(void *map, ...) {
  (void)map;
  return 0;
}
