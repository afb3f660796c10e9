// The FTL bench's seeding, fault hooks and power cut.
#include "ftl_bench.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/vlx_chan_fail.h"
#include "ftl/vlx_log_format.h"
#include "media/vlx_ebmap.h"

namespace ftlbench {

void FtlBench::seed_formatted()
{
    const uint32_t blocks = ch->geometry.num_erase_blocks;
    for (uint16_t eb = kFirstEb + 1; eb < blocks; eb++)
        add_erased(eb, 0);

    // Erase block 1 becomes the chain's head and tail with sequence 1.
    vlx_leb_set_func(&states_[kFirstEb], VLX_LEB_FUNC_WRITING);
    states_[kFirstEb].next = VLX_NO_EB;
    states_[kFirstEb].prev = VLX_NO_EB;
    states_[kFirstEb].seq = 1;
    log_.head = kFirstEb;
    log_.tail = kFirstEb;
    log_.chain_count = 1;
    log_.chain_packets = vlx_log_eb_packets(&log_, kFirstEb);

    const uint32_t area_bytes = log_.data_geom.header_area;
    std::vector<uint8_t> area(area_bytes);
    vlx_eb_header h{};
    ASSERT_EQ(0, vlx_eb_header_start(ch, kFirstEb, &log_.data_geom, area.data(), &h));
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
    ASSERT_EQ(0, kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, kFirstEb, 0), &out));
    enginecard::Result r = append(area);
    ASSERT_EQ(0, r.status);
    ASSERT_EQ(kFirstEb, r.eb);
    ASSERT_EQ(0u, r.offset);
    ASSERT_EQ(kFirstEb, append_point().eb);
    ASSERT_GE(append_point().offset, area_bytes);
    vmk_sim_log_clear();
}

enginecard::Result FtlBench::append_data(uint8_t opcode, uint64_t key, const std::vector<uint8_t> &payloads,
                                         uint32_t cls)
{
    vortel_ioctx *io = submit_data(opcode, key, payloads, cls);
    if (io == nullptr) {
        enginecard::Result r;
        r.status = -12;
        return r;
    }
    return finish(io);
}

// The page layout the channel programs (eb, bank) with: a block's seed
// picks its parity pad.
card::PlaneLayout FtlBench::block_layout(uint16_t eb, uint32_t bank)
{
    card::PlaneLayout l = layout();
    if (const vlx_ebmap_rec *e = vlx_ebmap_lookup(ch, eb, nullptr); e != nullptr && bank < KELVANE_MAX_BANKS) {
        l.raw_bytes = e->plane_split[bank][0];
        l.data_pads = e->data_pad_mask[bank];
        l.parity_pad = e->parity_pad[bank];
    }
    return l;
}

void FtlBench::arm_correctable(uint16_t eb, uint32_t offset, uint32_t bits)
{
    uint32_t bank = 0, row = 0, in_page = 0;
    locate(offset, &bank, &row, &in_page);
    const card::PlaneLayout l = block_layout(eb, bank);
    nand_->inject_bit_errors(0, bank, eb, row, std::span<const card::PlaneLayout>(&l, 1), in_page / enginecard::kChunk,
                             (unsigned)__builtin_ctz(l.data_pads), bits);
}

void FtlBench::arm_uncorrectable(uint16_t eb, uint32_t offset)
{
    uint32_t bank = 0, row = 0, in_page = 0;
    locate(offset, &bank, &row, &in_page);
    const card::PlaneLayout l = block_layout(eb, bank);
    nand_->inject_uncorrectable(0, bank, eb, row, std::span<const card::PlaneLayout>(&l, 1), in_page / enginecard::kChunk);
}

void FtlBench::arm_program_failure(uint32_t bank) { nand_->set_chip_failure(card::NandOp::Program, 0, bank, 0, 0xFF); }

void FtlBench::arm_erase_failure(uint32_t bank) { nand_->set_chip_failure(card::NandOp::Erase, 0, bank, 0, 0xFF); }

void FtlBench::disarm()
{
    nand_->clear_chip_failures();
    nand_->clear_bit_errors();
}

void FtlBench::hold_completions() { card_.model().set_hold_events(true); }

void FtlBench::release_completions()
{
    card_.model().release_held_events();
    card_.model().set_hold_events(false);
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
    vortel_ioctx *io;
    kelvane_request *r = fresh(&io);
    if (r == nullptr)
        return nullptr;
    vortel_request_set_append(r, cls);
    const uint64_t packets = payloads.size() / enginecard::kPayload;
    vortel_request_set_packet_write(r, fmt_, opcode, packets, key);
    r->packet_count = packets;
    uint8_t *b = buffer(payloads.size());
    std::memcpy(b, payloads.data(), payloads.size());
    EXPECT_EQ(0, kvlx_sgl_map_bytes(r->sgl, b, (uint32_t)payloads.size()));
    r->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
    r->callback = count_completion;
    vortel_request_submit(r);
    return io;
}

enginecard::Result FtlBench::finish(vortel_ioctx *io)
{
    kelvane_request *r = io->request;
    bool failed = false;
    enginecard::Result res;
    // With no cut armed the card reports everything: a plain wait. Else at
    // most ten real seconds, watching for the power to go.
    if (!cut_armed_)
        vortel_request_wait(io);
    for (int i = 0; i < 200000 && !vortel_request_is_done(io); i++) {
        if (!failed && nand_->power_lost()) {
            kelvane_channel_fail_quiet(ch);
            failed = true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!vortel_request_is_done(io)) {
        ADD_FAILURE() << "the request never completed";
        res.status = -110;
        return res; // still owned by the engine: left to it
    }
    res.status = r->status;
    res.offset = r->addr_offset;
    res.eb = r->addr_eb;
    while (!vlx_list_empty(&r->group)) {
        vlx_list_node *n = r->group.next;
        vlx_list_del_init(n);
        vortel_request_free(kelvane_request_from_group(n));
    }
    vortel_request_free(r);
    return res;
}

void FtlBench::cut_at(uint64_t n)
{
    cut_armed_ = true;
    nand_->power_loss_at(n, tear_);
}

void FtlBench::reopen()
{
    // A clean reopen writes the open page out first, as a clean stop of the
    // channel does; after a cut the card has lost what it buffered.
    const bool cut = cut_armed_;
    if (!cut) {
        ASSERT_TRUE(quiesce()) << "the open page's program did not complete";
    } else if (!nand_->power_lost()) {
        ASSERT_NO_FATAL_FAILURE(lose_power_now());
    }
    cut_armed_ = false;
    log_down();
    bring_down();
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ASSERT_NO_FATAL_FAILURE(learn_seeds(cut));
    ASSERT_NO_FATAL_FAILURE(log_up());
}

// A cut armed but not reached: the power goes now, at the next card
// operation, which an erase of erase block 0 (never a log member) gives;
// the erase itself does not happen.
void FtlBench::lose_power_now()
{
    nand_->power_loss_at(1, false);
    vortel_ioctx *io = nullptr;
    kelvane_request *r = fresh(&io);
    ASSERT_NE(r, nullptr);
    r->type = KELVANE_REQ_ERASE;
    vortel_request_set_address(r, kelvane_chan_addr(0, 0, 0));
    r->size = 0;
    r->flags |= KELVANE_RF_QUEUE_HEAD | KELVANE_RF_BACKGROUND | KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
    vortel_request_submit(r);
    EXPECT_NE(0, finish(io).status) << "the erase where the power went";
    EXPECT_TRUE(nand_->power_lost());
}

// Each written erase block's seed picks its parity pad, so pages read back
// only with the seed they were programmed with. A fresh LEB map starts every
// block at seed 0; the seeds come back from the blocks' own MAC headers, as
// loading the LEB map does. Erased blocks keep seed 0; after a cut a block's
// MAC header may be torn, and that block is then left at seed 0 too.
void FtlBench::learn_seeds(bool after_cut)
{
    for (uint16_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++) {
        const int rc = vlx_ebmap_read_mac_header(ch, eb);
        ASSERT_TRUE(rc == 0 || rc == -2 || after_cut) << "erase block " << eb << ": " << rc;
        // The header names bank 0's layout; the other banks follow the seed.
        if (vlx_ebmap_rec *e = rc == 0 ? vlx_ebmap_entry(ch, eb) : nullptr)
            for (uint32_t b = 1; b < ch->geometry.banks; b++)
                vlx_ebmap_bank_capacity_compute(ch, e, eb, b);
    }
    vmk_sim_log_clear();
}

void FtlBench::fresh_media()
{
    cut_armed_ = false;
    log_down();
    bring_down();
    std::remove(media_path().c_str());
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ASSERT_NO_FATAL_FAILURE(log_up());
    ASSERT_NO_FATAL_FAILURE(seed_formatted());
}

void FtlBench::keep_file(const std::string &from, const std::string &to)
{
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << "keeping the media file as " << to << ": " << ec.message();
}

uint64_t FtlBench::media_hash()
{
    std::ifstream in(media_path(), std::ios::binary);
    uint64_t h = 1469598103934665603ull;
    char buf[1 << 16];
    while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); i++)
            h = (h ^ (uint8_t)buf[i]) * 1099511628211ull;
    }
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

void FtlBench::hold_next_appends(uint32_t k) { card_.model().hold_next_completions(k); }

size_t FtlBench::held_requests() { return card_.model().held_completions(0); }

void FtlBench::release_held_requests(size_t count, bool newest_first)
{
    card_.model().release_held_completions(count, newest_first);
}

} // namespace ftlbench
