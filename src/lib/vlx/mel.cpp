// The media event log document (see mel.h).
#include "vlx/mel.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "vlx/uvxc.h"

namespace {

// Negative like the -errno values that the check and the playback also return, so a caller can
// test for failure by sign whichever step refused.
constexpr int kEinval = -22;
constexpr int kMismatch = -9;
// The chip arrays and masks below are sized from this, so a chip number must be tested against it
// before it indexes one: 480 counters or block numbers, or a 60-byte mask.
constexpr uint32_t kChips = 480;
constexpr const char *kParse = "uvxc_mel_parse_log";
constexpr const char *kInfo = "parse_info";
constexpr const char *kAction = "parse_action";
constexpr const char *kCheck = "uvxc_mel_compatability_check";
constexpr const char *kPlay = "uvxc_mel_playback_events";

// Little-endian reads of the packed log; callers have checked the bounds.
uint16_t u16_at(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t u32_at(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t u64_at(const uint8_t *p) { return uint64_t(u32_at(p)) | uint64_t(u32_at(p + 4)) << 32; }

// Fixed-width text fields may be filled to the last byte with no terminator, so the length is
// bounded by `max`. An 8-byte field holding 8 letters gives all 8, and a shorter text ends at its
// zero byte. The caller must have `max` readable bytes at `p`.
std::string text_at(const uint8_t *p, size_t max) {
  const char *s = reinterpret_cast<const char *>(p);
  return std::string(s, strnlen(s, max));
}

// Goes through text because TinyXML's integer setter takes an int, which cannot hold a 64-bit
// counter. The longest value has 20 digits, well within the buffer.
void set_u(TiXmlElement *e, const char *name, uint64_t v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%" PRIu64, v);
  e->SetAttribute(name, buf);
}

// Values from 16- and 32-bit fields are written as signed 32-bit decimals.
void set_i(TiXmlElement *e, const char *name, uint32_t v) { e->SetAttribute(name, int(int32_t(v))); }

// TinyXML counts rows from 1.
int line_of(const TiXmlNode *n) { return n->Row(); }

// Returns false in every case, so a bounds test can report and fail in one return statement.
bool past(const char *what, uint16_t tag, size_t off, size_t limit) {
  std::fprintf(stderr, "Entity tag 0x%x at offset %zu runs past the end of the log (%zu bytes) in %s.\n", tag, off,
               limit, what);
  return false;
}

// The event element of one event entry of `size` bytes at `p`; false when a
// record would run past the entry.
bool fill_event(TiXmlElement *ev, uint8_t kind, const uint8_t *p, size_t size, uint16_t tag, size_t off,
                size_t limit) {
  // Turns a counted array into child elements: a 32-bit count at `at`, then that many records of
  // `width` bytes. The first test keeps the subtraction below it from wrapping. The count is
  // compared by division, so a huge count cannot overflow a product. With size 26, at 6 and width
  // 8, (26 - 6 - 4) / 8 allows two records.
  auto records = [&](size_t at, size_t width, const char *child, bool counts) {
    if (size < at + 4) return past(kParse, tag, off, limit);
    const uint64_t n = u32_at(p + at);
    if (n > (size - at - 4) / width) return past(kParse, tag, off, limit);
    for (uint64_t i = 0; i < n; ++i) {
      // A record holds the chip in bytes 0-1 and the block in bytes 2-3; the 8-byte form adds a
      // 32-bit count in bytes 4-7, read only when `counts` is set.
      const uint8_t *r = p + at + 4 + i * width;
      TiXmlElement c(child);
      if (counts) set_i(&c, "count", u32_at(r + 4));
      set_i(&c, "chip", u16_at(r));
      set_i(&c, "peb", u16_at(r + 2));
      ev->InsertEndChild(c);
    }
    return true;
  };
  // Each case that reads fields first checks for its fixed part, array count included, so the
  // reads stay inside the entry. Kind 4 and unknown kinds read nothing and need no test.
  switch (kind) {
    case 1:
      if (size < 10) return past(kParse, tag, off, limit);
      ev->SetAttribute("type", "ecc correction");
      set_i(ev, "leb", u16_at(p + 4));
      return records(6, 8, "correction", true);
    case 2:
    case 3:
      if (size < 10) return past(kParse, tag, off, limit);
      ev->SetAttribute("type", kind == 2 ? "erase failure" : "program failure");
      set_i(ev, "leb", u16_at(p + 4));
      return records(6, 4, "failure", false);
    case 4:
      ev->SetAttribute("type", "initialization failure");
      return true;
    case 5: {
      // The fixed part is 22 bytes, with two 8-byte texts at 6 and 14, followed by the 4-byte
      // array count that `records` reads.
      if (size < 26) return past(kParse, tag, off, limit);
      ev->SetAttribute("type", "explicit retirement");
      const uint16_t leb = u16_at(p + 4);
      // 0xFFFF stands for no LEB and is left out of the document. play_user puts the same value
      // back when the attribute is absent, so the absence survives a round trip.
      if (leb != 0xFFFF) set_i(ev, "leb", leb);
      ev->SetAttribute("tool", text_at(p + 6, 8).c_str());
      ev->SetAttribute("reason", text_at(p + 14, 8).c_str());
      return records(22, 4, "failure", false);
    }
    case 6:
      if (size < 24) return past(kParse, tag, off, limit);
      ev->SetAttribute("type", "FPGA upset");
      set_i(ev, "timestamp", uint32_t(u64_at(p + 4)));
      set_i(ev, "SBEU_count", u32_at(p + 12));
      set_i(ev, "SBEU_fatal_count", u32_at(p + 16));
      set_i(ev, "MBEU_count", u32_at(p + 20));
      return true;
    default:
      return true;
  }
}

// Adds one action element to the event that the preceding entries opened. InsertEndChild stores a
// copy, so the local element must have its attributes and parts before it is inserted; later
// changes to it would not reach the document.
bool add_action(TiXmlElement *ev, uint8_t kind, const uint8_t *p, size_t size, uint16_t tag, size_t off,
                size_t limit) {
  TiXmlElement a("action");
  if (kind == 1) {
    if (size < 6) return past(kParse, tag, off, limit);
    a.SetAttribute("type", "remove");
    set_i(&a, "leb", u16_at(p + 4));
  } else if (kind == 2) {
    // The chip bitmap starts at byte 6 and takes 60 bytes, so the entry needs at least 66.
    if (size < 6 + kChips / 8) return past(kParse, tag, off, limit);
    a.SetAttribute("type", "retire_chips");
    for (uint32_t chip = 0; chip < kChips; ++chip) {
      // One bit per chip in little-endian 32-bit words. Chip 37 is bit 5 of the second word, read
      // at p + 10, which is also bit 5 of bitmap byte 4.
      if (!(u32_at(p + 6 + 4 * (chip / 32)) >> (chip % 32) & 1)) continue;
      TiXmlElement part("part");
      set_i(&part, "chip", chip);
      a.InsertEndChild(part);
    }
  }
  ev->InsertEndChild(a);
  return true;
}

// Writes its value on the event itself rather than on a child, so a second entry of the same kind
// replaces the first. Unknown kinds are accepted and leave the event unchanged.
bool add_info(TiXmlElement *ev, uint8_t kind, const uint8_t *p, size_t size, uint16_t tag, size_t off, size_t limit) {
  // Indexed directly by kind; the null at 0 only keeps the numbers aligned and is never used,
  // since the range test starts at 1.
  static const char *const names[] = {nullptr, "erase_count", "written_bytes", "timestamp"};
  if (kind >= 1 && kind <= 3) {
    if (size < 12) return past(kParse, tag, off, limit);
    set_u(ev, names[kind], u64_at(p + 4));
  } else if (kind == 4) {
    ev->SetAttribute("injected", "true");
  }
  return true;
}

// ---- Reading attributes back ----------------------------------------------

// A leading decimal number (with sign), as an int attribute is read; false
// when the attribute is absent or does not start with a number.
bool read_number(const TiXmlElement *e, const char *name, long long *out) {
  // Text after the number is ignored, so "12 x" reads as 12. A number beyond 64 bits comes back
  // from strtoll as the nearest limit. `out` is left untouched on failure, which lets callers
  // preset a default.
  const char *t = e->Attribute(name);
  if (!t) return false;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(t, &end, 10);
  if (end == t) return false;
  *out = v;
  return true;
}

// A number beyond 32 bits stays beyond the range of any chip or LEB: it is
// held at the nearest bound, never cut down to a small value.
bool read_int(const TiXmlElement *e, const char *name, int32_t *out) {
  // For example, 4294967301 cut to 32 bits would become chip 5 and hit a real chip; held at
  // 2147483647, it fails the callers' range test instead.
  long long v = 0;
  if (!read_number(e, name, &v)) return false;
  *out = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
  return true;
}

// Bit masks and fields whose low bits are what counts.
bool read_bits(const TiXmlElement *e, const char *name, uint32_t *out) {
  // Negative text is expected, since set_i writes fields as signed decimals: "-2147483648" comes
  // back as 0x80000000, the mask with only bit 31 set.
  long long v = 0;
  if (!read_number(e, name, &v)) return false;
  *out = uint32_t(uint64_t(v));
  return true;
}

// 64-bit values are written unsigned; read back with the same bits.
bool read_u64(const TiXmlElement *e, const char *name, uint64_t *out) {
  const char *t = e->Attribute(name);
  if (!t) return false;
  char *end = nullptr;
  const char *s = t;
  while (*s == ' ' || *s == '\t') ++s;
  // The sign picks the parser: strtoull covers values above the signed range, and strtoll reads
  // negative text into the same 64 bits. Both "-1" and "18446744073709551615" therefore give all
  // ones. The blanks are skipped beforehand so that the sign can be seen.
  uint64_t v = *s == '-' ? uint64_t(std::strtoll(s, &end, 10)) : std::strtoull(s, &end, 10);
  if (end == s) return false;
  *out = v;
  return true;
}

// The check's attributes hold exactly one unsigned decimal.
enum class u32_read { absent, ok, malformed };
// Separates a missing attribute from a garbled one, because the check skips the first and refuses
// the log for the second. Leading spaces are allowed; a sign, an empty text or anything after the
// digits is malformed.
u32_read read_exact_u32(const TiXmlElement *e, const char *name, uint32_t *out) {
  const char *t = e->Attribute(name);
  if (!t) return u32_read::absent;
  const char *s = t;
  while (*s == ' ') ++s;
  uint64_t v = 0;
  const char *d = s;
  while (*d >= '0' && *d <= '9') {
    v = v * 10 + uint64_t(*d - '0');
    // Stopping as soon as the value leaves 32 bits keeps the 64-bit accumulator from ever
    // overflowing, however long the text is. 4294967295 passes, and 4294967296 stops at its last
    // digit and is reported as malformed.
    if (v > UINT32_MAX) break;
    ++d;
  }
  if (d == s || *d != '\0' || v > UINT32_MAX) {
    std::fprintf(stderr, "Malformed '%s' attribute '%s' in %s.\n", name, t, kCheck);
    return u32_read::malformed;
  }
  *out = uint32_t(v);
  return u32_read::ok;
}

// Must be called straight after the failed request, before another library call can change errno.
// The -EIO fallback keeps a failure from being returned as 0, which the callers take for success.
int request_error() { return errno ? -errno : -EIO; }

const TiXmlElement *next_named(const TiXmlElement *e, const char *name) { return e->NextSiblingElement(name); }

// ---- One event of the playback ----------------------------------------------

struct playback {
  int fd;
  uvxc_mel_playback_stats *stats;
};

// Takes the result of a request already made, counts it when it is 0, and otherwise turns errno
// into the return value. The error is saved before the message is printed, since printing may
// change errno.
int sent(playback &pb, int r, const char *what, int line) {
  if (r == 0) {
    if (pb.stats) ++pb.stats->sent;
    return 0;
  }
  const int e = request_error();
  if (what) std::fprintf(stderr, "Error adding %s at line %d in %s.\n", what, line, kPlay);
  return e;
}

// Collects the corrections into one array and sends a single request, so an event with a bad
// correction element sends nothing. An event with no corrections still sends its zero counts.
int play_ecc(playback &pb, const TiXmlElement *ev, const uvxc_mel_time &t, uint8_t injected) {
  int32_t leb = 0;
  if (!read_int(ev, "leb", &leb)) {
    std::fprintf(stderr, "Missing LEB attribute on ECC event at line %d in %s.\n", line_of(ev), kPlay);
    return kEinval;
  }
  // Chips without a correction element keep a count of 0; if a chip appears twice, the later
  // element wins.
  uint8_t counts[kChips] = {};
  for (const TiXmlElement *c = ev->FirstChildElement("correction"); c; c = next_named(c, "correction")) {
    int32_t count = 0, chip = 0;
    if (!read_int(c, "count", &count) || !read_int(c, "chip", &chip)) {
      std::fprintf(stderr, "ECC event correction element missing required 'count' or 'chip' tag at line %d in %s.\n",
                   line_of(c), kPlay);
      return kEinval;
    }
    if (chip < 0 || uint32_t(chip) >= kChips) {
      std::fprintf(stderr, "Invalid chip '%d' in ECC event correction element at line %d in %s.\n", chip, line_of(c),
                   kPlay);
      return kEinval;
    }
    counts[chip] = uint8_t(count & 0xFF);
  }
  return sent(pb, uvxc_mel_add_ecc_event(pb.fd, uint32_t(leb), counts, &t, injected), "ecc failure", line_of(ev));
}

// Serves both failure kinds, which differ only in the request made and the wording of the
// messages. The mask is complete before the request goes out, so a bad element sends nothing.
int play_failure(playback &pb, const TiXmlElement *ev, bool erase, const uvxc_mel_time &t, uint8_t injected) {
  const char *kind = erase ? "erase failure" : "program failure";
  int32_t leb = 0;
  if (!read_int(ev, "leb", &leb)) {
    std::fprintf(stderr, "Missing LEB attribute on %s event at line %d in %s.\n", kind, line_of(ev), kPlay);
    return kEinval;
  }
  uint8_t mask[kChips / 8] = {};
  for (const TiXmlElement *c = ev->FirstChildElement("failure"); c; c = next_named(c, "failure")) {
    int32_t chip = 0;
    if (!read_int(c, "chip", &chip)) {
      std::fprintf(stderr, "%s failure element missing required 'chip' tag at line %d in %s.\n",
                   erase ? "Erase" : "Program", line_of(c), kPlay);
      return kEinval;
    }
    if (chip < 0 || uint32_t(chip) >= kChips) {
      std::fprintf(stderr, "Invalid chip '%d' in %s element at line %d in %s.\n", chip, kind, line_of(c), kPlay);
      return kEinval;
    }
    // Chip 37 sets bit 5 of byte 4, the bit order add_action reads. Naming a chip twice changes
    // nothing, as the bits are merged with OR.
    mask[chip / 8] = uint8_t(mask[chip / 8] | 1u << (chip % 8));
  }
  const int r = erase ? uvxc_mel_add_erase_failure(pb.fd, uint32_t(leb), mask, &t, injected)
                      : uvxc_mel_add_program_failure(pb.fd, uint32_t(leb), mask, &t, injected);
  return sent(pb, r, kind, line_of(ev));
}

// Unlike the ECC and program or erase events, the LEB, the tool and the reason are optional here
// and get defaults; a failure element still needs both its chip and its block number.
int play_user(playback &pb, const TiXmlElement *ev, const uvxc_mel_time &t, uint8_t injected) {
  int32_t leb = 0;
  const uint32_t location = read_int(ev, "leb", &leb) ? uint32_t(leb) & 0xFFFFu : 0xFFFFu;
  const char *tool = ev->Attribute("tool");
  const char *reason = ev->Attribute("reason");
  // Both texts end up non-null for the request. A lone reason is moved to the tool: reason "worn"
  // without a tool is sent as tool "worn", reason "unknown".
  if (tool && !reason) {
    reason = "unknown";
  } else if (!tool && reason) {
    tool = reason;
    reason = "unknown";
  } else if (!tool) {
    tool = reason = "unknown";
  }
  uint16_t pebs[kChips];
  // The request takes one block number per chip, and chips the document does not name keep 0xFFFF.
  // Zero could not serve as the filler, since it is also a possible block number.
  for (auto &p : pebs) p = 0xFFFF;
  for (const TiXmlElement *c = ev->FirstChildElement("failure"); c; c = next_named(c, "failure")) {
    int32_t chip = 0;
    uint32_t peb = 0;
    if (!read_int(c, "chip", &chip) || !read_bits(c, "peb", &peb)) {
      std::fprintf(stderr, "User failure element missing required 'chip' tag at line %d in %s.\n", line_of(c), kPlay);
      return kEinval;
    }
    if (chip < 0 || uint32_t(chip) >= kChips) {
      std::fprintf(stderr, "Invalid chip '%d' in user failure element at line %d in %s.\n", chip, line_of(c), kPlay);
      return kEinval;
    }
    pebs[chip] = uint16_t(peb & 0xFFFF);
  }
  return sent(pb, uvxc_mel_add_user_failure(pb.fd, location, pebs, tool, reason, &t, injected), "user failure",
              line_of(ev));
}

// Expects a "quarantine" action holding a part, and looks only at the first action and the first
// part. One event may become several requests, one for each bank named.
int play_init(playback &pb, const TiXmlElement *ev, const uvxc_mel_time &t, uint8_t injected) {
  const TiXmlElement *a = ev->FirstChildElement("action");
  if (!a) {
    std::fprintf(stderr, "Missing action in initalization error at line %d in %s.\n", line_of(ev), kPlay);
    return kEinval;
  }
  const char *type = a->Attribute("type");
  if (!type || std::strcmp(type, "quarantine") != 0) {
    std::fprintf(stderr, "Unexpected action type in initalization error at line %d in %s.\n", line_of(a), kPlay);
    return kEinval;
  }
  const TiXmlElement *part = a->FirstChildElement("part");
  if (!part) {
    std::fprintf(stderr, "Missing part in initalization error at line %d in %s.\n", line_of(ev), kPlay);
    return kEinval;
  }
  uint32_t v[3] = {};
  static const char *const names[] = {"pad", "bank", "slice"};
  for (int i = 0; i < 3; ++i)
    if (!read_bits(part, names[i], &v[i])) {
      std::fprintf(stderr, "initialization failure part element missing required '%s' tag at line %d in %s.\n",
                   names[i], line_of(part), kPlay);
      return kEinval;
    }
  // The bank attribute is a bit mask: 5 sends one request for bank 0 and one for bank 2, and 0
  // sends none and succeeds. A failed request ends the loop, but the banks sent before it remain
  // sent and counted.
  const uint32_t banks = v[1];
  for (uint32_t bank = 0; bank < 32; ++bank) {
    if (!(banks >> bank & 1)) continue;
    if (int e = sent(pb, uvxc_mel_add_init_failure(pb.fd, v[0], bank, v[2], &t, injected),
                     "init failure", line_of(ev)))
      return e;
  }
  return 0;
}

int play_upset(playback &pb, const TiXmlElement *ev) {
  static const char *const names[] = {"timestamp", "SBEU_count", "SBEU_fatal_count", "MBEU_count"};
  // This pass tests only for presence, so that the message can name the missing attribute. The
  // reads after it catch attributes that are there but do not start with a number.
  for (const char *n : names)
    if (!ev->Attribute(n)) {
      std::fprintf(stderr, "FPGA upset event missing required '%s' tag at line %d in %s.\n", n, line_of(ev), kPlay);
      return kEinval;
    }
  uint64_t stamp = 0;
  int32_t c[3] = {};
  if (!read_u64(ev, names[0], &stamp) || !read_int(ev, names[1], &c[0]) || !read_int(ev, names[2], &c[1]) ||
      !read_int(ev, names[3], &c[2])) {
    std::fprintf(stderr, "FPGA upset event missing required '%s' tag at line %d in %s.\n", "timestamp", line_of(ev),
                 kPlay);
    return kEinval;
  }
  // Does not go through `sent`, because one error, -E2BIG, has to be counted as skipped and not
  // returned as a failure.
  if (uvxc_mel_add_fpga_upset(pb.fd, stamp, uint32_t(c[0]), uint32_t(c[1]), uint32_t(c[2])) == 0) {
    if (pb.stats) ++pb.stats->sent;
    return 0;
  }
  const int e = request_error();
  // The driver keeps a bounded table of upsets; a full one changes nothing
  // in the erase-block map, so the playback goes on without counting it.
  if (e == -E2BIG) {
    if (pb.stats) ++pb.stats->upsets_skipped;
    return 0;
  }
  std::fprintf(stderr, "Error adding FPGA upset at line %d in %s.\n", line_of(ev), kPlay);
  return e;
}

// Reads the attributes common to the event kinds, then picks the player by the type text. A
// nonzero result concerns this event alone; the caller carries on with the next.
int play_event(playback &pb, const TiXmlElement *ev) {
  const char *type = ev->Attribute("type");
  if (!type) {
    std::fprintf(stderr, "No type attribute on Event element at line %d in %s.\n", line_of(ev), kPlay);
    return kEinval;
  }
  uvxc_mel_time t{};
  uint64_t count = 0;
  // An absent erase count is passed as -1, which keeps it apart from a real count of 0. The two
  // values below simply fall back to 0.
  t.erase_count = read_u64(ev, "erase_count", &count) ? int64_t(count) : -1;
  if (!read_u64(ev, "written_bytes", &t.written_bytes)) t.written_bytes = 0;
  if (!read_u64(ev, "timestamp", &t.timestamp)) t.timestamp = 0;
  const char *inj = ev->Attribute("injected");
  const uint8_t injected = inj && std::strcmp(inj, "true") == 0;
  const std::string k = type;
  if (k == "ecc correction") return play_ecc(pb, ev, t, injected);
  if (k == "erase failure") return play_failure(pb, ev, true, t, injected);
  if (k == "program failure") return play_failure(pb, ev, false, t, injected);
  if (k == "explicit retirement" || k == "user failure") return play_user(pb, ev, t, injected);
  // Accepted without a request, so it adds to neither the sent nor the failed count.
  if (k == "resuscitation") return 0;
  if (k == "initialization failure") return play_init(pb, ev, t, injected);
  if (k == "FPGA upset") return play_upset(pb, ev);
  std::fprintf(stderr, "Unknown Event type '%s' at line %d in %s.\n", type, line_of(ev), kPlay);
  return kEinval;
}

}  // namespace

// The first element of a document becomes its root and gets the version attributes. If there is
// one already, the new element goes inside it without them, which is the nesting
// uvxc_mel_find_root looks for. The returned pointer is to the document's own copy, so it lasts
// only as long as the document does.
TiXmlElement *uvxc_mel_add_root_element(TiXmlDocument *document, const char *name, uint32_t version) {
  TiXmlElement *top = document->FirstChildElement();
  if (top) return top->InsertEndChild(TiXmlElement(name))->ToElement();
  TiXmlElement root(name);
  root.SetAttribute("version", int(int32_t(version)));
  // The version is packed one part per byte from the top: 0x01020300 gives major 1, minor 2, micro
  // 3.
  root.SetAttribute("major", int(version >> 24));
  root.SetAttribute("minor", int(version >> 16 & 0xFF));
  root.SetAttribute("micro", int(version >> 8 & 0xFF));
  return document->InsertEndChild(root)->ToElement();
}

// Walks the entries after the header, each starting with a 16-bit tag and a 16-bit size. Elements
// are added as entries are read, so on -1 the document keeps what was parsed before the error, and
// the caller must not take it for a complete log.
int uvxc_mel_parse_log(TiXmlDocument *document, const void *log, size_t bytes) {
  const auto *p = static_cast<const uint8_t *>(log);
  if (!p || bytes < VORTEL_MEL_HEADER_BYTES) {
    std::fprintf(stderr, "Log of %zu bytes is shorter than its header in %s.\n", p ? bytes : size_t(0), kParse);
    return -1;
  }
  const uint32_t total = u32_at(p);
  if (total == 0) {
    std::fprintf(stderr, "Log with a size of 0 bytes in %s.\n", kParse);
    return -1;
  }
  // Tested before the root is added, so parsing into a document that already has an element does
  // not put a second declaration behind it.
  if (!document->FirstChildElement()) document->InsertEndChild(TiXmlDeclaration("1.0", "", ""));
  const uint32_t version = u32_at(p + 20);
  TiXmlElement *root = uvxc_mel_add_root_element(document, UVXC_MEL_ROOT, version);
  // Replaces the signed version that a new root received and supplies the one a nested root lacks.
  // It has to be unsigned, as the compatibility check refuses a minus sign.
  set_u(root, "version", version);
  root->SetAttribute("serial", text_at(p + 28, 129).c_str());
  set_u(root, "pads", u32_at(p + 4));
  set_u(root, "planes", u32_at(p + 8));
  set_u(root, "banks", u32_at(p + 12));
  set_u(root, "blocks", u32_at(p + 16));
  set_u(root, "program-time", u32_at(p + 24));

  // The log's own size never widens what was received.
  const size_t limit = total < bytes ? total : bytes;
  // The event opened last. Action and info entries carry no event number of their own; they belong
  // to this one purely by their order in the log.
  TiXmlElement *current = nullptr;
  for (size_t off = VORTEL_MEL_HEADER_BYTES; off < limit;) {
    // Tag and size must both be readable before they are fetched. The loop condition keeps `off`
    // below `limit`, so the subtraction cannot wrap.
    if (limit - off < 4) {
      std::fprintf(stderr, "Entry at offset %zu runs past the end of the log (%zu bytes) in %s.\n", off, limit, kParse);
      return -1;
    }
    const uint8_t *e = p + off;
    const uint16_t tag = u16_at(e);
    const uint16_t size = u16_at(e + 2);
    // The high byte selects the entity and the low byte its kind: 0x0201 is info kind 1, the erase
    // count of the current event. Entity 3 passes the test below but adds nothing and is stepped
    // over by its size.
    const uint8_t entity = uint8_t(tag >> 8), kind = uint8_t(tag & 0xFF);
    if (entity > 3) {
      std::fprintf(stderr, "Unknown entity tag 0x%x in %s.\n", tag, kParse);
      return -1;
    }
    // The size is what advances the loop, so a zero would leave it at the same entry forever.
    if (size == 0) {
      std::fprintf(stderr, "Invalid entity tag 0x%x size of 0 bytes in %s.\n", tag, kParse);
      return -1;
    }
    // Bounds the entry once against the log, so the functions below need only compare their fields
    // with `size`. It also keeps `off` from passing `limit`.
    if (size > limit - off) {
      past(kParse, tag, off, limit);
      return -1;
    }
    if ((entity == 1 || entity == 2) && !current) {
      std::fprintf(stderr, "No containing event in %s.\n", entity == 1 ? kAction : kInfo);
      return -1;
    }
    bool ok = true;
    if (entity == 0) {
      current = root->InsertEndChild(TiXmlElement("event"))->ToElement();
      ok = fill_event(current, kind, e, size, tag, off, limit);
    } else if (entity == 1) {
      ok = add_action(current, kind, e, size, tag, off, limit);
    } else if (entity == 2) {
      ok = add_info(current, kind, e, size, tag, off, limit);
    }
    if (!ok) return -1;
    off += size;
  }
  return 0;
}

// Prefers an element of the same name nested in the top one, as uvxc_mel_add_root_element creates
// when the document already had a root.
TiXmlElement *uvxc_mel_find_root(const char *name, TiXmlDocument *document) {
  if (!document || !name) return nullptr;
  TiXmlElement *top = document->FirstChildElement(name);
  if (!top) return nullptr;
  TiXmlElement *inner = top->FirstChildElement(name);
  return inner ? inner : top;
}

// Compares version, serial number and geometry in that order and stops at the first difference. An
// absent attribute is not compared, so a document without any of them passes once the channel
// query succeeds. The result tells a foreign log (kMismatch) from a malformed one (kEinval) and
// from a failed device query (-errno).
int uvxc_mel_compatability_check(int fd, TiXmlElement *root) {
  if (!root) {
    std::fprintf(stderr, "No root element in %s.\n", kCheck);
    return kEinval;
  }
  uint32_t v = 0;
  switch (read_exact_u32(root, "version", &v)) {
    case u32_read::malformed: return kEinval;
    case u32_read::ok:
      if (v > UVXC_MEL_VERSION) {
        std::fprintf(stderr, "This Media Event Log has version %u; this tool supports version %u or less.\n", v,
                     UVXC_MEL_VERSION);
        return kMismatch;
      }
      break;
    case u32_read::absent: break;
  }
  if (const char *serial = root->Attribute("serial")) {
    vortel_device_info_arg dev{};
    if (uvxc_get_device_info(fd, &dev) != 0) {
      const int e = request_error();
      std::fprintf(stderr, "Unable to retrieve serial number from device in %s.\n", kCheck);
      return e;
    }
    const std::string card = text_at(reinterpret_cast<const uint8_t *>(dev.serial_number), sizeof dev.serial_number);
    if (card != serial) {
      std::fprintf(stderr,
                   "This Media Event Log was retrieved from the card with serial number %s; the selected card has "
                   "serial number %s.\n",
                   serial, card.c_str());
      return kMismatch;
    }
  }
  vortel_channel_info_arg info{};
  if (uvxc_get_channel_info(fd, 0, &info) != 0) {
    const int e = request_error();
    std::fprintf(stderr, "Unable to determine channel geometry in %s.\n", kCheck);
    return e;
  }
  // The geometry is picked out of the returned record by byte offset, which lets one table drive
  // the four comparisons.
  const auto *rec = reinterpret_cast<const uint8_t *>(&info);
  struct field {
    const char *name;
    size_t offset;
    // Selects the part of the card's 32-bit word that counts. For the blocks only the low 16 bits
    // are compared, so a word of 0x00020800 is taken as 2048.
    uint32_t mask;
    const char *what;
  };
  static const field fields[] = {
      {"pads", VORTEL_CHINFO_TOTAL_PADS, 0xFFFFFFFFu, "pads"},
      {"planes", VORTEL_CHINFO_PLANES, 0xFFFFFFFFu, "planes"},
      {"banks", VORTEL_CHINFO_BANKS, 0xFFFFFFFFu, "banks"},
      {"blocks", VORTEL_CHINFO_EB_COUNT, 0xFFFFu, "erase blocks"},
  };
  for (const field &f : fields) {
    uint32_t doc = 0;
    const u32_read r = read_exact_u32(root, f.name, &doc);
    if (r == u32_read::malformed) return kEinval;
    if (r == u32_read::absent) continue;
    const uint32_t card = u32_at(rec + f.offset) & f.mask;
    if (doc != card) {
      std::fprintf(stderr,
                   "This Media Event Log was retrieved from a card with %u %s; the selected card has %u %s.\n", doc,
                   f.what, card, f.what);
      return kMismatch;
    }
  }
  return 0;
}

// Plays the events in document order and does not stop at a failure: the result is the first
// error, while later events are still sent. `failed` counts events but `sent` counts requests, so
// an initialization failure naming three banks can add 3. `stats` may be null, and a null root is
// an empty log.
int uvxc_mel_playback_events(int fd, TiXmlElement *root, uvxc_mel_playback_stats *stats) {
  if (stats) *stats = uvxc_mel_playback_stats{};
  if (!root) return 0;
  playback pb{fd, stats};
  int first = 0;
  for (const TiXmlElement *ev = root->FirstChildElement("event"); ev; ev = next_named(ev, "event")) {
    const int r = play_event(pb, ev);
    if (r == 0) continue;
    if (stats) ++stats->failed;
    if (first == 0) first = r;
  }
  return first;
}
