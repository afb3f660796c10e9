// Register window layout and the direct and indirect register reads.
#include "media/kelvane_csr.h"

#include "platform/kvlx_csr.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_lock.h"

// Gives register access to one pipeline by resolving its block addresses once and letting reads
// and writes add an offset. Setup must run before the other calls, because its probe decides how
// kelvane_csr_read reaches a register from then on. Writes go straight to the mapped window in
// both modes.
void kelvane_csr_window_setup(struct kelvane_csr_window *win, uint8_t *base, unsigned pipeline) {
  win->base = base;
  win->bus_handle = nullptr;
  if (pipeline == 1) {
    win->control = base + KELVANE_WIN_CONTROL_P1;
    win->block0 = base + KELVANE_WIN_DMA_P1;
    win->block2000 = base + KELVANE_WIN_DMA2_P1;
    win->block4000 = base + KELVANE_WIN_INTR_P1;
  } else {
    win->control = base + KELVANE_WIN_CONTROL_P0;
    win->block0 = base + KELVANE_WIN_DMA_P0;
    win->block2000 = base + KELVANE_WIN_DMA2_P0;
    win->block4000 = base + KELVANE_WIN_INTR_P0;
  }
  win->indirect = false;
  kelvane_csr_write(win, KELVANE_REG_INDIRECT_ADDR, KELVANE_REG_INDIRECT_ADDR);
  if (kelvane_csr_read_direct(win, KELVANE_REG_FW_VERSION) == KELVANE_REG_UNREACHABLE) win->indirect = true;
}

uint32_t kelvane_csr_read_direct(const struct kelvane_csr_window *win, uint32_t offset) {
  return kvlx_csr_read_direct(win->control + offset);
}

uint32_t kelvane_csr_read(const struct kelvane_csr_window *win, uint32_t offset) {
  if (!win->indirect) return kvlx_csr_read_direct(win->control + offset);
  // The offset written and the data read back form one transaction on a shared register pair, so
  // the lock is held across both. Without it a second reader could replace the offset during the
  // delay.
  vortel_spin_lock_irqsave_nested(&indirect_read_spinlock, 1);
  kvlx_csr_write_nobarrier(offset, win->control + KELVANE_REG_INDIRECT_ADDR);
  kvlx_mb();
  kvlx_udelay(50);
  uint32_t value = kvlx_csr_read_direct(win->control + KELVANE_REG_INDIRECT_DATA);
  vortel_spin_unlock_irqrestore(&indirect_read_spinlock);
  return value;
}

void kelvane_csr_write(const struct kelvane_csr_window *win, uint32_t offset, uint32_t value) {
  kvlx_csr_write(value, win->control + offset);
}

void kelvane_csr_write_block(uint8_t *block, uint32_t offset, uint32_t value) {
  kvlx_csr_write(value, block + offset);
}
