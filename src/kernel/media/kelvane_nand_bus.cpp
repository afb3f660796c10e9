/*
 * Builds NAND bus operations from single register writes, each carrying a target in the top four
 * bits, a byte in bits 16 to 23 and control bits below. The cycle functions replay a short fixed
 * sequence of such words, and the two feature functions chain them into whole commands. Those two
 * switch direct access on and off themselves, so a caller that had it enabled finds it off
 * afterwards.
 */
#include "media/kelvane_nand_bus.h"

#include "engine/vortel_channel.h"
#include "media/kelvane_csr.h"
#include "media/kelvane_device.h"
#include "platform/kvlx_time.h"

namespace {
void cycle(struct vortel_channel *ch, uint32_t word) {
  kelvane_csr_write(&kelvane_channel_device(ch)->csr, KELVANE_NAND_CYCLE, word);
}
// Target must fit four bits; target 2 with byte 0xEF gives 0x20EF0000.
uint32_t word_of(uint32_t target, uint8_t byte) { return target << 28 | uint32_t(byte) << 16; }
}  // namespace

void kelvane_nand_direct_access(struct vortel_channel *ch, uint32_t on) {
  kelvane_csr_write(&kelvane_channel_device(ch)->csr, KELVANE_NAND_DIRECT_ENABLE, on);
}

void kelvane_nand_cmd_cycle(struct vortel_channel *ch, uint32_t target, uint8_t byte) {
  const uint32_t t = word_of(target, byte);
  // Bit 0 rises and falls while the byte and 0x20 stay steady; 0x20 drops only in the last write.
  cycle(ch, t | 0x120);
  cycle(ch, t | 0x121);
  cycle(ch, t | 0x120);
  cycle(ch, t | 0x100);
}

void kelvane_nand_addr_cycle(struct vortel_channel *ch, uint32_t target, uint8_t byte) {
  const uint32_t t = word_of(target, byte);
  cycle(ch, t | 0x110);
  cycle(ch, t | 0x111);
  cycle(ch, t | 0x110);
  cycle(ch, t | 0x100);
}

void kelvane_nand_data_in_cycle(struct vortel_channel *ch, uint32_t target, uint8_t byte) {
  const uint32_t t = word_of(target, byte);
  cycle(ch, t | 0x100);
  kvlx_udelay(10);
  cycle(ch, t | 0x101);
  cycle(ch, t | 0x101);
  cycle(ch, t | 0x100);
}

void kelvane_nand_read_cycle(struct vortel_channel *ch, uint32_t target) {
  const uint32_t s = target << 28;
  cycle(ch, s);
  kvlx_udelay(10);
  cycle(ch, s | 2);
  cycle(ch, s | 2);
  cycle(ch, s | 2);
  cycle(ch, s);
}

uint8_t kelvane_nand_read_pad(struct vortel_channel *ch, uint32_t pad) {
  // Four pads share a word: pad 5 is bits 8 to 15 of the register at 0x178C.
  uint32_t w = kelvane_csr_read(&kelvane_channel_device(ch)->csr, KELVANE_NAND_READ_DATA + 4 * (pad / 4));
  return uint8_t(w >> (8 * (pad % 4)));
}

void kelvane_nand_get_features(struct vortel_channel *ch, uint8_t feature, uint8_t *out) {
  kelvane_nand_direct_access(ch, 1);
  kelvane_nand_cmd_cycle(ch, 1, 0xEE);
  kelvane_nand_addr_cycle(ch, 1, feature);
  kelvane_nand_read_cycle(ch, 1);
  *out = kelvane_nand_read_pad(ch, 0);
  // Clocks out the remaining three parameter bytes, whose values are dropped, before the bus is
  // given back.
  for (int i = 0; i < 3; i++) kelvane_nand_read_cycle(ch, 1);
  kelvane_nand_direct_access(ch, 0);
}

void kelvane_nand_set_features(struct vortel_channel *ch, uint8_t feature, uint8_t value) {
  uint8_t unused;
  kelvane_nand_get_features(ch, feature, &unused);
  // Needed again because the read above ended by disabling direct access.
  kelvane_nand_direct_access(ch, 1);
  for (uint32_t t = 1; t <= ch->geometry.banks_per_module; t++) {
    kelvane_nand_cmd_cycle(ch, t, 0xEF);
    kelvane_nand_addr_cycle(ch, t, feature);
    kelvane_nand_data_in_cycle(ch, t, value);
    for (int i = 0; i < 3; i++) kelvane_nand_data_in_cycle(ch, t, 0);
  }
  kelvane_nand_direct_access(ch, 0);
}
