// A program linked against libmzl.so finds a served driver, and reports
// 27 when there is none.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vlx_testing/served_host.h"

namespace {

struct run_result {
  int status;
  std::string out;
};

run_result run_program(const std::string &dev_dir, const std::string &program, const char *args) {
  std::string cmd = "VLX_DEV_DIR='" + dev_dir + "' '" + program + "' " + args;
  run_result r{-1, {}};
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) r.out += buf;
  r.status = pclose(p);
  return r;
}

run_result run_check(const std::string &dev_dir, const char *access) {
  return run_program(dev_dir, MZL_INIT_CHECK_PATH, access);
}

class e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/mzl-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    stop_host();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Starts vlx-host serving one card into the test's directory and waits
  // (bounded) until its first control device is there.
  bool start_host() { return host_.start(VLX_HOST_PATH, dir_, dir_ + "/host.log"); }
  void stop_host() { host_.stop(); }

  std::string dir_;
  vlx_testing::served_host host_;
};

TEST_F(e2e, init_finds_the_served_driver) {
  ASSERT_TRUE(start_host());
  run_result r = run_check(dir_, "0x3b51a8d6");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "init=0 loaded=1\n");
}

TEST_F(e2e, without_a_host_init_reports_27) {
  run_result r = run_check(dir_, "0x3b51a8d6");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "init=27 loaded=0\nmessage=The driver is not loaded.\n");
}

// The host handle of a program linked against the library answers whether
// the driver is loaded; everything it would ask the operating system is not
// supported here, and no cluster handle can be made.
TEST_F(e2e, the_host_handle_sees_the_served_driver) {
  ASSERT_TRUE(start_host());
  run_result r = run_program(dir_, MZL_HOST_CHECK_PATH, "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "host=0 loaded=1 has=1 trim=0/15 cluster=15\n");
}

TEST_F(e2e, without_a_host_the_driver_is_not_loaded) {
  run_result r = run_program(dir_, MZL_HOST_CHECK_PATH, "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "host=0 loaded=0 has=1 trim=0/15 cluster=15\n");
}

}  // namespace
