// The flash translation layer's bench: a card model with its NAND array in a
// media file of the test's temporary directory, plugged into the simulated
// host's bus, a channel brought up over it and run by the whole engine
// (submission, the real packetizer, the card, interrupts, completion), and
// the log over that channel with its hook table installed, so nothing
// stands between the log's requests and the card.
//
// LogBench is the log over the engine with an empty free pool (tests add
// the erase blocks they want); FtlBench seeds it "formatted" and adds the
// fault hooks, the power cut and the reopen of the same media.
//
// The channel (4 banks of 7 data pads and a parity pad, 896-byte chunks,
// 4 page rows, 903 168 data bytes per erase block) is the engine's round-
// trip shape. Log geometry: prefix 896, sector 512: header area 17 920,
// trailer 10 400, packets of 520 bytes. Metadata packets are 4096 + 8
// bytes, eight strides.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/engine_card.h"
#include "ftl/vlx_eb_table.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_paddr.h"
#include "platform/vlx_params.h"
#include "standins/ftl_device.h"
#include "standins/ftl_gc.h"
#include "standins/ftl_inflight.h"
#include "standins/ftl_resubmit.h"
#include "standins/ftl_vbm.h"
#include "standins/ftl_vmap.h"

namespace ftlbench {

// What a bench is set up with, as data: the card's erase blocks (of the
// engine card's page rows and banks), power-cut flush, and the state of the
// seed generator the erase-block headers draw their seeds from. The same
// configuration, seed and cut give the same media file.
struct BenchConfig {
    uint32_t erase_blocks = 32;
    bool powercut_flush = false;
    uint32_t seed[2] = {0x1234, 0x5678};
};

class LogBench : public enginecard::EngineCardTest {
  protected:
    virtual BenchConfig bench_config() const { return {}; }
    bool powercut_flush() const override { return bench_config().powercut_flush; }
    uint32_t erase_blocks() const override { return bench_config().erase_blocks; }

    static constexpr uint32_t kHeaderArea = 17920;
    static constexpr uint32_t kMetaMedia = 8 * enginecard::kStride;

    void SetUp() override
    {
        EngineCardTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(log_up());
    }

    // The log over the channel that is up: its stand-ins reset, its erase-
    // block states, its device and vlx_log_init. log_down() undoes it.
    void log_up()
    {
        saved_md_limit_ = max_md_blocks_per_device;
        ASSERT_EQ(vlx_mblk_objects_init(), 0);
        objects_ready_ = true;
        vlx_vmap_standin_reset();
        vlx_vbm_standin_reset();
        vlx_gc_standin_reset();
        vlx_inflight_standin_reset();
        vlx_resubmit_standin_reset();
        ch->geometry.eb_data_bytes = enginecard::kBlockData;
        ch->geometry.row_data_bytes = enginecard::kPageData;
        ch->mac_rng[0] = bench_config().seed[0];
        ch->mac_rng[1] = bench_config().seed[1];
        ASSERT_EQ(vlx_leb_states_alloc(ch, &states_), 0);
        vlx_device_standin_init(&dev_, "vlxnbm0", VLX_DEVICE_RUNNING);
        device_ready_ = true;
        info_.index_type = 2;
        info_.log_id = 1;
        info_.generation = 7;
        for (int i = 0; i < 16; i++)
            info_.uuid[i] = (uint8_t)(0xA0 + i);
        info_.sector_size = 512;
        info_.sector_count = 1000;
        info_.pps_sectors = 32;
        configure();
        ASSERT_EQ(vlx_log_init(&log_, "data", ch, states_, &info_, &dev_), 0);
        log_ready_ = true;
        pool_free_ = requests_free();
        ASSERT_EQ(log_.data_geom.header_area, kHeaderArea);
        vmk_sim_log_clear();
    }

    void TearDown() override
    {
        log_down();
        EngineCardTest::TearDown();
    }

    void log_down()
    {
        if (log_ready_)
            vlx_log_teardown(&log_);
        log_ready_ = false;
        EXPECT_EQ(ch == nullptr ? nullptr : ch->client_ops, nullptr) << "teardown clears the channel's hooks";
        if (states_ != nullptr && ch != nullptr)
            vlx_leb_states_free(ch, states_);
        states_ = nullptr;
        if (device_ready_)
            vlx_device_standin_destroy(&dev_);
        device_ready_ = false;
        if (objects_ready_)
            vlx_mblk_objects_cleanup();
        objects_ready_ = false;
        max_md_blocks_per_device = saved_md_limit_;
        log_ = vlx_log{};
        dev_ = vlx_device{};
    }

    // Settings before vlx_log_init.
    virtual void configure() {}

    // Erased erase blocks join the pool with the erase counts given.
    void add_erased(uint16_t eb, uint32_t erase_count)
    {
        ch->eb_info[eb].erase_count = erase_count;
        vlx_leb_set_func(&states_[eb], VLX_LEB_FUNC_ERASED);
        vlx_free_pool_add(&log_, eb);
    }

    // Raw bytes of the media, read through the engine.
    std::vector<uint8_t> media(uint16_t eb, uint32_t offset, uint32_t bytes)
    {
        enginecard::Result r = read(eb, offset, bytes);
        EXPECT_EQ(0, r.status) << "read of " << eb << ":" << offset;
        return r.data;
    }

    // Waits (at most five real seconds) until pred holds: asynchronous
    // completions come from the worker.
    template <typename P> static bool eventually(P pred)
    {
        for (int i = 0; i < 5000 && !pred(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pred();
    }

    // Where the next packet of the open erase block goes: the append point
    // moved up to the packet stride.
    uint32_t next_packet()
    {
        const uint32_t off = append_point().offset;
        const uint32_t rem = off > kHeaderArea ? (off - kHeaderArea) % enginecard::kStride : 0;
        return rem != 0 ? off + enginecard::kStride - rem : off;
    }

    // Requests back in the channel's pool.
    uint32_t requests_free()
    {
        vortel_spin_lock_irqsave(&ch->pool.lock);
        uint32_t n = ch->pool.free_count;
        vortel_spin_unlock_irqrestore(&ch->pool.lock);
        return n;
    }

    int32_t func(uint16_t eb) { return states_[eb].func.state; }

    int saved_md_limit_ = 0;
    uint32_t pool_free_ = 0;
    bool objects_ready_ = false, device_ready_ = false, log_ready_ = false;
    vlx_leb_state *states_ = nullptr;
    vlx_device dev_{};
    vlx_log_info info_{};
    vlx_log log_{};
};

// The first usable erase block: erase block 0 is never a log member.
inline constexpr uint16_t kFirstEb = 1;

// The log seeded "formatted": the first header (the log's generation,
// sequence 1, built by the log's header builder) written raw at offset 0 of
// erase block 1, that block the chain's only member and tail (WRITING), the
// other usable blocks erased in the free pool, the channel's append point
// after the header area. Fault hooks arm the card model; a power cut stops
// the card's NAND operations and reopen() brings the channel up again over
// the same media file.
class FtlBench : public LogBench {
  protected:
    void SetUp() override
    {
        LogBench::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(seed_formatted());
    }

    // The media file goes with the test's temporary directory unless
    // keep_media() named a place to keep it (debugging a failed cut).
    void TearDown() override
    {
        LogBench::TearDown();
        if (!kept_path_.empty())
            keep_file(media_path(), kept_path_);
    }
    void keep_media(const std::string &path) { kept_path_ = path; }

    void seed_formatted();

    // Data packets (512-byte payloads) appended with the opcode and key of
    // each packet's header, in priority class `cls` (3: unchanged; 2: the
    // page is programmed at once and the append completes only then).
    enginecard::Result append_data(uint8_t opcode, uint64_t key, const std::vector<uint8_t> &payloads,
                                   uint32_t cls = 3);

    // Fault hooks, armed on the card model by erase block, page, bank and
    // chunk of the engine's page layout.
    // `bits` correctable bit errors in chunk `chunk` of (eb, offset)'s page.
    void arm_correctable(uint16_t eb, uint32_t offset, uint32_t bits);
    // An uncorrectable chunk at (eb, offset).
    void arm_uncorrectable(uint16_t eb, uint32_t offset);
    // Programs or erases of every pad of `bank` fail until disarm().
    void arm_program_failure(uint32_t bank);
    void arm_erase_failure(uint32_t bank);
    void disarm();

    // Completion hold: the card keeps the events of everything it executes
    // until release_completions(), so no request completes meanwhile.
    void hold_completions();
    void release_completions();
    // Data packets submitted without waiting; finish() waits for the
    // request and frees it. completions() counts the callbacks run so far.
    vortel_ioctx *submit_data(uint8_t opcode, uint64_t key, const std::vector<uint8_t> &payloads, uint32_t cls = 3);
    // Waits for the request; once the card's power is gone the channel is
    // failed quietly, so the request ends with -5.
    enginecard::Result finish(vortel_ioctx *io);
    static int completions();

    // Power cut at card operation n (programs and erases counted from 1):
    // operation n and every later one do not happen (with set_tear(true)
    // operation n is left half done), the card's events not yet posted are
    // never posted and the card is then lost to the bus. With power-cut
    // flush on (powercut_flush()) the card first writes its buffered page
    // out, filled up with 0xF3; else what it buffered is lost.
    void cut_at(uint64_t n);
    void set_tear(bool tear) { tear_ = tear; }
    // Tears the log and the channel down without touching the media and
    // brings both up again over the same media file, power restored.
    void reopen();
    // Starts over on a new media file: the log and the channel go down, the
    // file is removed, and the channel comes up and is seeded again.
    void fresh_media();
    // A hash of the media file's bytes.
    uint64_t media_hash();

    void learn_seeds(bool after_cut);
    void lose_power_now();
    card::PlaneLayout block_layout(uint16_t eb, uint32_t bank);

    static void keep_file(const std::string &from, const std::string &to);

    bool cut_armed_ = false, tear_ = false;
    std::string kept_path_;

    // Fault hooks for the next operations of a kind, and completion holds
    // for the next requests, armed on the card: each count goes down as the
    // card performs such an operation, so a test meets the same faults on
    // every run. A new count replaces what was left.
  protected:
    using NextFault = card::NandModel::NextFault;
    // The next k page programs fail on every pad (the appends they carry
    // reach the log's erase-block failure slot); the erases of the next k
    // erase blocks fail on every bank.
    void fail_next_programs(uint32_t k);
    void fail_next_erases(uint32_t k);
    // The next k page reads that hold chunk `chunk` of what they read (the
    // read's first by default) get `bits` correctable bit errors there, or
    // an uncorrectable chunk (the read ends with -1024 and the chunk's retry
    // position); the media keeps nothing of it.
    void correct_next_reads(uint32_t k, uint32_t bits, uint32_t chunk = 0);
    void fail_next_reads(uint32_t k, uint32_t chunk = 0);
    // What is left of a count on the card (for erases: bank erases).
    uint32_t next_faults_left(NextFault f);
    void clear_next_faults();
    // Bits the card's ECC engine corrected so far.
    uint64_t corrected_bits();
    // The completions of the next k appends are held (the card then stops
    // holding by itself), each append's apart, until released: all or
    // `count` of them, the oldest or the newest first. The engine completes
    // what its rings allow. An append that fits its open page completes
    // with one event of the card; other requests end with more.
    void hold_next_appends(uint32_t k);
    size_t held_requests();
    void release_held_requests(size_t count = SIZE_MAX, bool newest_first = false);
};

} // namespace ftlbench
