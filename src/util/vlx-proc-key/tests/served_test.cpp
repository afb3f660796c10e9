// vlx-proc-key as a process over the served driver: its listing is the
// driver's own key listing, and the version node reads the build's text.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vlx/tool.h"
#include "vlx/uvxc.h"
#include "vlx_testing/read_file.h"
#include "vlx_testing/served_host.h"

namespace {

struct run_result {
  int code = -1;
  std::string out, err;
};

run_result run(const std::string &dev_dir, const std::string &args) {
  const std::string out = dev_dir + "/.out", err = dev_dir + "/.err";
  const std::string cmd =
      "VLX_DEV_DIR='" + dev_dir + "' '" + VLX_PROC_KEY_PATH + "' " + args + " >'" + out + "' 2>'" + err + "'";
  run_result r;
  const int status = std::system(cmd.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = vlx_testing::read_file(out);
  r.err = vlx_testing::read_file(err);
  return r;
}

// The empty-key request, as the driver answers it: every value node's
// dotted path with its NUL.
std::string driver_listing(const std::string &node) {
  int e = 0;
  uvxc_device *dev = uvxc_open(node.c_str(), &e);
  EXPECT_NE(dev, nullptr) << e;
  if (!dev) return "";
  std::vector<uint8_t> buf(sizeof(vortel_info_proc_arg), 0);
  EXPECT_EQ(uvxc_ioctl(dev->fd, VORTEL_IOCTL_INFO_PROC, buf.data()), 0);
  const uint32_t size = reinterpret_cast<vortel_info_proc_arg *>(buf.data())->size;
  buf.assign(sizeof(vortel_info_proc_arg) + size, 0);
  reinterpret_cast<vortel_info_proc_arg *>(buf.data())->size = size;
  EXPECT_EQ(uvxc_ioctl(dev->fd, VORTEL_IOCTL_INFO_PROC, buf.data()), 0);
  uvxc_close(dev, &e);
  return std::string(reinterpret_cast<char *>(buf.data()) + sizeof(vortel_info_proc_arg), size);
}

TEST(proc_key_served, listing_and_version) {
  std::string dir = "/tmp/proc-key-served-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  {
    vlx_testing::served_host host;
    ASSERT_TRUE(host.start(VLX_HOST_PATH, dir, dir + "/host.log")) << host.log_text();
    // The tree still grows while the card's layers come up: compare a run
    // with the listing that stood both before and after it.
    setenv("VLX_DEV_DIR", dir.c_str(), 1);
    std::string listing = driver_listing(dir + "/vxc0"), after;
    run_result all;
    for (int attempt = 0; attempt < 50; ++attempt, listing = after) {
      all = run(dir, "");
      after = driver_listing(dir + "/vxc0");
      if (after == listing) break;
    }
    unsetenv("VLX_DEV_DIR");
    ASSERT_EQ(after, listing) << "the tree never stood still";
    // ".vortel.a.b\0" becomes "vortel/a/b\n".
    std::string want;
    size_t keys = 0;
    for (size_t at = 0; at < listing.size();) {
      const size_t end = listing.find('\0', at);
      std::string key = listing.substr(at + 1, end - at - 1);
      for (char &c : key)
        if (c == '.') c = '/';
      want += key + "\n";
      ++keys;
      at = end == std::string::npos ? listing.size() : end + 1;
    }
    want += "\n";
    ASSERT_GT(keys, 10u) << listing;
    EXPECT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(all.out, want);
    EXPECT_NE(all.out.find("vortel/version\n"), std::string::npos);

    const run_result version = run(dir, "vortel/version");
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(version.out, std::string(tool_build_text()) + "\n\n");
    const run_result missing = run(dir, "vortel/no/such/key");
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "Error: Key '.vortel.no.such.key' is not found.\n");
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
