// Synchronous reads and writes of the driver's own sectors (keys in the
// metadata map's "sys" range: persisted bitmaps, the parameter store) for
// the layers inside the flash translation layer: a read follows the map to
// the packets and reads them through the engine (unmapped sectors read as
// zeros); a write appends note packets and maps them. Also the map's
// services the log uses for its persisted bitmaps (log->map_ops), which the
// map registers when it is created.
#pragma once

#include <stdint.h>

struct vlx_device;
struct vlx_log_map_ops;

// count sectors from key `first` into buf (count x the sector size): 0 or
// the map's or the read's error.
int vlx_sys_read_sync(vlx_device *dev, uint64_t first, uint64_t count, void *buf);
// count sectors from buf written as note packets keyed from `first`, then
// mapped (the older mapping's packets become invalid) and marked valid: 0
// or the append's, the map's or the validity map's error.
int vlx_sys_write_sync(vlx_device *dev, uint64_t first, uint64_t count, const void *buf);

extern const vlx_log_map_ops vlx_sys_map_ops;
