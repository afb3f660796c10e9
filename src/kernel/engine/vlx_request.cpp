// Request record and pool: the module-wide object caches, the per-channel
// free lists of requests and I/O contexts, allocation with and without
// waiting, request groups, release, the completion wait and printing.
#include "engine/kelvane_request.h"

#include "engine/vortel_channel.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"

namespace {

// A pool's destroy waits in steps of 100 ms for what is still held, and
// says so after 30 s.
constexpr int64_t kHeldWaitUs = 100000;
constexpr uint32_t kHeldWaitsBeforeLog = 300;

// A module-wide object cache with its lock and its list of spare objects:
// objects handed back by a pool that is torn down wait here for the next
// pool (a card coming back, a restart) instead of going back to the heap.
// A spare object's own first bytes link it into the list.
struct object_cache {
    // A null `ctl` marks a cache that was not created; cache_destroy tests it before destroying
    // the cache.
    kvlx_cache cache;
    vortel_spinlock lock; // "mem-cache-lock"
    vlx_list_node spares;
    // Changed under `lock` along with the list.
    uint32_t spare_count;
    // Set once the lock and list are usable. cache_get and cache_destroy test it before they touch
    // either.
    bool ready;
};

object_cache g_request_cache;
object_cache g_ioctx_cache;

static_assert(sizeof(vlx_list_node) <= sizeof(vortel_ioctx), "a spare object holds its own list link");

// Indexed by type + 1, so type -1 gives "uninitialized" and type 0 gives "erase". A new type needs
// its name inserted at the matching place, before the closing invalid entry.
constexpr const char *kTypeNames[] = {
    "uninitialized", "erase", "append", "read", "set append point", "barrier", "noop", "page program",
    "advance append point", "close append_point", "masked_page read", "invalid_request_type",
};

// Indexed by the operation code itself, without the shift the type names use.
constexpr const char *kOpNames[] = {
    "uninitialized", "raw data", "packets", "zeros", "raw-packets", "dont-care", "check-read", "invalid-op",
};

constexpr uint32_t kIoctxBytes = sizeof(vortel_ioctx);

// On failure `ready` stays false, so a later cache_get returns null and a later cache_destroy does
// nothing.
int cache_create(object_cache *c, const char *name, uint32_t size, uint32_t align)
{
    int rc = __kvlx_create_cache(&c->cache, name, size, align);
    if (rc != 0) {
        c->cache.ctl = nullptr;
        return rc;
    }
    vortel_init_spin(&c->lock, "mem-cache-lock");
    vlx_list_init(&c->spares);
    c->spare_count = 0;
    c->ready = true;
    return 0;
}

// Frees the spare objects, then the cache itself.
void cache_destroy(object_cache *c)
{
    // Covers a cache whose creation failed and a second destroy: in both cases the lock must not
    // be taken.
    if (!c->ready)
        return;
    vortel_spin_lock_irqsave(&c->lock);
    while (!vlx_list_empty(&c->spares)) {
        vlx_list_node *n = c->spares.next;
        // The link lies inside the object, so it has to come off the list before its memory is
        // freed.
        vlx_list_del_init(n);
        c->spare_count--;
        kvlx_cache_free(&c->cache, n);
    }
    vortel_spin_unlock_irqrestore(&c->lock);
    vortel_destroy_spin(&c->lock);
    if (c->cache.ctl != nullptr)
        kvlx_cache_destroy(&c->cache);
    c->cache.ctl = nullptr;
    c->ready = false;
}

// A spare object when there is one, else a new one from the cache on the
// node asked for.
void *cache_get(object_cache *c, int node)
{
    if (!c->ready)
        return nullptr;
    // The lock covers only the list. Allocating a new object happens after it is dropped.
    vortel_spin_lock_irqsave(&c->lock);
    vlx_list_node *n = nullptr;
    if (!vlx_list_empty(&c->spares)) {
        n = c->spares.next;
        vlx_list_del_init(n);
        c->spare_count--;
    }
    vortel_spin_unlock_irqrestore(&c->lock);
    // A spare is handed out whatever node was asked for, and with its old contents, so the
    // constructors clear it.
    if (n != nullptr)
        return n;
    return kvlx_cache_alloc_node(&c->cache, 1, node);
}

// Overwrites the start of the object with the list link, so whatever the object owns must be
// released first. Head insertion makes the last object returned the first one reused.
void cache_put(object_cache *c, void *obj)
{
    auto *n = static_cast<vlx_list_node *>(obj);
    vortel_spin_lock_irqsave(&c->lock);
    vlx_list_add_head(n, &c->spares);
    c->spare_count++;
    vortel_spin_unlock_irqrestore(&c->lock);
}

// The DMA map goes first: once the object is a spare, the next construct_request zeroes it, and
// the pointer to the map would be lost.
void free_request_object(kelvane_request *r)
{
    if (r->dma_map != nullptr)
        kvlx_dma_map_free(r->dma_map);
    cache_put(&g_request_cache, r);
}

// The scatter/gather list is released first for the same reason as a request's DMA map.
void free_ioctx_object(vortel_ioctx *io)
{
    if (io->sgl != nullptr)
        kvlx_sgl_destroy(io->sgl);
    cache_put(&g_ioctx_cache, io);
}

// Builds a request that owns a DMA map for its whole life in the pool; reset_to carries the map
// from one use to the next. Returns null with nothing held when either allocation fails.
kelvane_request *construct_request(vortel_channel *ch)
{
    auto *r = static_cast<kelvane_request *>(cache_get(&g_request_cache, ch->node));
    if (r == nullptr)
        return nullptr;
    // Must come before the map is allocated, since it would wipe the pointer.
    kvlx_memset(r, 0, sizeof(*r));
    r->dma_map = kvlx_dma_map_alloc(KVLX_ALLOC_WAIT);
    if (r->dma_map == nullptr) {
        cache_put(&g_request_cache, r);
        return nullptr;
    }
    r->queue = nullptr;
    vlx_list_init(&r->group);
    vlx_list_init(&r->qlink);
    return r;
}

// Sizes the scatter/gather list from the pool's `sg_vectors`, so that field has to be set before
// the first call.
vortel_ioctx *construct_ioctx(vortel_channel *ch)
{
    auto *io = static_cast<vortel_ioctx *>(cache_get(&g_ioctx_cache, ch->node));
    if (io == nullptr)
        return nullptr;
    kvlx_memset(io, 0, sizeof(*io));
    if (kvlx_sgl_alloc_nvec(ch->pcidev, ch->node, &io->sgl, ch->pool.sg_vectors) != 0) {
        // The object has no list to release at this point, so it goes straight back to the spares
        // instead of through free_ioctx_object.
        io->sgl = nullptr;
        cache_put(&g_ioctx_cache, io);
        return nullptr;
    }
    vlx_list_init(&io->link);
    return io;
}

// Takes one request (and, when asked, one I/O context) off the free lists,
// waiting when asked. Null when the channel is bad or nothing is free.
bool take_objects(vortel_channel *ch, uint32_t flags, bool want_ioctx, kelvane_request **req, vortel_ioctx **io)
{
    if (KVLX_LOAD_ACQUIRE(&ch->chan_state.state) == VORTEL_CHANNEL_BAD)
        return false;
    vortel_request_pool *p = &ch->pool;
    vortel_spin_lock_irqsave(&p->lock);
    // Both objects must be free before either is taken, so no caller sits on a request while it
    // waits for a context. With 5 free requests and 0 free contexts, a caller wanting both waits
    // while a chained allocation goes ahead.
    while (vlx_list_empty(&p->free_requests) || (want_ioctx && vlx_list_empty(&p->free_ioctx))) {
        if ((flags & VORTEL_ALLOC_WAIT) == 0) {
            vortel_spin_unlock_irqrestore(&p->lock);
            return false;
        }
        // Set again on each pass, because wake_allocators clears the bit when it broadcasts.
        // Setting it under the pool lock, which the releasing side also holds, keeps a release
        // from slipping in between the test and the sleep.
        kvlx_set_bit(VORTEL_CF_REQ_WAITERS, &ch->flags);
        vortel_condvar_wait(&p->cv, &p->lock);
    }
    vlx_list_node *n = p->free_requests.next;
    vlx_list_del_init(n);
    *req = kelvane_request_from_group(n);
    p->free_count--;
    // Keeps the smallest number of free requests seen since the pool was set up.
    if (p->free_count < p->low_water)
        p->low_water = p->free_count;
    if (want_ioctx) {
        vlx_list_node *m = p->free_ioctx.next;
        vlx_list_del_init(m);
        *io = VLX_CONTAINER_OF(m, vortel_ioctx, link);
        p->free_ioctx_count--;
    }
    vortel_spin_unlock_irqrestore(&p->lock);
    return true;
}

// Call with the pool lock held. It broadcasts because the sleepers want different things: a
// request alone, a request with a context, or, in the pool's destroy, every object back. Waking
// just one could pick a sleeper that still cannot go on.
void wake_allocators(vortel_channel *ch)
{
    if (kvlx_test_and_clear_bit(VORTEL_CF_REQ_WAITERS, &ch->flags))
        vortel_condvar_broadcast(&ch->pool.cv);
}

} // namespace

int vortel_request_caches_init(void)
{
    int rc = cache_create(&g_request_cache, "kelvane_request", KELVANE_REQUEST_OBJECT_BYTES, 32);
    if (rc != 0)
        return rc;
    rc = cache_create(&g_ioctx_cache, "vortel_ioctx", kIoctxBytes, 8);
    if (rc != 0) {
        // Leaves neither cache behind, so a failed init needs no destroy call.
        cache_destroy(&g_request_cache);
        return rc;
    }
    return 0;
}

void vortel_request_caches_destroy(void)
{
    cache_destroy(&g_request_cache);
    cache_destroy(&g_ioctx_cache);
}

// Reads the counts without the cache locks, so they are a snapshot for reporting. A cache that is
// not ready counts as 0.
void vortel_request_cache_spares(uint32_t *requests, uint32_t *ioctxs)
{
    *requests = g_request_cache.ready ? g_request_cache.spare_count : 0;
    *ioctxs = g_ioctx_cache.ready ? g_ioctx_cache.spare_count : 0;
}

// Allocates all `max_requests` requests and as many I/O contexts up front; later allocations only
// move objects off the free lists. Returns 0, or -12 after undoing everything.
int vortel_request_pool_init(vortel_channel *ch)
{
    vortel_request_pool *p = &ch->pool;
    vlx_list_init(&p->free_requests);
    vlx_list_init(&p->free_ioctx);
    p->free_count = 0;
    p->free_ioctx_count = 0;
    p->total_requests = 0;
    p->total_ioctx = 0;
    vortel_condvar_init(&p->cv, "vlx_req_cv");
    vortel_init_spin(&p->lock, "vlx_req_lk");
    vlx_memstat_init(&p->memstat);
    // Set before the objects are built, so that the destroy call on the failure path does its work
    // instead of returning early.
    p->ready = true;
    kvlx_clear_bit(VORTEL_CF_REQ_WAITERS, &ch->flags);

    // Needed by construct_ioctx in the loop below and by the byte count.
    p->sg_vectors = VORTEL_SG_VECTORS;
    p->sg_limit = VORTEL_SG_VECTORS - 2;
    const uint64_t ioctx_bytes = kIoctxBytes + kvlx_sgl_bytes(p->sg_vectors);

    // Copied once, so the loop bound and the number in the error message agree.
    int n = max_requests;
    const char *failed = nullptr;
    for (int i = 0; i < n; i++) {
        kelvane_request *r = construct_request(ch);
        if (r == nullptr) {
            failed = "<3>vlxerr vortel: %s: unable to allocate %d requests. Try using the max_requests module "
                     "parameter.\n";
            break;
        }
        vlx_list_add_head(&r->group, &p->free_requests);
        p->free_count++;
        // Requests and contexts have separate totals because a failure can fall between the two.
        // If the third context fails, 3 requests and 2 contexts exist; each free count still
        // equals its own total, so the destroy does not wait.
        p->total_requests++;
        vortel_ioctx *io = construct_ioctx(ch);
        if (io == nullptr) {
            failed = "<3>vlxerr vortel: %s: unable to allocate %d IO contexts. Try using the max_requests module "
                     "parameter.\n";
            break;
        }
        vlx_list_add_head(&io->link, &p->free_ioctx);
        p->free_ioctx_count++;
        p->total_ioctx++;
    }
    // The low-water mark starts at the full pool and only falls from there.
    p->low_water = p->free_count;
    // Done before the failure check, so a partly built pool is also accounted for and the destroy
    // subtracts exactly what was added here.
    vlx_memstat_add(&p->memstat,
                    (uint64_t)p->free_count * KELVANE_REQUEST_OBJECT_BYTES + (uint64_t)p->free_ioctx_count * ioctx_bytes);
    if (failed != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        kvlx_print(failed, vortel_channel_bus_name(ch), n);
#pragma GCC diagnostic pop
        vortel_request_pool_destroy(ch);
        return -12;
    }
    return 0;
}

// May sleep for as long as anything is held: there is no limit on the wait, only a message. Does
// nothing on a pool that is not ready, so a repeated call is harmless.
void vortel_request_pool_destroy(vortel_channel *ch)
{
    vortel_request_pool *p = &ch->pool;
    if (!p->ready)
        return;
    // A request failed at a card's removal is completed to its submitter,
    // which frees it afterwards (a data device's reader when its wait
    // returns): until then its memory, lists and lock are the pool's.
    uint32_t waits = 0;
    vortel_spin_lock_irqsave(&p->lock);
    while (p->free_count != p->total_requests || p->free_ioctx_count != p->total_ioctx) {
        // Asks the next release to wake this thread; the timeout also has it look again without
        // one.
        kvlx_set_bit(VORTEL_CF_REQ_WAITERS, &ch->flags);
        vortel_condvar_timedwait(&p->cv, &p->lock, kHeldWaitUs);
        // The equality test prints the message once per teardown, however long the wait goes on.
        if (++waits == kHeldWaitsBeforeLog)
            kvlx_print("<3>vlxerr vortel: %s: waiting for %u requests and %u I/O contexts still held\n",
                       vortel_channel_bus_name(ch), p->total_requests - p->free_count,
                       p->total_ioctx - p->free_ioctx_count);
    }
    vortel_spin_unlock_irqrestore(&p->lock);
    // The free lists are emptied below without the lock, which relies on no new allocation
    // starting once the wait has ended.
    vortel_condvar_destroy(&p->cv);
    vortel_destroy_spin(&p->lock);
    uint64_t bytes = 0;
    while (!vlx_list_empty(&p->free_requests)) {
        vlx_list_node *n = p->free_requests.next;
        vlx_list_del_init(n);
        free_request_object(kelvane_request_from_group(n));
        p->free_count--;
        bytes += KELVANE_REQUEST_OBJECT_BYTES;
    }
    while (!vlx_list_empty(&p->free_ioctx)) {
        vlx_list_node *n = p->free_ioctx.next;
        vlx_list_del_init(n);
        free_ioctx_object(VLX_CONTAINER_OF(n, vortel_ioctx, link));
        p->free_ioctx_count--;
        bytes += kIoctxBytes + kvlx_sgl_bytes(p->sg_vectors);
    }
    // The sum uses the same sizes per object as the pool's init, so the two cancel out.
    vlx_memstat_sub(&p->memstat, bytes);
    vlx_memstat_destroy(&p->memstat);
    p->ready = false;
}

namespace {

// Clears the record from its type up to `end` and sets the fields a fresh
// request starts with. The channel and the I/O context are never written:
// the submitter's waiter reads the context of a request the completion
// path resets for another pass.
void reset_to(kelvane_request *r, size_t end)
{
    constexpr size_t from = __builtin_offsetof(kelvane_request, type);
    static_assert(__builtin_offsetof(kelvane_request, channel) < from &&
                      __builtin_offsetof(kelvane_request, ioctx) < from,
                  "the kept words lie before the cleared range");
    // Both pointers lie in the range about to be cleared. The map belongs to the object for life,
    // and the list must survive when a request is reset for another pass.
    kvlx_sgl *sgl = r->sgl;
    kvlx_dma_map *map = r->dma_map;
    kvlx_memset(reinterpret_cast<uint8_t *>(r) + from, 0, end - from);
    r->sgl = sgl;
    r->dma_map = map;
    r->type = KELVANE_REQ_UNINITIALIZED;
    // The value that stays when vortel_request_set_priority is given class 3.
    r->priority = 1;
    r->addr_eb = 0xFFFF;
    for (int b = 0; b < 8; b++) {
        r->subst_pad[b] = -1;
        r->subst_eb[b] = 0xFFFF;
    }
    // A zeroed list node is not an empty list; it has to point to itself. The request must be off
    // any list before a reset, or its old neighbours would still point at it.
    vlx_list_init(&r->group);
    vlx_list_init(&r->qlink);
}

} // namespace

// Clears the private area too, as a newly allocated request needs.
void vortel_request_reset(kelvane_request *r) { reset_to(r, sizeof(*r)); }

// The same reset, except that it stops at the private area and leaves its bytes as they are.
void vortel_request_reset_keep_priv(kelvane_request *r)
{
    // The private area is the record's tail.
    static_assert(__builtin_offsetof(kelvane_request, priv) + KELVANE_REQUEST_PRIV_BYTES == sizeof(kelvane_request),
                  "the private area ends the record");
    reset_to(r, __builtin_offsetof(kelvane_request, priv));
}

// Call after an allocation returned null. It looks at the channel state again to choose between -5
// for a bad channel and -12 for an empty pool.
int vortel_request_alloc_error(const vortel_channel *ch)
{
    return KVLX_LOAD_ACQUIRE(&ch->chan_state.state) == VORTEL_CHANNEL_BAD ? -5 : -12;
}

// Hands out a request tied to an I/O context, as the leader of a group of one. Null means nothing
// was taken; vortel_request_alloc_error gives the matching code.
vortel_ioctx *vortel_request_alloc(vortel_channel *ch, uint32_t flags)
{
    kelvane_request *r = nullptr;
    vortel_ioctx *io = nullptr;
    if (!take_objects(ch, flags, true, &r, &io))
        return nullptr;
    io->request = r;
    io->channel = ch;
    // Left over from an earlier use, the done bit would let vortel_request_wait return at once.
    io->done = 0;
    kvlx_sgl_reset(io->sgl);
    r->channel = ch;
    vortel_request_reset(r);
    r->member_count = 1;
    // Set after the reset, which preserves whatever list pointer the previous use left in the
    // record.
    r->sgl = io->sgl;
    r->ioctx = io;
    return io;
}

// Builds a group one request at a time. With `*leader` null at the start, three calls make the
// first request the leader and take its member_count to 1, 2 and 3. Members have no I/O context,
// so nobody can wait on them directly.
kelvane_request *vortel_request_alloc_chained(vortel_channel *ch, uint32_t flags, kelvane_request **leader)
{
    kelvane_request *r = nullptr;
    if (!take_objects(ch, flags, false, &r, nullptr))
        return nullptr;
    r->channel = ch;
    // The reset does not touch `ioctx` and carries `sgl` over, so values from an earlier use are
    // cleared by hand.
    r->ioctx = nullptr;
    r->sgl = nullptr;
    vortel_request_reset(r);
    if (*leader == nullptr) {
        r->member_count = 1;
        *leader = r;
    } else {
        vlx_list_add_tail(&r->group, &(*leader)->group);
        // The count is raised atomically but the list insertion above takes no lock, so only one
        // thread may build a group at a time.
        KVLX_ADD_FETCH(&(*leader)->member_count, 1);
    }
    return r;
}

// Returns this one request, with its context if it still has one. Other members of its group are
// not freed and must be unlinked beforehand.
void vortel_request_free(kelvane_request *r)
{
    vortel_channel *ch = r->channel;
    vortel_ioctx *io = r->ioctx;
    // The two are parted before they reach the free lists, because another thread can take either
    // one as soon as the lock is dropped.
    r->ioctx = nullptr;
    if (io != nullptr)
        io->request = nullptr;
    vortel_request_pool *p = &ch->pool;
    vortel_spin_lock_irqsave(&p->lock);
    vlx_list_init(&r->group);
    vlx_list_add_head(&r->group, &p->free_requests);
    p->free_count++;
    if (io != nullptr) {
        vlx_list_add_head(&io->link, &p->free_ioctx);
        p->free_ioctx_count++;
    }
    wake_allocators(ch);
    vortel_spin_unlock_irqrestore(&p->lock);
}

// Returns only the context. The request stays with its holder, and a later vortel_request_free
// finds no context and returns the request alone.
void vortel_request_put(vortel_ioctx *io)
{
    vortel_channel *ch = io->channel;
    if (io->request != nullptr) {
        io->request->ioctx = nullptr;
        io->request = nullptr;
    }
    vortel_request_pool *p = &ch->pool;
    vortel_spin_lock_irqsave(&p->lock);
    vlx_list_add_head(&io->link, &p->free_ioctx);
    p->free_ioctx_count++;
    wake_allocators(ch);
    vortel_spin_unlock_irqrestore(&p->lock);
}

void vortel_request_free_list(vlx_list_node *list)
{
    while (!vlx_list_empty(list)) {
        vlx_list_node *n = list->next;
        // vortel_request_free reinitializes the group link without unlinking it, so skipping this
        // step would leave the list pointing at a freed request.
        vlx_list_del_init(n);
        vortel_request_free(kelvane_request_from_group(n));
    }
}

// Raises the member count without adding a request to the group list.
void vortel_request_hold(kelvane_request *leader)
{
    KVLX_ADD_FETCH(&leader->member_count, 1);
}

// Sleeps without a timeout until bit 0 of `done` is set. The condition variable belongs to the
// channel, so a wake-up may be for another context and the bit is tested again.
void vortel_request_wait(vortel_ioctx *io)
{
    vortel_channel *ch = io->channel;
    vortel_spin_lock_irqsave(&ch->req_lock);
    while ((io->done & 1u) == 0)
        vortel_condvar_wait(&ch->req_cv, &ch->req_lock);
    vortel_spin_unlock_irqrestore(&ch->req_lock);
}

// Sets the bit under the lock the waiter tests it with, so the wake-up cannot be missed. The
// channel is read first because, once the lock is released, the waiter may already be giving the
// context back.
void vortel_request_signal_done(vortel_ioctx *io)
{
    vortel_channel *ch = io->channel;
    vortel_spin_lock_irqsave(&ch->req_lock);
    io->done |= 1u;
    vortel_condvar_broadcast(&ch->req_cv);
    vortel_spin_unlock_irqrestore(&ch->req_lock);
}

int vortel_request_is_done(vortel_ioctx *io)
{
    vortel_channel *ch = io->channel;
    vortel_spin_lock_irqsave(&ch->req_lock);
    int d = (int)(io->done & 1u);
    vortel_spin_unlock_irqrestore(&ch->req_lock);
    return d;
}

const char *vortel_request_type_name(int32_t type)
{
    // Types below -1 and those past the last known one share the invalid entry: -2 gives index -1,
    // which is replaced.
    int32_t i = type + 1;
    if (i < 0 || i > KELVANE_REQ_TYPE_COUNT)
        i = KELVANE_REQ_TYPE_COUNT + 1;
    return kTypeNames[i];
}

const char *vortel_request_op_name(uint32_t op)
{
    return kOpNames[op > KELVANE_OP_INVALID ? KELVANE_OP_INVALID : op];
}

const char *vortel_request_get_bus_name(const kelvane_request *r)
{
    return vortel_channel_bus_name(r != nullptr ? r->channel : nullptr);
}

void vortel_request_print(const kelvane_request *r, const char *prefix, int verbose)
{
    kvlx_print("<6>vlxinf %s %s request %p\n", prefix, vortel_request_type_name(r->type), (const void *)r);
    kvlx_print("<6>vlxinf %s    op: %s addr: %d:%d size: %d flags 0x%llx\n", prefix, vortel_request_op_name(r->op),
               (int)r->addr_eb, (int)r->addr_offset, (int)r->size, (unsigned long long)r->flags);
    kvlx_print("<6>vlxinf %s    scatter/gather list:\n", prefix);
    // Chained requests start without a list, so the pointer can be null here.
    if (r->sgl != nullptr)
        kvlx_sgl_dump(r->sgl, r->mapped, prefix, verbose);
}

int vortel_request_nop_complete(kelvane_request *, vlx_list_node *) { return 0; }

// Kinds 0 to 23 form three ranges of eight that share a name within the range: 10 gives "bank NAND
// param". The other kinds are matched one by one.
const char *kelvane_resource_name(uint32_t kind)
{
    if (kind < 8)
        return "bank NAND command";
    if (kind < 16)
        return "bank NAND param";
    if (kind < 24)
        return "bank equalization data queue";
    switch (kind) {
    case KELVANE_RES_NAND_BUSY:
        return "NAND busy";
    case KELVANE_RES_PKT_CMD:
        return "packetizer command";
    case KELVANE_RES_DEPKT_CMD:
        return "depacketizer command";
    case KELVANE_RES_FLUSH_PAGES:
        return "flush pages";
    case KELVANE_RES_DMA_WRITE:
        return "dma write descriptors";
    case KELVANE_RES_DMA_READ:
        return "dma read descriptors";
    default:
        return "unknown";
    }
}

// Splits the kinds at the same bounds as kelvane_resource_name, so a new kind has to be added to
// both. An unknown kind gets a limit of 0.
uint32_t kelvane_resource_default_limit(uint32_t kind)
{
    if (kind < 16)
        return 462;
    if (kind < 24)
        return 60;
    switch (kind) {
    case KELVANE_RES_NAND_BUSY:
        // The one limit that comes from a module parameter, read at the time of the call.
        return (uint32_t)read_pipe_depth;
    case KELVANE_RES_PKT_CMD:
    case KELVANE_RES_DEPKT_CMD:
        return 462;
    case KELVANE_RES_FLUSH_PAGES:
        return 126;
    case KELVANE_RES_DMA_WRITE:
    case KELVANE_RES_DMA_READ:
        return 510;
    default:
        return 0;
    }
}
