// The driver's large-block heap.
//
// Segments: whole pages of the pool "vlxVM" mapped into one virtual range of
// up to 252 MiB each. A segment is one run of large pages where the host has
// them (fewer misses of the address translation for the tables that live
// here), else ordinary pages taken one at a time. The allocator below takes memory from the newest
// segment through ivlx_more_core and never gives it back before unload.
//
// Allocator: boundary tags. Every chunk starts with the size word of the
// chunk before it (valid only while that chunk is free) and its own size
// word, whose bit 0 says the previous chunk is in use and bit 1 that this
// chunk is in use. Free chunks below 256 bytes sit in 32 small bins (exact
// sizes); larger ones in 32 tree bins, each a bitwise trie on the size with
// equal sizes chained in a ring. The designated victim is the remainder of
// the last split made for a small request; the top chunk is the untouched
// end of the newest segment. Each allocator segment ends in a 72-byte footer
// that holds its record and keeps the last chunk from running off the end.
#define KVLX_ASSERT_FILE "vmalloc_esx"

#include "platform/kvlx_vmalloc.h"

#include <string.h>

#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_module.h"
#include "platform/kvlx_time.h"
#include "vmk/mem.h"

// ---------------------------------------------------------------------------
// Segments.

namespace {

constexpr uint64_t kSegmentBytes = (uint64_t)KVLX_VM_SEGMENT_PAGES * VMK_PAGE_SIZE;

vortel_mutex vmem_mtx;
bool vmem_mtx_ready;
vmk_MemPool vm_pool = VMK_MEMPOOL_INVALID;
uint64_t vm_pool_pages;
kvlx_vm_segment *vm_segments;
unsigned vm_segment_count;

void free_segment_pages(kvlx_vm_segment *seg) {
  for (uint64_t off = 0; off < seg->size; off += VMK_PAGE_SIZE) {
    vmk_MPN mpn = VMK_INVALID_MPN;
    if (vmk_MapLookupMPN(seg->base + off, &mpn) == VMK_OK) vmk_PageFree(vm_pool, mpn);
  }
}

}  // namespace

kvlx_vm_segment *ivlx_new_heap(void) {
  VMK_ReturnStatus st;
  if (vm_pool == VMK_MEMPOOL_INVALID) {
    st = vmk_MemPoolCreate("vlxVM", vmk_MemPoolGetRoot(), KVLX_VM_SEGMENT_PAGES, KVLX_VM_SEGMENT_PAGES, &vm_pool);
    if (st != VMK_OK) {
      vm_pool = VMK_MEMPOOL_INVALID;
      kvlx_print("<3>vlxerr Error %d in create VM pool\n", st);
      kvlx_print("<3>vlxerr Error %d in expand pool.\n", -1);
      return nullptr;
    }
    vm_pool_pages = KVLX_VM_SEGMENT_PAGES;
  } else {
    vm_pool_pages += KVLX_VM_SEGMENT_PAGES;
    st = vmk_MemPoolSetSize(vm_pool, vm_pool_pages, vm_pool_pages);
    if (st != VMK_OK) {
      vm_pool_pages -= KVLX_VM_SEGMENT_PAGES;
      kvlx_print("<3>vlxerr Error %d in mod mem pool size.\n", st);
      kvlx_print("<3>vlxerr Error %d in expand pool.\n", -1);
      return nullptr;
    }
  }

  auto *seg = static_cast<kvlx_vm_segment *>(vmk_VirtAlloc(sizeof(kvlx_vm_segment)));
  if (seg == nullptr) return nullptr;
  auto *ranges = static_cast<vmk_MpnRange *>(vmk_VirtAlloc(KVLX_VM_SEGMENT_PAGES * sizeof(vmk_MpnRange)));
  if (ranges == nullptr) {
    vmk_VirtFree(seg);
    return nullptr;
  }

  uint32_t got = 0, nranges = 0;
  vmk_MPN run = VMK_INVALID_MPN;
  if (vmk_PageAllocLarge(vm_pool, KVLX_VM_SEGMENT_PAGES, VMK_PAGE_NO_WAIT, &run) == VMK_OK) {
    ranges[0].startMPN = run;
    ranges[0].numPages = KVLX_VM_SEGMENT_PAGES;
    nranges = 1;
    got = KVLX_VM_SEGMENT_PAGES;
  }
  while (nranges == 0 && got < KVLX_VM_SEGMENT_PAGES) {
    vmk_MPN mpn = VMK_INVALID_MPN;
    if (vmk_PageAlloc(vm_pool, VMK_PAGE_NO_WAIT, &mpn) != VMK_OK) break;
    ranges[got].startMPN = mpn;
    ranges[got].numPages = 1;
    ++got;
  }
  if (nranges == 0) nranges = got;
  if (got == 0) {
    kvlx_print("<3>vlxerr Could not allocate pages for new vm heap.\n");
    vmk_VirtFree(ranges);
    vmk_VirtFree(seg);
    return nullptr;
  }

  void *va = nullptr;
  st = vmk_Map(ranges, nranges, &va);
  if (st != VMK_OK) {
    kvlx_print("<3>vlxerr Error %d from vmk_Map()\n", st);
    for (uint32_t i = 0; i < nranges; ++i)
      for (uint64_t k = 0; k < ranges[i].numPages; ++k) vmk_PageFree(vm_pool, ranges[i].startMPN + k);
    vmk_VirtFree(ranges);
    vmk_VirtFree(seg);
    return nullptr;
  }
  vmk_VirtFree(ranges);

  seg->base = static_cast<uint8_t *>(va);
  seg->brk = seg->base;
  seg->size = (uint64_t)got * VMK_PAGE_SIZE;
#if defined(VLX_HEAP_GUARDS) && defined(__clang__)
  // Nothing of a new segment is a block yet.
  vmk_sim_mem_hide(seg->base, seg->size);
#endif
  seg->next = vm_segments;
  vm_segments = seg;
  ++vm_segment_count;
  kvlx_print("<6>vlxinf Successfully created new heap of %u MB.\n", (unsigned)(seg->size >> 20));
  return seg;
}

void *ivlx_more_core(intptr_t increment) {
  void *const fail = reinterpret_cast<void *>(~(uintptr_t)0);
  if (vm_segments == nullptr) return fail;
  if (increment == 0) return vm_segments->brk;
  if (increment < 0) {
    kvlx_print("<3>vlxerr Cannot handle trim to morecore.\n");
    return fail;
  }
  // More than a whole segment can never be served; do not grow the pool for it.
  if ((uint64_t)increment > kSegmentBytes) return fail;
  kvlx_vm_segment *seg = vm_segments;
  if ((uint64_t)(seg->brk - seg->base) + (uint64_t)increment > seg->size) {
    seg = ivlx_new_heap();
    if (seg == nullptr || (uint64_t)increment > seg->size) return fail;
  }
  uint8_t *old = seg->brk;
  seg->brk += increment;
  return old;
}

// ---------------------------------------------------------------------------
// Allocator.
//
// With the write guards on (the fuzz tree) the address sanitizer is shown
// only the bytes of each block handed out: a new segment, a freed block and
// every guard are hidden from it, so a read past a block's end (or of a
// freed one) is reported where it happens, as the sanitizer reports it for
// the host's own heap. The allocator below reads and writes its chunk
// headers and free lists inside hidden memory, and is not checked.
#if defined(VLX_HEAP_GUARDS) && defined(__clang__)
#define VM_SHOW(p, n) vmk_sim_mem_show((p), (n))
#define VM_HIDE(p, n) vmk_sim_mem_hide((p), (n))
#pragma clang attribute push(__attribute__((no_sanitize("address"))), apply_to = function)
#else
#define VM_SHOW(p, n) ((void)(p), (void)(n))
#define VM_HIDE(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t PINUSE = 1;
constexpr size_t CINUSE = 2;
constexpr size_t GUARDED = 4;  // in use, with a write guard behind its bytes
constexpr size_t INUSE_BITS = PINUSE | CINUSE;
constexpr size_t FLAG_BITS = 7;
constexpr size_t kOverhead = 8;
constexpr size_t kMinChunk = 32;
constexpr size_t kMaxSmallRequest = 240;
constexpr size_t kMinLargeChunk = 256;
constexpr size_t kTopFoot = 72;
constexpr size_t kFooterChunk = 48;
constexpr size_t kGranularity = 65536;
constexpr unsigned kBins = 32;

struct chunk {
  size_t prev_foot;
  size_t head;
  chunk *fd;
  chunk *bk;
};

struct tchunk {
  size_t prev_foot;
  size_t head;
  tchunk *fd;
  tchunk *bk;
  tchunk *child[2];
  tchunk *parent;
  uint32_t index;
  uint32_t is_node;  // 1: in the trie (parent null for a bin root); 0: ring member only
};

// Allocator's view of one segment; lives in the segment's footer chunk.
struct mseg {
  uint8_t *base;
  size_t size;
  mseg *next;
  size_t magic;
};
static_assert(sizeof(mseg) + 16 == kFooterChunk, "footer chunk layout");

struct mstate {
  uint32_t smallmap;
  uint32_t treemap;
  size_t dvsize;
  size_t topsize;
  uint8_t *least_addr;
  chunk *dv;
  chunk *top;
  uint64_t footprint;
  uint64_t max_footprint;
  size_t magic;
  mseg *segs;  // newest first
  chunk *smallbins[kBins];
  tchunk *treebins[kBins];
};

mstate gm;

#ifdef VLX_HEAP_GUARDS
int check_writes = 1;
#else
int check_writes = 0;
#endif

// A guarded block: its chunk's header, the block's record, the caller's
// bytes, and at least 8 bytes of kGuardByte to the chunk's end. The record
// sits in front, where a write past the block's end never reaches it.
struct guard_record {
  size_t size;
  const char *caller;
  size_t head;  // the chunk's size word as it was made, the last word before the bytes
};
constexpr size_t kGuardBytes = sizeof(guard_record) + 16;
constexpr uint8_t kGuardByte = 0xa5;

void report_broken_guards();

[[noreturn]] void heap_stop(int line, const char *func) {
  kvlx_print("BUG: failure at %s:%d/%s()! (%s)\n", "vmalloc_esx", line, func, "inside vmklinux");
  vmk_PanicWithModuleID(kvlx_module_id, "BUG: %s:%d", "vmalloc_esx", line);
}
// An inconsistency of the heap: the guarded blocks written past their end
// (the likely cause) are named first.
[[noreturn]] void heap_bug(int line, const char *func) {
  report_broken_guards();
  heap_stop(line, func);
}
#define HEAP_CHECK(cond)                                       \
  do {                                                         \
    if (__builtin_expect(!(cond), 0)) heap_bug(__LINE__, __func__); \
  } while (0)

inline size_t chunksize(const void *p) { return static_cast<const chunk *>(p)->head & ~FLAG_BITS; }
inline bool cinuse(const void *p) { return (static_cast<const chunk *>(p)->head & CINUSE) != 0; }
inline bool pinuse(const void *p) { return (static_cast<const chunk *>(p)->head & PINUSE) != 0; }
inline chunk *at(void *p, size_t off) { return reinterpret_cast<chunk *>(static_cast<uint8_t *>(p) + off); }
inline chunk *next_chunk(chunk *p) { return at(p, chunksize(p)); }
inline void *chunk2mem(chunk *p) { return reinterpret_cast<uint8_t *>(p) + 16; }
inline chunk *mem2chunk(void *m) { return reinterpret_cast<chunk *>(static_cast<uint8_t *>(m) - 16); }
inline bool ok_address(const void *p) { return static_cast<const uint8_t *>(p) >= gm.least_addr; }
inline bool is_small(size_t s) { return s < kMinLargeChunk; }
inline size_t pad_request(size_t n) {
  size_t s = (n + kOverhead + 7) & ~(size_t)7;
  return s < kMinChunk ? kMinChunk : s;
}

inline void set_inuse_and_pinuse(chunk *p, size_t s) {
  p->head = s | INUSE_BITS;
  at(p, s)->head |= PINUSE;
}
inline void set_size_and_pinuse_of_inuse_chunk(chunk *p, size_t s) { p->head = s | INUSE_BITS; }
inline void set_size_and_pinuse_of_free_chunk(chunk *p, size_t s) {
  p->head = s | PINUSE;
  at(p, s)->prev_foot = s;
}
inline void set_free_with_pinuse(chunk *p, size_t s, chunk *n) {
  n->head &= ~PINUSE;
  set_size_and_pinuse_of_free_chunk(p, s);
}

mseg *footer_seg(uint8_t *seg_end) { return reinterpret_cast<mseg *>(seg_end - kTopFoot + 16); }
chunk *footer_chunk(uint8_t *seg_end) { return reinterpret_cast<chunk *>(seg_end - kTopFoot); }

// Writes the footer at the end of [base, base + size).
mseg *write_footer(uint8_t *base, size_t size, mseg *next, bool prev_in_use) {
  uint8_t *end = base + size;
  chunk *fc = footer_chunk(end);
  fc->head = kFooterChunk | CINUSE | (prev_in_use ? PINUSE : 0);
  mseg *sp = footer_seg(end);
  sp->base = base;
  sp->size = size;
  sp->next = next;
  sp->magic = gm.magic;
  auto *fence = reinterpret_cast<size_t *>(end - kTopFoot + kFooterChunk);
  for (size_t i = 0; i < (kTopFoot - kFooterChunk) / sizeof(size_t); ++i) fence[i] = gm.magic | INUSE_BITS;
  return sp;
}

mseg *segment_holding(const void *p) {
  auto *a = static_cast<const uint8_t *>(p);
  for (mseg *sp = gm.segs; sp != nullptr; sp = sp->next)
    if (a >= sp->base && a < sp->base + sp->size) return sp;
  return nullptr;
}

// ---- small bins: rings, the bin points at the oldest chunk.

void insert_small(chunk *p, size_t s) {
  unsigned i = (unsigned)(s >> 3);
  if ((gm.smallmap & (1u << i)) == 0) {
    gm.smallmap |= 1u << i;
    gm.smallbins[i] = p;
    p->fd = p->bk = p;
    return;
  }
  chunk *h = gm.smallbins[i];
  HEAP_CHECK(ok_address(h) && ok_address(h->bk));
  p->fd = h;
  p->bk = h->bk;
  h->bk->fd = p;
  h->bk = p;
}

void unlink_small(chunk *p, size_t s) {
  unsigned i = (unsigned)(s >> 3);
  HEAP_CHECK(chunksize(p) == s && (gm.smallmap & (1u << i)) != 0);
  if (p->fd == p) {
    HEAP_CHECK(gm.smallbins[i] == p);
    gm.smallbins[i] = nullptr;
    gm.smallmap &= ~(1u << i);
    return;
  }
  chunk *f = p->fd;
  chunk *b = p->bk;
  HEAP_CHECK(ok_address(f) && ok_address(b) && f->bk == p && b->fd == p);
  f->bk = b;
  b->fd = f;
  if (gm.smallbins[i] == p) gm.smallbins[i] = f;
}

// ---- tree bins.

unsigned tree_index(size_t s) {
  size_t x = s >> 8;
  if (x == 0) return 0;
  if (x > 0xFFFF) return kBins - 1;
  unsigned k = 63u - (unsigned)__builtin_clzll((unsigned long long)x);
  return (k << 1) + (unsigned)((s >> (k + 7)) & 1);
}

// Shift that brings the first size bit below the bin's own bits to the top.
unsigned tree_shift(unsigned i) { return i == kBins - 1 ? 0 : 63u - ((i >> 1) + 8 - 2); }

tchunk *leftmost_child(tchunk *t) { return t->child[0] ? t->child[0] : t->child[1]; }

void insert_large(tchunk *x, size_t s) {
  unsigned i = tree_index(s);
  x->index = i;
  x->child[0] = x->child[1] = nullptr;
  if ((gm.treemap & (1u << i)) == 0) {
    gm.treemap |= 1u << i;
    gm.treebins[i] = x;
    x->parent = nullptr;
    x->is_node = 1;
    x->fd = x->bk = x;
    return;
  }
  tchunk *t = gm.treebins[i];
  size_t k = s << tree_shift(i);
  for (;;) {
    HEAP_CHECK(ok_address(t) && t->index == i);
    if (chunksize(t) != s) {
      tchunk **c = &t->child[(k >> 63) & 1];
      k <<= 1;
      if (*c != nullptr) {
        t = *c;
        continue;
      }
      *c = x;
      x->parent = t;
      x->is_node = 1;
      x->fd = x->bk = x;
      return;
    }
    tchunk *f = t->fd;
    HEAP_CHECK(ok_address(f) && f->bk == t);
    t->fd = f->bk = x;
    x->fd = f;
    x->bk = t;
    x->parent = nullptr;
    x->is_node = 0;
    return;
  }
}

void unlink_large(tchunk *x) {
  tchunk *r;
  if (x->bk != x) {
    tchunk *f = x->fd;
    r = x->bk;
    HEAP_CHECK(ok_address(f) && ok_address(r) && f->bk == x && r->fd == x);
    f->bk = r;
    r->fd = f;
  } else {
    tchunk **rp = &x->child[1];
    r = *rp;
    if (r == nullptr) {
      rp = &x->child[0];
      r = *rp;
    }
    if (r != nullptr) {
      for (;;) {
        tchunk **cp = &r->child[1];
        if (*cp == nullptr) cp = &r->child[0];
        if (*cp == nullptr) break;
        rp = cp;
        r = *cp;
      }
      HEAP_CHECK(ok_address(rp));
      *rp = nullptr;
    }
  }
  if (!x->is_node) return;
  tchunk *xp = x->parent;
  if (xp == nullptr) {
    HEAP_CHECK(gm.treebins[x->index] == x);
    gm.treebins[x->index] = r;
    if (r == nullptr) gm.treemap &= ~(1u << x->index);
  } else {
    HEAP_CHECK(ok_address(xp));
    if (xp->child[0] == x)
      xp->child[0] = r;
    else if (xp->child[1] == x)
      xp->child[1] = r;
    else
      HEAP_CHECK(false);
  }
  if (r != nullptr) {
    r->parent = xp;
    r->is_node = 1;
    r->index = x->index;
    r->child[0] = x->child[0];
    r->child[1] = x->child[1];
    if (r->child[0]) r->child[0]->parent = r;
    if (r->child[1]) r->child[1]->parent = r;
  }
}

void insert_chunk(chunk *p, size_t s) {
  if (is_small(s))
    insert_small(p, s);
  else
    insert_large(reinterpret_cast<tchunk *>(p), s);
}

void unlink_chunk(chunk *p, size_t s) {
  if (is_small(s))
    unlink_small(p, s);
  else
    unlink_large(reinterpret_cast<tchunk *>(p));
}

// The remainder of a split for a small request becomes the designated victim.
void replace_dv(chunk *p, size_t s) {
  if (gm.dvsize != 0) insert_chunk(gm.dv, gm.dvsize);
  gm.dv = p;
  gm.dvsize = s;
}

// Hands out `p` (free, unlinked, size `psize`) for a chunk of nb bytes.
void *carve(chunk *p, size_t psize, size_t nb, bool remainder_to_dv) {
  size_t rsize = psize - nb;
  if (rsize < kMinChunk) {
    set_inuse_and_pinuse(p, psize);
  } else {
    set_size_and_pinuse_of_inuse_chunk(p, nb);
    chunk *r = at(p, nb);
    set_size_and_pinuse_of_free_chunk(r, rsize);
    if (remainder_to_dv)
      replace_dv(r, rsize);
    else
      insert_chunk(r, rsize);
  }
  return chunk2mem(p);
}

// Smallest chunk of the smallest non-empty tree bin, for a small request.
void *tmalloc_small(size_t nb) {
  unsigned i = (unsigned)__builtin_ctz(gm.treemap);
  tchunk *v = gm.treebins[i];
  tchunk *t = v;
  size_t rsize = chunksize(v) - nb;
  while ((t = leftmost_child(t)) != nullptr) {
    size_t trem = chunksize(t) - nb;
    if (trem < rsize) {
      rsize = trem;
      v = t;
    }
  }
  HEAP_CHECK(ok_address(v));
  unlink_large(v);
  return carve(reinterpret_cast<chunk *>(v), rsize + nb, nb, true);
}

// Best fit among the tree bins, unless the designated victim fits tighter.
void *tmalloc_large(size_t nb) {
  tchunk *v = nullptr;
  size_t rsize = (size_t)0 - nb;
  unsigned idx = tree_index(nb);
  tchunk *t = gm.treebins[idx];
  if (t != nullptr) {
    size_t sizebits = nb << tree_shift(idx);
    tchunk *rst = nullptr;
    for (;;) {
      size_t trem = chunksize(t) - nb;
      if (trem < rsize) {
        v = t;
        rsize = trem;
        if (rsize == 0) break;
      }
      tchunk *rt = t->child[1];
      t = t->child[(sizebits >> 63) & 1];
      if (rt != nullptr && rt != t) rst = rt;
      if (t == nullptr) {
        t = rst;
        break;
      }
      sizebits <<= 1;
    }
  }
  if (t == nullptr && v == nullptr) {
    uint32_t above = idx + 1 < kBins ? gm.treemap & ~((2u << idx) - 1) : 0;
    if (above != 0) t = gm.treebins[__builtin_ctz(above)];
  }
  while (t != nullptr) {
    size_t trem = chunksize(t) - nb;
    if (trem < rsize) {
      rsize = trem;
      v = t;
    }
    t = leftmost_child(t);
  }
  if (v == nullptr || rsize >= gm.dvsize - nb) return nullptr;
  HEAP_CHECK(ok_address(v));
  unlink_large(v);
  return carve(reinterpret_cast<chunk *>(v), rsize + nb, nb, false);
}

void init_top(chunk *p, size_t psize) {
  gm.top = p;
  gm.topsize = psize;
  p->head = psize | PINUSE;
}

// Serves `nb` bytes (less than the top's size) from the front of the top.
void *split_top(size_t nb) {
  chunk *p = gm.top;
  size_t rsize = gm.topsize - nb;
  init_top(at(p, nb), rsize);
  set_size_and_pinuse_of_inuse_chunk(p, nb);
  return chunk2mem(p);
}

// New memory when the top chunk is too small.
void *sys_alloc(size_t nb) {
  size_t asize = (nb + kTopFoot + 1 + kGranularity - 1) & ~(kGranularity - 1);
  if (asize <= nb) return nullptr;
  void *got = ivlx_more_core((intptr_t)asize);
  if (got == reinterpret_cast<void *>(~(uintptr_t)0)) return nullptr;
  auto *br = static_cast<uint8_t *>(got);

  if (gm.top == nullptr) {
    gm.magic = ((size_t)vortel_get_lbolt() ^ (size_t)0x55555555u) | 8;
    gm.magic &= ~(size_t)7;
    gm.least_addr = br;
    gm.segs = write_footer(br, asize, nullptr, true);
    init_top(reinterpret_cast<chunk *>(br), asize - kTopFoot);
  } else if (br == gm.segs->base + gm.segs->size) {
    // The newest segment grew in place: the old footer becomes top space.
    uint8_t *base = gm.segs->base;
    size_t size = gm.segs->size + asize;
    mseg *next = gm.segs->next;
    gm.segs = write_footer(base, size, next, true);
    init_top(gm.top, gm.topsize + asize);
  } else {
    // A new, non-adjacent segment: the old top becomes an ordinary chunk.
    chunk *old_top = gm.top;
    size_t old_size = gm.topsize;
    chunk *fc = footer_chunk(gm.segs->base + gm.segs->size);
    if (old_size >= kMinChunk) {
      old_top->head = old_size | PINUSE;
      fc->prev_foot = old_size;
      fc->head &= ~PINUSE;
      insert_chunk(old_top, old_size);
    } else if (old_size != 0) {
      old_top->head = old_size | INUSE_BITS;  // too small to keep track of
    }
    if (br < gm.least_addr) gm.least_addr = br;
    gm.segs = write_footer(br, asize, gm.segs, true);
    init_top(reinterpret_cast<chunk *>(br), asize - kTopFoot);
  }
  gm.footprint += asize;
  if (gm.footprint > gm.max_footprint) gm.max_footprint = gm.footprint;

  if (nb < gm.topsize) return split_top(nb);
  return nullptr;
}

void *heap_malloc(size_t bytes) {
  size_t nb;
  if (bytes <= kMaxSmallRequest) {
    nb = pad_request(bytes);
    unsigned idx = (unsigned)(nb >> 3);
    uint32_t smallbits = gm.smallmap >> idx;
    if ((smallbits & 3) != 0) {
      idx += ~smallbits & 1;  // the exact size, else the next one
      chunk *p = gm.smallbins[idx];
      size_t s = (size_t)idx << 3;
      HEAP_CHECK(ok_address(p));
      unlink_small(p, s);
      set_inuse_and_pinuse(p, s);
      return chunk2mem(p);
    }
    if (nb > gm.dvsize) {
      if (smallbits != 0) {
        uint32_t larger = gm.smallmap & ~((2u << idx) - 1);
        unsigned i = (unsigned)__builtin_ctz(larger);
        chunk *p = gm.smallbins[i];
        size_t s = (size_t)i << 3;
        HEAP_CHECK(ok_address(p));
        unlink_small(p, s);
        return carve(p, s, nb, true);
      }
      if (gm.treemap != 0) return tmalloc_small(nb);
    }
  } else {
    if (bytes >= kSegmentBytes) return nullptr;
    nb = pad_request(bytes);
    if (gm.treemap != 0) {
      void *m = tmalloc_large(nb);
      if (m != nullptr) return m;
    }
  }

  if (nb <= gm.dvsize) {
    chunk *p = gm.dv;
    size_t rsize = gm.dvsize - nb;
    if (rsize >= kMinChunk) {
      chunk *r = at(p, nb);
      gm.dv = r;
      gm.dvsize = rsize;
      set_size_and_pinuse_of_free_chunk(r, rsize);
      set_size_and_pinuse_of_inuse_chunk(p, nb);
    } else {
      size_t dvs = gm.dvsize;
      gm.dv = nullptr;
      gm.dvsize = 0;
      set_inuse_and_pinuse(p, dvs);
    }
    return chunk2mem(p);
  }
  if (nb < gm.topsize) return split_top(nb);
  return sys_alloc(nb);
}

guard_record *record_of(chunk *p) { return static_cast<guard_record *>(chunk2mem(p)); }
uint8_t *bytes_of(chunk *p) { return static_cast<uint8_t *>(chunk2mem(p)) + sizeof(guard_record); }

// The chunk of a block handed out: a guarded block's bytes follow its record.
chunk *chunk_of_block(void *mem) {
  const size_t before = static_cast<const size_t *>(mem)[-1];
  return (before & GUARDED) != 0 ? mem2chunk(static_cast<uint8_t *>(mem) - sizeof(guard_record)) : mem2chunk(mem);
}

void *arm_guard(void *mem, size_t size, const char *caller) {
  chunk *p = mem2chunk(mem);
  p->head |= GUARDED;
  guard_record *r = record_of(p);
  r->size = size;
  r->caller = caller;
  r->head = p->head;
  uint8_t *bytes = bytes_of(p);
  memset(bytes + size, kGuardByte, (size_t)(reinterpret_cast<uint8_t *>(p) + chunksize(p) - (bytes + size)));
  return bytes;
}

// A guarded block handed out: only its bytes shown to the sanitizer (the
// guard's fill is a checked memset), its chunk's header, record and guard
// hidden.
void *hand_out(void *mem, size_t size, const char *caller) {
  chunk *c = mem2chunk(mem);
  uint8_t *start = reinterpret_cast<uint8_t *>(c), *end = start + chunksize(c);
  VM_SHOW(mem, (size_t)(end - static_cast<uint8_t *>(mem)));
  uint8_t *bytes = static_cast<uint8_t *>(arm_guard(mem, size, caller));
  VM_HIDE(start, (size_t)(bytes - start));
  VM_HIDE(bytes + size, (size_t)(end - (bytes + size)));
  return bytes;
}

// Whether a guarded chunk of size psize still holds its record and guard;
// reports it when not.
bool guard_holds(chunk *p, size_t psize) {
  const guard_record *r = record_of(p);
  const uint8_t *bytes = bytes_of(p);
  const uint8_t *end = reinterpret_cast<const uint8_t *>(p) + psize;
  // (Bit 0 of the size word follows the chunk before.)
  if (((r->head ^ p->head) & ~PINUSE) != 0 || r->size > (size_t)(end - bytes) - 8) {
    kvlx_print("<3>vlxerr vmalloc: block at %p has lost its record\n", static_cast<const void *>(bytes));
    return false;
  }
  const uint8_t *q = bytes + r->size;
  while (q < end && *q == kGuardByte) ++q;
  if (q == end) return true;
  kvlx_print("<3>vlxerr vmalloc: block of %lu bytes from %s() written past its end\n", (unsigned long)r->size,
             r->caller);
  return false;
}

// Walks every segment's chunks as far as their size words hold and reports
// each guarded block in use whose guard is broken.
void report_broken_guards() {
  for (mseg *sp = gm.segs; sp != nullptr; sp = sp->next) {
    uint8_t *const end = sp->base + sp->size - kTopFoot;
    uint8_t *c = sp->base;
    while (c < end) {
      chunk *ch = reinterpret_cast<chunk *>(c);
      const size_t s = chunksize(ch);
      if (s < kMinChunk || s > (size_t)(end - c)) break;
      if ((ch->head & (CINUSE | GUARDED)) == (CINUSE | GUARDED)) (void)guard_holds(ch, s);
      c += s;
    }
  }
}

void heap_free(void *mem) {
  HEAP_CHECK(gm.magic != 0);
  chunk *p = chunk_of_block(mem);
  HEAP_CHECK(ok_address(p) && ((uintptr_t)mem & 7) == 0 && cinuse(p));
  mseg *sp = segment_holding(p);
  HEAP_CHECK(sp != nullptr && sp->magic == gm.magic);
  uint8_t *limit = sp->base + sp->size - kTopFoot;
  size_t psize = chunksize(p);
  // Compared as sizes: a size word overwritten with a huge value must reach
  // the check, not overflow the address.
  HEAP_CHECK(psize >= kMinChunk && reinterpret_cast<uint8_t *>(p) < limit &&
             psize <= (size_t)(limit - reinterpret_cast<uint8_t *>(p)));
  // A block written past its end is found at its free at the latest.
  if ((p->head & GUARDED) != 0 && !guard_holds(p, psize)) heap_stop(__LINE__, __func__);
  chunk *next = at(p, psize);
  HEAP_CHECK(pinuse(next));

  if (!pinuse(p)) {
    size_t prevsize = p->prev_foot;
    chunk *prev = reinterpret_cast<chunk *>(reinterpret_cast<uint8_t *>(p) - prevsize);
    HEAP_CHECK((prevsize & 7) == 0 && reinterpret_cast<uint8_t *>(prev) >= sp->base && !cinuse(prev) &&
               chunksize(prev) == prevsize);
    psize += prevsize;
    p = prev;
    if (p != gm.dv) {
      unlink_chunk(p, prevsize);
    } else if ((next->head & INUSE_BITS) == INUSE_BITS) {
      gm.dvsize = psize;
      set_free_with_pinuse(p, psize, next);
      return;
    }
  }

  if (!cinuse(next)) {
    if (next == gm.top) {
      size_t tsize = gm.topsize + psize;
      init_top(p, tsize);
      if (p == gm.dv) {
        gm.dv = nullptr;
        gm.dvsize = 0;
      }
      return;
    }
    if (next == gm.dv) {
      gm.dvsize += psize;
      gm.dv = p;
      set_size_and_pinuse_of_free_chunk(p, gm.dvsize);
      return;
    }
    size_t nsize = chunksize(next);
    psize += nsize;
    unlink_chunk(next, nsize);
    set_size_and_pinuse_of_free_chunk(p, psize);
    if (p == gm.dv) {
      gm.dvsize = psize;
      return;
    }
  } else {
    set_free_with_pinuse(p, psize, next);
  }
  insert_chunk(p, psize);
}

// A block given back, and its chunk hidden again whole.
void hide_freed(void *mem) {
  chunk *c = chunk_of_block(mem);
  const bool guarded = (c->head & GUARDED) != 0;
  uint8_t *start = reinterpret_cast<uint8_t *>(c), *end = start + chunksize(c);
  heap_free(mem);
  if (guarded) VM_HIDE(start, (size_t)(end - start));
}

}  // namespace

#if defined(VLX_HEAP_GUARDS) && defined(__clang__)
#pragma clang attribute pop
#endif

// ---------------------------------------------------------------------------
// Entry points.

int ivlx_init_vmalloc(void) {
  if (vm_pool != VMK_MEMPOOL_INVALID) return 0;
  vortel_mutex_init(&vmem_mtx, "vmem_mtx");
  vmem_mtx_ready = true;
  vortel_mutex_lock(&vmem_mtx);
  kvlx_vm_segment *seg = ivlx_new_heap();
  vortel_mutex_unlock(&vmem_mtx);
  if (seg == nullptr) {
    kvlx_print("<3>vlxerr Unable to create VM pool.\n");
    ivlx_cleanup_vmalloc();
    return -1;
  }
  return 0;
}

void ivlx_cleanup_vmalloc(void) {
  if (!vmem_mtx_ready) return;
  vortel_mutex_lock(&vmem_mtx);
  while (vm_segments != nullptr) {
    kvlx_vm_segment *seg = vm_segments;
    vm_segments = seg->next;
    free_segment_pages(seg);
#if defined(VLX_HEAP_GUARDS) && defined(__clang__)
    vmk_sim_mem_show(seg->base, seg->size);
#endif
    vmk_Unmap(seg->base);
    vmk_VirtFree(seg);
  }
  vm_segment_count = 0;
  if (vm_pool != VMK_MEMPOOL_INVALID) {
    vmk_MemPoolDestroy(vm_pool);
    vm_pool = VMK_MEMPOOL_INVALID;
  }
  vm_pool_pages = 0;
  memset(&gm, 0, sizeof(gm));
  vortel_mutex_unlock(&vmem_mtx);
  vortel_mutex_destroy(&vmem_mtx);
  vmem_mtx_ready = false;
}

void *kvlx_vmalloc_at(size_t size, const char *caller) {
  if (!vmem_mtx_ready) return nullptr;
  if (vmk_sim_mem_refuses(VMK_SIM_MEM_FAULT_VMALLOC, caller, size)) return nullptr;
  vortel_mutex_lock(&vmem_mtx);
  void *p = nullptr;
  if (!check_writes) {
    p = heap_malloc(size);
    if (p != nullptr) VM_SHOW(p, size);
  } else if (size < kSegmentBytes) {
    p = heap_malloc(size + kGuardBytes);
    if (p != nullptr) p = hand_out(p, size, caller);
  }
  vortel_mutex_unlock(&vmem_mtx);
  return p;
}

int ivlx_vmalloc_check_writes(int on) {
  const int was = check_writes;
  check_writes = on ? 1 : 0;
  return was;
}

void kvlx_vfree(void *ptr, size_t size) {
  (void)size;
  if (ptr == nullptr) return;
  if (!vmem_mtx_ready) heap_free(ptr);  // no heap: reported as a bad free
  vortel_mutex_lock(&vmem_mtx);
  hide_freed(ptr);
  vortel_mutex_unlock(&vmem_mtx);
}

// The figures change under the allocator's mutex as the heap grows.
uint64_t ivlx_vmalloc_footprint(uint64_t *peak) {
  if (vmem_mtx_ready) vortel_mutex_lock(&vmem_mtx);
  const uint64_t now = gm.footprint;
  if (peak != nullptr) *peak = gm.max_footprint;
  if (vmem_mtx_ready) vortel_mutex_unlock(&vmem_mtx);
  return now;
}

unsigned ivlx_vmalloc_segments(void) { return vm_segment_count; }
