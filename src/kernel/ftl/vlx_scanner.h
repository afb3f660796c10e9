// The surface scan of a log's flash: the scan selector "%s-sselect" spreads
// a daily scan of every written erase block over the day and queues the
// blocks whose scan is due; the scanner "%s-scan" reads each queued block
// page by page, judges it by the bit-error statistics of those reads and
// hands blocks that read badly to the groomer. On cards with adjustable
// read levels it also tunes a block's levels, and it watches for chip
// positions that keep failing across the card.
#pragma once

#include <stdint.h>

#include "engine/kelvane_chip_error_counts.h"
#include "engine/kelvane_eb_info.h"
#include "engine/kelvane_request.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_lock.h"

struct vlx_log;
struct vlx_leb_state;
struct vortel_channel;
struct vortel_kthread;

// A block scanned less often than this, in seconds, is queued regardless
// of its own interval.
inline constexpr uint32_t VLX_SCAN_DAY = 86400;
// An end check groups a block for grooming when its data has less than
// this left of its scan interval (seconds, 90 days).
inline constexpr uint32_t VLX_SCAN_RETENTION_MARGIN = 7776000;
// Status bytes of a chip position in the per-erase-block record.
inline constexpr uint8_t VLX_SCAN_MARK_STATS = 160;
inline constexpr uint8_t VLX_SCAN_MARK_UNCORRECTABLE = 176;
// A chip chosen card-wide fails more than this many times per segment.
inline constexpr uint32_t VLX_SCAN_CHIP_CHOICE = 4;
// The status of a read that hit an uncorrectable chunk.
inline constexpr int VLX_SCAN_UNCORRECTABLE = -1024;

// Read levels of every group of a block: [group][chip][level].
inline constexpr uint32_t VLX_SCAN_LEVEL_BYTES = KELVANE_MAX_BANKS * KELVANE_EQ_REQUEST_LEVELS;
// Tuning directions: one per (group, chip).
inline constexpr uint32_t VLX_SCAN_PAIRS = KELVANE_MAX_BANKS * 32;

// The statistics of one pass: the engine's per-read accounting, the worst
// corrected-bit count of one read per chip position, and the uncorrectable
// reads charged to each position.
struct vlx_scan_stats {
    kelvane_scan_stats eng;
    uint32_t worst[KELVANE_ERROR_COUNT_CHIPS];
    uint32_t failures[KELVANE_ERROR_COUNT_CHIPS];
};

struct vlx_scanner;

// What the tuning uses: a scan pass (levels or null for the card's own) and
// the equalisation store's level operations. The scanner's default is the
// real pass and the media layer's equalisation.
struct vlx_scanner_tune_ops {
    int (*pass)(vlx_scanner *sc, uint16_t eb, const int8_t *levels);
    void (*store_levels)(vortel_channel *ch, uint16_t eb, int8_t *buf);
    void (*read_levels)(vortel_channel *ch, uint16_t eb, int8_t *buf);
    int (*scan_check)(vortel_channel *ch, int8_t *buf, uint32_t group, uint32_t chip, int32_t step);
    void (*merge_levels)(vortel_channel *ch, uint16_t eb, const int8_t *worked, const int8_t *stored);
};
extern const vlx_scanner_tune_ops vlx_scanner_default_tune_ops;

struct vlx_scan_selector {
    vlx_log *log;
    vortel_spinlock lock; // "vlx_scan_selector"
    vortel_condvar cv;    // "vlx_scan_selector_cv"
    uint8_t awake;
    uint8_t kicked;
    uint32_t flags;       // bit 0 stop asked, bit 1 stopped
    uint32_t running;
    vortel_kthread *thread;
};

struct vlx_scanner {
    vlx_log *log;
    uint16_t current_eb;  // VLX_NO_EB when none
    vortel_spinlock lock; // "vlx_scnr"
    vortel_condvar cv;    // "vlx_scnr_cv"
    uint8_t awake;
    uint8_t kicked;       // a kick came while awake: the next wait is skipped
    uint32_t flags;       // bit 0 stop asked, bit 1 stopped
    uint32_t running;
    int8_t current_levels[VLX_SCAN_LEVEL_BYTES];
    int8_t stored_levels[VLX_SCAN_LEVEL_BYTES];
    int8_t trial_levels[VLX_SCAN_LEVEL_BYTES];
    kelvane_read_result result; // the request private area of every scan read
    vlx_scan_stats live;
    vlx_scan_stats best, down, up;
    int8_t directions[VLX_SCAN_PAIRS];
    uint32_t position_totals[KELVANE_ERROR_COUNT_CHIPS];
    uint32_t position_reported[KELVANE_ERROR_COUNT_CHIPS];
    uint8_t chip_counts[KELVANE_MAX_BANKS][VORTEL_CHIP_MARK_PADS];
    int32_t chosen[KELVANE_MAX_BANKS];
    // Uncorrectable reads after which a chip position is reported card-wide
    // (0: positions are not tracked).
    uint32_t position_limit;
    const vlx_scanner_tune_ops *tune_ops;
    vortel_kthread *thread;
};

// Threads. Start: 0, -ENOMEM (record or thread), -EINVAL without the log's
// collector, -EBUSY when one runs. Stop: returns at once when none runs.
int vlx_scan_selector_start(vlx_log *log);
int vlx_scanner_start(vlx_log *log);
void vlx_scan_selector_stop(vlx_log *log);
void vlx_scanner_stop(vlx_log *log);
void vlx_scan_selector_kick(vlx_log *log);
void vlx_scanner_kick(vlx_log *log);
uint16_t vlx_scanner_current_eb(vlx_log *log);

// The daily slot of eb at `now` (seconds): the block's last-scan time.
void vlx_scanner_stamp_slot(vortel_channel *ch, uint16_t eb, uint64_t now);
// The selector's period in microseconds (at least one tick).
uint64_t vlx_scan_selector_period_us(vortel_channel *ch);
// One pass of the selector at `now` (seconds): the LEB map saved when due,
// the pass counted, and every due block queued for a normal scan.
void vlx_scan_selector_pass(vlx_log *log, uint64_t now);

// One pass over eb's pages (levels: null for the card's own). 0, or the
// read error that ended it (VLX_SCAN_UNCORRECTABLE among them).
int vlx_scanner_scan_eb(vlx_scanner *sc, uint16_t eb, const int8_t *levels);
// The tuning of eb's read levels; the passes it ran.
uint32_t vlx_scanner_tune(vlx_scanner *sc, uint16_t eb);
// Steps 1 to 9 for one block taken from a scan queue (in VLX_LEB_PROC_SCAN).
void vlx_scanner_process_eb(vlx_scanner *sc, uint16_t eb);
// The card-wide chip check: the chip chosen in group g from the failure
// counts (chips of one group, divided by segments), or -1.
int32_t vlx_scanner_choose_chip(const uint8_t *counts, uint32_t chips, uint32_t segments);
void vlx_scanner_chip_check(vlx_scanner *sc);
