// The FTL bench's seeding, fault hooks and power cut.
#include "ftl_bench.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "engine/vlx_chan_fail.h"
#include "engine/vlx_ebmap_rec.h"
#include "ftl/vlx_format.h"
#include "ftl/vlx_log_format.h"
#include "media/vlx_ebmap.h"

namespace ftlbench {

namespace {

// Calls `each(offset, bytes, n)` for the stretches of data of a sparse file,
// in pieces of at most 1 MiB that start on 4 KiB boundaries; false when the
// file cannot be read.
template <typename F> bool for_each_data(int fd, F each)
{
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<uint8_t> buf(1 << 20);
    for (off_t at = 0; at < size;) {
        off_t start = ::lseek(fd, at, SEEK_DATA);
        if (start < 0)
            break;
        start = start / 4096 * 4096;
        off_t end = ::lseek(fd, start, SEEK_HOLE);
        if (end < 0)
            end = size;
        for (off_t o = start; o < end;) {
            const size_t n = (size_t)std::min<off_t>(end - o, (off_t)buf.size());
            if (::pread(fd, buf.data(), n, o) != (ssize_t)n)
                return false;
            each(o, buf.data(), n);
            o += (off_t)n;
        }
        at = end;
    }
    return true;
}

// A sparse copy: only the stretches of data are written, so a copy of the
// default card's media file does not fill the disk with its erased flash.
bool copy_sparse(const std::string &from, const std::string &to)
{
    const int in = ::open(from.c_str(), O_RDONLY);
    if (in < 0)
        return false;
    std::filesystem::remove(to);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = out >= 0 && ::ftruncate(out, ::lseek(in, 0, SEEK_END)) == 0;
    ok = ok && for_each_data(in, [&](off_t at, const uint8_t *p, size_t n) {
        ok = ok && ::pwrite(out, p, n, at) == (ssize_t)n;
    });
    if (out >= 0)
        ::close(out);
    ::close(in);
    return ok;
}

// Fresh media as the card leaves the factory: erased, its LEB map written.
// Writing the map costs a fresh card a hundred page programs and the load
// of a fresh card a scan for a map it does not have, so the first fresh
// card of each configuration in a process is kept as an image once its map
// is written, and every later fresh card is a sparse copy of that image.
// The map's seeds come from the configured generator state, so the copy is
// the card a fresh write would have given.
struct FactoryImages {
    vlx_testing::temp_dir dir{"vlx_factory_"};
    std::map<std::string, std::string> by_config;
    std::mutex mu;
};

FactoryImages &factory_images()
{
    static FactoryImages images;
    return images;
}

std::string config_key(const BenchConfig &c)
{
    char key[160];
    std::snprintf(key, sizeof(key), "b%u-p%u-e%u-s%u-f%d-%x-%x", c.banks, c.pads, c.erase_blocks, c.sector_size,
                  c.powercut_flush ? 1 : 0, c.seed[0], c.seed[1]);
    return key;
}

} // namespace

CardSpec card_for(const BenchConfig &c)
{
    CardSpec spec;
    card::HardwareDescription &hw = spec.hw;
    if (c.pads != hw.geometry.pads)
        hw = card::HardwareDescription::with_pads(c.pads);
    hw.geometry.banks = c.banks;
    hw.hw_banks = c.banks;
    hw.banks_per_position = c.banks;
    hw.geometry.blocks = c.erase_blocks;
    spec.mid = CardSpec::serial("100026");
    spec.mid.sector_size = c.sector_size;
    spec.mid.block_range_count = (uint16_t)c.erase_blocks;
    // The board's power-cut level: 2 is flush without a supply check.
    if (c.powercut_flush)
        spec.mid.more_board.push_back(card::mid::Item::u8(7, 2));
    spec.bus = 7;
    return spec;
}

bool LogBench::card_up()
{
    FactoryImages &images = factory_images();
    const std::string key = config_key(bench_config());
    const bool fresh = !std::filesystem::exists(media_path());
    bool from_image = false;
    if (fresh) {
        std::lock_guard<std::mutex> lk(images.mu);
        auto it = images.by_config.find(key);
        if (it != images.by_config.end()) {
            RIG_REQUIRE(copy_sparse(it->second, media_path()), "fresh media from " << it->second);
            from_image = true;
        }
    }
    if (!boot())
        return false;
    if (dev_->leb_map_present == 0) {
        RIG_REQUIRE(!from_image, "the factory image lost its LEB map");
        ch->mac_rng[0] = bench_config().seed[0];
        ch->mac_rng[1] = bench_config().seed[1];
        RIG_REQUIRE_EQ(vlx_ebmap_write_locked(ch, 1), 0, "the fresh card's LEB map");
        if (fresh) {
            // The map's pages are programmed (the write waited for them) and
            // the card model writes its media file as it programs.
            bool saved = false;
            {
                std::lock_guard<std::mutex> lk(images.mu);
                const std::string image = images.dir.str() + "/" + key + ".nand";
                if (images.by_config.count(key) == 0 && copy_sparse(media_path(), image)) {
                    images.by_config[key] = image;
                    saved = true;
                }
            }
            // The driver counted the map's bytes and the host's clock ran
            // through its write, neither of which a card from the image
            // sees: what the log stamps into its headers would differ from
            // every later fresh card's. So this card too comes up from its
            // image, on a fresh host.
            if (saved) {
                shut_down();
                if (!restart_host() || !boot())
                    return false;
                RIG_REQUIRE(dev_->leb_map_present != 0u, "the factory image lost its LEB map");
            }
        }
    }
    // No erase block open: the log's slot 1 picks the first.
    uint64_t out = 0;
    RIG_REQUIRE_EQ(0, kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, KELVANE_NO_EB, 0), &out));
    vmk_sim_log_clear();
    return true;
}

void LogBench::card_down()
{
    if (pci_ != nullptr)
        shut_down();
}

bool FtlBench::seed_formatted()
{
    const uint32_t blocks = ch->geometry.num_erase_blocks;
    for (uint16_t eb = (uint16_t)(first_eb_ + 1); eb < blocks; eb++)
        if (vlx_ebmap_eb_is_good(ch, eb))
            add_erased(eb, 0);

    // The first log block becomes the chain's head and tail with sequence 1.
    vlx_leb_set_func(&states_[first_eb_], VLX_LEB_FUNC_WRITING);
    vlx_leb_set_proc(&states_[first_eb_], VLX_LEB_PROC_NORMAL);
    states_[first_eb_].next = VLX_NO_EB;
    states_[first_eb_].prev = VLX_NO_EB;
    states_[first_eb_].seq = 1;
    log_.head = first_eb_;
    log_.tail = first_eb_;
    log_.chain_count = 1;
    log_.chain_packets = vlx_log_eb_packets(&log_, first_eb_);

    const uint32_t area_bytes = log_.data_geom.header_area;
    std::vector<uint8_t> area(area_bytes);
    vlx_eb_header h{};
    RIG_REQUIRE_EQ(0, vlx_eb_header_start(ch, first_eb_, &log_.data_geom, area.data(), &h));
    h.sequence = 1;
    h.log_id = VLX_LOG_ID;
    h.sector_count = log_.info.sector_count;
    h.pps_sectors = log_.info.pps_sectors;
    std::memcpy(h.uuid, log_.info.uuid, 16);
    h.generation = log_.info.generation;
    h.index_type = (uint8_t)log_.info.index_type;
    // A fixed write time: the host clock's reading depends on how the
    // threads were scheduled, and the same cut must give the same file.
    h.write_time = 1;
    vlx_eb_header_finish(ch, &log_.data_geom, area.data(), &h, 1);

    // Raw at offset 0 of the block: the append point there and the header
    // area appended. A raw append ends its page, so the append point is then
    // the next page's start.
    uint64_t out = 0;
    RIG_REQUIRE_EQ(0, kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, first_eb_, 0), &out));
    enginecard::Result r = append(area);
    RIG_REQUIRE_EQ(0, r.status);
    RIG_REQUIRE_EQ(first_eb_, r.eb);
    RIG_REQUIRE_EQ(0u, r.offset);
    RIG_REQUIRE_EQ(first_eb_, append_point().eb);
    RIG_REQUIRE(append_point().offset >= area_bytes, append_point().offset << " < " << area_bytes);
    vmk_sim_log_clear();
    return true;
}

void FtlBench::set_capacity_overrides()
{
    const uint64_t raw = (uint64_t)ch->geometry.page_slots * ch->geometry.num_erase_blocks * ch->geometry.row_data_bytes;
    ch->capacity_override_mb = (uint32_t)(raw / 1000000);
    ch->max_capacity_override_mb = (uint32_t)(raw / 1000000);
}

void FtlBench::format_record(const FormatRequest &req, uint8_t rec[56])
{
    std::memset(rec, 0, 56);
    const uint32_t ss = req.sector_size != 0 ? req.sector_size : ch->default_sector_size;
    uint64_t sectors = req.sectors;
    if (sectors == 0)
        sectors = (uint64_t)ch->max_capacity_override_mb * 1000000 / ss;
    auto put = [&](uint32_t at, uint64_t v, uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            rec[at + i] = (uint8_t)(v >> (8 * i));
    };
    put(0, req.sector_size, 4);
    put(4, req.target, 4);
    put(8, req.pps_sectors, 4);
    put(16, sectors, 8);
    std::memcpy(rec + 24, req.uuid, 16);
    rec[40] = req.quick;
    rec[41] = req.level;
    rec[42] = req.force;
    rec[46] = req.persistent_trim;
    rec[47] = req.atomic_writes;
}

bool FtlBench::wait_detached()
{
    for (int i = 0; i < 60000; i++) {
        if (vlx_state_in_one_of(&ch->client_state, 1, VLX_CLIENT_DETACHED) && ch->format_busy == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

int FtlBench::format(const FormatRequest &req, int *start_rc)
{
    client_down();
    log_down();
    set_capacity_overrides();
    if (req.max_capacity_mb != 0)
        ch->max_capacity_override_mb = req.max_capacity_mb;
    uint8_t rec[56];
    format_record(req, rec);
    vmk_sim_log_clear();
    const int rc = vlx_format_start(ch, rec);
    if (start_rc != nullptr)
        *start_rc = rc;
    if (rc != 0)
        return rc;
    RIG_EXPECT(wait_detached(), "the format never ended");
    return ch->format_result;
}

enginecard::Result FtlBench::append_data(uint8_t opcode, uint64_t key, const std::vector<uint8_t> &payloads,
                                         uint32_t cls)
{
    vortel_ioctx *io = submit_data(opcode, key, payloads, cls);
    if (io == nullptr) {
        // A failed channel (the card lost at a cut) takes no request: the
        // append fails as the channel's waiters do.
        enginecard::Result r;
        r.status = ch->chan_state.state == VORTEL_CHANNEL_BAD ? -5 : -12;
        return r;
    }
    return finish(io);
}

// The page layout the channel programs (eb, bank) with: a block's seed
// picks its parity pad.
card::PlaneLayout FtlBench::block_layout(uint16_t eb, uint32_t bank)
{
    card::PlaneLayout l{};
    const vlx_ebmap_rec *e = vlx_ebmap_lookup(ch, eb, nullptr);
    RIG_EXPECT(e != nullptr, "erase block " << eb);
    if (e != nullptr && bank < KELVANE_MAX_BANKS) {
        l.raw_bytes = e->plane_split[bank][0];
        l.data_pads = e->data_pad_mask[bank];
        l.parity_pad = e->parity_pad[bank];
    }
    return l;
}

void FtlBench::arm_correctable(uint16_t eb, uint32_t offset, uint32_t bits)
{
    uint32_t bank = 0, row = 0, in_page = 0;
    locate(eb, offset, &bank, &row, &in_page);
    const card::PlaneLayout l = block_layout(eb, bank);
    nand_->inject_bit_errors(0, bank, eb + ch->geometry.first_eb, row, std::span<const card::PlaneLayout>(&l, 1),
                             in_page / chunk_, (unsigned)__builtin_ctz(l.data_pads), bits);
}

void FtlBench::arm_uncorrectable(uint16_t eb, uint32_t offset)
{
    uint32_t bank = 0, row = 0, in_page = 0;
    locate(eb, offset, &bank, &row, &in_page);
    const card::PlaneLayout l = block_layout(eb, bank);
    nand_->inject_uncorrectable(0, bank, eb + ch->geometry.first_eb, row, std::span<const card::PlaneLayout>(&l, 1),
                                in_page / chunk_);
}

void FtlBench::arm_program_failure(uint32_t bank) { nand_->set_chip_failure(card::NandOp::Program, 0, bank, 0, 0xFF); }

void FtlBench::arm_erase_failure(uint32_t bank) { nand_->set_chip_failure(card::NandOp::Erase, 0, bank, 0, 0xFF); }

void FtlBench::disarm()
{
    nand_->clear_chip_failures();
    nand_->clear_bit_errors();
}

void FtlBench::hold_completions() { model().set_hold_events(true); }

void FtlBench::release_completions()
{
    model().release_held_events();
    model().set_hold_events(false);
}

namespace {
std::atomic<int> g_completions{0};
int count_completion(kelvane_request *, vlx_list_node *)
{
    g_completions++;
    return 0;
}
} // namespace

int FtlBench::completions() { return g_completions.load(); }

vortel_ioctx *FtlBench::submit_data(uint8_t opcode, uint64_t key, const std::vector<uint8_t> &payloads, uint32_t cls)
{
    vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
    RIG_EXPECT(io != nullptr || ch->chan_state.state == VORTEL_CHANNEL_BAD, "no request on a running channel");
    if (io == nullptr)
        return nullptr;
    kelvane_request *r = io->request;
    vortel_request_set_append(r, cls);
    const uint64_t packets = payloads.size() / payload_;
    vortel_request_set_packet_write(r, fmt_, opcode, packets, key);
    r->packet_count = packets;
    uint8_t *b = buffer(payloads.size());
    std::memcpy(b, payloads.data(), payloads.size());
    RIG_EXPECT_EQ(0, kvlx_sgl_map_bytes(r->sgl, b, (uint32_t)payloads.size()));
    r->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
    r->callback = count_completion;
    open_.push_back(io);
    vortel_request_submit(r);
    return io;
}

namespace {
constexpr int kYieldTurns = 2000;
} // namespace

bool FtlBench::wait_done(vortel_ioctx *io)
{
    // At most ten real seconds (nothing here waits for a driver time-out),
    // watching for the power to go.
    // A request takes a few hundred microseconds through the engine and the
    // card: the first turns only yield, so the wait does not oversleep each
    // of a cycle's thousand appends; then it sleeps between looks.
    bool failed = false;
    for (int i = 0; i < 200000 && !vortel_request_is_done(io); i++) {
        if (!failed && nand_->power_lost()) {
            kelvane_channel_fail_quiet(ch);
            failed = true;
        }
        if (i < kYieldTurns)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return vortel_request_is_done(io) != 0;
}

void FtlBench::free_request(vortel_ioctx *io)
{
    kelvane_request *r = io->request;
    for (size_t i = 0; i < open_.size(); i++)
        if (open_[i] == io) {
            open_.erase(open_.begin() + (std::ptrdiff_t)i);
            break;
        }
    while (!vlx_list_empty(&r->group)) {
        vlx_list_node *n = r->group.next;
        vlx_list_del_init(n);
        vortel_request_free(kelvane_request_from_group(n));
    }
    vortel_request_free(r);
}

enginecard::Result FtlBench::finish(vortel_ioctx *io)
{
    kelvane_request *r = io->request;
    enginecard::Result res;
    if (!wait_done(io)) {
        flag_finding("the request never completed");
        res.status = -110;
        return res; // still owned by the engine: the teardown ends it
    }
    res.status = r->status;
    res.offset = r->addr_offset;
    res.eb = r->addr_eb;
    free_request(io);
    return res;
}

void FtlBench::end_open_requests()
{
    // A request that never completed (its completion lost) would keep the
    // unload's own requests waiting behind it for good: the channel is
    // failed quietly, which ends every request it holds.
    bool failed = false;
    while (!open_.empty()) {
        vortel_ioctx *io = open_.front();
        if (!wait_done(io) && !failed) {
            flag_finding("a request the user submitted never completed; failing the channel");
            kelvane_channel_fail_quiet(ch);
            failed = true;
            if (!wait_done(io)) {
                flag_finding("the failed channel did not end the request");
                open_.clear();
                return;
            }
        }
        if (!vortel_request_is_done(io)) {
            open_.clear();
            return;
        }
        free_request(io);
    }
}

void FtlBench::cut_at(uint64_t n)
{
    cut_armed_ = true;
    nand_->power_loss_at(n, tear_);
}

bool FtlBench::reopen()
{
    // A clean reopen writes the open page out first, as a clean stop of the
    // channel does; after a cut the card has lost what it buffered.
    const bool cut = cut_armed_;
    if (!cut) {
        RIG_REQUIRE(quiesce(), "the open page's program did not complete");
    } else if (!nand_->power_lost()) {
        if (!lose_power_now())
            return false;
    }
    end_open_requests();
    cut_armed_ = false;
    note_programmed();
    client_down();
    log_down();
    card_down();
    return card_up() && learn_seeds(cut) && log_up();
}

// A cut armed but not reached: the power goes now, at the next card
// operation, which an erase of erase block 0 (never a log member) gives;
// the erase itself does not happen.
bool FtlBench::lose_power_now()
{
    nand_->power_loss_at(1, false);
    vortel_ioctx *io = nullptr;
    kelvane_request *r = fresh(&io);
    RIG_REQUIRE(r != nullptr);
    r->type = KELVANE_REQ_ERASE;
    vortel_request_set_address(r, kelvane_chan_addr(0, 0, 0));
    r->size = 0;
    r->flags |= KELVANE_RF_QUEUE_HEAD | KELVANE_RF_BACKGROUND | KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
    vortel_request_submit(r);
    RIG_EXPECT(finish(io).status != 0, "the erase where the power went");
    RIG_EXPECT(nand_->power_lost());
    return true;
}

// Each written erase block's seed picks its parity pads, so pages read back
// only with the seed they were programmed with. The LEB map holds the seeds
// it was written with; a block written since gets its seed back from its
// own MAC header, which the log's attach will read for every member.
// Erased blocks keep the map's seed; after a cut a block's MAC header may be
// torn, and that block keeps it too.
// Only blocks the card programmed since its map was written can hold a
// MAC header with another seed: the rest are read no more (a page read and
// its decode per erase block at every reopen).
bool FtlBench::learn_seeds(bool after_cut)
{
    for (uint16_t eb = first_eb_; eb < ch->geometry.num_erase_blocks; eb++) {
        if (!vlx_ebmap_eb_is_good(ch, eb) || eb >= programmed_.size() || !programmed_[eb])
            continue;
        const int rc = vlx_ebmap_read_mac_header(ch, eb);
        RIG_REQUIRE(rc == 0 || rc == -2 || after_cut, "erase block " << eb << ": " << rc);
    }
    vmk_sim_log_clear();
    return true;
}

// The card model counts programs per erase block from its plug; a reopen
// plugs a new one, so what each card did is gathered before it goes.
void FtlBench::note_programmed()
{
    const uint32_t blocks = ch->geometry.num_erase_blocks;
    programmed_.resize(blocks, false);
    for (uint32_t eb = 0; eb < blocks; eb++)
        if (nand_->program_count(0, eb + ch->geometry.first_eb) != 0)
            programmed_[eb] = true;
}

bool FtlBench::fresh_media()
{
    end_open_requests();
    cut_armed_ = false;
    programmed_.clear();
    client_down();
    log_down();
    card_down();
    std::remove(media_path().c_str());
    return card_up() && log_up() && seed_formatted();
}

void FtlBench::keep_file(const std::string &from, const std::string &to)
{
    if (!copy_sparse(from, to))
        ftlrig::report_finding("keeping the media file as " + to);
}

uint64_t FtlBench::media_hash() { return file_hash(media_path()); }

// The file's size, then the offset and bytes of each 4 KiB block that is
// not all zeros: a hole and zeros written out hash the same, so a file and
// its sparse copy agree, and erased flash (a hole) costs nothing to hash.
uint64_t FtlBench::file_hash(const std::string &path)
{
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void *p, size_t n) {
        for (size_t i = 0; i < n; i++)
            h = (h ^ static_cast<const uint8_t *>(p)[i]) * 1099511628211ull;
    };
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        ftlrig::report_finding("opening " + path);
        return 0;
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    mix(&size, sizeof(size));
    const bool ok = for_each_data(fd, [&](off_t at, const uint8_t *p, size_t n) {
        for (size_t b = 0; b < n; b += 4096) {
            const size_t len = std::min<size_t>(4096, n - b);
            if (std::all_of(p + b, p + b + len, [](uint8_t x) { return x == 0; }))
                continue;
            const off_t where = at + (off_t)b;
            mix(&where, sizeof(where));
            mix(p + b, len);
        }
    });
    if (!ok)
        ftlrig::report_finding("reading " + path);
    ::close(fd);
    return h;
}

// ---------------------------------------------------------------------------
// Fault hooks for the next operations of a kind; completion holds for the
// next requests.
// ---------------------------------------------------------------------------

void FtlBench::fail_next_programs(uint32_t k) { nand_->arm_next_program_failures(k); }

// An erase block is erased bank by bank: one card erase each.
void FtlBench::fail_next_erases(uint32_t k) { nand_->arm_next_erase_failures(k * ch->geometry.banks); }

void FtlBench::correct_next_reads(uint32_t k, uint32_t bits, uint32_t chunk)
{
    nand_->arm_next_correctable_reads(k, bits, chunk);
}

void FtlBench::fail_next_reads(uint32_t k, uint32_t chunk) { nand_->arm_next_uncorrectable_reads(k, chunk); }

uint32_t FtlBench::next_faults_left(NextFault f) { return nand_->next_faults_left(f); }

void FtlBench::clear_next_faults() { nand_->clear_next_faults(); }

uint64_t FtlBench::corrected_bits() { return nand_->ecc_counts().bits_corrected; }

void FtlBench::hold_next_appends(uint32_t k) { model().hold_next_completions(k); }

size_t FtlBench::held_requests() { return model().held_completions(0); }

void FtlBench::release_held_requests(size_t count, bool newest_first)
{
    model().release_held_completions(count, newest_first);
}

} // namespace ftlbench
