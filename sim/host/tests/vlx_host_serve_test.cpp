// vlx-host end to end: serve a card's control device to this process, answer
// a request, and unload cleanly on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <thread>
#include <filesystem>

#include "vlx_testing/served_host.h"
#include "uapi/vortel_ioctl.h"
#include "vlx_testing/temp_dir.h"
#include "vmk_client/client.h"

#ifndef VLX_HOST_PATH
#error "VLX_HOST_PATH must name the vlx-host program"
#endif

namespace {

using vlx_testing::read_file;

TEST(VlxHostServe, ServesTheControlDeviceAndUnloadsOnSigterm) {
  const vlx_testing::temp_dir tmp("vlxhost");
  const std::string dir = tmp.str(), log = dir + "/log";
  vlx_testing::served_host host;
  ASSERT_TRUE(host.start(VLX_HOST_PATH, dir, log, std::chrono::seconds(30))) << read_file(log);
  const std::string node = host.node();
  struct stat st {};
  ASSERT_EQ(stat(node.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int fd = vmk_client_open(node.c_str());
  ASSERT_GE(fd, 0);
  int32_t v[2] = {0, 0};
  EXPECT_EQ(vmk_client_ioctl(fd, 0x80086817u, v), 0);
  EXPECT_EQ(v[0], 63);
  EXPECT_EQ(v[1], 5);
  vmk_client_close(fd);

  int status = host.stop();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string text = read_file(log);
  EXPECT_NE(text.find("destroying device 0"), std::string::npos) << text;
  // Default module parameters: the golden card came up running (not in
  // minimal mode) with its pool of 5000 requests, and the host's peak
  // resident memory stayed under 1 GiB.
  EXPECT_EQ(text.find("MINIMAL MODE"), std::string::npos) << text;
  struct rusage ru {};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &ru), 0);
  EXPECT_GT(ru.ru_maxrss, 0);
  EXPECT_LT(ru.ru_maxrss, 1024L * 1024) << "peak resident KiB";
  std::printf("vlx-host peak resident memory: %ld KiB\n", ru.ru_maxrss);
  EXPECT_NE(stat(node.c_str(), &st), 0);  // the socket went with the device
}

// A directory of control devices is served by one host: a second
// vlx-host --serve on it is refused before anything starts (exit 1, one
// line, no log written), and the first host's node is the same socket,
// still answering, until its own stop removes it.
TEST(VlxHostServe, ASecondServerOnAServedDirectoryIsRefused) {
  const vlx_testing::temp_dir tmp("vlxhost");
  const std::string base = tmp.str(), dir = base + "/dev";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  vlx_testing::served_host host;
  ASSERT_TRUE(host.start(VLX_HOST_PATH, dir, base + "/log", std::chrono::seconds(30))) << read_file(base + "/log");
  struct stat before {};
  ASSERT_EQ(::stat(host.node().c_str(), &before), 0);

  const std::string cmd = std::string("'") + VLX_HOST_PATH + "' --serve --dev-dir '" + dir + "' --log '" + base +
                          "/log2' 2> '" + base + "/err2'";
  const int status = std::system(cmd.c_str());
  const std::string err = read_file(base + "/err2");
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_EQ(err, "vlx-host: control-device directory " + dir + " is in use by another process\n");
  struct stat st {};
  EXPECT_NE(::stat((base + "/log2").c_str(), &st), 0) << "the refused host started";

  struct stat after {};
  ASSERT_EQ(::stat(host.node().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the first host's node was replaced";
  int fd = vmk_client_open(host.node().c_str());
  ASSERT_GE(fd, 0);
  int32_t v[2] = {0, 0};
  EXPECT_EQ(vmk_client_ioctl(fd, 0x80086817u, v), 0);
  EXPECT_EQ(v[0], 63);
  vmk_client_close(fd);
  const int first = host.stop();
  ASSERT_TRUE(WIFEXITED(first));
  EXPECT_EQ(WEXITSTATUS(first), 0) << read_file(base + "/log");
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir + "')\"").c_str()), 0);
}

// At exit the served host reports the driver faults its card models
// flagged, with their counts, and exits non-zero; a clean run says nothing
// of faults and exits 0. The fault here is a packetizer command word
// without its always-set bit 28, written through the register request.
TEST(VlxHostServe, FlaggedDriverFaultsFailTheExit) {
  struct {
    const char *what;
    bool malformed;
    int exit_status;
  } cases[] = {{"clean run", false, 0}, {"malformed command word", true, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const vlx_testing::temp_dir tmp("vlxhostfault");
    const std::string dir = tmp.str(), log = dir + "/log";
    vlx_testing::served_host host;
    host.expect_driver_faults(c.malformed);
    ASSERT_TRUE(host.start(VLX_HOST_PATH, dir, log, std::chrono::seconds(30))) << read_file(log);
    if (c.malformed) {
      int fd = vmk_client_open(host.node().c_str());
      ASSERT_GE(fd, 0);
      vortel_reg_access_arg r{};
      r.offset = 0x8000 + 0x300;  // pipeline 0's packetizer command word
      r.width = 2;
      r.value = 0;
      EXPECT_EQ(vmk_client_ioctl(fd, VORTEL_IOCTL_CSR_WRITE, &r), 0);
      vmk_client_close(fd);
    }
    const int status = host.stop();
    ASSERT_TRUE(WIFEXITED(status));
    const std::string text = read_file(log);
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << text;
    const bool reported =
        text.find("vlx-host: driver fault flagged by the simulated host: card.malformed_commands 1 time(s)\n") !=
        std::string::npos;
    EXPECT_EQ(reported, c.malformed) << text;
    if (!c.malformed) {
      EXPECT_EQ(text.find("driver fault flagged"), std::string::npos) << text;
    }
  }
}

// The board class the cards' manufacturing information names: a board
// record gives the module the card's serial number, as the host's default
// does; an adapter record (class 1) gives it none. A class the driver does
// not know, or a card count of none, is refused before anything starts,
// with a line that says why.
TEST(VlxHostServe, TheBoardClassReachesTheCardsManufacturingInformation) {
  struct {
    int board_class;
    bool serial;
  } const cases[] = {{0, true}, {7, true}, {1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.board_class);
    const vlx_testing::temp_dir tmp("vlxhost");
    const std::string dir = tmp.str(), log = dir + "/log";
    vlx_testing::served_host host;
    host.set_board_class(c.board_class);
    ASSERT_TRUE(host.start(VLX_HOST_PATH, dir, log, std::chrono::seconds(30))) << read_file(log);
    ASSERT_NE(host.stop(), -1);
    const std::string text = read_file(log);
    EXPECT_EQ(text.find("Board serial number is 100001") != std::string::npos, c.serial) << text;
    EXPECT_EQ(text.find("MINIMAL MODE"), std::string::npos) << text;
  }
  struct {
    const char *args;
    const char *says;
  } const bad[] = {
      {"--board-class 0", "vlx-host: bad board class '0' (1 to 16)\n"},
      {"--board-class 17", "vlx-host: bad board class '17' (1 to 16)\n"},
      {"--board-class 99", "vlx-host: bad board class '99' (1 to 16)\n"},
      {"--board-class 256", "vlx-host: bad board class '256' (1 to 16)\n"},
      {"--board-class 7x", "vlx-host: bad board class '7x' (1 to 16)\n"},
      {"--board-class ''", "vlx-host: bad board class '' (1 to 16)\n"},
      {"--cards 0", "vlx-host: bad card count '0' (1 to 16)\n"},
      {"--cards 17", "vlx-host: bad card count '17' (1 to 16)\n"},
  };
  const vlx_testing::temp_dir tmp("vlxhost");
  const std::string out = tmp.str() + "/out", err = tmp.str() + "/err";
  for (const auto &b : bad) {
    SCOPED_TRACE(b.args);
    const std::string cmd =
        std::string("'") + VLX_HOST_PATH + "' --once " + b.args + " > '" + out + "' 2> '" + err + "'";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(read_file(out), "");
    EXPECT_EQ(read_file(err), b.says);
  }
}

// Every option the host takes is in its help, which goes to standard
// output with exit status 0.
TEST(VlxHostServe, TheHelpListsEveryOption) {
  const vlx_testing::temp_dir tmp("vlxhost");
  const std::string out = tmp.str() + "/out", err = tmp.str() + "/err";
  const std::string cmd = std::string("'") + VLX_HOST_PATH + "' --help > '" + out + "' 2> '" + err + "'";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(err), "");
  const std::string help = read_file(out);
  for (const char *option : {"--once", "--serve", "--dev-dir DIR", "--cards N", "--media DIR", "--board-class N",
                             "--part-number TEXT", "--log FILE", "--clock real|manual|fast=FACTOR",
                             "--card-feature LIST", "--dual", "--slot-link GENxWIDTH", "--withhold NODE",
                             "name=value", "-h, --help"}) {
    const std::string line = std::string("\n  ") + option + " ";
    EXPECT_NE(help.find(line), std::string::npos) << option << "\n" << help;
  }
}

// A part number the manufacturing information cannot hold as one printable
// word is refused before anything starts (the served firmware store's test
// shows a good one reaching the module).
TEST(VlxHostServe, ABadPartNumberIsRefused) {
  for (const std::string& bad : {std::string(), std::string("PN 1"), std::string(256, 'P')}) {
    const std::string cmd = std::string("'") + VLX_HOST_PATH + "' --once --part-number '" + bad + "' 2>/dev/null";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << bad;
    EXPECT_EQ(WEXITSTATUS(status), 2) << bad;
  }
}

// A slot link the link status cannot hold (generation 1 to 3, 1 to 32
// lanes, GENxWIDTH and nothing after) is refused before anything starts
// (the library's served adapter case shows good ones reaching the adapter).
TEST(VlxHostServe, ABadSlotLinkIsRefused) {
  for (const char* bad : {"0x8", "4x8", "3x0", "3x33", "3x", "x8", "3x8x", "3"}) {
    const std::string cmd = std::string("'") + VLX_HOST_PATH + "' --once --slot-link '" + bad + "' 2>/dev/null";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << bad;
    EXPECT_EQ(WEXITSTATUS(status), 2) << bad;
  }
}

// Cards on new media ship with their LEB map: the served driver reports it
// present on every card at once, and a later run over the same media finds
// it there without writing it again.
TEST(VlxHostServe, FreshCardsCarryTheFactoryLebMap) {
  const vlx_testing::temp_dir tmp("vlxhost");
  const std::string dir = tmp.str(), media = dir + "/media";
  ASSERT_EQ(::mkdir(media.c_str(), 0700), 0);
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run == 0 ? "new media" : "the same media again");
    const std::string log = dir + "/log" + std::to_string(run);
    vlx_testing::served_host host;
    host.set_cards(2);
    host.set_media(media);
    ASSERT_TRUE(host.start(VLX_HOST_PATH, dir, log, std::chrono::seconds(60))) << read_file(log);
    for (int card = 0; card < 2; card++) {
      int fd = vmk_client_open((dir + "/vxc" + std::to_string(card)).c_str());
      ASSERT_GE(fd, 0) << card;
      vortel_driver_info_arg info{};
      EXPECT_EQ(vmk_client_ioctl(fd, VORTEL_IOCTL_GET_DRIVER_INFO, &info), 0) << card;
      EXPECT_EQ(info.leb_map_present, 1u) << card;
      vmk_client_close(fd);
    }
    const int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);
    const std::string text = read_file(log);
    if (run == 1) {
      EXPECT_EQ(text.find("no LEB map found"), std::string::npos) << text;
    }
  }
}


// A directory this process cannot create files in, for as long as the guard
// lives: mode 0500 for a user, immutable for root (who ignores the mode).
// The reason a create then fails with.
struct unwritable_dir {
  explicit unwritable_dir(const std::string &d) : dir(d) {
    if (geteuid() == 0) {
      immutable = std::system(("chattr +i '" + dir + "'").c_str()) == 0;
      why = "Operation not permitted";
    } else {
      ::chmod(dir.c_str(), 0500);
      why = "Permission denied";
    }
  }
  ~unwritable_dir() {
    if (immutable) (void)std::system(("chattr -i '" + dir + "'").c_str());
    ::chmod(dir.c_str(), 0700);
  }
  bool ok() const { return geteuid() != 0 || immutable; }
  std::string dir, why;
  bool immutable = false;
};

// vlx-host --serve's own lines on stderr, read as they come: the serving
// line is printed only once the card's socket exists; a directory where the
// sockets cannot be made is reported with its reason and the exit is 1,
// after the module unloaded, with no serving line.
// A card without --media gets a temporary file whose name goes once it is
// open: a host killed outright (no stop of its own) leaves no card-sized
// file behind in the temporary directory.
TEST(VlxHostServe, AKilledHostLeavesNoTemporaryMediaBehind) {
  const vlx_testing::temp_dir tmp("vlxhost");
  const std::string dir = tmp.str() + "/dev", scratch = tmp.str() + "/tmp", log = tmp.str() + "/log";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  std::vector<std::string> env_text;
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
  env_text.push_back("TMPDIR=" + scratch);
  std::vector<char *> envp;
  for (std::string &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char *argv[] = {VLX_HOST_PATH, "--serve", "--dev-dir", dir.c_str(), "--log", log.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, VLX_HOST_PATH, nullptr, nullptr, const_cast<char **>(argv), envp.data()), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st {};
  bool up = false;
  while (!(up = ::stat((dir + "/vxc0").c_str(), &st) == 0) && std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(scratch)) names.push_back(e.path().string());
    return names;
  };
  EXPECT_TRUE(up) << read_file(log);
  EXPECT_EQ(entries(), std::vector<std::string>{}) << "the card's file keeps its name while served";
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(entries(), std::vector<std::string>{}) << "a killed host left its card's file";
}

TEST(VlxHostServe, ServingIsReportedOnlyOnceTheSocketsExist) {
  const vlx_testing::temp_dir tmp("vlxhost");
  const std::string base = tmp.str();
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writable" : "unwritable");
    const std::string dir = base + (writable ? "/dev-ok" : "/dev-ro");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::unique_ptr<unwritable_dir> ro;
    if (!writable) {
      ro = std::make_unique<unwritable_dir>(dir);
      ASSERT_TRUE(ro->ok()) << "chattr +i failed";
    }
    // The host's stderr comes through a pipe, line by line.
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string log = base + "/log";
    const char *argv[] = {VLX_HOST_PATH, "--serve", "--dev-dir", dir.c_str(), "--log", log.c_str(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, VLX_HOST_PATH, &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    ASSERT_EQ(spawned, 0);
    FILE *p = ::fdopen(err[0], "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    bool served = false, socket_at_serving = false;
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      text += line;
      if (std::strstr(line, "vlx-host: serving control devices in ") != nullptr) {
        served = true;
        struct stat st {};
        socket_at_serving = ::stat((dir + "/vxc0").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        ::kill(pid, SIGTERM);
      }
    }
    std::fclose(p);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    if (writable) {
      EXPECT_TRUE(served) << text;
      EXPECT_TRUE(socket_at_serving) << text;
      EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    } else {
      EXPECT_FALSE(served) << text;
      EXPECT_EQ(WEXITSTATUS(status), 1) << text;
      EXPECT_NE(text.find("vlx-host: cannot serve control devices in " + dir + ": " + ro->why), std::string::npos)
          << text;
      ro.reset();
      // Nothing was left in the directory.
      EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir + "')\"").c_str()), 0);
      EXPECT_NE(read_file(base + "/log").find("Kelvane driver unloaded"), std::string::npos);
    }
  }
}

}  // namespace
