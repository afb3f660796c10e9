// TEMPORARY stand-in for the card's PCI probe and remove, until the media
// and adapter layer replaces it: the probe enables the function, maps its
// register window, takes its interrupt and registers one device with its
// control device; remove undoes it.
#include "platform/kvlx_csr.h"
#include "platform/kvlx_ctl.h"
#include "platform/kvlx_irq.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_util.h"
#include "standins/standin_controls.h"
#include "standins/standin_device.h"
#include "standins/vlx_standins.h"


// What the stand-in keeps per probed function besides the device record.
struct standin_card {
  pci_dev *pdev;
  vortel_nand_device *dev;
  void *csr;
  uint32_t csr_len;
  uint64_t interrupts;
  int irq_requested;
};

namespace {
constexpr int kCards = 32;
standin_card g_cards[kCards];

standin_card *card_of(pci_dev *pdev) {
  for (auto &c : g_cards)
    if (c.pdev == pdev) return &c;
  return nullptr;
}
standin_card *card_of_dev(vortel_nand_device *d) {
  for (auto &c : g_cards)
    if (c.pdev && c.dev == d) return &c;
  return nullptr;
}
}  // namespace

const kvlx_pci_id kelvane_pci_id_table[] = {
    {0x7E51, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
    {0, 0, 0, 0},
};

int kelvane_intr_fast(void *context) {
  auto *c = static_cast<standin_card *>(context);
  __atomic_add_fetch(&c->interrupts, 1, __ATOMIC_SEQ_CST);
  return 1;
}

int kelvane_pci_probe(pci_dev *pdev) {
  vlx_standin_trace("kelvane_pci_probe");
  standin_card *c = card_of(nullptr);
  if (!c) return -12;
  int rc = kvlx_pci_enable_device(pdev);
  if (rc) return rc;
  rc = kvlx_pci_request_regions(pdev, "kelvane");
  if (rc) {
    kvlx_pci_disable_device(pdev);
    return rc;
  }
  kvlx_pci_set_master(pdev);
  vortel_nand_device *d = vlx_standin_device_new(vlx_standin_next_devnum());
  if (!d) {
    kvlx_pci_release_regions(pdev);
    kvlx_pci_disable_device(pdev);
    return -12;
  }
  *c = standin_card{pdev, d, nullptr, 0, 0, 0};
  d->pci = pdev;
  kvlx_snprintf(d->bus_name, sizeof d->bus_name, "Kelvane %s", kvlx_pci_name(pdev));
  int bar = kvlx_pci_resource_len(pdev, 5) ? 5 : 0;
  c->csr_len = kvlx_pci_resource_len(pdev, bar);
  c->csr = c->csr_len ? kvlx_ioremap_nocache(kvlx_pci_resource_start(pdev, bar), c->csr_len) : nullptr;
  kvlx_pci_set_drvdata(pdev, d);
  c->irq_requested = kvlx_request_irq(pdev, d->control_name, c) == 0;
  rc = vortel_register_device(d);
  if (rc != 0) {
    kvlx_print("<3>vlxerr %s: Failed to register device\n", d->bus_name);
    if (c->irq_requested) kvlx_free_irq(pdev, c);
    kvlx_iounmap(c->csr);
    kvlx_pci_set_drvdata(pdev, nullptr);
    vlx_standin_device_free(d);
    *c = standin_card{};
    kvlx_pci_release_regions(pdev);
    kvlx_pci_disable_device(pdev);
    return rc;
  }
  vlx_auto_attach_start(d);
  return 0;
}

void kelvane_pci_remove(pci_dev *pdev) {
  vlx_standin_trace("kelvane_pci_remove");
  standin_card *c = card_of(pdev);
  if (!c) return;
  vortel_unregister_device(c->dev);
  if (c->irq_requested) kvlx_free_irq(pdev, c);
  kvlx_iounmap(c->csr);
  kvlx_pci_set_drvdata(pdev, nullptr);
  vlx_standin_device_free(c->dev);
  *c = standin_card{};
  kvlx_pci_release_regions(pdev);
  kvlx_pci_disable_device(pdev);
}

vortel_nand_device *vlx_standin_device_of(pci_dev *pdev) {
  standin_card *c = card_of(pdev);
  return c ? c->dev : nullptr;
}
uint64_t vlx_standin_device_interrupts(vortel_nand_device *d) {
  standin_card *c = card_of_dev(d);
  return c ? __atomic_load_n(&c->interrupts, __ATOMIC_SEQ_CST) : 0;
}
void *vlx_standin_device_csr(vortel_nand_device *d) {
  standin_card *c = card_of_dev(d);
  return c ? c->csr : nullptr;
}
