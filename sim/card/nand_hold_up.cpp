// The hold-up area (hw_contract.h M3): what the hold-up power would write
// out of each pipeline, kept in the media file after the NAND's bytes, and
// its write-out when a file that holds it is opened.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "card/nand_model.h"

namespace card {

namespace {

constexpr uint32_t kStateMagic = 0x31505548;  // "HUP1"

struct Reader {
  std::span<const uint8_t> b;
  size_t at = 0;
  bool ok = true;
  uint32_t u32() {
    uint32_t v = 0;
    if (!take(4)) return 0;
    std::memcpy(&v, b.data() + at - 4, 4);
    return v;
  }
  uint64_t u64() {
    const uint64_t lo = u32();
    return lo | uint64_t(u32()) << 32;
  }
  // A count of items of `each` bytes that the rest of the state can hold.
  uint64_t count(uint64_t each) {
    const uint64_t n = u64();
    if (!ok || n > (b.size() - at) / each) ok = false;
    return ok ? n : 0;
  }
  bool take(size_t n) {
    if (!ok || b.size() - at < n) return ok = false;
    at += n;
    return true;
  }
};

// The array while the hold-up power writes out at open: nothing is posted
// or counted, the pad groups are as the card had them, and the ring's
// entries are the ones saved.
class SavedPort final : public NandPort {
 public:
  uint32_t pad_groups = 1;
  std::vector<std::pair<uint32_t, uint32_t>> announced;
  void post_event(unsigned, uint32_t, std::span<const uint32_t>) override {}
  uint32_t bank_count(unsigned, unsigned) override { return 0; }
  void set_register(unsigned, uint32_t, uint32_t) override {}
  uint32_t get_register(unsigned, uint32_t reg) override { return reg == hw::conf::kPadGroupEnable ? pad_groups : 0; }
  void complete_bank(unsigned, unsigned) override {}
  void log(const std::string &) override {}
  std::vector<std::pair<uint32_t, uint32_t>> posted_flush_setups(unsigned) override { return announced; }
};

}  // namespace

// Serialises into memory the caller sized, or with no memory only counts
// the bytes: the state is sized first, then written once where it goes.
struct NandModel::Writer {
  uint8_t *p = nullptr;
  size_t n = 0;
  void u32(uint32_t v) {
    if (p) std::memcpy(p + n, &v, 4);
    n += 4;
  }
  void u64(uint64_t v) {
    u32(uint32_t(v));
    u32(uint32_t(v >> 32));
  }
  // Bytes [from, to) of a run whose first `kept` bytes are in place
  // already.
  template <typename It>
  void bytes(It from, It to, size_t kept = 0) {
    const size_t k = size_t(to - from);
    if (p) std::copy(from + std::ptrdiff_t(kept), to, p + n + kept);
    n += k;
  }
};

uint64_t NandModel::new_out_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Per pipeline: the registers of N14 (brown-out, power-cut, filler, ECC
// mode) and the pad groups; with detection armed also the flush set-up the
// registers hold so far, the waiting flush programs, the buffered bytes and
// the announced ring entries. Without detection the hold-up power writes
// nothing, so nothing more is kept.
void NandModel::hold_up_state(NandPort &port, Writer &w, const std::vector<OutMark> *had,
                              std::vector<OutMark> *now) {
  if (now) now->assign(chans_.size(), OutMark{});
  w.u32(kStateMagic);
  w.u32(uint32_t(chans_.size()));
  auto setups = [&](const std::vector<WriteSetup> &v) {
    w.u64(v.size());
    for (const WriteSetup &s : v) {
      w.u32(s.word);
      w.u32(s.data_pads);
      w.u32(s.parity_pad);
    }
  };
  for (unsigned pi = 0; pi < chans_.size(); ++pi) {
    const Chan &c = chans_[pi];
    w.u32(c.brownout);
    w.u32(c.powercut);
    w.u32(c.filler);
    w.u32(c.ecc_mode);
    w.u32(port.get_register(pi, hw::conf::kPadGroupEnable));
    const bool armed = detection_armed(c);
    w.u32(armed);
    if (!armed) continue;
    for (uint32_t v : c.fp_units) w.u32(v);
    for (uint32_t v : c.fp_row) w.u32(v);
    w.u32(c.fp_row_written);
    w.u32(c.fp_select_dbc);
    w.u32(c.fp_select_db8);
    setups(c.wsetups);
    w.u64(c.flushes.size());
    for (const Flush &f : c.flushes) {
      w.u32(f.cmd.bank);
      w.u32(f.cmd.word);
      w.u32(f.cmd.planes);
      w.u32(f.cmd.pad_select[0]);
      w.u32(f.cmd.pad_select[1]);
      w.u32(f.cmd.faulted);
      w.u32(f.final);
      for (unsigned i = 0; i < 2; ++i) {
        w.u32(f.row[i]);
        w.u32(f.units[i]);
      }
      setups(f.setups);
      w.u64(f.cmd.address.size());
      w.bytes(f.cmd.address.begin(), f.cmd.address.end());
    }
    w.u64(c.out.size());
    // The same run, nothing taken from it since, where it was: the slot
    // holds its first bytes already.
    size_t kept = 0;
    if (had && pi < had->size()) {
      const OutMark &m = (*had)[pi];
      if (m.id == c.out_id && m.taken == c.out_taken && m.at == w.n && m.len <= c.out.size()) kept = size_t(m.len);
    }
    if (now) (*now)[pi] = OutMark{c.out_id, c.out_taken, c.out.size(), w.n};
    w.bytes(c.out.begin(), c.out.end(), kept);
    w.u64(c.announced.size());
    for (const auto &[reg, value] : c.announced) {
      w.u32(reg);
      w.u32(value);
    }
  }
}

void NandModel::save_hold_up(NandPort &port) {
  if (restoring_ || !hold_dirty_) return;
  hold_dirty_ = false;
  // A save follows nearly every command while detection is armed, and the
  // buffered bytes it holds run to a page: sized first, the state is
  // written once, straight into the slot where the store maps one, else
  // into the buffer the last save used. Saves alternate between the
  // store's two slots, so the slot this one writes holds what the save
  // before the last wrote: of the buffered bytes, which commands mostly
  // append to, only those appended since then are copied.
  Writer size;
  hold_up_state(port, size);
  bool saved;
  if (uint8_t *slot = media_->state_slot(size.n)) {
    const uint64_t save = ++saves_in_place_;
    SlotMarks &marks = slot_marks_[save % 2];
    const bool known = hold_up_in_place_ && marks.save != 0 && marks.save + 2 == save;
    Writer w{slot};
    hold_up_state(port, w, known ? &marks.chans : nullptr, &marks_now_);
    marks.chans.swap(marks_now_);
    saved = media_->commit_state(w.n);
    marks.save = save;
    if (!saved) slot_marks_[0].save = slot_marks_[1].save = 0;  // the slot's bytes are nobody's
  } else {
    hold_buf_.resize(size.n);
    Writer w{hold_buf_.data()};
    hold_up_state(port, w);
    saved = media_->save_state(hold_buf_);
    slot_marks_[0].save = slot_marks_[1].save = 0;  // the slots were written elsewhere
  }
  if (!saved && !hold_up_lost_) {
    // What the hold-up power would write out is not in the file: a process
    // that dies now loses it. The capacitor reads discharged, so the driver
    // finds no power-cut flush to count on.
    hold_up_lost_ = true;
    port.log("hold-up area: " + std::to_string(size.n) + " bytes of state not saved in " + media_->path() + ": " +
             std::strerror(errno) + "; power-cut flush unavailable");
  }
  if (hold_up_lost_)
    for (unsigned p = 0; p < g_.pipelines; ++p) port.set_register(p, hw::ctl::kSysmonCapacitor, 0);
}

std::vector<uint8_t> NandModel::saved_hold_up() {
  std::lock_guard<std::mutex> lk(mu_);
  return media_->saved_state();
}

void NandModel::set_hold_up_in_place(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  hold_up_in_place_ = on;
}

void NandModel::hold_up_sync(NandPort &port) {
  if (!hold_dirty_) return;
  std::lock_guard<std::mutex> lk(mu_);
  save_hold_up(port);
}

void NandModel::announced_setups(unsigned pi, std::vector<std::pair<uint32_t, uint32_t>> entries) {
  std::lock_guard<std::mutex> lk(mu_);
  if (pi >= chans_.size() || chans_[pi].announced == entries) return;
  chans_[pi].announced = std::move(entries);
  hold_up_changed(chans_[pi]);
}

// A file whose area holds saved state: each pipeline whose detection was
// armed gets the hold-up power's write-out (N14) from what was saved, as if
// the power had gone when the host process died; the rest is discarded.
// The area ends only once the write-out is done, so a process that dies
// during it leaves it to the next open, which programs the same bytes.
void NandModel::write_out_saved_state() {
  const std::vector<uint8_t> state = media_->saved_state();
  Reader r{state};
  if (state.empty() || r.u32() != kStateMagic || r.u32() != chans_.size()) {
    media_->clear_saved_state();
    return;
  }
  auto setups = [&](std::vector<WriteSetup> &v) {
    v.resize(size_t(r.count(12)));
    for (WriteSetup &s : v) {
      s.word = r.u32();
      s.data_pads = r.u32();
      s.parity_pad = r.u32();
    }
  };
  struct Saved {
    Chan chan;
    SavedPort port;
    bool armed = false;
  };
  std::vector<Saved> saved(chans_.size());
  for (unsigned pi = 0; pi < chans_.size() && r.ok; ++pi) {
    Saved &s = saved[pi];
    Chan &c = s.chan;
    c.brownout = r.u32();
    c.powercut = r.u32();
    c.filler = r.u32();
    c.ecc_mode = r.u32();
    s.port.pad_groups = r.u32();
    s.armed = r.u32() != 0;
    if (!s.armed) continue;
    for (uint32_t &v : c.fp_units) v = r.u32();
    for (uint32_t &v : c.fp_row) v = r.u32();
    c.fp_row_written = r.u32();
    c.fp_select_dbc = r.u32();
    c.fp_select_db8 = r.u32();
    setups(c.wsetups);
    c.flushes.resize(size_t(r.count(4 * 11 + 16)));
    for (Flush &f : c.flushes) {
      f.cmd.pipeline = pi;
      f.cmd.op = NandOp::Program;
      f.cmd.bank = r.u32();
      f.cmd.word = r.u32();
      f.cmd.planes = r.u32();
      f.cmd.pad_select[0] = r.u32();
      f.cmd.pad_select[1] = r.u32();
      f.cmd.faulted = r.u32() != 0;
      f.final = r.u32() != 0;
      for (unsigned i = 0; i < 2; ++i) {
        f.row[i] = r.u32();
        f.units[i] = r.u32();
      }
      setups(f.setups);
      const size_t n = size_t(r.count(1));
      if (r.ok) f.cmd.address.assign(state.begin() + std::ptrdiff_t(r.at), state.begin() + std::ptrdiff_t(r.at + n));
      r.take(n);
    }
    const size_t n = size_t(r.count(1));
    if (r.ok) c.out.assign(state.begin() + std::ptrdiff_t(r.at), state.begin() + std::ptrdiff_t(r.at + n));
    r.take(n);
    s.port.announced.resize(size_t(r.count(8)));
    for (auto &[reg, value] : s.port.announced) {
      reg = r.u32();
      value = r.u32();
    }
  }
  if (r.ok) {
    std::lock_guard<std::mutex> lk(mu_);
    restoring_ = true;
    for (unsigned pi = 0; pi < chans_.size(); ++pi) {
      Saved &s = saved[pi];
      if (!s.armed || !detection_armed(s.chan)) continue;
      Chan &c = chans_[pi];
      const uint32_t correction = c.correction;
      c = std::move(s.chan);
      c.correction = correction;
      end_of_power(pi, s.port);
      c = Chan{};
      c.correction = correction;
    }
    restoring_ = false;
    hold_dirty_ = false;
  }
  media_->clear_saved_state();
}

}  // namespace card
