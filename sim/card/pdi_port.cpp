// The PDI port and the AVR's NVM controller (hw_contract.h B15).
#include "card/pdi_port.h"

#include <algorithm>

namespace card {

// Erased flash reads 0xFF, so a new chip starts out blank.
AvrNvm::AvrNvm() : app(kAppSize, 0xFF), boot(kBootSize, 0xFF), user_sig(kUserSigSize, 0xFF) {
  fuses.fill(0xFF);
  buffer_.fill(0xFF);
}

// The last NVM command chooses which memory is visible. An address outside that memory reads 0, as
// does everything while the NVM is locked.
uint8_t AvrNvm::load(uint32_t a) const {
  if (!enabled_) return 0;
  if (a == kStatus) return 0;  // operations complete at once: never busy
  if (a == kCommand) return command_;
  switch (command_) {
    case kReadNvm:
      if (in(a, kAppBase, kAppSize)) return app[a - kAppBase];
      if (in(a, kBootBase, kBootSize)) return boot[a - kBootBase];
      return 0;
    case kReadUserSig:
      return in(a, kUserSigBase, kUserSigSize) ? user_sig[a - kUserSigBase] : 0;
    case kReadFuses:
      return in(a, kFuseBase, kFuseSize) ? fuses[a - kFuseBase] : 0;
    default:
      return 0;
  }
}

// Commits the page buffer to the page containing a. Any address within the page will do: offset 2
// * kPage + 5 selects the page at 2 * kPage. buffer_ and loaded_ are left as they were.
void AvrNvm::page_write(uint8_t command, uint32_t a) {
  std::vector<uint8_t> *mem = nullptr;
  uint32_t base = 0;
  if (command == kWriteAppPage && in(a, kAppBase, kAppSize)) {
    mem = &app;
    base = kAppBase;
  } else if (command == kWriteBootPage && in(a, kBootBase, kBootSize)) {
    mem = &boot;
    base = kBootBase;
  } else if (command == kWriteUserSig && in(a, kUserSigBase, kUserSigSize)) {
    mem = &user_sig;
    base = kUserSigBase;
  }
  if (!mem) return;  // the command does not name this memory: nothing happens
  const uint32_t page = (a - base) / kPage * kPage;
  // Recorded before the copy, with the number of bytes loaded, so a write made to fail below is
  // still in the list.
  page_writes.push_back({command, base + page, loaded_});
  // Erase and write: the page takes the buffer whole.
  std::copy(buffer_.begin(), buffer_.end(), mem->begin() + page);
  // A non-zero count spoils the page by flipping bit 0 of its first byte, which a read-back
  // compare will notice. A positive count runs down by one per write; a negative one stays and
  // spoils each write.
  if (failing_page_writes != 0) {
    (*mem)[page] ^= 1;
    if (failing_page_writes > 0) failing_page_writes--;
  }
}

// Handles one byte written over PDI. The result matters to PdiPort::operand_done: true ends a
// repeated ST, false lets it go on.
bool AvrNvm::store(uint32_t a, uint8_t v) {
  if (!enabled_) return false;
  if (a == kCommand) {
    command_ = v;
    return false;
  }
  if (a == kControlA) {
    // Commands started through the control register need bit 0 set in the written value; page
    // writes and the signature erase are started by a store to the memory itself.
    if (!(v & 1)) return false;
    if (command_ == kErasePageBuffer) {
      buffer_.fill(0xFF);
      loaded_ = 0;
    } else if (command_ == kChipErase) {
      // Application and boot flash and the lock bits; the user signature
      // row has its own erase.
      std::fill(app.begin(), app.end(), 0xFF);
      std::fill(boot.begin(), boot.end(), 0xFF);
      fuses[kFuseSize - 1] = 0xFF;
      chip_erases++;
    }
    return false;
  }
  if (in(a, kFuseBase, kFuseSize)) {
    if (command_ == kWriteFuse) {
      fuses[a - kFuseBase] = v;
      fuse_writes.push_back({a, v});
    }
    return false;
  }
  const bool memory = in(a, kAppBase, kAppSize) || in(a, kBootBase, kBootSize) || in(a, kUserSigBase, kUserSigSize);
  if (!memory) return false;
  switch (command_) {
    case kLoadPageBuffer:
      // Indexed by the absolute address, so it agrees with the base-relative page in page_write as
      // long as the memory bases are multiples of kPage. loaded_ counts stores, so loading one
      // byte twice counts as two.
      buffer_[a % kPage] = v;
      loaded_++;
      return false;
    case kWriteAppPage:
    case kWriteBootPage:
    case kWriteUserSig:
      page_write(command_, a);
      return true;
    case kEraseUserSig:
      if (!in(a, kUserSigBase, kUserSigSize)) return false;
      std::fill(user_sig.begin(), user_sig.end(), 0xFF);
      user_sig_erases++;
      return true;
    default:
      return false;
  }
}

// Writes a range directly, without needing the NVM unlocked or a command set. The range must fit
// in one memory, otherwise nothing changes and the result is false. It still goes through
// page_write, so it is recorded and can be made to fail.
bool AvrNvm::write_range(uint32_t a, const uint8_t *data, size_t n) {
  std::vector<uint8_t> *mem = nullptr;
  uint32_t base = 0;
  uint8_t command = 0;
  // Comparing n with the space left after a, rather than adding a + n, cannot wrap for a large n.
  if (in(a, kAppBase, kAppSize) && n <= kAppBase + kAppSize - a) {
    mem = &app, base = kAppBase, command = kWriteAppPage;
  } else if (in(a, kBootBase, kBootSize) && n <= kBootBase + kBootSize - a) {
    mem = &boot, base = kBootBase, command = kWriteBootPage;
  } else if (in(a, kUserSigBase, kUserSigSize) && n <= kUserSigBase + kUserSigSize - a) {
    mem = &user_sig, base = kUserSigBase, command = kWriteUserSig;
  }
  if (!mem) return false;
  size_t done = 0;
  while (done < n) {
    const uint32_t at = a + uint32_t(done) - base;
    const uint32_t page = at / kPage * kPage;
    // Cuts the range at page boundaries. Five bytes at offset kPage - 2 become a chunk of 2 at the
    // end of the first page and a chunk of 3 at the start of the second.
    const size_t chunk = std::min<size_t>(n - done, page + kPage - at);
    // page_write replaces the whole page, so the buffer first takes the page's present contents;
    // without this the bytes around the chunk would be lost.
    std::copy(mem->begin() + page, mem->begin() + page + kPage, buffer_.begin());
    std::copy(data + done, data + done + chunk, buffer_.begin() + (at - page));
    loaded_ = unsigned(chunk);
    page_write(command, base + page);
    done += chunk;
  }
  buffer_.fill(0xFF);
  loaded_ = 0;
  return true;
}

// ---------------------------------------------------------------------------
// PDI port.

uint32_t PdiPort::read(uint32_t reg) {
  accesses_++;
  if (answer == Answer::Dead) return 0xFFFFFFFFu;
  if (answer == Answer::Unavailable) return 0xCAFECAFEu;
  // Reading the control register leaves the reply queue alone; a read of the other register
  // removes one byte. An empty queue reads as 0 there, so kRxReady is what tells a real zero from
  // no data.
  if (reg == kControl) return (enabled_ ? kEnable : 0) | (rx_.empty() ? 0 : kRxReady);
  if (rx_.empty()) return 0;
  const uint8_t b = rx_.front();
  rx_.pop_front();
  return b;
}

void PdiPort::write(uint32_t reg, uint32_t value) {
  accesses_++;
  if (answer != Answer::Port) return;
  if (reg == kControl) {
    // Values other than kEnable and 0 leave the session as it is.
    if (value == kEnable)
      enabled_ = true;
    else if (value == 0)
      disable();
    return;
  }
  if (enabled_) take(uint8_t(value));
}

// pointer_ is not cleared, so a new session should load it before using the pointer modes.
void PdiPort::disable() {
  // The session ends: the decoder starts over, the NVM is locked again and
  // the processor leaves reset.
  enabled_ = false;
  have_opcode_ = false;
  operand_.clear();
  need_ = 0;
  repeat_ = 0;
  stores_left_ = 0;
  rx_.clear();
  in_reset_ = false;
  chip_.running = true;
  chip_.set_enabled(false);
}

// Feeds the decoder one byte: an opcode if none is pending, otherwise an operand byte, until need_
// of them have arrived.
void PdiPort::take(uint8_t b) {
  if (!have_opcode_) {
    start(b);
    return;
  }
  operand_.push_back(b);
  if (operand_.size() >= need_) operand_done();
}

namespace {
// Little-endian: bytes 34 12 give 0x1234. At most four bytes are used, and v must hold that many
// from the given position.
uint32_t little(const std::vector<uint8_t> &v, size_t from, size_t n) {
  uint32_t x = 0;
  for (size_t i = 0; i < n && i < 4; i++) x |= uint32_t(v[from + i]) << (8 * i);
  return x;
}
}  // namespace

// Decodes an opcode. Instructions without operands run here and return, leaving have_opcode_ false
// so the next byte is an opcode again; the others set need_ and wait for operand_done. For
// example, 0x64 is ST, mode 1, size 1: one data byte, then the pointer advances.
void PdiPort::start(uint8_t op) {
  opcode_ = op;
  operand_.clear();
  const size_t size = (op & 3u) + 1;             // data size
  const size_t asize = ((op >> 2) & 3u) + 1;     // address size (LDS, STS)
  const unsigned mode = (op >> 2) & 3u;          // pointer mode (LD, ST)
  switch (op & 0xE0u) {
    case 0x00:  // LDS
      need_ = asize;
      break;
    case 0x40:  // STS
      // Address and data arrive as one run of operands: 0x4C has a 4-byte address and 1 data byte,
      // so need_ is 5.
      need_ = asize + size;
      break;
    case 0x20: {  // LD
      // The repeat count is the number of extra runs, so REPEAT 3 gives four loads. It is cleared
      // at once so that it applies to one instruction.
      const uint32_t times = repeat_ + 1;
      repeat_ = 0;
      for (uint32_t t = 0; t < times; t++) {
        // Mode 2 returns the pointer itself, low byte first, without touching memory.
        if (mode == 2) {
          for (size_t i = 0; i < size; i++) reply(uint8_t(pointer_ >> (8 * i)));
          continue;
        }
        for (size_t i = 0; i < size; i++) reply(chip_.load(pointer_ + uint32_t(i)));
        if (mode == 1) pointer_ += uint32_t(size);
      }
      return;
    }
    case 0x60:  // ST
      // Loading the pointer leaves repeat_ alone, so a REPEAT sent before it still applies to the
      // next data LD or ST.
      if (mode == 2) {
        need_ = size;
      } else {
        stores_left_ = repeat_ + 1;
        repeat_ = 0;
        need_ = size;
      }
      break;
    case 0x80:  // LDCS
      switch (op & 0x0Fu) {
        case 0:
          reply(chip_.enabled() ? 0x02 : 0x00);
          break;
        case 1:
          reply(in_reset_ ? 0x01 : 0x00);
          break;
        default:
          reply(0);
          break;
      }
      return;
    case 0xC0:  // STCS
      need_ = 1;
      break;
    case 0xE0:  // KEY
      need_ = 8;
      break;
    case 0xA0:  // REPEAT
      need_ = size;
      break;
    default:
      return;
  }
  have_opcode_ = true;
}

void PdiPort::operand_done() {
  const uint8_t op = opcode_;
  const size_t size = (op & 3u) + 1;
  const size_t asize = ((op >> 2) & 3u) + 1;
  const unsigned mode = (op >> 2) & 3u;
  bool done = true;
  switch (op & 0xE0u) {
    case 0x00: {  // LDS
      const uint32_t a = little(operand_, 0, asize);
      for (size_t i = 0; i < size; i++) reply(chip_.load(a + uint32_t(i)));
      break;
    }
    case 0x40: {  // STS
      const uint32_t a = little(operand_, 0, asize);
      for (size_t i = 0; i < size; i++) chip_.store(a + uint32_t(i), operand_[asize + i]);
      break;
    }
    case 0x60:
      if (mode == 2) {
        pointer_ = little(operand_, 0, size);
        break;
      }
      {
        bool page_op = false;
        // The store must stand left of ||; the other way round, the short circuit would skip the
        // remaining bytes once page_op is true.
        for (size_t i = 0; i < size; i++) page_op = chip_.store(pointer_ + uint32_t(i), operand_[i]) || page_op;
        if (mode == 1) pointer_ += uint32_t(size);
        // A store that starts a page operation ends the repetition: the
        // controller is busy with the page, and the bytes after it are
        // instructions again.
        if (--stores_left_ > 0 && !page_op) {
          // Keeps the opcode and need_ but empties the operands, so the next size bytes are data
          // for the same ST without a new opcode.
          operand_.clear();
          done = false;
        } else {
          stores_left_ = 0;
        }
      }
      break;
    case 0x80:
      break;
    case 0xC0:
      if ((op & 0x0Fu) == 1) {
        // kResetKey holds the processor in reset; any other value releases it.
        in_reset_ = operand_[0] == kResetKey;
        chip_.running = !in_reset_;
      }
      break;
    case 0xE0: {
      uint64_t key = 0;
      // The key arrives low byte first and must match in full; a wrong one changes nothing.
      for (size_t i = 0; i < 8; i++) key |= uint64_t(operand_[i]) << (8 * i);
      if (key == kNvmKey) chip_.set_enabled(true);
      break;
    }
    case 0xA0:
      repeat_ = little(operand_, 0, size);
      break;
    default:
      break;
  }
  if (done) {
    have_opcode_ = false;
    operand_.clear();
  }
}

}  // namespace card
