// The card's NAND arrays behind its NAND command interface: the flush
// programs, bank syncs, erases and reads that the driver's emitters write to
// the command ring, decoded as hw_contract.h (N1-N12) says, on arrays whose
// contents live in a media file (M1, M2).
//
// Thread safety: the card calls the NandArray entry points under its own
// lock; the views take the array's lock and may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "card/bch.h"
#include "card/hardware_description.h"
#include "card/card_model.h"
#include "card/hw_contract.h"
#include "card/media_store.h"

namespace card {

enum class NandFault : uint8_t {
  AddressCycles,   // wrong number of address bytes (or lanes that differ) for the command
  ShortTransfer,   // a transfer length shorter than the pad bytes the set-up needs
  DoubleProgram,   // a program of a page that is not erased (bytes ANDed)
  OutsideChip,     // erase block, page row or column outside the chip
  SetupMismatch,   // stream set-ups that do not match the command's planes, or an empty data-pad mask
  NoFlushProgram,  // a bank sync with no flush program waiting
  ShortPageData,   // fewer packetizer bytes than the page takes at a bank sync
  UnknownCommand,  // a bank command word the card does not know
  kCount
};
const char *nand_fault_name(NandFault f);

enum class NandOp : uint8_t { Erase, Program, Read, SetLevels, Reset, Bare, Unknown };

// One decoded NAND command, as the card executed it.
struct NandCommand {
  unsigned pipeline = 0, bank = 0;
  NandOp op = NandOp::Unknown;
  uint32_t word = 0;          // bank command or flush-program word
  unsigned planes = 1;        // planes the command covers
  unsigned plane = 0;         // first plane
  uint32_t block = 0, page = 0;
  uint32_t pad_select[2] = {};
  uint32_t column = 0;        // reads: per-pad byte of the first plane
  unsigned substitute = 31;   // reads: bits 5-9 of the word
  uint64_t bytes = 0;         // data bytes programmed, or delivered to the depacketizer
  std::vector<uint8_t> address;  // address bytes as received
  bool faulted = false;
};

// How a bank's page lies over the pads of one plane (for the views).
struct PlaneLayout {
  uint32_t raw_bytes = 0;   // the plane's share of the page's raw bytes
  uint32_t data_pads = 0;   // data-pad mask
  uint32_t parity_pad = hw::kNoPad;
};

class NandModel final : public NandArray {
 public:
  // Opens (or creates) the media file; throws as MediaStore::open does.
  NandModel(const NandGeometry &g, const std::string &media_path);
  // A described card: its array's shape, its configuration registers
  // (set at power-up, D2) and its chips (D1).
  NandModel(const HardwareDescription &d, const std::string &media_path);
  // On a media file the caller opened and locked, and may keep after the
  // model has gone.
  NandModel(const NandGeometry &g, std::shared_ptr<MediaFile> media);
  NandModel(const HardwareDescription &d, std::shared_ptr<MediaFile> media);
  ~NandModel() override;

  // NandArray
  void register_write(unsigned pipeline, uint32_t reg, uint32_t value, NandPort &port) override;
  void bank_command(unsigned pipeline, unsigned bank, uint32_t word, NandPort &port) override;
  void program_data(unsigned pipeline, const StreamCommand &cmd, std::span<const uint8_t> data,
                    NandPort &port) override;
  void read_page(unsigned pipeline, unsigned bank, uint32_t word, uint32_t bus_units, std::vector<uint8_t> &out,
                 NandPort &port) override;
  void restart(unsigned pipeline) override;
  uint64_t fault_count() override;
  void power_on(unsigned pipeline, std::vector<std::pair<uint32_t, uint32_t>> &regs) override;
  void take_read_events(unsigned pipeline, std::vector<ReadEvent> &out) override;
  bool command_completes(unsigned pipeline, unsigned bank, uint32_t word) override;

  // How a program lays a plane's raw bytes over the pads (N10): S raw
  // bytes striped over D data pad images (byte j on the (j mod D)-th,
  // column j / D), each column XORed into `parity`; the images and parity
  // keep 0xFF past the stripe.
  static void stripe_plane(const uint8_t *src, uint32_t S, uint32_t D, std::vector<std::vector<uint8_t>> &img,
                           std::vector<uint8_t> &parity);
  // Its inverse over whole columns: the stripe bytes of `cols` columns
  // (cols x D bytes, byte c x D + d from column c of pads[d]), each byte
  // XORed with `flip` (0xFF for the media file's stored bytes). `out` has
  // room for 8 bytes more, which it may overwrite.
  static void gather_stripe(const uint8_t *const *pads, uint32_t D, uint32_t cols, uint8_t flip, uint8_t *out);

  const HardwareDescription &description() const { return desc_; }
  // Chips (D1, D4): a chip's kept feature parameters, and its command
  // state reset (tests).
  std::array<uint8_t, 4> chip_feature(unsigned pipeline, unsigned bank, unsigned pad, uint8_t address);
  // Knobs of the description that tests turn while the card runs.
  void set_never_complete(uint32_t banks);

  const NandGeometry &geometry() const { return g_; }
  const bch::Code &code() const { return code_; }

  // Views.
  std::vector<uint8_t> pad_page(unsigned pipeline, unsigned bank, unsigned plane, unsigned pad, uint32_t block,
                                uint32_t page);
  // The page's raw bytes in page order, gathered back from the pads.
  std::vector<uint8_t> raw_page(unsigned pipeline, unsigned bank, uint32_t block, uint32_t page,
                                std::span<const PlaneLayout> planes);
  // Its data bytes: the raw page without the parity of each chunk (ECC on).
  std::vector<uint8_t> data_page(unsigned pipeline, unsigned bank, uint32_t block, uint32_t page,
                                 std::span<const PlaneLayout> planes);
  std::vector<NandCommand> command_log();
  std::vector<std::string> fault_log();
  uint64_t faults(NandFault f);
  size_t packetizer_bytes_waiting(unsigned pipeline);  // output no bank sync has taken yet
  // Fault (tests): XORs every byte of one pad page with `x`, as a pad that
  // went bad.
  void damage_pad(unsigned pipeline, unsigned bank, unsigned plane, unsigned pad, uint32_t block, uint32_t page,
                  uint8_t x);
  void clear_logs();

  // Faults of the media (K7). Pages are named by their raw layout (the
  // planes' raw bytes and data pads the driver programmed them with); raw
  // chunk c of the page is raw bytes [c x raw chunk, (c + 1) x raw chunk).
  // `count` bit errors in raw chunk `chunk`, all on data pad `pad`.
  void inject_bit_errors(unsigned pipeline, unsigned bank, uint32_t block, uint32_t page,
                         std::span<const PlaneLayout> planes, uint32_t chunk, unsigned pad, uint32_t count);
  // Bit errors at raw-page bits (raw byte x 8 + bit).
  void inject_raw_bit_errors(unsigned pipeline, unsigned bank, uint32_t block, uint32_t page,
                             std::span<const PlaneLayout> planes, std::span<const uint64_t> raw_bits);
  // t + 1 bit errors in the chunk, spread over its data pads.
  void inject_uncorrectable(unsigned pipeline, unsigned bank, uint32_t block, uint32_t page,
                            std::span<const PlaneLayout> planes, uint32_t chunk);
  void clear_bit_errors();
  size_t bit_errors_kept();  // pad-page bits flipped on reads
  // Programs (NandOp::Program) or erases (NandOp::Erase) of the pads in
  // `pads` of (bank, plane) fail until cleared (K6).
  void set_chip_failure(NandOp op, unsigned pipeline, unsigned bank, unsigned plane, uint32_t pads);
  void clear_chip_failures();
  // Faults for the next operations of a kind (K9), counted down as the
  // array performs such an operation: page reads that hold raw chunk
  // `chunk` of their span get `bits` correctable bit errors there, or t + 1
  // (uncorrectable), for that read only; programs and erases fail on every
  // pad they select. A new count replaces what was left of the old one.
  enum class NextFault : uint8_t { CorrectableRead, UncorrectableRead, ProgramFailure, EraseFailure, kCount };
  void arm_next_correctable_reads(uint32_t k, uint32_t bits, uint32_t chunk = 0);
  void arm_next_uncorrectable_reads(uint32_t k, uint32_t chunk = 0);
  void arm_next_program_failures(uint32_t k);
  void arm_next_erase_failures(uint32_t k);
  uint32_t next_faults_left(NextFault f);
  void clear_next_faults();
  // Rewrites data bytes of a programmed page and re-encodes their chunks:
  // a corruption that is a valid codeword (a bad header on the media).
  void rewrite_data(unsigned pipeline, unsigned bank, uint32_t block, uint32_t page,
                    std::span<const PlaneLayout> planes, uint32_t data_offset, std::span<const uint8_t> bytes);
  struct EccCounts {
    uint64_t chunks_checked = 0, chunks_corrected = 0, bits_corrected = 0, records = 0, reports = 0;
  };
  EccCounts ecc_counts();
  // The ECC engine runs in silicon. On, a page programmed with ECC on
  // keeps its data and the parity it owes, and the codewords are computed
  // only where the card can see them being looked at (a raw or ECC-off
  // read, a view, a read with bit errors or of a different layout, a fault
  // that changes the page, the media file when the model closes). Off (the
  // default, since whoever shares the media file may copy it while the
  // card runs): every page is encoded when it is programmed and checked
  // when it is read. What a read returns and reports is the same either
  // way; a benchmark whose media file nobody else reads turns it on.
  void set_parity_owed(bool on);
  size_t pages_owing_parity();
  // A chunk a plain program encoded, or a read found a valid codeword,
  // whose page's stored bytes nothing has changed since, is still one: a
  // read that takes it as stored skips its check (on, the default). What a
  // read returns and reports is the same either way; off, every chunk read
  // is checked (a reference for tests). The count: page planes with clean
  // chunks.
  void set_clean_reads(bool on);
  size_t pages_known_clean();
  // Power cut (N12): the next `n` program or erase operations still happen,
  // each whole; every later one is dropped (the pages keep what they held)
  // until power_restore(). Counts of the programs and erases that reached
  // the array, per pipeline and erase block (all banks).
  void power_cut_after(uint64_t n);
  void power_restore();
  bool power_cut() const;
  // Power loss (N14): operation n (counted from 1 as above) is where the
  // power goes; `tear` leaves that operation half done. The write buffer
  // goes out first when the driver armed power-cut detection.
  void power_loss_at(uint64_t n, bool tear = false);
  bool power_lost() override { return power_lost_.load(); }
  // The hold-up area (M3): what the hold-up power would write out, saved
  // in the media file; a file opened with saved state has it written out
  // (detection armed) or discarded before the array takes any command.
  void hold_up_sync(NandPort &port) override;
  void announced_setups(unsigned pipeline, std::vector<std::pair<uint32_t, uint32_t>> entries) override;
  // The state the media file holds as saved: what a file opened now would
  // write out. A save copies only the buffered bytes appended since the
  // slot it writes was last written (on, the default); off, every save
  // writes the whole state (a reference for tests). What is saved is the
  // same either way.
  std::vector<uint8_t> saved_hold_up();
  void set_hold_up_in_place(bool on);
  // Pages the hold-up power wrote out at the loss.
  uint64_t held_up_pages() const { return held_up_pages_.load(); }
  // The media file's store, for its fault seam (tests).
  MediaStore &media() { return *media_; }
  // Whether a hold-up save failed since the card came up.
  bool hold_up_lost() {
    std::lock_guard<std::mutex> lk(mu_);
    return hold_up_lost_;
  }
  uint64_t program_count(unsigned pipeline, uint32_t block);
  uint64_t erase_count(unsigned pipeline, uint32_t block);
  // Programs and erases that reached the array, over every pipeline and
  // block: whether anything changed the media since a reading.
  uint64_t operation_count();
  // Snapshots of an erase block, for a harness that puts the media back as
  // they were between runs: the stored bytes of every pad page of the block
  // (every bank, plane and pad of a pipeline) that holds anything, and
  // their return, as if nothing had programmed or erased the block since
  // (the counts above keep what happened). Parity the block owes is paid
  // first.
  struct BlockImage {
    std::vector<uint32_t> pages;  // held pad pages, numbered in bank, plane, pad, page order
    std::vector<uint8_t> bytes;   // their bytes, one pad page after another
    bool operator==(const BlockImage &) const = default;
  };
  BlockImage block_image(unsigned pipeline, uint32_t block);
  void restore_block(unsigned pipeline, uint32_t block, const BlockImage &image);

  // Seed words (N13): the values written to the seed registers 0x428
  // (writes) and 0x438 (reads), in order, with the page they were given for.
  struct SeedWord {
    unsigned pipeline = 0;
    uint32_t reg = 0;
    uint32_t value = 0;
    bool placed = false;  // a program or read took it
    unsigned bank = 0;
    uint32_t block = 0, page = 0;
  };
  std::vector<SeedWord> seed_words();

  // Read levels (Q1, Q2): the level row `row` of every pad of a bank as the
  // bank last took it with a set-read-levels command; an erase block that reads uncorrectable unless its
  // bank's levels lie in [low, high] (on every pipeline), until cleared.
  std::vector<int8_t> read_levels(unsigned pipeline, unsigned bank, unsigned row);
  void set_needs_levels(uint32_t block, int8_t low, int8_t high);
  void clear_needs_levels();
  uint64_t level_refusals();  // reads refused for their levels

 private:
  struct WriteSetup {
    uint32_t word = 0, data_pads = 0, parity_pad = hw::kNoPad;
    uint32_t raw_bytes() const { return (word & 0xFFFF) * hw::kStreamAlign; }
  };
  struct ReadSetup {
    uint32_t word = 0, data_pads = 0, start = 0;
    uint32_t bytes() const { return (word & 0xFFFF) * hw::kStreamAlign; }
  };
  struct Flush {
    NandCommand cmd;
    bool final = false;
    uint32_t row[2] = {};
    uint32_t units[2] = {};
    std::vector<WriteSetup> setups;
  };
  struct LastRead {
    bool valid = false;
    uint32_t row = 0;
  };
  struct Chan {
    std::vector<uint8_t> cycles[hw::kBanks];
    bool lanes_differ[hw::kBanks] = {};
    std::vector<WriteSetup> wsetups;
    std::vector<ReadSetup> rsetups;
    uint32_t xfer[2] = {}, select0 = 0, select1 = 0;
    uint32_t fp_units[2] = {}, fp_row[6] = {}, fp_select_dbc = 0, fp_select_db8 = 0;
    unsigned fp_row_written = 0;  // bit i: 0xDC0 + 4i written since the last flush program
    uint32_t ecc_mode = 0;
    std::deque<Flush> flushes;
    std::deque<uint8_t> out;
    // Which run of buffered bytes `out` is: a new id for any change but an
    // append or a take from the front (which `out_taken` counts), so that a
    // hold-up save knows the bytes a slot already holds of it.
    uint64_t out_id = new_out_id();
    uint64_t out_taken = 0;
    std::vector<uint8_t> pending_read;
    LastRead last[hw::kBanks];
    // ECC engine and RBER state (K1-K5): mirrors of 0x420, 0x1108, 0x1528.
    uint32_t hw_enable = 0, correction = 0;
    uint32_t pad_count = 0;  // 0x1538
    bool rber_on = false;
    uint32_t rber_seq = 0;
    uint32_t next_tag = 1;
    std::vector<ReadEvent> events;
    std::vector<SeedWord> seeds_waiting;  // seed words not yet taken by a program or read
    int8_t eq_stage[32] = {};
    int8_t eq_levels[hw::kBanks][hw::eq::kEqRows][32] = {};
    uint8_t eq_rows_given[hw::kBanks] = {};  // bit per row
    // Rows given through 0x1820 that wait for the bank's set-read-levels
    // command (Q1).
    int8_t eq_pending[hw::kBanks][hw::eq::kEqRows][32] = {};
    uint8_t eq_rows_pending[hw::kBanks] = {};  // bit per row
    uint32_t brownout = 0, powercut = 0, filler = 0;  // 0xC00, 0xC10, 0x328 (N14)
    // Flush set-ups announced in the command ring and not run (N14, M3).
    std::vector<std::pair<uint32_t, uint32_t>> announced;
  };
  struct ChipState {
    uint8_t cmd = 0;        // last command byte
    bool have_address = false;
    uint8_t address = 0;
    uint8_t index = 0;      // next byte out, or next parameter in
    std::map<uint8_t, std::array<uint8_t, 4>> features;
  };
  struct BusState {
    bool enabled = false;
    uint32_t last = 0;  // last cycle word
    std::vector<ChipState> chips;  // bank x pads + pad
  };
  struct ChipFailure {
    NandOp op;
    unsigned pipeline, bank, plane;
    uint32_t pads;
  };

  bool ecc_on(const Chan &c) const { return c.ecc_mode == hw::ctl::kEccModeOn; }
  void fault(NandCommand &cmd, NandFault f, const std::string &what, NandPort &port);
  bool locate(uint32_t row, uint32_t &block, unsigned &plane, uint32_t &page) const;
  void erase(unsigned pi, unsigned bank, uint32_t word, NandPort &port);
  void read(unsigned pi, unsigned bank, uint32_t word, NandPort &port);
  void bank_sync(unsigned pi, NandPort &port);
  void flush_program(unsigned pi, uint32_t word, NandPort &port);
  // register_write with the array's lock held.
  void take_register(unsigned pi, uint32_t reg, uint32_t value, NandPort &port);
  // False when the media file did not take the page: the pad's program
  // failed, as a failing chip's does (K6).
  bool program_pad(unsigned pi, unsigned bank, uint32_t block, unsigned plane, unsigned pad, uint32_t page,
                   const std::vector<uint8_t> &image, bool &not_erased);
  // A read of the media file that failed: set by the readers, taken by
  // the command that read (its chunks then read past correction).
  bool media_read_failed_ = false;
  int media_error_ = 0;  // the errno of the last program the file did not take
  // A hold-up save the media file did not take: the hold-up capacitor reads
  // discharged from then on, so the driver finds no power-cut flush.
  bool hold_up_lost_ = false;
  void media_read(uint64_t offset, std::span<uint8_t> out);
  std::vector<uint8_t> read_pad(unsigned pi, unsigned bank, uint32_t block, unsigned plane, unsigned pad,
                                uint32_t page);
  void log_command(NandCommand &&c);
  std::vector<uint8_t> read_pad_seen(unsigned pi, unsigned bank, uint32_t block, unsigned plane, unsigned pad,
                                     uint32_t page);
  // Columns [col, col + n) of a pad page as a read sees them (n bytes,
  // col + n within the pad page).
  std::vector<uint8_t> read_pad_seen_cols(unsigned pi, unsigned bank, uint32_t block, unsigned plane, unsigned pad,
                                          uint32_t page, uint32_t col, uint32_t n);
  bool raw_location(std::span<const PlaneLayout> planes, uint64_t raw_byte, unsigned &plane, unsigned &pad,
                    uint32_t &pad_byte) const;
  void add_flip(unsigned pi, unsigned bank, uint32_t block, uint32_t page, std::span<const PlaneLayout> planes,
                uint64_t raw_bit);
  uint32_t failing_pads(NandOp op, unsigned pi, unsigned bank, unsigned plane) const;
  uint32_t total_pads(unsigned pi) const;
  void post_failure(unsigned pi, unsigned bank, const uint32_t failed[2], NandPort &port, uint32_t absent = 0);
  void bus_cycle(unsigned pi, uint32_t word, NandPort &port);
  void bank_reset(unsigned pi, unsigned bank, NandPort &port);
  uint8_t chip_output(unsigned bank, unsigned pad, ChipState &s);
  // Which data pad each byte of a read's raw span came from, plane part by
  // plane part: only a correction's count asks, so it is worked out then
  // rather than written out for every byte read.
  struct SpanPads {
    struct Part {
      size_t base = 0;        // the part's first byte in the span
      uint32_t bytes = 0;
      uint64_t first = 0;     // the part's first byte in the plane's stripe
      std::vector<unsigned> pads;  // the data pads, lowest first
    };
    std::vector<Part> parts;
    size_t size = 0;  // the span bytes it covers (none for a read as encoded)
    unsigned at(size_t i) const;
  };
  // known[k] (null: none): whole chunk k of the span is a codeword as the
  // card encoded it, its data bytes in place (its parity bytes owed or
  // stored); it is not checked. valid[k] (null: not asked) is set for a
  // chunk checked and found a codeword as read.
  void check_chunks(Chan &c, std::vector<uint8_t> &span, const SpanPads &span_pad,
                    const std::vector<ReadSetup> &setups, const uint8_t *known, uint8_t *valid);
  // One program or erase: false when the power cut drops it.
  bool power_step();
  // After power_step() refused an operation: true once, for the operation
  // where a power loss (not a plain cut) happens.
  bool take_loss();
  bool detection_armed(const Chan &c) const { return c.brownout == 0xFFFFFFFFu && (c.powercut & 1u); }
  // The hold-up power's flush (N14), or the buffer dropped.
  void end_of_power(unsigned pi, NandPort &port);
  void tear_block(unsigned pi, unsigned bank, uint32_t block, unsigned plane, uint32_t select);
  // The hold-up area (M3): a change of what it keeps (`always`: one that
  // matters without detection armed too), the save, and the write-out of
  // what a file holds at open.
  void hold_up_changed(const Chan &c, bool always = false) {
    if (always || detection_armed(c)) hold_dirty_ = true;
  }
  void save_hold_up(NandPort &port);
  struct Writer;  // where the state goes, or only its count
  // Per pipeline: the buffered bytes a save wrote into a slot (their run,
  // what had been taken from its front, how many, where they begin).
  struct OutMark {
    uint64_t id = 0, taken = 0, len = 0, at = 0;
  };
  // What each slot of the store holds, as the save numbered `save` (one
  // more per save made in place) wrote it; `save` 0: not known.
  struct SlotMarks {
    uint64_t save = 0;
    std::vector<OutMark> chans;
  };
  SlotMarks slot_marks_[2];
  std::vector<OutMark> marks_now_;  // a save's new marks, their room kept
  uint64_t saves_in_place_ = 0;
  bool hold_up_in_place_ = true;
  // The state into w; with `had`, the slot w writes into holds what those
  // marks say, and only the buffered bytes appended since are copied;
  // `now` gets the marks of what w holds after.
  void hold_up_state(NandPort &port, Writer &w, const std::vector<OutMark> *had = nullptr,
                     std::vector<OutMark> *now = nullptr);
  static uint64_t new_out_id();
  std::vector<uint8_t> hold_buf_;  // the last save's state, its room kept
  std::vector<uint8_t> gather_buf_;  // a read's columns gathered, its room kept
  std::vector<uint8_t> read_span_, read_known_, read_valid_;  // a read's span and its chunks' marks
  std::vector<uint64_t> read_clean_;
  // A bank sync's raw page and pad images, their room kept: a fresh page
  // of them at every program faults in new memory. The hold-up power's own
  // programs (end_of_power) come only after the sync that lost the power
  // is done with them.
  std::vector<uint8_t> sync_raw_, sync_parity_;
  std::vector<std::vector<uint8_t>> sync_img_;
  void write_out_saved_state();
  std::atomic<bool> hold_dirty_{false};
  bool restoring_ = false;  // the write-out at open runs
  void place_seeds(unsigned pi, uint32_t reg, unsigned bank, uint32_t block, uint32_t page);

  // A page whose parity is owed: its data pads hold the data bytes with the
  // parity bytes still erased, its parity pads are still erased.
  struct OwedPlane {
    unsigned plane = 0;
    uint32_t data_pads = 0, raw_bytes = 0, parity_pad = hw::kNoPad;  // kNoPad: none programmed
  };
  struct OwedPage {
    unsigned pi = 0, bank = 0;
    uint32_t block = 0, page = 0;
    unsigned planes = 0;
    OwedPlane plane[2];
    uint64_t chunks = 0;  // whole codewords of the raw page
  };
  uint64_t page_key(unsigned pi, unsigned bank, uint32_t block, uint32_t page) const {
    return g_.offset(pi, bank, block, 0, 0, page);
  }
  // Programs the raw page's stripes on the owed page's pads (ANDed).
  void program_stripes(const OwedPage &o, const std::vector<uint8_t> &raw);
  // Computes the owed parity from the data on the pads and programs it.
  void pay_parity(const OwedPage &o);
  void pay_page(unsigned pi, unsigned bank, uint32_t block, uint32_t page);
  void pay_block(unsigned pi, unsigned bank, uint32_t block);
  void pay_all();
  bool owe_parity_ = false;
  // Clean chunks: per page plane (keyed by its pad 0's media offset), the
  // data pads of a layout and the chunks of that layout's stripe (stripe
  // bytes [j x raw chunk, (j + 1) x raw chunk)) known to hold a valid
  // codeword as stored: encoded by a plain program, or found so by a read,
  // and nothing has changed the page's stored bytes since (an erase, a
  // program, a tear, a restore, a pad's damage or a rewrite forgets the
  // page; kept bit errors are looked up at each read). A read that takes
  // such a chunk with nothing that would change its bits finds it valid,
  // so the ECC engine's check of it is skipped. Bounded: past
  // kCleanPagesKept planes, reads check what is not known.
  struct CleanPlane {
    uint32_t data_pads = 0;
    std::vector<uint64_t> bits;
  };
  // A read's part over one plane: span bytes [base, base + bytes) are
  // stripe bytes from `first` on.
  struct CleanPart {
    size_t base = 0;
    uint32_t bytes = 0;
    uint64_t first = 0;
    unsigned plane = 0;
    uint32_t data_pads = 0;
  };
  static constexpr size_t kCleanPagesKept = size_t(1) << 20;
  bool clean_reads_ = true;
  std::unordered_map<uint64_t, CleanPlane> clean_;
  std::vector<CleanPart> read_clean_parts_;  // a read's parts, their room kept
  void forget_clean_page(unsigned pi, unsigned bank, uint32_t block, uint32_t page);
  void forget_clean(unsigned pi, unsigned bank, uint32_t block);
  static void set_bit(std::vector<uint64_t> &bits, uint64_t j);
  bool page_has_flips(unsigned pi, unsigned bank, uint32_t block, uint32_t page) const;
  // Per span chunk: where it lies (its part << 48 | its stripe chunk, or
  // ~0 where it is no whole stripe chunk) and whether it is known.
  void clean_chunks(unsigned pi, unsigned bank, uint32_t block, uint32_t page, const std::vector<CleanPart> &parts,
                    size_t chunks, std::vector<uint64_t> &where, std::vector<uint8_t> &known) const;
  // The chunks the read found valid join the clean ones.
  void note_clean(unsigned pi, unsigned bank, uint32_t block, uint32_t page, const std::vector<CleanPart> &parts,
                  const std::vector<uint64_t> &where, const std::vector<uint8_t> &valid);
  bool ff_chunk_erased_ = false;  // the codeword of all-0xFF data is all 0xFF
  std::unordered_map<uint64_t, OwedPage> owed_;

  NandGeometry g_;
  bch::Code code_;
  std::unique_ptr<MediaStore> media_;
  std::mutex mu_;
  std::vector<Chan> chans_;
  std::deque<NandCommand> cmd_log_;
  std::deque<std::string> fault_log_;
  int64_t power_left_ = -1;  // operations before the cut; -1: no cut
  bool loss_ = false, tear_ = false, loss_taken_ = false, holding_up_ = false;
  std::atomic<bool> power_lost_{false};
  std::atomic<uint64_t> held_up_pages_{0};
  std::map<std::pair<unsigned, uint32_t>, uint64_t> programs_, erases_;
  std::vector<SeedWord> seeds_;
  std::array<uint64_t, size_t(NandFault::kCount)> faults_{};
  HardwareDescription desc_;
  bool describes_registers_ = false;
  std::vector<BusState> bus_;  // per pipeline
  std::map<uint64_t, std::vector<uint32_t>> flips_;  // pad page (media offset) -> pad-page bits
  std::vector<ChipFailure> chip_failures_;
  EccCounts ecc_counts_;
  struct LevelWindow {
    int8_t low, high;
  };
  std::map<uint32_t, LevelWindow> needs_levels_;
  uint64_t level_refusals_ = 0;
  bool levels_fit(const Chan &c, unsigned bank, uint32_t block) const;
  // Next-operation faults (K9): the count left, and for the read faults
  // the chunk of the read's span and the buffer bits flipped in it.
  struct NextArm {
    uint32_t left = 0, chunk = 0;
    std::vector<uint32_t> pattern;
  };
  std::array<NextArm, size_t(NextFault::kCount)> next_{};
  // One operation of the kind performed: true (and the count down) when
  // it is armed.
  bool take_next(NextFault f);
  // The next read faults on the read's raw span.
  void next_read_faults(std::vector<uint8_t> &span);
};

}  // namespace card
