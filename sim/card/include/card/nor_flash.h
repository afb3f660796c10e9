// The card's 32 MiB NOR flash chip as the word port drives it: the basic
// command set of the parts the card carries (read array, read identifier,
// read and clear status, block erase, buffered program of up to 32 words,
// block lock and unlock) over the erase-block map of the selected part.
// Operations complete at once, so the status register reads ready; the
// rules are listed in hw_contract.h (section "Board", B10).
//
// Thread safety: the card model serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace card {

class NorFlash {
 public:
  static constexpr uint32_t kBytes = 32u << 20;
  static constexpr uint16_t kManufacturer = 0x0089;
  static constexpr uint16_t kTopBoot = 0x8919, kBottomBoot = 0x891C;
  // Status register bits.
  static constexpr uint16_t kReady = 0x80, kEraseError = 0x20, kProgramError = 0x10, kSequenceError = 0x30,
                            kLocked = 0x02;
  static constexpr unsigned kBufferWords = 32;

  struct Block {
    uint32_t offset;  // bytes
    uint32_t bytes;
  };

  // A bus cycle: a write cycle hands the chip a command or data word at a
  // word address, a read cycle takes the word the current mode shows.
  void write(uint32_t word_address, uint16_t value);
  uint16_t read(uint32_t word_address) const;

  // The array itself, without commands (test set-up and inspection).
  uint16_t word(uint32_t word_address) const;
  void set_word(uint32_t word_address, uint16_t value);
  void set_bytes(uint32_t byte_address, const std::vector<uint8_t> &bytes);

  // The part: its device id picks the erase-block map.
  void set_device_id(uint16_t id);
  uint16_t device_id() const { return id_; }
  // The blocks of the selected part, in address order.
  const std::vector<Block> &blocks() const { return blocks_; }
  // The block holding a byte address.
  const Block &block_at(uint32_t byte_address) const;

  // Faults: a block locked (erase and program refuse it until unlocked);
  // the next k erases, programs or unlocks fail with their status bit.
  void lock_block(uint32_t byte_address);
  bool locked(uint32_t byte_address) const;
  void fail_next_erases(unsigned k) { fail_erases_ = k; }
  void fail_next_programs(unsigned k) { fail_programs_ = k; }
  void fail_next_unlocks(unsigned k) { fail_unlocks_ = k; }

  // Counts of completed (or failed) operations, for tests.
  unsigned erases() const { return erases_; }
  unsigned programs() const { return programs_; }
  unsigned unlocks() const { return unlocks_; }
  // Offsets of the blocks erased, in order.
  const std::vector<uint32_t> &erased_blocks() const { return erased_; }
  // Word counts of the buffered programs, in order.
  const std::vector<unsigned> &program_sizes() const { return program_sizes_; }
  uint16_t status() const { return status_; }

  NorFlash() { set_device_id(kTopBoot); }

 private:
  enum class Mode { Array, Identifier, Status };
  enum class Pending { None, EraseSetup, LockSetup, BufferCount, BufferData, BufferConfirm };
  void erase(uint32_t word_address);
  void program();

  uint16_t id_ = 0;
  std::vector<Block> blocks_;
  std::map<uint32_t, uint16_t> words_;  // word address -> value; absent words are erased
  std::set<uint32_t> locked_;           // block offsets
  Mode mode_ = Mode::Array;
  Pending pending_ = Pending::None;
  uint16_t status_ = kReady;
  uint32_t buffer_block_ = 0;
  unsigned buffer_count_ = 0;
  std::vector<std::pair<uint32_t, uint16_t>> buffer_;
  unsigned fail_erases_ = 0, fail_programs_ = 0, fail_unlocks_ = 0;
  unsigned erases_ = 0, programs_ = 0, unlocks_ = 0;
  std::vector<uint32_t> erased_;
  std::vector<unsigned> program_sizes_;
};

}  // namespace card
