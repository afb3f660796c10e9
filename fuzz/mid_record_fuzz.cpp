// Manufacturing information: the main EEPROM's bytes through the pipeline's
// load (the sectioned record's walk with its CRCs, or the older stored
// layout through its conversion) and the load's checks (sections, aging
// factor, strings, capacities). The bytes reach the load the way a read of
// the EEPROM leaves them: as the card's cached record, converted when it is
// in the older layout (reading 1 KiB over the bit-banged I2C bus costs a
// second a run). The load runs twice from a refilled cache and must give
// the same values both times; every text it keeps ends inside its field.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "card/board.h"
#include "fuzz_support.h"
#include "media/kelvane_device.h"
#include "media/kelvane_hw.h"
#include "media/tests/board_card.h"
#include "media/vlx_mid.h"
#include "media/vlx_mid_load.h"
#include "platform/kvlx_mem.h"
#include "vmk/mem.h"
#include "vmk/pci.h"
#include "vmk/sim.h"

namespace {

struct rig {
  mediatest::BoardCard card;
  vmk_HeapID heap = nullptr;
  uint8_t* base = nullptr;
  vortel_nand_device* dev = nullptr;
};
rig* g;

// A pipeline's device object over the plugged card, as the probe leaves it
// before the load (the board fixture's device, with the default addresses).
void set_up() {
  vmk_sim_host_config cfg;
  vmk_sim_host_config_defaults(&cfg);
  cfg.clock_mode = VMK_SIM_CLOCK_MANUAL;
  VLX_FUZZ_CHECK(vmk_sim_host_start(&cfg) == VMK_OK);
  vmk_sim_pci_reset();
  g = new rig();
  VLX_FUZZ_CHECK(vmk_HeapCreate("mid-fuzz", 1 << 20, 64 << 20, 0, VMK_MEMPOOL_INVALID, &g->heap) == VMK_OK);
  vmklnx_nubrim_mzl_HeapID = g->heap;
  vortel_init_spin(&indirect_read_spinlock, "vlx_indir_read");
  vortel_mutex_init(&kelvane_i2c_adapter_mutex, "vlx_i2s_adapter");
  vmk_sim_pci_function_desc d;
  d.vendor = 0x7E51;
  d.device = 0x1005;
  d.bus = 5;
  d.bar_size[0] = mediatest::BoardCard::kBar;
  const int fn = vmk_sim_pci_add(d, &g->card);
  VLX_FUZZ_CHECK(fn >= 0);
  pci_dev* pdev = vmk_sim_pci_dev(fn);
  g->base = static_cast<uint8_t*>(ioremap_nocache(pci_resource_start(pdev, 0), mediatest::BoardCard::kBar));
  VLX_FUZZ_CHECK(g->base != nullptr);
  auto* dev = static_cast<vortel_nand_device*>(calloc(1, sizeof(vortel_nand_device)));
  dev->pci = pdev;
  dev->lock_owner = -1;
  dev->i2c_mutex = &kelvane_i2c_adapter_mutex;
  kelvane_csr_window_setup(&dev->csr, g->base, 0);
  dev->master_channel = &dev->channel;
  dev->pipeline_count = 1;
  dev->addr_table[KELVANE_ADDR_ADAPTER_A].device = VLX_MID_EEPROM_ADAPTER_A;
  dev->addr_table[KELVANE_ADDR_ADAPTER_B].device = VLX_MID_EEPROM_ADAPTER_B;
  dev->addr_table[KELVANE_ADDR_MAIN].device = VLX_MID_EEPROM_MAIN;
  vlx_mid_cache_init(&dev->channel);
  g->dev = dev;
}

// What a successful fetch of `addr` leaves in the card's cache.
void cache_record(vortel_channel* ch, const vlx_mid_address& addr, const uint8_t* data, size_t size) {
  vlx_mid_record rec;
  kvlx_memset(&rec, 0, sizeof rec);
  kvlx_memset(rec.data, 0xFF, sizeof rec.data);
  if (size) kvlx_memcpy(rec.data, data, std::min(size, sizeof rec.data));
  // Out of memory during the conversion leaves the address uncached, as a
  // failed fetch would.
  const int rc = vlx_mid_cache_store(ch, &addr, &rec);
  VLX_FUZZ_CHECK(rc == 0 || rc == -12);
}

// The main record from the input; every other address the load asks for
// holds a blank EEPROM.
void fill_cache(const uint8_t* data, size_t size) {
  vortel_channel* ch = &g->dev->channel;
  vlx_mid_cache_flush(ch);
  for (int r = KELVANE_ADDR_ADAPTER_A; r < KELVANE_ADDR_MODULE0 + 3; ++r) {
    if (r == KELVANE_ADDR_MAIN)
      cache_record(ch, g->dev->addr_table[r], data, size);
    else
      cache_record(ch, g->dev->addr_table[r], nullptr, 0);
  }
}

bool ends_inside(const char* s, size_t size) { return std::memchr(s, 0, size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vortel_nand_device* dev = g->dev;
  vortel_channel* ch = &dev->channel;

  fill_cache(data, size);
  const int rc = vlx_mid_load(ch, dev);
  const kelvane_mid_values first = dev->mid;
  const uint32_t first_sections = dev->mid_sections;
  VLX_FUZZ_CHECK(ends_inside(first.product_name_2, sizeof first.product_name_2));
  VLX_FUZZ_CHECK(ends_inside(first.board_serial, sizeof first.board_serial));
  VLX_FUZZ_CHECK(ends_inside(first.min_driver_version, sizeof first.min_driver_version));
  VLX_FUZZ_CHECK(first.eq_blob_len[0] <= sizeof first.eq_blob[0]);
  VLX_FUZZ_CHECK(first.eq_blob_len[1] <= sizeof first.eq_blob[1]);
  VLX_FUZZ_CHECK(first.nand_param_count <= sizeof first.nand_params / sizeof first.nand_params[0]);

  fill_cache(data, size);
  VLX_FUZZ_CHECK(vlx_mid_load(ch, dev) == rc);
  VLX_FUZZ_CHECK(dev->mid_sections == first_sections);
  VLX_FUZZ_CHECK(std::memcmp(&dev->mid, &first, sizeof first) == 0);
  // The run's kernel log goes with the run, so that what the run allocated
  // it also freed (libFuzzer's leak check looks for the difference).
  vmk_sim_log_clear();
  return 0;
}
