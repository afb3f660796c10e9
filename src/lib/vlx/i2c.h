// The card's I2C bus, bit-banged from user space through the single port
// register CSR_I2C (always accessed directly, never through the indirect
// window). Addresses are 8-bit with the read/write bit in bit 0: callers pass
// the write form. Each transaction but the register forms first selects the
// bus segment through the segment-select device at 0xE0.
//
// A refused register access fails the transfer it belongs to: a refused
// read yields 0, which on SDA would look like an acknowledge. No lock is
// taken; callers serialise their use.
#pragma once

#include <stdint.h>

#include "vlx/csr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CSR_I2C 0x1010u
#define CSR_I2C_ENABLE 0x01u
#define CSR_I2C_SCL 0x02u
#define CSR_I2C_SDA 0x04u
#define CSR_I2C_SCL_IN 0x08u
#define CSR_I2C_SDA_IN 0x10u

#define I2C_SEGMENT_SELECT 0xE0u

// 1 when the address byte is acknowledged.
int csr_i2c_probe(csr_t *csr, uint8_t addr);
// 0, or -1 at the first byte not acknowledged (the rest is not sent).
int csr_i2c_write3(csr_t *csr, uint8_t addr, uint8_t b1, uint8_t b2);
int csr_i2c_write_block(csr_t *csr, uint8_t addr, uint8_t reg, unsigned len, const uint8_t *data);
int csr_i2c_read_byte(csr_t *csr, uint8_t addr, uint8_t reg, uint8_t *out);
int csr_i2c_read_block(csr_t *csr, uint8_t addr, uint8_t reg, unsigned count, uint8_t *out);
// Without segment selection (used on the segment-select device itself).
int csr_i2c_read_register(csr_t *csr, uint8_t addr, uint8_t reg, uint8_t *out);
int csr_i2c_write_register(csr_t *csr, uint8_t addr, uint8_t reg, uint8_t value);
// A register of the board power controller; the bytes last first. 0, -2
// when the controller does not answer, -1 when a command byte is refused.
int csr_i2c_read_fpga_word(csr_t *csr, uint32_t offset, uint8_t out[4]);
void csr_i2c_select_segment(csr_t *csr);
// Spins on the library clock's time of day; the microseconds elapsed.
long busy_wait_usec(long n);
void csr_i2c_print_lines(csr_t *csr);

#ifdef __cplusplus
}
#endif
