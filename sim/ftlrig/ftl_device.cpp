// The data device on the FTL bench.
#include "ftl_device.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "frontend/vlx_bio.h"
#include "ftl/vlx_checkpoint.h"
#include "ftl/vlx_device_info.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_rebuild.h"
#include "ftl/vlx_trim.h"
#include "ftl/vlx_vbm.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_vmalloc.h"

namespace ftlbench {

namespace {

std::atomic<uint64_t> g_ftl_ns{0};
std::atomic<uint64_t> g_site_ns[FtlDevice::kFtlSites];

uint64_t thread_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Thread CPU time of a scope, added to the FTL's share and to its site's.
struct FtlTimer {
    explicit FtlTimer(int site) : site(site) {}
    int site;
    uint64_t start = thread_ns();
    ~FtlTimer()
    {
        const uint64_t d = thread_ns() - start;
        // The link into the tracker is timed with the request's queueing,
        // which is the engine's: that site is reported apart.
        if (site != FtlDevice::kSiteSubmit)
            g_ftl_ns += d;
        g_site_ns[site] += d;
    }
};

// The log's failure hook of the data device: a failed log fails the
// device, which then refuses new writes.
std::atomic<int> g_log_failures{0};
std::atomic<int> g_log_failure_code{0};

void log_failed(vlx_log *log, int code, uint64_t, uint64_t)
{
    g_log_failures++;
    g_log_failure_code = code;
    if (log->device != nullptr)
        vlx_transition_state(&log->device->state, VLX_DEV_UNRECOVERABLE_ERROR, 0);
}
const vlx_log_client_ops kDeviceLogOps = {log_failed, nullptr, nullptr, nullptr, vlx_set_write_mode};

struct MapRun {
    uint64_t first, len, addr;
};

int collect_run(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *)
{
    static_cast<std::vector<MapRun> *>(arg)->push_back(MapRun{first, len, addr});
    return 0;
}

constexpr uint32_t kReadPackets = 256;

} // namespace

uint64_t FtlDevice::ftl_ns() { return g_ftl_ns.load(); }
int FtlDevice::log_failures() { return g_log_failures.load(); }
int FtlDevice::last_log_failure_code() { return g_log_failure_code.load(); }
void FtlDevice::reset_ftl_ns()
{
    g_ftl_ns = 0;
    for (auto &n : g_site_ns)
        n = 0;
}
uint64_t FtlDevice::ftl_site_ns(int site) { return g_site_ns[site].load(); }

void FtlDevice::configure()
{
    FtlBench::configure();
    // The tracker spans the device's sectors.
    info_.sector_count = lbalimit();
}

bool FtlDevice::set_up() { return FtlBench::set_up() && device_up(); }

bool FtlDevice::device_up(bool collector)
{
    vlx_device &d = ftl_device_;
    g_log_failures = 0;
    g_log_failure_code = 0;
    vlx_log_set_ops(&log_, &kDeviceLogOps);
    RIG_REQUIRE_EQ(vlx_mdtree_create(&d.map, &d, vlx_log_capacity_sectors(&log_), lbalimit()), 0);
    map_ready_ = true;
    RIG_REQUIRE_EQ(vlx_mdtree_create_trees(d.map), 0);
    vlx_mdtree_set_invalidate(d.map, vlx_write_on_replace, &d);
    RIG_REQUIRE_EQ(vlx_vmap_create(&log_), 0);
    vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
    if (collector)
        RIG_REQUIRE_EQ(attach_gc(), 0);
    read_buf_bytes_ = (uint32_t)std::min<uint64_t>((VORTEL_SG_VECTORS - 1) * 4096ull, VLX_MAX_IO_SECTORS * payload_);
    read_buf_ = static_cast<uint8_t *>(kvlx_vmalloc(read_buf_bytes_));
    RIG_REQUIRE(read_buf_ != nullptr);
    vmk_sim_log_clear();
    return true;
}

void FtlDevice::tear_down()
{
    // Every write ends before the log goes.
    for (auto &w : writes_) {
        if (w != nullptr && !w->done.load()) {
            RIG_EXPECT(eventually([&] { return w->done.load(); }), "a write never completed");
        }
    }
    for (auto &w : writes_) {
        if (w != nullptr && w->done.load())
            free_write(w.get());
    }
    writes_.clear();
    FtlDevice::client_down();
    FtlBench::tear_down();
}

int FtlDevice::attach_gc(uint32_t attach_flags)
{
    int rc = vlx_gc_alloc(&log_);
    if (rc != 0)
        return rc;
    gc_attached_ = true;
    rc = vlx_gc_init(&log_, attach_flags);
    return rc != 0 ? rc : vlx_gc_start(&log_);
}

void FtlDevice::unexpose()
{
    if (!ftl_device_.exposed)
        return;
    vlx_device_info_nodes_remove(&ftl_device_);
    ftl_device_.exposed = 0;
}

int FtlDevice::detach_gc(uint64_t packets_needed, bool *exhausted)
{
    int rc = 0;
    // The info nodes show the collector's state: they go first.
    unexpose();
    // The surface scan's threads stop first, the selector before the
    // scanner, as the front end's detach stops them.
    vlx_scan_selector_stop(&log_);
    vlx_scanner_stop(&log_);
    vlx_gc_pause(log_.gc);
    if (packets_needed > log_.free_packets) {
        vlx_transition_state(&log_.state, VLX_LOG_COMPACTING, 1, VLX_LOG_RUNNING);
        rc = vlx_compact_for_metadata(&ftl_device_, packets_needed);
    }
    if (exhausted != nullptr)
        *exhausted = KVLX_LOAD(&log_.gc->compaction_exhausted) != 0;
    vlx_gc_halt(&log_);
    vlx_gc_free(&log_);
    gc_attached_ = false;
    return rc;
}

void FtlDevice::free_write(Write *w)
{
    if (w->buf != nullptr)
        kvlx_vfree(w->buf, w->buf_bytes);
    w->buf = nullptr;
}

void FtlDevice::write_done(kvlx_bio *bio, uint64_t, int error)
{
    auto *w = static_cast<Write *>(bio->cb_data);
    // The write context and the tracker node are still the unit's: the
    // completion ran the metadata update and the unlink before this call.
    w->recorded = error == 0;
    w->unlinked_before_ack = vlx_list_unlinked(&vlx_write_ctx_of(bio->req)->node.link);
    vortel_spin_lock_irqsave(&bio->dev->stats_lock);
    w->writes_in_flight_at_ack = bio->dev->writes_in_flight;
    w->sectors_in_flight_at_ack = bio->dev->sectors_in_flight;
    vortel_spin_unlock_irqrestore(&bio->dev->stats_lock);
    kvlx_sgl_dma_unmap(bio->sgl);
    w->req = nullptr;
    FtlDevice *d = w->dev;
    {
        // The waiter frees the write once it sees it done: nothing of it is
        // touched after the lock goes; the device outlives its writes.
        std::lock_guard<std::mutex> hold(d->done_mu_);
        w->result = error;
        w->done = true;
    }
    d->done_cv_.notify_all();
}

FtlDevice::Write *FtlDevice::submit_write(uint64_t first, const std::vector<uint8_t> &data, int *rc, bool may_wait)
{
    auto owned = std::make_unique<Write>();
    Write *w = owned.get();
    w->dev = this;
    w->first = first;
    w->count = data.size() / payload_;
    w->buf_bytes = (uint32_t)data.size();
    w->buf = static_cast<uint8_t *>(kvlx_vmalloc(w->buf_bytes != 0 ? w->buf_bytes : 1));
    std::memcpy(w->buf, data.data(), data.size());
    kvlx_bio *bio = kvlx_bio_alloc(&ftl_device_);
    if (bio == nullptr) {
        free_write(w);
        *rc = -ENOMEM;
        return nullptr;
    }
    if (kvlx_sgl_map_bytes(bio->sgl, w->buf, w->buf_bytes) != 0 ||
        kvlx_sgl_dma_map(bio->sgl, bio->dma_map, KVLX_DMA_TO_DEVICE) < 0) {
        kvlx_bio_free(bio);
        free_write(w);
        *rc = -EINVAL;
        return nullptr;
    }
    bio->kind = KVLX_BIO_WRITE;
    bio->size = data.size();
    bio->first_sector = first;
    bio->offset = first * payload_;
    bio->flags = (may_wait ? 0 : KVLX_BIO_F_NOSLEEP) | write_flags_;
    bio->callback = write_done;
    bio->cb_data = w;
    w->req = bio->req;
    writes_.push_back(std::move(owned));
    {
        FtlTimer t(FtlDevice::kSitePrepare);
        *rc = kvlx_bio_submit(bio);
    }
    if (*rc != 0) {
        // Refused before it was queued: the unit completed with the error.
        RIG_EXPECT(w->done.load());
        wait_write(w);
        return nullptr;
    }
    return w;
}

int FtlDevice::wait_write(Write *w)
{
    bool done;
    {
        // Woken by the completion itself: a depth-1 stream waits for its
        // write and not for a polling period. The bound is the rig's real-time
        // one: a write into a full device waits for the groomer, which a
        // loaded machine may hold off the processor for seconds.
        std::unique_lock<std::mutex> hold(done_mu_);
        done = done_cv_.wait_for(hold, std::chrono::seconds(30), [&] { return w->done.load(); });
    }
    if (!done) {
        flag_finding(ftlrig::Msg() << "write of " << w->first << "+" << w->count << " never completed");
        return -ETIMEDOUT;
    }
    int rc = w->result.load();
    free_write(w);
    auto it = std::find_if(writes_.begin(), writes_.end(), [&](auto &p) { return p.get() == w; });
    if (it != writes_.end())
        writes_.erase(it);
    return rc;
}

int FtlDevice::write(uint64_t first, const std::vector<uint8_t> &data, bool may_wait)
{
    int rc = 0;
    Write *w = submit_write(first, data, &rc, may_wait);
    return w == nullptr ? rc : wait_write(w);
}

namespace {

// Sectors of one read unit: what its scatter list holds.
uint64_t read_piece(uint32_t payload, uint64_t want)
{
    const uint64_t fit = (uint64_t)(VORTEL_SG_VECTORS - 1) * 4096 / payload;
    return std::min<uint64_t>({want, fit, VLX_MAX_IO_SECTORS});
}

} // namespace

int FtlDevice::read(uint64_t first, uint64_t count, std::vector<uint8_t> *out)
{
    out->assign(count * payload_, 0);
    uint64_t done = 0;
    while (done < count) {
        const uint64_t n = read_piece(payload_, count - done);
        int rc;
        {
            FtlTimer t(FtlDevice::kSiteLookup);
            rc = vlx_blk_read_sync(&ftl_device_, first + done, n, read_buf_);
        }
        if (rc != 0)
            return rc;
        std::memcpy(out->data() + done * payload_, read_buf_, n * payload_);
        done += n;
    }
    return 0;
}

int FtlDevice::submit_read(uint64_t first, uint64_t count, Read *rd)
{
    rd->out.assign(count * payload_, 0);
    uint64_t done = 0;
    while (done < count) {
        // Pieces of a few runs each, so that several are in flight at once.
        const uint64_t n = read_piece(payload_, std::min<uint64_t>(count - done, kReadPackets));
        const uint32_t bytes = (uint32_t)(n * payload_);
        auto *buf = static_cast<uint8_t *>(kvlx_vmalloc(bytes));
        kvlx_bio *bio = buf != nullptr ? kvlx_bio_alloc(&ftl_device_) : nullptr;
        if (bio == nullptr || kvlx_sgl_map_bytes(bio->sgl, buf, bytes) != 0 ||
            kvlx_sgl_dma_map(bio->sgl, bio->dma_map, KVLX_DMA_FROM_DEVICE) < 0) {
            if (bio != nullptr)
                kvlx_bio_free(bio);
            if (buf != nullptr)
                kvlx_vfree(buf, bytes);
            return rd->rc = -ENOMEM;
        }
        bio->kind = KVLX_BIO_READ;
        bio->size = bytes;
        bio->first_sector = first + done;
        bio->offset = (first + done) * payload_;
        bio->flags = KVLX_BIO_F_SYNC;
        rd->ios.push_back(bio);
        rd->bufs.emplace_back(buf, bytes);
        rd->dest.push_back(rd->out.data() + done * payload_);
        {
            FtlTimer t(FtlDevice::kSiteLookup);
            kvlx_bio_submit(bio);
        }
        done += n;
    }
    return 0;
}

int FtlDevice::wait_read(Read *rd)
{
    int rc = rd->rc;
    for (size_t i = 0; i < rd->ios.size(); i++) {
        kvlx_bio *bio = rd->ios[i];
        const int r = kvlx_bio_wait(bio);
        kvlx_sgl_dma_unmap(bio->sgl);
        if (rc == 0)
            rc = r;
        if (r == 0)
            std::memcpy(rd->dest[i], rd->bufs[i].first, rd->bufs[i].second);
        kvlx_bio_free(bio);
        kvlx_vfree(rd->bufs[i].first, rd->bufs[i].second);
    }
    rd->ios.clear();
    rd->bufs.clear();
    rd->dest.clear();
    return rc;
}

namespace {

struct TrimWait {
    uint64_t note_paddr = 0; // the note's packet when the trim kept it valid
};

// Called by the discard's completion after the trim took effect: a note
// that removed a mapping is kept valid, which check_device() allows for.
void trim_done(kvlx_bio *bio, uint64_t, int error)
{
    auto *t = static_cast<TrimWait *>(bio->cb_data);
    kelvane_request *r = bio->req;
    vlx_trim_ctx *ctx = vlx_trim_ctx_of(r);
    vlx_log *log = ctx->log;
    if (error == 0 && ctx->note) {
        const uint64_t a = vlx_paddr_from_offset(log, r->addr_eb, r->addr_offset);
        if (vlx_vmap_test(log, r->addr_eb, vlx_paddr_packet(log, a)))
            t->note_paddr = a;
    }
}

} // namespace

int FtlDevice::trim(uint64_t first, uint64_t count)
{
    TrimWait t;
    kvlx_bio *bio = kvlx_bio_alloc(&ftl_device_);
    if (bio == nullptr)
        return -ENOMEM;
    bio->callback = trim_done;
    bio->cb_data = &t;
    FtlTimer timer(FtlDevice::kSiteTrim);
    const int rc = vlx_trim_range(&ftl_device_, bio, first, count, 1);
    if (t.note_paddr != 0)
        note_packets_.insert(t.note_paddr);
    return rc;
}

int flush_device(vlx_device *dev)
{
    kvlx_bio *bio = kvlx_bio_alloc(dev);
    if (bio == nullptr)
        return -ENOMEM;
    bio->kind = KVLX_BIO_FLUSH;
    bio->flags = KVLX_BIO_F_SYNC;
    kvlx_bio_submit(bio);
    const int rc = kvlx_bio_wait(bio);
    kvlx_bio_free(bio);
    return rc;
}

int FtlDevice::flush() { return flush_device(&ftl_device_); }

void FtlDevice::client_down()
{
    // The collector's threads use the map: they stop first.
    if (gc_attached_)
        detach_gc();
    vlx_atomic_pool_free(&ftl_device_);
    if (map_ready_)
        vlx_mdtree_destroy(&ftl_device_.map);
    map_ready_ = false;
    if (read_buf_ != nullptr)
        kvlx_vfree(read_buf_, read_buf_bytes_);
    read_buf_ = nullptr;
}

int FtlDevice::attach(uint32_t flags)
{
    int rc = attach_prepare();
    if (rc != 0)
        return rc;
    return attach_after_prepare(flags);
}

int FtlDevice::attach_prepare()
{
    client_down();
    log_down();
    int rc = vlx_leb_states_alloc(ch, &states_);
    if (rc != 0)
        return rc;
    vlx_log_info table[4]{};
    rc = vlx_read_eb_headers(ch, states_, table, 4, 0);
    if (rc != 0)
        return rc;
    // A module whose headers the pass found invalid, or one that holds no
    // log, is refused before anything is built over it: without the check
    // a blank card attached as an empty log after an "unclean shutdown".
    if (ch->format_unsupported) {
        kvlx_print("<3>vlxerr %s: Device format invalid (unsupported features or interrupted format). "
                   "Please reformat.\n",
                   vortel_channel_bus_name(ch));
        return -EINVAL;
    }
    if (table[0].log_id == 0) {
        kvlx_print("<3>vlxerr %s: Attempt to attach uninitialized Vortelix device.  Please run vlx-format.\n",
                   vortel_channel_bus_name(ch));
        return -EINVAL;
    }
    vlx_device_init(&ftl_device_, "vlxnbm0", 0, VLX_DEV_RUNNING);
    ftl_device_.leb_states = states_;
    device_ready_ = true;
    info_ = table[0];
    rc = vlx_log_init(&log_, "data", ch, states_, &info_, &ftl_device_);
    if (rc != 0)
        return rc;
    log_ready_ = true;
    g_log_failures = 0;
    g_log_failure_code = 0;
    vlx_log_set_ops(&log_, &kDeviceLogOps);
    vlx_transition_state(&ch->client_state, VLX_CLIENT_ATTACHING, 0);
    rc = vlx_attach_relink_headers(&log_);
    if (rc == 0)
        rc = vlx_vbm_prealloc_requests(&log_);
    if (rc == 0)
        rc = vlx_attach_link_erased(&log_);
    // The map spans the format's sectors, as the front end's attach sizes
    // it; it installs the replacement callback itself.
    if (rc == 0)
        rc = vlx_mdtree_prealloc(&ftl_device_, ch);
    if (rc != 0) {
        vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
        return rc;
    }
    map_ready_ = true;
    return 0;
}

int FtlDevice::attach_after_prepare(uint32_t flags)
{
    int rc = vlx_log_rebuild(&ftl_device_, flags);
    if (rc != 0) {
        vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
        return rc;
    }
    vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
    // An atomic write the rebuild found cut short is discarded for good
    // before any new write follows it.
    atomic_notes_appended_ = 0;
    rebuilt_atomic_notes_.clear();
    if (log_.atomic_notes != nullptr) {
        const uint32_t notes = log_.atomic_note_count;
        rebuilt_atomic_notes_.assign(log_.atomic_notes, log_.atomic_notes + (size_t)notes * VLX_ATOMIC_NOTE_BYTES);
        const kelvane_eb_addr ap0 = append_point();
        const uint32_t from = next_packet();
        rc = vlx_attach_discard_partial_atomic(&log_);
        // The discard notes stay valid while what they name is on the
        // media: check_device() counts them with the trim notes. They are
        // the packets appended by the discard (a block's padding among them
        // has no valid bit and is not counted).
        const kelvane_eb_addr ap1 = append_point();
        const uint32_t to = next_packet();
        auto add = [&](uint16_t eb, uint32_t a, uint32_t b) {
            for (uint32_t off = a; off < b; off += stride_)
                discard_packets_.insert(vlx_paddr_from_offset(&log_, eb, off));
        };
        if (ap0.eb == ap1.eb) {
            add(ap0.eb, from, to);
        } else {
            add(ap0.eb, from, from + notes * stride_);
            add(ap1.eb, header_area_, to);
        }
        if (rc == 0)
            atomic_notes_appended_ = notes;
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: Failed to discard partial atomic write during shutdown recovery.\n",
                       vlx_device_name(&ftl_device_));
            vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
            return rc;
        }
    }
    if (log_.info.atomic_writes) {
        rc = vlx_atomic_pool_init(&ftl_device_);
        if (rc != 0) {
            vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
            return rc;
        }
    }
    vlx_transition_state(&ch->client_state, VLX_CLIENT_ATTACHED, 0);
    if ((flags & kAttachNoAgents) == 0) {
        rc = attach_gc();
        // The scanner, then its selector, as the front end's attach starts them.
        if (rc == 0)
            rc = vlx_scanner_start(&log_);
        if (rc == 0)
            rc = vlx_scan_selector_start(&log_);
    }
    // An exposed device shows its info nodes.
    if (rc == 0 && (flags & kAttachExpose)) {
        // The module's block layer made the "vlx" directory.
        rc = vlx_device_info_nodes_create(&ftl_device_);
        if (rc == 0)
            ftl_device_.exposed = 1;
    }
    if (rc != 0)
        return rc;
    if (read_buf_ == nullptr)
        read_buf_ = static_cast<uint8_t *>(kvlx_vmalloc(read_buf_bytes_));
    return read_buf_ != nullptr ? 0 : -ENOMEM;
}

int FtlDevice::detach(uint32_t flags)
{
    (void)flags;
    for (auto &w : writes_) {
        if (w != nullptr && !w->done.load()) {
            RIG_EXPECT(eventually([&] { return w->done.load(); }), "a write never completed");
        }
    }
    // Grooming ends before the checkpoint records the map.
    if (gc_attached_)
        detach_gc();
    int rc = log_ready_ ? flush() : 0;
    // The log's agents stop before the checkpoint: a write pass of the
    // bitmap writer (started by a header written for the checkpoint's own
    // blocks) must not touch the map while it is saved.
    if (log_ready_) {
        vlx_transition_state(&log_.state, VLX_LOG_AGENTS_QUIESCING, 2, VLX_LOG_RUNNING, VLX_LOG_COMPACTING);
        vlx_transition_state(&log_.state, VLX_LOG_AGENTS_STOPPED, 1, VLX_LOG_AGENTS_QUIESCING);
    }
    // The checkpoint lets the next attach load the metadata.
    if (rc == 0 && log_ready_ && map_ready_)
        rc = vlx_metadata_checkpoint_write(&ftl_device_);
    if (log_ready_) {
        // A card that lost its power completes nothing more.
        const bool quiet = quiesce();
        RIG_EXPECT(quiet || nand_->power_lost(), "the open page's program did not complete");
    }
    client_down();
    vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
    log_down();
    return rc;
}

uint64_t FtlDevice::mapped_addr(uint64_t sector)
{
    std::vector<MapRun> runs;
    const lrbtree_enum_ops ops = {collect_run, nullptr, nullptr};
    md_tree_enumerate(map(), sector, 1, &ops, &runs, 0);
    return runs.empty() ? 0 : runs[0].addr;
}

std::vector<std::pair<uint64_t, uint64_t>> FtlDevice::mapping(uint64_t first, uint64_t count)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::vector<MapRun> runs;
    const lrbtree_enum_ops ops = {collect_run, nullptr, nullptr};
    md_tree_enumerate(map(), first, count, &ops, &runs, 0);
    for (const MapRun &r : runs) {
        uint64_t a = r.addr;
        for (uint64_t i = 0; i < r.len; i++) {
            if (i > 0 && a != VLX_PADDR_NONE)
                a = vlx_packet_addr_translate(&log_, a, 1);
            if (r.first + i >= first && r.first + i < first + count)
                out.emplace_back(r.first + i, a);
        }
    }
    return out;
}

std::vector<uint64_t> FtlDevice::mapped_addrs(uint64_t first, uint64_t count)
{
    std::vector<uint64_t> out(count, 0);
    for (const auto &[sector, addr] : mapping(first, count))
        out[sector - first] = addr;
    return out;
}

bool FtlDevice::check_device()
{
    // The bitmap writer maps a bitmap's packets before it marks them valid:
    // the map and the bits are compared once the writes a pass has in
    // flight are back.
    eventually([&] { return KVLX_LOAD(&log_.vbm.pool_count) >= KVLX_LOAD(&log_.vbm.pool_total); });
    bool clean = true;
    // A difference that leaves nothing to compare ends the check.
    auto stop = [&](const std::string &what) {
        flag_finding(what);
        return false;
    };
    // Every packet the map points to, by erase block: a byte per packet,
    // and the packets marked in the order they were (the check runs after
    // every input of the media fuzz targets: the counts and the last walk
    // go over the marked packets, not over every packet of every block).
    struct Marks {
        std::vector<uint8_t> bits;
        std::vector<uint32_t> set;
    };
    std::vector<Marks> mapped(ch->geometry.num_erase_blocks);
    auto bits_of = [&](uint16_t eb) -> std::vector<uint8_t> & {
        std::vector<uint8_t> &bits = mapped[eb].bits;
        bits.resize(log_.eb_packets + 1, 0);
        return bits;
    };
    // An address the map or a note names outside the log's erase blocks
    // or past a block's packets: the first one met, a finding once every walk
    // that could meet one is done (nothing is marked for it).
    std::string beyond;
    // Marks a packet; false when it was marked already.
    auto mark = [&](uint16_t eb, uint32_t p) {
        if (eb < log_.first_eb || eb >= (uint32_t)log_.first_eb + log_.eb_count || eb >= mapped.size() ||
            p >= log_.eb_packets) {
            if (beyond.empty())
                beyond = ftlrig::Msg() << "packet " << eb << ":" << p << " lies beyond the log";
            return true;
        }
        std::vector<uint8_t> &bits = bits_of(eb);
        if (bits[p])
            return false;
        bits[p] = 1;
        mapped[eb].set.push_back(p);
        return true;
    };
    // Marks the packet of every key of [first, first + count) the map
    // holds (reserved addresses aside): the finding of the first fault, or
    // an empty text. `walk` names the enumeration; past_log(key) words a
    // key that maps past the log, shared(key, eb, p) one whose packet is
    // marked already.
    auto mark_mapped = [&](uint64_t first, uint64_t count, const char *walk, auto past_log,
                           auto shared) -> std::string {
        std::vector<MapRun> runs;
        const lrbtree_enum_ops ops = {collect_run, nullptr, nullptr};
        const int rc = md_tree_enumerate(map(), first, count, &ops, &runs, 0);
        if (rc != 0 && rc != -ENOENT)
            return ftlrig::Msg() << walk << ": " << rc;
        for (const MapRun &r : runs) {
            if (r.addr < VLX_PADDR_RESERVED)
                continue;
            uint64_t a = r.addr;
            for (uint64_t i = 0; i < r.len; i++) {
                if (i > 0)
                    a = vlx_packet_addr_translate(&log_, a, 1);
                if (a == VLX_PADDR_NONE)
                    return past_log(r.first + i);
                const uint16_t eb = vlx_paddr_eb(&log_, a);
                const uint32_t p = vlx_paddr_packet(&log_, a);
                if (!mark(eb, p))
                    return shared(r.first + i, eb, p);
            }
        }
        return std::string();
    };
    std::string fault = mark_mapped(
        0, lbalimit(), "the map's enumeration",
        [](uint64_t sector) -> std::string { return ftlrig::Msg() << "sector " << sector << " maps beyond the log"; },
        [](uint64_t, uint16_t eb, uint32_t p) -> std::string {
            return ftlrig::Msg() << "two sectors map to packet " << eb << ":" << p;
        });
    if (!fault.empty())
        return stop(fault);
    // A map and bitmaps loaded from the metadata checkpoint are taken on
    // the checkpoint's word: the load reads no mapped packet (only the
    // header of a valid packet nothing names), and this check holds no
    // mapped packet of it against the media either. A valid note
    // of such a map is then recognised on the media as the checkpoint
    // found it; a page lost since (read erased, or other bytes) is the
    // product's to meet when it reads the packet, as for a lost data
    // packet (the groomer stops at a header it does not know, and drops a
    // copy the map does not claim). A stray bit over a packet that was no
    // trim note (nor, for such a map, a discard note on the media now) is
    // still a finding, and a map a scan built is held to its notes on the
    // media as it is now.
    const bool from_checkpoint = kvlx_test_bit(VLX_DEV_F_FROM_CHECKPOINT, &ftl_device_.flags);
    // A note header of one of the sixteen keys from `first`.
    auto note_in = [](const std::vector<uint8_t> &h, uint64_t first) {
        return h.size() == 8 && (h[0] & 0xF0) == VLX_PKT_NOTE && vlx_pkt_header_key(h.data()) >= first &&
               vlx_pkt_header_key(h.data()) < first + 16;
    };
    auto trim_note_in = [&](const std::vector<uint8_t> &h) { return note_in(h, VLX_KEY_TRIM); };
    // Whether the media holds a trim note at a packet now.
    auto trim_note_at = [&](uint16_t eb, uint32_t p) {
        return trim_note_in(media_now(eb, header_area_ + p * stride_, 8));
    };
    auto trim_note_checkpointed = [&](uint16_t eb, uint32_t p) {
        return from_checkpoint && trim_note_in(media_checkpointed(eb, header_area_ + p * stride_, 8));
    };
    // A discard note the checkpoint keeps valid (a cut-short atomic write
    // discarded by an attach before the clean detach) is recognised on the
    // media as the load does: the bench learns only the discards of its own
    // attaches, not those a checkpoint carries over.
    auto discard_note_loaded = [&](uint16_t eb, uint32_t p) {
        return from_checkpoint && note_in(media_now(eb, header_area_ + p * stride_, 8), VLX_KEY_ATOMIC);
    };
    // Trim notes kept valid stand for no mapping; the map's only other
    // valid packets are its system keys (the persisted bitmaps). A note
    // the bench placed counts only while the media still holds it there: a
    // cut can take a note that never reached the media, and the attach then
    // appends something else at its packet.
    for (uint64_t a : note_packets_) {
        const uint16_t eb = vlx_paddr_eb(&log_, a);
        const uint32_t p = vlx_paddr_packet(&log_, a);
        if (vlx_vmap_test(&log_, eb, p) && trim_note_at(eb, p))
            mark(eb, p);
    }
    fault = mark_mapped(
        VLX_MDTREE_SYS_START, VLX_MDTREE_SECTOR_END - VLX_MDTREE_SYS_START, "the system keys' enumeration",
        [](uint64_t key) -> std::string {
            return ftlrig::Msg() << "system key " << std::hex << key << " maps beyond the log";
        },
        [](uint64_t key, uint16_t eb, uint32_t p) -> std::string {
            return ftlrig::Msg() << "system key " << std::hex << key << " shares packet " << std::dec << eb << ":" << p;
        });
    if (!fault.empty())
        return stop(fault);
    // The newest erase-count note of each erase block is valid too, once a
    // data device is the channel's client.
    for (uint32_t e = log_.first_eb; ch->client_kind == 1 && e < (uint32_t)log_.first_eb + log_.eb_count; e++) {
        const uint64_t a = KVLX_LOAD(&states_[e].note_addr);
        if (a == ~0ull || a < VLX_PADDR_RESERVED)
            continue;
        if (!mark(vlx_paddr_eb(&log_, a), vlx_paddr_packet(&log_, a)))
            return stop(ftlrig::Msg() << "a note shares packet " << a << " with a sector");
    }
    // The discard notes of a cut-short atomic write: among the packets the
    // discard appended, the valid ones nothing else claims.
    for (uint64_t a : discard_packets_) {
        const uint16_t eb = vlx_paddr_eb(&log_, a);
        const uint32_t p = vlx_paddr_packet(&log_, a);
        if (vlx_vmap_test(&log_, eb, p))
            mark(eb, p);
    }
    if (!beyond.empty())
        return stop(beyond);
    for (uint32_t e = log_.first_eb; e < (uint32_t)log_.first_eb + log_.eb_count; e++) {
        const uint16_t eb = (uint16_t)e;
        const uint32_t valid = KVLX_LOAD(&states_[eb].valid);
        const uint32_t pop = vlx_vmap_eb_popcount(&log_, eb);
        Marks &m = mapped[eb];
        uint32_t want = (uint32_t)m.set.size();
        // A trim whose note reached the media while the cut took its
        // completion is replayed by the rebuild like an acknowledged one,
        // its note kept valid; the bench never learnt where that note lies,
        // so the packet's header on the media tells it.
        if (pop > want) {
            std::vector<uint8_t> &bits = bits_of(eb);
            for (uint32_t p = 0; p < log_.eb_packets; p++) {
                if (bits[p] || !vlx_vmap_test(&log_, eb, p))
                    continue;
                if (trim_note_at(eb, p) || trim_note_checkpointed(eb, p) || discard_note_loaded(eb, p))
                    mark(eb, p);
            }
            want = (uint32_t)m.set.size();
        }
        RIG_EXPECT_EQ(valid, pop, "erase block " << eb << ": valid count and bits");
        RIG_EXPECT_EQ(pop, want, "erase block " << eb << ": bits and mapped packets");
        clean = clean && valid == pop && pop == want;
        // As many bits as mapped packets, each mapped packet's bit set: the
        // bits are the mapped packets, bit for bit.
        std::sort(m.set.begin(), m.set.end());
        for (uint32_t p : m.set)
            if (!vlx_vmap_test(&log_, eb, p))
                return stop(ftlrig::Msg() << "erase block " << eb << " packet " << p << ": mapped 1 but bit 0");
    }
    return clean;
}

} // namespace ftlbench
