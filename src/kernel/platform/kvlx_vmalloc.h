// The driver's large-block heap: long-lived and large tables come from here.
// Pages of the pool "vlxVM" are mapped into segments of up to 252 MiB, and a
// boundary-tag allocator carves blocks out of them. Every call may sleep.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Pages reserved (and the limit raised) for every segment.
#define KVLX_VM_SEGMENT_PAGES 0xFC00u

// One mapped segment, newest first.
struct kvlx_vm_segment {
  kvlx_vm_segment *next;  // older segment
  uint8_t *base;          // start of the mapped range
  uint8_t *brk;           // first byte not yet handed to the allocator
  uint64_t size;          // bytes mapped
};

// Once per load: creates the mutex and the first segment. 0, or -1 when no
// segment could be made. A second call while the pool exists returns 0.
int ivlx_init_vmalloc(void);
// At unload: returns every page, unmaps every segment, destroys the pool.
void ivlx_cleanup_vmalloc(void);

// Every allocation names the function it was made in, for the report of a
// block written past its end (below), and so that the host can refuse the
// allocations of one caller: a refused call returns null as an exhausted
// heap does.
void *kvlx_vmalloc_at(size_t size, const char *site);
#define kvlx_vmalloc(size) kvlx_vmalloc_at((size), __func__)
// The size is accepted for symmetry with kvlx_free and not used.
void kvlx_vfree(void *ptr, size_t size);

// One more segment at the head of the list, or null.
kvlx_vm_segment *ivlx_new_heap(void);
// The allocator's only source of memory: the old break of the newest segment
// (making a new segment when the increment does not fit), or (void *)-1.
void *ivlx_more_core(intptr_t increment);

// Write checks: a block allocated while they are on ends in a guard that
// its free checks, and a write past the block's end stops the host with a
// report that names the block's size and the function that allocated it.
// Off unless the build turns them on (the fuzz tree does); returns the
// setting before.
int ivlx_vmalloc_check_writes(int on);

// Bytes the allocator has obtained from its segments, and the peak.
uint64_t ivlx_vmalloc_footprint(uint64_t *peak);
// Number of segments.
unsigned ivlx_vmalloc_segments(void);
