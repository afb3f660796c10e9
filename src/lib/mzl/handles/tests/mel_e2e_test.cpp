// The media event log and the sure-erase of a served card, run by a program
// linked against libmzl.so over the real driver and FTL: the driver's log
// as a document and back into its erase-block map, and a sure-erase that
// leaves the data blocks erased, the retired blocks retired and the card
// formatted as before, also after a restart on the same media.
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "check_program.h"
#include "served_media_card.h"
#include "vlx/testing/fake_media.h"
#include "vlx/uvxc.h"

namespace {

using mzl_test::keyed;
using mzl_test::kUnlock;

constexpr uint16_t kRetiredLeb = 5;
constexpr int kRetiredChip = 3;
constexpr uint16_t kDataBlock = 40;

std::string result_code(const std::string &v) { return v.substr(0, v.find(' ')); }

class mel_e2e : public mzl_test::served_media_card {
 protected:
  std::map<std::string, std::string> program(const char *path, const std::string &args) {
    int status = -1;
    out_ = mzl_test::run_program(dir_, std::string("'") + path + "' " + kUnlock + " " + args, &status);
    EXPECT_EQ(status, 0) << out_;
    return keyed(out_);
  }
  std::string format() { return result_code(program(MZL_OPS_CHECK_PATH, "format " + node_)["result"]); }
  std::string mel(const std::string &mode, const std::string &arg) {
    auto k = program(MZL_MEL_CHECK_PATH, mode + " " + node_ + " " + arg);
    return result_code(k[mode == "sure_erase" ? "result" : mode]);
  }
  std::string write_file(const std::string &name, const std::string &text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  static std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The first word of an erase block's chip map in the driver's map.
  uint32_t chips_of(uint16_t eb) {
    vortel_ebmap_entry_arg rec{};
    EXPECT_EQ(uvxc_get_ebmap_entry(dev_->fd, 0, eb, &rec), 0);
    uint32_t w = 0;
    std::memcpy(&w, rec.chip_map, 4);
    return w;
  }
  // Retires one chip of kRetiredLeb through a played document.
  void retire() {
    const std::string doc =
        "<media_event_log><event type=\"explicit retirement\" leb=\"" + std::to_string(kRetiredLeb) +
        "\" tool=\"e2e\" reason=\"test\"><failure chip=\"" + std::to_string(kRetiredChip) +
        "\" peb=\"1\"/></event></media_event_log>";
    ASSERT_EQ(mel("write", write_file("retire.xml", doc)), "0") << out_;
  }
  vortel_format_params_arg format_params() {
    vortel_format_params_arg p{};
    EXPECT_EQ(uvxc_get_format_params(dev_->fd, &p), 0);
    return p;
  }
  // Page 0 of `eb` as the media holds it, read raw.
  std::vector<uint8_t> read_page(uint16_t eb) { return vlx::testing::read_raw_page(dev_, eb); }

  std::string out_;
};

TEST_F(mel_e2e, the_log_goes_out_as_a_document_and_back_into_the_map) {
  ASSERT_EQ(format(), "0") << out_;
  const uint32_t good = chips_of(kRetiredLeb);
  retire();
  const uint32_t retired = chips_of(kRetiredLeb);
  EXPECT_NE(retired, good);
  EXPECT_EQ(retired & (1u << kRetiredChip), 0u) << "the chip is out of the LEB";

  const std::string saved = dir_ + "/saved.xml";
  ASSERT_EQ(mel("read", saved + " pretty"), "0") << out_;
  TiXmlDocument doc;
  ASSERT_TRUE(doc.LoadFile(saved.c_str())) << read_file(saved);
  const TiXmlElement *root = doc.FirstChildElement("media_event_log");
  ASSERT_NE(root, nullptr);
  vortel_device_info_arg info{};
  ASSERT_EQ(uvxc_get_device_info(dev_->fd, &info), 0);
  EXPECT_STREQ(root->Attribute("serial"), info.serial_number);
  // The document has one element per event of the driver's log.
  size_t bytes = 0;
  auto *log = static_cast<uint8_t *>(uvxc_mel_get_log_sized(dev_->fd, &bytes));
  ASSERT_NE(log, nullptr);
  uint32_t total = 0;
  std::memcpy(&total, log, 4);
  size_t driver_events = 0;
  for (size_t at = VORTEL_MEL_HEADER_BYTES; at + 4 <= total && at + 4 <= bytes;) {
    uint16_t tag = 0, size = 0;
    std::memcpy(&tag, log + at, 2);
    std::memcpy(&size, log + at + 2, 2);
    if (size == 0) break;
    driver_events += (tag >> 8) == 0;
    at += size;
  }
  uvxc_free(log);
  size_t doc_events = 0;
  bool found = false;
  for (const TiXmlElement *ev = root->FirstChildElement("event"); ev; ev = ev->NextSiblingElement("event")) {
    ++doc_events;
    int leb = -1, chip = -1;
    const TiXmlElement *f = ev->FirstChildElement("failure");
    if (ev->Attribute("type") && std::string(ev->Attribute("type")) == "explicit retirement" &&
        ev->QueryIntAttribute("leb", &leb) == TIXML_SUCCESS && leb == kRetiredLeb && f &&
        f->QueryIntAttribute("chip", &chip) == TIXML_SUCCESS && chip == kRetiredChip)
      found = true;
  }
  EXPECT_EQ(doc_events, driver_events) << read_file(saved);
  EXPECT_TRUE(found) << read_file(saved);

  // The map reset to all good comes back from the saved document.
  ASSERT_EQ(uvxc_ebmap_reset(dev_->fd), 0);
  ASSERT_EQ(uvxc_ebmap_hold_writes(dev_->fd, 0), 0);
  EXPECT_EQ(chips_of(kRetiredLeb), good);
  ASSERT_EQ(mel("write", saved), "0") << out_;
  EXPECT_EQ(chips_of(kRetiredLeb), retired);
}

TEST_F(mel_e2e, sure_erase_keeps_retired_blocks_and_the_format) {
  ASSERT_EQ(format(), "0") << out_;
  retire();
  const uint32_t retired = chips_of(kRetiredLeb);
  const vortel_format_params_arg before = format_params();
  ASSERT_GT(before.sector_count, 0u);

  // Data on a block the format left alone, read back raw.
  uvxc_channel *ch = uvxc_channel_open(dev_, 0);
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(uvxc_ll_erase_block(ch, kDataBlock), 0);
  const std::vector<uint8_t> page = read_page(kDataBlock);
  ASSERT_FALSE(page.empty());
  std::vector<uint8_t> data(page.size(), 0x3C);
  ASSERT_EQ(uvxc_ll_write_page(ch, kDataBlock, 0, data.data(), uint32_t(data.size())), 0);
  uvxc_channel_close(ch);
  ASSERT_EQ(read_page(kDataBlock), data);

  ASSERT_EQ(mel("sure_erase", "0"), "0") << out_;
  EXPECT_EQ(read_page(kDataBlock), std::vector<uint8_t>(page.size(), 0xFF)) << "the data is gone";
  EXPECT_EQ(chips_of(kRetiredLeb), retired) << "the retired chip stays retired";
  const vortel_format_params_arg after = format_params();
  EXPECT_EQ(after.sector_size, before.sector_size);
  EXPECT_EQ(after.sector_count, before.sector_count);
  EXPECT_NE(std::memcmp(after.format_uuid, before.format_uuid, 16), 0) << "a new format";

  close_device();
  host_.stop();
  start();
  EXPECT_EQ(chips_of(kRetiredLeb), retired);
  const vortel_format_params_arg restarted = format_params();
  EXPECT_EQ(restarted.sector_size, before.sector_size);
  EXPECT_EQ(restarted.sector_count, before.sector_count);
  EXPECT_EQ(std::memcmp(restarted.format_uuid, after.format_uuid, 16), 0);
}

}  // namespace
