// TEMPORARY stand-in for the virtual storage units and the persistent
// parameter store, replaced by the FTL's storage units and store: outside
// cache mode there is no storage-unit table, so no unit covers any range
// and no id names a unit for the I/O paths. The store and the unit table
// the control requests reach keep their values and units in memory, per
// data device, from the store's start to its stop (nothing reaches the
// media).
#pragma once

#include <stdint.h>

struct vlx_device;

// Adjusts the usage of the unit holding [first, first + count) by the net
// change of mapped sectors: -ENXIO, no unit covers the range.
int vlx_vsu_account_range(vlx_device *dev, uint64_t first, uint64_t count, int64_t delta, int flags);
// The base sector of unit id: -ENXIO, no such unit.
int vlx_vsu_base_sector(vlx_device *dev, uint32_t id, uint64_t *base);

// --- parameter store -----------------------------------------------------
// Key record: client id, sub-key, an ignored word, key.
int vlx_pps_start(vlx_device *dev);
void vlx_pps_stop(vlx_device *dev);
int vlx_pps_is_started(vlx_device *dev);
// The largest value the store holds, in bytes (2048 sectors).
uint32_t vlx_pps_max_value_bytes(vlx_device *dev);
int vlx_pps_format(vlx_device *dev, const uint8_t request[16]);
int vlx_pps_set_value(vlx_device *dev, const uint16_t key[4], const void *value, uint32_t size);
int vlx_pps_get_value(vlx_device *dev, const uint16_t key[4], void *buf, uint32_t buf_size, uint32_t *size);
int vlx_pps_delete_value(vlx_device *dev, const uint16_t key[4]);
int vlx_pps_client_register(vlx_device *dev, const uint8_t name[16], uint16_t key[4]);
int vlx_pps_client_lookup(vlx_device *dev, const uint8_t name[16], uint16_t key[4]);
int vlx_pps_client_name(vlx_device *dev, uint16_t id, uint8_t name[16]);
int vlx_pps_client_release(vlx_device *dev, uint16_t id);
int vlx_pps_get_info(vlx_device *dev, uint8_t out[24]);
// Walk record: selector at 0, client at 4, sub-key at 6, key at 8, value
// size at 12, walk state from 16.
int vlx_pps_iterate(vlx_device *dev, uint8_t walk[40]);
int vlx_pps_iterate_client(vlx_device *dev, uint8_t walk[40]);

// --- storage units ---------------------------------------------------------
struct vlx_vsu;
extern const uint8_t vlx_vsu_type_1[16];
extern const uint8_t vlx_vsu_type_2[16];
struct vlx_vsu_create_request {
    uint32_t first_word; // must be 0
    uint8_t uuid[16];
    uint8_t type[16];
    uint32_t sector_size; // 0: the device's
    uint64_t base;        // all ones: any; the assigned base is written back
    uint64_t length;      // 0: the maximum unit size
    uint64_t min;
    uint64_t max;
};
int vlx_vsu_table_init(vlx_device *dev);
void vlx_vsu_table_destroy(vlx_device *dev);
int vlx_vsu_create(vlx_device *dev, vlx_vsu_create_request *req, vlx_vsu **out);
int vlx_vsu_delete(vlx_vsu *unit);
int vlx_vsu_lookup(vlx_device *dev, uint32_t handle, vlx_vsu **out);
int vlx_vsu_iterate_first(vlx_device *dev, uint64_t *cursor, vlx_vsu **out);
int vlx_vsu_iterate_next(vlx_device *dev, uint64_t *cursor, vlx_vsu **out);
int vlx_vsu_get_descriptor(vlx_vsu *unit, uint8_t *rec, uint32_t size);
uint32_t vlx_vsu_get_id(vlx_vsu *unit);
void vlx_vsu_get_usage(vlx_vsu *unit, uint64_t *usage, uint64_t *min, uint64_t *max);
int vlx_vsu_erase(vlx_vsu *unit);

struct vlx_vsu_standin {
    uint32_t accounted;
    int64_t last_delta;
    int account_result; // what vlx_vsu_account_range answers (-ENXIO)
    uint32_t creates;   // vlx_vsu_create calls
    uint32_t erases;
    int32_t stores;     // parameter stores started and not stopped
};
extern vlx_vsu_standin vlx_vsu_standin_calls;
void vlx_vsu_standin_reset(void);
