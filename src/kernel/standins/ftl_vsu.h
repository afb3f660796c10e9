// TEMPORARY stand-in for the virtual storage units, replaced by the FTL's
// storage units (built with the parameter store): outside cache mode there is no storage-
// unit table, so no unit covers any range and no id names a unit.
#pragma once

#include <stdint.h>

struct vlx_device;

// Adjusts the usage of the unit holding [first, first + count) by the net
// change of mapped sectors: -ENXIO, no unit covers the range.
int vlx_vsu_account_range(vlx_device *dev, uint64_t first, uint64_t count, int64_t delta, int flags);
// The base sector of unit id: -ENXIO, no such unit.
int vlx_vsu_base_sector(vlx_device *dev, uint32_t id, uint64_t *base);

struct vlx_vsu_standin {
    uint32_t accounted;
    int64_t last_delta;
    int account_result; // what vlx_vsu_account_range answers (-ENXIO)
};
extern vlx_vsu_standin vlx_vsu_standin_calls;
void vlx_vsu_standin_reset(void);
