// The identity requests (device information, NAND identification,
// manufacturing records, identity texts, PCIe link, rated limits) and the
// sensor, power, LED, history and governor requests over the golden card,
// against its registers, EEPROM and NAND identification.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frontend/tests/golden_frontend.h"

#include "card/hardware_description.h"
#include "media/kelvane_leds.h"
#include "media/kelvane_lifex.h"
#include "media/kelvane_sensors.h"
#include "media/kelvane_nv.h"
#include "media/tests/link_network.h"
#include "media/kelvane_smp.h"
#include "media/kelvane_thermal.h"
#include "media/vlx_mid.h"
#include "platform/kvlx_time.h"
#include "vmk/sim.h"

namespace {

constexpr long kEFAULT = -14, kEINVAL = -22, kENXIO = -6;

class Identity : public GoldenFrontEnd {
 protected:
  CardSpec card_spec() const override {
    CardSpec s;
    s.mid.min_driver_version = "3.1.2";
    s.mid.board_class = 6;  // a board: its serial is the board serial
    return s;
  }
};

TEST_F(Identity, DeviceInformationOfTheCard) {
  for (uint32_t board : {2u, 0x82u, 3u}) {
    set_reg(0x1200, board);
    vortel_device_info_arg rec;
    std::memset(&rec, 0x6e, sizeof rec);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_DEVICE_INFO, &rec), 0);
    EXPECT_STREQ(rec.device_name, "vxc0");
    EXPECT_STREQ(rec.min_driver_version, "3.1.2");
    EXPECT_STREQ(rec.serial_number, card_spec().mid.board_serial.c_str());
    EXPECT_EQ(rec.hardware_generation, (board & 0x7f) == 2 ? 1 : 2) << hex(board);
    EXPECT_STREQ(rec.device_label, dev_->bus_name);
    EXPECT_EQ(std::vector<uint8_t>(rec.data_device_uuid, rec.data_device_uuid + 16), std::vector<uint8_t>(16, 0))
        << "a detached device has the nil uuid";
    EXPECT_EQ(0, std::memcmp(rec.adapter_block1, &dev_->adapter_info, sizeof rec.adapter_block1));
    EXPECT_EQ(rec.master, 1);
    EXPECT_EQ(rec.virtual_controller_number, 0);
    EXPECT_EQ(rec.virtual_controller_active_count, 1);
    EXPECT_EQ(rec.word0, 0u) << "every byte not named is 0";
    EXPECT_EQ(rec.reserved899[0], 0);
  }
  vmk_sim_user_copy_fault(0);
  vortel_device_info_arg rec;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_DEVICE_INFO, &rec), kEFAULT);
}

TEST_F(Identity, NandIdentificationAndRatedLimits) {
  vortel_nand_id_arg id;
  std::memset(&id, 0x77, sizeof id);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_NAND_ID, &id), 0);
  EXPECT_EQ(id.maker, card::kGoldenId[0]);
  EXPECT_EQ(id.device_code, card::kGoldenId[1]);
  for (int i = 0; i < 5; i++) EXPECT_EQ(id.id_bytes[i], card::kGoldenId[i]) << i;
  EXPECT_EQ(id.reserved13[0], 0);

  // The board processor's version block: a card without one reports the
  // cleared block.
  dev_->smp_versions[0] = 1;
  for (int i = 2; i < 18; i++) dev_->smp_versions[i] = uint8_t(i * 3);
  vortel_rated_limits_arg lim;
  std::memset(&lim, 0x77, sizeof lim);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_RATED_LIMITS, &lim), 0);
  EXPECT_EQ(lim.valid, 1);
  EXPECT_EQ(lim.app_version[0], 6);
  EXPECT_EQ(lim.boot_version[0], 18);
  EXPECT_EQ(lim.fields10[7], 51);
  EXPECT_EQ(std::vector<uint8_t>(lim.reserved18, lim.reserved18 + 6), std::vector<uint8_t>(6, 0));
}

TEST_F(Identity, SerialNumbersKeyTheManufacturingRecords) {
  vortel_serials_arg s;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_SERIAL_NUMBERS, &s), 0);
  // Text 3 names the card's main EEPROM: the query reads that record.
  vlx_mid_address main;
  std::memcpy(&main, s.text[3], sizeof main);
  EXPECT_EQ(main.kind, VLX_MID_KIND_EEPROM);
  EXPECT_EQ(main.device, VLX_MID_EEPROM_MAIN);

  vortel_midprom_arg q;
  std::memset(&q, 0, sizeof q);
  std::memcpy(q.key, s.text[3], sizeof q.key);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_MIDPROM_QUERY, &q), 0);
  vlx_mid_record rec;
  std::memcpy(&rec, q.data, sizeof rec);
  vlx_mid_record direct{};
  ASSERT_EQ(vlx_mid_read_record(ch, &main, &direct), 0);
  EXPECT_EQ(0, std::memcmp(&rec, &direct, sizeof rec));
  EXPECT_NE(std::count(rec.data, rec.data + sizeof rec.data, 0xff), long(sizeof rec.data)) << "a record was read";

  // Offset 16 must be 0 for a read: nothing comes back.
  std::memset(q.data, 0x42, sizeof q.data);
  q.must_be_zero = 1;
  const std::vector<uint8_t> before = bytes_of(q);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_MIDPROM_QUERY, &q), kEINVAL);
  EXPECT_EQ(bytes_of(q), before);

  // A record longer than the data area writes nothing.
  vortel_midprom_arg w;
  std::memset(&w, 0, sizeof w);
  std::memcpy(w.key, s.text[3], sizeof w.key);
  const uint16_t too_long = VLX_MID_DATA_BYTES + 1;
  std::memcpy(w.data, &too_long, 2);
  const std::vector<uint8_t> eeprom_before(direct.data, direct.data + sizeof direct.data);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_MIDPROM_WRITE, &w), kEINVAL);
  vlx_mid_record after{};
  ASSERT_EQ(vlx_mid_read_record(ch, &main, &after), 0);
  EXPECT_EQ(std::vector<uint8_t>(after.data, after.data + sizeof after.data), eeprom_before);

  // A short record is written as a whole image: its bytes, then 0xff in
  // place of what the EEPROM held after them.
  struct {
    uint16_t length;
  } rows[] = {{16}, {1}, {VLX_MID_DATA_BYTES}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.length);
    vlx_mid_record wrote{};
    wrote.length = r.length;
    for (uint32_t i = 0; i < VLX_MID_DATA_BYTES; i++) wrote.data[i] = uint8_t(0x30 + i % 7);
    std::memset(&w, 0, sizeof w);
    std::memcpy(w.key, s.text[3], sizeof w.key);
    std::memcpy(w.data, &wrote, sizeof wrote);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_MIDPROM_WRITE, &w), 0);
    vlx_mid_record back{};
    ASSERT_EQ(vlx_mid_read_record(ch, &main, &back), 0);
    std::vector<uint8_t> want(wrote.data, wrote.data + r.length);
    want.resize(VLX_MID_DATA_BYTES, 0xff);
    EXPECT_EQ(std::vector<uint8_t>(back.data, back.data + sizeof back.data), want);
  }
  // The card's own record again, for the cases after this one.
  vlx_mid_record restore{};
  restore.length = VLX_MID_DATA_BYTES;
  std::memcpy(restore.data, eeprom_before.data(), VLX_MID_DATA_BYTES);
  std::memset(&w, 0, sizeof w);
  std::memcpy(w.key, s.text[3], sizeof w.key);
  std::memcpy(w.data, &restore, sizeof restore);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_MIDPROM_WRITE, &w), 0);
}

TEST_F(Identity, VirtualControllerSplitInLockModeOnlyForTheOwner) {
  vortel_lock_arg lock{VORTEL_LOCK_ACQUIRE, 0};
  kvlx_current_pid_pose(1111);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_LOCK, &lock), 0);
  vortel_serials_arg s;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_SERIAL_NUMBERS, &s), 0);

  const std::string line = "IOCTL " + hex(VORTEL_IOCTL_MIDPROM_QUERY) + " unsupported in lock mode";
  for (uint8_t op : {VORTEL_MIDPROM_SINGLE_VC, VORTEL_MIDPROM_MULTI_VC}) {
    vortel_midprom_arg q;
    std::memset(&q, 0, sizeof q);
    q.op = op;
    q.vc_param = 2;
    kvlx_current_pid_pose(2222);
    vmk_sim_log_clear();
    EXPECT_EQ(ioctl(VORTEL_IOCTL_MIDPROM_QUERY, &q), kEINVAL) << int(op);
    EXPECT_EQ(lines(line), 1);
    kvlx_current_pid_pose(1111);
    vmk_sim_log_clear();
    ioctl(VORTEL_IOCTL_MIDPROM_QUERY, &q);
    EXPECT_EQ(lines(line), 0) << "the owner is served";
  }
  // A read stays open to everyone.
  kvlx_current_pid_pose(2222);
  vortel_midprom_arg r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.key, s.text[3], sizeof r.key);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_MIDPROM_QUERY, &r), 0);
  kvlx_current_pid_pose(1111);
  lock.command = VORTEL_LOCK_RELEASE;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_LOCK, &lock), 0);
}

TEST_F(Identity, PcieLinkOfTheFunction) {
  vortel_pcie_link_arg link;
  std::memset(&link, 0x31, sizeof link);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_PCIE_LINK_INFO, &link), 0);
  EXPECT_EQ(link.bus, card_spec().bus);
  EXPECT_EQ(link.device, 0);
  EXPECT_EQ(link.function, 0);
  vortel_pcie_details_arg details;
  std::memset(&details, 0x31, sizeof details);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_PCIE_LINK_DETAILS, &details), 0);
  EXPECT_EQ(details.bus, card_spec().bus);
  EXPECT_GE(details.link_speed, 1u);
  EXPECT_GE(details.lanes, 1);
  vmk_sim_user_copy_fault(0);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_PCIE_LINK_INFO, &link), kEFAULT);
}

class Sensors : public GoldenFrontEnd {};

TEST_F(Sensors, SensorRecordFromTheSystemMonitorRegisters) {
  model().sysmon_set(card::Sysmon::Temperature, 50);
  vortel_sensors_arg s;
  std::memset(&s, 0x19, sizeof s);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_SENSORS, &s), 0);
  const uint32_t t = reg(0x510), core = reg(0x514), cmm = reg(0x55c), aux = reg(0x518), amm = reg(0x560);
  EXPECT_EQ(s.temp, uint16_t(t));
  EXPECT_EQ(s.temp_peak, uint16_t(t >> 16));
  EXPECT_EQ(s.vccint_avg, uint16_t(core));
  EXPECT_EQ(s.vccint_min, uint16_t(cmm));
  EXPECT_EQ(s.vccint_peak, uint16_t(cmm >> 16));
  EXPECT_EQ(s.vccaux_avg, uint16_t(aux));
  EXPECT_EQ(s.vccaux_min, uint16_t(amm));
  EXPECT_EQ(s.vccaux_peak, uint16_t(amm >> 16));
  EXPECT_NE(s.temp, 0);
  EXPECT_EQ(s.core_max, int32_t(dev_->thermal.core_limit));
  EXPECT_EQ(s.core_throttle_start, int32_t(dev_->thermal.core_limit) - 7);
  EXPECT_EQ(s.nand_threshold, int32_t(dev_->thermal.nand_limit));
  EXPECT_EQ(s.nand_throttle_start, int32_t(dev_->thermal.nand_limit) - 5);
  EXPECT_EQ(s.reserved68, 0u);

  // A failed channel: nothing is read or copied.
  const int32_t state = ch->chan_state.state;
  KVLX_STORE_RELEASE(&ch->chan_state.state, VORTEL_CHANNEL_BAD);
  std::memset(&s, 0x19, sizeof s);
  const std::vector<uint8_t> before = bytes_of(s);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_SENSORS, &s), kENXIO);
  KVLX_STORE_RELEASE(&ch->chan_state.state, state);
  EXPECT_EQ(bytes_of(s), before);
}

TEST_F(Sensors, BoardProcessorReadingsStopAtSixtyFour) {
  kelvane_smp_stop(dev_);  // the board monitor would refresh the tables
  ASSERT_EQ(kelvane_smp_slot_alloc(dev_, KELVANE_ADC_TEMP, 0), 0);
  ASSERT_EQ(kelvane_smp_slot_alloc(dev_, KELVANE_ADC_POWER, 2), 0);
  auto entries = [](uint8_t first_id, int32_t base, uint32_t n) {
    std::vector<uint8_t> e;
    for (uint32_t i = 0; i < n; i++) {
      const int32_t v = base + int32_t(i);
      e.push_back(uint8_t(first_id + i));
      for (int k = 0; k < 4; k++) e.push_back(uint8_t(uint32_t(v) >> (8 * k)));
    }
    return e;
  };
  struct Row {
    uint32_t temps, powers, want;
  } const rows[] = {{3, 2, 5}, {40, 30, 64}, {64, 0, 64}, {0, 0, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(std::to_string(row.temps) + "+" + std::to_string(row.powers));
    kelvane_smp_store(dev_, KELVANE_ADC_TEMP, 0, entries(1, 1000, row.temps).data(), row.temps);
    kelvane_smp_store(dev_, KELVANE_ADC_POWER, 2, entries(29, 12000, row.powers).data(), row.powers);
    std::vector<uint8_t> rec(520, 0xbb);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_SMP_READINGS, rec.data()), 0);
    uint32_t n;
    std::memcpy(&n, rec.data(), 4);
    EXPECT_EQ(n, row.want);
    for (uint32_t i = 0; i < 64; i++) {
      const uint8_t *e = rec.data() + 8 + 8 * i;
      int32_t v;
      std::memcpy(&v, e + 4, 4);
      if (i >= n) {
        EXPECT_EQ(std::vector<uint8_t>(e, e + 8), std::vector<uint8_t>(8, 0)) << i;
        continue;
      }
      const bool temp = i < row.temps;
      const uint32_t k = temp ? i : i - row.temps;
      EXPECT_EQ(e[0], (temp ? 1 : 29) + k) << i;
      EXPECT_EQ(e[1], temp ? 0 : 2) << "the slot it came from";
      EXPECT_EQ(v, (temp ? 1000 : 12000) + int32_t(k)) << i;
    }
  }
  // The bus figures of the sensors record come from the power entries:
  // id 29 the voltage, every id 30 adds to the current.
  const uint8_t power[] = {29, 0xe0, 0x2e, 0, 0, 30, 100, 0, 0, 0, 30, 150, 0, 0, 0};  // 12000 mV, 100 + 150 mA
  kelvane_smp_store(dev_, KELVANE_ADC_POWER, 2, power, 3);
  vortel_sensors_arg s{};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_SENSORS, &s), 0);
  EXPECT_EQ(s.bus_voltage_mv, 12000);
  EXPECT_EQ(s.bus_current_ma, 250);
  EXPECT_EQ(s.bus_power_mw, 3000);
}

TEST_F(Sensors, SetpointsAndTheAlertMask) {
  auto setpoint = [&](uint32_t sel, uint8_t read_only, uint16_t high, long want) {
    vortel_setpoint_arg r;
    std::memset(&r, 0x3c, sizeof r);
    r.selector = sel;
    r.high = high;
    r.read_only = read_only;
    EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_ALERT_SETPOINT, &r), want) << sel;
    return r;
  };
  vortel_setpoint_arg r = setpoint(2, 1, 0, 0);
  EXPECT_EQ(r.low, 0x5111);
  EXPECT_EQ(r.high, 0x5999);
  EXPECT_EQ(r.alert_flags, 0u);
  EXPECT_EQ(r.reserved8[1], 0u);
  r = setpoint(4, 1, 0, 0);
  EXPECT_EQ(r.low, 0xcaaa);
  EXPECT_EQ(r.high, 0xe000);

  r = setpoint(1, 0, 0x9abc, 0);
  EXPECT_EQ(reg(0x51c), 0xc7b49abcu);
  EXPECT_EQ(r.high, 0x9abc);
  EXPECT_EQ(r.low, 0x8abf);
  EXPECT_EQ(r.reading, reg(0x510) & 0xffff);

  for (uint32_t sel : {8u, 2u, 4u}) {
    vmk_sim_log_clear();
    r = setpoint(sel, 0, 1, kEINVAL);
    EXPECT_EQ(lines("Attempt to set a non-settable setpoint (" + hex(sel) + ")."), 1) << sel;
  }
  setpoint(8, 1, 0, kEINVAL);

  // The alert mask: a line per flag with the word so far, nothing copied.
  vortel_setpoint_arg m{};
  m.alert_flags = 0x3;
  std::memset(&m.low, 0x7e, 4);
  vmk_sim_log_clear();
  ASSERT_EQ(ioctl(VORTEL_IOCTL_SET_ALERT_SETPOINT, &m), 0);
  EXPECT_EQ(lines("Setting alert temperature. completion record=0x15e"), 1);
  EXPECT_EQ(lines("Setting alert vccint. completion record=0x35e"), 1);
  EXPECT_EQ(lines("Setting alert"), 2);
  // The system monitor took the word: its temperature (0x100) and core
  // supply (0x200) alarms, and no auxiliary one (0x400).
  EXPECT_EQ(lines("Thermal spurious intr"), 1);
  EXPECT_EQ(lines("Voltage 'core' spurious intr."), 1);
  EXPECT_EQ(lines("'aux'"), 0);
  EXPECT_EQ(m.low, 0x7e7e);

  // Selector 0 without flags: the last alert record.
  for (int i = 0; i < 25; i++) dev_->alert_record[i] = uint8_t(i + 1);
  uint8_t last[28];
  std::memset(last, 0, sizeof last);
  last[27] = 0x99;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_SET_ALERT_SETPOINT, last), 0);
  for (int i = 0; i < 25; i++) EXPECT_EQ(last[i], i + 1) << i;
  EXPECT_EQ(last[27], 0x99) << "25 bytes";
}

// The power limit (setpoint 16): a set that the power monitor takes is
// remembered and read back at offset 22; a card without a power monitor
// refuses the set and reads 0 there.
TEST_F(Sensors, PowerLimitSetpointIsRememberedWhereAPowerMonitorIsFitted) {
  struct {
    const char *what;
    bool monitor;
    uint16_t set_mw;
    long set_result;
    uint16_t read_back;
  } cases[] = {
      {"power monitor", true, 24000, 0, 24000},
      {"power monitor, another limit", true, 18600, 0, 18600},
      {"no power monitor", false, 24000, kEINVAL, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (vmk_sim_dev_close(f_) == 0) f_ = nullptr;
    ASSERT_NO_FATAL_FAILURE(shut_down());
    ASSERT_NO_FATAL_FAILURE(plug());
    if (!c.monitor) pci_->model().board().remove_device(card::PowerMonitor::kAddress);
    vmk_sim_log_clear();
    ASSERT_EQ(load({"auto_attach=0"}), 0);
    dev_ = vortel_nand_get_first();
    ASSERT_NE(dev_, nullptr);
    ch = &dev_->channel;
    ASSERT_EQ(vmk_sim_dev_open(dev_->control_name, &f_), 0);

    vortel_setpoint_arg r{};
    r.selector = 16;
    r.high = c.set_mw;
    EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_ALERT_SETPOINT, &r), c.set_result);
    vortel_setpoint_arg g{};
    g.selector = 16;
    g.read_only = 1;
    ASSERT_EQ(ioctl(VORTEL_IOCTL_SET_ALERT_SETPOINT, &g), 0);
    uint16_t at22 = 0;
    std::memcpy(&at22, reinterpret_cast<const uint8_t *>(&g) + 22, sizeof at22);
    EXPECT_EQ(at22, c.read_back);
    if (c.monitor) {
      EXPECT_EQ(pci_->model().board().power_monitor()->limit_mw(), uint32_t(c.set_mw) / 600 * 600);
    }
  }
}

TEST_F(Sensors, PowerLimitThrottleAndBoardPower) {
  struct PowerLimit {
    uint16_t reserved0, value_a, value_b;
    uint8_t flag_a, flag_b;
    uint32_t op, restore;
    uint32_t duration_ns[8];
  };
  static_assert(sizeof(PowerLimit) == 48);
  const uint32_t saved_hz = dev_->nand.bus_hz, saved_banks = ch->geometry.banks;
  dev_->nand.bus_hz = 300000000;
  PowerLimit set{};
  set.op = 0;
  set.value_a = 0x1234;
  set.flag_a = 1;
  set.value_b = 0x0567;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_POWER_LIMIT, &set), 0);
  EXPECT_EQ(reg(0x1048), 0x05679234u);
  EXPECT_EQ(reg(0x1044), 0u);
  EXPECT_EQ(reg(0x94), dev_->smp.base[0]) << "the saved throttle setup back";

  for (uint32_t b = 0; b < 8; b++) set_reg(0x104c + 4 * b, 1000 + b);
  struct Row {
    uint32_t banks, hz;
  } const rows[] = {{2, 300000000}, {4, 300000000}, {2, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(std::to_string(row.banks) + " banks at " + std::to_string(row.hz));
    ch->geometry.banks = row.banks;
    dev_->nand.bus_hz = row.hz;
    PowerLimit get{};
    get.op = 1;
    std::memset(get.duration_ns, 0xff, sizeof get.duration_ns);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_POWER_LIMIT, &get), 0);
    EXPECT_EQ(get.value_a, 0x1234);
    EXPECT_EQ(get.flag_a, 1);
    EXPECT_EQ(get.value_b, 0x0567);
    EXPECT_EQ(get.flag_b, 0);
    for (uint32_t b = 0; b < 8; b++) {
      const uint64_t v = 1000 + b;
      const uint32_t want = b < row.banks && row.hz ? uint32_t((v * 1000000000ull + row.hz - 1) / row.hz) : 0;
      EXPECT_EQ(get.duration_ns[b], want) << b;
    }
  }
  ch->geometry.banks = saved_banks;
  dev_->nand.bus_hz = 300000000;
  PowerLimit restore{};
  restore.restore = 1;
  ASSERT_EQ(ioctl(VORTEL_IOCTL_POWER_LIMIT, &restore), 0);
  EXPECT_EQ(reg(0xa0), 1u);
  EXPECT_EQ(reg(0x90), 1u);
  EXPECT_EQ(reg(0x94), 1u);
  EXPECT_EQ(reg(0x98), 150000u);
  PowerLimit bad{};
  bad.op = 2;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_POWER_LIMIT, &bad), kEINVAL);
  dev_->nand.bus_hz = saved_hz;

  uint32_t thr[4] = {5000, 0, 0, 0};
  set_reg(0x98, 77);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_SET_THROTTLE, thr), 0);
  EXPECT_EQ(reg(0x94), 5000u);
  EXPECT_EQ(reg(0x98), 77u) << "0 leaves the register";
  uint32_t got[4] = {9, 9, 9, 9};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_THROTTLE, got), 0);
  EXPECT_EQ(got[0], 5000u);
  EXPECT_EQ(got[1], 0u);
  EXPECT_EQ(got[2], reg(0x510) & 0xffff);
  EXPECT_EQ(got[3], 0u);

  uint32_t power[4] = {9, 9, 9, 9};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_BOARD_POWER, power), 0);
  EXPECT_EQ(power[0], 0u);
  EXPECT_EQ(power[1], kelvane_board_power_total(dev_));
  EXPECT_EQ(power[2], 0u);
}

TEST_F(Sensors, GovernorAndHistory) {
  struct Gov {
    const char *name;
    uint8_t enable_ok, disable_ok, target_ok;
    uint32_t enable;
    long rc;
    const char *line;
    bool bypass_after;
  } const rows[] = {
      {"enable, no target date", 1, 1, 0, 1, kEINVAL, "Target date can not be configured.", false},
      {"disable, no target date", 1, 1, 0, 0, kEINVAL, "Target date can not be configured.", true},
      {"enable refused", 0, 1, 1, 1, kEINVAL, "Governor enable not allowed with this product.", true},
      {"disable refused", 1, 0, 1, 0, kEINVAL, "Governor disable not allowed with this product.", true},
      {"enable with a date", 1, 1, 1, 1, 0, nullptr, false},
  };
  const uint64_t target = vortel_getwallclocktime() + 365 * 86400ull;
  for (const Gov &g : rows) {
    SCOPED_TRACE(g.name);
    dev_->mid.lifetime_flags[KELVANE_LIFEX_MID_ALLOWED] = g.enable_ok;
    dev_->mid.lifetime_flags[KELVANE_LIFEX_MID_HONOUR_BYPASS] = g.disable_ok;
    dev_->mid.lifetime_flags[KELVANE_LIFEX_MID_TAKE_TARGET] = g.target_ok;
    struct {
      uint32_t enable, reserved;
      uint64_t target;
    } set{g.enable, 0, target};
    vmk_sim_log_clear();
    EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_GOVERNOR, &set), g.rc);
    if (g.line) {
      EXPECT_EQ(lines(g.line), 1);
    }
    vortel_governor_arg get;
    std::memset(&get, 0x5a, sizeof get);
    ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_GOVERNOR, &get), 0);
    EXPECT_EQ(get.flag, g.bypass_after ? 1 : 0) << "1 when the governor is off";
    EXPECT_EQ(get.caps[1], g.disable_ok);
    EXPECT_EQ(get.caps[2], g.enable_ok);
    EXPECT_EQ(get.caps[3], g.target_ok);
    EXPECT_EQ(get.reserved5[0], 0);
    if (g.rc == 0) {
      EXPECT_EQ(uint64_t(get.target_date), target);
    }
  }

  // History tables: an unknown type, and the header form.
  std::vector<uint8_t> t(56 + 24 * 4, 0);
  uint32_t type = 6, count = 1;
  std::memcpy(t.data(), &type, 4);
  std::memcpy(t.data() + 4, &count, 4);
  vmk_sim_log_clear();
  EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_HISTORY_TABLE, t.data()), kEINVAL);
  EXPECT_EQ(lines("Unknown history type 6"), 1);
  // Records of a table with none in range: the reader's error, nothing
  // copied back.
  type = 1;
  count = 4;
  std::memcpy(t.data(), &type, 4);
  std::memcpy(t.data() + 4, &count, 4);
  std::memset(t.data() + 24, 0x3e, 32);
  const std::vector<uint8_t> before = t;
  EXPECT_LT(ioctl(VORTEL_IOCTL_GET_HISTORY_TABLE, t.data()), 0);
  EXPECT_EQ(t, before);
  // The header form.
  count = 0;
  std::memcpy(t.data() + 4, &count, 4);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_HISTORY_TABLE, t.data()), 0);
  kelvane_nv_usage u{};
  ASSERT_EQ(kelvane_nv_get_usage(ch, &u), 0);
  uint64_t origin;
  std::memcpy(&origin, t.data() + 24, 8);
  EXPECT_EQ(origin, u.origin);

  vortel_nv_timestamps_arg ts{};
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_NV_TIMESTAMPS, &ts), 0);
  EXPECT_EQ(uint64_t(ts.origin), u.origin);
  EXPECT_EQ(uint64_t(ts.first_use), u.first_use);

  // The whole block: read, and refused while attach is enabled.
  std::vector<uint8_t> block(VORTEL_HISTORY_BYTES), direct(VORTEL_HISTORY_BYTES);
  kelvane_nv_history_serialize(ch, 0);  // the tables packed into the block, as a save does
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_HISTORY, block.data()), 0);
  ASSERT_EQ(kelvane_nv_history_get(ch, direct.data()), 0);
  EXPECT_EQ(block, direct);
  // A block that was saved once carries a sequence number.
  kelvane_nv_put(block.data() + KELVANE_NV_OFF_SEQ, 8, 1);
  // (A card whose map the boot found nowhere has attach disabled.)
  dev_->attach_disabled = 0;
  EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_HISTORY, block.data()), kEINVAL);
  dev_->attach_disabled = 1;
  hold_by_data_device(true);
  vmk_sim_log_clear();
  EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_HISTORY, block.data()), kEINVAL);
  EXPECT_EQ(lines("device attached, history data cannot be set."), 1);
  hold_by_data_device(false);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_HISTORY, block.data()), 0);
  std::vector<uint8_t> broken = block;
  broken[3] ^= 0xff;  // not the history magic
  EXPECT_EQ(ioctl(VORTEL_IOCTL_SET_HISTORY, broken.data()), kEINVAL) << "the history layer checks the block";
  dev_->attach_disabled = 0;

  vortel_governor_samples_arg samples;
  std::memset(&samples, 0x11, sizeof samples);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_GOVERNOR_SAMPLES, &samples), 0);
  for (int i = 0; i < 4; i++) EXPECT_EQ(samples.ring[i].size, dev_->pipeline_samples[i].n & 0xffff) << i;
}

TEST_F(Sensors, LedConfigurationAndPowerMonitorCommands) {
  uint8_t rec[24];
  std::memset(rec, 0x4d, sizeof rec);
  ASSERT_EQ(ioctl(VORTEL_IOCTL_GET_LED_CONFIG, rec), 0);
  uint8_t levels[6];
  kelvane_get_led_levels(dev_, &levels[0], &levels[1], &levels[2], &levels[3], &levels[4], &levels[5]);
  for (int i = 0; i < 6; i++) EXPECT_EQ(rec[16 + i], levels[i]) << i;
  for (int i = 17; i < 22; i += 2) EXPECT_TRUE(rec[i] == 255 || rec[i] == 96 || rec[i] == 32 || rec[i] == 0) << i;
  EXPECT_EQ(rec[22], 0x4d);
  EXPECT_EQ(rec[23], 0x4d);
  uint8_t t[4] = {};
  kelvane_get_led_types(dev_, &t[0], &t[1], &t[2], &t[3]);
  for (int i = 0; i < 4; i++) {
    uint32_t v;
    std::memcpy(&v, rec + 4 * i, 4);
    EXPECT_EQ(v, t[i]) << i;
  }
  int32_t flags = 0;
  const long rc = ioctl(VORTEL_IOCTL_PMON_COMMAND, &flags);
  EXPECT_TRUE(rc == 0 || rc == -1) << rc;
  vmk_sim_user_copy_fault(0);
  EXPECT_EQ(ioctl(VORTEL_IOCTL_PMON_COMMAND, &flags), kEFAULT);
}

}  // namespace

namespace {

// The golden card behind a management processor: the card is node
// {1, 2, 3}, the adapter node {1, 2} carries the board descriptor and the
// power monitor, the controller node {1} the main record. The card's
// device-address table then holds the card itself in its first record, the
// adapter in its second and the controller in its fourth: board positions
// 1, 2 and 4. Unanswered link tries (and the bring-up's own waits on the
// link) sleep on the host's clock. The clock is the manual one, moved by the
// test a millisecond at a time, and only while the host is at rest: every
// kernel thread and the thread that runs the step asleep until a time, no
// one whose time has come still to wake. A request in flight keeps its submitter in a wait
// without a time, so the clock stands still until the card has answered,
// and no request ever looks old to the channel's watchdog because the test
// machine was slow. (A clock that followed real time, even sped up, failed
// the channel at boot on a loaded machine: a read the card had answered but
// the worker had not yet been given the processor to reap.)
class LinkedBoardPower : public GoldenFrontEnd {
 protected:
  void on_host(const std::function<void()> &fn) override { run_on_clock(fn, 1); }
  // `step_sleeps` 0: a step that issues no NAND request, whose link tries
  // may poll a busy link until a time has passed (never asleep while they
  // do): the kernel threads alone must be at rest.
  void run_on_clock(const std::function<void()> &fn, unsigned step_sleeps) {
    std::atomic<bool> done{false};
    std::thread step([&] {
      fn();
      done = true;
    });
    auto at_rest = [step_sleeps] {
      return vmk_sim_timed_sleepers() >= vmk_sim_threads_live() + step_sleeps &&
             vmk_sim_clock_next_deadline_ns() > vmk_sim_clock_now_ns();
    };
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool reported = false;
    while (!done) {
      if (at_rest()) {
        vmk_sim_clock_advance_ms(1);
        limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      } else if (std::chrono::steady_clock::now() > limit && !reported) {
        // Never at rest again: fail, and move the clock anyway so that the
        // step still ends.
        ADD_FAILURE() << "the host did not come to rest: " << vmk_sim_timed_sleepers() << " tasks asleep, "
                      << vmk_sim_threads_live() << " kernel threads live";
        reported = true;
      } else if (reported) {
        vmk_sim_clock_advance_ms(1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    step.join();
  }
  CardSpec card_spec() const override {
    CardSpec s;
    s.mid.board_class = 14;
    return s;
  }
  void prepare_card(card::PciCard &c) override {
    card::MgmtProcessor &mp = c.model().board().enable_mgmt();
    mediatest::controller_and_adapter(mp, card_spec().mid);
    card::MgmtNode &ctl = mp.nodes[0];
    ctl.caps = kPower;
    ctl.power = mediatest::kv_entries({{29, 12000}, {30, 1500}});  // 18 W
    card::MgmtNode &ad = mp.nodes[1];
    ad.caps = kPower | kPmon;
    ad.power = mediatest::kv_entries({{29, 12000}, {30, 500}});  // 6 W
    ad.descriptor = std::array<uint8_t, 9>{3, 1, 2, 4};
  }
  uint32_t board_power() {
    uint32_t power[4] = {9, 9, 9, 9};
    run_on_clock([&] { EXPECT_EQ(ioctl(VORTEL_IOCTL_GET_BOARD_POWER, power), 0); }, 0);
    EXPECT_EQ(power[0], 0u);
    EXPECT_EQ(power[2], 0u);
    EXPECT_EQ(power[3], 0u);
    return power[1];
  }
  static constexpr uint32_t kPower = 1u << 0, kPmon = 1u << 14;
};

TEST_F(LinkedBoardPower, SumOfTheFlaggedBoardsOfTheDescriptor) {
  // The power monitor is the adapter's node: the sensors' total is its
  // rail alone.
  uint32_t total = 0;
  run_on_clock([&] { total = kelvane_board_power_total(dev_); }, 0);
  ASSERT_EQ(total, 6000u);
  const struct {
    const char *what;
    std::optional<std::array<uint8_t, 9>> descriptor;
    uint32_t adapter_caps;
    uint32_t want;
  } rows[] = {
      {"both boards flagged", std::array<uint8_t, 9>{3, 1, 2, 4}, kPower | kPmon, 24000},
      {"the adapter's board not flagged for power", std::array<uint8_t, 9>{3, 1, 2, 4}, kPmon, 18000},
      {"the first entry is not summed", std::array<uint8_t, 9>{2, 2, 4}, kPower | kPmon, 18000},
      {"the order of the entries does not matter", std::array<uint8_t, 9>{3, 1, 4, 2}, kPower | kPmon, 24000},
      {"a position whose record is no node", std::array<uint8_t, 9>{3, 1, 3, 4}, kPower | kPmon, 18000},
      {"a position past the table", std::array<uint8_t, 9>{3, 1, 11, 2}, kPower | kPmon, 6000},
      {"a count past the record's room", std::array<uint8_t, 9>{200, 1, 2, 0, 0, 0, 0, 0, 4}, kPower | kPmon,
       24000},
      {"a single entry: nothing below the first", std::array<uint8_t, 9>{1, 2}, kPower | kPmon, 0},
      {"no records: the sensors' total", std::array<uint8_t, 9>{0, 2, 4}, kPower | kPmon, 6000},
      {"no descriptor: the sensors' total", std::nullopt, kPower | kPmon, 6000},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    model().with_board([&](card::Board &b) {
      card::MgmtNode *ad = b.mgmt()->node({1, 2});
      ad->descriptor = r.descriptor;
      ad->caps = r.adapter_caps;
    });
    EXPECT_EQ(board_power(), r.want);
  }
}

}  // namespace
