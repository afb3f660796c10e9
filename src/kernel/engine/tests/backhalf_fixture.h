// A channel with the back half bound to it and a fake card: the fake
// "packetizer" advances the stream counters the engine compares, and, when
// asked, reports everything done at once. The front-half calls are small
// fakes that keep the same contracts (queueing, requeueing, freeing).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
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
#include "vmk/sim.h"

class BackhalfTest;
inline BackhalfTest *g_fx = nullptr;

class BackhalfTest : public ::testing::Test {
  public:
    static constexpr uint32_t kBanks = 4;
    static constexpr uint32_t kEbs = 64;
    static constexpr uint32_t kPageBytes = 16384;
    static constexpr uint32_t kOrderedSlots = 256;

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
    kelvane_bh_ops ops{};
    kelvane_media_ops media{};  // registered for the test
    kelvane_backhalf bh{};
    std::vector<kelvane_eb_info> eb_info;
    std::vector<vlx_ebmap_rec> ebmap;
    std::vector<uint8_t> ebmap_status;
    std::vector<kelvane_request *> ordered_slots, bank_slots;
    std::vector<uint64_t> cmd_ring;
    std::unique_ptr<kelvane_request[]> pool;
    uint32_t pool_used = 0;

    // What the fakes saw.
    std::vector<kelvane_request *> packetized, freed, requeued, signalled;
    // The event ring in host memory (no card writes it: tests post events).
    std::vector<uint32_t> evt_ring;
    uint32_t evt_producer = 0;
    std::vector<std::pair<uint16_t, int>> mel, eb_events;
    std::vector<uint16_t> eb_notices;
    std::vector<int> fails;
    std::vector<uint32_t> bank_syncs;
    std::vector<uint32_t> sync_at; // command-ring producer index at each bank sync
    uint32_t dumps = 0, state_changes = 0, snapshots = 0;
    // Controls of the fakes.
    bool complete_at_once = true;
    bool appends_advance_flush = false;
    int validate_rc = 0;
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
        g_fx = this;
        vmk_sim_clock_set_mode(VMK_SIM_CLOCK_MANUAL, 1.0);
        vmk_sim_clock_advance_us(1000000000ull); // well away from zero
        vmk_sim_log_clear();
        vlx_module_params_reset();
        ap_eb = 0xFFFF;
        ch.bus_name = "vxc7";
        ch.node = -1;
        ch.geometry.banks = kBanks;
        ch.geometry.planes = 1;
        ch.geometry.total_pads = 8;
        ch.geometry.data_pads = 8;
        ch.geometry.num_erase_blocks = kEbs;
        ch.geometry.page_slots = 64;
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
        ASSERT_EQ(0, kelvane_bh_bind(&bh, &ch, &ops));
        evt_ring.assign(KELVANE_EVT_RING_WORDS, KELVANE_INTR_IDLE);
        bh.evt_ring = evt_ring.data();
        cmd_ring.assign(KELVANE_CMD_RING_WORDS, 0);
        bh.cmd_ring = cmd_ring.data();
        bh.transfer_unit = 512;
        bh.pkt_block = 0x10000;
        pool.reset(new kelvane_request[512]);
    }

    void TearDown() override
    {
        kelvane_bh_unbind(&bh);
        kelvane_set_media_ops(nullptr);
        vlx_state_destroy(&state);
        g_fx = nullptr;
        vmk_sim_clock_set_mode(VMK_SIM_CLOCK_REAL, 1.0);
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
        ops.validate = [](kelvane_request *) { return g_fx->validate_rc; };
        ops.requeue = [](vortel_channel *, kelvane_request *r) {
            g_fx->requeued.push_back(r);
            fake_queue(r, r->queue_kind != 0);
        };
        ops.requeue_released = ops.requeue;
        ops.free_list = [](vlx_list_node *list) {
            while (!vlx_list_empty(list)) {
                kelvane_request *r = kelvane_request_from_group(list->next);
                vlx_list_del_init(&r->group);
                g_fx->freed.push_back(r);
            }
        };
        ops.signal_done = [](vortel_ioctx *io) { g_fx->signalled.push_back(io->request); };
        ops.channel_fail = [](vortel_channel *, int dump) {
            g_fx->fails.push_back(dump);
            g_fx->state.state = VORTEL_CHANNEL_BAD;
        };
        ops.request_dump = [](const kelvane_request *, const char *) { g_fx->dumps++; };
        ops.packetize = &BackhalfTest::fake_packetize;
        ops.bank_sync = [](vortel_channel *, uint32_t bank) {
            g_fx->bank_syncs.push_back(bank);
            g_fx->sync_at.push_back(g_fx->bh.cmd_producer);
            return ++g_fx->bh.hw_issued[KELVANE_STREAM_BANK0 + bank];
        };
        ops.periodic_snapshot = [](vortel_channel *) { g_fx->snapshots++; };
        media.mel_record = [](vortel_channel *, uint16_t eb, int marked) { g_fx->mel.push_back({eb, marked}); };
        client.eb_notice = [](vortel_channel *, uint16_t eb) { g_fx->eb_notices.push_back(eb); };
        client.eb_event = [](vortel_channel *, uint16_t eb, int arg) { g_fx->eb_events.push_back({eb, arg}); };
        client.state_changed = [](vortel_channel *) { g_fx->state_changes++; };
        client.credit_update = [](void *, kelvane_request *r, int more) { g_fx->credit_calls.push_back({r, more}); };
    }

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
        kelvane_request *r = &pool[pool_used++];
        kvlx_memset(r, 0, sizeof(*r));
        r->channel = &ch;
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
        for (auto &p : r->subst_pad)
            p = -1;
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
        kelvane_request *leader = r->leader ? r->leader : r;
        for (kelvane_request *m = leader; m; m = vortel_group_next(leader, m))
            fake_queue(m, false);
    }
    bool was_freed(kelvane_request *r) const
    {
        for (auto *x : freed)
            if (x == r)
                return true;
        return false;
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
