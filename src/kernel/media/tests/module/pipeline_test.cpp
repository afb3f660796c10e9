// The pipeline bring-up over golden cards loaded as a module: the LEB map
// loaded from the media (or refused), the priming write, the info nodes,
// the failures of initialisation and registration with their unwinding,
// and the stop's waits for a card that holds a request and for a worker
// that does not exit (the host clock moved by hand).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "card/hardware_description.h"
#include "card/hw_contract.h"
#include "card/media_fixtures.h"
#include "card/nand_model.h"
#include "card/pci_card.h"
#include "engine/kelvane_addr.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_controller_start.h"
#include "media/kelvane_device.h"
#include "media/kelvane_hw.h"
#include "media/kelvane_pipeline.h"
#include "media/tests/card_eeprom.h"
#include "media/tests/info_text.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "module/tests/driver_fixture.h"
#include "vmk/mem.h"
#include "vlx_testing/temp_dir.h"
#include "vmk/dma.h"
#include "vmk/miscdev.h"
#include "vmk/testing/host_test.h"

namespace {

using Block = card::CardModel::Block;

// A digest of a media file, read in pieces (the files are gigabytes).
std::vector<size_t> file_digest(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<size_t> out;
  std::string piece(size_t(4) << 20, '\0');
  while (f.read(piece.data(), std::streamsize(piece.size())) || f.gcount() > 0) {
    out.push_back(std::hash<std::string_view>{}(std::string_view(piece.data(), size_t(f.gcount()))));
    if (!f) break;
  }
  return out;
}

std::string read_node(const std::string &path) { return mediatest::read_info_text(path); }

std::string node(const char *name) { return read_node(std::string("vortel.kelvane.vxc0.") + name); }

constexpr uint64_t kMs = 1000000;

// Completions of the requests a test submits on its own.
std::atomic<int> g_completed{0};
std::atomic<int> g_status{1};
std::atomic<bool> g_in_callback{false};
std::atomic<bool> g_release_callback{false};

int note_completion(kelvane_request *r, vlx_list_node *) {
  g_status = r->status;
  g_completed++;
  return 0;
}

// Completes like note_completion, once the test lets it: the worker that
// runs it does nothing else meanwhile.
int completion_that_waits(kelvane_request *r, vlx_list_node *free_list) {
  g_in_callback = true;
  while (!g_release_callback.load()) kvlx_msleep(1);
  return note_completion(r, free_list);
}

// An erase of block eb, its completion reported to cb; the engine frees it.
void submit_erase(vortel_channel *ch, uint16_t eb, kelvane_request_cb cb) {
  vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
  ASSERT_NE(io, nullptr);
  kelvane_request *r = io->request;
  r->flags |= KELVANE_RF_QUEUE_HEAD | KELVANE_RF_BACKGROUND;
  r->type = KELVANE_REQ_ERASE;
  vortel_request_set_address(r, kelvane_chan_addr(0, eb, 0));
  r->size = 0;
  r->callback = cb;
  vortel_request_submit(r);
}

// Runs fn on a thread of its own while the test moves the host clock by
// hand (see drive()); done() holds once fn has returned.
class Background {
 public:
  explicit Background(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          fn();
          done_ = true;
        }) {}
  // A test that failed half-way still ends the thread: the clock moves
  // until it has.
  ~Background() {
    while (!done()) {
      vmk_sim_clock_advance_ns(1000000);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    thread_.join();
  }
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Moves the host clock by `step_ns` at a time, each time only once every
// kernel thread and the `background` threads sleep until a time (a task
// waiting for a lock is not at rest), so that a task waiting on the clock
// wakes once per step; until `until` holds. False when it still does not
// after `max_steps` steps or the host does not come to rest.
bool drive(uint64_t step_ns, uint64_t max_steps, const std::function<bool()> &until, unsigned background = 1) {
  for (uint64_t i = 0; i < max_steps; i++) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // At rest: everyone asleep, and no one whose time has come is still
    // to wake up from the last step.
    auto at_rest = [background] {
      return vmk_sim_timed_sleepers() >= vmk_sim_threads_live() + background &&
             vmk_sim_clock_next_deadline_ns() > vmk_sim_clock_now_ns();
    };
    while (!until() && !at_rest()) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the host did not come to rest: " << vmk_sim_timed_sleepers() << " tasks asleep, "
                      << vmk_sim_threads_live() << " kernel threads live";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (until()) return true;
    vmk_sim_clock_advance_ns(step_ns);
  }
  return until();
}

class Pipeline : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    g_completed = 0;
    g_status = 1;
    g_in_callback = false;
    g_release_callback = false;
  }
  void TearDown() override {
    g_release_callback = true;
    vmk_sim_dma_inject(VMK_SIM_DMA_FAULT_COHERENT, 0, 0);
    if (loaded_) unload();
    pcis_.clear();
    nands_.clear();
    DriverTest::TearDown();
  }

  std::string media(unsigned i = 0) const { return dir_.str() + "/card" + std::to_string(i) + ".nand"; }

  // Plugs golden cards over their media files (kept between runs); before
  // runs once each card is plugged, before the load.
  void plug(unsigned cards = 1, std::function<void(card::PciCard &, card::NandModel &)> before = {}) {
    for (unsigned i = 0; i < cards; i++) {
      nands_.push_back(std::make_unique<card::NandModel>(hardware_, media(i)));
      pcis_.push_back(std::make_unique<card::PciCard>(card_config_, nands_.back().get()));
      card::mid::CardDescription desc;
      desc.board_serial = std::to_string(100001 + i);
      desc.temp_range = temp_range_;
      mediatest::add_mid_eeprom(*pcis_.back(), desc);
      card::PciSlot slot;
      slot.bus = uint8_t(5 + i);
      ASSERT_GE(pcis_.back()->plug(slot), 0);
      if (before) before(*pcis_.back(), *nands_.back());
    }
  }
  void boot(std::vector<const char *> params = {"max_requests=64"},
            std::function<void(card::PciCard &, card::NandModel &)> before = {}) {
    plug(1, before);
    vmk_sim_log_clear();
    ASSERT_EQ(load(params), 0);
    dev_ = vortel_nand_get_first();
    ch = dev_ ? &dev_->channel : nullptr;
  }
  // Unloads and unplugs, keeping the media files.
  void shut_down() {
    unload();
    for (auto &p : pcis_) p->unplug();
    pcis_.clear();
    nands_.clear();
    dev_ = nullptr;
    ch = nullptr;
  }
  // Nothing of a pipeline runs or is published once its module is gone.
  void expect_nothing_left() {
    EXPECT_TRUE(vmk_testing::thread_ends("vxc0-worker"));
    EXPECT_TRUE(vmk_testing::thread_ends("vxc0-smp"));
    EXPECT_EQ(kelvane_device_list_first(), nullptr);
  }

  uint16_t temp_range_ = 100;  // the core limit the manufacturing information gives
  card::HardwareDescription hardware_ = card::HardwareDescription::golden();
  card::CardConfig card_config_{};
  vlx_testing::temp_dir dir_{"vlx_pipeline_"};
  std::vector<std::unique_ptr<card::NandModel>> nands_;
  std::vector<std::unique_ptr<card::PciCard>> pcis_;
  vortel_nand_device *dev_ = nullptr;
  vortel_channel *ch = nullptr;
};

// A fresh card has no map: it runs with attach refused. Once a map is
// written, as a format would, the next load over the same media takes it,
// with attach allowed and the block retired before still retired.
TEST_F(Pipeline, FreshCardRefusesAttachUntilItsMapIsWritten) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NE(dev_, nullptr);
  EXPECT_EQ(dev_->minimal_mode, 0u);
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  EXPECT_TRUE(vmk_sim_thread_running("vxc0-worker"));
  EXPECT_TRUE(vmk_sim_thread_running("vxc0-smp"));
  EXPECT_EQ(count(": Unable to read LEB map.  Disabling attach.\n"), 1);
  EXPECT_EQ(dev_->attach_disabled, 1u);
  EXPECT_EQ(node("bus_enumerated"), "yes\n");
  EXPECT_EQ(node("completions_queued_for_offline_cpu"), "0\n");
  // The golden card carries a power monitor: its directory is there.
  ASSERT_EQ(dev_->adapter_info.pmon_present, 1u);
  EXPECT_EQ(node("power_monitor.event_counter"), "0\n0\n");

  // A pad of block 50 retired by a user event, kept in memory only until
  // the map is written.
  const uint32_t retired = 50;
  const uint32_t good_mask = vlx_ebmap_bank_pad_mask(ch, retired, 0);
  ASSERT_NE(good_mask & 1u, 0u);
  vlx_mel_event ev;
  std::memset(&ev, 0, sizeof ev);
  std::memset(ev.payload, 0xFF, sizeof ev.payload);
  ev.eb = retired;
  ev.kind = 5;
  ev.payload[0] = 1;
  ev.payload[1] = 0;
  ASSERT_EQ(vlx_mel_apply_event(ch, &ev), 0);
  ASSERT_EQ(vlx_ebmap_bank_pad_mask(ch, retired, 0), good_mask & ~1u);
  ASSERT_EQ(vlx_ebmap_write_locked(ch, 1), 0);
  ASSERT_NO_FATAL_FAILURE(shut_down());
  expect_nothing_left();
  EXPECT_EQ(read_node("vortel.kelvane.vxc0.bus_enumerated"), "<missing>");

  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NE(dev_, nullptr);
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  EXPECT_EQ(count("Unable to read LEB map"), 0);
  EXPECT_EQ(dev_->attach_disabled, 0u);
  EXPECT_EQ(dev_->leb_map_present, 1u);
  EXPECT_EQ(vlx_ebmap_bank_pad_mask(ch, retired, 0), good_mask & ~1u) << "the retired pad came back";
  EXPECT_EQ(vlx_ebmap_bank_pad_mask(ch, retired + 1, 0), good_mask);
}

// The priming write programs the last good erase block with every pad group
// off: a block that holds data keeps its bytes, and the media file is the
// same after a load and unload.
TEST_F(Pipeline, PrimingWriteLeavesTheLastBlockAsItWas) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NE(dev_, nullptr);
  const uint16_t last = uint16_t(ch->geometry.num_erase_blocks - 1);
  const uint32_t len = vlx_ebmap_page_len(ch, last, 0);
  ASSERT_GT(len, 0u);
  auto *buf = static_cast<uint8_t *>(kvlx_vmalloc(len));
  ASSERT_NE(buf, nullptr);
  for (uint32_t i = 0; i < len; i++) buf[i] = uint8_t(i * 7 + 3);
  EXPECT_EQ(kelvane_page_program_sync(ch, kelvane_chan_addr(0, last, 0), buf, len, nullptr), 0);
  kvlx_vfree(buf, len);
  ASSERT_NO_FATAL_FAILURE(shut_down());
  const std::vector<size_t> before = file_digest(media());
  ASSERT_FALSE(before.empty());

  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NE(dev_, nullptr);
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  size_t primed = 0;
  for (const auto &c : nands_[0]->command_log())
    if (c.op == card::NandOp::Program && c.block == last) primed++;
  EXPECT_GT(primed, 0u) << "the priming write programs the last block";
  EXPECT_EQ(pcis_[0]->model().peek_register(0, Block::Control, 0x1038), 0xFFFFFFFFu);
  ASSERT_NO_FATAL_FAILURE(shut_down());
  EXPECT_TRUE(file_digest(media()) == before) << "the media changed under the priming write";
}

// A map whose two headers cannot be read: the card runs with attach refused
// and nothing writes over what is on the media, neither the load, nor a
// media event or an FPGA upset handed to the map, nor the unload. With one
// header left the map loads from the other copy.
TEST_F(Pipeline, UnreadableMapIsNeverWrittenOver) {
  for (int damaged : {2, 1}) {
    SCOPED_TRACE(damaged);
    std::filesystem::remove(media());
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_NE(dev_, nullptr);
    ASSERT_EQ(vlx_ebmap_write_locked(ch, 1), 0);
    uint16_t copy[2] = {KELVANE_NO_EB, KELVANE_NO_EB}, next = 0;
    ASSERT_EQ(vlx_ebmap_location(ch, 0, &copy[0], &next), 0);
    ASSERT_EQ(vlx_ebmap_location(ch, 1, &copy[1], &next), 0);
    ASSERT_NE(copy[0], copy[1]);
    const uint32_t first = ch->geometry.first_eb, banks = ch->geometry.banks, pads = ch->geometry.total_pads;
    ASSERT_NO_FATAL_FAILURE(shut_down());
    // Every pad of the first page of each damaged copy.
    nands_.push_back(std::make_unique<card::NandModel>(card::HardwareDescription::golden(), media()));
    for (int k = 0; k < damaged; k++)
      for (uint32_t b = 0; b < banks; b++)
        for (uint32_t p = 0; p < pads; p++) nands_.back()->damage_pad(0, b, 0, p, first + copy[k], 0, 0x5A);
    nands_.clear();
    const std::vector<size_t> before = file_digest(media());

    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_NE(dev_, nullptr);
    EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
    if (damaged == 1) {
      EXPECT_EQ(dev_->attach_disabled, 0u);
      EXPECT_EQ(count("Unable to read LEB map"), 0);
      ASSERT_NO_FATAL_FAILURE(shut_down());
      continue;
    }
    EXPECT_EQ(dev_->attach_disabled, 1u);
    EXPECT_EQ(count(": Unable to read LEB map.  Disabling attach.\n"), 1);
    vlx_mel_event ev;
    std::memset(&ev, 0, sizeof ev);
    std::memset(ev.payload, 0xFF, sizeof ev.payload);
    ev.eb = 20;
    ev.kind = 5;
    ev.payload[0] = 1;
    ev.payload[1] = 0;
    EXPECT_EQ(vlx_mel_apply_event(ch, &ev), 0);
    EXPECT_EQ(vlx_mel_add_fpga_upset(ch, 0x1234, 1, 0, 0), 0);
    ASSERT_NO_FATAL_FAILURE(shut_down());
    EXPECT_TRUE(file_digest(media()) == before) << "the unreadable map was written over";
  }
}

// The system-monitor set-points at initialisation: a core limit of 100 sets
// the temperature alarm, 85 leaves it; the capacitor window follows the
// supply reading on a card whose configuration found the power-cut flush.
TEST_F(Pipeline, SetPointsFollowTheCoreLimitAndTheSupply) {
  for (uint16_t limit : {uint16_t(100), uint16_t(85)}) {
    SCOPED_TRACE(limit);
    temp_range_ = limit;
    uint32_t power_up = 0;
    ASSERT_NO_FATAL_FAILURE(boot({"max_requests=64"}, [&power_up](card::PciCard &p, card::NandModel &) {
      power_up = p.model().peek_register(0, Block::Control, 0x51C);
    }));
    ASSERT_NE(dev_, nullptr);
    ASSERT_EQ(dev_->minimal_mode, 0u);
    card::CardModel &m = pcis_[0]->model();
    const uint32_t alarm = m.peek_register(0, Block::Control, 0x51C);
    if (limit == 85) {
      EXPECT_EQ(alarm, power_up);
    } else {
      EXPECT_EQ(alarm, 0xC7B40000u | kelvane_sysmon_setpoint_code(100));
      EXPECT_NE(alarm, power_up);
    }
    if (ch->powercut_flush) {
      const uint32_t supply = m.peek_register(0, Block::Control, 0x550) & 0xFFFF;
      const bool wide = supply >= 0x51C0 && supply <= 0x6A00;
      EXPECT_EQ(m.peek_register(0, Block::Control, 0x54C), wide ? 0x4A00u : 0x51C0u);
      EXPECT_EQ(m.peek_register(0, Block::Control, 0x548), wide ? 0x71C0u : 0x6A00u);
    }
    ASSERT_NO_FATAL_FAILURE(shut_down());
  }
}

// Card faults and injected failures, each at one step of the initialisation
// or the registration: the card ends in minimal mode (initialisation), is
// not probed (registration), or runs with attach refused (its map's load),
// with the line that says why, and after the unload nothing of the pipeline
// is left (ASan reports what leaked). Faults of the host that a load would
// take first (its own threads, its info tree) are set once the module is
// loaded, and the card is plugged after them.
TEST_F(Pipeline, FailuresUnwindCompletely) {
  constexpr uint32_t kNotProbed = ~0u, kAttachRefused = ~1u;
  struct Case {
    const char *what;
    std::function<void(card::PciCard &, card::NandModel &)> before;
    const char *line;
    uint32_t minimal;  // expected minimal-mode word, or kNotProbed, or kAttachRefused
    std::function<void()> loaded = {};  // set: the card is plugged after the load, this first
    // A type-3 card whose blocks a card of two virtual controllers wrote:
    // each block's MAC area names only its controller's half of the pads.
    bool split_card = false;
  };
  const Case cases[] = {
      {"core supply",
       [](card::PciCard &p, card::NandModel &) { p.model().set_register(0, Block::Control, 0x514, 0x5111); },
       "Invalid FPGA core voltage", 0x1001},
      {"command queue", [](card::PciCard &, card::NandModel &) { vmk_sim_dma_inject(VMK_SIM_DMA_FAULT_COHERENT, 0, 1); },
       "failed to allocate hardware command queue", 0x2001},
      {"completion queue",
       [](card::PciCard &, card::NandModel &) { vmk_sim_dma_inject(VMK_SIM_DMA_FAULT_COHERENT, 1, 1); },
       "failed to allocate hardware completions queue", 0x2001},
      // The pipeline's first threads are the board monitor's and the
      // worker's, at registration.
      {"worker thread", {}, "Failed to complete post data channel registration", kNotProbed,
       [] { vmk_sim_kthread_fail_next(2); }},
      {"failed program while priming",
       [](card::PciCard &, card::NandModel &n) {
         for (unsigned b = 0; b < 4; b++) n.set_chip_failure(card::NandOp::Program, 0, b, 0, 0xFFFFFFFFu);
       },
       "Failed to complete post data channel registration", kNotProbed},
      // The card raises a read-path parity error as soon as the driver
      // enables its events; configuration holds the failure until the
      // pipeline starts.
      {"error interrupt during initialisation",
       [](card::PciCard &p, card::NandModel &) { p.model().inject_event_at_enable(0, card::hw::ev::kReadParity); },
       "Channel failure detected during data channel post register", kNotProbed},
      // The host refusing an allocation by its call site.
      {"LEB map creation refused",
       [](card::PciCard &, card::NandModel &) {
         vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_VMALLOC, "vlx_ebmap_create", 0, SIZE_MAX, 0, 1);
       },
       // The map step sets 0x21; the controller start then takes its -12
       // as a general channel failure (0x2001) as well.
       "MINIMAL MODE DRIVER: Failed to create LEB map", KELVANE_MM_ON | KELVANE_MM_LEB_MAP | KELVANE_MM_CHANNEL},
      {"history load",
       [](card::PciCard &, card::NandModel &) {
         vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_VMALLOC, "kelvane_nv_create", 0, SIZE_MAX, 0, 1);
       },
       "Failed to allocate memory for NV data", kNotProbed},
      // The info tree already holds a directory of the card's control name.
      {"info nodes", {}, "Failed to setup proc", kNotProbed,
       [] {
         kvlx_info_node *taken = nullptr;
         ASSERT_EQ(kvlx_info_create_dir(kelvane_info_dir, "vxc0", &taken), 0);
       }},
      // The driver runs a type-3 card as one controller: media of a split
      // card waits for the merge a format makes.
      {"type-3 card with a controller change pending", {},
       "Detected virtual controller merge in progress, please format channel.", kAttachRefused, {}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const vmk_uint64 pages = vmk_sim_mem_pages_in_use();
    const size_t maps = vmk_sim_mem_map_count();
    if (c.split_card) {
      hardware_ = card::HardwareDescription::type3();
      std::filesystem::remove(media());
      card::fixtures::MediaWriter w(hardware_, media());
      for (uint32_t eb = 0; eb < 3; eb++) w.mac_area(0, eb, uint16_t(0x1234 + eb), 1, 0x0f);
    }
    if (c.loaded) {
      vmk_sim_log_clear();
      ASSERT_EQ(load({"max_requests=64"}), 0);
      ASSERT_NO_FATAL_FAILURE(c.loaded());
      ASSERT_NO_FATAL_FAILURE(plug(1, c.before));
      dev_ = vortel_nand_get_first();
      ch = dev_ ? &dev_->channel : nullptr;
    } else {
      ASSERT_NO_FATAL_FAILURE(boot({"max_requests=64"}, c.before));
    }
    vmk_sim_dma_inject(VMK_SIM_DMA_FAULT_COHERENT, 0, 0);
    vmk_sim_mem_reset(0);
    EXPECT_EQ(count(c.line), 1);
    if (c.minimal == kNotProbed) {
      EXPECT_EQ(dev_, nullptr) << "the failed registration left its device registered";
      EXPECT_EQ(kelvane_device_list_first(), nullptr);
      EXPECT_TRUE(vmk_testing::thread_ends("vxc0-worker"));
      EXPECT_TRUE(vmk_testing::thread_ends("vxc0-smp"));
      EXPECT_EQ(node("board_info"), "<missing>");
      EXPECT_NE(find("Driver probe on pipeline 0 failed"), npos);
    } else if (c.minimal == kAttachRefused) {
      ASSERT_NE(dev_, nullptr);
      EXPECT_EQ(std::string(dev_->control_name), "vxc0");
      EXPECT_EQ(dev_->minimal_mode, 0u);
      EXPECT_EQ(dev_->channel.chan_state.state, VORTEL_CHANNEL_RUNNING);
      EXPECT_EQ(dev_->split_pending, 1u);
      EXPECT_EQ(dev_->attach_disabled, 1u);
      EXPECT_EQ(dev_->leb_map_present, 0u);
    } else {
      ASSERT_NE(dev_, nullptr);
      EXPECT_EQ(dev_->minimal_mode, c.minimal);
      EXPECT_EQ(dev_->attach_disabled, 1u);
      EXPECT_EQ(dev_->intr_dispatch, 0u);
      EXPECT_TRUE(vmk_testing::thread_ends("vxc0-worker"));
      EXPECT_EQ(node("board_info"), "<missing>") << "a minimal-mode device has no info nodes";
    }
    if (std::string(c.what) == "error interrupt during initialisation") {
      EXPECT_EQ(count("Read Path Parity Error Detected"), 1);
      EXPECT_EQ(count("Failing Channel due to error interrupt during initialization."), 1);
    }
    ASSERT_NO_FATAL_FAILURE(shut_down());
    expect_nothing_left();
    EXPECT_EQ(vmk_sim_mem_pages_in_use(), pages) << "machine pages left behind";
    EXPECT_EQ(vmk_sim_mem_map_count(), maps) << "mappings left behind";
    if (c.split_card) {
      hardware_ = card::HardwareDescription::golden();
      std::filesystem::remove(media());
    }
  }
}

// The wear load from the erase-block headers runs once the map is read: a
// refused allocation there leaves the channel running with attach refused.
TEST_F(Pipeline, RefusedWearLoadDisablesAttach) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_EQ(vlx_ebmap_write_locked(ch, 1), 0);
  ASSERT_NO_FATAL_FAILURE(shut_down());
  struct {
    const char *what;
    int count;  // refused allocations of the wear load
    unsigned attach_disabled;
  } cases[] = {{"refused", 1, 1}, {"granted", 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    pcis_.clear();
    nands_.clear();
    vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_VMALLOC, "vlx_load_wear_from_eb_headers", 0, SIZE_MAX, 0, c.count);
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_NE(dev_, nullptr);
    EXPECT_EQ(vmk_sim_mem_injected(VMK_SIM_MEM_FAULT_VMALLOC), uint64_t(c.count));
    EXPECT_EQ(count(": Adaptive initialization problem.\n"), c.count);
    EXPECT_EQ(dev_->leb_map_present, 1u);
    EXPECT_EQ(dev_->minimal_mode, 0u);
    EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
    EXPECT_EQ(dev_->attach_disabled, c.attach_disabled);
    vmk_sim_mem_reset(0);
    ASSERT_NO_FATAL_FAILURE(shut_down());
  }
}

// A two-pipeline card through the same bring-up: both pipelines come up
// running, pipeline 0 first, each with its worker; the unload tears them
// down in the same order and leaves nothing of either. Once both maps are
// written the next load takes them: the virtual-controller check finds the
// layout the pipelines have (no split or merge pending) and attach is
// allowed.
TEST_F(Pipeline, TwoPipelinesComeUpAndGoInOrder) {
  hardware_ = card::HardwareDescription::dual(8);
  card_config_.pipelines = 2;
  ASSERT_NO_FATAL_FAILURE(boot());
  for (vortel_nand_device *d = kelvane_device_list_first(); d; d = d->list_next)
    ASSERT_EQ(vlx_ebmap_write_locked(&d->channel, 1), 0) << d->control_name;
  ASSERT_NO_FATAL_FAILURE(shut_down());
  ASSERT_NO_FATAL_FAILURE(boot());
  std::vector<std::string> names;
  for (vortel_nand_device *d = kelvane_device_list_first(); d; d = d->list_next) {
    SCOPED_TRACE(d->control_name);
    names.push_back(d->control_name);
    EXPECT_EQ(d->minimal_mode, 0u);
    EXPECT_EQ(d->channel.chan_state.state, VORTEL_CHANNEL_RUNNING);
    EXPECT_EQ(d->leb_map_present, 1u);
    EXPECT_EQ(d->split_pending, 0u);
    EXPECT_EQ(d->attach_disabled, 0u);
  }
  EXPECT_EQ(count("in progress, please format channel"), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"vxc0", "vxc1"}));
  EXPECT_TRUE(vmk_sim_thread_running("vxc0-worker"));
  EXPECT_TRUE(vmk_sim_thread_running("vxc1-worker"));
  const size_t up0 = find("probed vxc0"), up1 = find("probed vxc1");
  ASSERT_NE(up0, npos);
  ASSERT_NE(up1, npos);
  EXPECT_LT(up0, up1) << "pipeline 1 came up before pipeline 0";
  vmk_sim_log_clear();
  ASSERT_NO_FATAL_FAILURE(shut_down());
  const size_t down0 = find("destroying device 0"), down1 = find("destroying device 1");
  ASSERT_NE(down0, npos);
  ASSERT_NE(down1, npos);
  EXPECT_LT(down0, down1) << "pipeline 1 went before pipeline 0";
  expect_nothing_left();
  EXPECT_TRUE(vmk_testing::thread_ends("vxc1-worker"));
  EXPECT_TRUE(vmk_testing::thread_ends("vxc1-smp"));
}

// A block the tests' own erases may take: neither a copy of the map nor
// the last block the priming write uses.
constexpr uint16_t kScratchEb = 40;

// Quiescing a channel whose request the card holds gives up after 800
// rounds of 1 ms with the request still outstanding, and without the steps
// that follow (no discard of a pending carry); once the card has answered,
// a quiesce returns at once.
TEST_F(Pipeline, QuiescingGivesUpAfter800RoundsOnARequestTheCardHolds) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NE(dev_, nullptr);
  card::CardModel &m = pcis_[0]->model();
  m.set_hold_events(true);
  ASSERT_NO_FATAL_FAILURE(submit_erase(ch, kScratchEb, note_completion));
  ASSERT_TRUE(eventually([&] { return m.held_events(0) > 0; })) << "the erase never reached the card";
  kelvane_backhalf *bh = ch->backhalf;
  bh->pkt.discard_carry = 4096 + 512;
  const uint32_t discards = bh->hw_issued[KELVANE_STREAM_DEPKT_CMD];

  uint64_t t0 = vmk_sim_clock_now_ns();
  {
    Background quiesce([this] { kelvane_channel_quiesce(ch); });
    ASSERT_TRUE(drive(kMs, 2000, [&] { return quiesce.done(); })) << "the quiesce never gave up";
  }
  // At least 800 rounds of 1 ms; the board monitor's and the worker's
  // register delays move the clock too (by some tens of ms, more on a busy
  // machine), so the upper bound only shows the give-up is not far later.
  const uint64_t took = vmk_sim_clock_now_ns() - t0;
  EXPECT_GE(took, 800 * kMs);
  EXPECT_LT(took, 1200 * kMs);
  EXPECT_EQ(g_completed.load(), 0);
  EXPECT_EQ(bh->pkt.discard_carry, 4096u + 512u) << "the carry was discarded after giving up";
  EXPECT_EQ(bh->hw_issued[KELVANE_STREAM_DEPKT_CMD], discards);
  bh->pkt.discard_carry = 0;

  m.set_hold_events(false);
  ASSERT_TRUE(drive(kMs, 1000, [] { return g_completed.load() == 1; }, 0));
  EXPECT_EQ(g_status.load(), 0);
  t0 = vmk_sim_clock_now_ns();
  {
    Background quiesce([this] { kelvane_channel_quiesce(ch); });
    ASSERT_TRUE(drive(kMs, 1000, [&] { return quiesce.done(); }));
  }
  EXPECT_EQ(vmk_sim_clock_now_ns(), t0) << "nothing was outstanding";
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
}

// An unload while the card holds a request: the quiesce gives up, the DMA
// queues stop, and the request is failed with -5 before its pool goes.
TEST_F(Pipeline, UnloadFailsTheRequestTheCardHolds) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NE(dev_, nullptr);
  card::CardModel &m = pcis_[0]->model();
  m.set_hold_events(true);
  ASSERT_NO_FATAL_FAILURE(submit_erase(ch, kScratchEb, note_completion));
  ASSERT_TRUE(eventually([&] { return m.held_events(0) > 0; }));
  const uint64_t t0 = vmk_sim_clock_now_ns();
  {
    Background stop([this] { unload(); });
    ASSERT_TRUE(drive(kMs, 20000, [&] { return stop.done(); })) << "the unload never ended";
  }
  EXPECT_GE(vmk_sim_clock_now_ns() - t0, 800 * kMs) << "the unload did not wait for the request";
  EXPECT_EQ(g_completed.load(), 1);
  EXPECT_EQ(g_status.load(), -5);
  EXPECT_EQ(count("Timed out waiting for WORKER1 to exit"), 0);
  m.set_hold_events(false);
  for (auto &p : pcis_) p->unplug();
  expect_nothing_left();
}

// A card whose power went answers as a lost enumeration and completes
// nothing more: the watchdog's enumeration check fails the channel within
// its period, a synchronous erase then returns -5 and so does a raw read
// queued behind it; nothing waits without bound.
TEST_F(Pipeline, SynchronousEraseAfterAPowerLossEndsWithTheWatchdog) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NE(dev_, nullptr);
  nands_[0]->power_loss_at(1);  // the next program or erase is where the power goes
  const uint32_t bytes = 4096;
  auto *buf = static_cast<uint8_t *>(kvlx_vmalloc(bytes));
  ASSERT_NE(buf, nullptr);
  std::atomic<int> erase_rc{1};
  const uint64_t t0 = vmk_sim_clock_now_ns();
  {
    Background erase([&] { erase_rc = kelvane_erase_sync(ch, kScratchEb, nullptr, 0); });
    ASSERT_TRUE(drive(kMs, 1000, [&] { return nands_[0]->power_lost(); })) << "the erase never reached the card";
    vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
    ASSERT_NE(io, nullptr);
    kelvane_request *r = io->request;
    vortel_request_set_read(r);
    vortel_request_set_read_range(r, kelvane_chan_addr(0, kScratchEb + 1, 0), bytes);
    r->op = KELVANE_OP_RAW;
    r->callback = note_completion;
    ASSERT_EQ(kvlx_sgl_map_bytes(r->sgl, buf, bytes), 0);
    vortel_request_submit(r);
    // The waiter sleeps without a time: only the kernel threads set the pace.
    ASSERT_TRUE(drive(10 * kMs, 2000, [&] { return erase.done() && g_completed.load() == 1; }, 0))
        << "a request still waits on a card that answers all ones";
  }
  const uint64_t took = vmk_sim_clock_now_ns() - t0;
  EXPECT_LE(took, KELVANE_WATCHDOG_IDLE_US * 1000 + 2000 * kMs) << "the watchdog's period passed";
  EXPECT_EQ(erase_rc.load(), -5);
  EXPECT_EQ(g_status.load(), -5);
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_BAD);
  EXPECT_EQ(count("Detected lost bus enumeration."), 1);
  kvlx_vfree(buf, bytes);
  {
    Background stop([this] { unload(); });
    ASSERT_TRUE(drive(kMs, 20000, [&] { return stop.done(); })) << "the unload never ended";
  }
  for (auto &p : pcis_) p->unplug();
  expect_nothing_left();
}

// A worker that does not exit: the stop logs its line once, after 302
// waits of 100 ms, and goes on waiting; nothing the worker reaches is freed
// until it has exited.
TEST_F(Pipeline, StopWaitsForAWorkerThatDoesNotExit) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_NE(dev_, nullptr);
  // The worker runs the erase's completion and stays in it.
  ASSERT_NO_FATAL_FAILURE(submit_erase(ch, kScratchEb, completion_that_waits));
  ASSERT_TRUE(drive(kMs, 1000, [] { return g_in_callback.load(); }, 0)) << "the erase never completed";
  const std::string text = std::string("<3>vlxerr ") + dev_->bus_name + ": Timed out waiting for WORKER1 to exit\n";
  const char *line = text.c_str();
  const uint64_t t0 = vmk_sim_clock_now_ns();
  {
    Background stop([this] { unload(); });
    // A failed check below still lets the worker go before the unload is
    // waited for.
    struct Release {
      ~Release() { g_release_callback = true; }
    } release;
    ASSERT_TRUE(drive(100 * kMs, 400, [&] { return stop.done() || count(line) > 0; }))
        << vmk_sim_clock_now_ns() - t0 << " ns: " << log_lines().back();
    const uint64_t logged_after = vmk_sim_clock_now_ns() - t0;
    EXPECT_FALSE(stop.done()) << "the stop went on without the worker";
    EXPECT_EQ(count(line), 1) << log_lines().back();
    EXPECT_GE(logged_after, 302 * 100 * kMs);
    EXPECT_LT(logged_after, 330 * 100 * kMs);  // about 30 s: the register delays move the clock too
    // Another 10 seconds of waiting: still no second line, still waiting.
    EXPECT_FALSE(drive(100 * kMs, 100, [&] { return stop.done(); }));
    EXPECT_EQ(count(line), 1);
    EXPECT_TRUE(vmk_sim_thread_running("vxc0-worker"));
    g_release_callback = true;
    ASSERT_TRUE(drive(kMs, 20000, [&] { return stop.done(); })) << "the stop never ended";
  }
  EXPECT_EQ(g_completed.load(), 1);
  EXPECT_EQ(g_status.load(), 0);
  EXPECT_EQ(count(line), 1);
  for (auto &p : pcis_) p->unplug();
  expect_nothing_left();
}

// A registration that fails at the device registry (its control device name
// is taken) leaves none of the info nodes it published.
TEST_F(Pipeline, FailedDeviceRegistrationRemovesTheInfoNodes) {
  static const file_operations fops = {};
  miscdevice squatter = {};
  squatter.minor = 200;
  squatter.name = "vxc0";
  squatter.fops = &fops;
  ASSERT_EQ(misc_register(&squatter), 0);
  ASSERT_NO_FATAL_FAILURE(boot());
  EXPECT_EQ(count("Failed to register device"), 1);
  EXPECT_EQ(dev_, nullptr);
  EXPECT_EQ(node("board_info"), "<missing>");
  EXPECT_EQ(read_node("vortel.kelvane.vxc0.mem_stats.high_bytes"), "<missing>");
  EXPECT_TRUE(vmk_testing::thread_ends("vxc0-worker"));
  misc_deregister(&squatter);
  ASSERT_NO_FATAL_FAILURE(shut_down());
  expect_nothing_left();
}

// With ECC bypass the first pipeline clears the load of the LEB map for the
// whole load: neither card reads its map, and both refuse attach.
TEST_F(Pipeline, EccBypassTurnsTheMapLoadOffForEveryLaterPipeline) {
  plug(2);
  vmk_sim_log_clear();
  ASSERT_EQ(load({"max_requests=64", "bypass_ecc=1"}), 0);
  // Every pipeline logs the bypass; the first one's line comes first.
  const size_t bypass = find("ECC bypass mode, disabling LEB map and attach.\n");
  ASSERT_NE(bypass, npos);
  EXPECT_NE(log_lines()[bypass].find("0000:05:00.0"), std::string::npos) << log_lines()[bypass];
  EXPECT_EQ(kelvane_load_eb_map, 0);
  EXPECT_EQ(count("Unable to read LEB map"), 0);
  int devices = 0;
  for (vortel_nand_device *d = vortel_nand_get_first(); d; d = vortel_nand_get_next(d)) {
    devices++;
    EXPECT_EQ(d->minimal_mode, 0u);
    EXPECT_EQ(d->attach_disabled, 1u);
    EXPECT_EQ(d->leb_map_present, 0u);
  }
  EXPECT_EQ(devices, 2);
  ASSERT_NO_FATAL_FAILURE(shut_down());
  EXPECT_TRUE(vmk_testing::thread_ends("vxc1-worker"));
  expect_nothing_left();
}

// The info nodes of a golden card, each text checked.
TEST_F(Pipeline, InfoNodesReportTheCard) {
  // A card without a PCIe power monitor.
  ASSERT_NO_FATAL_FAILURE(
      boot({"max_requests=64"}, [](card::PciCard &p, card::NandModel &) { p.model().board().remove_device(0x80); }));
  ASSERT_NE(dev_, nullptr);
  card::PciCard &card = *pcis_[0];
  // 0x510: average in the low half, maximum in the high half; raw codes of
  // 50 C and 78 C ((raw x 504) >> 16 - 273).
  auto raw = [](int c) { return uint32_t(((c + 273) << 16) / 504 + 1); };
  card.model().set_register(0, Block::Control, 0x510, raw(78) << 16 | raw(50));
  const std::string info = node("board_info");
  const uint64_t bytes = uint64_t(ch->geometry.num_erase_blocks) * ch->geometry.page_slots * ch->geometry.row_data_bytes;
  const std::string size = "   Size:         " + std::to_string((bytes + (1ull << 29)) >> 30) + " GBytes unformatted\n";
  EXPECT_EQ(info.rfind("Vortelix ", 0), 0u) << info;
  EXPECT_NE(info.find(size), std::string::npos) << info;
  EXPECT_NE(info.find(std::string("   SN:           ") + dev_->mid.board_serial + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("   Internal temp: 50 C avg, 78 C max\n"), std::string::npos) << info;
  EXPECT_EQ(info.find("temperature over threshold"), std::string::npos) << info;
  // The warning starts at the core throttling start, core limit - 7.
  uint32_t limit = 0, start = 0;
  kelvane_thermal_core_threshold(dev_, &limit, &start);
  ASSERT_EQ(start, limit - 7);
  card.model().set_register(0, Block::Control, 0x510, raw(int(start)) << 16 | raw(int(start)));
  EXPECT_NE(node("board_info").find("     *** temperature over threshold, please increase your BIOS fan speed "
                                    "settings\n"),
            std::string::npos);
  card.model().set_register(0, Block::Control, 0x510, raw(int(start) - 1) << 16 | raw(int(start) - 1));
  EXPECT_EQ(node("board_info").find("temperature over threshold"), std::string::npos);

  // interval-ecc: the growth since the last read, zeros without activity.
  kelvane_backhalf *bh = ch->backhalf;
  bh->ecc.events += 5;
  bh->ecc.bits_corrected += 9;
  const std::string first = node("interval-ecc");
  EXPECT_NE(first.find("ecc errors: 5\n"), std::string::npos) << first;
  EXPECT_NE(first.find("ecc bits corrected: 9\n"), std::string::npos) << first;
  const std::string second = node("interval-ecc");
  EXPECT_EQ(second,
            "ecc errors: 0\necc bits corrected: 0\ntotal equalization retry: 0\n"
            "total equalization retry attempts: 0\ntotal parity substitutions: 0\ntotal parity sub attempts: 0\n");
  EXPECT_NE(node("ecc").find("ecc errors: 5\n"), std::string::npos);

  // soft_ecc_corrections: one record per pad, the totals and the events;
  // a channel of 4 pads gives six.
  const uint32_t pads = ch->geometry.total_pads, bits = ch->geometry.ecc_correctable;
  ASSERT_GT(bits, 1u);
  ASSERT_EQ(bh->ecc.t, bits);
  ASSERT_NE(bh->ecc.hist, nullptr);
  bh->ecc.hist[1 * bits + 1] += 3;  // pad 1: three chunks with 2 bits
  bh->ecc.hist[32 * bits + 0] += 4; // events: four with 1 bit
  ch->geometry.total_pads = 4;
  const std::string soft = read_node("vortel.kelvane.vxc0.soft_ecc_corrections");
  ch->geometry.total_pads = pads;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = soft.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(soft.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 6u) << soft;
  EXPECT_EQ(lines[0].rfind("pad 0: 1=0 2=0", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("pad 1: 1=0 2=3", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" total=6"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[4].rfind("totals: 1=0 2=3", 0), 0u) << lines[4];
  EXPECT_NE(lines[4].find(" total=6"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5].rfind("events: 4 0", 0), 0u) << lines[5];
  EXPECT_NE(lines[5].find(" total=4"), std::string::npos) << lines[5];

  EXPECT_EQ(node("power_monitor.shunt_microvolts"), "<missing>") << "the golden card has no power monitor";
  EXPECT_EQ(node("power_monitor.event_counter"), "<missing>");
  unsigned irq = 0;
  const std::string irqs = node("irqs");
  if (kvlx_get_irq_number(dev_->pci, &irq) == 0) {
    EXPECT_EQ(irqs, std::to_string(irq) + "\n");
  } else {
    EXPECT_EQ(irqs, "not available.\n");
  }
  EXPECT_EQ(node("firmware_version"), std::to_string(dev_->fw_revision) + "\n");
  const std::string free_req = node("free_requests");
  EXPECT_EQ(free_req.rfind("current ", 0), 0u) << free_req;
  EXPECT_EQ(node("fpga_upsets"), "SBEU  : 0\nSBEU-F: 0\nMBEU  : 0\n");
}

}  // namespace
