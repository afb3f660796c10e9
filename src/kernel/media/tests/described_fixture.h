// A probed card built from a hardware description, with the channel's words
// set as configuration sets them before NAND identification.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card/hardware_description.h"
#include "card/nand_model.h"
#include "frontend/vlx_dev.h"
#include "media/kelvane_chan_config.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_dma.h"
#include "engine/vlx_hwio.h"
#include "engine/vlx_intr.h"
#include "engine/vlx_submit.h"
#include "media/kelvane_nand.h"
#include "media/kelvane_pci.h"
#include "platform/kvlx_mem.h"
#include "probe_fixture.h"
#include "vlx_testing/temp_dir.h"

namespace mediatest {

using card::HardwareDescription;

struct DescribedCard : ProbeTest {
  vlx_testing::temp_dir tmp{"vlx_nandid_"};
  std::unique_ptr<card::NandModel> nand;
  card::PciCard *card = nullptr;
  vortel_channel *ch = nullptr;
  kelvane_nand_cfg *c = nullptr;

  void start(const HardwareDescription &d, card::CardConfig cfg = {}) {
    nand = std::make_unique<card::NandModel>(d, (tmp / "media").string());
    cfg.log_limit = 1u << 18;
    cards_.push_back(std::make_unique<card::PciCard>(cfg, nand.get()));
    card = cards_.back().get();
    ASSERT_GE(plug(*card), 0);
    vortel_nand_device *dev = vortel_nand_get_first();
    ASSERT_NE(dev, nullptr);
    if (HasFatalFailure()) return;
    ch = &dev->channel;
    c = kelvane_nand_cfg_of(ch);
    // What configuration gives identification before it runs.
    ch->geometry.banks_per_module = d.banks_per_position;
    ch->geometry.pads_in_use = d.total_pads;
    c->mode_selector = -1;
    c->two_plane_request = 2;
    c->sector_overhead = d.sector_overhead;
    c->eq_available = 1;
    vmk_sim_log_clear();
  }
  // The card probed as start() does, with its rings up as rings_up() does.
  void start_with_rings(const HardwareDescription &d, card::CardConfig cfg = {}) {
    start(d, cfg);
    if (HasFatalFailure()) return;
    rings_up();
  }
  // The command and event rings of the probed channel, allocated and
  // programmed; completions are collected by calling the interrupt handling.
  void rings_up() {
    kelvane_backhalf *bh = ch->backhalf;
    ASSERT_NE(bh, nullptr);
    vortel_nand_device *dev = kelvane_channel_device(ch);
    kelvane_bh_set_window(bh, dev->csr.base, dev->pipeline, dev->csr.indirect);
    bh->cmd_ring = static_cast<uint64_t *>(kvlx_dma_alloc_coherent(ch->pcidev, KELVANE_RING_BYTES, &bh->cmd_ring_bus));
    bh->evt_ring = static_cast<uint32_t *>(kvlx_dma_alloc_coherent(ch->pcidev, KELVANE_RING_BYTES, &bh->evt_ring_bus));
    ASSERT_NE(bh->cmd_ring, nullptr);
    ASSERT_NE(bh->evt_ring, nullptr);
    for (uint32_t i = 0; i < KELVANE_EVT_RING_WORDS; i++) bh->evt_ring[i] = KELVANE_INTR_IDLE;
    // The bring-up stand-in makes no request queues; the ring's producers
    // take the issue lock, and a restart the append point's lock.
    ASSERT_EQ(vortel_channel_queues_init(ch), 0);
    kelvane_program_queue_registers(ch);
    kelvane_reset_completion_index(ch);
    rings_ = true;
  }
  void rings_down() {
    if (!rings_) return;
    kelvane_intr_dispatch_off(kelvane_channel_device(ch));
    kelvane_backhalf *bh = ch->backhalf;
    kelvane_queues_stop(ch);
    kvlx_dma_free_coherent(ch->pcidev, KELVANE_RING_BYTES, bh->cmd_ring, bh->cmd_ring_bus);
    kvlx_dma_free_coherent(ch->pcidev, KELVANE_RING_BYTES, bh->evt_ring, bh->evt_ring_bus);
    bh->cmd_ring = nullptr;
    bh->evt_ring = nullptr;
    vortel_channel_queues_destroy(ch);
    rings_ = false;
  }
  bool rings_ = false;
  // Removes the card (its rings first), so that the test can plug another.
  void unplug() {
    rings_down();
    cards_.clear();
    nand.reset();
    std::filesystem::remove(tmp / "media");  // the next card may be smaller
  }
  void TearDown() override {
    rings_down();
    kelvane_turbo_boost = -1;
    kelvane_two_plane_switch = 1;
    ProbeTest::TearDown();
  }
  uint32_t reg(uint32_t r) { return kelvane_csr_read(&kelvane_channel_device(ch)->csr, r); }
  uint8_t feature(unsigned bank, uint8_t addr) { return nand->chip_feature(0, bank, 0, addr)[0]; }
  int identify(std::initializer_list<uint8_t> bytes) {
    uint8_t id[5];
    std::copy(bytes.begin(), bytes.end(), id);
    kelvane_nand_timing_defaults(ch);
    return kelvane_nand_identify(ch, id);
  }
  static std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto &l : log_lines())
      if (l.rfind("<3>", 0) == 0) out.push_back(l);
    return out;
  }
};

// The golden card's channel geometry, as the configuration works it out.
inline void expect_golden_geometry(const vortel_channel *ch) {
  const kelvane_channel_geometry &g = ch->geometry;
  EXPECT_EQ(g.data_pads, 7u);
  EXPECT_EQ(g.parity_pads, 1u);
  EXPECT_EQ(g.total_pads, 8u);
  EXPECT_EQ(g.module_width_pads, 8u);
  EXPECT_EQ(g.pads_in_use, 8u);
  EXPECT_EQ(g.min_pads, 5u);
  EXPECT_EQ(g.planes, 1u);
  EXPECT_EQ(g.banks, 4u);
  EXPECT_EQ(ch->bank_shift, 2u);
  EXPECT_EQ(g.page_slots, 512u);
  EXPECT_EQ(g.ecc_chunk_size, 896u);
  EXPECT_EQ(g.ecc_chunk_size_raw, 960u);
  EXPECT_EQ(g.row_data_bytes, 56448u);
  EXPECT_EQ(g.row_raw_bytes, 60480u);
  EXPECT_EQ(g.row_min_data_bytes, 32256u);
  EXPECT_EQ(g.eb_data_bytes, 28901376u);
  EXPECT_EQ(g.ecc_correctable, 39u);
  EXPECT_EQ(g.rber_scan_lower, 125u);
  EXPECT_EQ(g.rber_scan_upper, 750u);
  EXPECT_EQ(g.num_erase_blocks, 64u);
}

}  // namespace mediatest
