// The card's PDI port (registers 0x880 control, 0x884 data) over the
// controller-side AVR processor: a byte-wide bridge into the processor's
// program and debug interface, whose instruction decoder drives the
// processor's NVM controller and memories. The same NVM controller serves
// the programming requests the controller AVR takes over the management
// link. The rules are listed in hw_contract.h (section "Board", B15).
//
// Thread safety: the card model serialises every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace card {

// The AVR's memories and NVM controller, addressed as the PDI sees them.
class AvrNvm {
 public:
  static constexpr uint32_t kAppBase = 0x800000, kAppSize = 128 * 1024;
  static constexpr uint32_t kBootBase = 0x820000, kBootSize = 8 * 1024;
  static constexpr uint32_t kUserSigBase = 0x8E0400, kUserSigSize = 512;
  static constexpr uint32_t kFuseBase = 0x8F0020, kFuseSize = 8;
  static constexpr uint32_t kPage = 512;
  static constexpr uint32_t kCommand = 0x10001CA, kControlA = 0x10001CB, kStatus = 0x10001CF;
  // NVM commands.
  static constexpr uint8_t kReadUserSig = 0x01, kReadFuses = 0x07, kEraseUserSig = 0x18, kWriteUserSig = 0x1A,
                           kLoadPageBuffer = 0x23, kWriteAppPage = 0x25, kErasePageBuffer = 0x26,
                           kWriteBootPage = 0x2D, kChipErase = 0x40, kReadNvm = 0x43, kWriteFuse = 0x4C;

  AvrNvm();

  // Data-space access while the NVM is enabled (refused otherwise: loads
  // read 0, stores are dropped). A store that starts a page operation
  // returns true.
  uint8_t load(uint32_t address) const;
  bool store(uint32_t address, uint8_t value);
  void set_enabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }

  // Held in reset (by the PDI reset register or a programming run over the
  // link) or running.
  bool running = true;

  // Memory contents (erased bytes 0xFF).
  std::vector<uint8_t> app, boot, user_sig;
  std::array<uint8_t, kFuseSize> fuses{};
  // Writes a byte range of flash or user signature as the controller AVR
  // does for a link write: page by page, keeping what the page held around
  // the range. False when the range lies outside every memory.
  bool write_range(uint32_t address, const uint8_t *data, size_t n);

  // Faults: the next k page writes store their first byte with bit 0
  // flipped (a negative k: every one), so a read-back differs.
  int failing_page_writes = 0;

  // Observation.
  struct PageWrite {
    uint8_t command = 0;
    uint32_t address = 0;  // the page's first byte
    unsigned loaded = 0;   // bytes loaded into the page buffer since it was erased
  };
  std::vector<PageWrite> page_writes;
  std::vector<std::pair<uint32_t, uint8_t>> fuse_writes;
  unsigned chip_erases = 0, user_sig_erases = 0;

 private:
  void page_write(uint8_t command, uint32_t address);
  bool in(uint32_t a, uint32_t base, uint32_t size) const { return a >= base && a - base < size; }

  bool enabled_ = false;
  uint8_t command_ = 0;
  std::array<uint8_t, kPage> buffer_{};
  unsigned loaded_ = 0;
};

class PdiPort {
 public:
  static constexpr uint32_t kControl = 0x880, kData = 0x884;
  static constexpr uint32_t kEnable = 0x300;
  static constexpr uint32_t kTxBusy = 0x1, kRxReady = 0x2;
  // The key that enables the NVM (sent least significant byte first).
  static constexpr uint64_t kNvmKey = 0x1289AB45CDD888FFull;
  static constexpr uint8_t kResetKey = 0x59;

  // How the control register answers: the port, a port that does not
  // answer (every read 0xFFFFFFFF), or firmware without the port
  // (0xCAFECAFE).
  enum class Answer { Port, Dead, Unavailable };
  Answer answer = Answer::Port;

  uint32_t read(uint32_t reg);
  void write(uint32_t reg, uint32_t value);

  AvrNvm &chip() { return chip_; }
  // Every read or write of the two registers.
  unsigned accesses() const { return accesses_; }
  bool enabled() const { return enabled_; }

 private:
  void take(uint8_t byte);
  void start(uint8_t opcode);
  void operand_done();
  void disable();
  void reply(uint8_t b) { rx_.push_back(b); }

  AvrNvm chip_;
  bool enabled_ = false;
  std::deque<uint8_t> rx_;
  unsigned accesses_ = 0;
  // The instruction being taken.
  uint8_t opcode_ = 0;
  bool have_opcode_ = false;
  std::vector<uint8_t> operand_;
  size_t need_ = 0;
  uint32_t pointer_ = 0;
  uint32_t repeat_ = 0;  // extra repetitions of the next pointer instruction
  bool in_reset_ = false;
  // The stores of a repeated ST still to come.
  uint32_t stores_left_ = 0;
};

}  // namespace card
