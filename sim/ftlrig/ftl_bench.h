// The flash translation layer's bench: a card described by data with its
// NAND array in a media file of the test's temporary directory, plugged into
// the simulated host's bus and brought up by loading the driver module (the
// pipeline bring-up configures the channel, loads or, on a fresh card,
// writes the LEB map and starts the worker), and the log over that channel
// with its hook table installed, so nothing stands between the log's
// requests and the card.
//
// LogBench is the log over the engine with an empty free pool (tests add
// the erase blocks they want); FtlBench seeds it "formatted" and adds the
// fault hooks, the power cut and the reopen of the same media.
//
// The default card: 128 erase blocks on 2 banks of the golden card's chips,
// pads and code (128 pages an erase block, as the chip's identification
// reports; 7 data pads and a parity pad, 896-byte chunks).
// Every size a test relies on comes from the channel and the log: the
// geometry from ch->geometry, the header area and the packet stride from
// log_.data_geom (the sector size plus the packet header).
//
// The rig runs without a test framework: set_up() and every step return
// false with the reason in last_error(), and what a helper finds without
// stopping its caller is a finding (rig_steps.h). A test's fixture wraps
// the steps it calls in its framework's assertions.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/kelvane_media_ops.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_flush.h"
#include "engine/vlx_packetizer.h"
#include "engine/vlx_worker.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_eb_table.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_mblk.h"
#include "ftl/vlx_paddr.h"
#include "card_rig.h"
#include "media/vlx_ebmap.h"
#include "platform/vlx_params.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groom_select.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_scanner.h"
#include "ftl/vlx_vsu.h"

namespace ftlbench {

// What a bench is set up with, as data: the card's shape (banks, pads per
// bank, erase blocks; the pages of an erase block are the chip's), the
// log's sector size (the packet payload; 512 or 4096), power-cut flush, and the state of the seed
// generator the erase-block headers draw their seeds from. The same
// configuration, seed and cut give the same media file.
struct BenchConfig {
    uint32_t banks = 2;
    uint32_t pads = 8;
    uint32_t erase_blocks = 128;
    uint32_t sector_size = 512;
    bool powercut_flush = false;
    uint32_t seed[2] = {0x1234, 0x5678};
};

// The card a configuration describes: the golden card's chips, code and
// registers in the configured shape, its manufacturing information naming
// the erase blocks, and power-cut flush as the board's capability.
CardSpec card_for(const BenchConfig &c);

class LogBench : public ftlrig::CardRig {
  public:
    [[nodiscard]] bool set_up() override { return CardRig::set_up() && card_up() && log_up(); }
    void tear_down() override
    {
        log_down();
        CardRig::tear_down();
    }

  protected:
    virtual BenchConfig bench_config() const { return {}; }
    CardSpec card_spec() const override { return card_for(bench_config()); }
    // The wall clock starts at the same reading in every bench: the erase-
    // block headers carry the card's usage history, stamped with the time.
    void configure_host(vmk_sim_host_config *cfg) const override { cfg->wall_base_s = 1700000000; }
    // The host clock moves only where the host's own delays or a test move
    // it, never with real time: an open page's flush deadline then passes at
    // the same step of every run, and the times stamped into the headers
    // are the same, so the same cut gives the same media file.
    int clock_mode() const final { return VMK_SIM_CLOCK_MANUAL; }

    // The card plugged and the module loaded over the media file; a fresh
    // card gets its LEB map written (every block good), which the log needs
    // to find its erase blocks. The map's copies draw their seeds from the
    // configured generator state, so a fresh card is the same every time.
    [[nodiscard]] bool card_up();
    // Unloads the module (the driver side goes; the media file stays) and
    // unplugs the card.
    void card_down();

    // The log over the channel that is up: its stand-ins reset, its erase-
    // block states, its device and vlx_log_init (the module's load made the
    // block objects its cache takes blocks from). log_down() undoes it.
    [[nodiscard]] bool log_up()
    {
        // A log over another that is still up would leave the first one's
        // records on the module's heap, freed by nobody or twice.
        RIG_REQUIRE(!(log_ready_ || device_ready_ || states_ != nullptr), "log_down() first");
        saved_md_limit_ = max_md_blocks_per_device;
        ch->mac_rng[0] = bench_config().seed[0];
        ch->mac_rng[1] = bench_config().seed[1];
        RIG_REQUIRE_EQ(vlx_leb_states_alloc(ch, &states_), 0);
        vlx_device_init(&ftl_device_, "vlxnbm0", 0, VLX_DEV_RUNNING);
        ftl_device_.leb_states = states_;
        device_ready_ = true;
        info_.index_type = 2;
        info_.log_id = 1;
        info_.generation = 7;
        for (int i = 0; i < 16; i++)
            info_.uuid[i] = (uint8_t)(0xA0 + i);
        info_.sector_size = bench_config().sector_size;
        info_.sector_count = 1000;
        info_.pps_sectors = 32;
        configure();
        RIG_REQUIRE_EQ(vlx_log_init(&log_, "data", ch, states_, &info_, &ftl_device_), 0);
        log_ready_ = true;
        // Requests of the bench write and read the log's packets.
        set_packet_format(log_.data_geom.payload, log_.data_geom.packet);
        header_area_ = log_.data_geom.header_area;
        stride_ = log_.data_geom.packet;
        payload_ = log_.data_geom.payload;
        meta_media_ = log_.meta_geom.packet;
        chunk_ = ch->geometry.ecc_chunk_size;
        raw_chunk_ = ch->geometry.ecc_chunk_size_raw;
        page_data_ = kelvane_bank_page_bytes(ch, first_eb(), 0);
        block_data_ = ch->geometry.eb_data_bytes;
        first_eb_ = first_eb();
        footer_offset_ = kelvane_footer_offset(ch, first_eb_);
        pool_free_ = requests_free();
        vmk_sim_log_clear();
        return true;
    }

    void log_down()
    {
        idle_scanner_down();
        if (log_ready_)
            vlx_log_teardown(&log_);
        log_ready_ = false;
        // A detach on a thread of its own may have cleared the hooks.
        RIG_EXPECT(ch == nullptr || KVLX_LOAD_ACQUIRE(&ch->client_ops) == nullptr, "teardown clears the channel's hooks");
        if (states_ != nullptr && ch != nullptr)
            vlx_leb_states_free(ch, states_);
        states_ = nullptr;
        if (device_ready_)
            vlx_device_destroy(&ftl_device_);
        device_ready_ = false;
        max_md_blocks_per_device = saved_md_limit_;
        ftl_device_ = vlx_device{};
    }

    // Settings before vlx_log_init.
    virtual void configure() {}
    // The log's garbage collector initialised and running, without its
    // threads (the stand-in groomer counts its kicks; the log's teardown
    // ends the collector), and the log running: requests queue as on an
    // attached device.
    [[nodiscard]] bool gc_up()
    {
        RIG_REQUIRE_EQ(vlx_gc_alloc(&log_), 0);
        RIG_REQUIRE_EQ(vlx_gc_init(&log_, 0), 0);
        vlx_transition_state(&log_.gc->state, VLX_GCS_RUNNING, 0);
        vlx_transition_state(&log_.state, VLX_LOG_RUNNING, 0);
        idle_scanner_up();
        return true;
    }
    // A scanner record without its thread: scan requests queue as with a
    // running scanner, and its kick is seen in `kicked`.
    void idle_scanner_up()
    {
        idle_scanner_ = std::make_unique<vlx_scanner>();
        vortel_init_spin(&idle_scanner_->lock, "vlx_scnr");
        vortel_condvar_init(&idle_scanner_->cv, "vlx_scnr_cv");
        idle_scanner_->awake = 1;
        idle_scanner_->log = &log_;
        idle_scanner_->current_eb = VLX_NO_EB;
        log_.scanner = idle_scanner_.get();
    }
    void idle_scanner_down()
    {
        if (idle_scanner_ == nullptr)
            return;
        if (log_.scanner == idle_scanner_.get())
            log_.scanner = nullptr;
        vortel_condvar_destroy(&idle_scanner_->cv);
        vortel_destroy_spin(&idle_scanner_->lock);
        idle_scanner_.reset();
    }
    std::unique_ptr<vlx_scanner> idle_scanner_;
    // Takes the head of the urgent groom queue back to NORMAL, as a groomer
    // that finished it would; its erase block, or VLX_NO_EB.
    uint16_t take_urgent()
    {
        int urgent = 0;
        vlx_leb_state *s = vlx_gc_take_groom_candidate(log_.gc, &urgent);
        if (s == nullptr || !urgent)
            return VLX_NO_EB;
        vlx_leb_set_proc(s, VLX_LEB_PROC_NORMAL);
        return (uint16_t)(s - states_);
    }

    // The first erase block a log may use: erase block 0 is never a member,
    // and the LEB map's copies are not good blocks.
    uint16_t first_eb()
    {
        for (uint32_t eb = 1; eb < ch->geometry.num_erase_blocks; eb++)
            if (vlx_ebmap_eb_is_good(ch, eb))
                return (uint16_t)eb;
        flag_finding("no usable erase block");
        return 1;
    }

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
        RIG_EXPECT_EQ(0, r.status, "read of " << eb << ":" << offset);
        return r.data;
    }

    // Waits until pred holds (asynchronous completions come from the
    // worker): polls about every millisecond for up to `ms` real
    // milliseconds, ample on a loaded machine.
    template <typename P> static bool eventually(P pred, int ms = 30000)
    {
        for (int i = 0; i < ms && !pred(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pred();
    }

    kelvane_backhalf &bh() { return *ch->backhalf; }
    // The packetizer's append position, which the issue pass moves under
    // its lock.
    kelvane_eb_addr append_point()
    {
        vortel_spin_lock_irqsave(&ch->queues.issue_lock);
        const uint64_t pos = bh().append_pos;
        vortel_spin_unlock_irqrestore(&ch->queues.issue_lock);
        return kelvane_eb_addr_unpack(pos);
    }

    // Where the next packet of the open erase block goes: the append point
    // moved up to the packet stride.
    uint32_t next_packet()
    {
        const uint32_t off = append_point().offset;
        const uint32_t rem = off > header_area_ ? (off - header_area_) % stride_ : 0;
        return rem != 0 ? off + stride_ - rem : off;
    }

    // Requests back in the channel's pool.
    uint32_t requests_free()
    {
        vortel_spin_lock_irqsave(&ch->pool.lock);
        uint32_t n = ch->pool.free_count;
        vortel_spin_unlock_irqrestore(&ch->pool.lock);
        return n;
    }

    int32_t func(uint16_t eb) { return KVLX_LOAD(&states_[eb].func.state); }

    // Bank and row of the page slot that holds a data offset of erase
    // block `eb` (pages go round the banks), and the offset in that page.
    void locate(uint16_t eb, uint32_t offset, uint32_t *bank, uint32_t *row, uint32_t *in_page)
    {
        const uint32_t page = kelvane_bank_page_bytes(ch, eb, 0);
        const uint32_t slot = offset / page;
        *bank = slot % ch->geometry.banks;
        *row = slot / ch->geometry.banks;
        *in_page = offset % page;
    }

    // The sizes of the channel and the log that is up, as the tests use
    // them: the log's header area, packet stride and payload and its
    // metadata packets; the ECC chunk, data and raw; a bank's page and an
    // erase block's data and where its footer starts; the first erase block
    // a log may use.
    uint32_t header_area_ = 0, stride_ = 0, payload_ = 0, meta_media_ = 0;
    uint32_t chunk_ = 0, raw_chunk_ = 0, page_data_ = 0, block_data_ = 0, footer_offset_ = 0;
    uint16_t first_eb_ = 1;

    int saved_md_limit_ = 0;
    uint32_t pool_free_ = 0;
    bool device_ready_ = false, log_ready_ = false;
    vlx_leb_state *states_ = nullptr;
    // The data device, with the log inside it.
    vlx_device ftl_device_{};
    vlx_log_info info_{};
    vlx_log &log_ = ftl_device_.log;
};

// A low-level format request as the bench's format() fills it.
struct FormatRequest {
    uint32_t sector_size = 0;
    uint64_t sectors = 0; // 0: the raw size in sectors
    uint32_t pps_sectors = 0;
    uint8_t quick = 1;
    uint8_t level = 2;
    uint8_t force = 0;
    uint8_t persistent_trim = 0;
    uint8_t atomic_writes = 0;
    uint32_t target = 0;          // 2: a cache format
    uint32_t max_capacity_mb = 0; // the format's size limit; 0: the raw size
    uint8_t uuid[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                        0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
};

// The log seeded "formatted": the first header (the log's generation,
// sequence 1, built by the log's header builder) written raw at offset 0 of
// the first usable erase block above 0, that block the chain's only member
// and tail (WRITING), the other usable blocks erased in the free pool, the
// channel's append point after the header area. Fault hooks arm the card model; a power cut stops
// the card's NAND operations and reopen() loads the module again over a new
// card model of the same media file.
class FtlBench : public LogBench {
  public:
    [[nodiscard]] bool set_up() override { return LogBench::set_up() && seed_formatted(); }

    // The media file goes with the rig's temporary directory unless
    // keep_media() named a place to keep it (debugging a failed cut).
    void tear_down() override
    {
        // A test that failed while the card held its events must not leave
        // the unload waiting for them.
        if (pci_ != nullptr) {
            model().set_hold_events(false);
            end_open_requests();
        }
        LogBench::tear_down();
        if (!kept_path_.empty())
            keep_file(media_path(), kept_path_);
    }

  protected:
    void keep_media(const std::string &path) { kept_path_ = path; }

    [[nodiscard]] bool seed_formatted();

    // A low-level format of the card through the driver's format: the log
    // goes down (the format is the channel's client while it runs), the
    // 56-byte request is the default unless a test changed it (a quick
    // format at fast-rescan level 2 of the whole raw size), the format is
    // started and waited for until the channel's client is detached again;
    // the format's stored result is returned. The small card's raw size
    // lies below the capacity table, so both capacity overrides are set to
    // it.
    void format_record(const FormatRequest &req, uint8_t rec[56]);
    void set_capacity_overrides();
    int format(const FormatRequest &req = FormatRequest{}, int *start_rc = nullptr);
    // Waits (at most 60 real seconds) until the channel's client is
    // detached; false when it never was.
    bool wait_detached();

    // Data packets (payloads of the sector size) appended with the opcode and key of
    // each packet's header, in priority class `cls` (3: unchanged; 2: the
    // page is programmed at once and the append completes only then).
    enginecard::Result append_data(uint8_t opcode, uint64_t key, const std::vector<uint8_t> &payloads,
                                   uint32_t cls = 3);

    // Fault hooks, armed on the card model by erase block, page, bank and
    // chunk of the layout the LEB map gives the block.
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
    // Waits (bounded) for the request and frees it; once the card's power
    // is gone the channel is failed quietly, so the request ends with -5.
    enginecard::Result finish(vortel_ioctx *io);
    // Ends what a failed test left submitted (see the teardown).
    void end_open_requests();
    static int completions();

    // Power cut at card operation n (programs and erases counted from 1):
    // operation n and every later one do not happen (with set_tear(true)
    // operation n is left half done), the card's events not yet posted are
    // never posted and the card is then lost to the bus. With power-cut
    // flush on (BenchConfig::powercut_flush) the card first writes its buffered page
    // out, filled up with 0xF3; else what it buffered is lost.
    void cut_at(uint64_t n);
    void set_tear(bool tear) { tear_ = tear; }
    // Tears the log down and unloads the module without touching the media,
    // then plugs a new card model (power restored) over the same media file,
    // loads the module again and brings the log up over it.
    [[nodiscard]] bool reopen();
    // What a client above the log holds goes first, while the module and its
    // heap are still up (a reopen or a fresh media).
    virtual void client_down() {}
    // Starts over on a new media file: the log and the module go down, the
    // file is removed, and a fresh card comes up and is seeded again.
    [[nodiscard]] bool fresh_media();
    // A hash of the media file: its size and the offset and bytes of every
    // stretch of data (erased flash is a hole, skipped unread).
    uint64_t media_hash();
    static uint64_t file_hash(const std::string &path);

    [[nodiscard]] bool learn_seeds(bool after_cut);
    void note_programmed();
    // Erase blocks programmed since the media was fresh (its map written).
    std::vector<bool> programmed_;
    [[nodiscard]] bool lose_power_now();
    card::PlaneLayout block_layout(uint16_t eb, uint32_t bank);

    static void keep_file(const std::string &from, const std::string &to);

    bool wait_done(vortel_ioctx *io);
    void free_request(vortel_ioctx *io);

    bool cut_armed_ = false, tear_ = false;
    std::string kept_path_;
    std::vector<vortel_ioctx *> open_;  // submitted, not yet finished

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
