// A data device on the FTL bench: the seeded log inside its vlx_device, the
// metadata map over it (with the replacement callback installed), the
// validity map and the log's in-flight tracker. Its reads, writes, trims and
// flushes are I/O units of the front end's paths (kvlx_bio_submit), with
// the caller's data in host buffers mapped into each unit's scatter list;
// the log's client record fails the device on a log failure and passes the
// log's write-mode requests to the device.
// check_device() checks that the map, the validity bits and the valid
// counts agree over the whole device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "frontend/vlx_bio.h"
#include "ftl/vlx_destager.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_inflight.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "ftl/vlx_write.h"
#include "ftl_bench.h"

namespace ftlbench {

inline constexpr uint8_t kDataOpcode = 0x90;

class FtlDevice : public FtlBench {
  public:
    // Where the device's I/O spends the FTL's time (see ftl_ns()).
    enum { kSiteCompletion, kSitePrepare, kSiteSubmit, kSiteLookup, kSiteTrim, kFtlSites };
    // One write between submission and acknowledgement.
    struct Write {
        uint64_t first = 0, count = 0;
        std::vector<uint8_t> data;
        kelvane_request *req = nullptr; // the unit's request until it completes
        kvlx_sgl *sgl = nullptr;        // unused: the unit's own list carries the data
        uint8_t *buf = nullptr;
        uint32_t buf_bytes = 0;
        FtlDevice *dev = nullptr;
        std::atomic<bool> done{false};
        std::atomic<int> result{0};
        // The completion's order of steps, as it ran: what the device's
        // books held when the write was acknowledged.
        bool recorded = false, unlinked_before_ack = false;
        uint64_t writes_in_flight_at_ack = 0, sectors_in_flight_at_ack = 0;
    };

    [[nodiscard]] bool set_up() override;
    void tear_down() override;

  protected:
    // The device over the log that is up (as the set-up seeded it): the map
    // and its trees, the validity map, the log running and its collector.
    // Without the collector nothing but the caller's requests writes the
    // media: a collector started here reclaims the format's block (a header
    // and nothing valid) when its thread gets to it, sooner or later than
    // the caller's next step.
    [[nodiscard]] bool device_up(bool collector = true);
    // The end of the device's logical sector space: the map's lbalimit at
    // set-up and the sector count the seeded headers carry. An attach sizes
    // the map from the headers' count, as the front end's does.
    virtual uint64_t lbalimit() const { return 1ull << 20; }
    void configure() override;
    // The map and the read buffer go before the log and the module.
    void client_down() override;

    // Synchronous write of data (whole sectors) from sector `first`.
    int write(uint64_t first, const std::vector<uint8_t> &data, bool may_wait = true);
    // Asynchronous: null with *rc set when the write was refused before
    // submission; else wait_write() gives its result.
    Write *submit_write(uint64_t first, const std::vector<uint8_t> &data, int *rc, bool may_wait = true);
    int wait_write(Write *w);
    int read(uint64_t first, uint64_t count, std::vector<uint8_t> *out);
    // A read with its requests submitted and not waited for: the map is
    // looked up at once, the packets land in `out` (count sectors, zeros
    // where unmapped) by wait_read().
    struct Read {
        std::vector<kvlx_bio *> ios;             // one I/O unit per piece
        std::vector<std::pair<uint8_t *, uint32_t>> bufs; // host buffer per request
        std::vector<uint8_t *> dest;                      // where each request's data goes
        std::vector<uint8_t> out;
        int rc = 0;
    };
    int submit_read(uint64_t first, uint64_t count, Read *r);
    int wait_read(Read *r);
    int trim(uint64_t first, uint64_t count);
    int flush();
    // I/O-unit flags every later write carries (KVLX_BIO_F_CACHE_DIRTY: a
    // cache-format log records the packets dirty).
    uint32_t write_flags_ = 0;

    // The data device's attach over the media as it stands, in the front
    // ends' order of FTL calls: the log goes down, every erase block's
    // header is read, the log comes up over the summary they describe, the
    // chain is relinked and the erased blocks pooled, the metadata map is
    // created and the rebuild (flags as the rebuild takes them) brings it up
    // to date with the log; the log then runs and the channel's client is
    // attached. 0 or the first failure (the log is then down).
    // With kAttachExpose the device's info nodes are made as well. With
    // kAttachNoAgents the garbage collector and the surface scan are not
    // started: nothing moves a mapping after the rebuild made it.
    static constexpr uint32_t kAttachExpose = 1;
    static constexpr uint32_t kAttachNoAgents = 2;
    int attach(uint32_t flags = 0);
    // The attach in its two halves, for a reader's fuzz target that calls
    // the rebuild or the checkpoint's load itself: everything before the
    // rebuild (the header pass, the log over it, the relink, the pooled
    // erased blocks, the map created with no trees, the client ATTACHING),
    // and the rebuild with what follows it.
    int attach_prepare();
    int attach_after_prepare(uint32_t flags = 0);
    // The clean detach: every write ended, the append stream flushed, the
    // metadata checkpoint written, the channel quiet, the map and the log
    // down; the media stays for the next attach (reopen() between them
    // restarts the card). 0 or the flush's or the checkpoint's error.
    int detach(uint32_t flags = 0);

    // The map, the validity bits and every erase block's valid count agree:
    // valid count = popcount = the packets of the erase block the map points
    // to, bit for bit. Each difference is a finding; false when there was
    // one (the check stops at the first that leaves it nothing to compare).
    bool check_device();
    // Bytes of the media as the readers read them now (the check looks at
    // packet headers with it): through the engine, or where a fuzz target
    // keeps the media its readers read.
    virtual std::vector<uint8_t> media_now(uint16_t eb, uint32_t offset, uint32_t bytes)
    {
        return media(eb, offset, bytes);
    }
    // Bytes of the media as the loaded metadata checkpoint found them (the
    // check recognises the notes of a checkpoint-loaded map with it): the
    // engine's media, unless a rig keeps what the log wrote elsewhere.
    virtual std::vector<uint8_t> media_checkpointed(uint16_t eb, uint32_t offset, uint32_t bytes)
    {
        return media(eb, offset, bytes);
    }
    // The packet address the map holds for a sector, 0 when unmapped.
    uint64_t mapped_addr(uint64_t sector);
    // (sector, packet address) of every mapped sector of [first, first +
    // count), in sector order: one walk of the map.
    std::vector<std::pair<uint64_t, uint64_t>> mapping(uint64_t first, uint64_t count);
    // The packet address of every sector of [first, first + count), 0 where
    // unmapped.
    std::vector<uint64_t> mapped_addrs(uint64_t first, uint64_t count);

    // Sectors of `n` bytes each filled from the seed.
    std::vector<uint8_t> sectors(uint64_t n, unsigned seed) const { return random_bytes(n * payload_, seed); }

    // Time (ns, thread CPU) spent in the map, validity, tracker and
    // completion calls of the device's I/O, in total and by where: the
    // completion's metadata update, unlink and end of reservation; the
    // reservation and the write context; the link into the tracker with the
    // queueing of the request; the map lookups of reads; trims.
    static uint64_t ftl_ns();
    static uint64_t ftl_site_ns(int site);
    static void reset_ftl_ns();

    // Failures the log reported to its device: how many, the last code.
    static int log_failures();
    static int last_log_failure_code();

    // The garbage collector as the attach builds it (alloc, init with the
    // attach flags, start: 0 or the first error) and as the detach ends it
    // (pause; the compaction for the metadata when packets_needed exceeds
    // the free packets, whose result it returns; halt; free). `exhausted`,
    // when given, tells whether the selector had found nothing more that
    // grooming could gain when the compaction ended.
    int attach_gc(uint32_t attach_flags = 0);
    // Removes an exposed device's info nodes.
    void unexpose();
    int detach_gc(uint64_t packets_needed = 0, bool *exhausted = nullptr);
    bool gc_attached_ = false;

    vlx_device &dev() { return ftl_device_; }
    md_tree *map() { return ftl_device_.map; }

    bool map_ready_ = false;
    // Discard notes of a cut-short atomic write the last attach appended.
    uint32_t atomic_notes_appended_ = 0;
    // The range notes the last attach's rebuild found, as they were before
    // the attach appended and released them.
    std::vector<uint8_t> rebuilt_atomic_notes_;
    // Trim and discard notes this device wrote and kept valid: valid packets
    // the map does not point to (across reattaches of the same media).
    size_t notes_written() const { return note_packets_.size(); }
    // The media went back to an image this device's notes are not on: their
    // packets may hold anything now.
    void forget_notes()
    {
        note_packets_.clear();
        discard_packets_.clear();
    }

  private:
    static void write_done(kvlx_bio *bio, uint64_t bytes, int error);
    void free_write(Write *w);
    std::vector<std::unique_ptr<Write>> writes_;
    // A write's completion wakes whoever waits for it.
    std::mutex done_mu_;
    std::condition_variable done_cv_;
    // Trim notes this device wrote and kept valid: valid packets the map
    // does not point to (across reattaches of the same media).
    std::set<uint64_t> note_packets_;
    // Packets appended by the discard of cut-short atomic writes.
    std::set<uint64_t> discard_packets_;
    uint8_t *read_buf_ = nullptr;
    uint32_t read_buf_bytes_ = 0;
};

// A cache-format data device: the log's cache-state map made, and the
// device's writes land dirty.
class CacheFtlDevice : public FtlDevice {
  protected:
    void configure() override
    {
        FtlDevice::configure();
        info_.cache_format = 1;
    }
  public:
    [[nodiscard]] bool set_up() override
    {
        if (!FtlDevice::set_up())
            return false;
        RIG_REQUIRE_EQ(vlx_log_aux_alloc(&log_), 0);
        write_flags_ = KVLX_BIO_F_CACHE_DIRTY;
        return true;
    }

  protected:
    // A sector range of a clean-ranges record, as the product lists it.
    struct CleanRange {
        uint64_t first;
        uint32_t len;
        uint32_t pad;
    };
    // A kind-1 request listing `n` ranges.
    static vlx_destage_request clean_request(CleanRange *ranges, int32_t n)
    {
        vlx_destage_request rec{};
        rec.kind = 1;
        rec.ranges = ranges;
        rec.range_count = n;
        return rec;
    }
    // The channel's append point, up to which the destager reads the
    // append block.
    std::pair<uint16_t, uint32_t> channel_append_pos()
    {
        vortel_spin_lock_irqsave(&ch->app_lock);
        const std::pair<uint16_t, uint32_t> p{ch->ap_eb, ch->ap_offset};
        vortel_spin_unlock_irqrestore(&ch->app_lock);
        return p;
    }
};

// A synchronous flush through DEV's I/O units: 0, or the flush's error.
int flush_device(vlx_device *dev);

} // namespace ftlbench
