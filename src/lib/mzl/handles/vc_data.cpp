// Device data saved across a virtual-controller change (see vc_data.h).
#include "mzl/handles/vc_data.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/mel_handle.h"
#include "mzl/handles/nbm_handle.h"
#include "vlx/mel.h"
#include "vlx/nor.h"
#include "vlx/uvxc.h"

namespace mzl {
namespace {

// Carries a module's usage history, erase counts and event log through one zlib image, and writes
// such an image back. Both saves open their modules, insist on state 0, gather the three parts
// with the read helpers and end in pack; the merge first folds the partner's parts into those of
// the first module. restore inflates the image, checks its sizes, then writes history, counts and
// log in that order. The area functions move raw bytes to and from NOR flash and know nothing of
// what they hold, so the caller passes the image between the two halves.
enum : uint32_t {

  ID_PRETTY_PRINT = 163,
  NBM_STATE = 164,
  NBM_SELECTED_LEB_BAD = 328,
  NBM_SELECTED_LEB_ERASE_COUNT = 329,
  NBM_TOTAL_LEB_COUNT = 371,
};

constexpr size_t kHistoryBytes = VORTEL_HISTORY_BYTES;
// read_counts lets at most 16382 LEBs through and restore accepts up to 16383, so a list that a
// save accepted also passes the restore's bound.
constexpr uint32_t kListWords = 16384;
constexpr uint32_t kUnknownCount = 0xFFFFFFFFu;
// The history words both modules of a merge must agree on, and the four
// lifetime counters that are summed on a merge and halved on a split.
constexpr size_t kHistoryKeys[] = {0, 16024};
// Byte offsets of four adjacent 64-bit words. They are not multiples of 8, which is why they are
// read and written by copying.
constexpr size_t kHistoryCounters[] = {28, 36, 44, 52};

struct history {
  uint8_t block[kHistoryBytes];
};

// Copies instead of casting because the source need not be aligned. The value is in the host's
// byte order, as pack writes it.
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t get64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void put64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }


vlx_error_code_t read_history(nbm_handle *m, history *h, vlx_error_t *err) {
  int fd = -1;
  if (m->get_raw_handle(&fd, nullptr) != 0) return set_errorf(MZL_ERR_INTERNAL, err, "no control device");
  vortel_history_arg rec{};
  if (uvxc_get_history(fd, &rec) != 0) return set_errorf(MZL_ERR_INTERNAL, err, "the usage history is not readable");
  std::memcpy(h->block, rec.block, kHistoryBytes);
  return 0;
}

// n and the n erase counts of the module's LEBs (unknown and bad LEBs
// 0xFFFFFFFF).
vlx_error_code_t read_counts(nbm_handle *m, std::vector<uint32_t> *list, vlx_error_t *err) {
  if (vlx_error_code_t r = m->load_required_field(NBM_TOTAL_LEB_COUNT, err)) return r;
  uint32_t n = 0;
  m->get_uint32_value(NBM_TOTAL_LEB_COUNT, &n);
  // Added in 64 bits: a count of 0xFFFFFFFF would wrap to 0 in 32 bits and pass the test.
  if (uint64_t(n) + 1 >= kListWords) return set_error(MZL_ERR_VC_UNSUITABLE, err);
  // Each entry starts as unknown, so an LEB that the loop skips needs no further handling.
  list->assign(n, kUnknownCount);
  for (uint32_t i = 0; i < n; ++i) {
    // The two fields loaded below describe the selected LEB, so the selection has to come first.
    m->set_selected_leb(i);
    uint32_t count = 0;
    uint8_t bad = 1;
    // An LEB whose fields cannot be had does not fail the list; the loads get no error object, so
    // err stays untouched.
    if (m->load_required_field(NBM_SELECTED_LEB_ERASE_COUNT, nullptr) != 0 ||
        m->load_required_field(NBM_SELECTED_LEB_BAD, nullptr) != 0 ||
        !m->get_uint32_value(NBM_SELECTED_LEB_ERASE_COUNT, &count) || !m->get_uint8_value(NBM_SELECTED_LEB_BAD, &bad))
      continue;
    if (!bad) (*list)[i] = count;
  }
  return 0;
}

// Each top-level root and each event of it.
template <class F>
void for_each_event(TiXmlDocument &doc, F &&f) {
  for (TiXmlElement *root = doc.FirstChildElement(UVXC_MEL_ROOT); root;
       root = root->NextSiblingElement(UVXC_MEL_ROOT))
    for (TiXmlElement *ev = root->FirstChildElement("event"); ev;) {
      // Fetched before the call because the callback may remove the event, as restore does, and
      // TinyXML deletes a removed node.
      TiXmlElement *next = ev->NextSiblingElement("event");
      f(root, ev);
      ev = next;
    }
}

// Asks for the first action again on each round, since the one just removed no longer exists.
void remove_actions(TiXmlElement *ev) {
  while (TiXmlElement *a = ev->FirstChildElement("action")) ev->RemoveChild(a);
}

// Renumbers (or drops, when `keep` refuses) every chip child of `ev`; the
// number of children kept.
template <class F>
unsigned map_chips(TiXmlElement *ev, F &&map) {
  unsigned kept = 0;
  for (TiXmlElement *c = ev->FirstChildElement(); c;) {
    TiXmlElement *next = c->NextSiblingElement();
    const std::string name = c->Value();
    int chip = 0;
    // Other children, and those without an integer chip, stay in place and are not counted. An
    // event with no chip child at all therefore gives 0.
    if ((name == "failure" || name == "correction") && c->QueryIntAttribute("chip", &chip) == TIXML_SUCCESS) {
      int to = 0;
      if (map(chip, &to)) {
        c->SetAttribute("chip", to);
        ++kept;
      } else {
        ev->RemoveChild(c);
      }
    }
    c = next;
  }
  return kept;
}

// Stream printing leaves out indentation and line breaks, so there is less text to fit into the
// area.
std::string compact(const TiXmlDocument &doc) {
  TiXmlPrinter p;
  p.SetStreamPrinting();
  doc.Accept(&p);
  return p.CStr();
}

// TinyXML reports an empty document as an error, so a null or empty text gives false.
bool parse(const char *text, TiXmlDocument *doc) {
  doc->Parse(text ? text : "");
  return !doc->Error();
}

vlx_error_code_t read_document(nbm_handle *m, TiXmlDocument *doc, vlx_error_t *err) {
  // The text comes from strdup, hence free as the deleter.
  std::unique_ptr<char, void (*)(void *)> text(mzl_mel_read_text(m, err), std::free);
  if (!text) return set_errorf(MZL_ERR_INTERNAL, err, "the media event log is not readable");
  if (!parse(text.get(), doc)) return set_errorf(MZL_ERR_INTERNAL, err, "the media event log does not parse");
  return 0;
}

// Lays out the history block, the count n, n counts of 4 bytes, the text and a closing zero, then
// deflates the whole. With 3 LEBs and 100 characters of text that is kHistoryBytes + 4 + 12 + 100
// + 1 bytes, the text starting 16 bytes after the history. restore computes the same offsets, so
// both must change together.
vlx_error_code_t pack(const history &h, const std::vector<uint32_t> &counts, const std::string &text,
                      vlx_error_t *err, uint8_t *image) {
  std::vector<uint8_t> plain;
  plain.reserve(kHistoryBytes + 4 + 4 * counts.size() + text.size() + 1);
  plain.insert(plain.end(), h.block, h.block + kHistoryBytes);
  const uint32_t n = uint32_t(counts.size());
  const auto *np = reinterpret_cast<const uint8_t *>(&n);
  plain.insert(plain.end(), np, np + 4);
  const auto *cp = reinterpret_cast<const uint8_t *>(counts.data());
  plain.insert(plain.end(), cp, cp + 4 * counts.size());
  plain.insert(plain.end(), text.begin(), text.end());
  // restore looks for this zero and then uses the text in place as a C string.
  plain.push_back(0);

  // 50000 plain bytes get a buffer of 131072. 200000 get one of 200000, where a stream of 140000
  // can end normally and is still refused below for its size.
  std::vector<uint8_t> out(std::max(kVcAreaBytes, plain.size()));
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return set_errorf(MZL_ERR_INTERNAL, err, "compression failed");
  z.next_in = plain.data();
  z.avail_in = uInt(plain.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int r = deflate(&z, Z_FINISH);
  const size_t produced = z.total_out;
  deflateEnd(&z);
  // A stream that did not end within the buffer is larger than the area.
  if (r == Z_OK || r == Z_BUF_ERROR || (r == Z_STREAM_END && produced > kVcAreaBytes))
    return set_error(MZL_ERR_VC_UNSUITABLE, err);
  if (r != Z_STREAM_END) return set_errorf(MZL_ERR_INTERNAL, err, "compression failed");
  // The image is first touched here, after the last possible failure. The zeros behind the stream
  // do no harm to a later inflate, which stops at the stream's own end, so no length has to be
  // stored.
  std::memset(image, 0, kVcAreaBytes);
  std::memcpy(image, out.data(), produced);
  return 0;
}

vlx_error_code_t require_detached(nbm_handle *m, mzl_error_codes code, vlx_error_t *err) {
  if (vlx_error_code_t r = m->load_required_field(NBM_STATE, err)) return r;
  // Starts as a refused state, so a value that cannot be fetched does not pass for 0.
  uint64_t state = 1;
  m->get_uint64_value(NBM_STATE, &state);
  if (state == 0) return 0;
  // The partner's refusal carries its device address, which tells the caller which of the two
  // modules was meant.
  if (code == MZL_ERR_RELATED_INVALID_STATE) return set_errorf(code, err, m->get_device_address());
  return set_error(code, err);
}

// A module's three parts for an image.
struct module_data {
  history h;
  std::vector<uint32_t> counts;
  TiXmlDocument doc;
};

vlx_error_code_t read_counts_for_save(nbm_handle *m, module_data *d, vlx_error_t *err) {
  vlx_error_code_t r = read_counts(m, &d->counts, err);
  // Too many LEBs is what the save reports as its internal failure.
  if (r) return set_errorf(MZL_ERR_INTERNAL, err, "the erase counts are not readable");
  return 0;
}

// Opens `m` for the save; 9 when it cannot be.
vlx_error_code_t open_for_save(nbm_handle *m, vlx_error_t *err) {
  if (mzl_open(static_cast<handle_base *>(m), nullptr) != 0) return set_error(MZL_ERR_COMMUNICATION, err);
  return 0;
}

}  // namespace

char *mzl_mel_read_text(nbm_handle *nbm, vlx_error_t *err) try {
  nbm_mel_handle mel;
  mel.set_private_override(true);
  mel.set_uint8_value(ID_PRETTY_PRINT, 1, nullptr);
  if (mel.read_from_nbm(static_cast<handle_base *>(nbm), err) != 0) return nullptr;
  const char *text = nullptr;
  if (mel.write_to_xml(&text, err) != 0) return nullptr;
  // A copy made with strdup can be released with free() and does not depend on `mel`, which ends
  // with this function. A null text becomes an empty string, so a null result means failure.
  char *copy = strdup(text ? text : "");
  if (!copy) set_error(MZL_ERR_OUT_OF_MEMORY, err);
  return copy;
} catch (...) {
  set_error(MZL_ERR_OUT_OF_MEMORY, err);
  return nullptr;
}

vlx_error_code_t mzl_mel_write_text(nbm_handle *nbm, vlx_error_t *err, const char *text) try {
  nbm_mel_handle mel;
  // The text is read into a handle of its own first; one that is refused returns before the module
  // is written.
  if (vlx_error_code_t r = mel.read_from_xml(text, err)) return r;
  return mel.write_to_nbm(static_cast<handle_base *>(nbm), err);
} catch (...) {
  return set_error(MZL_ERR_OUT_OF_MEMORY, err);
}

namespace {

vlx_error_code_t save_split(nbm_handle *nbm, vlx_error_t *err, uint8_t *image) {
  if (!nbm || !image) return set_error(MZL_ERR_INVALID_INPUT, err);
  if (vlx_error_code_t r = open_for_save(nbm, err)) return r;
  auto d = std::make_unique<module_data>();
  vlx_error_code_t r = require_detached(nbm, MZL_ERR_INVALID_STATE, err);
  // Each step runs only while r is 0, so a failure at any point still reaches the close at the
  // end.
  if (!r) r = read_history(nbm, &d->h, err);
  if (!r) r = read_counts_for_save(nbm, d.get(), err);
  if (!r) r = read_document(nbm, &d->doc, err);
  if (!r) {
    for_each_event(d->doc, [](TiXmlElement *, TiXmlElement *ev) { remove_actions(ev); });
    r = pack(d->h, d->counts, compact(d->doc), err, image);
  }
  mzl_close(static_cast<handle_base *>(nbm), nullptr);
  return r;
}

vlx_error_code_t save_merge(nbm_handle *nbm, nbm_handle *partner, vlx_error_t *err, uint8_t *image) {
  if (!nbm || !partner || !image) return set_error(MZL_ERR_INVALID_INPUT, err);
  if (vlx_error_code_t r = open_for_save(nbm, err)) return r;
  // From here on two modules are open; if the second cannot be opened, the first must be closed
  // before returning.
  if (vlx_error_code_t r = open_for_save(partner, err)) {
    mzl_close(static_cast<handle_base *>(nbm), nullptr);
    return r;
  }
  auto m = std::make_unique<module_data>();
  auto p = std::make_unique<module_data>();
  vlx_error_code_t r = require_detached(nbm, MZL_ERR_INVALID_STATE, err);
  if (!r) r = require_detached(partner, MZL_ERR_RELATED_INVALID_STATE, err);
  if (!r) r = read_history(nbm, &m->h, err);
  if (!r) r = read_history(partner, &p->h, err);
  // Histories of modules that were never one card are refused before any
  // document is read.
  if (!r)
    for (size_t off : kHistoryKeys)
      if (get32(m->h.block + off) != get32(p->h.block + off)) {
        r = set_errorf(MZL_ERR_INTERNAL, err, "the usage histories do not belong to one card");
        break;
      }
  if (!r) r = read_counts_for_save(nbm, m.get(), err);
  if (!r) r = read_counts_for_save(partner, p.get(), err);
  // The merge below walks both lists with one index, so they must have the same length.
  if (!r && m->counts.size() != p->counts.size())
    r = set_errorf(MZL_ERR_INTERNAL, err, "the modules have different LEB counts");
  if (!r) r = read_document(nbm, &m->doc, err);
  if (!r) r = read_document(partner, &p->doc, err);
  if (!r) {
    // Words other than the four counters come from the module with the larger word at 28; on a tie
    // that is `nbm`.
    history merged = get64(p->h.block + 28) > get64(m->h.block + 28) ? p->h : m->h;
    // The sums use the two source blocks and not the merged one: 500 and 300 give 800, whichever
    // block was taken as the base.
    for (size_t off : kHistoryCounters) put64(merged.block + off, get64(m->h.block + off) + get64(p->h.block + off));
    // Keeps the higher count of each pair, so 120 and 150 give 150. The unknown marker is the
    // largest 32-bit value and wins too: an LEB unknown in either module stays unknown.
    for (size_t i = 0; i < m->counts.size(); ++i)
      if (p->counts[i] > m->counts[i]) m->counts[i] = p->counts[i];
    // Ends up as the last root of `nbm`'s document, where the partner's events are appended.
    TiXmlElement *target = nullptr;
    for (TiXmlElement *root = m->doc.FirstChildElement(UVXC_MEL_ROOT); root;
         root = root->NextSiblingElement(UVXC_MEL_ROOT)) {
      int pads = 0;
      if (root->QueryIntAttribute("pads", &pads) == TIXML_SUCCESS) root->SetAttribute("pads", pads * 2);
      target = root;
    }
    // Must run before the partner's events are appended, or those would be renumbered a second
    // time. Chips move in groups of four to the even groups: 0 to 3 stay, 4 to 7 become 8 to 11.
    for_each_event(m->doc, [](TiXmlElement *, TiXmlElement *ev) {
      map_chips(ev, [](int c, int *to) {
        *to = c % 4 + 8 * (c / 4);
        return true;
      });
      remove_actions(ev);
    });
    // The partner's groups of four take the odd places: its chip 5 becomes 1 + 8 + 4 = 13, while
    // chip 5 of `nbm` became 9.
    for_each_event(p->doc, [&](TiXmlElement *, TiXmlElement *ev) {
      map_chips(ev, [](int c, int *to) {
        *to = c % 4 + 8 * (c / 4) + 4;
        return true;
      });
      remove_actions(ev);
      // TinyXML inserts a clone, so the partner's document keeps its own node. Only events are
      // carried over; the attributes of the partner's root are not.
      if (target) target->InsertEndChild(*ev);
    });
    r = pack(merged, m->counts, compact(m->doc), err, image);
  }
  mzl_close(static_cast<handle_base *>(partner), nullptr);
  mzl_close(static_cast<handle_base *>(nbm), nullptr);
  return r;
}

// Unlike the saves, this neither opens nor closes the module, so the caller must hand over one
// whose control device can be reached.
vlx_error_code_t restore(nbm_handle *nbm, vlx_error_t *err, const uint8_t *image, bool split, uint16_t number) {
  if (!nbm || !image) return set_error(MZL_ERR_INVALID_INPUT, err);
  std::unique_ptr<uint8_t[]> plain(new (std::nothrow) uint8_t[kVcPlainLimit]);
  if (!plain) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return set_error(MZL_ERR_VC_CHANGE_FAILED, err);
  z.next_in = const_cast<uint8_t *>(image);
  // The whole area is offered, padding included, as the image records no compressed length.
  z.avail_in = uInt(kVcAreaBytes);
  z.next_out = plain.get();
  z.avail_out = uInt(kVcPlainLimit);
  const int zr = inflate(&z, Z_FINISH);
  const size_t length = z.total_out;
  inflateEnd(&z);
  // Also catches a stream that needs more than kVcPlainLimit, because inflate then runs out of
  // room before its end.
  if (zr != Z_STREAM_END) return set_error(MZL_ERR_VC_CHANGE_FAILED, err);

  // Every size inside the image must lie within what it inflated to.
  if (length < kHistoryBytes + 4) return set_error(MZL_ERR_VC_CHANGE_FAILED, err);
  const uint32_t n = get32(plain.get() + kHistoryBytes);
  const size_t counts_at = kHistoryBytes + 4;
  // n is bounded first, which keeps 4 * n at 65532 or less, so the sum cannot wrap.
  if (n >= kListWords || counts_at + 4 * size_t(n) > length) return set_error(MZL_ERR_VC_CHANGE_FAILED, err);
  const size_t text_at = counts_at + 4 * size_t(n);
  const char *text = reinterpret_cast<const char *>(plain.get() + text_at);
  // At least one byte must follow the counts, and a zero must lie among them, or reading the text
  // would run past the inflated data.
  if (text_at >= length || std::memchr(text, 0, length - text_at) == nullptr)
    return set_error(MZL_ERR_VC_CHANGE_FAILED, err);

  history h;
  std::memcpy(h.block, plain.get(), kHistoryBytes);
  // Each module of the split restores the same image, so each takes half: 800 becomes 400, and 801
  // also becomes 400.
  if (split)
    for (size_t off : kHistoryCounters) put64(h.block + off, get64(h.block + off) >> 1);
  int fd = -1;
  if (nbm->get_raw_handle(&fd, nullptr) != 0) return set_error(MZL_ERR_VC_CHANGE_FAILED, err);
  vortel_history_arg rec{};
  std::memcpy(rec.block, h.block, kHistoryBytes);
  if (uvxc_set_history(fd, &rec) != 0) return set_error(MZL_ERR_VC_CHANGE_FAILED, err);

  if (vlx_error_code_t r = nbm->load_required_field(NBM_TOTAL_LEB_COUNT, err)) return r;
  uint32_t total = 0;
  nbm->get_uint32_value(NBM_TOTAL_LEB_COUNT, &total);
  if (total != n) return set_errorf(MZL_ERR_INTERNAL, err, "the saved LEB count differs from the module's");
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t count = get32(plain.get() + counts_at + 4 * size_t(i));
    // Nothing is written for an unknown entry.
    if (count == kUnknownCount) continue;
    vortel_set_erase_counts_arg ec{};
    ec.channel = 0;
    // The casts lose nothing, as n is at most 16383. First and last are equal, so each request
    // covers one LEB.
    ec.first = uint16_t(i);
    ec.last = uint16_t(i);
    ec.erase_count = count;
    if (uvxc_set_erase_counts(fd, &ec) != 0) return set_errorf(MZL_ERR_INTERNAL, err, "an erase count was refused");
  }

  // Without a split the text is played as saved; the merge has already numbered its chips for the
  // new layout.
  std::string doc_text = text;
  if (split) {
    TiXmlDocument doc;
    if (!parse(text, &doc)) return set_errorf(MZL_ERR_INTERNAL, err, "the saved media event log does not parse");
    for (TiXmlElement *root = doc.FirstChildElement(UVXC_MEL_ROOT); root;
         root = root->NextSiblingElement(UVXC_MEL_ROOT)) {
      // Controller 0 keeps the serial as it is; for controller 1 a serial of 1234 becomes 1234P1.
      if (number != 0) {
        const char *serial = root->Attribute("serial");
        char buf[160];
        std::snprintf(buf, sizeof buf, "%sP%d", serial ? serial : "", int(number));
        root->SetAttribute("serial", buf);
      }
      int pads = 0;
      if (root->QueryIntAttribute("pads", &pads) == TIXML_SUCCESS) root->SetAttribute("pads", pads / 2);
    }
    for_each_event(doc, [number](TiXmlElement *root, TiXmlElement *ev) {
      // Undoes the merge's numbering: controller 0 keeps the even groups of four and controller 1
      // the odd ones. Chip 13 lies in group 3, so controller 1 takes it as 1 + 4 = 5. `number` has
      // to be 0 or 1 for a chip to match.
      const unsigned kept = map_chips(ev, [number](int c, int *to) {
        if (c < 0 || (c / 4) % 2 != int(number)) return false;
        *to = c % 4 + 4 * (c / 8);
        return true;
      });
      // The event has no chip on this controller. Removing it deletes the node, so it must not be
      // used afterwards.
      if (kept == 0) {
        root->RemoveChild(ev);
        return;
      }
      remove_actions(ev);
    });
    doc_text = compact(doc);
  }
  return mzl_mel_write_text(nbm, err, doc_text.c_str());
}

}  // namespace

// The work above builds documents and buffers that can run out of memory;
// the format's and the update's workers must see that as an error.
vlx_error_code_t mzl_mel_save_before_split(nbm_handle *nbm, vlx_error_t *err, uint8_t *image) {
  try {
    return save_split(nbm, err, image);
  } catch (...) {
    // The exception jumped over the close in save_split, so the module is closed here.
    if (nbm) nbm->close(nullptr);
    return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_mel_save_before_merge(nbm_handle *nbm, nbm_handle *partner, vlx_error_t *err, uint8_t *image) {
  try {
    return save_merge(nbm, partner, err, image);
  } catch (...) {
    if (nbm) nbm->close(nullptr);
    if (partner) partner->close(nullptr);
    return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_mel_restore_after_format(nbm_handle *nbm, vlx_error_t *err, const uint8_t *image, bool split,
                                              uint16_t number) {
  try {
    return restore(nbm, err, image, split, number);
  } catch (...) {
    return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

int mzl_vc_area_read(csr_t *csr, void *buffer, size_t size, size_t offset) try {
  // Testing the offset first keeps the subtraction from wrapping, which adding offset and size
  // would not. Offset 131000 leaves 72 bytes, so a size of 100 is refused.
  if (offset > kVcAreaBytes || size > kVcAreaBytes - offset) return 22;
  // Rounded up to whole 16-bit words: 5 bytes need 3 words.
  std::vector<uint16_t> words((size + 1) / 2);
  // The result is dropped on purpose: an error left by earlier accesses must not count against
  // this read.
  csr_take_error(csr);
  nor_port_enable(csr);
  // A refused register read ends the read at once: it would only give
  // zeros for every word that follows.
  constexpr size_t kChunk = 1024;
  int r = 0;
  for (size_t at = 0; at < size && r == 0; at += kChunk) {
    const size_t n = std::min(kChunk, size - at);
    // `at` is a multiple of 1024 and thus even, so at / 2 is the exact word index: byte 1024 goes
    // to word 512.
    nor_flash_read(csr, uint32_t(kVcAreaNorAddress + offset + at), n, words.data() + at / 2);
    if (csr_take_error(csr)) r = -1;
  }
  nor_flash_idle(csr);
  // The caller's buffer is filled only once every chunk has been read without an error.
  if (r == 0) std::memcpy(buffer, words.data(), size);
  return r;
} catch (...) {
  return -1;
}

int mzl_vc_area_write(csr_t *csr, const void *buffer, size_t size, size_t offset) try {
  if (offset > kVcAreaBytes || size > kVcAreaBytes - offset) return 22;
  // With an odd size the spare byte of the last word stays 0xFF, the erased value of NOR flash.
  std::vector<uint16_t> words((size + 1) / 2, 0xFFFF);
  std::memcpy(words.data(), buffer, size);
  nor_port_enable(csr);
  const int r = nor_flash_program(csr, words.data(), size, int64_t(kVcAreaNorAddress + offset), nullptr);
  nor_flash_idle(csr);
  return r;
} catch (...) {
  return -1;
}

int mzl_vc_request_change(nbm_handle *nbm, bool several, uint16_t value) {
  int fd = -1;
  if (!nbm || nbm->get_raw_handle(&fd, nullptr) != 0) return 1;
  vortel_midprom_arg rec{};
  rec.op = several ? 2 : 1;
  rec.vc_param = value;
  return uvxc_midprom_query(fd, &rec);
}

}  // namespace mzl
