// The data device on the FTL bench.
#include "ftl_device.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "ftl/vlx_checkpoint.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_rebuild.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_vmalloc.h"

namespace ftlbench {

namespace {

// Process-wide totals shared by all FtlDevice objects, and atomic because a scope may be timed in
// the completion callback as well as on the submitting thread. The total leaves out kSiteSubmit,
// so it is not the sum of g_site_ns.
std::atomic<uint64_t> g_ftl_ns{0};
std::atomic<uint64_t> g_site_ns[FtlDevice::kFtlSites];

// CPU time of the calling thread in nanoseconds, so time spent blocked does not count. Two
// readings compare only when the same thread took both. 2 s and 5 ns give 2000000005.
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
        // The site indexes the array unchecked, so it must lie in 0 to kFtlSites - 1.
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
const vlx_log_client_ops kDeviceLogOps = {log_failed, nullptr, nullptr, nullptr};

// A stretch of the map: len sectors from first on, with the first one's packet at addr. The
// packets may go on into another erase block, so later addresses come from
// vlx_packet_addr_translate and not from adding to addr.
struct MapRun {
    uint64_t first, len, addr;
};

// Enumeration callback that copies each run out, so the map's users work on the list after the
// walk has ended. The arg must be a std::vector<MapRun>.
int collect_run(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *)
{
    static_cast<std::vector<MapRun> *>(arg)->push_back(MapRun{first, len, addr});
    return 0;
}

// The most packets one read request carries. It also sizes read_buf_, so raising one without the
// other would let a synchronous read overrun the buffer.
constexpr uint32_t kReadPackets = 256;

} // namespace

uint64_t FtlDevice::ftl_ns() { return g_ftl_ns.load(); }
int FtlDevice::log_failures() { return g_log_failures.load(); }
int FtlDevice::last_log_failure_code() { return g_log_failure_code.load(); }
// A timer open across the reset still adds its whole scope afterwards, so reset while no timed
// work is running.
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

void FtlDevice::SetUp()
{
    FtlBench::SetUp();
    // A fatal assertion in the base's SetUp only returns from that function, so it has to be
    // looked for here before the log is used.
    if (HasFatalFailure())
        return;
    vlx_device &d = ftl_device_;
    g_log_failures = 0;
    g_log_failure_code = 0;
    vlx_log_set_ops(&log_, &kDeviceLogOps);
    ASSERT_EQ(vlx_mdtree_create(&d.map, &d, vlx_log_capacity_sectors(&log_), lbalimit()), 0);
    // Set as soon as the map exists, so that TearDown destroys it even when a later assertion ends
    // SetUp early.
    map_ready_ = true;
    ASSERT_EQ(vlx_mdtree_create_trees(d.map), 0);
    // When a sector is written again, this callback is what makes its older packet invalid.
    // Without it the valid counts and bits would keep packets that the map no longer names.
    vlx_mdtree_set_invalidate(d.map, vlx_write_on_replace, &d);
    ASSERT_EQ(vlx_vmap_create(&log_), 0);
    vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
    ASSERT_EQ(attach_gc(), 0);
    read_buf_bytes_ = kReadPackets * payload_;
    read_buf_ = static_cast<uint8_t *>(kvlx_vmalloc(read_buf_bytes_));
    ASSERT_NE(read_buf_, nullptr);
    vmk_sim_log_clear();
}

void FtlDevice::TearDown()
{
    // Every write ends before the log goes.
    for (auto &w : writes_) {
        if (w != nullptr && !w->done.load()) {
            EXPECT_TRUE(eventually([&] { return w->done.load(); })) << "a write never completed";
        }
    }
    for (auto &w : writes_) {
        if (w != nullptr && w->done.load())
            free_write(w.get());
    }
    writes_.clear();
    // Each part goes by its own flag or pointer, so this also works after a SetUp that stopped
    // halfway or after detach() has already taken the parts down.
    if (gc_attached_)
        detach_gc();
    if (map_ready_)
        vlx_mdtree_destroy(&ftl_device_.map);
    map_ready_ = false;
    if (read_buf_ != nullptr)
        kvlx_vfree(read_buf_, read_buf_bytes_);
    read_buf_ = nullptr;
    FtlBench::TearDown();
}

int FtlDevice::attach_gc(uint32_t attach_flags)
{
    int rc = vlx_gc_alloc(&log_);
    if (rc != 0)
        return rc;
    // Set before init and start, so that a failure in either still leaves detach_gc to halt and
    // free the collector.
    gc_attached_ = true;
    rc = vlx_gc_init(&log_, attach_flags);
    return rc != 0 ? rc : vlx_gc_start(&log_);
}

// Stops and frees the collector, first compacting the log when the caller needs more packets than
// are free. With 300 free, asking for 500 compacts and asking for 300 does not. The collector is
// torn down even when the compaction fails, and the compaction's result is returned.
int FtlDevice::detach_gc(uint64_t packets_needed)
{
    int rc = 0;
    vlx_gc_pause(log_.gc);
    if (packets_needed > log_.free_packets) {
        vlx_transition_state(&log_.state, VLX_LOG_COMPACTING, 1, VLX_LOG_RUNNING);
        rc = vlx_compact_for_metadata(&ftl_device_, packets_needed);
    }
    vlx_gc_halt(&log_);
    vlx_gc_free(&log_);
    gc_attached_ = false;
    return rc;
}

// Releases the list and the data buffer but neither the request nor the Write itself. The pointers
// are cleared, so a second call does nothing.
void FtlDevice::free_write(Write *w)
{
    if (w->sgl != nullptr)
        kvlx_sgl_destroy(w->sgl);
    if (w->buf != nullptr)
        kvlx_vfree(w->buf, w->buf_bytes);
    w->sgl = nullptr;
    w->buf = nullptr;
}

// Completion callback of a write's leading request. On success it records the packets in the map,
// then unlinks the write from the in-flight tracker, accounts for it and at last wakes the waiter
// through done.
int FtlDevice::write_done(kelvane_request *leader, vlx_list_node *)
{
    auto *w = static_cast<Write *>(leader->cb_arg);
    vlx_write_ctx *ctx = vlx_write_ctx_of(leader);
    vlx_log *log = ctx->log;
    // An error of the group wins over the leader's own status, so a write fails when any failure
    // was gathered for its group.
    int status = leader->group_status != 0 ? leader->group_status : leader->status;
    {
        FtlTimer t(FtlDevice::kSiteCompletion);
        if (status == 0) {
            // A write whose map update fails is reported as failed, though its data reached the
            // card. The map update comes before the unlinking below, so the tracker holds the
            // write until the map has been dealt with.
            status = vlx_write_complete_metadata(leader);
            w->recorded = status == 0;
        }
        vlx_inflight_remove(log, &ctx->node);
        w->unlinked_before_ack = vlx_list_unlinked(&ctx->node.link);
        // The first number is the sectors that ended, the second those that succeeded: a failed
        // write of 8 gives 8 and 0.
        vlx_write_account_done(log, ctx->count, status == 0 ? ctx->count : 0);
    }
    w->result = status;
    // This must be the last use of w. A waiter that sees done reads the result and destroys the
    // Write at once. The timer's scope has closed by now too, so that waiter finds the
    // completion's time in the totals.
    w->done = true;
    return 0;
}

// Starts a write and returns without waiting for it. A null return means nothing was submitted and
// *rc says why; otherwise writes_ owns the Write until wait_write or TearDown drops it.
FtlDevice::Write *FtlDevice::submit_write(uint64_t first, const std::vector<uint8_t> &data, int *rc, bool may_wait)
{
    auto owned = std::make_unique<Write>();
    Write *w = owned.get();
    w->dev = this;
    w->first = first;
    // The data must be a whole number of sectors, since the division drops a remainder. With a
    // payload_ of 4096, 12288 bytes make 3 packets.
    w->count = data.size() / payload_;
    w->buf_bytes = (uint32_t)data.size();
    // The write has its own copy, so the caller's vector may change or go while the request is
    // out.
    w->buf = static_cast<uint8_t *>(kvlx_vmalloc(w->buf_bytes));
    std::memcpy(w->buf, data.data(), data.size());
    // The two extra entries cover a part page at either end. 10000 bytes give 2 + 2 = 4, which is
    // what a buffer starting on the last byte of a page touches.
    if (kvlx_sgl_alloc_nvec(ch->pcidev, ch->node, &w->sgl, w->buf_bytes / 4096 + 2) != 0) {
        free_write(w);
        *rc = -ENOMEM;
        return nullptr;
    }
    {
        FtlTimer t(FtlDevice::kSitePrepare);
        *rc = vlx_write_prepare(&w->req, &log_, first, w->count, may_wait ? 1 : 0);
    }
    if (*rc != 0) {
        free_write(w);
        return nullptr;
    }
    kelvane_request *r = w->req;
    vortel_request_set_append(r, 3);
    vortel_request_set_packet_write(r, fmt_, kDataOpcode, w->count, first);
    r->packet_count = w->count;
    r->sgl = w->sgl;
    EXPECT_EQ(0, kvlx_sgl_map_bytes(r->sgl, w->buf, w->buf_bytes));
    r->callback = write_done;
    r->cb_arg = w;
    // Ownership moves before the submission, because write_done may run before the submitting call
    // returns and needs w alive.
    writes_.push_back(std::move(owned));
    int src;
    {
        FtlTimer t(FtlDevice::kSiteSubmit);
        src = vlx_inflight_insert_and_submit(&log_, r);
    }
    if (src != 0)
        ADD_FAILURE() << "submission refused: " << src;
    *rc = 0;
    return w;
}

// Waits for a write and returns its result. The Write is destroyed here, so read fields such as
// recorded beforehand. After a timeout it stays in writes_, since its completion may still come.
int FtlDevice::wait_write(Write *w)
{
    if (!eventually([&] { return w->done.load(); })) {
        ADD_FAILURE() << "write of " << w->first << "+" << w->count << " never completed";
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

// Reads one mapped run, split into as many requests as it needs. Without rd each request is waited
// for and copied to out; with rd they are only submitted, and wait_read collects them.
int FtlDevice::read_run(uint64_t sector, uint64_t len, uint64_t addr, uint8_t *out, Read *rd)
{
    while (len > 0) {
        const uint16_t eb = vlx_paddr_eb(&log_, addr);
        const uint32_t idx = vlx_paddr_packet(&log_, addr);
        const uint64_t usable = vlx_log_eb_usable_packets(&log_, eb);
        // No data packet lies at or past the usable count. The test also keeps usable - idx below
        // from wrapping.
        if (idx >= usable)
            return -EIO;
        // A request ends at the run's end, the erase block's end or kReadPackets, whichever comes
        // first. For 700 packets from index 900 of a block with 1000 usable, the pieces are 100,
        // then 256, 256 and 88 if the next block is as large.
        uint64_t n = std::min<uint64_t>({len, usable - idx, kReadPackets});
        vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
        if (io == nullptr)
            return -ENOMEM;
        kelvane_request *r = io->request;
        vortel_request_set_read(r);
        // Packets lie stride_ apart on the media, while the length counts payload bytes only.
        vortel_request_set_read_range(r, kelvane_chan_addr(header_area_ + idx * stride_, eb, 0),
                                      (uint32_t)(n * payload_));
        r->op = KELVANE_OP_PACKETS;
        std::memcpy(r->packet_format, fmt_, sizeof(fmt_));
        r->packet_count = n;
        r->header_word = sector;
        r->header_kind = kDataOpcode;
        const uint32_t bytes = (uint32_t)(n * payload_);
        // Requests in flight together each need their own buffer. The synchronous path copies out
        // before its next request, so one shared buffer will do, but only for one such read at a
        // time.
        uint8_t *buf = rd != nullptr ? static_cast<uint8_t *>(kvlx_vmalloc(bytes)) : read_buf_;
        if (buf == nullptr || kvlx_sgl_map_bytes(r->sgl, buf, bytes) != 0) {
            if (rd != nullptr && buf != nullptr)
                kvlx_vfree(buf, bytes);
            vortel_request_free(r);
            return -ENOMEM;
        }
        if (rd != nullptr) {
            r->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
            // ios, bufs and dest are parallel lists that wait_read walks by one index, so all
            // three are filled before the request goes out.
            rd->ios.push_back(io);
            rd->bufs.emplace_back(buf, bytes);
            rd->dest.push_back(out);
            vortel_request_submit(r);
        } else {
            int rc = vortel_request_submit_wait(io, nullptr, nullptr, nullptr);
            if (rc != 0)
                return rc;
            std::memcpy(out, buf, bytes);
        }
        out += bytes;
        sector += n;
        len -= n;
        // The next address is asked for only while sectors remain, because a run may end on the
        // last packet of the log, where no next one exists.
        if (len > 0) {
            addr = vlx_packet_addr_translate(&log_, addr, n);
            if (addr == VLX_PADDR_NONE)
                return -EIO;
        }
    }
    return 0;
}

int FtlDevice::read(uint64_t first, uint64_t count, std::vector<uint8_t> *out)
{
    // Zero-filled first, so that sectors with no mapping read as zeros. For the same reason
    // -ENOENT from the lookup below is not an error.
    out->assign(count * payload_, 0);
    std::vector<MapRun> runs;
    const lrbtree_enum_ops ops = {collect_run, nullptr, nullptr};
    int rc;
    {
        FtlTimer t(FtlDevice::kSiteLookup);
        rc = md_tree_enumerate(map(), first, count, &ops, &runs, MD_TREE_ENUM_MERGE);
    }
    if (rc != 0 && rc != -ENOENT)
        return rc;
    for (const MapRun &r : runs) {
        if (r.addr < VLX_PADDR_RESERVED)
            continue; // a reserved mark reads as zeros
        // The run's place in the output follows from its sector: for a read from 100, a run at 130
        // lands 30 payloads in.
        rc = read_run(r.first, r.len, r.addr, out->data() + (r.first - first) * payload_, nullptr);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The asynchronous form of read(). rd->out must not be resized until wait_read has run, since the
// requests' destinations point into it. Call wait_read even after an error, because earlier runs
// may already have requests out.
int FtlDevice::submit_read(uint64_t first, uint64_t count, Read *rd)
{
    rd->out.assign(count * payload_, 0);
    std::vector<MapRun> runs;
    const lrbtree_enum_ops ops = {collect_run, nullptr, nullptr};
    int rc;
    {
        FtlTimer t(FtlDevice::kSiteLookup);
        rc = md_tree_enumerate(map(), first, count, &ops, &runs, MD_TREE_ENUM_MERGE);
    }
    if (rc != 0 && rc != -ENOENT)
        return rd->rc = rc;
    for (const MapRun &r : runs) {
        if (r.addr < VLX_PADDR_RESERVED)
            continue;
        rc = read_run(r.first, r.len, r.addr, rd->out.data() + (r.first - first) * payload_, rd);
        if (rc != 0)
            return rd->rc = rc;
    }
    return 0;
}

// Waits for every request even after one has failed, since each still owns a buffer and a request
// to free. The first error found is the one returned.
int FtlDevice::wait_read(Read *rd)
{
    int rc = rd->rc;
    for (size_t i = 0; i < rd->ios.size(); i++) {
        vortel_ioctx *io = rd->ios[i];
        vortel_request_wait(io);
        kelvane_request *r = io->request;
        if (rc == 0 && r->status != 0)
            rc = r->status;
        if (r->status == 0)
            std::memcpy(rd->dest[i], rd->bufs[i].first, rd->bufs[i].second);
        // Other requests still linked to the leader's group are freed before the leader, which
        // holds the list head.
        while (!vlx_list_empty(&r->group)) {
            vlx_list_node *n = r->group.next;
            vlx_list_del_init(n);
            vortel_request_free(kelvane_request_from_group(n));
        }
        vortel_request_free(r);
        kvlx_vfree(rd->bufs[i].first, rd->bufs[i].second);
    }
    rd->ios.clear();
    rd->bufs.clear();
    rd->dest.clear();
    return rc;
}

int FtlDevice::trim(uint64_t first, uint64_t count)
{
    int64_t net = 0;
    vlx_release_ctx rctx = {VLX_RELEASE_TRIM, nullptr};
    int rc;
    {
        FtlTimer t(FtlDevice::kSiteTrim);
        rc = vlx_mdtree_update(map(), first, count, 0, LRBTREE_LIMIT_ALL, &net, &rctx);
    }
    // The counters record what was asked for, so they rise by the full count whatever was mapped.
    vortel_spin_lock_irqsave(&ftl_device_.stats_lock);
    ftl_device_.trims_submitted++;
    ftl_device_.trimmed_sectors += count;
    vortel_spin_unlock_irqrestore(&ftl_device_.stats_lock);
    return rc;
}

int FtlDevice::flush() { return kelvane_barrier_sync(&log_.actx, 0); }

void FtlDevice::client_down()
{
    // The collector's threads use the map: they stop first.
    if (gc_attached_)
        detach_gc();
    if (map_ready_)
        vlx_mdtree_destroy(&ftl_device_.map);
    map_ready_ = false;
    if (read_buf_ != nullptr)
        kvlx_vfree(read_buf_, read_buf_bytes_);
    read_buf_ = nullptr;
}

int FtlDevice::attach(uint32_t flags)
{
    // Tests may attach again without a detach, so whatever the earlier attach left is dropped
    // first.
    client_down();
    log_down();
    int rc = vlx_leb_states_alloc(ch, &states_);
    if (rc != 0)
        return rc;
    // Up to four logs can be read from the headers, but the bench attaches the first one.
    vlx_log_info table[4]{};
    rc = vlx_read_eb_headers(ch, states_, table, 4, 0);
    if (rc != 0)
        return rc;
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
        rc = vlx_attach_link_erased(&log_);
    if (rc == 0)
        rc = vlx_mdtree_create(&ftl_device_.map, &ftl_device_, vlx_log_capacity_sectors(&log_), lbalimit());
    if (rc != 0) {
        vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
        return rc;
    }
    map_ready_ = true;
    // Installed before the rebuild, so that replacements made while the map is being filled also
    // reach the callback.
    vlx_mdtree_set_invalidate(ftl_device_.map, vlx_write_on_replace, &ftl_device_);
    rc = vlx_log_rebuild(&ftl_device_, flags);
    if (rc != 0) {
        vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
        return rc;
    }
    vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
    vlx_transition_state(&ch->client_state, VLX_CLIENT_ATTACHED, 0);
    // The collector starts last, once the map is rebuilt and the log is running.
    rc = attach_gc();
    if (rc != 0)
        return rc;
    // client_down freed the buffer but kept its size, which SetUp worked out.
    if (read_buf_ == nullptr)
        read_buf_ = static_cast<uint8_t *>(kvlx_vmalloc(read_buf_bytes_));
    return read_buf_ != nullptr ? 0 : -ENOMEM;
}

int FtlDevice::detach(uint32_t flags)
{
    (void)flags;
    for (auto &w : writes_) {
        if (w != nullptr && !w->done.load()) {
            EXPECT_TRUE(eventually([&] { return w->done.load(); })) << "a write never completed";
        }
    }
    // Grooming ends before the checkpoint records the map.
    if (gc_attached_)
        detach_gc();
    // A failed flush skips the checkpoint, yet the teardown below still runs in full and the error
    // is returned at the end.
    int rc = log_ready_ ? flush() : 0;
    // The checkpoint lets the next attach load the metadata.
    if (rc == 0 && log_ready_ && map_ready_)
        rc = vlx_metadata_checkpoint_write(&ftl_device_);
    if (log_ready_) {
        EXPECT_TRUE(quiesce()) << "the open page's program did not complete";
    }
    client_down();
    vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
    log_down();
    return rc;
}

// Returns 0 for an unmapped sector and a reserved mark as it stands, so compare with
// VLX_PADDR_RESERVED before using the result as a packet address.
uint64_t FtlDevice::mapped_addr(uint64_t sector)
{
    std::vector<MapRun> runs;
    const lrbtree_enum_ops ops = {collect_run, nullptr, nullptr};
    md_tree_enumerate(map(), sector, 1, &ops, &runs, 0);
    return runs.empty() ? 0 : runs[0].addr;
}

// Checks that three records of validity agree for each erase block: the valid count, the bitmap,
// and the packets that the map and the erase-count notes name. Writes should be finished first, as
// the three are read one after another.
void FtlDevice::check_device()
{
    // Every packet the map points to, by erase block.
    std::map<uint16_t, std::vector<bool>> mapped;
    std::vector<MapRun> runs;
    const lrbtree_enum_ops ops = {collect_run, nullptr, nullptr};
    int rc = md_tree_enumerate(map(), 0, lbalimit(), &ops, &runs, 0);
    ASSERT_TRUE(rc == 0 || rc == -ENOENT) << rc;
    for (const MapRun &r : runs) {
        if (r.addr < VLX_PADDR_RESERVED)
            continue;
        uint64_t a = r.addr;
        for (uint64_t i = 0; i < r.len; i++) {
            // Stepping one packet at a time follows a run over the end of an erase block.
            if (i > 0)
                a = vlx_packet_addr_translate(&log_, a, 1);
            ASSERT_NE(a, VLX_PADDR_NONE) << "sector " << r.first + i << " maps beyond the log";
            const uint16_t eb = vlx_paddr_eb(&log_, a);
            const uint32_t p = vlx_paddr_packet(&log_, a);
            auto &bits = mapped[eb];
            bits.resize(log_.eb_packets + 1, false);
            ASSERT_FALSE(bits[p]) << "two sectors map to packet " << eb << ":" << p;
            bits[p] = true;
        }
    }
    // The newest erase-count note of each erase block is valid too, once a
    // data device is the channel's client.
    for (uint32_t e = log_.first_eb; ch->client_kind == 1 && e < (uint32_t)log_.first_eb + log_.eb_count; e++) {
        const uint64_t a = KVLX_LOAD(&states_[e].note_addr);
        if (a == ~0ull || a < VLX_PADDR_RESERVED)
            continue;
        // Notes join the same bits as sectors, so a block with 100 mapped packets and one note
        // must show 101 valid.
        auto &bits = mapped[vlx_paddr_eb(&log_, a)];
        bits.resize(log_.eb_packets + 1, false);
        ASSERT_FALSE(bits[vlx_paddr_packet(&log_, a)]) << "a note shares packet " << a << " with a sector";
        bits[vlx_paddr_packet(&log_, a)] = true;
    }
    // The counter is wider than a block number, so the loop still ends when the log reaches block
    // 65535.
    for (uint32_t e = log_.first_eb; e < (uint32_t)log_.first_eb + log_.eb_count; e++) {
        const uint16_t eb = (uint16_t)e;
        const uint32_t valid = KVLX_LOAD(&states_[eb].valid);
        const uint32_t pop = vlx_vmap_eb_popcount(&log_, eb);
        uint32_t want = 0;
        auto it = mapped.find(eb);
        if (it != mapped.end())
            want = (uint32_t)std::count(it->second.begin(), it->second.end(), true);
        EXPECT_EQ(valid, pop) << "erase block " << eb << ": valid count and bits";
        EXPECT_EQ(pop, want) << "erase block " << eb << ": bits and mapped packets";
        // With nothing mapped in the block, the comparison with want = 0 above has already covered
        // its bits.
        if (it == mapped.end())
            continue;
        for (uint32_t p = 0; p < it->second.size(); p++)
            if (it->second[p] != (vlx_vmap_test(&log_, eb, p) != 0)) {
                ADD_FAILURE() << "erase block " << eb << " packet " << p << ": mapped " << it->second[p]
                              << " but bit " << vlx_vmap_test(&log_, eb, p);
                // Stops at the first packet that differs, so one fault does not flood the output.
                return;
            }
    }
}

} // namespace ftlbench
