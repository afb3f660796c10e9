// The card's bit-banged I2C port (control register 0x1010 of each
// pipeline): bus ownership, start and stop, byte transfer with acknowledge,
// register transactions, the bus multiplexer and the board power controller.
// Device addresses are 8-bit with the read/write bit in bit 0.
#pragma once

#include <stdint.h>

#include "engine/kelvane_regs.h"

struct vortel_channel;

#define KELVANE_I2C_MUX 0xE0u
#define KELVANE_I2C_MUX_CONTROL 1u
#define KELVANE_I2C_POWER_CTRL 0xDEu
// Polls of the clock line while a device stretches it (2 us apart).
#define KELVANE_I2C_SCL_POLLS 100

void kelvane_i2c_lock(struct vortel_channel *ch);
void kelvane_i2c_unlock(struct vortel_channel *ch);
void kelvane_i2c_open(struct vortel_channel *ch);
uint32_t kelvane_i2c_close(struct vortel_channel *ch);
void kelvane_i2c_start(struct vortel_channel *ch);
void kelvane_i2c_stop(struct vortel_channel *ch);
// 1 when the device acknowledged.
int kelvane_i2c_write_byte(struct vortel_channel *ch, uint8_t byte);
int kelvane_i2c_read_byte(struct vortel_channel *ch, uint8_t *byte, int last);
// Neither takes the mutex nor selects the multiplexer: 0 or -1 (a missing
// acknowledge; the output is then unchanged).
int kelvane_i2c_read_reg_unlocked(struct vortel_channel *ch, uint8_t device, uint8_t reg, uint8_t *value);
int kelvane_i2c_write_reg_unlocked(struct vortel_channel *ch, uint8_t device, uint8_t reg, uint8_t value);
int kelvane_i2c_mux_select(struct vortel_channel *ch);
// 0 or 1: the pipeline the multiplexer points to; -1 when it cannot be told.
int kelvane_i2c_mux_query(struct vortel_channel *ch);
// 0; -1 when a command byte was not acknowledged or the bus is in lock
// mode; -2 when the controller did not answer. The value is stored only on
// success.
int kelvane_power_ctrl_read(struct vortel_channel *ch, uint16_t reg, uint32_t *value);
// While a process holds the device lock of the card's primary pipeline the
// bus belongs to it: user space bit-bangs the same port register for its
// own transfers (the board processor's bootloader), and a transaction of the
// driver in between would garble both. The driver's locked transactions
// then fail without touching the bus; the board traffic they carry goes on
// once the lock is released.
// Returns once no transaction of the driver holds the bus (the device lock's
// entry calls it after setting the lock count, so that no transaction begun
// before is still running when the owner starts its own).
void kelvane_i2c_wait_idle(struct vortel_channel *ch);
// Takes the bus and selects this pipeline's multiplexer channel: 0, or -1
// with the bus released again (also in lock mode, see above).
int kelvane_i2c_bus_acquire(struct vortel_channel *ch);
void kelvane_i2c_bus_release(struct vortel_channel *ch);
