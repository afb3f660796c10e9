// The serial management link against the card's management-processor
// model: stuffing both ways, the receiver's limits and counters, the
// address handshake, finding a node by role, acknowledged writes and the
// bounded failures of a silent or confused network. The waits run on the
// manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "card/mgmt_proc.h"
#include "card_in_process.h"
#include "vlx/link.h"

namespace {

using card::MgmtProcessor;

link_address_t addr(std::vector<uint8_t> path) {
  link_address_t a{};
  a.len = uint8_t(path.size());
  std::copy(path.begin(), path.end(), a.path);
  return a;
}

std::vector<uint8_t> path_of(const link_address_t &a) { return std::vector<uint8_t>(a.path, a.path + a.len); }

class Link : public vlx::testing::CardInProcess {
 protected:
  void SetUp() override {
    CardInProcess::SetUp();
    mp = &card.board().enable_mgmt();
    mp->use_default_topology();
  }
  void TearDown() override {
    if (c) link_close(c);
    CardInProcess::TearDown();
  }
  void open() {
    c = link_open(&csr, 1);
    ASSERT_NE(c, nullptr);
  }
  card::MgmtProcessor *mp = nullptr;
  link_connection_t *c = nullptr;
};

TEST_F(Link, HandshakeGivesTheAddress) {
  open();
  EXPECT_EQ(path_of(c->node.address), (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(mp->address_requests(), 1u);
  // The request went from the default address with the no-address bit.
  ASSERT_FALSE(mp->frames_seen.empty());
  EXPECT_EQ(mp->frames_seen[0], MgmtProcessor::frame({0}, {0}, {2, 3, 3}, {0, 0, 64, 0, 0, 0, 0, 0}));
}

TEST_F(Link, AddressReplyWithAWrongCount) {
  mp->address_count_skew = 1;
  const uint64_t t0 = clock.elapsed_us();
  EXPECT_EQ(link_open(&csr, 1), nullptr);
  EXPECT_EQ(mp->address_requests(), 12u);
  EXPECT_GE(clock.elapsed_us() - t0, 12u * 250000u);
  EXPECT_LT(clock.elapsed_us() - t0, 13u * 250000u);
}

// The driver shares the link: a connection holds the device lock from open
// to close, unless this process holds it already (a firmware update), and
// sends nothing while another process holds it.
TEST_F(Link, ConnectionHoldsTheDeviceLock) {
  const int32_t self = mzl_getpid(), other = self + 1;
  struct Case {
    const char *what;
    int32_t before;    // the lock's holder at open
    bool silent;       // the network never answers the handshake
    bool opens;
    int32_t during;    // the holder while the connection is open
    int32_t after;     // the holder once it is closed (or failed to open)
  } cases[] = {
      {"free: taken and given back", -1, false, true, self, -1},
      {"ours already: kept", self, false, true, self, self},
      {"another's: refused", other, false, false, other, other},
      {"no handshake: given back", -1, true, false, -1, -1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    lock_owner = k.before;
    mp->silent = k.silent;
    const size_t wire = mp->wire.size();
    errno = 0;
    link_connection_t *got = link_open(&csr, 1);
    EXPECT_EQ(got != nullptr, k.opens);
    if (got) {
      EXPECT_EQ(lock_owner, k.during);
      const link_address_t adapter = addr({1, 1});
      uint8_t info[LINK_INFO_BYTES];
      EXPECT_EQ(link_request_info(got, &adapter, info, 2), 0);
      link_close(got);
    } else if (k.before == other) {
      EXPECT_EQ(errno, EBUSY);
      EXPECT_EQ(mp->wire.size(), wire) << "not a byte while another holds the lock";
    }
    EXPECT_EQ(lock_owner, k.after);
    mp->silent = false;
  }
}

TEST_F(Link, FindsNodesByRoleAndReadsTheirInformation) {
  open();
  link_address_t found{};
  ASSERT_EQ(link_find_node(c, LINK_ROLE_ADAPTER, &found), 0);
  EXPECT_EQ(path_of(found), (std::vector<uint8_t>{1, 1}));
  ASSERT_EQ(link_find_node(c, LINK_ROLE_CONTROLLER_AVR, &found), 0);
  EXPECT_EQ(path_of(found), (std::vector<uint8_t>{1}));
  EXPECT_EQ(link_find_node(c, 7, &found), -1);
  uint8_t info[LINK_INFO_BYTES];
  const link_address_t adapter = addr({1, 1});
  ASSERT_EQ(link_request_info(c, &adapter, info, 2), 0);
  const auto record = mp->node({1, 1})->record();
  EXPECT_TRUE(std::equal(record.begin(), record.end(), info));
  EXPECT_EQ(link_ping(c, &adapter, 2), 0);
}

TEST_F(Link, PayloadsFullOfCArriveUnchanged) {
  open();
  const link_address_t adapter = addr({1, 1});
  // Out: a write whose data is all 'C'; every one of them went doubled.
  const std::vector<uint8_t> cs(40, 'C');
  const size_t wire = mp->wire.size();
  ASSERT_EQ(link_write(c, &adapter, 10, 0x43434343u, cs.data(), cs.size(), 0), 0);
  ASSERT_EQ(mp->writes.size(), 1u);
  EXPECT_EQ(mp->writes[0].data, cs);
  EXPECT_EQ(mp->writes[0].object, 0x43434343u);
  const auto &frame = mp->frames_seen.back();
  const long in_frame = std::count(frame.begin(), frame.end(), uint8_t('C'));
  EXPECT_GE(in_frame, 45);
  const long on_wire = std::count(mp->wire.begin() + long(wire), mp->wire.end(), uint8_t('C'));
  EXPECT_EQ(on_wire, 2 * in_frame - 1) << "every 'C' doubled but the first";
  EXPECT_EQ(mp->wire.size() - wire, frame.size() + size_t(in_frame) - 1);
  // In: a table of 'C' read back through the stuffing.
  mp->node({1, 1})->power.assign(100, 'C');
  std::vector<uint8_t> back(100);
  EXPECT_EQ(link_read(c, &adapter, 8, 0, back.data(), back.size()), 100);
  EXPECT_EQ(back, std::vector<uint8_t>(100, 'C'));
}

TEST_F(Link, WritesAreAcknowledgedBySequence) {
  open();
  const link_address_t adapter = addr({1, 1});
  std::vector<uint8_t> data(130);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i);
  const size_t frames = mp->frames_seen.size();
  ASSERT_EQ(link_write(c, &adapter, 10, 0x100, data.data(), data.size(), 0), 0);
  ASSERT_EQ(mp->writes.size(), 3u);
  EXPECT_EQ(mp->writes[0].object, 0x100u);
  EXPECT_EQ(mp->writes[1].object, 0x140u);
  EXPECT_EQ(mp->writes[2].object, 0x180u);
  EXPECT_EQ(mp->writes[2].data.size(), 2u);
  // One frame per chunk, each with the next sequence number.
  ASSERT_EQ(mp->frames_seen.size() - frames, 3u);
  std::vector<uint8_t> seqs;
  for (size_t i = frames; i < mp->frames_seen.size(); i++) {
    const auto &f = mp->frames_seen[i];
    const size_t p = 4 + f[3] + 1 + f[4 + f[3]] + 3 + 1;  // the payload's first byte
    seqs.push_back(f[p + 3]);
    EXPECT_EQ(f[p + 1] & 1, 1) << "write flag";
  }
  EXPECT_EQ(seqs[1], uint8_t(seqs[0] + 1));
  EXPECT_EQ(seqs[2], uint8_t(seqs[0] + 2));
  EXPECT_EQ(link_write_pair(c, &adapter, 7, 9, 0x8F0020), 0);
  EXPECT_EQ(mp->writes.back().data, (std::vector<uint8_t>{7, 9}));
  EXPECT_EQ(mp->writes.back().command, 19);
}

TEST_F(Link, SilentAndConfusedNetworksFailBounded) {
  open();
  const link_address_t adapter = addr({1, 1});
  uint8_t buf[64];
  const struct {
    const char *name;
    bool silent;
    int skew;
    bool negative;
  } cases[] = {{"silent", true, 0, false}, {"skewed", false, 1, false}, {"refused", false, 0, true}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    mp->silent = k.silent;
    mp->sequence_skew = k.skew;
    mp->negative = k.negative;
    size_t frames = mp->frames_seen.size();
    uint64_t t0 = clock.elapsed_us();
    EXPECT_EQ(link_write(c, &adapter, 10, 0, buf, 4, 0), -1);
    EXPECT_EQ(mp->frames_seen.size() - frames, 12u);
    EXPECT_LT(clock.elapsed_us() - t0, 13u * 250000u);
    if (k.silent) {
      frames = mp->frames_seen.size();
      EXPECT_EQ(link_request_info(c, &adapter, buf, 2), -1);
      EXPECT_EQ(mp->frames_seen.size() - frames, 2u);
      frames = mp->frames_seen.size();
      EXPECT_EQ(link_read(c, &adapter, 8, 0, buf, 10), -1);
      EXPECT_EQ(mp->frames_seen.size() - frames, 12u);
      EXPECT_EQ(link_ping(c, &adapter, 2), -1);
    }
  }
}

TEST_F(Link, WriteWhileAFrameIsPendingFailsAtOnce) {
  open();
  const link_address_t adapter = addr({1, 1});
  mp->stalled = true;  // the transmit queue takes 16 bytes, then no more
  uint8_t data[20] = {};
  const uint64_t t0 = clock.elapsed_us();
  EXPECT_EQ(link_write(c, &adapter, 10, 0, data, sizeof(data), 0), -1);
  EXPECT_TRUE(c->framer.busy);
  EXPECT_LE(clock.elapsed_us() - t0, 260000u) << "one attempt, not twelve";
  const uint8_t triple[3] = {0, 7, 3};
  EXPECT_EQ(link_send(&c->framer, &adapter, &c->node.address, triple, data, 8), 1);
}

TEST_F(Link, SendRefusesBadFields) {
  open();
  uint8_t data[LINK_PAYLOAD_MAX + 1] = {};
  const uint8_t triple[3] = {0, 6, 3};
  const link_address_t none{}, nine = {9, {1, 1, 1, 1, 1, 1, 1, 1}}, one = addr({1});
  EXPECT_EQ(link_send(&c->framer, &none, &one, triple, data, 8), 2);
  EXPECT_EQ(link_send(&c->framer, &one, &nine, triple, data, 8), 2);
  EXPECT_EQ(link_send(&c->framer, &one, &one, triple, data, LINK_PAYLOAD_MAX + 1), 3);
  EXPECT_EQ(link_send(&c->framer, &one, &one, triple, data, 0), 3);
  EXPECT_EQ(c->framer.busy, 0);
}

// The receiver fed directly: frames for the node's reply port set the
// connection's state when they are taken.
class Receiver : public Link {
 protected:
  void SetUp() override {
    Link::SetUp();
    open();
    c->expect_opcode = -1;
    c->state = 0;
  }
  void feed(const std::vector<uint8_t> &wire) { link_receive(c, wire.data(), unsigned(wire.size())); }
  // A reply to port 6 of the node with `n` payload bytes.
  static std::vector<uint8_t> reply(size_t n, std::vector<uint8_t> dst = {1, 1, 1}, std::vector<uint8_t> src = {1}) {
    std::vector<uint8_t> p(n, 0x11);
    p[0] = 1, p[1] = 1, p[2] = uint8_t(n - 8);
    return MgmtProcessor::frame(dst, src, {1, 3, 6}, p);
  }
};

TEST_F(Receiver, FramesTakenAndDropped) {
  const link_framer_t &f = c->framer;
  const unsigned long base_frames = f.frames_received;
  // A good reply is taken, with 'C' in its payload.
  auto good = reply(20);
  feed(good);
  EXPECT_EQ(c->state, 3);
  EXPECT_EQ(f.frames_received, base_frames + 1);
  c->state = 0;
  // A wrong check: counted, not dispatched.
  auto bad = reply(20);
  bad.back() ^= 0x10;
  feed(bad);
  EXPECT_EQ(c->state, 0);
  EXPECT_EQ(f.check_errors, 1u);
  // 98 bytes are the most a frame may have; at 99 it is dropped.
  const std::vector<uint8_t> eight = {1, 1, 1, 1, 1, 1, 1, 1};
  auto longest = reply(71, eight, eight);
  auto too_long = reply(72, eight, eight);
  const unsigned long lengths = f.length_errors;
  feed(too_long);
  EXPECT_EQ(c->state, 0);
  EXPECT_EQ(f.length_errors, lengths + 1);
  // The address is not the node's: taken, but sent on rather than handed
  // to a port.
  feed(longest);
  EXPECT_EQ(f.frames_received, base_frames + 2);
  EXPECT_EQ(c->state, 0);
  // A lone 'C' inside a frame drops it; the next frame is taken whole.
  auto cut = reply(20);
  cut.insert(cut.begin() + 10, 'C');
  feed(cut);
  EXPECT_EQ(c->state, 0);
  feed(good);
  EXPECT_EQ(c->state, 3);
  c->state = 0;
  // Version and length errors, and bytes between frames.
  auto v2 = reply(20);
  v2[2] = 2;
  feed(v2);
  EXPECT_EQ(f.version_errors, 1u);
  const unsigned long syncs = f.sync_errors;
  feed({0x00, 0x21});
  EXPECT_EQ(f.sync_errors, syncs + 2);
  auto nine = reply(20);
  nine[3] = 9;
  feed(nine);
  EXPECT_GE(f.length_errors, lengths + 2);
  EXPECT_EQ(c->state, 0);
  feed(good);
  EXPECT_EQ(c->state, 3);
}

TEST_F(Receiver, AReplyShorterThanItsCountIsMalformed) {
  std::vector<uint8_t> p = {1, 1, 40, 0, 0, 0, 0, 0, 1, 2};
  feed(MgmtProcessor::frame({1, 1, 1}, {1}, {1, 3, 6}, p));
  EXPECT_EQ(c->state, -1);
}

TEST_F(Link, ResetPathPingsUpTheAddress) {
  open();
  const size_t frames = mp->frames_seen.size();
  const uint64_t slept = clock.slept_us();
  EXPECT_EQ(link_reset_path(c), 0);
  // {1} (the only proper prefix of length 1 to 1), then the neighbour.
  ASSERT_EQ(mp->frames_seen.size() - frames, 2u);
  EXPECT_EQ(mp->frames_seen[frames][3], 1);
  EXPECT_EQ(mp->frames_seen[frames][4], 1);
  EXPECT_EQ(mp->frames_seen[frames + 1][4], 0);
  EXPECT_GE(clock.slept_us() - slept, 6000000u);
}

}  // namespace
