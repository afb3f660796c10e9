// The card's interrupt line.
#pragma once

struct pci_dev;

// The card layer's fast handler: the driver's interrupt entry hands it the
// context of the request; nonzero when the interrupt was the card's.
typedef int (*kvlx_irq_handler)(void *context);

// Requests the device's interrupt as a shared line, served by `handler`
// with `context`: the platform's status. The driver has one fast handler;
// a request naming another is refused with -16.
int kvlx_request_irq(struct pci_dev *dev, const char *name, kvlx_irq_handler handler, void *context);
void kvlx_free_irq(struct pci_dev *dev, void *context);
