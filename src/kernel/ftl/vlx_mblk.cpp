// The metadata-block cache of a log, and the driver-wide block objects.
#include "ftl/vlx_mblk.h"

#include <errno.h>

#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

// Block objects of every log come from one object cache; while a device runs
// with preallocated memory, freed objects wait on the recycle list instead.
kvlx_cache g_mblk_objects;
bool g_mblk_objects_ready;
vortel_spinlock g_recycle_lock;  // "mem-cache-lock"
vlx_mblk *g_recycle;             // linked through lnext
uint64_t g_recycle_count;

constexpr uint64_t kObjBytes = sizeof(vlx_mblk);

// A log is brought up and down for every attach, and each took and cleared
// a table of 2 MiB for its buckets. The table of a cache that goes down
// empty (every bucket null again) is kept here for the next cache to take
// as it is; it goes with the block objects. Guarded by the recycle lock.
constexpr size_t kBucketBytes = (size_t)VLX_MBLK_BUCKETS * sizeof(vlx_mblk *);
vlx_mblk **g_spare_buckets;

vlx_mblk **take_spare_buckets() {
  if (!g_mblk_objects_ready) return nullptr;
  vortel_spin_lock_irqsave(&g_recycle_lock);
  vlx_mblk **t = g_spare_buckets;
  g_spare_buckets = nullptr;
  vortel_spin_unlock_irqrestore(&g_recycle_lock);
  return t;
}

// Keeps an empty cache's table when none is kept; false: the caller frees it.
bool keep_spare_buckets(vlx_mblk **t) {
  if (!g_mblk_objects_ready) return false;
  vortel_spin_lock_irqsave(&g_recycle_lock);
  const bool kept = g_spare_buckets == nullptr;
  if (kept) g_spare_buckets = t;
  vortel_spin_unlock_irqrestore(&g_recycle_lock);
  return kept;
}

void stat_add(vlx_mblk_cache *c, uint64_t bytes) {
  if (c->memstat != nullptr) vlx_memstat_add(c->memstat, bytes);
}
void stat_sub(vlx_mblk_cache *c, uint64_t bytes) {
  if (c->memstat != nullptr) vlx_memstat_sub(c->memstat, bytes);
}

vlx_mblk *recycle_pop() {
  vortel_spin_lock_irqsave(&g_recycle_lock);
  vlx_mblk *b = g_recycle;
  if (b != nullptr) {
    g_recycle = b->lnext;
    g_recycle_count--;
  }
  vortel_spin_unlock_irqrestore(&g_recycle_lock);
  return b;
}

void recycle_push(vlx_mblk *b) {
  vortel_spin_lock_irqsave(&g_recycle_lock);
  b->lnext = g_recycle;
  g_recycle = b;
  g_recycle_count++;
  vortel_spin_unlock_irqrestore(&g_recycle_lock);
}

// A block object for a new block (counted), or null.
vlx_mblk *object_get(vlx_mblk_cache *c) {
  vlx_mblk *b = nullptr;
  if (c->prealloc != 0) b = recycle_pop();
  if (b == nullptr && g_mblk_objects_ready) b = static_cast<vlx_mblk *>(kvlx_cache_alloc(&g_mblk_objects, c->alloc_mode));
  if (b != nullptr) stat_add(c, kObjBytes);
  return b;
}

// Gives a counted object back.
void object_put(vlx_mblk_cache *c, vlx_mblk *b) {
  stat_sub(c, kObjBytes);
  if (c->prealloc != 0)
    recycle_push(b);
  else
    kvlx_cache_free(&g_mblk_objects, b);
}

vlx_mblk *bucket_find(vlx_mblk_cache *c, uint32_t bucket, uint64_t number) {
  for (vlx_mblk *b = c->buckets[bucket]; b != nullptr; b = b->hnext)
    if (b->number == number) return b;
  return nullptr;
}

// Unlinks a block from its bucket and the LRU list. Cache lock held.
void unlink_locked(vlx_mblk_cache *c, vlx_mblk *b) {
  *b->hprev = b->hnext;
  if (b->hnext != nullptr) b->hnext->hprev = b->hprev;
  b->hnext = reinterpret_cast<vlx_mblk *>(VLX_MBLK_POISON_NEXT);
  b->hprev = reinterpret_cast<vlx_mblk **>(VLX_MBLK_POISON_PREV);
  if (b->lprev != nullptr)
    b->lprev->lnext = b->lnext;
  else
    c->lru_first = b->lnext;
  if (b->lnext != nullptr)
    b->lnext->lprev = b->lprev;
  else
    c->lru_last = b->lprev;
  b->lnext = b->lprev = nullptr;
  KVLX_STORE_RELAXED(&c->count, c->count - 1);
}

// Page and object of an unlinked block go back.
void free_block(vlx_mblk_cache *c, vlx_mblk *b) {
  if (b->data != nullptr) vlx_fpa_put_page(&c->fpa, kvlx_page_from_virt(b->data));
  b->data = nullptr;
  object_put(c, b);
}

int out_of_memory(vlx_mblk_cache *c) {
  if (c->out_of_blocks != nullptr) c->out_of_blocks(c->out_of_blocks_arg);
  return -ENOMEM;
}

}  // namespace

uint32_t vlx_mblk_hash(uint64_t number) {
  uint32_t h = 0x811C9DC5u;
  for (int i = 0; i < 8; ++i) {
    h ^= (uint32_t)(number & 0xFF);
    h *= 16777619u;
    number >>= 8;
  }
  return h;
}

uint32_t vlx_mblk_bucket(uint64_t number) { return vlx_mblk_hash(number) & (VLX_MBLK_BUCKETS - 1); }

const char *vlx_mblk_cache_name(const vlx_mblk_cache *cache) {
  return cache != nullptr && cache->name != nullptr ? cache->name : "vxc??";
}

int vlx_mblk_cache_init(vlx_mblk_cache *c) {
  vortel_init_spin(&c->lock, "mblk");
  c->buckets = nullptr;
  c->lru_first = c->lru_last = nullptr;
  c->count = 0;
  c->preallocated = 0;
  uint32_t sector = c->sector_size != 0 ? c->sector_size : 512;
  c->sectors_per_block = (VLX_MBLK_SIZE + sector - 1) / sector;
  c->alloc_mode = 1;
  vlx_fpa_init(&c->fpa, c);
  c->buckets = take_spare_buckets();
  if (c->buckets != nullptr) return 0;
  c->buckets = static_cast<vlx_mblk **>(kvlx_vmalloc(kBucketBytes));
  if (c->buckets == nullptr) {
    vlx_fpa_destroy(&c->fpa);
    return -ENOMEM;
  }
  kvlx_memset(c->buckets, 0, kBucketBytes);
  return 0;
}

void vlx_mblk_cache_destroy(vlx_mblk_cache *c) {
  if (c->buckets == nullptr) return;
  vlx_mblk_release_all(c);
  // A block still held keeps its bucket: that table is not taken again.
  vortel_spin_lock_irqsave(&c->lock);
  const bool empty = c->count == 0;
  vortel_spin_unlock_irqrestore(&c->lock);
  if (!empty || !keep_spare_buckets(c->buckets)) kvlx_vfree(c->buckets, kBucketBytes);
  c->buckets = nullptr;
  vlx_fpa_destroy(&c->fpa);
  for (; c->preallocated > 0; c->preallocated--) {
    vlx_mblk *b = recycle_pop();
    if (b == nullptr) break;
    kvlx_cache_free(&g_mblk_objects, b);
    stat_sub(c, kObjBytes);
  }
  c->preallocated = 0;
  vortel_destroy_spin(&c->lock);
}

int vlx_mblk_get(vlx_mblk **out, vlx_mblk_cache *c, uint64_t number, int mode) {
  uint32_t bucket = vlx_mblk_bucket(number);
  if (out != nullptr) *out = nullptr;
  vortel_spin_lock_irqsave(&c->lock);
  vlx_mblk *b = bucket_find(c, bucket, number);
  if (b != nullptr) {
    if (mode == VLX_MBLK_CREATE) {
      vortel_spin_unlock_irqrestore(&c->lock);
      return -EEXIST;
    }
    if (out != nullptr) {
      kvlx_atomic_add(1, &b->refs);
      *out = b;
    }
    vortel_spin_unlock_irqrestore(&c->lock);
    return 0;
  }
  if (mode == VLX_MBLK_LOOKUP) {
    vortel_spin_unlock_irqrestore(&c->lock);
    return -ENOENT;
  }
  if (c->max_blocks != 0 && c->count >= c->max_blocks) {
    vortel_spin_unlock_irqrestore(&c->lock);
    return out_of_memory(c);
  }
  vortel_spin_unlock_irqrestore(&c->lock);

  // Object and page are had without the lock; the bucket is searched again.
  vlx_mblk *nb = object_get(c);
  if (nb == nullptr) {
    kvlx_print("<3>vlxerr %s: unable to allocate metadata block structure\n", vlx_mblk_cache_name(c));
    return out_of_memory(c);
  }
  kvlx_memset(nb, 0, sizeof(*nb));
  kvlx_page_t page = 0;
  int rc = vlx_fpa_get_page(&page, &c->fpa, c->alloc_mode);
  if (rc != 0) {
    kvlx_print("<3>vlxerr %s: unable to allocate metadata page (%d)\n", vlx_mblk_cache_name(c), rc);
    object_put(c, nb);
    return out_of_memory(c);
  }
  nb->data = kvlx_page_address(page);

  vortel_spin_lock_irqsave(&c->lock);
  b = bucket_find(c, bucket, number);
  if (b != nullptr) {
    // Another creator was first.
    if (mode != VLX_MBLK_CREATE && out != nullptr) {
      kvlx_atomic_add(1, &b->refs);
      *out = b;
    }
    vortel_spin_unlock_irqrestore(&c->lock);
    free_block(c, nb);
    return mode == VLX_MBLK_CREATE ? -EEXIST : 0;
  }
  // Racing creators of different numbers may each have passed the first check.
  if (c->max_blocks != 0 && c->count >= c->max_blocks) {
    vortel_spin_unlock_irqrestore(&c->lock);
    free_block(c, nb);
    return out_of_memory(c);
  }
  nb->number = number;
  nb->hnext = c->buckets[bucket];
  if (nb->hnext != nullptr) nb->hnext->hprev = &nb->hnext;
  nb->hprev = &c->buckets[bucket];
  c->buckets[bucket] = nb;
  nb->lprev = c->lru_last;
  nb->lnext = nullptr;
  if (c->lru_last != nullptr)
    c->lru_last->lnext = nb;
  else
    c->lru_first = nb;
  c->lru_last = nb;
  KVLX_STORE_RELAXED(&c->count, c->count + 1);
  if (out != nullptr) {
    kvlx_atomic_add(1, &nb->refs);
    *out = nb;
  }
  vortel_spin_unlock_irqrestore(&c->lock);
  return 0;
}

void vlx_mblk_put(vlx_mblk_cache *cache, vlx_mblk *blk) {
  (void)cache;
  if (blk != nullptr) kvlx_atomic_sub(1, &blk->refs);
}

void vlx_mblk_ref(vlx_mblk *blk) { kvlx_atomic_add(1, &blk->refs); }

int32_t vlx_mblk_refs(const vlx_mblk *blk) { return kvlx_atomic_read(&blk->refs); }

void *vlx_mblk_data_get(vlx_mblk *blk) {
  kvlx_atomic_add(1, &blk->users);
  return blk->data;
}

void vlx_mblk_data_put(vlx_mblk_cache *cache, vlx_mblk *blk, void **data) {
  (void)cache;
  if (data != nullptr) *data = nullptr;
  kvlx_atomic_sub(1, &blk->users);
}

void vlx_mblk_mark_dirty(vlx_mblk *blk) { kvlx_set_bit(VLX_MBLK_DIRTY, &blk->flags); }

int vlx_mblk_is_dirty(const vlx_mblk *blk) { return kvlx_test_bit(VLX_MBLK_DIRTY, &blk->flags); }

int vlx_mblk_zero(vlx_mblk_cache *cache, uint64_t number) {
  vlx_mblk *b = nullptr;
  int rc = vlx_mblk_get(&b, cache, number, VLX_MBLK_LOOKUP);
  if (rc != 0) return rc;
  kvlx_memset(b->data, 0, VLX_MBLK_SIZE);
  vlx_mblk_mark_dirty(b);
  vlx_mblk_put(cache, b);
  return 0;
}

int vlx_mblk_alloc_number(vlx_mblk **out, vlx_mblk_cache *cache, uint64_t first, uint64_t end, uint64_t *cursor) {
  if (out != nullptr) *out = nullptr;
  if (first >= end) return -EINVAL;
  uint64_t n = *cursor;
  if (n < first || n >= end) n = first;
  uint64_t start = n;
  for (;;) {
    int rc = vlx_mblk_get(out, cache, n, VLX_MBLK_CREATE);
    n = n + 1 == end ? first : n + 1;
    *cursor = n;
    if (rc != -EEXIST) return rc;
    if (n == start) return -EEXIST;
  }
}

// Releases b, found under the cache's lock (taken by the caller and let go
// here): -EBUSY while it has references or users, else it leaves the cache
// and is freed.
static int release_locked(vlx_mblk_cache *c, vlx_mblk *b) {
  if (kvlx_atomic_read(&b->refs) != 0 || kvlx_atomic_read(&b->users) != 0) {
    vortel_spin_unlock_irqrestore(&c->lock);
    return -EBUSY;
  }
  unlink_locked(c, b);
  vortel_spin_unlock_irqrestore(&c->lock);
  free_block(c, b);
  return 0;
}

int vlx_mblk_release(vlx_mblk_cache *c, vlx_mblk *b) {
  vortel_spin_lock_irqsave(&c->lock);
  return release_locked(c, b);
}

int vlx_mblk_release_number(vlx_mblk_cache *c, uint64_t number) {
  uint32_t bucket = vlx_mblk_bucket(number);
  vortel_spin_lock_irqsave(&c->lock);
  vlx_mblk *b = bucket_find(c, bucket, number);
  if (b == nullptr) {
    vortel_spin_unlock_irqrestore(&c->lock);
    return -ENOENT;
  }
  return release_locked(c, b);
}

void vlx_mblk_release_all(vlx_mblk_cache *c) {
  // Unlinked under the lock, freed outside it (page and object returns take
  // their own locks and may sleep).
  vortel_spin_lock_irqsave(&c->lock);
  vlx_mblk *chain = nullptr;
  while (c->lru_first != nullptr) {
    vlx_mblk *b = c->lru_first;
    unlink_locked(c, b);
    b->lnext = chain;
    chain = b;
  }
  vortel_spin_unlock_irqrestore(&c->lock);
  while (chain != nullptr) {
    vlx_mblk *next = chain->lnext;
    free_block(c, chain);
    chain = next;
  }
}

int vlx_mblk_for_each(vlx_mblk_cache *c, vlx_mblk_op_fn op, void *arg) {
  vortel_spin_lock_irqsave(&c->lock);
  vlx_mblk *b = c->lru_first;
  if (b != nullptr) kvlx_atomic_add(1, &b->refs);
  vortel_spin_unlock_irqrestore(&c->lock);
  while (b != nullptr) {
    int rc = op(c, b, arg);
    vortel_spin_lock_irqsave(&c->lock);
    vlx_mblk *next = rc == 0 ? b->lnext : nullptr;
    if (next != nullptr) kvlx_atomic_add(1, &next->refs);
    vortel_spin_unlock_irqrestore(&c->lock);
    kvlx_atomic_sub(1, &b->refs);
    if (rc == 1) return 0;
    if (rc != 0) return rc;
    b = next;
  }
  return 0;
}

int vlx_mblk_prealloc(vlx_mblk_cache *c, int kind, uint64_t first, uint64_t last, uint64_t base, uint64_t extra) {
  (void)kind;
  (void)base;
  (void)extra;
  if (c->prealloc == 0 || last < first) return 0;
  uint64_t n = last - first + 1;
  if (n > UINT32_MAX || !g_mblk_objects_ready) return -ENOMEM;
  vlx_mblk *chain = nullptr;
  for (uint64_t i = 0; i < n; ++i) {
    auto *b = static_cast<vlx_mblk *>(kvlx_cache_alloc(&g_mblk_objects, c->alloc_mode));
    if (b == nullptr) {
      while (chain != nullptr) {
        vlx_mblk *next = chain->lnext;
        kvlx_cache_free(&g_mblk_objects, chain);
        chain = next;
      }
      return -ENOMEM;
    }
    b->lnext = chain;
    chain = b;
  }
  while (chain != nullptr) {
    vlx_mblk *next = chain->lnext;
    recycle_push(chain);
    chain = next;
  }
  stat_add(c, n * kObjBytes);
  int rc = vlx_fpa_add_pages(&c->fpa, (uint32_t)n, c->alloc_mode);
  if (rc != 0) {
    for (uint64_t i = 0; i < n; ++i) {
      vlx_mblk *b = recycle_pop();
      if (b == nullptr) break;
      kvlx_cache_free(&g_mblk_objects, b);
      stat_sub(c, kObjBytes);
    }
    return rc;
  }
  c->preallocated += n;
  return 0;
}

int vlx_mblk_objects_init(void) {
  vortel_init_spin(&g_recycle_lock, "mem-cache-lock");
  g_recycle = nullptr;
  g_spare_buckets = nullptr;
  g_recycle_count = 0;
  int rc = __kvlx_create_cache(&g_mblk_objects, "mblk", sizeof(vlx_mblk), 8);
  if (rc != 0) return rc;
  g_mblk_objects_ready = true;
  return 0;
}

void vlx_mblk_objects_cleanup(void) {
  if (!g_mblk_objects_ready) return;
  for (vlx_mblk *b = recycle_pop(); b != nullptr; b = recycle_pop()) kvlx_cache_free(&g_mblk_objects, b);
  vlx_mblk **spare = take_spare_buckets();
  if (spare != nullptr) kvlx_vfree(spare, kBucketBytes);
  kvlx_cache_destroy(&g_mblk_objects);
  g_mblk_objects_ready = false;
  vortel_destroy_spin(&g_recycle_lock);
}

uint64_t vlx_mblk_recycled(void) {
  vortel_spin_lock_irqsave(&g_recycle_lock);
  uint64_t n = g_recycle_count;
  vortel_spin_unlock_irqrestore(&g_recycle_lock);
  return n;
}

uint32_t vlx_mblk_object_pages(void) { return g_mblk_objects_ready ? ivlx_cache_pages(&g_mblk_objects) : 0; }
