// A stand-in SDK without the extended operations (no name ending in 2):
// each goes out as its plain request, every field at its place and every
// other byte zero, with the caller's progress passed on.
#include <gtest/gtest.h>

#include <thread>

#include "sdk_test_support.h"
#include "end_to_end.h"
#include "vlx_mgmt_mzl/sdk_backend/libvlx_plain_forms.h"
#include "vlx_mgmt_mzl/sdk_backend/translators.h"

namespace {

void note_progress(uint64_t, int16_t progress, void* context) {
  *static_cast<int16_t*>(context) = progress;
}

class PlainForms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_test::on_library_path(VLX_LIBVLX_DIR)) << "run through CTest";
    sdk_test::register_messages();
    fake_vlx_reset();
    t_ = vlx::acquire_libvlx();
    ASSERT_NE(t_, nullptr);
    h_.version = 7;
    h_.by_index = 0;
    h_.index = 0;
    h_.path = name_;
    h_.module = 3;  // the SDK's own words are not passed on
    p_.version = 7;
    p_.total = 100;
    p_.callback = &note_progress;
    p_.context = &seen_;
  }
  void TearDown() override { vlx::release_libvlx(&t_); }

  // The plain request's head as the adapters must build it.
  vlx_plain_head head() const {
    vlx_plain_head want{};
    want.version = 7;
    want.by_index = h_.by_index;
    want.index = h_.index;
    want.path = h_.path;
    return want;
  }
  // The progress record the plain form saw: the caller's without version.
  void expect_progress(int entry) const {
    vlx_plain_progress got{};
    ASSERT_EQ(fake_vlx_last_progress(entry, &got, sizeof got), sizeof got);
    EXPECT_EQ(got.zero0, 0u);
    EXPECT_EQ(got.zero1, 0u);
    EXPECT_EQ(got.total, 100u);
    EXPECT_EQ(got.callback, &note_progress);
    EXPECT_EQ(got.context, &seen_);
  }
  template <typename R>
  R sent(int entry) const {
    R r;
    memset(&r, 0xee, sizeof r);
    EXPECT_EQ(fake_vlx_last_request(entry, &r, sizeof r), sizeof r);
    return r;
  }

  vlx::libvlx_interface* t_ = nullptr;
  char name_[8] = "vxc4";
  vlx_quillon_handle h_{};
  vlx_progress p_{};
  int16_t seen_ = -1;
};

TEST_F(PlainForms, Format) {
  ASSERT_EQ(t_->vlx_format_quillon2, &vlx::libvlx_plain_vlx_format_quillon);
  const int entry = SDK_ENTRY(vlx_format_quillon);
  const uint32_t words[] = {0, 0x123456ab};
  fake_vlx_set_operation_status(entry, words, 2);
  const int16_t steps[] = {10, 60};
  fake_vlx_set_progress_steps(entry, steps, 2);
  sdk_test::record<vlx_quillon_format_request> req;
  req.at(VLX_FORMAT_REQUEST_WORD4, uint32_t{10})
      .at(VLX_FORMAT_REQUEST_FORCE, uint8_t{1})
      .at(VLX_FORMAT_REQUEST_SIZE_MIB, uint64_t{0x0000000500000007})
      .at(VLX_FORMAT_REQUEST_WORD20, uint32_t{10})
      .at(VLX_FORMAT_REQUEST_SECTOR_SIZE, uint32_t{4096})
      .at(VLX_FORMAT_REQUEST_WORD28, uint32_t{0x99});
  EXPECT_EQ(t_->vlx_format_quillon2(&h_, &req.r, &p_), 0);
  vlx_format_plain_request got = sent<vlx_format_plain_request>(entry);
  vlx_format_plain_request want;
  memset(&want, 0, sizeof want);
  want.head = head();
  want.word4 = 10;
  want.size_low = 7;
  want.size_high = 5;
  want.word20 = 10;
  want.force = 1;
  want.sector_size = 4096;
  want.word28 = 0x99;
  EXPECT_NE(got.progress, nullptr);
  want.progress = got.progress;  // the adapter's own copy, gone after the call
  EXPECT_EQ(memcmp(&got, &want, sizeof want), 0);
  expect_progress(entry);
  EXPECT_EQ(seen_, 60);
  // The second status word's low byte lands in the request's byte +32.
  EXPECT_EQ(vlx::sdk_field<uint8_t>(&req.r, VLX_FORMAT_REQUEST_PLAIN_RESULT), 0xab);

  const uint32_t failing[] = {21, 0};
  fake_vlx_set_operation_status(entry, failing, 2);
  int32_t status = t_->vlx_format_quillon2(&h_, &req.r, &p_);
  EXPECT_EQ(status, 21);
  EXPECT_EQ(vlx::map_vlx_format_status_to_mzl_error(status, nullptr), 1u);
  EXPECT_EQ(vlx::sdk_field<uint8_t>(&req.r, VLX_FORMAT_REQUEST_PLAIN_RESULT), 0);
}

// A held operation reports its steps through the caller's callback, then
// blocks until released; its status comes after the release.
TEST_F(PlainForms, AHeldOperationBlocksUntilReleased) {
  const int entry = SDK_ENTRY(vlx_attach_quillon);
  const int16_t steps[] = {5, 40, 75};
  fake_vlx_set_progress_steps(entry, steps, 3);
  const uint32_t words[] = {6};
  fake_vlx_set_operation_status(entry, words, 1);
  fake_vlx_hold(entry);
  sdk_test::record<vlx_quillon_attach_request> req;
  int32_t status = -1;
  std::thread worker([&] { status = t_->vlx_attach_quillon2(&h_, &req.r, &p_); });
  EXPECT_EQ(fake_vlx_wait_held(entry), 1u);
  EXPECT_EQ(seen_, 75);
  fake_vlx_release(entry);
  worker.join();
  EXPECT_EQ(status, 6);
  EXPECT_EQ(vlx::map_vlx_attach_status_to_mzl_error(status, nullptr), 26u);
}

TEST_F(PlainForms, Update) {
  const int entry = SDK_ENTRY(vlx_update_quillon_firmware);
  const uint32_t words[] = {15};
  fake_vlx_set_operation_status(entry, words, 1);
  const char* archive = "/tmp/firmware.nzr";
  vlx_quillon_update_request req{};
  req.version = 7;
  req.archive_path = archive;
  req.bypass_check = 4;
  req.pretend = 1;
  int32_t status = t_->vlx_update_quillon_firmware2(&h_, &req, &p_);
  EXPECT_EQ(status, 15);
  EXPECT_EQ(vlx::map_vlx_update_status_to_mzl_error(status, nullptr), 0u);
  vlx_update_plain_request got = sent<vlx_update_plain_request>(entry);
  vlx_update_plain_request want;
  memset(&want, 0, sizeof want);
  want.head = head();
  want.archive_path = archive;
  want.bypass_check = 4;
  want.pretend = 1;
  want.progress = got.progress;
  EXPECT_NE(got.progress, nullptr);
  EXPECT_EQ(memcmp(&got, &want, sizeof want), 0);
  expect_progress(entry);
}

TEST_F(PlainForms, Detach) {
  const int entry = SDK_ENTRY(vlx_detach_quillon);
  const uint32_t words[] = {4};
  fake_vlx_set_operation_status(entry, words, 1);
  sdk_test::record<vlx_quillon_detach_request> req;
  req.at(VLX_DETACH_REQUEST_MODE, uint32_t{0x10a}).at(VLX_DETACH_REQUEST_FORCE, uint8_t{1});
  int32_t status = t_->vlx_detach_quillon2(&h_, &req.r, &p_);
  EXPECT_EQ(vlx::map_vlx_detach_status_to_mzl_error(status, nullptr), 32u);
  vlx_detach_plain_request got = sent<vlx_detach_plain_request>(entry);
  vlx_detach_plain_request want;
  memset(&want, 0, sizeof want);
  want.head = head();
  want.mode = 0x10a;
  want.mode_low = 0x0a;
  want.progress = got.progress;
  EXPECT_NE(got.progress, nullptr);
  EXPECT_EQ(memcmp(&got, &want, sizeof want), 0);
  expect_progress(entry);
}

TEST_F(PlainForms, Attach) {
  const int entry = SDK_ENTRY(vlx_attach_quillon);
  const uint32_t words[] = {2};
  fake_vlx_set_operation_status(entry, words, 1);
  sdk_test::record<vlx_quillon_attach_request> req;
  req.at(VLX_ATTACH_REQUEST_WORD, uint32_t{0xdead});  // not read
  h_.by_index = 1;
  h_.index = 2;
  h_.path = nullptr;
  int32_t status = t_->vlx_attach_quillon2(&h_, &req.r, &p_);
  EXPECT_EQ(vlx::map_vlx_attach_status_to_mzl_error(status, nullptr), 47u);
  vlx_attach_plain_request got = sent<vlx_attach_plain_request>(entry);
  vlx_attach_plain_request want;
  memset(&want, 0, sizeof want);
  want.head = head();
  want.progress = got.progress;
  EXPECT_NE(got.progress, nullptr);
  EXPECT_EQ(memcmp(&got, &want, sizeof want), 0);
  EXPECT_EQ(got.head.by_index, 1u);
  EXPECT_EQ(got.head.index, 2u);
  expect_progress(entry);
}

TEST_F(PlainForms, ArchiveVersion) {
  const int entry = SDK_ENTRY(vlx_get_nzr_firmware_ver);
  const char* archive = "/tmp/next.nzr";
  vlx_nzr_ver_request req{};
  req.version = 7;
  req.archive_path = archive;
  struct {
    std::vector<uint32_t> words;
    vlx_firmware_version expect;
  } cases[] = {
      {{0, 99, 3, 2, 14}, {8, 3, 2, 14}},   // the word at +4 is not used
      {{3, 99, 3, 2, 14}, {8, 8, 8, 8}},    // a failure leaves the record
  };
  for (const auto& c : cases) {
    fake_vlx_set_operation_status(entry, c.words.data(), static_cast<uint32_t>(c.words.size()));
    vlx_firmware_version v{8, 8, 8, 8};
    int32_t status = t_->vlx_get_nzr_firmware_ver2(&h_, &req, &v, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(status, static_cast<int32_t>(c.words[0]));
    EXPECT_EQ(v.revision, c.expect.revision);
    EXPECT_EQ(v.major, c.expect.major);
    EXPECT_EQ(v.minor, c.expect.minor);
    EXPECT_EQ(v.micro, c.expect.micro);
    vlx_nzr_ver_plain_request got = sent<vlx_nzr_ver_plain_request>(entry);
    vlx_nzr_ver_plain_request want;
    memset(&want, 0, sizeof want);
    want.head = head();
    want.archive_path = archive;
    EXPECT_EQ(memcmp(&got, &want, sizeof want), 0);
  }
  EXPECT_EQ(vlx::map_vlx_nzr_ver_status_to_mzl_error(3, nullptr), 52u);
}

// Through the provider's forwarders over the plain forms: the same results,
// the format's default size in its plain request.
TEST(PlainVariant, EndToEndThroughTheForwarders) {
  sdk_test::end_to_end r;
  ASSERT_NO_FATAL_FAILURE(sdk_test::run_end_to_end_over(VLX_LIBVLX_DIR, &r));
  EXPECT_EQ(r.init, 0u);
  EXPECT_EQ(r.found, 1u);
  EXPECT_EQ(r.serial, "4242");
  EXPECT_EQ(r.state, 0u);
  EXPECT_EQ(r.format, 0u);
  EXPECT_EQ(r.attach, 0u);
  EXPECT_EQ(r.detach, 0u);
  vlx_format_plain_request sent{};
  ASSERT_EQ(fake_vlx_last_request(SDK_ENTRY(vlx_format_quillon), &sent, sizeof sent), sizeof sent);
  EXPECT_EQ(sent.size_low, 400000u);
  EXPECT_EQ(sent.size_high, 0u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_attach_quillon), FAKE_VLX_ANY), 1u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_detach_quillon), FAKE_VLX_ANY), 1u);
}

}  // namespace
