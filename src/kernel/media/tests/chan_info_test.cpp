// The PCI identity record of an adapter and its beacon switch, on card
// models probed on the simulated bus.
#include <array>
#include <cstring>
#include <vector>

#include "media/kelvane_chan_info.h"
#include "probe_fixture.h"

namespace {

using mediatest::ProbeTest;

// A firmware interrupt-routing table at 0xF0000 with one entry per
// (bus, devfn, slot).
void put_routing_table(const std::vector<std::array<uint8_t, 3>> &entries) {
  // The table is a 32-byte header followed by 16 bytes per entry, so three entries make 80 bytes.
  // Whatever is not written below stays zero.
  std::vector<uint8_t> t(32 + 16 * entries.size(), 0);
  std::memcpy(t.data(), "$PIR", 4);
  t[4] = 0x00;  // version 0x0100
  t[5] = 0x01;
  // The total size is stored low byte first: for 80 bytes this writes 0x50 and then 0x00.
  t[6] = uint8_t(t.size());
  t[7] = uint8_t(t.size() >> 8);
  for (size_t i = 0; i < entries.size(); i++) {
    // Within an entry, byte 0 is the bus, byte 1 the device and function packed as device << 3 |
    // function, and byte 14 the slot number.
    t[32 + 16 * i + 0] = entries[i][0];
    t[32 + 16 * i + 1] = entries[i][1];
    t[32 + 16 * i + 14] = entries[i][2];
  }
  vmk_sim_pci_set_firmware(0xF0000, t.data(), t.size());
}

// Reads lowest byte first, so 0x51 0x7E 0x00 0x00 gives 0x7E51. Each byte is widened before its
// shift, which keeps a top byte of 0x80 or more out of the sign bit of an int.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// The record as the control request hands it out: 24 bytes, first filled
// with a pattern so that every byte left alone shows.
std::array<uint8_t, 24> pci_info_bytes(kelvane_adapter *a, int *rc) {
  kelvane_pci_info info;
  std::memset(&info, 0xA5, sizeof info);
  *rc = kelvane_get_pci_info(a, &info);
  std::array<uint8_t, 24> b;
  // The struct has to be exactly 24 bytes for this copy to fill b; the byte offsets used by the
  // tests depend on that layout.
  std::memcpy(b.data(), &info, sizeof info);
  return b;
}

// Fixture for both test groups here: plug_card gives a test its adapter, and BeaconTest adds LED
// counting on top.
class ChanInfoTest : public ProbeTest {
 protected:
  // Plugs a card at domain 0x0102, bus 0x2A, device 0x13, function 3.
  kelvane_adapter *plug_card(card::CardConfig cfg = {}) {
    card::PciCard &c = make_card(cfg);
    card::PciSlot slot;
    // The four address parts differ from one another, so two of them swapped in the record would
    // show.
    slot.domain = 0x0102;
    slot.bus = 0x2A;
    slot.device = 0x13;
    slot.function = 3;
    fn_ = c.plug(slot);
    // ASSERT macros need a function returning void, so these are EXPECTs and do not stop the
    // function. That is why callers check the returned pointer before using it.
    EXPECT_GE(fn_, 0);
    EXPECT_EQ(vmk_sim_pci_bound(fn_), 1);
    kelvane_adapter *a = adapter_of(fn_);
    EXPECT_NE(a, nullptr);
    return a;
  }
  int fn_ = -1;
};

TEST_F(ChanInfoTest, RecordCarriesThePciIdentity) {
  card::CardConfig cfg;
  cfg.device_id = 0x2001;
  cfg.subsystem_vendor = 0x7E52;
  cfg.subsystem_device = 0x0102;
  kelvane_adapter *a = plug_card(cfg);
  ASSERT_NE(a, nullptr);
  int rc = -1;
  std::array<uint8_t, 24> b = pci_info_bytes(a, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(b[0], 0x2A) << "bus";
  EXPECT_EQ(b[1], 0x13) << "device number";
  EXPECT_EQ(b[2], 3) << "function";
  EXPECT_EQ(b[3], 0) << "no routing table: slot unknown";
  EXPECT_EQ(le32(&b[4]), 0x7E51u) << "vendor id in a 32-bit field";
  EXPECT_EQ(le32(&b[8]), 0x2001u) << "device id";
  EXPECT_EQ(le16(&b[12]), 0x7E52u) << "subsystem vendor";
  EXPECT_EQ(le16(&b[14]), 0x0102u) << "subsystem device";
  EXPECT_EQ(le16(&b[16]), 0x0102u) << "domain";
  // The six bytes behind the domain were 0xA5 before the call, so a zero here proves that the call
  // wrote them.
  for (int i = 18; i < 24; i++) EXPECT_EQ(b[i], 0) << "byte " << i;
}

TEST_F(ChanInfoTest, RecordIsZeroedFirst) {
  // A card whose identity is zero wherever it can be: every byte the
  // platform gives no value for must come out 0, whatever was there.
  card::CardConfig cfg;
  cfg.subsystem_vendor = 0;
  cfg.subsystem_device = 0;
  card::PciCard &c = make_card(cfg);
  card::PciSlot slot;
  slot.bus = 0;
  int fn = c.plug(slot);
  ASSERT_EQ(vmk_sim_pci_bound(fn), 1);
  int rc = -1;
  std::array<uint8_t, 24> b = pci_info_bytes(adapter_of(fn), &rc);
  EXPECT_EQ(rc, 0);
  // The whole record is compared: everything is zero except the low two bytes of the vendor id and
  // of the device id, the latter being the card model's default.
  std::array<uint8_t, 24> want{};
  want[4] = 0x51;  // vendor 0x7E51
  want[5] = 0x7E;
  want[8] = 0x05;  // device 0x1005
  want[9] = 0x10;
  EXPECT_EQ(b, want);
}

TEST_F(ChanInfoTest, SlotNumberFromTheRoutingTable) {
  // An embedded entry (slot 0) of the same function is skipped.
  put_routing_table({{0x2A, 0x13 << 3 | 3, 0}, {0x2A, 0x13 << 3 | 3, 9}, {0x2B, 0x13 << 3 | 3, 4}});
  // Device 0x13, function 3 packs to 0x9B. Of the three entries, the first matches but has slot 0,
  // the second gives 9, and the third sits on another bus, so its 4 must not appear. The table is
  // installed before the card is plugged because the attach looks the slot up as well.
  card::CardConfig cfg;
  cfg.subsystem_vendor = 0x7E52;
  cfg.subsystem_device = 0x0101;  // boards named after their slot
  kelvane_adapter *a = plug_card(cfg);
  ASSERT_NE(a, nullptr);
  int rc = -1;
  std::array<uint8_t, 24> b = pci_info_bytes(a, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(b[3], 9);
  EXPECT_EQ(a->pipelines[0]->slot_number, 9) << "the same slot the attach found";
  EXPECT_EQ(b[0], 0x2A);
  EXPECT_EQ(b[1], 0x13);
  EXPECT_EQ(b[2], 3);
}

TEST_F(ChanInfoTest, SlotNumberWithoutAPipelineComesFromThePlatform) {
  put_routing_table({{0x2A, 0x13 << 3 | 3, 6}});
  kelvane_adapter *a = plug_card();
  ASSERT_NE(a, nullptr);
  // A zeroed adapter has no pipelines, so no stored slot number can be read. With just pdev filled
  // in, the 6 has to come from a fresh look at the routing table.
  kelvane_adapter bare;
  std::memset(&bare, 0, sizeof bare);
  bare.pdev = a->pdev;
  int rc = -1;
  std::array<uint8_t, 24> b = pci_info_bytes(&bare, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(b[3], 6);
  EXPECT_EQ(le32(&b[4]), 0x7E51u);
}

// Beacon commands.
// Activity-LED updates run since the last mark, by pipeline.
struct LedUpdates {
  // Null until mark() is called; on() and size() then answer 0.
  kelvane_adapter *a = nullptr;
  // Counter values at the last mark. The adapter's own counters are not reset, so results are
  // differences from this snapshot.
  uint32_t base[KELVANE_MAX_PIPELINES] = {};
  void mark(kelvane_adapter *x) {
    a = x;
    for (int i = 0; i < KELVANE_MAX_PIPELINES; i++) base[i] = x && x->pipelines[i] ? x->pipelines[i]->leds.updates : 0;
  }
  // Takes a new snapshot of the same adapter, so that the next count starts from zero.
  void clear() { mark(a); }
  // Finds the pipeline by pointer to pick its base. The subtraction is unsigned and stays right if
  // the counter wraps: base 0xFFFFFFFF and a counter of 1 give 2. A null or unknown device gives
  // 0.
  uint32_t on(const vortel_nand_device *dev) const {
    for (int i = 0; a && i < KELVANE_MAX_PIPELINES; i++)
      if (a->pipelines[i] == dev && dev) return dev->leds.updates - base[i];
    return 0;
  }
  // Sums over every pipeline, so size() equal to on(master) shows that no other pipeline was
  // refreshed.
  size_t size() const {
    size_t n = 0;
    for (int i = 0; a && i < KELVANE_MAX_PIPELINES; i++) n += on(a->pipelines[i]);
    return n;
  }
  bool empty() const { return size() == 0; }
};
// Global, so it outlives a test and holds a raw adapter pointer; BeaconTest therefore resets it at
// both ends.
LedUpdates g_led_refreshes;

class BeaconTest : public ChanInfoTest {
 protected:
  void SetUp() override {
    ChanInfoTest::SetUp();
    g_led_refreshes = {};
  }
  void TearDown() override {
    ChanInfoTest::TearDown();
    // Assigns an empty object instead of calling clear(), since clear() would read through the
    // pointer to an adapter whose test has ended.
    g_led_refreshes = {};
  }
  // The command word is both input and output. It is taken by value here, and the return value is
  // what the call left in it.
  static uint32_t command(kelvane_adapter *a, uint32_t cmd, int *rc) {
    *rc = kelvane_beacon_control(a, &cmd);
    return cmd;
  }
  // Command 2 asks for the state and is overwritten with the answer, which must be exactly 0 or 1.
  static bool query(kelvane_adapter *a) {
    int rc = -1;
    uint32_t answer = command(a, 2, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(answer == 0 || answer == 1) << answer;
    return answer == 1;
  }
};

TEST_F(BeaconTest, QueryAnswersOneOnlyWhenTheWordIsTwo) {
  kelvane_adapter *a = plug_card();
  ASSERT_NE(a, nullptr);
  g_led_refreshes.mark(a);
  vortel_channel &ch = a->pipelines[0]->channel;
  EXPECT_FALSE(query(a)) << "never set: off";
  // The word is set directly, bypassing the control call. 0x102 has 2 as its low byte and must
  // still read as off, so the full 32 bits are compared.
  const struct {
    uint32_t word;
    bool on;
  } cases[] = {{2, true}, {1, false}, {0, false}, {3, false}, {0xFFFFFFFF, false}, {0x102, false}};
  for (auto k : cases) {
    ch.beacon = k.word;
    EXPECT_EQ(query(a), k.on) << k.word;
    EXPECT_EQ(ch.beacon, k.word) << "a query leaves the word alone";
  }
  EXPECT_TRUE(g_led_refreshes.empty()) << "a query refreshes no LEDs";
}

TEST_F(BeaconTest, OneSetsOnAnythingElseSetsOff) {
  kelvane_adapter *a = plug_card();
  ASSERT_NE(a, nullptr);
  g_led_refreshes.mark(a);
  vortel_channel &ch = a->pipelines[0]->channel;
  vortel_nand_device *master = a->pipelines[0];
  int rc = -1;

  EXPECT_EQ(command(a, 1, &rc), 1u) << "a set leaves the command as it was";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ch.beacon, 2u);
  EXPECT_TRUE(query(a));
  ASSERT_EQ(g_led_refreshes.size(), 1u);
  EXPECT_EQ(g_led_refreshes.on(master), g_led_refreshes.size());

  // 2 is left out because it is the query. 0x101 has a low byte of 1 and must still switch off.
  const uint32_t offs[] = {0, 3, 4, 0x101, 0xFFFFFFFF};
  for (uint32_t off : offs) {
    // The word is put back to on each round, so the 1 checked below must come from this command.
    ch.beacon = 2;
    g_led_refreshes.clear();
    EXPECT_EQ(command(a, off, &rc), off);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ch.beacon, 1u) << off;
    EXPECT_FALSE(query(a)) << off;
    ASSERT_EQ(g_led_refreshes.size(), 1u) << off;
    EXPECT_EQ(g_led_refreshes.on(master), g_led_refreshes.size());
  }

  // Setting on again from off, and twice in a row: each set refreshes.
  g_led_refreshes.clear();
  // Two sets with no clear between them: the second changes nothing in the word but still counts
  // as a refresh.
  command(a, 1, &rc);
  command(a, 1, &rc);
  EXPECT_EQ(ch.beacon, 2u);
  EXPECT_EQ(g_led_refreshes.size(), 2u);
}

TEST_F(BeaconTest, WordLivesOnTheFirstChannel) {
  card::CardConfig cfg;
  cfg.pipelines = 2;
  kelvane_adapter *a = plug_card(cfg);
  ASSERT_NE(a, nullptr);
  g_led_refreshes.mark(a);
  ASSERT_NE(a->pipelines[1], nullptr);
  int rc = -1;
  command(a, 1, &rc);
  EXPECT_EQ(a->pipelines[0]->channel.beacon, 2u);
  EXPECT_EQ(a->pipelines[1]->channel.beacon, 0u) << "the second channel has no beacon";
  ASSERT_EQ(g_led_refreshes.size(), 1u);
  EXPECT_EQ(g_led_refreshes.on(a->pipelines[0]), 1u);
  // Only the first channel's flag holds the refresh back.
  kvlx_set_bit(VORTEL_CF_SMP_RUNNING, &a->pipelines[1]->channel.flags);
  // The count was not cleared, so it goes from 1 to 2 although the second channel carries the
  // flag.
  command(a, 0, &rc);
  EXPECT_EQ(a->pipelines[0]->channel.beacon, 1u);
  EXPECT_EQ(g_led_refreshes.size(), 2u);
  a->pipelines[1]->channel.beacon = 2;
  EXPECT_FALSE(query(a)) << "the second channel's word is not asked";
}

TEST_F(BeaconTest, NoFirstChannelNoWord) {
  kelvane_adapter bare;
  std::memset(&bare, 0, sizeof bare);
  g_led_refreshes.mark(&bare);
  int rc = -1;
  EXPECT_EQ(command(&bare, 2, &rc), 0u) << "no word: off";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(command(&bare, 1, &rc), 1u);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(command(&bare, 0, &rc), 0u);
  EXPECT_EQ(rc, 0);
  // The earlier set succeeded without storing anything, so the query still answers off.
  EXPECT_EQ(command(&bare, 2, &rc), 0u);
  EXPECT_TRUE(g_led_refreshes.empty()) << "nothing to refresh without a channel";
}

TEST_F(BeaconTest, LedFlagHoldsTheRefreshBack) {
  kelvane_adapter *a = plug_card();
  ASSERT_NE(a, nullptr);
  g_led_refreshes.mark(a);
  vortel_channel &ch = a->pipelines[0]->channel;
  int rc = -1;
  // Neighbouring flags do not hold it back.
  kvlx_set_bit(VORTEL_CF_REQ_WAITERS, &ch.flags);
  kvlx_set_bit(VORTEL_CF_CLIENT_REPORT, &ch.flags);
  command(a, 1, &rc);
  EXPECT_EQ(g_led_refreshes.size(), 1u);

  kvlx_set_bit(VORTEL_CF_SMP_RUNNING, &ch.flags);
  // Pins the bit number, so that a renumbered flag fails here.
  ASSERT_EQ(VORTEL_CF_SMP_RUNNING, 26u);
  g_led_refreshes.clear();
  EXPECT_EQ(command(a, 0, &rc), 0u);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ch.beacon, 1u) << "the word is set all the same";
  EXPECT_EQ(command(a, 1, &rc), 1u);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ch.beacon, 2u);
  EXPECT_TRUE(query(a));
  EXPECT_TRUE(g_led_refreshes.empty());

  kvlx_clear_bit(VORTEL_CF_SMP_RUNNING, &ch.flags);
  command(a, 0, &rc);
  // Exactly one: the two refreshes held back earlier are not made up for once the flag is cleared.
  EXPECT_EQ(g_led_refreshes.size(), 1u);
}

TEST_F(BeaconTest, PortStatusHookReachesTheBeacon) {
  kelvane_adapter *a = plug_card();
  ASSERT_NE(a, nullptr);
  const kelvane_device_hooks *hooks = a->pipelines[0]->hooks;
  ASSERT_NE(hooks, nullptr);
  uint32_t cmd = 1;
  EXPECT_EQ(hooks->port_status(a, &cmd), 0) << "the beacon is linked in";
  EXPECT_EQ(a->pipelines[0]->channel.beacon, 2u);
  // The word has to be loaded again before each call, because a query replaces it with its answer.
  cmd = 2;
  EXPECT_EQ(hooks->port_status(a, &cmd), 0);
  EXPECT_EQ(cmd, 1u);
  // 5 is neither set-on nor query, so it switches the beacon off, as the next query confirms.
  cmd = 5;
  EXPECT_EQ(hooks->port_status(a, &cmd), 0);
  cmd = 2;
  EXPECT_EQ(hooks->port_status(a, &cmd), 0);
  EXPECT_EQ(cmd, 0u);
}

}  // namespace
