// The sure-erase operation over the fake driver on the manual clock: the
// low-level requests per block with and without purging, the saved map's
// playback, the reformat with the previous or the default geometry, the
// make-inoperable step, and the failures that must never end in a
// reformat or in success.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "card/card_model.h"
#include "card/smp_device.h"
#include "mel_fixture.h"
#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/mzl_ops.h"
#include "mzl/handles/nbm_handle.h"
#include "mzl/handles/sure_erase_operation.h"
#include "vlx/tool.h"
#include "vlx/clock.h"
#include "vlx/csr.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/testing/fake_media.h"
#include "vlx/tests/card_in_process.h"
#include "vlx/uvxc.h"

namespace {

using mzl::nbm_handle;
using mzl_test::card_log;
using vlx::testing::fake_call;
using vlx::testing::fake_driver;

uint32_t code(vlx_error_code_t r) { return uint32_t(r & 0xFFFFFFFFu); }

constexpr uint32_t kBlocks = 4;
constexpr uint32_t kPageBytes = 64;
constexpr uint16_t kPages = 2;

class SureErase : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(mzl_nbm_init(), 0u);
    fk.add_index(0);
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, mzl_test::card_channel_info(kBlocks, kPageBytes));
    fk.on(VORTEL_IOCTL_GET_CHANNEL_STATE, [this](fake_call &c) {
      vortel_channel_state_arg st{};
      st.state = module_state;
      st.client_kind = 1;
      if (formatting) {
        note_label();
        // One running poll at 40 %, then the result.
        st.client_kind = polls++ == 0 ? 2 : 1;
        st.progress = 40;
        st.last_result = polls > 1 ? format_result : 0;
      }
      std::memcpy(c.arg, &st, sizeof st);
      return 0L;
    });
    for (uint32_t n : {uint32_t(VORTEL_IOCTL_CHANNEL_HOLD), uint32_t(VORTEL_IOCTL_CHANNEL_UNHOLD),
                       uint32_t(VORTEL_IOCTL_EBMAP_HOLD_WRITES)})
      fk.script(n, {}, 0);
    fk.on(VORTEL_IOCTL_EBMAP_RESET, [this](fake_call &) {
      note_label();
      return 0L;
    });
    fk.on(VORTEL_IOCTL_LL_REQUEST, [this](fake_call &c) {
      note_label();
      auto *rec = static_cast<vortel_user_ll_request *>(c.arg);
      ll.emplace_back(rec->op, rec->erase_block);
      if (rec->op == 1) write_lengths.insert(rec->length);
      if (rec->op == 5 && bad_blocks.count(rec->erase_block)) return -long(EIO);
      return 0L;
    });
    fk.on(VORTEL_IOCTL_GET_EB_INFO, [](fake_call &c) {
      static_cast<vortel_eb_info_arg *>(c.arg)->pages = kPages;
      return 0L;
    });
    fk.on(VORTEL_IOCTL_GET_PAGE_ADDRESS, [this](fake_call &c) {
      static_cast<vortel_page_address_arg *>(c.arg)->units_in_page = page_length;
      return 0L;
    });
    fk.on(VORTEL_IOCTL_ADD_MEL_EVENT, [this](fake_call &c) {
      replayed.push_back(*static_cast<vortel_mel_event_arg *>(c.arg));
      return refuse_replay ? -long(EINVAL) : 0L;
    });
    vortel_format_params_arg params{};
    params.sector_size = 4096;
    params.sector_count = 123456;
    fk.script_record(VORTEL_IOCTL_GET_FORMAT_PARAMS, params);
    vlx::testing::serve_format_check(fk);
    fk.on(VORTEL_IOCTL_FORMAT, [this](fake_call &c) {
      formats.push_back(*static_cast<vortel_format_arg *>(c.arg));
      formatting = true;
      return 0L;
    });
    fk.on(VORTEL_IOCTL_MIDPROM_WRITE, [this](fake_call &c) {
      midprom.push_back(*static_cast<vortel_midprom_arg *>(c.arg));
      seen_progress.push_back(op()->progress_so_far());
      return refuse_midprom ? -long(EIO) : 0L;
    });
    // Block 2 was retired: its removal is in the log.
    mzl_test::serve_log(fk, card_log("SN-0042", kBlocks).retire(2, 7).entry(1, 1, {2, 0}).bytes());
    nbm_handle *raw = nullptr;
    ASSERT_EQ(nbm_handle::create_by_index(0, &raw, &err), 0u) << err.message;
    nbm.reset(raw);
    ASSERT_EQ(mzl_nbm_sure_erase_create(static_cast<mzl::handle_base *>(raw), &se, &err), 0u) << err.message;
  }
  void TearDown() override {
    if (se) mzl_destroy(&se, nullptr);
  }
  // A new operation on the module, its reformat not yet seen.
  void fresh_operation() {
    formats.clear();
    formatting = false;
    polls = 0;
    mzl_destroy(&se, nullptr);
    ASSERT_EQ(mzl_nbm_sure_erase_create(static_cast<mzl::handle_base *>(nbm.get()), &se, &err), 0u);
  }
  // The tools' progress label as the driver saw a request, once per change.
  void note_label() {
    const char *label = tool_get_progress_label();
    const std::string now = label ? label : "(none)";
    if (labels.empty() || labels.back() != now) labels.push_back(now);
  }
  mzl::nbm_sure_erase_handle *op() {
    return se ? mzl::nbm_sure_erase_handle::from_handle_base(static_cast<mzl::handle_base *>(se)) : nullptr;
  }
  vlx_error_code_t run() {
    fk.clear_log();
    testing::internal::CaptureStderr();
    vlx_error_code_t r = mzl_op_start(se, &err);
    if (r == 0) r = mzl_op_wait_for_result(se, &err);
    last_stderr = testing::internal::GetCapturedStderr();
    return r;
  }

  vlx::manual_clock clock;
  fake_driver fk;
  vlx_error_t err{};
  std::unique_ptr<nbm_handle> nbm;
  mzl_handle_t se = nullptr;
  int32_t module_state = 1;
  bool formatting = false;
  size_t polls = 0;
  int32_t format_result = 0;
  uint32_t page_length = kPageBytes - 8;
  bool refuse_replay = false;
  std::set<uint32_t> bad_blocks;
  std::vector<std::pair<uint32_t, uint32_t>> ll;  // op, erase block
  std::set<uint32_t> write_lengths;
  std::vector<vortel_mel_event_arg> replayed;
  std::vector<vortel_format_arg> formats;
  std::vector<std::string> labels;
  std::vector<uint8_t> seen_progress;
  std::vector<vortel_midprom_arg> midprom;
  bool refuse_midprom = false;
  std::string last_stderr;
};

TEST_F(SureErase, AnAttachedModuleIsRefusedInPrepare) {
  module_state = 6;
  EXPECT_EQ(code(run()), 8u);
  EXPECT_TRUE(ll.empty());
  EXPECT_EQ(fk.count(VORTEL_IOCTL_EBMAP_RESET), 0u);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_CHANNEL_HOLD), fk.count(VORTEL_IOCTL_CHANNEL_UNHOLD));
}

TEST_F(SureErase, EveryBlockIsErasedAndTheModuleFormattedAgain) {
  struct row {
    uint8_t purge;
    std::vector<std::pair<uint32_t, uint32_t>> requests;  // op, block
  };
  std::vector<std::pair<uint32_t, uint32_t>> once, purged;
  for (uint32_t b = 0; b < kBlocks; ++b) {
    once.emplace_back(5, b);
    purged.emplace_back(5, b);
    for (uint16_t p = 0; p < kPages; ++p) purged.emplace_back(1, b);
    purged.emplace_back(5, b);
  }
  for (const row &r : {row{0, once}, row{1, purged}}) {
    SCOPED_TRACE(int(r.purge));
    tool_set_progress_label(nullptr);
    labels.clear();
    ll.clear();
    replayed.clear();
    ASSERT_NO_FATAL_FAILURE(fresh_operation());
    ASSERT_EQ(mzl_nbm_sure_erase_set_purge(se, r.purge, &err), 0u);
    EXPECT_EQ(mzl_nbm_sure_erase_purge(se, &err), r.purge);
    bad_blocks = {2};  // the retired block refuses, as expected
    ASSERT_EQ(run(), 0u) << err.message << last_stderr;
    EXPECT_EQ(ll, r.requests);
    if (r.purge) {
      EXPECT_EQ(write_lengths, std::set<uint32_t>{kPageBytes - 8}) << "the driver's length";
    }
    ASSERT_EQ(replayed.size(), 1u) << "the saved map went back";
    EXPECT_EQ(replayed[0].data.chips[7], 1);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].sector_size, 4096u) << "the previous geometry";
    EXPECT_EQ(formats[0].sector_count, 123456u);
    EXPECT_EQ(formats[0].target, 1u);
    EXPECT_EQ(formats[0].eb_index, 2u);
    EXPECT_EQ(mzl_op_get_progress_percent(se), 100u);
    // Each phase under its label, in order.
    EXPECT_EQ(labels, (std::vector<std::string>{"LEB Backup", r.purge ? "Writing/Erasing blocks" : "Erasing blocks",
                                                "Formatting drive"}));
  }
  // The default geometry, the format check's sector size and capacity:
  // when asked for, and for a module that was never formatted (the stored
  // geometry has no sector size or no sectors).
  struct d_case {
    uint8_t defaults;
    uint32_t stored_size;
    uint64_t stored_count;
  };
  for (const d_case &d : {d_case{1, 4096, 123456}, d_case{0, 0, 0}, d_case{0, 512, 0}, d_case{0, 0, 77}}) {
    SCOPED_TRACE(std::to_string(d.stored_size) + " " + std::to_string(d.stored_count));
    vortel_format_params_arg stored{};
    stored.sector_size = d.stored_size;
    stored.sector_count = d.stored_count;
    fk.script_record(VORTEL_IOCTL_GET_FORMAT_PARAMS, stored);
    ASSERT_NO_FATAL_FAILURE(fresh_operation());
    ASSERT_EQ(mzl_nbm_sure_erase_set_default_format_parameters(se, d.defaults, &err), 0u);
    ASSERT_EQ(run(), 0u) << err.message;
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].sector_size, 512u);
    EXPECT_EQ(formats[0].sector_count, 1000u);
  }
}

TEST_F(SureErase, FailuresNeverEndInAReformat) {
  struct row {
    const char *what;
    std::function<void(SureErase &)> setup;
    uint32_t code;
    bool erased;
  };
  const std::vector<row> rows = {
      {"unreadable log", [](SureErase &t) { t.fk.fail_always(VORTEL_IOCTL_QUERY_MEL, EIO); }, 70, false},
      {"malformed log",
       [](SureErase &t) { mzl_test::serve_log(t.fk, card_log("SN-0042", kBlocks).entry(1, 1, {1, 0}).bytes()); }, 70,
       false},
      {"map not cleared", [](SureErase &t) { t.fk.fail_always(VORTEL_IOCTL_EBMAP_RESET, EIO); }, 71, false},
      {"a good block refuses its erase", [](SureErase &t) { t.bad_blocks = {1, 2}; }, 35, true},
      {"a page without a sound length",
       [](SureErase &t) {
         t.page_length = kPageBytes + 1;
         mzl_nbm_sure_erase_set_purge(t.se, 1, nullptr);
       },
       35, true},
      {"a page address refused",
       [](SureErase &t) {
         t.fk.fail_always(VORTEL_IOCTL_GET_PAGE_ADDRESS, EIO);
         mzl_nbm_sure_erase_set_purge(t.se, 1, nullptr);
       },
       35, true},
      {"the replay is refused", [](SureErase &t) { t.refuse_replay = true; }, 64, true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    ll.clear();
    formats.clear();
    bad_blocks = {2};
    page_length = kPageBytes - 8;
    refuse_replay = false;
    mzl_destroy(&se, nullptr);
    ASSERT_EQ(mzl_nbm_sure_erase_create(static_cast<mzl::handle_base *>(nbm.get()), &se, &err), 0u);
    r.setup(*this);
    EXPECT_EQ(code(run()), r.code) << err.message;
    EXPECT_EQ(!ll.empty(), r.erased);
    EXPECT_TRUE(formats.empty());
    EXPECT_TRUE(midprom.empty());
    EXPECT_EQ(fk.count(VORTEL_IOCTL_CHANNEL_HOLD), fk.count(VORTEL_IOCTL_CHANNEL_UNHOLD));
    fk.fail_always(VORTEL_IOCTL_QUERY_MEL, 0);
    fk.fail_always(VORTEL_IOCTL_EBMAP_RESET, 0);
    fk.fail_always(VORTEL_IOCTL_GET_PAGE_ADDRESS, 0);
    mzl_test::serve_log(fk, card_log("SN-0042", kBlocks).retire(2, 7).entry(1, 1, {2, 0}).bytes());
  }
  // A reformat the driver ends with a result: the mapped error.
  refuse_replay = false;
  format_result = EBUSY;
  mzl_destroy(&se, nullptr);
  ASSERT_EQ(mzl_nbm_sure_erase_create(static_cast<mzl::handle_base *>(nbm.get()), &se, &err), 0u);
  EXPECT_EQ(code(run()), 24u);
  EXPECT_EQ(formats.size(), 1u);
}

TEST_F(SureErase, MakeInoperableSendsNoFormat) {
  ASSERT_EQ(mzl_nbm_sure_erase_set_make_inoperable(se, 1, &err), 0u);
  // Nothing answers the register window here, so the firmware is not
  // cleared: 68, after the identification record was.
  EXPECT_EQ(code(run()), 68u) << err.message;
  EXPECT_TRUE(formats.empty());
  ASSERT_EQ(midprom.size(), 1u);
  uint32_t w0 = 0, w3 = 1;
  std::memcpy(&w0, midprom[0].key, 4);
  std::memcpy(&w3, midprom[0].key + 12, 4);
  EXPECT_EQ(w0, 160u);
  EXPECT_EQ(w3, 0u);
  for (uint8_t p : seen_progress) EXPECT_LE(p, 50);

  refuse_midprom = true;
  mzl_destroy(&se, nullptr);
  ASSERT_EQ(mzl_nbm_sure_erase_create(static_cast<mzl::handle_base *>(nbm.get()), &se, &err), 0u);
  ASSERT_EQ(mzl_nbm_sure_erase_set_make_inoperable(se, 1, &err), 0u);
  EXPECT_EQ(code(run()), 67u);
  EXPECT_TRUE(formats.empty());
}

TEST_F(SureErase, ReportsAndHandleKinds) {
  void *report = nullptr;
  EXPECT_EQ(code(mzl_nbm_sure_erase_read_report(se, &report, &err)), 18u);
  EXPECT_EQ(code(mzl_nbm_sure_erase_free_report(se, &report, &err)), 18u);
  EXPECT_EQ(code(mzl_nbm_sure_erase_read_report(static_cast<mzl::handle_base *>(nbm.get()), &report, &err)), 1u);
  EXPECT_EQ(code(mzl_nbm_sure_erase_read_report(nullptr, &report, &err)), 1u);
  EXPECT_EQ(code(mzl_nbm_sure_erase_set_purge(static_cast<mzl::handle_base *>(nbm.get()), 1, &err)), 20u);
  EXPECT_EQ(code(op()->set_uint8_value(164, 1, &err)), 5u);
  void *out = &err;
  EXPECT_EQ(code(mzl_nbm_sure_erase_create(nullptr, &out, &err)), 1u);
  EXPECT_EQ(out, nullptr);
}

// The same module with the card behind its register window, for the
// make-inoperable step: the NOR flash is erased and the board processor
// restarted, or, on a card without NOR flash, the fixed program clears the
// programmable logic.
class SureEraseOnCard : public SureErase {
 public:
  void SetUp() override {
    csr_set_mem_path("/nonexistent/mem");
    SureErase::SetUp();
    fk.set_logging(false);
    fk.on(VORTEL_IOCTL_CSR_READ, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
      if (rec->width != 2) return -EINVAL;
      rec->value = card.mmio_read32(rec->offset);
      return 0;
    });
    fk.on(VORTEL_IOCTL_CSR_WRITE, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
      if (rec->width != 2) return -EINVAL;
      card.mmio_write32(rec->offset, uint32_t(rec->value));
      return 0;
    });
    for (uint8_t app : {uint8_t(0x88), uint8_t(0x8C)})
      card.board().bus().attach(std::make_shared<card::SmpDevice>(app, uint8_t(app + 2)));
    card.board().jtag();
  }
  void TearDown() override {
    SureErase::TearDown();
    csr_set_mem_path(nullptr);
  }
  static card::CardConfig config() {
    card::CardConfig c;
    c.log_limit = 16;
    return c;
  }
  vlx::testing::QuietHost host;
  card::CardModel card{config(), host};
};

TEST_F(SureEraseOnCard, MakeInoperableByEitherPath) {
  struct row {
    const char *what;
    uint16_t nor_id;
  };
  for (const row &r : {row{"NOR flash erased", 0x891C}, row{"programmable logic cleared", 0}}) {
    SCOPED_TRACE(r.what);
    auto &chip = card.board().nor().chip();
    chip.set_device_id(r.nor_id);
    chip.set_word(0x100, 0x1234);
    const unsigned erases = chip.erases();
    midprom.clear();
    seen_progress.clear();
    mzl_destroy(&se, nullptr);
    ASSERT_EQ(mzl_nbm_sure_erase_create(static_cast<mzl::handle_base *>(nbm.get()), &se, &err), 0u);
    ASSERT_EQ(mzl_nbm_sure_erase_set_make_inoperable(se, 1, &err), 0u);
    ASSERT_EQ(run(), 0u) << err.message << last_stderr;
    EXPECT_TRUE(formats.empty());
    EXPECT_EQ(midprom.size(), 1u);
    for (uint8_t p : seen_progress) EXPECT_LE(p, 50);
    EXPECT_LE(op()->progress_so_far(), 50);
    if (r.nor_id) {
      EXPECT_EQ(chip.word(0x100), 0xFFFF) << "every block erased";
      EXPECT_GT(chip.erases(), erases);
    } else {
      EXPECT_EQ(chip.erases(), erases) << "no NOR flash to erase";
      EXPECT_EQ(chip.word(0x100), 0x1234);
      EXPECT_GE(clock.slept_us(), 140000000u) << "the program's wait, on the manual clock";
    }
  }
}

}  // namespace
