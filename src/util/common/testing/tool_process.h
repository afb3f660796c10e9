// A tool run as a process in its own device folder, a test suite that
// serves one card for all its tests, and a second process holding a
// device's lock; the command-line tests of the tools share them so that
// every tool is started and read back the same way.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/node_dir_hint.h"
#include "vlx/uvxc.h"
#include "vlx_testing/read_file.h"
#include "vlx_testing/served_host.h"

namespace vlx_util_test {

struct run_result {
  int code = -1;
  std::string out, err;
};

inline bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A new folder from a mkdtemp template ("/tmp/name-XXXXXX").
inline std::string make_dir(const char *dir_template) {
  std::string dir = dir_template;
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  return dir;
}

inline void remove_dir(const std::string &dir) { EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }

// Runs `program` with `args` (shell words) and the devices of `dev_dir`
// (VLX_DEV_DIR unset instead when `with_dev_dir` is false; the folder still
// holds the outputs); standard input is `input` when given, otherwise
// /dev/null. Its outputs pass through files in the folder, so that a tool
// that never ends its lines is read whole.
inline run_result run_tool(const char *program, const std::string &dev_dir, const std::string &args,
                           const char *input = nullptr, bool with_dev_dir = true) {
  const std::string out = dev_dir + "/.out", err = dev_dir + "/.err", in = dev_dir + "/.in";
  std::string from = "/dev/null";
  if (input) {
    FILE *f = std::fopen(in.c_str(), "w");
    std::fputs(input, f);
    std::fclose(f);
    from = "'" + in + "'";
  }
  const std::string env = with_dev_dir ? "VLX_DEV_DIR='" + dev_dir + "' " : std::string("env -u VLX_DEV_DIR ");
  const std::string cmd = env + "'" + program + "' " + args + " <" + from + " >'" + out + "' 2>'" + err + "'";
  run_result r;
  const int status = std::system(cmd.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = vlx_testing::read_file(out);
  r.err = vlx_testing::read_file(err);
  return r;
}

// One served card (VLX_HOST_PATH) in a folder made from `DirTemplate` for
// the whole suite: starting the host is slow, and the tests leave the card
// as they found it.
template <const char *DirTemplate>
class served_suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_suite(nullptr); }
  // Makes the folder and starts the host, once `configure` (may be null)
  // has set it up for the folder.
  static void start_suite(void (*configure)(vlx_testing::served_host &host, const std::string &dir)) {
    dir_ = new std::string(make_dir(DirTemplate));
    host_ = new vlx_testing::served_host;
    if (configure) configure(*host_, *dir_);
    if (!host_->start(VLX_HOST_PATH, *dir_, *dir_ + "/host.log")) ADD_FAILURE() << host_->log_text();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    remove_dir(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(host_ && host_->running()) << "the host did not start"; }

  static inline std::string *dir_ = nullptr;
  static inline vlx_testing::served_host *host_ = nullptr;
};

// A second process holding the device lock of `node` from hold() until
// release() or the holder's end; given `dev_dir`, that folder is its
// VLX_DEV_DIR.
class lock_holder {
 public:
  lock_holder() = default;
  lock_holder(const lock_holder &) = delete;
  lock_holder &operator=(const lock_holder &) = delete;
  ~lock_holder() { release(); }

  void hold(const std::string &node, const char *dev_dir = nullptr) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      close(ready[0]);
      close(done[1]);
      if (dev_dir != nullptr) setenv("VLX_DEV_DIR", dev_dir, 1);
      int e = 0;
      uvxc_device *dev = uvxc_open(node.c_str(), &e);
      char c = dev && uvxc_lock_acquire(dev->fd) == 0 ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      if (read(done[0], &c, 1) < 0) _exit(1);
      if (dev) uvxc_lock_release(dev->fd);
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    done_ = done[1];
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y') << "the second process did not get the lock";
  }
  void release() {
    if (child_ <= 0) return;
    close(done_);
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = 0;
  }

 private:
  pid_t child_ = 0;
  int done_ = -1;
};

}  // namespace vlx_util_test
