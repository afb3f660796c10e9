// The driver's bit-banged I2C port against the card's board model.
#include "media/kelvane_i2c.h"
#include "media/kelvane_pmp.h"
#include "media/kelvane_thermal.h"

#include "board_fixture.h"
#include "media/kelvane_board.h"
#include "media/kelvane_pipeline.h"
#include "media/vlx_throttle_registry.h"

namespace {

class I2c : public mediatest::BoardChannelTest {};

TEST_F(I2c, RegisterReadAndWriteReachTheDevice) {
  auto id = card.board.add_register_device(0x88);
  id->reg(4) = 0x13;
  uint8_t v = 0;
  EXPECT_EQ(kelvane_i2c_read_reg_unlocked(ch, 0x88, 4, &v), 0);
  EXPECT_EQ(v, 0x13);
  EXPECT_EQ(kelvane_i2c_write_reg_unlocked(ch, 0x88, 7, 0xA6), 0);
  EXPECT_EQ(id->reg(7), 0xA6);
  EXPECT_EQ(card.board.bus().starts(), 3u);  // read: two starts; write: one
  EXPECT_EQ(card.board.bus().stops(), 3u);
}

TEST_F(I2c, MissingDeviceFailsAfterAFullSequenceAndLeavesThePortDisabled) {
  uint8_t v = 0x5C;
  EXPECT_EQ(kelvane_i2c_read_reg_unlocked(ch, 0x90, 1, &v), -1);
  EXPECT_EQ(v, 0x5C);
  EXPECT_EQ(kelvane_i2c_write_reg_unlocked(ch, 0x90, 1, 2), -1);
  EXPECT_EQ(card.board.bus().starts(), card.board.bus().stops());
  EXPECT_EQ(card.stored(0, KELVANE_REG_I2C) & KELVANE_I2C_ENABLE, 0u);
  EXPECT_EQ(card.board.bus().nacks(), 2u);
}

TEST_F(I2c, WorksThroughTheIndirectReadPath) {
  card.indirect = true;
  vortel_nand_device *d = device();
  ASSERT_TRUE(d->csr.indirect);
  card.board.mux()->reg(1) = 0x0A;
  uint8_t v = 0;
  EXPECT_EQ(kelvane_i2c_read_reg_unlocked(&d->channel, 0xE0, 1, &v), 0);
  EXPECT_EQ(v, 0x0A);
}

TEST_F(I2c, LongClockStretchIsWaitedOutOnlyAWhile) {
  card.board.bus().set_clock_stretch(1000);
  auto id = card.board.add_register_device(0x88);
  id->reg(2) = 0x42;
  uint64_t t0 = vmk_sim_clock_now_ns();
  uint8_t v = 0;
  EXPECT_EQ(kelvane_i2c_read_reg_unlocked(ch, 0x88, 2, &v), 0);
  EXPECT_EQ(v, 0x42);
  // 36 clock pulses (three bytes written, one read, each with its
  // acknowledge); each waits its 100 polls of 2 us and then goes on, far
  // short of the 1000 reads the device would hold the line for.
  uint64_t waited_us = (vmk_sim_clock_now_ns() - t0) / 1000;
  EXPECT_GE(waited_us, 36u * 200u);
  EXPECT_LT(waited_us, 36u * 200u + 2000u);
}

TEST_F(I2c, MuxSelectMapsTheControlByte) {
  struct Case {
    uint8_t before, after;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {2, 5}, {3, 5}, {4, 4}, {5, 4}, {6, 5}, {7, 7},
                        {8, 8}, {9, 0}, {10, 1}, {11, 11}, {12, 0}, {13, 0}, {14, 1}, {0x3F, 1}};
  for (const Case &c : cases) {
    card.board.mux()->reg(1) = c.before;
    EXPECT_EQ(kelvane_i2c_mux_select(ch), 0);
    EXPECT_EQ(card.board.mux()->reg(1), c.after) << int(c.before);
  }
}

TEST_F(I2c, MuxSelectReadsOnlyWhenAnotherPipelineLastSelected) {
  vlx_throttle_registry_init();
  ASSERT_EQ(vlx_throttle_registry_add(77), 0);
  vortel_nand_device *second = device(1);
  dev->throttle = second->throttle = vlx_throttle_registry_find(77);
  dev->adapter_registered = 1;
  second->adapter_registered = 0;
  auto mux = card.board.mux();
  unsigned r0 = mux->reads();
  kelvane_i2c_mux_select(ch);
  unsigned r1 = mux->reads();
  EXPECT_GT(r1, r0);
  kelvane_i2c_mux_select(ch);
  EXPECT_EQ(mux->reads(), r1) << "same pipeline again: no bus traffic";
  kelvane_i2c_mux_select(&second->channel);
  unsigned r2 = mux->reads();
  EXPECT_GT(r2, r1);
  kelvane_i2c_mux_select(ch);
  EXPECT_GT(mux->reads(), r2);
  EXPECT_EQ(*vlx_throttle_registry_word(77), 1);
  vlx_throttle_registry_destroy();
}

TEST_F(I2c, MuxQuery) {
  const int want[16] = {-1, -1, -1, -1, 0, 1, 1, 0, 1, 0, 0, 1, -1, -1, -1, -1};
  for (int n = 0; n < 16; n++) {
    card.board.mux()->reg(1) = uint8_t(0x20 | n);
    EXPECT_EQ(kelvane_i2c_mux_query(ch), want[n]) << n;
  }
  card.board.remove_device(0xE0);
  EXPECT_EQ(kelvane_i2c_mux_query(ch), -1);
}

TEST_F(I2c, PowerControllerRead) {
  card.board.power()->registers[0x63C] = 0xA1B2C3D4;
  uint32_t v = 0;
  EXPECT_EQ(kelvane_power_ctrl_read(ch, 0x63C, &v), 0);
  EXPECT_EQ(v, 0xA1B2C3D4u);
  EXPECT_EQ(kelvane_power_ctrl_read(ch, 0x63C, nullptr), -1);
  card.board.remove_device(0xDE);
  v = 0x1234;
  EXPECT_EQ(kelvane_power_ctrl_read(ch, 0x63C, &v), -2);
  EXPECT_EQ(v, 0x1234u) << "a failed read is no reading";
  EXPECT_EQ(vortel_mutex_trylock(&kelvane_i2c_adapter_mutex), 1) << "mutex released";
  vortel_mutex_unlock(&kelvane_i2c_adapter_mutex);
}

// The modules of a two-pipeline card share one bus: a device lock taken on
// either (its count set, then the lock's entry, as the lock request does)
// keeps the driver's own transactions off it, whichever module makes them,
// until the lock's exit.
TEST_F(I2c, ADeviceLockOnEitherModuleKeepsEveryModuleOffTheSharedBus) {
  vortel_nand_device *second = device(1);
  ASSERT_EQ(kelvane_master_device(second), dev);
  card.board.power()->registers[0x63C] = 0x5A5A5A5A;
  for (vortel_nand_device *holder : {dev, second}) {
    kvlx_atomic_set(&holder->lock_count, 1);
    kelvane_exclusive_lock_enter(&holder->channel);
    for (vortel_nand_device *user : {dev, second}) {
      uint32_t v = 0;
      EXPECT_EQ(kelvane_power_ctrl_read(&user->channel, 0x63C, &v), -1)
          << "lock on pipeline " << (holder == dev ? 0 : 1) << ", read from " << (user == dev ? 0 : 1);
      if (kelvane_i2c_bus_acquire(&user->channel) == 0) {
        kelvane_i2c_bus_release(&user->channel);
        ADD_FAILURE() << "the bus was handed to the driver in lock mode";
      }
    }
    kelvane_exclusive_lock_exit(&holder->channel);
    kvlx_atomic_set(&holder->lock_count, 0);
    for (vortel_nand_device *user : {dev, second}) {
      uint32_t v = 0;
      EXPECT_EQ(kelvane_power_ctrl_read(&user->channel, 0x63C, &v), 0) << "after the lock";
      EXPECT_EQ(v, 0x5A5A5A5Au);
    }
  }
  // A clear without a lock held takes nothing away from another's count.
  kvlx_atomic_set(&second->lock_count, 1);
  kelvane_exclusive_lock_enter(&second->channel);
  kelvane_exclusive_lock_exit(&dev->channel);
  uint32_t v = 0;
  EXPECT_EQ(kelvane_power_ctrl_read(ch, 0x63C, &v), -1) << "the second module still holds its lock";
  kelvane_exclusive_lock_exit(&second->channel);
  kvlx_atomic_set(&second->lock_count, 0);
}

TEST_F(I2c, BoardCode) {
  vlx_throttle_registry_init();
  ASSERT_EQ(vlx_throttle_registry_add(5), 0);
  dev->throttle = vlx_throttle_registry_find(5);
  // No board descriptor: the multiplexer tells the position. The first
  // selection by this pipeline remaps 6 to 5 (pipeline 1).
  card.board.mux()->reg(1) = 6;
  EXPECT_EQ(kelvane_board_code(ch, 2), 1);
  EXPECT_EQ(card.board.mux()->reg(1), 5);
  card.board.mux()->reg(1) = 4;
  EXPECT_EQ(kelvane_board_code(ch, 2), 0);
  card.board.mux()->reg(1) = 13;  // the multiplexer cannot tell: 0
  EXPECT_EQ(kelvane_board_code(ch, 2), 0);
  // Class 4 asks device 0x88.
  auto id = card.board.add_register_device(0x88);
  id->reg(4) = 0x13;
  EXPECT_EQ(kelvane_board_code(ch, 4), 7);
  id->reg(4) = 0x03;
  EXPECT_EQ(kelvane_board_code(ch, 4), 3);
  card.board.remove_device(0x88);
  EXPECT_EQ(kelvane_board_code(ch, 4), 0);
  vlx_throttle_registry_destroy();
}

TEST_F(I2c, BoardCodeFromTheDescriptor) {
  vlx_throttle_registry_init();
  ASSERT_EQ(vlx_throttle_registry_add(5), 0);
  dev->throttle = vlx_throttle_registry_find(5);
  // The descriptor (kv 30) comes from the card's ancestors on the
  // management link, nearest first.
  const int clock_was = vmk_sim_clock_mode();
  vmk_sim_clock_set_mode(VMK_SIM_CLOCK_FAST, 1000.0);
  card::MgmtProcessor &mp = card.board.enable_mgmt();
  mp.card_address = {3, 1, 2};
  mp.nodes.resize(2);
  mp.nodes[0].path = {3, 1};
  mp.nodes[1].path = {3};
  mp.nodes[1].descriptor = std::array<uint8_t, 9>{2, 2, 1, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(kelvane_pmp_init(dev), 0);
  auto set = [&](std::vector<uint8_t> entries) {
    std::array<uint8_t, 9> d{};
    d[0] = uint8_t(entries.size());
    std::copy(entries.begin(), entries.end(), d.begin() + 1);
    mp.nodes[0].descriptor = d;
  };
  // Entries 2 and 1 at the nearer ancestor: the largest position less one,
  // whatever the multiplexer would say.
  set({2, 1});
  card.board.mux()->reg(1) = 4;
  EXPECT_EQ(kelvane_board_code(ch, 2), 1);
  set({});
  EXPECT_EQ(kelvane_board_code(ch, 2), 0) << "an empty descriptor falls back to the multiplexer";
  mp.nodes[0].descriptor.reset();
  uint8_t entries[8] = {};
  EXPECT_EQ(kelvane_board_link_descriptor(dev, entries, 8), 2) << "the next ancestor answers";
  EXPECT_EQ(entries[0], 2);

  // Class 4 with the descriptor answering: device 0x88 is still read on this
  // pipeline's channel, though another user left the multiplexer elsewhere.
  set({1});
  auto id = card.board.add_register_device(0x88);
  id->reg(4) = 0x13;
  dev->throttle->word = int32_t(dev->adapter_registered) + 1;  // the last selection was not ours
  card.board.mux()->reg(1) = 6;
  EXPECT_EQ(kelvane_board_code(ch, 4), 7);
  EXPECT_EQ(card.board.mux()->reg(1), 5) << "the pipeline's channel selected for the read";
  EXPECT_EQ(dev->throttle->word, int32_t(dev->adapter_registered));
  EXPECT_EQ(vortel_mutex_trylock(&kelvane_i2c_adapter_mutex), 1) << "bus released";
  vortel_mutex_unlock(&kelvane_i2c_adapter_mutex);
  kelvane_pmp_destroy(dev);
  vmk_sim_clock_set_mode(clock_was, 1.0);
  vlx_throttle_registry_destroy();
}

TEST_F(I2c, WordReads) {
  card.board.nor().set_bytes(0x200, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  EXPECT_EQ(kelvane_word_read(ch, 0x202), 0x4433);
  uint8_t out[5] = {};
  unsigned strobes = card.board.nor().read_strobes();
  EXPECT_EQ(kelvane_word_read_bytes(ch, 0x200, 5, out), 0);
  EXPECT_EQ(card.board.nor().read_strobes() - strobes, 27u);  // three words, nine strobes each
  uint16_t w0, w1;
  memcpy(&w0, out, 2);
  memcpy(&w1, out + 2, 2);
  EXPECT_EQ(w0, 0x2211);
  EXPECT_EQ(w1, 0x4433);
  EXPECT_EQ(out[4], 0x66) << "the high byte of the third word";
  EXPECT_EQ(card.stored(0, KELVANE_REG_WORD_CONTROL), 1u);
}

}  // namespace
