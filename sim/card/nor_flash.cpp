// The card's NOR flash chip (see card/nor_flash.h).
#include "card/nor_flash.h"

namespace card {

// Models a NOR flash chip that is driven by command writes. write() steps through command
// sequences held in pending_ and ends them in erase(), program() or a lock change, while mode_
// decides whether read() answers with array data, identifiers or status_. Contents are sparse: a
// word missing from words_ reads as 0xFFFF. Locks, erases and programs all find their block
// through blocks_, so set_device_id() must have filled that table first. Error bits pile up in
// status_ until a clear command resets it.
void NorFlash::set_device_id(uint16_t id) {
  id_ = id;
  blocks_.clear();
  constexpr uint32_t kBig = 128u << 10, kSmall = 32u << 10;
  if (id == kBottomBoot) {
    for (uint32_t i = 0; i < 4; i++) blocks_.push_back({i * kSmall, kSmall});
    // The four small blocks fill exactly the first 128 KiB, so the large ones start at kBig and
    // both layouts end at 256 * kBig.
    for (uint32_t i = 0; i < 255; i++) blocks_.push_back({kBig + i * kBig, kBig});
  } else {
    // The top-boot layout is also what a part of an unknown id is built
    // with: the array stays usable while only its identifier is odd.
    for (uint32_t i = 0; i < 255; i++) blocks_.push_back({i * kBig, kBig});
    for (uint32_t i = 0; i < 4; i++) blocks_.push_back({255 * kBig + i * kSmall, kSmall});
  }
}

// Binary search for the last block starting at or below the address, which wraps at kBytes. It
// needs blocks_ sorted by offset with the first at 0. In the bottom-boot layout 0x9000 gives the
// block at 0x8000. The reference dies when set_device_id() rebuilds the table.
const NorFlash::Block &NorFlash::block_at(uint32_t byte_address) const {
  byte_address %= kBytes;
  size_t lo = 0, hi = blocks_.size();
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (blocks_[mid].offset <= byte_address)
      lo = mid;
    else
      hi = mid;
  }
  return blocks_[lo];
}

uint16_t NorFlash::word(uint32_t word_address) const {
  auto it = words_.find(word_address % (kBytes / 2));
  return it == words_.end() ? 0xFFFF : it->second;
}

void NorFlash::set_word(uint32_t word_address, uint16_t value) {
  word_address %= kBytes / 2;
  // Dropping erased words keeps a stored 0xFFFF and a never-written word the same.
  if (value == 0xFFFF)
    words_.erase(word_address);
  else
    words_[word_address] = value;
}

// Loads contents directly, past locks, modes and the rule that bits only fall. Even bytes are the
// low half of a word: 0xAB at byte 5 turns an erased word 2 into 0xABFF. Data past kBytes is
// dropped, not wrapped.
void NorFlash::set_bytes(uint32_t at, const std::vector<uint8_t> &bytes) {
  for (size_t i = 0; i < bytes.size(); i++) {
    const uint32_t b = at + uint32_t(i);
    if (b >= kBytes) break;
    uint16_t w = word(b / 2);
    if (b & 1)
      w = uint16_t((w & 0x00FF) | (bytes[i] << 8));
    else
      w = uint16_t((w & 0xFF00) | bytes[i]);
    set_word(b / 2, w);
  }
}

// Locks are keyed by block offset, so any byte address inside a block names the same lock.
void NorFlash::lock_block(uint32_t byte_address) { locked_.insert(block_at(byte_address).offset); }
bool NorFlash::locked(uint32_t byte_address) const { return locked_.count(block_at(byte_address).offset) != 0; }

uint16_t NorFlash::read(uint32_t word_address) const {
  switch (mode_) {
    case Mode::Array:
      return word(word_address);
    case Mode::Identifier: {
      // Identifier words repeat at the start of every block, so the position is taken relative to
      // the block.
      const uint32_t in_block = word_address - block_at(word_address * 2).offset / 2;
      if (in_block == 0) return kManufacturer;
      if (in_block == 1) return id_;
      return 0;
    }
    case Mode::Status:
      return status_;
  }
  return 0xFFFF;
}

void NorFlash::erase(uint32_t word_address) {
  const Block &b = block_at(word_address * 2);
  erases_++;
  // The lock is tested before the armed failure, so an attempt on a locked block does not use one
  // up. erases_ counts both kinds of refusal.
  if (locked_.count(b.offset)) {
    status_ |= kEraseError | kLocked;
    return;
  }
  if (fail_erases_ > 0) {
    fail_erases_--;
    status_ |= kEraseError;
    return;
  }
  // The keys are word addresses, hence the halving. A block at 0x20000 of 0x20000 bytes loses
  // words 0x10000 to 0x1FFFF.
  auto first = words_.lower_bound(b.offset / 2);
  auto last = words_.lower_bound((b.offset + b.bytes) / 2);
  words_.erase(first, last);
  erased_.push_back(b.offset);
}

void NorFlash::program() {
  programs_++;
  program_sizes_.push_back(unsigned(buffer_.size()));
  // One lock test covers the whole buffer, because write() refuses data outside buffer_block_.
  if (locked_.count(buffer_block_)) {
    status_ |= kProgramError | kLocked;
    return;
  }
  if (fail_programs_ > 0) {
    fail_programs_--;
    status_ |= kProgramError;
    return;
  }
  // A programmed bit only ever goes from 1 to 0; erasing brings it back.
  for (auto &[a, v] : buffer_) set_word(a, uint16_t(word(a) & v));
}

void NorFlash::write(uint32_t word_address, uint16_t value) {
  word_address %= kBytes / 2;
  // An open sequence takes the value before it can count as a command. 0xFF after an erase setup
  // is therefore a sequence error, not a return to array mode.
  switch (pending_) {
    case Pending::EraseSetup:
      pending_ = Pending::None;
      mode_ = Mode::Status;
      if (value == 0xD0)
        erase(word_address);
      else
        status_ |= kSequenceError;
      return;
    case Pending::LockSetup: {
      pending_ = Pending::None;
      mode_ = Mode::Status;
      const uint32_t block = block_at(word_address * 2).offset;
      if (value == 0xD0) {
        unlocks_++;
        // A failed unlock is still counted in unlocks_ and leaves the block locked.
        if (fail_unlocks_ > 0) {
          fail_unlocks_--;
          status_ |= kProgramError;
        } else {
          locked_.erase(block);
        }
      } else if (value == 0x01) {
        locked_.insert(block);
      } else {
        status_ |= kSequenceError;
      }
      return;
    }
    case Pending::BufferCount:
      mode_ = Mode::Status;
      if (value >= kBufferWords) {
        pending_ = Pending::None;
        status_ |= kSequenceError;
        return;
      }
      // The count is sent as one less than the number of words: 3 announces four.
      buffer_count_ = value + 1u;
      buffer_.clear();
      pending_ = Pending::BufferData;
      return;
    case Pending::BufferData:
      if (block_at(word_address * 2).offset != buffer_block_) {
        // A word outside the block the buffer was opened on aborts it.
        pending_ = Pending::None;
        status_ |= kSequenceError;
        return;
      }
      // A repeated address is kept twice and both values are ANDed in: 0xFFF0 then 0xFF0F leaves
      // an erased word at 0xFF00.
      buffer_.push_back({word_address, value});
      if (buffer_.size() == buffer_count_) pending_ = Pending::BufferConfirm;
      return;
    case Pending::BufferConfirm:
      pending_ = Pending::None;
      mode_ = Mode::Status;
      if (value == 0xD0)
        program();
      else
        status_ |= kSequenceError;
      return;
    case Pending::None:
      break;
  }
  switch (value) {
    case 0xFF: mode_ = Mode::Array; break;
    case 0x90: mode_ = Mode::Identifier; break;
    case 0x70: mode_ = Mode::Status; break;
    // Only the error bits go; the read mode stays as it was.
    case 0x50: status_ = kReady; break;
    case 0x20:
      pending_ = Pending::EraseSetup;
      mode_ = Mode::Status;
      break;
    case 0x60:
      pending_ = Pending::LockSetup;
      mode_ = Mode::Status;
      break;
    case 0xE8:
      // The write buffer is always free at once: the status read that
      // follows shows bit 7 set.
      pending_ = Pending::BufferCount;
      buffer_block_ = block_at(word_address * 2).offset;
      mode_ = Mode::Status;
      break;
    default:
      break;  // commands the card's parts do not take are ignored
  }
}

}  // namespace card
