// A program linked against libmzl.so finds a served driver, and reports
// 27 when there is none.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern char **environ;

namespace {

struct run_result {
  int status;
  std::string out;
};

run_result run_check(const std::string &dev_dir, const char *access) {
  std::string cmd = "VLX_DEV_DIR='" + dev_dir + "' '" MZL_INIT_CHECK_PATH "' " + access;
  run_result r{-1, {}};
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) r.out += buf;
  r.status = pclose(p);
  return r;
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
  bool start_host() {
    std::string log = dir_ + "/host.log";
    const char *argv[] = {VLX_HOST_PATH, "--serve", "--cards", "1", "--dev-dir", dir_.c_str(),
                          "--log", log.c_str(), nullptr};
    if (posix_spawn(&host_, VLX_HOST_PATH, nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
      return false;
    std::string node = dir_ + "/vxc0";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st {};
    while (stat(node.c_str(), &st) != 0) {
      int status = 0;
      if (waitpid(host_, &status, WNOHANG) == host_) {
        host_ = 0;
        return false;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  void stop_host() {
    if (host_ <= 0) return;
    kill(host_, SIGTERM);
    int status = 0;
    waitpid(host_, &status, 0);
    host_ = 0;
  }

  std::string dir_;
  pid_t host_ = 0;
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

}  // namespace
