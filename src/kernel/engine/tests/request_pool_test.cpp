// The request pool: construction, allocation with and without waiting,
// groups, release, the done flag and printing.
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "request_fixture.h"

namespace {

// Exercises a channel's request pool, which keeps requests and I/O contexts on two separate free
// lists. A plain allocation takes one of each and links them, a chained one takes only a request
// and joins it to a leader's group, and freeing puts the objects back for the next caller. The
// tests watch this through the pool's counters, four of each at the start. A test that needs
// another pool size or failing memory destroys the fixture's pool first and builds one again
// before it ends, as the fixture's teardown destroys the pool and the caches.
class PoolTest : public RequestTest {
  protected:
    int pool_size() const override { return 4; }
    // The pool needs no card; without it no worker sleeps, so the tests
    // that count sleeping tasks count only their own waiters.
    bool with_card() const override { return false; }
    uint32_t free_requests() const { return ch->pool.free_count; }
    uint32_t free_ioctx() const { return ch->pool.free_ioctx_count; }
};

TEST_F(PoolTest, BuildsTheRequestedNumberAndAccountsItsBytes)
{
    EXPECT_EQ(free_requests(), 4u);
    EXPECT_EQ(free_ioctx(), 4u);
    // The low-water mark starts at the full count and can only fall as requests are taken.
    EXPECT_EQ(ch->pool.low_water, 4u);
    // The lists hold 1 MiB and a page whatever the geometry's largest
    // transfer (2 MiB here); the limit per request leaves one vector on each
    // side for an unaligned buffer.
    EXPECT_EQ(ch->pool.sg_vectors, 257u);
    EXPECT_EQ(ch->pool.sg_limit, 255u);
    // Each context's list is counted with it: a header and 40 bytes a vector.
    const uint64_t list_bytes = kvlx_sgl_bytes(257);
    EXPECT_EQ(list_bytes, sizeof(kvlx_sgl) + 257u * 40);
    // Each request is charged 2048 bytes, 8192 for the four. A context is charged its own size
    // plus its list, whose 257 vectors alone take 10280 bytes.
    EXPECT_EQ(vlx_memstat_current(&ch->pool.memstat), 4u * 2048 + 4u * (sizeof(vortel_ioctx) + list_bytes));
}

TEST_F(PoolTest, EmptyPoolWithNoRequestsConfigured)
{
    // The fixture has already built four requests, and max_requests counts only when a pool is
    // built, so the old pool has to go before the new value can show.
    vortel_request_pool_destroy(ch);
    max_requests = 0;
    ASSERT_EQ(vortel_request_pool_init(ch), 0);
    EXPECT_EQ(free_requests(), 0u);
    EXPECT_EQ(vortel_request_alloc(ch, 0), nullptr);
    kelvane_request *leader = nullptr;
    EXPECT_EQ(vortel_request_alloc_chained(ch, 0, &leader), nullptr);
    // A refused chained allocation leaves the caller's leader null, so no half-made group exists
    // to be freed.
    EXPECT_EQ(leader, nullptr);
    // A negative count builds nothing either.
    vortel_request_pool_destroy(ch);
    max_requests = -3;
    ASSERT_EQ(vortel_request_pool_init(ch), 0);
    EXPECT_EQ(vortel_request_alloc(ch, 0), nullptr);
}

TEST_F(PoolTest, ShortfallReportsAndLeavesNothing)
{
    vortel_request_pool_destroy(ch);
    // Tearing down the old pool left four spare requests and four spare contexts. Asking for eight
    // exceeds those spares, so the build has to turn to the heap, where the fault is waiting.
    max_requests = 8;
    vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 4, -1);
    int rc = vortel_request_pool_init(ch);
    // The fault is switched off before anything is checked, so that the later build in this test
    // runs with a working heap.
    vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 0);
    EXPECT_EQ(rc, -12);
    // Either object may be the one that runs short, so both messages are accepted. Each names the
    // configured count, 8, and not the number that was reached.
    EXPECT_TRUE(logged("<3>vlxerr vortel: vxc7: unable to allocate 8 requests. Try using the max_requests module "
                       "parameter.\n") ||
                logged("<3>vlxerr vortel: vxc7: unable to allocate 8 IO contexts. Try using the max_requests module "
                       "parameter.\n"));
    // A failed build gives back what it had already made: both counts are zero and the pool is not
    // marked ready.
    EXPECT_EQ(free_requests(), 0u);
    EXPECT_EQ(free_ioctx(), 0u);
    EXPECT_FALSE(ch->pool.ready);
    // A later build works.
    ASSERT_EQ(vortel_request_pool_init(ch), 0);
    EXPECT_EQ(free_requests(), 8u);
}

TEST_F(PoolTest, SecondCacheFailureUndoesTheFirst)
{
    vortel_request_pool_destroy(ch);
    vortel_request_caches_destroy();
    // The injection counter runs on across uses, so the test compares it with its value from
    // before the call.
    uint64_t before = vmk_sim_mem_injected(VMK_SIM_MEM_FAULT_HEAP_ALLOC);
    vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 1, 1);
    EXPECT_EQ(vortel_request_caches_init(), -12);
    // Exactly one injected failure shows that the -12 came from the fault and that the start gave
    // up at once without trying again.
    EXPECT_EQ(vmk_sim_mem_injected(VMK_SIM_MEM_FAULT_HEAP_ALLOC) - before, 1u);
    vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 0);
    // Nothing is left behind: a second start builds both caches again.
    ASSERT_EQ(vortel_request_caches_init(), 0);
    ASSERT_EQ(vortel_request_pool_init(ch), 0);
    EXPECT_EQ(free_requests(), 4u);
}

TEST_F(PoolTest, TornDownPoolLeavesItsObjectsAsSparesForTheNext)
{
    std::set<void *> requests, contexts;
    // The free list is circular with its head inside the pool, so the walk ends when it is back at
    // the head. Requests hang on it by their group node and contexts by their link node, hence the
    // two ways back to the object.
    for (vlx_list_node *n = ch->pool.free_requests.next; n != &ch->pool.free_requests; n = n->next)
        requests.insert(kelvane_request_from_group(n));
    for (vlx_list_node *n = ch->pool.free_ioctx.next; n != &ch->pool.free_ioctx; n = n->next)
        contexts.insert(VLX_CONTAINER_OF(n, vortel_ioctx, link));
    // The 9s are values the call must overwrite; starting from 0 would let a call that stores
    // nothing pass the checks below.
    uint32_t spare_requests = 9, spare_ioctx = 9;
    vortel_request_cache_spares(&spare_requests, &spare_ioctx);
    EXPECT_EQ(spare_requests, 0u);
    EXPECT_EQ(spare_ioctx, 0u);

    vortel_request_pool_destroy(ch);
    vortel_request_cache_spares(&spare_requests, &spare_ioctx);
    EXPECT_EQ(spare_requests, 4u);
    EXPECT_EQ(spare_ioctx, 4u);
    // Spares no longer count against the channel: its byte account drops to zero although the
    // objects still exist.
    EXPECT_EQ(vlx_memstat_current(&ch->pool.memstat), 0u);

    // The next pool is built from the spares.
    ASSERT_EQ(vortel_request_pool_init(ch), 0);
    vortel_request_cache_spares(&spare_requests, &spare_ioctx);
    EXPECT_EQ(spare_requests, 0u);
    EXPECT_EQ(spare_ioctx, 0u);
    std::set<void *> requests2, contexts2;
    for (vlx_list_node *n = ch->pool.free_requests.next; n != &ch->pool.free_requests; n = n->next)
        requests2.insert(kelvane_request_from_group(n));
    for (vlx_list_node *n = ch->pool.free_ioctx.next; n != &ch->pool.free_ioctx; n = n->next)
        contexts2.insert(VLX_CONTAINER_OF(n, vortel_ioctx, link));
    // Comparing sets proves that the same objects came back, whatever order the new free lists
    // hold them in.
    EXPECT_EQ(requests2, requests);
    EXPECT_EQ(contexts2, contexts);
    kelvane_request *r = alloc();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, KELVANE_REQ_UNINITIALIZED) << "a reused object is a fresh request";
    EXPECT_NE(r->dma_map, nullptr);
    vortel_request_free(r);

    // Destroying the caches frees the spares first.
    vortel_request_pool_destroy(ch);
    vortel_request_caches_destroy();
    vortel_request_cache_spares(&spare_requests, &spare_ioctx);
    EXPECT_EQ(spare_requests, 0u);
    EXPECT_EQ(spare_ioctx, 0u);
    ASSERT_EQ(vortel_request_caches_init(), 0);
    ASSERT_EQ(vortel_request_pool_init(ch), 0);
    EXPECT_EQ(free_requests(), 4u);
}

TEST_F(PoolTest, AllocationResetsTheRecordAndPairsItsContext)
{
    vortel_ioctx *io = vortel_request_alloc(ch, 0);
    ASSERT_NE(io, nullptr);
    kelvane_request *r = io->request;
    // These fields are dirtied so that the checks after the second allocation prove a reset and
    // not merely untouched memory.
    r->type = KELVANE_REQ_APPEND;
    r->flags = 0xFFFF;
    r->status = -5;
    r->callback = vortel_request_nop_complete;
    vortel_request_free(r);
    // LIFO: the same objects come back, reset.
    vortel_ioctx *again = vortel_request_alloc(ch, 0);
    ASSERT_EQ(again, io);
    EXPECT_EQ(again->request, r);
    EXPECT_EQ(r->ioctx, io);
    EXPECT_EQ(r->sgl, io->sgl);
    EXPECT_EQ(r->channel, ch);
    EXPECT_EQ(r->type, KELVANE_REQ_UNINITIALIZED);
    EXPECT_EQ(r->flags, 0u);
    // Not every default is zero: priority and member_count start at 1 and addr_eb at 0xFFFF, so
    // clearing the record to zeros would not be enough.
    EXPECT_EQ(r->priority, 1u);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->addr_eb, 0xFFFF);
    EXPECT_EQ(r->member_count, 1);
    EXPECT_EQ(r->callback, nullptr);
    EXPECT_EQ(io->done, 0u);
    EXPECT_EQ(kvlx_sgl_size(io->sgl), 0u);
    vortel_request_free(r);
}

// A request reset for another pass of its submitter's work (the private
// area kept) while the submitter's waiter reads the request's context and
// the record the submitter keeps in the private area: neither word is ever
// written, not even for a moment, and the rest of the request is fresh.
TEST_F(PoolTest, AResetKeepingThePrivateAreaNeverWritesTheWordsAWaiterReads)
{
    vortel_ioctx *io = vortel_request_alloc(ch, 0);
    ASSERT_NE(io, nullptr);
    kelvane_request *r = io->request;
    constexpr size_t kUnitOffset = 136; // where the submitter's record names its request
    kelvane_request *const self = r;
    // The private area is plain bytes, so the pointer is copied in with memcpy. The waiter expects
    // to find this same value on every look.
    std::memcpy(r->priv + kUnitOffset, &self, sizeof self);
    uint8_t priv[KELVANE_REQUEST_PRIV_BYTES];
    std::memcpy(priv, r->priv, sizeof priv);
    std::atomic<bool> started{false}, stop{false};
    uint64_t torn = 0, looks = 0;
    std::thread waiter([&] {
        started.store(true);
        while (!stop.load()) {
            // Reading through volatile pointers makes the loop fetch both words from memory each
            // time; otherwise the compiler could keep the first values and miss a brief clearing.
            kelvane_request *named = *reinterpret_cast<kelvane_request *volatile *>(r->priv + kUnitOffset);
            vortel_ioctx *ctx = *reinterpret_cast<vortel_ioctx *volatile *>(&r->ioctx);
            torn += named != r || ctx != io;
            looks++;
        }
    });
    // The resets start only once the waiter is running, so that the two overlap.
    while (!started.load())
        std::this_thread::yield();
    // Many rounds are needed because a word cleared and restored within one reset would be visible
    // only for a moment. Each round dirties the request first, so every reset has work to do.
    for (int i = 0; i < 20000; i++) {
        r->type = KELVANE_REQ_READ;
        r->status = -5;
        r->callback = vortel_request_nop_complete;
        vortel_request_reset_keep_priv(r);
    }
    stop.store(true);
    // torn and looks are plain integers written by the waiter, so they may be read only after the
    // join.
    waiter.join();
    // Without a single look, the zero in torn would prove nothing.
    EXPECT_GT(looks, 0u);
    EXPECT_EQ(torn, 0u) << "the waiter saw the context or its record cleared";
    EXPECT_EQ(r->ioctx, io);
    EXPECT_EQ(r->channel, ch);
    EXPECT_EQ(r->sgl, io->sgl);
    EXPECT_EQ(r->type, KELVANE_REQ_UNINITIALIZED);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->callback, nullptr);
    EXPECT_EQ(r->priority, 1u);
    EXPECT_EQ(r->addr_eb, 0xFFFF);
    EXPECT_EQ(std::memcmp(r->priv, priv, sizeof priv), 0) << "the private area as it was";
    vortel_request_free(r);
}

TEST_F(PoolTest, LowWaterMarkKeepsTheSmallestFreeCount)
{
    kelvane_request *a = alloc(), *b = alloc(), *c = alloc();
    // Three of four requests are out, so the mark falls to 1. After two frees and one more
    // allocation 2 are free, and the mark stays at 1.
    EXPECT_EQ(ch->pool.low_water, 1u);
    vortel_request_free(a);
    vortel_request_free(b);
    kelvane_request *d = alloc();
    EXPECT_EQ(ch->pool.low_water, 1u);
    vortel_request_free(c);
    vortel_request_free(d);
    EXPECT_EQ(free_requests(), 4u);
    EXPECT_EQ(ch->pool.low_water, 1u);
}

TEST_F(PoolTest, PlainAllocationNeedsBothListsChainedOnlyARequest)
{
    kelvane_request *leader = nullptr;
    // The first call finds a null leader and makes its request the leader; the other three join
    // it, giving member_count 4.
    for (int i = 0; i < 4; i++)
        ASSERT_NE(vortel_request_alloc_chained(ch, 0, &leader), nullptr);
    EXPECT_EQ(leader->member_count, 4);
    EXPECT_EQ(leader->ioctx, nullptr);
    EXPECT_EQ(free_requests(), 0u);
    EXPECT_EQ(free_ioctx(), 4u);
    // Contexts are left, requests are not.
    EXPECT_EQ(vortel_request_alloc(ch, 0), nullptr);
    EXPECT_EQ(vortel_request_alloc_chained(ch, 0, &leader), nullptr);
    vlx_list_node list;
    vlx_list_init(&list);
    // The leader's own group node is the head of its member list, so splicing moves only the other
    // members. The leader has to be added by hand, or it would never go back to the pool.
    vlx_list_splice_tail(&leader->group, &list);
    vlx_list_add_tail(&leader->group, &list);
    vortel_request_free_list(&list);
    EXPECT_EQ(free_requests(), 4u);

    // Now the other way round: every context taken by plain allocations
    // whose requests went back on their own.
    vortel_ioctx *io[4];
    for (auto &x : io) {
        x = vortel_request_alloc(ch, 0);
        ASSERT_NE(x, nullptr);
    }
    for (auto &x : io) {
        kelvane_request *r = x->request;
        // With the link cut, freeing the request cannot return the context too, which leaves four
        // free requests and no free context.
        r->ioctx = nullptr; // the request leaves its context behind
        vortel_request_free(r);
    }
    EXPECT_EQ(free_requests(), 4u);
    EXPECT_EQ(free_ioctx(), 0u);
    EXPECT_EQ(vortel_request_alloc(ch, 0), nullptr);
    kelvane_request *lone = nullptr;
    // A chained allocation succeeds here because it needs no context, while the plain one above
    // fails with four requests free.
    EXPECT_NE(vortel_request_alloc_chained(ch, 0, &lone), nullptr);
    vortel_request_free(lone);
    for (auto &x : io)
        vortel_request_put(x);
    EXPECT_EQ(free_ioctx(), 4u);
}

TEST_F(PoolTest, ChainedMembersJoinTheLeaderInOrder)
{
    kelvane_request *leader = nullptr;
    kelvane_request *first = vortel_request_alloc_chained(ch, 0, &leader);
    ASSERT_EQ(first, leader);
    EXPECT_EQ(leader->member_count, 1);
    kelvane_request *second = vortel_request_alloc_chained(ch, 0, &leader);
    kelvane_request *third = vortel_request_alloc_chained(ch, 0, &leader);
    EXPECT_EQ(leader, first);
    EXPECT_EQ(leader->member_count, 3);
    EXPECT_EQ(vortel_group_next(leader, leader), second);
    EXPECT_EQ(vortel_group_next(leader, second), third);
    // The walk ends with null after the last member and does not come round to the leader again.
    EXPECT_EQ(vortel_group_next(leader, third), nullptr);
    // A hold raises member_count without adding a node: the count is 4 while the group has three
    // requests. Freeing the list goes by its nodes, so the pool still ends at exactly 4.
    vortel_request_hold(leader);
    EXPECT_EQ(leader->member_count, 4);
    vlx_list_node list;
    vlx_list_init(&list);
    vlx_list_splice_tail(&leader->group, &list);
    vlx_list_add_tail(&leader->group, &list);
    vortel_request_free_list(&list);
    EXPECT_EQ(free_requests(), 4u);
}

TEST_F(PoolTest, PutThenFreeReturnsEachObjectOnce)
{
    vortel_ioctx *io = vortel_request_alloc(ch, 0);
    ASSERT_NE(io, nullptr);
    kelvane_request *r = io->request;
    // Putting the context back cuts the link on both sides. The later free of the request
    // therefore returns the request alone, and the context count stays at 4 and does not reach 5.
    vortel_request_put(io);
    EXPECT_EQ(io->request, nullptr);
    EXPECT_EQ(r->ioctx, nullptr);
    EXPECT_EQ(free_ioctx(), 4u);
    EXPECT_EQ(free_requests(), 3u);
    vortel_request_free(r);
    EXPECT_EQ(free_ioctx(), 4u);
    EXPECT_EQ(free_requests(), 4u);
}

TEST_F(PoolTest, BadChannelRefusesEvenAWaitingAllocation)
{
    // All four requests are still free, so the refusals below come from the channel's state alone.
    // The wait flag must not put the caller to sleep on such a channel.
    KVLX_STORE_RELEASE(&ch->chan_state.state, VORTEL_CHANNEL_BAD);
    EXPECT_EQ(vortel_request_alloc(ch, VORTEL_ALLOC_WAIT), nullptr);
    kelvane_request *leader = nullptr;
    EXPECT_EQ(vortel_request_alloc_chained(ch, VORTEL_ALLOC_WAIT, &leader), nullptr);
    EXPECT_EQ(free_requests(), 4u);
}

TEST_F(PoolTest, WaitingAllocationBlocksUntilAFree)
{
    kelvane_request *held[4];
    for (auto &r : held)
        r = alloc();
    EXPECT_EQ(vortel_request_alloc(ch, 0), nullptr);

    std::atomic<vortel_ioctx *> got{nullptr};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        got = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
        done = true;
    });
    // The free must come after the waiter has gone to sleep; otherwise the allocation might
    // succeed at once and the wake-up would go untested.
    ASSERT_EQ(vmk_sim_wait_sleepers(1, 30000), 1);
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(kvlx_test_bit(VORTEL_CF_REQ_WAITERS, &ch->flags));
    vortel_request_free(held[2]);
    waiter.join();
    ASSERT_NE(got.load(), nullptr);
    // The waiter gets the very request that was freed, as it was the only one on the list.
    EXPECT_EQ(got.load()->request, held[2]);
    // Once the last waiter has been served the flag is down again.
    EXPECT_FALSE(kvlx_test_bit(VORTEL_CF_REQ_WAITERS, &ch->flags));
    vortel_request_free(got.load()->request);
    for (int i : {0, 1, 3})
        vortel_request_free(held[i]);
}

TEST_F(PoolTest, DoneFlagWakesTheWaiter)
{
    vortel_ioctx *io = vortel_request_alloc(ch, 0);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(vortel_request_is_done(io), 0);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        vortel_request_wait(io);
        woke = true;
    });
    // Signalling before the waiter sleeps would let it return without ever being woken, so the
    // test first waits for one sleeping task.
    ASSERT_EQ(vmk_sim_wait_sleepers(1, 30000), 1);
    EXPECT_FALSE(woke.load());
    vortel_request_signal_done(io);
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(vortel_request_is_done(io), 1);
    vortel_request_free(io->request);
}

TEST(RequestNames, TypesAndOpsClampToTheirLastEntry)
{
    // Type -1 has a name of its own, and 0 to 9 are the real types. Anything else, such as 10,
    // 1000 or -7, gets the last entry and never reads outside the name table.
    struct {
        int32_t type;
        const char *name;
    } types[] = {{-1, "uninitialized"}, {0, "erase"},          {1, "append"},
                 {2, "read"},           {3, "set append point"}, {4, "barrier"},
                 {5, "noop"},           {6, "page program"},   {7, "advance append point"},
                 {8, "close append_point"}, {9, "masked_page read"}, {10, "invalid_request_type"},
                 {1000, "invalid_request_type"}, {-7, "invalid_request_type"}};
    for (auto &t : types)
        EXPECT_STREQ(vortel_request_type_name(t.type), t.name) << t.type;
    const char *ops[] = {"uninitialized", "raw data", "packets", "zeros", "raw-packets", "dont-care", "check-read",
                         "invalid-op",    "invalid-op"};
    // Ops 0 to 6 have names; 7, 8 and the largest 32-bit value all end at the last entry.
    for (uint32_t op = 0; op < 9; op++)
        EXPECT_STREQ(vortel_request_op_name(op), ops[op]) << op;
    EXPECT_STREQ(vortel_request_op_name(0xFFFFFFFFu), "invalid-op");
    EXPECT_STREQ(vortel_request_get_bus_name(nullptr), "vxc??");
    // A zeroed request has no channel, so its bus name falls back to the same text as a null
    // request.
    kelvane_request orphan{};
    EXPECT_STREQ(vortel_request_get_bus_name(&orphan), "vxc??");
}

TEST_F(PoolTest, PrintShowsTypeOpAddressAndHexFlags)
{
    kelvane_request *r = alloc();
    EXPECT_STREQ(vortel_request_get_bus_name(r), "vxc7");
    r->op = 9;
    r->addr_eb = 12;
    r->addr_offset = 4096;
    r->size = 512;
    r->flags = 0x480;
    vmk_sim_log_clear();
    vortel_request_print(r, "pfx", 0);
    auto lines = log_lines();
    ASSERT_GE(lines.size(), 4u);
    char first[128];
    snprintf(first, sizeof(first), "<6>vlxinf pfx uninitialized request %p\n", (void *)r);
    EXPECT_EQ(lines[0], first);
    // Op 9 is out of range and prints as invalid-op. The block, offset and size are decimal, and
    // only the flags are in hex.
    EXPECT_EQ(lines[1], "<6>vlxinf pfx    op: invalid-op addr: 12:4096 size: 512 flags 0x480\n");
    EXPECT_EQ(lines[2], "<6>vlxinf pfx    scatter/gather list:\n");
    EXPECT_NE(lines[3].find("sglist"), std::string::npos);
    vortel_request_free(r);
}

} // namespace
