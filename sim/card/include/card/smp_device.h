// The board management processor as its programmers see it on the I2C bus:
// its application at one address and its bootloader at the next but one
// (0x88/0x8A, and 0x8C/0x8E for the base image), only one of them running
// at a time. The bootloader takes an image page by page and starts the
// application again; the rules are listed in hw_contract.h (section
// "Board", B12).
//
// Thread safety: the card model serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "card/board.h"

namespace card {

class SmpDevice : public I2cDevice {
 public:
  // Application registers.
  static constexpr uint8_t kVersion1 = 1, kVersion2 = 2, kVersion3 = 3, kAppMode = 4, kAppStatus = 5,
                           kEnterBootloader = 0xF0;
  // Bootloader registers and commands.
  static constexpr uint8_t kStatus = 0x01, kReady = 0x02, kBootVersion = 0x10, kPageSize = 0x11, kPageIndex = 0x12,
                           kPageData = 0x13, kWritePage = 0x14, kBegin = 0x15, kEnd = 0x16, kStartApp = 0x19,
                           kBootMode = 0x1A;

  SmpDevice(uint8_t app_address, uint8_t boot_address);
  bool claims(uint8_t address) const override;
  bool begin(uint8_t address, bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read() override;

  bool in_bootloader() const { return in_boot_; }
  void set_in_bootloader(bool on) { in_boot_ = on; }
  // The application's version (three bytes, most significant first).
  uint32_t app_version() const { return app_version_; }
  void set_app_version(uint32_t v) { app_version_ = v & 0xFFFFFF; }
  // Three bytes, most significant first, as register 0x10 reads them.
  void set_boot_version(uint32_t v) { boot_version_ = v & 0xFFFFFF; }
  void set_page_size(uint16_t size) { page_size_ = size; }
  void set_modes(uint8_t app_mode, uint8_t boot_mode) { app_mode_ = app_mode, boot_mode_ = boot_mode; }
  // The version the application reports once it starts from `image`.
  void set_image_version(const std::vector<uint8_t> &image, uint32_t version) { versions_[image] = version; }

  // An image with no version set reports its first three bytes (a served
  // card, where no test names versions).
  void set_version_from_image_head(bool on) { version_from_head_ = on; }

  // Faults.
  void fail_next_pages(unsigned k) { fail_pages_ = k; }
  void set_silent_application(bool on) { silent_app_ = on; }
  void set_no_bootloader(bool on) { no_boot_ = on; }

  // What the bootloader received.
  const std::vector<uint8_t> &image() const { return image_; }
  // Pages written, in order: {index, bytes}.
  const std::vector<std::pair<unsigned, unsigned>> &pages() const { return pages_; }
  // Commands taken, in order (0xF0 for the application's).
  const std::vector<uint8_t> &commands() const { return commands_; }

 private:
  bool command(uint8_t cmd, uint8_t value);
  std::vector<uint8_t> contents(uint8_t reg) const;

  uint8_t app_, boot_;
  bool in_boot_ = false;
  bool reading_app_ = false;
  uint32_t app_version_ = 0x010203, boot_version_ = 0x010000;
  uint16_t page_size_ = 256;
  uint8_t app_mode_ = 0, boot_mode_ = 0;
  std::map<std::vector<uint8_t>, uint32_t> versions_;
  unsigned fail_pages_ = 0;
  bool silent_app_ = false, no_boot_ = false;
  bool version_from_head_ = false;

  uint8_t ptr_ = 0;
  bool have_ptr_ = false;
  size_t cursor_ = 0;
  std::vector<uint8_t> incoming_;  // bytes written at the pointer since it was set
  unsigned page_index_ = 0;
  std::vector<uint8_t> page_;
  bool programming_ = false, received_ = false;
  std::vector<uint8_t> image_;
  std::vector<std::pair<unsigned, unsigned>> pages_;
  std::vector<uint8_t> commands_;
};

}  // namespace card
