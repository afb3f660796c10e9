// Start and stop of the simulated host with its cards and the module.
#include "host_run.h"

#include "host_devices.h"
#include "module/vlx_module.h"
#include "vmk/vmkapi.h"

namespace {
// The host's driver-fault flags as they stood at the last start.
std::vector<std::pair<std::string, uint64_t>> g_flags_at_start;

std::vector<std::pair<std::string, uint64_t>> flag_totals() {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (size_t i = 0; i < vmk_sim_flag_names(); i++)
    if (const char *n = vmk_sim_flag_name(i)) out.emplace_back(n, vmk_sim_flag_total(n));
  return out;
}

bool g_host_up = false;
bool g_loaded = false;
std::vector<const char *> g_params;

// The factory's load attaches nothing: its card has no format yet.
int load(bool factory = false) {
  int result = 0;
  std::vector<const char *> params = g_params;
  if (factory) params.push_back("auto_attach=0");
  VMK_ReturnStatus st = vmk_sim_module_load(vlx_module_info(), params.size(), params.data(), &result);
  if (st != VMK_OK) {
    std::fprintf(stderr, "vlx-host: loading the module failed: %s (result %d)\n", vmk_StatusToString(st), result);
    return 1;
  }
  g_loaded = true;
  return 0;
}

int unload() {
  int result = 0;
  VMK_ReturnStatus st = vmk_sim_module_unload(vlx_module_info(), &result);
  g_loaded = false;
  if (st != VMK_OK || result != 0) {
    std::fprintf(stderr, "vlx-host: unloading the module failed (result %d)\n", result);
    return 1;
  }
  return 0;
}
}  // namespace

int vlx_host_run_check_params(const std::vector<const char *> &params, std::string *why) {
  char text[512];
  if (vmk_sim_module_params_check(vlx_module_info(), params.size(), params.data(), text, sizeof text) == VMK_OK)
    return 0;
  *why = text;
  return -1;
}

int vlx_host_run_start(const vlx_host_run_config &cfg) {
  g_flags_at_start = flag_totals();
  vmk_sim_host_config hc;
  vmk_sim_host_config_defaults(&hc);
  hc.clock_mode = cfg.clock_mode;
  hc.clock_speed = cfg.clock_speed;
  hc.log_sink = cfg.log_sink;
  if (vmk_sim_host_start(&hc) != VMK_OK) {
    std::fprintf(stderr, "vlx-host: the simulated host did not start\n");
    return 1;
  }
  g_host_up = true;
  vlx_host_set_card_options(cfg.count_card_cpu, cfg.powercut_flush, cfg.prefault_media);
  // A card whose media cannot be opened (or is another process's) is not
  // started around: nothing loads.
  if (vlx_host_plug_cards(cfg.cards, cfg.media_dir) != cfg.cards) {
    std::fprintf(stderr, "vlx-host: could not plug %d simulated card(s)\n", cfg.cards);
    return 1;
  }
  g_params = cfg.params;
  if (load(vlx_host_fresh_card_count() > 0) != 0) return 1;
  // A card leaves the factory with its LEB map on the media: a card on new
  // media gets it written, and the module is loaded again so that it starts
  // from the map as it would on a shipped card.
  if (vlx_host_fresh_card_count() > 0) {
    if (vlx_host_write_factory_maps() != 0) return 1;
    if (vlx_host_run_reload() != 0) {
      std::fprintf(stderr, "vlx-host: reloading the module after the factory LEB maps failed\n");
      return 1;
    }
  }
  vlx_host_raise_card_errors();
  return 0;
}

int vlx_host_run_reload() {
  if (g_loaded && unload() != 0) return 1;
  return load();
}

bool vlx_host_run_loaded() { return g_loaded; }

int vlx_host_run_stop() {
  int status = 0;
  if (g_loaded && unload() != 0) status = 1;
  if (g_host_up) {
    vlx_host_unplug_cards();
    vmk_sim_host_stop();
    g_host_up = false;
  }
  return status;
}

std::vector<std::string> vlx_host_run_faults() {
  std::vector<std::string> out;
  for (const auto &[name, now] : flag_totals()) {
    uint64_t before = 0;
    for (const auto &[n, v] : g_flags_at_start)
      if (n == name) before = v;
    // A count the host reset at its restart counts from 0.
    const uint64_t raised = now >= before ? now - before : now;
    if (raised == 0) continue;
    char text[256];
    std::snprintf(text, sizeof text, "driver fault flagged by the simulated host: %s %llu time(s)", name.c_str(),
                  (unsigned long long)raised);
    out.emplace_back(text);
  }
  return out;
}
