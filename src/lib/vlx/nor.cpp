// NOR flash word reads over the register port (see nor.h).
#include "vlx/nor.h"

namespace {

constexpr uint32_t kPortIdle = 1, kWriteStrobe = 3, kReadStrobe = 5;
// The repetition is the strobe's duration.
constexpr int kStrobeWrites = 9;
constexpr uint16_t kReadArray = 0xFF;

void write_cycle(csr_t *csr, uint16_t value) {
  csr_write32_direct(csr, CSR_NOR_DATA, value);
  for (int i = 0; i < kStrobeWrites; i++) csr_write32_direct(csr, CSR_NOR_CONTROL, kWriteStrobe);
  csr_write32_direct(csr, CSR_NOR_CONTROL, kPortIdle);
}

uint16_t read_cycle(csr_t *csr) {
  for (int i = 0; i < kStrobeWrites; i++) csr_write32_direct(csr, CSR_NOR_CONTROL, kReadStrobe);
  const uint16_t v = uint16_t(csr_read32_direct(csr, CSR_NOR_DATA) & 0xFFFF);
  csr_write32_direct(csr, CSR_NOR_CONTROL, kPortIdle);
  return v;
}

}  // namespace

extern "C" {

void nor_flash_strobe(csr_t *csr) { csr_write32_direct(csr, CSR_NOR_CONTROL, kPortIdle); }

void nor_flash_idle(csr_t *csr) {
  csr_write32_direct(csr, CSR_NOR_ADDRESS, 0);
  csr_write32_direct(csr, CSR_NOR_CONTROL, 0);
}

uint16_t nor_flash_read_word(csr_t *csr, uint32_t address) {
  csr_write32_direct(csr, CSR_NOR_ADDRESS, address / 2);
  write_cycle(csr, kReadArray);
  return read_cycle(csr);
}

size_t nor_flash_read(csr_t *csr, uint32_t start, size_t count, uint16_t *words) {
  size_t i = 0;
  for (uint64_t at = start; at < uint64_t(start) + count; at += 2) words[i++] = nor_flash_read_word(csr, uint32_t(at));
  return count;
}

uint32_t csr_read_board_config(csr_t *csr) { return csr_read32(csr, CSR_BOARD_CONFIG); }
uint32_t csr_read_optrom_base(csr_t *csr) { return csr_read32(csr, CSR_OPTROM_BASE); }

}  // extern "C"
