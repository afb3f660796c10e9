// The data device: the one record of an attached channel's data model. The
// log lives inside it; the front ends fill the rest at attach and read it on
// every I/O path; the write core keeps its counters here.
#pragma once

#include <stdint.h>

#include "engine/vlx_list.h"
#include "ftl/vlx_log.h"
#include "platform/kvlx_lock.h"
#include "platform/vlx_state.h"

struct md_tree;
struct vlx_blk_file_list;

// Device states.
enum : int32_t {
    VLX_DEV_STARTING = 1,
    VLX_DEV_ATTACHING = 2,
    VLX_DEV_RUNNING = 3,
    VLX_DEV_QUIESCING_BDEV = 4,
    VLX_DEV_QUIESCING_DATA_CHANNEL = 5,
    VLX_DEV_CHECKPOINTING_METADATA = 6,
    VLX_DEV_QUIESCING_METADATA_CHANNEL = 7,
    VLX_DEV_STOPPED = 8,
    VLX_DEV_UNRECOVERABLE_ERROR = 9,
};

// Bits of vlx_device::flags (changed only by atomic bit operations).
inline constexpr uint32_t VLX_DEV_F_READ_ONLY = 0;
inline constexpr uint32_t VLX_DEV_F_DETACHING = 2;
inline constexpr uint32_t VLX_DEV_F_FROM_CHECKPOINT = 3;
inline constexpr uint32_t VLX_DEV_F_LU_REGISTERED = 4;
// A write the media did not take ended with an error since the last flush:
// the next flush reports it (bits 5 and 6 are the front end's attach flags).
inline constexpr uint32_t VLX_DEV_F_WRITE_LOST = 7;

// Write modes.
inline constexpr uint32_t VLX_WRITE_MODE_NORMAL = 0;
inline constexpr uint32_t VLX_WRITE_MODE_REDUCED = 1;
inline constexpr uint32_t VLX_WRITE_MODE_READONLY = 2;

// What the log's agents below the metadata map (the groomer) ask of it;
// the map installs it in its device when created.
struct vlx_map_ops {
    // Points the pieces of [first, first + count) that still map to the
    // consecutive packets from old_addr at the packets from new_addr; the
    // pieces moved are marked in `moved` (one bit per sector, count <= 2048).
    int (*move)(md_tree *map, uint64_t first, uint64_t count, uint64_t old_addr, uint64_t new_addr, uint32_t *moved,
                void *ctx);
    // Marks in `bits` the sectors of [first, first + count) that map to the
    // consecutive packets from addr (count <= 2048).
    int (*points_at)(md_tree *map, uint64_t first, uint64_t count, uint64_t addr, uint32_t *bits);
    // Drops clean cached packets (cache-format log): under the map's write
    // lock, the sectors of [first, first + count) that still map to the
    // consecutive packets from addr (all in one erase block) and whose
    // packets' cache state is clean lose their mapping, where it lies below
    // log position `limit`. Their sectors are marked in `removed`, those
    // that mapped there but were not clean in `dirty` (count <= 2048); *net
    // is the change of mapped sectors. ctx travels to the replacement
    // callback.
    int (*ditch)(md_tree *map, uint64_t first, uint64_t count, uint64_t addr, uint64_t limit, uint32_t *removed,
                 uint32_t *dirty, int64_t *net, void *ctx);
    // The storage units: whether the unit holding the sector holds at least
    // its reserved minimum (1 also without a unit or a table); how many of
    // count sectors from `sector` lie in the same unit, or in no unit; the
    // unit's usage changed by delta (flags 1: counted as discarded).
    int (*reserve_reached)(vlx_device *dev, uint64_t sector);
    uint64_t (*unit_span)(vlx_device *dev, uint64_t sector, uint64_t count);
    int (*account)(vlx_device *dev, uint64_t first, uint64_t count, int64_t delta, int flags);
};

struct vlx_device {
    vlx_list_node link;          // vlx_device_list
    vlx_log log;
    vlx_state state;             // "vlx_dev_state", VLX_DEV_*
    uint32_t exposed;
    vlx_leb_state *leb_states;
    uint32_t flags;              // VLX_DEV_F_*
    kvlx_atomic_t open_count;
    char name[32];               // "vlxnbm%u"
    uint32_t index;
    void *disk;                  // the platform's disk, once registered
    uint32_t adapter_setting;
    md_tree *map;
    const vlx_map_ops *map_ops;
    vortel_spinlock stats_lock;  // "vlx_stats": the counters below
    uint64_t reads_submitted;
    uint64_t reads_in_flight;
    uint64_t bytes_read;
    uint64_t trims_submitted;
    uint64_t trimmed_sectors;
    uint64_t writes_issued;
    uint64_t writes_in_flight;
    uint64_t sectors_in_flight;
    uint64_t sectors_written;
    vortel_spinlock istats_lock; // "vlx_istats"
    uint32_t write_mode;         // VLX_WRITE_MODE_*
    uint32_t write_mode_reason;
    uint64_t reduced_write_time_us;
    uint64_t tree_mem_limit_mib;
    uint32_t tree_divisor;
    struct vlx_blk_file_list *block_files; // made at attach, freed at detach
    // The atomic writes' request contexts: made with the log when the
    // format has atomic writes, freed at teardown.
    struct vlx_atomic_pool *atomic_pool;
    // The persistent parameter store (from its start to its stop) and the
    // storage-unit table of a cache-format log.
    vortel_mutex pps_lock;       // "pps_lock"
    struct vlx_pps *pps;
    struct vlx_vsu_table *vsu;
    // Info nodes (null while the device shows none): its directory, the
    // "discard" and "lrbtree" directories and the scanner's; the request
    // figures at the last read of "interval_request_stats".
    struct kvlx_info_node *info_dir;
    struct kvlx_info_node *discard_dir;
    struct kvlx_info_node *lrbtree_dir;
    struct kvlx_info_node *scanner_dir;
    uint64_t interval_stats[8];
    // The rebuild's collector while one is active (null otherwise).
    struct vlx_rescan *rescan;
};

// The record's locks, lists and state word (the rest zeroed); the name and
// index as given. Destroy undoes it.
void vlx_device_init(vlx_device *dev, const char *name, uint32_t index, int32_t state);
void vlx_device_destroy(vlx_device *dev);
int32_t vlx_device_state(vlx_device *dev);
const char *vlx_device_name(const vlx_device *dev);
