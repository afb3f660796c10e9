// Bit-banged I2C over the port register (see i2c.h).
#include "vlx/i2c.h"

#include <cstdio>
#include <initializer_list>

#include "vlx/clock.h"

namespace {

// The value written back for each low nibble of the segment register; -1
// leaves the register as it is.
constexpr int kSegmentTable[16] = {4, 4, 5, 5, -1, 4, 5, -1, -1, 0, 1, -1, 0, 0, 1, 1};
// At 2 microseconds a poll, a device can hold up a bit for about 200 microseconds, besides the
// time of the register reads.
constexpr int kStretchPolls = 100;

// One transaction: every register access of it, with whether any was
// refused. The context's latched flag is kept for the caller.
class Bus {
 public:
  // Cleared so that failed() speaks of this transaction only. The destructor ORs the old flag back
  // in, so csr_take_error still sees both earlier and new refusals.
  explicit Bus(csr_t *csr) : csr_(csr), saved_(csr->error) { csr_->error = 0; }
  ~Bus() { csr_->error |= saved_; }
  bool failed() const { return csr_->error != 0; }

  uint32_t rd() { return csr_read32_direct(csr_, CSR_I2C); }
  void wr(uint32_t v) { csr_write32_direct(csr_, CSR_I2C, v); }
  void set(uint32_t bits) { wr(rd() | bits); }
  void clr(uint32_t bits) { wr(rd() & ~bits); }
  void sda(bool high) { high ? set(CSR_I2C_SDA) : clr(CSR_I2C_SDA); }
  void wait(long us) { busy_wait_usec(us); }

  void open() {
    set(CSR_I2C_ENABLE);
    set(CSR_I2C_SCL | CSR_I2C_SDA);
  }
  void close() { clr(CSR_I2C_ENABLE); }
  // SDA falls while SCL is high, which is the start condition. Both lines are raised first, so it
  // serves as a repeated start too. SCL is left low so that the next byte may change SDA.
  void start() {
    set(CSR_I2C_SCL | CSR_I2C_SDA);
    wait(7);
    clr(CSR_I2C_SDA);
    wait(10);
    clr(CSR_I2C_SCL);
    wait(10);
  }
  // Mirror of start: SDA is pulled low and rises again only once SCL is high.
  void stop() {
    wait(10);
    clr(CSR_I2C_SDA);
    wait(7);
    set(CSR_I2C_SCL);
    wait(7);
    set(CSR_I2C_SDA);
    wait(10);
  }
  // A device may hold SCL low; after the 100th reading the bit goes on.
  void stretch() {
    for (int i = 0; i < kStretchPolls; i++) {
      if (rd() & CSR_I2C_SCL_IN) return;
      wait(2);
    }
  }
  // Most significant bit first, with SDA changed only while SCL is low. For the ninth clock SDA is
  // released, and a device that pulls it low acknowledges.
  bool write_byte(uint8_t v) {
    for (int bit = 7; bit >= 0; bit--) {
      sda((v >> bit) & 1);
      wait(3);
      set(CSR_I2C_SCL);
      wait(7);
      stretch();
      clr(CSR_I2C_SCL);
      wait(3);
    }
    set(CSR_I2C_SDA);
    wait(3);
    set(CSR_I2C_SCL);
    wait(3);
    stretch();
    const bool ack = !(rd() & CSR_I2C_SDA_IN);
    wait(3);
    clr(CSR_I2C_SCL);
    wait(3);
    return ack && !failed();
  }
  uint8_t read_byte(bool ack) {
    uint8_t v = 0;
    set(CSR_I2C_SDA);
    for (int bit = 7; bit >= 0; bit--) {
      set(CSR_I2C_SDA);
      wait(3);
      set(CSR_I2C_SCL);
      wait(3);
      stretch();
      if (rd() & CSR_I2C_SDA_IN) v = uint8_t(v | (1u << bit));
      wait(3);
      clr(CSR_I2C_SCL);
      wait(3);
    }
    // Ninth clock: pulling SDA low asks for another byte, leaving it high ends the read.
    sda(!ack);
    wait(3);
    set(CSR_I2C_SCL);
    wait(7);
    stretch();
    clr(CSR_I2C_SCL);
    wait(3);
    return v;
  }
  // Sends the bytes in order; false at the first one not acknowledged.
  bool send(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes)
      if (!write_byte(b)) return false;
    return true;
  }

 private:
  csr_t *csr_;
  int saved_;
};

// S, addr, reg, Sr, addr|1, count reads, P: 0 or -1.
int read_after_pointer(csr_t *csr, uint8_t addr, uint8_t reg, unsigned count, uint8_t *out) {
  Bus bus(csr);
  bus.open();
  bus.start();
  bool ok = bus.send({addr, reg});
  if (ok) {
    bus.start();  // repeated start
    ok = bus.write_byte(uint8_t(addr | 1));
  }
  // All bytes but the last are acknowledged: count 3 gives ack, ack, no ack. With count 0 the read
  // address is sent but nothing is read.
  for (unsigned i = 0; ok && i < count; i++) out[i] = bus.read_byte(i + 1 < count);
  // Sent after a failure too, so that the bus is idle for the next transaction.
  bus.stop();
  bus.close();
  return ok && !bus.failed() ? 0 : -1;
}

}  // namespace

extern "C" {

long busy_wait_usec(long n) {
  const int64_t start = vlx_clock_time_of_day_us();
  if (n > 0) vlx_clock_busy_wait_us(uint64_t(n));
  return long(vlx_clock_time_of_day_us() - start);
}

// A stop and a fresh start come between pointer and read here, unlike the repeated start of
// read_after_pointer. No segment is selected, which lets csr_i2c_select_segment call this without
// recursing.
int csr_i2c_read_register(csr_t *csr, uint8_t addr, uint8_t reg, uint8_t *out) {
  Bus bus(csr);
  bus.open();
  bus.start();
  bool ok = bus.send({addr, reg});
  bus.stop();
  if (ok) {
    bus.start();
    ok = bus.write_byte(uint8_t(addr | 1));
    if (ok) *out = bus.read_byte(false);
    bus.stop();
  }
  bus.close();
  return ok && !bus.failed() ? 0 : -1;
}

int csr_i2c_write_register(csr_t *csr, uint8_t addr, uint8_t reg, uint8_t value) {
  Bus bus(csr);
  bus.open();
  bus.start();
  const bool ok = bus.send({addr, reg, value});
  bus.stop();
  bus.close();
  return ok && !bus.failed() ? 0 : -1;
}

void csr_i2c_select_segment(csr_t *csr) {
  uint8_t v = 0;
  if (csr_i2c_read_register(csr, I2C_SEGMENT_SELECT, 1, &v) != 0) return;
  // Only the low nibble counts: 0x13 picks entry 3 and writes 5, 0x14 picks entry 4 and writes
  // nothing. A failure is not returned, and the caller's transaction goes ahead regardless.
  const int to = kSegmentTable[v & 0x0F];
  if (to < 0) return;
  if (csr_i2c_write_register(csr, I2C_SEGMENT_SELECT, 1, uint8_t(to)) == 0)
    (void)csr_i2c_read_register(csr, I2C_SEGMENT_SELECT, 1, &v);
}

int csr_i2c_probe(csr_t *csr, uint8_t addr) {
  // Done before the Bus exists, since the selection runs transactions of its own. A refusal during
  // it stays latched but does not fail this probe.
  csr_i2c_select_segment(csr);
  Bus bus(csr);
  bus.open();
  bus.start();
  const bool ack = bus.write_byte(addr);
  bus.stop();
  bus.close();
  return ack && !bus.failed() ? 1 : 0;
}

int csr_i2c_write3(csr_t *csr, uint8_t addr, uint8_t b1, uint8_t b2) {
  csr_i2c_select_segment(csr);
  Bus bus(csr);
  bus.open();
  bus.start();
  const bool ok = bus.send({addr, b1, b2});
  bus.stop();
  bus.close();
  return ok && !bus.failed() ? 0 : -1;
}

int csr_i2c_write_block(csr_t *csr, uint8_t addr, uint8_t reg, unsigned len, const uint8_t *data) {
  csr_i2c_select_segment(csr);
  Bus bus(csr);
  bus.open();
  bus.start();
  bool ok = bus.send({addr, reg});
  for (unsigned i = 0; ok && i < len; i++) ok = bus.write_byte(data[i]);
  bus.stop();
  bus.close();
  return ok && !bus.failed() ? 0 : -1;
}

int csr_i2c_read_byte(csr_t *csr, uint8_t addr, uint8_t reg, uint8_t *out) {
  csr_i2c_select_segment(csr);
  return read_after_pointer(csr, addr, reg, 1, out);
}

int csr_i2c_read_block(csr_t *csr, uint8_t addr, uint8_t reg, unsigned count, uint8_t *out) {
  csr_i2c_select_segment(csr);
  return read_after_pointer(csr, addr, reg, count, out);
}

int csr_i2c_read_fpga_word(csr_t *csr, uint32_t offset, uint8_t out[4]) {
  csr_i2c_select_segment(csr);
  Bus bus(csr);
  bus.open();
  bus.start();
  int r = 0;
  // The offset goes out as a 10-bit word index split over two bytes: 0xC08 gives 0x3F (0x3C with
  // offset bits 11 and 10) and then 0x02. Higher offset bits are dropped.
  if (!bus.write_byte(0xDE)) {
    r = -2;
  } else if (!bus.send({0x04, 0x00, uint8_t(0x3C | ((offset >> 10) & 3)), uint8_t((offset >> 2) & 0xFF)})) {
    r = -1;
  }
  bus.stop();
  if (r == 0) {
    bus.start();
    if (!bus.write_byte(0xDF)) {
      r = -1;
    } else {
      // The first byte received lands in out[3]; the fourth is not acknowledged.
      for (int i = 0; i < 4; i++) out[3 - i] = bus.read_byte(i < 3);
    }
    bus.stop();
  }
  bus.close();
  if (r == 0 && bus.failed()) r = -1;
  return r;
}

void csr_i2c_print_lines(csr_t *csr) {
  const uint32_t v = csr_read32_direct(csr, CSR_I2C);
  std::printf("vlxinf I2S_SW: SDA=%d  SCL=%d\n", (v & CSR_I2C_SDA_IN) ? 1 : 0, (v & CSR_I2C_SCL_IN) ? 1 : 0);
}

}  // extern "C"
