// The board management processor's application and bootloader on the I2C
// bus (see card/smp_device.h).
#include "card/smp_device.h"

namespace card {

SmpDevice::SmpDevice(uint8_t app, uint8_t boot) : app_(app), boot_(boot) {}

// The application and the bootloader take turns on the bus: in_boot_ decides which address
// answers, and silent_app_ or no_boot_ can mute either.
bool SmpDevice::claims(uint8_t a) const {
  if (a == app_) return !in_boot_ && !silent_app_;
  if (a == boot_) return in_boot_ && !no_boot_;
  return false;
}

bool SmpDevice::begin(uint8_t address, bool read) {
  reading_app_ = address == app_;
  cursor_ = 0;
  // A write transaction starts with a new register pointer. A read keeps ptr_ from the write
  // before it, which is how the master selects what to read.
  if (!read) {
    have_ptr_ = false;
    incoming_.clear();
  }
  return true;
}

bool SmpDevice::command(uint8_t cmd, uint8_t value) {
  if (!in_boot_) {
    // The application obeys one command; others are acknowledged and dropped.
    if (cmd != kEnterBootloader) return true;
    commands_.push_back(cmd);
    in_boot_ = true;
    return true;
  }
  switch (cmd) {
    case kBegin:
      commands_.push_back(cmd);
      programming_ = true;
      received_ = false;
      image_.clear();
      return true;
    case kWritePage:
      commands_.push_back(cmd);
      // A page made to fail is refused before it reaches the image, though the command is already
      // recorded.
      if (fail_pages_ > 0) {
        fail_pages_--;
        return false;
      }
      if (programming_) {
        // Pages may arrive in any order. Page 2 with a page size of 128 starts at 256, and a gap
        // before it is filled with 0xFF.
        const size_t at = size_t(page_index_) * page_size_;
        if (image_.size() < at + page_.size()) image_.resize(at + page_.size(), 0xFF);
        std::copy(page_.begin(), page_.end(), image_.begin() + long(at));
        pages_.push_back({page_index_, unsigned(page_.size())});
      }
      return true;
    case kEnd:
      commands_.push_back(cmd);
      // An image counts as received just when a kBegin came before the kEnd.
      if (programming_) received_ = true;
      programming_ = false;
      return true;
    case kStartApp: {
      commands_.push_back(cmd);
      in_boot_ = false;
      // The new version comes from the table entry for exactly this image, or else from its first
      // three bytes: 01 02 03 gives 0x010203. With neither, the old version stays.
      if (received_) {
        auto it = versions_.find(image_);
        if (it != versions_.end())
          set_app_version(it->second);
        else if (version_from_head_ && image_.size() >= 3)
          set_app_version(uint32_t(image_[0]) << 16 | uint32_t(image_[1]) << 8 | image_[2]);
      }
      return true;
    }
    default:
      (void)value;
      return true;
  }
}

bool SmpDevice::write(uint8_t byte) {
  if (!have_ptr_) {
    ptr_ = byte;
    have_ptr_ = true;
    incoming_.clear();
    // Selecting the page register empties the page, so each page must be sent in one transaction.
    if (ptr_ == kPageData) page_.clear();
    return true;
  }
  incoming_.push_back(byte);
  if (!reading_app_ && in_boot_) {
    if (ptr_ == kPageData) {
      page_.push_back(byte);
      return true;
    }
    if (ptr_ == kPageIndex) {
      // High byte first, taking effect on the second byte: 01 02 gives page 258.
      if (incoming_.size() == 2) page_index_ = unsigned(incoming_[0]) << 8 | incoming_[1];
      return true;
    }
    // The first value byte runs the command; later ones in the transaction are acknowledged and
    // ignored.
    if (incoming_.size() == 1) return command(ptr_, byte);
    return true;
  }
  if (incoming_.size() == 1) return command(ptr_, byte);
  return true;
}

std::vector<uint8_t> SmpDevice::contents(uint8_t reg) const {
  if (reading_app_) {
    switch (reg) {
      case kVersion1: return {uint8_t(app_version_ >> 16)};
      case kVersion2: return {uint8_t(app_version_ >> 8)};
      case kVersion3: return {uint8_t(app_version_)};
      case kAppMode: return {app_mode_};
      case kAppStatus: return {0};
      default: return {0};
    }
  }
  switch (reg) {
    case kReady: return {0};
    case kStatus: return {0};
    case kBootVersion:
      return {uint8_t(boot_version_ >> 16), uint8_t(boot_version_ >> 8), uint8_t(boot_version_), 0};
    // Low byte first, unlike the version above: a page size of 256 reads 00 01 00 00.
    case kPageSize: return {uint8_t(page_size_), uint8_t(page_size_ >> 8), 0, 0};
    case kBootMode: return {boot_mode_};
    default: return {0};
  }
}

uint8_t SmpDevice::read() {
  const auto c = contents(ptr_);
  // Reading past the end of a register gives zeros; the pointer does not move on to the next
  // register.
  return cursor_ < c.size() ? c[cursor_++] : 0;
}

}  // namespace card
