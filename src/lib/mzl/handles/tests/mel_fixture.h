// Media event logs for the handle tests: a binary log with a header and
// entries, answered by the fake driver as the driver answers QUERY_MEL, and
// a card whose identity and geometry a document is checked against.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vlx/testing/fake_driver.h"
#include "vlx/testing/fake_media.h"
#include "vlx/uvxc.h"

namespace mzl_test {

// QUERY_MEL answered as the driver answers it.
using vlx::testing::serve_log;

// A log of a card with the given serial number and geometry (24 pads, 2
// planes, 4 banks, `blocks` erase blocks), version 3.
struct card_log {
  std::vector<uint8_t> b = std::vector<uint8_t>(VORTEL_MEL_HEADER_BYTES, 0);
  explicit card_log(const char *serial = "SN-0042", uint32_t blocks = 64) {
    put(4, 24);
    put(8, 2);
    put(12, 4);
    put(16, blocks);
    put(20, 3);
    std::memcpy(b.data() + 28, serial, std::strlen(serial));
  }
  void put(size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
  card_log &entry(uint8_t entity, uint8_t kind, std::vector<uint8_t> payload) {
    const uint16_t tag = uint16_t(entity << 8 | kind), size = uint16_t(4 + payload.size());
    b.push_back(uint8_t(tag));
    b.push_back(uint8_t(tag >> 8));
    b.push_back(uint8_t(size));
    b.push_back(uint8_t(size >> 8));
    b.insert(b.end(), payload.begin(), payload.end());
    return *this;
  }
  // An explicit retirement of `chip` (its PEB `peb`) in `leb`.
  card_log &retire(uint16_t leb, uint16_t chip, uint16_t peb = 1) {
    std::vector<uint8_t> p = {uint8_t(leb), uint8_t(leb >> 8)};
    const char tool[8] = "test", reason[8] = "worn";
    p.insert(p.end(), tool, tool + 8);
    p.insert(p.end(), reason, reason + 8);
    p.insert(p.end(), {1, 0, 0, 0, uint8_t(chip), uint8_t(chip >> 8), uint8_t(peb), uint8_t(peb >> 8)});
    return entry(0, 5, p);
  }
  // An erase failure of `chip` in `leb`.
  card_log &erase_failure(uint16_t leb, uint16_t chip) {
    return entry(0, 2, {uint8_t(leb), uint8_t(leb >> 8), 1, 0, 0, 0, uint8_t(chip), uint8_t(chip >> 8), 0, 0});
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out = b;
    const uint32_t total = uint32_t(out.size());
    std::memcpy(out.data(), &total, 4);
    return out;
  }
};

// The channel geometry of the card `card_log` describes, with pages of
// `page_bytes` (0: the word left clear).
inline vortel_channel_info_arg card_channel_info(uint32_t blocks, uint32_t page_bytes = 0) {
  vortel_channel_info_arg ch{};
  auto put = [&](size_t off, uint32_t v) { std::memcpy(reinterpret_cast<uint8_t *>(&ch) + off, &v, 4); };
  put(VORTEL_CHINFO_EB_COUNT, blocks);
  put(VORTEL_CHINFO_PAGE_BYTES, page_bytes);
  put(VORTEL_CHINFO_PLANES, 2);
  put(VORTEL_CHINFO_BANKS, 4);
  put(VORTEL_CHINFO_TOTAL_PADS, 24);
  return ch;
}

// The card `card_log` describes: its serial number and its channel geometry.
inline void serve_card(vlx::testing::fake_driver &fk, const char *serial = "SN-0042", uint32_t blocks = 64) {
  vortel_device_info_arg info{};
  std::strncpy(info.serial_number, serial, sizeof info.serial_number - 1);
  fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, info);
  fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, card_channel_info(blocks));
}

}  // namespace mzl_test
