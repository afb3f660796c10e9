// The card's board: the bit-banged I2C bus behind control register 0x1010
// with its devices (bus multiplexer, manufacturing-information EEPROMs,
// board power controller), the EEPROM write-protect register 0x100C, and
// the word-read port 0x1400/0x1404/0x1408 over the card's NOR flash. The
// rules it keeps are listed in hw_contract.h (section "Board").
//
// Thread safety: the card model serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "card/jtag_port.h"
#include "card/mgmt_proc.h"
#include "card/pdi_port.h"
#include "card/nor_flash.h"

namespace card {

// A device on the I2C bus. Addresses are 8-bit with bit 0 clear.
class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  virtual bool claims(uint8_t address) const = 0;
  // A transfer to this device began (after its address byte): `read` is the
  // direction. Return false to leave the address unacknowledged.
  virtual bool begin(uint8_t address, bool read) { return true; }
  // A byte written by the master; false leaves it unacknowledged.
  virtual bool write(uint8_t byte) = 0;
  // The next byte the master reads.
  virtual uint8_t read() = 0;
  virtual void stop() {}
};

// A device with a register pointer: the first byte written after the
// address sets the pointer, later bytes are written at the pointer, reads
// come from the pointer; the pointer moves on by one after each byte and
// is kept across stop conditions.
class I2cRegisterDevice : public I2cDevice {
 public:
  I2cRegisterDevice(uint8_t address, size_t size) : address_(address), regs_(size, 0) {}
  bool claims(uint8_t address) const override { return address == address_; }
  bool begin(uint8_t address, bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read() override;
  uint8_t &reg(size_t i) { return regs_[i % regs_.size()]; }
  unsigned writes() const { return writes_; }
  unsigned reads() const { return reads_; }
  // Every byte written, in order: {register, value}.
  std::vector<std::pair<uint8_t, uint8_t>> log;

 private:
  uint8_t address_;
  std::vector<uint8_t> regs_;
  size_t ptr_ = 0;
  bool have_ptr_ = false;
  unsigned writes_ = 0, reads_ = 0;
};

// A 1 KiB EEPROM answering four device addresses (base, +2, +4, +6), each
// a 256-byte page. Writes are taken only while the write protection is
// open; with it closed they are acknowledged and dropped.
class Eeprom : public I2cDevice {
 public:
  explicit Eeprom(uint8_t base, const bool *protect_closed);
  bool claims(uint8_t address) const override;
  bool begin(uint8_t address, bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read() override;
  std::array<uint8_t, 1024> &bytes() { return mem_; }
  uint8_t base() const { return base_; }
  unsigned byte_writes() const { return writes_; }

 private:
  uint8_t base_;
  const bool *protect_closed_;
  std::array<uint8_t, 1024> mem_;
  unsigned page_ = 0;
  uint8_t ptr_ = 0;
  bool have_ptr_ = false;
  unsigned writes_ = 0;
};

// The board power controller at 0xDE: four command bytes (0x04, 0x00,
// 0x3C | reg bits 11-10, reg bits 9-2) select a 32-bit register; the reads
// that follow return it most significant byte first.
class PowerController : public I2cDevice {
 public:
  static constexpr uint8_t kAddress = 0xDE;
  bool claims(uint8_t address) const override { return address == kAddress; }
  bool begin(uint8_t address, bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read() override;
  std::map<uint16_t, uint32_t> registers;  // default: 0x63C reads 0x4 (external power present)
  PowerController() { registers[0x63C] = 0x4; }

 private:
  uint8_t cmd_[4] = {};
  unsigned ncmd_ = 0;
  uint16_t selected_ = 0;
  unsigned nread_ = 0;
};

// The PCIe power monitor at 0x80: a register pointer, then 16-bit
// registers sent and read most significant byte first. Writes to the
// registers in `refuse` are not acknowledged (their second data byte).
class PowerMonitor : public I2cDevice {
 public:
  static constexpr uint8_t kAddress = 0x80;
  static constexpr uint8_t kLimit = 20;  // limit in units of 600 mW in the high byte
  // The board's draw: once set, the measurement registers (4, 6, 7-11)
  // read what the monitor measures of it, whatever was written to them.
  void set_board(uint32_t power_mw, uint32_t bus_mv);
  bool board_set() const { return board_set_; }
  uint32_t board_power_mw() const { return power_mw_; }
  // The limit register as milliwatts.
  uint32_t limit_mw() const;
  // A register as the master reads it.
  uint16_t value(uint8_t reg) const;
  bool claims(uint8_t address) const override { return address == kAddress; }
  bool begin(uint8_t address, bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read() override;
  std::map<uint8_t, uint16_t> registers;
  std::vector<uint8_t> refuse;
  // Every register write taken, in order: {register, value}.
  std::vector<std::pair<uint8_t, uint16_t>> log;

 private:
  uint8_t ptr_ = 0;
  unsigned nbytes_ = 0;
  uint8_t hi_ = 0;
  bool reading_ = false;
  bool board_set_ = false;
  uint32_t power_mw_ = 0, bus_mv_ = 0;
};

// A sensor device of the board (class 4 and 5 boards, at 0x88 and 0x8C):
// register 0x10 reads the byte count of the temperature table, 0x11 the
// table, 0x12 and 0x13 the same for the power table; entries are 5 bytes,
// id then value little-endian. Reads past a table give 0.
class SensorDevice : public I2cDevice {
 public:
  static constexpr uint8_t kTempCount = 0x10, kTempTable = 0x11, kPowerCount = 0x12, kPowerTable = 0x13;
  explicit SensorDevice(uint8_t address) : address_(address) {}
  bool claims(uint8_t address) const override { return address == address_; }
  bool begin(uint8_t address, bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read() override;
  std::vector<std::pair<uint8_t, int32_t>> temperatures, powers;
  unsigned table_reads() const { return table_reads_; }

 private:
  std::vector<uint8_t> contents(uint8_t reg) const;
  uint8_t address_;
  uint8_t ptr_ = 0;
  size_t cursor_ = 0;
  bool have_ptr_ = false;
  unsigned table_reads_ = 0;
};

// The bus: one SCL and one SDA line, wired-AND of every enabled port of
// the card's pipelines and the addressed device.
class I2cBus {
 public:
  I2cBus();
  void attach(std::shared_ptr<I2cDevice> dev) { devices_.push_back(std::move(dev)); }
  void detach_all() { devices_.clear(); }
  void remove(uint8_t address);
  // The port register of one pipeline was written (bits 0-2 count).
  void port_write(unsigned pipeline, uint32_t value);
  // Bits 3 (SCL) and 4 (SDA) as the port reads them.
  uint32_t line_bits();
  // A device holds SCL low for this many reads after each rising edge.
  void set_clock_stretch(unsigned reads) { stretch_reads_ = reads; }
  // Statistics for tests.
  unsigned starts() const { return starts_; }
  unsigned stops() const { return stops_; }
  unsigned line_reads() const { return line_reads_; }
  unsigned nacks() const { return nacks_; }

 private:
  enum class State { Idle, Receive, AckOut, Transmit, AckIn, Ignore };
  struct Lines {
    bool scl, sda;
  };
  Lines lines() const;
  void clock_rise(bool sda);  // sda: the data line as the clock rose
  void clock_fall();

  std::vector<std::shared_ptr<I2cDevice>> devices_;
  // The ports (bit 0: pipeline 0, bit 1: pipeline 1) that drive each line
  // low; a line is high while none does (and, for SDA, the device lets it
  // go).
  uint8_t scl_low_ = 0, sda_low_ = 0;
  bool slave_sda_ = true;
  State state_ = State::Idle;
  bool address_phase_ = false;
  bool reading_ = false;
  bool acked_ = false;
  uint8_t shift_ = 0;
  unsigned bits_ = 0;
  I2cDevice *active_ = nullptr;
  unsigned stretch_reads_ = 0, stretch_left_ = 0;
  unsigned starts_ = 0, stops_ = 0, line_reads_ = 0, nacks_ = 0;
};

// The port over the card's 32 MiB NOR flash (erased words read 0xFFFF):
// 0x1400 holds the word address, 0x1404 the data; a write of 5 to the
// control register runs a read cycle (the word the chip shows is latched
// into the data register), the first write of 3 after another value a
// write cycle (the data register's low 16 bits go to the chip).
class NorPort {
 public:
  static constexpr uint32_t kBytes = NorFlash::kBytes;
  void write(uint32_t reg, uint32_t value);
  uint32_t data() const { return data_; }
  void set_bytes(uint32_t byte_address, const std::vector<uint8_t> &bytes) { chip_.set_bytes(byte_address, bytes); }
  uint16_t word(uint32_t word_address) const { return chip_.word(word_address); }
  unsigned read_strobes() const { return strobes_; }
  NorFlash &chip() { return chip_; }

 private:
  NorFlash chip_;
  uint32_t address_ = 0, data_ = 0xFFFF, data_in_ = 0xFFFF, control_ = 0;
  unsigned strobes_ = 0;
};

// Everything above, as the card model sees it.
class Board {
 public:
  static constexpr uint32_t kI2c = 0x1010;
  static constexpr uint32_t kWriteProtect = 0x100C;
  static constexpr uint32_t kWordAddress = 0x1400, kWordData = 0x1404, kWordControl = 0x1408;
  static constexpr uint32_t kCapabilities = 0x1204, kMgmtPresent = 1u << 28;
  static constexpr uint32_t kReset = 0x84, kMgmtReset = 1u << 27;

  Board();
  // Control-block register of a pipeline: true when the board serves it
  // (the read value in *value; `stored` is what the register holds).
  bool read(unsigned pipeline, uint32_t reg, uint32_t stored, uint32_t *value);
  // Called after the card stored a control-block write.
  void write(unsigned pipeline, uint32_t reg, uint32_t value);

  I2cBus &bus() { return bus_; }
  NorPort &nor() { return nor_; }
  // The JTAG port (absent until first asked for: its registers are then
  // plain stored words).
  JtagPort &jtag() {
    if (!jtag_) jtag_ = std::make_unique<JtagPort>();
    return *jtag_;
  }
  bool has_jtag() const { return jtag_ != nullptr; }
  // The PDI port over the controller AVR (absent until first asked for:
  // 0x880 and 0x884 are then plain stored words).
  PdiPort &pdi() {
    if (!pdi_) pdi_ = std::make_unique<PdiPort>();
    return *pdi_;
  }
  bool has_pdi() const { return pdi_ != nullptr; }
  // The standard devices: mux 0xE0, EEPROMs 0xA0, 0xA8, 0xB0 (absent until
  // added), power controller 0xDE.
  std::shared_ptr<Eeprom> add_eeprom(uint8_t base);
  std::shared_ptr<Eeprom> eeprom(uint8_t base);
  std::shared_ptr<I2cRegisterDevice> mux() { return mux_; }
  std::shared_ptr<PowerController> power() { return power_; }
  // Adds a plain register device (for example the class-4 board id at 0x88).
  std::shared_ptr<I2cRegisterDevice> add_register_device(uint8_t address, size_t size = 256);
  std::shared_ptr<SensorDevice> add_sensor_device(uint8_t address);
  void remove_device(uint8_t address);

  // The board's management processor (absent until enabled): register
  // 0x1204 then shows bit 28, and 0x1018/0x1020 and bit 27 of 0x84 reach it.
  MgmtProcessor &enable_mgmt();
  MgmtProcessor *mgmt() { return mgmt_.get(); }
  // The devices of the board with their defaults: LED controller 0xC4,
  // board temperature sensor 0x98 and PCIe power monitor 0x80.
  std::shared_ptr<I2cRegisterDevice> leds() { return leds_; }
  std::shared_ptr<I2cRegisterDevice> temp_sensor() { return temp_; }
  std::shared_ptr<class PowerMonitor> power_monitor() { return pmon_; }

  bool write_protect_closed() const { return wp_closed_; }
  // The protection stays as it is whatever is written (a stuck line).
  void set_write_protect_stuck(bool stuck) { wp_stuck_ = stuck; }

 private:
  I2cBus bus_;
  NorPort nor_;
  std::unique_ptr<JtagPort> jtag_;
  std::unique_ptr<PdiPort> pdi_;
  bool wp_closed_ = true;
  bool wp_stuck_ = false;
  std::shared_ptr<I2cRegisterDevice> mux_;
  std::shared_ptr<PowerController> power_;
  std::vector<std::shared_ptr<Eeprom>> eeproms_;
  std::shared_ptr<I2cRegisterDevice> leds_, temp_;
  std::shared_ptr<class PowerMonitor> pmon_;
  std::unique_ptr<MgmtProcessor> mgmt_;
};

}  // namespace card
