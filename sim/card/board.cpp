// The board's I2C bus and devices, write protection and word-read port.
#include "card/board.h"

#include <algorithm>

namespace card {

// ---------------------------------------------------------------------------
// Devices.

bool I2cRegisterDevice::begin(uint8_t, bool read) {
  // Only a write transfer starts with a pointer byte, so only that forgets the old one. A read
  // keeps ptr_, which lets a host write the pointer, send a repeated start and read from there.
  if (!read) have_ptr_ = false;
  return true;
}

bool I2cRegisterDevice::write(uint8_t byte) {
  if (!have_ptr_) {
    ptr_ = byte;
    have_ptr_ = true;
  } else {
    // The index wraps at the device's size: with 8 registers, pointer 9 lands on register 1. The
    // log must be filled before the next line moves ptr_ on.
    log.push_back({uint8_t(ptr_ % regs_.size()), byte});
    regs_[ptr_++ % regs_.size()] = byte;
    writes_++;
  }
  return true;
}

uint8_t I2cRegisterDevice::read() {
  reads_++;
  return regs_[ptr_++ % regs_.size()];
}

Eeprom::Eeprom(uint8_t base, const bool *protect_closed) : base_(base), protect_closed_(protect_closed) {
  mem_.fill(0xFF);
}

// Four even addresses, one for each 256-byte page. With base 0xA0 they are 0xA0, 0xA2, 0xA4 and
// 0xA6.
bool Eeprom::claims(uint8_t a) const { return a >= base_ && a <= base_ + 6 && (a - base_) % 2 == 0; }

bool Eeprom::begin(uint8_t address, bool read) {
  // Relies on claims() having accepted the address: 0xA4 on base 0xA0 gives page 2, bytes 512 to
  // 767. A read start sets the page too, so the page comes from the latest address and the offset
  // from the last pointer.
  page_ = unsigned(address - base_) / 2;
  if (!read) have_ptr_ = false;
  return true;
}

bool Eeprom::write(uint8_t byte) {
  if (!have_ptr_) {
    ptr_ = byte;
    have_ptr_ = true;
    return true;
  }
  // A protected byte is still acknowledged and still moves the pointer; it is just not stored or
  // counted. The flag is looked up for each byte, so a change takes effect even in the middle of a
  // transfer.
  if (!*protect_closed_) {
    mem_[page_ * 256 + ptr_] = byte;
    writes_++;
  }
  ptr_++;  // wraps within the page
  return true;
}

uint8_t Eeprom::read() { return mem_[page_ * 256 + ptr_++]; }

bool PowerController::begin(uint8_t, bool read) {
  // Each direction restarts its own byte count, while selected_ outlives the start, so a read
  // returns the register the last complete command chose.
  if (read)
    nread_ = 0;
  else
    ncmd_ = 0;
  return true;
}

bool PowerController::write(uint8_t byte) {
  // Bytes after the fourth are acknowledged and dropped.
  if (ncmd_ < 4) cmd_[ncmd_++] = byte;
  // The register number is spread over the last two bytes: 04 00 3D 10 selects 0x400 | 0x40 =
  // 0x440. Any other command leaves the earlier selection in place.
  if (ncmd_ == 4 && cmd_[0] == 0x04 && cmd_[1] == 0x00 && (cmd_[2] & 0xFC) == 0x3C)
    selected_ = uint16_t(((cmd_[2] & 3) << 10) | (cmd_[3] << 2));
  return true;
}

uint8_t PowerController::read() {
  auto it = registers.find(selected_);
  uint32_t v = it == registers.end() ? 0 : it->second;
  // Most significant byte first. nread_ % 4 makes a longer read repeat the same word, and a
  // register that is not in the map reads as zero.
  uint8_t b = uint8_t(v >> (24 - 8 * (nread_ % 4)));
  nread_++;
  return b;
}

bool PowerMonitor::begin(uint8_t, bool read) {
  reading_ = read;
  // The count restarts in both directions: write() uses it to tell pointer, high and low byte
  // apart, read() to alternate the two halves.
  if (!read) nbytes_ = 0;
  else nbytes_ = 0;
  return true;
}

bool PowerMonitor::write(uint8_t byte) {
  if (nbytes_ == 0) {
    ptr_ = byte;
  } else if (nbytes_ == 1) {
    hi_ = byte;
  } else if (nbytes_ == 2) {
    // A refused register is only turned down at its low byte, after the pointer and high byte were
    // acknowledged, and it keeps its old value. Otherwise 05 12 34 stores 0x1234 in register 5,
    // and a fourth byte is refused.
    if (std::find(refuse.begin(), refuse.end(), ptr_) != refuse.end()) return false;
    uint16_t v = uint16_t(hi_ << 8 | byte);
    registers[ptr_] = v;
    log.push_back({ptr_, v});
  } else {
    return false;
  }
  nbytes_++;
  return true;
}

// From here on value() works out the measurement registers from these two figures and no longer
// returns what was written to them.
void PowerMonitor::set_board(uint32_t power_mw, uint32_t bus_mv) {
  board_set_ = true;
  power_mw_ = power_mw;
  bus_mv_ = bus_mv;
}

uint32_t PowerMonitor::limit_mw() const {
  auto it = registers.find(kLimit);
  // The limit sits in the high byte in steps of 600 mW: 0x6400 is 100 steps, 60000 mW.
  return it == registers.end() ? 0 : uint32_t(it->second >> 8) * 600;
}

uint16_t PowerMonitor::value(uint8_t reg) const {
  // For 120000 mW at 12000 mV the current is 10000 mA: registers 4, 9 and 10 give 24000, register
  // 6 gives 8192, 7 and 8 give 1000, and 11 gives 4915. A bus voltage of zero gives zero current
  // instead of a division by zero.
  if (board_set_) {
    // Bus voltage in 0.5 mV steps (4, 9, 10); current in 40 A / 32767
    // steps (6) and in 10 mA steps (7, 8); power in 480 W / 19660 steps (11).
    const uint64_t ma = bus_mv_ ? uint64_t(power_mw_) * 1000 / bus_mv_ : 0;
    // Clamps where a plain cast would drop the high bits: 40000 mV would be 80000 steps and reads
    // as 65535.
    auto sat = [](uint64_t v) { return uint16_t(v > 0xFFFF ? 0xFFFF : v); };
    switch (reg) {
      case 4:
      case 9:
      case 10: return sat(uint64_t(bus_mv_) * 2);
      // Rounds up, so a small current does not read as zero; above 40 A it stays at 32767, the
      // largest positive signed 16-bit value.
      case 6: return sat(ma > 40000 ? 32767 : (ma * 32767 + 39999) / 40000);
      case 7:
      case 8: return sat(ma / 10);
      case 11: return sat((uint64_t(power_mw_) * 19660 + 479999) / 480000);
      default: break;
    }
  }
  auto it = registers.find(reg);
  return it == registers.end() ? 0 : it->second;
}

bool SensorDevice::begin(uint8_t, bool read) {
  if (!read) have_ptr_ = false;
  cursor_ = 0;
  // Counts read transfers of a table, not bytes. The pointer has to be set by an earlier write
  // transfer.
  if (read && (ptr_ == kTempTable || ptr_ == kPowerTable)) table_reads_++;
  return true;
}

bool SensorDevice::write(uint8_t byte) {
  if (have_ptr_) return false;  // the tables are read-only
  ptr_ = byte;
  have_ptr_ = true;
  cursor_ = 0;
  return true;
}

std::vector<uint8_t> SensorDevice::contents(uint8_t reg) const {
  const auto &t = reg == kTempCount || reg == kTempTable ? temperatures : powers;
  // The count registers give the table's length in bytes, five per entry, held to one byte: 3
  // entries give 15, 52 entries give 255 instead of 260.
  if (reg == kTempCount || reg == kPowerCount) return {uint8_t(t.size() * 5 > 255 ? 255 : t.size() * 5)};
  if (reg != kTempTable && reg != kPowerTable) return {};
  std::vector<uint8_t> b;
  for (const auto &e : t) {
    b.push_back(e.first);
    // Each entry is its key byte and then the value, least significant byte first: key 1 with
    // value 300 is 01 2C 01 00 00.
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(uint32_t(e.second) >> (8 * i)));
  }
  return b;
}

uint8_t SensorDevice::read() {
  std::vector<uint8_t> c = contents(ptr_);
  // Reading past the end, or from a register with no contents, gives zeros.
  uint8_t b = cursor_ < c.size() ? c[cursor_] : 0;
  cursor_++;
  return b;
}

uint8_t PowerMonitor::read() {
  uint16_t v = value(ptr_);
  uint8_t b = (nbytes_++ % 2) == 0 ? uint8_t(v >> 8) : uint8_t(v);
  return b;
}

// ---------------------------------------------------------------------------
// The bus.

I2cBus::I2cBus() = default;

void I2cBus::remove(uint8_t address) {
  devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                [&](const std::shared_ptr<I2cDevice> &d) { return d->claims(address); }),
                 devices_.end());
  // The erased device may be the one active_ points at, so the pointer is dropped with it,
  // whichever device was active.
  active_ = nullptr;
}

// A line is high only when nobody pulls it low. scl_low_ and sda_low_ hold one bit per port, and
// slave_sda_ is the devices' side.
I2cBus::Lines I2cBus::lines() const { return Lines{scl_low_ == 0, slave_sda_ && sda_low_ == 0}; }

uint32_t I2cBus::line_bits() {
  line_reads_++;
  Lines l = lines();
  // Clock stretching is shown only to the reader: each poll uses up one count, while lines(), from
  // which port_write() finds its edges, is unaffected.
  if (stretch_left_ > 0) {
    stretch_left_--;
    l.scl = false;
  }
  return (l.scl ? 0x08u : 0) | (l.sda ? 0x10u : 0);
}

void I2cBus::port_write(unsigned pipeline, uint32_t value) {
  if (pipeline >= 2) return;
  const Lines before = lines();
  // An enabled port drives a line low where its bit is 0; a disabled one
  // lets both go.
  const uint8_t port = uint8_t(1u << pipeline);
  // Bit 0 enables the port, bit 1 releases SCL and bit 2 releases SDA: 1 pulls both low, 3 only
  // SDA, 7 neither.
  const bool enabled = value & 1;
  scl_low_ = enabled && !(value & 2) ? uint8_t(scl_low_ | port) : uint8_t(scl_low_ & ~port);
  sda_low_ = enabled && !(value & 4) ? uint8_t(sda_low_ | port) : uint8_t(sda_low_ & ~port);
  const Lines after = lines();
  // SDA moving while SCL stays high is a start or stop. Comparing the combined lines means that a
  // port letting go of a line the other still holds makes no edge.
  if (before.scl && after.scl && before.sda != after.sda) {
    if (!after.sda) {  // start (or repeated start)
      if (active_) active_->stop();
      active_ = nullptr;
      starts_++;
      state_ = State::Receive;
      address_phase_ = true;
      bits_ = 0;
      shift_ = 0;
    } else {  // stop
      if (active_) active_->stop();
      active_ = nullptr;
      stops_++;
      state_ = State::Idle;
      slave_sda_ = true;
    }
    return;
  }
  if (!before.scl && after.scl) {
    clock_rise(after.sda);
    stretch_left_ = stretch_reads_;
  } else if (before.scl && !after.scl) {
    clock_fall();
  }
}

// The rising edge only samples. Devices change SDA in clock_fall(), while SCL is low, so their
// changes are not taken for a start or stop.
void I2cBus::clock_rise(bool sda) {
  switch (state_) {
    case State::Receive:
      shift_ = uint8_t((shift_ << 1) | (sda ? 1 : 0));
      bits_++;
      break;
    case State::Transmit:
      bits_++;
      break;
    case State::AckIn:
      acked_ = !sda;
      break;
    default:
      break;
  }
}

void I2cBus::clock_fall() {
  switch (state_) {
    case State::Receive: {
      // Also passes over the falling edge right after a start, when no bit has been clocked in.
      if (bits_ < 8) break;
      bool ack = false;
      if (address_phase_) {
        // The low bit is the direction: 0xA1 is a read from the device at 0xA0.
        uint8_t addr = shift_ & 0xFE;
        reading_ = shift_ & 1;
        for (auto &d : devices_) {
          if (d->claims(addr)) {
            if (d->begin(addr, reading_)) {
              active_ = d.get();
              ack = true;
            }
            // The first device that claims the address decides; if its begin() refuses, no other
            // is asked.
            break;
          }
        }
      } else {
        ack = active_ && active_->write(shift_);
      }
      if (ack) {
        slave_sda_ = false;
        state_ = State::AckOut;
      } else {
        nacks_++;
        slave_sda_ = true;
        state_ = State::Ignore;
      }
      break;
    }
    case State::AckOut:
      slave_sda_ = true;
      if (address_phase_ && reading_) {
        state_ = State::Transmit;
        // The address was a read, so the first data bit must be on the line before the next rise;
        // the byte is fetched as the acknowledge clock ends.
        shift_ = active_->read();
        bits_ = 0;
        slave_sda_ = shift_ & 0x80;
      } else {
        state_ = State::Receive;
        bits_ = 0;
        shift_ = 0;
      }
      address_phase_ = false;
      break;
    case State::Transmit:
      if (bits_ < 8) {
        // Bit 7 went out when the byte was fetched, so after one clock bit 6 follows. After eight,
        // SDA is released for the host's acknowledge.
        slave_sda_ = (shift_ >> (7 - bits_)) & 1;
      } else {
        slave_sda_ = true;
        state_ = State::AckIn;
      }
      break;
    case State::AckIn:
      // The next byte is fetched only on an acknowledge, so a read the host ends does not move the
      // device's pointer too far.
      if (acked_) {
        shift_ = active_->read();
        bits_ = 0;
        slave_sda_ = shift_ & 0x80;
        state_ = State::Transmit;
      } else {
        slave_sda_ = true;
        state_ = State::Ignore;
      }
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Word-read port.

void NorPort::write(uint32_t reg, uint32_t value) {
  if (reg == Board::kWordAddress) address_ = value;
  if (reg == Board::kWordData) data_in_ = value;
  if (reg != Board::kWordControl) return;
  // Each write of 5 fetches the word again, with no edge needed, from the address latched before
  // it.
  if (value == 5) {
    data_ = chip_.read(address_);
    strobes_++;
  }
  // The strobe is held for several writes; the chip sees one cycle.
  if (value == 3 && control_ != 3) chip_.write(address_, uint16_t(data_in_));
  control_ = value;
}

// ---------------------------------------------------------------------------
// Board.

Board::Board() {
  mux_ = std::make_shared<I2cRegisterDevice>(0xE0, 256);
  power_ = std::make_shared<PowerController>();
  bus_.attach(mux_);
  bus_.attach(power_);
  leds_ = std::make_shared<I2cRegisterDevice>(0xC4, 8);
  temp_ = std::make_shared<I2cRegisterDevice>(0x98, 32);
  temp_->reg(0) = 40;  // degrees C
  pmon_ = std::make_shared<PowerMonitor>();
  bus_.attach(leds_);
  bus_.attach(temp_);
  bus_.attach(pmon_);
}

MgmtProcessor &Board::enable_mgmt() {
  if (!mgmt_) mgmt_ = std::make_unique<MgmtProcessor>();
  return *mgmt_;
}

std::shared_ptr<Eeprom> Board::add_eeprom(uint8_t base) {
  if (auto e = eeprom(base)) return e;
  // The EEPROM keeps a pointer to this board's wp_closed_, so it must not be written after the
  // board is gone.
  auto e = std::make_shared<Eeprom>(base, &wp_closed_);
  eeproms_.push_back(e);
  bus_.attach(e);
  return e;
}

std::shared_ptr<Eeprom> Board::eeprom(uint8_t base) {
  for (auto &e : eeproms_)
    if (e->base() == base) return e;
  return nullptr;
}

std::shared_ptr<SensorDevice> Board::add_sensor_device(uint8_t address) {
  // The first claimant answers, so a device already at this address has to leave the bus first.
  bus_.remove(address);
  auto d = std::make_shared<SensorDevice>(address);
  bus_.attach(d);
  return d;
}

std::shared_ptr<I2cRegisterDevice> Board::add_register_device(uint8_t address, size_t size) {
  auto d = std::make_shared<I2cRegisterDevice>(address, size);
  bus_.attach(d);
  return d;
}

void Board::remove_device(uint8_t address) {
  bus_.remove(address);
  // One of its four addresses is enough to remove a whole EEPROM. The handles below are dropped
  // too, so the board does not keep a device that has left the bus.
  eeproms_.erase(std::remove_if(eeproms_.begin(), eeproms_.end(),
                                [&](const std::shared_ptr<Eeprom> &e) { return e->claims(address); }),
                 eeproms_.end());
  if (mux_ && mux_->claims(address)) mux_.reset();
  if (power_ && power_->claims(address)) power_.reset();
  if (leds_ && leds_->claims(address)) leds_.reset();
  if (temp_ && temp_->claims(address)) temp_.reset();
  if (pmon_ && pmon_->claims(address)) pmon_.reset();
}

// False means the board has no value for this register, and *value is left alone.
bool Board::read(unsigned, uint32_t reg, uint32_t stored, uint32_t *value) {
  switch (reg) {
    // Replaces just the two line bits, 3 and 4. The read has side effects: it is counted and uses
    // up clock stretching.
    case kI2c:
      *value = (stored & ~0x18u) | bus_.line_bits();
      return true;
    case kWriteProtect:
      *value = (stored & 0x7FFFFFFFu) | (wp_closed_ ? 0x80000000u : 0);
      return true;
    case kWordData:
      *value = nor_.data();
      return true;
    case JtagPort::kTdo:
      if (!jtag_) return false;
      *value = jtag_->tdo();
      return true;
    case PdiPort::kControl:
    case PdiPort::kData:
      if (!pdi_) return false;
      *value = pdi_->read(reg);
      return true;
    case MgmtProcessor::kData:
      if (!mgmt_) return false;
      *value = mgmt_->pop();
      return true;
    case MgmtProcessor::kStatus:
      if (!mgmt_) return false;
      mgmt_->drain();
      *value = mgmt_->status();
      return true;
    case kCapabilities:
      if (!mgmt_) return false;
      *value = stored | kMgmtPresent;
      return true;
    default:
      return false;
  }
}

void Board::write(unsigned pipeline, uint32_t reg, uint32_t value) {
  switch (reg) {
    case kI2c:
      bus_.port_write(pipeline, value);
      break;
    case kWriteProtect:
      // Written through bit 0 but read back in bit 31. When stuck, the switch ignores the write
      // and the EEPROMs keep their present protection.
      if (!wp_stuck_) wp_closed_ = (value & 1) != 0;
      break;
    case kWordAddress:
    case kWordData:
    case kWordControl:
      nor_.write(reg, value);
      break;
    case MgmtProcessor::kData:
      if (mgmt_) mgmt_->push(uint8_t(value));
      break;
    case JtagPort::kEnable:
    case JtagPort::kTck:
    case JtagPort::kTms:
    case JtagPort::kTdi:
      if (jtag_) jtag_->write(reg, value);
      break;
    case PdiPort::kControl:
    case PdiPort::kData:
      if (pdi_) pdi_->write(reg, value);
      break;
    case kReset:
      if (mgmt_) mgmt_->reset_line(value & kMgmtReset);
      break;
    default:
      break;
  }
}

}  // namespace card
