// The groomer's figures and tunables in the info tree: the "groomer"
// directory inside the log's directory (statistics, ring internals, water
// marks and every tunable of garbage collection, checked when written), and
// the per-erase-block tables the log's directory shows.
#pragma once

#include <stdint.h>

#include "platform/kvlx_info.h"

struct vlx_log;

// The "groomer" directory under log->info_dir with its nodes; 0 or the
// error of the directory (a node that cannot be made is left out).
int vlx_groomer_info_nodes_create(vlx_log *log);
void vlx_groomer_info_nodes_remove(vlx_log *log);

// The log directory's tables: "leb_stats_hdr" prints nothing; the sequence
// operations of "leb_stats", "leb_stats_by_seq" and "ptrim_stats" (each
// handler takes the log as its data).
int vlx_leb_stats_hdr_show(void *log, uint32_t cmd, kvlx_info_data_handle *h);
const kvlx_info_seq_ops *vlx_leb_stats_ops(void);
const kvlx_info_seq_ops *vlx_leb_stats_by_seq_ops(void);
const kvlx_info_seq_ops *vlx_ptrim_stats_ops(void);

// One row of the per-erase-block table for the block at `index` from the
// log's first erase block.
void vlx_leb_stats_row(kvlx_info_data_handle *h, vlx_log *log, uint16_t index);
