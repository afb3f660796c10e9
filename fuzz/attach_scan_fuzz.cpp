// The data device's attach readers over a seed log with the input's
// patches on its media: the header read and the header pass over every
// erase block, the log's set-up over the headers' geometry, the relink of
// the chain by sequence and the free pool, and the scan's entry loop over
// the chain, each called directly over pages held in memory.
//
// The module, the card and the format are set up once per process; the
// seed logs are written then by the device's own writers and every erase
// block of each kept as its pages in memory. The readers read the media
// from those pages (the FTL's media source, ftl/vlx_media_read.h); no card
// command runs for an input. Before each input the blocks the last input
// patched, and those the picked seed log holds otherwise, are put back in
// memory.
//
// Input: attach_patch.h (a seed log, then patches of its media).
//
// Checks: the log set up over the headers has the geometry they name, as
// the target works it out from the channel's (a sector the driver serves,
// and room in every erase block for as many packets as fit, at least one).
// A relink the log accepts chains its written blocks in rising sequence
// within the log's range, prev and next links agreeing, its counts those
// of the chain, and the free pool holds every erased block; one it refuses
// leaves no chain and no block taken into one. The scan hands on entries
// of chained blocks only, in chain order and rising offsets inside a
// block's data, and changes no link. A log set-up that is refused leaves no
// hooks on the channel. The same passes over the same pages give the same
// outcome (the header pass's table and block states, the chain, the pool,
// the scan's entries). The driver's heap blocks and the host's pages in use
// come back after each input.
//
// Given up against the attach through the rig's device: the rebuild (the
// pre-scan's and the main scan's callbacks, the map and the checkpoint's
// load: the rebuild target holds those), the device check over the map it
// built, and the second attach over what it programmed.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/vlx_chan_fail.h"
#include "engine/vlx_inline.h"
#include "ftl/vlx_checkpoint.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_log_reader.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_scan.h"
#include "ftl/vlx_log_format.h"
#include "attach_patch.h"
#include "attach_script.h"
#include "card/nand_model.h"
#include "engine/kelvane_addr.h"
#include "engine/kelvane_media_ops.h"
#include "ftl_device.h"
#include "ftl_oracle.h"
#include "fuzz_support.h"
#include "media_patch.h"
#include "platform/kvlx_mem.h"
#include "rig_steps.h"
#include "vmk/mem.h"
#include "vmk/testing/host_checks.h"

namespace {
struct outcome;
}  // namespace

namespace {

constexpr uint64_t kSectors = 1000;  // the seeded headers' sector count

// Whether a page reads erased: asked of every page of the blocks an attach
// programmed, before the second attach. The target's own walk, without the
// coverage counters that took a twentieth of an input there.
MEDIA_PATCH_NO_COVERAGE bool erased(const std::vector<uint8_t> &page) {
  for (uint8_t b : page)
    if (b != 0xFF) return false;
  return true;
}
constexpr uint32_t kEraseBlocks = 48;

class Rig : public ftlbench::FtlDevice {
 public:
  // A small card, since every attach reads every erase block's header area;
  // with fewer blocks than this the attach's space check leaves the device
  // read-only, and the seed logs that write after a clean detach could not.
  ftlbench::BenchConfig bench_config() const override {
    ftlbench::BenchConfig c;
    c.erase_blocks = kEraseBlocks;
    return c;
  }
  // The device's sectors as the seeded headers name them: the map, and the
  // rebuild's reverse map over it, span these (and the parameter store)
  // rather than the rig's million, which every attach zeroed and freed.
  uint64_t lbalimit() const override { return kSectors; }
  bool up() {
    if (!set_up()) {
      std::fprintf(stderr, "set-up: %s\n", last_error().c_str());
      return false;
    }
    VLX_FUZZ_CHECK(ch->geometry.first_eb == 0);
    // Nothing else reads this media file: the card computes a page's
    // codewords only where it is looked at (a patch, a view), and a read
    // returns the same.
    nand_->set_parity_owed(true);
    baseline();
    return true;
  }

  // What the blocks had programmed once the log was seeded: every block
  // programmed since is erased after an input.
  void baseline() {
    const uint32_t n = ch->geometry.num_erase_blocks;
    programs_.assign(n, 0);
    erases_.assign(n, 0);
    for (uint32_t eb = 0; eb < n; eb++) {
      programs_[eb] = nand_->program_count(0, eb);
      erases_[eb] = nand_->erase_count(0, eb);
    }
  }

  void reset() {
    client_down();
    log_down();
    if (ch->client_state.state != VLX_CLIENT_DETACHED) vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
    const uint32_t n = ch->geometry.num_erase_blocks;
    for (uint32_t eb = 0; eb < n; eb++) {
      const bool touched = nand_->program_count(0, eb) != programs_[eb] || nand_->erase_count(0, eb) != erases_[eb];
      if (eb == first_eb_ || (touched && vlx_ebmap_eb_is_good(ch, eb))) VLX_FUZZ_CHECK(erase((uint16_t)eb) == 0);
    }
    uint64_t out = 0;
    VLX_FUZZ_CHECK(kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, KELVANE_NO_EB, 0), &out) == 0);
    // No collector while a seed log is written, nor after the script's
    // attaches: it reclaimed the format's block (its header and nothing
    // valid) whenever its thread got to it, before the seed was taken in
    // some processes and not in others, so that the seeds, and what every
    // input over them read, differed from one process to the next (the
    // formatted log attached after a rescan in most, and was refused as a
    // format that never finished in the rest).
    const bool up = log_up() && seed_formatted() && device_up(false);
    if (!up) std::fprintf(stderr, "reset: %s\n", last_error().c_str());
    VLX_FUZZ_CHECK(up);
    baseline();
    vmk_sim_log_clear();
  }

  int do_write(uint64_t first, uint64_t count, unsigned seed) { return write(first, sectors(count, seed)); }
  int do_trim(uint64_t first, uint64_t count) { return trim(first, count); }
  int do_note(const std::vector<uint8_t> &rec) {
    std::vector<uint8_t> r = rec;
    return vlx_log_append_note_sync(&log_.actx, r.data(), (uint32_t)r.size(), 0, nullptr, nullptr);
  }
  int do_raw(const std::vector<uint8_t> &bytes) {
    if (!quiesce()) return -5;
    return append(bytes).status;
  }
  int do_detach() { return detach(); }
  int do_attach() { return attach(kAttachNoAgents); }  // no collector: see reset()
  // What a log brought up over the headers holds whatever they name: a
  // sector the driver serves (512 bytes or more), packets of that sector
  // and its header, the header area and trailer those give, and in every
  // erase block room for at least one packet between the two, as many as
  // fit (worked out here from the channel's geometry).
  bool geometry_holds(const vlx_log &log, std::string *why) {
    const vlx_log_geometry &g = log.data_geom;
    const uint64_t prefix = ch->geometry.ecc_chunk_size, block = ch->geometry.eb_data_bytes;
    const uint64_t sector = log.info.sector_size != 0 ? log.info.sector_size : ch->default_sector_size;
    const uint64_t packet = sector + VLX_PKT_HEADER_BYTES;
    const uint64_t area = prefix * ((prefix + VLX_EB_HEADER_BYTES - 1) / prefix + 1);
    const uint64_t trailer = packet * ((packet + 10015) / packet);
    const uint64_t fit = block > area + trailer ? (block - area - trailer) / packet : 0;
    char line[200];
    if (sector < 512)
      std::snprintf(line, sizeof line, "a log of %llu-byte sectors", (unsigned long long)sector);
    else if (g.packet != packet || g.header_area != area || g.trailer != trailer)
      std::snprintf(line, sizeof line, "sector %llu: packet %u, header area %u, trailer %u (want %llu, %llu, %llu)",
                    (unsigned long long)sector, g.packet, g.header_area, g.trailer, (unsigned long long)packet,
                    (unsigned long long)area, (unsigned long long)trailer);
    else if (fit == 0 || log.eb_packets != fit)
      std::snprintf(line, sizeof line, "sector %llu: %u packets an erase block of %llu bytes, %llu fit",
                    (unsigned long long)sector, log.eb_packets, (unsigned long long)block,
                    (unsigned long long)fit);
    else
      return true;
    *why = line;
    return false;
  }
  // The device and its log down, the client detached: nothing of the
  // driver holds the media.
  void client_down_now() {
    client_down();
    log_down();
    if (ch->client_state.state != VLX_CLIENT_DETACHED) vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
  }
  int do_flush() { return flush(); }
  // Once the power is gone the channel is failed, as the driver fails a
  // lost card, so that no write after the cut waits for it for good.
  void do_cut(uint64_t nth, bool tear) {
    set_tear(tear);
    cut_at(nth);
    watcher_ = std::make_unique<ftlbench::CutWatcher>(nand_.get(), &ch);
  }
  // The module loaded again over the media a cut left; the new card model
  // computes codewords only where it is looked at, as the first did.
  bool reopen_after_cut() {
    set_tear(false);
    // A cut the writes never reached takes the power now; the channel is
    // failed before the watcher goes, whether or not it saw the cut.
    if (!nand_->power_lost() && !lose_power_now()) return false;
    kelvane_channel_fail_quiet(ch);
    watcher_.reset();
    if (!reopen()) return false;
    nand_->set_parity_owed(true);
    return true;
  }
  // The append point to the end of its erase block: the next append opens
  // a fresh one, as the checkpoint's start does.
  int do_next_block() {
    if (!quiesce()) return -5;
    const uint16_t eb = append_point().eb;
    if (eb >= ch->geometry.num_erase_blocks) return 0;
    return vlx_log_set_append_point(&log_, vlx_log_addr_make(kelvane_eb_capacity(ch, eb), eb, 0));
  }
  bool quiet() { return quiesce(); }
  bool log_up_now() const { return log_ready_; }

  // The card's image of every erase block, of each seed log in turn.
  using Images = std::vector<card::NandModel::BlockImage>;
  Images take_images() {
    Images out;
    for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++) out.push_back(nand_->block_image(0, eb));
    return out;
  }
  // The media the readers read from here on: each seed log's pages, and the
  // card's images of its blocks; memory and card hold the first one.
  bool use_memory(const std::vector<Images> &seeds, std::vector<media_patch::Image> pages) {
    seed_pages_ = std::move(pages);
    const uint32_t n = ch->geometry.num_erase_blocks;
    same_.assign(seeds.size() * seeds.size() * n, false);
    for (size_t a = 0; a < seeds.size(); a++)
      for (size_t b = 0; b < seeds.size(); b++)
        for (uint32_t eb = 0; eb < n; eb++) same_[(a * seeds.size() + b) * n + eb] = seeds[a][eb] == seeds[b][eb];
    mem_.set_up(ch, nand_.get(), page_data_, block_data_);
    mem_dirty_.assign(n, true);
    // The card holds the seed log written last.
    current_ = seeds.size() - 1;
    restore(seeds, 0);
    // Every page of the log, and the one after each block's last, reads in
    // memory as through the engine and the card.
    for (const auto &[eb, pg] : seed_pages_[0].pages)
      for (uint32_t p = 0; p <= pg.size() && p < block_data_ / page_data_; p++) {
        std::vector<uint8_t> mem(page_data_);
        mem_.start();
        const int rc = vlx_media_read_raw(ch, kelvane_chan_addr(p * page_data_, eb, 0), mem.data(), page_data_, 0);
        mem_.stop();
        // A page torn by the cut seed's power cut is the end of its block:
        // unreadable through the engine, erased in memory, as the attach
        // takes it.
        const std::vector<uint8_t> card = read_page(eb, p);
        const bool torn_end = p == pg.size() && card.empty() &&
                              std::all_of(mem.begin(), mem.end(), [](uint8_t b) { return b == 0xFF; });
        if (rc != 0 || (mem != card && !torn_end)) {
          std::fprintf(stderr, "set-up: page %u of EB %u reads otherwise in memory\n", p, (unsigned)eb);
          return false;
        }
      }
    mem_.start();
    return true;
  }
  media_patch::Image capture() {
    return media_patch::capture_media(ch, first_eb(), block_data_ / page_data_,
                                      [this](uint16_t eb, uint32_t p) { return read_page(eb, p); });
  }
  std::vector<uint8_t> media_now(uint16_t eb, uint32_t offset, uint32_t bytes) override {
    std::vector<uint8_t> out(bytes);
    if (!mem_.copy(eb, offset, out.data(), bytes)) out.clear();
    return out;
  }
  // The device down, its client detached, and the media of seed log `want`:
  // the blocks an input may have changed (patched, or programmed or erased
  // since the last restore) and, when the seed log changes, those its image
  // holds otherwise.
  void restore(const std::vector<Images> &seeds, size_t want) {
    client_down();
    log_down();
    // The rig keeps the buffers of its card requests until they are let
    // go: the pages read back after an attach (a page each) would pile up
    // in the driver's large-block heap from one input to the next.
    release_buffers();
    if (ch->client_state.state != VLX_CLIENT_DETACHED) vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
    const uint32_t n = ch->geometry.num_erase_blocks;
    for (const auto &[eb, p] : mem_.take_erased()) mem_dirty_[eb] = true;
    for (uint32_t eb = 0; eb < n; eb++) {
      const bool touched = nand_->program_count(0, eb) != programs_[eb] || nand_->erase_count(0, eb) != erases_[eb];
      const bool other = want != current_ && !same_[(want * seeds.size() + current_) * n + eb];
      if (touched || other) nand_->restore_block(0, eb, seeds[want][eb]);
      if (touched || other || mem_dirty_[eb]) put_pages(eb, want);
    }
    current_ = want;
    mem_dirty_.assign(n, false);
    baseline();
    mem_.count_erases();
    forget_notes();
    vmk_sim_log_clear();
  }
  // The patch's bytes into the data of the page holding `offset` of the
  // block, as the readers will read them; cut at the page's end. False
  // when the page holds nothing programmed.
  MEDIA_PATCH_NO_COVERAGE bool patch(uint32_t eb, uint32_t offset, const uint8_t *bytes, size_t len) {
    eb %= ch->geometry.num_erase_blocks;
    const uint32_t cap = kelvane_eb_capacity(ch, (uint16_t)eb);
    if (cap == 0 || len == 0) return false;
    const uint32_t off = offset % cap, p = off / page_data_, in = off % page_data_;
    auto it = mem_.pages().pages.find((uint16_t)eb);
    if (it == mem_.pages().pages.end() || p >= it->second.size()) return false;
    std::vector<uint8_t> &page = it->second[p];
    if (erased(page)) return false;
    std::memcpy(page.data() + in, bytes, std::min<size_t>(len, page.size() - in));
    mem_dirty_[eb] = true;
    return true;
  }
  uint32_t blocks() const { return ch->geometry.num_erase_blocks; }
  // Block `eb` of seed log `want` into memory, as the seed's pages of it.
  MEDIA_PATCH_NO_COVERAGE void put_pages(uint32_t eb, size_t want) {
    auto from = seed_pages_[want].pages.find((uint16_t)eb);
    if (from != seed_pages_[want].pages.end())
      mem_.pages().pages[(uint16_t)eb] = from->second;
    else
      mem_.pages().pages.erase((uint16_t)eb);
  }
  // The media of seed log `want` in memory: the blocks the last input
  // patched and, when the seed log changes, those it holds otherwise.
  MEDIA_PATCH_NO_COVERAGE void restore_memory(size_t want) {
    const uint32_t n = ch->geometry.num_erase_blocks;
    const size_t seeds = seed_pages_.size();
    for (uint32_t eb = 0; eb < n; eb++) {
      const bool other = want != current_ && !same_[(want * seeds + current_) * n + eb];
      if (other || mem_dirty_[eb]) put_pages(eb, want);
    }
    current_ = want;
    mem_dirty_.assign(n, false);
    vmk_sim_log_clear();
  }
  vortel_channel *channel() { return ch; }
  void stop_channel() { kvlx_set_bit(VORTEL_CF_STOP, &ch->flags); }
  outcome pass();

 private:
  std::vector<uint8_t> read_page(uint16_t eb, uint32_t p) {
    enginecard::Result r = enginecard::ChannelRequests::read(eb, p * page_data_, page_data_);
    return r.status == 0 ? r.data : std::vector<uint8_t>{};
  }
  std::unique_ptr<ftlbench::CutWatcher> watcher_;
  size_t current_ = 0;
  std::vector<uint64_t> programs_, erases_;
  // Memory: the pages of each seed log, the pages the readers read now,
  // the blocks they hold otherwise than the seed log, and which blocks two
  // seed logs hold alike ([a][b][eb]).
  std::vector<media_patch::Image> seed_pages_;
  media_patch::MemoryMedia mem_;
  std::vector<bool> mem_dirty_;
  std::vector<bool> same_;
};

Rig *g_rig;
// The device record and the log the passes set up over the headers.
vlx_device g_dev;
vlx_log g_log;
// What the rig found (a device check that did not hold, a request of the
// bench that never completed), from any of its threads.
std::mutex g_found_mu;
std::vector<std::string> g_found;
void keep_finding(const std::string &what) {
  std::lock_guard<std::mutex> hold(g_found_mu);
  g_found.push_back(what);
}

// Any finding of the rig is a finding of the target.
void no_failures(const char *where) {
  std::lock_guard<std::mutex> hold(g_found_mu);
  if (g_found.empty()) return;
  for (const std::string &f : g_found) std::fprintf(stderr, "%s: %s\n", where, f.c_str());
  std::abort();
}

struct cursor {
  const uint8_t *p;
  size_t n;
  bool take(size_t k) { return n >= k; }
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return (uint16_t)(u8() | u8() << 8); }
};

constexpr uint8_t kNoteOps[] = {VLX_PKT_NOTE, VLX_PKT_CKPT_START, VLX_PKT_CKPT_WRITTEN, VLX_PKT_CKPT_END};
constexpr uint32_t kNoteLens[] = {VLX_CKPT_NOTE_BYTES, VLX_CKPT_END_BYTES, 64, 88};

}  // namespace

// What the driver holds after a reset: the heap's blocks and the host's
// pages in use. Each input ends at the same state, so the blocks come back
// exactly. The pages may stand a few above their count at the first reset
// (one was seen, once in a hundred inputs, not again when the input ran
// alone: the channel's worker, which stays up, still held it), so they are
// allowed a slack that a page kept by every input would pass within a few
// dozen inputs.
constexpr uint64_t kPageSlack = 16;
struct held {
  size_t blocks;
  uint64_t pages;
  bool within(const held &first) const { return blocks == first.blocks && pages <= first.pages + kPageSlack; }
};
// The pages the driver's heap has taken from its pool are left out of the
// pages: the heap keeps its extents until it is destroyed, so an input that
// first reaches a higher mark (an attach that builds the atomic-write
// contexts of a header naming atomic writes) leaves them with the heap, and
// what the heap holds is checked by its blocks, exactly.
held held_now() {
  return {vmk_sim_mem_heap_blocks(vmklnx_nubrim_mzl_HeapID),
          vmk_sim_mem_pages_in_use() - vmk_sim_mem_heap_size(vmklnx_nubrim_mzl_HeapID) / 4096};
}
held g_held;

namespace {

// Runs a seed log's script on the attached device, then leaves the device
// quiet with the log it wrote (unclean unless the script ended with a
// detach).
void run_script(Rig &r, const std::string &script) {
  cursor c{reinterpret_cast<const uint8_t *>(script.data()), script.size()};
  bool attached = true, cut = false;
  while (attached && c.n > 0) {
    const uint8_t op = c.u8() % attach_script::kOps;
    switch (op) {
      case attach_script::kWrite: {
        const uint64_t first = c.u16() % kSectors;
        const uint64_t count = std::min<uint64_t>(c.u8() % 64 + 1, kSectors - first);
        const int rc = r.do_write(first, count, c.u8());
        VLX_FUZZ_CHECK(cut || rc == 0);
        break;
      }
      case attach_script::kTrim: {
        const uint64_t first = c.u16() % kSectors;
        const uint64_t count = std::min<uint64_t>(c.u8() % 64 + 1, kSectors - first);
        VLX_FUZZ_CHECK(r.do_trim(first, count) == 0);
        break;
      }
      case attach_script::kNote: {
        const uint8_t kind = c.u8();
        uint64_t key = 0;
        for (int i = 0; i < 7; i++) key |= uint64_t(c.u8()) << (8 * i);
        const uint32_t len = kNoteLens[c.u8() % 4];
        std::vector<uint8_t> rec(len, 0);
        vlx_pkt_header_encode(rec.data(), kind < attach_script::kRawKinds ? kNoteOps[kind % 4] : kind, key);
        for (uint32_t i = VLX_PKT_HEADER_BYTES; i < len && c.n > 0; i++) rec[i] = c.u8();
        (void)r.do_note(rec);
        break;
      }
      case attach_script::kRaw: {
        const size_t len = std::min<size_t>(c.u16() % 4097, c.n);
        std::vector<uint8_t> bytes(c.p, c.p + len);
        c.p += len;
        c.n -= len;
        if (len != 0) (void)r.do_raw(bytes);
        break;
      }
      case attach_script::kDetach:
        VLX_FUZZ_CHECK(r.do_detach() == 0);
        attached = r.do_attach() == 0;
        break;
      case attach_script::kFlush:
        VLX_FUZZ_CHECK(r.do_flush() == 0);
        break;
      case attach_script::kNextBlock:
        (void)r.do_next_block();
        break;
      case attach_script::kCut: {
        const uint64_t nth = c.u8() % 16 + 1;
        r.do_cut(nth, (c.u8() & 1) != 0);
        cut = true;
        break;
      }
    }
  }
  if (cut) {
    VLX_FUZZ_CHECK(r.reopen_after_cut());
    return;
  }
  VLX_FUZZ_CHECK(attached);
  (void)r.do_flush();
  (void)r.quiet();
}

std::vector<Rig::Images> g_seeds;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  // The device's collector threads and the driver's caches allocate while an
  // input runs, so libFuzzer's leak check would run every input twice; the
  // driver's memory is checked here instead (held_now()).
  static std::vector<char *> args(*argv, *argv + *argc);
  static char no_leaks[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, no_leaks);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  ftlrig::set_finding_sink(keep_finding);
  g_rig = new Rig();
  VLX_FUZZ_CHECK(g_rig->up());
  no_failures("set-up");
  // Each seed log over the formatted one, by the device's own writers.
  std::vector<media_patch::Image> pages;
  for (const auto &[name, script] : attach_patch::seed_logs()) {
    g_rig->reset();
    run_script(*g_rig, script);
    no_failures(name.c_str());
    g_rig->client_down_now();
    g_seeds.push_back(g_rig->take_images());
    pages.push_back(g_rig->capture());
  }
  g_rig->baseline();
  VLX_FUZZ_CHECK(g_rig->use_memory(g_seeds, std::move(pages)));
  no_failures("memory");
  vlx_device_init(&g_dev, "vlxnbm0", 0, VLX_DEV_RUNNING);
  // From here on nothing reaches the engine: the readers read memory. The
  // channel is marked stopping, as for a card going away, so that a log's
  // teardown sends it no append point (a command through the channel's
  // worker and back for every log an input sets up).
  g_rig->stop_channel();
  g_held = held_now();
  return 0;
}

namespace {

// One entry the scan handed on: which callback, where, and a digest of
// the bytes it was given.
struct entry {
  uint8_t kind;
  uint64_t addr;
  uint64_t digest;
  MEDIA_PATCH_NO_COVERAGE bool operator==(const entry &o) const { return kind == o.kind && addr == o.addr && digest == o.digest; }
};
// What an erase block's state holds after the passes.
struct block {
  int32_t func;
  uint64_t seq;
  uint32_t generation;
  uint16_t next, prev;
  MEDIA_PATCH_NO_COVERAGE bool operator==(const block &o) const {
    return func == o.func && seq == o.seq && generation == o.generation && next == o.next && prev == o.prev;
  }
};
constexpr int kNotReached = 1;
// What the attach's readers made of the media: each step's result (or
// kNotReached), the header pass's table, every block's state, the chain,
// the free pool and the scan's entries.
struct outcome {
  int headers = kNotReached, init = kNotReached, relink = kNotReached, scan = kNotReached;
  vlx_log_info table[4] = {};
  std::vector<block> blocks;
  uint16_t head = VLX_NO_EB, tail = VLX_NO_EB;
  uint32_t chain_count = 0, corrupt = 0, free_count = 0;
  uint64_t chain_packets = 0;
  uint32_t flags = 0;
  std::vector<entry> entries;
  MEDIA_PATCH_NO_COVERAGE bool operator==(const outcome &o) const {
    return headers == o.headers && init == o.init && relink == o.relink && scan == o.scan &&
           std::memcmp(table, o.table, sizeof table) == 0 && blocks == o.blocks && head == o.head && tail == o.tail &&
           chain_count == o.chain_count && corrupt == o.corrupt && free_count == o.free_count &&
           chain_packets == o.chain_packets && flags == o.flags && entries == o.entries;
  }
};

MEDIA_PATCH_NO_COVERAGE uint64_t digest(uint64_t h, const uint8_t *p, size_t n) {
  if (h == 0) h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The scan's callbacks: each entry is recorded and the scan goes on. A run
// of data (or of bitmap packets) is read on by the scan's run reader, as
// the rebuild's callbacks read it, and recorded with its count; a metadata
// block is stepped over as the scan steps over one nobody takes.
MEDIA_PATCH_NO_COVERAGE outcome *of(vlx_scan *sc) { return static_cast<outcome *>(sc->arg); }
MEDIA_PATCH_NO_COVERAGE int keep(vlx_scan *sc, uint8_t kind, const uint8_t *bytes, size_t len) {
  of(sc)->entries.push_back({kind, sc->entry_addr, digest(0, bytes, len)});
  return 0;
}
MEDIA_PATCH_NO_COVERAGE int keep_run(vlx_scan *sc, uint8_t kind) {
  uint32_t count = 0;
  uint8_t first[8] = {};
  const int rc = vlx_scan_read_run(sc->reader, &count, first);
  of(sc)->entries.push_back({kind, sc->entry_addr, digest(digest(0, first, sizeof first),
                                                          reinterpret_cast<const uint8_t *>(&count), sizeof count)});
  return rc;
}
const vlx_scan_ops kRecordOps = {
    [](vlx_scan *sc, const uint8_t *p, uint32_t len) { return keep(sc, 0, p, len); },
    [](vlx_scan *sc, const uint8_t *n) { return keep(sc, 1, n, 40); },
    [](vlx_scan *sc, const uint8_t *) { return keep_run(sc, 2); },
    [](vlx_scan *sc, const uint8_t *p, uint32_t len, uint64_t) { return keep(sc, 3, p, len); },
    [](vlx_scan *sc, const uint8_t *n, uint64_t) { return keep(sc, 4, n, 40); },
    [](vlx_scan *sc, const uint8_t *h) {
      keep(sc, 5, h, VLX_PKT_HEADER_BYTES);
      return vlx_log_file_skip(sc->reader, sc->reader->log->meta_geom.packet);
    },
    [](vlx_scan *sc, const uint8_t *n, uint64_t) { return keep(sc, 6, n, 64); },
    [](vlx_scan *sc, const uint8_t *) { return keep_run(sc, 7); },
    [](vlx_scan *sc, const uint8_t *p, uint32_t len) { return keep(sc, 8, p, len); },
};

MEDIA_PATCH_NO_COVERAGE void take_blocks(const vlx_leb_state *states, uint32_t n, std::vector<block> *out) {
  out->clear();
  for (uint32_t eb = 0; eb < n; eb++)
    out->push_back({states[eb].func.state, states[eb].seq, states[eb].generation, states[eb].next, states[eb].prev});
}

// The chain a relink left: from the head by its next links, rising in
// sequence, inside the log's range, each link's prev the block before it,
// ending at the tail with the chain's counts; the pool holds the erased
// blocks.
MEDIA_PATCH_NO_COVERAGE void check_chain(vlx_log &log) {
  const uint32_t first = log.first_eb, end = first + log.eb_count;
  uint32_t count = 0, erased = 0;
  uint64_t packets = 0;
  uint16_t prev = VLX_NO_EB;
  for (uint16_t eb = log.head; eb != VLX_NO_EB; eb = log.states[eb].next) {
    VLX_FUZZ_CHECK(eb >= first && eb < end);
    VLX_FUZZ_CHECK(++count <= log.eb_count);
    VLX_FUZZ_CHECK(log.states[eb].func.state == VLX_LEB_FUNC_CLOSED);
    VLX_FUZZ_CHECK(log.states[eb].prev == prev);
    VLX_FUZZ_CHECK(prev == VLX_NO_EB || log.states[eb].seq > log.states[prev].seq);
    VLX_FUZZ_CHECK(log.states[eb].generation == log.info.generation);
    packets += vlx_log_eb_packets(&log, eb);
    prev = eb;
  }
  VLX_FUZZ_CHECK(prev == log.tail);
  VLX_FUZZ_CHECK(count == log.chain_count);
  VLX_FUZZ_CHECK(packets == log.chain_packets);
  for (uint32_t eb = first; eb < end; eb++) {
    const int32_t f = log.states[eb].func.state;
    if (f == VLX_LEB_FUNC_ERASED) erased++;
    // No block that the chain does not hold is closed.
    if (f == VLX_LEB_FUNC_CLOSED) {
      bool linked = false;
      for (uint16_t c = log.head; c != VLX_NO_EB && !linked; c = log.states[c].next) linked = c == eb;
      VLX_FUZZ_CHECK(linked);
    }
  }
  VLX_FUZZ_CHECK(log.free_count == erased);
}

// The scan's entries lie in chained blocks, in chain order, at rising
// offsets inside a block's data.
MEDIA_PATCH_NO_COVERAGE void check_entries(vlx_log &log, const std::vector<entry> &entries, uint32_t block_bytes) {
  std::vector<int> position(log.channel->geometry.num_erase_blocks, -1);
  int k = 0;
  for (uint16_t eb = log.head; eb != VLX_NO_EB; eb = log.states[eb].next) position[eb] = k++;
  int at = -1;
  uint32_t offset = 0;
  for (const entry &e : entries) {
    const uint16_t eb = vlx_log_addr_eb(e.addr);
    const uint32_t off = vlx_log_addr_offset(e.addr);
    VLX_FUZZ_CHECK(eb < position.size() && position[eb] >= 0);
    VLX_FUZZ_CHECK(position[eb] >= at);
    VLX_FUZZ_CHECK(position[eb] > at || off > offset);
    VLX_FUZZ_CHECK(off >= log.data_geom.header_area && off < block_bytes);
    at = position[eb];
    offset = off;
  }
}

}  // namespace

// The attach's readers over the media as memory holds it, in the attach's
// order: the header pass, the format's checks, the log over the headers'
// geometry, the relink and the free pool, the scan over the chain; then
// everything is let go.
MEDIA_PATCH_NO_COVERAGE outcome Rig::pass() {
  outcome o;
  vlx_leb_state *states = nullptr;
  VLX_FUZZ_CHECK(vlx_leb_states_alloc(ch, &states) == 0);
  const uint32_t n = ch->geometry.num_erase_blocks;
  o.headers = vlx_read_eb_headers(ch, states, o.table, 4, 0);
  take_blocks(states, n, &o.blocks);
  if (o.headers == 0 && (ch->format_unsupported || o.table[0].log_id == 0)) o.init = -EINVAL;
  if (o.headers == 0 && o.init == kNotReached) {
    o.init = vlx_log_init(&g_log, "data", ch, states, &o.table[0], &g_dev);
    if (o.init != 0) VLX_FUZZ_CHECK(ch->client_ops == nullptr && ch->client_ctx == nullptr);
  }
  if (o.init == 0) {
    std::string why;
    if (!geometry_holds(g_log, &why)) {
      std::fprintf(stderr, "attach: %s\n", why.c_str());
      VLX_FUZZ_CHECK(!"the header pass brought up a log its erase blocks cannot hold");
    }
    std::vector<block> before;
    take_blocks(states, n, &before);
    o.relink = vlx_attach_relink_headers(&g_log);
    if (o.relink == 0) {
      vlx_attach_link_erased(&g_log);
      check_chain(g_log);
    } else {
      // Refused: no chain, and no block taken into one.
      VLX_FUZZ_CHECK(g_log.head == VLX_NO_EB && g_log.tail == VLX_NO_EB && g_log.chain_count == 0);
      std::vector<block> after;
      take_blocks(states, n, &after);
      VLX_FUZZ_CHECK(after == before);
    }
    if (o.relink == 0 && g_log.head != VLX_NO_EB) {
      std::vector<block> chained;
      take_blocks(states, n, &chained);
      vlx_log_file f{};
      VLX_FUZZ_CHECK(vlx_log_file_init(&f, &g_log) == 0);
      // The rebuild's own step before its scans: a scan of a log in any
      // other state ends at once, as interrupted.
      vlx_transition_state(&g_log.state, VLX_LOG_SCANNING, 0);
      vlx_scan sc{};
      vlx_scan_init(&sc, &f, &kRecordOps);
      sc.arg = &o;
      o.scan = vlx_log_scan(&sc, vlx_log_addr_make(g_log.data_geom.header_area, g_log.head, 0), VLX_LOG_ADDR_NONE, 1);
      vlx_scan_destroy(&sc);
      vlx_log_file_free(&f);
      check_entries(g_log, o.entries, ch->geometry.eb_data_bytes);
      // The scan reads; it moves no link.
      std::vector<block> after;
      take_blocks(states, n, &after);
      VLX_FUZZ_CHECK(after == chained);
    }
    take_blocks(states, n, &o.blocks);
    o.head = g_log.head;
    o.tail = g_log.tail;
    o.chain_count = g_log.chain_count;
    o.chain_packets = g_log.chain_packets;
    o.corrupt = g_log.corrupt_count;
    o.free_count = g_log.free_count;
    o.flags = (uint32_t)g_log.flags;
    vlx_log_teardown(&g_log);
    VLX_FUZZ_CHECK(ch->client_ops == nullptr);
  }
  vlx_leb_states_free(ch, states);
  return o;
}

namespace {

// With VLX_FUZZ_DRIVER_LOG set, each input's outcome and the driver's lines
// of it go to standard error: each step's result and a digest of the
// chain and the scan's entries, so that two builds can be compared over
// the same inputs.
void show_outcome(const outcome &o) {
  static const bool show = std::getenv("VLX_FUZZ_DRIVER_LOG") != nullptr;
  if (!show) return;
  uint64_t h = digest(0, reinterpret_cast<const uint8_t *>(o.blocks.data()), 0);
  for (const block &b : o.blocks) {
    h = digest(h, reinterpret_cast<const uint8_t *>(&b.seq), sizeof b.seq);
    h = digest(h, reinterpret_cast<const uint8_t *>(&b.next), sizeof b.next);
  }
  for (const entry &e : o.entries) h = digest(h, reinterpret_cast<const uint8_t *>(&e.digest), sizeof e.digest);
  // The entries by callback: trim, start, data, erase-count, written,
  // metadata block, atomic, bitmap, erase.
  unsigned kinds[9] = {};
  for (const entry &e : o.entries) kinds[e.kind]++;
  std::fprintf(stderr,
               "attach: headers %d, log %d, relink %d, scan %d, %u chained, %u free, %zu entries (%u %u %u %u %u %u %u %u %u), "
               "%016llx\n",
               o.headers, o.init, o.relink, o.scan, o.chain_count, o.free_count, o.entries.size(), kinds[0], kinds[1], kinds[2],
               kinds[3], kinds[4], kinds[5], kinds[6], kinds[7], kinds[8], (unsigned long long)h);
  for (const std::string &line : vmk_testing::log_lines())
    std::fprintf(stderr, "%s%s", line.c_str(), !line.empty() && line.back() == '\n' ? "" : "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Rig &r = *g_rig;
  if (size == 0) return 0;
  cursor c{data + 1, size - 1};
  r.restore_memory(data[0] % g_seeds.size());
  for (size_t k = 0; k < attach_patch::kMaxPatches && c.take(5); k++) {
    const uint32_t eb = c.u8();
    const uint32_t offset = c.u8() | c.u8() << 8 | c.u8() << 16;
    const size_t len = std::min<size_t>(c.u8(), c.n);
    (void)r.patch(eb, offset, c.p, len);
    c.p += len;
    c.n -= len;
  }
  const outcome first = r.pass();
  show_outcome(first);
  const outcome again = r.pass();
  VLX_FUZZ_CHECK(again == first);
  no_failures("attach");
  const held now = held_now();
  if (!now.within(g_held))
    std::fprintf(stderr, "driver memory: %zu blocks, %llu pages (%zu, %llu after the first reset)\n", now.blocks,
                 (unsigned long long)now.pages, g_held.blocks, (unsigned long long)g_held.pages);
  VLX_FUZZ_CHECK(now.within(g_held));
  return 0;
}
