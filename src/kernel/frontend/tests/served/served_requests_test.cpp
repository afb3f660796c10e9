// The control requests below the data device over the simulated host
// serving one golden card (vlx-host --serve --cards 1), from this client
// process through the device library's wrappers (uvxc_ioctl where the
// library has none): the data of raw requests and the media event log go
// through the socket's user copies.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vlx/uvxc.h"
#include "vlx_testing/served_host.h"

#ifndef VLX_HOST_PATH
#error "VLX_HOST_PATH must name the vlx-host program"
#endif

namespace {

using vlx_testing::read_file;

// The suite shares one host: its directory, log and process are static, started before the first
// test and stopped after the last. Each test opens its own handle on the card, so what a test
// changes on the media (an erased block, a logged event) is still there for the tests after it.
class ServedRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vlxreqXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/log";
    ASSERT_TRUE(host_.start(VLX_HOST_PATH, dir_, log_)) << read_file(log_);
  }
  static void TearDownTestSuite() {
    // A start that failed leaves no host to stop. Otherwise the exit status is checked too, so a
    // host that crashes or exits nonzero fails the suite even if the tests themselves passed.
    if (host_.running()) {
      int status = host_.stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log_);
    }
    unlink(log_.c_str());
    rmdir(dir_.c_str());
  }
  // The simulation transport goes in before the open, which has to use it, and TearDown puts the
  // previous one back after the close.
  void SetUp() override {
    prev_ = uvxc_set_transport(&uvxc_transport_sim);
    int err = 0;
    dev_ = uvxc_open(host_.node().c_str(), &err);
    ASSERT_NE(dev_, nullptr) << err;
    fd_ = dev_->fd;
  }
  void TearDown() override {
    // A fatal failure in SetUp still runs TearDown, so the handle may be null here.
    if (dev_) uvxc_close_errno(dev_);
    uvxc_set_transport(prev_);
  }
  static uint32_t u32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  static std::string dir_, log_;
  static vlx_testing::served_host host_;
  const uvxc_transport *prev_ = nullptr;
  uvxc_device *dev_ = nullptr;
  int fd_ = -1;
};

std::string ServedRequests::dir_, ServedRequests::log_;
vlx_testing::served_host ServedRequests::host_;

TEST_F(ServedRequests, ChannelInfoAndStateOfTheGoldenCard) {
  vortel_channel_info_arg info;
  std::memset(&info, 0, sizeof info);
  ASSERT_EQ(uvxc_get_channel_info(fd_, 0, &info), 0) << std::strerror(errno);
  const auto *b = reinterpret_cast<const uint8_t *>(&info);
  EXPECT_EQ(u32(b + VORTEL_CHINFO_EB_COUNT) & 0xffff, 64u);
  EXPECT_EQ(u32(b + VORTEL_CHINFO_BANKS), 4u);
  EXPECT_EQ(u32(b + VORTEL_CHINFO_TOTAL_PADS), 8u);
  EXPECT_EQ(u32(b + VORTEL_CHINFO_PAGES_PER_EB) & 0xffff, 128u * 4) << "page slots of four banks";
  vortel_channel_info_arg bad;
  EXPECT_EQ(uvxc_get_channel_info(fd_, 1, &bad), -1);
  EXPECT_EQ(errno, EINVAL);

  vortel_channel_state_arg st;
  std::memset(&st, 0, sizeof st);
  ASSERT_EQ(uvxc_get_channel_state(fd_, 0, &st), 0);
  EXPECT_EQ(st.state, 1) << "detached";
  EXPECT_EQ(st.progress, -1);
  EXPECT_EQ(st.minimal, 0);
}

// Writes through the library and reads back through a raw request, so the two paths must agree on
// where page 1 lies. The erase comes first because flash pages are written on erased media.
TEST_F(ServedRequests, RawEraseWriteAndReadBackOfOneEraseBlock) {
  uvxc_channel *ch = uvxc_channel_open(dev_, 0);
  ASSERT_NE(ch, nullptr) << std::strerror(errno);
  const uint16_t eb = 20;
  // Page 1: the library writes at the page's figures from GET_PAGE_ADDRESS.
  vortel_page_address_arg pa{};
  pa.erase_block = eb;
  pa.page = 1;
  ASSERT_EQ(uvxc_ioctl(fd_, VORTEL_IOCTL_GET_PAGE_ADDRESS, &pa), 0);
  const uint32_t units = pa.units_in_page, offset = pa.unit_offset;
  ASSERT_GT(units, 0u);

  ASSERT_EQ(uvxc_ll_erase_block(ch, eb), 0) << std::strerror(errno);
  std::vector<uint8_t> data(units);
  std::mt19937 rng(20);
  for (auto &x : data) x = uint8_t(rng());
  ASSERT_EQ(uvxc_ll_write_page(ch, eb, 1, data.data(), units), 0) << std::strerror(errno);

  // The request is a record with its data right behind it: the read fills the `units` bytes after
  // the header. The buffer starts zeroed, so a read that copied nothing back does not match the
  // random data.
  std::vector<uint8_t> buf(sizeof(vortel_user_ll_request) + units, 0);
  auto *rec = reinterpret_cast<vortel_user_ll_request *>(buf.data());
  rec->type = 2;
  rec->op = 1;
  rec->subcode = 2;
  rec->override_value = -1;
  rec->erase_block = eb;
  rec->page_address = offset;
  rec->length = units;
  ASSERT_EQ(uvxc_ioctl(fd_, VORTEL_IOCTL_LL_REQUEST, buf.data()), 0) << std::strerror(errno);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + sizeof *rec, buf.end()), data);

  // An erase of the erase block one past the channel's.
  EXPECT_EQ(uvxc_ll_erase_block(ch, 64), -1);
  EXPECT_EQ(errno, EINVAL);
  uvxc_channel_close(ch);
}

// Counts the entries with status 0 one by one and expects the library's own count over the same 64
// blocks to agree. Entry 64, one past the last, is refused.
TEST_F(ServedRequests, MapEntriesCountAndMediaEventLog) {
  uint32_t good = 0;
  for (uint16_t eb = 0; eb < 64; eb++) {
    vortel_ebmap_entry_arg e;
    std::memset(&e, 0, sizeof e);
    ASSERT_EQ(uvxc_get_ebmap_entry(fd_, 0, eb, &e), 0) << eb;
    good += e.status == 0;
  }
  EXPECT_GT(good, 0u);
  EXPECT_EQ(uvxc_count_usable_ebs(fd_, 0, 0, 64), int64_t(good));
  EXPECT_EQ(uvxc_count_usable_ebs(fd_, 0, 0, 0), 0);
  vortel_ebmap_entry_arg e;
  EXPECT_EQ(uvxc_get_ebmap_entry(fd_, 0, 64, &e), -1);
  EXPECT_EQ(errno, EINVAL);

  // The log's first word is its total size. The returned log is freed on each call, and a null log
  // counts as 0, so the comparisons below fail instead of reading through it.
  auto log_bytes = [&] {
    void *log = uvxc_mel_get_log(fd_);
    EXPECT_NE(log, nullptr);
    uint32_t total = log ? u32(static_cast<uint8_t *>(log)) : 0;
    uvxc_free(log);
    return total;
  };
  const uint32_t before = log_bytes();
  EXPECT_GE(before, uint32_t(VORTEL_MEL_HEADER_BYTES));
  uint16_t chips[480];
  for (auto &c : chips) c = 0xffff;
  chips[5] = 1;
  uvxc_mel_time t{-1, 0, 0};
  ASSERT_EQ(uvxc_mel_add_user_failure(fd_, 13, chips, "e2e", "test", &t, 0), 0) << std::strerror(errno);
  EXPECT_GT(log_bytes(), before) << "the event is in the log";
}

TEST_F(ServedRequests, SensorsReadingsAndIdentity) {
  vortel_sensors_arg s;
  std::memset(&s, 0, sizeof s);
  ASSERT_EQ(uvxc_get_sensors(fd_, &s), 0) << std::strerror(errno);
  EXPECT_NE(s.temp, 0) << "the card's system monitor";
  EXPECT_GT(s.core_max, s.core_throttle_start);

  // Prefilled with 0xee so that the zeros checked below must come from the call. The last slot
  // read starts at 12 + 8 * 63 = 516, and its four bytes end exactly at 520.
  std::vector<uint8_t> readings(520, 0xee);
  ASSERT_EQ(uvxc_ioctl(fd_, VORTEL_IOCTL_GET_SMP_READINGS, readings.data()), 0);
  const uint32_t n = u32(readings.data());
  EXPECT_LE(n, 64u);
  for (uint32_t i = n; i < 64; i++) EXPECT_EQ(u32(readings.data() + 12 + 8 * i), 0u) << i;

  vortel_device_info_arg info;
  // Filled with ones first, so the all-zero uuid below shows that the call wrote the field rather
  // than left it.
  std::memset(&info, 0xff, sizeof info);
  ASSERT_EQ(uvxc_get_device_info(fd_, &info), 0);
  EXPECT_STREQ(info.device_name, "vxc0");
  EXPECT_NE(info.device_label[0], 0);
  EXPECT_EQ(info.master, 1);
  EXPECT_EQ(std::vector<uint8_t>(info.data_device_uuid, info.data_device_uuid + 16), std::vector<uint8_t>(16, 0));

  vortel_serials_arg serials;
  ASSERT_EQ(uvxc_get_serial_numbers(fd_, &serials), 0);
  // The fourth serial text is read as binary here: one word at 0 and the kind at 12. Its leading
  // bytes also serve as the key of the query below.
  uint32_t device, kind;
  std::memcpy(&device, serials.text[3], 4);
  std::memcpy(&kind, serials.text[3] + 12, 4);
  EXPECT_EQ(kind, 0u) << "the main record lives in an EEPROM";
  EXPECT_EQ(device, 0xa0u);
  vortel_midprom_arg q;
  std::memset(&q, 0, sizeof q);
  std::memcpy(q.key, serials.text[3], sizeof q.key);
  ASSERT_EQ(uvxc_midprom_query(fd_, &q), 0) << std::strerror(errno);

  vortel_pci_info_arg pci;
  ASSERT_EQ(uvxc_get_pci_info(fd_, &pci), 0);
  vortel_pcie_link_arg link;
  std::memset(&link, 0, sizeof link);
  ASSERT_EQ(uvxc_get_pcie_link_info(fd_, &link), 0) << std::strerror(errno);
  EXPECT_EQ(link.bus, pci.bus);
  EXPECT_EQ(link.device, pci.device);
  EXPECT_EQ(link.function, pci.function);
}

}  // namespace
