// vlx-host end to end: serve a card's control device to this process, answer
// a request, and unload cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "vlx_testing/temp_dir.h"
#include "vmk_client/client.h"

#ifndef VLX_HOST_PATH
#error "VLX_HOST_PATH must name the vlx-host program"
#endif

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(VlxHostServe, ServesTheControlDeviceAndUnloadsOnSigterm) {
  const vlx_testing::temp_dir tmp("vlxhost");
  const std::string dir = tmp.str(), log = dir + "/log";
  pid_t pid = fork();
  if (pid == 0) {
    execl(VLX_HOST_PATH, VLX_HOST_PATH, "--serve", "--dev-dir", dir.c_str(), "--log", log.c_str(),
          "--cards", "1", static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const std::string node = dir + "/vxc0";
  struct stat st {};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stat(node.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(stat(node.c_str(), &st), 0) << slurp(log);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int fd = vmk_client_open(node.c_str());
  ASSERT_GE(fd, 0);
  int32_t v[2] = {0, 0};
  EXPECT_EQ(vmk_client_ioctl(fd, 0x80086817u, v), 0);
  EXPECT_EQ(v[0], 63);
  EXPECT_EQ(v[1], 5);
  vmk_client_close(fd);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string text = slurp(log);
  EXPECT_NE(text.find("destroying device 0"), std::string::npos) << text;
  EXPECT_NE(stat(node.c_str(), &st), 0);  // the socket went with the device
}

}  // namespace
