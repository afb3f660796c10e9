// Object caches: fixed-size objects carved from whole pages of the page pool.
//
// The cache keeps three lists of descriptors: page descriptors of every page
// it owns (object pages and the pages that hold descriptors), the "free" list
// of object descriptors that point at objects ready to hand out, and the
// avail list of object descriptors that point nowhere. Objects go back to
// the cache, never to the page pool, until the cache is destroyed.
#include <string.h>

#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "vmk/mem.h"

namespace {

struct kvlx_link {
  kvlx_link *next;
  kvlx_link *prev;
};

void list_init(kvlx_link *h) { h->next = h->prev = h; }
bool list_empty(const kvlx_link *h) { return h->next == h; }
void list_add(kvlx_link *h, kvlx_link *e) {
  e->next = h->next;
  e->prev = h;
  h->next->prev = e;
  h->next = e;
}
void list_del(kvlx_link *e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = e;
}
kvlx_link *list_pop(kvlx_link *h) {
  if (list_empty(h)) return nullptr;
  kvlx_link *e = h->next;
  list_del(e);
  return e;
}

struct page_desc {
  kvlx_link link;  // first member: a link is its descriptor
  uint64_t word;   // page number, with kHoldsPageDescs when the page holds page descriptors
};
static_assert(sizeof(page_desc) == 24, "page descriptor size");
constexpr uint64_t kHoldsPageDescs = 1ull << 63;

struct obj_desc {
  kvlx_link link;  // first member
  void *obj;
};
static_assert(sizeof(obj_desc) == 24, "object descriptor size");

constexpr unsigned kPageDescsPerPage = 169;
constexpr unsigned kObjDescsPerPage = 170;
static_assert(kPageDescsPerPage * sizeof(page_desc) <= KVLX_PAGE_SIZE, "page descriptors fit");
static_assert(kObjDescsPerPage * sizeof(obj_desc) <= KVLX_PAGE_SIZE, "object descriptors fit");

}  // namespace

struct kvlx_cache_ctl {
  uint32_t size;
  uint32_t align;
  kvlx_link pages;       // page_desc of every owned page
  kvlx_link free_pdesc;  // unused page descriptors
  kvlx_link avail;       // obj_desc pointing nowhere
  kvlx_link free;        // obj_desc pointing at a ready object
  vortel_spinlock lock;
  uint32_t npages;
};

namespace {

// Makes sure a free page descriptor is at hand, taking a page of page
// descriptors (mode 4) when none is left. Cache lock held.
//
// The descriptor is secured before the page it will record is taken: the
// page pool decides on growth page by page, with a margin that depends on
// the mode, so the order of the two takes is part of how the pool grows. A
// descriptor secured for a page that then cannot be had stays free for the
// next one.
bool reserve_page_desc(kvlx_cache_ctl *c) {
  if (!list_empty(&c->free_pdesc)) return true;
  kvlx_page_t dp = kvlx_alloc_0_page(KVLX_ALLOC_NOWAIT);
  if (dp == 0) return false;
  auto *d = static_cast<page_desc *>(kvlx_page_address(dp));
  // The first descriptor of the page records the page itself.
  d[0].word = dp | kHoldsPageDescs;
  list_add(&c->pages, &d[0].link);
  ++c->npages;
  for (unsigned i = 1; i < kPageDescsPerPage; ++i) list_add(&c->free_pdesc, &d[i].link);
  return true;
}

// Records an owned page in the descriptor reserve_page_desc() secured. Cache
// lock held.
void track_page(kvlx_cache_ctl *c, kvlx_page_t page) {
  auto *d = reinterpret_cast<page_desc *>(list_pop(&c->free_pdesc));
  d->word = page;
  list_add(&c->pages, &d->link);
  ++c->npages;
}

// One more page of object descriptors (waiting allowed). Cache lock held.
bool grow_avail(kvlx_cache_ctl *c) {
  if (!reserve_page_desc(c)) return false;
  kvlx_page_t p = kvlx_alloc_0_page(KVLX_ALLOC_WAIT);
  if (p == 0) return false;
  track_page(c, p);
  auto *d = static_cast<obj_desc *>(kvlx_page_address(p));
  for (unsigned i = 0; i < kObjDescsPerPage; ++i) list_add(&c->avail, &d[i].link);
  return true;
}

obj_desc *pop_avail(kvlx_cache_ctl *c) {
  if (list_empty(&c->avail) && !grow_avail(c)) return nullptr;
  return reinterpret_cast<obj_desc *>(list_pop(&c->avail));
}

// Adds one page of objects to the free list. 0, or -12.
int expand_free_list(kvlx_cache_ctl *c, int mode) {
  vortel_spin_lock_irqsave(&c->lock);
  kvlx_page_t p = 0;
  if (reserve_page_desc(c)) p = kvlx_alloc_0_page(mode != 0 ? KVLX_ALLOC_WAIT : KVLX_ALLOC_NOWAIT);
  if (p == 0) {
    vortel_spin_unlock_irqrestore(&c->lock);
    return -12;
  }
  track_page(c, p);
  auto base = reinterpret_cast<uintptr_t>(kvlx_page_address(p));
  uintptr_t start = base;
  uintptr_t step = c->size;
  if (c->align > 1) {
    start = (base + c->align - 1) / c->align * c->align;
    step = (step + c->align - 1) / c->align * c->align;
  }
  uintptr_t count = step == 0 ? 0 : (base + KVLX_PAGE_SIZE - start) / step;
  for (uintptr_t i = 0; i < count; ++i) {
    obj_desc *d = pop_avail(c);
    if (d == nullptr) break;  // the rest of the page stays unused
    d->obj = reinterpret_cast<void *>(start + i * step);
    list_add(&c->free, &d->link);
  }
  vortel_spin_unlock_irqrestore(&c->lock);
  return 0;
}

}  // namespace

int __kvlx_create_cache(kvlx_cache *cache, const char *name, uint32_t size, uint32_t align) {
  auto *c = static_cast<kvlx_cache_ctl *>(kvlx_malloc(sizeof(kvlx_cache_ctl)));
  if (c == nullptr) return -12;
  memset(c, 0, sizeof(*c));
  c->size = size;
  c->align = align;
  list_init(&c->pages);
  list_init(&c->free_pdesc);
  list_init(&c->avail);
  list_init(&c->free);
  vortel_init_spin(&c->lock, "kc~lck");
  cache->ctl = c;
  size_t n = 0;
  if (name != nullptr)
    for (; n < sizeof(cache->name) - 1 && name[n] != '\0'; ++n) cache->name[n] = name[n];
  cache->name[n] = '\0';
  return 0;
}

void *kvlx_cache_alloc_at(kvlx_cache *cache, int mode, const char *site) {
  if (cache == nullptr || cache->ctl == nullptr) {
    kvlx_print("<6>vlxinf kvlx_cache_alloc() called with uninitialized cache.\n");
    return nullptr;
  }
  kvlx_cache_ctl *c = cache->ctl;
  if (vmk_sim_mem_refuses(VMK_SIM_MEM_FAULT_HEAP_ALLOC, site, c->size)) return nullptr;
  vortel_spin_lock_irqsave(&c->lock);
  kvlx_link *e = list_pop(&c->free);
  if (e == nullptr) {
    vortel_spin_unlock_irqrestore(&c->lock);
    if (expand_free_list(c, mode) != 0) {
      kvlx_print("<3>vlxerr pop_free_list() error from expand_free_list()!\n");
      kvlx_print("<6>vlxinf kvlx_cache_alloc() pop_free_list() returned NULL.\n");
      return nullptr;
    }
    vortel_spin_lock_irqsave(&c->lock);
    e = list_pop(&c->free);
    if (e == nullptr) {
      vortel_spin_unlock_irqrestore(&c->lock);
      kvlx_print("<3>vlxerr NULL list head after successful free list expansion?!\n");
      kvlx_print("<6>vlxinf kvlx_cache_alloc() pop_free_list() returned NULL.\n");
      return nullptr;
    }
  }
  auto *d = reinterpret_cast<obj_desc *>(e);
  void *obj = d->obj;
  d->obj = nullptr;
  list_add(&c->avail, &d->link);
  vortel_spin_unlock_irqrestore(&c->lock);
  if (obj == nullptr) kvlx_print("<3>vlxerr kvlx_cache_alloc() ?! pe->pd == NULL!\n");
  return obj;
}

void kvlx_cache_free(kvlx_cache *cache, void *obj) {
  if (cache == nullptr || cache->ctl == nullptr || obj == nullptr) return;
  kvlx_cache_ctl *c = cache->ctl;
  vortel_spin_lock_irqsave(&c->lock);
  obj_desc *d = pop_avail(c);
  if (d != nullptr) {
    d->obj = obj;
    list_add(&c->free, &d->link);
  }
  vortel_spin_unlock_irqrestore(&c->lock);
}

void kvlx_cache_destroy(kvlx_cache *cache) {
  if (cache == nullptr) return;
  kvlx_print("destroying cache %s...\n", cache->name);
  kvlx_cache_ctl *c = cache->ctl;
  if (c == nullptr) return;
  // Pages of objects and object descriptors first; their page descriptors
  // live in descriptor pages that are still there.
  for (kvlx_link *e = c->pages.next; e != &c->pages;) {
    kvlx_link *next = e->next;
    auto *d = reinterpret_cast<page_desc *>(e);
    if ((d->word & kHoldsPageDescs) == 0) {
      list_del(e);
      kvlx_free_page(d->word);
    }
    e = next;
  }
  // Then the descriptor pages; each one's descriptor lives in the page itself.
  for (kvlx_link *e = c->pages.next; e != &c->pages;) {
    kvlx_link *next = e->next;
    kvlx_free_page(reinterpret_cast<page_desc *>(e)->word & ~kHoldsPageDescs);
    e = next;
  }
  vortel_destroy_spin(&c->lock);
  kvlx_free(c, sizeof(*c));
  cache->ctl = nullptr;
  kvlx_print("cache destroyed\n");
}

uint32_t ivlx_cache_pages(const kvlx_cache *cache) {
  return cache != nullptr && cache->ctl != nullptr ? cache->ctl->npages : 0;
}
