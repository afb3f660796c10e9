// The back half of a channel's request engine: the state that the worker
// thread, the watchdog, the flush records, completion and the issue pass
// keep per channel. It works on its channel's own records (queues,
// resources, flags, state word, client hooks) and calls the packetizer and
// the read page walk directly.
//
// A channel's back half is found through kelvane_bh(); it is bound once at
// pipeline bring-up with kelvane_bh_bind().
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/kelvane_regs.h"

#include "engine/kelvane_eb_info.h"
#include "engine/kelvane_request.h"
#include "engine/vlx_channel_client_ops.h"
#include "engine/vlx_pkt_state.h"
#include "engine/vortel_channel.h"
#include "engine/vortel_queue.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_time.h"
#include "platform/vlx_state.h"

struct vortel_channel;
struct kelvane_flush_record;

inline constexpr uint32_t KELVANE_CMD_RING_WORDS = 0x20000;

inline constexpr uint32_t KELVANE_FLUSH_RECORDS = 128;
inline constexpr uint32_t KELVANE_FLUSH_INFO_BYTES = 52;

// Read-retry records: one per (retry group, bank).
inline constexpr uint32_t KELVANE_RR_GROUPS = 16;
inline constexpr uint32_t KELVANE_RR_RECORDS = KELVANE_RR_GROUPS * 8;

inline constexpr uint64_t KELVANE_MAX_POLL_US = 1000000;
inline constexpr uint64_t KELVANE_WATCHDOG_IDLE_US = 10000000;
inline constexpr uint64_t KELVANE_STUCK_US = 300000000;
inline constexpr uint64_t KELVANE_STUCK_QUIET_US = 50000000;

// Per-type completion statistics.
enum : uint32_t {
    KELVANE_TS_LATENCY = 0,
    KELVANE_TS_COMPLETIONS = 1,
    KELVANE_TS_BYTES = 2,
    KELVANE_TS_BG_BYTES = 3,
    KELVANE_TS_FG_BYTES = 4,
    KELVANE_TS_COUNT = 5,
};

// Read-retry record states.
enum : int32_t {
    KELVANE_RR_FREE = 0,
    KELVANE_RR_STARTED = 1,
    KELVANE_RR_FINISHED = 2,
    KELVANE_RR_FAILING = 3,
    KELVANE_RR_FIRST = 4,
    KELVANE_RR_PAD_SUBST = 5,
    KELVANE_RR_EQUALIZE = 6,
};

struct kelvane_rr_record {
    int32_t state;
    int32_t count;
    kelvane_request *owner;
    uint16_t eb;
    uint16_t page;
    uint32_t offset;
    uint32_t step;
    int32_t level; // -1 none
};

struct kelvane_flush_record {
    uint16_t eb;
    uint16_t bank_page;   // page slot used for the bank (after any remap)
    uint16_t page;
    uint32_t data_bytes;  // data bytes of the page
    uint32_t page_start;  // data-byte offset of the page in the erase block
    uint8_t failed;
    uint8_t completed;
    uint8_t put;
    uint16_t bank;
    uint32_t tag;         // bank command number of the record's bank sync
    uint32_t sequence;
    uint64_t time;        // when its flush was requested
    uint8_t info[KELVANE_FLUSH_INFO_BYTES];
    uint32_t alloc[KELVANE_RES_COUNT];
    uint32_t used[KELVANE_RES_COUNT];
    uint8_t background;
    uint8_t final_page;   // the erase block's last page: its program says so
};

// One DMA pipe: the write engine's or the read engine's descriptors.
struct kelvane_dma_pipe {
    vortel_spinlock lock;         // "vlx_dma_pipe"
    uint32_t issued;              // descriptors issued (the requests' DMA sequence)
    uint32_t reads_without_intr;  // reads in a row whose last descriptor asked for no interrupt
};

inline constexpr uint32_t KELVANE_EVT_RING_WORDS = 0x40000;
inline constexpr uint32_t KELVANE_EVT_KEEP = 64;       // consumed entries kept readable
inline constexpr uint32_t KELVANE_FAIL_BITMAP_WORDS = 15;

struct kelvane_backhalf {
    vortel_channel *ch;
    const char *bus_name;
    uint32_t banks;
    int32_t numa_node;
    bool primary;             // primary channel of its card
    bool read_retry;          // the channel supports read retry
    bool powercut_flush;      // power-cut flush enabled
    bool param_page_mode;
    uint32_t transfer_unit;   // transfer granularity in bytes
    uint32_t pkt_block;       // register offset of the packetizer block

    // Hardware stream counters: what was written for the card and what the
    // card reported done (kept by the packetizer and the interrupt code).
    uint32_t hw_issued[KELVANE_STREAM_COUNT];
    uint32_t hw_done[KELVANE_STREAM_COUNT];

    // Register window of the pipeline: the window's start (ring entries
    // name offsets from it) and the places of the pipeline's blocks.
    volatile uint8_t *regs;   // null: no card behind the channel
    uint32_t dma_block;
    uint32_t dma2_block;
    uint32_t intr_block;
    bool indirect_reads;      // control-block reads go through the indirect path

    // Command ring.
    uint64_t *cmd_ring;       // KELVANE_CMD_RING_WORDS entries, may be null
    uint64_t cmd_ring_bus;
    uint32_t cmd_producer;
    uint32_t cmd_doorbell;

    // DMA pipes (0 write, 1 read) and the queues-programmed flag.
    kelvane_dma_pipe dma_pipe[2];
    bool queues_programmed;

    // Event ring and the interrupt path.
    uint32_t *evt_ring;       // KELVANE_EVT_RING_WORDS entries, may be null
    uint64_t evt_ring_bus;
    uint32_t evt_consumer;
    uint32_t evt_cleared;
    vortel_spinlock intr_lock;   // "vlx_intr"
    vortel_spinlock ctrl_lock;   // "vlx_ctrl": the channel control register
    uint8_t in_intr;
    // The worker's issue pass held the card's interrupt across its doorbell
    // (the worker reads the event ring itself next); its poll releases it.
    uint8_t pass_held;
    uint32_t empty_intrs;
    uint64_t upset_deadline;     // scheduler ticks, 0 none
    uint32_t rber_expected;
    uint32_t rber_skipped;
    uint32_t rber_last_seq;
    uint32_t last_valid_tag;
    uint64_t upsets_single;
    uint64_t upsets_fatal;
    uint64_t upsets_multi;
    uint32_t fail_bitmap[KELVANE_FAIL_BITMAP_WORDS];
    uint8_t *checkbytes;         // the channel's ECC checkbytes buffer, may be null

    // NAND command emitters: per bank the issued count at the last
    // reported command, the last status (-1 reset, 3 erase, 0 read), the
    // last read and its plane; the address bytes queued for the next
    // command; the chunk-report and RBER-request counts.
    uint32_t nand_reported[KELVANE_MAX_BANKS];
    int32_t bank_status[KELVANE_MAX_BANKS];
    uint32_t bank_last_read[KELVANE_MAX_BANKS]; // erase block | page slot << 16
    uint32_t bank_last_plane[KELVANE_MAX_BANKS];
    uint32_t last_bank_read;
    uint32_t param_count;
    uint32_t chunk_reports;
    uint32_t rber_requested;

    // Worker.
    vortel_spinlock work_lock;   // "vlx_work_lk"
    vortel_condvar work_cv;      // "vlx_work_cv"
    vortel_spinlock stop_lock;
    vortel_condvar stop_cv;
    vortel_kthread *worker;
    // Odd while the worker is inside a client hook it calls on its own
    // (worker_cycle, state_changed) or inside its reap, whose completions
    // call the hooks for their requests: a client unhooking waits it out
    // (kelvane_client_calls_drain). Only the worker changes it.
    uint32_t client_call_seq;
    uint32_t client_call_waits;  // drains that found such a call under way
    int32_t last_state;          // channel state the worker saw last
    uint64_t progress_stamp;
    uint64_t last_completion;
    uint8_t priming;
    uint8_t enum_check;
    uint32_t iterations;
    int32_t stat_passes;
    int32_t stat_completions;
    int32_t stat_average;

    // Flush records.
    vortel_spinlock flush_lock;  // "vlx_flush_compl"
    kelvane_flush_record flush[KELVANE_FLUSH_RECORDS];
    uint32_t flush_completed;
    uint32_t flush_requested;
    uint32_t flush_needed;
    uint32_t flush_reserved;
    uint32_t flush_sequence;
    uint32_t urgency;
    uint64_t deadline;
    uint64_t append_pos;         // erase-block offset address
    uint64_t fills;
    uint64_t filled_bytes;
    uint64_t flush_releases;

    // Completion.
    kelvane_rr_record rr[KELVANE_RR_RECORDS];
    int32_t rr_default_level[KELVANE_MAX_BANKS];
    uint64_t retries;
    uint64_t eq_retries;
    uint64_t substitutions;
    uint64_t type_stats[KELVANE_REQ_TYPE_COUNT][KELVANE_TS_COUNT];

    // Issue pass.
    uint64_t passes;
    uint64_t issued;
    uint64_t single_bank;
    uint64_t multi_bank;
    uint64_t picks[64];
    uint32_t main_streak;
    uint32_t bank_streak;
    uint32_t holdback;
    uint32_t holdback_seen;
    uint32_t throttle;
    uint64_t resource_stalls;
    uint64_t rbw_parked;
    uint64_t merges;
    uint32_t last_bank;

    // Packetizer and read checks.
    kelvane_pkt_state pkt;
    kelvane_soft_ecc ecc;
};

// A stream's issue count moved by `n` (under the issue lock). The error
// dump reads the counts without that lock: each is stored whole.
inline void kelvane_count_issued(kelvane_backhalf *bh, uint32_t s, uint32_t n)
{
    KVLX_STORE_RELAXED(&bh->hw_issued[s], bh->hw_issued[s] + n);
}

// Module-wide count of "Still handling interrupts" lines.
extern kvlx_atomic_t kelvane_intr_message_count;

// Sets up the back half (locks, indices) and binds it to its channel, whose
// records (flags, state, queues, resources, append point, client hooks) it
// works on; its bus name, bank count, node, power-cut setting and transfer
// unit come from the channel. 0, or -16 when the channel already has one.
int kelvane_bh_bind(kelvane_backhalf *bh, vortel_channel *ch);
// Copies what the back half keeps of the channel's configuration (bank
// count, transfer granularity, power-cut flush). A back half is bound before
// configuration, which reads the card through it, so configuration calls
// this again once it has set the channel's geometry.
void kelvane_bh_take_config(kelvane_backhalf *bh);
void kelvane_bh_unbind(kelvane_backhalf *bh);
kelvane_backhalf *kelvane_bh(vortel_channel *ch);

// Flag and state helpers.
inline int kelvane_bh_test(kelvane_backhalf *bh, uint32_t bit) { return kvlx_test_bit(bit, &bh->ch->flags); }
inline void kelvane_bh_set(kelvane_backhalf *bh, uint32_t bit) { kvlx_set_bit(bit, &bh->ch->flags); }
inline void kelvane_bh_clear(kelvane_backhalf *bh, uint32_t bit) { kvlx_clear_bit(bit, &bh->ch->flags); }
inline int kelvane_bh_test_and_clear(kelvane_backhalf *bh, uint32_t bit)
{
    return kvlx_test_and_clear_bit(bit, &bh->ch->flags);
}
inline int32_t kelvane_bh_state(kelvane_backhalf *bh) { return KVLX_LOAD_ACQUIRE(&bh->ch->chan_state.state); }
inline bool kelvane_bh_bad(kelvane_backhalf *bh) { return kelvane_bh_state(bh) == VORTEL_CHANNEL_BAD; }
inline const vlx_channel_client_ops *kelvane_bh_client(kelvane_backhalf *bh)
{
    // Registered and taken away by the client while the worker runs.
    return KVLX_LOAD_ACQUIRE(&bh->ch->client_ops);
}
// Stored beside the operations record by the client, which clears it once
// the calls it waits out have left.
inline void *kelvane_bh_client_ctx(kelvane_backhalf *bh) { return KVLX_LOAD(&bh->ch->client_ctx); }

// Writes one register-write entry into the command ring.
void kelvane_cmd_ring_put(kelvane_backhalf *bh, uint32_t reg, uint32_t value);
// Makes the new command words visible and rings the doorbell (once, or
// twice when the ring wrapped).
void kelvane_cmd_ring_doorbell(kelvane_backhalf *bh);

// Modular stream comparisons: a count has reached `end` when the difference
// is not negative in the stream's width.
inline bool kelvane_seq24_reached(uint32_t count, uint32_t end) { return ((count - end) & 0x800000u) == 0; }
inline bool kelvane_seq23_reached(uint32_t count, uint32_t end) { return ((count - end) & 0x400000u) == 0; }
// A count that is at or after the stored one in modular order: the only
// counts a stream's completion word may take.
inline bool kelvane_seq24_later(uint32_t count, uint32_t stored) { return kelvane_seq24_reached(count & 0xFFFFFF, stored & 0xFFFFFF); }
inline bool kelvane_seq23_later(uint32_t count, uint32_t stored) { return kelvane_seq23_reached(count & 0x7FFFFF, stored & 0x7FFFFF); }
