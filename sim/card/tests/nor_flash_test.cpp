// The NOR flash chip behind the board's word port: bus cycles through the
// port registers, the command set, status bits, locking, the 1-to-0 rule,
// the block maps of both parts and the injected faults.
#include <gtest/gtest.h>

#include "card/board.h"

namespace {

using card::Board;
using card::NorFlash;

// Drives a simulated flash chip through the three word port registers of a Board, with cycle and
// read as the bus primitives and program as the buffered write sequence built on cycle. The
// commands leave the chip in a mode, so a test sends 0xFF before it reads array contents and
// otherwise sees status or identifier words. The chip accessor reaches behind the bus to inject
// locks and failures and to check the array directly. Bus addresses count 16-bit words, while the
// block and lock calls take byte offsets.
class NorChip : public ::testing::Test {
 protected:
  void cycle(uint32_t word_address, uint16_t value) {
    b.write(0, Board::kWordAddress, word_address);
    b.write(0, Board::kWordData, value);
    for (int i = 0; i < 9; i++) b.write(0, Board::kWordControl, 3);
    b.write(0, Board::kWordControl, 1);
  }
  // The data register is sampled while the control word is still 5; writing 1 first would end the
  // read cycle before its value was taken.
  uint16_t read(uint32_t word_address) {
    b.write(0, Board::kWordAddress, word_address);
    for (int i = 0; i < 9; i++) b.write(0, Board::kWordControl, 5);
    uint32_t v = 0;
    EXPECT_TRUE(b.read(0, Board::kWordData, 0, &v));
    b.write(0, Board::kWordControl, 1);
    return uint16_t(v);
  }
  // The count cycle carries the number of words less one, so two words send 1. The list must not
  // be empty, as a size of 0 would wrap to 0xFFFF.
  void program(uint32_t block_word, const std::vector<uint16_t> &words) {
    cycle(block_word, 0xE8);
    cycle(block_word, uint16_t(words.size() - 1));
    for (size_t i = 0; i < words.size(); i++) cycle(block_word + uint32_t(i), words[i]);
    cycle(block_word, 0xD0);
  }
  NorFlash &chip() { return b.nor().chip(); }
  Board b;
};

TEST_F(NorChip, IdentifierOfEitherPart) {
  for (uint16_t id : {NorFlash::kTopBoot, NorFlash::kBottomBoot}) {
    chip().set_device_id(id);
    cycle(0, 0x90);
    EXPECT_EQ(read(0), 0x0089);
    EXPECT_EQ(read(1), id);
    // Leaves identifier mode, so word 1 shows the erased array instead of the device id.
    cycle(0, 0xFF);
    EXPECT_EQ(read(1), 0xFFFF);
  }
}

TEST_F(NorChip, BlockMaps) {
  const struct {
    uint16_t id;
    uint32_t at;
    uint32_t offset, bytes;
  } cases[] = {
      {0x8919, 0x0000000, 0x0000000, 0x20000}, {0x8919, 0x1FDFFFE, 0x1FC0000, 0x20000},
      {0x8919, 0x1FE0000, 0x1FE0000, 0x8000},  {0x8919, 0x1FFFFFE, 0x1FF8000, 0x8000},
      {0x891C, 0x0000000, 0x0000000, 0x8000},  {0x891C, 0x001FFFE, 0x0018000, 0x8000},
      {0x891C, 0x0020000, 0x0020000, 0x20000}, {0x891C, 0x1FFFFFE, 0x1FE0000, 0x20000},
  };
  for (const auto &c : cases) {
    chip().set_device_id(c.id);
    // 255 blocks of 0x20000 bytes and 4 of 0x8000 add up to 0x2000000 bytes; the two parts differ
    // in the end that holds the small ones.
    EXPECT_EQ(chip().blocks().size(), 259u);
    EXPECT_EQ(chip().block_at(c.at).offset, c.offset) << std::hex << c.id << " " << c.at;
    EXPECT_EQ(chip().block_at(c.at).bytes, c.bytes) << std::hex << c.id << " " << c.at;
  }
}

TEST_F(NorChip, BufferedProgramClearsBitsOnlyAndEraseRestores) {
  program(0x100, {0x00FF, 0x1234});
  EXPECT_EQ(read(0x100), 0x80);  // status after the confirm: ready, no error
  cycle(0x100, 0xFF);
  EXPECT_EQ(read(0x100), 0x00FF);
  EXPECT_EQ(read(0x101), 0x1234);
  program(0x100, {0xFF0F});
  cycle(0, 0xFF);
  EXPECT_EQ(read(0x100), 0x000F);  // a 0 stays 0
  cycle(0x100, 0x20);
  cycle(0x100, 0xD0);
  cycle(0, 0xFF);
  EXPECT_EQ(read(0x100), 0xFFFF);
  EXPECT_EQ(read(0x101), 0xFFFF);
  EXPECT_EQ(chip().erased_blocks(), std::vector<uint32_t>{0});
}

TEST_F(NorChip, StatusBitsOfFailuresStayUntilCleared) {
  const struct {
    const char *name;
    void (*setup)(NorFlash &);
    bool erase;
    uint16_t status;
  } cases[] = {
      {"locked erase", [](NorFlash &c) { c.lock_block(0x40000); }, true, 0xA2},
      {"locked program", [](NorFlash &c) { c.lock_block(0x40000); }, false, 0x92},
      {"failing erase", [](NorFlash &c) { c.fail_next_erases(1); }, true, 0xA0},
      {"failing program", [](NorFlash &c) { c.fail_next_programs(1); }, false, 0x90},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh chip for each case keeps a lock or an armed failure from reaching the next one.
    chip() = NorFlash{};
    c.setup(chip());
    const uint32_t blk = 0x40000 / 2;
    if (c.erase) {
      // The word is cleared first because an erase that wrongly went through would otherwise leave
      // no trace.
      chip().set_word(blk, 0);
      cycle(blk, 0x20);
      cycle(blk, 0xD0);
    } else {
      program(blk, {0});
    }
    EXPECT_EQ(read(blk), c.status);
    cycle(blk, 0x70);
    EXPECT_EQ(read(blk), c.status);
    cycle(blk, 0x50);
    EXPECT_EQ(read(blk), 0x80);
    EXPECT_EQ(chip().word(blk), c.erase ? 0x0000 : 0xFFFF);  // nothing changed
  }
}

TEST_F(NorChip, UnlockAndLock) {
  // Byte offset 0x60000 is word address 0x30000, the one used on the bus below.
  chip().lock_block(0x60000);
  cycle(0x30000, 0x60);
  cycle(0x30000, 0xD0);
  EXPECT_EQ(read(0x30000), 0x80);
  EXPECT_FALSE(chip().locked(0x60000));
  cycle(0x30000, 0x60);
  cycle(0x30000, 0x01);
  EXPECT_TRUE(chip().locked(0x60000));
  chip().fail_next_unlocks(1);
  cycle(0x30000, 0x60);
  cycle(0x30000, 0xD0);
  EXPECT_EQ(read(0x30000), 0x90);
  EXPECT_TRUE(chip().locked(0x60000));
}

TEST_F(NorChip, BufferWordOutsideItsBlockAborts) {
  cycle(0x100, 0xE8);
  // A count of 1 announces two words, so the second one, at byte 0x20000, aborts the load before
  // any confirm is sent.
  cycle(0x100, 1);
  cycle(0x100, 0x1111);
  cycle(0x10000, 0x2222);  // the next block
  EXPECT_EQ(read(0x100) & 0x30, 0x30);
  EXPECT_EQ(chip().word(0x100), 0xFFFF);
  EXPECT_EQ(chip().programs(), 0u);
}

TEST_F(NorChip, HeldStrobeIsOneCycle) {
  // Nine writes of 3 are one write cycle: a second 0xE8 count word would
  // otherwise be taken as data.
  program(0x200, {0x0F0F});
  EXPECT_EQ(chip().program_sizes(), std::vector<unsigned>{1});
  EXPECT_EQ(chip().word(0x200), 0x0F0F);
}

}  // namespace
