// The board management processor's bootloader protocol (see smp.h).
#include "vlx/smp.h"

#include <cstdio>

#include "vlx/clock.h"
#include "vlx/i2c.h"

namespace {

constexpr uint8_t kReadyReg = 0x02, kVersionReg = 0x10, kPageSizeReg = 0x11, kPageIndexReg = 0x12,
                  kPageDataReg = 0x13, kStatusReg = 0x01, kModeReg = 0x1A;
constexpr uint8_t kCmdWrite = 0x14, kCmdBegin = 0x15, kCmdEnd = 0x16, kCmdStart = 0x19, kCmdBootloader = 0xF0;
constexpr uint8_t kAppStatusReg = 5, kAppModeReg = 4;
constexpr int kReadyPolls = 1000;
constexpr int kEnterChecks = 500;
constexpr int kPageAttempts = 7;  // the seventh consecutive failure of one page ends the run
constexpr unsigned kMaxPage = 512;

void sleep_ms(uint64_t ms) { vlx_clock_sleep_us(ms * 1000); }

}  // namespace

extern "C" {

int smp_probe(csr_t *csr, uint8_t address) { return csr_i2c_probe(csr, address); }

int smp_in_bootloader(csr_t *csr, uint8_t app, uint8_t boot) {
  return !smp_probe(csr, app) && smp_probe(csr, boot) ? 1 : 0;
}

uint32_t smp_read_version(csr_t *csr, uint8_t app, uint8_t boot) {
  uint8_t b[4] = {};
  if (smp_in_bootloader(csr, app, boot)) {
    if (csr_i2c_read_block(csr, boot, kVersionReg, 4, b) != 0) return 0;
  } else if (smp_probe(csr, app)) {
    for (int i = 0; i < 3; i++)
      if (csr_i2c_read_byte(csr, app, uint8_t(1 + i), &b[i]) != 0) return 0;
  } else {
    return 0;
  }
  return uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
}

int smp_read_mode(csr_t *csr, uint8_t app, uint8_t boot, uint8_t *mode, uint8_t *high) {
  if (smp_in_bootloader(csr, app, boot)) {
    if (csr_i2c_read_byte(csr, boot, kModeReg, mode) != 0) return 0;
  } else if (smp_probe(csr, app)) {
    if (csr_i2c_read_byte(csr, app, kAppModeReg, mode) != 0) return 0;
  }
  *high = uint8_t(*mode >> 4);
  *mode = uint8_t(*mode & 0x0F);
  return 1;
}

int smp_read_status(csr_t *csr, uint8_t app, uint8_t boot, uint8_t *out) {
  if (smp_in_bootloader(csr, app, boot)) return csr_i2c_read_byte(csr, boot, kStatusReg, out) == 0 ? 1 : 0;
  if (smp_probe(csr, app)) return csr_i2c_read_byte(csr, app, kAppStatusReg, out) == 0 ? 1 : 0;
  return 1;
}

int smp_wait_ready(csr_t *csr, uint8_t address) {
  sleep_ms(5);
  for (int i = 0; i < kReadyPolls; i++) {
    uint8_t v = 0xFF;
    if (csr_i2c_read_byte(csr, address, kReadyReg, &v) == 0 && v == 0) return 0;
    sleep_ms(5);
  }
  return 1;
}

int smp_program_image(csr_t *csr, const uint8_t *image, size_t length, const progress_sink_t *progress,
                      int *status, uint8_t app, uint8_t boot) {
  int dummy = 0;
  if (!status) status = &dummy;
  uint64_t last = progress_ticks();
  *status = SMP_STATUS_OK;
  progress_report(progress, 0);

  if (smp_probe(csr, app)) {
    if (!smp_probe(csr, app)) {
      std::fprintf(stderr, "No SMP device detected\n");
      *status = SMP_STATUS_UNREACHABLE;
      return -1;
    }
    if (csr_i2c_write3(csr, app, kCmdBootloader, 0) != 0) {
      *status = SMP_STATUS_UNREACHABLE;
      return -1;
    }
    vlx_clock_sleep_us(1600000);
    int checks = 0;
    while (!smp_in_bootloader(csr, app, boot)) {
      if (++checks >= kEnterChecks) {
        *status = SMP_STATUS_UNREACHABLE;
        return -1;
      }
      sleep_ms(10);
    }
  }
  if (!smp_in_bootloader(csr, app, boot)) {
    *status = SMP_STATUS_UNREACHABLE;
    return -1;
  }

  uint8_t ps[4] = {};
  if (csr_i2c_read_block(csr, boot, kPageSizeReg, 4, ps) != 0) {
    *status = SMP_STATUS_FAILED;
    return -1;
  }
  const unsigned page = unsigned(ps[0]) | unsigned(ps[1]) << 8;
  if (page < 1 || page > kMaxPage) {
    *status = SMP_STATUS_FAILED;
    return -1;
  }

  if (csr_i2c_write3(csr, boot, kCmdBegin, 0) == 0) (void)smp_wait_ready(csr, boot);
  (void)smp_wait_ready(csr, boot);

  int result = 0;
  size_t sent = 0;
  unsigned index = 0;
  int failures = 0;
  while (length > 0 && sent < length) {
    if (progress_due(progress, &last)) progress_report(progress, unsigned(sent * 100 / length));
    const uint8_t idx[2] = {uint8_t(index >> 8), uint8_t(index)};
    if (csr_i2c_write_block(csr, boot, kPageIndexReg, 2, idx) != 0) {
      *status = SMP_STATUS_FAILED;
      result = -1;
      break;
    }
    const size_t chunk = length - sent < page ? length - sent : page;
    bool ok = csr_i2c_write_block(csr, boot, kPageDataReg, unsigned(chunk), image + sent) == 0;
    ok = ok && smp_wait_ready(csr, boot) == 0;
    ok = ok && csr_i2c_write3(csr, boot, kCmdWrite, 1) == 0;
    if (ok) sleep_ms(5);
    ok = ok && smp_wait_ready(csr, boot) == 0;
    if (!ok) {
      if (++failures >= kPageAttempts) {
        *status = SMP_STATUS_FAILED;
        result = -1;
        break;
      }
      continue;
    }
    sent += chunk;
    failures = 0;
    index++;
  }

  if (result == 0) {
    sleep_ms(1000);
    if (csr_i2c_write3(csr, boot, kCmdEnd, 0) != 0 || smp_wait_ready(csr, boot) != 0) {
      *status = SMP_STATUS_FAILED;
      result = -1;
    }
  }
  sleep_ms(1000);
  if (csr_i2c_write3(csr, boot, kCmdStart, 0) != 0) {
    *status = SMP_STATUS_FAILED;
    return -1;
  }
  return result;
}

int smp_restart(csr_t *csr, const progress_sink_t *progress) {
  int status = 0;
  return smp_program_image(csr, nullptr, 0, progress, &status, SMP_APP_ADDRESS, SMP_BOOT_ADDRESS);
}

int smp_bootloader_present(csr_t *csr) {
  if (smp_probe(csr, SMP_APP_ADDRESS) || !smp_probe(csr, SMP_BOOT_ADDRESS)) return 0;
  uint8_t b[4];
  return csr_i2c_read_block(csr, SMP_BOOT_ADDRESS, kVersionReg, 4, b) == 0 ? 1 : 0;
}

}  // extern "C"
