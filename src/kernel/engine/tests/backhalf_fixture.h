// A channel with the back half bound to it and a fake card: the fake
// "packetizer" advances the stream counters the engine compares, and, when
// asked, reports everything done at once. The back half calls the real
// front half: requests come from the channel's own pool (all taken out at
// set-up, so a request on the pool's free list is one completion freed),
// retried and released reads are validated and requeued on the channel's
// queues, I/O contexts are signalled and the channel is failed for real.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/kelvane_addr.h"
#include "engine/kelvane_media_ops.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_complete.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_flush.h"
#include "engine/vlx_issue.h"
#include "engine/vlx_worker.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"
#include "platform/vlx_state.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"
#include "packetize_seam.h"
#include "request_memory.h"

class BackhalfTest;
inline BackhalfTest *g_fx = nullptr;

class BackhalfTest : public VmkHostTest {
  public:
    static constexpr uint32_t kBanks = 4;
    static constexpr uint32_t kEbs = 64;
    static constexpr uint32_t kPageBytes = 16384;
    static constexpr uint32_t kOrderedSlots = 256;
    static constexpr int kPoolSize = 256;
    static constexpr uint32_t kReadBuffer = 16384; // what a test read maps at most

    // The channel the back half works on, and names for the parts of it
    // the tests look at.
    vortel_channel ch{};
    vortel_channel_queues &q = ch.queues;
    vortel_resources &res = ch.res;
    uint32_t *const flags = &ch.flags;
    vlx_state &state = ch.chan_state;
    vlx_channel_client_ops client{};
    const vlx_channel_client_ops *&client_ptr = ch.client_ops;
    void *&client_ctx = ch.client_ctx;
    vortel_spinlock &app_lock = ch.app_lock;
    uint32_t &ap_offset = ch.ap_offset;
    uint16_t &ap_eb = ch.ap_eb;
    uint16_t &ap_gen = ch.ap_gen;
    vortel_spinlock &ecc_lock = ch.ecc_count_lock;
    uint8_t (&chip_marks)[KELVANE_MAX_BANKS][VORTEL_CHIP_MARK_PADS] = ch.chip_marks;
    // The fake card's packetizer, linked in place of the engine's (tests
    // wrap it to act while a request is packetized).
    struct {
        void (*packetize)(vortel_channel *, kelvane_request *);
    } ops{};
    kelvane_media_ops media{};  // registered for the test
    kelvane_backhalf bh{};
    std::vector<kelvane_eb_info> eb_info;
    std::vector<vlx_ebmap_rec> ebmap;
    std::vector<uint8_t> ebmap_status;
    std::vector<kelvane_request *> ordered_slots, bank_slots;
    std::vector<uint64_t> cmd_ring;
    // The channel's pool, every request of it taken out for the tests.
    RequestMemory memory;
    bool memory_started = false;
    std::vector<kelvane_request *> taken;
    size_t pool_used = 0;
    uint8_t *read_buffer = nullptr;

    // What the fakes saw.
    std::vector<kelvane_request *> packetized;
    // The event ring in host memory (no card writes it: tests post events).
    std::vector<uint32_t> evt_ring;
    uint32_t evt_producer = 0;
    std::vector<std::pair<uint16_t, int>> mel, eb_events;
    std::vector<uint16_t> eb_notices;
    uint32_t state_changes = 0;
    // Controls of the fakes.
    bool complete_at_once = true;
    bool appends_advance_flush = false;
    int64_t background_rate = 0;
    std::map<kelvane_request *, int> fail_reads; // reads that fail their next N tries
    std::vector<std::pair<kelvane_request *, int>> credit_calls;

    // An event word in the ring, as the card would post it.
    void post_event(uint32_t word) { evt_ring[evt_producer++ % KELVANE_EVT_RING_WORDS] = word; }
    // The events that report every stream the fake card ran as done.
    void post_completions()
    {
        for (uint32_t b = 0; b < kBanks; b++)
            if (bh.hw_done[KELVANE_STREAM_BANK0 + b] != bh.hw_issued[KELVANE_STREAM_BANK0 + b])
                post_event((0x20 + b) | (bh.hw_issued[KELVANE_STREAM_BANK0 + b] << 8));
        if (bh.hw_done[KELVANE_STREAM_PKT_CMD] != bh.hw_issued[KELVANE_STREAM_PKT_CMD])
            post_event(0x2D | (bh.hw_issued[KELVANE_STREAM_PKT_CMD] << 8));
    }

    void SetUp() override
    {
        VmkHostTest::SetUp(); // manual clock
        if (HasFatalFailure())
            return;
        g_fx = this;
        vmk_sim_clock_advance_us(1000000000ull); // well away from zero
        vlx_module_params_reset();
        ASSERT_NO_FATAL_FAILURE(memory.start(512u << 20, kPoolSize));
        memory_started = true;
        ap_eb = 0xFFFF;
        ch.bus_name = "vxc7";
        ch.node = -1;
        ch.geometry.banks = kBanks;
        ch.geometry.planes = 1;
        ch.geometry.total_pads = 8;
        ch.geometry.data_pads = 8;
        ch.geometry.num_erase_blocks = kEbs;
        ch.geometry.page_slots = 64;
        ch.geometry.max_transfer = 1u << 20;
        eb_info.assign(kEbs, kelvane_eb_info{});
        for (auto &e : eb_info)
            for (auto &w : e.pad_subst)
                w = 0xFFFFFFFF;
        ch.eb_info = eb_info.data();
        ebmap.assign(kEbs, vlx_ebmap_rec{});
        ebmap_status.assign(kEbs, VLX_EBMAP_GOOD);
        for (auto &e : ebmap)
            for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
                e.data_page_bytes[b] = kPageBytes;
                e.raw_page_bytes[b] = kPageBytes + 2048;
                e.plane_pad_mask[b][0] = 0xFF;
            }
        media.ebmap_lookup = &BackhalfTest::lookup;

        init_queues();
        for (uint32_t k = 0; k < KELVANE_RES_COUNT; k++)
            res.limit[k] = res.available[k] = 1000;
        vortel_init_spin(&res.lock, "vlx_res");
        vortel_init_spin(&ch.req_lock, "vlx_req");
        vortel_condvar_init(&ch.req_cv, "vlx_req_cv");
        vlx_state_init(&state, VORTEL_CHANNEL_RUNNING, "vlx_chan_state");
        vortel_init_spin(&app_lock, "vlx_app_compl");
        vortel_init_spin(&ecc_lock, "ecc-count-lock");
        kvlx_set_bit(VORTEL_CF_INTR_HOLDOFF, flags);
        client_ptr = &client;
        client_ctx = this;
        client.background_rate = [](void *) -> int64_t { return g_fx->background_rate; };

        install_ops();
        kelvane_set_media_ops(&media);
        ASSERT_EQ(0, vortel_request_pool_init(&ch));
        for (int i = 0; i < kPoolSize; i++) {
            vortel_ioctx *io = vortel_request_alloc(&ch, 0);
            ASSERT_NE(nullptr, io);
            taken.push_back(io->request);
        }
        ASSERT_EQ(0u, pool_free());
        read_buffer = static_cast<uint8_t *>(kvlx_vmalloc(kReadBuffer));
        ASSERT_NE(nullptr, read_buffer);
        ASSERT_EQ(0, kelvane_bh_bind(&bh, &ch));
        kelvane_packetize_hook = [](vortel_channel *c, kelvane_request *r) { g_fx->ops.packetize(c, r); };
        evt_ring.assign(KELVANE_EVT_RING_WORDS, KELVANE_INTR_IDLE);
        bh.evt_ring = evt_ring.data();
        cmd_ring.assign(KELVANE_CMD_RING_WORDS, 0);
        bh.cmd_ring = cmd_ring.data();
        bh.transfer_unit = 512;
        bh.pkt_block = 0x10000;
        vmk_sim_log_clear();
    }

    void TearDown() override
    {
        if (bh.ch != nullptr)
            kelvane_bh_unbind(&bh);
        kelvane_packetize_hook = nullptr;
        // What completion did not free goes back, then the pool goes.
        if (ch.pool.ready) {
            std::vector<kelvane_request *> free_now = free_list();
            for (kelvane_request *r : taken)
                if (std::find(free_now.begin(), free_now.end(), r) == free_now.end())
                    vortel_request_free(r);
            vortel_request_pool_destroy(&ch);
        }
        taken.clear();
        if (read_buffer != nullptr)
            kvlx_vfree(read_buffer, kReadBuffer);
        read_buffer = nullptr;
        if (memory_started)
            memory.stop();
        memory_started = false;
        kelvane_set_media_ops(nullptr);
        vlx_state_destroy(&state);
        g_fx = nullptr;
        VmkHostTest::TearDown();
    }

    static const vlx_ebmap_rec *lookup(vortel_channel *, uint16_t eb, uint32_t *status)
    {
        if (eb >= kEbs) {
            *status = VLX_EBMAP_RETIRED;
            return nullptr;
        }
        *status = g_fx->ebmap_status[eb];
        return &g_fx->ebmap[eb];
    }

    static void init_queue(vortel_queue *qq, const char *name)
    {
        qq->name = name;
        qq->count = 0;
        vlx_list_init(&qq->list);
    }

    void init_queues()
    {
        vortel_init_spin(&q.orq_lock, "vlx_orq");
        vortel_init_spin(&q.issue_lock, "vlx_issue");
        vortel_init_spin(&q.psub_lock, "vlx_parity_sub");
        vortel_init_spin(&q.comp_lock, "vlx_req_comp");
        for (vortel_queue_set *set : {&q.fg, &q.bg}) {
            init_queue(&set->main, "main");
            for (auto &b : set->bank)
                init_queue(&b, "bank");
        }
        for (vortel_queue *qq : {&q.zero, &q.done, &q.rbw, &q.held, &q.psub})
            init_queue(qq, "list");
        ordered_slots.assign(kOrderedSlots, nullptr);
        bank_slots.assign(VORTEL_BANK_RING_SLOTS, nullptr);
        q.ordered.slots = ordered_slots.data();
        q.ordered.nslots = kOrderedSlots;
        q.banked.slots = bank_slots.data();
        q.banked.nslots = VORTEL_BANK_RING_SLOTS;
    }

    // --- Fakes -----------------------------------------------------------
    // Queues a request as submission does once it passed validation; the
    // tests give requests the budgets their case needs instead of the ones
    // validation computes, so submission's own checks are left out.
    static void fake_queue(kelvane_request *r, bool head)
    {
        BackhalfTest *f = g_fx;
        vortel_queue_set *set = (r->flags & KELVANE_RF_BACKGROUND) ? &f->q.bg : &f->q.fg;
        vortel_queue *qq = r->queue_kind == 0 ? &set->main
                           : r->queue_kind == 1 ? &f->q.zero
                                                : &set->bank[r->bank % VORTEL_QUEUE_BANKS];
        vortel_spin_lock_irqsave(&f->q.orq_lock);
        if ((r->flags & KELVANE_RF_FAILED) && r->queue_kind != 0) {
            qq = &f->q.done;
            head = false;
        } else {
            kvlx_atomic_add(1, &f->q.queued);
        }
        r->sequence = ++f->q.sequence;
        r->flags |= KELVANE_RF_QUEUED;
        r->queue = qq;
        if (head)
            vlx_list_add_head(&r->qlink, &qq->list);
        else
            vlx_list_add_tail(&r->qlink, &qq->list);
        qq->count++;
        if (qq == &f->q.done)
            kvlx_set_bit(VORTEL_CF_COMPLETION_PENDING, f->flags);
        else
            kvlx_set_bit(VORTEL_CF_ISSUE_PENDING, f->flags);
        vortel_spin_unlock_irqrestore(&f->q.orq_lock);
    }

    static void fake_packetize(vortel_channel *, kelvane_request *r)
    {
        BackhalfTest *f = g_fx;
        kelvane_backhalf *b = &f->bh;
        f->packetized.push_back(r);
        auto bump = [&](uint32_t s) {
            b->hw_issued[s]++;
            r->stream_seq[s][1] = b->hw_issued[s];
        };
        switch (r->type) {
        case KELVANE_REQ_READ:
        case KELVANE_REQ_MASKED_READ: {
            bump(KELVANE_STREAM_BANK0 + r->bank % KELVANE_MAX_BANKS);
            bump(KELVANE_STREAM_DMA_READ);
            bump(KELVANE_STREAM_READ_REPORT);
            auto it = f->fail_reads.find(r);
            if (it != f->fail_reads.end() && it->second > 0) {
                it->second--;
                r->status = -1024;
                r->rr_eb = r->addr_eb;
                r->rr_page = (uint16_t)r->bank;
                r->rr_offset = r->addr_offset;
            }
            break;
        }
        case KELVANE_REQ_APPEND:
            bump(KELVANE_STREAM_PKT_CMD);
            if (f->appends_advance_flush)
                kelvane_flush_record_advance(&f->ch, &b->append_pos, r, r->size);
            break;
        case KELVANE_REQ_BARRIER:
        case KELVANE_REQ_NOOP:
            break;
        default:
            bump(KELVANE_STREAM_BANK0 + r->bank % KELVANE_MAX_BANKS);
            bump(KELVANE_STREAM_PKT_CMD);
            break;
        }
        if (f->complete_at_once)
            f->finish_all();
    }

    void install_ops()
    {
        ops.packetize = &BackhalfTest::fake_packetize;
        media.mel_record = [](vortel_channel *, uint16_t eb, int marked) { g_fx->mel.push_back({eb, marked}); };
        client.eb_notice = [](vortel_channel *, uint16_t eb) { g_fx->eb_notices.push_back(eb); };
        client.eb_event = [](vortel_channel *, uint16_t eb, int arg) { g_fx->eb_events.push_back({eb, arg}); };
        client.state_changed = [](vortel_channel *) { g_fx->state_changes++; };
        client.credit_update = [](void *, kelvane_request *r, int more) { g_fx->credit_calls.push_back({r, more}); };
    }

    // Command-ring indices of the bank syncs written (the card's sync
    // register, the sync command).
    std::vector<uint32_t> sync_at() const
    {
        std::vector<uint32_t> at;
        const uint64_t sync = ((uint64_t)(bh.pkt_block + KELVANE_REG_BANK_SYNC) << 32) | 0x37u;
        for (uint32_t i = 0; i < bh.cmd_producer && i < KELVANE_CMD_RING_WORDS; i++)
            if (cmd_ring[i] == sync)
                at.push_back(i);
        return at;
    }
    uint32_t bank_syncs(uint32_t bank) const { return bh.hw_issued[KELVANE_STREAM_BANK0 + bank]; }

    // The card reports every stream done.
    void finish_all()
    {
        for (uint32_t s = 0; s < KELVANE_STREAM_COUNT; s++)
            bh.hw_done[s] = bh.hw_issued[s];
        kvlx_set_bit(VORTEL_CF_COMPLETION_PENDING, flags);
    }

    // --- Requests --------------------------------------------------------
    kelvane_request *make(int32_t type, uint32_t kind = 0, uint32_t bank = 0)
    {
        if (pool_used == taken.size()) {
            ADD_FAILURE() << "the test takes more than the " << kPoolSize << " requests of the pool";
            abort();
        }
        kelvane_request *r = taken[pool_used++];
        vortel_ioctx *io = r->ioctx;
        vortel_request_reset(r);
        io->done = 0;
        r->type = type;
        r->priority = 1;
        vlx_list_init(&r->group);
        vlx_list_init(&r->qlink);
        r->leader = r;
        r->member_count = r->members_total = r->members_unissued = 1;
        r->flags = KELVANE_RF_LEADER | KELVANE_RF_TAIL;
        r->queue_kind = kind;
        r->bank = bank;
        if (kind == 2)
            r->bank_mask = 1u << bank;
        r->addr_eb = 0xFFFF;
        r->op = KELVANE_OP_RAW;
        // What validation budgets for the NAND commands the emitters write
        // (the bare bank command, a flush record's page program).
        for (uint32_t b = 0; type != KELVANE_REQ_READ && type != KELVANE_REQ_MASKED_READ && b < KELVANE_MAX_BANKS; b++) {
            r->budget[KELVANE_RES_BANK_CMD + b] = 3;
            r->budget[KELVANE_RES_BANK_PARAM + b] = 10;
        }
        return r;
    }
    kelvane_request *read(uint16_t eb, uint32_t offset, uint32_t size, uint32_t bank)
    {
        kelvane_request *r = make(KELVANE_REQ_READ, 2, bank);
        r->addr_eb = eb;
        r->addr_offset = offset;
        r->size = size;
        // The buffer a read lands in, which validation maps.
        EXPECT_LE(size, kReadBuffer);
        EXPECT_EQ(0, kvlx_sgl_map_bytes(r->sgl, read_buffer, size < kReadBuffer ? size : kReadBuffer));
        return r;
    }
    // Makes `members` follow `leader` in its group.
    void group(kelvane_request *leader, std::initializer_list<kelvane_request *> members)
    {
        leader->flags &= ~KELVANE_RF_TAIL;
        for (kelvane_request *m : members) {
            vlx_list_add_tail(&m->group, &leader->group);
            m->leader = leader;
            m->flags &= ~(KELVANE_RF_LEADER | KELVANE_RF_TAIL);
            leader->member_count++;
        }
        (members.size() ? *(members.end() - 1) : leader)->flags |= KELVANE_RF_TAIL;
        leader->members_total = leader->members_unissued = leader->member_count;
    }
    void submit(kelvane_request *r)
    {
        // A queued member may be completed and freed by the worker at once:
        // the next is read before.
        kelvane_request *leader = r->leader ? r->leader : r;
        for (kelvane_request *m = leader; m;) {
            kelvane_request *next = vortel_group_next(leader, m);
            fake_queue(m, false);
            m = next;
        }
    }
    // The pool's free list, most recently freed first.
    std::vector<kelvane_request *> free_list()
    {
        std::vector<kelvane_request *> out;
        vortel_spin_lock_irqsave(&ch.pool.lock);
        for (vlx_list_node *n = ch.pool.free_requests.next; n != &ch.pool.free_requests; n = n->next)
            out.push_back(kelvane_request_from_group(n));
        vortel_spin_unlock_irqrestore(&ch.pool.lock);
        return out;
    }
    // What completion gave back to the pool, in the order it did.
    std::vector<kelvane_request *> freed()
    {
        std::vector<kelvane_request *> out = free_list();
        std::reverse(out.begin(), out.end());
        return out;
    }
    uint32_t pool_free()
    {
        vortel_spin_lock_irqsave(&ch.pool.lock);
        uint32_t n = ch.pool.free_count;
        vortel_spin_unlock_irqrestore(&ch.pool.lock);
        return n;
    }
    bool was_freed(kelvane_request *r)
    {
        std::vector<kelvane_request *> f = free_list();
        return std::find(f.begin(), f.end(), r) != f.end();
    }
    // The request waits at the head of the queue it goes back to for another
    // try (its bank's read queue, or its main queue).
    bool requeued_first(kelvane_request *r)
    {
        vortel_queue_set *set = (r->flags & KELVANE_RF_BACKGROUND) ? &q.bg : &q.fg;
        vortel_queue *qq = r->queue_kind == 0 ? &set->main
                           : r->queue_kind == 1 ? &q.zero
                                                : &set->bank[r->bank % VORTEL_QUEUE_BANKS];
        return r->queue == qq && (r->flags & KELVANE_RF_QUEUED) && vortel_queue_first(qq) == r;
    }
    // The issue pass took the request off its queue for the card.
    void take(kelvane_request *r)
    {
        if (r->queue == nullptr)
            return;
        vlx_list_del_init(&r->qlink);
        r->queue->count--;
        r->queue = nullptr;
        kvlx_atomic_sub(1, &q.queued);
    }
    // The channel was failed: "Failing channel." once, with the register
    // dump or quietly, and it is bad.
    ::testing::AssertionResult failed_once(bool with_dump)
    {
        size_t lines = log_matches("<3>vlxerr vxc7: Failing channel.\n");
        size_t dumps = register_dumps();
        if (lines == 1 && dumps == (with_dump ? 1u : 0u) && state.state == VORTEL_CHANNEL_BAD)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << lines << " failure lines, " << dumps << " register dumps, state "
                                             << state.state;
    }
    bool channel_failed()
    {
        return state.state == VORTEL_CHANNEL_BAD || logged("Failing channel.") || register_dumps() != 0;
    }
    // Register dumps of the channel so far: each prints the software state
    // (the card-side part needs a card, which these tests do without).
    static size_t register_dumps()
    {
        size_t n = 0;
        for (auto &l : log_lines())
            n += l.find("vxc7: == software status") != std::string::npos;
        return n;
    }
    // Lines of the request's own print under the prefix the watchdog gives it.
    static size_t request_dumps(const kelvane_request *r)
    {
        char line[160];
        kvlx_snprintf(line, sizeof(line), "<6>vlxinf      %s request %p\n", vortel_request_type_name(r->type),
                      (const void *)r);
        return log_matches(line);
    }
    size_t index_of(const std::vector<kelvane_request *> &v, kelvane_request *r) const
    {
        for (size_t i = 0; i < v.size(); i++)
            if (v[i] == r)
                return i;
        return (size_t)-1;
    }
    // Completes a list of requests that never reached the card.
    void complete(std::initializer_list<kelvane_request *> rs)
    {
        vlx_list_node list;
        vlx_list_init(&list);
        for (auto *r : rs)
            vlx_list_add_tail(&r->qlink, &list);
        vortel_request_complete_list(&ch, &list, 1);
    }
    static bool logged(const char *text) { return vmk_sim_log_find(text, 0) != (size_t)-1; }
    static size_t log_matches(const char *text)
    {
        size_t n = 0;
        for (size_t i = vmk_sim_log_find(text, 0); i != (size_t)-1; i = vmk_sim_log_find(text, i + 1))
            n++;
        return n;
    }
    uint64_t issue(int blocking = 1)
    {
        uint64_t t = 0;
        kelvane_issue_pass(&ch, blocking, &t);
        return t;
    }
    uint64_t poll() { return kelvane_worker_poll(&ch, 1); }
    uint64_t now() { return vortel_getmicrotime(); }
};
