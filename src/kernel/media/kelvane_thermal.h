// The FPGA system monitor (set-points, supply check, alarm handling), the
// thermal samples and throttle source with their messages, and the PCIe
// power monitor's throttle source and alert latch.
#pragma once

#include <stdint.h>

#include "platform/kvlx_util.h"

struct vortel_nand_device;
struct vortel_channel;

#define KELVANE_REG_SYSMON_TEMP 0x510u
#define KELVANE_REG_SYSMON_CORE 0x514u
#define KELVANE_REG_SYSMON_AUX 0x518u
#define KELVANE_REG_SYSMON_TEMP_SETPOINT 0x51Cu
#define KELVANE_REG_SYSMON_CAP_HIGH 0x548u
#define KELVANE_REG_SYSMON_CAP_LOW 0x54Cu
#define KELVANE_REG_SYSMON_CAP 0x550u
#define KELVANE_REG_SYSMON_CORE_MINMAX 0x55Cu
#define KELVANE_REG_SYSMON_AUX_MINMAX 0x560u
#define KELVANE_REG_THROTTLE_A 0x94u
#define KELVANE_REG_THROTTLE_B 0x90u
#define KELVANE_REG_THROTTLE_C 0x98u
#define KELVANE_REG_POWER_ENABLE 0xC00u
#define KELVANE_REG_POWER_ARM 0xC04u
#define KELVANE_REG_POWER_ALERT_STATUS 0x73Cu  // bit 14: power alert
#define KELVANE_REG_POWERCUT_CTRL 0xC10u
#define KELVANE_REG_POWERCUT_ACK 0xC14u
#define KELVANE_CTRL_EXCLUSIVE (1u << 26)
#define KELVANE_REG_SEU_TEXT 0x1B04u
#define KELVANE_REG_FW_FEATURES 0x1238u   // bit 18: SEU addresses reported
#define KELVANE_CTRL_SYSMON_MASK (1u << 24)

// Alert codes.
#define KELVANE_ALERT_TEMP 0x1u
#define KELVANE_ALERT_CORE 0x2u
#define KELVANE_ALERT_AUX 0x4u
#define KELVANE_ALERT_OVERTEMP 0x8u
#define KELVANE_ALERT_CAP_ABSENT 0x20u
#define KELVANE_ALERT_CAP_PRESENT 0x40u

struct kelvane_thermal_state {
  uint32_t enabled;          // thermal monitoring (on by default)
  uint32_t core_limit;       // degrees C
  uint32_t nand_limit;
  int32_t last_temp;         // last accepted FPGA temperature (atomic: the usage history reads it)
  uint32_t implausible;      // consecutive readings above 130 C
  struct vlx_ewma core, nand;
  uint32_t ta, tb, tc;       // last amounts
  uint32_t prev_ta;          // Ta the messages saw last
  uint64_t last_step_us, last_msg_us;
  uint32_t irq_kind;
  uint64_t events;
  uint64_t event_time;
  int32_t event_temp;
  uint32_t event_source;     // 1 core, 2 NAND, 0 none
  uint8_t cap_installed;
  uint8_t powercut_flush;    // the card has the power-cut flush feature
};

struct kelvane_power_state {
  uint64_t sample_us;
  struct vlx_ewma average;   // weight 10, shift 7
  uint32_t level;            // 0..256
  uint32_t state;            // 0 idle, 1 throttling
  volatile uint32_t alert;
  uint32_t out[3];
  uint32_t timing[3];        // 0x94, 0x90, 0x98 at initialisation
  uint64_t events;
  uint64_t event_time;
  uint8_t alt_platform;
};

// System monitor.
int32_t kelvane_sysmon_temp_c(uint32_t reading);
uint32_t kelvane_sysmon_mv(uint32_t reading);
uint32_t kelvane_sysmon_setpoint_code(uint32_t degrees);
void kelvane_sysmon_set_setpoint(struct vortel_nand_device *dev, uint32_t alert, uint16_t low, uint16_t high);
void kelvane_sysmon_read_setpoint(struct vortel_nand_device *dev, uint32_t alert, uint16_t *low, uint16_t *high);
void kelvane_sysmon_init_setpoints(struct vortel_nand_device *dev);
int kelvane_sysmon_check_voltages(struct vortel_nand_device *dev);
// The board monitor's look at the hold-up capacitor: once it reads
// discharged, the channel's power-cut flush is reported unavailable (and
// no longer counted on) until the channel is configured again.
void kelvane_sysmon_hold_up_check(struct vortel_nand_device *dev);
void kelvane_sysmon_alert(struct vortel_nand_device *dev, uint32_t status, int verify);

// Thermal.
void kelvane_thermal_init(struct vortel_nand_device *dev);
void kelvane_thermal_sample(struct vortel_nand_device *dev, uint64_t now);
uint32_t kelvane_thermal_throttle(struct vortel_nand_device *dev, uint64_t now, uint32_t *a, uint32_t *b,
                                  uint32_t *c);
void kelvane_thermal_messages(struct vortel_nand_device *dev, uint32_t ta);
void kelvane_thermal_irq(struct vortel_nand_device *dev, uint32_t kind);
void kelvane_thermal_core_threshold(struct vortel_nand_device *dev, uint32_t *limit, uint32_t *start);
void kelvane_thermal_nand_threshold(struct vortel_nand_device *dev, uint32_t *limit, uint32_t *start);

// PCIe power monitor.
void kelvane_power_monitor_init(struct vortel_channel *ch);
uint32_t kelvane_power_throttle_step(struct vortel_channel *ch, uint64_t now, uint32_t *a, uint32_t *b, uint32_t *c);
void kelvane_power_alert_latch(struct vortel_channel *ch);
void kelvane_exclusive_lock_enter(struct vortel_channel *ch);
void kelvane_exclusive_lock_exit(struct vortel_channel *ch);
