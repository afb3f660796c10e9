// The card's interrupt line.
#pragma once

struct pci_dev;

// The driver's interrupt entry hands `context` to this (the card layer's
// fast handler); nonzero when the interrupt was the card's.
int kelvane_intr_fast(void *context);

// Requests the device's interrupt as a shared line; the platform's status.
int kvlx_request_irq(struct pci_dev *dev, const char *name, void *context);
void kvlx_free_irq(struct pci_dev *dev, void *context);
