// The data device's info nodes: the "vlx" directory under the driver's
// info root, one directory per data device with its discard and request
// figures, and the log's directory with its space figures; the map's,
// groomer's and scanner's nodes are made from here so they land in the
// device's directory.
#pragma once

#include <stdint.h>

#include "platform/kvlx_info.h"

struct vlx_device;
struct vlx_log;

// The "vlx" directory: 0 or the info tree's error (-ENOENT without the
// driver's info root).
int vlx_info_root_create(void);
void vlx_info_root_remove(void);
kvlx_info_node *vlx_info_root(void);

// 0, or the error of the device directory or of "lrbtree" (nothing is left
// behind then); a "discard" directory that cannot be made is left out.
int vlx_device_info_nodes_create(vlx_device *dev);
void vlx_device_info_nodes_remove(vlx_device *dev);
// The log's directory under parent (kept in log->info_dir) with its nodes;
// the directory's error.
int vlx_log_info_nodes_create(vlx_log *log, kvlx_info_node *parent);
