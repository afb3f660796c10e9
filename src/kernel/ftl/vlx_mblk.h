// Metadata blocks: 4096-byte blocks named by a 64-bit number, held in memory
// by a per-log hash cache. Range-tree nodes, validity bitmaps and the
// per-erase-block records all live in them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ftl/vlx_fpa.h"
#include "platform/kvlx_lock.h"

struct vlx_memstat;

#define VLX_MBLK_SIZE 4096u
#define VLX_MBLK_HASH_BITS 18
#define VLX_MBLK_BUCKETS (1u << VLX_MBLK_HASH_BITS)

// vlx_mblk_get modes.
#define VLX_MBLK_LOOKUP 0
#define VLX_MBLK_LOOKUP_OR_CREATE 1
#define VLX_MBLK_CREATE 2

// Flag bits.
#define VLX_MBLK_DIRTY 0

// Poison left in the bucket links of a released block.
#define VLX_MBLK_POISON_NEXT ((uintptr_t)0xC001C0DEu)
#define VLX_MBLK_POISON_PREV ((uintptr_t)0xCAFEC0DEu)

struct vlx_mblk {
  uint64_t number;
  struct vlx_mblk *hnext;    // bucket chain
  struct vlx_mblk **hprev;   // the link that points at this block
  struct vlx_mblk *lnext;    // LRU list, oldest first
  struct vlx_mblk *lprev;
  kvlx_atomic_t refs;        // holders of the object
  kvlx_atomic_t users;       // holders of the data pointer
  void *data;                // one page of the log's pool
  volatile uint32_t flags;   // bit 0 dirty
  uint32_t reserved;
};
// The memory statistics count every block object with this size.
static_assert(sizeof(struct vlx_mblk) == 64, "vlx_mblk is 64 bytes");

// The block cache of one log. The owner fills the first group of fields and
// calls vlx_mblk_cache_init; the rest belongs to the cache.
struct vlx_mblk_cache {
  const char *name;                     // for messages (null: "vxc??")
  struct vlx_memstat *memstat;          // the channel's memory statistics (may be null)
  int prealloc;                         // preallocation mode
  uint64_t max_blocks;                  // max_md_blocks_per_device (0: no limit)
  uint32_t sector_size;                 // bytes per sector of the log (0: 512)
  void (*out_of_blocks)(void *arg);     // called whenever a get ends in -ENOMEM
  void *out_of_blocks_arg;

  struct vortel_spinlock lock;          // "mblk": buckets, LRU list, count
  struct vlx_mblk **buckets;            // VLX_MBLK_BUCKETS heads
  struct vlx_mblk *lru_first;
  struct vlx_mblk *lru_last;
  uint64_t count;                       // resident blocks (stored atomically under lock; read with vlx_mblk_resident)
  uint32_t sectors_per_block;           // ceil(4096 / sector size)
  int alloc_mode;                       // object and page allocation mode (1 after init)
  uint64_t preallocated;                // objects put on the recycle list for this log
  struct vlx_fpa fpa;
};

// The bucket of a block number: 32-bit FNV-1a of its eight bytes, least
// significant first, masked to the table.
uint32_t vlx_mblk_hash(uint64_t number);
uint32_t vlx_mblk_bucket(uint64_t number);

int vlx_mblk_cache_init(struct vlx_mblk_cache *cache);
void vlx_mblk_cache_destroy(struct vlx_mblk_cache *cache);
const char *vlx_mblk_cache_name(const struct vlx_mblk_cache *cache);

// 0, -ENOENT, -EEXIST or -ENOMEM. A non-null out receives the block with one
// reference taken (none for -EEXIST).
int vlx_mblk_get(struct vlx_mblk **out, struct vlx_mblk_cache *cache, uint64_t number, int mode);
void vlx_mblk_put(struct vlx_mblk_cache *cache, struct vlx_mblk *blk);
void vlx_mblk_ref(struct vlx_mblk *blk);
// The resident blocks, read without the cache's lock (the writers' headroom,
// the collector's runway, the usage figures).
static inline uint64_t vlx_mblk_resident(const struct vlx_mblk_cache *cache) { return KVLX_LOAD_RELAXED(&cache->count); }
int32_t vlx_mblk_refs(const struct vlx_mblk *blk);

void *vlx_mblk_data_get(struct vlx_mblk *blk);
void vlx_mblk_data_put(struct vlx_mblk_cache *cache, struct vlx_mblk *blk, void **data);
static inline void *vlx_mblk_data(const struct vlx_mblk *blk) { return blk->data; }
void vlx_mblk_mark_dirty(struct vlx_mblk *blk);
int vlx_mblk_is_dirty(const struct vlx_mblk *blk);
static inline uint64_t vlx_mblk_number(const struct vlx_mblk *blk) { return blk->number; }

int vlx_mblk_zero(struct vlx_mblk_cache *cache, uint64_t number);
// Creates the first free number of [first, end) from *cursor on, wrapping.
// -EEXIST after one full pass over a full range.
int vlx_mblk_alloc_number(struct vlx_mblk **out, struct vlx_mblk_cache *cache, uint64_t first, uint64_t end,
                          uint64_t *cursor);

int vlx_mblk_release(struct vlx_mblk_cache *cache, struct vlx_mblk *blk);
int vlx_mblk_release_number(struct vlx_mblk_cache *cache, uint64_t number);
// Teardown: frees every block, referenced or not.
void vlx_mblk_release_all(struct vlx_mblk_cache *cache);

// Calls op on every block in LRU order, each with a reference held for the
// call. A result of 1 stops with 0; any other nonzero result is returned.
typedef int (*vlx_mblk_op_fn)(struct vlx_mblk_cache *cache, struct vlx_mblk *blk, void *arg);
int vlx_mblk_for_each(struct vlx_mblk_cache *cache, vlx_mblk_op_fn op, void *arg);

// In preallocation mode makes room for the blocks first ..= last in advance;
// kind, base and extra do not change what it does. 0 or -ENOMEM.
int vlx_mblk_prealloc(struct vlx_mblk_cache *cache, int kind, uint64_t first, uint64_t last, uint64_t base,
                      uint64_t extra);

// The driver-wide object cache "mblk" and recycle list ("mem-cache-lock").
int vlx_mblk_objects_init(void);
void vlx_mblk_objects_cleanup(void);
uint64_t vlx_mblk_recycled(void);
// Pages the block objects' cache owns: it grows to the most objects ever
// taken at once and keeps them until cleanup.
uint32_t vlx_mblk_object_pages(void);
