// The groomer's info nodes and the per-erase-block tables (see
// vlx_groomer_info.h).
#include "ftl/vlx_groomer_info.h"

#include <errno.h>

#include "engine/kelvane_eb_info.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_log.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

constexpr uint32_t kEffWindows[VLX_GC_EFF_WINDOWS] = {1, 10, 100, 1000};
constexpr uint64_t kCursorBase = 1000;

const char *dev_name(vlx_log *log) { return vlx_log_dev_name(log); }

vlx_groomer *groomer0(vlx_gc *gc) { return gc != nullptr ? KVLX_LOAD(&gc->groomers[0]) : nullptr; }

// --- text nodes ----------------------------------------------------------------------------

int print_internals(void *data, uint32_t, kvlx_info_data_handle *h)
{
    vlx_gc *gc = static_cast<vlx_gc *>(data);
    vlx_groomer *g = groomer0(gc);
    if (g == nullptr)
        return 0;
    vortel_spin_lock_irqsave(&g->lock);
    kvlx_info_printf(h, "EB: %d\n", (int)KVLX_LOAD(&g->eb));
    kvlx_info_printf(h, "Slots: %d\n", (int)g->slots);
    kvlx_info_printf(h, "first free: %d\n", (int)g->first_free_slot);
    kvlx_info_printf(h, "incomplete: %d\n", (int)g->incomplete_slot);
    kvlx_info_printf(h, "next read: %d\n", (int)g->next_read_slot);
    kvlx_info_printf(h, "first valid: %d\n", (int)g->first_valid_slot);
    kvlx_info_printf(h, "next logical: %d\n", (int)g->next_logical);
    kvlx_info_printf(h, "next write: %d\n", (int)g->next_write_slot);
    kvlx_info_printf(h, "last free: %d\n", (int)g->last_free_slot);
    kvlx_info_printf(h, "slots read: %d\n", (int)g->slots_read);
    kvlx_info_printf(h, "slots_finished: %d\n", (int)g->slots_finished);
    kvlx_info_printf(h, "expecting logical packet: %lu\n", (unsigned long)g->expect_key);
    kvlx_info_printf(h, "state = %d - read_done = %d - read pending %s - write pending %s - error%d\n", (int)g->phase,
                     (int)g->read_done, vlx_list_empty(&g->reads) ? "NO" : "YES",
                     vlx_list_empty(&g->writes) ? "NO" : "YES", (int)g->command_error);
    vortel_spin_unlock_irqrestore(&g->lock);
    return 0;
}

int print_stats(void *data, uint32_t, kvlx_info_data_handle *h)
{
    vlx_log *log = static_cast<vlx_gc *>(data)->log;
    kvlx_info_printf(h, "Blocks Erased: %d Bytes: %lu\n", (int)KVLX_LOAD(&log->erased_blocks),
                     (unsigned long)KVLX_LOAD(&log->erased_bytes));
    kvlx_info_printf(h, "Data copied: %lu\n", (unsigned long)KVLX_LOAD(&log->copied_bytes));
    return 0;
}

int print_state(void *data, uint32_t, kvlx_info_data_handle *h)
{
    vlx_groomer *g = groomer0(static_cast<vlx_gc *>(data));
    kvlx_info_printf(h, "%s\n", g != nullptr ? vlx_groomer_state_name(g) : "");
    return 0;
}

int print_effectiveness(void *data, uint32_t, kvlx_info_data_handle *h)
{
    vlx_gc *gc = static_cast<vlx_gc *>(data);
    const uint32_t samples = KVLX_LOAD(&gc->samples);
    for (int i = 0; i < VLX_GC_EFF_WINDOWS; i++) {
        const uint32_t w = kEffWindows[i];
        kvlx_info_printf(h, "last %u sample%s: ", w, w == 1 ? "" : "s");
        if (samples < w) {
            kvlx_info_printf(h, "insufficient data\n");
            continue;
        }
        const uint32_t a = KVLX_LOAD(&gc->eff[i]);
        kvlx_info_printf(h, "%d.%02d\n", (int)(a / 100), (int)(a % 100));
    }
    return 0;
}

// --- value nodes ---------------------------------------------------------------------------

// A written value as the node's width holds it.
uint64_t written(const kvlx_info_desc *wr)
{
    if (wr->size >= 8) {
        uint64_t v = 0;
        kvlx_memcpy(&v, wr->data, 8);
        return v;
    }
    uint32_t v = 0;
    kvlx_memcpy(&v, wr->data, 4);
    return v;
}

// Hands the current value to a reader; for a write, takes the written one.
int value_cmd(uint32_t cmd, kvlx_info_desc *rd, kvlx_info_desc *wr, uint64_t current, uint64_t *v)
{
    uint32_t v32 = (uint32_t)current;
    uint64_t v64 = current;
    const bool wide = (rd != nullptr ? rd->size : (wr != nullptr ? wr->size : 8)) >= 8;
    if (cmd == 256) {
        const int rc = kvlx_info_handle_cmd(cmd, rd, wr, wide ? static_cast<void *>(&v64) : &v32);
        return rc;
    }
    if (wr == nullptr)
        return -EINVAL;
    *v = written(wr);
    return 0;
}

// Every tunable node carries the collector; the member is named by the
// handler.
enum tunable {
    T_ACTIVE_EB,
    T_RUNWAY,
    T_LOW_WATER,
    T_HIGH_WATER,
    T_LOW_DELTA,
    T_HIGH_DELTA,
    T_HARDER,
    T_CONSIDER_IDLE,
    T_IDLE_RATE,
    T_BUFFER,
    T_OLDEST_INTERVAL,
    T_OLDEST_COUNT,
    T_CACHE_1,
    T_CACHE_2,
    T_CACHE_3,
    T_CACHE_4,
    T_MAX_VBM,
};

uint64_t current_of(vlx_gc *gc, tunable t)
{
    vlx_groomer *g = groomer0(gc);
    switch (t) {
    case T_ACTIVE_EB: return KVLX_LOAD(&gc->active_groom_eb);
    case T_RUNWAY: return vlx_gc_runway(gc);
    case T_LOW_WATER: return vlx_gc_low_water(gc);
    case T_HIGH_WATER: return vlx_gc_high_water(gc);
    case T_LOW_DELTA: return KVLX_LOAD(&gc->low_delta);
    case T_HIGH_DELTA: return KVLX_LOAD(&gc->high_delta);
    case T_HARDER: return KVLX_LOAD(&gc->harder_threshold);
    case T_CONSIDER_IDLE: return KVLX_LOAD(&gc->consider_idle_rate);
    case T_IDLE_RATE: return KVLX_LOAD(&gc->idle_groom_rate);
    case T_BUFFER: return g != nullptr ? KVLX_LOAD(&g->buffer_kib) : 0;
    case T_OLDEST_INTERVAL: return KVLX_LOAD(&gc->oldest_interval_ms);
    case T_OLDEST_COUNT: return KVLX_LOAD(&gc->oldest_count);
    case T_CACHE_1:
    case T_CACHE_2:
    case T_CACHE_3:
    case T_CACHE_4: return KVLX_LOAD(&gc->cache_thresholds[t - T_CACHE_1]);
    case T_MAX_VBM: return g != nullptr ? KVLX_LOAD(&g->max_vbm_ranges) : 0;
    }
    return 0;
}

void set_delta(vlx_gc *gc, bool high, uint64_t v)
{
    vlx_log *log = gc->log;
    const char *which = high ? "high" : "low";
    vortel_spin_lock_irqsave(&log->chain_lock);
    if (v < log->eb_packets) {
        kvlx_print("<6>vlxinf %s: %s water delta %lu too small (minimum %u) for log %s\n", dev_name(log), which,
                   (unsigned long)v, log->eb_packets, log->name);
    } else {
        if (high)
            KVLX_STORE(&gc->high_delta, v);
        else
            KVLX_STORE(&gc->low_delta, v);
        kvlx_print("<6>vlxinf %s: set %s water delta to %lu packets for log %s\n", dev_name(log), which,
                   (unsigned long)v, log->name);
        // The groom-harder flag follows the new mark at once.
        vlx_log_check_space(log);
    }
    vortel_spin_unlock_irqrestore(&log->chain_lock);
}

void set_value(vlx_gc *gc, tunable t, uint64_t v)
{
    vlx_log *log = gc->log;
    vlx_groomer *g = groomer0(gc);
    const uint32_t v32 = (uint32_t)v;
    switch (t) {
    case T_LOW_DELTA:
    case T_HIGH_DELTA: set_delta(gc, t == T_HIGH_DELTA, v); return;
    case T_HARDER: KVLX_STORE(&gc->harder_threshold, v >= 99 ? 98u : v32); return;
    case T_CONSIDER_IDLE: KVLX_STORE(&gc->consider_idle_rate, v32); return;
    case T_IDLE_RATE: KVLX_STORE(&gc->idle_groom_rate, v32); return;
    case T_BUFFER: {
        vortel_channel *ch = log->channel;
        const uint32_t min = 3 * (ch->geometry.row_data_bytes / 1024);
        const uint64_t m = ((uint64_t)ch->geometry.max_transfer / 1024) * 90 / 100;
        const uint32_t max = m < 16384 ? (uint32_t)m : 16384;
        if (v < min)
            kvlx_print("<6>vlxinf %s: set groomer buffer size too small (%u min %u) for log %s\n", dev_name(log), v32,
                       min, log->name);
        else if (v > max)
            kvlx_print("<6>vlxinf %s: set groomer buffer size too large (%u max %u) for log %s\n", dev_name(log), v32,
                       max, log->name);
        else if (g != nullptr) {
            KVLX_STORE(&g->buffer_kib, v32);
            kvlx_print("<6>vlxinf %s: set request batch size to %u for log %s\n", dev_name(log), v32, log->name);
        }
        return;
    }
    case T_OLDEST_INTERVAL:
        if (v <= 100) {
            kvlx_print("<6>vlxinf %s: oldest groom value should be greater than 1/10 second (100)\n", dev_name(log));
            return;
        }
        KVLX_STORE(&gc->oldest_interval_ms, v32);
        kvlx_print("<6>vlxinf %s: set groom oldest leb interval to %ums for log %s\n", dev_name(log), v32, log->name);
        return;
    case T_OLDEST_COUNT:
        // A cache-format log always grooms its oldest block.
        if (log->info.cache_format)
            return;
        KVLX_STORE(&gc->oldest_count, v32);
        if (v32 == 0)
            kvlx_print("<6>vlxinf %s: disable oldest groomer for log %s\n", dev_name(log), log->name);
        else
            kvlx_print("<6>vlxinf %s: set groom oldest leb count to %u for log %s\n", dev_name(log), v32, log->name);
        return;
    case T_CACHE_1:
    case T_CACHE_2:
    case T_CACHE_3:
    case T_CACHE_4:
        KVLX_STORE(&gc->cache_thresholds[t - T_CACHE_1], v32);
        kvlx_print("<6>vlxinf %s: set groom ditch threshold %d to %u for log %s\n", dev_name(log),
                   (int)(t - T_CACHE_1 + 1), v32, log->name);
        return;
    case T_MAX_VBM:
        if (g == nullptr || v == g->max_vbm_ranges)
            return;
        if (v >= 1 && v <= 100) {
            KVLX_STORE(&g->max_vbm_ranges, v32);
            kvlx_print("<6>vlxinf %s: groomer max_vbm_ranges for log %s changed to %u.\n", dev_name(log), log->name,
                       v32);
        } else {
            kvlx_print("<6>vlxinf %s: groomer max_vbm_ranges for log %s out of range 1..100, unchanged.\n",
                       dev_name(log), log->name);
        }
        return;
    default: return;
    }
}

template <tunable T> int handle(void *data, uint32_t cmd, kvlx_info_desc *rd, kvlx_info_desc *wr)
{
    vlx_gc *gc = static_cast<vlx_gc *>(data);
    uint64_t v = 0;
    const int rc = value_cmd(cmd, rd, wr, current_of(gc, T), &v);
    if (rc != 0 || cmd != 128)
        return rc;
    set_value(gc, T, v);
    return 0;
}

struct value_node {
    const char *name;
    uint32_t type, mode;
    kvlx_info_handler_fn fn;
};

const value_node kValueNodes[] = {
    {"active-eb", KVLX_INFO_UINT32, 0444, handle<T_ACTIVE_EB>},
    {"runway", KVLX_INFO_UINT64, 0444, handle<T_RUNWAY>},
    {"low-water", KVLX_INFO_UINT64, 0444, handle<T_LOW_WATER>},
    {"high-water", KVLX_INFO_UINT64, 0444, handle<T_HIGH_WATER>},
    {"low-water-delta", KVLX_INFO_UINT64, 0644, handle<T_LOW_DELTA>},
    {"high-water-delta", KVLX_INFO_UINT64, 0644, handle<T_HIGH_DELTA>},
    {"groom-harder-threshold", KVLX_INFO_UINT32, 0644, handle<T_HARDER>},
    {"consider-idle-rate", KVLX_INFO_UINT32, 0644, handle<T_CONSIDER_IDLE>},
    {"idle-groom-rate", KVLX_INFO_UINT32, 0644, handle<T_IDLE_RATE>},
    {"groom-buffer-size", KVLX_INFO_UINT32, 0644, handle<T_BUFFER>},
    {"groom-oldest-leb-interval", KVLX_INFO_UINT32, 0644, handle<T_OLDEST_INTERVAL>},
    {"groom-oldest-leb-count", KVLX_INFO_UINT32, 0644, handle<T_OLDEST_COUNT>},
    {"groom-cache-threshold-1", KVLX_INFO_UINT32, 0644, handle<T_CACHE_1>},
    {"groom-cache-threshold-2", KVLX_INFO_UINT32, 0644, handle<T_CACHE_2>},
    {"groom-cache-threshold-3", KVLX_INFO_UINT32, 0644, handle<T_CACHE_3>},
    {"groom-cache-threshold-4", KVLX_INFO_UINT32, 0644, handle<T_CACHE_4>},
    {"max-vbm-ranges", KVLX_INFO_UINT32, 0644, handle<T_MAX_VBM>},
};

// --- per-erase-block tables ------------------------------------------------------------------

int32_t state_of(const vlx_state &s) { return KVLX_LOAD(&s.state); }

struct leb_cursor {
    uint64_t pos;
};

vlx_log *log_of(void *data) { return static_cast<vlx_log *>(data); }

// Cursors are plain numbers offset by 1000 so that none is null.
void *as_cursor(uint64_t v) { return reinterpret_cast<void *>((uintptr_t)(v + kCursorBase)); }
uint64_t from_cursor(void *rec) { return (uint64_t)reinterpret_cast<uintptr_t>(rec) - kCursorBase; }

void *leb_init(void *data, uint64_t *pos, kvlx_info_data_handle *)
{
    vlx_log *log = log_of(data);
    return *pos < log->eb_count ? as_cursor(*pos) : nullptr;
}
void *leb_next(void *data, void *rec, uint64_t *pos)
{
    vlx_log *log = log_of(data);
    const uint64_t i = from_cursor(rec) + 1;
    *pos = i;
    return i < log->eb_count ? as_cursor(i) : nullptr;
}
void leb_stop(void *, void *) {}
int leb_show(void *data, void *rec, kvlx_info_data_handle *h)
{
    vlx_leb_stats_row(h, log_of(data), (uint16_t)from_cursor(rec));
    return 0;
}

void *seq_init(void *data, uint64_t *pos, kvlx_info_data_handle *)
{
    vlx_log *log = log_of(data);
    if (*pos >= log->eb_count || log->head == VLX_NO_EB)
        return nullptr;
    uint16_t eb = log->head;
    for (uint64_t i = 0; i < *pos; i++) {
        eb = log->states[eb].next;
        if (eb == VLX_NO_EB)
            return nullptr;
    }
    return as_cursor(eb);
}
void *seq_next(void *data, void *rec, uint64_t *pos)
{
    vlx_log *log = log_of(data);
    const uint16_t next = log->states[(uint16_t)from_cursor(rec)].next;
    (*pos)++;
    return next != VLX_NO_EB ? as_cursor(next) : nullptr;
}
int seq_show(void *data, void *rec, kvlx_info_data_handle *h)
{
    vlx_log *log = log_of(data);
    vlx_leb_stats_row(h, log, (uint16_t)((uint16_t)from_cursor(rec) - log->first_eb));
    return 0;
}

// The snapshot of the persisted-bitmap order that one read prints from.
struct ptrim_entry {
    uint16_t eb;
    uint64_t seq;
    uint64_t persisted;
};
struct ptrim_snapshot {
    uint32_t position, count, alloc_bytes, cursor_count, cursor_eb, mid_eb;
    uint64_t target;
    ptrim_entry entries[1];
};

size_t snapshot_bytes(uint32_t n)
{
    return sizeof(ptrim_snapshot) + (size_t)(n != 0 ? n - 1 : 0) * sizeof(ptrim_entry);
}

void *ptrim_init(void *data, uint64_t *pos, kvlx_info_data_handle *)
{
    vlx_log *log = log_of(data);
    const uint64_t p = *pos;
    uint32_t n = KVLX_LOAD(&log->chain_count);
    for (;;) {
        if (n < p)
            return nullptr;
        const size_t bytes = snapshot_bytes(n);
        ptrim_snapshot *s = static_cast<ptrim_snapshot *>(kvlx_vmalloc(bytes));
        if (s == nullptr)
            return nullptr;
        vortel_spin_lock_irqsave(&log->chain_lock);
        if (log->chain_count < n) {
            vortel_spin_unlock_irqrestore(&log->chain_lock);
            kvlx_vfree(s, bytes);
            n = KVLX_LOAD(&log->chain_count);
            continue;
        }
        if (p > n) {
            vortel_spin_unlock_irqrestore(&log->chain_lock);
            kvlx_vfree(s, bytes);
            return nullptr;
        }
        const vlx_vbm_writer &w = log->vbm;
        s->position = (uint32_t)p;
        s->count = 0;
        s->alloc_bytes = (uint32_t)bytes;
        s->cursor_count = w.cursor_count;
        s->cursor_eb = w.cursor;
        s->target = w.target;
        s->mid_eb = VLX_NO_EB;
        if (w.inited) {
            for (vlx_list_node *i = w.pending.next; i != &w.pending && s->count < n; i = i->next) {
                const vlx_leb_state *st = VLX_CONTAINER_OF(i, vlx_leb_state, vbm_link);
                ptrim_entry &e = s->entries[s->count++];
                e.eb = (uint16_t)(st - log->states);
                e.seq = st->seq;
                e.persisted = st->vbm_persisted;
                if (s->mid_eb == VLX_NO_EB && e.persisted >= s->target)
                    s->mid_eb = e.eb;
            }
        }
        vortel_spin_unlock_irqrestore(&log->chain_lock);
        // An empty pending list prints nothing at all.
        if (s->count == 0 || s->position > s->count) {
            kvlx_vfree(s, bytes);
            return nullptr;
        }
        return s;
    }
}
void *ptrim_next(void *, void *rec, uint64_t *pos)
{
    ptrim_snapshot *s = static_cast<ptrim_snapshot *>(rec);
    s->position++;
    *pos = s->position;
    // The snapshot itself is freed by the stop, which every read runs.
    return s->position <= s->count ? s : nullptr;
}
void ptrim_stop(void *, void *rec)
{
    ptrim_snapshot *s = static_cast<ptrim_snapshot *>(rec);
    if (s != nullptr)
        kvlx_vfree(s, s->alloc_bytes);
}
int ptrim_show(void *, void *rec, kvlx_info_data_handle *h)
{
    const ptrim_snapshot *s = static_cast<const ptrim_snapshot *>(rec);
    const uint32_t i = s->position, c = s->count;
    if (i < c) {
        const ptrim_entry &e = s->entries[i];
        kvlx_info_printf(h, "%4d %4u 0x%-12lx 0x%-12lx%s\n", (int)i, (unsigned)e.eb, (unsigned long)e.seq,
                         (unsigned long)e.persisted, e.eb == s->mid_eb ? "<===" : "");
        return 0;
    }
    if (i > c)
        return -EINVAL;
    kvlx_info_printf(h, "Log size: %u, min 0x%-12lxmax 0x%-12lx\n", c, (unsigned long)s->entries[0].persisted,
                     (unsigned long)s->entries[c - 1].persisted);
    kvlx_info_printf(h, "Mid mark pos: %u, within LEB %u time 0x%-12lx\n", s->cursor_count, s->cursor_eb,
                     (unsigned long)s->target);
    return 0;
}

const kvlx_info_seq_ops kLebStatsOps = {leb_init, leb_next, leb_stop, leb_show};
const kvlx_info_seq_ops kLebBySeqOps = {seq_init, seq_next, leb_stop, seq_show};
const kvlx_info_seq_ops kPtrimOps = {ptrim_init, ptrim_next, ptrim_stop, ptrim_show};

} // namespace

void vlx_leb_stats_row(kvlx_info_data_handle *h, vlx_log *log, uint16_t index)
{
    const uint16_t e = (uint16_t)(log->first_eb + index);
    vortel_channel *ch = log->channel;
    vlx_leb_state *s = log->states != nullptr && e < ch->geometry.num_erase_blocks ? &log->states[e] : nullptr;
    if (s == nullptr || state_of(s->func) == VLX_LEB_FUNC_UNKNOWN) {
        kvlx_info_printf(h, "%5d ----- ----- -------- -------- -------- -------- ---------- ---------- ----- ----------\n",
                         (int)e);
        return;
    }
    // The counter at closing never reads below the current valid count
    // (the row shows the raised value; the record keeps its own).
    const uint32_t v = KVLX_LOAD(&s->valid);
    const uint32_t at_close = KVLX_LOAD(&s->valid_at_close);
    const uint32_t k = v > at_close ? v : at_close;
    const uint32_t n = (uint32_t)vlx_log_eb_usable_packets(log, e);
    const uint32_t q = (uint32_t)vlx_log_eb_packets(log, e);
    const uint32_t reserve = n - q;
    const uint32_t unclosed = n - k;
    const uint32_t flags = ch->eb_info != nullptr ? ch->eb_info[e].flags & 1u : 0;
    kvlx_info_printf(h, "%s %5u %8lu %5u %5u %10u %10u %10u %10u %10u %10u %10u %10u %10u %10u %2u\n", "0.1", (unsigned)e,
                     (unsigned long)s->seq, (unsigned)s->prev, (unsigned)s->next, n, log->eb_packets - n, unclosed, k,
                     reserve, v, k - v, reserve < unclosed ? q - k : 0u, (unsigned)state_of(s->func),
                     (unsigned)state_of(s->proc), flags);
}

int vlx_leb_stats_hdr_show(void *, uint32_t, kvlx_info_data_handle *) { return 0; }
const kvlx_info_seq_ops *vlx_leb_stats_ops(void) { return &kLebStatsOps; }
const kvlx_info_seq_ops *vlx_leb_stats_by_seq_ops(void) { return &kLebBySeqOps; }
const kvlx_info_seq_ops *vlx_ptrim_stats_ops(void) { return &kPtrimOps; }

int vlx_groomer_info_nodes_create(vlx_log *log)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr || log->info_dir == nullptr)
        return -EINVAL;
    kvlx_info_node *dir = nullptr;
    const int rc = kvlx_info_create_dir(log->info_dir, "groomer", &dir);
    if (rc != 0)
        return rc;
    gc->info_dir = dir;
    (void)kvlx_info_create_text(dir, "internals", 0444, print_internals, gc);
    (void)kvlx_info_create_text(dir, "stats", 0444, print_stats, gc);
    (void)kvlx_info_create_text(dir, "state", 0444, print_state, gc);
    (void)kvlx_info_create_text(dir, "effectiveness", 0444, print_effectiveness, gc);
    for (const value_node &v : kValueNodes)
        (void)kvlx_info_create_proc(dir, v.name, v.type, v.mode, v.fn, gc, v.type == KVLX_INFO_UINT64 ? 8 : 4);
    return 0;
}

void vlx_groomer_info_nodes_remove(vlx_log *log)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr || gc->info_dir == nullptr)
        return;
    kvlx_info_remove_node(&gc->info_dir);
    gc->info_dir = nullptr;
}
