// Board LEDs, the sensors' locked I2C operations, the boot-mode check, the
// board temperature sensor and the PCIe power monitor, over the board of a
// card model.
#include <vector>

#include "board_fixture.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_i2c.h"
#include "media/kelvane_leds.h"
#include "media/kelvane_pmp.h"
#include "media/kelvane_sensors.h"

namespace {

class Leds : public mediatest::BoardChannelTest {
 protected:
  void SetUp() override {
    BoardChannelTest::SetUp();
    memset(dev->leds.applied, 0xFF, sizeof(dev->leds.applied));
    adapter_state = 1;
    dev->leds.adapter_state = &adapter_state;
    dev->leds.started = 1;
  }
  // Selector bytes written to the LED controller since the last call.
  std::vector<uint8_t> selector_writes() {
    std::vector<uint8_t> v;
    auto &log = card.board.leds()->log;
    for (size_t i = seen_; i < log.size(); i++)
      if (log[i].first == 5) v.push_back(log[i].second);
    seen_ = log.size();
    return v;
  }
  // One second of traffic, then the update.
  void second(uint64_t written, uint64_t read, uint64_t erases = 0) {
    dev->channel.bytes_written += written;
    dev->channel.bytes_read += read;
    dev->channel.erases += erases;
    kelvane_update_activity_leds(dev);
  }
  std::vector<uint8_t> states() {
    uint8_t s[4];
    kelvane_get_led_types(dev, &s[0], &s[1], &s[2], &s[3]);
    return {s[0], s[1], s[2], s[3]};
  }
  uint32_t adapter_state = 1;
  size_t seen_ = 0;
};

TEST(LedLevels, BytesAndErases) {
  EXPECT_EQ(kelvane_led_level_bytes(0), 0);
  EXPECT_EQ(kelvane_led_level_bytes(100000000), 78);
  EXPECT_EQ(kelvane_led_level_bytes(300000000), 235);
  EXPECT_EQ(kelvane_led_level_bytes(450000000), 240);
  EXPECT_EQ(kelvane_led_level_bytes(600000000), 246);
  EXPECT_EQ(kelvane_led_level_bytes(4000000000u), 246);
  EXPECT_EQ(kelvane_led_level_erases(300), 235);
  EXPECT_EQ(kelvane_led_level_erases(400), 240);
  EXPECT_EQ(kelvane_led_level_erases(501), 246);
  EXPECT_EQ(kelvane_led_level_erases(30), 23);
}

TEST_F(Leds, ActivityStates) {
  // 100 MB written, nothing read: LEDs 1 and 3 blink with generator 0, LED 2
  // is lit, LED 0 is off (its field 1 on the controller).
  second(100000000, 0);
  EXPECT_EQ(states(), (std::vector<uint8_t>{0, 2, 1, 2}));
  EXPECT_EQ(selector_writes(), std::vector<uint8_t>{1 | 2 << 2 | 1 << 4 | 2 << 6});
  // An unchanged load writes the selector only once.
  second(100000000, 0);
  EXPECT_TRUE(selector_writes().empty());
  // 200 MB written and 250 MB read: LEDs 1 and 2 blink with generator 1,
  // LED 3 follows the read side.
  second(200000000, 250000000);
  EXPECT_EQ(states(), (std::vector<uint8_t>{0, 3, 3, 3}));
  EXPECT_EQ(selector_writes(), std::vector<uint8_t>{1 | 3 << 2 | 3 << 4 | 3 << 6});
  // Erases count as writes; reads busier than writes lead LED 3.
  second(0, 100000000, 400);
  EXPECT_EQ(states(), (std::vector<uint8_t>{0, 3, 2, 3}));
  second(10000000, 100000000);
  EXPECT_EQ(states(), (std::vector<uint8_t>{0, 2, 2, 2}));
  // Idle: LED 2 lit steadily, LED 3 follows the write side.
  second(0, 0);
  EXPECT_EQ(states(), (std::vector<uint8_t>{0, 0, 1, 0}));
}

TEST_F(Leds, FaultsAndAdapterStates) {
  // A failed channel: only LED 0.
  dev->channel.chan_state.state = VORTEL_CHANNEL_BAD;
  second(100000000, 100000000);
  EXPECT_EQ(states(), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(selector_writes(), std::vector<uint8_t>{0});
  dev->channel.chan_state.state = VORTEL_CHANNEL_RUNNING;
  const struct {
    const char *what;
    uint32_t state;
    uint8_t offline, attention;
    bool registered;
    std::vector<uint8_t> leds;
  } cases[] = {
      {"offline", 1, 1, 0, true, {1, 0, 0, 0}},
      {"attention", 1, 0, 1, true, {1, 0, 0, 0}},
      {"adapter state 0", 0, 0, 0, true, {1, 0, 0, 0}},
      {"adapter state 2", 2, 0, 0, true, {1, 1, 1, 1}},
      {"no registry entry", 1, 0, 0, false, {1, 0, 0, 0}},
      {"running", 1, 0, 0, true, {0, 2, 2, 2}},
  };
  for (const auto &k : cases) {
    adapter_state = k.state;
    dev->offline = k.offline;
    dev->flags = k.attention;
    dev->leds.adapter_state = k.registered ? &adapter_state : nullptr;
    second(100000000, 100000000);
    EXPECT_EQ(states(), k.leds) << k.what;
  }
}

TEST_F(Leds, StatesThatNeverReachedTheLedsAreWrittenAgain) {
  card.board.remove_device(0xC4);
  second(100000000, 0);
  EXPECT_EQ(states(), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF})) << "not applied";
  // The controller answers again: the same load is written now.
  auto leds = card.board.add_register_device(0xC4, 8);
  second(100000000, 0);
  EXPECT_EQ(leds->reg(5), 1 | 2 << 2 | 1 << 4 | 2 << 6);
  EXPECT_EQ(states(), (std::vector<uint8_t>{0, 2, 1, 2}));
}

TEST_F(Leds, NothingIsWrittenInLockMode) {
  kvlx_atomic_set(&dev->lock_count, 1);
  second(100000000, 0);
  EXPECT_TRUE(selector_writes().empty());
  kvlx_atomic_set(&dev->lock_count, 0);
  second(100000000, 0);
  EXPECT_EQ(selector_writes().size(), 1u) << "written once the lock is gone";
}

// The board monitor runs before the controller start has set the LEDs up:
// its ticks leave them alone until then.
TEST_F(Leds, TickBeforeTheStartTouchesNothing) {
  dev->leds.started = 0;
  dev->leds.last_update_us = 0;
  kelvane_leds_tick(dev, 60000000);
  EXPECT_EQ(dev->leds.updates, 0u);
  EXPECT_EQ(dev->leds.last_update_us, 0u);
  EXPECT_TRUE(selector_writes().empty());
  dev->leds.started = 1;
  kelvane_leds_tick(dev, 60000000);
  EXPECT_EQ(dev->leds.updates, 1u);
  EXPECT_EQ(selector_writes().size(), 1u);
}

TEST_F(Leds, TickUpdatesOncePerSecondOnTheMasterOnly) {
  dev->leds.last_update_us = 5000000;
  kelvane_leds_tick(dev, 5900000);
  EXPECT_EQ(dev->leds.updates, 0u);
  kelvane_leds_tick(dev, 6000001);
  EXPECT_EQ(dev->leds.updates, 1u);
  EXPECT_EQ(dev->leds.last_update_us, 6000001u);
  vortel_nand_device *second_pipe = device(1);
  second_pipe->leds.started = 1;
  kelvane_leds_tick(second_pipe, 60000000);
  EXPECT_EQ(second_pipe->leds.updates, 0u);
}

TEST_F(Leds, LevelsAndRegisters) {
  second(200000000, 0);
  uint8_t d1, o1, d2, o2, d3, o3;
  kelvane_get_led_levels(dev, &d1, &o1, &d2, &o2, &d3, &o3);
  EXPECT_EQ(d1, 50);
  EXPECT_EQ(o1, 32);  // state 3
  EXPECT_EQ(o2, 255);  // state 1
  EXPECT_EQ(o3, 32);
  kelvane_get_led_levels(dev, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  kelvane_led_controller_set_reg2(dev, 0x80);
  kelvane_led_controller_set_reg1(dev, 0x60);
  EXPECT_EQ(card.board.leds()->reg(2), 0x80);
  EXPECT_EQ(card.board.leds()->reg(1), 0x60);
}

// The LEDs of a board with a management processor: kv 10 to the LED node,
// LEDs 0 to 2, one byte at 1 << LED.
TEST_F(Leds, OverTheManagementLink) {
  const int clock_was = vmk_sim_clock_mode();
  vmk_sim_clock_set_mode(VMK_SIM_CLOCK_FAST, 1000.0);
  card::MgmtProcessor &mp = card.board.enable_mgmt();
  mp.card_address = {1, 2};
  mp.nodes.push_back(card::MgmtNode{});
  mp.nodes.back().path = {1};
  ASSERT_EQ(kelvane_pmp_init(dev), 0);
  dev->addr_table[KELVANE_ADDR_LEDS].kind = 1;
  dev->addr_table[KELVANE_ADDR_LEDS].node.len = 1;
  dev->addr_table[KELVANE_ADDR_LEDS].node.path[0] = 1;
  second(200000000, 250000000);
  ASSERT_EQ(mp.writes.size(), 3u);
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(mp.writes[i].command, 10);
    EXPECT_EQ(mp.writes[i].node, std::vector<uint8_t>{1});
    EXPECT_EQ(mp.writes[i].object, 1u << i);
    EXPECT_EQ(mp.writes[i].data, std::vector<uint8_t>{uint8_t(i == 0 ? 0 : 3)});
  }
  EXPECT_TRUE(selector_writes().empty()) << "the LED controller is left alone";
  kelvane_led_controller_set_reg1(dev, 0x11);
  EXPECT_NE(card.board.leds()->reg(1), 0x11);
  second(200000000, 250000000);
  EXPECT_EQ(mp.writes.size(), 3u) << "an unchanged load sends nothing";
  kelvane_pmp_destroy(dev);
  vmk_sim_clock_set_mode(clock_was, 1.0);
}

class Sensors : public mediatest::BoardChannelTest {};

TEST_F(Sensors, LockedTransactions) {
  auto d = card.board.add_register_device(0x50);
  EXPECT_EQ(kelvane_i2c_probe(dev, 0x50), 1);
  EXPECT_EQ(kelvane_i2c_probe(dev, 0x52), 0);
  EXPECT_EQ(kelvane_i2c_write_reg(dev, 0x50, 3, 0x77), 0);
  EXPECT_EQ(d->reg(3), 0x77);
  const uint8_t block[3] = {1, 2, 3};
  EXPECT_EQ(kelvane_i2c_write_block(dev, 0x50, 8, 3, block), 0);
  EXPECT_EQ(d->reg(10), 3);
  uint8_t v = 0, buf[3] = {};
  EXPECT_EQ(kelvane_i2c_read_reg(dev, 0x50, 3, &v), 0);
  EXPECT_EQ(v, 0x77);
  EXPECT_EQ(kelvane_i2c_read_block(dev, 0x50, 8, 3, buf), 0);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(kelvane_i2c_read_reg(dev, 0x52, 3, &v), -1);
  EXPECT_EQ(kelvane_i2c_write_reg(dev, 0x52, 3, 1), -1);
  EXPECT_EQ(kelvane_i2c_read_block_retry(dev, 0x52, 0, 2, buf), -19);
  EXPECT_EQ(kelvane_i2c_read_byte_retry(dev, 0x50, 9), 2);
  EXPECT_EQ(kelvane_i2c_read_byte_retry(dev, 0x52, 9), 0);
  EXPECT_EQ(vortel_mutex_trylock(&kelvane_i2c_adapter_mutex), 1) << "bus released";
  vortel_mutex_unlock(&kelvane_i2c_adapter_mutex);
}

// While a process holds the card's device lock the bus is its own: the
// driver's locked transactions, asked on either pipeline, fail without a
// start on the bus and leave the bus mutex free; after the release they
// reach the devices again.
TEST_F(Sensors, LockModeKeepsTheDriverOffTheBus) {
  auto d = card.board.add_register_device(0x50);
  d->reg(3) = 0x21;
  vortel_nand_device *second_pipe = device(1);
  kvlx_atomic_set(&dev->lock_count, 1);
  const unsigned starts = card.board.bus().starts();
  uint8_t v = 0, buf[2] = {};
  uint32_t word = 0;
  for (vortel_nand_device *p : {dev, second_pipe}) {
    SCOPED_TRACE(p->pipeline);
    EXPECT_EQ(kelvane_i2c_probe(p, 0x50), 0);
    EXPECT_EQ(kelvane_i2c_read_reg(p, 0x50, 3, &v), -1);
    EXPECT_EQ(kelvane_i2c_write_reg(p, 0x50, 3, 0x77), -1);
    EXPECT_EQ(kelvane_i2c_read_block(p, 0x50, 3, 2, buf), -1);
    EXPECT_EQ(kelvane_power_ctrl_read(&p->channel, 0x63C, &word), -1);
  }
  EXPECT_EQ(card.board.bus().starts(), starts) << "nothing reached the bus";
  EXPECT_EQ(d->reg(3), 0x21);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(vortel_mutex_trylock(&kelvane_i2c_adapter_mutex), 1) << "bus released";
  vortel_mutex_unlock(&kelvane_i2c_adapter_mutex);
  kelvane_i2c_wait_idle(ch);  // nothing in flight: returns at once
  kvlx_atomic_set(&dev->lock_count, 0);
  EXPECT_EQ(kelvane_i2c_read_reg(second_pipe, 0x50, 3, &v), 0);
  EXPECT_EQ(v, 0x21);
  EXPECT_EQ(kelvane_i2c_write_reg(dev, 0x50, 3, 0x77), 0);
  EXPECT_EQ(d->reg(3), 0x77);
}

TEST_F(Sensors, BootModeCheck) {
  EXPECT_EQ(kelvane_smp_boot_mode_check(dev), 0) << "neither device";
  card.board.add_register_device(0x8A);
  EXPECT_EQ(kelvane_smp_boot_mode_check(dev), 1) << "only the boot loader answers";
  vortel_nand_device *second_pipe = device(1);
  EXPECT_EQ(kelvane_smp_boot_mode_check(second_pipe), 0) << "asked on the primary pipeline only";
  card.board.add_register_device(0x88);
  EXPECT_EQ(kelvane_smp_boot_mode_check(dev), 0) << "run mode";
}

TEST_F(Sensors, BoardTemperature) {
  auto t = card.board.temp_sensor();
  t->reg(0) = uint8_t(-5);
  t->reg(17) = 0x55;
  EXPECT_EQ(kelvane_board_temp_read(dev), -5);
  EXPECT_EQ(kelvane_board_temp_read_reg17(dev), 0x55);
  EXPECT_EQ(kelvane_board_temp_configure(dev), 0);
  EXPECT_EQ(t->reg(9), 0);
  EXPECT_EQ(t->reg(10), 9);
  EXPECT_EQ(kelvane_board_temp_standby(dev), 0);
  EXPECT_EQ(t->reg(9), 0x40);
  // The device the manufacturing information names.
  auto other = card.board.add_register_device(0x9A);
  other->reg(0) = 77;
  dev->temp_sensor_addr = 0x9A;
  EXPECT_EQ(kelvane_board_temp_read(dev), 77);
  card.board.remove_device(0x9A);
  EXPECT_EQ(kelvane_board_temp_read(dev), 0) << "a failed read gives 0";
}

TEST_F(Sensors, PowerMonitor) {
  auto pm = card.board.power_monitor();
  EXPECT_EQ(kelvane_pmon_present(dev), 1);
  EXPECT_EQ(kelvane_pmon_set_limit(dev, 12000), 0);
  EXPECT_EQ(pm->registers[20], 0x1402);
  uint32_t limit = 0;
  EXPECT_EQ(kelvane_pmon_get_limit(dev, &limit), 0);
  EXPECT_EQ(limit, 12000u);
  // Register 20 never wraps: limit / 600 is held at 255.
  EXPECT_EQ(kelvane_pmon_set_limit(dev, 600 * 300), 0);
  EXPECT_EQ(pm->registers[20], 255 * 256 + 2);
  // Set-up with 4000 programs 25 000, after the configuration words in order.
  pm->log.clear();
  EXPECT_EQ(kelvane_pmon_setup(dev, 4000, 1), 0);
  std::vector<std::pair<uint8_t, uint16_t>> want = {{0, 0x8000}, {0, 0x299F}, {2, 0x84}, {22, 0x68D},
                                                    {21, 0xFFF0}, {20, uint16_t(25000 / 600 * 256 + 2)}};
  EXPECT_EQ(pm->log, want);
  // Readings.
  pm->registers[11] = 100;
  EXPECT_EQ(kelvane_pmon_power_mw(dev), 100 * 480000 / 19660);
  pm->registers[11] = 0xFFFF;
  EXPECT_EQ(kelvane_pmon_power_mw(dev), uint16_t(uint64_t(0xFFFF) * 480000 / 19660)) << "a 16-bit result";
  pm->registers[9] = 24000;
  pm->registers[10] = 2000;
  uint32_t a = 0, b = 0;
  kelvane_pmon_bus_voltage(dev, &a, &b);
  EXPECT_EQ(a, 12000u);
  EXPECT_EQ(b, 1000u);
  pm->registers[7] = 5;
  pm->registers[8] = 6;
  kelvane_pmon_current(dev, &a, &b);
  EXPECT_EQ(a, 50u);
  EXPECT_EQ(b, 60u);
  pm->registers[3] = 12;
  EXPECT_EQ(kelvane_pmon_shunt_voltage(dev), 120u);
  pm->registers[1] = 0x80;
  EXPECT_EQ(kelvane_pmon_ready(dev), 0);
  pm->registers[1] = 0;
  EXPECT_EQ(kelvane_pmon_ready(dev), 1);
  pm->registers[6] = 8192;  // 10000 mA
  pm->registers[4] = 24000;
  EXPECT_EQ(kelvane_pmon_power_estimate(dev), 10000 * 12000 / 1000);
  // The 12 V rail from the local monitor.
  EXPECT_EQ(kelvane_board_voltage_mv(dev), 12000u);
  EXPECT_EQ(kelvane_board_current_ma(dev), 10000);
  EXPECT_EQ(kelvane_board_power_total(dev), 10000u * 12150 / 1000);
  // The current register is signed: all ones is -1, a small reverse
  // current, in the current and in the power estimate.
  pm->registers[6] = 0xFFFF;
  EXPECT_EQ(kelvane_board_current_ma(dev), -1);
  EXPECT_EQ(kelvane_pmon_power_estimate(dev), -1 * 12000 / 1000);
  pm->registers[6] = 8192;
  // Commands: every write acknowledged gives 0; with register 10 refusing,
  // register 8 is not written and the result is -1.
  pm->log.clear();
  EXPECT_EQ(kelvane_pmon_command(dev, 0x1F), 0);
  EXPECT_EQ(pm->log.size(), 5u);
  pm->log.clear();
  pm->refuse = {10};
  EXPECT_EQ(kelvane_pmon_command(dev, 0x1F), -1);
  for (auto &w : pm->log) EXPECT_NE(w.first, 8) << "no register 8 after the failure";
  EXPECT_EQ(pm->log.size(), 1u) << "register 9 only";
  // Absent: not present, readings 0, the limit operations -1.
  card.board.remove_device(0x80);
  EXPECT_EQ(kelvane_pmon_present(dev), 0);
  EXPECT_EQ(kelvane_pmon_power_mw(dev), 0);
  EXPECT_EQ(kelvane_pmon_set_limit(dev, 12000), -1);
  EXPECT_EQ(kelvane_pmon_get_limit(dev, &limit), -1);
  EXPECT_EQ(kelvane_pmon_ready(dev), 1) << "a failed read counts as ready";
}

}  // namespace
