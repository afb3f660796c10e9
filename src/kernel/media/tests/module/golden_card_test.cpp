// A golden card with its NAND in a media file, from module load to unload:
// the load brings the channel to RUNNING over the card model, a small
// client of the channel writes and reads through the engine's requests, and
// a second load over the same media file finds the data again.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "card/hardware_description.h"
#include "card/nand_model.h"
#include "card/pci_card.h"
#include "engine/kelvane_addr.h"
#include "engine/kelvane_chip_error_counts.h"
#include "engine/vlx_channel_client_ops.h"
#include "engine/vlx_inline.h"
#include "engine/vlx_request_build.h"
#include "engine/vortel_channel.h"
#include "engine/vlx_channel_state.h"
#include "media/kelvane_device.h"
#include "media/kelvane_nv.h"
#include "media/tests/card_eeprom.h"
#include "platform/kvlx_vmalloc.h"
#include "standins/tests/driver_fixture.h"
#include "vlx_testing/temp_dir.h"
#include "vmk/testing/host_test.h"

namespace {

constexpr uint32_t kHeader = 1024, kPayload = 512, kStride = 520;

uint16_t g_next_eb = 1;
uint8_t header_byte(uint16_t eb, uint32_t i) { return uint8_t(eb * 7 + i * 13 + 1); }

// The client's erase-block header: the next block in turn, a pattern of its
// number.
int next_eb_header(vortel_channel *, uint16_t *eb, void *header, uint32_t *len) {
  *eb = g_next_eb++;
  auto *h = static_cast<uint8_t *>(header);
  for (uint32_t i = 0; i < kHeader; i++) h[i] = header_byte(*eb, i);
  *len = kHeader;
  return 0;
}

class GoldenCard : public DriverTest {
 protected:
  void TearDown() override {
    release_buffers();
    if (loaded_) unload();
    pci_.reset();
    nand_.reset();
    DriverTest::TearDown();
  }

  // Plugs a golden card over the media file (kept between runs) and loads
  // the module; the channel of the probed device.
  void boot(std::vector<const char *> params = {"max_requests=64"}, bool normal = true) {
    nand_ = std::make_unique<card::NandModel>(card::HardwareDescription::golden(), dir_.str() + "/card0.nand");
    pci_ = std::make_unique<card::PciCard>(card::CardConfig{}, nand_.get());
    card::mid::CardDescription desc;
    desc.board_serial = "100001";
    mediatest::add_mid_eeprom(*pci_, desc);
    card::PciSlot slot;
    slot.bus = 5;
    ASSERT_GE(pci_->plug(slot), 0);
    vmk_sim_log_clear();
    // max_requests=64: a request pool the simulated host's module heap holds.
    ASSERT_EQ(load(params), 0);
    dev_ = vortel_nand_get_first();
    ASSERT_NE(dev_, nullptr);
    ch = &dev_->channel;
    if (!normal) return;
    if (dev_->minimal_mode != 0)
      for (auto &l : log_lines())
        if (l.rfind("<3>", 0) == 0) ADD_FAILURE() << l;
    ASSERT_EQ(dev_->minimal_mode, 0u);
  }

  // What the flash translation layer sets when it takes the channel: its
  // header source and the format geometry; then the append point.
  void attach_client() {
    g_next_eb = 1;
    client_.next_eb_header = next_eb_header;
    ch->client_ops = &client_;
    ch->format_geometry = kelvane_format_geometry{kHeader, 0, kPayload, kStride};
    fmt_[8] = kPayload & 0xFF;
    fmt_[9] = kPayload >> 8;
    fmt_[12] = kStride & 0xFF;
    fmt_[13] = kStride >> 8;
    uint64_t out = 0;
    ASSERT_EQ(0, kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, KELVANE_NO_EB, 0), &out));
  }

  // Unloads and unplugs, keeping the media file.
  void shut_down() {
    release_buffers();
    unload();
    pci_->unplug();
    pci_.reset();
    nand_.reset();
    ch = nullptr;
    dev_ = nullptr;
  }

  uint8_t *buffer(size_t bytes) {
    auto *p = static_cast<uint8_t *>(kvlx_vmalloc(bytes));
    EXPECT_NE(p, nullptr);
    buffers_.emplace_back(p, bytes);
    return p;
  }
  void release_buffers() {
    for (auto &b : buffers_) kvlx_vfree(b.first, b.second);
    buffers_.clear();
  }
  static std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
  }

  uint64_t write_raw(const std::vector<uint8_t> &data) {
    uint8_t *b = buffer(data.size());
    std::memcpy(b, data.data(), data.size());
    uint64_t addr = 0;
    EXPECT_EQ(kelvane_write_raw_sync(ch, fmt_, &addr, b, uint32_t(data.size()), 2), 0);
    return addr;
  }
  std::vector<uint8_t> read_raw(uint64_t addr, uint32_t bytes, int expect = 0) {
    uint8_t *b = buffer(bytes);
    std::memset(b, 0x5A, bytes);
    EXPECT_EQ(kelvane_raw_read_sync(ch, addr, b, bytes, 0), expect);
    return std::vector<uint8_t>(b, b + bytes);
  }

  vlx_testing::temp_dir dir_{"vlx_golden_"};
  std::unique_ptr<card::NandModel> nand_;
  std::unique_ptr<card::PciCard> pci_;
  vortel_nand_device *dev_ = nullptr;
  vortel_channel *ch = nullptr;
  vlx_channel_client_ops client_{};
  uint8_t fmt_[16] = {};
  std::vector<std::pair<uint8_t *, size_t>> buffers_;
};

TEST_F(GoldenCard, LoadRunsTheChannelOverItsMediaFileAndAgainAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(boot());
  // Configured over the card, RUNNING, the worker started.
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  EXPECT_EQ(ch->geometry.num_erase_blocks, 64u);
  EXPECT_EQ(ch->geometry.banks, 4u);
  EXPECT_EQ(ch->geometry.data_pads, 7u);
  EXPECT_EQ(ch->geometry.ecc_chunk_size, 896u);
  EXPECT_EQ(kelvane_eb_capacity(ch, 1), 512u * 56448u);
  EXPECT_EQ(count("Powercut flush:"), 1);
  EXPECT_EQ(count("MINIMAL MODE"), 0);
  EXPECT_EQ(count("probed vxc0\n"), 1);
  // A fresh card starts a fresh usage history at registration.
  EXPECT_EQ(count("No NV data available"), 1);
  EXPECT_EQ(count("Init NV data"), 1);
  EXPECT_EQ(kelvane_nv_is_valid(ch), 1);
  ASSERT_NE(ch->backhalf, nullptr);
  EXPECT_NE(ch->backhalf->worker, nullptr);
  EXPECT_EQ(ch->backhalf->enum_check, 1);
  // The back half was bound before configuration read the card through it:
  // it follows what configuration found, not the unconfigured channel.
  EXPECT_EQ(ch->backhalf->banks, 4u);
  EXPECT_EQ(ch->backhalf->transfer_unit, ch->geometry.ecc_align_unit);
  EXPECT_NE(dev_->intr_dispatch, 0u);
  // Requests round-trip through the worker, the rings and the card.
  ASSERT_NO_FATAL_FAILURE(attach_client());
  uint8_t completion[KELVANE_COMPLETION_BYTES] = {};
  EXPECT_EQ(kelvane_erase_sync(ch, 40, completion, 0), 0);
  // Unload undoes it all; the same media file comes up again.
  ASSERT_NO_FATAL_FAILURE(shut_down());
  ASSERT_NO_FATAL_FAILURE(boot());
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  ASSERT_NO_FATAL_FAILURE(attach_client());
}

// A failing step (the default pool of 5000 requests does not fit the host's
// module heap) is undone, logged with its result, and the device stays
// registered in minimal mode; unload then removes it.
TEST_F(GoldenCard, FailedInitialisationLeavesTheDeviceInMinimalMode) {
  ASSERT_NO_FATAL_FAILURE(boot({}, false));
  EXPECT_EQ(count("<3>vlxerr Kelvane 0000:05:00.0.0: kelvane_initialize_request_allocator failed\n"), 1);
  EXPECT_EQ(count("MINIMAL MODE DRIVER: General channel initialization failure. error code:-12\n"), 1);
  EXPECT_EQ(dev_->minimal_mode, 0x2001u);
  EXPECT_EQ(dev_->attach_disabled, 1u);
  EXPECT_EQ(dev_->intr_dispatch, 0u);
  ASSERT_NE(ch->backhalf, nullptr) << "bound for the minimal-mode registration";
  EXPECT_EQ(ch->backhalf->worker, nullptr);
  EXPECT_EQ(ch->backhalf->cmd_ring, nullptr);
  EXPECT_EQ(ch->backhalf->evt_ring, nullptr);
  EXPECT_EQ(count("probed vxc0"), 1);
}

// Appends, reads and erases over the channel the module load configured; the
// data outlives the host.
TEST_F(GoldenCard, DataRoundTripsAndOutlivesTheHost) {
  ASSERT_NO_FATAL_FAILURE(boot());
  // Configured over the card and running, with the worker.
  EXPECT_EQ(dev_->minimal_mode, 0u);
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  EXPECT_EQ(ch->geometry.num_erase_blocks, 64u);
  EXPECT_EQ(ch->geometry.banks, 4u);
  EXPECT_GE(count("Powercut flush:"), 1);
  EXPECT_EQ(count("MINIMAL MODE"), 0);
  ASSERT_NO_FATAL_FAILURE(attach_client());

  // Raw appends and their reads.
  const std::vector<uint8_t> a = random_bytes(8192, 1), b = random_bytes(4096, 2);
  const uint64_t at_a = write_raw(a), at_b = write_raw(b);
  EXPECT_NE(at_a, at_b);
  EXPECT_EQ(read_raw(at_a, uint32_t(a.size())), a);
  EXPECT_EQ(read_raw(at_b, uint32_t(b.size())), b);

  // An erased block reads 0xFF.
  const uint16_t erased = 40;
  uint8_t completion[KELVANE_COMPLETION_BYTES] = {};
  ASSERT_EQ(kelvane_erase_sync(ch, erased, completion, 0), 0);
  EXPECT_EQ(read_raw(kelvane_chan_addr(0, erased, 0), 4096), std::vector<uint8_t>(4096, 0xFF));

  // The first pages of the block the data went to carry the client's header.
  const uint16_t eb = uint16_t(at_a >> 32);
  uint32_t chips[KELVANE_MAX_CHIPS / 32] = {};
  uint8_t *first = buffer(1u << 20);
  EXPECT_EQ(kelvane_read_eb_first_pages(ch, eb, first, chips), 0);
  for (uint32_t i = 0; i < kHeader; i++) ASSERT_EQ(first[i], header_byte(eb, i)) << "header byte " << i;
  for (uint32_t w : chips) EXPECT_EQ(w, 0u);

  // A second host over the same media file reads the data before writing.
  ASSERT_NO_FATAL_FAILURE(shut_down());
  ASSERT_NO_FATAL_FAILURE(boot());
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  EXPECT_EQ(read_raw(at_a, uint32_t(a.size())), a);
  EXPECT_EQ(read_raw(at_b, uint32_t(b.size())), b);
}

}  // namespace
