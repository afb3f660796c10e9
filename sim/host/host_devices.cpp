// Cards and control devices of vlx-host.
#include "host_devices.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "vmk/devsrv.h"
#include "vmk/pci.h"

#if VLX_HOST_CARD_MODEL
#include <string>

#include "card/mid_gen.h"
#include "card/pci_card.h"
#endif

namespace {

#if VLX_HOST_CARD_MODEL
std::vector<std::unique_ptr<card::PciCard>> g_cards;
#else
// Without the card model: a function with a plain register file.
class register_file : public vmk_sim_pci_model {
 public:
  uint64_t bar_read(int, uint64_t off, unsigned) override { return off / 4 < 4096 ? regs[off / 4] : 0; }
  void bar_write(int, uint64_t off, unsigned, uint64_t v) override {
    if (off / 4 < 4096) regs[off / 4] = uint32_t(v);
  }
  uint32_t regs[4096] = {};
};
std::vector<std::unique_ptr<register_file>> g_cards;
std::vector<int> g_fns;
#endif

}  // namespace

int vlx_host_plug_cards(int n) {
  int in = 0;
  for (int i = 0; i < n; ++i) {
#if VLX_HOST_CARD_MODEL
    auto c = std::make_unique<card::PciCard>(card::CardConfig{});
    // The board's manufacturing information, in its main EEPROM.
    card::mid::CardDescription desc;
    desc.board_serial = std::to_string(100001 + i);
    card::mid::Image mid = card::mid::encode(card::mid::describe(desc));
    auto eeprom = c->model().board().add_eeprom(0xA0);
    std::copy(mid.begin(), mid.end(), eeprom->bytes().begin());
    card::PciSlot slot;
    slot.bus = 5;
    slot.device = uint8_t(i);
    if (c->plug(slot) < 0) continue;
    g_cards.push_back(std::move(c));
#else
    auto c = std::make_unique<register_file>();
    vmk_sim_pci_function_desc d;
    d.vendor = 0x7E51;
    d.device = 0x1005;
    d.subsystem_vendor = 0x7E51;
    d.subsystem_device = 0x0001;
    d.bus = 5;
    d.device_number = uint8_t(i);
    d.bar_size[0] = 1 << 16;
    int fn = vmk_sim_pci_add(d, c.get());
    if (fn < 0) continue;
    g_fns.push_back(fn);
    g_cards.push_back(std::move(c));
#endif
    ++in;
  }
  return in;
}

void vlx_host_unplug_cards() {
#if VLX_HOST_CARD_MODEL
  for (auto &c : g_cards) c->unplug();
#else
  for (int fn : g_fns) vmk_sim_pci_remove(fn);
  g_fns.clear();
#endif
  g_cards.clear();
}

namespace {
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void vlx_host_block_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int vlx_host_serve_until_signal(const char *dir) {
  sigset_t set = stop_signals();
  int rc = vmk_sim_devsrv_start(dir);
  if (rc != 0) {
    std::fprintf(stderr, "vlx-host: cannot serve control devices in %s (%d)\n", vmk_sim_devsrv_dir(dir), rc);
    return rc;
  }
  std::fprintf(stderr, "vlx-host: serving control devices in %s; SIGINT or SIGTERM unloads\n",
               vmk_sim_devsrv_dir(dir));
  int sig = 0;
  sigwait(&set, &sig);
  std::fprintf(stderr, "vlx-host: signal %d, unloading\n", sig);
  vmk_sim_devsrv_stop();
  return 0;
}
