// A management network for cards behind a management processor: the card
// is node {1, 2, 3}, the controller node {1} holds the card's main
// manufacturing record and the adapter node {1, 2} the board's. Tests set
// the nodes' capabilities and tables themselves.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "card/mgmt_proc.h"
#include "card/mid_gen.h"

namespace mediatest {

// A node's table of 5-byte entries (kv 8, 9, 0x22): an id and a 32-bit
// little-endian value each.
inline std::vector<uint8_t> kv_entries(const std::vector<std::pair<uint8_t, int32_t>> &v) {
  std::vector<uint8_t> b;
  for (auto &e : v) {
    b.push_back(e.first);
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(uint32_t(e.second) >> (8 * i)));
  }
  return b;
}

// The two nodes of the network, controller first: records only, no
// capabilities or tables.
inline void controller_and_adapter(card::MgmtProcessor &mp, const card::mid::CardDescription &d) {
  using card::mid::Item;
  mp.card_address = {1, 2, 3};
  mp.nodes.resize(2);
  card::MgmtNode &ctl = mp.nodes[0];
  ctl.path = {1};
  ctl.type = 0;
  ctl.count = 1;
  card::mid::CardDescription main = d;
  main.omit_sections.push_back(2);
  ctl.mid[0] = card::mid::encode(card::mid::describe(main));
  card::MgmtNode &ad = mp.nodes[1];
  ad.path = {1, 2};
  ad.type = 2;
  ad.count = 1;
  card::mid::Record board;
  board.sections.push_back({card::mid::kBoard, {Item::str(1, d.board_serial), Item::u16(3, d.board_class)}});
  ad.mid[0] = card::mid::encode(board);
}

}  // namespace mediatest
