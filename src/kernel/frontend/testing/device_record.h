// Device records without a card behind them, for tests of the control
// devices, the registry and the media services that need only the record.
#pragma once

#include <stdint.h>

struct vortel_nand_device;

// A zeroed record with number `devnum`, its names "vxc<devnum>", its poll
// lock and wait queue made and no lock owner; null when memory runs out.
struct vortel_nand_device *vlx_test_device_new(uint32_t devnum);
void vlx_test_device_free(struct vortel_nand_device *dev);
// Sets the alert flags and wakes pollers.
void vlx_test_device_raise_event(struct vortel_nand_device *dev, uint32_t flags);
