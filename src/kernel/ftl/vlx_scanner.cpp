// The scan selector and the scanner (see vlx_scanner.h).
#include "ftl/vlx_scanner.h"

#include <errno.h>

#include "engine/kelvane_addr.h"
#include "engine/vlx_request_build.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groom_select.h"
#include "ftl/vlx_log.h"
#include "media/kelvane_eq.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

// The initialisers are positional, so their order must follow the table's fields: the pass over a
// block, storing levels, reading levels, stepping one pair, merging. Tuning and block processing
// reach these functions only through sc->tune_ops, so a scanner given another table runs that one
// instead.
const vlx_scanner_tune_ops vlx_scanner_default_tune_ops = {
    vlx_scanner_scan_eb, kelvane_eq_store_levels, kelvane_eq_read_levels, kelvane_eq_scan_check,
    kelvane_eq_merge_levels,
};

namespace {

// Both bits live in the same flags word of a thread's record. stop_and_wait sets the first and
// then sleeps until finish sets the second. The wait loops leave on any nonzero flags and then
// test the stop bit.
constexpr uint32_t kStopAsked = 1u << 0;
constexpr uint32_t kStopped = 1u << 1;
// In microseconds: 30 * 1000000 is 30 seconds. It is the scanner's first wait, and also the value
// its timeout returns to once the previous one is used up.
constexpr uint64_t kFirstWaitUs = 30ull * 1000000;
// The uncorrectable count that marks a trial pass that could not run.
constexpr uint32_t kTrialFailed = 1000000;

// Figures of the "scanner" directory's "data" node.
enum {
    // The values index gc->scan_figures.data directly, so moving or inserting an entry shifts
    // every figure after it to another slot.
    kFigPasses,
    kFigScanned,
    kFigPages,
    kFigBytes,
    kFigTuneUncorrectable,
    kFigTuneRuns,
    kFigTunePasses,
    kFigUrgent,
    kFigGroom,
    kFigMs,
};

// Time comes from the tick counter, so it advances in steps of tick_us(). The wait loops therefore
// treat a remainder shorter than one tick as already elapsed.
uint64_t now_us() { return vortel_hztousec(vortel_get_lbolt()); }
uint64_t tick_us() { return vortel_hztousec(1); }

const char *card_name(vlx_log *log)
{
    return log->channel != nullptr ? vortel_channel_bus_name(log->channel) : "vxc??";
}

// A geometry field of zero counts as one here and in the two helpers below, which keeps the
// products, divisions and remainders built on them away from zero.
uint32_t groups_of(const vortel_channel *ch) { return ch->geometry.banks != 0 ? ch->geometry.banks : 1; }
uint32_t segments_of(const vortel_channel *ch) { return ch->geometry.planes != 0 ? ch->geometry.planes : 1; }
uint32_t chips_of(const vortel_channel *ch)
{
    const uint32_t c = ch->geometry.total_pads != 0 ? ch->geometry.total_pads : 1;
    // The cap matches the tuner's directions array, where each group owns a row of 32 entries (g *
    // 32 + c). A larger chip number would run into the next group's row.
    return c < 32 ? c : 32;
}
uint32_t positions_of(const vortel_channel *ch)
{
    const uint32_t n = groups_of(ch) * segments_of(ch) * chips_of(ch);
    // The statistics arrays are indexed by position, so the count is cut to their size before
    // loops run over it.
    return n < KELVANE_ERROR_COUNT_CHIPS ? n : KELVANE_ERROR_COUNT_CHIPS;
}
uint32_t position(const vortel_channel *ch, uint32_t g, uint32_t s, uint32_t c)
{
    // Chips vary fastest, then segments, then groups. With 2 segments and 8 chips, group 1,
    // segment 1, chip 3 is (1 * 2 + 1) * 8 + 3 = 27. The inverse takes 27 / 16 = 1 for the group
    // and 27 % 8 = 3 for the chip.
    return (g * segments_of(ch) + s) * chips_of(ch) + c;
}

void count(vlx_log *log, int fig, uint64_t n = 1)
{
    // Figures belong to the collector, so without one the count is dropped. The add is atomic
    // because the selector and the scanner both count here.
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc != nullptr)
        KVLX_ADD_FETCH(&gc->scan_figures.data[fig], n);
}

void set_active(vlx_scanner *sc, uint16_t eb)
{
    // The block is recorded twice: in the scanner for vlx_scanner_current_eb, and in the
    // collector's figures when there is a collector.
    KVLX_STORE(&sc->current_eb, eb);
    vlx_gc *gc = KVLX_LOAD(&sc->log->gc);
    if (gc != nullptr)
        KVLX_STORE(&gc->scan_figures.active_eb, (uint32_t)eb);
}

bool stop_asked(const uint32_t *flags) { return (KVLX_LOAD(flags) & kStopAsked) != 0; }

int32_t proc_of(const vlx_leb_state *s) { return KVLX_LOAD(&s->proc.state); }
int32_t func_of(const vlx_leb_state *s) { return KVLX_LOAD(&s->func.state); }

kelvane_eb_info *info_of(vortel_channel *ch, uint16_t eb)
{
    // Null when the channel has no block table or eb lies outside the geometry. Callers use the
    // result as their range check.
    return ch->eb_info != nullptr && eb < ch->geometry.num_erase_blocks ? &ch->eb_info[eb] : nullptr;
}

// Waits, with the thread's flags, until the log runs or ends; true when the
// thread goes on (the log runs and no stop was asked).
bool wait_for_log(vlx_log *log, const uint32_t *flags)
{
    vortel_spin_lock_irqsave(&log->state.lock);
    for (;;) {
        const int32_t st = log->state.state;
        // The stop flag is tested under the state lock. A stopping caller sets it first and then
        // broadcasts under this same lock, so the wake-up cannot fall between the test and the
        // wait.
        if (st == VLX_LOG_RUNNING || st == VLX_LOG_AGENTS_QUIESCING || st == VLX_LOG_UNRECOVERABLE_ERROR ||
            stop_asked(flags))
            break;
        vortel_condvar_wait(&log->state.waiters, &log->state.lock);
    }
    const int32_t st = log->state.state;
    vortel_spin_unlock_irqrestore(&log->state.lock);
    return st == VLX_LOG_RUNNING && !stop_asked(flags);
}

// Wakes a thread still waiting for the log to run.
void wake_log_waiters(vlx_log *log)
{
    vortel_spin_lock_irqsave(&log->state.lock);
    vortel_condvar_broadcast(&log->state.waiters);
    vortel_spin_unlock_irqrestore(&log->state.lock);
}

// The end of either thread: stopped, and the stop that waits told.
void finish(vortel_spinlock *lock, vortel_condvar *cv, uint8_t *awake, uint32_t *flags)
{
    vortel_spin_lock_irqsave(lock);
    // The bit is set and broadcast under the record's lock, the one stop_and_wait holds while it
    // tests for it, so the stopper either sees the bit or is already waiting for the broadcast.
    KVLX_FETCH_OR(flags, kStopped);
    *awake = 0;
    vortel_condvar_broadcast(cv);
    vortel_spin_unlock_irqrestore(lock);
}

// Marks a chip position of eb at `mark` (when below it) and counts one
// failure of its (group, chip) on the card; under the per-erase-block lock.
void mark_position(vortel_channel *ch, uint16_t eb, uint32_t p, uint8_t mark)
{
    kelvane_eb_info *ei = info_of(ch, eb);
    if (ei == nullptr || p >= KELVANE_MAX_CHIPS)
        return;
    // Undoes position(): dividing by the positions of one group gives the group, and the remainder
    // by the chip count gives the chip whatever the segment.
    const uint32_t per_group = segments_of(ch) * chips_of(ch);
    const uint32_t g = p / per_group, c = p % chips_of(ch);
    vortel_spin_lock_irqsave(&ch->ecc_count_lock);
    // The status only ever rises, so a weaker mark does not hide a stronger one found earlier. The
    // per-chip counter below stops at 255 instead of wrapping to zero, which would make the worst
    // chip look like the best.
    if (ei->chip_status[p] < mark)
        ei->chip_status[p] = mark;
    ei->chip_marked[p / 32] |= 1u << (p % 32);
    if (g < KELVANE_MAX_BANKS && c < VORTEL_CHIP_MARK_PADS && ch->chip_marks[g][c] < 255)
        ch->chip_marks[g][c]++;
    vortel_spin_unlock_irqrestore(&ch->ecc_count_lock);
}

// --- one scan read ------------------------------------------------------------------------

int scan_read_done(kelvane_request *leader, vlx_list_node *)
{
    vlx_scanner *sc = static_cast<vlx_scanner *>(leader->cb_arg);
    kelvane_read_result *rr = leader->read_result;
    if (sc == nullptr || rr == nullptr)
        return 0;
    // Runs when the read completes. After the error counts are applied, it keeps the highest total
    // seen at each position over the whole pass, and charges an uncorrectable read to the position
    // with the most errors if that position is in range.
    kelvane_chip_error_counts_apply(leader);
    const uint32_t n = positions_of(leader->channel);
    for (uint32_t p = 0; p < n; p++)
        if (rr->total[p] > sc->live.worst[p])
            sc->live.worst[p] = rr->total[p];
    if (leader->status == VLX_SCAN_UNCORRECTABLE && rr->max_chip < n)
        sc->live.failures[rr->max_chip]++;
    return 0;
}

// Reads `bytes` at (eb, page, offset) into the live statistics: whole ECC
// chunks, or (span) the first chunk with the bank's pads substituted.
// Levels, when given, are the block's [group][chip][level] set; the read
// carries its group's part.
int scan_read(vlx_scanner *sc, uint16_t eb, uint32_t page, uint32_t offset, uint32_t bytes, const int8_t *levels,
              bool span, uint32_t *max_chip = nullptr)
{
    vortel_channel *ch = sc->log->channel;
    vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
    if (io == nullptr)
        return vortel_request_alloc_error(ch);
    kelvane_request *r = io->request;
    // The one result record in the scanner serves all reads. That works because the submit below
    // waits for completion before the next read can reuse it, and because max_chip is copied out
    // right after.
    sc->result.owner = &sc->live.eng;
    const kelvane_page_addr a{eb, (uint16_t)page, offset};
    const uint64_t addr = kelvane_page_addr_pack(a);
    // The length is rounded up to whole chunks: 5000 bytes with 2048-byte chunks reads 3. Without
    // a chunk size the entire length counts as one chunk.
    const uint32_t chunk = ch->geometry.ecc_chunk_size != 0 ? ch->geometry.ecc_chunk_size : bytes;
    if (span)
        kelvane_scan_build_read_span(r, addr, &sc->result);
    else
        kelvane_scan_build_read(r, addr, chunk != 0 ? (bytes + chunk - 1) / chunk : 1, &sc->result);
    // Consecutive pages rotate through the groups, so the page number alone tells which group's
    // slice of the level set the request must carry and which single bit its bank mask gets.
    const uint32_t g = page % groups_of(ch);
    if (levels != nullptr && g < KELVANE_MAX_BANKS) {
        r->flags |= KELVANE_RF_EQUALIZED;
        r->eq_bank_mask = 1u << g;
        kvlx_memcpy(r->eq_levels, levels + g * KELVANE_EQ_REQUEST_LEVELS, KELVANE_EQ_REQUEST_LEVELS);
    }
    r->cb_arg = sc;
    const int rc = vortel_request_submit_wait(io, nullptr, nullptr, scan_read_done);
    if (max_chip != nullptr)
        *max_chip = sc->result.max_chip;
    return rc;
}

// Offset and bytes of segment s of page `page` of eb.
void segment_of(vortel_channel *ch, uint16_t eb, uint32_t page, uint32_t s, uint32_t *offset, uint32_t *bytes)
{
    const uint32_t g = page % groups_of(ch);
    const uint32_t all = kelvane_bank_page_bytes(ch, eb, g);
    // With one segment the whole bank page is returned. Otherwise segment 0 is the first plane's
    // data and segment 1 the rest: 16000 bytes with 8200 in the first plane gives offset 8200 and
    // 7800 bytes. A zero length tells callers to skip the segment.
    if (segments_of(ch) < 2) {
        *offset = 0;
        *bytes = all;
        return;
    }
    const uint32_t first = kelvane_bank_plane0_data_bytes(ch, eb, g);
    *offset = s == 0 ? 0 : first;
    *bytes = s == 0 ? first : (all > first ? all - first : 0);
}

// Reads page g of eb segment by segment (span: as spans) and marks the
// first position found uncorrectable; 1 when one was, 0 when none, or a
// read error that ended the reading.
int read_group_page(vlx_scanner *sc, uint16_t eb, uint32_t g, bool span, int32_t chip)
{
    vortel_channel *ch = sc->log->channel;
    for (uint32_t s = 0; s < segments_of(ch); s++) {
        // A stop reports 0, the same as a page without a failure, so callers test the stop flag
        // themselves.
        if (stop_asked(&sc->flags))
            return 0;
        uint32_t off = 0, bytes = 0;
        segment_of(ch, eb, g, s, &off, &bytes);
        if (bytes == 0)
            continue;
        uint32_t max_chip = KELVANE_NO_CHIP;
        const int rc = scan_read(sc, eb, g, off, bytes, nullptr, span, &max_chip);
        if (rc == VLX_SCAN_UNCORRECTABLE) {
            // When a particular chip is being searched for, the failure is charged to it;
            // otherwise to the position the read reported as worst. A position out of range falls
            // back to chip 0 of the segment, so a failure always leaves a mark.
            uint32_t p = chip >= 0 ? position(ch, g, s, (uint32_t)chip) : max_chip;
            if (p >= positions_of(ch))
                p = position(ch, g, s, 0);
            mark_position(ch, eb, p, VLX_SCAN_MARK_UNCORRECTABLE);
            return 1;
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

// --- tuning -------------------------------------------------------------------------------

struct pair_stats {
    uint64_t reads, errors, worst;
};

pair_stats pair_of(vortel_channel *ch, const vlx_scan_stats &st, uint32_t g, uint32_t c)
{
    pair_stats r{0, 0, 0};
    // A pair is one (group, chip), the unit that levels are stepped for. Its reads and errors add
    // up over the segments, while its worst read is the maximum of them.
    for (uint32_t s = 0; s < segments_of(ch); s++) {
        const uint32_t p = position(ch, g, s, c);
        if (p >= KELVANE_ERROR_COUNT_CHIPS)
            continue;
        r.reads += st.eng.chip[p].count;
        r.errors += st.eng.chip[p].sum;
        if (st.worst[p] > r.worst)
            r.worst = st.worst[p];
    }
    return r;
}

// A trial pass is better for a pair than the best one: no uncorrectable
// read, strictly fewer errors per read, and a worst read no worse.
bool better(const vlx_scan_stats &trial, const pair_stats &t, const pair_stats &b)
{
    // Error rates are compared by cross-multiplying, with no division. 30 errors in 1000 reads
    // beat 40 in 1000, since 30000 < 40000. Equal rates are not better, and a pair without reads
    // on either side gives 0 < 0 and stays as it is.
    return trial.eng.uncorrectable == 0 && t.errors * b.reads < b.errors * t.reads && t.worst <= b.worst;
}

// One trial step of every pair from a fresh copy of the levels; the
// statistics land in `out` (a trial that could not step is marked failed).
void trial_pass(vlx_scanner *sc, uint16_t eb, int32_t step, vlx_scan_stats *out, uint32_t *passes)
{
    vortel_channel *ch = sc->log->channel;
    const vlx_scanner_tune_ops *ops = sc->tune_ops;
    // Starting from the current levels each time keeps the down trial's steps out of the up trial.
    // Every pair is stepped even after one has succeeded, because |= does not short-circuit, so a
    // single pass over the block measures all pairs at once.
    kvlx_memcpy(sc->trial_levels, sc->current_levels, sizeof(sc->trial_levels));
    int any = 0;
    for (uint32_t g = 0; g < groups_of(ch); g++)
        for (uint32_t c = 0; c < chips_of(ch); c++)
            any |= ops->scan_check(ch, sc->trial_levels, g, c, step);
    // With no pair able to move, a pass would only repeat the baseline, so none is spent. The
    // nonzero uncorrectable count makes better() reject this trial for every pair.
    if (!any) {
        kvlx_memset(out, 0, sizeof(*out));
        out->eng.uncorrectable = kTrialFailed;
        return;
    }
    ops->pass(sc, eb, sc->trial_levels);
    (*passes)++;
    // The next pass clears sc->live, so the result has to be copied out now.
    kvlx_memcpy(out, &sc->live, sizeof(*out));
}

} // namespace

// --- interfaces ---------------------------------------------------------------------------

void vlx_scanner_stamp_slot(vortel_channel *ch, uint16_t eb, uint64_t now)
{
    kelvane_eb_info *ei = info_of(ch, eb);
    const uint64_t n = ch->geometry.num_erase_blocks;
    if (ei == nullptr || n == 0)
        return;
    // Each block has its own moment in the day, proportional to its number: of 1000 blocks, block
    // 250 gets the point a quarter into the day. If that moment is still ahead, yesterday's is
    // stamped, so the stamp does not lie in the future. Stamping the slot and not the actual time
    // keeps the daily scans spread out instead of drifting together.
    const uint64_t slot = (now / VLX_SCAN_DAY) * VLX_SCAN_DAY + (uint64_t)eb * VLX_SCAN_DAY / n;
    KVLX_STORE(&ei->last_scan, (uint32_t)(now < slot ? slot - VLX_SCAN_DAY : slot));
}

uint64_t vlx_scan_selector_period_us(vortel_channel *ch)
{
    const uint64_t n = ch->geometry.num_erase_blocks != 0 ? ch->geometry.num_erase_blocks : 1;
    // A day in milliseconds is shared among the blocks, then turned into microseconds. With 2000
    // blocks that is 43200 ms, or 43.2 seconds per pass, which matches the spacing of the slots
    // vlx_scanner_stamp_slot hands out. The floor of one tick is the shortest wait the thread can
    // make.
    const uint64_t us = 86400000ull / n * 1000;
    return us < tick_us() ? tick_us() : us;
}

void vlx_scan_selector_pass(vlx_log *log, uint64_t now)
{
    vortel_channel *ch = log->channel;
    // The map save and the pass count come before the check for an enabled scanner, so they go on
    // while scanning is switched off.
    vlx_ebmap_periodic_save(ch);
    count(log, kFigPasses);
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr || !vlx_gc_scanner_enabled(log))
        return;
    for (uint32_t i = 0; i < log->eb_count; i++) {
        const uint16_t eb = (uint16_t)(log->first_eb + i);
        const vlx_leb_state *s = &log->states[eb];
        const kelvane_eb_info *ei = info_of(ch, eb);
        if (ei == nullptr || proc_of(s) == VLX_LEB_PROC_DATA_INTEGRITY_FAIL || vlx_ebmap_eb_status(ch, eb) != 0)
            continue;
        const int32_t f = func_of(s);
        // Only blocks in the normal processing state that are being written or closed are due for
        // a scan; a block already queued or in work elsewhere is left alone.
        if (proc_of(s) != VLX_LEB_PROC_NORMAL || (f != VLX_LEB_FUNC_WRITING && f != VLX_LEB_FUNC_CLOSED))
            continue;
        const uint64_t last = KVLX_LOAD(&ei->last_scan);
        // A stamp later than the wall clock, as after the clock was set back, counts as no time
        // passed instead of wrapping to a huge age.
        const uint64_t since = now > last ? now - last : 0;
        const uint32_t interval = KVLX_LOAD(&ei->scan_interval);
        // An interval of zero means the block has none of its own, so only the daily limit
        // applies. A block last scanned a third of a day ago is requested if its interval is a
        // quarter day, but not if its interval is zero.
        if ((interval != 0 && interval < since) || since > VLX_SCAN_DAY)
            vlx_gc_request_scan(log, eb, 0);
    }
    // Checks the queue itself and not whether this pass added something, so requests left over
    // from earlier also wake the scanner.
    if (vlx_gc_scan_pending(gc))
        vlx_scanner_kick(log);
}

int vlx_scanner_scan_eb(vlx_scanner *sc, uint16_t eb, const int8_t *levels)
{
    vlx_log *log = sc->log;
    vortel_channel *ch = log->channel;
    // Each pass starts from empty statistics and leaves its result in sc->live. A caller that
    // needs them beyond the next pass copies them first.
    kvlx_memset(&sc->live, 0, sizeof(sc->live));
    const uint32_t pages = kelvane_eb_usable_pages(ch, eb);
    int rc = 0;
    for (uint32_t page = 0; page < pages && rc == 0; page++) {
        for (uint32_t s = 0; s < segments_of(ch); s++) {
            uint32_t off = 0, bytes = 0;
            segment_of(ch, eb, page, s, &off, &bytes);
            if (bytes == 0)
                continue;
            rc = scan_read(sc, eb, page, off, bytes, levels, false);
            count(log, kFigBytes, bytes);
            if (rc != 0)
                break;
        }
        count(log, kFigPages);
        // The block can be taken out of the SCAN state while it is being read. The pass then ends
        // after the current page, and the statistics gathered so far are still added to the
        // figures below.
        if (proc_of(&log->states[eb]) != VLX_LEB_PROC_SCAN || stop_asked(&sc->flags))
            break;
    }
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc != nullptr) {
        vlx_scanner_figures &f = gc->scan_figures;
        KVLX_ADD_FETCH(&f.totals[0], (uint64_t)sc->live.eng.bits_read);
        KVLX_ADD_FETCH(&f.totals[1], (uint64_t)sc->live.eng.sum);
        KVLX_ADD_FETCH(&f.totals[2], (uint64_t)sc->live.eng.reads);
        const uint32_t n = positions_of(ch);
        for (uint32_t p = 0; p < n; p++) {
            KVLX_ADD_FETCH(&f.chip[p][0], (uint64_t)sc->live.eng.chip[p].sum);
            KVLX_ADD_FETCH(&f.chip[p][1], (uint64_t)sc->live.eng.chip[p].count);
        }
    }
    count(log, kFigScanned);
    return rc;
}

// Searches for better read levels and returns the number of passes spent. It measures the current
// levels, tries every pair one step down and one step up, then walks each pair in its better
// direction until it stops improving. On return sc->live holds the statistics that
// vlx_scanner_process_eb judges.
uint32_t vlx_scanner_tune(vlx_scanner *sc, uint16_t eb)
{
    vlx_log *log = sc->log;
    vortel_channel *ch = log->channel;
    const vlx_scanner_tune_ops *ops = sc->tune_ops;
    uint32_t passes = 0;
    count(log, kFigTuneRuns);
    // The two copies have different roles: current_levels is the starting point of both trials and
    // of the walk, and stored_levels is kept untouched until the merge at the end.
    ops->store_levels(ch, eb, sc->current_levels);
    ops->read_levels(ch, eb, sc->stored_levels);
    ops->pass(sc, eb, sc->current_levels);
    passes++;
    kvlx_memcpy(&sc->best, &sc->live, sizeof(sc->best));
    // With uncorrectable reads in the baseline there is no sound error rate to compare trials
    // against. sc->live still holds this baseline pass for the caller's verdict.
    if (sc->best.eng.uncorrectable != 0) {
        count(log, kFigTuneUncorrectable);
        return passes;
    }
    trial_pass(sc, eb, -1, &sc->down, &passes);
    trial_pass(sc, eb, 1, &sc->up, &passes);
    if (sc->down.eng.uncorrectable != 0 && sc->up.eng.uncorrectable != 0) {
        // Neither direction is usable, so the levels stay. The live statistics now belong to the
        // last trial and must be put back to the baseline, or the caller would judge the block by
        // levels it does not use.
        kvlx_memcpy(&sc->live, &sc->best, sizeof(sc->live));
        return passes;
    }
    const uint32_t G = groups_of(ch), C = chips_of(ch);
    // The trials left their steps in trial_levels, so the walk starts again from the current
    // levels.
    kvlx_memcpy(sc->trial_levels, sc->current_levels, sizeof(sc->trial_levels));
    bool applied = false;
    for (uint32_t g = 0; g < G; g++)
        for (uint32_t c = 0; c < C; c++) {
            const pair_stats b = pair_of(ch, sc->best, g, c);
            const bool d = better(sc->down, pair_of(ch, sc->down, g, c), b);
            const bool u = better(sc->up, pair_of(ch, sc->up, g, c), b);
            // A pair moves only when exactly one direction is better; if both or neither are, it
            // stays. The step is taken in trial_levels at once, and a pair that cannot take it
            // drops out.
            int8_t dir = d && !u ? -1 : (u && !d ? 1 : 0);
            if (dir != 0 && !ops->scan_check(ch, sc->trial_levels, g, c, dir))
                dir = 0;
            sc->directions[g * 32 + c] = dir;
            applied |= dir != 0;
        }
    // All moving pairs share each pass. Example with errors per 1000 reads: a baseline of 40 and a
    // down trial of 30 start a pair at -1. The pass there gives 30, so it goes to -2; that gives
    // 28, so -3; that gives 29, which is no gain, so it steps back to -2 and stops.
    while (applied && !stop_asked(&sc->flags)) {
        ops->pass(sc, eb, sc->trial_levels);
        passes++;
        applied = false;
        for (uint32_t g = 0; g < G; g++)
            for (uint32_t c = 0; c < C; c++) {
                int8_t &dir = sc->directions[g * 32 + c];
                if (dir == 0)
                    continue;
                const pair_stats b = pair_of(ch, sc->best, g, c);
                const pair_stats n = pair_of(ch, sc->live, g, c);
                if (sc->live.eng.uncorrectable != 0 || !(n.errors * b.reads < b.errors * n.reads) ||
                    n.worst > b.worst) {
                    // The last step did not pay off for this pair, or the pass had an
                    // uncorrectable read. Undoing that one step returns the pair to the level it
                    // had before, and direction 0 keeps it there.
                    ops->scan_check(ch, sc->trial_levels, g, c, -dir);
                    dir = 0;
                } else if (ops->scan_check(ch, sc->trial_levels, g, c, dir)) {
                    applied = true;
                } else {
                    // The pair improved but can go no further, so it keeps the level it has.
                    dir = 0;
                }
            }
        kvlx_memcpy(&sc->best, &sc->live, sizeof(sc->best));
    }
    ops->merge_levels(ch, eb, sc->trial_levels, sc->stored_levels);
    // A pass without explicit levels, made after the merge, replaces the statistics of the last
    // experimental step with those of the block as it is read from now on.
    ops->pass(sc, eb, nullptr);
    passes++;
    return passes;
}

void vlx_scanner_process_eb(vlx_scanner *sc, uint16_t eb)
{
    vlx_log *log = sc->log;
    vortel_channel *ch = log->channel;
    kelvane_eb_info *ei = info_of(ch, eb);
    // Even a block that cannot be scanned has to be reported as finished, or it would stay in the
    // SCAN state.
    if (ei == nullptr) {
        vlx_gc_scan_finished(log, eb);
        return;
    }
    const uint64_t t0 = now_us();
    // The chip check sets this bit on erased blocks it could not test. The full scan that starts
    // here takes its place.
    kvlx_clear_bit(1, &ei->flags);
    set_active(sc, eb);
    vlx_scanner_stamp_slot(ch, eb, vortel_getwallclocktime());

    sc->tune_ops->pass(sc, eb, nullptr);
    if (ch->eq_enabled) {
        const uint32_t limit = ch->geometry.ecc_correctable;
        // Tuning starts before reads fail: with 40 correctable bits, a chunk with 20 errors is
        // enough, since 2 * 20 >= 40.
        if (sc->live.eng.uncorrectable != 0 || 2 * sc->live.eng.max_chunk >= limit ||
            kelvane_eb_scan_verdict(ch, eb, &sc->live.eng, VLX_SCAN_DAY, 1) != 0)
            count(log, kFigTunePasses, vlx_scanner_tune(sc, eb));
    }
    count(log, kFigMs, (now_us() - t0) / 1000);
    // Taken after any tuning, so it judges the final levels, and before the extra page reads
    // further down, whose errors also land in sc->live.
    const bool bad = kelvane_eb_scan_verdict(ch, eb, &sc->live.eng, VLX_SCAN_DAY, 0) != 0;

    // A limit of zero turns this off. Failures add up over all blocks scanned, and when a position
    // reaches the limit it is marked in every block of the card. The reported flag makes that
    // happen once per position.
    if (sc->position_limit != 0) {
        const uint32_t n = positions_of(ch);
        for (uint32_t p = 0; p < n; p++) {
            sc->position_totals[p] += sc->live.failures[p];
            if (sc->position_reported[p] || sc->position_totals[p] < sc->position_limit)
                continue;
            sc->position_reported[p] = 1;
            const uint32_t g = p / (segments_of(ch) * chips_of(ch)), c = p % chips_of(ch);
            vortel_spin_lock_irqsave(&ch->ecc_count_lock);
            for (uint32_t e = 0; e < ch->geometry.num_erase_blocks; e++) {
                kelvane_eb_info *x = &ch->eb_info[e];
                if (x->chip_status[p] < VLX_SCAN_MARK_STATS) {
                    x->chip_status[p] = VLX_SCAN_MARK_STATS;
                    x->chip_marked[p / 32] |= 1u << (p % 32);
                }
            }
            // The chip gets one count for the whole card-wide marking, not one per block, so the
            // marking alone does not outweigh failures seen in reads.
            if (g < KELVANE_MAX_BANKS && c < VORTEL_CHIP_MARK_PADS && ch->chip_marks[g][c] < 255)
                ch->chip_marks[g][c]++;
            vortel_spin_unlock_irqrestore(&ch->ecc_count_lock);
        }
    }

    bool urgent = false;
    // Uncorrectable reads make the block urgent only if the verdict agrees; a bad verdict without
    // them is enough alone. Otherwise the first page of each group is read once more, and a
    // failure there makes it urgent too.
    if (sc->live.eng.uncorrectable != 0) {
        urgent = bad;
    } else if (bad) {
        urgent = true;
    } else {
        for (uint32_t g = 0; g < groups_of(ch) && g < kelvane_eb_usable_pages(ch, eb); g++) {
            const int rc = read_group_page(sc, eb, g, false, -1);
            if (rc == 1)
                urgent = true;
            if (rc != 0 || stop_asked(&sc->flags))
                break;
        }
    }
    bool queued = false;
    if (urgent) {
        count(log, kFigUrgent);
        queued = vlx_gc_request_urgent_groom(log, eb) == 0;
    } else if (func_of(&log->states[eb]) == VLX_LEB_FUNC_CLOSED) {
        const uint64_t now = vortel_getwallclocktime();
        const uint64_t written = KVLX_LOAD(&ei->write_time);
        const int64_t interval = (int64_t)kelvane_eq_scan_interval(ch, eb);
        // The age is taken one scan day ahead, because the next regular scan comes about a day
        // later. With an interval of 90, an updated age of 85 and a margin of 10, 90 - 85 = 5 is
        // below 10 and the block is queued. A write time ahead of the clock gives no usable age,
        // so such a block is queued as well.
        const int64_t age = (int64_t)kelvane_eq_temperature_update(ch, (int64_t)(now - written) + VLX_SCAN_DAY);
        if (interval - age < (int64_t)VLX_SCAN_RETENTION_MARGIN || now < written) {
            count(log, kFigGroom);
            queued = vlx_gc_queue_groom(log, eb, VLX_GROOM_REASON_SCAN) == 0;
        }
    }
    // A block no queue took (also one whose groom request was refused)
    // must not stay in SCAN, where nothing would ever take it again.
    if (!queued || proc_of(&log->states[eb]) == VLX_LEB_PROC_SCAN)
        vlx_gc_scan_finished(log, eb);
    set_active(sc, VLX_NO_EB);
}

int32_t vlx_scanner_choose_chip(const uint8_t *counts, uint32_t chips, uint32_t segments)
{
    const uint32_t s = segments != 0 ? segments : 1;
    int32_t chosen = -1;
    uint32_t best = 0;
    for (uint32_t c = 0; c < chips; c++) {
        // Counts are averaged over the segments, then the highest above the threshold wins. With 2
        // segments, counts of 20, 31 and 30 become 10, 15 and 15; if 15 passes the threshold, chip
        // 1 is chosen, since a later equal value does not replace it. The result is -1 when none
        // passes.
        const uint32_t v = counts[c] / s;
        if (v > VLX_SCAN_CHIP_CHOICE && (chosen < 0 || v > best)) {
            chosen = (int32_t)c;
            best = v;
        }
    }
    return chosen;
}

namespace {

void take_chip_counts(vlx_scanner *sc)
{
    vortel_channel *ch = sc->log->channel;
    // Copying and clearing under one hold of the lock means a mark made by another thread lands
    // either in this copy or in the next, and is not lost between the two.
    vortel_spin_lock_irqsave(&ch->ecc_count_lock);
    kvlx_memcpy(sc->chip_counts, ch->chip_marks, sizeof(sc->chip_counts));
    kvlx_memset(ch->chip_marks, 0, sizeof(ch->chip_marks));
    vortel_spin_unlock_irqrestore(&ch->ecc_count_lock);
}

bool holds_ebmap_copy(vortel_channel *ch, uint16_t eb)
{
    for (uint32_t k = 0; k < 2; k++) {
        uint16_t at = KELVANE_NO_EB, next = 0;
        if (vlx_ebmap_location(ch, k, &at, &next) == 0 && at == eb)
            return true;
    }
    return false;
}

bool any_marked(const kelvane_eb_info *ei)
{
    for (uint32_t w = 0; w < KELVANE_MAX_CHIPS / 32; w++)
        if (ei->chip_marked[w] != 0)
            return true;
    return false;
}

} // namespace

void vlx_scanner_chip_check(vlx_scanner *sc)
{
    vlx_log *log = sc->log;
    vortel_channel *ch = log->channel;
    take_chip_counts(sc);
    const uint32_t G = groups_of(ch) < KELVANE_MAX_BANKS ? groups_of(ch) : KELVANE_MAX_BANKS;
    const uint32_t C = chips_of(ch) < VORTEL_CHIP_MARK_PADS ? chips_of(ch) : VORTEL_CHIP_MARK_PADS;
    bool any = false;
    // Banks beyond the geometry are set to -1 too, so no choice from an earlier check survives.
    for (uint32_t g = 0; g < KELVANE_MAX_BANKS; g++) {
        sc->chosen[g] = g < G ? vlx_scanner_choose_chip(sc->chip_counts[g], C, segments_of(ch)) : -1;
        any |= sc->chosen[g] >= 0;
    }
    if (!any)
        return;
    // Map writes are held for the whole search. The loops end on a stop instead of returning, so
    // the release at the bottom is always reached.
    vlx_ebmap_hold_writes(ch, 1);
    for (uint32_t g = 0; g < G && !stop_asked(&sc->flags); g++) {
        const int32_t chip = sc->chosen[g];
        if (chip < 0)
            continue;
        kvlx_print("<6>vlxinf %s: scanning bank %u for failing chip %d\n", card_name(log), g, (int)chip);
        for (uint32_t e = 0; e < ch->geometry.num_erase_blocks && !stop_asked(&sc->flags); e++) {
            const uint16_t eb = (uint16_t)e;
            if (holds_ebmap_copy(ch, eb))
                continue;
            kelvane_eb_info *ei = &ch->eb_info[eb];
            const int32_t f = func_of(&log->states[eb]);
            // An erased block has no data to read, so it is only flagged; vlx_scanner_process_eb
            // clears the flag when it scans the block.
            if (f == VLX_LEB_FUNC_ERASED) {
                kvlx_set_bit(1, &ei->flags);
                continue;
            }
            if (f != VLX_LEB_FUNC_WRITING && f != VLX_LEB_FUNC_CLOSED)
                continue;
            // Nonzero is either a failure that is now marked or a read error, and both end the
            // work on this block.
            if (read_group_page(sc, eb, g, false, chip) != 0)
                continue;
            // The span read is a second try for blocks the plain read found nothing in. It is made
            // only if the block has no mark at all and the chip's bit is set in the bank's pad
            // mask. Its result is not needed, since a failure has been marked inside the call.
            if (!any_marked(ei) && ((vlx_ebmap_bank_pad_mask(ch, eb, g) >> chip) & 1u))
                read_group_page(sc, eb, g, true, chip);
        }
        // The search marks the chip in block after block. Clearing those counts keeps the search
        // from feeding the next choice; the banks still to do rely on sc->chosen, which is not
        // touched.
        take_chip_counts(sc);
    }
    vlx_ebmap_hold_writes(ch, 0);
}

// --- threads ------------------------------------------------------------------------------

namespace {

int selector_main(void *arg)
{
    vlx_scan_selector *sel = static_cast<vlx_scan_selector *>(arg);
    vlx_log *log = sel->log;
    vortel_channel *ch = log->channel;
    kvlx_bind_kthread_to_node(ch->node);
    KVLX_STORE(&sel->running, 1u);
    if (wait_for_log(log, &sel->flags)) {
        const uint64_t period = vlx_scan_selector_period_us(ch);
        const uint64_t wall = vortel_getwallclocktime();
        // Gives all blocks a staggered stamp before the first pass, so they do not all look
        // overdue at once after a start.
        for (uint32_t i = 0; i < log->eb_count; i++)
            vlx_scanner_stamp_slot(ch, (uint16_t)(log->first_eb + i), wall);
        uint64_t deadline = now_us() + period;
        for (;;) {
            vortel_spin_lock_irqsave(&sel->lock);
            while (sel->flags == 0) {
                const uint64_t now = now_us();
                if (deadline <= now || deadline - now < tick_us())
                    break;
                // While awake is 0 a kick or stop has to broadcast. While it is 1 the thread tests
                // the flags again under the lock before it sleeps, so no broadcast is needed.
                sel->awake = 0;
                const int woken = vortel_condvar_timedwait(&sel->cv, &sel->lock, (int64_t)(deadline - now));
                sel->awake = 1;
                // A kick or a stray wake-up recomputes what remains.
                sel->kicked = 0;
                if (!woken)
                    break;
            }
            const bool stop = (sel->flags & kStopAsked) != 0;
            vortel_spin_unlock_irqrestore(&sel->lock);
            if (stop)
                break;
            // Called without the selector's lock, since the pass takes other locks, among them the
            // log's and the scanner's when it kicks.
            vlx_scan_selector_pass(log, vortel_getwallclocktime());
            const uint64_t now = now_us();
            // Adding to the old deadline keeps the rhythm free of drift. If the thread fell more
            // than a period behind, it starts afresh from now: deadline 100, period 43 and now 160
            // give 203 and not a burst of late passes.
            deadline += period;
            if (deadline < now)
                deadline = now + period;
        }
    }
    finish(&sel->lock, &sel->cv, &sel->awake, &sel->flags);
    return 0;
}

int scanner_main(void *arg)
{
    vlx_scanner *sc = static_cast<vlx_scanner *>(arg);
    vlx_log *log = sc->log;
    KVLX_STORE(&sc->running, 1u);
    if (wait_for_log(log, &sc->flags)) {
        vlx_gc *gc = KVLX_LOAD(&log->gc);
        if (gc != nullptr)
            KVLX_STORE(&gc->scan_figures.data[kFigMs], (uint64_t)0);
        uint64_t timeout = kFirstWaitUs;
        for (;;) {
            const uint64_t start = now_us();
            // The queues are looked at before the scanner's lock (a kick
            // takes the log's lock, then the scanner's); a scan queued
            // after this look kicks, which ends or skips the wait.
            const bool pending = gc != nullptr && vlx_gc_scan_pending(gc);
            vortel_spin_lock_irqsave(&sc->lock);
            for (;;) {
                if (sc->flags != 0 || sc->kicked || pending)
                    break;
                const uint64_t now = now_us();
                const uint64_t end = start + timeout;
                if (end <= now || end - now < tick_us())
                    break;
                sc->awake = 0;
                const int woken = vortel_condvar_timedwait(&sc->cv, &sc->lock, (int64_t)(end - now));
                sc->awake = 1;
                if (!woken)
                    break;
            }
            sc->kicked = 0;
            const bool stop = (sc->flags & kStopAsked) != 0;
            vortel_spin_unlock_irqrestore(&sc->lock);
            if (stop)
                break;
            const uint64_t waited = now_us() - start;
            const uint64_t work0 = now_us();
            bool any = false;
            // Drains the queue, including blocks queued while others are scanned. The block number
            // is the candidate's index in the log's state array.
            while (!stop_asked(&sc->flags)) {
                vlx_leb_state *s = vlx_gc_take_scan_candidate(log);
                if (s == nullptr)
                    break;
                vlx_scanner_process_eb(sc, (uint16_t)(s - log->states));
                any = true;
            }
            // New marks come mainly from scanning, so the chip search follows only when at least
            // one block was processed.
            if (any && !stop_asked(&sc->flags))
                vlx_scanner_chip_check(sc);
            const uint64_t spent = waited + (now_us() - work0);
            // Waiting and working both use up the timeout: with 30 seconds, 10 of waiting and 5 of
            // work leave 15. When nothing remains it starts again at 30.
            timeout = timeout > spent ? timeout - spent : kFirstWaitUs;
        }
    }
    finish(&sc->lock, &sc->cv, &sc->awake, &sc->flags);
    return 0;
}

// Asks a thread to stop and waits until it did; the record is then the
// caller's to free.
template <typename T> void stop_and_wait(vlx_log *log, T *rec)
{
    vortel_spin_lock_irqsave(&rec->lock);
    // The thread may be asleep in either of two places, its own condition variable or the wait for
    // the log to run. The flag is set before both are woken, so whichever wait ends finds it.
    KVLX_FETCH_OR(&rec->flags, kStopAsked);
    if (!rec->awake)
        vortel_condvar_broadcast(&rec->cv);
    vortel_spin_unlock_irqrestore(&rec->lock);
    wake_log_waiters(log);
    vortel_spin_lock_irqsave(&rec->lock);
    while (!(rec->flags & kStopped))
        vortel_condvar_wait(&rec->cv, &rec->lock);
    vortel_spin_unlock_irqrestore(&rec->lock);
    // Told, the thread still returns through this code: joined, it has left.
    vortel_kthread_join(rec->thread);
}

template <typename T> void kick_locked(T *rec)
{
    if (rec == nullptr)
        return;
    vortel_spin_lock_irqsave(&rec->lock);
    // The kick is remembered even if the thread is busy, so the scanner skips its next wait
    // instead of missing the request.
    rec->kicked = 1;
    if (!rec->awake)
        vortel_condvar_broadcast(&rec->cv);
    vortel_spin_unlock_irqrestore(&rec->lock);
}

// The log's references to the threads change under its maintenance lock,
// so a kick never meets a record being freed. Not the collector's lock:
// the channel worker queues scans (and so kicks) while it holds that one.
template <typename T> void publish(vlx_log *log, T **slot, T *rec)
{
    vortel_spin_lock_irqsave(&log->maint_lock);
    KVLX_STORE(slot, rec);
    vortel_spin_unlock_irqrestore(&log->maint_lock);
}

template <typename T> void kick(vlx_log *log, T **slot)
{
    // Before the log's locks are set up there is no maintenance lock to take, so the kick is
    // dropped.
    if (!log->locks_ready)
        return;
    vortel_spin_lock_irqsave(&log->maint_lock);
    kick_locked(KVLX_LOAD(slot));
    vortel_spin_unlock_irqrestore(&log->maint_lock);
}

} // namespace

int vlx_scan_selector_start(vlx_log *log)
{
    if (KVLX_LOAD(&log->gc) == nullptr)
        return -EINVAL;
    if (KVLX_LOAD(&log->scan_selector) != nullptr)
        return -EBUSY;
    vlx_scan_selector *sel = static_cast<vlx_scan_selector *>(kvlx_malloc(sizeof(vlx_scan_selector)));
    if (sel == nullptr) {
        kvlx_print("<3>vlxerr %s ERROR: Unable to alloc memory for scan selector, thread exiting.\n",
                   card_name(log));
        return -ENOMEM;
    }
    kvlx_memset(sel, 0, sizeof(*sel));
    sel->log = log;
    vortel_init_spin(&sel->lock, "vlx_scan_selector");
    vortel_condvar_init(&sel->cv, "vlx_scan_selector_cv");
    sel->awake = 1;
    // Published before the thread exists, so a failed creation has to withdraw the reference first
    // and only then destroy and free the record. With awake already 1, an early kick just sets its
    // flag.
    publish(log, &log->scan_selector, sel);
    vortel_kthread *t =
        vortel_create_kthread(selector_main, sel, log->channel->pcidev, "%s-sselect", vlx_log_dev_name(log));
    if (vortel_kthread_failed(t)) {
        // Nothing runs that a stop would wait for.
        publish(log, &log->scan_selector, (vlx_scan_selector *)nullptr);
        vortel_condvar_destroy(&sel->cv);
        vortel_destroy_spin(&sel->lock);
        kvlx_free(sel, sizeof(*sel));
        return -ENOMEM;
    }
    sel->thread = t;
    return 0;
}

int vlx_scanner_start(vlx_log *log)
{
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc == nullptr)
        return -EINVAL;
    if (KVLX_LOAD(&log->scanner) != nullptr)
        return -EBUSY;
    vlx_scanner *sc = static_cast<vlx_scanner *>(kvlx_vmalloc(sizeof(vlx_scanner)));
    if (sc == nullptr) {
        kvlx_print("<3>vlxerr %s ERROR: Unable to alloc memory for scanner, thread exiting.\n", card_name(log));
        return -ENOMEM;
    }
    // Zeroing leaves position_limit at 0, so marking positions across the card stays off until a
    // limit is set.
    kvlx_memset(sc, 0, sizeof(*sc));
    sc->log = log;
    sc->current_eb = VLX_NO_EB;
    sc->tune_ops = &vlx_scanner_default_tune_ops;
    for (int32_t &c : sc->chosen)
        c = -1;
    vortel_init_spin(&sc->lock, "vlx_scnr");
    vortel_condvar_init(&sc->cv, "vlx_scnr_cv");
    sc->awake = 1;
    // The figures are prepared before the scanner is published and its thread starts to write
    // them.
    gc->scan_figures.channel = log->channel;
    gc->scan_figures.active_eb = VLX_NO_EB;
    publish(log, &log->scanner, sc);
    vortel_kthread *t = vortel_create_kthread(scanner_main, sc, log->channel->pcidev, "%s-scan", vlx_log_dev_name(log));
    if (vortel_kthread_failed(t)) {
        publish(log, &log->scanner, (vlx_scanner *)nullptr);
        vortel_condvar_destroy(&sc->cv);
        vortel_destroy_spin(&sc->lock);
        kvlx_vfree(sc, sizeof(*sc));
        return -ENOMEM;
    }
    sc->thread = t;
    return 0;
}

void vlx_scan_selector_stop(vlx_log *log)
{
    vlx_scan_selector *sel = KVLX_LOAD(&log->scan_selector);
    if (sel == nullptr)
        return;
    // The order matters: the thread ends first, then the reference is withdrawn under the
    // maintenance lock, and only then is the record destroyed. A kick in between still finds a
    // whole record.
    stop_and_wait(log, sel);
    publish(log, &log->scan_selector, (vlx_scan_selector *)nullptr);
    vortel_condvar_destroy(&sel->cv);
    vortel_destroy_spin(&sel->lock);
    kvlx_free(sel, sizeof(*sel));
}

void vlx_scanner_stop(vlx_log *log)
{
    vlx_scanner *sc = KVLX_LOAD(&log->scanner);
    if (sc == nullptr)
        return;
    stop_and_wait(log, sc);
    publish(log, &log->scanner, (vlx_scanner *)nullptr);
    vortel_condvar_destroy(&sc->cv);
    vortel_destroy_spin(&sc->lock);
    // The record came from kvlx_vmalloc, unlike the selector's, and must go back through the
    // matching call.
    kvlx_vfree(sc, sizeof(*sc));
}

void vlx_scan_selector_kick(vlx_log *log) { kick(log, &log->scan_selector); }

void vlx_scanner_kick(vlx_log *log) { kick(log, &log->scanner); }

uint16_t vlx_scanner_current_eb(vlx_log *log)
{
    vlx_scanner *sc = KVLX_LOAD(&log->scanner);
    // VLX_NO_EB stands both for no scanner and for a scanner between blocks.
    return sc != nullptr ? KVLX_LOAD(&sc->current_eb) : VLX_NO_EB;
}
