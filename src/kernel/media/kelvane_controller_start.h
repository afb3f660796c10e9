// Controller start: a pipeline's identity, names and locks, the card's
// device-address table, the manufacturing information, the adapter's key,
// power limit and external power, the firmware check, and the decision
// between normal and minimal mode.
#pragma once

#include <stdint.h>

struct vortel_nand_device;

#define KELVANE_REG_FW_REVISION 0xD0u
#define KELVANE_FW_REVISION_SPLIT 105900u  // the revision is 100000 + 0x120C
#define KELVANE_REG_PLATFORM_VERSION 0x1224u
#define KELVANE_REG_ID0 0x122Cu
#define KELVANE_REG_ID1 0x1230u
#define KELVANE_REG_ID2 0x1234u
#define KELVANE_REG_POWER_STATUS 0x63Cu    // of the board power controller: bit 2 external power
#define KELVANE_RESET_MINIMAL 0x20000000u  // written to 0x84 (then 0) in minimal mode

// Minimal-mode word: bit 0 and the reasons.
#define KELVANE_MM_ON 0x1u
#define KELVANE_MM_FIRMWARE 0x2u
#define KELVANE_MM_DUAL_PLANE 0x4u
#define KELVANE_MM_POWER 0x8u
#define KELVANE_MM_FORCED 0x10u
#define KELVANE_MM_LEB_MAP 0x20u
#define KELVANE_MM_SMP_BOOT 0x100u
#define KELVANE_MM_MID 0x200u
#define KELVANE_MM_NAND 0x400u
#define KELVANE_MM_DRIVER_VERSION 0x800u
#define KELVANE_MM_HARDWARE 0x1000u
#define KELVANE_MM_CHANNEL 0x2000u

// Always 0: problems become minimal-mode reasons.
int kelvane_controller_start(struct vortel_nand_device *dev, uint8_t ctl_number, uint32_t pipeline,
                             struct vortel_nand_device *master);
// Destroys what the start created (locks, the manufacturing-information
// cache, the management link of a master).
void kelvane_device_destroy_locks(struct vortel_nand_device *dev);

// The parameter lists, parsed within their text: 1 when the adapter serial
// is overridden (the watts, when given and nonzero, in *watts).
int kelvane_power_override_lookup(const char *list, const char *serial, uint32_t *watts);
// 1 when the board serial is named in `preallocate_memory` (a "*" anywhere
// names none).
int kelvane_preallocate_lookup(const char *list, const char *serial);
