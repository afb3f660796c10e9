// Page pool of a log's metadata blocks.
#include "ftl/vlx_fpa.h"

#include <errno.h>

#include "ftl/vlx_mblk.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"

namespace {

int page_mode(int alloc_flag) { return alloc_flag != 0 ? KVLX_ALLOC_WAIT2 : KVLX_ALLOC_NOWAIT; }

bool prealloc_mode(const vlx_fpa *pool) { return pool->log != nullptr && pool->log->prealloc != 0; }

void stat_add(vlx_fpa *pool, uint64_t bytes) {
  if (pool->memstat != nullptr) vlx_memstat_add(pool->memstat, bytes);
}
void stat_sub(vlx_fpa *pool, uint64_t bytes) {
  if (pool->memstat != nullptr) vlx_memstat_sub(pool->memstat, bytes);
}

bool block_node(const vlx_fpa *pool, const vlx_fpa_node *n) {
  return pool->nodes != nullptr && n >= pool->nodes && n < pool->nodes + VLX_FPA_SPARE_PAGES;
}

// A node that held a page goes back to the block's idle nodes (true), or is
// the caller's to free (false). Pool lock held.
bool release_node_locked(vlx_fpa *pool, vlx_fpa_node *n) {
  if (!block_node(pool, n)) return false;
  n->next = pool->idle;
  pool->idle = n;
  return true;
}

// Pops a pooled page, or 0 when the pool is empty. The node goes back here.
kvlx_page_t pop_page(vlx_fpa *pool) {
  vortel_spin_lock_irqsave(&pool->lock);
  vlx_fpa_node *n = pool->free;
  kvlx_page_t page = 0;
  bool kept = false;
  if (n != nullptr) {
    pool->free = n->next;
    pool->nfree--;
    page = n->page;
    kept = release_node_locked(pool, n);
  }
  vortel_spin_unlock_irqrestore(&pool->lock);
  if (n == nullptr) return 0;
  if (!kept) kvlx_free(n, sizeof(*n));
  kvlx_memset(kvlx_page_address(page), 0, KVLX_PAGE_SIZE);
  return page;
}

// The block of the spare pages' nodes, all idle, when the pool has none.
void take_node_block(vlx_fpa *pool) {
  vortel_spin_lock_irqsave(&pool->lock);
  const bool have = pool->nodes != nullptr;
  vortel_spin_unlock_irqrestore(&pool->lock);
  if (have) return;
  auto *block = static_cast<vlx_fpa_node *>(kvlx_malloc((size_t)VLX_FPA_SPARE_PAGES * sizeof(vlx_fpa_node)));
  if (block == nullptr) return;
  vortel_spin_lock_irqsave(&pool->lock);
  if (pool->nodes == nullptr) {
    pool->nodes = block;
    for (uint32_t i = 0; i < VLX_FPA_SPARE_PAGES; i++) {
      block[i].page = 0;
      block[i].next = pool->idle;
      pool->idle = &block[i];
    }
    block = nullptr;
  }
  vortel_spin_unlock_irqrestore(&pool->lock);
  if (block != nullptr) kvlx_free(block, (size_t)VLX_FPA_SPARE_PAGES * sizeof(vlx_fpa_node));
}

// Refills the pool with fresh pages while it holds fewer than the spare count.
// They are not cleared here: a pooled page is cleared when it is taken
// (pop_page), and most spare pages are never taken before the pool goes.
// The pages the pool lacks are taken in one pass, their nodes from the
// pool's block, and go into the pool under one hold of its lock; as many
// as the host gives before its first refusal are kept.
void top_up(vlx_fpa *pool) {
  vortel_spin_lock_irqsave(&pool->lock);
  const uint32_t want = pool->nfree < VLX_FPA_SPARE_PAGES ? VLX_FPA_SPARE_PAGES - pool->nfree : 0;
  vortel_spin_unlock_irqrestore(&pool->lock);
  if (want == 0) return;
  take_node_block(pool);
  // The idle nodes the pass may use, off the list while it runs.
  vortel_spin_lock_irqsave(&pool->lock);
  vlx_fpa_node *spare = pool->idle;
  pool->idle = nullptr;
  vortel_spin_unlock_irqrestore(&pool->lock);
  vlx_fpa_node *chain = nullptr;
  uint32_t got = 0;
  while (got < want) {
    vlx_fpa_node *n = spare;
    if (n != nullptr)
      spare = n->next;
    else
      n = static_cast<vlx_fpa_node *>(kvlx_malloc(sizeof(vlx_fpa_node)));
    if (n == nullptr) break;
    n->page = kvlx_alloc_page(KVLX_ALLOC_NOWAIT);
    if (n->page == 0) {
      if (block_node(pool, n)) {
        n->next = spare;
        spare = n;
      } else {
        kvlx_free(n, sizeof(*n));
      }
      break;
    }
    n->next = chain;
    chain = n;
    got++;
  }
  stat_add(pool, (uint64_t)got * KVLX_PAGE_SIZE);
  // Pages given back meanwhile may have filled the pool: what would take
  // it past the spare count goes back to the host.
  vlx_fpa_node *surplus = nullptr;
  vortel_spin_lock_irqsave(&pool->lock);
  while (chain != nullptr) {
    vlx_fpa_node *next = chain->next;
    if (pool->nfree < VLX_FPA_SPARE_PAGES) {
      chain->next = pool->free;
      pool->free = chain;
      pool->nfree++;
    } else {
      chain->next = surplus;
      surplus = chain;
    }
    chain = next;
  }
  while (spare != nullptr) {
    vlx_fpa_node *next = spare->next;
    spare->next = pool->idle;
    pool->idle = spare;
    spare = next;
  }
  vortel_spin_unlock_irqrestore(&pool->lock);
  while (surplus != nullptr) {
    vlx_fpa_node *next = surplus->next;
    kvlx_free_page(surplus->page);
    stat_sub(pool, KVLX_PAGE_SIZE);
    vortel_spin_lock_irqsave(&pool->lock);
    const bool kept = release_node_locked(pool, surplus);
    vortel_spin_unlock_irqrestore(&pool->lock);
    if (!kept) kvlx_free(surplus, sizeof(*surplus));
    surplus = next;
  }
}

}  // namespace

int vlx_fpa_init(vlx_fpa *pool, vlx_mblk_cache *log) {
  kvlx_memset(pool, 0, sizeof(*pool));
  vortel_init_spin(&pool->lock, "vlx_fpa");
  pool->log = log;
  pool->memstat = log != nullptr ? log->memstat : nullptr;
  pool->initialised = 1;
  return 0;
}

int vlx_fpa_get_page(kvlx_page_t *out, vlx_fpa *pool, int alloc_flag) {
  *out = 0;
  bool pre = prealloc_mode(pool);
  if (pre) {
    kvlx_page_t page = pop_page(pool);
    if (page != 0) {
      *out = page;
      return 0;
    }
    vortel_spin_lock_irqsave(&pool->lock);
    bool first = pool->footprint_exceeded == 0;
    pool->footprint_exceeded = 1;
    vortel_spin_unlock_irqrestore(&pool->lock);
    if (first)
      kvlx_print("<6>vlxinf %s: preallocated memory footprint exceeded\n", vlx_mblk_cache_name(pool->log));
  }
  kvlx_page_t page = kvlx_alloc_0_page(page_mode(alloc_flag));
  if (page != 0) stat_add(pool, KVLX_PAGE_SIZE);
  if (!pre) top_up(pool);
  if (page == 0) page = pop_page(pool);
  if (page == 0) return -ENOMEM;
  *out = page;
  return 0;
}

void vlx_fpa_put_page(vlx_fpa *pool, kvlx_page_t page) {
  if (page == 0) return;
  // An idle node of the pool's block holds the page when there is one.
  vortel_spin_lock_irqsave(&pool->lock);
  if (pool->idle != nullptr && (prealloc_mode(pool) || pool->nfree < VLX_FPA_SPARE_PAGES)) {
    vlx_fpa_node *idle = pool->idle;
    pool->idle = idle->next;
    idle->page = page;
    idle->next = pool->free;
    pool->free = idle;
    pool->nfree++;
    vortel_spin_unlock_irqrestore(&pool->lock);
    return;
  }
  vortel_spin_unlock_irqrestore(&pool->lock);
  auto *n = static_cast<vlx_fpa_node *>(kvlx_malloc(sizeof(vlx_fpa_node)));
  if (n != nullptr) {
    vortel_spin_lock_irqsave(&pool->lock);
    if (prealloc_mode(pool) || pool->nfree < VLX_FPA_SPARE_PAGES) {
      n->page = page;
      n->next = pool->free;
      pool->free = n;
      pool->nfree++;
      page = 0;
    }
    vortel_spin_unlock_irqrestore(&pool->lock);
    if (page == 0) return;
    kvlx_free(n, sizeof(*n));
  }
  // Not kept (or no node for it): back to the system.
  kvlx_free_page(page);
  stat_sub(pool, KVLX_PAGE_SIZE);
}

int vlx_fpa_add_pages(vlx_fpa *pool, uint32_t count, int alloc_flag) {
  vlx_fpa_node *chain = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    auto *n = static_cast<vlx_fpa_node *>(kvlx_malloc(sizeof(vlx_fpa_node)));
    // Cleared when taken from the pool, as every pooled page is.
    kvlx_page_t page = n != nullptr ? kvlx_alloc_page(page_mode(alloc_flag)) : 0;
    if (page == 0) {
      if (n != nullptr) kvlx_free(n, sizeof(*n));
      while (chain != nullptr) {
        vlx_fpa_node *next = chain->next;
        kvlx_free_page(chain->page);
        kvlx_free(chain, sizeof(*chain));
        chain = next;
      }
      return -ENOMEM;
    }
    n->page = page;
    n->next = chain;
    chain = n;
  }
  stat_add(pool, (uint64_t)count * KVLX_PAGE_SIZE);
  vortel_spin_lock_irqsave(&pool->lock);
  while (chain != nullptr) {
    vlx_fpa_node *next = chain->next;
    chain->next = pool->free;
    pool->free = chain;
    pool->nfree++;
    chain = next;
  }
  pool->total += count;
  vortel_spin_unlock_irqrestore(&pool->lock);
  return 0;
}

void vlx_fpa_destroy(vlx_fpa *pool) {
  if (pool->initialised == 0) return;
  vortel_spin_lock_irqsave(&pool->lock);
  vlx_fpa_node *n = pool->free;
  pool->free = nullptr;
  pool->nfree = 0;
  pool->total = 0;
  vortel_spin_unlock_irqrestore(&pool->lock);
  while (n != nullptr) {
    vlx_fpa_node *next = n->next;
    kvlx_free_page(n->page);
    stat_sub(pool, KVLX_PAGE_SIZE);
    if (!block_node(pool, n)) kvlx_free(n, sizeof(*n));
    n = next;
  }
  if (pool->nodes != nullptr) kvlx_free(pool->nodes, (size_t)VLX_FPA_SPARE_PAGES * sizeof(vlx_fpa_node));
  pool->nodes = nullptr;
  pool->idle = nullptr;
  vortel_destroy_spin(&pool->lock);
  pool->initialised = 0;
}

uint64_t vlx_fpa_bytes(const vlx_fpa *pool) { return pool->total * KVLX_PAGE_SIZE; }

uint32_t vlx_fpa_free_pages(vlx_fpa *pool) {
  vortel_spin_lock_irqsave(&pool->lock);
  uint32_t n = pool->nfree;
  vortel_spin_unlock_irqrestore(&pool->lock);
  return n;
}
