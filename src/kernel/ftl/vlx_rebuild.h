// The rebuild of a data device's metadata from its log at attach: the
// search for the log's newest entry decides between a trusted checkpoint
// and a scan; the scan recreates the metadata map, the validity bits and the
// erase counts from every packet in log order (a later packet of a sector
// replaces an earlier one), repairing first what a power cut leaves behind.
// The replay inserts every run into the range tree directly.
#pragma once

#include <stdint.h>

#include "ftl/vlx_scan.h"

struct vlx_device;
struct vlx_log;

// Rebuild flags (from the attach).
inline constexpr uint32_t VLX_REBUILD_FORCE_RESCAN = 0x4; // scan even when a checkpoint is present
inline constexpr uint32_t VLX_REBUILD_NO_RESCAN = 0x8;    // the checkpoint or nothing (but a fresh format)
inline constexpr uint32_t VLX_REBUILD_NO_CACHE = 0x10;    // no cache-format log after an unclean shutdown

// 0 or an error; on error the attach fails (the metadata built so far is the
// attach's to discard). The device's map exists with no trees; the validity
// map is created here.
int vlx_log_rebuild(vlx_device *dev, uint32_t flags);

// The rebuild's checkpoint path: the checkpoint whose end note (48 bytes)
// lies in end_eb loaded with the reader f, the append point after it, the
// validity map over its bitmaps, the bitmaps' positions, and the check that
// its counts, bitmaps and map agree. 0, or an error with nothing of the
// checkpoint left (the map without trees, no validity map it made, no block
// cached) for the scan that follows.
int vlx_rebuild_from_checkpoint(vlx_device *dev, vlx_log_file *f, const uint8_t note[48], uint16_t end_eb);

// The map entries of a scan as the rebuild applies them, in log order:
// each data run inside the map's sub-ranges, and each trim entry still to
// replay. Called by no operation of the driver; a benchmark records a real
// rebuild's entries to build maps from them again.
struct vlx_rebuild_observer {
    void (*run)(void *arg, uint64_t key, uint32_t count, uint16_t eb, uint32_t packet);
    void (*trim)(void *arg, uint64_t first, uint64_t count, uint64_t limit, bool has_limit, uint16_t eb,
                 uint32_t packet);
    void *arg;
};
// Null: none (the default).
void vlx_rebuild_observe(const vlx_rebuild_observer *observer);
// One entry applied as the rebuild applies it: to the active collector, or
// straight into the map with the validity bits and the unit accounting.
// *accounted is set when a trim removed something. 0 or an error.
int vlx_rebuild_apply_run(vlx_device *dev, uint16_t eb, uint32_t packet, uint64_t key, uint32_t count);
int vlx_rebuild_apply_trim(vlx_device *dev, uint64_t first, uint64_t count, uint64_t limit, bool has_limit,
                           uint16_t eb, uint32_t packet, bool *accounted);

// The main scan's callbacks, exported for the tests of their edge cases,
// and the pre-scan's.
extern const vlx_scan_ops vlx_rebuild_main_ops;
extern const vlx_scan_ops vlx_rebuild_prescan_ops;

// The pre-scan from start to end (log addresses): the block that was being
// erased at the cut (named by the newest header or erase note) is the only
// corrupt block allowed and is marked corrupt for the main scan to erase
// again; range notes set their skip windows and persisted bitmaps are
// reloaded. 0 or an error.
int vlx_rebuild_prescan(vlx_scan *sc, uint64_t start, uint64_t end);

// The range notes that discard an atomic write cut short, from the packet
// address of its oldest packet to that of its newest (VLX_PADDR_NONE: none,
// a note without entries): one entry per erase block along the log, two
// per 64-byte note; held in log->atomic_notes until the attach appends
// them. 0 or -ENOMEM.
int vlx_rebuild_init_range(vlx_log *log, uint64_t oldest, uint64_t newest);
// Sets the skip windows of the erase blocks one note names that still hold
// the same sequence number and are writing or closed: the number set.
int vlx_rebuild_set_eb_info(vlx_log *log, const uint8_t *note);
