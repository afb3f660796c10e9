// Format, attach, detach and the unit calls of a served golden card, run by a
// program linked against libmzl.so over the real driver and FTL. A case
// whose request the driver does not answer is skipped with that reason;
// nothing in it is answered by a fake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "check_program.h"
#include "served_media_card.h"
#include "vlx/uvxc.h"

namespace {

using mzl_test::keyed;
using mzl_test::kUnlock;

std::string ops_command(const std::string &dev_dir, const std::string &args) {
  return "VLX_DEV_DIR='" + dev_dir + "' '" MZL_OPS_CHECK_PATH "' " + kUnlock + " " + args;
}

std::string run(const std::string &dev_dir, const std::string &args, int *status) {
  return mzl_test::run_command(ops_command(dev_dir, args), status);
}

// The leading result code of a "code message" value.
std::string result_code(const std::string &v) { return v.substr(0, v.find(' ')); }

std::vector<int> numbers(const std::string &list) {
  std::vector<int> v;
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) v.push_back(std::atoi(item.c_str()));
  return v;
}

// A cache format runs over the parameter store: the whole module, with the
// store's default reservation.
const char *const kCacheFormat = "100 0";

class ops_e2e : public mzl_test::served_media_card {
 protected:
  // Whether the driver answers the format check at all (a query only).
  bool answers_format_check() {
    vortel_format_check_arg rec{};
    errno = 0;
    return uvxc_format_check(dev_->fd, &rec) == 0 || errno != ENOTTY;
  }
  std::map<std::string, std::string> ops(const std::string &mode, const std::string &extra = "") {
    int status = -1;
    out_ = run(dir_, mode + " " + node_ + (extra.empty() ? "" : " " + extra), &status);
    EXPECT_EQ(status, 0) << out_;
    return keyed(out_);
  }
  // Formats and attaches, or says why the case cannot go on.
  std::string format_and_attach(const std::string &pct = "") {
    auto f = ops("format", pct);
    if (result_code(f["result"]) != "0") return "format: " + out_;
    auto a = ops("attach");
    if (result_code(a["result"]) == "25") return "the driver does not answer ATTACH yet";
    if (result_code(a["result"]) != "0") return "attach: " + out_;
    return "";
  }

  std::string out_;
};

TEST_F(ops_e2e, fresh_card_formats_attaches_and_detaches) {
  if (!answers_format_check()) GTEST_SKIP() << "the driver does not answer FORMAT_CHECK yet";
  auto f = ops("format");
  ASSERT_EQ(result_code(f["validate"]), "0") << out_;
  ASSERT_EQ(result_code(f["result"]), "0") << out_;
  const std::vector<int> progress = numbers(f["progress"]);
  ASSERT_FALSE(progress.empty()) << out_;
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  for (size_t k = 1; k < progress.size(); ++k) EXPECT_GE(progress[k], progress[k - 1]) << out_;
  auto s = ops("state");
  EXPECT_EQ(s["nbm_state"], "0") << out_;
  EXPECT_EQ(s["size_bytes"], f["size_bytes"]) << out_;
  EXPECT_EQ(s["sector_size_bytes"], f["sector_size_bytes"]) << out_;

  auto a = ops("attach");
  if (result_code(a["result"]) == "25") GTEST_SKIP() << "the driver does not answer ATTACH yet";
  ASSERT_EQ(result_code(a["result"]), "0") << out_;
  s = ops("state");
  EXPECT_EQ(s["nbm_state"], "2") << out_;
  EXPECT_NE(s["device_name"], "-") << out_;
  auto again = ops("format");
  EXPECT_EQ(result_code(again["validate"]), "24") << out_;

  auto d = ops("detach");
  if (result_code(d["result"]) == "25") GTEST_SKIP() << "the driver does not answer DETACH yet";
  ASSERT_EQ(result_code(d["result"]), "0") << out_;
  EXPECT_EQ(ops("state")["nbm_state"], "0") << out_;
}

TEST_F(ops_e2e, half_format_attaches_half_the_sectors) {
  if (!answers_format_check()) GTEST_SKIP() << "the driver does not answer FORMAT_CHECK yet";
  auto full = ops("sizes");
  const unsigned long long full_bytes = std::strtoull(full["size_bytes"].c_str(), nullptr, 10);
  const std::string why = format_and_attach("50");
  if (!why.empty()) GTEST_SKIP() << why;
  auto s = ops("state");
  const unsigned long long sector = std::strtoull(s["sector_size_bytes"].c_str(), nullptr, 10);
  ASSERT_GT(sector, 0u) << out_;
  EXPECT_EQ(std::strtoull(s["size_bytes"].c_str(), nullptr, 10), full_bytes * 50 / 100 / sector * sector) << out_;
}

TEST_F(ops_e2e, restarted_host_attaches_the_earlier_format) {
  if (!answers_format_check()) GTEST_SKIP() << "the driver does not answer FORMAT_CHECK yet";
  auto f = ops("format");
  ASSERT_EQ(result_code(f["result"]), "0") << out_;
  close_device();
  host_.stop();
  // Without the driver's own attach at load, so that it is the library's
  // attach that finds the earlier format.
  host_.set_params({"auto_attach=0"});
  start();
  EXPECT_EQ(ops("state")["nbm_state"], "0") << out_;
  auto a = ops("attach");
  if (result_code(a["result"]) == "25") GTEST_SKIP() << "the driver does not answer ATTACH yet";
  ASSERT_EQ(result_code(a["result"]), "0") << out_;
  EXPECT_EQ(ops("state")["size_bytes"], f["size_bytes"]) << out_;
}

TEST_F(ops_e2e, a_second_process_cannot_format_meanwhile) {
  if (!answers_format_check()) GTEST_SKIP() << "the driver does not answer FORMAT_CHECK yet";
  FILE *first = popen(ops_command(dir_, "format " + node_).c_str(), "r");
  ASSERT_NE(first, nullptr);
  // The second starts once the first's format is under way.
  char buf[512];
  std::string first_out;
  while (std::fgets(buf, sizeof buf, first)) {
    first_out += buf;
    if (std::strncmp(buf, "started=", 8) == 0 || std::strncmp(buf, "result=", 7) == 0) break;
  }
  auto second = ops("format");
  while (std::fgets(buf, sizeof buf, first)) first_out += buf;
  ASSERT_EQ(pclose(first), 0) << first_out;
  const auto one = keyed(first_out);
  EXPECT_EQ(result_code(one.at("result")), "0") << first_out;
  const std::string refused = second.count("result") ? result_code(second["result"]) : result_code(second["validate"]);
  EXPECT_TRUE(refused == "24" || refused == "32") << out_;
}

TEST_F(ops_e2e, cache_format_attaches_as_a_data_device) {
  auto f = ops("cache-format", kCacheFormat);
  ASSERT_EQ(result_code(f["target"]), "0") << out_;
  ASSERT_EQ(result_code(f["result"]), "0") << out_;
  ASSERT_EQ(result_code(ops("attach")["result"]), "0") << out_;
  auto s = ops("state");
  EXPECT_EQ(s["nbm_state"], "2") << out_;
  EXPECT_NE(s["device_name"], "-") << out_;
  ASSERT_EQ(result_code(ops("detach")["result"]), "0") << out_;
  EXPECT_EQ(ops("state")["nbm_state"], "0") << out_;
  // A clean detach leaves a log that the library's attach takes again.
  ASSERT_EQ(result_code(ops("attach")["result"]), "0") << out_;
  EXPECT_EQ(ops("state")["nbm_state"], "2") << out_;
}

TEST_F(ops_e2e, units_are_listed_created_and_deleted) {
  // A block-format module is its own one unit and has no room for more.
  ASSERT_EQ(format_and_attach(), "");
  EXPECT_EQ(numbers(ops("units")["units"]), std::vector<int>{0}) << "the attached module is listed as its own unit\n"
                                                                 << out_;
  auto refused = ops("create", "1000");
  EXPECT_EQ(result_code(refused["unit_create"]), "2") << out_;
  EXPECT_NE(refused["unit_create"].find("Device not found"), std::string::npos) << out_;
  ASSERT_EQ(result_code(ops("detach")["result"]), "0") << out_;

  // Units beyond the module's own live on a cache-format log.
  ASSERT_EQ(result_code(ops("cache-format", kCacheFormat)["result"]), "0") << out_;
  ASSERT_EQ(result_code(ops("attach")["result"]), "0") << out_;
  EXPECT_TRUE(numbers(ops("units")["units"]).empty()) << out_;
  auto c = ops("create", "1000");
  ASSERT_EQ(result_code(c["unit_create"]), "0") << out_;
  const int id = std::atoi(c["unit"].c_str());
  auto kept = ops("create", "2000");
  ASSERT_EQ(result_code(kept["unit_create"]), "0") << out_;
  const int kept_id = std::atoi(kept["unit"].c_str());
  EXPECT_NE(id, kept_id);
  std::vector<int> both{id, kept_id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(numbers(ops("units")["units"]), both) << out_;
  ASSERT_EQ(result_code(ops("delete", std::to_string(id))["unit_delete"]), "0") << out_;
  EXPECT_EQ(numbers(ops("units")["units"]), std::vector<int>{kept_id}) << out_;
  // A deleted unit cannot be deleted twice.
  EXPECT_NE(result_code(ops("delete", std::to_string(id))["unit_delete"]), "0") << out_;

  // What the case left is listed again after a detach and an attach.
  ASSERT_EQ(result_code(ops("detach")["result"]), "0") << out_;
  ASSERT_EQ(result_code(ops("attach")["result"]), "0") << out_;
  EXPECT_EQ(numbers(ops("units")["units"]), std::vector<int>{kept_id}) << out_;
}

}  // namespace
