// Answers of the fake driver for the media requests, shared by the
// library's and the tools' tests: a channel-information record, a media
// event log built entry by entry, QUERY_MEL and FORMAT_CHECK served the
// driver's way; and a raw read of a page through the transport in use.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vlx/testing/fake_driver.h"
#include "vlx/uvxc.h"

namespace vlx::testing {

// A channel-information record with the figures the reserve arithmetic
// reads: 1000 LEBs of 1 MiB, 512-byte sectors with 16 bytes of overhead,
// 1 KiB ECC chunks, thresholds of 5 %, 10 % and 2 %, a 5 % maker's reserve.
struct chinfo {
  vortel_channel_info_arg rec{};
  chinfo() {
    put(VORTEL_CHINFO_EB_COUNT, 1000);
    put(VORTEL_CHINFO_PLANES, 1);
    put(VORTEL_CHINFO_BANKS, 4);
    put(VORTEL_CHINFO_TOTAL_PADS, 8);
    put(VORTEL_CHINFO_EB_BYTES, 1 << 20);
    put(VORTEL_CHINFO_PACKET_OVERHEAD, 16);
    put(VORTEL_CHINFO_SECTOR_SIZE, 512);
    put(VORTEL_CHINFO_ECC_CHUNK_DATA, 1024);
    put(VORTEL_CHINFO_REDUCED_WRITE, 500);
    put(VORTEL_CHINFO_RESERVE_WARNING, 1000);
    put(VORTEL_CHINFO_READ_ONLY, 200);
    put(VORTEL_CHINFO_MFR_RESERVE, 500);
  }
  chinfo &put(size_t off, uint32_t v) {
    std::memcpy(reinterpret_cast<uint8_t *>(&rec) + off, &v, 4);
    return *this;
  }
};

// A media event log: the 165-byte header, then entries.
struct mel_log {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(VORTEL_MEL_HEADER_BYTES, 0);
  mel_log &entry(uint8_t type, uint8_t subtype, uint16_t length, uint16_t leb = 0) {
    const size_t at = bytes.size();
    bytes.resize(at + std::max<size_t>(length, 4));
    const uint16_t tag = uint16_t(type << 8 | subtype);
    std::memcpy(&bytes[at], &tag, 2);
    std::memcpy(&bytes[at + 2], &length, 2);
    if (length >= 6) std::memcpy(&bytes[at + 4], &leb, 2);
    return *this;
  }
  mel_log &leb(uint16_t n) { return entry(1, 1, 8, n); }
  // The total the log claims; by default its real length.
  std::vector<uint8_t> done(int64_t total = -1) const {
    std::vector<uint8_t> b = bytes;
    const uint32_t t = total < 0 ? uint32_t(b.size()) : uint32_t(total);
    std::memcpy(b.data(), &t, 4);
    return b;
  }
};

// Answers QUERY_MEL as the driver does: too small a buffer gets the needed
// size plus 4096 and ENOSPC.
inline void serve_log(fake_driver &fk, std::vector<uint8_t> log, size_t sent = 0) {
  if (!sent) sent = log.size();
  fk.on(VORTEL_IOCTL_QUERY_MEL, [log, sent](fake_call &call) -> long {
    uint32_t size = 0;
    std::memcpy(&size, call.arg, 4);
    if (size < sent) {
      const uint32_t need = uint32_t(sent + 4096);
      std::memcpy(call.arg, &need, 4);
      return -ENOSPC;
    }
    std::memcpy(call.arg, log.data(), std::min(sent, log.size()));
    return 0;
  });
}

// Answers FORMAT_CHECK with 512-byte sectors and a default capacity of
// 1000 of them.
inline void serve_format_check(fake_driver &fk) {
  fk.on(VORTEL_IOCTL_FORMAT_CHECK, [](fake_call &c) {
    auto *rec = static_cast<vortel_format_check_arg *>(c.arg);
    rec->sector_size = 512;
    rec->default_capacity = 512ull * 1000;
    return 0L;
  });
}

// Page 0 of erase block `eb` as the media holds it, read raw.
inline std::vector<uint8_t> read_raw_page(uvxc_device *dev, uint16_t eb) {
  vortel_page_address_arg a{};
  a.erase_block = eb;
  EXPECT_EQ(uvxc_ioctl(dev->fd, VORTEL_IOCTL_GET_PAGE_ADDRESS, &a), 0);
  const uint32_t units = a.units_in_page, offset = a.unit_offset;
  std::vector<uint8_t> buf(sizeof(vortel_user_ll_request) + units, 0xEE);
  vortel_user_ll_request rec;
  std::memset(&rec, 0, sizeof rec);
  rec.type = 2;  // read
  rec.op = 1;    // raw
  rec.subcode = 2;
  rec.override_value = -1;
  rec.erase_block = eb;
  rec.page_address = offset;
  rec.length = units;
  std::memcpy(buf.data(), &rec, sizeof rec);
  EXPECT_EQ(uvxc_ioctl(dev->fd, VORTEL_IOCTL_LL_REQUEST, buf.data()), 0);
  return std::vector<uint8_t>(buf.begin() + sizeof rec, buf.end());
}

}  // namespace vlx::testing
