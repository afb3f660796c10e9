// The power-cut sweep over the FTL bench and the oracle that judges what a
// recovered device reads.
//
// A fixed workload (writes, overwrites, trims and flushes from one
// submitting thread at depth 1 to 4, a clean detach and attach in the
// middle) runs over a formatted device; a power cut at card operation N
// stops it; the bench reopens the same media and attaches with flags 0, and
// the oracle compares every sector the workload touched, and a sample of
// the others, with what the workload was told before the cut:
//   - an operation is durable once acknowledged on a card whose power-cut
//     flush is enabled; without the flush, once a flush (barrier) that began
//     after its acknowledgement completed, or a clean detach ended;
//   - a sector reads the newest durable operation on it (a write's data or,
//     for a trim, zeros) or what a later, not durable operation on it left;
//     a sector no durable operation touched may also read zeros;
//   - no sector reads data never written to it, an older version than its
//     newest durable one, or a torn mixture; two reads agree.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ftl_device.h"

namespace ftlbench {

// One step of the workload.
struct SweepOp {
    enum Kind : uint8_t { kWrite, kTrim, kFlush, kCycle };
    Kind kind = kWrite;
    uint8_t depth = 1;     // writes in flight at most, this one included
    uint32_t first = 0, count = 0;
};

// What a plan is made from.
struct SweepShape {
    uint32_t seed = 46;
    // Before the clean detach and after it, in total: enough that the card
    // makes some 250 programs and erases, so a sweep of 300 points cuts at
    // every one of them.
    uint32_t ops = 1000;
    uint32_t sectors = 4096;  // the range the workload writes and trims in
    bool trims = true;        // only where trims survive a rebuild
};

// The plan a shape and seed give: about 60 % writes of fresh ranges, 25 %
// overwrites of written ones, 15 % trims of written and unwritten ranges,
// 1 to 64 sectors each; a flush after 16 operations on average; the clean
// detach and attach halfway.
std::vector<SweepOp> sweep_plan(const SweepShape &shape);

// The payload sector `sector` gets from write number `write_no`: the pair
// leads it and the rest derives from them, so a read names the write that
// left it, and a torn or foreign payload names none.
void sweep_payload(uint64_t sector, uint32_t write_no, uint8_t *out, uint32_t bytes);
// The write number a payload of `sector` names (0 for zeros), or -1 when it
// is no payload any write of that sector gives.
int64_t sweep_decode(uint64_t sector, const uint8_t *p, uint32_t bytes);

// What the workload was told, operation by operation, and the verdict on
// what the device reads.
class SweepOracle {
  public:
    SweepOracle(uint64_t sectors, bool flush_card) : flush_card_(flush_card), history_(sectors) {}
    // A write or trim submitted: its number (writes count from 1, so a
    // payload's write number is its operation's).
    uint32_t submitted(SweepOp::Kind kind, uint64_t first, uint64_t count);
    void acknowledged(uint32_t op);
    // A flush makes what was acknowledged when it began durable, once it
    // completes: begin gives the mark, complete applies it.
    uint32_t flush_begins() const { return acked_count_; }
    void flush_completed(uint32_t mark);
    // A clean detach ended: everything acknowledged is durable.
    void all_durable() { flush_completed(acked_count_); }

    struct Verdict {
        uint64_t checked = 0;
        uint64_t bad = 0;               // sectors outside what the rules allow
        uint64_t lost_acknowledged = 0; // sectors without their newest acknowledged write (allowed without flush)
        std::vector<std::string> faults; // the first few bad sectors, described
        std::vector<std::string> attach_errors; // what a refused attach printed
    };
    // Judges sector `sector`'s payload (two reads of it).
    void judge(uint64_t sector, const uint8_t *first_read, const uint8_t *second_read, uint32_t bytes,
               Verdict *v) const;
    // Sectors some operation touched.
    std::vector<uint64_t> touched() const;
    bool durable(uint32_t op) const;

  private:
    struct Op {
        SweepOp::Kind kind;
        bool acked = false;
        uint32_t ack_order = 0; // 1 + position among acknowledgements
    };
    bool flush_card_;
    std::vector<Op> ops_{Op{SweepOp::kWrite}}; // op 0: the sector's state before the workload (zeros)
    std::vector<std::vector<uint32_t>> history_; // per sector, the ops on it in submission order
    uint32_t acked_count_ = 0, durable_mark_ = 0;
};

// The sweep's bench: a data device over the default card formatted with
// 512-byte sectors, fast-rescan level 2 and persistent trim. The format runs
// once per process and card setting and is kept as an image every run
// starts from.
class FtlSweepBench : public FtlDevice {
  public:
    [[nodiscard]] bool set_up() override;

  protected:
    static constexpr uint64_t kDeviceSectors = 1ull << 16;
    // The formatted device's sectors.
    virtual uint64_t device_sectors() const { return kDeviceSectors; }
    uint64_t lbalimit() const override { return device_sectors(); }
    // Operations already on the image every run starts from: run once over
    // the formatted device and ended by a clean detach, so that they are
    // durable before any run (none by default).
    virtual std::vector<SweepOp> prefill() const { return {}; }
    // An oracle that knows the prefill as durable.
    SweepOracle start_oracle() const;
    // The host clock runs fast: every reopen loads the module, whose
    // bit-banged I2C read of the MID EEPROM busy-waits on the host clock,
    // and at real time that is most of a cut point's cost.
    void configure_host(vmk_sim_host_config *cfg) const override;

    // The media back to the formatted image, the card up over it.
    [[nodiscard]] bool restore_formatted();

    struct RunResult {
        bool cut_reached = false;
        uint64_t media_ops = 0;  // programs and erases the run made
    };
    // The plan from a formatted device: attach, the operations, a clean
    // detach and attach halfway; the cut armed at operation `cut` (0: none).
    // Every call's outcome goes to the oracle. The device is left as the
    // cut (or the end of the plan) left it.
    RunResult run_plan(const std::vector<SweepOp> &plan, uint64_t cut, SweepOracle *oracle);
    // After a cut: the same media reopened, attached with flags 0, every
    // touched sector and a sample of the others judged, the invariant of the
    // map, bits and valid counts, and a new write read back. The attach's
    // error, or 0.
    int recover_and_judge(const SweepOracle &oracle, SweepOracle::Verdict *v);

    // Programs and erases the card made since it was plugged.
    uint64_t media_ops();

    struct SweepSummary {
        uint64_t points = 0, with_loss = 0, refused = 0, lost_after_flush = 0;
        uint64_t uncut_erases = 0; // blocks the uncut run erased (reclaims)
    };
    // The whole sweep: an uncut run counts M, then a cut at k, 2k, ... with
    // k = ceil(M / points), at most `points` cuts; with VLX_SWEEP_AT_LEAST
    // set (the full sweeps of scripts/sweep) k = max(1, floor(M / points)),
    // at least `points` cuts or one at every operation. Each cut with loss
    // names its N and keeps its media under kept_dir (when set). Refused
    // attaches count as loss unless `refusal_allowed`.
    SweepSummary sweep(const std::vector<SweepOp> &plan, uint64_t points, bool refusal_allowed,
                       const std::string &kept_dir);

  private:
    bool wait_write_or_cut(Write *w, int *rc);
    std::string image_key() const;
    std::vector<bool> image_programmed_;
};

// While it lives, a thread that fails the channel quietly once the card's
// power is gone, as the driver fails a lost card: every request the card
// held ends, and no waiter of the driver waits for it for good. A cut that
// came before the watcher ended has failed the channel by the time it has
// ended, however its looks fell (it looks once every `period`, and once
// more as it stops).
class CutWatcher {
  public:
    CutWatcher(card::NandModel *nand, vortel_channel *const *ch,
               std::chrono::microseconds period = std::chrono::microseconds(100));
    ~CutWatcher();
    CutWatcher(const CutWatcher &) = delete;
    CutWatcher &operator=(const CutWatcher &) = delete;

    // Looks at the card's power taken so far.
    uint64_t looks() const { return looks_.load(); }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false; // under mu_
    std::atomic<uint64_t> looks_{0};
    std::thread thread_;
};

// Cut points from the environment (VLX_SWEEP_POINTS), else the default.
uint64_t sweep_points(uint64_t fallback);

} // namespace ftlbench
