// Bit-banged I2C. Every change of the port is a read-modify-write of the
// register; timing is by busy waits, so a transaction holds the processor
// for its whole length. Every transaction that may touch the multiplexer
// runs under the driver-wide I2C adapter mutex.
#include "media/kelvane_i2c.h"

#include "media/kelvane_device.h"
#include "media/vlx_throttle_registry.h"
#include "platform/kvlx_time.h"

namespace {

const struct kelvane_csr_window *win_of(struct vortel_channel *ch) { return &kelvane_channel_device(ch)->csr; }

uint32_t port_read(struct vortel_channel *ch) { return kelvane_csr_read(win_of(ch), KELVANE_REG_I2C); }
void port_write(struct vortel_channel *ch, uint32_t v) { kelvane_csr_write(win_of(ch), KELVANE_REG_I2C, v); }
void port_set(struct vortel_channel *ch, uint32_t bits) { port_write(ch, port_read(ch) | bits); }
void port_clear(struct vortel_channel *ch, uint32_t bits) { port_write(ch, port_read(ch) & ~bits); }

// A device may hold the clock low; give it about 200 us, then go on.
void wait_scl(struct vortel_channel *ch) {
  for (int i = 0; i < KELVANE_I2C_SCL_POLLS; i++) {
    if (port_read(ch) & KELVANE_I2C_SCL_IN) return;
    kvlx_udelay(2);
  }
}

// Multiplexer control byte read -> byte to write; -1 writes nothing.
const int16_t mux_map[16] = {4, 4, 5, 5, -1, 4, 5, -1, -1, 0, 1, -1, 0, 0, 1, 1};

// Lock mode: the bus belongs to the lock owner (see the header), whichever
// of the card's modules holds the lock.
bool kelvane_i2c_user_owns_bus(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = kelvane_channel_device(ch);
  struct vortel_nand_device *m = kelvane_master_device(dev);
  return kvlx_atomic_read(&m->lock_count) != 0 || kvlx_atomic_read(&dev->lock_count) != 0 ||
         kvlx_atomic_read(&m->bus_lock_holders) != 0;
}

}  // namespace

void kelvane_i2c_wait_idle(struct vortel_channel *ch) {
  // A pipeline whose start never came this far has run no transaction.
  if (!kelvane_channel_device(ch)->i2c_mutex) return;
  kelvane_i2c_lock(ch);
  kelvane_i2c_unlock(ch);
}

void kelvane_i2c_lock(struct vortel_channel *ch) { vortel_mutex_lock(kelvane_channel_device(ch)->i2c_mutex); }
void kelvane_i2c_unlock(struct vortel_channel *ch) { vortel_mutex_unlock(kelvane_channel_device(ch)->i2c_mutex); }

void kelvane_i2c_open(struct vortel_channel *ch) {
  vortel_might_sleep();
  port_set(ch, KELVANE_I2C_ENABLE);
  port_set(ch, KELVANE_I2C_SCL | KELVANE_I2C_SDA);
}

uint32_t kelvane_i2c_close(struct vortel_channel *ch) {
  vortel_might_sleep();
  uint32_t v = port_read(ch);
  port_write(ch, v & ~KELVANE_I2C_ENABLE);
  return v;
}

void kelvane_i2c_start(struct vortel_channel *ch) {
  port_set(ch, KELVANE_I2C_SCL | KELVANE_I2C_SDA);
  kvlx_udelay(7);
  port_clear(ch, KELVANE_I2C_SDA);  // SDA falls while SCL is high
  kvlx_udelay(10);
  port_clear(ch, KELVANE_I2C_SCL);
  kvlx_udelay(10);
}

void kelvane_i2c_stop(struct vortel_channel *ch) {
  kvlx_udelay(10);
  port_clear(ch, KELVANE_I2C_SDA);
  kvlx_udelay(7);
  port_set(ch, KELVANE_I2C_SCL);
  kvlx_udelay(7);
  port_set(ch, KELVANE_I2C_SDA);  // SDA rises while SCL is high
  kvlx_udelay(10);
}

namespace {
// Releases SDA, clocks one bit in and returns the port as read while SCL was
// high (the acknowledge after a written byte, or one bit of a read byte).
uint32_t clock_in(struct vortel_channel *ch) {
  port_set(ch, KELVANE_I2C_SDA);
  kvlx_udelay(3);
  port_set(ch, KELVANE_I2C_SCL);
  kvlx_udelay(3);
  wait_scl(ch);
  uint32_t v = port_read(ch);
  kvlx_udelay(3);
  port_clear(ch, KELVANE_I2C_SCL);
  kvlx_udelay(3);
  return v;
}
// Clocks out the bit already on SDA (a bit of a written byte, or the
// acknowledge after a read byte).
void clock_out(struct vortel_channel *ch) {
  kvlx_udelay(3);
  port_set(ch, KELVANE_I2C_SCL);
  kvlx_udelay(7);
  wait_scl(ch);
  port_clear(ch, KELVANE_I2C_SCL);
  kvlx_udelay(3);
}
}  // namespace

int kelvane_i2c_write_byte(struct vortel_channel *ch, uint8_t byte) {
  for (int bit = 7; bit >= 0; bit--) {
    if (byte & (1u << bit))
      port_set(ch, KELVANE_I2C_SDA);
    else
      port_clear(ch, KELVANE_I2C_SDA);
    clock_out(ch);
  }
  uint32_t v = clock_in(ch);
  return (v & KELVANE_I2C_SDA_IN) ? 0 : 1;
}

int kelvane_i2c_read_byte(struct vortel_channel *ch, uint8_t *byte, int last) {
  if (!byte) return -1;
  *byte = 0;
  port_set(ch, KELVANE_I2C_SDA);
  for (int bit = 0; bit < 8; bit++) {
    uint32_t v = clock_in(ch);
    *byte = uint8_t((*byte << 1) | ((v & KELVANE_I2C_SDA_IN) ? 1 : 0));
  }
  if (last)
    port_set(ch, KELVANE_I2C_SDA);  // no acknowledge after the last byte
  else
    port_clear(ch, KELVANE_I2C_SDA);
  clock_out(ch);
  return 0;
}

int kelvane_i2c_read_reg_unlocked(struct vortel_channel *ch, uint8_t device, uint8_t reg, uint8_t *value) {
  int rc = -1;
  kelvane_i2c_open(ch);
  kelvane_i2c_start(ch);
  if (kelvane_i2c_write_byte(ch, device) && kelvane_i2c_write_byte(ch, reg)) {
    kelvane_i2c_stop(ch);
    kelvane_i2c_start(ch);
    if (kelvane_i2c_write_byte(ch, uint8_t(device + 1))) {
      uint8_t b = 0;
      kelvane_i2c_read_byte(ch, &b, 1);
      if (value) *value = b;
      rc = 0;
    }
  }
  kelvane_i2c_stop(ch);
  kelvane_i2c_close(ch);
  return rc;
}

int kelvane_i2c_write_reg_unlocked(struct vortel_channel *ch, uint8_t device, uint8_t reg, uint8_t value) {
  kelvane_i2c_open(ch);
  kelvane_i2c_start(ch);
  int ok = kelvane_i2c_write_byte(ch, device) && kelvane_i2c_write_byte(ch, reg) &&
           kelvane_i2c_write_byte(ch, value);
  kelvane_i2c_stop(ch);
  kelvane_i2c_close(ch);
  return ok ? 0 : -1;
}

int kelvane_i2c_mux_select(struct vortel_channel *ch) {
  struct vortel_nand_device *dev = kelvane_channel_device(ch);
  int32_t *owner = dev->throttle ? &dev->throttle->word : nullptr;
  int32_t index = int32_t(dev->adapter_registered);
  if (owner && *owner == index) return 0;
  if (owner) *owner = index;
  uint8_t control = 0;
  if (kelvane_i2c_read_reg_unlocked(ch, KELVANE_I2C_MUX, KELVANE_I2C_MUX_CONTROL, &control) == 0) {
    int16_t want = mux_map[control & 0xF];
    if (want >= 0) {
      kelvane_i2c_write_reg_unlocked(ch, KELVANE_I2C_MUX, KELVANE_I2C_MUX_CONTROL, uint8_t(want));
      kelvane_i2c_read_reg_unlocked(ch, KELVANE_I2C_MUX, KELVANE_I2C_MUX_CONTROL, &control);
    }
  }
  return 0;
}

int kelvane_i2c_mux_query(struct vortel_channel *ch) {
  uint8_t control = 0;
  if (kelvane_i2c_read_reg_unlocked(ch, KELVANE_I2C_MUX, KELVANE_I2C_MUX_CONTROL, &control) != 0) return -1;
  switch (control & 0xF) {
    case 4:
    case 7:
    case 9:
    case 10:
      return 0;
    case 5:
    case 6:
    case 8:
    case 11:
      return 1;
    default:
      return -1;
  }
}

int kelvane_power_ctrl_read(struct vortel_channel *ch, uint16_t reg, uint32_t *value) {
  if (!value) return -1;
  kelvane_i2c_lock(ch);
  if (kelvane_i2c_user_owns_bus(ch)) {
    kelvane_i2c_unlock(ch);
    return -1;
  }
  kelvane_i2c_mux_select(ch);
  kelvane_i2c_open(ch);
  kelvane_i2c_start(ch);
  int rc = 0;
  if (kelvane_i2c_write_byte(ch, KELVANE_I2C_POWER_CTRL)) {
    const uint8_t cmd[4] = {0x04, 0x00, uint8_t(0x3C | ((reg >> 10) & 3)), uint8_t((reg >> 2) & 0xFF)};
    for (uint8_t b : cmd)
      if (!kelvane_i2c_write_byte(ch, b)) rc = -1;
  } else {
    rc = -2;
  }
  kelvane_i2c_stop(ch);
  kelvane_i2c_start(ch);
  if (!kelvane_i2c_write_byte(ch, KELVANE_I2C_POWER_CTRL + 1)) {
    rc = -2;
  } else {
    // The value is big-endian on the bus.
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
      uint8_t b = 0;
      kelvane_i2c_read_byte(ch, &b, i == 3);
      v = (v << 8) | b;
    }
    // Only a complete, acknowledged exchange is a reading.
    if (rc == 0) *value = v;
  }
  kelvane_i2c_stop(ch);
  kelvane_i2c_close(ch);
  kelvane_i2c_unlock(ch);
  return rc;
}

int kelvane_i2c_bus_acquire(struct vortel_channel *ch) {
  kelvane_i2c_lock(ch);
  // Read under the mutex: the device lock's entry waits for the mutex once
  // after setting the count, so every acquisition after that entry sees it.
  if (kelvane_i2c_user_owns_bus(ch) || kelvane_i2c_mux_select(ch) != 0) {
    kelvane_i2c_unlock(ch);
    return -1;
  }
  return 0;
}

void kelvane_i2c_bus_release(struct vortel_channel *ch) { kelvane_i2c_unlock(ch); }
