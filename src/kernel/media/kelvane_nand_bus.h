// The direct NAND bus: the driver drives single bus cycles to the chips of a
// target (physical bank + 1) while direct access is enabled, and reads each
// pad's byte back after a read cycle.
#pragma once

#include <stdint.h>

struct vortel_channel;

inline constexpr uint32_t KELVANE_NAND_DIRECT_ENABLE = 0x1780;
inline constexpr uint32_t KELVANE_NAND_CYCLE = 0x1784;
inline constexpr uint32_t KELVANE_NAND_READ_DATA = 0x1788;  // + 4k: pads 4k to 4k + 3

// Direct access: 1 while the driver drives cycles, 0 gives the bus back.
void kelvane_nand_direct_access(struct vortel_channel *ch, uint32_t on);
// One bus cycle each; direct access must be enabled by the caller.
void kelvane_nand_cmd_cycle(struct vortel_channel *ch, uint32_t target, uint8_t byte);
void kelvane_nand_addr_cycle(struct vortel_channel *ch, uint32_t target, uint8_t byte);
void kelvane_nand_data_in_cycle(struct vortel_channel *ch, uint32_t target, uint8_t byte);
void kelvane_nand_read_cycle(struct vortel_channel *ch, uint32_t target);
// The byte of one pad after a read cycle.
uint8_t kelvane_nand_read_pad(struct vortel_channel *ch, uint32_t pad);

// GET FEATURES on target 1: the first parameter byte of pad 0.
void kelvane_nand_get_features(struct vortel_channel *ch, uint8_t feature, uint8_t *out);
// SET FEATURES (value, 0, 0, 0) on every target from 1 to the banks per
// module position.
void kelvane_nand_set_features(struct vortel_channel *ch, uint8_t feature, uint8_t value);
