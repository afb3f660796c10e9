// The register window of an adapter or of one pipeline, and the register
// read that honours the card's indirect read path.
#pragma once

#include <stdint.h>

#include "engine/kelvane_regs.h"

#include "platform/kvlx_lock.h"

struct kelvane_csr_window {
  uint8_t *base;          // mapped start of the BAR
  uint8_t *control;       // control registers (every named offset is into this block)
  uint8_t *block0;        // block 0
  uint8_t *block2000;     // block 0x2000
  uint8_t *block4000;     // block 0x4000
  void *bus_handle;       // second argument of every register access; always null
  bool indirect;          // reads go through the indirect window
};

// One lock for the indirect reads of every card (engine/vlx_hwio.h);
// created and destroyed with the hardware layer.
#include "engine/vlx_hwio.h"

// Fills the window for a pipeline (pipeline 1 has its own layout, every
// other number the pipeline-0 layout), then probes the read path: 0xFFC is
// written to the indirect-address register and register 0x1208 read
// directly; 0xCAFECAFE switches the window to indirect reads.
void kelvane_csr_window_setup(struct kelvane_csr_window *win, uint8_t *base, unsigned pipeline);

uint32_t kelvane_csr_read(const struct kelvane_csr_window *win, uint32_t offset);
// Direct read of the control block, whatever the indirect flag says.
uint32_t kelvane_csr_read_direct(const struct kelvane_csr_window *win, uint32_t offset);
void kelvane_csr_write(const struct kelvane_csr_window *win, uint32_t offset, uint32_t value);
// Writes into one of the other blocks (byte offset within that block).
void kelvane_csr_write_block(uint8_t *block, uint32_t offset, uint32_t value);
