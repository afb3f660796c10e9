// The library against the simulated host serving one card
// (vlx-host --serve --cards 1), from this process and from child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vlx/uvxc.h"
#include "vlx_testing/served_host.h"

#ifndef VLX_HOST_PATH
#error "VLX_HOST_PATH must name the vlx-host program"
#endif
#ifndef VLX_DEMO_PATH
#error "VLX_DEMO_PATH must name the library's demo program"
#endif

namespace {

using vlx_testing::read_file;

class ServedCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vlxe2eXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/log";
    ASSERT_TRUE(host_.start(VLX_HOST_PATH, dir_, log_)) << read_file(log_);
    node_ = host_.node();
  }
  static void TearDownTestSuite() {
    if (host_.running()) {
      int status = host_.stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log_);
    }
    unlink(log_.c_str());
    rmdir(dir_.c_str());
  }
  void SetUp() override {
    prev_ = uvxc_set_transport(&uvxc_transport_sim);
    setenv("VLX_DEV_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    uvxc_set_transport(prev_);
    unsetenv("VLX_DEV_DIR");
  }

  // The listed paths and one INFO_PROC read of a text node.
  static std::vector<std::string> info_paths(int fd) {
    std::vector<char> buf(sizeof(vortel_info_proc_arg) + 65536, 0);
    auto *rec = reinterpret_cast<vortel_info_proc_arg *>(buf.data());
    rec->size = 65536;
    rec->mode = VORTEL_INFO_READ;
    errno = 0;
    std::vector<std::string> out;
    if (uvxc_request_done(fd, uvxc_ioctl(fd, VORTEL_IOCTL_INFO_PROC, buf.data())) != 0) return out;
    const char *p = buf.data() + sizeof *rec;
    const char *end = p + std::min<uint32_t>(rec->size, 65536);
    while (p < end && *p) {
      out.emplace_back(p);
      p += out.back().size() + 1;
    }
    return out;
  }

  static std::string dir_, log_, node_;
  static vlx_testing::served_host host_;
  const uvxc_transport *prev_ = nullptr;
};

std::string ServedCard::dir_, ServedCard::log_, ServedCard::node_;
vlx_testing::served_host ServedCard::host_;

TEST_F(ServedCard, InterfaceVersionAndInfoTreeThroughTheSeam) {
  int fd = uvxc_sys_open(node_.c_str());
  ASSERT_GE(fd, 0) << std::strerror(errno);
  vortel_api_version_arg v{};
  ASSERT_EQ(uvxc_ioctl(fd, VORTEL_IOCTL_GET_API_VERSION, &v), 0);
  EXPECT_EQ(v.major, 63);
  EXPECT_EQ(v.minor, 5);
  auto paths = info_paths(fd);
  bool version = false, bus = false;
  for (const auto &p : paths) {
    version |= p.find("vortel.version") != std::string::npos;
    bus |= p.find("vortel.vxc0.bus_id") != std::string::npos;
  }
  EXPECT_TRUE(version && bus) << paths.size();
  EXPECT_EQ(uvxc_sys_close(fd), 0);
}

TEST_F(ServedCard, LockWrappersInTwoProcessesSeeTheOthersPid) {
  int fd = uvxc_sys_open(node_.c_str());
  ASSERT_GE(fd, 0);
  uvxc_lock_clear(fd);
  ASSERT_EQ(uvxc_lock_acquire(fd), 0) << std::strerror(errno);
  int32_t owner = 0;
  EXPECT_EQ(uvxc_lock_query(fd, &owner), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(owner, getpid());
  pid_t child = fork();
  if (child == 0) {
    int cfd = uvxc_sys_open(node_.c_str());
    if (cfd < 0) _exit(10);
    if (uvxc_lock_acquire(cfd) != -1 || errno != EBUSY) _exit(11);
    int32_t seen = 0;
    if (uvxc_lock_query(cfd, &seen) != -1 || errno != EBUSY) _exit(12);
    if (seen != getppid()) _exit(13);
    uvxc_sys_close(cfd);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(uvxc_lock_release(fd), 0);
  EXPECT_EQ(uvxc_lock_query(fd, &owner), 0);
  EXPECT_EQ(owner, -1);
  EXPECT_EQ(uvxc_lock_release(fd), -1);  // not held
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(uvxc_sys_close(fd), 0);
}

TEST_F(ServedCard, DemoProgramListsTheInfoTreeWithValues) {
  // The demo talks through the build's default back end.
  if (prev_ != &uvxc_transport_sim) GTEST_SKIP() << "this build's default back end is not the host's";
  std::string out = dir_ + "/demo.out";
  std::string cmd = std::string("VLX_DEV_DIR='") + dir_ + "' '" + VLX_DEMO_PATH + "' > '" + out +
                    "' 2>&1";
  int status = std::system(cmd.c_str());
  std::string text = read_file(out);
  unlink(out.c_str());
  EXPECT_NE(text.find("Info tree:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vortel.version = 3.2.14.1675 brindleton@"), std::string::npos) << text;
  EXPECT_NE(text.find("vortel.vxc0.bus_id = "), std::string::npos) << text;
  // The host ran with the module's default parameters: the card is running
  // with its whole pool of 5000 requests, each with a 2048-byte record and
  // an I/O context (48 bytes) whose list holds 257 vectors of 40 bytes
  // behind a 32-byte header.
  EXPECT_NE(text.find(".vxc0.free_requests = current 5000,"), std::string::npos) << text;
  EXPECT_NE(text.find(".vxc0.mem_stats.alloced_bytes = " + std::to_string(5000 * (2048 + 48 + 32 + 257 * 40)) + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("MINIMAL MODE"), std::string::npos) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("Driver version: 3.2.14.1675 brindleton@"), std::string::npos) << text;
}

TEST_F(ServedCard, HandshakeIdentityAndConfiguration) {
  int err = 0;
  uvxc_device *dev = uvxc_open(node_.c_str(), &err);
  ASSERT_NE(dev, nullptr) << std::strerror(err);
  vortel_driver_info_arg info;
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(uvxc_get_driver_info(dev->fd, &info), 0);
  EXPECT_EQ(info.mode, VORTEL_DRIVER_MODE_NORMAL);
  EXPECT_EQ(info.api_major, 63);
  EXPECT_EQ(info.api_minor, 5);
  EXPECT_EQ(info.major, 3u);
  EXPECT_EQ(info.minor, 2u);
  EXPECT_EQ(info.micro, 14u);
  EXPECT_EQ(info.build, 1675u);
  EXPECT_EQ(std::string(info.version_text).rfind("3.2.14.1675 brindleton@", 0), 0u);
  EXPECT_EQ(std::strlen(info.version_text), 35u);
  // Every one of the 1064 bytes: the unnamed ones are 0.
  const auto *bytes = reinterpret_cast<const unsigned char *>(&info);
  for (size_t i = 12; i < 20; ++i) EXPECT_EQ(bytes[i], 0) << i;
  // The served card carries its factory LEB map: the map is present and
  // no upgrade of it is in progress.
  EXPECT_EQ(bytes[36], 1);
  EXPECT_EQ(bytes[37], 0);
  for (size_t i = 38; i < 40; ++i) EXPECT_EQ(bytes[i], 0) << i;
  for (size_t i = 40 + 35; i < sizeof info; ++i) ASSERT_EQ(bytes[i], 0) << i;
  char version[VORTEL_VERSION_TEXT_BYTES];
  ASSERT_EQ(uvxc_get_driver_version(dev->fd, version, sizeof version), 0);
  EXPECT_STREQ(version, info.version_text);

  EXPECT_EQ(uvxc_is_control_device(node_.c_str(), 2), 0);
  vortel_identify_arg id{};
  ASSERT_EQ(uvxc_identify(dev->fd, &id), 0);
  EXPECT_EQ(id.object_type, 2);
  EXPECT_STREQ(id.control_name, "vxc0");
  EXPECT_EQ(id.api_major, 63);
  EXPECT_EQ(id.api_minor, 5);
  vortel_pci_info_arg pci{};
  ASSERT_EQ(uvxc_get_pci_info(dev->fd, &pci), 0);
  EXPECT_EQ(pci.bus, 5);
  EXPECT_EQ(pci.vendor, 0x7E51u);

  vortel_config_size_arg size{};
  ASSERT_EQ(uvxc_config_get_size(dev->fd, &size), 0);
  EXPECT_EQ(size.count, 56u);
  EXPECT_EQ(size.bytes, 4536u);
  std::vector<char> keys(size.bytes + 1, 0);
  ASSERT_EQ(uvxc_config_enumerate(dev->fd, size.bytes, keys.data()), 0);
  int names = 0;
  for (const char *p = keys.data(); *p; p += std::strlen(p) + 1) ++names;
  EXPECT_EQ(names, 56);
  uvxc_config_entry *all = nullptr;
  EXPECT_EQ(uvxc_config_get_all(dev->fd, &all), 56);
  uvxc_free(all);
  EXPECT_EQ(uvxc_close_errno(dev), 0);
}

// The device lock across processes: the second one sees the first's pid,
// may not release it, and its register reads are refused meanwhile.
TEST_F(ServedCard, DeviceLockOwnedByTheFirstProcess) {
  int fd = uvxc_sys_open(node_.c_str());
  ASSERT_GE(fd, 0);
  uvxc_lock_clear(fd);
  ASSERT_EQ(uvxc_lock_acquire(fd), 0) << std::strerror(errno);
  pid_t child = fork();
  if (child == 0) {
    int cfd = uvxc_sys_open(node_.c_str());
    if (cfd < 0) _exit(10);
    vortel_lock_arg a{VORTEL_LOCK_ACQUIRE, int32_t(getpid())};
    if (uvxc_ioctl(cfd, VORTEL_IOCTL_LOCK, &a) != -1 || errno != EBUSY) _exit(11);
    if (a.owner != getppid()) _exit(12);
    vortel_lock_arg r{VORTEL_LOCK_RELEASE, int32_t(getpid())};
    if (uvxc_ioctl(cfd, VORTEL_IOCTL_LOCK, &r) != -1 || errno != EPERM) _exit(13);
    if (r.owner != getppid()) _exit(14);
    vortel_reg_access_arg csr{};
    csr.offset = 0x1208;
    csr.width = 2;
    csr.owner = int32_t(getpid());
    if (uvxc_ioctl(cfd, VORTEL_IOCTL_CSR_READ, &csr) != -1 || errno != EINVAL) _exit(15);
    csr.owner = int32_t(getppid());  // naming the owner is not enough
    if (uvxc_ioctl(cfd, VORTEL_IOCTL_CSR_READ, &csr) != -1 || errno != EINVAL) _exit(16);
    uvxc_sys_close(cfd);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int32_t owner = 0;
  EXPECT_EQ(uvxc_lock_query(fd, &owner), -1);
  EXPECT_EQ(owner, getpid());
  EXPECT_EQ(uvxc_lock_release(fd), 0);
  EXPECT_EQ(uvxc_sys_close(fd), 0);
}

}  // namespace
