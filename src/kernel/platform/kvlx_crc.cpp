// The CRCs of the card's records (manufacturing information, sensor and
// configuration blocks): arithmetic over a polynomial, in a source of its
// own so that a build can compile it apart from the rest of the utilities.
#include "platform/kvlx_util.h"

uint16_t vlx_crc16_ccitt(const void *data, uint16_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint16_t crc = 0xFFFF;
  for (uint16_t i = 0; i < len; i++) {
    crc = static_cast<uint16_t>(crc ^ (uint16_t{p[i]} << 8));
    for (int b = 0; b < 8; b++) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

uint8_t vlx_crc8(uint8_t init, const void *data, uint16_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint8_t crc = init;
  for (uint16_t i = 0; i < len; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) {
      crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
    }
  }
  return crc;
}
