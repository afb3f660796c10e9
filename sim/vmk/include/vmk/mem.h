// Simulated host memory: machine pages, memory pools, contiguous mappings of
// page lists, heaps and the virtual allocator.
//
// Ordinary machine memory is one sparse shared-memory object. Machine page N
// lives at byte (N - vmk_sim_mem_first_mpn()) * 4096 of it; page number 0 is never
// handed out. Every machine page has a kernel (direct-map) address, and
// vmk_Map aliases a list of pages at one contiguous virtual range, so both
// addresses see the same bytes.
//
// Large pages: a second kind of machine memory, 2 MiB pages (512 machine
// pages each, contiguous and 2 MiB aligned) with page numbers of their own,
// from vmk_sim_mem_large_first_mpn() on. The process backs them with
// transparent huge pages where its system offers them (no system setting is
// changed for it). A large page has one address only: its direct-map address
// is also the one vmk_Map gives for it, so no other alias of it exists.
// Their 4 KiB pages are counted, allocated and freed as ordinary ones are:
// pool sizes, reservations and limits count both kinds in 4 KiB pages, and a
// large page is whole again when the last of its 4 KiB pages is freed.
//
// Pools: each pool has a reservation and a limit in pages. The sum of every
// pool's reservation never exceeds machine memory; a pool may hand out pages
// up to its limit, pages beyond its reservation only while machine memory
// holds unreserved free pages.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vmk/vmkapi.h"

#define VMK_PAGE_SIZE 4096u
#define VMK_PAGE_SHIFT 12

typedef uint64_t vmk_MPN;  // machine page number
#define VMK_INVALID_MPN ((vmk_MPN)0)

// A run of machine pages (16 bytes).
typedef struct vmk_MpnRange {
  vmk_MPN startMPN;
  vmk_uint64 numPages;
} vmk_MpnRange;

// ---------------------------------------------------------------------------
// Pools.

// The host's root pool: the parent of module pools. VMK_MEMPOOL_INVALID as a
// parent means the root pool too.
vmk_MemPool vmk_MemPoolGetRoot(void);

// Creates a child pool. VMK_BAD_PARAM when reservation > limit or the name
// is empty; VMK_NO_MEMORY when machine memory cannot cover the reservation.
VMK_ReturnStatus vmk_MemPoolCreate(const char *name, vmk_MemPool parent, vmk_uint64 reservationPages,
                                   vmk_uint64 limitPages, vmk_MemPool *pool);
// VMK_BUSY while the pool still holds pages or child pools.
VMK_ReturnStatus vmk_MemPoolDestroy(vmk_MemPool pool);
// Pool flags (vmk_MemPoolSetFlags).
#define VMK_MEMPOOL_LARGE_PAGES 0x1u  // vmk_PageAlloc carves pages from large pages
// Sets the pool's flags. With VMK_MEMPOOL_LARGE_PAGES, vmk_PageAlloc hands
// out the 4 KiB pages of large pages the pool takes one at a time (a large
// page stays the pool's while any of its pages is out), and ordinary pages
// when no large page is left; a pool's counts stay in 4 KiB pages.
VMK_ReturnStatus vmk_MemPoolSetFlags(vmk_MemPool pool, vmk_uint32 flags);
// Changes reservation and limit. VMK_NO_MEMORY when the reservation cannot
// be covered, VMK_BAD_PARAM when the limit is below the reservation or the
// pages in use. Nothing changes on failure.
VMK_ReturnStatus vmk_MemPoolSetSize(vmk_MemPool pool, vmk_uint64 reservationPages, vmk_uint64 limitPages);
VMK_ReturnStatus vmk_MemPoolGetSize(vmk_MemPool pool, vmk_uint64 *reservationPages, vmk_uint64 *limitPages,
                                    vmk_uint64 *usedPages);

// ---------------------------------------------------------------------------
// Pages.

#define VMK_PAGE_NO_WAIT 0
#define VMK_PAGE_CAN_WAIT 1

// One page (contents undefined). A waiting allocation that finds no page
// waits for pages to come back (at most vmk_sim_mem_set_page_wait_usecs of
// real time, then VMK_NO_MEMORY); a non-waiting one fails at once.
VMK_ReturnStatus vmk_PageAlloc(vmk_MemPool pool, int canWait, vmk_MPN *mpn);
// numPages physically contiguous pages.
VMK_ReturnStatus vmk_PageAllocContig(vmk_MemPool pool, vmk_uint64 numPages, int canWait, vmk_MPN *first);
// Machine pages in one large page.
#define VMK_LARGE_PAGE_PAGES 512u
// A run of numPages machine pages in whole large pages (numPages a nonzero
// multiple of VMK_LARGE_PAGE_PAGES, else VMK_BAD_PARAM): contiguous, 2 MiB
// aligned, at one address (vmk_MPN2KVA of the first). VMK_NO_MEMORY when the
// pool may not take that many pages or no such run of large pages is free.
// Its pages are freed one by one with vmk_PageFree.
VMK_ReturnStatus vmk_PageAllocLarge(vmk_MemPool pool, vmk_uint64 numPages, int canWait, vmk_MPN *first);
// VMK_BAD_PARAM for a page that is not allocated from that pool.
VMK_ReturnStatus vmk_PageFree(vmk_MemPool pool, vmk_MPN mpn);

// Direct-map address of a machine page; null for a page number outside
// machine memory.
void *vmk_MPN2KVA(vmk_MPN mpn);
// Machine page of a kernel address: the direct map, a vmk_Map range or a heap
// block (heaps live in the direct map). VMK_INVALID_MPN for anything else.
vmk_MPN vmk_KVA2MPN(const void *va);

// ---------------------------------------------------------------------------
// Contiguous mappings.

// Maps the runs in order at one new virtual range of the sum of their pages.
// Ranges that together are one whole run of vmk_PageAllocLarge, in order,
// map at that run's own address (once at a time); any other list that holds
// a page of large memory is refused with VMK_BAD_PARAM.
VMK_ReturnStatus vmk_Map(const vmk_MpnRange *ranges, vmk_uint32 numRanges, void **va);
// Unmaps a range made by vmk_Map (va is its start). VMK_NOT_FOUND otherwise.
VMK_ReturnStatus vmk_Unmap(void *va);
// Machine page under an address inside a vmk_Map range, or inside an
// allocated page of large memory (which is mapped where it lies).
VMK_ReturnStatus vmk_MapLookupMPN(const void *va, vmk_MPN *mpn);

// ---------------------------------------------------------------------------
// Heaps. Blocks are 16-byte aligned and come from pages of the heap's pool
// (the root pool when none is given), taken as the heap grows from its
// initial to its maximum size.

#define VMK_HEAP_MAY_SLEEP 0x10u  // caller may sleep
#define VMK_HEAP_NO_SLEEP 0x200u  // caller must not sleep
#define VMK_HEAP_DMA 0xD0u        // may sleep, DMA-capable memory

#define VMK_MEM_TYPE_ANY 0
#define VMK_MEM_TYPE_LOW 1
#define VMK_MEM_TYPE_HIGH 2

VMK_ReturnStatus vmk_HeapCreate(const char *name, size_t initialSize, size_t maxSize, int memType,
                                vmk_MemPool pool, vmk_HeapID *heap);
// VMK_BUSY while blocks are still allocated (the heap stays).
VMK_ReturnStatus vmk_HeapDestroy(vmk_HeapID heap);
// Null when the heap would pass its maximum or its pool has no pages.
void *vmk_HeapAlloc(vmk_HeapID heap, size_t size, vmk_uint32 flags);
// As vmk_HeapAlloc, made on behalf of the function `site` (its name as
// __func__ spells it; null: unnamed), which site-matched faults select by.
void *vmk_HeapAllocAt(vmk_HeapID heap, size_t size, vmk_uint32 flags, const char *site);
// Freeing a pointer the heap did not hand out stops the host.
void vmk_HeapFree(vmk_HeapID heap, void *ptr);
const char *vmk_HeapName(vmk_HeapID heap);

// ---------------------------------------------------------------------------
// The virtual allocator (zeroed, for the platform's own bookkeeping: segment
// records, page arrays). Not machine memory: vmk_KVA2MPN does not know it.
void *vmk_VirtAlloc(size_t size);
void vmk_VirtFree(void *ptr);

// ---------------------------------------------------------------------------
// Test and control interface.

enum vmk_sim_mem_fault {
  VMK_SIM_MEM_FAULT_POOL_CREATE,  // vmk_MemPoolCreate fails
  VMK_SIM_MEM_FAULT_POOL_RESIZE,  // vmk_MemPoolSetSize refuses to grow
  VMK_SIM_MEM_FAULT_PAGE_ALLOC,   // no pages (single and contiguous)
  VMK_SIM_MEM_FAULT_MAP,          // vmk_Map fails
  VMK_SIM_MEM_FAULT_HEAP_CREATE,  // vmk_HeapCreate fails
  VMK_SIM_MEM_FAULT_HEAP_ALLOC,   // vmk_HeapAlloc returns null
  VMK_SIM_MEM_FAULT_VIRT_ALLOC,   // vmk_VirtAlloc returns null
  // The driver's large-block heap, which asks before it allocates: the
  // call fails outright (see vmk_sim_mem_refuses).
  VMK_SIM_MEM_FAULT_VMALLOC,
  VMK_SIM_MEM_FAULT_COUNT_,
};
// After `skip` further calls succeed, the next `count` calls fail
// (count -1: every call from then on). count 0 clears the fault.
void vmk_sim_mem_inject(enum vmk_sim_mem_fault which, int skip, int count);
// Site-matched faults: after `skip` matching calls pass, the next `count`
// matching calls of that kind fail (count -1: every one from then on). A
// call matches when it was made from function `site` (null: from any site,
// named or not) with a size in [min_size, max_size] (0 and SIZE_MAX: any
// size). Page allocations are made from no named site and have the size of
// their pages; heap blocks and the driver's large-block heap name the
// driver function they serve. Count 0 clears the fault armed with the same
// kind, site and range. Up to 16 are armed at once (more are ignored);
// where several match one call, the first armed decides.
void vmk_sim_mem_inject_at(enum vmk_sim_mem_fault which, const char *site, size_t min_size, size_t max_size,
                           int skip, int count);
// For allocators of the driver's own that the host does not see (its
// large-block heap, its object caches): whether a call of `size` bytes
// from `site` fails by an injected fault of that kind, counted as one. The
// site-matched faults decide, and for VMK_SIM_MEM_FAULT_VMALLOC also its
// plain switch (the other plain switches fail only the host's own calls).
int vmk_sim_mem_refuses(enum vmk_sim_mem_fault which, const char *site, size_t size);
// Calls that failed through injection (plain or site-matched) since the
// last reset.
uint64_t vmk_sim_mem_injected(enum vmk_sim_mem_fault which);

// First machine page number of ordinary memory, and the number of machine
// pages of both kinds (in 4 KiB pages).
vmk_MPN vmk_sim_mem_first_mpn(void);
vmk_uint64 vmk_sim_mem_total_pages(void);
// First machine page number of large memory (a multiple of 512, above every
// ordinary page), its large pages (environment VMK_SIM_MEM_LARGE_PAGES,
// default 1024, 2 GiB) and those wholly free now.
vmk_MPN vmk_sim_mem_large_first_mpn(void);
vmk_uint64 vmk_sim_mem_large_pages(void);
vmk_uint64 vmk_sim_mem_large_pages_free(void);
// Machine pages handed out, over all pools.
vmk_uint64 vmk_sim_mem_pages_in_use(void);
// Pool by name (the first match), or VMK_MEMPOOL_INVALID.
vmk_MemPool vmk_sim_mem_pool_find(const char *name);
// Live vmk_Map ranges; live heaps; blocks allocated in a heap.
size_t vmk_sim_mem_map_count(void);
size_t vmk_sim_mem_heap_count(void);
size_t vmk_sim_mem_heap_blocks(vmk_HeapID heap);
// Bytes a heap has taken from its pool.
size_t vmk_sim_mem_heap_size(vmk_HeapID heap);
// The address sanitizer's view of memory an allocator of the caller's own
// carves out of mapped pages: a hidden stretch is reported when it is read
// or written, a shown one is ordinary memory again (both do nothing in a
// build without the sanitizer).
void vmk_sim_mem_hide(const void *p, size_t n);
void vmk_sim_mem_show(const void *p, size_t n);
// Real time a waiting page allocation waits for a free page (default 20 ms).
void vmk_sim_mem_set_page_wait_usecs(vmk_uint64 usecs);
// Clears faults and counters; with destroy_all also unmaps every range and
// forgets every heap and pool but the root (for tests that start afresh).
void vmk_sim_mem_reset(int destroy_all);
