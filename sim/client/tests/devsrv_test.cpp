// Control devices served to other processes: requests whose handlers read
// and write the caller's memory, poll, the credential check and the socket
// files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vmk/devproto.h"
#include "vlx_testing/temp_dir.h"
#include "vmk/devsrv.h"
#include "vmk/linux_compat.h"
#include "vmk/miscdev.h"
#include "vmk/sim.h"
#include "vmk_client/client.h"

namespace {

vmk_poll_queue g_pq;
std::atomic<int> g_event{0};
std::atomic<int> g_gate{0};
std::atomic<int> g_blocked{0};
std::atomic<int> g_polls{0};  // calls of the device's poll: a poll has reached the device

// Waits until a poll has reached the device (the server is then in its
// poll loop for that caller).
bool poll_reached_device() {
  for (int i = 0; i < 5000000 && !g_polls; ++i) std::this_thread::yield();
  return g_polls > 0;
}

// 1: xor the bytes behind an 8-byte header (length at offset 0) and return
//    their sum; the data lies past what the request number would encode.
// 2: block until released.  3: return the caller's pid.
long t_ioctl(file *, unsigned int cmd, unsigned long arg) {
  auto *user = reinterpret_cast<char *>(arg);
  if (cmd == 1) {
    uint64_t n = 0;
    if (copy_from_user(&n, user, sizeof n)) return -EFAULT;
    std::vector<unsigned char> buf(n);
    if (copy_from_user(buf.data(), user + 8, n)) return -EFAULT;
    long sum = 0;
    for (auto &c : buf) {
      sum += c;
      c ^= 0x5A;
    }
    if (copy_to_user(user + 8, buf.data(), n)) return -EFAULT;
    return sum & 0x7FFFFFFF;
  }
  if (cmd == 2) {
    g_blocked = 1;
    while (!g_gate) std::this_thread::yield();
    return 7;
  }
  if (cmd == 3) return vmk_sim_devsrv_caller_pid();
  return -ENOTTY;
}

unsigned t_poll(file *f, poll_table *pt) {
  g_polls++;
  poll_wait(f, &g_pq, pt);
  return g_event ? (POLLIN | POLLPRI) : 0;
}

file_operations g_fops = {nullptr, nullptr, nullptr, t_ioctl, t_poll};

class DevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.str();
    setenv("VLX_DEV_DIR", dir_.c_str(), 1);
    vmk_poll_queue_init(&g_pq);
    g_event = 0;
    g_gate = 0;
    g_blocked = 0;
    g_polls = 0;
    md_ = miscdevice{200, "vxc9", &g_fops};
    ASSERT_EQ(misc_register(&md_), 0);
    ASSERT_EQ(vmk_sim_devsrv_start(nullptr), 0);
  }
  void TearDown() override {
    vmk_sim_devsrv_stop();
    misc_deregister(&md_);
  }
  vlx_testing::temp_dir tmp_{"vlxdev"};
  std::string dir_;
  miscdevice md_{};
};

// Runs `body` in a child process; its exit status is the test's verdict.
int in_child(int (*body)(int), int arg) {
  pid_t pid = fork();
  if (pid == 0) _exit(body(arg));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

int child_requests(int notify_fd) {
  int fd = vmk_client_open("vxc9");
  if (fd < 0) return 1;
  // 200000 bytes: several copy chunks in each direction.
  const uint64_t n = 200000;
  std::vector<unsigned char> rec(8 + n);
  std::memcpy(rec.data(), &n, 8);
  long want = 0;
  for (uint64_t i = 0; i < n; ++i) {
    rec[8 + i] = static_cast<unsigned char>(i * 7);
    want += rec[8 + i];
  }
  if (vmk_client_ioctl(fd, 1, rec.data()) != (want & 0x7FFFFFFF)) return 2;
  for (uint64_t i = 0; i < n; ++i)
    if (rec[8 + i] != static_cast<unsigned char>((i * 7) ^ 0x5A)) return 3;
  // A bad address answers -EFAULT and the connection lives on.
  if (vmk_client_ioctl(fd, 1, reinterpret_cast<void *>(0x10)) != -EFAULT) return 4;
  uint64_t huge = 1 << 20;
  std::vector<unsigned char> shortrec(8 + 16);
  std::memcpy(shortrec.data(), &huge, 8);
  void *edge = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(static_cast<char *>(edge) + 4096, 4096);
  std::memcpy(static_cast<char *>(edge) + 4096 - 8, &huge, 8);  // data runs off the page
  if (vmk_client_ioctl(fd, 1, static_cast<char *>(edge) + 4096 - 8) != -EFAULT) return 5;
  if (vmk_client_ioctl(fd, 3, nullptr) != getpid()) return 6;
  if (vmk_client_poll(fd, 0) != 0) return 7;
  char b = 1;
  if (write(notify_fd, &b, 1) != 1) return 8;
  int mask = vmk_client_poll(fd, 20000);
  if (!(mask & POLLIN)) return 9;
  if (vmk_client_ioctl(fd, 99, nullptr) != -ENOTTY) return 10;
  vmk_client_close(fd);
  return 0;
}

TEST_F(DevServer, SecondProcessSendsRequestsThatTouchItsMemoryAndPolls) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::thread raiser([&] {
    char b;
    if (read(p[0], &b, 1) == 1) {
      g_event = 1;
      vmk_poll_queue_wake(&g_pq);
    }
  });
  EXPECT_EQ(in_child(child_requests, p[1]), 0);
  close(p[1]);
  raiser.join();
  close(p[0]);
}

TEST_F(DevServer, BlockingRequestDoesNotHoldUpAnotherConnection) {
  int a = vmk_client_open("vxc9");
  int b = vmk_client_open((dir_ + "/vxc9").c_str());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  long blocked_result = 0;
  std::thread t([&] { blocked_result = vmk_client_ioctl(a, 2, nullptr); });
  while (!g_blocked) std::this_thread::yield();
  unsigned char rec[8 + 3] = {3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
  EXPECT_EQ(vmk_client_ioctl(b, 1, rec), 6);
  EXPECT_EQ(rec[8], 1 ^ 0x5A);
  g_gate = 1;
  t.join();
  EXPECT_EQ(blocked_result, 7);
  EXPECT_EQ(vmk_sim_devsrv_connections(), 2u);
  vmk_client_close(a);
  vmk_client_close(b);
}

TEST_F(DevServer, StoppingEndsAPollThatWouldWaitForever) {
  int fd = vmk_client_open("vxc9");
  ASSERT_GE(fd, 0);
  std::atomic<int> result{1};
  std::thread poller([&] { result = vmk_client_poll(fd, -1); });
  EXPECT_TRUE(poll_reached_device());
  vmk_sim_devsrv_stop();  // must not wait for the event
  poller.join();
  EXPECT_LT(result, 0);
  vmk_client_close(fd);
}

TEST_F(DevServer, CallerThatLeavesDuringAPollFreesItsConnection) {
  int fd = vmk_client_open("vxc9");
  ASSERT_GE(fd, 0);
  std::thread poller([&] { vmk_client_poll(fd, -1); });
  EXPECT_TRUE(poll_reached_device());
  shutdown(fd, SHUT_RDWR);
  poller.join();
  vmk_client_close(fd);
  for (int i = 0; i < 3000 && vmk_sim_devsrv_connections() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(vmk_sim_devsrv_connections(), 0u);
}

TEST_F(DevServer, SocketsAreOwnerOnlyAndFollowRegistration) {
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/vxc9").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  miscdevice late{201, "vxc10", &g_fops};
  ASSERT_EQ(misc_register(&late), 0);
  EXPECT_EQ(stat((dir_ + "/vxc10").c_str(), &st), 0);
  int fd = vmk_client_open("vxc10");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(misc_deregister(&late), 0);
  // The open file of the removed node takes no further requests.
  EXPECT_LT(vmk_client_ioctl(fd, 3, nullptr), 0);
  vmk_client_close(fd);
  EXPECT_NE(stat((dir_ + "/vxc10").c_str(), &st), 0);
  EXPECT_EQ(vmk_client_open("vxc10"), -ENOENT);
}

// A start whose sockets cannot all be made fails with the first error and
// serves nothing: a node whose path is taken by a directory, a name too
// long for a socket path. A node registered later whose socket fails is
// told in the host's log.
TEST_F(DevServer, AStartThatCannotMakeASocketServesNothing) {
  vmk_sim_devsrv_stop();
  const std::string taken = dir_ + "/taken";
  ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((taken + "/vxc9").c_str(), 0700), 0);
  EXPECT_EQ(vmk_sim_devsrv_start(taken.c_str()), -EISDIR);
  const std::string deep = dir_ + "/" + std::string(100, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  EXPECT_EQ(vmk_sim_devsrv_start(deep.c_str()), -ENAMETOOLONG);
  // Nothing stayed behind, and the server is not running: a later start
  // in a good directory serves again.
  EXPECT_EQ(std::system(("test \"$(ls -A '" + taken + "')\" = vxc9").c_str()), 0);
  EXPECT_EQ(vmk_sim_devsrv_connections(), 0u);
  ASSERT_EQ(vmk_sim_devsrv_start(nullptr), 0);
  struct stat st {};
  EXPECT_EQ(stat((dir_ + "/vxc9").c_str(), &st), 0);
  vmk_sim_log_clear();
  const std::string blocker = dir_ + "/vxc11";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  miscdevice late{202, "vxc11", &g_fops};
  ASSERT_EQ(misc_register(&late), 0);
  EXPECT_NE(vmk_sim_log_find("device server: cannot serve vxc11", 0), static_cast<size_t>(-1));
  ASSERT_EQ(misc_deregister(&late), 0);
}

// Whether another open file of `path` (as another process would hold it:
// flock keeps one lock per open file) is refused the lock.
bool locked_by_another(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool refused = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return refused;
}

std::string describe(int rc, const std::string &dir) {
  char line[512];
  vmk_sim_devsrv_describe(rc, dir.c_str(), line, sizeof line);
  return line;
}

// One server per directory: the serving process holds the directory's lock
// from its start (or its hold) to its stop (or its release); a start or a
// hold on a directory another holder has is refused and makes nothing.
TEST_F(DevServer, TheServedDirectoryIsLockedForItsServer) {
  EXPECT_TRUE(locked_by_another(dir_)) << "a served directory is locked";
  vmk_sim_devsrv_stop();
  EXPECT_FALSE(locked_by_another(dir_)) << "the stop lets a lock the start took go";
  struct stat st {};
  EXPECT_NE(::lstat((dir_ + "/vxc9").c_str(), &st), 0) << "the stop removed the node";

  const int other = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(vmk_sim_devsrv_hold(dir_.c_str()), -EWOULDBLOCK);
  EXPECT_EQ(vmk_sim_devsrv_start(dir_.c_str()), -EWOULDBLOCK);
  EXPECT_EQ(describe(-EWOULDBLOCK, dir_), "control-device directory " + dir_ + " is in use by another process");
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir_ + "')\"").c_str()), 0) << "a refused start made a node";
  ::close(other);

  // A hold outlives the stop (a server that forks after its check serves
  // under it) until the release; a missing directory is refused.
  EXPECT_EQ(vmk_sim_devsrv_hold((dir_ + "/none").c_str()), -ENOENT);
  EXPECT_EQ(describe(-ENOENT, dir_ + "/none"),
            "cannot serve control devices in " + dir_ + "/none: No such file or directory");
  ASSERT_EQ(vmk_sim_devsrv_hold(dir_.c_str()), 0);
  EXPECT_EQ(vmk_sim_devsrv_hold(dir_.c_str()), 0) << "held already";
  ASSERT_EQ(vmk_sim_devsrv_start(dir_.c_str()), 0);
  vmk_sim_devsrv_stop();
  EXPECT_TRUE(locked_by_another(dir_));
  vmk_sim_devsrv_release();
  EXPECT_FALSE(locked_by_another(dir_));
  ASSERT_EQ(vmk_sim_devsrv_start(dir_.c_str()), 0);
}

// The stop removes the sockets this server made, and only those: a file
// put in the place of a node while serving stays, with its contents.
TEST_F(DevServer, TheStopRemovesOnlyTheNodesTheServerMade) {
  miscdevice second{203, "vxc12", &g_fops};
  ASSERT_EQ(misc_register(&second), 0);
  struct deregister {
    miscdevice *md;
    ~deregister() { misc_deregister(md); }
  } gone_at_end{&second};
  const std::string replaced = dir_ + "/vxc9", own = dir_ + "/vxc12";
  const std::string other = dir_ + "/other";
  FILE *f = std::fopen(other.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not the server's\n", f);
  std::fclose(f);
  ASSERT_EQ(::rename(other.c_str(), replaced.c_str()), 0);
  vmk_sim_devsrv_stop();
  struct stat st {};
  ASSERT_EQ(::lstat(replaced.c_str(), &st), 0) << "a node the server did not make was removed";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 17);
  EXPECT_NE(::lstat(own.c_str(), &st), 0) << "the server's own node stayed";
}

TEST_F(DevServer, ThreadsSharingADescriptorEachGetTheirOwnAnswer) {
  int fd = vmk_client_open("vxc9");
  ASSERT_GE(fd, 0);
  std::atomic<int> wrong{0};
  auto worker = [&](unsigned char seed) {
    for (int i = 0; i < 200; ++i) {
      // Several copy chunks per request, so unserialised requests would mix.
      const uint64_t n = 3 * 65536 + 7;
      std::vector<unsigned char> rec(8 + n, seed);
      std::memcpy(rec.data(), &n, 8);
      long want = long((uint64_t(seed) * n) & 0x7FFFFFFF);
      if (vmk_client_ioctl(fd, 1, rec.data()) != want || rec[8 + n - 1] != (seed ^ 0x5A)) ++wrong;
    }
  };
  std::thread a(worker, 3), b(worker, 11);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  vmk_client_close(fd);
}

TEST(DevServerBrokenStream, ALostConnectionAnswersEveryLaterRequestWithEpipe) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The "server" end answers half a copy-out header and hangs up.
  std::thread server([&] {
    vmk_devproto_msg m{};
    if (recv(sv[1], &m, sizeof m, MSG_WAITALL) == sizeof m) {
      vmk_devproto_msg out{};
      out.type = VMK_DEVPROTO_COPY_OUT;
      send(sv[1], &out, sizeof out / 2, MSG_NOSIGNAL);
    }
    close(sv[1]);
  });
  int32_t v[2] = {0, 0};
  EXPECT_EQ(vmk_client_ioctl(sv[0], 0x80086817u, v), -EPIPE);
  server.join();
  EXPECT_EQ(vmk_client_ioctl(sv[0], 0x80086817u, v), -EPIPE);
  EXPECT_EQ(vmk_client_poll(sv[0], 0), -EPIPE);
  EXPECT_EQ(vmk_client_close(sv[0]), 0);
}

TEST(DevServerCredentials, OnlyRootOrTheHostsOwnUserMayConnect) {
  struct {
    uid_t peer, host;
    int allowed;
  } cases[] = {{0, 0, 1}, {0, 1000, 1}, {1000, 1000, 1}, {1001, 1000, 0}, {1000, 0, 0}};
  for (auto &c : cases)
    EXPECT_EQ(vmk_sim_devsrv_peer_allowed(c.peer, c.host), c.allowed) << c.peer << " " << c.host;
}

TEST(DevServerDir, OptionThenEnvironmentThenDefault) {
  setenv("VLX_DEV_DIR", "/tmp/x", 1);
  EXPECT_STREQ(vmk_sim_devsrv_dir("/opt/d"), "/opt/d");
  EXPECT_STREQ(vmk_sim_devsrv_dir(nullptr), "/tmp/x");
  unsetenv("VLX_DEV_DIR");
  EXPECT_STREQ(vmk_sim_devsrv_dir(nullptr), "/dev");
}

}  // namespace
