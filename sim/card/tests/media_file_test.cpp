// The media file's lock: one process drives a media file; any other opener
// is refused before it reads or writes a byte, and the lock goes with the
// process that holds it, however it ends.
#include "card/media_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "card/media_store.h"
#include "file_bytes.h"

namespace {

using card::MediaFile;
using card::MediaStore;

constexpr uint32_t kPage = 4096;
constexpr uint64_t kSize = 16ull << 20;

struct CardMediaLock : ::testing::Test {
  std::string path;
  void SetUp() override {
    char tmpl[] = "/tmp/vlx_media_lock_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(tmpl);
    path = tmpl;
  }
  void TearDown() override { unlink(path.c_str()); }

  std::string contents() const { return cardtest::file_bytes(path); }
  // The error of an open that must be refused as in use ("" when it was not).
  static std::string refusal(const std::function<void()> &open) {
    try {
      open();
    } catch (const std::system_error &e) {
      if (e.code().value() != EWOULDBLOCK) return std::string("another error: ") + e.what();
      return e.what();
    }
    return "";
  }
  // A child that opens and locks the file, says so on `ready`, and waits for
  // a byte on `go` (or its end) before it exits.
  pid_t holder(int ready[2], int go[2]) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      int ok = 0;
      try {
        auto f = MediaFile::open(path);
        ok = 1;
        (void)!write(ready[1], &ok, 1);
        char b;
        (void)!read(go[0], &b, 1);
      } catch (...) {
        (void)!write(ready[1], &ok, 1);
      }
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char b = 0;
    EXPECT_EQ(read(ready[0], &b, 1), 1);
    EXPECT_EQ(b, 1) << "the holder could not lock the file";
    close(ready[0]);
    return pid;
  }
};

// Every opener of the card model's media (a file, a store by path, a store
// on an opened file) is refused while another holds the file, and changes
// nothing of it: not even the size a bigger card would give it.
TEST_F(CardMediaLock, EveryOpenerIsRefusedWhileTheFileIsHeld) {
  {
    auto m = MediaStore::open(path, kSize, kPage);
    ASSERT_TRUE(m->write(3 * kPage, std::vector<uint8_t>(kPage, 0x5A)));
    m->sync();
  }
  const std::string before = contents();
  auto held = MediaStore::open(path, kSize, kPage);
  const std::vector<std::pair<const char *, std::function<void()>>> openers = {
      {"MediaFile::open", [&] { MediaFile::open(path); }},
      {"MediaStore::open by path", [&] { MediaStore::open(path, 2 * kSize, kPage); }},
      {"MediaStore::open on a file", [&] { MediaStore::open(MediaFile::open(path), 2 * kSize, kPage); }},
  };
  for (const auto &[name, open] : openers) {
    const std::string why = refusal(open);
    EXPECT_NE(why.find("media file " + path + " is in use by another process"), std::string::npos)
        << name << ": " << why;
  }
  held.reset();
  EXPECT_TRUE(contents() == before) << "a refused opener changed the file";
  EXPECT_NO_THROW(MediaFile::open(path));
}

// A store's end is not the file's: the file its caller keeps stays locked,
// and a second store on it (a restart of the card) sees the first one's data.
TEST_F(CardMediaLock, TheLockOutlivesTheStoreOnAKeptFile) {
  auto file = MediaFile::open(path);
  {
    auto m = MediaStore::open(file, kSize, kPage);
    ASSERT_TRUE(m->write(0, std::vector<uint8_t>{7, 8, 9}));
  }
  EXPECT_NE(refusal([&] { MediaFile::open(path); }), "");
  {
    auto m = MediaStore::open(file, kSize, kPage);
    std::vector<uint8_t> b(3);
    ASSERT_TRUE(m->read(0, b));
    EXPECT_EQ(b, (std::vector<uint8_t>{7, 8, 9}));
  }
  file.reset();
  EXPECT_NO_THROW(MediaFile::open(path));
}

// The lock belongs to the process: a holder in another process refuses this
// one; it goes when that process ends, cleanly or by SIGKILL.
TEST_F(CardMediaLock, AnotherProcessHoldsTheFileUntilItEnds) {
  for (const bool kill_it : {false, true}) {
    SCOPED_TRACE(kill_it ? "killed" : "exits");
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = holder(ready, go);
    ASSERT_GT(pid, 0);
    EXPECT_NE(refusal([&] { MediaStore::open(path, kSize, kPage); }).find("is in use by another process"),
              std::string::npos);
    if (kill_it) {
      ASSERT_EQ(kill(pid, SIGKILL), 0);
    }
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WIFSIGNALED(status), kill_it);
    EXPECT_NO_THROW(MediaStore::open(path, kSize, kPage));
  }
}

// A fork's child shares the lock of its parent's file (nbdkit forks after
// the plugin locked its media): with the parent's copy closed the child
// still holds it; only once the child has gone is the file free.
TEST_F(CardMediaLock, AForkedChildKeepsTheParentsLock) {
  auto file = MediaFile::open(path);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    char b;
    (void)!read(go[0], &b, 1);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  close(go[0]);
  file.reset();
  EXPECT_NE(refusal([&] { MediaFile::open(path); }).find("is in use by another process"), std::string::npos);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_NO_THROW(MediaFile::open(path));
}

TEST_F(CardMediaLock, AMissingDirectoryIsAnOpenErrorNotALockError) {
  try {
    MediaFile::open("/nonexistent-dir/card0.nand");
    ADD_FAILURE() << "opened";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("media file /nonexistent-dir/card0.nand cannot be opened"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
