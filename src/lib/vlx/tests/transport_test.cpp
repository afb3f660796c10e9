// The two back ends of the transport seam: ioctl(2) on character devices,
// and the simulated host's served control devices (threads sharing a
// descriptor, a host that is not there, a refused peer, a server that
// breaks off mid-reply).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vlx/uvxc.h"
#include "vmk/devproto.h"
#include "vmk/devsrv.h"
#include "vmk/linux_compat.h"
#include "vmk/miscdev.h"

namespace {

// Puts a back end in place for one test.
class with_transport {
 public:
  // uvxc_set_transport returns the back end it replaces, which is kept here so that the destructor
  // can put it back even when an assertion leaves the test early.
  explicit with_transport(const uvxc_transport *t) : prev_(uvxc_set_transport(t)) {}
  ~with_transport() { uvxc_set_transport(prev_); }

 private:
  const uvxc_transport *prev_;
};

// Makes a fresh directory under /tmp, or returns an empty string on failure. The caller removes it
// with rmdir, which works on an empty directory alone, so files inside have to go first.
std::string temp_dir() {
  char tmpl[] = "/tmp/vlxtrXXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

// How opening fails tells what was found: a character device that does not know the request gives
// ENOTTY, a regular file ENODEV, a missing path ENOENT. For a directory just some error is
// required.
TEST(OsTransport, HandshakeOnANonDriverDeviceAndNonDevices) {
  with_transport os(&uvxc_transport_os);
  EXPECT_STREQ(uvxc_dev_root(), "/dev");
  int err = 0;
  EXPECT_EQ(uvxc_open("/dev/null", &err), nullptr);
  EXPECT_EQ(err, ENOTTY);
  std::string dir = temp_dir();
  std::string file = dir + "/plain";
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(uvxc_open(file.c_str(), &err), nullptr);
  EXPECT_EQ(err, ENODEV);
  EXPECT_EQ(uvxc_open(dir.c_str(), &err), nullptr);
  EXPECT_NE(err, 0);
  EXPECT_EQ(uvxc_open((dir + "/missing").c_str(), &err), nullptr);
  EXPECT_EQ(err, ENOENT);
  // The check is about existence and not type, so a plain file counts as a node.
  EXPECT_TRUE(uvxc_node_exists(file.c_str()));
  EXPECT_FALSE(uvxc_node_exists((dir + "/missing").c_str()));
  unlink(file.c_str());
  rmdir(dir.c_str());
}

// Each set call returns the back end it replaces, and null selects the build's default. The
// sequence is default, then OS, then default again, which leaves the process as it was for the
// tests that follow.
TEST(DefaultTransport, IsTheBuildsChoiceAndComesBack) {
  const uvxc_transport *def = uvxc_get_transport();
  EXPECT_TRUE(def == &uvxc_transport_sim || def == &uvxc_transport_os);
  EXPECT_EQ(uvxc_set_transport(&uvxc_transport_os), def);
  EXPECT_EQ(uvxc_set_transport(nullptr), &uvxc_transport_os);
  EXPECT_EQ(uvxc_get_transport(), def);
}

// An in-process served device: request 1 answers the 8-byte word at the
// caller's address doubled (after yielding, so requests overlap); the
// handshake requests answer 63.5 and 3.2.14.
long echo_ioctl(file *, unsigned int cmd, unsigned long arg) {
  // The caller's address arrives as a number. The copy helpers return how many bytes they could
  // not copy, so a nonzero result turns into -EFAULT.
  auto *user = reinterpret_cast<char *>(arg);
  if (cmd == 1) {
    uint64_t v = 0;
    if (copy_from_user(&v, user, 8)) return -EFAULT;
    std::this_thread::yield();
    v *= 2;
    // The answer goes into the second word and leaves the question in place, so a thread can
    // compare the two.
    if (copy_to_user(user + 8, &v, 8)) return -EFAULT;
    return 0;
  }
  if (cmd == VORTEL_IOCTL_GET_API_VERSION) {
    vortel_api_version_arg r{63, 5};
    return copy_to_user(user, &r, sizeof r) ? -EFAULT : 0;
  }
  if (cmd == VORTEL_IOCTL_GET_DRIVER_INFO) {
    // Fields that are not set below go out as zero.
    vortel_driver_info_arg r{};
    r.api_major = 63;
    r.api_minor = 5;
    r.major = 3;
    r.minor = 2;
    r.micro = 14;
    return copy_to_user(user, &r, sizeof r) ? -EFAULT : 0;
  }
  // Any other request gets the error that Linux uses for a request the device does not know.
  return -ENOTTY;
}
// Filled by position: the fourth slot is the ioctl handler and the null slots offer no operation.
file_operations g_fops = {nullptr, nullptr, nullptr, echo_ioctl, nullptr};

class SimTransport : public ::testing::Test {
 protected:
  // The device is registered before the server starts, and the directory is in VLX_DEV_DIR before
  // a test opens anything. TearDown goes the other way, stopping the server while the device it
  // serves is still registered.
  void SetUp() override {
    dir_ = temp_dir();
    setenv("VLX_DEV_DIR", dir_.c_str(), 1);
    md_ = miscdevice{210, "vxc0", &g_fops};
    ASSERT_EQ(misc_register(&md_), 0);
    ASSERT_EQ(vmk_sim_devsrv_start(dir_.c_str()), 0);
  }
  void TearDown() override {
    vmk_sim_devsrv_stop();
    misc_deregister(&md_);
    rmdir(dir_.c_str());
    unsetenv("VLX_DEV_DIR");
  }
  // As a member it is built before SetUp and destroyed after TearDown, so the simulated back end
  // is in place for the whole test.
  with_transport sim_{&uvxc_transport_sim};
  std::string dir_;
  miscdevice md_{};
};

// The two threads ask in ranges that do not meet, 1000 to 1299 and 5000000 to 5000299. A reply
// handed to the wrong thread thus cannot equal twice its own question: 1000 must come back as
// 2000, not as 10000000.
TEST_F(SimTransport, TwoThreadsOnOneDescriptorEachGetTheirOwnAnswer) {
  EXPECT_EQ(std::string(uvxc_dev_root()), dir_);
  uvxc_device *dev = uvxc_open_by_index(0, nullptr);
  ASSERT_NE(dev, nullptr);
  // Atomic because both threads may count a failure at the same moment.
  std::atomic<int> wrong{0};
  auto worker = [&](uint64_t base) {
    for (uint64_t i = 0; i < 300; ++i) {
      uint64_t rec[2] = {base + i, 0};
      if (uvxc_ioctl(dev->fd, 1, rec) != 0 || rec[1] != 2 * (base + i)) ++wrong;
    }
  };
  std::thread a(worker, 1000), b(worker, 5000000);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(uvxc_close_errno(dev), 0);
}

// The server keeps running on the fixture's directory; what changes is where the library looks.
// The expected ENOENT therefore relies on VLX_DEV_DIR being read again for this open.
TEST_F(SimTransport, AHostThatIsNotThereIsNoDriver) {
  std::string empty = temp_dir();
  setenv("VLX_DEV_DIR", empty.c_str(), 1);
  int err = 0;
  EXPECT_EQ(uvxc_open_by_index(0, &err), nullptr);
  EXPECT_EQ(err, ENOENT);
  EXPECT_FALSE(uvxc_probe_driver());
  rmdir(empty.c_str());
}

TEST_F(SimTransport, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, since after giving up root the process may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int err = 0;
    uvxc_device *dev = uvxc_open_by_index(0, &err);
    // The exit code carries the result to the parent: 0 for EACCES, 10 when the user could not be
    // changed, 11 when the open succeeded, 12 for another error. _exit skips the exit handlers
    // inherited from the test process.
    _exit(dev ? 11 : err == EACCES ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A server that opens, then answers the first request with half a message
// and closes.
class half_reply_server {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns. The thread serves a single connection.
  explicit half_reply_server(const std::string &path) : path_(path) {
    lfd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(lfd_, 4), 0);
    thread_ = std::thread([this] {
      int c = accept(lfd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before a client has come.
      if (c < 0) return;
      vmk_devproto_msg opened{};
      opened.type = VMK_DEVPROTO_OPENED;
      // A client's open waits for this message, so it is sent before any request is read.
      // MSG_NOSIGNAL turns a vanished peer into an error return where SIGPIPE would end the
      // process.
      send(c, &opened, sizeof opened, MSG_NOSIGNAL);
      vmk_devproto_msg req{};
      if (recv(c, &req, sizeof req, MSG_WAITALL) == sizeof req) {
        vmk_devproto_msg out{};
        out.type = VMK_DEVPROTO_COPY_OUT;
        out.len = 8;
        send(c, &out, sizeof out, MSG_NOSIGNAL);
        send(c, "abc", 3, MSG_NOSIGNAL);  // 3 of the 8 bytes
      }
      close(c);
    });
  }
  ~half_reply_server() {
    // On Linux the shutdown wakes a blocked accept, which lets the join return; the descriptor is
    // closed after the thread has stopped using it. A connected client must have sent its request
    // or closed by then, or the thread stays in recv. Removing the path lets the next server bind
    // the same name.
    shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    close(lfd_);
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  int lfd_ = -1;
  std::thread thread_;
};

TEST(SimTransportBroken, AServerClosingMidReplyGivesEioAndTheProcessLives) {
  with_transport sim(&uvxc_transport_sim);
  std::string dir = temp_dir();
  std::string node = dir + "/vxc0";
  {
    half_reply_server server(node);
    int fd = uvxc_sys_open(node.c_str());
    ASSERT_GE(fd, 0);
    uint64_t rec[2] = {};
    EXPECT_EQ(uvxc_ioctl(fd, VORTEL_IOCTL_GET_API_VERSION, rec), -1);
    EXPECT_EQ(errno, EIO);
    // The broken connection stays broken: a second request fails in the same way and is not sent
    // over a new connection.
    EXPECT_EQ(uvxc_ioctl(fd, VORTEL_IOCTL_GET_API_VERSION, rec), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(uvxc_sys_close(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the connection is gone
  }
  {
    // Same breakdown, now during the handshake inside uvxc_open, which has to pass the error on
    // through err.
    half_reply_server server(node);
    int err = 0;
    EXPECT_EQ(uvxc_open(node.c_str(), &err), nullptr);
    EXPECT_EQ(err, EIO);
  }
  rmdir(dir.c_str());
}

}  // namespace
