// The card over a media file whose file system fails its calls (full,
// failing or read-only, through the store's fault seam): each failed
// program, erase, read or hold-up save is a failure of the card as its
// hardware reports one, the file keeps what it held, and the card goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nand_fixture.h"

namespace {

using namespace card;
using cardtest::NandFixture;
using Block = CardModel::Block;

// The file's data stretches up to `limit` (holes read erased), offset by
// offset: what the card keeps in it.
uint64_t file_digest(const std::string &path, uint64_t limit = ~uint64_t(0)) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 1099511628211ull;
  };
  const off_t end = off_t(std::min<uint64_t>(uint64_t(::lseek(fd, 0, SEEK_END)), limit));
  mix(uint64_t(end));
  std::vector<uint8_t> buf(1 << 20);
  for (off_t at = 0; at < end;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    if (data >= end) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (off_t p = data; p < hole;) {
      const ssize_t n = ::pread(fd, buf.data(), size_t(std::min<off_t>(hole - p, off_t(buf.size()))), p);
      EXPECT_GT(n, 0);
      if (n <= 0) break;
      // Zeros are erased bytes however the file system keeps them.
      for (ssize_t i = 0; i < n; ++i)
        if (buf[size_t(i)] != 0) {
          mix(uint64_t(p + i));
          mix(buf[size_t(i)]);
        }
      p += n;
    }
    at = hole;
  }
  ::close(fd);
  return h;
}

struct MediaFault : NandFixture {
  std::string media() const { return (tmp / "media").string(); }
  void fresh() {
    drv.reset();
    em.reset();
    model.reset();
    nand.reset();
    std::filesystem::remove(media());
    geo.blocks = 8;  // a small card: each case reserves a file of its own
    make();
    drv->write(Block::Control, hw::ecc::kHwEnable, 1);
  }
  bool failure_posted(const std::vector<Event> &ev, unsigned bank, uint32_t *line_word) {
    for (const Event &e : ev)
      if (e.word == hw::ev::kCommandFailure + bank && e.record.size() >= 2) {
        *line_word = e.record[1];
        return true;
      }
    return false;
  }
};

enum class Op { Program, Erase, Read, HoldUpSave };

TEST_F(MediaFault, EachFailedFileCallIsTheCardsFailureAndTheFileKeepsWhatItHeld) {
  struct Case {
    Op op;
    int error;
    const char *name;
  };
  const Case cases[] = {
      {Op::Program, ENOSPC, "program, disk full"},     {Op::Program, EIO, "program, I/O error"},
      {Op::Program, EROFS, "program, read-only"},      {Op::Erase, ENOSPC, "erase, disk full"},
      {Op::Erase, EIO, "erase, I/O error"},            {Op::Erase, EROFS, "erase, read-only"},
      {Op::Read, ENOSPC, "read, disk full"},           {Op::Read, EIO, "read, I/O error"},
      {Op::Read, EROFS, "read, read-only"},            {Op::HoldUpSave, ENOSPC, "hold-up save, disk full"},
      {Op::HoldUpSave, EIO, "hold-up save, I/O error"}, {Op::HoldUpSave, EROFS, "hold-up save, read-only"},
  };
  const std::vector<uint8_t> erased(geo.pad_page_bytes, 0xFF);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // A page that holds data, on bank 2 of erase block 3.
    const std::vector<uint8_t> data = write_page(2, 3, 0);
    events();
    const std::vector<uint8_t> pad1 = nand->pad_page(0, 2, 0, 1, 3, 0);
    ASSERT_NE(pad1, erased);
    const uint32_t capacitor = drv->read(Block::Control, hw::ctl::kSysmonCapacitor);
    ASSERT_NE(capacitor & 0xFFFF, 0u);
    if (c.op == Op::HoldUpSave) {
      em->arm_powercut_flush();
      drv->doorbell();
      events();
    }
    // The NAND's bytes; with the hold-up area after them for its save, which
    // other commands may rewrite as the card's state moves.
    const uint64_t span = c.op == Op::HoldUpSave ? ~uint64_t(0) : geo.media_bytes();
    const uint64_t before = file_digest(media(), span);
    const unsigned kind = c.op == Op::Program ? MediaStore::kFaultPrograms
                          : c.op == Op::Erase   ? MediaStore::kFaultErases
                          : c.op == Op::Read    ? MediaStore::kFaultReads
                                                : MediaStore::kFaultSaves;
    nand->media().inject_file_errors(kind, c.error);
    uint32_t line = 0;
    switch (c.op) {
      case Op::Program: {
        write_page(2, 3, 1);
        const auto ev = events();
        ASSERT_TRUE(failure_posted(ev, 2, &line)) << "no failure record";
        EXPECT_EQ(line, 0xE1E1E1E1u) << "every pad of the page failed";
        EXPECT_EQ(ev.back().word & 0xFF, hw::ev::kBankComplete + 2) << "the failure record before the completion";
        break;
      }
      case Op::Erase: {
        em->erase(2, 3, 0xFF);
        drv->doorbell();
        ASSERT_TRUE(failure_posted(events(), 2, &line)) << "no failure record";
        EXPECT_EQ(line, 0xE1E1E1E1u);
        break;
      }
      case Op::Read: {
        em->read(shape, 2, 3, 0, 0, 2 * nand->code().codeword_bytes());
        const std::vector<uint8_t> got = read_back(2 * nand->code().data_bytes());
        EXPECT_NE(got, std::vector<uint8_t>(data.begin(), data.begin() + got.size()));
        size_t records = 0;
        for (const Event &e : events()) records += e.word == hw::ev::kEccCheckbytes;
        EXPECT_EQ(records, 2u) << "both chunks past correction, each with its record";
        break;
      }
      case Op::HoldUpSave: {
        // Half a page buffered: the state the hold-up power would write.
        em->flush_program(shape, 1, 4, 0);
        send(cardtest::kDataBus, std::vector<uint8_t>(data.begin(), data.begin() + std::ptrdiff_t(data.size() / 2)));
        drv->doorbell();
        events();
        EXPECT_TRUE(nand->hold_up_lost());
        EXPECT_EQ(drv->read(Block::Control, hw::ctl::kSysmonCapacitor) & 0xFFFF, 0u)
            << "the capacitor reads discharged: no power-cut flush";
        break;
      }
    }
    EXPECT_EQ(file_digest(media(), span), before) << "the file changed";
    nand->media().inject_file_errors(0, 0);
    if (c.op == Op::HoldUpSave) {
      // The buffered page completed, as the driver goes on.
      send(cardtest::kDataBus, std::vector<uint8_t>(data.begin() + std::ptrdiff_t(data.size() / 2), data.end()));
      em->bank_sync();
      drv->doorbell();
      events();
    }
    // Nothing the card held changed: the first page reads back whole.
    EXPECT_EQ(nand->pad_page(0, 2, 0, 1, 3, 0), pad1);
    em->read(shape, 2, 3, 0, 0, 2 * nand->code().codeword_bytes());
    const std::vector<uint8_t> again = read_back(2 * nand->code().data_bytes());
    EXPECT_EQ(again, std::vector<uint8_t>(data.begin(), data.begin() + again.size()));
    for (const Event &e : events()) EXPECT_NE(e.word, hw::ev::kEccCheckbytes) << "a clean read after the fault";
    // The card goes on: a program of another block succeeds.
    write_page(0, 5, 0);
    for (const Event &e : events()) EXPECT_NE(e.word & 0xF8, hw::ev::kCommandFailure);
  }
}

// The seam counts bytes: a budget that lets the first pads of a page
// through fails the rest, and only those pads report the failure.
TEST_F(MediaFault, AFileThatFillsMidPageFailsOnlyThePadsItDidNotTake) {
  fresh();
  events();
  nand->media().inject_file_errors(MediaStore::kFaultPrograms, ENOSPC, 3 * uint64_t(geo.pad_page_bytes));
  write_page(2, 3, 0);
  uint32_t line = 0;
  const auto ev = events();
  ASSERT_TRUE(failure_posted(ev, 2, &line));
  EXPECT_EQ(line, 0xE1E0E0E0u) << "pads 0-2 programmed, pad 3 failed";
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2].record.size(), 5u);
  EXPECT_EQ(ev[ev.size() - 2].record[2], 0xE1E1E1E1u) << "pads 4-7 failed";
  const std::vector<uint8_t> erased(geo.pad_page_bytes, 0xFF);
  EXPECT_NE(nand->pad_page(0, 2, 0, 2, 3, 0), erased);
  EXPECT_EQ(nand->pad_page(0, 2, 0, 3, 3, 0), erased);
  nand->media().inject_file_errors(0, 0);
}

}  // namespace
