// Locked I2C transactions, the boot-mode check, the board temperature
// sensor and the PCIe power monitor.
#include "media/kelvane_sensors.h"

#include "media/kelvane_device.h"
#include "media/kelvane_i2c.h"
#include "media/kelvane_pmp.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"

namespace {

struct vortel_channel *chan(struct vortel_nand_device *dev) { return &dev->channel; }
struct vortel_nand_device *primary(struct vortel_nand_device *dev) { return kelvane_master_device(dev); }

// One framed transaction on a held bus: START, the device address, then the
// bytes; 1 when every byte was acknowledged (stops at the first that was not).
bool send(struct vortel_channel *ch, uint8_t device, const uint8_t *bytes, uint32_t n) {
  // The caller has already sent the START and also sends the STOP, whether this succeeds or not.
  if (!kelvane_i2c_write_byte(ch, device)) return false;
  for (uint32_t i = 0; i < n; i++)
    if (!kelvane_i2c_write_byte(ch, bytes[i])) return false;
  return true;
}

// START, device, register, repeated START, device + 1, count bytes.
int read_locked(struct vortel_channel *ch, uint8_t device, uint8_t reg, uint32_t count, uint8_t *buf) {
  // The caller must have acquired the bus. STOP and close run on every path below, so a device
  // that does not acknowledge still leaves the bus released from the transaction.
  int rc = -1;
  kelvane_i2c_open(ch);
  kelvane_i2c_start(ch);
  if (send(ch, device, &reg, 1)) {
    // A repeated START without a STOP keeps the bus between choosing the register and reading it.
    kelvane_i2c_start(ch);
    // Device addresses are in 8-bit form with the read/write bit lowest, so callers pass the even
    // write address: 0x98 is read through 0x99.
    if (kelvane_i2c_write_byte(ch, uint8_t(device + 1))) {
      // The last argument is true only for the final byte, the one an I2C master leaves
      // unacknowledged to end the read.
      for (uint32_t i = 0; i < count; i++) kelvane_i2c_read_byte(ch, &buf[i], i + 1 == count);
      rc = 0;
    }
  }
  kelvane_i2c_stop(ch);
  kelvane_i2c_close(ch);
  return rc;
}

int write_locked(struct vortel_channel *ch, uint8_t device, const uint8_t *bytes, uint32_t n) {
  kelvane_i2c_open(ch);
  kelvane_i2c_start(ch);
  bool ok = send(ch, device, bytes, n);
  kelvane_i2c_stop(ch);
  kelvane_i2c_close(ch);
  return ok ? 0 : -1;
}

}  // namespace

// Sends the address alone, with no register or data. A 0 can also mean that the bus could not be
// acquired, so it does not prove the device is absent.
int kelvane_i2c_probe(struct vortel_nand_device *dev, uint8_t device) {
  struct vortel_channel *ch = chan(dev);
  if (kelvane_i2c_bus_acquire(ch) != 0) return 0;
  kelvane_i2c_open(ch);
  kelvane_i2c_start(ch);
  int ack = kelvane_i2c_write_byte(ch, device);
  kelvane_i2c_stop(ch);
  kelvane_i2c_close(ch);
  kelvane_i2c_bus_release(ch);
  return ack ? 1 : 0;
}

int kelvane_i2c_write_reg(struct vortel_nand_device *dev, uint8_t device, uint8_t reg, uint8_t value) {
  const uint8_t b[2] = {reg, value};
  return kelvane_i2c_write_block(dev, device, b[0], 1, &b[1]);
}

int kelvane_i2c_write_block(struct vortel_nand_device *dev, uint8_t device, uint8_t reg, uint32_t len,
                            const uint8_t *data) {
  struct vortel_channel *ch = chan(dev);
  // The buffer holds the register number and up to 255 data bytes. A length of 0 is allowed and
  // sends just the register, in which case "data" is not read.
  if (len > 255) return -1;
  if (kelvane_i2c_bus_acquire(ch) != 0) return -1;
  uint8_t bytes[256];
  bytes[0] = reg;
  if (len) kvlx_memcpy(bytes + 1, data, len);
  int rc = write_locked(ch, device, bytes, len + 1);
  kelvane_i2c_bus_release(ch);
  return rc;
}

int kelvane_i2c_read_reg(struct vortel_nand_device *dev, uint8_t device, uint8_t reg, uint8_t *value) {
  return kelvane_i2c_read_block(dev, device, reg, 1, value);
}

int kelvane_i2c_read_block(struct vortel_nand_device *dev, uint8_t device, uint8_t reg, uint32_t count,
                           uint8_t *buf) {
  struct vortel_channel *ch = chan(dev);
  // Checked before the bus is acquired, so this return has nothing to release.
  if (!buf || count == 0) return -1;
  if (kelvane_i2c_bus_acquire(ch) != 0) return -1;
  int rc = read_locked(ch, device, reg, count, buf);
  kelvane_i2c_bus_release(ch);
  return rc;
}

int kelvane_i2c_read_block_retry(struct vortel_nand_device *dev, uint8_t device, uint8_t reg, uint32_t count,
                                 uint8_t *buf) {
  // Five attempts with no pause between them; the final failure is -19, where a single read gives
  // -1.
  for (int i = 0; i < 5; i++)
    if (kelvane_i2c_read_block(dev, device, reg, count, buf) == 0) return 0;
  return -19;
}

uint8_t kelvane_i2c_read_byte_retry(struct vortel_nand_device *dev, uint8_t device, uint8_t reg) {
  for (int i = 0; i < 5; i++) {
    uint8_t b = 0;
    if (kelvane_i2c_read_block(dev, device, reg, 1, &b) == 0) return b;
    // Waits 50 ms between attempts but not after the last, so a device that never answers costs
    // 200 ms of delay. The 0 returned then cannot be told from a register that holds 0.
    if (i < 4) kvlx_udelay(50000);
  }
  return 0;
}

int kelvane_smp_boot_mode_check(struct vortel_nand_device *dev) {
  if (primary(dev) != dev) return 0;
  // Boot mode needs three things: silence at the run address, an acknowledge at the boot address,
  // and a successful 4-byte read from register 16. The bytes themselves are not looked at.
  if (kelvane_i2c_probe(dev, KELVANE_SMP_RUN_DEVICE)) return 0;
  if (!kelvane_i2c_probe(dev, KELVANE_SMP_BOOT_DEVICE)) return 0;
  uint8_t b[4];
  return kelvane_i2c_read_block(dev, KELVANE_SMP_BOOT_DEVICE, 16, 4, b) == 0 ? 1 : 0;
}

// --- Board temperature sensor ------------------------------------------------

namespace {
uint8_t temp_device(struct vortel_nand_device *dev) {
  uint8_t a = primary(dev)->temp_sensor_addr;
  // A zero address in the card's record means none was set, so the default is used.
  return a ? a : uint8_t(KELVANE_BOARD_TEMP_DEFAULT);
}
}  // namespace

int8_t kelvane_board_temp_read(struct vortel_nand_device *dev) {
  uint8_t b = 0;
  struct vortel_nand_device *p = primary(dev);
  // The byte is two's complement: 0xF6 is -10. A failed read gives 0, the same as a true reading
  // of 0.
  return kelvane_i2c_read_reg(p, temp_device(dev), 0, &b) == 0 ? int8_t(b) : 0;
}

int kelvane_board_temp_configure(struct vortel_nand_device *dev) {
  struct vortel_nand_device *p = primary(dev);
  int rc = kelvane_i2c_write_reg(p, temp_device(dev), 9, 0);
  // The second register is written even if the first write failed, and either failure gives -1.
  if (kelvane_i2c_write_reg(p, temp_device(dev), 10, 9) != 0) rc = -1;
  return rc;
}

int kelvane_board_temp_standby(struct vortel_nand_device *dev) {
  // Uses the same register 9 that kelvane_board_temp_configure sets to 0, so configuring again
  // undoes the standby value.
  return kelvane_i2c_write_reg(primary(dev), temp_device(dev), 9, 0x40);
}

int8_t kelvane_board_temp_read_reg17(struct vortel_nand_device *dev) {
  uint8_t b = 0;
  return kelvane_i2c_read_reg(primary(dev), temp_device(dev), 17, &b) == 0 ? int8_t(b) : 0;
}

// --- PCIe power monitor --------------------------------------------------------

int kelvane_pmon_remote(struct vortel_nand_device *dev) {
  // Any kind other than EEPROM counts as remote, even when its node path is unusable; remote_addr
  // makes that further check.
  return primary(dev)->addr_table[KELVANE_ADDR_PMON].kind != VLX_MID_KIND_EEPROM ? 1 : 0;
}

namespace {
bool remote_addr(struct vortel_nand_device *dev, struct vart_addr *a) {
  const struct vlx_mid_address *m = &primary(dev)->addr_table[KELVANE_ADDR_PMON];
  if (m->kind == VLX_MID_KIND_EEPROM || m->node.len == 0 || m->node.len > 8) return false;
  a->len = m->node.len;
  kvlx_memcpy(a->path, m->node.path, sizeof(a->path));
  return true;
}
void put32(uint8_t *p, uint32_t v) {
  // Low byte first, as the kv values are: 25000 (0x61A8) becomes A8 61 00 00.
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
}  // namespace

int kelvane_pmon_write(struct vortel_nand_device *dev, uint8_t reg, uint16_t value) {
  // The monitor's registers go high byte first, the opposite of the kv values: 0x299F is sent as
  // 29 then 9F.
  const uint8_t data[2] = {uint8_t(value >> 8), uint8_t(value)};
  return kelvane_i2c_write_block(primary(dev), KELVANE_PMON_DEVICE, reg, 2, data);
}

int kelvane_pmon_read(struct vortel_nand_device *dev, uint8_t reg, uint16_t *value) {
  uint8_t b[2] = {};
  if (kelvane_i2c_read_block(primary(dev), KELVANE_PMON_DEVICE, reg, 2, b) != 0) return -1;
  // A null pointer is accepted for callers that only want to know whether the read works.
  if (value) *value = uint16_t((b[0] << 8) | b[1]);
  return 0;
}

int kelvane_pmon_reset(struct vortel_nand_device *dev) { return kelvane_pmon_write(dev, 0, 0x8000); }

int kelvane_pmon_present(struct vortel_nand_device *dev) {
  // For a remote monitor the table entry alone decides and nothing is sent; a local one must
  // answer a read of register 0.
  if (kelvane_pmon_remote(dev)) return primary(dev)->addr_table[KELVANE_ADDR_PMON].node.len != 0 ? 1 : 0;
  uint16_t v = 0;
  return kelvane_pmon_read(dev, 0, &v) == 0 ? 1 : 0;
}

// A remote monitor is left as it is and its limit is not sent. For a local one, every write is
// attempted even after a failure, and any failure makes the result -1.
int kelvane_pmon_setup(struct vortel_nand_device *dev, uint32_t limit_mw, int reset) {
  if (kelvane_pmon_remote(dev)) return 0;
  int rc = 0;
  // The reset has to come first, because it writes register 0, which the table below then sets to
  // its working value.
  if (reset && kelvane_pmon_reset(dev) != 0) rc = -1;
  static const struct {
    uint8_t reg;
    uint16_t value;
  } setup[] = {{0, 0x299F}, {2, 0x84}, {22, 0x68D}, {21, 0xFFF0}};
  for (const auto &s : setup)
    if (kelvane_pmon_write(dev, s.reg, s.value) != 0) rc = -1;
  // A limit of 5000 mW or less is replaced by 25000 before it is written.
  if (kelvane_pmon_set_limit(dev, limit_mw <= 5000 ? 25000 : limit_mw) != 0) rc = -1;
  return rc;
}

int kelvane_pmon_set_limit(struct vortel_nand_device *dev, uint32_t limit_mw) {
  struct vart_addr a;
  if (kelvane_pmon_remote(dev)) {
    if (!remote_addr(dev, &a)) return -1;
    uint8_t data[8];
    put32(data, limit_mw);
    // The node takes two values, the limit and a second one 100 lower: 25000 is sent with 24900.
    // Only a complete 8-byte write counts as success.
    put32(data + 4, limit_mw - 100);
    return kelvane_pmp_write(primary(dev), &a, VART_KV_POWER_LIMIT, 0, 8, data) == 8 ? 0 : -1;
  }
  // Register 20 holds the limit in units of 600 mW in its high byte: a
  // larger limit is held at the top of the range instead of wrapping.
  uint32_t units = limit_mw / 600;
  if (units > 255) units = 255;
  // For 25000 mW the units are 41, giving 41 x 256 + 2 = 0x2902.
  return kelvane_pmon_write(dev, 20, uint16_t(units * 256 + 2));
}

int kelvane_pmon_get_limit(struct vortel_nand_device *dev, uint32_t *limit_mw) {
  if (kelvane_pmon_remote(dev)) {
    struct vart_addr a;
    uint8_t data[8] = {};
    // The comparison is signed, so a -16 from the link fails here just like a short read.
    if (!remote_addr(dev, &a) || kelvane_pmp_read(primary(dev), &a, VART_KV_POWER_LIMIT, 0, 8, data) < 8) return -1;
    if (limit_mw) *limit_mw = uint32_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24);
    return 0;
  }
  uint16_t v = 0;
  if (kelvane_pmon_read(dev, 20, &v) != 0) return -1;
  // The rounding down at writing shows here: a limit set to 25000 reads back as 41 x 600 = 24600.
  if (limit_mw) *limit_mw = uint32_t(v >> 8) * 600;
  return 0;
}

namespace {
// A local register, or 0 when the monitor is remote or the read fails.
bool local_reg(struct vortel_nand_device *dev, uint8_t reg, uint16_t *v) {
  *v = 0;
  if (kelvane_pmon_remote(dev)) return false;
  // A failed read stores nothing, so the 0 set above remains and callers may use the value without
  // testing the result.
  return kelvane_pmon_read(dev, reg, v) == 0;
}
}  // namespace

uint16_t kelvane_pmon_power_mw(struct vortel_nand_device *dev) {
  uint16_t v;
  if (!local_reg(dev, 11, &v)) return 0;
  // The product is formed in 64 bits because a full register times 480000 does not fit 32. A raw
  // 500 gives 12207.
  return uint16_t(uint64_t(v) * 480000u / 19660u);
}

void kelvane_pmon_bus_voltage(struct vortel_nand_device *dev, uint32_t *first, uint32_t *second) {
  uint16_t a = 0, b = 0;
  // Each register is read on its own, so one failed read yields 0 without losing the other value.
  local_reg(dev, 9, &a);
  local_reg(dev, 10, &b);
  // A count is half a millivolt: 24300 becomes 12150.
  if (first) *first = a >> 1;
  if (second) *second = b >> 1;
}

void kelvane_pmon_current(struct vortel_nand_device *dev, uint32_t *first, uint32_t *second) {
  uint16_t a = 0, b = 0;
  local_reg(dev, 7, &a);
  local_reg(dev, 8, &b);
  // Widened before multiplying, since a large reading times 10 no longer fits 16 bits.
  if (first) *first = uint32_t(a) * 10;
  if (second) *second = uint32_t(b) * 10;
}

uint32_t kelvane_pmon_shunt_voltage(struct vortel_nand_device *dev) {
  uint16_t v;
  return local_reg(dev, 3, &v) ? uint32_t(v) * 10 : 0;
}

int kelvane_pmon_command(struct vortel_nand_device *dev, uint32_t flags) {
  if (kelvane_pmon_remote(dev)) return 0;
  static const uint8_t regs[5] = {9, 10, 11, 7, 8};
  for (int i = 0; i < 5; i++) {
    // Bit i selects regs[i]: flags 0x3 write registers 9 and 10, and 0x18 writes 7 and 8. The
    // first failed write ends the call and leaves later registers unwritten.
    if (!(flags & (1u << i))) continue;
    if (kelvane_pmon_write(dev, regs[i], 1) != 0) return -1;
  }
  return 0;
}

int kelvane_pmon_ready(struct vortel_nand_device *dev) {
  uint16_t v = 0;
  // A failed read counts as ready, so a loop waiting for 1 ends when the monitor stops answering.
  if (kelvane_pmon_read(dev, 1, &v) != 0) return 1;
  return (v & 0x80) ? 0 : 1;
}

int32_t kelvane_pmon_power_estimate(struct vortel_nand_device *dev) {
  struct vortel_channel *ch = chan(primary(dev));
  // Tells an unavailable bus (-1) from a failed register read (0). It is released at once because
  // kelvane_pmon_read acquires the bus itself.
  if (kelvane_i2c_bus_acquire(ch) != 0) return -1;
  kelvane_i2c_bus_release(ch);
  uint16_t cur = 0, volt = 0;
  if (kelvane_pmon_read(dev, 6, &cur) != 0 || kelvane_pmon_read(dev, 4, &volt) != 0) return 0;
  int16_t ma = int16_t(int32_t(int16_t(cur)) * 40000 / 32767);
  // A raw current of 1638 gives 1999, and a raw voltage of 24300 gives 12150; their product over
  // 1000 is 24287.
  return int32_t(ma) * int32_t(volt / 2) / 1000;
}

// --- The 12 V rail ---------------------------------------------------------------

int kelvane_board_sensor_sum(struct vortel_nand_device *dev, const struct vart_addr *node, uint32_t *voltage,
                             uint32_t *current, uint32_t *power) {
  auto *buf = static_cast<uint8_t *>(kvlx_malloc(640));
  if (!buf) return 0;
  int n = kelvane_pmp_read(primary(dev), node, VART_KV_POWER, 0, 640, buf);
  uint32_t v = 0, c = 0;
  // Five-byte records of an id and a value, low byte first. Of several with the same id the last
  // wins, and a failed or refused read leaves both values 0.
  for (int i = 0; i + 5 <= n; i += 5) {
    uint32_t value = uint32_t(buf[i + 1] | buf[i + 2] << 8 | buf[i + 3] << 16 | uint32_t(buf[i + 4]) << 24);
    if (buf[i] == 29) v = value;
    if (buf[i] == 30) c = value;
  }
  kvlx_free(buf, 640);
  // Computed from the two readings, not reported by the node: 12000 and 2500 give 30000. The
  // product needs 64 bits.
  uint32_t p = uint32_t(uint64_t(v) * c / 1000);
  if (voltage) *voltage = v;
  if (current) *current = c;
  if (power) *power = p;
  // Outputs are written even when this returns 0. A null pointer drops that value from the test,
  // so a caller is judged only on what it asked for.
  if ((voltage && !v) || (current && !c) || (power && !p)) return 0;
  return 1;
}

namespace {
// The rail as the remote monitor's node reports it.
void remote_rail(struct vortel_nand_device *dev, uint32_t *v, uint32_t *c, uint32_t *p) {
  *v = *c = *p = 0;
  struct vart_addr a;
  // The result is ignored: the outputs were cleared above, so a missing address or failed read
  // shows as zeros.
  if (remote_addr(dev, &a)) kelvane_board_sensor_sum(dev, &a, v, c, p);
}
int16_t local_current(struct vortel_nand_device *dev) {
  uint16_t r = 0;
  if (kelvane_pmon_read(dev, 6, &r) != 0) return 0;
  // The current register is 16-bit signed: taken unsigned, a reading above
  // 53687 (a reverse current, or all ones from a card that lost its power)
  // overflowed the product.
  return int16_t(int32_t(int16_t(r)) * 40000 / 32767);
}
}  // namespace

uint32_t kelvane_board_voltage_mv(struct vortel_nand_device *dev) {
  uint32_t v, c, p;
  if (kelvane_pmon_remote(dev)) {
    // All three values are fetched though one is returned, so each of these getters costs a full
    // sensor read over the link.
    remote_rail(dev, &v, &c, &p);
    return v;
  }
  uint16_t r = 0;
  return kelvane_pmon_read(dev, 4, &r) == 0 ? uint32_t(r >> 1) : 0;
}

int32_t kelvane_board_current_ma(struct vortel_nand_device *dev) {
  uint32_t v, c, p;
  if (kelvane_pmon_remote(dev)) {
    remote_rail(dev, &v, &c, &p);
    return int32_t(c);
  }
  return local_current(dev);
}

uint32_t kelvane_board_power_total(struct vortel_nand_device *dev) {
  uint32_t v, c, p;
  if (kelvane_pmon_remote(dev)) {
    remote_rail(dev, &v, &c, &p);
    return p;
  }
  // Uses a fixed 12150 mV, not the measured voltage, so only the current register is read: 2000 mA
  // gives 24300 mW.
  return uint32_t(int32_t(local_current(dev)) * 12150 / 1000);
}
