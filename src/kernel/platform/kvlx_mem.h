// Driver memory: small blocks from the module heap, zeroed pages from the
// driver's page pool "vlx", object caches of fixed-size objects built on
// those pages, and coherent DMA buffers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/kvlx_lock.h"

struct pci_dev;

// Machine page number (physical address / 4096); 0 is no page.
typedef uint64_t kvlx_page_t;

#define KVLX_PAGE_SIZE 4096u

// Page allocation modes. KVLX_ALLOC_NOWAIT never waits and uses the smaller
// reserve margin; the others may wait.
#define KVLX_ALLOC_WAIT 1
#define KVLX_ALLOC_WAIT2 2
#define KVLX_ALLOC_NOWAIT 4

// Pages reserved by the page pool at creation and added by every growth.
#define KVLX_PAGE_POOL_PAGES 105000u

// Module heap id: defined here, set by the module's entry glue once the
// heap exists. Small blocks come from it.
struct vmk_HeapInt;
extern struct vmk_HeapInt *vmklnx_nubrim_mzl_HeapID;

// Page counters of the page pool (guarded by the "vm_lck" lock).
extern int64_t g_pages_reserved;
extern int64_t g_pages_used;

// Load and unload: large-block heap, then the page lock and the page pool;
// the reverse at unload. 0, -1, or the platform's status.
int ivlx_init_memory(void);
void ivlx_cleanup_memory(void);

// Small blocks; the free names the allocated size again. Every allocation
// names the function it was made in (`site`), so that the host can refuse
// the allocations of one caller; the plain spellings pass __func__.
void *kvlx_malloc_at(size_t size, const char *site);
void *kvlx_malloc_atomic_at(size_t size, const char *site);
#define kvlx_malloc(size) kvlx_malloc_at((size), __func__)
#define kvlx_malloc_node(size, node) ((void)(node), kvlx_malloc_at((size), __func__))
#define kvlx_malloc_atomic(size) kvlx_malloc_atomic_at((size), __func__)
#define kvlx_malloc_atomic_node(size, node) ((void)(node), kvlx_malloc_atomic_at((size), __func__))
void kvlx_free(void *ptr, size_t size);

// One zeroed page, or 0.
kvlx_page_t kvlx_alloc_0_page(int mode);
// One page as the host hands it out (its bytes undefined), or 0: for a page
// that is cleared or written whole before anything reads it.
kvlx_page_t kvlx_alloc_page(int mode);
void kvlx_free_page(kvlx_page_t page);
void *kvlx_page_address(kvlx_page_t page);
kvlx_page_t kvlx_page_from_virt(const void *addr);

// Coherent DMA buffers.
void *kvlx_dma_alloc_coherent(struct pci_dev *dev, size_t size, uint64_t *bus_addr);
void kvlx_dma_free_coherent(struct pci_dev *dev, size_t size, void *buf, uint64_t bus_addr);
// Mappings are coherent on this platform: nothing to do.
int kvlx_dma_sync(void *map, ...);

// Object caches.
struct kvlx_cache_ctl;
struct kvlx_cache {
  kvlx_cache_ctl *ctl;
  char name[40];
};

int __kvlx_create_cache(kvlx_cache *cache, const char *name, uint32_t size, uint32_t align);
// Nonzero mode: object pages may be taken with waiting. The host may
// refuse the allocation of `site` as one of a heap block of the object's
// size (null, as an exhausted cache does).
void *kvlx_cache_alloc_at(kvlx_cache *cache, int mode, const char *site);
#define kvlx_cache_alloc(cache, mode) kvlx_cache_alloc_at((cache), (mode), __func__)
#define kvlx_cache_alloc_node(cache, mode, node) ((void)(node), kvlx_cache_alloc_at((cache), (mode), __func__))
void kvlx_cache_free(kvlx_cache *cache, void *obj);
void kvlx_cache_destroy(kvlx_cache *cache);
// Pages the cache owns (object pages and descriptor pages).
uint32_t ivlx_cache_pages(const kvlx_cache *cache);
