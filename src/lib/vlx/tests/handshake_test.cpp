// Control-device access against the fake driver: the version handshake,
// the re-handshake after an unknown request, probing, the node scan,
// closing, the control-device test and the process services.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "vlx/testing/fake_driver.h"
#include "vlx/uvxc.h"

namespace {

using vlx::testing::fake_call;
using vlx::testing::fake_driver;

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override { fk.add_index(0); }
  fake_driver fk;
};

TEST_F(Handshake, VersionMatrix) {
  struct {
    int32_t api_major, api_minor;
    uint32_t major, minor, micro, build;
    bool pass;
    int err;
  } cases[] = {
      {63, 5, 3, 2, 14, 1675, true, 0},
      {63, 5, 3, 2, 14, 99999, true, 0},  // the build is not compared
      {63, 4, 3, 2, 14, 1675, false, UVXC_EAPIVERSION},
      {64, 5, 3, 2, 14, 1675, false, UVXC_EAPIVERSION},
      {63, 5, 3, 2, 13, 1675, false, 0},
      {63, 5, 4, 2, 14, 1675, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.api_minor * 1000 + c.micro);
    fk.set_api_version(c.api_major, c.api_minor);
    fk.set_driver_version(c.major, c.minor, c.micro, c.build);
    int err = -1;
    errno = 12345;
    uvxc_device *dev = uvxc_open(fk.node_path(0).c_str(), &err);
    EXPECT_EQ(dev != nullptr, c.pass);
    EXPECT_EQ(err, c.err);
    if (dev) {
      EXPECT_EQ(dev->users, 0);
      EXPECT_EQ(uvxc_close_errno(dev), 0);
    } else {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(fk.open_descriptors(), 0u);  // a failed handshake closes
  }
}

TEST_F(Handshake, RequestFailuresOfTheHandshakeItself) {
  fk.fail_always(VORTEL_IOCTL_GET_API_VERSION, ENOTTY);
  int err = 0;
  EXPECT_EQ(uvxc_open(fk.node_path(0).c_str(), &err), nullptr);
  EXPECT_EQ(err, ENOTTY);
  // No re-handshake after the handshake's own requests.
  EXPECT_EQ(fk.numbers(), std::vector<uint32_t>{VORTEL_IOCTL_GET_API_VERSION});
  fk.clear(VORTEL_IOCTL_GET_API_VERSION);
  fk.fail_always(VORTEL_IOCTL_GET_DRIVER_INFO, EIO);
  EXPECT_EQ(uvxc_open(fk.node_path(0).c_str(), &err), nullptr);
  EXPECT_EQ(err, EIO);
  EXPECT_EQ(uvxc_open((fk.root() + "/vxc9").c_str(), &err), nullptr);
  EXPECT_EQ(err, ENOENT);
  fk.set_open_error(fk.node_path(0), EACCES);
  EXPECT_EQ(uvxc_open_by_index(0, &err), nullptr);
  EXPECT_EQ(err, EACCES);
}

TEST_F(Handshake, ARefusedRequestIsFollowedByTheTwoHandshakeRequestsAndKeepsItsReason) {
  uvxc_device *dev = uvxc_open_by_index(0, nullptr);
  ASSERT_NE(dev, nullptr);
  vortel_nand_id_arg id{};
  const std::vector<uint32_t> both = {VORTEL_IOCTL_GET_NAND_ID, VORTEL_IOCTL_GET_API_VERSION,
                                      VORTEL_IOCTL_GET_DRIVER_INFO};
  const std::vector<uint32_t> first = {VORTEL_IOCTL_GET_NAND_ID, VORTEL_IOCTL_GET_API_VERSION};
  struct {
    const char *what;
    void (*driver)(fake_driver &);
    int err;
    const std::vector<uint32_t> &sent;
  } cases[] = {
      {"still passes", [](fake_driver &) {}, ENOTTY, both},
      {"other interface", [](fake_driver &f) { f.set_api_version(63, 4); }, UVXC_EAPIVERSION, first},
      {"other release", [](fake_driver &f) { f.set_driver_version(3, 2, 13, 1); }, ENOTTY, both},
      {"handshake fails", [](fake_driver &f) { f.fail_always(VORTEL_IOCTL_GET_DRIVER_INFO, EIO); },
       EIO, both},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.driver(fk);
    fk.clear_log();
    EXPECT_EQ(uvxc_get_nand_id(dev->fd, &id), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(fk.numbers(), c.sent);
    fk.set_api_version(63, 5);
    fk.set_driver_version(3, 2, 14, 1675);
    fk.clear(VORTEL_IOCTL_GET_DRIVER_INFO);
  }
  // Other refusals run no handshake.
  fk.fail_always(VORTEL_IOCTL_GET_NAND_ID, EINVAL);
  fk.clear_log();
  EXPECT_EQ(uvxc_get_nand_id(dev->fd, &id), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fk.log().size(), 1u);
  EXPECT_EQ(uvxc_close_errno(dev), 0);
}

TEST_F(Handshake, ACutDriverRecordFailsWithoutReadingOldBytes) {
  fk.on(VORTEL_IOCTL_GET_DRIVER_INFO, [](fake_call &c) {
    const int32_t head[2] = {1, 63};
    std::memcpy(c.arg, head, sizeof head);  // 8 bytes and no more
    return 0L;
  });
  vortel_driver_info_arg info;
  std::memset(&info, 0xAA, sizeof info);
  info.major = 3;
  info.minor = 2;
  info.micro = 14;
  uvxc_device *dev = uvxc_open(fk.node_path(0).c_str(), nullptr);
  EXPECT_EQ(dev, nullptr);
  fk.add_index(1);
  int fd = uvxc_sys_open(fk.node_path(1).c_str());
  ASSERT_GE(fd, 0);
  int err = -1;
  EXPECT_FALSE(uvxc_check_version(fd, &err, &info));
  EXPECT_EQ(err, 0);
  const auto *bytes = reinterpret_cast<const unsigned char *>(&info);
  for (size_t i = 8; i < sizeof info; ++i) ASSERT_EQ(bytes[i], 0) << i;
  uvxc_sys_close(fd);
}

TEST_F(Handshake, CallerSeesTheInterfaceVersionEvenWhenTheReleaseDiffers) {
  fk.set_driver_version(3, 3, 0, 1);
  int fd = uvxc_sys_open(fk.node_path(0).c_str());
  vortel_driver_info_arg info{};
  int err = -1;
  EXPECT_FALSE(uvxc_check_version(fd, &err, &info));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(info.api_major, 63);
  EXPECT_EQ(info.api_minor, 5);
  uvxc_sys_close(fd);
}

TEST(Probe, TriesExactlyIndexes0To254) {
  fake_driver fk;
  EXPECT_FALSE(uvxc_probe_driver());
  auto tried = fk.open_attempts();
  ASSERT_EQ(tried.size(), 255u);
  for (unsigned i = 0; i < 255; ++i) EXPECT_EQ(tried[i], fk.node_path(i));
  fk.add_index(254);
  EXPECT_TRUE(uvxc_probe_driver());
  EXPECT_EQ(fk.open_descriptors(), 0u);
  fk.remove_node(fk.node_path(254));
  fk.add_index(255);
  EXPECT_FALSE(uvxc_probe_driver());
  char name[UVXC_SCAN_NAME_BYTES];
  ASSERT_EQ(uvxc_first_node(name), 0);
  EXPECT_EQ(std::string(name), fk.node_path(255));
  EXPECT_EQ(uvxc_next_node(name), -1);
}

TEST(Probe, AnIncompatibleDriverIsNoDriver) {
  fake_driver fk;
  fk.add_index(0);
  fk.set_api_version(63, 4);
  EXPECT_FALSE(uvxc_probe_driver());
}

TEST(NodeScan, WalksExistingNodesOnceUntilRestarted) {
  fake_driver fk;
  fk.add_index(3);
  fk.add_index(17);
  char name[UVXC_SCAN_NAME_BYTES];
  ASSERT_EQ(uvxc_first_node(name), 0);
  EXPECT_EQ(std::string(name), fk.node_path(3));
  ASSERT_EQ(uvxc_next_node(name), 0);
  EXPECT_EQ(std::string(name), fk.node_path(17));
  EXPECT_EQ(uvxc_next_node(name), -1);
  EXPECT_EQ(uvxc_next_node(name), -1);
  ASSERT_EQ(uvxc_first_node(name), 0);
  EXPECT_EQ(std::string(name), fk.node_path(3));
  EXPECT_EQ(fk.opens(), 0u);  // the scan opens nothing
}

TEST(NodeScan, ANameThatDoesNotFitCountsAsAbsent) {
  fake_driver fk;
  fk.set_root("/" + std::string(25, 'r'));  // with "/vxc1" 31 bytes, with "/vxc10" 32
  fk.add_index(1);
  fk.add_index(10);
  char name[UVXC_SCAN_NAME_BYTES];
  ASSERT_EQ(uvxc_first_node(name), 0);
  EXPECT_EQ(std::string(name), fk.node_path(1));
  EXPECT_EQ(uvxc_next_node(name), -1);
  fk.set_root(std::string(251, 'r'));  // with "/vxc7" 256 bytes: no room for the NUL
  fk.add_index(7);
  int err = 0;
  EXPECT_EQ(uvxc_open_by_index(7, &err), nullptr);
  EXPECT_EQ(err, ENOENT);
  EXPECT_TRUE(fk.open_attempts().empty());  // never opened under a cut name
}

TEST_F(Handshake, CloseRefusesWhileAChannelContextIsOpen) {
  uvxc_device *dev = uvxc_open_by_index(0, nullptr);
  ASSERT_NE(dev, nullptr);
  fk.script(VORTEL_IOCTL_GET_CHANNEL_INFO, {}, 0);
  uvxc_channel *ch = uvxc_channel_open(dev, 0);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(dev->users, 1);
  int err = 0;
  EXPECT_EQ(uvxc_close(dev, &err), -1);
  EXPECT_EQ(err, EBUSY);
  EXPECT_EQ(fk.open_descriptors(), 1u);
  EXPECT_EQ(uvxc_channel_close(ch), 0);
  EXPECT_EQ(uvxc_close(dev, &err), 0);
  EXPECT_EQ(fk.open_descriptors(), 0u);
  EXPECT_EQ(uvxc_close(nullptr, &err), -1);
  EXPECT_EQ(err, EINVAL);
}

TEST_F(Handshake, ControlDeviceTest) {
  vortel_identify_arg id{};
  id.object_type = 2;
  fk.script_record(VORTEL_IOCTL_IDENTIFY, id);
  const std::string node = fk.node_path(0);
  EXPECT_EQ(uvxc_is_control_device(node.c_str(), 2), 0);
  EXPECT_EQ(uvxc_is_control_device(node.c_str(), 3), 1);
  EXPECT_EQ(uvxc_is_control_device(node.c_str(), 5), 2);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(uvxc_is_control_device((fk.root() + "/none").c_str(), 2), 2);
  fk.fail_always(VORTEL_IOCTL_IDENTIFY, EIO);
  EXPECT_EQ(uvxc_is_control_device(node.c_str(), 2), 2);
  EXPECT_EQ(fk.open_descriptors(), 0u);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_GET_API_VERSION), 0u);  // no handshake
}

TEST(ProcessServices, SemaphoresAndUuids) {
  sem_t *sem = nullptr;
  ASSERT_EQ(mzl_sem_create(&sem, 1), 0);
  EXPECT_EQ(mzl_sem_wait(&sem), 0);
  EXPECT_EQ(mzl_sem_post(&sem), 0);
  EXPECT_EQ(mzl_sem_wait(&sem), 0);
  mzl_sem_destroy(&sem);
  EXPECT_EQ(sem, nullptr);
  unsigned char a[16], b[16];
  mzl_uuid_generate(a);
  char text[37];
  mzl_uuid_unparse(a, text);
  ASSERT_EQ(mzl_uuid_parse(text, b), 0);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
  EXPECT_NE(mzl_uuid_parse("not a uuid", b), 0);
  EXPECT_EQ(mzl_getpid(), int(getpid()));
  errno = EBUSY;
  EXPECT_EQ(mzl_errno(), EBUSY);
  EXPECT_STREQ(mzl_strerror(ENOENT), std::strerror(ENOENT));
}

}  // namespace
