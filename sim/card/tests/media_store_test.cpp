#include "card/media_store.h"
#include "file_bytes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

using card::MediaStore;

struct CardMedia : ::testing::Test {
  std::string path;
  void SetUp() override {
    char tmpl[] = "/tmp/vlx_media_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(tmpl);  // open() must create it
    path = tmpl;
  }
  void TearDown() override { unlink(path.c_str()); }
  static constexpr uint32_t kPage = 4096;
  static constexpr uint64_t kSize = 64ull << 20;  // 64 MiB card
};

// Pre-faulting fills the page cache, not the disk: the file's blocks are
// reserved and nothing is written to them. Nor does erasing it whole, as a
// format does. A store told not to reserve (as on a file system that
// cannot) leaves the file sparse and serves through the system calls.
TEST_F(CardMedia, NewCardReadsErasedAndReservesItsBytesWritingNone) {
  // Off by default: a short run would pay the card's size at every open.
  EXPECT_FALSE(MediaStore::open(path, kSize, kPage)->prefaulted());
  MediaStore::Options opt;
  opt.prefault = true;
  opt.reserve_on_write = false;  // the rule of a card served for real
  auto m = MediaStore::open(path, kSize, kPage, opt);
  EXPECT_TRUE(m->prefaulted());
  EXPECT_TRUE(m->reserved());
  EXPECT_TRUE(m->mapped());
  ASSERT_TRUE(m->erase_pages(0, m->pages()));
  EXPECT_EQ(m->size(), kSize);
  EXPECT_EQ(m->pages(), kSize / kPage);
  std::vector<uint8_t> page(kPage, 0);
  ASSERT_TRUE(m->read_page(m->pages() - 1, page));
  EXPECT_EQ(page, std::vector<uint8_t>(kPage, 0xFF));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), kSize);
  EXPECT_GE(uint64_t(st.st_blocks) * 512, kSize);  // reserved
  m.reset();
  unlink(path.c_str());
  opt.reserve = false;
  m = MediaStore::open(path, kSize, kPage, opt);
  EXPECT_FALSE(m->reserved());
  EXPECT_FALSE(m->mapped()) << "an unreserved file is never mapped";
  ASSERT_TRUE(m->erase_pages(0, m->pages()));
  ASSERT_TRUE(m->read_page(m->pages() - 1, page));
  EXPECT_EQ(page, std::vector<uint8_t>(kPage, 0xFF));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_LT(uint64_t(st.st_blocks) * 512, 1u << 20);  // sparse
}

// Reserving on write, a card takes the room of the stretches its programs
// reach, each reserved before the mapping is written, and keeps what was
// programmed.
TEST_F(CardMedia, ReservingOnWriteTakesTheRoomOfWhatIsProgrammed) {
  MediaStore::Options opt;
  opt.reserve_on_write = true;
  auto m = MediaStore::open(path, kSize, kPage, opt);
  EXPECT_FALSE(m->reserved());
  EXPECT_TRUE(m->reserves_on_write());
  EXPECT_TRUE(m->mapped());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const uint64_t at_open = uint64_t(st.st_blocks) * 512;
  EXPECT_LE(at_open, 8u << 20) << "only the first stretch at open";
  std::vector<uint8_t> data(kPage, 0x3C);
  int error = -1;
  EXPECT_FALSE(m->program(kSize / 2, data, &error)) << "the range was erased";
  ASSERT_EQ(error, 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GE(uint64_t(st.st_blocks) * 512, at_open + (4u << 20)) << "the programmed stretch is reserved whole";
  EXPECT_LT(uint64_t(st.st_blocks) * 512, kSize / 2);
  std::vector<uint8_t> back(kPage);
  ASSERT_TRUE(m->read(kSize / 2, back));
  EXPECT_EQ(back, data);
  m.reset();
  m = MediaStore::open(path, kSize, kPage, opt);
  ASSERT_TRUE(m->read(kSize / 2, back));
  EXPECT_EQ(back, data);
}

TEST_F(CardMedia, DataSurvivesReopenAndEraseRestoresFF) {
  std::vector<uint8_t> data(kPage);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ 0x5A);
  data[0] = 0x00;
  data[1] = 0xFF;
  {
    auto m = MediaStore::open(path, kSize, kPage);
    ASSERT_TRUE(m->write_page(7, data));
    ASSERT_TRUE(m->write(8 * kPage + 100, std::vector<uint8_t>{1, 2, 3}));
    m->sync();
  }
  auto m = MediaStore::open(path, kSize, kPage);
  std::vector<uint8_t> got(kPage);
  ASSERT_TRUE(m->read_page(7, got));
  EXPECT_EQ(got, data);
  std::vector<uint8_t> small(5);
  ASSERT_TRUE(m->read(8 * kPage + 99, small));
  EXPECT_EQ(small, (std::vector<uint8_t>{0xFF, 1, 2, 3, 0xFF}));
  // Neighbouring pages are untouched.
  ASSERT_TRUE(m->read_page(6, got));
  EXPECT_EQ(got, std::vector<uint8_t>(kPage, 0xFF));

  ASSERT_TRUE(m->erase_pages(7, 2));
  ASSERT_TRUE(m->read_page(7, got));
  EXPECT_EQ(got, std::vector<uint8_t>(kPage, 0xFF));
  ASSERT_TRUE(m->read(8 * kPage + 99, small));
  EXPECT_EQ(small, std::vector<uint8_t>(5, 0xFF));
}

// A range the file says holds no data reads erased; a written one holds
// data until it is erased. (A file system that cannot tell holes from data
// answers true throughout, which the reads allow.)
TEST_F(CardMedia, OnlyARangeThatReadsErasedHoldsNoData) {
  auto m = MediaStore::open(path, kSize, kPage);
  std::vector<uint8_t> data(kPage, 0x5A);
  ASSERT_TRUE(m->write_page(7, data));
  EXPECT_TRUE(m->holds_data(7 * kPage, kPage));
  EXPECT_TRUE(m->holds_data(6 * kPage, 2 * kPage));  // reaches page 7
  ASSERT_TRUE(m->erase_pages(7, 1));
  ASSERT_TRUE(m->write_page(9, data));
  EXPECT_FALSE(m->holds_data(kSize, kPage));  // beyond the card
  std::vector<uint8_t> got(kPage);
  for (uint64_t page : {uint64_t(0), uint64_t(6), uint64_t(7), uint64_t(8), uint64_t(9), m->pages() - 1}) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(m->read_page(page, got));
    if (!m->holds_data(page * kPage, kPage)) {
      EXPECT_EQ(got, std::vector<uint8_t>(kPage, 0xFF));
    }
    if (page == 9) {
      EXPECT_TRUE(m->holds_data(page * kPage, kPage));
    }
  }
}

// A program only clears bits, and says whether it found the range erased.
TEST_F(CardMedia, ProgramAndsIntoTheStoredBytesAndSeesEarlierPrograms) {
  auto m = MediaStore::open(path, kSize, kPage);
  const uint64_t at = 3 * kPage + 10;
  EXPECT_FALSE(m->program(at, std::vector<uint8_t>{0xF0, 0xFF, 0x3C})) << "erased before";
  std::vector<uint8_t> got(5);
  ASSERT_TRUE(m->read(at - 1, got));
  EXPECT_EQ(got, (std::vector<uint8_t>{0xFF, 0xF0, 0xFF, 0x3C, 0xFF}));
  EXPECT_TRUE(m->program(at, std::vector<uint8_t>{0x0F, 0xFF, 0xFF})) << "the first byte was programmed";
  ASSERT_TRUE(m->read(at - 1, got));
  EXPECT_EQ(got, (std::vector<uint8_t>{0xFF, 0x00, 0xFF, 0x3C, 0xFF}));
  // Bytes programmed to 0xFF leave a range erased.
  EXPECT_FALSE(m->program(at + 100, std::vector<uint8_t>(8, 0xFF)));
  EXPECT_FALSE(m->program(kSize - 1, std::vector<uint8_t>{0, 0}));
  std::vector<uint8_t> last(1);
  ASSERT_TRUE(m->read(kSize - 1, last));
  EXPECT_EQ(last[0], 0xFF) << "a refused program writes nothing";
}

TEST_F(CardMedia, RangesOutsideTheCardAreRefused) {
  auto m = MediaStore::open(path, kSize, kPage);
  std::vector<uint8_t> page(kPage, 0);
  std::vector<uint8_t> two(2, 0xAB);
  EXPECT_FALSE(m->read_page(m->pages(), page));
  EXPECT_FALSE(m->write_page(m->pages(), page));
  EXPECT_FALSE(m->write(kSize - 1, two));
  EXPECT_FALSE(m->read(kSize - 1, two));
  EXPECT_FALSE(m->read(UINT64_MAX, two));
  EXPECT_FALSE(m->erase(kSize - kPage, 2 * kPage));
  EXPECT_FALSE(m->erase_pages(m->pages() - 1, 2));
  std::vector<uint8_t> half(kPage / 2);
  EXPECT_FALSE(m->write_page(0, half));
  // The refused write left nothing behind.
  ASSERT_TRUE(m->read(kSize - 2, two));
  EXPECT_EQ(two, std::vector<uint8_t>(2, 0xFF));
}

// A file of another size is another card's (or was cut): refused with a
// line naming it and its size, and left as it was; only an empty (new)
// file is sized for the card.
TEST_F(CardMedia, AnotherCardsFileIsRefused) {
  {
    auto m = MediaStore::open(path, kSize, kPage);
    ASSERT_TRUE(m->write(0, std::vector<uint8_t>{9}));
  }
  auto contents = [&] { return cardtest::file_bytes(path); };
  const std::string was = contents();
  struct Case {
    uint64_t card;
    const char *line;
  };
  const Case cases[] = {
      {kSize / 2, "media file is larger than the card"},
      {2 * kSize, "is smaller than the card (67108864 of 134217728 bytes)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.card);
    try {
      MediaStore::open(path, c.card, kPage);
      ADD_FAILURE() << "opened";
    } catch (const std::system_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    EXPECT_TRUE(contents() == was) << "the file was changed";
  }
  auto m = MediaStore::open(path, kSize, kPage);
  std::vector<uint8_t> b(1);
  ASSERT_TRUE(m->read(0, b));
  EXPECT_EQ(b[0], 9);
  EXPECT_THROW(MediaStore::open(path, 2 * kSize, 0), std::invalid_argument);
  EXPECT_THROW(MediaStore::open(path, 2 * kSize + 1, kPage), std::invalid_argument);
  EXPECT_THROW(MediaStore::open("/nonexistent-dir/x", kSize, kPage), std::system_error);
}

// A file removed (its directory with it) while the card is open goes on
// taking programs and giving them back through the open descriptor; the
// store's end says the path no longer names it, once. A file still named
// ends without a line.
TEST_F(CardMedia, AFileRemovedWhileOpenServesOnAndItsEndSaysSo) {
  std::vector<std::string> lines;
  MediaStore::Options opt;
  opt.log = [&lines](const std::string &l) { lines.push_back(l); };
  { auto kept = MediaStore::open(path, kSize, kPage, opt); }
  EXPECT_TRUE(lines.empty()) << lines.front();
  for (bool mapped : {true, false}) {
    SCOPED_TRACE(mapped);
    lines.clear();
    opt.map = mapped;
    auto m = MediaStore::open(path, kSize, kPage, opt);
    ASSERT_EQ(unlink(path.c_str()), 0);
    const std::vector<uint8_t> data(kPage, 0x3C);
    ASSERT_TRUE(m->write_page(5, data));
    std::vector<uint8_t> back(kPage);
    ASSERT_TRUE(m->read_page(5, back));
    EXPECT_EQ(back, data);
    m.reset();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "media file " + path +
                            " no longer names the card's file (removed while served): what the card held is lost");
  }
}

// The hold-up area: a file of the NAND's size holds nothing saved; a saved
// state outlives the store (a process that dies) and the last one saved is
// read back; clearing it cuts the file back. A smaller card refuses the
// file with an area, as it refuses any larger file.
TEST_F(CardMedia, TheHoldUpAreaKeepsTheLastStateSavedUntilCleared) {
  struct stat st {};
  {
    auto m = MediaStore::open(path, kSize, kPage);
    EXPECT_TRUE(m->saved_state().empty()) << "a new file";
  }
  {
    auto m = MediaStore::open(path, kSize, kPage);
    EXPECT_TRUE(m->saved_state().empty()) << "a file of exactly the NAND's size";
    ASSERT_TRUE(m->write(0, std::vector<uint8_t>{7}));
    ASSERT_TRUE(m->save_state(std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(m->save_state(std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(m->saved_state(), (std::vector<uint8_t>{4, 5}));
    ASSERT_TRUE(m->save_state(std::vector<uint8_t>(70000, 0xA5)));
    ASSERT_TRUE(m->save_state(std::vector<uint8_t>{}));
    ASSERT_TRUE(m->save_state(std::vector<uint8_t>{6, 7, 8, 9}));
    EXPECT_FALSE(m->save_state(std::vector<uint8_t>(MediaStore::kSavedStateMax + 1)));
  }
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GT(uint64_t(st.st_size), kSize);
  EXPECT_THROW(MediaStore::open(path, kSize - kPage, kPage), std::system_error);
  {
    auto m = MediaStore::open(path, kSize, kPage);
    EXPECT_EQ(m->saved_state(), (std::vector<uint8_t>{6, 7, 8, 9}));
    std::vector<uint8_t> b(1);
    ASSERT_TRUE(m->read(0, b));
    EXPECT_EQ(b[0], 7) << "the NAND's bytes are apart from the area";
    m->clear_saved_state();
    EXPECT_TRUE(m->saved_state().empty());
  }
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), kSize);
  auto m = MediaStore::open(path, kSize, kPage);
  EXPECT_TRUE(m->saved_state().empty());
  // Bytes after the NAND's that are no hold-up area: another card's file.
  m.reset();
  ASSERT_EQ(truncate(path.c_str(), off_t(kSize + kPage)), 0);
  EXPECT_THROW(MediaStore::open(path, kSize, kPage), std::system_error);
}

// What a killed process leaves: a child opens the store, programs pages in
// three erase blocks, erases two of them and programs one of those again,
// saves a hold-up state, says so through a pipe after its last call has
// returned and is killed there. The file then holds every program and
// erase and the state, however the store was mapped.
struct KillRow {
  const char *name;
  std::function<void(MediaStore::Options &)> set;
  bool mapped, prefaulted;
  bool logs;  // says it maps without pre-faulting
};

class CardMediaKilled : public CardMedia, public ::testing::WithParamInterface<KillRow> {};

TEST_P(CardMediaKilled, EveryCompletedProgramAndEraseIsInTheFile) {
  constexpr uint32_t kBlockPages = 64;
  const uint64_t kept = 5, erased = 9, again = 12;  // erase blocks
  auto page_bytes = [](uint64_t page, uint8_t salt) {
    std::vector<uint8_t> b(kPage);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + page * 13 + salt);
    b[0] = 0x00;  // a fully programmed byte, and one left erased
    b[1] = 0xFF;
    return b;
  };
  auto page_of = [&](uint64_t block, uint32_t i) { return block * kBlockPages + i; };
  const std::vector<uint8_t> state{0x48, 0x55, 0x50, 0x31, 7, 7, 7};
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    bool ok = true;
    try {
      MediaStore::Options opt;
      opt.log = [](const std::string &) {};
      GetParam().set(opt);
      auto m = MediaStore::open(path, kSize, kPage, opt);
      ok = m->mapped() == GetParam().mapped && m->prefaulted() == GetParam().prefaulted;
      for (uint64_t block : {kept, erased, again})
        for (uint32_t i = 0; i < kBlockPages; i += 3) ok &= !m->program(page_of(block, i) * kPage, page_bytes(page_of(block, i), 1));
      ok &= m->erase_pages(page_of(erased, 0), kBlockPages);
      ok &= m->erase_pages(page_of(again, 0), kBlockPages);
      for (uint32_t i = 1; i < kBlockPages; i += 5) ok &= !m->program(page_of(again, i) * kPage, page_bytes(page_of(again, i), 2));
      ok &= m->save_state(state);
      const char c = ok ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(3);
    } catch (...) {
      _exit(2);
    }
    for (;;) pause();  // killed here, the store still open
  }
  close(ready[1]);
  char c = 0;
  const ssize_t got = read(ready[0], &c, 1);
  close(ready[0]);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 1) << "the child ended before its last command";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(c, 'y') << "the child's store was not mapped as the row says, or a command failed";

  MediaStore::Options opt;
  std::vector<std::string> lines;
  opt.log = [&](const std::string &l) { lines.push_back(l); };
  GetParam().set(opt);
  auto m = MediaStore::open(path, kSize, kPage, opt);
  EXPECT_EQ(m->mapped(), GetParam().mapped);
  EXPECT_EQ(m->prefaulted(), GetParam().prefaulted);
  ASSERT_EQ(lines.size(), GetParam().logs ? 1u : 0u);
  if (GetParam().logs) {
    EXPECT_NE(lines[0].find("mapped without pre-faulting"), std::string::npos) << lines[0];
  }
  EXPECT_EQ(m->saved_state(), state);
  const std::vector<uint8_t> ff(kPage, 0xFF);
  std::vector<uint8_t> b(kPage);
  for (uint32_t i = 0; i < kBlockPages; ++i) {
    ASSERT_TRUE(m->read_page(page_of(kept, i), b));
    EXPECT_EQ(b, i % 3 == 0 ? page_bytes(page_of(kept, i), 1) : ff) << "kept block, page " << i;
    ASSERT_TRUE(m->read_page(page_of(erased, i), b));
    EXPECT_EQ(b, ff) << "erased block, page " << i;
    ASSERT_TRUE(m->read_page(page_of(again, i), b));
    EXPECT_EQ(b, i % 5 == 1 ? page_bytes(page_of(again, i), 2) : ff) << "block programmed after its erase, page " << i;
  }
  ASSERT_TRUE(m->read_page(page_of(kept + 1, 0), b));
  EXPECT_EQ(b, ff) << "a page never programmed";
}

INSTANTIATE_TEST_SUITE_P(
    Mappings, CardMediaKilled,
    ::testing::Values(KillRow{"PreFaulted", [](MediaStore::Options &o) { o.prefault = true; }, true, true, false},
                      KillRow{"Mapped", [](MediaStore::Options &o) { o.prefault = false; }, true, false, false},
                      KillRow{"LargeCardNotPreFaulted",
                              [](MediaStore::Options &o) {
                                o.prefault = true;
                                o.prefault_share = 1e-9;
                              },
                              true, false, true},
                      KillRow{"Unmappable", [](MediaStore::Options &o) { o.map = false; }, false, false, false}),
    [](const ::testing::TestParamInfo<KillRow> &i) { return std::string(i.param.name); });

}  // namespace
