// Interrupt lines of the simulated PCI bus (internal to the host).
#pragma once

#include <atomic>
#include <cstdint>

#include "vmk/pci.h"

// Adds a handler to a line; a second handler on one line needs IRQF_SHARED
// on both. 0, or -16 when the line is taken unshared, -22 for no handler.
// Removing one waits until the line's interrupts in flight are handled.
int vmk_sim_pci_line_add(unsigned irq, irq_handler_t handler, unsigned long flags, const char *name,
                    void *dev_id);
void vmk_sim_pci_line_remove(unsigned irq, void *dev_id);
// Queues one interrupt on a line for the line's interrupt thread; `handled`
// counts the handlers that answered IRQ_HANDLED. -1 when the line has no
// handler.
int vmk_sim_pci_line_raise(unsigned irq, std::atomic<uint64_t> *handled);
// Waits until no line has an interrupt queued and no handler runs.
void vmk_sim_pci_line_drain();
// The host has stopped its interrupt threads: what they had queued is lost.
void vmk_sim_pci_line_forget_pending();
void vmk_sim_pci_line_reset();
