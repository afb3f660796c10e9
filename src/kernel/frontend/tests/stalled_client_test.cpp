// A served caller that stops answering during a copy-out of an info-tree
// read holds the info tree's mutex only up to the host's user-copy bound:
// its copy fails (-EFAULT), its connection is closed, and the next caller
// is served.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frontend_fixture.h"
#include "platform/kvlx_pci.h"
#include "vlx_testing/temp_dir.h"
#include "vmk/devproto.h"
#include "vmk/devsrv.h"
#include "vmk/sockio.h"
#include "vmk_client/client.h"

namespace {

std::vector<char> bus_id_request(uint32_t size) {
  std::vector<char> rec(280 + size, 0);
  std::strcpy(rec.data(), "vortel.vxc0.bus_id");
  auto *a = reinterpret_cast<vortel_info_proc_arg *>(rec.data());
  a->size = size;
  a->type = 6;
  a->mode = VORTEL_INFO_READ;
  return rec;
}

// Reads one message within `ms` real milliseconds; false on end of stream
// or time-out.
bool read_within(int fd, void *p, size_t n, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, ms) == 1 && vmk::recv_all(fd, p, n);
}

class StalledClient : public FrontEnd {
 protected:
  void SetUp() override {
    FrontEnd::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(vmk_sim_devsrv_start(dir_.str().c_str()), 0);
    vmk_sim_user_copy_set_timeout_ms(20);
  }
  void TearDown() override {
    vmk_sim_devsrv_stop();
    FrontEnd::TearDown();
  }
  const vlx_testing::temp_dir dir_{"vlxstall"};
};

TEST_F(StalledClient, GivesUpTheCopyAndTheNextCallerIsServed) {
  EXPECT_EQ(vmk_sim_user_copy_timeout_ms(), 20u);
  const std::string node = dir_.str() + "/vxc0";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, node.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  vmk_devproto_msg m{};
  ASSERT_TRUE(read_within(fd, &m, sizeof m, 30000));
  ASSERT_EQ(m.type, uint32_t(VMK_DEVPROTO_OPENED));
  ASSERT_EQ(m.value, 0);

  // The request: the server fetches the record, then sends the node's text.
  std::vector<char> rec = bus_id_request(64);
  m = {};
  m.type = VMK_DEVPROTO_IOCTL;
  m.value = VORTEL_IOCTL_INFO_PROC;
  m.addr = 0x10000;
  ASSERT_TRUE(vmk::send_all(fd, &m, sizeof m));
  ASSERT_TRUE(read_within(fd, &m, sizeof m, 30000));
  ASSERT_EQ(m.type, uint32_t(VMK_DEVPROTO_COPY_IN));
  ASSERT_EQ(m.len, 280u);
  vmk_devproto_msg reply{};
  reply.type = VMK_DEVPROTO_DATA;
  reply.len = 280;
  ASSERT_TRUE(vmk::send_all(fd, &reply, sizeof reply));
  ASSERT_TRUE(vmk::send_all(fd, rec.data(), 280));
  ASSERT_TRUE(read_within(fd, &m, sizeof m, 30000));
  ASSERT_EQ(m.type, uint32_t(VMK_DEVPROTO_COPY_OUT));
  const std::string text = std::string(kvlx_pci_name(dev_->pci)) + "\n";
  std::vector<char> data(m.len);
  ASSERT_TRUE(read_within(fd, data.data(), data.size(), 30000));
  EXPECT_EQ(std::string(data.begin(), data.end()), text);

  // This caller never answers; another one asks for the same node.
  long rc = 1;
  std::vector<char> other = bus_id_request(64);
  std::thread next([&] {
    int cfd = vmk_client_open(node.c_str());
    rc = cfd < 0 ? cfd : vmk_client_ioctl(cfd, VORTEL_IOCTL_INFO_PROC, other.data());
    if (cfd >= 0) vmk_client_close(cfd);
  });
  next.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(other.data() + 280, reinterpret_cast<vortel_info_proc_arg *>(other.data())->size), text);

  // The stalled caller's connection ends without a result.
  char b;
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
  ::close(fd);
  EXPECT_NE(find("Error from info_ioctl_proc -14"), npos);
}

}  // namespace
