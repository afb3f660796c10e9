// Controller start over card models probed in the simulated host: the
// minimal-mode reasons with their lines, what a good card starts with, and
// the worked values of the manufacturing information and parameters.
#include <functional>
#include <string>
#include <vector>

#include "media/kelvane_chan_config.h"
#include "media/kelvane_controller_start.h"
#include "media/kelvane_nand.h"
#include "media/kelvane_smp.h"
#include "media/vlx_mid_load.h"
#include "media/tests/link_network.h"
#include "media/vlx_throttle_registry.h"
#include "probe_fixture.h"

namespace {

using Block = card::CardModel::Block;
using card::mid::CardDescription;
using card::mid::Item;

// Picks the values written to one control register of one pipeline out of the card model's write
// log. The order is kept, so a caller can compare a whole sequence and not just the last value.
std::vector<uint32_t> control_writes(card::PciCard &c, uint32_t reg, unsigned pipeline = 0) {
  std::vector<uint32_t> v;
  uint64_t off = card::CardModel::block_offset(pipeline, Block::Control, reg);
  for (auto &w : c.model().register_writes())
    if (w.offset == off) v.push_back(w.value);
  return v;
}

// Globals, because the init hook is a plain function and cannot carry state of its own. SetUp
// clears them, and the reasons table sets them again for each case.
int g_init_result = 0;
int g_init_calls = 0;
// Takes the place of the pipeline initialisation: it counts the call and returns the scripted
// code, so a test can tell whether controller start got that far and how it treats a failure.
int scripted_init(vortel_channel *, vortel_nand_device *) {
  g_init_calls++;
  return g_init_result;
}

// Fixture for controller start. start() builds a card, lets the test change it and plugs it, which
// runs the whole attach; the test then reads the device, the log and the card model.
class ControllerStart : public mediatest::ProbeTest {
 protected:
  void SetUp() override {
    // Module parameters are global. They go back to their defaults before the host is set up and
    // again after it is torn down, so one test's settings do not reach the next.
    vlx_module_params_reset();
    ProbeTest::SetUp();
    g_init_result = 0;
    g_init_calls = 0;
    bringup_script::set_init(scripted_init);
  }
  void TearDown() override {
    ProbeTest::TearDown();
    vlx_module_params_reset();
  }
  // Plugs a card (manufacturing information at 0xA0 unless `no_eeprom`)
  // and returns its master pipeline.
  vortel_nand_device *start(card::CardConfig cfg, const CardDescription &desc,
                            const std::function<void(card::PciCard &)> &tweak = {}, bool no_eeprom = false) {
    card::PciCard &c = make_card(cfg, !no_eeprom, desc);
    // Must happen before the plug, since the attach reads the board while plugging.
    if (tweak) tweak(c);
    // Lets the test reach the model and unplug the card after start() has returned.
    last_ = &c;
    // The number grows with the cards made so far, so a second card does not collide with one
    // still plugged: the first one logs as 0000:06:00.0, the next as 0000:07:00.0.
    int fn = plug(c, uint8_t(5 + cards_.size()));
    // A card that was not bound gives null, which callers must check before they use the device.
    if (fn < 0 || vmk_sim_pci_bound(fn) != 1) return nullptr;
    kelvane_adapter *a = adapter_of(fn);
    return a ? a->pipelines[0] : nullptr;
  }
  card::PciCard *last_ = nullptr;
};

// Every minimal-mode reason the start decides, with its line and bits; the
// neighbouring values that pass.
TEST_F(ControllerStart, MinimalModeReasons) {
  // One card per case. An empty setup, tweak or params is skipped, so a case states just what
  // differs from a good card.
  struct Case {
    const char *name;
    std::function<void(card::CardConfig &, CardDescription &)> setup;
    std::function<void(card::PciCard &)> tweak;
    std::function<void()> params;
    int init_result;
    // Bit 0 says that the pipeline is in minimal mode, and a second bit says why: 0x2 firmware,
    // 0x4 dual plane, 0x8 power, 0x10 forced, 0x100 SMP firmware, 0x200 manufacturing information,
    // 0x400 NAND, 0x800 driver version, 0x1000 hardware and 0x2000 any other init failure.
    uint32_t bits;
    const char *line;  // expected, or null
  };
  // Zero leaves the card's default in place, so a case can change the version or the revision
  // alone.
  auto fw = [](uint32_t version, uint32_t revision) {
    return [=](card::CardConfig &cfg, CardDescription &) {
      if (version) cfg.firmware_version = version;
      if (revision) cfg.firmware_revision = revision;
    };
  };
  // Packs a version as major << 20 | minor << 10 | patch, so 7.1.12 is 0x70040C. The patch has ten
  // bits: 7.1.1023 is 0x7007FF, the last value below 7.2.0 at 0x700800.
  auto ver = [](uint32_t a, uint32_t b, uint32_t c) { return a << 20 | b << 10 | c; };
  // Wraps a function that edits just the manufacturing record into the setup signature.
  auto desc = [](std::function<void(CardDescription &)> f) {
    return [=](card::CardConfig &, CardDescription &d) { f(d); };
  };
  // Takes away both sources of power readings: the register at 0x63C is zeroed and the device at
  // 0x80 removed. The "power monitor" case zeroes the register alone and passes, so the device at
  // 0x80 is enough by itself.
  auto no_power = [](card::PciCard &c) {
    c.model().board().power()->registers[0x63C] = 0;
    c.model().board().remove_device(0x80);
  };
  // Limits come in pairs around the edge, such as aging 99 and 100, revision 109321 and 109322, or
  // a blob of 128 and 129 bytes. Driver versions compare number by number: a minimum of 3.1.99
  // passes on 3.2.14, because the second number already decides. The last four cases get their
  // bits from the code that init returns.
  const Case cases[] = {
      {"good card", {}, {}, {}, 0, 0, nullptr},
      {"forced", {}, {}, [] { force_minimal_mode = 1; }, 0, 0x11,
       "MINIMAL MODE DRIVER: forced by module parameter.\n"},
      {"no NAND section", desc([](CardDescription &d) { d.omit_sections = {5}; }), {}, {}, 0, 0x201,
       "MID missing NAND section.\n"},
      {"no Product section", desc([](CardDescription &d) { d.omit_sections = {1}; }), {}, {}, 0, 0x201,
       "MID missing Product section.\n"},
      {"no Controller section", desc([](CardDescription &d) { d.omit_sections = {3}; }), {}, {}, 0, 0x201,
       "MID missing Controller section.\n"},
      {"no record at all", {}, [](card::PciCard &c) { c.model().board().remove_device(0xA0); }, {}, 0, 0x201,
       "MINIMAL MODE DRIVER: failed to load midprom data\n"},
      {"aging 99", desc([](CardDescription &d) { d.aging_factor = 99; }), {}, {}, 0, 0x201,
       "Aging Factor (x100) of 99 outside of expected range of 100 and 2000.\n"},
      {"aging 2001", desc([](CardDescription &d) { d.aging_factor = 2001; }), {}, {}, 0, 0x201,
       "Aging Factor (x100) of 2001 outside"},
      {"aging 100", desc([](CardDescription &d) { d.aging_factor = 100; }), {}, {}, 0, 0, nullptr},
      {"aging 2000", desc([](CardDescription &d) { d.aging_factor = 2000; }), {}, {}, 0, 0, nullptr},
      {"over-long blob", desc([](CardDescription &d) { d.eq_blob_1.assign(129, 0x11); }), {}, {}, 0, 0x201,
       "equalization 1 blob is too long\n"},
      {"blob of 128", desc([](CardDescription &d) { d.eq_blob_1.assign(128, 0x11); }), {}, {}, 0, 0, nullptr},
      {"driver 3.2.15", desc([](CardDescription &d) { d.min_driver_version = "3.2.15"; }), {}, {}, 0, 0x801,
       " MINIMAL MODE DRIVER: Driver version 3.2.14 less than minimum 3.2.15\n"},
      {"driver 3.3", desc([](CardDescription &d) { d.min_driver_version = "3.3"; }), {}, {}, 0, 0x801,
       "less than minimum 3.3\n"},
      {"driver 4", desc([](CardDescription &d) { d.min_driver_version = "4"; }), {}, {}, 0, 0x801,
       "less than minimum 4\n"},
      {"driver 3.2.14", desc([](CardDescription &d) { d.min_driver_version = "3.2.14"; }), {}, {}, 0, 0, nullptr},
      {"driver 3.1.99", desc([](CardDescription &d) { d.min_driver_version = "3.1.99"; }), {}, {}, 0, 0, nullptr},
      {"poisoned firmware", fw(0, 0x40000000u | 110000u), {}, {}, 0, 0x3,
       "ERROR: The VLX firmware is a poisoned version - Internal use only! ver = 0x4001ADB0.\n"},
      {"revision 109321", fw(0, 109321), {}, {}, 0, 0x3,
       "Firmware version 109322 or greater is required. Current firmware version is 109321.\n"},
      {"revision 109322", fw(0, 109322), {}, {}, 0, 0, nullptr},
      {"version 7.1.12", fw(ver(7, 1, 12), 0), {}, {}, 0, 0x3,
       "Minimum firmware version supported is 7.1.13. Current firmware version is 7.1.12.\n"},
      {"version 7.1.13", fw(ver(7, 1, 13), 0), {}, {}, 0, 0, nullptr},
      {"version 7.1.1023", fw(ver(7, 1, 1023), 0), {}, {}, 0, 0, nullptr},
      {"version 7.2.0", fw(ver(7, 2, 0), 0), {}, {}, 0, 0x3,
       "Unsupported firmware version 7.2.0 detected, version must be less than 7.2.0.\n"},
      {"class 2 without power", {}, no_power, {}, 0, 0x9, "MINIMAL MODE DRIVER: Insufficient power available.\n"},
      {"class 3 without power", desc([](CardDescription &d) { d.board_class = 3; }), no_power, {}, 0, 0x9,
       "Insufficient power available.\n"},
      {"class 2, override in the record", desc([](CardDescription &d) { d.external_power_override = true; }),
       no_power, {}, 0, 0, "MID: external_power_override enabled\n"},
      {"class 2, override by parameter", {}, no_power,
       [] { kvlx_strncpy(external_power_override, "100001", VLX_CONFIG_STRING_BYTES); }, 0, 0, nullptr},
      {"class 2, power monitor", {},
       [](card::PciCard &c) { c.model().board().power()->registers[0x63C] = 0; }, {}, 0, 0, nullptr},
      {"class 2, power controller silent", {},
       [](card::PciCard &c) {
         // With both devices gone there is no reading at all, which counts the same as no power.
         c.model().board().remove_device(0xDE);
         c.model().board().remove_device(0x80);
       },
       {}, 0, 0x9, "Insufficient power available.\n"},
      {"class 6 has no power check", desc([](CardDescription &d) { d.board_class = 6; }), no_power, {}, 0, 0,
       nullptr},
      {"boot loader answers", {}, [](card::PciCard &c) { c.model().board().add_register_device(0x8A); }, {}, 0,
       0x101, "MINIMAL MODE DRIVER: SMP Firmware not in Run mode.\n"},
      {"run mode answers", {},
       [](card::PciCard &c) {
         // The boot loader's address answers here too, but an answer at 0x88 as well means run
         // mode, so the card starts normally.
         c.model().board().add_register_device(0x8A);
         c.model().board().add_register_device(0x88);
       },
       {}, 0, 0, nullptr},
      {"init -4", {}, {}, {}, -4, 0x5, "MINIMAL MODE DRIVER: dual plane mode failed.\n"},
      {"init -1024", {}, {}, {}, -1024, 0x401, "MINIMAL MODE DRIVER: unsupported NAND.\n"},
      {"init -4096", {}, {}, {}, -4096, 0x1001, "MINIMAL MODE DRIVER: hardware failure.\n"},
      {"init -12", {}, {}, {}, -12, 0x2001,
       "MINIMAL MODE DRIVER: General channel initialization failure. error code:-12\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Parameters of the previous case are undone first; the case's own are then applied before the
    // card is plugged.
    vlx_module_params_reset();
    if (k.params) k.params();
    g_init_result = k.init_result;
    g_init_calls = 0;
    // Ensures that a line found below was logged by this case.
    vmk_sim_log_clear();
    card::CardConfig cfg;
    CardDescription d;
    if (k.setup) k.setup(cfg, d);
    vortel_nand_device *dev = start(cfg, d, k.tweak);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->minimal_mode, k.bits) << std::hex << dev->minimal_mode;
    if (k.line) {
      EXPECT_GE(find(k.line), 0) << k.line;
    }
    // A card that passes must not mention minimal mode at all, which also catches a reason that is
    // logged but not recorded.
    if (k.bits == 0) {
      EXPECT_EQ(count("MINIMAL MODE DRIVER"), 0);
    }
    // With a non-zero init result the bits were set after init had run, so the pipeline was
    // initialised once and the extra reset below does not occur. Reasons found earlier skip init
    // altogether.
    bool minimal_before_init = (k.bits & 1) && k.init_result == 0;
    EXPECT_EQ(g_init_calls, minimal_before_init ? 0 : 1) << "initialised only when it may run normally";
    // Any reason disables the attach, whether it was found before init or by it.
    EXPECT_EQ(dev->attach_disabled, k.bits ? 1u : 0u);
    std::vector<uint32_t> resets = control_writes(*last_, 0x84);
    // The full write sequence to 0x84: all ones, then 0, then a pulse of 1. A card already in
    // minimal mode before init gets one more pulse of 0x20000000.
    std::vector<uint32_t> expect = {0xFFFFFFFF, 0, 1, 0};
    if (minimal_before_init) expect.insert(expect.end(), {0x20000000u, 0u});
    EXPECT_EQ(resets, expect);
    EXPECT_EQ(registered().front(), std::string(dev->control_name)) << "the control device stays";
    // Unplugged at the end of each round, so the next case starts on a host without this card.
    last_->unplug();
  }
}

TEST_F(ControllerStart, SecondaryFollowsItsMaster) {
  card::CardConfig cfg;
  cfg.pipelines = 2;
  // The master cannot load its record; the secondary then runs in minimal
  // mode for its master's sake.
  vortel_nand_device *m = start(cfg, {}, [](card::PciCard &c) { c.model().board().remove_device(0xA0); });
  ASSERT_NE(m, nullptr);
  kelvane_adapter *a = m->adapter;
  ASSERT_NE(a->pipelines[1], nullptr);
  EXPECT_EQ(m->minimal_mode, 0x201u);
  // Bit 0x10 is shared: it means forced by parameter, and also that the master is in minimal mode.
  EXPECT_NE(a->pipelines[1]->minimal_mode & 0x11, 0u);
  EXPECT_EQ(a->pipelines[1]->minimal_mode & 0x10, 0x10u);
  EXPECT_GE(find("MINIMAL MODE DRIVER: pipeline 0 is in minimal mode.\n"), 0);
  EXPECT_GE(find("Starting virtual controller\n"), 0);
  // The two pipelines are chained through the master, while the count below stays 1.
  EXPECT_EQ(m->next_virtual, a->pipelines[1]);
  EXPECT_EQ(count("dual pipeline, but this platform does not"), 2) << "0x1240 says 2 on each pipeline";
  EXPECT_EQ(m->pipeline_count, 1u);

  // Forced: both pipelines 0x11, the secondary also names its master.
  vlx_module_params_reset();
  force_minimal_mode = 1;
  vmk_sim_log_clear();
  // The first card is still plugged; the new one gets its own bus, and the log was cleared, so the
  // counts below belong to it.
  vortel_nand_device *m2 = start(cfg, {});
  ASSERT_NE(m2, nullptr);
  EXPECT_EQ(m2->minimal_mode, 0x11u);
  EXPECT_EQ(m2->adapter->pipelines[1]->minimal_mode, 0x11u);
  // Each pipeline reports the parameter, but just the secondary names its master.
  EXPECT_EQ(count("forced by module parameter."), 2);
  EXPECT_EQ(count("pipeline 0 is in minimal mode."), 1);
}

TEST_F(ControllerStart, GoodCardStartsWithItsWordsNamesAndKey) {
  vortel_nand_device *dev = start({}, {});
  ASSERT_NE(dev, nullptr);
  vortel_channel &ch = dev->channel;
  EXPECT_EQ(dev->minimal_mode, 0u);
  // The name and the tunables below come from defaults, as neither the card nor the record was
  // changed.
  EXPECT_STREQ(dev->channel_name, "vxc0:0");
  EXPECT_EQ(ch.default_sector_size, 512u);
  EXPECT_EQ(ch.reserve_reduced_hpcnt, 300u);
  EXPECT_EQ(ch.capacity_warning_threshold, 1000u);
  EXPECT_EQ(ch.reserve_readonly_hpcnt, 100u);
  EXPECT_EQ(ch.reserve_per_eb_hpcnt, 200u);
  EXPECT_EQ(ch.csr, dev->csr.control);
  EXPECT_EQ(ch.bus_name, dev->bus_name);
  EXPECT_EQ(dev->lock_owner, -1);
  EXPECT_EQ(dev->fw_revision, 110000u);
  EXPECT_EQ(dev->bus_enumerated, 1);
  // "100001": key = key x 257 + character.
  uint64_t key = 0;
  for (char c : std::string("100001")) key = key * 257 + uint8_t(c);
  const kelvane_adapter_info &ai = dev->adapter_info;
  EXPECT_EQ(ai.key, key);
  EXPECT_STREQ(ai.serial, "100001");
  EXPECT_EQ(ai.board_class, 2u);
  EXPECT_EQ(ai.found, 1);
  EXPECT_EQ(ai.one, 1);
  EXPECT_EQ(ai.ext_power_connected, 1) << "the power controller reports it";
  EXPECT_EQ(ai.pmon_present, 1);
  EXPECT_EQ(ai.ext_power_override, 0);
  // In milliwatts. Without an override the limit is 24750; the override of 75 in the next test
  // raises it to 74750.
  EXPECT_EQ(ai.power_limit_mw, 24750u);
  EXPECT_EQ(ai.pmon_enable, 0) << "external power: the monitor stays off";
  EXPECT_GE(find("External power connected\n"), 0);
  EXPECT_GE(find("Adapter: external power override enabled\n"), 0);
  EXPECT_GE(find("Adapter serial number is 100001\n"), 0);
  EXPECT_EQ(dev->adapter_registered, 1u);
  ASSERT_NE(dev->throttle, nullptr);
  // The throttle entry is found by the same key as the adapter, so the two must be derived from
  // the same serial.
  EXPECT_EQ(dev->throttle->key, key);
  EXPECT_EQ(dev->throttle->registered, 1u) << "the LED state word";
  EXPECT_EQ(dev->default_address_table, 1);
  EXPECT_EQ(dev->addr_table[KELVANE_ADDR_MAIN].device, 0xA0u);
  EXPECT_EQ(dev->addr_table[KELVANE_ADDR_LEDS].device, 0xC4u);
  EXPECT_EQ(dev->temp_sensor_addr, 0x98);
  EXPECT_GE(find("Starting master controller\n"), 0);
  // The LED controller's start programming, in its order, then the first
  // selector: adapter registered, no activity yet.
  const auto &leds = last_->model().board().leds()->log;
  // Pairs of register and value, compared as a complete list: an additional write or another order
  // fails. The last value is 0x11.
  std::vector<std::pair<uint8_t, uint8_t>> want = {{2, 0x80}, {1, 0x60}, {4, 0x80}, {3, 0x20}, {5, 1 | 0 | 1 << 4}};
  EXPECT_EQ(leds, want);
  // The hex figures are the raw registers: 7 << 20 | 1 << 10 | 20 is 0x700414, and 110000 is
  // 0x1adb0.
  EXPECT_GE(find("Firmware version 7.1.20 110000 (0x700414 0x1adb0)\n"), 0);
  EXPECT_GE(find("Default capacity        1200.000 GBytes\n"), 0);
  EXPECT_GE(find("Rated endurance         17.00 PBytes\n"), 0);
  EXPECT_GE(find("Rated Lifespan          5 years\n"), 0);
  EXPECT_GE(find("Required PCIE bandwidth 2.000 GBytes per sec\n"), 0);
}

TEST_F(ControllerStart, WorkedValues) {
  // 0xD0 = 105900 with 0x120C = 9500.
  card::CardConfig cfg;
  cfg.firmware_revision = 109500;
  vortel_nand_device *dev = start(cfg, {});
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(last_->model().peek_register(0, Block::Control, 0xD0), 105900u);
  EXPECT_EQ(last_->model().peek_register(0, Block::Control, 0x120C), 9500u);
  // The revision does not equal what 0xD0 holds, so the driver has to take 0x120C into account.
  // 109500 is also above the minimum of 109322, so the card starts.
  EXPECT_EQ(dev->fw_revision, 109500u);
  last_->unplug();

  // Sector size 4096: logged twice, 512 kept.
  vmk_sim_log_clear();
  CardDescription d;
  d.sector_size = 4096;
  dev = start({}, d);
  ASSERT_NE(dev, nullptr);
  EXPECT_GE(find("Default sector size     4096 bytes\n"), 0);
  EXPECT_GE(find(":        but limited by OS to 512 bytes\n"), 0);
  EXPECT_EQ(dev->channel.default_sector_size, 512u);
  last_->unplug();

  // The external power override: an asterisk, a colon and 75 for every
  // adapter; an asterisk alone gives none.
  struct Override {
    const char *list;
    uint8_t on;
    uint32_t limit;
  } probed[] = {{"*:75", 1, 74750}, {"*", 0, 24750}};
  // 75 W give 74750 mW, 250 below the full 75000. A bare asterisk leaves the same 24750 as a card
  // with no list at all.
  for (const Override &o : probed) {
    SCOPED_TRACE(o.list);
    // Resets first and copies after; the other way round the list would be wiped again.
    vlx_module_params_reset();
    kvlx_strncpy(external_power_override, o.list, VLX_CONFIG_STRING_BYTES);
    dev = start({}, {});
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->adapter_info.ext_power_override, o.on);
    EXPECT_EQ(dev->adapter_info.power_limit_mw, o.limit);
    last_->unplug();
  }
  // preallocate_memory "*" preallocates for no adapter (class 7 carries a
  // board serial).
  vlx_module_params_reset();
  kvlx_strncpy(preallocate_memory, "*", VLX_CONFIG_STRING_BYTES);
  CardDescription c7;
  c7.board_class = 7;
  dev = start({}, c7);
  ASSERT_NE(dev, nullptr);
  // Shows that the board does carry a serial, so the 0 below is due to the asterisk and not to a
  // lack of something to match.
  EXPECT_STREQ(dev->mid.board_serial, "100001");
  EXPECT_EQ(dev->preallocate, 0);
  last_->unplug();
  vlx_module_params_reset();
  // The serial matches as the second entry, after one that does not.
  kvlx_strncpy(preallocate_memory, "5,100001", VLX_CONFIG_STRING_BYTES);
  dev = start({}, c7);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->preallocate, 1);
}

// The lists themselves: a serial applies only on an exact match.
TEST(ParameterLists, OverrideAndPreallocation) {
  // Columns are the list, whether it applies to serial 100001, and the watts reported. "10000" and
  // "1000011" differ by one character and must not match, and empty entries between commas are
  // skipped. 4294967 W is 4294967000 mW and still fits in 32 bits; one more does not.
  struct Override {
    const char *list;
    int on;
    uint32_t watts;
  } overrides[] = {
      {"*:75", 1, 75},        {"*", 0, 0},           {"*:0", 1, 0},          {"100001:30", 1, 30},
      {"7,100001", 1, 0},     {"10000", 0, 0},       {"1000011:40", 0, 0},   {"x:1,100001:5", 1, 5},
      {"100001:4294968", 1, 0},  // milliwatts beyond 32 bits: the figure is ignored
      {"100001:4294967", 1, 4294967}, {"", 0, 0},    {",,100001,", 1, 0},
  };
  for (const Override &o : overrides) {
    // Starts at 99, so a 0 in the table proves that the lookup writes the figure even when nothing
    // matches.
    uint32_t w = 99;
    EXPECT_EQ(kelvane_power_override_lookup(o.list, "100001", &w), o.on) << o.list;
    EXPECT_EQ(w, o.watts) << o.list;
  }
  // An asterisk switches preallocation off even when the list also names the serial: "100001,*"
  // gives 0.
  struct Prealloc {
    const char *list;
    int on;
  } lists[] = {{"*", 0}, {"100001", 1}, {"5,100001", 1}, {"100001,*", 0}, {"10000", 0}, {"1000012", 0}, {"", 0}};
  for (const Prealloc &p : lists) EXPECT_EQ(kelvane_preallocate_lookup(p.list, "100001"), p.on) << p.list;
  // An unterminated list is read only within the parameter's text.
  char full[VLX_CONFIG_STRING_BYTES];
  // Fills the buffer to its last byte with no terminator. The long run of ones is no match, so
  // both lookups must return 0.
  memset(full, '1', sizeof(full));
  uint32_t w = 0;
  EXPECT_EQ(kelvane_power_override_lookup(full, "100001", &w), 0);
  EXPECT_EQ(kelvane_preallocate_lookup(full, "100001"), 0);
}

// The pipeline count of firmware type 3 is passed on as 0x1240 gives it
// (0 included; nothing divides by it); 0xCAFECAFE counts as 1.
TEST_F(ControllerStart, PipelineCountOfType3) {
  const struct {
    uint32_t reg;
    uint32_t count;
  } cases[] = {{0, 0}, {0xCAFECAFE, 1}, {1, 1}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.reg);
    card::CardConfig cfg;
    cfg.firmware_type = 3;
    vmk_sim_log_clear();
    // The register is set on the model before the plug, because controller start reads it during
    // the attach.
    vortel_nand_device *dev = start(cfg, {}, [&](card::PciCard &c) {
      c.model().set_register(0, Block::Control, 0x1240, k.reg);
    });
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->pipeline_count, k.count);
    // The same register does cause this line on the two-pipeline card earlier, where it says 2.
    EXPECT_EQ(count("dual pipeline"), 0);
    EXPECT_EQ(dev->minimal_mode, 0u);
    last_->unplug();
  }
}

TEST_F(ControllerStart, LoadDisabledKeepsTheDefaults) {
  // A module parameter like the others, so TearDown restores it.
  kelvane_load_midprom = 0;
  vortel_nand_device *dev = start({}, {});
  ASSERT_NE(dev, nullptr);
  EXPECT_GE(find("kelvane_load_midprom disabled!\n"), 0);
  EXPECT_EQ(count("Default capacity"), 0);
  // Skipping the load on request is no failure, unlike a record that cannot be read, which gives
  // 0x201.
  EXPECT_EQ(dev->minimal_mode, 0u);
  // 2 and -1 are the values that stand when no record was loaded. They must reach channel
  // configuration unchanged, as the checks below show.
  EXPECT_EQ(dev->mid.two_plane, 2);
  EXPECT_EQ(dev->mid.block_count, 0xFFFF);
  EXPECT_EQ(dev->mid.nand_mode, -1);
  // Channel configuration starts from the same defaults.
  const kelvane_chan_cfg *c = kelvane_chan_cfg_of(&dev->channel);
  EXPECT_EQ(c->bank_limit, 256u);
  EXPECT_EQ(c->bank_limit_byte, 0);
  EXPECT_EQ(c->block_count, 0xFFFF);
  EXPECT_EQ(c->controllers, 1u);
  EXPECT_EQ(kelvane_nand_cfg_of(&dev->channel)->two_plane_request, 2);
  EXPECT_EQ(kelvane_nand_cfg_of(&dev->channel)->mode_selector, -1);
}

// What the manufacturing information gives channel configuration reaches
// the channel's configuration values before the pipeline is initialised.
TEST_F(ControllerStart, LoadedValuesReachChannelConfiguration) {
  CardDescription d;
  // Each item is a tag followed by its value. Tag 19 arrives as the bank limit byte 4, tags 20, 21
  // and 22 as period 5000, delay 1200 and phase 3. Tag 15 of the NAND section becomes the mode
  // selector 2.
  d.more_controller = {Item::u8(4, 1), Item::u8(5, 1), Item::u8(19, 4), Item::u16(20, 5000), Item::u16(21, 1200),
                       Item::u8(22, 3)};
  d.more_nand = {Item::u8(15, 2)};
  vortel_nand_device *dev = start({}, d);
  ASSERT_NE(dev, nullptr);
  const kelvane_chan_cfg *c = kelvane_chan_cfg_of(&dev->channel);
  EXPECT_EQ(c->bank_limit_byte, 4);
  // The record's limit has a field of its own; the general limit keeps its default of 256.
  EXPECT_EQ(c->bank_limit, 256u);
  EXPECT_EQ(c->slc_incompatible, 1);
  EXPECT_EQ(c->read_disturb_threshold, 100000u);
  EXPECT_EQ(c->refresh_threshold, 50000u);
  EXPECT_EQ(c->aging, 100u);
  EXPECT_EQ(c->controllers, dev->pipeline_count);
  const kelvane_nand_cfg *n = kelvane_nand_cfg_of(&dev->channel);
  EXPECT_EQ(n->two_plane_request, 1);
  EXPECT_EQ(n->mode_selector, 2);
  EXPECT_EQ(n->mid_period_ps, 5000u);
  EXPECT_EQ(n->mid_delay_ps, 1200u);
  EXPECT_EQ(n->mid_phase, 3);
}

// The reserve tunables that controller start sets outlast the pipeline's
// bring-up: the warning threshold from its module parameter, the
// per-erase-block allowance from the NAND section's tag 14.
TEST_F(ControllerStart, ReserveTunablesOutlastThePipelineBringUp) {
  // Set before the card is plugged, because controller start copies the parameter during the
  // attach.
  capacity_warning_threshold = 2500;
  CardDescription d;
  d.more_nand = {Item::u16(14, 350)};
  vortel_nand_device *dev = start({}, d);
  ASSERT_NE(dev, nullptr);
  // Without this the values below would prove little: init must have run after controller start
  // set them.
  ASSERT_EQ(g_init_calls, 1) << "the pipeline was brought up";
  EXPECT_EQ(dev->channel.capacity_warning_threshold, 2500u);
  EXPECT_EQ(dev->channel.reserve_per_eb_hpcnt, 350u);
  // These two were not changed by the test and still have the figures of a good card.
  EXPECT_EQ(dev->channel.reserve_reduced_hpcnt, 300u);
  EXPECT_EQ(dev->channel.reserve_readonly_hpcnt, 100u);
}

// Class 4 and 5 boards on the default table get the board-id sensor
// addresses; the pipeline that registered the adapter also gets 0x8C.
TEST_F(ControllerStart, SensorRowsOfClass4And5) {
  for (uint16_t klass : {uint16_t(4), uint16_t(5)}) {
    SCOPED_TRACE(klass);
    CardDescription d;
    d.board_class = klass;
    d.board_serial = klass == 4 ? "4000" : "5000";
    vortel_nand_device *dev = start({}, d);
    ASSERT_NE(dev, nullptr);
    // Both sensor rows get the two addresses, so a change to one row alone would show.
    for (unsigned row = 0; row < 2; row++) {
      EXPECT_EQ(kelvane_sensor_row(dev, row)[4], 0x88);
      EXPECT_EQ(kelvane_sensor_row(dev, row)[2], 0x8C);
    }
    // Class 5 is folded into 4 for the adapter's record, though its serial still comes from the
    // board's own field, as the log line below shows.
    EXPECT_EQ(dev->adapter_info.board_class, 4u) << "class 5 counts as 4";
    EXPECT_EQ(dev->adapter_info.ext_power_connected, 1);
    if (klass == 5) {
      EXPECT_GE(find("adapter serial number is 5000\n"), 0);
    }
    last_->unplug();
  }
}

}  // namespace

namespace {

// Cards behind a management processor, probed with the host's clock running
// fast (unanswered link tries wait 20 ms each).
class LinkedCardStart : public ControllerStart {
 protected:
  int clock_mode() const override { return VMK_SIM_CLOCK_FAST; }
  void configure_host(vmk_sim_host_config *cfg) const override { cfg->clock_speed = 2000.0; }

  // The network: the controller node {1} holds the main record and a
  // module's, the adapter node {1, 2} the adapter's record and the rail
  // readings; the card is {1, 2, 3}.
  static void network(card::MgmtProcessor &mp, const CardDescription &d, uint8_t nand_present = 0x3) {
    mediatest::controller_and_adapter(mp, d);
    // The helper puts the controller node first and the adapter node second; the indexes used here
    // and in the tests rely on that order.
    card::MgmtNode &ctl = mp.nodes[0];
    ctl.count = 3;
    // One bit for each NAND module present: 0x3 means modules 0 and 1. Class-14 cards compare it
    // with the module mask in the record.
    ctl.nand_present = nand_present;
    ctl.caps = 1u << 13 | 1u << 14;
    // One byte per number, highest first: 0x01020304 is logged as version 1.2.3 4.
    ctl.app_version = 0x01020304;
    ctl.boot_version = 0x05060708;
    card::mid::Record module;
    // The module's record holds a NAND section with just tag 16, the aging factor. The main record
    // has 100, so a result of 150 shows that the module's was used.
    module.sections.push_back({card::mid::kNand, {Item::u16(16, 150)}});
    ctl.mid[1] = card::mid::encode(module);
    card::MgmtNode &ad = mp.nodes[1];
    ad.caps = 1u << 21;
    ad.app_version = 0x0A0B0C0D;
    ad.boot_version = 0x01010101;
    // The reading is stored low byte first: 0xE0 and 0x2E make 0x2EE0, which is 12000.
    ad.power = {31, 0xE0, 0x2E, 0, 0};  // 12000 mV on the external rail
  }
};

TEST_F(LinkedCardStart, NodeRecordsFillTheAddressTable) {
  CardDescription d;
  d.board_class = 14;
  d.nand_module_mask = 0x3;
  card::MgmtProcessor *mp = nullptr;
  vortel_nand_device *dev = start({}, d, [&](card::PciCard &c) {
    // Keeps the processor, so that its nodes and logged writes can be examined after the attach.
    // The card has no EEPROM, so its records can be had only through these nodes.
    mp = &c.model().board().enable_mgmt();
    network(*mp, d);
  }, true);
  ASSERT_NE(dev, nullptr);
  EXPECT_GE(find("PMP Address: 1 2 3\n"), 0);
  EXPECT_EQ(dev->minimal_mode, 0u) << std::hex << dev->minimal_mode;
  EXPECT_EQ(dev->default_address_table, 0);
  // Checks one row of the address table: it must be of the node kind and hold this path and this
  // record selector.
  auto node_is = [&](int r, std::vector<uint8_t> path, uint8_t selector) {
    const vlx_mid_address &a = dev->addr_table[r];
    EXPECT_EQ(a.kind, 1u) << r;
    EXPECT_EQ(std::vector<uint8_t>(a.node.path, a.node.path + a.node.len), path) << r;
    EXPECT_EQ(a.node.selector, selector) << r;
  };
  node_is(KELVANE_ADDR_NODE, {1, 2, 3}, 0);
  node_is(KELVANE_ADDR_ADAPTER_A, {1, 2}, 0);  // type 2 with a count
  node_is(KELVANE_ADDR_MAIN, {1}, 0);          // type 0 with a count
  node_is(KELVANE_ADDR_MODULE0, {1}, 1);       // mask bits 0 and 1, count 3
  node_is(KELVANE_ADDR_MODULE0 + 1, {1}, 2);
  // The count is 3, but the module mask has bits 0 and 1 alone, so the third module's row stays
  // empty.
  EXPECT_EQ(dev->addr_table[KELVANE_ADDR_MODULE0 + 2].node.len, 0);
  node_is(KELVANE_ADDR_LEDS, {1}, 0);  // capability bit 13
  node_is(KELVANE_ADDR_PMON, {1}, 0);  // capability bit 14
  EXPECT_EQ(dev->addr_table[KELVANE_ADDR_ADAPTER_B].node.len, 0);
  EXPECT_GE(find("<3>vlxerr Kelvane 0000:06:00.0.0: SMP Controller in BIST Mode\n"), 0) << "bit 21";
  EXPECT_GE(find("SMP Controller Firmware APP  version 1.2.3 4\n"), 0);
  EXPECT_GE(find("SMP Controller Firmware BOOT version 5.6.7 8\n"), 0);
  EXPECT_GE(find("SMP Adapter    Firmware APP  version 10.11.12 13\n"), 0);
  EXPECT_GE(find("SMP Adapter    Firmware BOOT version 1.1.1 1\n"), 0);
  // The records came over kv 7: the product name from the controller
  // node, the class-14 serial from the adapter node with the card's address.
  EXPECT_STREQ(dev->product_name, "Kelvane 1.2TB");
  // The suffix is the card's path {1, 2, 3} written as digits. The adapter's own serial further
  // down stays without it.
  EXPECT_STREQ(dev->mid.board_serial, "100001-123");
  EXPECT_GE(find("Board serial number is 100001-123\n"), 0);
  EXPECT_STREQ(dev->adapter_info.serial, "100001");
  EXPECT_EQ(dev->mid.aging, 150u) << "the module's record, the first of 4-6 that parses";
  // Class 14: external power from the adapter's rail reading.
  EXPECT_EQ(dev->adapter_info.ext_power_connected, 1);
  EXPECT_GE(find("External power connected\n"), 0);
  EXPECT_EQ(dev->adapter_info.pmon_present, 1) << "the monitor is the controller node's";
  // The LEDs sit behind the management processor: kv 10, LEDs 0-2.
  // The running board monitor refreshes them too: stopped first, so no
  // refresh is counted half done.
  kelvane_smp_stop(dev);
  int led_writes = 0;
  // Counts the LED commands sent to the controller node and ignores other writes.
  for (auto &w : mp->writes) led_writes += w.command == 10 && w.node == std::vector<uint8_t>{1};
  // The start writes LEDs 0-2 once; the running board monitor refreshes
  // them the same way.
  EXPECT_GE(led_writes, 3);
  // A refresh writes three LEDs, so any other remainder would mean an incomplete one.
  EXPECT_EQ(led_writes % 3, 0);
  EXPECT_TRUE(last_->model().board().leds()->log.empty()) << "no LED controller programming";

  // A record written back over kv 7 lands in the node; the next read gets it.
  vlx_mid_record rec{};
  // Starts from a validly encoded image, so that the write carries a complete record.
  card::mid::Image img = card::mid::encode(card::mid::describe(CardDescription{}));
  std::copy(img.begin(), img.end(), rec.data);
  // A marker byte, which tells the record written here from the one the node held before.
  rec.data[100] = 'C';
  rec.length = 1024;
  ASSERT_EQ(vlx_mid_write_record(&dev->channel, &dev->addr_table[KELVANE_ADDR_MAIN], &rec), 0);
  EXPECT_EQ(mp->nodes[0].mid[0][100], 'C');
  vlx_mid_record back{};
  ASSERT_EQ(vlx_mid_read_record(&dev->channel, &dev->addr_table[KELVANE_ADDR_MAIN], &back), 0);
  // The read goes through the address table again, so both directions are checked over the full
  // 1024 bytes.
  EXPECT_EQ(0, memcmp(back.data, rec.data, 1024));
}

// Class 14 appends the card's address only when the whole text fits the
// 129-byte serial field.
TEST_F(LinkedCardStart, Class14SerialOnlyWhenItFits) {
  // 124 characters plus "-123" make 128, which fits with the terminator. 125 would make 129 and
  // leave no room for it, so that serial stays as it is, as does one of 128.
  for (size_t len : {size_t(124), size_t(125), size_t(128)}) {
    SCOPED_TRACE(len);
    CardDescription d;
    d.board_class = 14;
    d.board_serial = std::string(len, '7');
    vortel_nand_device *dev =
        start({}, d, [&](card::PciCard &c) { network(c.model().board().enable_mgmt(), d); }, true);
    ASSERT_NE(dev, nullptr);
    std::string want = len + 4 <= 128 ? d.board_serial + "-123" : d.board_serial;
    EXPECT_EQ(std::string(dev->mid.board_serial), want);
    uint64_t key = 0;
    // Texts this long overflow 64 bits. Both sides wrap the same way, so the comparison still
    // holds.
    for (char c : want) key = key * 257 + uint8_t(c);
    EXPECT_EQ(dev->mid.board_key, key) << "the key is of the final text";
    last_->unplug();
  }
}

TEST_F(LinkedCardStart, ModuleMaskThatDoesNotMatch) {
  CardDescription d;
  d.board_class = 14;
  // The record names module 0 alone while the node reports modules 0 and 1. The mismatch counts as
  // a NAND reason, bit 0x400, the same bit as an unsupported part.
  d.nand_module_mask = 0x1;
  vortel_nand_device *dev = start({}, d, [&](card::PciCard &c) { network(c.model().board().enable_mgmt(), d, 0x3); },
                                  true);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->minimal_mode, 0x401u) << std::hex << dev->minimal_mode;
  EXPECT_GE(find(" MINIMAL MODE DRIVER: NAND Module Mask (0x1) doesn't match NAND Present Mask (0x3)\n"), 0);
}

TEST_F(LinkedCardStart, LateAndMissingAddress) {
  CardDescription d;
  d.board_class = 14;
  card::MgmtProcessor *mp = nullptr;
  vortel_nand_device *dev = start({}, d, [&](card::PciCard &c) {
    mp = &c.model().board().enable_mgmt();
    network(*mp, d);
    // The model withholds the address until its third reset, so the driver has to retry instead of
    // giving up after the first failure.
    mp->address_after_resets = 3;
  }, true);
  ASSERT_NE(dev, nullptr);
  // The front end's reset (0x84 all ones) is the first; two pulses follow.
  EXPECT_EQ(mp->resets(), 3u);
  EXPECT_GE(find("PMP Address: 1 2 3\n"), 0);
  EXPECT_EQ(dev->minimal_mode, 0u);
  last_->unplug();

  // No address at all: the statistics print, and the default table stays
  // (no EEPROM on this card, so its record is missing).
  vmk_sim_log_clear();
  dev = start({}, d, [&](card::PciCard &c) {
    // mp now refers to the second card's processor; the first card has been unplugged.
    mp = &c.model().board().enable_mgmt();
    network(*mp, d);
    mp->silent = true;
  }, true);
  ASSERT_NE(dev, nullptr);
  EXPECT_GE(find("<3>vlxerr Kelvane 0000:07:00.0.0: PMP Address: failed\n"), 0);
  long l = find(": recv_bad_magic    : 0\n");
  // The position found here is where the next search starts, so the second statistic must be
  // printed after the first.
  EXPECT_GE(l, 0);
  EXPECT_GE(find(": vart_status       : 0x1\n", l), 0);
  // One reset from the front end and ten pulses, after which the driver gives up.
  EXPECT_EQ(mp->resets(), 1u + 10u);
  EXPECT_EQ(dev->default_address_table, 1);
  // The same reason as for a missing record: with no address the driver falls back to the default
  // table, and no EEPROM answers there.
  EXPECT_EQ(dev->minimal_mode, 0x201u);
}

}  // namespace
