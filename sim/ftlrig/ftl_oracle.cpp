// The power-cut sweep and its oracle.
#include "ftl_oracle.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/vlx_chan_fail.h"
#include "ftl/vlx_gc.h"
#include "vmk/sim.h"
#include "vmk/testing/host_checks.h"

namespace ftlbench {

namespace {

// Advances the state at s by a fixed step and returns a mix of it, so equal starting states give
// equal sequences. Plans and payloads both rest on that: a payload is never stored, only generated
// again for comparison.
uint64_t splitmix(uint64_t *s)
{
    uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Fills the upper half of a payload's second word and also goes into the filler's seed.
// sweep_decode() takes a head without it for data no write left.
constexpr uint32_t kPayloadMagic = 0x5EC70A11u;

// Copies through memcpy, so p needs no alignment. Both helpers use the host's byte order, so what
// one stores the other reads back.
void put64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t get64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The driver's time-outs shrink by as much; the slowest of them (a request
// the card never completes) stays well above what a request takes here.
constexpr double kClockSpeed = 20;

// The driver's error lines so far, for a failure's message.
std::string driver_errors()
{
    // Each line gets a leading line break and indent, so callers append the result straight to a
    // message; with no error lines it is empty. It covers whatever the log still holds, which
    // after recover_and_judge() means the lines since its clear.
    std::string out;
    for (const std::string &l : vmk_testing::log_lines())
        if (l.rfind("<3>", 0) == 0)
            out += "\n  " + l;
    return out;
}

} // namespace

// All choices are drawn from one generator in a fixed order, so a shape gives the same plan each
// time. Adding, dropping or reordering a draw changes every operation after it.
std::vector<SweepOp> sweep_plan(const SweepShape &shape)
{
    uint64_t rng = shape.seed * 0x100000001B3ull + 1;
    // A bound of zero gives 0 without a division and without using up a draw.
    auto below = [&](uint64_t n) { return n == 0 ? 0 : splitmix(&rng) % n; };
    std::vector<SweepOp> plan;
    std::vector<std::pair<uint32_t, uint32_t>> written; // ranges written so far
    uint8_t depth = 1;
    for (uint32_t i = 0; i < shape.ops; i++) {
        // The cycle comes on top of shape.ops: with 1000 operations it stands before the one with
        // i = 500.
        if (i == shape.ops / 2)
            plan.push_back(SweepOp{SweepOp::kCycle, 1, 0, 0});
        // The depth is drawn once for eight operations in a row, so writes get the chance to pile
        // up to it before it changes.
        if (i % 8 == 0)
            depth = (uint8_t)(1 + below(4));
        SweepOp op;
        op.depth = depth;
        // 0 to 24 picks an overwrite, 85 to 99 a trim, the rest a fresh write. A pick that cannot
        // be met, an overwrite with nothing written yet or a trim with trims off, becomes a fresh
        // write too.
        const uint64_t pick = below(100);
        if (pick < 25 && !written.empty()) {
            // An overwrite of (part of) a range written before.
            const auto &w = written[below(written.size())];
            // The piece stays inside the earlier range: for sectors 100 to 109 an offset of 7
            // gives first = 107 and a count of 1 to 3.
            const uint32_t off = (uint32_t)below(w.second);
            op.first = w.first + off;
            op.count = 1 + (uint32_t)below(w.second - off);
        } else if (pick >= 85 && shape.trims) {
            op.kind = SweepOp::kTrim;
            if (below(2) == 0 && !written.empty()) {
                const auto &w = written[below(written.size())];
                const uint32_t off = (uint32_t)below(w.second);
                op.first = w.first + off;
                op.count = 1 + (uint32_t)below(w.second - off);
            } else {
                op.count = 1 + (uint32_t)below(64);
                op.first = (uint32_t)below(shape.sectors - op.count);
            }
        } else {
            // The count is drawn before the start, because the start's bound depends on it. The
            // subtraction is unsigned, so shape.sectors must be at least 64, the largest count.
            op.count = 1 + (uint32_t)below(64);
            op.first = (uint32_t)below(shape.sectors - op.count);
        }
        // Overwrites enter the list as well, and a trim takes nothing out of it, so a later
        // overwrite or trim may pick a range that is trimmed by then.
        if (op.kind == SweepOp::kWrite)
            written.emplace_back(op.first, op.count);
        plan.push_back(op);
        if (below(16) == 0)
            plan.push_back(SweepOp{SweepOp::kFlush, depth, 0, 0});
    }
    return plan;
}

// Writes a 16-byte head (the sector, then the magic above the write number) and fills the rest
// from a generator seeded with the same values. A 512-byte payload is the head and 62 draws of
// eight bytes.
void sweep_payload(uint64_t sector, uint32_t write_no, uint8_t *out, uint32_t bytes)
{
    uint64_t s = sector * 0x9E3779B97F4A7C15ull ^ ((uint64_t)write_no << 20) ^ kPayloadMagic;
    uint32_t at = 0;
    uint8_t head[16];
    put64(head, sector);
    const uint64_t tag = ((uint64_t)kPayloadMagic << 32) | write_no;
    put64(head + 8, tag);
    for (; at < 16 && at < bytes; at++)
        out[at] = head[at];
    // The last piece may be shorter than a draw: with 20 bytes in all, only four bytes of the
    // single draw are used.
    while (at < bytes) {
        uint64_t v = splitmix(&s);
        const uint32_t n = std::min<uint32_t>(8, bytes - at);
        std::memcpy(out + at, &v, n);
        at += n;
    }
}

int64_t sweep_decode(uint64_t sector, const uint8_t *p, uint32_t bytes)
{
    // Zeros are tested first, as they are what a trimmed or never written sector reads. No payload
    // of 16 bytes or more can be mistaken for them, since its head holds the nonzero magic.
    if (std::all_of(p, p + bytes, [](uint8_t b) { return b == 0; }))
        return 0;
    if (bytes < 16 || get64(p) != sector || (get64(p + 8) >> 32) != kPayloadMagic)
        return -1;
    const uint32_t write_no = (uint32_t)get64(p + 8);
    // Number 0 stands for the state before the workload, so no real write carries it.
    if (write_no == 0)
        return -1;
    // An intact head is not enough. The whole payload is generated again from the number it names,
    // so a sector whose head came from one write and whose tail came from another gives -1.
    std::vector<uint8_t> want(bytes);
    sweep_payload(sector, write_no, want.data(), bytes);
    return std::memcmp(want.data(), p, bytes) == 0 ? (int64_t)write_no : -1;
}

// The number is the index in ops_, whose entry 0 is there from the start, so the first operation
// gets 1. Calls must come in submission order: judge() takes the position in a sector's history as
// the order of the operations.
uint32_t SweepOracle::submitted(SweepOp::Kind kind, uint64_t first, uint64_t count)
{
    const uint32_t id = (uint32_t)ops_.size();
    ops_.push_back(Op{kind});
    // Sectors beyond the oracle's range are left out of the history; the operation still gets its
    // number.
    for (uint64_t s = first; s < first + count && s < history_.size(); s++)
        history_[s].push_back(id);
    return id;
}

void SweepOracle::acknowledged(uint32_t op)
{
    Op &o = ops_.at(op);
    // A repeated acknowledgement keeps the first order. A later one could move the operation past
    // a mark that already covers it and take its durability away.
    if (o.acked)
        return;
    o.acked = true;
    o.ack_order = ++acked_count_;
}

// The mark only grows, so a flush completing with an older mark withdraws nothing.
void SweepOracle::flush_completed(uint32_t mark) { durable_mark_ = std::max(durable_mark_, mark); }

// Without the card's flush, a mark of 2 makes the first two acknowledged operations durable and
// leaves the third open. An operation never acknowledged is not durable, even if its data reached
// the media.
bool SweepOracle::durable(uint32_t op) const
{
    const Op &o = ops_.at(op);
    if (!o.acked)
        return false;
    return flush_card_ || o.ack_order <= durable_mark_;
}

// Sectors come out in ascending order, which recover_and_judge() needs: it takes the last one as
// the end of the range.
std::vector<uint64_t> SweepOracle::touched() const
{
    std::vector<uint64_t> out;
    for (uint64_t s = 0; s < history_.size(); s++)
        if (!history_[s].empty())
            out.push_back(s);
    return out;
}

// Works out which values the sector may hold from its history, decodes the first read and looks
// for it among them. One call adds at most one to v->bad and one to v->lost_acknowledged, never
// both.
void SweepOracle::judge(uint64_t sector, const uint8_t *a, const uint8_t *b, uint32_t bytes, Verdict *v) const
{
    v->checked++;
    const std::vector<uint32_t> none;
    // A sector outside the range is judged with an empty history, so only zeros pass.
    const std::vector<uint32_t> &h = sector < history_.size() ? history_[sector] : none;
    // The newest durable operation on the sector, and the newest
    // acknowledged one (positions in h; -1 for the state before the
    // workload).
    long newest_durable = -1, newest_acked = -1;
    for (long i = 0; i < (long)h.size(); i++) {
        if (durable(h[i]))
            newest_durable = i;
        if (ops_[h[i]].acked)
            newest_acked = i;
    }
    // Gives what a sector reads after the operation at position i: the write's own number, or 0
    // for a trim and for the state before the workload, matching what sweep_decode() returns.
    auto value_of = [&](long i) -> int64_t {
        if (i < 0)
            return 0;
        return ops_[h[i]].kind == SweepOp::kWrite ? (int64_t)h[i] : 0;
    };
    const int64_t got = sweep_decode(sector, a, bytes);
    std::string why;
    if (std::memcmp(a, b, bytes) != 0)
        why = "two reads differ";
    else if (got < 0) {
        // What the payload's head names, to tell a foreign sector's data
        // from a torn one.
        std::ostringstream o;
        o << "reads data never written to it (torn or foreign";
        if (bytes >= 16 && (get64(a + 8) >> 32) == kPayloadMagic)
            o << ": the head names sector " << get64(a) << ", write " << (uint32_t)get64(a + 8);
        o << ")";
        why = o.str();
    }
    else {
        bool allowed = false;
        // Operations after the newest durable one are allowed whether acknowledged or not, as a
        // cut may land any of them. For write 3, trim 7 and write 9 with only 3 durable, 3, zeros
        // and 9 pass; once 7 is durable, 3 is a fault. Starting at -1 lets zeros pass when nothing
        // is durable.
        for (long i = newest_durable; i < (long)h.size() && !allowed; i++)
            allowed = value_of(i) == got;
        if (!allowed) {
            std::ostringstream o;
            o << "reads " << (got == 0 ? std::string("zeros") : "write " + std::to_string(got))
              << " where the newest durable operation ";
            if (newest_durable < 0)
                o << "is none";
            else
                o << "is " << (ops_[h[newest_durable]].kind == SweepOp::kWrite ? "write " : "trim ")
                  << h[newest_durable];
            why = o.str();
        } else if (got != value_of(newest_acked)) {
            // Allowed, but an acknowledged, not yet durable operation is gone
            // (or one never acknowledged landed).
            bool later_unacked = false;
            // A value from an operation submitted after the newest acknowledged one is no loss,
            // since it replaced that one. With 3 durable, 7 acknowledged and 9 not, reading 9
            // counts nothing while reading 3 counts as lost.
            for (long i = newest_acked + 1; i < (long)h.size(); i++)
                later_unacked = later_unacked || value_of(i) == got;
            if (!later_unacked)
                v->lost_acknowledged++;
        }
    }
    if (why.empty())
        return;
    v->bad++;
    // Only the first eight are described, while v->bad goes on counting; sweep() prints the total
    // when the two differ.
    if (v->faults.size() < 8)
        v->faults.push_back("sector " + std::to_string(sector) + ": " + why);
}

// Unset, empty, zero and text that starts with no number all give the fallback, so the variable
// itself never yields a zero, by which sweep() would divide.
uint64_t sweep_points(uint64_t fallback)
{
    const char *e = std::getenv("VLX_SWEEP_POINTS");
    if (e == nullptr || *e == 0)
        return fallback;
    const unsigned long long v = std::strtoull(e, nullptr, 10);
    return v == 0 ? fallback : v;
}

// The thread starts in the initialiser and uses the mutex, the condition variable, the stop flag
// and the counter at once, so thread_ must stay the last member declared. The channel is taken
// through a pointer to the bench's pointer and read only when the power is gone, so it is the one
// in use then.
CutWatcher::CutWatcher(card::NandModel *nand, vortel_channel *const *ch, std::chrono::microseconds period)
    : thread_([this, nand, ch, period] {
          std::unique_lock<std::mutex> hold(mu_);
          for (;;) {
              // The stop is read before the look, so that the last look
              // comes after it. An owner that saw the power go and then
              // ended the watcher (a test waiting for the cut) may end it
              // while the thread sleeps through both: stopping without that
              // last look left the channel up over a card that answers
              // nothing, and the driver's next request (the log's teardown)
              // waited for it for good, as the host clock the rig moves by
              // hand never runs the driver's watchdog.
              const bool last = stop_;
              const bool lost = nand->power_lost();
              looks_++;
              if (lost) {
                  // The lock is dropped before the channel is failed, so a destructor can set the
                  // stop meanwhile; its join then waits until the call has returned. The thread
                  // ends here, so one watcher fails the channel at most once.
                  hold.unlock();
                  kelvane_channel_fail_quiet(*ch);
                  return;
              }
              if (last)
                  return;
              // The wait gives up the lock while it sleeps. A stop ends it early and leads to one
              // more round; otherwise the next look follows after the period.
              cv_.wait_for(hold, period, [this] { return stop_; });
          }
      })
{
}

CutWatcher::~CutWatcher()
{
    {
        // The lock covers only the flag. Joining with it held would deadlock, as the thread has to
        // take it again to come out of its wait.
        std::lock_guard<std::mutex> hold(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

// ---------------------------------------------------------------------------
// The bench.
// ---------------------------------------------------------------------------

namespace {

// The formatted image of each card setting, made once per process.
struct FormattedImage {
    std::string path;
    // The bench's programmed_ record as it stood when the media was copied; the two are restored
    // together.
    std::vector<bool> programmed;
};
struct FormattedImages {
    vlx_testing::temp_dir dir{"vlx_formatted_"};
    // By card, device size, power-cut flush and prefill.
    std::map<std::string, FormattedImage> by_key;
    // Guards by_key. set_up() holds it through a whole format, so two benches with the same key
    // cannot both make the image.
    std::mutex mu;
};
FormattedImages &formatted_images()
{
    static FormattedImages images;
    return images;
}

} // namespace

// The base fills the configuration first, so the clock settings here have the last word.
void FtlSweepBench::configure_host(vmk_sim_host_config *cfg) const
{
    FtlDevice::configure_host(cfg);
    cfg->clock_mode = VMK_SIM_CLOCK_FAST;
    cfg->clock_speed = kClockSpeed;
}

// The first bench with a given key formats, runs the prefill and keeps a copy of the media; later
// ones find the copy and skip all that. On a hit the image is not put on the media here:
// restore_formatted() does that before a run.
bool FtlSweepBench::set_up()
{
    if (!FtlDevice::set_up())
        return false;
    if (gc_attached_)
        detach_gc();
    FormattedImages &images = formatted_images();
    std::lock_guard<std::mutex> lk(images.mu);
    const std::vector<SweepOp> pre = prefill();
    auto it = images.by_key.find(image_key());
    if (it == images.by_key.end()) {
        FormatRequest req;
        req.sector_size = 512;
        req.sectors = device_sectors();
        req.level = 2;
        req.persistent_trim = 1;
        RIG_REQUIRE_EQ(format(req), 0, "the sweep's format");
        RIG_REQUIRE(quiesce());
        note_programmed();
        client_down();
        log_down();
        if (!pre.empty()) {
            card_down();
            if (!card_up() || !learn_seeds(false) || !log_up())
                return false;
            // This oracle only serves run_plan() and is then dropped; start_oracle() builds an
            // equal one for each run from the same list.
            SweepOracle o(device_sectors(), bench_config().powercut_flush);
            const uint64_t found = ftlrig::findings();
            run_plan(pre, 0, &o);
            // run_plan() reports trouble as findings, not by its result, so the count before and
            // after tells whether the prefill went through.
            RIG_REQUIRE(ftlrig::findings() == found, "the prefill");
            // The clean detach is what entitles start_oracle() to call the whole prefill durable.
            RIG_REQUIRE_EQ(detach(0), 0, "the prefill's clean detach");
            note_programmed();
        }
        card_down();
        FormattedImage img;
        img.path = images.dir.str() + "/" + image_key() + ".nand";
        keep_file(media_path(), img.path);
        img.programmed = programmed_;
        it = images.by_key.emplace(image_key(), img).first;
        if (!card_up() || !learn_seeds(false) || !log_up())
            return false;
    }
    image_programmed_ = it->second.programmed;
    return true;
}

// Also serves as the image's file name. It joins the card settings, the device size, the prefill's
// length and a hash of the prefill's operations in order, so prefills of equal length but
// different ranges get images of their own.
std::string FtlSweepBench::image_key() const
{
    const BenchConfig c = bench_config();
    const std::vector<SweepOp> pre = prefill();
    uint64_t h = 1469598103934665603ull;
    for (const SweepOp &op : pre)
        h = (h ^ ((uint64_t)op.kind << 56 ^ (uint64_t)op.first << 24 ^ op.count)) * 1099511628211ull;
    char key[160];
    std::snprintf(key, sizeof(key), "b%u-e%u-f%d-s%llu-p%zu-%llx", c.banks, c.erase_blocks, c.powercut_flush ? 1 : 0,
                  (unsigned long long)device_sectors(), pre.size(), (unsigned long long)h);
    return key;
}

// Replays the prefill's writes and trims as run_plan() numbered them, flushes and cycles taking no
// number. After a prefill of two writes they are 1 and 2 again, as their payloads on the image
// say, and the workload's first write is 3.
SweepOracle FtlSweepBench::start_oracle() const
{
    SweepOracle o(device_sectors(), bench_config().powercut_flush);
    for (const SweepOp &op : prefill()) {
        if (op.kind != SweepOp::kWrite && op.kind != SweepOp::kTrim)
            continue;
        o.acknowledged(o.submitted(op.kind, op.first, op.count));
    }
    o.all_durable();
    return o;
}

// Everything using the card is taken down before the media file is replaced under it, then brought
// up in the reverse order. set_up() must have run: at() throws for a key with no image.
bool FtlSweepBench::restore_formatted()
{
    FormattedImages &images = formatted_images();
    std::string path;
    {
        std::lock_guard<std::mutex> lk(images.mu);
        path = images.by_key.at(image_key()).path;
    }
    end_open_requests();
    cut_armed_ = false;
    client_down();
    log_down();
    card_down();
    keep_file(path, media_path());
    // The record has to go back with the media it describes, or it would speak of the previous
    // run's blocks.
    programmed_ = image_programmed_;
    forget_notes();
    return card_up() && learn_seeds(false) && log_up();
}

// A running total over all erase blocks, so callers take the difference of two readings.
uint64_t FtlSweepBench::media_ops()
{
    uint64_t n = 0;
    for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
        n += nand_->program_count(0, eb) + nand_->erase_count(0, eb);
    return n;
}

// Polls with 2000 yields, then with up to 198000 sleeps of 50 microseconds, about 9.9 seconds. On
// false the write is still open and was not handed to wait_write(); the caller stops its plan.
bool FtlSweepBench::wait_write_or_cut(Write *w, int *rc)
{
    // At most ten real seconds: a cut fails the channel (the watcher), which
    // ends every write it holds.
    for (int i = 0; i < 200000 && !w->done.load(); i++) {
        if (i < 2000)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!w->done.load()) {
        flag_finding(ftlrig::Msg() << "write of " << w->first << "+" << w->count << " never completed");
        *rc = -ETIMEDOUT;
        return false;
    }
    *rc = wait_write(w);
    return true;
}

// Drives the plan and tells the oracle each submission and success. Errors become findings only
// while the card has power; after the cut they are expected, and the operation just stays
// unacknowledged.
FtlSweepBench::RunResult FtlSweepBench::run_plan(const std::vector<SweepOp> &plan, uint64_t cut,
                                                 SweepOracle *oracle)
{
    RunResult res;
    // Both the count and the cut start before the attach, so the attach's own programs and erases
    // are counted and a cut may fall inside it.
    const uint64_t start = media_ops();
    if (cut != 0)
        cut_at(cut);
    // Must live until the last reap below: after a cut it is the watcher that ends the writes
    // still held by the card.
    CutWatcher watcher(nand_.get(), &ch);
    auto lost = [&] { return nand_->power_lost(); };
    struct InFlight {
        Write *w;
        uint32_t op;
    };
    std::deque<InFlight> inflight;
    bool failed = false;
    auto reap = [&](bool all, uint64_t first, uint64_t count, size_t keep) {
        // Waits for writes in flight: all of them, those overlapping
        // [first, first + count), or until at most `keep` remain.
        for (;;) {
            auto it = inflight.end();
            // Past the limit the oldest write goes first; otherwise the first overlapping one is
            // sought. Callers switch off one test at a time: SIZE_MAX for keep leaves only the
            // overlap, and an empty range at 0 overlaps nothing.
            if (all || inflight.size() > keep) {
                it = inflight.begin();
            } else {
                it = std::find_if(inflight.begin(), inflight.end(), [&](const InFlight &f) {
                    return f.w->first < first + count && first < f.w->first + f.w->count;
                });
            }
            if (it == inflight.end())
                return;
            int rc = 0;
            const InFlight f = *it;
            inflight.erase(it);
            if (!wait_write_or_cut(f.w, &rc)) {
                failed = true;
                return;
            }
            if (rc == 0)
                oracle->acknowledged(f.op);
            else if (!lost())
                flag_finding(ftlrig::Msg() << "write " << f.op << " failed with " << rc << " before any cut"
                                           << driver_errors());
        }
    };
    // Writes done already are acknowledged before a flush begins.
    auto collect_done = [&] {
        for (auto it = inflight.begin(); it != inflight.end();) {
            // Writes still in flight are not waited for. They are acknowledged after the mark is
            // taken, so this flush promises nothing for them.
            if (!it->w->done.load()) {
                ++it;
                continue;
            }
            const InFlight f = *it;
            it = inflight.erase(it);
            int rc = 0;
            wait_write_or_cut(f.w, &rc);
            if (rc == 0)
                oracle->acknowledged(f.op);
        }
    };

    int rc = attach(0);
    if (rc != 0 && !lost())
        flag_finding(ftlrig::Msg() << "the formatted device's attach: " << rc);
    std::vector<uint8_t> data;
    // Ends on a failed attach or refused write (rc), a write that never completed (failed), the
    // end of the plan or the loss of power.
    for (size_t i = 0; rc == 0 && !failed && i < plan.size() && !lost(); i++) {
        const SweepOp &op = plan[i];
        switch (op.kind) {
        case SweepOp::kWrite: {
            // Two overlapping writes in flight could land in either order, while the oracle takes
            // submission order as the truth, so the earlier one is finished first.
            reap(false, op.first, op.count, SIZE_MAX);
            // Makes room for this write: at depth 3 at most two others stay, at depth 1 none.
            reap(false, 0, 0, op.depth - 1u);
            // The number is needed before the data, because the payload carries it.
            const uint32_t id = oracle->submitted(SweepOp::kWrite, op.first, op.count);
            data.resize((size_t)op.count * payload_);
            for (uint32_t s = 0; s < op.count; s++)
                sweep_payload(op.first + s, id, data.data() + (size_t)s * payload_, payload_);
            int src = 0;
            Write *w = submit_write(op.first, data, &src);
            if (w == nullptr) {
                if (!lost())
                    flag_finding(ftlrig::Msg() << "write " << id << " refused with " << src << " before any cut");
                // The break leaves only the switch; the error in rc is what ends the loop.
                rc = src;
                break;
            }
            inflight.push_back(InFlight{w, id});
            break;
        }
        case SweepOp::kTrim: {
            reap(false, op.first, op.count, SIZE_MAX);
            const uint32_t id = oracle->submitted(SweepOp::kTrim, op.first, op.count);
            const int trc = trim(op.first, op.count);
            if (trc == 0)
                oracle->acknowledged(id);
            else if (!lost())
                flag_finding(ftlrig::Msg() << "trim " << id << " failed with " << trc << " before any cut");
            break;
        }
        case SweepOp::kFlush: {
            collect_done();
            // Taken before the flush starts, so that only what was acknowledged by then becomes
            // durable when it succeeds.
            const uint32_t mark = oracle->flush_begins();
            const int frc = flush();
            if (frc == 0)
                oracle->flush_completed(mark);
            else if (!lost())
                flag_finding(ftlrig::Msg() << "flush failed with " << frc << " before any cut" << driver_errors());
            break;
        }
        case SweepOp::kCycle: {
            // Every write is collected before the detach, so that all_durable() covers them all.
            reap(true, 0, 0, 0);
            const int drc = detach(0);
            if (drc == 0)
                oracle->all_durable();
            else if (!lost())
                flag_finding(ftlrig::Msg() << "clean detach failed with " << drc << " before any cut");
            rc = attach(0);
            if (rc != 0 && !lost())
                flag_finding(ftlrig::Msg() << "attach after the clean detach: " << rc);
            break;
        }
        }
    }
    // Also runs after a cut: a write that completed before it but was not collected yet is
    // acknowledged here, and the oracle then holds the device to it.
    reap(true, 0, 0, 0);
    if (cut == 0 && rc == 0) {
        // The uncut run ends with everything on the media.
        const uint32_t mark = oracle->flush_begins();
        if (flush() == 0)
            oracle->flush_completed(mark);
        RIG_EXPECT(quiesce());
    }
    res.cut_reached = lost();
    res.media_ops = media_ops() - start - nand_->held_up_pages();
    return res;
}

// A nonzero result means the device could not be judged at all. Bad sectors go to the verdict and
// other failures become findings, both with a result of 0.
int FtlSweepBench::recover_and_judge(const SweepOracle &oracle, SweepOracle::Verdict *v)
{
    // Flagged as a finding as well, so sweep() counts it as loss even where it allows refusals.
    if (!reopen()) {
        flag_finding(last_error());
        return -EIO;
    }
    // From here the log holds only what this attach and the work after it print, which keeps
    // errors from before the reopen out of the reports.
    vmk_sim_log_clear();
    const int rc = attach(0);
    if (rc != 0) {
        for (const std::string &l : vmk_testing::log_lines())
            if (l.rfind("<3>", 0) == 0)
                v->attach_errors.push_back(l);
        return rc;
    }
    // Every sector of the workload's range, then a sample of the rest of
    // the device, read twice.
    const std::vector<uint64_t> touched = oracle.touched();
    // The range starts at sector 0 and includes untouched sectors in the gaps, which must read
    // zeros.
    const uint64_t end = touched.empty() ? 0 : touched.back() + 1;
    std::vector<uint8_t> a, b;
    if (end > 0) {
        RIG_EXPECT_EQ(read(0, end, &a), 0);
        RIG_EXPECT_EQ(read(0, end, &b), 0);
        if (a.size() == end * payload_ && b.size() == a.size())
            for (uint64_t s = 0; s < end; s++)
                oracle.judge(s, &a[s * payload_], &b[s * payload_], payload_, v);
    }
    // Nothing was done to these sectors, so only zeros pass. With 65536 sectors and an end of 4096
    // this reads 63 of them, from 4096 on in steps of 977.
    for (uint64_t s = end; s < device_sectors(); s += 977) {
        RIG_EXPECT_EQ(read(s, 1, &a), 0);
        RIG_EXPECT_EQ(read(s, 1, &b), 0);
        if (a.size() == payload_ && b.size() == payload_)
            oracle.judge(s, a.data(), b.data(), payload_, v);
    }
    // The map and the bits compared at one moment: on a full device the
    // groomer may be moving a block meanwhile.
    if (gc_attached_)
        vlx_gc_pause(log_.gc);
    (void)check_device();
    if (gc_attached_)
        vlx_gc_resume(log_.gc);
    // The device takes a new write and reads it back.
    const uint64_t probe = device_sectors() - 8;
    // Comes last because it overwrites the device's final eight sectors, which may have been
    // judged above.
    std::vector<uint8_t> data(8 * payload_);
    for (uint32_t s = 0; s < 8; s++)
        sweep_payload(probe + s, 0xFFFFFFu, data.data() + (size_t)s * payload_, payload_);
    RIG_EXPECT_EQ(write(probe, data), 0, "a new write after the recovery");
    RIG_EXPECT_EQ(read(probe, 8, &a), 0);
    RIG_EXPECT(a == data, "the new write reads back");
    return 0;
}

// Runs the plan uncut to learn how many card operations it makes, then once per cut point from the
// same image with a fresh oracle, so no point depends on another.
FtlSweepBench::SweepSummary FtlSweepBench::sweep(const std::vector<SweepOp> &plan, uint64_t points,
                                                 bool refusal_allowed, const std::string &kept_dir)
{
    SweepSummary sum;
    if (!restore_formatted()) {
        flag_finding(last_error());
        return sum;
    }
    uint64_t total = 0;
    {
        SweepOracle o = start_oracle();
        auto erases = [&] {
            uint64_t n = 0;
            for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++)
                n += nand_->erase_count(0, eb);
            return n;
        };
        const uint64_t before = erases();
        const RunResult r = run_plan(plan, 0, &o);
        total = r.media_ops;
        sum.uncut_erases = erases() - before;
    }
    RIG_EXPECT(total > points / 2, "the workload makes too few media operations (" << total << ")");
    const char *at_least = std::getenv("VLX_SWEEP_AT_LEAST");
    // For 1000 operations and 300 points, rounding down gives a step of 3 and 333 cuts, rounding
    // up a step of 4 and 250 cuts.
    const uint64_t step = at_least != nullptr && *at_least != 0 ? total / std::max<uint64_t>(points, 1)
                                                                 : (total + points - 1) / points;
    // Rounding down gives 0 when there are fewer operations than points; the loop would then never
    // advance.
    const uint64_t k = std::max<uint64_t>(1, step);
    for (uint64_t n = k; n <= total; n += k) {
        // Every finding of this point names it.
        set_context("cut at card operation " + std::to_string(n));
        const uint64_t found = ftlrig::findings();
        if (!restore_formatted()) {
            flag_finding(last_error());
            set_context("");
            return sum;
        }
        SweepOracle o = start_oracle();
        run_plan(plan, n, &o);
        SweepOracle::Verdict v;
        const int rc = recover_and_judge(o, &v);
        sum.points++;
        const bool refused = rc != 0;
        sum.refused += refused ? 1 : 0;
        // Lost acknowledged writes are left out, as the rules allow them on a card without the
        // flush; they are only counted, once per point.
        const bool loss = v.bad > 0 || (refused && !refusal_allowed) || ftlrig::findings() > found;
        if (v.lost_acknowledged > 0)
            sum.lost_after_flush++;
        // A refusal the sweep allows is still shown with its reasons: each
        // one is a torn operation the rebuild could not get past.
        if (refused && !loss) {
            std::printf("power-cut sweep: cut at card operation %llu: attach refused (%d)\n", (unsigned long long)n, rc);
            for (const std::string &l : v.attach_errors)
                std::printf("  %s\n", l.c_str());
        }
        set_context("");
        if (!loss)
            continue;
        sum.with_loss++;
        // What the driver reported from the attach on, before keeping the
        // media brings the card down and up again.
        const std::string errors = driver_errors();
        std::string kept;
        if (!kept_dir.empty()) {
            kept = kept_dir + "/cut-" + std::to_string(n) + ".nand";
            // The same order as in restore_formatted(): the card is down before its media file is
            // copied.
            end_open_requests();
            client_down();
            log_down();
            card_down();
            keep_file(media_path(), kept);
            if (!card_up() || !log_up()) {
                flag_finding(last_error());
                return sum;
            }
        }
        std::ostringstream o2;
        o2 << "cut at card operation " << n << ": ";
        if (refused)
            o2 << "attach refused (" << rc << ")";
        for (const std::string &l : v.attach_errors)
            o2 << "\n  " << l;
        for (const std::string &f : v.faults)
            o2 << "\n  " << f;
        if (v.bad > v.faults.size())
            o2 << "\n  ... " << v.bad << " bad sectors in all";
        // After a refusal the attach errors printed above are these same lines, so they are shown
        // only when the attach succeeded.
        if (!refused && !errors.empty())
            o2 << "\n  driver errors:" << errors;
        if (!kept.empty())
            o2 << "\n  media kept as " << kept;
        flag_finding(o2.str());
    }
    return sum;
}

} // namespace ftlbench
