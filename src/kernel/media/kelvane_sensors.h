// The device side of the card's sensors: locked I2C transactions, the
// management processor's boot-mode check, the board temperature sensor and
// the PCIe power monitor (device 0x80, 16-bit registers, most significant
// byte first; or reached through the management processor).
#pragma once

#include <stdint.h>

struct vortel_nand_device;

#define KELVANE_SMP_RUN_DEVICE 0x88u
#define KELVANE_SMP_BOOT_DEVICE 0x8Au
#define KELVANE_PMON_DEVICE 0x80u
#define KELVANE_BOARD_TEMP_DEFAULT 0x98u

// Each takes the card's I2C bus and the pipeline's mux channel and releases
// both; every one fails without bus traffic when the mux cannot be selected.
int kelvane_i2c_probe(struct vortel_nand_device *dev, uint8_t device);
int kelvane_i2c_write_reg(struct vortel_nand_device *dev, uint8_t device, uint8_t reg, uint8_t value);
int kelvane_i2c_write_block(struct vortel_nand_device *dev, uint8_t device, uint8_t reg, uint32_t len,
                            const uint8_t *data);
int kelvane_i2c_read_reg(struct vortel_nand_device *dev, uint8_t device, uint8_t reg, uint8_t *value);
int kelvane_i2c_read_block(struct vortel_nand_device *dev, uint8_t device, uint8_t reg, uint32_t count,
                           uint8_t *buf);
int kelvane_i2c_read_block_retry(struct vortel_nand_device *dev, uint8_t device, uint8_t reg, uint32_t count,
                                 uint8_t *buf);
uint8_t kelvane_i2c_read_byte_retry(struct vortel_nand_device *dev, uint8_t device, uint8_t reg);
// 1: the management processor answers only in its boot loader.
int kelvane_smp_boot_mode_check(struct vortel_nand_device *dev);

int8_t kelvane_board_temp_read(struct vortel_nand_device *dev);
int kelvane_board_temp_configure(struct vortel_nand_device *dev);
int kelvane_board_temp_standby(struct vortel_nand_device *dev);
int8_t kelvane_board_temp_read_reg17(struct vortel_nand_device *dev);

int kelvane_pmon_write(struct vortel_nand_device *dev, uint8_t reg, uint16_t value);
int kelvane_pmon_read(struct vortel_nand_device *dev, uint8_t reg, uint16_t *value);
int kelvane_pmon_reset(struct vortel_nand_device *dev);
int kelvane_pmon_present(struct vortel_nand_device *dev);
int kelvane_pmon_setup(struct vortel_nand_device *dev, uint32_t limit_mw, int reset);
int kelvane_pmon_set_limit(struct vortel_nand_device *dev, uint32_t limit_mw);
int kelvane_pmon_get_limit(struct vortel_nand_device *dev, uint32_t *limit_mw);
uint16_t kelvane_pmon_power_mw(struct vortel_nand_device *dev);
void kelvane_pmon_bus_voltage(struct vortel_nand_device *dev, uint32_t *first, uint32_t *second);
void kelvane_pmon_current(struct vortel_nand_device *dev, uint32_t *first, uint32_t *second);
uint32_t kelvane_pmon_shunt_voltage(struct vortel_nand_device *dev);
int kelvane_pmon_command(struct vortel_nand_device *dev, uint32_t flags);
int kelvane_pmon_ready(struct vortel_nand_device *dev);
int32_t kelvane_pmon_power_estimate(struct vortel_nand_device *dev);
// The 12 V rail: millivolts, milliamps and milliwatts, from the local
// monitor or, with a remote one, from the power table of its node.
uint32_t kelvane_board_voltage_mv(struct vortel_nand_device *dev);
int32_t kelvane_board_current_ma(struct vortel_nand_device *dev);
uint32_t kelvane_board_power_total(struct vortel_nand_device *dev);
// kv 8 of a node: the last entries with ids 29 (voltage) and 30 (current)
// and their product / 1000; 1 when every output asked for is nonzero.
struct vart_addr;
int kelvane_board_sensor_sum(struct vortel_nand_device *dev, const struct vart_addr *node, uint32_t *voltage,
                             uint32_t *current, uint32_t *power);
// 1 when the power monitor is reached through the management processor.
int kelvane_pmon_remote(struct vortel_nand_device *dev);
