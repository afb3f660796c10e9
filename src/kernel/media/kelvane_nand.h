// NAND identification and bus timing of a channel: the default timing sets,
// the NAND operation times, the table of supported parts, the bus clock
// (the FPGA clock manager reprogrammed through its dynamic reconfiguration
// port) and the NAND interface mode. Channel configuration calls these with
// the channel held exclusively; every word here is rebuilt by each
// configuration except the canonical NAND ID, the bus frequency and
// kelvane_turbo_boost.
#pragma once

#include <stdint.h>

struct vortel_channel;

// Bus interface modes (they also select the active timing set).
inline constexpr uint32_t KELVANE_BUS_ASYNC = 0;
inline constexpr uint32_t KELVANE_BUS_DDR = 1;   // manufacturers 0xec and 0x98
inline constexpr uint32_t KELVANE_BUS_ONFI = 2;  // ONFi synchronous
inline constexpr uint32_t KELVANE_NAND_TIMING_SETS = 3;
inline constexpr uint32_t KELVANE_NAND_TIMING_BYTES = 22;
inline constexpr uint32_t KELVANE_NAND_TIMING_TIMES = 5;
inline constexpr uint32_t KELVANE_NAND_OPTIMES = 8;
inline constexpr uint8_t KELVANE_PHASE_NONE = 0xFF;
// The bus frequency when register 0x1234 reads 0.
inline constexpr uint32_t KELVANE_DEFAULT_BUS_HZ = 125000000;

struct kelvane_nand_timing_set {
  uint32_t mode;                                  // 0, 1, 2
  int8_t ticks[KELVANE_NAND_TIMING_BYTES];        // bytes 1 to 22
  uint16_t times_ns[KELVANE_NAND_TIMING_TIMES];   // times 1 to 5
  uint32_t bus_hold;
};

// Cell types of the operation-time table; the end row is not a part.
inline constexpr uint32_t KELVANE_CELL_SLC = 0;
inline constexpr uint32_t KELVANE_CELL_MLC = 1;
inline constexpr uint32_t KELVANE_CELL_END = 2;

struct kelvane_nand_optime {
  uint8_t id[5];
  uint32_t cell;
  uint32_t times_ns[KELVANE_NAND_OPTIMES];  // tREAD, tPROG, tERASE, 4, tSTAT, three command time-outs
};
extern const struct kelvane_nand_optime kelvane_nand_optime_table[];
extern const uint32_t kelvane_nand_optime_rows;  // rows before the end row

// Equalisation settings identification fills (read by the equaliser).
struct kelvane_nand_eq {
  uint32_t levels;
  int32_t offset_min, offset_max, scan_step;
  int32_t retry_min, retry_max, retry_step;
  int32_t default_correction;
  uint8_t further;        // the further equalisation byte
  uint16_t param;         // the 16-bit equalisation parameter
  uint32_t settings[4];   // for 0x1800, 0x1804, 0x1808, 0x181C
};

// The table of supported parts: what identification sets per accepted ID.
inline constexpr uint32_t KELVANE_PART_PAGE_ROW = 1u << 0;     // page-row translation hook
inline constexpr uint32_t KELVANE_PART_PAGE_GROUP = 1u << 1;
inline constexpr uint32_t KELVANE_PART_FEATURE_92 = 1u << 2;
inline constexpr uint32_t KELVANE_PART_EQ_A = 1u << 3;
inline constexpr uint32_t KELVANE_PART_EQ_B = 1u << 4;
inline constexpr uint32_t KELVANE_PART_TURBO = 1u << 5;        // clock by kelvane_turbo_boost
inline constexpr uint32_t KELVANE_PART_SET0_TWEAK = 1u << 6;   // set 0 bytes 4 and 10 become 3 and 5
inline constexpr uint32_t KELVANE_PART_CC5 = 1u << 7;          // geometry word 0xCC = 5
inline constexpr uint32_t KELVANE_PART_TWO_PLANE_EITHER = 1u << 8;  // two planes also with request 2
struct kelvane_nand_part {
  uint8_t id[5];
  uint32_t cell;
  uint32_t page_bytes, spare_bytes;
  uint32_t page_bits, block_bits, blocks, dies;
  uint32_t period_ps, delay_ps;
  uint8_t phase;
  uint32_t two_plane;   // the mode taken when two planes are wanted and fit
  uint32_t flags;
  uint32_t block_base;  // block translation from this block (0: none)
  uint8_t bank_field_low, bank_field_high;
  uint16_t eq_param;
};
extern const struct kelvane_nand_part kelvane_nand_parts[];
extern const uint32_t kelvane_nand_part_count;

typedef uint32_t (*kelvane_block_map_fn)(uint32_t block);
typedef uint32_t (*kelvane_page_row_fn)(uint32_t row, uint32_t page_slots, uint32_t selector);

// The channel's NAND and bus words. Inputs are set by channel configuration
// (and the manufacturing information) before identification.
struct kelvane_nand_cfg {
  // Inputs.
  uint8_t nand_id[5];           // canonical NAND ID (bank discovery)
  uint32_t two_plane_request;   // 0 off, 1 on, 2 either
  int8_t mode_selector;         // NAND mode selector, -1 none
  uint32_t mid_period_ps, mid_delay_ps;
  uint8_t mid_phase;
  // Register 0x1524, read once by configuration: the per-sector overhead
  // and, here, the two-plane fit value.
  uint32_t sector_overhead;
  uint8_t clock_prog;           // type-3 flag: program the bus clock
  uint8_t ddr_flag;             // type-3 flag: double-data-rate modes
  uint8_t type3_option;         // type-3 option flag (0x1238 bit 0)
  uint8_t eq_available;         // cleared here for parts without equalisation
  uint8_t ecc_bypass;           // ECC bypass active
  uint32_t bank_ctrl;           // shadow of the bank_ctrl register

  // Owned here, beside the channel's NAND words (ch->nand: bus mode, row
  // granularity, burst unit, two-plane mode, address bits and the
  // translation hooks) that the command emitters read.
  uint32_t bus_hz;              // F; 0 until the first identification
  uint32_t period_ps, delay_ps;
  uint8_t phase;
  uint32_t multi_level;         // the SLC emulation word of configuration
  uint8_t manufacturer;
  uint8_t bank_field_low, bank_field_high;
  uint8_t page_group;
  uint32_t block_base;          // block translation from this block (0: none)
  // The selected operation-time row, copied so the overrides change only
  // this channel's times.
  const struct kelvane_nand_optime *optime_row;
  uint32_t optimes[KELVANE_NAND_OPTIMES];
  struct kelvane_nand_timing_set sets[KELVANE_NAND_TIMING_SETS];
  struct kelvane_nand_eq eq;
};

// Driver-wide: the two-plane switch, the turbo-boost setting of the one part
// that reads it (-1 until then), and the overrides (all bits one: not set).
extern uint32_t kelvane_two_plane_switch;
extern int32_t kelvane_turbo_boost;
// Byte overrides: tick bytes 1 to 14, then 18 to 20, then the five times
// (reaching the 16-bit times sign-extended); set when not 0xFF.
inline constexpr uint32_t KELVANE_TIMING_BYTE_OVERRIDES = 22;
extern uint8_t kelvane_timing_byte_override[KELVANE_TIMING_BYTE_OVERRIDES];
extern uint32_t kelvane_bus_hold_override;
extern uint32_t kelvane_optime_override[5];
extern uint32_t kelvane_clock_period_override, kelvane_clock_delay_override;

struct kelvane_nand_cfg *kelvane_nand_cfg_of(struct vortel_channel *ch);

void kelvane_nand_timing_defaults(struct vortel_channel *ch);
const struct kelvane_nand_optime *kelvane_nand_optime_select(struct vortel_channel *ch, uint32_t fallback);
void kelvane_nand_set_cell_type(struct vortel_channel *ch, uint32_t multi_level);
void kelvane_nand_timing_overrides(struct vortel_channel *ch);
void kelvane_nand_timing_program(struct vortel_channel *ch);
// 0, or -1024 for an unsupported part.
int kelvane_nand_identify(struct vortel_channel *ch, const uint8_t id[5]);
int kelvane_nand_set_timing(struct vortel_channel *ch);
int kelvane_nand_set_ddr_mode(struct vortel_channel *ch);
int kelvane_nand_apply_clock(struct vortel_channel *ch);
int kelvane_nand_set_clock(struct vortel_channel *ch, uint32_t period, uint32_t delay, uint8_t phase,
                           uint32_t option);
bool kelvane_nand_feature_verify(struct vortel_channel *ch, uint8_t feature, uint32_t value);
bool kelvane_two_plane_fits(struct vortel_channel *ch);

void kelvane_drp_control_write(struct vortel_channel *ch, uint32_t write, uint32_t strobe, uint32_t reset,
                               uint32_t addr, uint32_t data);
int kelvane_drp_wait_ready(struct vortel_channel *ch, uint32_t tries);
int kelvane_drp_modify(struct vortel_channel *ch, uint32_t addr, uint32_t value, uint32_t mask);

uint32_t kelvane_ns_to_bus_ticks(uint32_t ns, uint32_t hz);
void kelvane_dump_nand_timing(struct vortel_channel *ch, uint32_t bus_width);

uint32_t kelvane_page_row_map(uint32_t row, uint32_t page_slots, uint32_t selector);
uint32_t kelvane_block_map_4152(uint32_t block);
uint32_t kelvane_block_map_4100(uint32_t block);
uint32_t kelvane_block_map_4148(uint32_t block);
uint32_t kelvane_block_map_4164(uint32_t block);
// The block translation of the channel's part, or null (what its hook calls).
kelvane_block_map_fn kelvane_nand_block_map(struct vortel_channel *ch);
