// The NOR programmer against the card's flash chip, reached through the
// driver's register requests: compare-first, erase with unlock, buffered
// programming, the retry budget, verification and the refused ranges; the
// whole-part erase; the fixed areas.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "card_in_process.h"
#include "vlx/nor.h"

namespace {

using card::NorFlash;

std::vector<uint16_t> pattern(size_t words, uint16_t seed) {
  std::vector<uint16_t> v(words);
  for (size_t i = 0; i < words; i++) v[i] = uint16_t(seed + i * 0x0101u);
  return v;
}

NorFlash *g_chip = nullptr;
// A disturbance between the programming pass and the verification: the
// first report at 50 % (the pass has ended) flips a bit of the first word.
void disturb_at_half(uint32_t, uint32_t, uint16_t percent, uint32_t) {
  if (percent == 50 && g_chip && g_chip->word(0x800000 / 2) != 0x0000) g_chip->set_word(0x800000 / 2, 0x0000);
}

class NorProgrammer : public vlx::testing::CardInProcess {
 protected:
  void SetUp() override {
    CardInProcess::SetUp();
    // Each register request takes a microsecond of card time, so progress
    // intervals pass while the programmer runs.
    fk.on(VORTEL_IOCTL_CSR_WRITE, [this](vlx::testing::fake_call &c) -> long {
      auto *rec = static_cast<vortel_reg_access_arg *>(c.arg);
      clock.advance_us(1);
      if (refuse_writes) return -EPERM;
      card.mmio_write32(rec->offset, uint32_t(rec->value));
      return 0;
    });
    nor_port_enable(&csr);
  }
  void TearDown() override {
    nor_port_disable(&csr);
    g_chip = nullptr;
    CardInProcess::TearDown();
  }
  NorFlash &chip() { return card.board().nor().chip(); }
  std::vector<uint16_t> flash(uint32_t at, size_t words) {
    std::vector<uint16_t> v(words);
    for (size_t i = 0; i < words; i++) v[i] = chip().word(at / 2 + uint32_t(i));
    return v;
  }
};

TEST_F(NorProgrammer, ProgramsAsTheChipAnswers) {
  struct Case {
    const char *name;
    uint16_t part;
    std::function<void(NorFlash &)> setup;
    size_t image_words;
    int64_t target;
    int result;
    unsigned erases;               // erase commands the chip took
    std::vector<unsigned> chunks;  // word counts of its buffered programs
    unsigned unlocks;
    uint32_t lands_at;  // where the image must then be (result 0)
  };
  const auto put = [](uint32_t at, size_t words) {
    return [at, words](NorFlash &c) {
      const auto img = pattern(words, 0x1234);
      for (size_t i = 0; i < words; i++) c.set_word(at / 2 + uint32_t(i), img[i]);
    };
  };
  const auto none = [](NorFlash &) {};
  std::vector<unsigned> span_chunks(0x4000 / 32, 32);
  span_chunks.push_back(2);
  const std::vector<Case> cases = {
      {"image already there: verify only", 0x8919, put(0x800000, 64), 64, 0x800000, 0, 0, {}, 0, 0x800000},
      {"block aligned target", 0x8919, none, 64, 0x800000, 0, 1, {32, 32}, 0, 0x800000},
      {"not block aligned", 0x8919, none, 64, 0x810000, -1, 0, {}, 0, 0},
      {"small block of the top-boot part", 0x8919, none, 40, 0x1FE8000, 0, 1, {32, 8}, 0, 0x1FE8000},
      {"small-block offset on the bottom-boot part", 0x891C, none, 4, 0x8000, 0, 1, {4}, 0, 0x8000},
      {"same offset on the top-boot part", 0x8919, none, 4, 0x8000, -1, 0, {}, 0, 0},
      {"default target of a small image", 0x8919, none, 3, -1, 0, 1, {3}, 0, 0x800000},
      {"one word is one chunk of one", 0x8919, none, 1, 0x800000, 0, 1, {1}, 0, 0x800000},
      {"locked block unlocked and erased again", 0x8919, [](NorFlash &c) { c.lock_block(0x800000); }, 8,
       0x800000, 0, 2, {8}, 1, 0x800000},
      {"failed unlock uses a retry",
       0x8919,
       [](NorFlash &c) {
         c.lock_block(0x800000);
         c.fail_next_unlocks(1);
       },
       8, 0x800000, 0, 3, {8}, 2, 0x800000},
      {"failed program uses a retry", 0x8919, [](NorFlash &c) { c.fail_next_programs(1); }, 8, 0x800000, 0, 2,
       {8, 8}, 0, 0x800000},
      {"five retries, then failure", 0x8919, [](NorFlash &c) { c.fail_next_programs(100); }, 8, 0x800000, -1, 5,
       {8, 8, 8, 8, 8}, 0, 0},
      {"erase errors spend the budget", 0x8919, [](NorFlash &c) { c.fail_next_erases(100); }, 8, 0x800000, -1, 5,
       {}, 0, 0},
      {"image past the end refused before any erase", 0x8919, none, 0x4000 + 1, 0x1FF8000, -1, 0, {}, 0, 0},
      {"target past the last block", 0x8919, none, 1, 0x2000000, -1, 0, {}, 0, 0},
      {"spans two blocks", 0x8919, none, 0x4000 + 2, 0x1FE0000, 0, 2, span_chunks, 0, 0x1FE0000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    card.board().nor().chip() = NorFlash{};
    chip().set_device_id(c.part);
    c.setup(chip());
    card.set_register(0, card::CardModel::Block::Control, CSR_PROGRAM_DONE, 0);
    const auto img = pattern(c.image_words, 0x1234);
    EXPECT_EQ(nor_flash_program(&csr, img.data(), 2 * img.size(), c.target, nullptr), c.result);
    EXPECT_EQ(chip().erases(), c.erases);
    EXPECT_EQ(chip().program_sizes(), c.chunks);
    EXPECT_EQ(chip().unlocks(), c.unlocks);
    EXPECT_EQ(control(CSR_PROGRAM_DONE), c.result == 0 ? 1u : 0u);
    if (c.result == 0) {
      EXPECT_EQ(flash(c.lands_at, img.size()), img);
    }
    EXPECT_EQ(csr_take_error(&csr), 0);
  }
}

TEST_F(NorProgrammer, DefaultTargetsFollowTheImageSize) {
  const struct {
    size_t bytes;
    uint32_t target;
  } cases[] = {{7694092, 0x1000000}, {7694093, 0x800000}, {9232443, 0x800000}, {9232444, 0x1000000}, {2, 0x800000}};
  for (const auto &c : cases) EXPECT_EQ(nor_flash_default_target(c.bytes), c.target) << c.bytes;
}

TEST_F(NorProgrammer, ReprogrammingChangedWordsErasesOnlyTheirBlock) {
  // Two blocks hold the image; the second then changes in one word.
  auto img = pattern(0x4000 + 16, 0x4321);
  for (size_t i = 0; i < img.size(); i++) chip().set_word(0x1FF0000 / 2 + uint32_t(i), img[i]);
  img.back() ^= 0x00F0;
  const unsigned erases = chip().erases();
  ASSERT_EQ(nor_flash_program(&csr, img.data(), 2 * img.size(), 0x1FF0000, nullptr), 0);
  EXPECT_EQ(chip().erases() - erases, 1u);
  EXPECT_EQ(chip().erased_blocks().back(), 0x1FF8000u);
  EXPECT_EQ(flash(0x1FF0000, img.size()), img);
}

TEST_F(NorProgrammer, VerifyDifferenceGivesOne) {
  g_chip = &chip();
  progress_sink_t sink{};
  sink.report = disturb_at_half;
  sink.interval = 0;
  const auto img = pattern(8, 0x1111);
  testing::internal::CaptureStderr();
  EXPECT_EQ(nor_flash_program(&csr, img.data(), 2 * img.size(), 0x800000, &sink), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: NOR comparison error: BUF "), std::string::npos) << err;
  EXPECT_NE(err.find("NOR 00800000[0000]"), std::string::npos) << err;
  EXPECT_EQ(control(CSR_PROGRAM_DONE), 0u);
}

TEST_F(NorProgrammer, RefusedReadsAreNeitherReadyNorAMatch) {
  // An image of zeros matches what refused reads yield; it must not pass.
  const std::vector<uint16_t> zeros(8, 0);
  refuse_reads = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(nor_flash_program(&csr, zeros.data(), 16, 0x800000, nullptr), -1);
  testing::internal::GetCapturedStderr();
  refuse_reads = false;
  EXPECT_EQ(control(CSR_PROGRAM_DONE), 0u);
  EXPECT_EQ(chip().word(0x800000 / 2), 0xFFFF);
}

TEST_F(NorProgrammer, MessagesOfRefusedRuns) {
  const struct {
    const char *name;
    uint16_t part;
    int64_t target;
    size_t bytes;
    const char *text;
  } cases[] = {
      {"misaligned", 0x8919, 0x810000, 2, "Error: Target address 0x00810000 is not block aligned.\n"},
      {"unknown part", 0x1234, 0x800000, 2, "Error: Unknown flash part.  Device ID=0x1234\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    chip().set_device_id(c.part);
    const std::vector<uint16_t> img((c.bytes + 1) / 2, 0x5555);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nor_flash_program(&csr, img.data(), c.bytes, c.target, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
  }
}

TEST_F(NorProgrammer, UnlockAndEraseMessages) {
  chip().lock_block(0x800000);
  chip().fail_next_unlocks(100);
  const auto img = pattern(2, 7);
  testing::internal::CaptureStderr();
  EXPECT_EQ(nor_flash_program(&csr, img.data(), 4, 0x800000, nullptr), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: unlock failed addr 00800000  status 0x"), std::string::npos) << err;
  EXPECT_EQ(chip().unlocks(), 5u);
}

TEST_F(NorProgrammer, EraseAllGoesOnPastAFailedBlock) {
  chip().set_word(0, 0x1234);
  chip().set_word(0x1FF8000 / 2, 0x0);
  chip().lock_block(0x20000);
  chip().fail_next_unlocks(2);
  std::vector<uint16_t> seen;
  static std::vector<uint16_t> *g_seen;
  g_seen = &seen;
  progress_sink_t sink{};
  sink.report = [](uint32_t, uint32_t, uint16_t p, uint32_t) { g_seen->push_back(p); };
  sink.interval = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(nor_flash_erase_all(&csr, &sink), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Error: unlock failed addr 00020000  status 0x90\n");
  EXPECT_EQ(chip().erased_blocks().size(), 258u);
  EXPECT_EQ(chip().word(0), 0xFFFF);
  EXPECT_EQ(chip().word(0x1FF8000 / 2), 0xFFFF);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), 99u);
}

TEST_F(NorProgrammer, FixedAreasWhereTheUpdateLooksForThem) {
  EXPECT_EQ(nor_signature_present(&csr), 0);
  const uint16_t sig[2] = {0xD00D, 0xCAFE};
  ASSERT_EQ(nor_flash_program(&csr, sig, 4, NOR_SIGNATURE_ADDRESS, nullptr), 0);
  EXPECT_EQ(chip().word(0x1DC0000 / 2), 0xD00D);
  EXPECT_EQ(nor_signature_present(&csr), 1);

  const auto saved = pattern(100, 0x0A0B);
  ASSERT_EQ(nor_flash_program(&csr, saved.data(), 200, NOR_SAVED_DATA_ADDRESS, nullptr), 0);
  std::vector<uint16_t> back(100);
  EXPECT_EQ(nor_flash_read(&csr, 0x1DE0000, 200, back.data()), 200u);
  EXPECT_EQ(back, saved);

  const struct {
    uint32_t reg;
    uint32_t at;
  } roms[] = {{CSR_UNSET, 0x1E00000}, {0x1F00000, 0x1F00000}};
  for (const auto &r : roms) {
    card.set_register(0, card::CardModel::Block::Control, CSR_OPTROM_BASE, r.reg);
    EXPECT_EQ(nor_optrom_address(&csr), r.at);
    const uint16_t rom[2] = {0xAA55, uint16_t(r.at >> 16)};
    ASSERT_EQ(nor_flash_program(&csr, rom, 4, nor_optrom_address(&csr), nullptr), 0);
    EXPECT_EQ(chip().word(r.at / 2), 0xAA55);
    EXPECT_EQ(nor_flash_read_word(&csr, r.at + 2), uint16_t(r.at >> 16));
  }
}

TEST_F(NorProgrammer, RegisterHelpers) {
  nor_flash_info_write_a(&csr, 1675);
  nor_flash_info_write_b(&csr, 0x70040D);
  EXPECT_EQ(nor_flash_info_read_a(&csr), 1675u);
  EXPECT_EQ(nor_flash_info_read_b(&csr), 0x70040Du);
  EXPECT_EQ(control(CSR_FLASH_INFO_A), 1675u);
  card.set_register(0, card::CardModel::Block::Control, CSR_FLASH_CONTROL, 0x10);
  nor_flash_control_set(&csr);
  EXPECT_EQ(control(CSR_FLASH_CONTROL), 0x11u);
  nor_flash_control_clear(&csr);
  EXPECT_EQ(control(CSR_FLASH_CONTROL), 0x10u);
  EXPECT_EQ(csr_read_fw_version(&csr), control(CSR_FW_VERSION));
  EXPECT_EQ(nor_flash_read_device_id(&csr), 0x8919);
  chip().set_device_id(0x891C);
  EXPECT_EQ(nor_flash_read_device_id(&csr), 0x891C);
}

}  // namespace
