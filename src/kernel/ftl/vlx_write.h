// The write core of a data device: admission of a write against the log's
// free space, the write context carried by the write's first request, the
// metadata update when the write completed (map, storage-unit usage,
// validity), the metadata map's replacement callback that marks replaced
// packets invalid, and the queries over the map.
#pragma once

#include <stdint.h>

#include "engine/kelvane_request.h"
#include "ftl/vlx_inflight.h"

struct vlx_log;
struct vlx_device;
struct lrbtree;

// The write context, in the private area of the write's first request. The
// node comes first: every request of a chain that carries a range keeps its
// node at the same place.
struct vlx_write_ctx {
    vlx_inflight_node node;
    vlx_log *log;
    uint64_t first;
    uint64_t count;
    void *cache_arg;
    uint32_t cache_state; // the write kind of a cache-format log, else 0
};
static_assert(sizeof(vlx_write_ctx) <= KELVANE_REQUEST_PRIV_BYTES, "write context fits the private area");

inline vlx_write_ctx *vlx_write_ctx_of(kelvane_request *req) { return reinterpret_cast<vlx_write_ctx *>(req->priv); }
inline vlx_inflight_node *vlx_inflight_node_of(kelvane_request *req) { return &vlx_write_ctx_of(req)->node; }

// Headroom of a write beyond its own sectors, in erase blocks' packets.
inline constexpr uint32_t VLX_WRITE_HEADROOM_EBS = 5;
inline constexpr uint32_t VLX_WRITE_REDUCED_HEADROOM_EBS = 3;
inline constexpr int64_t VLX_WRITE_SPACE_WAIT_US = 10000;
// Log failure code of a write whose completion could not be recorded.
inline constexpr int VLX_LOG_FAIL_METADATA = 7;

int vlx_write_reserve_space(vlx_log *log, uint64_t sectors, int may_wait);
// Reserves, refuses a failed device, takes a request from the channel's pool
// when *slot is empty (chained behind it), and fills the first request's
// write context. Every failure after the reservation returns it.
int vlx_write_prepare(kelvane_request **slot, vlx_log *log, uint64_t first, uint64_t count, int may_wait);
void vlx_write_account_done(vlx_log *log, uint64_t reserved, uint64_t completed);
int vlx_write_complete_metadata(kelvane_request *req);
// The metadata map's replacement callback; arg is the data device.
int vlx_write_on_replace(lrbtree *tree, void *arg, uint64_t first, uint64_t addr, uint32_t len, void *ctx);

// Queries.
uint64_t vlx_log_data_bytes(vlx_device *dev);
int vlx_count_sectors_inuse(vlx_device *dev, uint64_t first, uint64_t count, uint64_t *total);
int vlx_locate_sector(vlx_device *dev, uint64_t sector, uint16_t *eb, uint32_t *offset);

// The mapped ranges of a storage unit (or of the device, id VLX_VSU_NONE).
inline constexpr uint32_t VLX_VSU_NONE = 0xFFFFFFFFu;
struct vlx_vsu_range_pair {
    uint64_t start;
    uint64_t length;
};
struct vlx_vsu_ranges {
    uint64_t first;
    uint64_t count;
    uint32_t capacity;
    uint32_t returned;
    uint32_t overflow;
    uint32_t vsu_id;
    vlx_vsu_range_pair *ranges;
};
int vlx_vsu_get_ranges(vlx_device *dev, vlx_vsu_ranges *r);
