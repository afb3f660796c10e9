// The management-processor link against the card model's management
// processor: the address, framing and stuffing both ways, receive errors,
// requests that go unanswered or are refused, and frames the link handles
// on its own.
#include <algorithm>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "media/kelvane_pmp.h"
#include "media/kelvane_sensors.h"

namespace {

using card::MgmtProcessor;

class Link : public mediatest::BoardChannelTest {
 protected:
  // Unanswered tries wait 20 ms each: the host's clock runs fast.
  int clock_mode() const override { return VMK_SIM_CLOCK_FAST; }
  void configure_host(vmk_sim_host_config *cfg) const override { cfg->clock_speed = 2000.0; }
  void SetUp() override {
    BoardChannelTest::SetUp();
    kvlx_snprintf(dev->bus_name, sizeof(dev->bus_name), "vxc-link");
    mp = &card.board.enable_mgmt();
    mp->card_address = {1, 2};
    mp->nodes.resize(1);
    mp->nodes[0].path = {1};
  }
  void TearDown() override {
    kelvane_pmp_destroy(dev);
    BoardChannelTest::TearDown();
  }
  int start() {
    vmk_sim_log_clear();
    return kelvane_pmp_init(dev);
  }
  // The counter line of the statistics print.
  static std::string stat(const std::string &name, int value) {
    std::string pad = name;
    pad.resize(18, ' ');
    return "<6>vlxinf vxc-link: " + pad + ": " + std::to_string(value) + "\n";
  }
  bool printed(const std::string &line) {
    for (auto &l : log_lines())
      if (l == line) return true;
    return false;
  }
  void stats() {
    vmk_sim_log_clear();
    kelvane_vart_print_rx_stats(dev);
    kelvane_vart_print_stats(dev);
  }
  // A counter as the statistics print shows it (-1 when not printed).
  int value(const std::string &name) {
    stats();
    std::string pad = name;
    pad.resize(18, ' ');
    std::string head = "<6>vlxinf vxc-link: " + pad + ": ";
    for (auto &l : log_lines())
      if (l.rfind(head, 0) == 0) return std::stoi(l.substr(head.size()));
    return -1;
  }
  // The sequence number of the last request the driver sent to a node one
  // byte deep from a card two bytes deep.
  uint8_t last_sequence() { return mp->frames_seen.back()[15]; }
  void deliver(const std::vector<uint8_t> &bytes) {
    mp->inject(bytes);
    while (kelvane_vart_poll(dev)) {
    }
  }
  vart_addr node1() {
    vart_addr a{};
    a.len = 1;
    a.path[0] = 1;
    return a;
  }
  MgmtProcessor *mp = nullptr;
};

TEST_F(Link, GetsItsAddress) {
  ASSERT_EQ(start(), 0);
  EXPECT_TRUE(printed("<6>vlxinf vxc-link: PMP Address: 1 2\n"));
  EXPECT_EQ(kelvane_pmp_present(dev), 1);
  vart_addr a;
  EXPECT_EQ(kelvane_board_link_address_get(dev, &a), 1);
  EXPECT_EQ(a.len, 2);
  EXPECT_EQ(a.path[1], 2);
  EXPECT_EQ(mp->resets(), 0u);
  EXPECT_EQ(mp->address_requests(), 1u);
  char text[8];
  vart_addr_format(&a, text, sizeof(text));
  EXPECT_STREQ(text, "1 2");
}

TEST_F(Link, AddressAfterResets) {
  mp->address_after_resets = 3;
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(mp->resets(), 3u) << "one reset pulse per failed attempt";
  EXPECT_EQ(mp->address_requests(), 12u * 3 + 1);
  EXPECT_TRUE(printed("<6>vlxinf vxc-link: PMP Address: 1 2\n"));
  EXPECT_EQ(card.stored(0, 0x84), 0u) << "the reset line ends low";
}

TEST_F(Link, NoAddressPrintsTheStatistics) {
  struct Case {
    const char *what;
    void (*fault)(MgmtProcessor &);
  } cases[] = {
      {"silent", [](MgmtProcessor &m) { m.silent = true; }},
      {"stalled", [](MgmtProcessor &m) { m.stalled = true; }},
      {"refused", [](MgmtProcessor &m) { m.address_refused = true; }},
      {"address of 9 bytes", [](MgmtProcessor &m) { m.card_address.assign(9, 1); }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    *mp = MgmtProcessor{};
    mp->nodes.resize(1);
    mp->nodes[0].path = {1};
    k.fault(*mp);
    kelvane_pmp_destroy(dev);
    EXPECT_EQ(start(), 1);
    EXPECT_TRUE(printed("<3>vlxerr vxc-link: PMP Address: failed\n"));
    EXPECT_TRUE(printed(stat("recv_bad_magic", 0)));
    EXPECT_TRUE(printed(stat("send_state", k.fault == cases[1].fault ? 1 : 0)));
    EXPECT_EQ(mp->resets(), 10u);
    EXPECT_EQ(kelvane_pmp_present(dev), 0);
    if (k.fault == cases[2].fault) {
      EXPECT_TRUE(printed(stat("addr_nak", 11 * 12)));
    }
  }
}

// An assignment is taken only from the root while the request is pending.
TEST_F(Link, AssignmentFromAnotherNodeIsNotTaken) {
  mp->silent = true;
  mp->inject(MgmtProcessor::frame({0}, {5}, {0, 3, 3}, {0, 1, 3, 0, 0, 0, 0, 0, 2, 7, 7}));
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(kelvane_pmp_present(dev), 0);
  vart_addr a;
  EXPECT_EQ(kelvane_board_link_address_get(dev, &a), 0);
  EXPECT_EQ(a.len, 0);
}

TEST_F(Link, StuffingBothWays) {
  ASSERT_EQ(start(), 0);
  // Data full of 'C' goes out with every 'C' after the first byte doubled
  // and arrives intact; so do the node's answers.
  std::vector<uint8_t> data(64, 'C');
  for (size_t i = 0; i < data.size(); i += 3) data[i] = uint8_t(i);
  vart_addr n = node1();
  mp->nodes[0].mid[0].fill(0);
  size_t wire = mp->wire.size(), frames = mp->frames_seen.size();
  ASSERT_EQ(kelvane_pmp_write(dev, &n, 7, 0, 64, data.data()), 64);
  ASSERT_EQ(mp->frames_seen.size(), frames + 1);
  const std::vector<uint8_t> &f = mp->frames_seen.back();
  size_t cs = size_t(std::count(f.begin() + 1, f.end(), uint8_t('C')));
  EXPECT_EQ(mp->wire.size() - wire, f.size() + cs);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), mp->nodes[0].mid[0].begin()));
  uint8_t back[64] = {};
  EXPECT_EQ(kelvane_pmp_read(dev, &n, 7, 0, 64, back), 64);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back));

  // A frame whose checksum holds a 'C': one byte of the data changes until
  // the checksum has one; the write still lands.
  bool seen = false;
  for (int x = 0; x < 256 && !seen; x++) {
    uint8_t one = uint8_t(x);
    ASSERT_EQ(kelvane_pmp_write(dev, &n, 10, 1, 1, &one), 1) << x;
    const std::vector<uint8_t> &g = mp->frames_seen.back();
    seen = g[g.size() - 1] == 'C' || g[g.size() - 2] == 'C';
  }
  EXPECT_TRUE(seen);
  // And one received: answers of a byte each until one's checksum has a
  // 'C' (the answer as the model frames it, for the request just sent).
  seen = false;
  for (int x = 0; x < 256 && !seen; x++) {
    mp->nodes[0].mid[0][0] = uint8_t(x);
    uint8_t b = 0xEE;
    ASSERT_EQ(kelvane_pmp_read(dev, &n, 7, 0, 1, &b), 1) << x;
    EXPECT_EQ(b, uint8_t(x));
    std::vector<uint8_t> reply =
        MgmtProcessor::frame({1, 2}, {1}, {0, 3, 4}, {7, 1, 1, last_sequence(), 0, 0, 0, 0, uint8_t(x)});
    seen = reply[reply.size() - 1] == 'C' && reply[reply.size() - 2] == 'C';
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(value("recv_bad_cksum"), 0);
}

TEST_F(Link, ReceiveErrorsCountAndResynchronise) {
  ASSERT_EQ(start(), 0);
  const std::vector<uint8_t> root = {0}, from = {1};
  // Version 2, a destination of 9 bytes, a payload of 73, a broken checksum.
  deliver(MgmtProcessor::frame(root, from, {0, 4, 1}, {1, 2, 3}, 2));
  deliver(MgmtProcessor::frame(std::vector<uint8_t>(9, 1), from, {0, 4, 1}, {1, 2, 3}));
  auto bad = MgmtProcessor::frame(root, from, {0, 4, 1}, {1, 2, 3});
  bad[bad.size() - 2] ^= 0x10;
  deliver(bad);
  EXPECT_EQ(value("recv_bad_version"), 1);
  EXPECT_EQ(value("recv_bad_len"), 1);
  EXPECT_EQ(value("recv_bad_cksum"), 1);
  // More than 98 bytes with no frame among them: each byte is refused as a
  // frame start, and nothing is kept.
  int magic = value("recv_bad_magic");
  deliver(std::vector<uint8_t>(150, 'x'));
  EXPECT_EQ(value("recv_bad_magic"), magic + 150);
  EXPECT_EQ(value("recv_count"), 1) << "only the address answer was a frame";
  EXPECT_EQ(value("recv_state"), 0);
  // The longest frame (99 bytes before stuffing) is taken: one for a node
  // below the card, which has no links down, so it goes nowhere.
  size_t frames = mp->frames_seen.size();
  std::vector<uint8_t> payload(72, 0x11);
  const std::vector<uint8_t> src8 = {1, 1, 1, 1, 1, 1, 1, 1}, dst8 = {1, 2, 3, 4, 5, 6, 7, 8};
  deliver(MgmtProcessor::frame(dst8, src8, {0, 4, 1}, payload));
  EXPECT_EQ(value("recv_count"), 2);
  EXPECT_EQ(value("recv_bad_len"), 1);
  EXPECT_EQ(mp->frames_seen.size(), frames);
}

TEST_F(Link, FramesTheLinkAnswersItself) {
  ASSERT_EQ(start(), 0);
  // A frame to the root address is local though the card has its own
  // address: an echo comes back to its sender with the header swapped.
  size_t frames = mp->frames_seen.size();
  deliver(MgmtProcessor::frame({0}, {1}, {0, 4, 1}, {9, 8, 7}));
  ASSERT_EQ(mp->frames_seen.size(), frames + 1);
  std::vector<uint8_t> echo = mp->frames_seen.back();
  EXPECT_EQ(echo, MgmtProcessor::frame({1}, {1, 2}, {0, 1, 4}, {9, 8, 7}));
  // Somebody asks the card's address: {own length + 1, own path, link id}.
  deliver(MgmtProcessor::frame({1, 2}, {1}, {0, 3, 3}, {0, 0, 64, 5, 0, 0, 0, 0}));
  ASSERT_EQ(mp->frames_seen.size(), frames + 2);
  EXPECT_EQ(mp->frames_seen.back(),
            MgmtProcessor::frame({1}, {1, 2}, {0, 3, 3}, {0, 1, 4, 0, 0, 0, 0, 0, 3, 1, 2, 255}));
  // The link list: no downward links.
  deliver(MgmtProcessor::frame({1, 2}, {1}, {0, 3, 3}, {3, 0, 64, 6, 0, 0, 0, 0}));
  ASSERT_EQ(mp->frames_seen.size(), frames + 3);
  // An unsolicited address assignment is not taken.
  deliver(MgmtProcessor::frame({0}, {0}, {0, 3, 3}, {0, 1, 3, 0, 0, 0, 0, 0, 2, 7, 7}));
  vart_addr a;
  ASSERT_EQ(kelvane_board_link_address_get(dev, &a), 1);
  EXPECT_EQ(a.len, 2);
  EXPECT_EQ(a.path[0], 1);
  EXPECT_EQ(a.path[1], 2);
  // A frame for another node goes back up with its source kept.
  deliver(MgmtProcessor::frame({4}, {1, 2, 3}, {0, 4, 3}, {1, 0, 64, 1, 0, 0, 0, 0}));
  ASSERT_EQ(mp->frames_seen.size(), frames + 4);
  EXPECT_EQ(mp->frames_seen.back(), MgmtProcessor::frame({4}, {1, 2, 3}, {0, 4, 3}, {1, 0, 64, 1, 0, 0, 0, 0}));
}

TEST_F(Link, RequestsUnansweredOrRefused) {
  ASSERT_EQ(start(), 0);
  vart_addr n = node1();
  uint8_t buf[64];
  // A reply with a different sequence number is ignored: 12 tries, 0 bytes.
  mp->sequence_skew = 1;
  size_t frames = mp->frames_seen.size();
  EXPECT_EQ(kelvane_pmp_read(dev, &n, 1, 0, 31, buf), 0);
  EXPECT_EQ(mp->frames_seen.size() - frames, 12u);
  mp->sequence_skew = 0;
  EXPECT_EQ(kelvane_pmp_read_node_record(dev, &n, buf), 0);
  // A negative reply ends a request at once, with nothing.
  mp->negative = true;
  frames = mp->frames_seen.size();
  EXPECT_EQ(kelvane_pmp_read(dev, &n, 1, 0, 31, buf), 0);
  const uint8_t one = 1;
  EXPECT_EQ(kelvane_pmp_write(dev, &n, 32, 0, 1, &one), 0) << "a refused write is no acknowledged one";
  EXPECT_EQ(mp->frames_seen.size() - frames, 2u);
  mp->negative = false;
  // No node there: unanswered.
  vart_addr none{};
  none.len = 1;
  none.path[0] = 5;
  EXPECT_EQ(kelvane_pmp_read(dev, &none, 1, 0, 31, buf), 0);
  // Lock mode: no traffic at all, and the request says why.
  kvlx_atomic_set(&dev->lock_count, 1);
  frames = mp->frames_seen.size();
  size_t bytes = mp->wire.size();
  EXPECT_EQ(kelvane_pmp_read(dev, &n, 1, 0, 31, buf), -16);
  EXPECT_EQ(kelvane_pmp_write(dev, &n, 32, 0, 1, &one), -16);
  EXPECT_EQ(kelvane_pmp_read_node_record(dev, &n, buf), -1);
  EXPECT_EQ(mp->frames_seen.size(), frames);
  EXPECT_EQ(mp->wire.size(), bytes);
  kvlx_atomic_set(&dev->lock_count, 0);
  // Nothing to ask for.
  none.len = 0;
  frames = mp->frames_seen.size();
  EXPECT_EQ(kelvane_pmp_read(dev, &none, 1, 0, 31, buf), 0);
  EXPECT_EQ(kelvane_pmp_read(dev, &n, 1, 0, 0, buf), 0);
  EXPECT_EQ(mp->frames_seen.size(), frames);
  // A read reply claiming more data than its frame holds is dropped: the
  // request goes unanswered instead of copying past the frame.
  EXPECT_EQ(kelvane_pmp_read_node_record(dev, &n, buf), 0);
  uint8_t next = uint8_t(last_sequence() + 1);
  mp->silent = true;
  mp->inject(MgmtProcessor::frame({1, 2}, {1}, {0, 3, 4}, {1, 1, 40, next, 0, 0, 0, 0, 1, 2}));
  memset(buf, 0xEE, sizeof(buf));
  EXPECT_EQ(kelvane_pmp_read(dev, &n, 1, 0, 31, buf), 0);
  EXPECT_EQ(buf[0], 0xEE);
  mp->silent = false;
}

// A link that never runs idle (the card keeps sending noise) ends every try
// on the host's clock as an idle one would: the request fails in its time
// instead of reading the noise for as long as it comes.
TEST_F(Link, BusyLinkEndsEachTryInItsTime) {
  ASSERT_EQ(start(), 0);
  vart_addr n = node1();
  uint8_t buf[64];
  mp->silent = true;
  const size_t noise = 4u << 20;
  mp->inject(std::vector<uint8_t>(noise, 0));
  const size_t frames = mp->frames_seen.size();
  const uint64_t t0 = vortel_getmicrotime();
  EXPECT_EQ(kelvane_pmp_read(dev, &n, 1, 0, 31, buf), 0);
  const uint64_t took = vortel_getmicrotime() - t0;
  // 12 tries, each lasting at least the time of 13 sleeps of 20 ms. How far a
  // try runs past that is one poll of the card, which on the fast clock is
  // real CPU time multiplied by the clock's speed: the count of tries, not the
  // host time, is what shows that the request ends.
  EXPECT_GE(took, 12u * 13u * 20000u);
  EXPECT_EQ(mp->frames_seen.size() - frames, 12u) << "one request frame per try";
  EXPECT_EQ(mp->status() & 0x1u, 0u) << "the noise outlasts the request";
  mp->silent = false;
}

// Readings over the link: kv 8 tables, the external-power check and the
// board descriptor, from the card's ancestors nearest first.
TEST_F(Link, ExternalPowerFromTheRail) {
  mp->card_address = {1, 2, 3};
  mp->nodes.resize(2);
  mp->nodes[1].path = {1, 2};
  auto entry = [](uint8_t id, int32_t v) {
    std::vector<uint8_t> e = {id};
    for (int i = 0; i < 4; i++) e.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    return e;
  };
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(kelvane_pmp_external_power_check(dev), 0) << "no tables";
  mp->nodes[0].power = entry(31, 12000);
  EXPECT_EQ(kelvane_pmp_external_power_check(dev), 1);
  mp->nodes[1].power = entry(29, 12000);
  auto more = entry(31, 5000);
  mp->nodes[1].power.insert(mp->nodes[1].power.end(), more.begin(), more.end());
  mp->nodes[0].power = entry(31, 4000);
  vmk_sim_log_clear();
  EXPECT_EQ(kelvane_pmp_external_power_check(dev), 0);
  EXPECT_TRUE(printed("<6>vlxinf vxc-link: Low External Power Voltage (5000)"));
  EXPECT_TRUE(printed("<6>vlxinf vxc-link: Low External Power Voltage (4000)"));
  // 200 entries: read in pieces of 64 bytes.
  mp->nodes[0].power.clear();
  for (int i = 0; i < 127; i++) {
    auto e = entry(uint8_t(i % 2 ? 29 : 30), 100);
    mp->nodes[0].power.insert(mp->nodes[0].power.end(), e.begin(), e.end());
  }
  auto rail = entry(31, 9000);
  mp->nodes[0].power.insert(mp->nodes[0].power.end(), rail.begin(), rail.end());
  EXPECT_EQ(kelvane_pmp_external_power_check(dev), 1);
}

// The rail readings of a remote power monitor: the last id 29 and id 30
// entries of its node's power table.
TEST_F(Link, BoardSensorSum) {
  auto entry = [](uint8_t id, uint32_t v) {
    std::vector<uint8_t> e = {id};
    for (int i = 0; i < 4; i++) e.push_back(uint8_t(v >> (8 * i)));
    return e;
  };
  ASSERT_EQ(start(), 0);
  vart_addr n = node1();
  auto &table = mp->nodes[0].power;
  for (auto e : {entry(29, 11000), entry(30, 2000), entry(29, 12000), entry(7, 5), entry(30, 2500)})
    table.insert(table.end(), e.begin(), e.end());
  uint32_t v = 0, c = 0, p = 0;
  EXPECT_EQ(kelvane_board_sensor_sum(dev, &n, &v, &c, &p), 1);
  EXPECT_EQ(v, 12000u);
  EXPECT_EQ(c, 2500u);
  EXPECT_EQ(p, 30000u);
  dev->addr_table[KELVANE_ADDR_PMON].kind = 1;
  dev->addr_table[KELVANE_ADDR_PMON].node.len = 1;
  dev->addr_table[KELVANE_ADDR_PMON].node.path[0] = 1;
  EXPECT_EQ(kelvane_board_voltage_mv(dev), 12000u);
  EXPECT_EQ(kelvane_board_current_ma(dev), 2500);
  EXPECT_EQ(kelvane_board_power_total(dev), 30000u);
  EXPECT_EQ(kelvane_pmon_power_mw(dev), 0) << "remote: no local readings";
  // No id 30 entry: 0, with the voltage still given.
  table = entry(29, 12000);
  v = c = p = 7;
  EXPECT_EQ(kelvane_board_sensor_sum(dev, &n, &v, &c, &p), 0);
  EXPECT_EQ(v, 12000u);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(kelvane_board_sensor_sum(dev, &n, &v, nullptr, nullptr), 1) << "only the voltage asked for";
}

}  // namespace
