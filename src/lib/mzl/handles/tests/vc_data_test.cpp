// Device data saved across a virtual-controller change, over two modules of
// the fake driver: the image a save packs, the merge of two modules, the
// restore on either controller of a split card, and the refusals of a
// module or an image that does not fit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "card/card_model.h"
#include "mel_fixture.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/nbm_handle.h"
#include "mzl/handles/vc_data.h"
#include "vlx/csr.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/tests/card_in_process.h"
#include "vlx/uvxc.h"

namespace {

using mzl::kVcAreaBytes;
using mzl::nbm_handle;
using mzl_test::card_log;
using vlx::testing::fake_call;
using vlx::testing::fake_driver;

uint32_t code(vlx_error_code_t r) { return uint32_t(r & 0xFFFFFFFFu); }

// What one module of the fake answers and what it was sent.
struct module {
  std::string serial = "SN-0042";
  uint32_t pads = 24;
  uint32_t lebs = 8;
  int32_t state = 1;  // detached
  std::vector<uint8_t> history = std::vector<uint8_t>(VORTEL_HISTORY_BYTES, 0);
  std::vector<uint32_t> counts;
  std::vector<uint8_t> log;
  // Sent.
  std::vector<vortel_history_arg> set_history;
  std::vector<vortel_set_erase_counts_arg> set_counts;
  std::vector<vortel_mel_event_arg> events;
  size_t log_queries = 0;
  void put_history64(size_t off, uint64_t v) { std::memcpy(history.data() + off, &v, 8); }
};

uint64_t history64(const vortel_history_arg &h, size_t off) {
  uint64_t v;
  std::memcpy(&v, h.block + off, 8);
  return v;
}

class VcData : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mzl_nbm_init(), 0u);
    fk.add_index(0);
    fk.add_index(1);
    mods[fk.node_path(0)].counts = {10, 11, 12, 13, 14, 15, 16, 17};
    mods[fk.node_path(1)].counts = {20, 5, 30, 40, 1, 1, 1, 1};
    fk.on(VORTEL_IOCTL_GET_CHANNEL_STATE, [this](fake_call &c) {
      vortel_channel_state_arg st{};
      st.state = of(c).state;
      st.client_kind = 1;
      std::memcpy(c.arg, &st, sizeof st);
      return 0L;
    });
    fk.on(VORTEL_IOCTL_GET_DEVICE_INFO, [this](fake_call &c) {
      vortel_device_info_arg d{};
      std::strncpy(d.serial_number, of(c).serial.c_str(), sizeof d.serial_number - 1);
      std::memcpy(c.arg, &d, sizeof d);
      return 0L;
    });
    fk.on(VORTEL_IOCTL_GET_CHANNEL_INFO, [this](fake_call &c) {
      vortel_channel_info_arg ch{};
      auto put = [&](size_t off, uint32_t v) { std::memcpy(reinterpret_cast<uint8_t *>(&ch) + off, &v, 4); };
      put(VORTEL_CHINFO_EB_COUNT, of(c).lebs);
      put(VORTEL_CHINFO_PLANES, 2);
      put(VORTEL_CHINFO_BANKS, 4);
      put(VORTEL_CHINFO_TOTAL_PADS, of(c).pads);
      std::memcpy(c.arg, &ch, sizeof ch);
      return 0L;
    });
    fk.on(VORTEL_IOCTL_GET_HISTORY, [this](fake_call &c) {
      std::memcpy(c.arg, of(c).history.data(), VORTEL_HISTORY_BYTES);
      return 0L;
    });
    fk.on(VORTEL_IOCTL_SET_HISTORY, [this](fake_call &c) {
      of(c).set_history.push_back(*static_cast<vortel_history_arg *>(c.arg));
      return 0L;
    });
    fk.on(VORTEL_IOCTL_GET_ERASE_COUNTS, [this](fake_call &c) {
      auto *rec = static_cast<vortel_erase_counts_arg *>(c.arg);
      auto *out = reinterpret_cast<uint32_t *>(rec + 1);
      const auto &counts = of(c).counts;
      for (size_t i = 0; i < rec->capacity && i < counts.size(); ++i) out[i] = counts[i];
      rec->eb_count = uint32_t(counts.size());
      return 0L;
    });
    fk.on(VORTEL_IOCTL_SET_ERASE_COUNTS, [this](fake_call &c) {
      of(c).set_counts.push_back(*static_cast<vortel_set_erase_counts_arg *>(c.arg));
      return 0L;
    });
    fk.on(VORTEL_IOCTL_QUERY_MEL, [this](fake_call &c) -> long {
      module &m = of(c);
      ++m.log_queries;
      uint32_t size = 0;
      std::memcpy(&size, c.arg, 4);
      if (size < m.log.size()) {
        const uint32_t need = uint32_t(m.log.size() + 4096);
        std::memcpy(c.arg, &need, 4);
        return -ENOSPC;
      }
      std::memcpy(c.arg, m.log.data(), m.log.size());
      return 0;
    });
    fk.on(VORTEL_IOCTL_ADD_MEL_EVENT, [this](fake_call &c) {
      of(c).events.push_back(*static_cast<vortel_mel_event_arg *>(c.arg));
      return 0L;
    });
    for (uint32_t n : {uint32_t(VORTEL_IOCTL_CHANNEL_HOLD), uint32_t(VORTEL_IOCTL_CHANNEL_UNHOLD),
                       uint32_t(VORTEL_IOCTL_EBMAP_RESET), uint32_t(VORTEL_IOCTL_EBMAP_HOLD_WRITES)})
      fk.script(n, {}, 0);
    m0().log = card_log("SN-0042", 8).bytes();
    m1().log = card_log("SN-0042", 8).bytes();
  }
  module &of(fake_call &c) { return mods[c.node]; }
  module &m0() { return mods[fk.node_path(0)]; }
  module &m1() { return mods[fk.node_path(1)]; }
  std::unique_ptr<nbm_handle> open(unsigned index) {
    nbm_handle *raw = nullptr;
    EXPECT_EQ(nbm_handle::create_by_index(index, &raw, &err), 0u) << err.message;
    return std::unique_ptr<nbm_handle>(raw);
  }
  // Restores `image` into module 0 as controller `number` of a split card
  // (or of a single one); the module is open as the format has it.
  vlx_error_code_t restore(const std::vector<uint8_t> &image, bool split, uint16_t number) {
    auto h = open(0);
    EXPECT_EQ(h->open(&err), 0u);
    testing::internal::CaptureStderr();
    vlx_error_code_t r = mzl::mzl_mel_restore_after_format(h.get(), &err, image.data(), split, number);
    last_stderr = testing::internal::GetCapturedStderr();
    h->close(nullptr);
    return r;
  }
  std::vector<uint8_t> save_split() {
    std::vector<uint8_t> image(kVcAreaBytes, 0xAB);
    auto h = open(0);
    EXPECT_EQ(mzl::mzl_mel_save_before_split(h.get(), &err, image.data()), 0u) << err.message;
    EXPECT_EQ(h->open_count(), 0u);
    return image;
  }
  // An area holding `plain` compressed.
  static std::vector<uint8_t> area_of(const std::vector<uint8_t> &plain) {
    std::vector<uint8_t> image(kVcAreaBytes, 0);
    uLongf n = uLongf(image.size());
    EXPECT_EQ(compress(image.data(), &n, plain.data(), uLong(plain.size())), Z_OK);
    return image;
  }
  // A plain image: a zero history, the counts, the text (with its end).
  static std::vector<uint8_t> plain_of(const std::vector<uint32_t> &counts, const std::string &text,
                                       bool terminated = true) {
    std::vector<uint8_t> p(VORTEL_HISTORY_BYTES, 0);
    const uint32_t n = uint32_t(counts.size());
    p.insert(p.end(), reinterpret_cast<const uint8_t *>(&n), reinterpret_cast<const uint8_t *>(&n) + 4);
    for (uint32_t c : counts) p.insert(p.end(), reinterpret_cast<uint8_t *>(&c), reinterpret_cast<uint8_t *>(&c) + 4);
    p.insert(p.end(), text.begin(), text.end());
    if (terminated) p.push_back(0);
    return p;
  }

  fake_driver fk;
  std::map<std::string, module> mods;
  vlx_error_t err{};
  std::string last_stderr;
};

// A card with retirements on both would-be controllers (chips 5 and 13 on
// controller 1, chip 2 on controller 0, chips 1 and 6 in one event), an
// FPGA upset and an initialization failure, and a bad LEB 3 (retired with an
// removal the driver noted an erase count for); the counters of its history.
void single_card(module &m) {
  std::vector<uint8_t> mask(2 + 60, 0);
  mask[2 + 2 / 8] = 1 << 2;
  m.log = card_log("SN-0042", 8)
              .retire(1, 5, 50)
              .retire(2, 13, 51)
              .retire(4, 2, 52)
              .entry(0, 2, {6, 0, 2, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0})
              .entry(0, 6, std::vector<uint8_t>(20, 1))
              .entry(0, 4, {})
              .erase_failure(3, 2)
              .entry(1, 2, mask)
              .entry(1, 1, {3, 0})
              .entry(2, 1, {9, 0, 0, 0, 0, 0, 0, 0})
              .bytes();
  m.put_history64(28, 1000);
  m.put_history64(36, 2001);
  m.put_history64(44, 7);
  m.put_history64(52, 0);
}

TEST_F(VcData, SplitRestoreRenumbersTheChipsOfEachController) {
  single_card(m0());
  const auto image = save_split();
  // The saved document has no actions; LEB 3 is bad, so its count is kept
  // unknown.
  struct row {
    uint16_t number;
    const char *serial;
    std::vector<std::vector<uint16_t>> chips;  // PEB by chip, per event sent
  };
  const std::vector<row> rows = {
      {1, "SN-0042P1", {{1, 50}, {5, 51}, {}}},
      {0, "SN-0042", {{2, 52}, {}, {}}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.number);
    module &m = m0();
    m.serial = r.serial;
    m.pads = 12;
    m.events.clear();
    m.set_history.clear();
    m.set_counts.clear();
    ASSERT_EQ(restore(image, true, r.number), 0u) << err.message << last_stderr;
    ASSERT_EQ(m.set_history.size(), 1u);
    EXPECT_EQ(history64(m.set_history[0], 28), 500u) << "halved";
    EXPECT_EQ(history64(m.set_history[0], 36), 1000u);
    ASSERT_EQ(m.set_counts.size(), 7u) << "every LEB but the bad one";
    for (const auto &c : m.set_counts) {
      EXPECT_NE(c.first, 3u);
      EXPECT_EQ(c.first, c.last);
      EXPECT_EQ(c.erase_count, 10u + c.first);
    }
    // Controller 1: the retirements of chips 5 and 13 as chips 1 and 5, and
    // the two-chip erase failure with chip 6 alone (as chip 2). Controller
    // 0: chip 2's retirement, the erase failure with chip 1, and LEB 3's.
    std::vector<uint32_t> kinds;
    for (const auto &e : m.events) kinds.push_back(e.kind);
    if (r.number == 1) {
      ASSERT_EQ(kinds, (std::vector<uint32_t>{5, 5, 2}));
      EXPECT_EQ(m.events[0].data.chips[1], 50);
      EXPECT_EQ(m.events[1].data.chips[5], 51);
      EXPECT_EQ(m.events[2].data.pad_mask[0], 1u << 2);
    } else {
      ASSERT_EQ(kinds, (std::vector<uint32_t>{5, 2, 2}));
      EXPECT_EQ(m.events[0].data.chips[2], 52);
      EXPECT_EQ(m.events[1].data.pad_mask[0], 1u << 1);
      EXPECT_EQ(m.events[2].location, 3u);
      EXPECT_EQ(m.events[2].data.pad_mask[0], 1u << 2);
    }
  }
}

TEST_F(VcData, SaveRefusesModulesThatDoNotFit) {
  std::vector<uint8_t> image(kVcAreaBytes, 0xAB);
  const std::vector<uint8_t> before = image;
  // 16383 LEBs leave no room for the count in the list.
  m0().lebs = 16383;
  m0().counts.assign(16383, 1);
  auto h = open(0);
  EXPECT_EQ(code(mzl::mzl_mel_save_before_split(h.get(), &err, image.data())), 11u);
  EXPECT_EQ(image, before);
  // An attached module: 8.
  m0().lebs = 8;
  m0().counts.assign(8, 1);
  m0().state = 6;
  h = open(0);
  EXPECT_EQ(code(mzl::mzl_mel_save_before_split(h.get(), &err, image.data())), 8u);
  EXPECT_EQ(h->open_count(), 0u);
  m0().state = 1;

  // Data that does not compress below the area: 93, the image untouched.
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1103515245u + 12345u; };
  for (auto &b : m0().history) b = uint8_t(next() >> 16);
  m0().lebs = 16000;
  m0().counts.resize(16000);
  for (auto &c : m0().counts) c = next();
  card_log big("SN-0042", 16000);
  for (int i = 0; i < 8000; ++i) big.retire(uint16_t(next() % 16000), uint16_t(next() % 480), uint16_t(next()));
  m0().log = big.bytes();
  h = open(0);
  EXPECT_EQ(code(mzl::mzl_mel_save_before_split(h.get(), &err, image.data())), 93u) << err.message;
  EXPECT_EQ(image, before);
}

TEST_F(VcData, MergeOfTwoModules) {
  std::vector<uint8_t> image(kVcAreaBytes, 0xAB);
  const std::vector<uint8_t> before = image;
  // Histories that differ in their first word: 11 before any document.
  m1().history[0] = 1;
  {
    auto a = open(0), b = open(1);
    EXPECT_EQ(code(mzl::mzl_mel_save_before_merge(a.get(), b.get(), &err, image.data())), 11u);
    EXPECT_EQ(m0().log_queries + m1().log_queries, 0u);
    EXPECT_EQ(image, before);
    EXPECT_EQ(a->open_count() + b->open_count(), 0u);
  }
  m1().history[0] = 0;
  // A partner that is not detached: 96 naming it.
  m1().state = 6;
  {
    auto a = open(0), b = open(1);
    EXPECT_EQ(code(mzl::mzl_mel_save_before_merge(a.get(), b.get(), &err, image.data())), 96u);
    EXPECT_NE(std::string(err.message).find("vxc1"), std::string::npos) << err.message;
  }
  m1().state = 1;

  // Module 0's chip 5 becomes 9, module 1's chip 5 becomes 13; module 1's
  // LEB 1 is bad, so the merged LEB 1 stays unknown; the larger count wins.
  m0().log = card_log("SN-0042", 8).retire(2, 5, 60).bytes();
  m1().log = card_log("SN-0042", 8).retire(6, 5, 61).erase_failure(1, 0).entry(1, 1, {1, 0}).entry(2, 1, {9, 0, 0, 0, 0, 0, 0, 0}).bytes();
  m0().put_history64(28, 10);
  m1().put_history64(28, 20);
  m1().put_history64(52, 3);
  {
    auto a = open(0), b = open(1);
    ASSERT_EQ(mzl::mzl_mel_save_before_merge(a.get(), b.get(), &err, image.data()), 0u) << err.message;
  }
  module &m = m0();
  m.pads = 48;
  ASSERT_EQ(restore(image, false, 0), 0u) << err.message << last_stderr;
  ASSERT_EQ(m.set_history.size(), 1u);
  EXPECT_EQ(history64(m.set_history[0], 28), 30u);
  EXPECT_EQ(history64(m.set_history[0], 52), 3u);
  std::map<uint16_t, uint32_t> counts;
  for (const auto &c : m.set_counts) counts[c.first] = c.erase_count;
  EXPECT_EQ(counts.count(1), 0u) << "unknown on one module stays unknown";
  EXPECT_EQ(counts[0], 20u);
  EXPECT_EQ(counts[3], 40u);
  EXPECT_EQ(counts[4], 14u);
  ASSERT_EQ(m.events.size(), 3u);
  EXPECT_EQ(m.events[0].data.chips[9], 60);
  EXPECT_EQ(m.events[1].data.chips[13], 61);
  EXPECT_EQ(m.events[2].data.pad_mask[0], 1u << 4) << "module 1's chip 0";
}

TEST_F(VcData, DamagedImagesWriteNothing) {
  const std::string doc = "<media_event_log serial=\"SN-0042\"/>";
  std::vector<uint8_t> not_zlib(kVcAreaBytes, 0x5A);
  auto shorter = plain_of({}, "");
  shorter.resize(VORTEL_HISTORY_BYTES + 2);
  auto count_past = plain_of({1, 2}, doc);
  const uint32_t lie = 5000;
  std::memcpy(count_past.data() + VORTEL_HISTORY_BYTES, &lie, 4);
  struct row {
    const char *what;
    std::vector<uint8_t> image;
  };
  const std::vector<row> rows = {
      {"not a stream", not_zlib},
      {"shorter than the history and count", area_of(shorter)},
      {"count past the image", area_of(count_past)},
      {"document without its end", area_of(plain_of(std::vector<uint32_t>(8, 1), doc, false))},
      {"no document at all", area_of(plain_of(std::vector<uint32_t>(8, 1), "", false))},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(code(restore(r.image, true, 0)), 95u);
    EXPECT_TRUE(m0().set_history.empty());
    EXPECT_TRUE(m0().set_counts.empty());
    EXPECT_TRUE(m0().events.empty());
  }
  // A good image of another LEB count: 11 after the history.
  EXPECT_EQ(code(restore(area_of(plain_of({1, 2}, doc)), false, 0)), 11u);
  EXPECT_EQ(m0().set_history.size(), 1u);
  EXPECT_TRUE(m0().set_counts.empty());

  // An event the playback does not know: 64 after history and counts.
  m0().set_history.clear();
  EXPECT_EQ(code(restore(area_of(plain_of(std::vector<uint32_t>(8, 9),
                                          "<media_event_log><event type=\"meteor\"/></media_event_log>")),
                         false, 0)),
            64u);
  EXPECT_NE(last_stderr.find("Unknown Event type 'meteor'"), std::string::npos);
  EXPECT_EQ(m0().set_history.size(), 1u);
  EXPECT_EQ(m0().set_counts.size(), 8u);
}

TEST_F(VcData, AreaRangeAndTheChangeRequest) {
  std::vector<uint8_t> buf(16);
  csr_t csr{};
  EXPECT_EQ(mzl::mzl_vc_area_read(&csr, buf.data(), 16, kVcAreaBytes - 8), 22);
  EXPECT_EQ(mzl::mzl_vc_area_write(&csr, buf.data(), 16, kVcAreaBytes - 8), 22);
  EXPECT_EQ(mzl::mzl_vc_area_read(&csr, buf.data(), 1, kVcAreaBytes), 22);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_CSR_READ) + fk.count(VORTEL_IOCTL_CSR_WRITE), 0u);

  auto h = open(0);
  EXPECT_EQ(mzl::mzl_vc_request_change(h.get(), true, 2), 1) << "no open control device";
  ASSERT_EQ(h->open(&err), 0u);
  fk.script(VORTEL_IOCTL_MIDPROM_QUERY, {}, 0);
  fk.clear_log();
  EXPECT_EQ(mzl::mzl_vc_request_change(h.get(), true, 2), 0);
  EXPECT_EQ(mzl::mzl_vc_request_change(h.get(), false, 0x1234), 0);
  const auto log = fk.log();
  ASSERT_EQ(log.size(), 2u);
  vortel_midprom_arg a, b;
  std::memcpy(&a, log[0].in.data(), sizeof a);
  std::memcpy(&b, log[1].in.data(), sizeof b);
  EXPECT_EQ(a.op, 2);
  EXPECT_EQ(a.vc_param, 2);
  EXPECT_EQ(b.op, 1);
  EXPECT_EQ(b.vc_param, 0x1234);
  h->close(nullptr);
}

// The area is the card's NOR flash from 0x1DE0000 on: what is written reads
// back from there, and nothing outside the area changes. The programmer
// takes whole blocks, so a write that does not start on one is refused.
class VcArea : public vlx::testing::CardInProcess {};

TEST_F(VcArea, WritesAndReadsTheSavedAreaOfTheNorFlash) {
  auto &chip = card.board().nor().chip();
  const uint32_t below = (mzl::kVcAreaNorAddress - 2) / 2;
  chip.set_word(below, 0x1234);
  std::vector<uint8_t> data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  testing::internal::CaptureStderr();
  EXPECT_NE(mzl::mzl_vc_area_write(&csr, data.data(), data.size(), 256), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(chip.word((mzl::kVcAreaNorAddress + 256) / 2), 0xFFFF);
  ASSERT_EQ(mzl::mzl_vc_area_write(&csr, data.data(), data.size(), 0), 0);
  EXPECT_EQ(chip.word(mzl::kVcAreaNorAddress / 2), uint16_t(data[0] | data[1] << 8));
  EXPECT_EQ(chip.word(below), 0x1234);
  std::vector<uint8_t> back(64, 0);
  ASSERT_EQ(mzl::mzl_vc_area_read(&csr, back.data(), back.size(), 0), 0);
  EXPECT_EQ(back, data);
  // A refused register read ends the read with a failure.
  refuse_reads = true;
  EXPECT_EQ(mzl::mzl_vc_area_read(&csr, back.data(), back.size(), 0), -1);
}

}  // namespace
