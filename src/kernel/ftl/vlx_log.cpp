// The log: erase-block states, initialisation and teardown, the free pool,
// append allocation, unlinking, capacity and the space check, failure, the
// append point, sequence checks and the sequence index, and the channel's
// hook table.
#include "ftl/vlx_log.h"

#include <errno.h>

#include "engine/kelvane_addr.h"
#include "engine/vlx_channel_client_ops.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_submit.h"
#include "engine/vlx_worker.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_destager.h"
#include "ftl/vlx_eb_table.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_paddr.h"
#include "media/vlx_ebmap.h"
#include "media/kelvane_nv.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groom_select.h"
#include "ftl/vlx_vbm.h"
#include "media/kelvane_eq.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"

// Both name tables are indexed by the state's number, so their order must follow the values of the
// state constants, with entry 0 for a state not yet set.
const char *const vlx_leb_functional_state_names[8] = {
    "INVALID", "VLX_LEB_FUNC_UNKNOWN", "VLX_LEB_FUNC_ERASED", "VLX_LEB_FUNC_WRITING",
    "VLX_LEB_FUNC_CLOSED", "VLX_LEB_FUNC_CORRUPT", "VLX_LEB_FUNC_RETIRED", "VLX_LEB_FUNC_USELESS",
};
const char *const vlx_leb_process_state_names[10] = {
    "INVALID",
    "VLX_LEB_PROC_NORMAL",
    "VLX_LEB_PROC_PENDING_NORMAL_SCAN",
    "VLX_LEB_PROC_PENDING_URGENT_SCAN",
    "VLX_LEB_PROC_SCAN",
    "VLX_LEB_PROC_PENDING_NORMAL_GROOM",
    "VLX_LEB_PROC_PENDING_URGENT_GROOM",
    "VLX_LEB_PROC_GROOM",
    "VLX_LEB_PROC_DATA_INTEGRITY_FAIL",
    "VLX_LEB_PROC_BRICK",
};

// The bounds test lets messages pass whatever number a state word holds; one outside the table
// prints as INVALID.
const char *vlx_leb_func_name(int32_t s) { return s >= 0 && s < 8 ? vlx_leb_functional_state_names[s] : "INVALID"; }
const char *vlx_leb_proc_name(int32_t s) { return s >= 0 && s < 10 ? vlx_leb_process_state_names[s] : "INVALID"; }

namespace {

// The whole in the units of the channel's reserve figures: 10000 is 100%, so a reserve of 1000
// adds 10%.
constexpr int64_t kHpcnt = 10000;

uint16_t eb_total(const vortel_channel *ch) { return (uint16_t)ch->geometry.num_erase_blocks; }

// Null when the channel has no table or the number lies outside it. Callers take that as "nothing
// known", so an erase count then reads as 0.
kelvane_eb_info *eb_info(vortel_channel *ch, uint16_t eb)
{
    if (ch->eb_info == nullptr || eb >= ch->geometry.num_erase_blocks)
        return nullptr;
    return &ch->eb_info[eb];
}

uint32_t erase_count_of(vortel_channel *ch, uint16_t eb)
{
    kelvane_eb_info *ei = eb_info(ch, eb);
    return ei != nullptr ? ei->erase_count : 0;
}

// The value is a snapshot that may be old as soon as the lock is dropped. Code that depends on the
// old state uses move_state, which tests and changes it in one step.
int32_t func_of(vlx_leb_state *s)
{
    vortel_spin_lock_irqsave(&s->func.lock);
    int32_t v = s->func.state;
    vortel_spin_unlock_irqrestore(&s->func.lock);
    return v;
}

int32_t proc_of(vlx_leb_state *s)
{
    vortel_spin_lock_irqsave(&s->proc.lock);
    int32_t v = s->proc.state;
    vortel_spin_unlock_irqrestore(&s->proc.lock);
    return v;
}

// Moves a state word from `from` to `to`; 1 when done.
int move_state(vlx_state *w, int32_t from, int32_t to) { return vlx_transition_state(w, to, 1, from); }

// 128-bit signed products keep the thresholds exact for 2^48 sectors.
int64_t clamp0(__int128 v) { return v < 0 ? 0 : (v > INT64_MAX ? INT64_MAX : (int64_t)v); }

// C division rounds toward zero, but a capacity below the data start must round down: -7 / 4 gives
// -1 in C and -2 here.
int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        q--;
    return q;
}

// Derives the capacity limits that vlx_log_check_space compares against; eb_packets must be set
// before. With index type 1 the index adds 8 bytes a sector: 1,000,000 sectors of 512 bytes need
// 15625 more, so n is 1,015,625. A reduced reserve of 1000 then puts that limit at 1,117,187.
void thresholds(vlx_log *log)
{
    vortel_channel *ch = log->channel;
    __int128 sectors = (__int128)log->info.sector_count;
    __int128 idx = 0;
    uint32_t ss = log->data_geom.payload;
    if (log->info.index_type == 1 && ss != 0)
        idx = (sectors * 8 + ss - 1) / ss;
    __int128 n = sectors + idx;
    __int128 b = (__int128)log->eb_packets - 3;
    __int128 r = ch->reserve_reduced_hpcnt, o = ch->reserve_readonly_hpcnt;
    __int128 m = ch->capacity_warning_threshold, l = ch->reserve_per_eb_hpcnt;
    __int128 count = ch->geometry.num_erase_blocks;
    __int128 reduced = n * (r + kHpcnt) / kHpcnt;
    __int128 readonly = n * (o + kHpcnt) / kHpcnt;
    __int128 per_eb = count * (kHpcnt - l) * b / kHpcnt;
    // A weighted mean: a warning figure of 0 gives the reduced limit itself, and 10000 gives the
    // capacity of the whole channel after its per-block reserve, less two erase blocks.
    __int128 warn = (reduced * (kHpcnt - m) + (per_eb - 2 * b) * m) / kHpcnt;
    log->reduced_threshold = clamp0(reduced);
    log->readonly_threshold = clamp0(readonly);
    log->warn_threshold = clamp0(warn);
}

// The device's statistics lock pairs with the space condition: a write
// waiting for room sleeps on it with that lock released.
void space_broadcast(vlx_log *log)
{
    if (log->device != nullptr) {
        // Broadcasting under the lock closes the gap between a waiter's test for room and its
        // sleep; without it the wake-up could fall in between and be lost.
        vortel_spin_lock_irqsave(&log->device->stats_lock);
        vortel_condvar_broadcast(&log->space_cv);
        vortel_spin_unlock_irqrestore(&log->device->stats_lock);
    } else {
        vortel_condvar_broadcast(&log->space_cv);
    }
}

void invalid_leb(vlx_log *log, uint16_t eb)
{
    kvlx_print("<3>vlxerr %s: invalid LEB %u (valid range %u-%u).\n", vlx_log_dev_name(log), (unsigned)eb,
               (unsigned)log->first_eb, (unsigned)(log->first_eb + log->eb_count - 1));
}

// --- hook slots ------------------------------------------------------------

// The log an erase-block slot's call is for: null without one, or (said
// as an invalid block) when eb is outside it.
vlx_log *log_for_eb(vortel_channel *ch, uint16_t eb)
{
    vlx_log *log = vlx_channel_log(ch);
    if (log == nullptr)
        return nullptr;
    if (!vlx_log_eb_in_range(log, eb)) {
        invalid_leb(log, eb);
        return nullptr;
    }
    return log;
}

void slot3_eb_notice(vortel_channel *ch, uint16_t eb)
{
    vlx_log *log = log_for_eb(ch, eb);
    if (log == nullptr)
        return;
    vlx_gc_request_scan(log, eb, 1);
}

// The pending mark is stored before the groom is requested. Stored afterwards, it could land
// behind the clearing in vlx_leb_release_eb and remain set on a block already released.
void slot4_eb_event(vortel_channel *ch, uint16_t eb, int arg)
{
    vlx_log *log = log_for_eb(ch, eb);
    if (log == nullptr)
        return;
    if (arg != 0)
        KVLX_STORE(&log->states[eb].pending, (uint8_t)1);
    vlx_gc_request_urgent_groom(log, eb);
}

// A nonzero flag asks for read-only, zero for reduced writes. vlx_log_check_space calls this
// directly as well, with reason 5.
int slot5_write_mode(vortel_channel *ch, int flag, int reason)
{
    vlx_log *log = vlx_channel_log(ch);
    if (log == nullptr)
        return -1;
    return vlx_log_set_write_mode(log, flag ? VLX_WRITE_MODE_READONLY : VLX_WRITE_MODE_REDUCED, reason);
}

// Acts on a single state, VORTEL_CHANNEL_BAD, and ignores other changes. Chains parked on erase
// blocks are then resumed with -EIO instead of waiting on a channel that is gone.
void slot6_state_changed(vortel_channel *ch)
{
    vlx_log *log = vlx_channel_log(ch);
    if (log == nullptr)
        return;
    if (!vlx_state_in_one_of(&ch->chan_state, 1, VORTEL_CHANNEL_BAD))
        return;
    vlx_log_fail(log, VLX_LOG_FAIL_CHANNEL, 0, 0);
    if (log->client != nullptr && log->client->channel_failed != nullptr)
        log->client->channel_failed(log);
    vlx_leb_release_all_waiters(log, -EIO);
}

// Returns a percentage, or -1 when there is no log, the client is in none of the four states
// below, or no total is set. The outputs are zeroed first, so a caller that ignores the -1 reads 0
// of 0. It can run under the hook spin lock and so must not sleep.
int slot7_progress(vortel_channel *ch, uint32_t *num_out, uint32_t *den_out)
{
    if (num_out != nullptr)
        *num_out = 0;
    if (den_out != nullptr)
        *den_out = 0;
    vlx_log *log = vlx_channel_log(ch);
    if (log == nullptr)
        return -1;
    if (!vlx_state_in_one_of(&ch->client_state, 4, VLX_CLIENT_ATTACHING, VLX_CLIENT_SCANNING_METADATA,
                             VLX_CLIENT_SCANNING_DATA, VLX_CLIENT_DETACHING))
        return -1;
    // Loaded once into a local, so the value tested against zero is the value divided by, even if
    // another thread resets the total meanwhile.
    const uint32_t den = KVLX_LOAD(&log->progress_den);
    if (den == 0)
        return -1;
    const uint32_t num = KVLX_LOAD(&log->progress_num);
    if (num_out != nullptr)
        *num_out = num;
    if (den_out != nullptr)
        *den_out = den;
    // The 64-bit product keeps num * 100 from wrapping. 3 of 8 gives 37, and a count that has run
    // past its total is reported as 100.
    uint64_t pct = (uint64_t)num * 100 / den;
    return pct > 100 ? 100 : (int)pct;
}

// Requests a bitmap pass and then starts writing it. vlx_log_write_notice does the second half
// alone. Both are limited to a running or compacting log.
void slot8_header_written(vortel_channel *ch)
{
    vlx_log *log = vlx_channel_log(ch);
    if (log == nullptr)
        return;
    if (vlx_state_in_one_of(&log->state, 2, VLX_LOG_RUNNING, VLX_LOG_COMPACTING)) {
        vlx_vbm_request_pass(log);
        vlx_vbm_write_pass(log);
    }
}

// Undoes step 3 of vlx_log_init, so a lock added there needs its destroy here. The flag lets
// teardown run on a log whose locks are already gone.
void destroy_locks(vlx_log *log)
{
    if (!log->locks_ready)
        return;
    vortel_destroy_spin(&log->chain_lock);
    vortel_destroy_spin(&log->counter_lock);
    vortel_destroy_spin(&log->maint_lock);
    vortel_condvar_destroy(&log->space_cv);
    vortel_condvar_destroy(&log->destager_left);
    vortel_destroy_spin(&log->destager_gate);
    vortel_condvar_destroy(&log->mblk_writes_done);
    vortel_destroy_spin(&log->mblk_writes_lock);
    vlx_state_destroy(&log->state);
    log->locks_ready = 0;
}

// Registered with the metadata block cache in vlx_log_init, with the log as its argument; running
// out of blocks there fails the whole log.
void out_of_blocks(void *arg) { vlx_log_fail(static_cast<vlx_log *>(arg), VLX_LOG_FAIL_NO_MBLK, 0, 0); }

} // namespace

// Filled by position, from slot 0 to slot 11, so the order has to match the fields of the
// structure. The table's address also serves as identity: vlx_channel_log compares against it to
// learn whether the channel's client is a log.
const vlx_channel_client_ops vlx_log_channel_ops = {
    vlx_log_next_eb,     vlx_log_alloc_append_eb, nullptr, slot3_eb_notice, slot4_eb_event, slot5_write_mode,
    slot6_state_changed, slot7_progress,          slot8_header_written, vlx_gc_account_request, vlx_gc_rate_hint,
    vlx_gc_worker_cycle,
};

// --- erase-block states ----------------------------------------------------------

int vlx_leb_states_alloc(vortel_channel *ch, vlx_leb_state **out)
{
    *out = nullptr;
    // The array spans the whole channel and is indexed by the absolute block number, not by the
    // distance from the log's first block.
    size_t n = eb_total(ch);
    // At least one entry is asked for, so a channel without erase blocks does not turn into a
    // zero-byte allocation that looks like a failure.
    size_t bytes = (n > 0 ? n : 1) * sizeof(vlx_leb_state);
    vlx_leb_state *s = static_cast<vlx_leb_state *>(kvlx_vmalloc(bytes));
    if (s == nullptr)
        return -ENOMEM;
    kvlx_memset(s, 0, bytes);
    for (size_t i = 0; i < n; i++) {
        vlx_state_init(&s[i].proc, 0, "vlx_leb_process_state");
        vlx_state_init(&s[i].func, 0, "vlx_leb_functional_state");
        // The zeroed memory would read as links to erase block 0, so the end mark has to be
        // written explicitly.
        s[i].next = s[i].prev = VLX_NO_EB;
        vortel_init_spin(&s[i].bitmap_lock, "bitmap_data_lock");
        vortel_init_spin(&s[i].freeze_lock, "freeze_data_lock");
        vlx_list_init(&s[i].waiting);
        vlx_list_init(&s[i].list_a);
        vlx_list_init(&s[i].list_b);
        s[i].note_addr = ~0ull;
    }
    *out = s;
    return 0;
}

// The size is computed again from the channel's geometry, so the block count must be the one the
// array was allocated with. Chains still waiting are not resumed here; release them first.
void vlx_leb_states_free(vortel_channel *ch, vlx_leb_state *s)
{
    if (s == nullptr)
        return;
    size_t n = eb_total(ch);
    for (size_t i = 0; i < n; i++) {
        vlx_state_destroy(&s[i].proc);
        vlx_state_destroy(&s[i].func);
        vortel_destroy_spin(&s[i].bitmap_lock);
        vortel_destroy_spin(&s[i].freeze_lock);
    }
    kvlx_vfree(s, (n > 0 ? n : 1) * sizeof(vlx_leb_state));
}

// Sets the state whatever it was before, unlike move_state, which demands a particular old state.
// Use it where a wrong old state is no reason to stop.
void vlx_leb_set_func(vlx_leb_state *s, int32_t state) { vlx_transition_state(&s->func, state, 0); }
void vlx_leb_set_proc(vlx_leb_state *s, int32_t state) { vlx_transition_state(&s->proc, state, 0); }

// --- identity --------------------------------------------------------------------

vlx_log *vlx_channel_log(vortel_channel *ch)
{
    // The context pointer can belong to some other client, so it is taken for a log only when the
    // table matches. vlx_log_init stores the context before the table and teardown clears it
    // after, yet a caller still has to test the result for null.
    if (ch == nullptr || KVLX_LOAD(&ch->client_ops) != &vlx_log_channel_ops)
        return nullptr;
    return static_cast<vlx_log *>(KVLX_LOAD(&ch->client_ctx));
}

// Before a device is attached, messages carry the channel's bus name instead.
const char *vlx_log_dev_name(const vlx_log *log)
{
    if (log->device != nullptr)
        return vlx_device_name(log->device);
    return vortel_channel_bus_name(log->channel);
}

// Returns -1 when no device or client handler is there to take the mode; otherwise the client's
// answer is passed on.
int vlx_log_set_write_mode(vlx_log *log, int mode, int reason)
{
    if (log->device == nullptr || log->client == nullptr || log->client->set_write_mode == nullptr)
        return -1;
    return log->client->set_write_mode(log->device, mode, reason);
}

int32_t vlx_log_state(vlx_log *log)
{
    vortel_spin_lock_irqsave(&log->state.lock);
    int32_t v = log->state.state;
    vortel_spin_unlock_irqrestore(&log->state.lock);
    return v;
}

// The sum is made in 32 bits so it cannot wrap at 65536. With first_eb 10 and eb_count 5 the
// blocks 10 to 14 pass. With eb_count 0 nothing passes, which is the case until vlx_log_init has
// set the range.
int vlx_log_eb_in_range(const vlx_log *log, uint16_t eb)
{
    return eb != VLX_NO_EB && log->eb_count != 0 && eb >= log->first_eb &&
           (uint32_t)eb < (uint32_t)log->first_eb + log->eb_count;
}

// Stricter than the range test: block 0 is refused too, so it can neither be unlinked nor be
// patched as a neighbour.
int vlx_log_eb_valid(const vlx_log *log, uint16_t eb) { return eb != 0 && vlx_log_eb_in_range(log, eb); }

// --- init and teardown -----------------------------------------------------------

namespace {
// The smallest sector a log may name.
constexpr uint32_t kMinSectorBytes = 512;
} // namespace

int vlx_log_init(vlx_log *log, const char *name, vortel_channel *ch, vlx_leb_state *states,
                 const vlx_log_info *info, vlx_device *dev)
{
    // 1. The range of usable erase blocks.
    uint16_t first = VLX_NO_EB, last = VLX_NO_EB;
    // Only the ends of the range are found. With good blocks 2, 3 and 5 the log spans 2 to 5, so
    // bad block 4 lies inside, and code walking the range has to look at each block's state.
    for (uint32_t e = 0; e < eb_total(ch); e++) {
        if (vlx_ebmap_eb_is_good(ch, (uint16_t)e)) {
            if (first == VLX_NO_EB)
                first = (uint16_t)e;
            last = (uint16_t)e;
        }
    }

    // 2. The record.
    kvlx_memset(log, 0, sizeof(*log));
    log->device = dev;
    kvlx_strncpy(log->name, name != nullptr ? name : "", 32);
    if (info != nullptr)
        log->info = *info;

    // 3. Locks, and the hook table linking log and channel.
    vlx_state_init(&log->state, 0, "vlx_log_state");
    vortel_init_spin(&log->chain_lock, "vlx_leb");
    vortel_init_spin(&log->counter_lock, "cachebits");
    vortel_init_spin(&log->maint_lock, "vlx_eb_maintainence");
    vortel_condvar_init(&log->space_cv, "vlx_leb_avail_cv");
    vortel_init_spin(&log->destager_gate, "vlx_dstg_gate");
    vortel_condvar_init(&log->destager_left, "vlx_dstg_left");
    vortel_init_spin(&log->mblk_writes_lock, "vlx_mblk_writes");
    vortel_condvar_init(&log->mblk_writes_done, "vlx_mblk_writes_cv");
    log->locks_ready = 1;
    log->channel = ch;
    // The record was just zeroed, and 0 would name a real block, so empty lists need the explicit
    // end mark.
    log->head = log->tail = log->free_head = log->free_tail = log->retiring_eb = VLX_NO_EB;
    log->mblk_last_eb = VLX_NO_EB;
    log->states = states;
    // A progress query calls the hooks holding the hook lock.
    vortel_spin_lock_irqsave(&ch->client_hook_lock);
    // Context first, table second: vlx_channel_log checks the table without this lock and then
    // follows the context.
    KVLX_STORE(&ch->client_ctx, static_cast<void *>(log));
    KVLX_STORE(&ch->client_ops, &vlx_log_channel_ops);
    vortel_spin_unlock_irqrestore(&ch->client_hook_lock);

    // 4. Geometry.
    uint32_t sector = log->info.sector_size != 0 ? log->info.sector_size : ch->default_sector_size;
    uint32_t prefix = ch->geometry.ecc_chunk_size;
    log->data_geom = vlx_log_geometry_make(prefix, VLX_PKT_HEADER_BYTES, sector);
    log->meta_geom = vlx_log_geometry_make(prefix, VLX_PKT_HEADER_BYTES, VLX_MBLK_PAYLOAD);
    // Both geometries share one header area and trailer, so an erase block has the same frame
    // whether its packets carry data or metadata.
    log->meta_geom.header_area = log->data_geom.header_area;
    log->meta_geom.trailer = log->data_geom.trailer;

    // 5. Packets of an erase block and the address stride.
    int64_t room = (int64_t)ch->geometry.eb_data_bytes - (int64_t)log->data_geom.header_area -
                   (int64_t)log->data_geom.trailer;
    // Signed arithmetic catches blocks smaller than their own header and trailer. A room of
    // 1,000,000 bytes with packets of 528 gives 1893; the rest is unused.
    int64_t packets = log->data_geom.packet != 0 && room > 0 ? room / (int64_t)log->data_geom.packet : 0;
    int rc = 0;
    if (packets <= 0) {
        kvlx_print("<3>vlxerr %s: %s: erase blocks of %u bytes hold no packet\n", vlx_log_dev_name(log), log->name,
                   ch->geometry.eb_data_bytes);
        rc = -EINVAL;
    } else if (sector < kMinSectorBytes) {
        // The sector size comes from a header on the media. No log of this
        // driver has sectors under 512 bytes (the attach serves 512), and
        // one of a few bytes would be laid out as millions of packets an
        // erase block, with a validity map to match, before the scan
        // refused it.
        kvlx_print("<3>vlxerr %s: %s: sector size %u is below %u bytes\n", vlx_log_dev_name(log), log->name, sector,
                   kMinSectorBytes);
        rc = -EINVAL;
    } else if (log->info.pps_sectors > VLX_FORMAT_MAX_PPS_SECTORS) {
        // So does the parameter store's length. The map takes the store's
        // region on top of the device's sectors, and the rebuild's reverse
        // map spans both: a length no format writes would size them by
        // whatever the header holds (a fuzzed one asked for 1.9 GB).
        kvlx_print("<3>vlxerr %s: %s: parameter store of %u sectors is beyond any format's %u\n",
                   vlx_log_dev_name(log), log->name, log->info.pps_sectors, VLX_FORMAT_MAX_PPS_SECTORS);
        rc = -EINVAL;
    } else if (log->info.index_type == 1 && ch->eb_index_interval <= 8) {
        // Index type 1 withholds 8 of each interval's packets, and vlx_log_capacity_sectors
        // divides by the interval less 8. An interval of 8 would leave no data and divide by zero.
        kvlx_print("<3>vlxerr %s: %s: index interval %u is too small for index type 1\n", vlx_log_dev_name(log),
                   log->name, ch->eb_index_interval);
        rc = -EINVAL;
    }
    if (rc != 0) {
        // The hook table is already installed by now, so a refused log has to go through teardown
        // to be unhooked from the channel.
        vlx_log_teardown(log);
        return rc;
    }
    // A log without an index keeps no range notes the rescan could replay,
    // so it cannot keep an atomic write or a trim across a cut (a format
    // refuses both at that level). A header naming them anyway does not
    // give them to the log: the device would take atomic writes it cannot
    // recover, and build their contexts for nothing.
    if (log->info.index_type == 0) {
        if (log->info.atomic_writes)
            kvlx_print("<6>vlxinf %s: Drive does not support atomic writes\n", vlx_log_dev_name(log));
        if (log->info.persistent_trim)
            kvlx_print("<6>vlxinf %s: Drive does not support persistent trim\n", vlx_log_dev_name(log));
        log->info.atomic_writes = 0;
        log->info.persistent_trim = 0;
    }
    kelvane_set_format_geometry(ch, log->data_geom.header_area, log->data_geom.trailer, log->data_geom.payload,
                                log->data_geom.packet);
    vlx_log_append_context_init(&log->actx, ch, &log->data_geom);
    log->eb_packets = (uint32_t)packets;
    // Each erase block owns one address more than it has packets. With 100 packets the stride is
    // 101, so block 5 covers addresses from 505 on and its last packet is 604; the reserved
    // addresses are added on top for the maximum.
    log->stride = log->eb_packets + 1;
    log->max_paddr =
        (last != VLX_NO_EB ? (uint64_t)last : 0) * log->stride + log->eb_packets - 1 + VLX_PADDR_RESERVED;

    // 6. - 7.
    vlx_transition_state(&log->state, VLX_LOG_SETUP, 0);
    // Has to follow the assignment of eb_packets, which the warning limit uses.
    thresholds(log);

    // 8. The range.
    kvlx_print("<6>vlxinf %s: setting channel range %s to [%u .. %u]\n", vlx_log_dev_name(log), log->name,
               (unsigned)first, (unsigned)last);
    log->first_eb = first;
    // Until this point eb_count was 0, so an erase-block hook that arrived since step 3 was turned
    // away as out of range.
    log->eb_count = first == VLX_NO_EB ? 0 : (uint16_t)(last - first + 1);
    vlx_log_tree_host_init(log);

    // 9. Helpers; the first failure undoes everything.
    uint64_t span = (log->info.cache_format || log->info.sparse_format) ? (1ull << 48) : log->info.sector_count;
    // Cache and sparse logs take addresses across 2^48 sectors, not just their own size, so the
    // tracker is spread over all of them: 4096 buckets of 2^36 sectors.
    rc = vlx_inflight_init(&log->inflight, span);
    if (rc == 0) {
        // The ready flags tell teardown which helpers exist; set one only after its init has
        // succeeded.
        log->inflight_ready = 1;
        vortel_mutex_init(&log->submit_lock, "vlx_submit_order");
        log->mblk.name = vlx_log_dev_name(log);
        log->mblk.max_blocks = max_md_blocks_per_device > 0 ? (uint64_t)max_md_blocks_per_device : 0;
        log->mblk.sector_size = sector;
        log->mblk.out_of_blocks = out_of_blocks;
        log->mblk.out_of_blocks_arg = log;
        rc = vlx_mblk_cache_init(&log->mblk);
        if (rc == 0)
            log->cache_ready = 1;
    }
    if (rc == 0) {
        // A row of 16384 bytes gets 16384 / 4096 + 2 = 6 vectors. The header buffer below is as
        // large as the bigger of the row and the header area.
        uint32_t page = ch->geometry.row_data_bytes != 0 ? ch->geometry.row_data_bytes : KVLX_PAGE_SIZE;
        if (kvlx_sgl_alloc_nvec(ch->pcidev, ch->node, &log->sgl, page / 4096 + 2) != 0) {
            log->sgl = nullptr;
            rc = -ENOMEM;
        }
        uint32_t bytes = page > log->data_geom.header_area ? page : log->data_geom.header_area;
        log->header_buf = rc == 0 ? static_cast<uint8_t *>(kvlx_vmalloc(bytes)) : nullptr;
        if (rc == 0 && log->header_buf == nullptr)
            rc = -ENOMEM;
        if (rc == 0)
            log->header_buf_bytes = bytes;
    }
    if (rc == 0)
        rc = vlx_eb_table_init(&log->eb_table, log, first, log->eb_count);
    if (rc == 0)
        rc = vlx_fpa_get_page(&log->reserved_page, &log->mblk.fpa, 0);
    if (rc != 0) {
        vlx_log_teardown(log);
        return rc;
    }
    // Left until no later step can fail.
    vlx_vbm_init(log);
    return 0;
}

// Until this is called the client pointer is null from the initial clearing, so users of the table
// test it first, and the optional handlers too.
void vlx_log_set_ops(vlx_log *log, const vlx_log_client_ops *ops) { KVLX_STORE(&log->client, ops); }

void vlx_log_write_notice(vlx_log *log)
{
    if (vlx_state_in_one_of(&log->state, 2, VLX_LOG_RUNNING, VLX_LOG_COMPACTING))
        vlx_vbm_write_pass(log);
}

// vlx_log_init also ends here when it fails midway, so many steps look at a pointer or ready flag
// to learn what was built. The order matters: users of the log are stopped first, then what they
// used is freed, and the locks go last.
void vlx_log_teardown(vlx_log *log)
{
    vortel_channel *ch = log->channel;
    // The bitmap writer's requests come back from the engine first.
    if (log->states != nullptr)
        vlx_vbm_free_requests(log);
    // A collector the client left behind ends before the log goes.
    if (KVLX_LOAD(&log->gc) != nullptr) {
        vlx_gc_halt(log);
        vlx_gc_free(log);
    }
    // The engine must not reach the log while it goes: a hook the worker
    // loaded just before the hooks were cleared is waited out, since what it
    // reads goes next, and so are an issue pass's rate and credit slots and
    // a progress query, which holds the hook lock.
    if (ch != nullptr && KVLX_LOAD(&ch->client_ops) == &vlx_log_channel_ops &&
        KVLX_LOAD(&ch->client_ctx) == static_cast<void *>(log)) {
        vortel_spin_lock_irqsave(&ch->client_hook_lock);
        // Clearing the table stops new calls, and the drains wait for those already inside. The
        // context is cleared only afterwards, since such a call may still be following it.
        KVLX_STORE(&ch->client_ops, static_cast<const vlx_channel_client_ops *>(nullptr));
        vortel_spin_unlock_irqrestore(&ch->client_hook_lock);
        kelvane_client_calls_drain(ch);
        kelvane_client_slots_drain(ch);
        KVLX_STORE(&ch->client_ctx, static_cast<void *>(nullptr));
    }
    if (log->reserved_page != 0) {
        // The page belongs to the pool inside the metadata block cache, so it is returned before
        // the cache is destroyed further down.
        vlx_fpa_put_page(&log->mblk.fpa, log->reserved_page);
        log->reserved_page = 0;
    }
    // Without a back half no request runs, so no append point is held; a
    // channel told to stop (its card going away) answers none.
    if (ch != nullptr && ch->backhalf != nullptr && log->cache_ready && !kvlx_test_bit(VORTEL_CF_STOP, &ch->flags))
        kelvane_set_append_point_sync(ch, VLX_LOG_ADDR_NONE, nullptr);
    if (log->sgl != nullptr) {
        kvlx_sgl_destroy(log->sgl);
        log->sgl = nullptr;
    }
    if (log->header_buf != nullptr) {
        kvlx_vfree(log->header_buf, log->header_buf_bytes);
        log->header_buf = nullptr;
    }
    log->client = nullptr;
    if (log->atomic_notes != nullptr) {
        kvlx_free(log->atomic_notes, (size_t)log->atomic_note_count * VLX_ATOMIC_NOTE_BYTES);
        log->atomic_notes = nullptr;
        log->atomic_note_count = 0;
    }
    vlx_log_seq_index_free(log);
    // The transition takes the state's own lock, which exists only while locks_ready is set and is
    // destroyed at the very end.
    if (log->locks_ready)
        vlx_transition_state(&log->state, VLX_LOG_SETUP, 0);
    vlx_vmap_destroy(log);
    vlx_log_aux_free(log);
    if (log->inflight_ready) {
        vlx_inflight_destroy(&log->inflight);
        vortel_mutex_destroy(&log->submit_lock);
        log->inflight_ready = 0;
    }
    if (log->cache_ready) {
        vlx_mblk_cache_destroy(&log->mblk);
        log->cache_ready = 0;
    }
    destroy_locks(log);
}

// Moves the log to its final error state and tells the client once, however many callers report a
// failure. The code and the two values are passed through unread; their meaning is up to the
// caller.
void vlx_log_fail(vlx_log *log, int code, uint64_t a, uint64_t b)
{
    vortel_spin_lock_irqsave(&log->state.lock);
    int32_t old = log->state.state;
    vortel_spin_unlock_irqrestore(&log->state.lock);
    // Handled once: only the caller whose transition lands reports it.
    if (old == VLX_LOG_UNRECOVERABLE_ERROR || !vlx_transition_state(&log->state, VLX_LOG_UNRECOVERABLE_ERROR, 1, old))
        return;
    const vlx_log_client_ops *ops = KVLX_LOAD(&log->client);
    // Decided before anything else is done, because without a client handler the message below is
    // the sole report of the failure.
    const bool told = ops != nullptr && ops->failed != nullptr;
    if (!told)
        kvlx_print("<3>vlxerr %s:%s: log failed (software)\n", vlx_log_dev_name(log), log->name);
    // A log still between setup and scanning is left alone here; in other states its garbage
    // collection is kicked after the state has changed.
    if (old < VLX_LOG_SETUP || old > VLX_LOG_SCANNING)
        vlx_gc_kick_log(log);
    vlx_transition_state(&log->channel->client_state, VLX_CLIENT_FAILED, 0);
    // The client is told last: it may start a detach there that frees the
    // log before the call returns.
    if (told)
        ops->failed(log, code, a, b);
}

// --- free pool ----------------------------------------------------------------------

void vlx_free_pool_add(vlx_log *log, uint16_t eb)
{
    // Keeps the pool sorted by rising erase count, so vlx_free_pool_take hands out the least-worn
    // block from the head. A block goes behind those of equal count: adding a 5 to 3, 5, 5, 9
    // places it before the 9. The block should already be in the erased state, or the take will
    // reject it.
    vortel_channel *ch = log->channel;
    vlx_leb_state *s = log->states;
    vortel_spin_lock_irqsave(&log->chain_lock);
    uint32_t count = erase_count_of(ch, eb);
    uint16_t after = VLX_NO_EB;
    for (uint16_t e = log->free_head; e != VLX_NO_EB && erase_count_of(ch, e) <= count; e = s[e].next)
        after = e;
    uint16_t before = after == VLX_NO_EB ? log->free_head : s[after].next;
    s[eb].prev = after;
    s[eb].next = before;
    if (after == VLX_NO_EB)
        log->free_head = eb;
    else
        s[after].next = eb;
    if (before == VLX_NO_EB)
        log->free_tail = eb;
    else
        s[before].prev = eb;
    KVLX_STORE(&log->free_count, log->free_count + 1);
    // The packet figure is the block's present capacity, not a constant, so the same block may
    // weigh differently when it leaves the pool.
    KVLX_STORE(&log->free_packets, log->free_packets + vlx_log_eb_packets(log, eb));
    vlx_leb_set_proc(&s[eb], VLX_LEB_PROC_NORMAL);
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    // After the chain lock is dropped, so the device's statistics lock is not taken inside it.
    space_broadcast(log);
}

// A block that is not in the pool is left alone. Its links cannot tell, because the log's chain
// uses the same two fields, so the pool is walked to find it.
void vlx_free_pool_remove(vlx_log *log, uint16_t eb)
{
    vlx_leb_state *s = log->states;
    vortel_spin_lock_irqsave(&log->chain_lock);
    bool member = false;
    for (uint16_t e = log->free_head; e != VLX_NO_EB && !member; e = s[e].next)
        member = e == eb;
    if (member) {
        if (s[eb].prev == VLX_NO_EB)
            log->free_head = s[eb].next;
        else
            s[s[eb].prev].next = s[eb].next;
        if (s[eb].next == VLX_NO_EB)
            log->free_tail = s[eb].prev;
        else
            s[s[eb].next].prev = s[eb].prev;
        s[eb].next = s[eb].prev = VLX_NO_EB;
        KVLX_STORE(&log->free_count, log->free_count - 1);
        const uint64_t p = vlx_log_eb_packets(log, eb);
        // Stops at 0: the total is unsigned and would wrap if the block now counts for more
        // packets than were added with it.
        KVLX_STORE(&log->free_packets, log->free_packets > p ? log->free_packets - p : 0);
    }
    vortel_spin_unlock_irqrestore(&log->chain_lock);
}

// The caller holds the chain lock. VLX_NO_EB means either an empty pool or a head block that was
// not erased.
uint16_t vlx_free_pool_take(vlx_log *log)
{
    vlx_leb_state *s = log->states;
    uint16_t eb = log->free_head;
    if (eb == VLX_NO_EB)
        return VLX_NO_EB;
    log->free_head = s[eb].next;
    if (log->free_head == VLX_NO_EB)
        log->free_tail = VLX_NO_EB;
    else
        s[log->free_head].prev = VLX_NO_EB;
    s[eb].next = s[eb].prev = VLX_NO_EB;
    KVLX_STORE(&log->free_count, log->free_count - 1);
    uint64_t p = vlx_log_eb_packets(log, eb);
    KVLX_STORE(&log->free_packets, log->free_packets > p ? log->free_packets - p : 0);
    int32_t f = func_of(&s[eb]);
    if (f != VLX_LEB_FUNC_ERASED) {
        kvlx_print("<3>vlxerr %s: EB %d in invalid state %s for append allocation\n", vlx_log_dev_name(log),
                   (int)eb, vlx_leb_func_name(f));
        // Such a block has already left the pool and is marked so that it is not used again. This
        // call yields nothing even when other blocks remain; the next one starts from the new
        // head.
        vlx_leb_set_func(&s[eb], VLX_LEB_FUNC_USELESS);
        vlx_leb_set_proc(&s[eb], VLX_LEB_PROC_BRICK);
        return VLX_NO_EB;
    }
    return eb;
}

// --- headers -------------------------------------------------------------------------

int vlx_eb_header_start(vortel_channel *ch, uint16_t eb, const vlx_log_geometry *g, uint8_t *area,
                        vlx_eb_header *h)
{
    // The fill goes in first, as the prefix record is then written over the start of the area. If
    // that record cannot be built, *h is left untouched and must not be used.
    kvlx_memset(area, VLX_HEADER_FILL, g->header_area);
    int rc = vlx_ebmap_build_mac_header(ch, eb, area);
    if (rc != 0)
        return rc;
    kvlx_memset(h, 0, sizeof(*h));
    kelvane_eb_info *ei = eb_info(ch, eb);
    uint32_t count = ei != nullptr ? ei->erase_count : 0;
    h->opcode = VLX_PKT_EB_HEADER;
    h->key = VLX_KEY_EB_HEADER + eb;
    h->kind = 1;
    h->eb_flags = VLX_EB_FLAG_ALWAYS;
    h->version = VLX_EB_HEADER_VERSION;
    h->header_area = g->header_area;
    h->write_time = (uint32_t)vortel_getwallclocktime();
    h->erase_count = count;
    uint32_t thr = ch->reduced_op_threshold;
    // A threshold of 0 switches the wear test off. With 3000, a block counts as worn from its
    // 3000th erase on.
    bool reached = thr != 0 && count >= thr;
    if (ei != nullptr) {
        if ((KVLX_LOAD(&ei->flags) & KELVANE_EB_REDUCED_PAGES) != 0 || reached)
            h->eb_flags |= VLX_EB_FLAG_REDUCED;
        if (reached)
            kvlx_set_bit(0, &ei->flags);
        else
            kvlx_clear_bit(0, &ei->flags);
        kelvane_eb_capacity_reset(ch, eb);
    }
    uint32_t status = 0;
    const vlx_ebmap_rec *r = vlx_ebmap_lookup(ch, eb, &status);
    // Without a bad-plane record the masks stay zero from the clearing above.
    if (r != nullptr)
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
            h->plane_masks[b][0] = r->plane_pad_mask[b][0];
            h->plane_masks[b][1] = r->plane_pad_mask[b][1];
        }
    h->sector_size = g->payload;
    h->trailer = g->trailer;
    // Stands for no retiring block; vlx_log_alloc_append_eb replaces it with the log's current
    // one.
    h->retiring_eb = 0xFFFF;
    h->const104 = 1;
    h->const168 = 1;
    h->log_id = VLX_LOG_ID;
    return 0;
}

// Call it once every field of the header is filled in: the encoded bytes are what goes out, so
// later changes to *h do not reach the area. The record sits one ECC chunk into the area, behind
// the prefix, and the stamp follows the encoding because it works on those bytes.
void vlx_eb_header_finish(vortel_channel *ch, const vlx_log_geometry *g, uint8_t *area, const vlx_eb_header *h,
                          int first_stamp)
{
    (void)g;
    uint32_t prefix = ch->geometry.ecc_chunk_size;
    vlx_eb_header_encode(h, area + prefix);
    kelvane_nv_history_serialize(ch, 0);
    kelvane_nv_stamp(ch, area + prefix, first_stamp);
}

// --- append allocation (slot 1) ----------------------------------------------------------

int vlx_log_alloc_append_eb(vortel_channel *ch, uint16_t *eb_io, void *header, uint32_t *header_len)
{
    vlx_log *log = vlx_channel_log(ch);
    if (log == nullptr)
        return -EINVAL;
    vlx_leb_state *s = log->states;
    // The lock is held from taking the block until it is linked, so nobody sees it missing from
    // both pool and chain or finds the old tail without a successor.
    vortel_spin_lock_irqsave(&log->chain_lock);
    uint16_t eb = vlx_free_pool_take(log);
    if (eb == VLX_NO_EB) {
        vortel_spin_unlock_irqrestore(&log->chain_lock);
        kvlx_print("<3>vlxerr %s: Unable to allocate erased EB\n", vlx_log_dev_name(log));
        return -ENOSPC;
    }
    kelvane_eb_info *ei = eb_info(ch, eb);
    // The bit remembers that this was done, so the plane status is queried just once for as long
    // as the bit stays set.
    if (ei != nullptr && !kvlx_test_and_set_bit(4, &ei->flags))
        for (uint32_t b = 0; b < ch->geometry.banks && b < KELVANE_MAX_BANKS; b++)
            vlx_ebmap_plane_status(ch, b, eb);
    uint16_t tail = log->tail;
    if (tail != VLX_NO_EB) {
        // Recorded before the block is closed, as the number of valid packets it held when
        // appending to it ended.
        KVLX_STORE(&s[tail].valid_at_close, KVLX_LOAD(&s[tail].valid));
        // The old tail should still be in the writing state. If not, that is accepted only while
        // the block is being groomed; otherwise the allocation fails with -EIO.
        if (!move_state(&s[tail].func, VLX_LEB_FUNC_WRITING, VLX_LEB_FUNC_CLOSED) &&
            proc_of(&s[tail]) != VLX_LEB_PROC_GROOM) {
            int32_t f = func_of(&s[tail]);
            vortel_spin_unlock_irqrestore(&log->chain_lock);
            kvlx_print("<3>vlxerr %s: Unable to transition old append EB (%d) to closed state from state %s\n",
                       vlx_log_dev_name(log), (int)tail, vlx_leb_func_name(f));
            return -EIO;
        }
    }
    if (!move_state(&s[eb].func, VLX_LEB_FUNC_ERASED, VLX_LEB_FUNC_WRITING)) {
        int32_t f = func_of(&s[eb]);
        vortel_spin_unlock_irqrestore(&log->chain_lock);
        kvlx_print("<3>vlxerr %s: Unable to transition new EB (%d) to appending state from state %s\n",
                   vlx_log_dev_name(log), (int)eb, vlx_leb_func_name(f));
        return -EIO;
    }
    s[eb].next = VLX_NO_EB;
    s[eb].prev = tail;
    if (tail != VLX_NO_EB) {
        s[tail].next = eb;
        // Numbers rise by a fixed step along the chain, starting at one step for the first block.
        // vlx_log_check_seq_chain, vlx_log_eb_follows and the binary search in
        // vlx_log_seq_index_find rely on this.
        s[eb].seq = s[tail].seq + VLX_SEQ_STEP;
    } else {
        log->head = eb;
        s[eb].seq = VLX_SEQ_STEP;
    }
    KVLX_STORE(&log->tail, eb); // read outside the lock too
    KVLX_STORE(&log->chain_count, log->chain_count + 1);
    // Taking the block lowered free_packets, and this adds its packets to the chain, so the sum
    // used for the log's capacity is kept.
    log->chain_packets += vlx_log_eb_packets(log, eb);
    // Copied while the lock is held, because the header is built after it is released and the log
    // may move on by then.
    uint64_t seq = s[eb].seq;
    uint16_t retiring = log->retiring_eb;
    vlx_vbm_eb_added(log, eb);
    // Runs under the chain spin lock, so the client handlers it reaches must neither sleep nor
    // take that lock.
    vlx_log_check_space(log);
    vortel_spin_unlock_irqrestore(&log->chain_lock);

    // The header is built outside the spin lock.
    uint8_t *area = static_cast<uint8_t *>(header);
    vlx_eb_header h;
    int rc = vlx_eb_header_start(ch, eb, &log->data_geom, area, &h);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: EB %d: no prefix record (%d)\n", vlx_log_dev_name(log), (int)eb, rc);
        return -EIO;
    }
    h.sequence = seq;
    h.format_flags = (uint8_t)((log->info.cache_format ? VLX_FORMAT_CACHE : 0) |
                               (log->info.sparse_format ? VLX_FORMAT_SPARSE : 0));
    h.log_id = VLX_LOG_ID;
    h.sector_count = log->info.sector_count;
    h.pps_sectors = log->info.pps_sectors;
    kvlx_memcpy(h.uuid, log->info.uuid, 16);
    h.generation = log->info.generation;
    h.index_type = (uint8_t)log->info.index_type;
    h.features = (uint16_t)((log->info.persistent_trim ? VLX_FEATURE_PERSISTENT_TRIM : 0) |
                            (log->info.atomic_writes ? VLX_FEATURE_ATOMIC_WRITES : 0));
    h.retiring_eb = retiring;
    if (ei != nullptr)
        KVLX_STORE(&ei->write_time, h.write_time);
    kelvane_eq_eb_reset(ch, eb);
    vlx_eb_header_finish(ch, &log->data_geom, area, &h, 0);
    *eb_io = eb;
    *header_len = log->data_geom.header_area;
    return 0;
}

// --- chain successor (slot 0) ---------------------------------------------------------------

int vlx_log_next_eb(vortel_channel *ch, uint16_t *eb, uint32_t *offset)
{
    vlx_log *log = vlx_channel_log(ch);
    if (log == nullptr || !vlx_log_eb_in_range(log, *eb)) {
        // Without a log *eb becomes VLX_NO_EB; for a block out of range it keeps the caller's
        // value. It is also unchanged at the end of the chain, where the answer is -EIO.
        if (log == nullptr)
            *eb = VLX_NO_EB;
        return -EINVAL;
    }
    vortel_spin_lock_irqsave(&log->chain_lock);
    uint16_t next = log->states[*eb].next;
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    if (next == VLX_NO_EB)
        return -EIO;
    *eb = next;
    if (offset != nullptr)
        *offset = log->data_geom.header_area;
    return 0;
}

// --- unlinking ----------------------------------------------------------------------------------

int vlx_eb_clear_digest(vlx_log *log, uint16_t eb)
{
    vlx_leb_state *s = &log->states[eb];
    // Zeroes the counters of valid data and then the block's validity map, so that a later use of
    // the block starts from nothing. The result is that of clearing the map.
    KVLX_STORE(&s->valid, 0u);
    KVLX_STORE(&s->valid_at_close, 0u);
    vortel_spin_lock_irqsave(&log->counter_lock);
    kvlx_memset(s->cache_age, 0, sizeof(s->cache_age));
    vortel_spin_unlock_irqrestore(&log->counter_lock);
    return vlx_vmap_clear_eb(log, eb);
}

// Takes a block out of the chain and forgets its valid data. Membership is not checked, unlike in
// vlx_free_pool_remove: the counts drop in any case, so call it for a chained block and only once.
// The block does not join the free pool here.
int vlx_log_unlink_eb(vlx_log *log, uint16_t eb)
{
    if (!vlx_log_eb_valid(log, eb)) {
        invalid_leb(log, eb);
        return -EINVAL;
    }
    vlx_leb_state *s = log->states;
    vortel_spin_lock_irqsave(&log->chain_lock);
    // The destager walks the chain from its current block: it moves on first.
    vlx_destager_eb_unlinked(log, eb);
    uint16_t prev = s[eb].prev, next = s[eb].next;
    // A block at either end has VLX_NO_EB for a neighbour, which fails the test, so no state
    // outside the array is written.
    if (vlx_log_eb_valid(log, prev))
        s[prev].next = next;
    if (vlx_log_eb_valid(log, next))
        s[next].prev = prev;
    if (log->head == eb)
        log->head = next;
    // Removing the newest block makes its predecessor the tail again, and the next block appended
    // is numbered from that one.
    if (log->tail == eb)
        KVLX_STORE(&log->tail, prev);
    if (log->chain_count > 0)
        KVLX_STORE(&log->chain_count, log->chain_count - 1);
    uint64_t p = vlx_log_eb_packets(log, eb);
    log->chain_packets = log->chain_packets > p ? log->chain_packets - p : 0;
    s[eb].next = s[eb].prev = VLX_NO_EB;
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    // Done after the lock is released; by now the block can no longer be reached through the
    // chain.
    int rc = vlx_eb_clear_digest(log, eb);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: failed to clear digest for EB %d. (%d)\n", vlx_log_dev_name(log), (int)eb, rc);
        uint16_t tail = log->tail;
        kvlx_print("<3>vlxerr %s: seq no: %lu append seq no: %lu\n", vlx_log_dev_name(log),
                   (unsigned long)s[eb].seq, tail != VLX_NO_EB ? (unsigned long)s[tail].seq : (unsigned long)-1);
    }
    return rc;
}

// --- capacity ----------------------------------------------------------------------------

uint64_t vlx_log_eb_usable_packets(vlx_log *log, uint16_t eb)
{
    vortel_channel *ch = log->channel;
    const kelvane_format_geometry &fg = ch->format_geometry;
    // Before the channel has a format there is no stride to divide by, so a block holds nothing.
    if (fg.packet_stride == 0 || log->data_geom.packet == 0)
        return 0;
    int64_t c = kelvane_eb_capacity(ch, eb);
    int64_t b0 = fg.data_start, t = fg.end_reserve, step = fg.packet_stride;
    // Only whole strides count. With capacity 100000, data start 4096, end reserve 1000, stride
    // 8192 and header area 4096, 11 strides fit. That leaves 4096 + 90112 - 4096 = 90112 bytes, or
    // 170 packets of 528. A negative result becomes 0.
    int64_t u = b0 + step * floor_div(c - b0 - t, step) - (int64_t)log->data_geom.header_area;
    return u > 0 ? (uint64_t)u / log->data_geom.packet : 0;
}

uint64_t vlx_log_eb_packets(vlx_log *log, uint16_t eb)
{
    uint64_t p = vlx_log_eb_usable_packets(log, eb);
    uint32_t x = log->channel->eb_index_interval;
    if (log->info.index_type == 1 && x != 0) {
        // The index share is rounded up: of 1000 packets at interval 256, 8000 / 256 makes 32,
        // leaving 968 for data.
        uint64_t withheld = (p * 8 + x - 1) / x;
        p = p > withheld ? p - withheld : 0;
    }
    return p;
}

uint64_t vlx_log_capacity_sectors(vlx_log *log)
{
    // The two sums change under the chain lock; vlx_log_alloc_append_eb holds it when it gets here
    // through the space check.
    uint64_t c = log->chain_packets + log->free_packets;
    uint32_t x = log->channel->eb_index_interval;
    if (log->info.index_type == 1 && x > 8)
        c = (uint64_t)((__int128)c * x / (x - 8));
    return c;
}

// Counted under the chain lock; read here without it.
uint32_t vlx_log_chain_count(vlx_log *log) { return KVLX_LOAD(&log->chain_count); }
// The two loads are not one snapshot, so a block moving from pool to chain in between can put the
// sum off by one.
uint32_t vlx_log_total_ebs(vlx_log *log) { return KVLX_LOAD(&log->chain_count) + KVLX_LOAD(&log->free_count); }

void vlx_log_leb_counts(vlx_log *log, uint32_t *usable, uint32_t *total, uint32_t *chain)
{
    if (usable != nullptr) {
        uint32_t n = 0;
        for (uint32_t e = log->first_eb; log->eb_count != 0 && e < (uint32_t)log->first_eb + log->eb_count; e++) {
            int32_t f = func_of(&log->states[e]);
            // Retired and useless blocks stay in the log's range but can no longer take data, so
            // they are not counted as usable.
            if (f != VLX_LEB_FUNC_RETIRED && f != VLX_LEB_FUNC_USELESS)
                n++;
        }
        *usable = n;
    }
    if (total != nullptr)
        *total = vlx_log_total_ebs(log);
    if (chain != nullptr)
        *chain = log->chain_count;
}

void vlx_log_check_space(vlx_log *log)
{
    vortel_channel *ch = log->channel;
    // A cache log skips the capacity limits. For the others the read-only limit is tested first,
    // so a capacity below both limits goes straight to read-only. The warning is printed once per
    // log.
    if (!log->info.cache_format) {
        int64_t c = (int64_t)vlx_log_capacity_sectors(log);
        if (c < log->readonly_threshold)
            slot5_write_mode(ch, 1, 5);
        else if (c < log->reduced_threshold)
            slot5_write_mode(ch, 0, 5);
        else if (c < log->warn_threshold && !log->warned) {
            log->warned = 1;
            kvlx_print("<6>vlxinf %s: WARNING: The Nubrim is close to wearing out - reduced-write mode is triggered "
                       "when reserve is depleted.  Formatting to a smaller size will free up reserve.\n",
                       vlx_log_dev_name(log));
        }
    }
    vlx_gc_check_free_space(log, log->free_packets);
    int32_t ds = log->device != nullptr ? vlx_device_state(log->device) : 0;
    if (log->device == nullptr || (ds != VLX_DEV_RUNNING && ds != VLX_DEV_QUIESCING_BDEV))
        return;
    // Room to write out all resident metadata blocks, plus five erase blocks. With 8 sectors a
    // block, 1000 blocks resident and 10000 packets an erase block that is 8000 + 50000 = 58000.
    // Exactly that many free packets still counts as short.
    uint64_t need = (uint64_t)log->mblk.sectors_per_block * vlx_mblk_resident(&log->mblk) + 5ull * log->eb_packets;
    const vlx_log_client_ops *ops = KVLX_LOAD(&log->client);
    if (log->free_packets > need) {
        // The flag makes both notices fire on a change only: the client hears of a shortage once,
        // and of its end once, not at each allocation.
        if (kvlx_test_and_clear_bit(VLX_LOG_F_SPACE_SHORT, &log->flags) && ops != nullptr && ops->space_ok)
            ops->space_ok(log);
    } else {
        if (!kvlx_test_and_set_bit(VLX_LOG_F_SPACE_SHORT, &log->flags) && ops != nullptr && ops->space_short)
            ops->space_short(log);
    }
}

// --- append point --------------------------------------------------------------------------

int vlx_log_append_point_moved(vlx_log *log, uint16_t prev_eb, uint16_t new_eb)
{
    vlx_leb_state *s = log->states;
    bool ok = true;
    // When the append point moves within one block there is nothing to close.
    if (prev_eb != new_eb && prev_eb != VLX_NO_EB && prev_eb < eb_total(log->channel))
        ok = move_state(&s[prev_eb].func, VLX_LEB_FUNC_WRITING, VLX_LEB_FUNC_CLOSED) != 0;
    if (ok && new_eb != VLX_NO_EB)
        ok = new_eb < eb_total(log->channel) &&
             vlx_transition_state(&s[new_eb].func, VLX_LEB_FUNC_WRITING, 2, VLX_LEB_FUNC_CLOSED,
                                  VLX_LEB_FUNC_WRITING) != 0;
    if (!ok) {
        vlx_log_fail(log, VLX_LOG_FAIL_APPEND_POINT, prev_eb, new_eb);
        return -EIO;
    }
    return 0;
}

int vlx_log_set_append_point(vlx_log *log, uint64_t addr)
{
    uint64_t prev = VLX_LOG_ADDR_NONE;
    // The engine hands back the address it was appending at, which names the block that has to be
    // closed.
    int rc = kelvane_set_append_point_sync(log->channel, addr, &prev);
    if (rc != 0) {
        vlx_log_fail(log, VLX_LOG_FAIL_APPEND_POINT, (uint64_t)(int64_t)rc, addr);
        return rc;
    }
    return vlx_log_append_point_moved(log, vlx_log_addr_eb(prev), vlx_log_addr_eb(addr));
}

// --- sequence numbers --------------------------------------------------------------------------

int vlx_log_check_seq_chain(vlx_log *log, uint16_t start, uint16_t end, uint64_t seq)
{
    // Checks that the start block carries `seq` and that each linked block after it is one step
    // higher. The walk stops at `end` or at the last linked block, whichever comes first. A
    // mismatch gives -EAGAIN, a bad start -EINVAL.
    if (start >= eb_total(log->channel)) {
        kvlx_print("<6>vlxinf %s: Invalid start eb: %d\n", vlx_log_dev_name(log), (int)start);
        return -EINVAL;
    }
    vlx_leb_state *s = log->states;
    int rc = 0;
    vortel_spin_lock_irqsave(&log->chain_lock);
    uint16_t eb = start;
    uint64_t expected = seq;
    for (;;) {
        if (s[eb].seq != expected) {
            kvlx_print("<6>vlxinf %s: Metadata sequence mismatch: eb: %d %lu != %lu start: %d end: %d\n",
                       vlx_log_dev_name(log), (int)eb, (unsigned long)s[eb].seq, (unsigned long)expected,
                       (int)start, (int)end);
            rc = -EAGAIN;
            break;
        }
        if (eb == end || s[eb].next == VLX_NO_EB || s[eb].next >= eb_total(log->channel))
            break;
        expected = s[eb].seq + VLX_SEQ_STEP;
        eb = s[eb].next;
    }
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    return rc;
}

// Compares sequence numbers, not links, so it also works for blocks that are not linked to each
// other. No lock is taken.
int vlx_log_eb_follows(vlx_log *log, uint16_t a, uint16_t b)
{
    uint16_t n = eb_total(log->channel);
    if (a >= n || b >= n)
        return 0;
    return log->states[b].seq == log->states[a].seq + VLX_SEQ_STEP ? 1 : 0;
}

int vlx_log_seq_index_build(vlx_log *log)
{
    vlx_log_seq_index_free(log);
    // One entry more than there are blocks, so at least one stays 0xFFFF; vlx_log_seq_index_find
    // takes the first such entry as the end.
    uint32_t n = (uint32_t)eb_total(log->channel) + 1;
    size_t bytes = (size_t)n * sizeof(uint16_t);
    log->seq_pos_to_eb = static_cast<uint16_t *>(kvlx_vmalloc(bytes));
    log->seq_eb_to_pos = static_cast<uint16_t *>(kvlx_vmalloc(bytes));
    if (log->seq_pos_to_eb == nullptr || log->seq_eb_to_pos == nullptr) {
        vlx_log_seq_index_free(log);
        return -ENOMEM;
    }
    log->seq_entries = n;
    kvlx_memset(log->seq_pos_to_eb, 0xFF, bytes);
    kvlx_memset(log->seq_eb_to_pos, 0xFF, bytes);
    vortel_spin_lock_irqsave(&log->chain_lock);
    uint16_t eb = log->head;
    // The index is a copy of the chain at this moment. Blocks appended or unlinked later do not
    // show in it until it is built again.
    for (uint32_t i = 0; i < log->chain_count && i < n && eb != VLX_NO_EB && eb < n - 1; i++) {
        log->seq_pos_to_eb[i] = eb;
        log->seq_eb_to_pos[eb] = (uint16_t)i;
        eb = log->states[eb].next;
    }
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    return 0;
}

// Finds the first block in chain order whose sequence number is at least `seq`. With blocks
// numbered 10, 20 and 30, asking for 15 gives position 1 and 20, asking for 5 gives position 0,
// and 31 gives -ENOENT. The numbers are read from the live states, not from the index.
int vlx_log_seq_index_find(vlx_log *log, uint64_t seq, uint32_t *pos, uint16_t *eb_out, uint64_t *found)
{
    if (log->seq_pos_to_eb == nullptr)
        return -ENOENT;
    uint32_t used = 0;
    while (used < log->seq_entries && log->seq_pos_to_eb[used] != VLX_NO_EB)
        used++;
    if (used == 0)
        return -ENOENT;
    uint32_t lo = 0, hi = used;
    if (used > 1) {
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (log->states[log->seq_pos_to_eb[mid]].seq < seq)
                lo = mid + 1;
            else
                hi = mid;
        }
        // Above the tail: nothing there, and no state of erase block 0xFFFF is read.
        if (lo == used)
            return -ENOENT;
    } else if (log->states[log->seq_pos_to_eb[0]].seq < seq) {
        return -ENOENT;
    }
    uint16_t eb = log->seq_pos_to_eb[lo];
    if (pos != nullptr)
        *pos = lo;
    if (eb_out != nullptr)
        *eb_out = eb;
    if (found != nullptr)
        *found = log->states[eb].seq;
    return 0;
}

void vlx_log_seq_index_free(vlx_log *log)
{
    size_t bytes = (size_t)log->seq_entries * sizeof(uint16_t);
    if (log->seq_pos_to_eb != nullptr)
        kvlx_vfree(log->seq_pos_to_eb, bytes);
    if (log->seq_eb_to_pos != nullptr)
        kvlx_vfree(log->seq_eb_to_pos, bytes);
    log->seq_pos_to_eb = log->seq_eb_to_pos = nullptr;
    log->seq_entries = 0;
}

// --- waiting I/O ----------------------------------------------------------------------------------

void vlx_leb_release_waiters(vlx_leb_state *state, int code)
{
    // The waiting chains are moved to a private list, so their resume functions run without the
    // freeze lock and may park again on the same block. Whatever parks in the meantime waits for
    // the next release.
    vlx_list_node list;
    vlx_list_init(&list);
    vortel_spin_lock_irqsave(&state->freeze_lock);
    vlx_list_splice_tail(&state->waiting, &list);
    vortel_spin_unlock_irqrestore(&state->freeze_lock);
    while (!vlx_list_empty(&list)) {
        vlx_list_node *n = list.next;
        // Taken off the list before the call, because the resumed chain may be reused or freed by
        // its own function.
        vlx_list_del_init(n);
        vlx_wait_chain *w = VLX_CONTAINER_OF(n, vlx_wait_chain, link);
        if (w->resume != nullptr)
            w->resume(w, code);
    }
}

void vlx_leb_release_eb(vlx_log *log, uint16_t eb)
{
    if (eb >= eb_total(log->channel))
        return;
    // Cleared before the waiters run, so a resumed chain does not find the block still marked.
    KVLX_STORE(&log->states[eb].pending, (uint8_t)0);
    vlx_leb_release_waiters(&log->states[eb], 0);
}

// Goes over the log's whole range and gives each waiting chain the same code; slot6_state_changed
// uses it with -EIO. The pending marks are left as they are.
void vlx_leb_release_all_waiters(vlx_log *log, int code)
{
    for (uint32_t e = log->first_eb; log->eb_count != 0 && e < (uint32_t)log->first_eb + log->eb_count; e++)
        vlx_leb_release_waiters(&log->states[e], code);
}

// --- read defragmentation -------------------------------------------------------------------------

int vlx_read_defrag_init(vlx_log *log)
{
    log->read_defrag = nullptr;
    return 0;
}

void vlx_read_defrag_free(vlx_log *log)
{
    // No state is ever made: read defragmentation stays off.
    if (log->read_defrag == nullptr)
        return;
}
