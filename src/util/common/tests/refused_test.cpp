// Operations that are refused, over a served card and the tools as
// processes: each prints its error on standard error and its exit code, no
// progress line reports it as done, no warning about a running operation
// comes before the refusal, and the card's media is not touched. A format
// that runs still shows its warning and its bar.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/tool_process.h"

namespace {

using vlx_util_test::ends_with;
using vlx_util_test::run_result;

constexpr char kDirTemplate[] = "/tmp/tools-refused-XXXXXX";

// A hash of the media file's contents: the non-zero 4 KiB blocks with their
// offsets, read only where the file holds data (a hole reads as zeros).
uint64_t media_hash(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return 0;
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  std::vector<unsigned char> block(4096);
  const off_t end = lseek(fd, 0, SEEK_END);
  for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < end;) {
    const off_t hole = lseek(fd, at, SEEK_HOLE);
    for (off_t pos = at; pos < hole; pos += off_t(block.size())) {
      const ssize_t got = pread(fd, block.data(), block.size(), pos);
      if (got <= 0) break;
      bool zero = true;
      for (ssize_t i = 0; i < got && zero; ++i) zero = block[size_t(i)] == 0;
      if (zero) continue;
      mix(&pos, sizeof pos);
      mix(block.data(), size_t(got));
    }
    at = lseek(fd, hole, SEEK_DATA);
  }
  close(fd);
  return h;
}

// One card whose media file the suite keeps, beside its control devices.
class refused : public vlx_util_test::served_suite<kDirTemplate> {
 protected:
  static void SetUpTestSuite() {
    start_suite([](vlx_testing::served_host &host, const std::string &dir) {
      EXPECT_EQ(mkdir((dir + "/media").c_str(), 0700), 0);
      host.set_media(dir + "/media");
    });
  }
  static run_result run(const char *program, const std::string &args) {
    return vlx_util_test::run_tool(program, *dir_, args);
  }
};

const char kDoNotInterrupt[] =
    "\nWARNING: Do not interrupt the formatting! If interrupted, the vlx-sure-erase utility may help recover "
    "from format errors. Please see documentation or contact support.\n\n";
const char kDetails[] =
    "\nAdditional details about the error may be found in system logs. Please see documentation or contact "
    "support for further assistance.\n";
const char kEraseWarning[] = "WARNING: sanitizing will destroy any existing data on the device!\n";
const char kPowerWarning[] = "DO NOT TURN OFF POWER";

// The rows run in order on the one module: the size rows on the module as
// the card comes (never formatted, detached), then it is formatted (its bar
// shown) and attached for the rows after.
TEST_F(refused, every_refusal_prints_its_error_and_no_progress) {
  const std::string vxc0 = *dir_ + "/vxc0", vxc9 = *dir_ + "/vxc9", media = *dir_ + "/media/card0.nand";
  const std::string bad = *dir_ + "/bad.vlx";
  {
    FILE *f = std::fopen(bad.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not an archive\n", f);
    std::fclose(f);
  }
  const std::string size_error = "Proposed format size ";
  struct r_case {
    const char *program;
    std::string args;
    bool attached;            // the module's state for the row
    int code;
    std::string out;          // exact
    std::string err_begin;    // the beginning of standard error
    std::string err_end;      // its end (may be empty)
  };
  const std::vector<r_case> cases = {
      {VLX_FORMAT_PATH, "-y -s 5G " + vxc0, false, 2, "",
       "\n" + vxc0 + ": Error detected. " + size_error + "5.000 GBytes is larger than the default size ",
       "\nThe vlx-sure-erase utility may help recover from some format errors.\n" + std::string(kDetails)},
      {VLX_FORMAT_PATH, "-y -b 4K " + vxc0, false, 2, "",
       "\n" + vxc0 +
           ": Error detected. Sector size 4096 bytes is out of range.  Sector size must be between 512 and 512 "
           "bytes.\n\nError: Device '" +
           vxc0 + "' had an error while formatting: Sector size 4096 bytes is out of range.",
       kDetails},
      {VLX_FORMAT_PATH, "-y -o 10T " + vxc0, false, 2, "",
       "\n" + vxc0 + ": Error detected. " + size_error + "10000.000 GBytes is larger than the ", kDetails},
      // An argument the tool refuses itself.
      {VLX_FORMAT_PATH, "-y -s 100 " + vxc0, false, 2, "", "Invalid parameter '-s 100'.\n  Did you specify units?\n",
       ""},
      {VLX_FORMAT_PATH, "-y -b 1M " + vxc0, false, 2, "", "Argument -b has invalid units 'M'. Must be one of 'B','K'\n",
       ""},
      {VLX_FORMAT_PATH, "-y " + vxc0, true, 7, "",
       "\n" + vxc0 + ": Error detected. The device is not detached.\n\nError: Format on '" + vxc0 +
           "' requires the device to be detached.\n" + kDetails,
       ""},
      {VLX_SURE_ERASE_PATH, "-y " + vxc0, true, 1, "",
       "Error: Device '" + vxc0 + "' is not in a valid state.\n   Sure erase requires the device to be detached.\n" +
           "Failure: ",
       "Device:" + vxc0 + "\n"},
      {VLX_UPDATE_PATH, "-y -p '" + bad + "'", true, 1, "PRETENDING: no changes are being made.\n\n",
       "Error: Invalid firmware file " + bad + " for 'vxc0'.\n", ""},
      {VLX_UPDATE_PATH, "-y -d " + vxc0 + " '" + bad + "'", true, 1, "",
       "Error: Invalid firmware file " + bad + " for '" + vxc0 + "'.\n", ""},
      {VLX_UPDATE_PATH, "-l '" + bad + "'", true, 1, "", "", "Error: '" + bad + "' is not a valid firmware archive.\n"},
      {VLX_SURE_ERASE_PATH, "-y " + vxc9, true, 3, "", "Error: Failed to create nbm for device " + vxc9 + ": ", ""},
      {VLX_ATTACH_PATH, vxc9, true, 3, "",
       "Error: Could not find device '" + vxc9 + "'.\nAdditional details about the error may be found in system logs.\n",
       ""},
      // The status tool's errors.
      {VLX_STATUS_PATH, "-F foo.bar " + vxc0, true, 1, "", "Invalid field: foo.bar\n", ""},
      {VLX_STATUS_PATH, "-F nbm.serial_number " + vxc9, true, 3, "",
       "Failed to open device with driver loaded: " + vxc9 + "\n", ""},
      {VLX_STATUS_PATH, "-F nbm.serial_number", true, 2, "", "You must specify a device when using --field.\n", ""},
  };
  bool formatted = false;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args);
    if (c.attached && !formatted) {
      // A format that runs shows its bar to the end.
      const run_result f = run(VLX_FORMAT_PATH, "-y " + vxc0);
      ASSERT_EQ(f.code, 0) << f.err;
      EXPECT_TRUE(ends_with(f.out, "Formatting: [====================] (100%)\n " + vxc0 + " - format successful.\n"))
          << f.out;
      EXPECT_NE(f.out.find(std::string(kDoNotInterrupt) + "Formatting: ["), std::string::npos) << f.out;
      ASSERT_EQ(run(VLX_ATTACH_PATH, "-q " + vxc0).code, 0);
      formatted = true;
    }
    const uint64_t before = media_hash(media);
    const run_result r = run(c.program, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.out.find('%'), std::string::npos) << "no progress: " << r.out;
    EXPECT_EQ(r.out.find(kEraseWarning), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kPowerWarning), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind(c.err_begin, 0), 0u) << r.err;
    EXPECT_TRUE(ends_with(r.err, c.err_end)) << r.err;
    EXPECT_EQ(media_hash(media), before) << "the media was written";
  }
  EXPECT_EQ(run(VLX_STATUS_PATH, "-F nbm.nbm_state " + vxc0).out, "Attached\n");
  EXPECT_EQ(run(VLX_DETACH_PATH, "-q " + vxc0).code, 0);
}

}  // namespace
