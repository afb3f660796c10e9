// The card model plugged into the simulated host's PCI bus: configuration
// space and the register window come from the model, host memory is reached
// through the host's DMA registry (so only live mappings and coherent
// buffers are reachable), and interrupts go to the bus, which delivers them
// on the host's interrupt thread as MSI or on the legacy line. The card's
// driver-fault counters are registered with the host's flag registry for
// as long as the card exists.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "card/card_model.h"
#include "vmk/pci.h"
#include "vmk/sim.h"

namespace card {

struct PciSlot {
  uint16_t domain = 0;
  uint8_t bus = 5, device = 0, function = 0;
  uint8_t irq_line = 11;
  int bridge = -1;  // function id of the bus's bridge, -1 for a top bus
};

class PciCard final : public vmk_sim_pci_model, public HostPort {
 public:
  explicit PciCard(const CardConfig &cfg, NandArray *nand = nullptr);
  ~PciCard() override;
  PciCard(const PciCard &) = delete;
  PciCard &operator=(const PciCard &) = delete;

  // Plugs the card into the bus; a registered driver probes it at once.
  // Returns the bus's function id, or -1.
  int plug(const PciSlot &slot = PciSlot{});
  // Hot removal (the bound driver's remove runs first).
  void unplug();
  int function() const { return fn_; }
  CardModel &model() { return model_; }

  // Card log lines (newest kept).
  std::vector<std::string> log_lines();

  // vmk_sim_pci_model
  uint32_t config_read(uint32_t offset, unsigned size) override;
  void config_write(uint32_t offset, unsigned size, uint32_t value) override;
  uint64_t bar_read(int bar, uint64_t offset, unsigned size) override;
  void bar_write(int bar, uint64_t offset, unsigned size, uint64_t value) override;
  void attached(int fn) override;
  void detached() override;

  // HostPort
  bool dma_read(uint64_t bus, void *dst, size_t len) override;
  bool dma_write(uint64_t bus, const void *src, size_t len) override;
  void raise_interrupt(const InterruptSignal &sig) override;
  void log(const std::string &line) override;
  uint64_t now_ns() override;

 private:
  CardModel model_;
  vmk_sim_flag_source flags_{};
  int flags_id_ = -1;
  int fn_ = -1;
  bool plugged_ = false;
  std::mutex log_mu_;
  std::deque<std::string> log_;
};

}  // namespace card
