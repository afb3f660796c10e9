// Software model of one PCI function of the flash card: configuration
// space, the register window of its pipelines, the command ring, the two
// DMA engines and the event ring. The rules it keeps are in hw_contract.h.
//
// The model reaches the host only through a HostPort (host memory by bus
// address, interrupts, log lines), so it runs against the simulated host's
// bus or against a test double alike. NAND arrays plug in behind the
// packetizer, the depacketizer and the bank command registers through
// NandArray; the default answers every read as erased and keeps nothing.
//
// Thread safety: every entry point may be called from any thread; the model
// serialises itself. Interrupts are raised after the model's lock is
// released, so a handler may read the window at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "card/board.h"
#include "vmk/sim.h"
#include "card/hw_contract.h"

namespace card {

struct InterruptSignal {
  bool msi = false;          // the card's MSI capability is enabled
  uint64_t msi_address = 0;  // from the capability (MSI only)
  uint32_t msi_data = 0;
  bool intx_disabled = false;  // command register bit 10
};

// The card's view of the host.
class HostPort {
 public:
  virtual ~HostPort() = default;
  // Host memory by bus address; false when the range is not host memory the
  // card may reach (nothing is moved then).
  virtual bool dma_read(uint64_t bus, void *dst, size_t len) = 0;
  virtual bool dma_write(uint64_t bus, const void *src, size_t len) = 0;
  virtual void raise_interrupt(const InterruptSignal &sig) = 0;
  virtual void log(const std::string &line) = 0;
  // The host's clock, which the card's environment (system monitor ramps)
  // follows; a port without one keeps the card's time at 0.
  virtual uint64_t now_ns() { return 0; }
};

// The system monitor's readings (hw_contract.h V1-V4): the FPGA
// temperature in degrees C, the core and auxiliary supplies and the
// hold-up capacitor in millivolts.
enum class Sysmon : uint8_t { Temperature, Core, Aux, Capacitor };
inline constexpr unsigned kSysmonReadings = 4;

// A data-movement command as the card decoded it.
struct StreamCommand {
  uint32_t word = 0;
  unsigned mode = 0;
  uint32_t packets = 0;
  uint32_t packet_bytes = 0;
  uint32_t header_lo = 0, header_hi = 0;  // 0x308/0x30C or 0x348/0x34C when it was taken
  bool report = false;
  uint64_t bytes() const { return uint64_t(packets) * packet_bytes; }
};

// What a NAND array may do back to the card while one of its calls runs
// (the card's lock is held: call nothing else of the model from there).
class NandPort {
 public:
  virtual ~NandPort() = default;
  virtual void post_event(unsigned pipeline, uint32_t word, std::span<const uint32_t> record) = 0;
  // The bank's completed command count (control 4*b) so far.
  virtual uint32_t bank_count(unsigned pipeline, unsigned bank) = 0;
  // Stores a control-block register the array keeps live (direct bus,
  // clock port), as a register the card itself updates.
  virtual void set_register(unsigned pipeline, uint32_t reg, uint32_t value) = 0;
  virtual uint32_t get_register(unsigned pipeline, uint32_t reg) = 0;
  // Counts one completed command on the bank (control 4*b, 0x200+4*b) and
  // posts 0x20 + bank with the bank's cumulative count.
  virtual void complete_bank(unsigned pipeline, unsigned bank) = 0;
  virtual void log(const std::string &line) = 0;
  // What the hold-up power may still take from the pipeline's command ring
  // once the power went (hw_contract.h N14): the flush-program set-ups the
  // driver had posted and the card had not run, in ring order, as (control
  // register, value). No other entry is run and the ring does not move.
  virtual std::vector<std::pair<uint32_t, uint32_t>> posted_flush_setups(unsigned pipeline) { return {}; }
};

// An event a bank read leaves for the card to post once the read's output
// up to `after` bytes has left the card (hw_contract.h K4).
struct ReadEvent {
  size_t after = 0;
  uint32_t word = 0;
  std::vector<uint32_t> record;
};

class NandArray {
 public:
  virtual ~NandArray() = default;
  // Control-block registers the array sets at power-up (ECC engine K1, and
  // what the array's description decides), applied after the card's own.
  virtual void power_on(unsigned pipeline, std::vector<std::pair<uint32_t, uint32_t>> &regs);
  // The checkbytes records and RBER report of the last read_page (K2, K5).
  virtual void take_read_events(unsigned pipeline, std::vector<ReadEvent> &out) {}
  // False when the bank command word is never to complete (a test knob):
  // the card then neither counts nor reports it.
  virtual bool command_completes(unsigned pipeline, unsigned bank, uint32_t word) { return true; }
  // A control-block write the card does not handle itself (stored already).
  virtual void register_write(unsigned pipeline, uint32_t reg, uint32_t value, NandPort &port) {}
  // A bank command word, before the card counts and reports it.
  virtual void bank_command(unsigned pipeline, unsigned bank, uint32_t word, NandPort &port) {}
  // A completed packetizer command and what the packetizer made of it: the
  // host data, with headers in mode 2 (ECC on), zeros for fill (P2).
  virtual void program_data(unsigned pipeline, const StreamCommand &cmd, std::span<const uint8_t> data,
                            NandPort &port) {}
  // A bank read command (0x190, low nibble 0, 5, 8 or 9), after
  // bank_command: append the page's bytes to `out`, the NAND data stream
  // the depacketizer commands then take. `bus_units` is the transfer length
  // the driver wrote (0x180, plus 0x184 for a two-plane read). The default
  // reads erased media of hw::kDefaultModuleWidth bytes per unit.
  virtual void read_page(unsigned pipeline, unsigned bank, uint32_t word, uint32_t bus_units,
                         std::vector<uint8_t> &out, NandPort &port);
  // The pipeline's streams restart (R5): drop what waits for data.
  virtual void restart(unsigned pipeline) {}
  // Driver faults the array flagged so far (the card's "card.nand_faults").
  virtual uint64_t fault_count() { return 0; }
  // True once the array's power went (hw_contract.h N14): the card is then
  // lost to the bus.
  virtual bool power_lost() { return false; }
  // The hold-up area (hw_contract.h M3): the card calls this before it
  // posts an event and at the end of each entry point, so what the array
  // keeps for its hold-up power is saved before any completion shows.
  virtual void hold_up_sync(NandPort &port) {}
  // The flush-program and write set-up entries the driver announced and
  // the card has not run (posted_flush_setups), whenever they may have
  // changed.
  virtual void announced_setups(unsigned pipeline, std::vector<std::pair<uint32_t, uint32_t>> entries) {}
};

struct CardConfig {
  uint16_t device_id = hw::kDefaultDeviceId;
  uint16_t subsystem_vendor = hw::kVendorId;
  uint16_t subsystem_device = 0x0001;
  uint8_t revision_id = 1;
  unsigned pipelines = 1;       // 1 or 2
  bool indirect_reads = false;  // direct control-block reads answer 0xCAFECAFE
  int bar = 0;                  // 0 or 5
  uint32_t firmware_version = hw::kDefaultFirmwareVersion;
  uint32_t firmware_revision = hw::kDefaultFirmwareRevision;
  uint32_t firmware_type = 0;  // 0x1200; 0: 2 with one pipeline, 3 with two
  uint8_t link_speed = 2, link_width = 8, max_link_speed = 2, max_link_width = 8;
  bool step_mode = false;  // the ring runs only when step() says so
  // After each descriptor an engine takes, its control register (0x04 of
  // the DMA or second DMA block) reads busy (bit 2) for this many reads:
  // the driver's stop-and-wait paths then poll (W2).
  uint32_t engine_busy_polls = 0;
  // Clock port of firmware type 3 (hw_contract.h D7): knobs for a DRP that
  // never becomes ready and a clock manager that never locks.
  bool drp_never_ready = false;
  bool clock_never_locks = false;
  size_t log_limit = 1u << 16;  // newest entries kept per log
  // Count the CPU time spent in the card's entry points (K8). Off unless a
  // benchmark asks: it costs two clock reads on every register access.
  bool count_cpu_time = false;
  // The clock that count reads (vmk_sim_count_clock): the cheap one by
  // default, the thread's CPU clock (a system call) to check it against.
  int count_clock = VMK_SIM_COUNT_CHEAP;
};

// The newest records of a log, at most a limit, used round: once the log
// is full each record takes the oldest one's place, where a deque would
// allocate and free a block every few records. The records sit in blocks
// allocated as the log first fills, so none is ever moved.
template <typename T>
class LogRing {
 public:
  // The place of a new record, for the caller to fill in whole; null when
  // the limit keeps none.
  T *add(size_t limit) {
    if (limit == 0) return nullptr;
    if (size_ < limit) {
      if (size_ == 0) block_ = std::min(limit, kBlockMost);
      if (size_ % block_ == 0) blocks_.push_back(std::unique_ptr<T[]>(new T[block_]));
      return &at(size_++);
    }
    T *place = &at(oldest_);
    oldest_ = oldest_ + 1 == size_ ? 0 : oldest_ + 1;
    return place;
  }
  // Oldest first.
  std::vector<T> records() const {
    std::vector<T> out;
    out.reserve(size_);
    append(out, oldest_, size_);
    append(out, 0, oldest_);
    return out;
  }
  void clear() {
    blocks_.clear();
    size_ = 0;
    oldest_ = 0;
  }

 private:
  static constexpr size_t kBlockMost = 4096;
  T &at(size_t i) { return blocks_[i / block_][i % block_]; }
  // Appends the records in places [from, to), a block's run at a time.
  void append(std::vector<T> &out, size_t from, size_t to) const {
    while (from < to) {
      const size_t in_block = from % block_;
      const size_t n = std::min(to - from, block_ - in_block);
      const T *run = &blocks_[from / block_][in_block];
      out.insert(out.end(), run, run + n);
      from += n;
    }
  }
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t block_ = 1;   // records per block
  size_t size_ = 0;
  size_t oldest_ = 0;  // the oldest record's place once the log is full
};

enum class WriteSource : uint8_t { Window, Ring };
struct RegWriteRecord {
  WriteSource source;
  uint64_t offset;  // within the BAR
  uint32_t value;
};

// A register read of the window: the BAR offset read, and for a read of
// the indirect data register the control-block register it reached.
struct RegReadRecord {
  uint64_t offset;  // within the BAR
  bool indirect;    // read through the indirect path (offset: the register reached)
};

enum class DmaKind : uint8_t { Write, Read, RingFetch };
struct DmaRecord {
  unsigned pipeline = 0;
  DmaKind kind = DmaKind::Write;
  uint64_t bus = 0;
  uint32_t length = 0;
  bool interrupt = false;
  bool unaligned = false;  // address or length not a multiple of 8, or crosses 4 GiB
  bool ok = true;          // the host port accepted it
  std::vector<uint8_t> data;  // bytes moved (Write and Read)
};

struct EventRecord {
  unsigned pipeline = 0;
  uint32_t word = 0;
  std::vector<uint32_t> record;
  uint64_t position = 0;  // absolute ring index of the event word
  bool terminated = true;  // a record's terminator was written correctly
};

// Missing: the terminator's entry keeps the empty marker; Corrupt: it gets
// hw::kBadTerminator; Late: it is written at the next release_held_events().
enum class TerminatorFault : uint8_t { None, Missing, Corrupt, Late };

struct PipelineCounters {
  uint32_t packetizer_done = 0;    // completed packetizer commands
  uint32_t packetizer_waiting = 0; // taken, waiting for host data
  uint32_t depacketizer_done = 0;
  uint32_t depacketizer_waiting = 0;  // taken, waiting for NAND data
  uint32_t write_descriptors = 0;
  uint32_t read_descriptors = 0;
  uint32_t bank_done[hw::kBanks] = {};
  uint64_t ring_entries = 0;       // executed command ring entries
  uint64_t events_posted = 0;      // events written to the ring
  uint64_t entries_posted = 0;     // ring entries written (events, records, terminators)
  uint64_t entries_acked = 0;
  uint64_t interrupts = 0;
  uint64_t unaligned_descriptors = 0;
  uint64_t dma_faults = 0;
  uint64_t read_underruns = 0;
  uint64_t ring_overruns = 0;
  uint64_t queue_overflows = 0;     // entries beyond a queue depth (the engine stalls)
  uint64_t malformed_commands = 0;  // stream command words without bit 28 or with bit 2
  uint64_t ack_misaligned = 0;      // acknowledgements ending inside an event
};

class CardModel {
 public:
  CardModel(const CardConfig &cfg, HostPort &port, NandArray *nand = nullptr);
  ~CardModel();
  CardModel(const CardModel &) = delete;
  CardModel &operator=(const CardModel &) = delete;

  const CardConfig &config() const { return cfg_; }
  int bar_index() const { return cfg_.bar; }
  uint64_t bar_size() const { return hw::kBarSize; }

  // Configuration space (offset < 4096, size 1, 2 or 4).
  uint32_t config_read(uint32_t offset, unsigned size);
  void config_write(uint32_t offset, unsigned size, uint32_t value);

  // Register window (offsets within the BAR).
  uint32_t mmio_read32(uint64_t offset);
  void mmio_write32(uint64_t offset, uint32_t value);
  uint64_t mmio_read64(uint64_t offset);
  void mmio_write64(uint64_t offset, uint64_t value);

  // Offset within the BAR of a pipeline's block register.
  enum class Block : uint8_t { Control, Dma, Dma2, Intr };
  static uint64_t block_offset(unsigned pipeline, Block b, uint32_t reg);

  // Tests: registers without side effects.
  void set_register(unsigned pipeline, Block b, uint32_t reg, uint32_t value);
  uint32_t peek_register(unsigned pipeline, Block b, uint32_t reg);
  void set_pcie_device_status(uint16_t error_bits);  // raises Device Status bits 0-3
  void set_config_dword(uint32_t offset, uint32_t value);  // plain storage (counters)

  // Step mode: execute at most `max_entries` announced ring entries of a
  // pipeline (or all); returns how many ran.
  void set_step_mode(bool on);
  void set_engine_busy_polls(uint32_t polls);
  size_t step(unsigned pipeline, size_t max_entries = SIZE_MAX);
  uint64_t ring_bytes_waiting(unsigned pipeline);

  // The board (I2C bus and devices, write protection, word port). Tests set
  // it up while the driver does not touch the card.
  Board &board() { return board_; }
  // The board while the driver runs: `fn` gets it under the card's lock, so
  // a test may look at what the driver did to it (or change it) without
  // racing the driver's register accesses. `fn` calls nothing of the model.
  template <typename F>
  decltype(auto) with_board(F &&fn) {
    std::lock_guard<std::mutex> g(mu_);
    return fn(board_);
  }
  // The tool-busy register 0x1264 reads `value` for the next `reads` reads
  // (of any pipeline), then 0; reads 0 for `reads` 0 means held for good.
  void set_tool_busy(uint32_t value, uint64_t reads);
  // The upset-address text 0x1B04 yields, one character per read (B13).
  void set_seu_text(const std::string &text);
  // The system monitor (V1-V4): a reading set at once, or moved on the
  // host clock towards `target` by `per_second` units each second. A
  // reading a test never set keeps its registers as stored registers.
  void sysmon_set(Sysmon which, double value);
  void sysmon_ramp(Sysmon which, double target, double per_second);
  double sysmon_value(Sysmon which);
  // Brings the readings to the host's time and posts what they crossed
  // (every window access does this too).
  void sysmon_tick();
  // The board's draw the PCIe power monitor measures (V5, V6).
  void set_board_power(uint32_t power_mw, uint32_t bus_mv = 12000);
  // Interrupt-status bits 0-1 (control 0x504) a pipeline reports besides its
  // own pending work, for tests of the interrupt entry.
  void set_forced_pending(unsigned pipeline, uint32_t bits);

  // Faults.
  // The next `packets` packet headers the depacketizer checks (mode 2, ECC
  // on) read with bit 0 of their low word flipped: a header corrupted for
  // one read (K7).
  void corrupt_next_headers(unsigned pipeline, uint32_t packets = 1);
  void set_lost_enumeration(bool lost);
  void set_clock_knobs(bool drp_never_ready, bool clock_never_locks);
  void set_terminator_fault(TerminatorFault f, unsigned records = 1);
  void set_hold_events(bool hold);  // held events are posted by release or when the hold ends
  void release_held_events();       // also writes late terminators
  // Posts `count` of each pipeline's held events, the oldest or the newest
  // first (a card whose completions overtake each other); the rest stay
  // held.
  void release_held_events(size_t count, bool newest_first);
  size_t held_events(unsigned pipeline);
  // Completion hold for the next commands (K9): the events of the next `k`
  // commands the card completes (a command whose completion it reports,
  // with the records posted before that completion) are held, each
  // command's apart, and then the card stops holding by itself. 0 ends the
  // hold at once. Released later: all or `count` of each pipeline's held
  // commands, the oldest or the newest first, behind what already waits in
  // the card.
  void hold_next_completions(uint32_t k);
  uint32_t completions_to_hold();  // of the k, not completed yet
  size_t held_completions(unsigned pipeline);
  void release_held_completions(size_t count = SIZE_MAX, bool newest_first = false);
  void set_ring_stalled(unsigned pipeline, bool stalled);
  void inject_event(unsigned pipeline, uint32_t word, std::vector<uint32_t> record = {});
  // An event kept for the next time the driver enables posting (E9): it
  // outlives the ring's set-up and then waits as any other event.
  void inject_event_at_enable(unsigned pipeline, uint32_t word, std::vector<uint32_t> record = {});
  void inject_write_parity_error(unsigned pipeline, uint32_t arg = 0);
  void inject_read_parity_error(unsigned pipeline, uint32_t arg = 0);
  void inject_upset(uint32_t word);  // 0x63 or 0x64 word, adapter-wide
  // Bytes the depacketizer side should hand to the read engine next.
  void queue_read_data(unsigned pipeline, std::span<const uint8_t> bytes);

  // Driver faults the card flags, summed over its pipelines: index i counts
  // what kFlagNames[i] names (the list ends with a null). The card on the
  // host's bus registers them with the host's flag registry.
  static const char *const kFlagNames[];
  uint64_t flag_count(unsigned index);

  // Observation.
  // CPU time this process spent inside the card's entry points (K8), when
  // the configuration counts it (else 0).
  uint64_t cpu_ns() const { return cpu_ns_.load(std::memory_order_relaxed); }
  // Entry points timed in cpu_ns(), plus the waits left out of them: each
  // reads the counting clock twice, which a benchmark takes apart as the
  // measurement's own cost.
  uint64_t cpu_scopes() const { return cpu_scopes_.load(std::memory_order_relaxed); }
  // Changes the clock of that count (vmk_sim_count_clock) while the card
  // runs; what is being counted as it changes ends on the clock it began on.
  void set_count_clock(int clock) { count_clock_.store(clock, std::memory_order_relaxed); }
  void reset_cpu_ns() {
    cpu_ns_.store(0, std::memory_order_relaxed);
    cpu_scopes_.store(0, std::memory_order_relaxed);
  }
  // Records and reports waiting for their read's bytes to leave (K4).
  size_t reports_waiting(unsigned pipeline);
  // A word of the clock manager's reconfiguration port (D7).
  uint16_t drp_word(unsigned pipeline, uint32_t address);
  PipelineCounters counters(unsigned pipeline);
  std::vector<RegWriteRecord> register_writes();
  // Window reads, kept only while the read log is on (off from power-up).
  void set_read_log(bool on);
  std::vector<RegReadRecord> register_reads();
  std::vector<DmaRecord> dma_log();
  std::vector<EventRecord> event_log();
  std::vector<StreamCommand> packetizer_log(unsigned pipeline);  // completed, in order
  std::vector<StreamCommand> depacketizer_log(unsigned pipeline);  // completed, in order
  void clear_logs();

 private:
  struct Pipe;
  class Port;

  uint32_t read_locked(uint64_t offset);
  void write_locked(uint64_t offset, uint32_t value, WriteSource src);
  void control_write(unsigned p, uint32_t reg, uint32_t value);
  void dma_write(unsigned p, uint32_t reg, uint32_t value);
  void dma2_write(unsigned p, uint32_t reg, uint32_t value);
  void intr_write(unsigned p, uint32_t reg, uint32_t value);
  uint32_t &reg(uint64_t offset) { return regs_[offset / 4]; }
  uint32_t &reg(unsigned p, Block b, uint32_t r) { return regs_[block_offset(p, b, r) / 4]; }

  size_t run_ring(unsigned p, size_t max_entries, bool forced);  // entries taken
  void restart_streams(unsigned p);
  bool ring_runnable(unsigned p) const;
  void write_descriptor(unsigned p);
  void read_descriptor(unsigned p);
  void packetizer_command(unsigned p, uint32_t word);
  void depacketizer_command(unsigned p, uint32_t word);
  void pump_packetizer(unsigned p);
  bool ecc_bypassed(unsigned p);
  std::vector<uint8_t> packetizer_output(unsigned p, const StreamCommand &cmd, const std::vector<uint8_t> &data);
  // Whether the packetizer's output for the command is its data as it came.
  bool passes_data(unsigned p, const StreamCommand &cmd);
  std::vector<uint8_t> log_buffer();
  void pump_depacketizer(unsigned p);
  void bank_command(unsigned p, uint32_t word);
  std::vector<std::pair<uint32_t, uint32_t>> posted_flush_setups(unsigned p);
  uint32_t count_bank(unsigned p, unsigned bank);
  void complete_bank(unsigned p, unsigned bank);
  StreamCommand take_command(unsigned p, uint32_t word, uint32_t hdr_lo_reg, uint32_t hdr_hi_reg, const char *what);
  // Q1: queue accounting of taken and announced work.
  enum QueueKind : unsigned { kQPkt, kQDepkt, kQWriteDesc, kQReadDesc, kQBank0, kQueueKinds = kQBank0 + hw::kBanks };
  std::optional<std::pair<unsigned, unsigned>> queue_of(uint64_t bar_offset, uint32_t value) const;
  void note_announced(unsigned p);
  void check_queues(unsigned p);

  void post(unsigned p, uint32_t word, std::span<const uint32_t> record);
  void drain_waiting(unsigned p);
  bool write_entry(unsigned p, uint64_t pos, uint32_t value);
  void update_interrupt(unsigned p);
  void flush_interrupts(std::unique_lock<std::mutex> &lk);
  InterruptSignal signal_locked() const;
  void log_line(const std::string &s);
  template <typename T>
  void push_log(std::deque<T> &log, T &&entry);

  // Config space helpers.
  uint32_t cfg_get(uint32_t off, unsigned size) const;
  void cfg_put(uint32_t off, unsigned size, uint32_t v);
  void build_config();
  void refresh_status();

  void drp_control(unsigned p, uint32_t value);
  // System monitor and power monitor (sysmon.cpp).
  struct Reading {
    bool driven = false;
    double start = 0, target = 0, rate = 0;  // rate 0: held at start
    uint64_t t0 = 0;
    uint16_t code = 0, min = 0xFFFF, max = 0;
    bool alarmed = false;
  };
  void keep_peak(Sysmon which, Reading &r);
  double reading_at(const Reading &r, uint64_t now) const;
  void environment_update();
  void environment_write(unsigned p, uint32_t reg, uint32_t value);
  void power_alert_check();
  Reading sysmon_[kSysmonReadings];
  bool overtemp_alarmed_ = false;
  bool env_active_ = false;
  bool pmon_armed_ = false;
  void place_reports(Pipe &p, uint64_t n, bool delivered);
  void post_ready_reports(unsigned p);
  void take_nand(unsigned p, size_t n, bool deliver);
  friend class CpuScope;

  std::atomic<uint64_t> cpu_ns_{0};
  std::atomic<uint64_t> cpu_scopes_{0};
  std::atomic<int> count_clock_;
  CardConfig cfg_;
  HostPort &port_;
  Board board_;
  uint64_t tool_busy_reads_ = 0;
  std::string seu_text_;
  uint32_t forced_pending_[hw::kMaxPipelines] = {};
  std::unique_ptr<NandArray> own_nand_;
  NandArray *nand_;
  std::unique_ptr<Port> nand_port_;

  std::mutex mu_;
  std::vector<uint32_t> regs_;
  uint8_t cfgspace_[4096] = {};
  uint8_t cfg_rw_[4096] = {};    // writable bits
  uint8_t cfg_rw1c_[4096] = {};  // write-one-to-clear bits
  std::vector<std::unique_ptr<Pipe>> pipes_;
  bool lost_ = false;
  // Lost to the bus: the fault, or the array's power gone (N14).
  bool gone() const { return lost_ || nand_->power_lost(); }
  // Inside a call of the array back to the card: the array saves its
  // hold-up area itself then.
  bool in_nand_port_ = false;
  void hold_up_sync();
  void note_announced_setups(unsigned p);
  bool hold_events_ = false;
  uint32_t hold_next_ = 0;  // commands whose events are still to be held (K9)
  // post(): true when the event is held for the next-completions hold.
  bool hold_for_next(unsigned p, uint32_t word, std::span<const uint32_t> record);
  void end_next_hold();
  TerminatorFault term_fault_ = TerminatorFault::None;
  unsigned term_fault_count_ = 0;
  std::vector<InterruptSignal> irq_queue_;

  LogRing<RegWriteRecord> reg_log_;
  LogRing<RegReadRecord> read_log_;
  bool read_log_on_ = false;
  std::deque<DmaRecord> dma_log_;
  std::deque<EventRecord> event_log_;
};

}  // namespace card
