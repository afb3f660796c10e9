// Manufacturing-information load of a pipeline (product identity,
// capacities, sector size, endurance, power class, NAND parameters), the
// firmware checks and the management processor's version print.
#pragma once

#include <stdint.h>

struct vortel_channel;
struct vortel_nand_device;
struct vlx_mid_address;
struct vlx_mid_cursor;

// Section-found flags of one load.
#define VLX_MID_FOUND_PRODUCT 0x1u
#define VLX_MID_FOUND_CONTROLLER 0x2u
#define VLX_MID_FOUND_POWER 0x4u
#define VLX_MID_FOUND_NAND 0x8u
#define VLX_MID_FOUND_ERROR 0x10u

// The driver's own version, which a record's minimum driver version is
// compared with.
#define KELVANE_DRIVER_MAJOR 3u
#define KELVANE_DRIVER_MINOR 2u
#define KELVANE_DRIVER_MICRO 14u

// 0, or -1 when a required section is missing or a section reported an error.
int vlx_mid_load(struct vortel_channel *ch, struct vortel_nand_device *dev);
// 0 when the record had at least one section; -1 when it cannot be read or has none.
int vlx_mid_parse_record(struct vortel_channel *ch, const struct vlx_mid_address *addr,
                         struct vortel_nand_device *dev, uint32_t *flags);
void vlx_mid_product_section(struct vortel_channel *ch, struct vlx_mid_cursor *c, struct vortel_nand_device *dev,
                             uint32_t *flags);
void vlx_mid_board_section(struct vortel_channel *ch, struct vlx_mid_cursor *c, struct vortel_nand_device *dev,
                           uint32_t *flags);
void vlx_mid_controller_section(struct vortel_channel *ch, struct vlx_mid_cursor *c,
                                struct vortel_nand_device *dev, uint32_t *flags);
void vlx_mid_power_section(struct vortel_channel *ch, struct vlx_mid_cursor *c, struct vortel_nand_device *dev,
                           uint32_t *flags);
void vlx_mid_nand_section(struct vortel_channel *ch, struct vlx_mid_cursor *c, struct vortel_nand_device *dev,
                          uint32_t *flags);

// The 64-bit key of a serial text: key = key * 257 + character.
uint64_t kelvane_serial_key(const char *text);
// 1 when the dot-separated minimum version accepts this driver, else 0.
int kelvane_driver_version_ok(const char *minimum);

// Firmware revision from 0xD0 and 0x120C.
uint32_t kelvane_firmware_revision(struct vortel_channel *ch);
// 0 or -1 (poisoned, too old or too new firmware).
int kelvane_firmware_check(struct vortel_channel *ch);
void kelvane_print_smp_versions(struct vortel_channel *ch);
