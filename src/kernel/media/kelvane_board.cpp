// Board code and word reads.
#include "media/kelvane_board.h"
#include "media/kelvane_pmp.h"

#include "media/kelvane_device.h"
#include "media/kelvane_i2c.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"
#include "platform/kvlx_util.h"

int8_t kelvane_board_code(struct vortel_channel *ch, uint32_t board_class) {
  struct vortel_nand_device *dev = kelvane_channel_device(ch);
  uint8_t entries[8];
  int n = kelvane_board_link_descriptor(dev, entries, 8);
  int code = -1;
  // The highest entry wins, and an entry of 0 gives -1 and so never counts: entries 0, 2 and 3
  // give code 2.
  for (int i = 0; i < n && i < 8; i++)
    if (int(entries[i]) - 1 > code) code = int(entries[i]) - 1;
  if (code < 0) {
    // Without a usable entry the multiplexer decides. The bus stays held across select and query,
    // so that both belong together; an answer below 0 counts as 0.
    if (kelvane_i2c_bus_acquire(ch) != 0) return -1;
    kelvane_i2c_mux_select(ch);
    int which = kelvane_i2c_mux_query(ch);
    kelvane_i2c_bus_release(ch);
    code = which < 0 ? 0 : which;
  }
  if (board_class == 4) {
    uint8_t b = 0;
    // Device 0x88 sits behind the pipeline's channel of the multiplexer, which
    // the last user of the bus may have left elsewhere.
    int rc = kelvane_i2c_bus_acquire(ch);
    if (rc == 0) {
      rc = kelvane_i2c_read_reg_unlocked(ch, KELVANE_BOARD_CLASS4_DEVICE, 4, &b);
      kelvane_i2c_bus_release(ch);
    }
    // For class 4 this replaces whatever was found above: a register value of 0x12 gives 2 + 4 =
    // 6, and a failed read gives 0.
    if (rc != 0)
      code = 0;
    else
      code = (b & 0x10) ? (b & 3) + 4 : (b & 3);
  }
  return int8_t(code);
}

// The port takes word addresses, so the lowest address bit is dropped and an odd address reads the
// word around it.
uint16_t kelvane_word_read(struct vortel_channel *ch, uint32_t byte_address) {
  const struct kelvane_csr_window *win = &kelvane_channel_device(ch)->csr;
  kelvane_csr_write(win, KELVANE_REG_WORD_ADDRESS, byte_address / 2);
  for (int i = 0; i < 9; i++) kelvane_csr_write(win, KELVANE_REG_WORD_CONTROL, 5);
  uint16_t w = uint16_t(kelvane_csr_read(win, KELVANE_REG_WORD_DATA) & 0xFFFF);
  kelvane_csr_write(win, KELVANE_REG_WORD_CONTROL, 1);
  return w;
}

// The result is 0 in every case, so a caller cannot learn of a failed read from it.
int kelvane_word_read_bytes(struct vortel_channel *ch, uint32_t byte_address, uint32_t length, uint8_t *out) {
  for (uint32_t i = 0; i < length / 2; i++) {
    uint16_t w = kelvane_word_read(ch, byte_address + 2 * i);
    kvlx_memcpy(out + 2 * i, &w, 2);  // host byte order
  }
  if (length & 1) out[length - 1] = uint8_t(kelvane_word_read(ch, byte_address + 2 * (length / 2)) >> 8);
  return 0;
}
