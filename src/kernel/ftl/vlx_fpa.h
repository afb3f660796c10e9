// The page pool of one log: the 4096-byte pages behind its metadata blocks.
// In preallocation mode the pool is filled in advance and every page given
// back stays in it; otherwise it keeps at most 512 spare pages.
#pragma once

#include <stdint.h>

#include "platform/kvlx_lock.h"
#include "platform/kvlx_mem.h"

struct vlx_mblk_cache;
struct vlx_memstat;

// Most spare pages a pool keeps outside preallocation mode.
#define VLX_FPA_SPARE_PAGES 512u

// A pooled page's list node lives apart from its page, so the page itself can
// be handed out whole.
struct vlx_fpa_node {
  struct vlx_fpa_node *next;
  kvlx_page_t page;
};

struct vlx_fpa {
  struct vlx_memstat *memstat;  // the channel's memory statistics (may be null)
  struct vortel_spinlock lock;  // "vlx_fpa"
  struct vlx_fpa_node *free;    // free pages
  uint32_t nfree;
  uint64_t total;               // pages added in advance
  int footprint_exceeded;       // "footprint exceeded" printed once
  struct vlx_mblk_cache *log;   // owner: name and preallocation mode
  int initialised;
  // The spare pages' nodes, taken in one block with the first spares
  // (VLX_FPA_SPARE_PAGES of them, or none when that block could not be
  // had), and those of them that hold no page now.
  struct vlx_fpa_node *nodes;
  struct vlx_fpa_node *idle;
};

int vlx_fpa_init(struct vlx_fpa *pool, struct vlx_mblk_cache *log);
// One zeroed page into *out. `alloc_flag` nonzero: the system page is taken
// with allocation mode 2, else 4. 0 or -ENOMEM.
int vlx_fpa_get_page(kvlx_page_t *out, struct vlx_fpa *pool, int alloc_flag);
void vlx_fpa_put_page(struct vlx_fpa *pool, kvlx_page_t page);
// Adds `count` fresh pages to the pool: all or none. 0 or -ENOMEM.
int vlx_fpa_add_pages(struct vlx_fpa *pool, uint32_t count, int alloc_flag);
void vlx_fpa_destroy(struct vlx_fpa *pool);
uint64_t vlx_fpa_bytes(const struct vlx_fpa *pool);
// Spare pages the pool holds now.
uint32_t vlx_fpa_free_pages(struct vlx_fpa *pool);
