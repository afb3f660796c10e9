// Control devices: minors, opening by minor, requests, poll and wake.
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "driver_fixture.h"
#include "frontend/testing/device_record.h"
#include "platform/kvlx_ctl.h"
#include "media/kelvane_device.h"
#include "frontend/vlx_dev.h"
#include "vmk/miscdev.h"

namespace {

// Exercises the character devices that registered cards get: minor numbers, opening by name or by
// minor, requests passed on to the device, poll with its wake-up, and refused calls. The tests run
// with the module loaded, and add() registers a device and records it in devs_. Teardown
// unregisters and frees the recorded devices while the module is still up, then lets the base
// class finish. Failures are checked as negative error numbers, often together with the log line
// they leave.
class ControlDevice : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(load(), 0);
  }
  void TearDown() override {
    // Unregister comes before free because the registry refers to the device. A test may have
    // unregistered it already; the repeated call does nothing.
    for (auto *d : devs_) {
      vortel_unregister_device(d);
      vlx_test_device_free(d);
    }
    DriverTest::TearDown();
  }
  vortel_nand_device *add(uint32_t n) {
    vortel_nand_device *d = vlx_test_device_new(n);
    EXPECT_EQ(vortel_register_device(d), 0);
    // Recorded even if the registration check above failed, as EXPECT does not end the test, so
    // teardown still frees the device.
    devs_.push_back(d);
    return d;
  }
  std::vector<vortel_nand_device *> devs_;
};

TEST_F(ControlDevice, MinorsAreHandedOutFrom254Down) {
  add(0);
  add(1);
  add(2);
  EXPECT_EQ(vortel_nand_get_miscdev(devs_[0])->minor, 254);
  EXPECT_EQ(vortel_nand_get_miscdev(devs_[1])->minor, 253);
  EXPECT_EQ(vortel_nand_get_miscdev(devs_[2])->minor, 252);
  // The registry walks the newest first.
  EXPECT_EQ(vortel_nand_get_first(), devs_[2]);
}

TEST_F(ControlDevice, MinorsTakenByOthersAreSkipped) {
  static const file_operations other_ops = {};
  miscdevice a{254, "other0", &other_ops}, b{253, "other1", &other_ops};
  ASSERT_EQ(misc_register(&a), 0);
  ASSERT_EQ(misc_register(&b), 0);
  add(0);
  EXPECT_EQ(vortel_nand_get_miscdev(devs_[0])->minor, 252);
  // Both records live in this stack frame, so they have to leave the misc device list before the
  // function returns.
  misc_deregister(&a);
  misc_deregister(&b);
}

TEST_F(ControlDevice, OpenMapsTheMinorToItsDeviceAndForwardsRequests) {
  add(0);
  add(1);
  vmk_sim_file *f = nullptr;
  ASSERT_EQ(vmk_sim_dev_open("vxc1", &f), 0);
  int32_t v[2] = {};
  EXPECT_EQ(vmk_sim_dev_ioctl(f, 0x80086817u, reinterpret_cast<unsigned long>(v)), 0);
  EXPECT_EQ(v[0], 63);
  EXPECT_EQ(v[1], 5);
  // The device lock is per device: acquired through vxc1, seen through it;
  // its owner is the acquiring process, whatever the record says.
  kvlx_current_pid_pose(4242);
  // The 99 stands where the owner is reported and must come back overwritten with the posed
  // process id, 4242.
  int32_t lock[2] = {1, 99};
  EXPECT_EQ(vmk_sim_dev_ioctl(f, 0xc0086833u, reinterpret_cast<unsigned long>(lock)), 0);
  EXPECT_EQ(lock[1], 4242);
  kvlx_current_pid_pose(0);
  int32_t again[2] = {1, 7};
  // The lock is still held, so a second acquire gets -16 and the 7 passed in is replaced by the
  // holder, 4242.
  EXPECT_EQ(vmk_sim_dev_ioctl(f, 0xc0086833u, reinterpret_cast<unsigned long>(again)), -16);
  EXPECT_EQ(again[1], 4242);
  EXPECT_EQ(vmk_sim_dev_close(f), 0);
  // A stale node whose minor no device owns.
  vmk_sim_log_clear();
  // Only 254 and 253 were handed out here, so the lookup of 200 finds no device and the open fails
  // with -19.
  EXPECT_EQ(vmk_sim_dev_open_minor(200, &f), -19);
  EXPECT_EQ(count("<3>vlxerr Can't map misc device minor 200 to vortel_nand_device\n"), 1);
}

TEST_F(ControlDevice, UnregisteredDeviceCannotBeOpened) {
  vortel_nand_device *d = add(0);
  vortel_unregister_device(d);
  EXPECT_NE(find("<6>vlxinf vxc0: destroying device 0\n"), npos);
  vmk_sim_file *f = nullptr;
  EXPECT_EQ(vmk_sim_dev_open("vxc0", &f), -19);
  EXPECT_EQ(vmk_sim_dev_open_minor(254, &f), -19);
  vortel_unregister_device(d);  // a second time changes nothing
  EXPECT_EQ(vortel_nand_get_first(), nullptr);
}

TEST_F(ControlDevice, PollReportsNothingUntilTheEventAndIsWoken) {
  vortel_nand_device *d = add(0);
  vmk_sim_file *f = nullptr;
  ASSERT_EQ(vmk_sim_dev_open("vxc0", &f), 0);
  EXPECT_EQ(vmk_sim_dev_poll(f, 0), 0);
  // -1 marks a poll that has not returned yet.
  std::atomic<int> mask{-1};
  std::thread poller([&] { mask = vmk_sim_dev_poll(f, 20000); });
  // Gives the poller time to block. A poller that starts late also leaves the mask at -1, so a
  // slow machine cannot fail the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(mask, -1);
  vlx_test_device_raise_event(d, 0x4);
  poller.join();
  EXPECT_EQ(mask, int(POLLIN | POLLPRI));
  vmk_sim_dev_close(f);
}

TEST_F(ControlDevice, WakeRacingRegistrationIsNotLost) {
  // Many rounds of: a poller starts while another thread raises the event.
  vortel_nand_device *d = add(0);
  vmk_sim_file *f = nullptr;
  ASSERT_EQ(vmk_sim_dev_open("vxc0", &f), 0);
  for (int i = 0; i < 200; ++i) {
    // Done before the thread exists, so this 0 cannot land after the 1 raised in the same round.
    vlx_test_device_raise_event(d, 0);
    std::thread raiser([&] { vlx_test_device_raise_event(d, 1); });
    // The event may come before, during or after the poll's registration on the wait queue; the
    // result has to be the same.
    EXPECT_EQ(vmk_sim_dev_poll(f, 20000), int(POLLIN | POLLPRI));
    raiser.join();
  }
  vmk_sim_dev_close(f);
}

TEST_F(ControlDevice, NullDeviceAndUnhandledRequests) {
  EXPECT_EQ(vortel_control_ioctl(nullptr, 0x80086817u, nullptr), -22);
  EXPECT_NE(find("<6>vlxinf control_ioctl() nand_dev is NULL\n"), npos);
  EXPECT_STREQ(vortel_nand_get_bus_name(nullptr), "vxc??");
}

TEST_F(ControlDevice, NoFreeMinorLeavesNothingRegistered) {
  static const file_operations other_ops = {};
  struct other {
    char name[16];
    miscdevice md;
  };
  // Each record is allocated on its own because the misc layer keeps its address and md.name
  // points into it. Storing the structs directly in the vector would move them as it grows.
  std::vector<std::unique_ptr<other>> others;
  for (int minor = 1; minor <= 254; ++minor) {
    auto o = std::make_unique<other>();
    std::snprintf(o->name, sizeof o->name, "other%d", minor);
    o->md = miscdevice{minor, o->name, &other_ops};
    ASSERT_EQ(misc_register(&o->md), 0) << minor;
    others.push_back(std::move(o));
  }
  // Made without add(), which expects registration to succeed.
  vortel_nand_device *d = vlx_test_device_new(0);
  int rc = vortel_register_device(d);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(count("<3>vlxerr vxc0 Unable to initialize misc device 'vxc0'\n"), 1);
  // Neither the registry nor the platform keeps anything of the device.
  EXPECT_EQ(vortel_nand_get_first(), nullptr);
  vmk_sim_file *f = nullptr;
  EXPECT_EQ(vmk_sim_dev_open("vxc0", &f), -19);
  for (auto &o : others) misc_deregister(&o->md);
  // With the minors free again the same device registers at the top one.
  EXPECT_EQ(vortel_register_device(d), 0);
  EXPECT_EQ(vortel_nand_get_miscdev(d)->minor, 254);
  // Recorded only now that it is registered, so teardown unregisters and frees it.
  devs_.push_back(d);
}

}  // namespace
