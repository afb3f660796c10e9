// The media event log document: a binary log holding every entity and event
// kind against the pretty and the compact document kept as golden files,
// the malformed logs, the root lookup, the check against a module, and the
// ADD_MEL_EVENT records playback sends to the fake driver.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vlx/mel.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/uvxc.h"

namespace {

using vlx::testing::fake_call;
using vlx::testing::fake_driver;

// A binary log assembled entry by entry.
class log_builder {
 public:
  // The header starts zeroed and entries are appended behind it, so the fixed offsets below stay
  // valid however many entries follow. Bytes 0 to 3 are left at 0 here and get their value only in
  // bytes().
  explicit log_builder(const char *serial = "SN-0042") : b_(VORTEL_MEL_HEADER_BYTES, 0) {
    put32(4, 24);   // pads
    put32(8, 2);    // planes
    put32(12, 4);   // banks
    // FixedPoints shows where these three words end up: offset 16 becomes blocks, 20 becomes
    // version (with major, minor and micro) and 24 becomes program-time.
    put32(16, 1000);
    put32(20, 3);
    put32(24, 77);
    // The terminator is not copied; the zeroed header after the text supplies it.
    std::memcpy(b_.data() + 28, serial, std::strlen(serial));
    put32(157, 0xdeadbeef);  // driver state, not converted
  }
  // Overwrites one header word, so `off` plus 4 must stay inside the buffer. A value put at offset
  // 0 would not survive, because bytes() writes the total size there.
  log_builder &header(size_t off, uint32_t v) {
    put32(off, v);
    return *this;
  }
  // One entry of `entity` and `kind` with the payload after tag and size.
  log_builder &entry(uint8_t entity, uint8_t kind, const std::vector<uint8_t> &payload) {
    // The entity takes the high byte and the kind the low one: entity 4, kind 1 gives 0x401, the
    // tag quoted in the unknown-entity message.
    const uint16_t tag = uint16_t(entity << 8 | kind);
    // The size counts the tag and size fields themselves, so an entry with an empty payload has
    // size 4. It is a 16-bit field, which limits a payload to 65531 bytes.
    const uint16_t size = uint16_t(4 + payload.size());
    add16(tag);
    add16(size);
    b_.insert(b_.end(), payload.begin(), payload.end());
    return *this;
  }
  // Appends bytes with no tag or size computed for them. The malformed logs use it for entries
  // whose size field is wrong or cut off, which entry() cannot produce.
  log_builder &raw(const std::vector<uint8_t> &bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // The total goes into a copy, so the builder keeps its state and could take more entries
  // afterwards. Raw bytes count too, so the size word matches the buffer even when an entry inside
  // it is malformed.
  std::vector<uint8_t> bytes() {
    std::vector<uint8_t> out = b_;
    const uint32_t total = uint32_t(out.size());
    std::memcpy(out.data(), &total, 4);
    return out;
  }

 private:
  // memcpy is needed because offsets such as 157 are not aligned for a 32-bit store. It writes
  // host byte order, which agrees with the low-byte-first add16 on a little-endian host.
  void put32(size_t off, uint32_t v) { std::memcpy(b_.data() + off, &v, 4); }
  void add16(uint16_t v) {
    b_.push_back(uint8_t(v));
    b_.push_back(uint8_t(v >> 8));
  }
  std::vector<uint8_t> b_;
};

// Builds the part of an entry after its tag and size. Each call returns the object itself, so the
// fields read in log order within one expression.
struct payload {
  std::vector<uint8_t> b;
  payload &u16(uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
    return *this;
  }
  // The low half goes first, and u64 does the same with its words, so 0x100000005 is stored as 05
  // 00 00 00 01 00 00 00.
  payload &u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
  payload &u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
  // A fixed field of eight bytes: shorter text is padded with zeros, longer text is cut, and text
  // of exactly eight characters such as "vlx-tool" has no terminator.
  payload &text8(const char *t) {
    char f[8] = {};
    std::memcpy(f, t, std::min<size_t>(8, std::strlen(t)));
    b.insert(b.end(), f, f + 8);
    return *this;
  }
  // Lets a finished chain be passed straight to entry(), which takes a byte vector.
  operator std::vector<uint8_t>() const { return b; }
};

// Every entity, every event kind (0 and 7 included), every action and info
// kind, an entity-3 entry skipped by its size, an FPGA upset whose
// timestamp info carries more than 32 bits, and a retirement without LEB.
std::vector<uint8_t> every_kind_log() {
  log_builder l;
  // After the 16-bit 5 comes a record count of 2, then two records of 16, 16 and 32 bits. The
  // count has to match what follows, since records running past their entry are refused.
  l.entry(0, 1, payload().u16(5).u32(2).u16(3).u16(100).u32(7).u16(400).u16(101).u32(300));
  // Entries of entity 1 (actions) and 2 (infos) belong to an event that came before them, and the
  // conversion fails if there is none. The order of the entries in this log is therefore part of
  // the test.
  l.entry(2, 1, payload().u64(5000000000ull));
  l.entry(2, 2, payload().u64(123456789012ull));
  l.entry(2, 4, payload());
  l.entry(1, 1, payload().u16(5));
  l.entry(0, 2, payload().u16(6).u32(1).u16(9).u16(200));
  payload mask;
  // Six is counted from the start of the entry: four bytes of tag and size, then these two bytes
  // of padding.
  mask.u16(0);  // the mask starts at 6
  // Fifteen words of 32 bits cover chips 0 to 479. A chip's word is chip / 32 and its bit chip %
  // 32: chip 40 is word 1, bit 8, and chip 479 is word 14, bit 31.
  std::vector<uint32_t> words(15, 0);
  words[0] = 1u << 9;
  words[1] = 1u << 8;          // chip 40
  words[14] = 1u << 31;        // chip 479
  for (uint32_t w : words) mask.u32(w);
  l.entry(1, 2, mask);
  l.entry(0, 3, payload().u16(7).u32(1).u16(10).u16(201));
  l.entry(2, 3, payload().u64(1700000000ull));
  l.entry(0, 4, payload());
  l.entry(3, 1, payload().u32(0xffffffff).u16(0));
  l.entry(0, 5, payload().u16(0xffff).text8("vlx-tool").text8("worn").u32(1).u16(11).u16(300));
  l.entry(0, 5, payload().u16(8).text8("a").text8("b").u32(0));
  l.entry(0, 6, payload().u64(0x100000005ull).u32(1).u32(2).u32(3));
  l.entry(2, 3, payload().u64(0x100000005ull));
  // The conversion must still return 0 with the entries from here to the end, in contrast to an
  // entry of entity 4, which ends it with -1.
  l.entry(0, 0, payload());
  l.entry(0, 7, payload().u32(1));
  l.entry(1, 9, payload().u16(1));
  l.entry(2, 7, payload().u64(1));
  return l.bytes();
}

// Binary mode keeps the line ends as stored. A golden file that cannot be opened gives an empty
// string, so a wrong path shows up as a failed comparison with the whole document on one side.
std::string golden(const char *name) {
  std::ifstream in(std::string(VLX_MEL_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pretty form sets its indent and line break explicitly; stream printing drops both. The
// result is copied into a string because CStr() points into the printer, which is gone after the
// return.
std::string print(const TiXmlDocument &doc, bool pretty) {
  TiXmlPrinter p;
  if (pretty) {
    p.SetIndent("    ");
    p.SetLineBreak("\n");
  } else {
    p.SetStreamPrinting();
  }
  doc.Accept(&p);
  return p.CStr();
}

// Both forms are printed from a single conversion, so the two golden files have to describe the
// same elements and attributes and differ only in white space.
TEST(MelConversion, EveryKindGivesThePrettyAndTheCompactDocument) {
  const auto log = every_kind_log();
  TiXmlDocument doc;
  ASSERT_EQ(uvxc_mel_parse_log(&doc, log.data(), log.size()), 0);
  EXPECT_EQ(print(doc, true), golden("mel_every_kind_pretty.xml"));
  EXPECT_EQ(print(doc, false), golden("mel_every_kind_compact.xml"));
}

TEST(MelConversion, FixedPoints) {
  {
    auto log = log_builder().bytes();
    // With no entries the log is just the header. This pins the header's length, on which the
    // builder's fixed offsets depend.
    ASSERT_EQ(log.size(), 165u);
    TiXmlDocument doc;
    ASSERT_EQ(uvxc_mel_parse_log(&doc, log.data(), log.size()), 0);
    // Comparing the whole text also proves that nothing extra is written: the 0xdeadbeef word at
    // offset 157 must leave no trace.
    EXPECT_EQ(print(doc, false),
              "<?xml version=\"1.0\" ?><media_event_log version=\"3\" major=\"0\" minor=\"0\" micro=\"0\" "
              "serial=\"SN-0042\" pads=\"24\" planes=\"2\" banks=\"4\" blocks=\"1000\" program-time=\"77\" />");
  }
  {
    // The version's bytes above the low one are its major, minor and micro.
    auto log = log_builder().header(20, 0x04030201u).bytes();
    TiXmlDocument doc;
    ASSERT_EQ(uvxc_mel_parse_log(&doc, log.data(), log.size()), 0);
    const TiXmlElement *root = doc.FirstChildElement(UVXC_MEL_ROOT);
    ASSERT_NE(root, nullptr);
    // The version attribute is the whole word in decimal, not only its low byte: 0x04030201 is
    // 67305985. Read from the top, its bytes 4, 3 and 2 are the next three attributes, and the low
    // byte 1 has none of its own.
    EXPECT_STREQ(root->Attribute("version"), "67305985");
    EXPECT_STREQ(root->Attribute("major"), "4");
    EXPECT_STREQ(root->Attribute("minor"), "3");
    EXPECT_STREQ(root->Attribute("micro"), "2");
  }
}

// Each malformed log ends the conversion with -1 and its line; the received
// size bounds every read (the sanitizers see an over-read).
TEST(MelConversion, MalformedLogsAreRefusedWithoutReadingPastThem) {
  struct row {
    const char *what;
    std::vector<uint8_t> log;
    size_t cut;  // bytes handed over (0: all)
    const char *line;
  };
  auto zero_size = log_builder().bytes();
  // bytes() always writes the true size, so a size of 0 has to be put in after the log is built.
  std::memset(zero_size.data(), 0, 4);
  // The raw rows carry a false size. Bytes 02 00 40 00 claim an entry of 0x40 = 64 bytes where
  // only 6 exist. In "records past the entry" the count says 1000 records, while the entry holds a
  // single one of 4 bytes.
  const std::vector<row> rows = {
      {"size 0", zero_size, 0, "size of 0 bytes"},
      {"shorter than the header", log_builder().bytes(), 100, "shorter than its header"},
      {"action before any event", log_builder().entry(1, 1, payload().u16(1)).bytes(), 0,
       "No containing event in parse_action."},
      {"info before any event", log_builder().entry(2, 1, payload().u64(1)).bytes(), 0,
       "No containing event in parse_info."},
      {"entry of size 0", log_builder().raw({0x01, 0x00, 0x00, 0x00}).bytes(), 0,
       "Invalid entity tag 0x1 size of 0 bytes in uvxc_mel_parse_log."},
      {"unknown entity", log_builder().entry(4, 1, payload()).bytes(), 0,
       "Unknown entity tag 0x401 in uvxc_mel_parse_log."},
      {"entry past the log", log_builder().raw({0x02, 0x00, 0x40, 0x00, 1, 2}).bytes(), 0, "runs past the end"},
      {"records past the entry", log_builder().entry(0, 2, payload().u16(6).u32(1000).u16(9).u16(200)).bytes(), 0,
       "runs past the end"},
      {"half a tag at the end", log_builder().raw({0x02}).bytes(), 0, "runs past the end"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    const size_t n = r.cut ? r.cut : r.log.size();
    // An exact-size copy, so that any read past the handed bytes is caught.
    std::vector<uint8_t> exact(r.log.begin(), r.log.begin() + long(n));
    TiXmlDocument doc;
    // The messages go to standard error. Each capture must be ended by GetCapturedStderr before
    // the next one starts, so both calls stay inside the loop body.
    testing::internal::CaptureStderr();
    EXPECT_EQ(uvxc_mel_parse_log(&doc, exact.data(), exact.size()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(r.line), std::string::npos);
  }
  // A size word larger than what was received is bounded by the latter.
  auto log = log_builder().entry(0, 4, payload()).bytes();
  // The size word claims 1 GiB while 169 bytes are handed over, the header's 165 and one empty
  // entry of 4. The conversion still succeeds; the captured text is dropped unchecked.
  const uint32_t lie = 1u << 30;
  std::memcpy(log.data(), &lie, 4);
  TiXmlDocument doc;
  testing::internal::CaptureStderr();
  EXPECT_EQ(uvxc_mel_parse_log(&doc, log.data(), log.size()), 0);
  testing::internal::GetCapturedStderr();
}

// The rows fix how deep the lookup goes: a root at the top level counts even as a later sibling, a
// root directly inside it wins over it, and one below an element of another name is not found.
TEST(MelDocument, FindRootTakesTheInnerRootWhenThereIsOne) {
  struct row {
    const char *text;
    const char *marker;  // the "id" of the root expected, or null
  };
  const std::vector<row> rows = {
      {"<media_event_log id=\"outer\"><media_event_log id=\"inner\"/></media_event_log>", "inner"},
      {"<media_event_log id=\"only\"><event/></media_event_log>", "only"},
      {"<other><media_event_log id=\"nested\"/></other>", nullptr},
      {"<other/><media_event_log id=\"second\"/>", "second"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    TiXmlDocument doc;
    doc.Parse(r.text);
    ASSERT_FALSE(doc.Error());
    TiXmlElement *root = uvxc_mel_find_root(UVXC_MEL_ROOT, &doc);
    // A null result is the expected outcome for such a row, and the checks further down would
    // dereference it.
    if (!r.marker) {
      EXPECT_EQ(root, nullptr);
      continue;
    }
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Attribute("id"), r.marker);
  }
}

// A module of the fake driver with a serial number and a geometry.
class MelDevice : public ::testing::Test {
 protected:
  // The index must exist in the fake driver before the open. The scripted replies describe the
  // module that the root attributes in CompatibilityCheck are compared with.
  void SetUp() override {
    fk.add_index(0);
    dev = uvxc_open_by_index(0, nullptr);
    ASSERT_NE(dev, nullptr);
    // The descriptor belongs to `dev`, and TearDown closes it through the device, so tests must
    // not close it themselves.
    fd = dev->fd;
    vortel_device_info_arg info{};
    std::strcpy(info.serial_number, "SN-0042");
    fk.script_record(VORTEL_IOCTL_GET_DEVICE_INFO, info);
    vortel_channel_info_arg ch{};
    auto put = [&](size_t off, uint32_t v) { std::memcpy(reinterpret_cast<uint8_t *>(&ch) + off, &v, 4); };
    // The field holds 66536, of which the low 16 bits are 1000. The row "blocks compared in full"
    // uses 66536 in the document, which must not pass as equal to 1000.
    put(VORTEL_CHINFO_EB_COUNT, 0x10000u + 1000u);  // only the low 16 bits count
    put(VORTEL_CHINFO_PLANES, 2);
    put(VORTEL_CHINFO_BANKS, 4);
    put(VORTEL_CHINFO_TOTAL_PADS, 24);
    fk.script_record(VORTEL_IOCTL_GET_CHANNEL_INFO, ch);
    // Stands in for the driver's side of playback: each accepted record is copied into `events`,
    // while a refused one returns a negative errno and leaves no trace there. The size of `events`
    // therefore counts accepted records, not requests.
    fk.on(VORTEL_IOCTL_ADD_MEL_EVENT, [this](fake_call &c) {
      vortel_mel_event_arg rec;
      std::memcpy(&rec, c.arg, sizeof rec);
      if (refuse_kind == rec.kind && (refuse_location < 0 || uint32_t(refuse_location) == rec.location))
        return -long(refuse_errno);
      events.push_back(rec);
      return 0L;
    });
    // Opening the device may issue requests of its own; clearing the log lets the counts in the
    // tests start at zero.
    fk.clear_log();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when a fatal assertion ended SetUp, so `dev` can be null here.
    if (dev) uvxc_close_errno(dev);
  }
  // Plays `text` back; its standard error lands in `out`.
  int play(const std::string &text, std::string *out = nullptr, uvxc_mel_playback_stats *stats = nullptr) {
    // The document owns the root element, so it has to live until the playback returns. The parse
    // check below is an EXPECT because the ASSERT macros return without a value and cannot be used
    // in a function returning int.
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    EXPECT_FALSE(doc.Error()) << doc.ErrorDesc();
    testing::internal::CaptureStderr();
    int r = uvxc_mel_playback_events(fd, uvxc_mel_find_root(UVXC_MEL_ROOT, &doc), stats);
    std::string e = testing::internal::GetCapturedStderr();
    if (out) *out = e;
    return r;
  }
  // Unlike play(), this does not check that the text parsed. A document without a matching root
  // passes a null root on, which the "<other/>" case relies on.
  int check(const std::string &text, std::string *out = nullptr) {
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    testing::internal::CaptureStderr();
    int r = uvxc_mel_compatability_check(fd, uvxc_mel_find_root(UVXC_MEL_ROOT, &doc));
    std::string e = testing::internal::GetCapturedStderr();
    if (out) *out = e;
    return r;
  }
  // Bits run from the lowest of each byte: chip 40 is byte 5, bit 0, and chip 479 is byte 59, bit
  // 7.
  static bool bit(const vortel_mel_event_arg &r, unsigned chip) { return r.data.pad_mask[chip / 8] >> (chip % 8) & 1; }

  fake_driver fk;
  uvxc_device *dev = nullptr;
  int fd = -1;
  std::vector<vortel_mel_event_arg> events;
  // These three steer the handler installed in SetUp. A record is refused when its kind matches
  // and its location matches too; a negative location matches any record of that kind.
  uint32_t refuse_kind = 0;
  long refuse_location = -1;
  int refuse_errno = EINVAL;
};

TEST_F(MelDevice, CompatibilityCheck) {
  struct row {
    const char *what;
    const char *root_attrs;
    int result;
    size_t queries;  // device-information and geometry requests made
    const char *line;
  };
  // The query counts fix the order of the checks. A wrong version ends the check before any
  // request, a wrong serial number before the geometry is asked for, and without a serial
  // attribute only the geometry is requested. A mismatch gives -9 and a malformed attribute -22.
  const std::vector<row> rows = {
      {"matching card", "version=\"3\" serial=\"SN-0042\" pads=\"24\" planes=\"2\" banks=\"4\" blocks=\"1000\"", 0, 2,
       ""},
      {"no attributes", "", 0, 1, ""},
      {"version 4", "version=\"4\" serial=\"SN-0042\"", -9, 0,
       "This Media Event Log has version 4; this tool supports version 3 or less.\n"},
      {"another card", "serial=\"SN-9\"", -9, 1,
       "This Media Event Log was retrieved from the card with serial number SN-9; the selected card has serial "
       "number SN-0042.\n"},
      {"pads", "pads=\"12\"", -9, 1,
       "This Media Event Log was retrieved from a card with 12 pads; the selected card has 24 pads.\n"},
      {"planes", "planes=\"1\"", -9, 1,
       "This Media Event Log was retrieved from a card with 1 planes; the selected card has 2 planes.\n"},
      {"banks", "banks=\"8\"", -9, 1,
       "This Media Event Log was retrieved from a card with 8 banks; the selected card has 4 banks.\n"},
      {"blocks compared in full", "blocks=\"66536\"", -9, 1,
       "This Media Event Log was retrieved from a card with 66536 erase blocks; the selected card has 1000 erase "
       "blocks.\n"},
      {"malformed", "pads=\"24x\"", -22, 1, "Malformed 'pads' attribute '24x' in uvxc_mel_compatability_check.\n"},
      {"malformed version", "version=\"three\"", -22, 0,
       "Malformed 'version' attribute 'three' in uvxc_mel_compatability_check.\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    fk.clear_log();
    std::string err;
    EXPECT_EQ(check(std::string("<media_event_log ") + r.root_attrs + "/>", &err), r.result);
    // The whole output is compared, so an empty line in the table means that nothing may be
    // printed.
    EXPECT_EQ(err, r.line);
    EXPECT_EQ(fk.count(VORTEL_IOCTL_GET_DEVICE_INFO) + fk.count(VORTEL_IOCTL_GET_CHANNEL_INFO), r.queries);
  }
  std::string err;
  EXPECT_EQ(check("<other/>", &err), -22);
  EXPECT_EQ(err, "No root element in uvxc_mel_compatability_check.\n");
  // This comes last because the failure stays in force for the rest of the test. A root without
  // attributes is enough to reach it, since the geometry is requested even then.
  fk.fail_always(VORTEL_IOCTL_GET_CHANNEL_INFO, EIO);
  EXPECT_EQ(check("<media_event_log/>", &err), -EIO);
  EXPECT_EQ(err, "Unable to determine channel geometry in uvxc_mel_compatability_check.\n");
}

TEST_F(MelDevice, PlaybackSendsOneRecordPerEvent) {
  // Nine event elements also give nine records, but not one each: resuscitation gives none, and
  // the first initialization failure gives two, one for each bank in its mask.
  const std::string doc =
      "<media_event_log>"
      "<event type=\"resuscitation\" leb=\"1\"/>"
      "<event type=\"ecc correction\" leb=\"5\" erase_count=\"5000000000\" written_bytes=\"77\" timestamp=\"99\" "
      "injected=\"true\">"
      "<correction count=\"7\" chip=\"3\" peb=\"1\"/><correction count=\"300\" chip=\"3\"/>"
      "<correction count=\"9\" chip=\"479\"/></event>"
      "<event type=\"erase failure\" leb=\"6\"><failure chip=\"9\"/><failure chip=\"40\"/></event>"
      "<event type=\"program failure\" leb=\"7\"><failure chip=\"479\"/></event>"
      "<event type=\"user failure\" tool=\"longertool\"><failure chip=\"11\" peb=\"70000\"/></event>"
      "<event type=\"explicit retirement\" leb=\"8\" reason=\"worn\"/>"
      "<event type=\"initialization failure\"><action type=\"quarantine\">"
      "<part pad=\"3\" bank=\"5\" slice=\"2\"/></action></event>"
      "<event type=\"initialization failure\"><action type=\"quarantine\">"
      "<part pad=\"1\" bank=\"-2147483648\" slice=\"0\"/></action></event>"
      "<event type=\"FPGA upset\" timestamp=\"4294967301\" SBEU_count=\"1\" SBEU_fatal_count=\"2\" "
      "MBEU_count=\"3\"/>"
      "</media_event_log>";
  uvxc_mel_playback_stats stats{};
  ASSERT_EQ(play(doc, nullptr, &stats), 0);
  ASSERT_EQ(events.size(), 9u) << "resuscitation sends nothing";
  EXPECT_EQ(stats.sent, 9u);

  const auto &ecc = events[0];
  EXPECT_EQ(ecc.kind, uint32_t(VORTEL_MEL_ECC));
  EXPECT_EQ(ecc.location, 5u);
  // Chip 3 appears twice, with 7 and then 300. The second replaces the first rather than adding to
  // it, and 300 & 0xFF leaves 44.
  EXPECT_EQ(ecc.data.ecc_counts[3], 300 & 0xFF) << "the later count of one chip, its low 8 bits";
  EXPECT_EQ(ecc.data.ecc_counts[479], 9);
  EXPECT_EQ(ecc.context.erase_count, 5000000000ll) << "64-bit erase count";
  EXPECT_EQ(ecc.context.written_bytes, 77u);
  EXPECT_EQ(ecc.context.timestamp, 99u);
  EXPECT_EQ(ecc.injected, 1);

  const auto &erase = events[1];
  EXPECT_EQ(erase.kind, uint32_t(VORTEL_MEL_ERASE_FAILURE));
  EXPECT_EQ(erase.location, 6u);
  EXPECT_TRUE(bit(erase, 9));
  EXPECT_TRUE(bit(erase, 40));
  EXPECT_FALSE(bit(erase, 10));
  // A missing erase count is sent as -1, which differs from a real count of 0, while missing
  // written bytes are sent as plain 0.
  EXPECT_EQ(erase.context.erase_count, -1) << "absent erase count";
  EXPECT_EQ(erase.context.written_bytes, 0u);
  EXPECT_EQ(erase.injected, 0);
  EXPECT_EQ(events[2].kind, uint32_t(VORTEL_MEL_PROGRAM_FAILURE));
  EXPECT_TRUE(bit(events[2], 479));

  const auto &user = events[3];
  EXPECT_EQ(user.kind, uint32_t(VORTEL_MEL_USER_FAILURE)) << "user failure as explicit retirement";
  EXPECT_EQ(user.location, 0xFFFFu) << "no LEB";
  // "longertool" is cut to the field's eight characters, which leaves no terminator, so the string
  // is built with an explicit length. The shorter fields below use strnlen for the same reason.
  EXPECT_EQ(std::string(user.tool, 8), "longerto");
  EXPECT_EQ(std::string(user.reason, strnlen(user.reason, 8)), "unknown");
  // 70000 does not fit in 16 bits and arrives as 4464. Chips that the event does not name hold
  // 0xFFFF, as the next line checks for chip 10.
  EXPECT_EQ(user.data.chips[11], 70000 & 0xFFFF);
  EXPECT_EQ(user.data.chips[10], 0xFFFF);
  const auto &worn = events[4];
  EXPECT_EQ(worn.location, 8u);
  EXPECT_EQ(std::string(worn.tool, strnlen(worn.tool, 8)), "worn") << "a lone reason goes as the tool";
  EXPECT_EQ(std::string(worn.reason, strnlen(worn.reason, 8)), "unknown");

  // Bank mask 0x5: banks 0 then 2; bit 31 ends with bank 31.
  for (size_t i : {5u, 6u}) EXPECT_EQ(events[i].kind, uint32_t(VORTEL_MEL_INIT_FAILURE));
  // The words are pad, bank and slice in that order: pad 3, bank 0 here, then the same pad with
  // bank 2 and slice 2 in the next record.
  EXPECT_EQ(events[5].data.init_words[0], 3u);
  EXPECT_EQ(events[5].data.init_words[1], 0u);
  EXPECT_EQ(events[6].data.init_words[1], 2u);
  EXPECT_EQ(events[6].data.init_words[2], 2u);
  // The bank attribute -2147483648 is the bit pattern 0x80000000, so bit 31 alone is set and
  // exactly one record follows.
  EXPECT_EQ(events[7].data.init_words[1], 31u);
  EXPECT_EQ(events[7].data.init_words[0], 1u);

  const auto &upset = events[8];
  EXPECT_EQ(upset.kind, uint32_t(VORTEL_MEL_FPGA_UPSET));
  EXPECT_EQ(upset.data.fpga.value, 0x100000005ull) << "the 64-bit timestamp";
  EXPECT_EQ(upset.data.fpga.counts[0], 1u);
  EXPECT_EQ(upset.data.fpga.counts[2], 3u);
}

TEST_F(MelDevice, PlaybackGoesOnPastAnEventItCannotReplay) {
  struct row {
    const char *what;
    const char *bad_event;
    const char *line;
    size_t bad_sends;  // records the bad event itself still sent
  };
  const std::vector<row> rows = {
      {"initialization failure without action", "<event type=\"initialization failure\"/>",
       "Missing action in initalization error at line 1 in uvxc_mel_playback_events.\n", 0},
      {"initialization failure with another action",
       "<event type=\"initialization failure\"><action type=\"remove\" leb=\"3\"/></event>",
       "Unexpected action type in initalization error at line 1 in uvxc_mel_playback_events.\n", 0},
      {"quarantine without part", "<event type=\"initialization failure\"><action type=\"quarantine\"/></event>",
       "Missing part in initalization error at line 1 in uvxc_mel_playback_events.\n", 0},
      {"part without slice",
       "<event type=\"initialization failure\"><action type=\"quarantine\"><part pad=\"1\" bank=\"1\"/></action>"
       "</event>",
       "initialization failure part element missing required 'slice' tag at line 1 in uvxc_mel_playback_events.\n",
       0},
      {"chip 480", "<event type=\"ecc correction\" leb=\"1\"><correction count=\"1\" chip=\"480\"/></event>",
       "Invalid chip '480' in ECC event correction element at line 1 in uvxc_mel_playback_events.\n", 0},
      {"chip -1", "<event type=\"erase failure\" leb=\"1\"><failure chip=\"-1\"/></event>",
       "Invalid chip '-1' in erase failure element at line 1 in uvxc_mel_playback_events.\n", 0},
      {"chip beyond 32 bits",
       "<event type=\"ecc correction\" leb=\"1\"><correction count=\"1\" chip=\"4294967296\"/></event>",
       "Invalid chip '2147483647' in ECC event correction element at line 1 in uvxc_mel_playback_events.\n", 0},
      {"program chip 480", "<event type=\"program failure\" leb=\"1\"><failure chip=\"480\"/></event>",
       "Invalid chip '480' in program failure element at line 1 in uvxc_mel_playback_events.\n", 0},
      {"user chip -1", "<event type=\"user failure\"><failure chip=\"-1\" peb=\"1\"/></event>",
       "Invalid chip '-1' in user failure element at line 1 in uvxc_mel_playback_events.\n", 0},
      {"user failure without peb", "<event type=\"user failure\"><failure chip=\"1\"/></event>",
       "User failure element missing required 'chip' tag at line 1 in uvxc_mel_playback_events.\n", 0},
      {"ecc without leb", "<event type=\"ecc correction\"/>",
       "Missing LEB attribute on ECC event at line 1 in uvxc_mel_playback_events.\n", 0},
      {"erase without leb", "<event type=\"erase failure\"/>",
       "Missing LEB attribute on erase failure event at line 1 in uvxc_mel_playback_events.\n", 0},
      {"correction without count", "<event type=\"ecc correction\" leb=\"1\"><correction chip=\"1\"/></event>",
       "ECC event correction element missing required 'count' or 'chip' tag at line 1 in "
       "uvxc_mel_playback_events.\n",
       0},
      {"upset without MBEU count", "<event type=\"FPGA upset\" timestamp=\"1\" SBEU_count=\"1\" SBEU_fatal_count=\"1\"/>",
       "FPGA upset event missing required 'MBEU_count' tag at line 1 in uvxc_mel_playback_events.\n", 0},
      {"no type", "<event leb=\"1\"/>", "No type attribute on Event element at line 1 in uvxc_mel_playback_events.\n",
       0},
      {"unknown type", "<event type=\"meteor\"/>",
       "Unknown Event type 'meteor' at line 1 in uvxc_mel_playback_events.\n", 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    events.clear();
    // The bad event sits between good ones: one before it shows that playback had begun, and two
    // of different types after it show that it carries on.
    const std::string doc = std::string("<media_event_log><event type=\"erase failure\" leb=\"1\"/>") + r.bad_event +
                            "<event type=\"erase failure\" leb=\"2\"/><event type=\"user failure\" leb=\"3\"/>"
                            "</media_event_log>";
    std::string err;
    uvxc_mel_playback_stats stats{};
    // The error is still returned although the events after it succeeded; a later success must not
    // overwrite it.
    EXPECT_EQ(play(doc, &err, &stats), -22);
    EXPECT_EQ(err, r.line);
    ASSERT_EQ(events.size(), 3u + r.bad_sends) << "the events after the bad one are all sent";
    EXPECT_EQ(events.back().location, 3u);
    EXPECT_EQ(stats.failed, 1u);
  }
}

TEST_F(MelDevice, PlaybackOfRefusedRequests) {
  // A refused retirement is the result, the later events still go in.
  refuse_kind = VORTEL_MEL_ERASE_FAILURE;
  // Only the event with LEB 1 is refused, so the second event, of the same kind, shows that
  // playback went on.
  refuse_location = 1;
  std::string err;
  EXPECT_EQ(play("<media_event_log><event type=\"erase failure\" leb=\"1\"/><event type=\"erase failure\" "
                 "leb=\"2\"/></media_event_log>",
                 &err),
            -EINVAL);
  EXPECT_EQ(err, "Error adding erase failure at line 1 in uvxc_mel_playback_events.\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].location, 2u);

  // An upset the driver's table has no room for is skipped and counted.
  events.clear();
  refuse_kind = VORTEL_MEL_FPGA_UPSET;
  // Back to matching any location, so that the upset is refused whatever its location field holds.
  refuse_location = -1;
  refuse_errno = E2BIG;
  uvxc_mel_playback_stats stats{};
  EXPECT_EQ(play("<media_event_log><event type=\"FPGA upset\" timestamp=\"1\" SBEU_count=\"1\" "
                 "SBEU_fatal_count=\"1\" MBEU_count=\"1\"/><event type=\"erase failure\" leb=\"4\"/>"
                 "</media_event_log>",
                 &err, &stats),
            0);
  EXPECT_EQ(err, "");
  // The skipped upset appears only in this counter: the result is 0, nothing is printed and it
  // does not count as failed.
  EXPECT_EQ(stats.upsets_skipped, 1u);
  EXPECT_EQ(stats.failed, 0u);
  ASSERT_EQ(events.size(), 1u);
  // Any other refusal of an upset is a failure.
  refuse_errno = EIO;
  events.clear();
  EXPECT_EQ(play("<media_event_log><event type=\"FPGA upset\" timestamp=\"1\" SBEU_count=\"1\" "
                 "SBEU_fatal_count=\"1\" MBEU_count=\"1\"/></media_event_log>",
                 &err),
            -EIO);
}

// What the conversion writes plays back: the 165-byte log sends nothing,
// the bare events stop with their message, and the converted FPGA upset
// keeps the timestamp info's 64-bit value.
TEST_F(MelDevice, ConvertedDocumentsPlayBack) {
  // The printer keeps its default indented layout here, which puts each element on a line of its
  // own. The line number expected below depends on that.
  auto play_log = [&](const std::vector<uint8_t> &log, std::string *err) {
    TiXmlDocument doc;
    EXPECT_EQ(uvxc_mel_parse_log(&doc, log.data(), log.size()), 0);
    TiXmlPrinter p;
    doc.Accept(&p);
    return play(p.CStr(), err);
  };
  std::string err;
  EXPECT_EQ(play_log(log_builder().bytes(), &err), 0);
  EXPECT_TRUE(events.empty());
  // No record was even attempted, which the empty `events` alone would not prove, since refused
  // records are not stored there.
  EXPECT_EQ(fk.count(VORTEL_IOCTL_ADD_MEL_EVENT), 0u);

  EXPECT_EQ(play_log(log_builder().entry(0, 7, payload()).entry(0, 2, payload().u16(3).u32(0)).bytes(), &err), -22);
  EXPECT_NE(err.find("No type attribute on Event element at line 3 in uvxc_mel_playback_events."), std::string::npos);
  ASSERT_EQ(events.size(), 1u);

  events.clear();
  EXPECT_EQ(play_log(log_builder()
                         .entry(0, 6, payload().u64(0x200000001ull).u32(4).u32(5).u32(6))
                         .entry(2, 3, payload().u64(0x300000002ull))
                         .bytes(),
                     &err),
            0);
  ASSERT_EQ(events.size(), 1u);
  // The event's own value was 0x200000001; the info entry that follows it replaces that value in
  // the document, and all 64 bits survive the way through text.
  EXPECT_EQ(events[0].data.fpga.value, 0x300000002ull);
}

}  // namespace
