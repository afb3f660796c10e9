// The management network's link units on their own: routing between a
// node's links, the sizes of the node's and the dispatch tables, and a frame
// sent on one link and received on another delivered to its frame type.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/vart_link.h"
#include "vmk/testing/host_test.h"

namespace {

// Bytes a link put on the wire, per link.
std::vector<uint8_t> g_wire[3];

int to_wire(struct vart_link *l, uint8_t b) {
  g_wire[l->id].push_back(b);
  return 0;
}

vart_addr addr(std::initializer_list<uint8_t> path) {
  vart_addr a{};
  for (uint8_t b : path) a.path[a.len++] = b;
  return a;
}

class VartLink : public VmkHostTest {
 protected:
  void SetUp() override {
    VmkHostTest::SetUp();
    if (HasFatalFailure()) return;
    vortel_init_spin(&lock_, "vart_pmp_lk");
    for (auto &w : g_wire) w.clear();
    vart_types_init(types_);
    vart_node_init(&node_, types_);
    for (uint8_t i = 0; i < 3; i++) {
      vart_link_init(&links_[i], &node_, to_wire, nullptr, &lock_);
      links_[i].id = i;
    }
  }
  void TearDown() override {
    vortel_destroy_spin(&lock_);
    VmkHostTest::TearDown();
  }

  vortel_spinlock lock_;
  vart_type_entry types_[VART_TYPES];
  vart_kv_entry kv_[VART_KV_ENTRIES];
  vart_node node_;
  vart_link links_[3];
};

TEST_F(VartLink, RoutesLocalUpAndDown) {
  vart_link *up = &links_[0], *down = &links_[1];
  vart_node_set_uplink(&node_, up);
  ASSERT_EQ(0, vart_node_add_link(&node_, 5, down));
  struct Case {
    const char *name;
    bool addressed;  // the node has the address {1, 2}
    vart_addr dst;
    int want;
    vart_link *via;
  };
  const Case cases[] = {
      {"the root", true, addr({0}), 0, nullptr},
      {"the node itself", true, addr({1, 2}), 0, nullptr},
      {"an ancestor", true, addr({1}), 1, up},
      {"another branch", true, addr({3, 4}), 1, up},
      {"longer, not below", true, addr({1, 3, 5}), 1, up},
      {"below, a known link", true, addr({1, 2, 5}), 1, down},
      {"deeper below that link", true, addr({1, 2, 5, 9}), 1, down},
      {"below, no such link", true, addr({1, 2, 6}), -1, nullptr},
      {"no address yet: the root", false, addr({0}), 0, nullptr},
      {"no address yet: anything else", false, addr({1, 2, 5}), 1, up},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.addressed) {
      const vart_addr own = addr({1, 2});
      vart_node_set_address(&node_, &own);
    } else {
      node_.addr = vart_addr{};
    }
    vart_link *via = nullptr;
    EXPECT_EQ(c.want, vart_route(&node_, &c.dst, &via));
    EXPECT_EQ(c.via, via);
  }
  // The node's own requests to itself and to the root go out on the link
  // they are given: the management processor answers for both.
  const uint8_t req_hdr[3] = {0, 4, 3};
  const vart_addr own = addr({1, 2});
  vart_node_set_address(&node_, &own);
  for (const vart_addr &to : {own, node_.root}) {
    g_wire[2].clear();
    EXPECT_EQ(0, vart_send_request(&links_[2], &to, req_hdr, nullptr, 0));
    EXPECT_FALSE(g_wire[2].empty());
  }
  // Without an upward link what is not local or below goes nowhere, and a
  // routed send refuses it.
  vart_node_set_uplink(&node_, nullptr);
  vart_link *via = nullptr;
  const vart_addr far = addr({7});
  EXPECT_EQ(-1, vart_route(&node_, &far, &via));
  const uint8_t hdr[3] = {0, 4, 3};
  EXPECT_EQ(2, vart_send_routed(&node_, &far, hdr, nullptr, 0));
  EXPECT_EQ(2, vart_send_routed(&node_, &node_.root, hdr, nullptr, 0)) << "a local destination is not sent";
}

// Seven downward links, eight frame types (the echo is one), twelve kv
// commands (address and link list are two): the next is refused.
TEST_F(VartLink, TablesRefuseTheEntryAfterTheLast) {
  for (uint8_t id = 0; id < 7; id++) EXPECT_EQ(0, vart_node_add_link(&node_, id, &links_[1])) << int(id);
  EXPECT_EQ(-1, vart_node_add_link(&node_, 7, &links_[1]));
  ASSERT_EQ(0, vart_kv_init(types_, kv_));
  auto type_fn = [](vart_link *, const vart_frame *, void *) {};
  for (uint8_t t = 10; t < 16; t++) EXPECT_EQ(0, vart_type_register(types_, t, type_fn, nullptr)) << int(t);
  EXPECT_EQ(-1, vart_type_register(types_, 16, type_fn, nullptr));
  for (uint8_t c = 40; c < 50; c++) EXPECT_EQ(0, vart_kv_register(kv_, c, type_fn, nullptr)) << int(c);
  EXPECT_EQ(-1, vart_kv_register(kv_, 50, type_fn, nullptr));
}

// A frame laid out by one link is taken by another's receiver and reaches
// the frame type it names, with its addresses and payload intact; an echo
// goes back to the sender with bytes 1 and 2 of the header exchanged.
TEST_F(VartLink, SentFrameIsDeliveredToItsType) {
  static vart_frame seen;
  static int calls;
  calls = 0;
  auto note = [](vart_link *, const vart_frame *f, void *) {
    seen = *f;
    calls++;
  };
  ASSERT_EQ(0, vart_type_register(types_, 6, note, nullptr));
  vart_node_set_uplink(&node_, &links_[1]);
  const vart_addr src = addr({4, 'C', 2});
  const uint8_t hdr[3] = {'C', 2, 6};
  const uint8_t payload[4] = {'C', 'C', 0, 9};
  ASSERT_EQ(0, vart_send_frame(&links_[0], &node_.root, &src, hdr, payload, sizeof(payload)));
  ASSERT_EQ(0, links_[0].send_busy);
  const std::vector<uint8_t> wire = g_wire[0];
  EXPECT_EQ(wire.size(), vart_receive(&links_[2], wire.data(), uint32_t(wire.size())));
  ASSERT_EQ(1, calls);
  EXPECT_TRUE(vart_addr_equal(&seen.src, &src));
  EXPECT_TRUE(vart_addr_equal(&seen.dst, &node_.root));
  EXPECT_EQ(4u, seen.len);
  EXPECT_EQ(0, memcmp(seen.payload, payload, 4));
  EXPECT_EQ(0, memcmp(seen.hdr, hdr, 3));
  EXPECT_EQ(1u, links_[2].stats.recv_count);
  EXPECT_EQ(0u, links_[2].pos) << "the receiver is cleared after delivery";

  // The echo: type 1, answered on the receiving link, back to the sender,
  // from the root while the node has no address.
  vart_type_entry peer_types[VART_TYPES];
  vart_types_init(peer_types);
  ASSERT_EQ(0, vart_type_register(peer_types, 7, note, nullptr));
  vart_node peer;
  vart_node_init(&peer, peer_types);
  vart_node_set_address(&peer, &src);
  vart_link peer_link;
  vart_link_init(&peer_link, &peer, to_wire, nullptr, &lock_);
  peer_link.id = 1;
  g_wire[0].clear();
  g_wire[2].clear();
  const uint8_t echo_hdr[3] = {0, 7, VART_TYPE_ECHO};
  ASSERT_EQ(0, vart_send_frame(&links_[0], &node_.root, &src, echo_hdr, payload, sizeof(payload)));
  vart_receive(&links_[2], g_wire[0].data(), uint32_t(g_wire[0].size()));
  ASSERT_FALSE(g_wire[2].empty()) << "no echo";
  vart_receive(&peer_link, g_wire[2].data(), uint32_t(g_wire[2].size()));
  ASSERT_EQ(2, calls);
  EXPECT_TRUE(vart_addr_equal(&seen.dst, &src));
  EXPECT_TRUE(vart_addr_equal(&seen.src, &node_.root));
  EXPECT_EQ(0, seen.hdr[0]);
  EXPECT_EQ(VART_TYPE_ECHO, seen.hdr[1]);
  EXPECT_EQ(7, seen.hdr[2]);
  ASSERT_EQ(4u, seen.len);
  EXPECT_EQ(0, memcmp(seen.payload, payload, 4));
}

}  // namespace
