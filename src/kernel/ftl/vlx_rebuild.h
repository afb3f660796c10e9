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

// The main scan's callbacks, exported for the tests of their edge cases.
extern const vlx_scan_ops vlx_rebuild_main_ops;
