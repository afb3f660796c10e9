// Manufacturing information in the older stored layout: its readers, the
// conversion into sections (a table of cases per rule, images made by the
// card model's generator), a card whose EEPROM holds such an image, and the
// virtual-controller rewrite over a card's management network.
#include "media/tests/mid_sections.h"
#include "media/vlx_mid_convert.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "card/hw_contract.h"
#include "card/mid_gen.h"
#include "card/old_mid_gen.h"
#include "media/kelvane_pmp.h"
#include "media/vlx_mid_load.h"
#include "platform/kvlx_util.h"
#include "vmk/mem.h"

namespace {

namespace om = card::oldmid;
using om::Placed;

vlx_mid_record record_of(const om::Image &img) {
  vlx_mid_record r{};
  std::memcpy(r.data, img.data(), img.size());
  return r;
}

vlx_mid_address eeprom(uint32_t device) {
  vlx_mid_address a{};
  a.device = device;
  return a;
}

// Reading the converted record.
using mediatest::section_ids;
// The raw value of every item `tag` of section `id`, in order.
std::vector<std::vector<uint8_t>> items(vlx_mid_record &r, uint8_t id, uint8_t tag) {
  std::vector<std::vector<uint8_t>> out;
  vlx_mid_cursor c;
  vlx_mid_cursor_init(&c, &r);
  if (vlx_mid_section_find(&c, id) != 0) return out;
  for (int rc = vlx_mid_item_first(&c); rc == 0; rc = vlx_mid_item_next(&c)) {
    uint8_t t = 0;
    vlx_mid_item_tag(&c, &t);
    if (t != tag) continue;
    uint8_t buf[256];
    size_t n = 0;
    vlx_mid_item_bytes(&c, buf, sizeof(buf), &n);
    out.emplace_back(buf, buf + n);
  }
  return out;
}
std::optional<uint64_t> number(vlx_mid_record &r, uint8_t id, uint8_t tag) {
  auto v = items(r, id, tag);
  if (v.size() != 1) return std::nullopt;
  uint64_t x = 0;
  for (size_t i = v[0].size(); i-- > 0;) x = x << 8 | v[0][i];
  return x;
}
std::optional<std::string> text(vlx_mid_record &r, uint8_t id, uint8_t tag) {
  auto v = items(r, id, tag);
  if (v.size() != 1) return std::nullopt;
  std::string s(v[0].begin(), v[0].end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

om::Board board(uint64_t serial = 0x0102030405ull, const std::string &part = "400610-01-02") {
  om::Board b;
  b.serial = serial;
  b.s2 = "KVA-610";
  b.part = part;
  return b;
}

om::Config config11() {
  om::Config c;
  c.type = 11;
  c.v1 = 1200000;
  c.v2 = 512;
  c.v3 = 17000;
  c.v5 = 2500;
  c.w[3] = 40;
  return c;
}

struct Converted {
  int rc;
  vlx_mid_record rec;
};
Converted convert(const om::Image &img, uint32_t device = 0xA0) {
  Converted c{0, record_of(img)};
  vlx_mid_address a = eeprom(device);
  c.rc = vlx_mid_convert(nullptr, &c.rec, &a);
  return c;
}

struct MidConvert : mediatest::BoardChannelTest {};

// ---------------------------------------------------------------------------
// Readers.

TEST_F(MidConvert, ReadersOfTheStoredLayout) {
  const std::vector<Placed> recs = {{om::board(board())}, {om::name("Kelvane", "FS-1")},
                                    {om::keyvalue("aux", "1")}, {om::config(config11())}};
  vlx_mid_record r = record_of(om::encode(recs));
  EXPECT_EQ(vlx_mid_image_header(&r), 0);
  EXPECT_EQ(vlx_mid_image_record_offset(&r, 0), 16);
  EXPECT_EQ(vlx_mid_image_record_offset(&r, 4), 0xFFFF) << "no record";
  EXPECT_EQ(vlx_mid_image_record_offset(&r, 7), 0xFFFF) << "beyond the seven";
  uint8_t tail[4];
  vlx_mid_image_read(&r, 1022, tail, 4);
  EXPECT_EQ(tail[2], 0xFF);
  EXPECT_EQ(tail[3], 0xFF);
  vlx_mid_image_board b{};
  ASSERT_EQ(vlx_mid_image_board_record(&r, &b), 0);
  EXPECT_EQ(b.serial, 0x0102030405ull);
  EXPECT_STREQ(b.str[2], "400610-01-02");
  EXPECT_EQ(vlx_mid_part_number(&b), 400610u);
  EXPECT_EQ(vlx_mid_part_revision(&b), 2u);
  char serial[24];
  vlx_mid_serial_number(&b, serial, sizeof(serial));
  EXPECT_STREQ(serial, "4328719365");
  vlx_mid_image_kv kv{};
  EXPECT_EQ(vlx_mid_image_keyvalue(&r, 2, &kv), 0);
  EXPECT_STREQ(kv.key, "aux");
  EXPECT_EQ(vlx_mid_image_keyvalue(&r, 1, &kv), -1) << "a name record";
  EXPECT_EQ(vlx_mid_image_keyvalue(&r, 7, &kv), -2);
  vlx_mid_image_config k{};
  ASSERT_EQ(vlx_mid_image_config_record(&r, &k), 0);
  EXPECT_EQ(k.type, 11);
  EXPECT_EQ(k.v1, 1200000u);
  EXPECT_EQ(k.life, 0xFFFF) << "type 11 carries no life";
  // A broken header hides every record.
  vlx_mid_record bad = record_of(om::with_bad_header(recs));
  EXPECT_EQ(vlx_mid_image_header(&bad), -1);
  EXPECT_EQ(vlx_mid_image_record_offset(&bad, 0), 0xFFFF);
  EXPECT_EQ(vlx_mid_image_keyvalue(&bad, 2, &kv), -3);
  EXPECT_EQ(vlx_mid_image_board_record(&bad, &b), -1);
  vlx_mid_record v2 = record_of(om::encode(recs, 2));
  EXPECT_EQ(vlx_mid_image_header(&v2), -2);
  EXPECT_EQ(vlx_mid_image_all_pointers(&v2), -2);
  EXPECT_EQ(vlx_mid_image_all_pointers(&r), 0);
}

TEST_F(MidConvert, RevisionAndClassOfThePartNumber) {
  const struct { const char *part; uint32_t number, revision, cls; } cases[] = {
      {"400110-01-01", 400110, 1, 1}, {"400921-00-07", 400921, 7, 9}, {"400710", 400710, 0, 7},
      {"400223-01-1", 400223, 1, 2},  {"123456-01-02", 123456, 2, 0},
  };
  for (auto c : cases) {
    vlx_mid_image_board b{};
    b.len[2] = uint8_t(std::strlen(c.part));
    std::strcpy(b.str[2], c.part);
    EXPECT_EQ(vlx_mid_part_number(&b), c.number) << c.part;
    EXPECT_EQ(vlx_mid_part_revision(&b), c.revision) << c.part;
    EXPECT_EQ(vlx_mid_part_class(c.number), c.cls) << c.part;
  }
  // The driver's table is the card contract's.
  for (const auto &p : card::hw::oldmid::kPartClasses) EXPECT_EQ(vlx_mid_part_class(p.part), p.cls) << p.part;
}

TEST_F(MidConvert, KeysMatchAsPrefixes) {
  namespace k = card::hw::oldmid;
  const struct { const char *key; int which; int match; } cases[] = {
      {k::kKeyAuxPower, VLX_MID_KEY_A, 1}, {"auxiliary", VLX_MID_KEY_A, 1}, {"au", VLX_MID_KEY_A, 0},
      {"Aux", VLX_MID_KEY_A, 0},           {k::kKeyProduct, VLX_MID_KEY_B, 1}, {k::kKeyRaidReady, VLX_MID_KEY_C, 1},
      {k::kKeyWriteRate, VLX_MID_KEY_D, 1}, {k::kKeyReserve, VLX_MID_KEY_E, 1}, {k::kKeyBoardClass, VLX_MID_KEY_F, 1},
      {k::kKeyBoardClass, VLX_MID_KEY_E, 0},
  };
  for (auto c : cases) EXPECT_EQ(vlx_mid_key_matches(c.key, uint32_t(std::strlen(c.key)), c.which), c.match) << c.key;
  const size_t lengths[] = {3, 15, 10, 14, 13, 11};
  const char *names[] = {k::kKeyAuxPower, k::kKeyProduct, k::kKeyRaidReady, k::kKeyWriteRate, k::kKeyReserve,
                         k::kKeyBoardClass};
  for (int i = 0; i < 6; i++) EXPECT_EQ(std::strlen(names[i]), lengths[i]) << names[i];
}

// ---------------------------------------------------------------------------
// Conversion.

TEST_F(MidConvert, MainEepromSectionsAndControllerFigures) {
  om::Config with_v1 = config11();
  with_v1.v1 = 353000;
  om::Config flag0 = config11();
  flag0.flags = 1;
  struct Case {
    const char *what;
    std::vector<Placed> recs;
    std::vector<uint8_t> sections;
    uint64_t capacity;
  };
  const Case cases[] = {
      {"353000 is written as 352000", {{om::board(board())}, {om::config(with_v1)}}, {2, 3, 5, 1}, 352000},
      {"flags bit 0: no product section", {{om::board(board())}, {om::config(flag0)}}, {2, 3, 5}, 1200000},
      {"another capacity", {{om::board(board())}, {om::config(config11())}}, {2, 3, 5, 1}, 1200000},
  };
  for (const Case &c : cases) {
    Converted out = convert(om::encode(c.recs));
    ASSERT_EQ(out.rc, 0) << c.what;
    EXPECT_EQ(section_ids(out.rec), c.sections) << c.what;
    EXPECT_EQ(number(out.rec, 3, 1), c.capacity) << c.what;
    EXPECT_EQ(number(out.rec, 3, 18), 1000u);
    EXPECT_EQ(number(out.rec, 3, 16), 300u);
    EXPECT_EQ(number(out.rec, 3, 17), 100u);
    EXPECT_EQ(number(out.rec, 3, 3), 17000u);
    EXPECT_EQ(number(out.rec, 3, 13), 85u);
    EXPECT_EQ(number(out.rec, 5, 12), 1u);
    EXPECT_EQ(number(out.rec, 5, 14), 40u) << "W4 of a type above 8";
    EXPECT_EQ(number(out.rec, 2, 6), 2500u) << "V5";
    EXPECT_EQ(text(out.rec, 2, 1), "4328719365");
    EXPECT_EQ(number(out.rec, 2, 3), 6u) << "the part class";
    EXPECT_EQ(out.rec.data[out.rec.length], 0xFF) << "no terminator after the sections";
  }
}

TEST_F(MidConvert, TypeTenOf54BytesReadsAsTwelve) {
  om::Config c;
  c.type = 12;
  c.v1 = 900000;
  c.v3 = 11000;
  c.v5 = 0xFFFFFFFF;
  c.life = 1825;
  c.v6 = 77;
  c.x[0] = 1;
  c.x[1] = 2;
  c.x[2] = 0xFFFF;
  c.x[3] = 4;
  auto rec = om::config(c);
  ASSERT_EQ(rec.size(), 54u);
  ASSERT_EQ(rec[0], 10);
  Converted out = convert(om::encode({{om::board(board())}, {rec}}));
  EXPECT_EQ(number(out.rec, 3, 3), 11000u);
  EXPECT_EQ(number(out.rec, 3, 10), 1825u);
  EXPECT_EQ(number(out.rec, 5, 2), 77u);
  EXPECT_EQ(number(out.rec, 5, 3), 1u);
  EXPECT_EQ(number(out.rec, 5, 4), 2u);
  EXPECT_EQ(number(out.rec, 5, 5), std::nullopt) << "X3 is all ones";
  EXPECT_EQ(number(out.rec, 5, 6), 4u);
  EXPECT_EQ(number(out.rec, 2, 6), std::nullopt) << "V5 all ones";
  // The same record one byte shorter is a type-10 record: no V3 and on.
  rec = om::record(10, std::vector<uint8_t>(rec.begin() + 2, rec.end() - 2));
  Converted ten = convert(om::encode({{om::board(board())}, {rec}}));
  EXPECT_EQ(number(ten.rec, 3, 1), 900000u);
  EXPECT_EQ(number(ten.rec, 3, 3), std::nullopt);
  EXPECT_EQ(number(ten.rec, 5, 2), std::nullopt);
}

TEST_F(MidConvert, FlagsAndLevels) {
  struct Case {
    uint64_t flags;
    const char *part;
    uint64_t level;
    std::optional<uint64_t> item14;
    uint64_t item13;
  };
  const Case cases[] = {
      {0, "400610-01-02", 0, std::nullopt, 85},  {0, "400120-01-02", 2, std::nullopt, 85},
      {1u << 5, "400120-01-02", 1, std::nullopt, 85}, {1u << 1, "400610-01-02", 2, std::nullopt, 85},
      {1u << 3, "400610-01-02", 0, 144, 85},    {1u << 2, "400610-01-02", 0, std::nullopt, 100},
      {0, "400921-01-02", 0, 144, 85},          {0, "400921-01-01", 0, std::nullopt, 85},
  };
  for (const Case &c : cases) {
    om::Config k = config11();
    k.flags = c.flags | (1u << 7);
    Converted out = convert(om::encode({{om::board(board(5, c.part))}, {om::config(k)}}));
    EXPECT_EQ(number(out.rec, 2, 7), c.level) << c.part << " " << c.flags;
    EXPECT_EQ(number(out.rec, 3, 14), c.item14) << c.part << " " << c.flags;
    EXPECT_EQ(number(out.rec, 3, 13), c.item13) << c.flags;
    EXPECT_EQ(number(out.rec, 3, 7), 1u) << "flags bit 7";
    EXPECT_EQ(number(out.rec, 3, 6), 0u);
    EXPECT_EQ(number(out.rec, 2, 9), c.flags & 1);
  }
}

TEST_F(MidConvert, KeyValueItems) {
  namespace k = card::hw::oldmid;
  struct Case {
    const char *key, *value;
    uint8_t tag;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {k::kKeyRaidReady, "1", 4, 1},    {k::kKeyRaidReady, "10", 4, 0},   {k::kKeyRaidReady, "yes", 4, 0},
      {k::kKeyWriteRate, "250", 11, 250}, {k::kKeyWriteRate, "0", 11, std::nullopt},
      {k::kKeyWriteRate, "fast", 11, std::nullopt}, {k::kKeyReserve, "30", 12, std::nullopt},
      {k::kKeyReserve, "31", 12, 31},  {k::kKeyBoardClass, "7", 5, 7},  {k::kKeyBoardClass, "x", 5, std::nullopt},
  };
  for (const Case &c : cases) {
    Converted out = convert(om::encode({{om::board(board())}, {om::keyvalue(c.key, c.value)}}));
    EXPECT_EQ(number(out.rec, 3, c.tag), c.want) << c.key << "=" << c.value;
  }
  // Product section: the name record's strings, key B's values, the serial.
  Converted out = convert(om::encode({{om::board(board())},
                                      {om::name("Kelvane 1.2", "FS-100")},
                                      {om::keyvalue(k::kKeyProduct, "blue")},
                                      {om::keyvalue(k::kKeyProduct, "green")}}));
  EXPECT_EQ(text(out.rec, 1, 1), "Kelvane 1.2");
  EXPECT_EQ(text(out.rec, 1, 3), "FS-100");
  EXPECT_EQ(text(out.rec, 1, 6), std::nullopt);
  EXPECT_EQ(items(out.rec, 1, 9).size(), 2u);
  EXPECT_EQ(text(out.rec, 1, 10), "4328719365");
  Converted other = convert(om::encode({{om::board(board())}, {om::name("Kelvane", "Flash")}}));
  EXPECT_EQ(text(other.rec, 1, 6), "Flash");
}

TEST_F(MidConvert, AdapterEepromsAndOtherAddresses) {
  const std::vector<Placed> recs = {{om::board(board())},
                                    {om::keyvalue("auxiliary", "1")},
                                    {om::keyvalue("aux", "0")},
                                    {om::name("Adapter", "x")}};
  for (uint32_t dev : {0xA8u, 0xB0u}) {
    Converted out = convert(om::encode(recs), dev);
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(section_ids(out.rec), (std::vector<uint8_t>{2, 1, 4})) << dev;
    EXPECT_EQ(items(out.rec, 4, 1).size(), 1u) << "one key-A record says 1";
    EXPECT_EQ(text(out.rec, 1, 1), "Adapter");
  }
  const om::Image img = om::encode(recs);
  for (uint32_t dev : {0xA2u, 0x50u, 0x1A0u}) {
    Converted out = convert(img, dev);
    EXPECT_EQ(out.rc, -14) << dev;
    EXPECT_EQ(0, std::memcmp(out.rec.data, img.data(), img.size())) << "unchanged";
  }
  vlx_mid_record r = record_of(img);
  vlx_mid_address node{};
  node.kind = 1;
  EXPECT_EQ(vlx_mid_convert(nullptr, &r, &node), -22);
  EXPECT_EQ(0, std::memcmp(r.data, img.data(), img.size()));
}

TEST_F(MidConvert, BrokenRecordsCountAsAbsent) {
  om::Board longer = board();
  std::vector<uint8_t> overrun = om::board(longer);
  // String 2's length byte claims more than the record holds; the CRC is
  // made right again, so only the length check can refuse it.
  const size_t s2 = 22 + 1 + longer.s1.size();
  overrun[s2] = 200;
  overrun.back() = om::crc8(overrun.data() + 2, overrun.size() - 3);
  std::vector<uint8_t> name_overrun = om::name("ab", "cd");
  name_overrun[2] = 60;
  name_overrun.back() = om::crc8(name_overrun.data() + 2, name_overrun.size() - 3);
  struct Case {
    const char *what;
    om::Image img;
  };
  const std::vector<Placed> good = {{om::board(board())}, {om::config(config11())}, {om::name("ab", "cd")}};
  const Case cases[] = {
      {"bad board CRC", om::with_bad_record_crc(good, 0)},
      {"bad header", om::with_bad_header(good)},
      {"string past the record", om::encode({{overrun}, {om::config(config11())}, {om::name("ab", "cd")}})},
  };
  for (const Case &c : cases) {
    Converted out = convert(c.img);
    ASSERT_EQ(out.rc, 0) << c.what;
    EXPECT_EQ(text(out.rec, 2, 1), std::nullopt) << c.what;
    EXPECT_EQ(number(out.rec, 2, 7), 0u) << "no board record: level 0, " << c.what;
    EXPECT_EQ(section_ids(out.rec), (std::vector<uint8_t>{2, 3, 5, 1})) << c.what;
  }
  Converted bad_cfg = convert(om::with_bad_record_crc(good, 1));
  EXPECT_EQ(number(bad_cfg.rec, 3, 1), std::nullopt) << "a configuration record with a bad CRC";
  EXPECT_EQ(text(bad_cfg.rec, 2, 1), "4328719365");
  Converted bad_name = convert(om::encode({{om::board(board())}, {name_overrun}}));
  EXPECT_EQ(text(bad_name.rec, 1, 1), std::nullopt);
  EXPECT_EQ(text(bad_name.rec, 1, 10), "4328719365");
}

// ---------------------------------------------------------------------------
// Over a card.

TEST_F(MidConvert, CardWithAnOldEepromComesUpWithTheConvertedIdentity) {
  auto main = card.board.add_eeprom(0xA0);
  om::Config k = config11();
  k.v1 = 353000;
  const om::Image img = om::encode({{om::board(board(987654321, "400710-01-03"))}, {om::config(k)},
                                     {om::name("Kelvane 350", "KV350")}});
  std::copy(img.begin(), img.end(), main->bytes().begin());
  vlx_mid_address a = eeprom(0xA0);
  uint32_t flags = 0;
  ASSERT_EQ(vlx_mid_parse_record(ch, &a, dev, &flags), 0);
  EXPECT_STREQ(dev->mid.board_serial, "987654321");
  EXPECT_EQ(dev->mid.capacity_mb, 352000u);
  EXPECT_EQ(dev->mid.endurance, 17000u);
  vlx_mid_cache_entry *e = nullptr;
  ASSERT_EQ(vlx_mid_cache_lookup(ch, &a, &e), 0);
  EXPECT_EQ(e->converted, 1);
  EXPECT_EQ(0, std::memcmp(main->bytes().data(), img.data(), img.size())) << "the EEPROM itself is not rewritten";
}

TEST_F(MidConvert, OutOfMemoryKeepsNoHalfBuiltEntry) {
  auto main = card.board.add_eeprom(0xA0);
  const om::Image img = om::encode({{om::board(board())}, {om::config(config11())}});
  std::copy(img.begin(), img.end(), main->bytes().begin());
  vlx_mid_address a = eeprom(0xA0);
  // The entry is allocated, then the conversion's buffer is refused.
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 1, 1);
  vlx_mid_cache_entry *e = nullptr;
  const int rc = vlx_mid_cache_lookup(ch, &a, &e);
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 0);
  ASSERT_EQ(rc, 1);
  EXPECT_EQ(dev->mid_cache.head, nullptr);
  // Direct: -12 and the image untouched.
  vlx_mid_record r = record_of(img);
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 1);
  EXPECT_EQ(vlx_mid_convert(ch, &r, &a), -12);
  vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 0);
  EXPECT_EQ(0, std::memcmp(r.data, img.data(), img.size()));
  // The next lookup tries again.
  ASSERT_EQ(vlx_mid_cache_lookup(ch, &a, &e), 0);
  EXPECT_EQ(e->converted, 1);
}

}  // namespace

TEST_F(MidConvert, RewriteWithoutALinkAddressIsNotDone) {
  // No management link: no node address to rewrite.
  ch->geometry.total_pads = 20;
  ch->geometry.parity_pads = 1;
  ch->geometry.data_pads = 19;
  EXPECT_EQ(vlx_mid_configure_virtual_controller(ch, 1, 2), 1);
  EXPECT_EQ(count_lines("Unable to find address for virtual controller mid rewrite."), 1);
  EXPECT_EQ(count_lines("Configuring for multiple virtual controllers."), 1);
}

// ---------------------------------------------------------------------------
// The virtual-controller rewrite over the card's management network: the
// card at {1, 4, 9}, its ancestors {1, 4} and {1}, each holding a record at
// selector 0.
namespace {

struct VcRewrite : mediatest::BoardChannelTest {
  card::MgmtProcessor *mp = nullptr;
  int clock_was = 0;
  void SetUp() override {
    BoardChannelTest::SetUp();
    clock_was = vmk_sim_clock_mode();
    vmk_sim_clock_set_mode(VMK_SIM_CLOCK_FAST, 1000.0);  // unanswered link requests wait host time
    mp = &card.board.enable_mgmt();
    mp->card_address = {1, 4, 9};
    for (auto path : {std::vector<uint8_t>{1, 4, 9}, std::vector<uint8_t>{1, 4}, std::vector<uint8_t>{1}}) {
      mp->nodes.push_back(card::MgmtNode{});
      mp->nodes.back().path = path;
    }
    ASSERT_EQ(kelvane_pmp_init(dev), 0);
    // K = 20 pads, Q = 1 without user data, D = 19.
    ch->geometry.total_pads = 20;
    ch->geometry.parity_pads = 1;
    ch->geometry.data_pads = 19;
  }
  void TearDown() override {
    kelvane_pmp_destroy(dev);
    vmk_sim_clock_set_mode(clock_was, 1.0);
    BoardChannelTest::TearDown();
  }
  card::MgmtNode &node(std::vector<uint8_t> path) { return *mp->node(path); }
  // A record with Product and Controller sections (items 1, 23, 3 and 5,
  // and 24 when given).
  static card::mid::Image controller(uint32_t cap, uint32_t max_cap, uint32_t end, std::optional<uint8_t> vcs) {
    namespace cm = card::mid;
    cm::Record r;
    r.sections.push_back({cm::kProduct, {cm::Item::str(1, "Kelvane")}});
    cm::Section ctl{cm::kController,
                    {cm::Item::u32(1, cap), cm::Item::u32(5, 777), cm::Item::u32(23, max_cap), cm::Item::u32(3, end)}};
    if (vcs) ctl.items.push_back(cm::Item::u8(24, *vcs));
    r.sections.push_back(ctl);
    return cm::encode(r);
  }
  static vlx_mid_record stored(const card::MgmtNode &n) {
    vlx_mid_record r{};
    std::memcpy(r.data, n.mid.at(0).data(), 1024);
    return r;
  }
  size_t writes() const {
    size_t n = 0;
    for (auto &w : mp->writes) n += w.command == 7;
    return n;
  }
};

uint32_t ceil100(uint32_t x) { return (x + 99) / 100 * 100; }

TEST_F(VcRewrite, FormulasForEachCurrentAndRequestedConfiguration) {
  struct Case {
    uint32_t c;      // virtual controllers now
    int multiple;
    uint32_t n;
    uint32_t want_cap;  // from g = 1900000
  };
  // c >= 2: multiple g D / (n K - Q), single ceil100(g (n K - Q) / D);
  // c <= 1: multiple g (K / n - Q) / D, single ceil100(g D / (K / n - Q)).
  const Case cases[] = {
      {2, 1, 2, 1900000u * 19 / (2 * 20 - 1)},
      {2, 0, 2, ceil100(1900000u * (2 * 20 - 1) / 19)},
      {1, 1, 2, 1900000u * (20 / 2 - 1) / 19},
      {0, 0, 4, ceil100(1900000u * 19 / (20 / 4 - 1))},
  };
  for (const Case &k : cases) {
    // The record says the other configuration, so each one is rewritten.
    const std::optional<uint8_t> now = k.multiple ? std::nullopt : std::optional<uint8_t>(2);
    for (auto &nd : mp->nodes) nd.mid[0] = controller(1900000, 2000000, 3000, now);
    ch->vc_count = k.c;
    const size_t before = writes();
    ASSERT_EQ(vlx_mid_configure_virtual_controller(ch, k.multiple, k.n), 0) << k.c << " " << k.multiple;
    EXPECT_GT(writes(), before);
    for (auto &nd : mp->nodes) {
      vlx_mid_record r = stored(nd);
      EXPECT_EQ(number(r, 3, 1), k.want_cap) << k.c << " " << k.multiple;
      EXPECT_EQ(number(r, 3, 5), 777u) << "other items are copied";
      EXPECT_EQ(text(r, 1, 1), "Kelvane") << "other sections are copied";
      EXPECT_EQ(number(r, 3, 24), k.multiple ? std::optional<uint64_t>(k.n) : std::nullopt);
      EXPECT_EQ(section_ids(r), (std::vector<uint8_t>{1, 3}));
    }
  }
  EXPECT_EQ(count_lines("Configuring for multiple virtual controllers."), 2);
  EXPECT_EQ(count_lines("Configuring for single virtual controller."), 2);
}

TEST_F(VcRewrite, AlreadyConfiguredWritesNothing) {
  // The card's own record is unreadable; its parent already has two.
  node({1, 4}).mid[0] = controller(1000, 2000, 3000, 2);
  node({1}).mid[0] = controller(1000, 2000, 3000, std::nullopt);
  ch->vc_count = 1;
  const size_t before = writes();
  EXPECT_EQ(vlx_mid_configure_virtual_controller(ch, 1, 2), 0);
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(count_lines("Already configured for multiple virtual controllers."), 1);
  EXPECT_EQ(number(*std::make_unique<vlx_mid_record>(stored(node({1}))), 3, 1), 1000u) << "the walk stopped there";
}

TEST_F(VcRewrite, AFailedWriteFlushesTheCacheAndReportsNotDone) {
  for (auto &nd : mp->nodes) {
    nd.mid[0] = controller(1900000, 2000000, 3000, std::nullopt);
    nd.mid_read_only = true;
  }
  auto main = card.board.add_eeprom(0xA0);
  vlx_mid_address a = eeprom(0xA0);
  vlx_mid_cache_entry *e = nullptr;
  ASSERT_EQ(vlx_mid_cache_lookup(ch, &a, &e), 0);
  ASSERT_NE(dev->mid_cache.head, nullptr);
  ch->vc_count = 1;
  EXPECT_EQ(vlx_mid_configure_virtual_controller(ch, 1, 2), 1);
  EXPECT_EQ(count_lines("Virtual controller MID rewrite failed."), 3);
  EXPECT_EQ(dev->mid_cache.head, nullptr) << "flushed";
  EXPECT_EQ(number(*std::make_unique<vlx_mid_record>(stored(node({1, 4, 9}))), 3, 1), 1900000u);
}

TEST_F(VcRewrite, ACountOrGeometryThatGivesNoFiguresIsNotDone) {
  for (auto &nd : mp->nodes) nd.mid[0] = controller(1900000, 2000000, 3000, std::nullopt);
  ch->vc_count = 1;
  const size_t frames = mp->frames_seen.size();
  EXPECT_EQ(vlx_mid_configure_virtual_controller(ch, 1, 0), 1) << "a count of 0";
  ch->geometry.parity_pads = 10;  // K / n - Q = 0 for a single controller from one
  EXPECT_EQ(vlx_mid_configure_virtual_controller(ch, 0, 2), 1);
  ch->geometry.parity_pads = 1;
  ch->geometry.data_pads = 0;  // the multiple formula divides by D
  EXPECT_EQ(vlx_mid_configure_virtual_controller(ch, 1, 2), 1);
  EXPECT_EQ(mp->frames_seen.size(), frames) << "nothing asked of the network";
  EXPECT_EQ(writes(), 0u);
}

}  // namespace
