#include "card/media_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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

TEST_F(CardMedia, NewCardReadsErasedAndCostsNoSpace) {
  auto m = MediaStore::open(path, kSize, kPage);
  EXPECT_EQ(m->size(), kSize);
  EXPECT_EQ(m->pages(), kSize / kPage);
  std::vector<uint8_t> page(kPage, 0);
  ASSERT_TRUE(m->read_page(m->pages() - 1, page));
  EXPECT_EQ(page, std::vector<uint8_t>(kPage, 0xFF));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), kSize);
  EXPECT_LT(uint64_t(st.st_blocks) * 512, 1u << 20);  // sparse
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

TEST_F(CardMedia, AnotherCardsFileIsRefused) {
  { auto m = MediaStore::open(path, kSize, kPage); }
  EXPECT_THROW(MediaStore::open(path, kSize / 2, kPage), std::system_error);
  // A bigger card keeps the smaller file's data and extends it erased.
  {
    auto m = MediaStore::open(path, kSize, kPage);
    ASSERT_TRUE(m->write(0, std::vector<uint8_t>{9}));
  }
  auto m = MediaStore::open(path, 2 * kSize, kPage);
  std::vector<uint8_t> b(1);
  ASSERT_TRUE(m->read(0, b));
  EXPECT_EQ(b[0], 9);
  ASSERT_TRUE(m->read(2 * kSize - 1, b));
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_THROW(MediaStore::open(path, 2 * kSize, 0), std::invalid_argument);
  EXPECT_THROW(MediaStore::open(path, 2 * kSize + 1, kPage), std::invalid_argument);
  EXPECT_THROW(MediaStore::open("/nonexistent-dir/x", kSize, kPage), std::system_error);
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

}  // namespace
