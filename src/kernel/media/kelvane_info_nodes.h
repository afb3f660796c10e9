// The read-only info nodes every running pipeline publishes in
// "kelvane.<control name>": counters of its DMA engines, programs, ECC and
// upsets, the board summary, the soft-ECC histogram, memory statistics,
// the PCIe power monitor (when the card has one) and the interrupt.
#pragma once

#include <stdint.h>

struct vortel_nand_device;

// Creates the nodes: 0, or the error of the first directory that could not
// be made (what was made stays until the teardown).
int kelvane_proc_setup(struct vortel_nand_device *dev);
// Removes every node of the pipeline (each when present); 0.
int kelvane_proc_teardown(struct vortel_nand_device *dev);
