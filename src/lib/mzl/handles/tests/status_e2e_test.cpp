// What a status report shows of a served golden card, read by a program
// linked against libmzl.so and compared with what the driver itself answers
// over the same control device: the module's state, geometry, LEB map and
// erase counts, its sensors, the card's adapter, and the warnings of a card
// whose LEB map cannot be read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "card/mid_gen.h"
#include "check_program.h"
#include "served_media_card.h"
#include "vlx/uvxc.h"
#include "vlx_testing/served_host.h"

namespace {

using mzl_test::keyed;
using mzl_test::kUnlock;
using mzl_test::run_program;

std::string run(const std::string &dev_dir, const std::string &args, int *status) {
  return run_program(dev_dir, std::string("'" MZL_STATUS_CHECK_PATH "' ") + kUnlock + " " + args, status);
}

// The module state a channel-state record stands for; "-" for none.
std::string state_row(const vortel_channel_state_arg &st) {
  if (st.minimal) return "5";
  if (st.client_kind > 1) return "4";
  switch (st.state) {
    case 1: return "0";
    case 2: case 4: case 5: return "1";
    case 6: return "2";
    case 7: return "3";
    case 8: case 9: return "7";
    case 10: return "6";
    default: return "-";
  }
}

uint32_t word(const void *rec, size_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(rec) + off, 4);
  return v;
}

class status_e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/mzl-status-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // The golden card on a single adapter.
    host_.set_board_class(vlx_testing::kSingleCardBoardClass);
    ASSERT_TRUE(host_.start(VLX_HOST_PATH, dir_, dir_ + "/host.log")) << host_.log_text();
    node_ = dir_ + "/vxc0";
    // What the driver answers, read directly over the served device.
    prev_ = uvxc_set_transport(&uvxc_transport_sim);
    int e = 0;
    dev_ = uvxc_open(node_.c_str(), &e);
    ASSERT_NE(dev_, nullptr) << e;
  }
  void TearDown() override {
    if (dev_) uvxc_close_errno(dev_);
    if (prev_) uvxc_set_transport(prev_);
    host_.stop();
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The host again, with one or two pipelines per card and the slot link
  // given (0: the card's own).
  void restart(bool dual, unsigned speed, unsigned width) {
    if (dev_) uvxc_close_errno(dev_);
    dev_ = nullptr;
    host_.stop();
    host_.set_dual(dual);
    host_.set_board_class(dual ? vlx_testing::kDualCardBoardClass : vlx_testing::kSingleCardBoardClass);
    host_.set_slot_link(speed, width);
    ASSERT_TRUE(host_.start(VLX_HOST_PATH, dir_, dir_ + "/host.log")) << host_.log_text();
    int e = 0;
    dev_ = uvxc_open(node_.c_str(), &e);
    ASSERT_NE(dev_, nullptr) << e;
  }
  std::map<std::string, std::string> check(const std::string &mode) {
    int status = -1;
    out_ = run(dir_, mode + " " + node_, &status);
    EXPECT_EQ(status, 0) << out_;
    return keyed(out_);
  }

  std::string dir_, node_, out_;
  vlx_testing::served_host host_;
  const uvxc_transport *prev_ = nullptr;
  uvxc_device *dev_ = nullptr;
};

TEST_F(status_e2e, module_state_geometry_erase_counts_and_sensors) {
  vortel_channel_state_arg st{};
  ASSERT_EQ(uvxc_get_channel_state(dev_->fd, 0, &st), 0);
  vortel_channel_info_arg info{};
  ASSERT_EQ(uvxc_get_channel_info(dev_->fd, 0, &info), 0);
  const uint32_t lebs = word(&info, VORTEL_CHINFO_EB_COUNT) & 0xFFFF;
  std::vector<uint32_t> table(4 + lebs);
  auto *hdr = reinterpret_cast<vortel_erase_counts_arg *>(table.data());
  hdr->capacity = lebs;
  ASSERT_EQ(uvxc_get_erase_counts(dev_->fd, hdr), 0);

  auto m = check("module");
  EXPECT_EQ(m["init"], "0");
  // A fresh golden card is not attached; its state is the row for the
  // driver's channel state, and minimal mode comes with its reason.
  EXPECT_EQ(m["nbm_state"], state_row(st)) << out_;
  EXPECT_NE(m["nbm_state"], "2");
  EXPECT_EQ(m["minimal_mode_reason"] != "-", st.minimal != 0) << out_;
  EXPECT_EQ(m["geom_num_banks"], "4");
  EXPECT_EQ(m["geom_num_total_pads"], "8");
  EXPECT_EQ(m["total_leb_count"], "64");
  EXPECT_EQ(m["total_leb_count"], std::to_string(lebs));
  for (uint32_t leb = 0; leb < lebs; ++leb)
    EXPECT_EQ(m["erase_count." + std::to_string(leb)], std::to_string(table[4 + leb])) << leb;
  EXPECT_EQ(m["erase_count.beyond"], "22");
  // The card model powers up at 40 degrees, about 1.0 V core and 2.44 V
  // auxiliary supply.
  ASSERT_NE(m["temp_internal_deg_c"], "-") << out_;
  EXPECT_NEAR(std::atof(m["temp_internal_deg_c"].c_str()), 40.0, 1.0);
  EXPECT_NEAR(std::atof(m["vccint_avg_volts"].c_str()), 1.0, 0.05);
  EXPECT_NEAR(std::atof(m["vccaux_avg_volts"].c_str()), 2.44, 0.05);
  EXPECT_NE(m["current_errors"], "-");
  EXPECT_NE(m["current_warnings"], "-");
}

TEST_F(status_e2e, leb_map_text_agrees_with_the_drivers_map) {
  vortel_channel_info_arg info{};
  ASSERT_EQ(uvxc_get_channel_info(dev_->fd, 0, &info), 0);
  const uint32_t lebs = word(&info, VORTEL_CHINFO_EB_COUNT) & 0xFFFF;
  const uint32_t banks = word(&info, VORTEL_CHINFO_BANKS), planes = word(&info, VORTEL_CHINFO_PLANES),
                 pads = word(&info, VORTEL_CHINFO_TOTAL_PADS);
  int status = -1;
  const std::string out = run(dir_, "map " + node_, &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  // init, five header rows, one row per LEB, the result.
  ASSERT_EQ(rows.size(), 1 + 5 + lebs + 1) << out;
  EXPECT_EQ(rows.back(), "result=0");
  EXPECT_EQ(rows[1].substr(0, 10), "    Bank |");
  EXPECT_EQ(rows[1].size(), 10 + 4 * size_t(banks) * planes * pads);
  for (uint32_t leb = 0; leb < lebs; ++leb) {
    vortel_ebmap_entry_arg e{};
    ASSERT_EQ(uvxc_get_ebmap_entry(dev_->fd, 0, uint16_t(leb), &e), 0) << leb;
    // The row: the LEB, its retired mark and one bit per chip as the map
    // holds them.
    char head[16];
    std::snprintf(head, sizeof head, "%6u %c |", leb, e.status == 0 ? ' ' : e.status == 1 ? '*' : e.status == 2 ? '!' : '?');
    std::string want = head;
    for (uint32_t b = 0; b < banks; ++b)
      for (uint32_t p = 0; p < planes; ++p)
        for (uint32_t d = 0; d < pads; ++d) want += (word(e.chip_map, 8 * b + 4 * p) >> d & 1) ? "   1" : "   0";
    EXPECT_EQ(rows[6 + leb], want) << leb;
  }
}

// The card's adapter as the library reports it: its identity from the
// manufacturing information, the modules its board kind expects (one on the
// single card's adapter, two on a two-pipeline card's), and the slot's link,
// which is the root port's above the card: the card's own link unless the
// host sets another.
TEST_F(status_e2e, adapter_of_the_card) {
  const struct {
    const char *what;
    bool dual;
    unsigned speed, width;  // the host's slot link; 0: the card's own
    unsigned board_class;
    const char *expected_modules, *speed_index, *lanes;
  } cases[] = {
      {"single card in a slot of its own link", false, 0, 0, vlx_testing::kSingleCardBoardClass, "1", "1", "8"},
      {"two pipelines in a Gen 3 x4 slot", true, 3, 4, vlx_testing::kDualCardBoardClass, "2", "2", "4"},
      {"single card in a Gen 1 x16 slot", false, 1, 16, vlx_testing::kSingleCardBoardClass, "1", "0", "16"},
  };
  const card::mid::CardDescription card;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    restart(c.dual, c.speed, c.width);
    // The driver's record names the port above the card, with its link.
    vortel_pcie_details_arg link{};
    ASSERT_EQ(uvxc_get_pcie_link_details(dev_->fd, &link), 0);
    const auto *b = reinterpret_cast<const uint8_t *>(&link);
    EXPECT_NE(b[48], 0) << "no upstream port";
    EXPECT_EQ(word(b, 92), c.speed ? c.speed : 2u);
    EXPECT_EQ(b[96], c.width ? c.width : 8u);

    auto m = check("adapter");
    EXPECT_EQ(m["adapter_create"], "0");
    // What the card's manufacturing information was generated from.
    EXPECT_EQ(m["serial_number"], card.board_serial) << out_;
    EXPECT_EQ(m["board_kind"], std::to_string(c.board_class - 1));
    EXPECT_EQ(m["num_expected_nbm"], c.expected_modules);
    EXPECT_EQ(m["pcie_link_speed_gtps"], c.speed_index);
    EXPECT_EQ(m["pcie_link_lanes"], c.lanes);
    EXPECT_EQ(m["compare"], "0");
    EXPECT_EQ(m["csr_adapter_create"], "15 out=null");
  }
}

// A value one process sets is read by another and deleted by a third. The
// store lives on a format that reserves its region, runs while the data
// device is attached, and keeps values only for a registered client.
TEST_F(status_e2e, parameter_values_across_processes) {
  auto ops = [this](const std::string &args) {
    int status = -1;
    const std::string out =
        run_program(dir_, std::string("'" MZL_OPS_CHECK_PATH "' ") + kUnlock + " " + args, &status);
    EXPECT_EQ(status, 0) << out;
    return keyed(out);
  };
  auto f = ops("format " + node_ + " 100 65536");
  ASSERT_EQ(f["result"].substr(0, 2), "0 ") << f["result"];
  auto a = ops("attach " + node_);
  ASSERT_EQ(a["result"].substr(0, 2), "0 ") << a["result"];
  vortel_pps_info_arg info{};
  ASSERT_EQ(uvxc_pps_get_info(dev_->fd, &info), 0) << "the attached device's store answers: " << errno;

  auto pps = [this](const std::string &args) {
    int status = -1;
    const std::string out = run_program(dir_, std::string("'" MZL_PPS_CHECK_PATH "' ") + args, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  const std::string uuid = "5d2a41c07e8b4f3a9c1e60b7d48f2a19";
  // An id nobody registered keeps nothing.
  EXPECT_EQ(pps("set " + node_ + " 7 8 queue-depth=32"), "result=19\n");
  const auto reg = keyed(pps("register " + node_ + " " + uuid));
  ASSERT_EQ(reg.at("result"), "0");
  const std::string client = reg.at("client");
  EXPECT_EQ(pps("set " + node_ + " " + client + " 8 queue-depth=32"), "result=0\n");
  EXPECT_EQ(pps("get " + node_ + " " + client + " 8"), "value=queue-depth=32\nresult=0\n");
  EXPECT_EQ(pps("delete " + node_ + " " + client + " 8"), "result=0\n");
  EXPECT_EQ(pps("get " + node_ + " " + client + " 8"), "result=19\n");
  // The registration outlives its process: the same client is found again.
  EXPECT_EQ(keyed(pps("register " + node_ + " " + uuid)).at("client"), client);
}

}  // namespace

namespace {

// The driver's information record of channel 0 and the warnings the
// library derives from it, on a served card whose media stays in the
// test's folder.
class status_media_e2e : public mzl_test::served_media_card {
 protected:
  uint64_t warnings() {
    int status = -1;
    const std::string out = run(dir_, "module " + node_, &status);
    EXPECT_EQ(status, 0) << out;
    const std::string w = keyed(out)["current_warnings"];
    EXPECT_EQ(w.rfind("0x", 0), 0u) << out;
    return std::strtoull(w.c_str(), nullptr, 16);
  }
  vortel_driver_info_arg info() {
    vortel_driver_info_arg rec{};
    EXPECT_EQ(uvxc_get_driver_info(dev_->fd, &rec), 0);
    return rec;
  }
};

constexpr uint64_t kNoLebMap = 1u << 10, kUpgradeInProgress = 1u << 11;

// A card that leaves the factory carries its LEB map: neither flag is up.
// The same card whose media lost every block's contents has no map to
// read, and its attach is disabled: the driver then reports the map present
// and an upgrade in progress, so that the library warns of an upgrade and
// not of a missing map.
TEST_F(status_media_e2e, a_card_without_a_readable_leb_map_warns_of_an_upgrade) {
  vortel_driver_info_arg rec = info();
  EXPECT_EQ(int(rec.leb_map_present), 1);
  EXPECT_EQ(int(rec.upgrade_in_progress), 0);
  EXPECT_EQ(warnings() & (kNoLebMap | kUpgradeInProgress), 0u);

  vortel_channel_info_arg chinfo{};
  ASSERT_EQ(uvxc_get_channel_info(dev_->fd, 0, &chinfo), 0);
  const uint32_t ebs = word(&chinfo, VORTEL_CHINFO_EB_COUNT) & 0xFFFF;
  ASSERT_GT(ebs, 0u);
  uvxc_channel *ch = uvxc_channel_open(dev_, 0);
  ASSERT_NE(ch, nullptr);
  for (uint32_t eb = 0; eb < ebs; ++eb) EXPECT_EQ(uvxc_ll_erase_block(ch, uint16_t(eb)), 0) << eb;
  uvxc_channel_close(ch);
  close_device();
  host_.stop();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_NE(host_.log_text().find("Unable to read LEB map.  Disabling attach."), std::string::npos)
      << host_.log_text();

  rec = info();
  EXPECT_EQ(int(rec.leb_map_present), 1);
  EXPECT_EQ(int(rec.upgrade_in_progress), 1);
  const uint64_t w = warnings();
  EXPECT_EQ(w & kUpgradeInProgress, kUpgradeInProgress);
  EXPECT_EQ(w & kNoLebMap, 0u);
}

}  // namespace
