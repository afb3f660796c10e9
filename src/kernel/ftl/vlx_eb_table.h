// The per-erase-block metadata of a log: the layout of its metadata blocks,
// saving and loading the per-erase-block records through the block cache,
// clearing every erase block's metadata, and writing a metadata block into
// the log.
#pragma once

#include <stdint.h>

#include "ftl/vlx_log.h"

int vlx_eb_table_init(vlx_eb_table *t, vlx_log *log, uint16_t first, uint16_t count);
// Block numbers of erase block eb's validity and cache-map block i.
uint64_t vlx_eb_table_vblock(const vlx_eb_table *t, uint16_t eb, uint32_t i);
uint64_t vlx_eb_table_cblock(const vlx_eb_table *t, uint16_t eb, uint32_t i);
// 0, or the first failure (-ENOMEM saving; -ENOENT, -EIO loading).
int vlx_eb_records_save(vlx_eb_table *t);
int vlx_eb_records_load(vlx_eb_table *t);
int vlx_eb_table_clear_all(vlx_eb_table *t);

// Appends the block as one metadata packet (an operation of
// vlx_mblk_for_each over the log's cache). 0, -ENOMEM or the submit error.
int vlx_mblk_write(vlx_mblk_cache *cache, vlx_mblk *blk, void *log);
// Waits until no metadata-block write of the log is out: 0, or -ETIMEDOUT.
int vlx_mblk_writes_wait(vlx_log *log);
