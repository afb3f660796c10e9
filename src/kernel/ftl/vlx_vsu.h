// Virtual storage units: up to 64 contiguous ranges of a data device's
// logical space, each with a uuid, a type, a physical reservation and
// limit and a running count of the sectors it has mapped. Each unit is kept
// in a descriptor sector of the "sys" keys (slot k for handle k, never given
// back); an older unit table kept in the parameter store is migrated once.
//
// "vlx_vsu_lock" guards the list, the counters and every unit's state,
// usage and discarded count; it is taken before the metadata map's lock.
#pragma once

#include <stdint.h>

#include "platform/kvlx_lock.h"

struct vlx_device;

inline constexpr uint32_t VLX_VSU_MAX_UNITS = 64;
inline constexpr uint64_t VLX_VSU_DESC_BASE = 0xfffffffaf5c000ull;
inline constexpr uint32_t VLX_VSU_MAGIC = 0x75090c49;
inline constexpr uint32_t VLX_VSU_DESC_VERSION = 2;
inline constexpr uint32_t VLX_VSU_DESC_SIZE = 144;
inline constexpr uint64_t VLX_VSU_SYS_START = 0xffffff00000000ull;
inline constexpr int VLX_VSU_ERR_BAD_REQUEST = -252;

enum : uint32_t {
    VLX_VSU_ACTIVE = 1,
    VLX_VSU_DELETED = 2,
    VLX_VSU_CREATING = 3,
    VLX_VSU_DELETING = 4,
};

extern const uint8_t vlx_vsu_type_1[16];
extern const uint8_t vlx_vsu_type_2[16];
extern const uint8_t vlx_vsu_type_3[16];
// The client name under which the parameter store keeps the older table.
extern const uint8_t vlx_vsu_pps_client[16];

struct vlx_vsu {
    uint32_t handle;
    uint32_t state;
    uint8_t type[16];
    uint8_t uuid[16];
    uint32_t sector_size;
    uint64_t base;
    uint64_t length;
    uint64_t phys_min;
    uint64_t phys_max;
    uint64_t desc_sector;
    uint64_t usage;
    uint64_t discarded;
    uint8_t opaque[32];
    void *info_dir;
    vlx_device *dev;
};

struct vlx_vsu_slot {
    uint64_t base;
    vlx_vsu *unit;
};

struct vlx_vsu_list {
    uint32_t count;
    uint8_t zero[20];
    vlx_vsu_slot slot[VLX_VSU_MAX_UNITS];
};

struct vlx_vsu_table {
    vortel_mutex lock; // "vlx_vsu_lock"
    vlx_device *dev;
    uint64_t reserved;
    uint64_t max_unit;
    vlx_vsu_list *list;
    void *info_dir;
};

// A creation request.
struct vlx_vsu_create_req {
    uint32_t first;      // must be 0
    uint8_t uuid[16];
    uint8_t type[16];
    uint32_t sector_size; // 0: the device's
    uint64_t base;        // only for the overlap check; the assigned base comes back
    uint64_t length;      // 0: the maximum unit size
    uint64_t phys_min;
    uint64_t phys_max;
};

int vlx_vsu_table_init(vlx_device *dev);
void vlx_vsu_table_destroy(vlx_device *dev);
int vlx_vsu_create(vlx_device *dev, vlx_vsu_create_req *req, vlx_vsu **out);
int vlx_vsu_delete(vlx_vsu *unit);
int vlx_vsu_lookup(vlx_device *dev, uint32_t handle, vlx_vsu **out);
int vlx_vsu_find_by_uuid(vlx_device *dev, const uint8_t uuid[16], vlx_vsu **out);
int vlx_vsu_iterate_first(vlx_device *dev, uint64_t *cursor, vlx_vsu **out);
int vlx_vsu_iterate_next(vlx_device *dev, uint64_t *cursor, vlx_vsu **out);
int vlx_vsu_get_descriptor(vlx_vsu *unit, void *record, uint32_t record_size);
uint32_t vlx_vsu_get_id(vlx_vsu *unit);
int vlx_vsu_get_usage(vlx_vsu *unit, uint64_t *usage, uint64_t *minimum, uint64_t *maximum);
int vlx_vsu_get_discarded(vlx_vsu *unit, uint64_t *count);
int vlx_vsu_find_usage(vlx_device *dev, uint64_t sector, uint64_t length, uint64_t *usage, uint64_t *minimum,
                       uint64_t *maximum);
int vlx_vsu_reserve_reached(vlx_device *dev, uint64_t sector);
// Adjusts the usage of the unit holding [first, first + count) by the net
// change of mapped sectors (flags 1: a trim, counted as discarded).
int vlx_vsu_account_range(vlx_device *dev, uint64_t first, uint64_t count, int64_t delta, int flags);
// How many of count sectors from `sector` lie in the unit holding it, or,
// when no unit holds it, before the next unit starts.
uint64_t vlx_vsu_span(vlx_device *dev, uint64_t sector, uint64_t count);
// The base sector of unit id: -ENXIO without a table, -ENOENT no such unit.
int vlx_vsu_base_sector(vlx_device *dev, uint32_t id, uint64_t *base);
int vlx_vsu_erase(vlx_vsu *unit);
// The "VSU" directory under the device's info directory, with one
// directory a unit (named by its uuid) of its figures: made with the
// device's nodes and with each unit, removed with the device's nodes, at a
// unit's deletion and before the table is freed. -ENXIO without a table,
// -ENOENT without the device's directory.
int vlx_vsu_info_create(vlx_device *dev);
void vlx_vsu_info_remove(vlx_device *dev);
// Descriptor of a unit as the media holds it (a sector of `bytes`).
void vlx_vsu_encode_descriptor(const vlx_vsu *unit, uint8_t *sector, uint32_t bytes);
