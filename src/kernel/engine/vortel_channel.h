// The channel (pipeline) object, embedded in its device. Each layer of the
// request engine and of media management owns some of its fields.
#pragma once

#include <stdint.h>

#include "engine/kelvane_eb_info.h"
#include "engine/kelvane_geometry.h"
#include "engine/kelvane_request.h"
#include "engine/vortel_queue.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_sgl.h"
#include "platform/vlx_state.h"

struct pci_dev;
struct vlx_channel_client_ops;
struct vlx_groom_slot_ops;
struct kelvane_backhalf;
struct vlx_ebmap;
struct kelvane_nv_state;
struct vlx_ecc_engine;

// Channel state word (vortel_channel_state).
inline constexpr int32_t VORTEL_CHANNEL_INITIALIZING = 1;
inline constexpr int32_t VORTEL_CHANNEL_MINIMAL_MODE = 2;
inline constexpr int32_t VORTEL_CHANNEL_RUNNING = 3;
inline constexpr int32_t VORTEL_CHANNEL_BAD = 4;

// Bits of vortel_channel::flags, the channel's atomic flag word. Each bit has
// exactly one meaning; users that need further bits get them in a word of
// their own (pkt_flags, read_cost_flags) rather than reusing one of these.
inline constexpr uint32_t VORTEL_CF_STOP = 16;            // stop requested: submissions fail with -5
inline constexpr uint32_t VORTEL_CF_WORKER_STOPPED = 17;  // worker not running
inline constexpr uint32_t VORTEL_CF_ISSUE_PENDING = 18;   // issue work pending
inline constexpr uint32_t VORTEL_CF_CLOSE_FLUSH = 19;     // close the open flush record
inline constexpr uint32_t VORTEL_CF_APPEND_GROUP = 20;    // an append group is being issued
inline constexpr uint32_t VORTEL_CF_COMPLETION_PENDING = 21;
inline constexpr uint32_t VORTEL_CF_MAIN_PREFERENCE = 22; // main-queue preference of the issue pass
inline constexpr uint32_t VORTEL_CF_BANK_PROBE = 23;      // bank probe: the interrupt path records bad pads
inline constexpr uint32_t VORTEL_CF_FLUSH_DEADLINE = 24;
inline constexpr uint32_t VORTEL_CF_REQ_WAITERS = 25;     // allocators wait on the pool
inline constexpr uint32_t VORTEL_CF_SMP_RUNNING = 26;     // board monitor thread running (it refreshes the LEDs itself)
inline constexpr uint32_t VORTEL_CF_CLIENT_REPORT = 27;   // client state report requested
inline constexpr uint32_t VORTEL_CF_INTR_HOLDOFF = 28;    // interrupt hold-off
inline constexpr uint32_t VORTEL_CF_WORKER_AWAKE = 29;
// The stopping worker has reaped the direct completion list for the last
// time: a submission the stopped channel refuses is completed by its
// submitter.
inline constexpr uint32_t VORTEL_CF_SUBMITTER_REAPS = 30;

// Bits of vortel_channel::pkt_flags, kept by the packetizer.
inline constexpr uint32_t VORTEL_PF_PAGE_PROGRAMMED = 0;  // a page program ran since the append point was set

// Bits of vortel_channel::read_cost_flags, set by channel configuration: the
// extra NAND parameters an equalized read page costs.
inline constexpr uint32_t VORTEL_RCF_EQ_PARAMS = 0;       // 3 more "bank NAND param" per page
inline constexpr uint32_t VORTEL_RCF_EQ_PARAMS_WIDE = 1;  // 5 instead of 3

// Bits of vortel_channel::fail_queue.
inline constexpr uint32_t VORTEL_FQ_QUEUE = 0;   // queue failures instead of acting on them
inline constexpr uint32_t VORTEL_FQ_QUEUED = 1;  // a failure was queued
inline constexpr uint32_t VORTEL_FQ_DUMP = 2;    // the queued failure asked for a register dump

inline constexpr uint32_t VORTEL_STAT_COUNTERS = 7;
inline constexpr uint32_t VORTEL_SCRATCH_BYTES = 0x100000;
inline constexpr uint32_t VORTEL_CHIP_MARK_PADS = 30;

// NAND words of the channel that channel configuration and NAND
// identification set. Until those run they hold the neutral defaults that
// kelvane_nand_config_defaults gives (tests change them).
typedef uint32_t (*kelvane_row_hook_fn)(vortel_channel *ch, uint32_t value);
struct kelvane_nand_config {
    uint32_t row_granularity;   // G: per-pad bytes come in whole row groups of G
    uint32_t bus_mode;          // NAND bus interface mode
    uint32_t burst_unit;        // U: bus-hold value last programmed
    uint32_t two_plane_mode;    // 0 off; 1, 2 or 3: how two-plane addresses go out
    uint32_t page_addr_bits;
    uint32_t block_addr_bits;
    uint32_t bank_addr_bit;     // ORed into rows of banks at or beyond banks_per_position
    uint32_t banks_per_position;
    uint32_t slc_incompatible;  // page rows go through the page-row hook
    kelvane_row_hook_fn page_row_hook;
    kelvane_row_hook_fn block_hook;
    uint32_t rber;              // RBER reports available
    uint32_t type2_indirect;    // cache-read continuation
    uint32_t read_disturb_threshold;  // 0: never
    uint32_t upset_holdoff;     // upsets start a hold-off
    uint32_t no_stop_poll;      // the DMA stop does not wait for the engines
    uint32_t checkbytes_bytes;  // size of an ECC checkbytes record
};
// Row granularity 1, bus mode 0, burst unit 8192, one plane, no hooks, RBER
// off; fields already set are kept.
void kelvane_nand_config_defaults(vortel_channel *ch);
// Bits of vortel_channel::scramble_modes.
inline constexpr uint32_t VORTEL_SCRAMBLE_MODE1 = 1u << 0;
inline constexpr uint32_t VORTEL_SCRAMBLE_MODE2 = 1u << 1;

struct vortel_channel {
    // Shape of the channel's NAND, set by channel configuration.
    kelvane_channel_geometry geometry;
    // Log layout given by the flash translation layer (kelvane_set_format_geometry).
    kelvane_format_geometry format_geometry;
    // One record per erase block (geometry.num_erase_blocks of them).
    kelvane_eb_info *eb_info;
    // State of the MAC-header filler and seed generator.
    uint32_t mac_rng[2];

    // Identity: bus name of the card ("vxc??" when none), its PCI device and
    // NUMA node, and the control block of its register window.
    const char *bus_name;
    struct pci_dev *pcidev;
    int node;
    volatile uint8_t *csr;
    bool csr_indirect;  // the control block answers only through the indirect path

    // Atomic flag words (bit numbers above) and the failure-queue word.
    uint32_t flags;
    uint32_t pkt_flags;
    uint32_t read_cost_flags;
    uint32_t fail_queue;

    // Client of the channel (the data device) and its hooks.
    const vlx_channel_client_ops *client_ops;
    // The groomer's slot iterator, installed by the client with its hooks
    // (null: no groomer write slots can be listed).
    const vlx_groom_slot_ops *groom_slot_ops;
    void *client_ctx;
    void *client_ptr[2];
    // 1 data device, 2 format, 0 none: set by the attach and the format
    // thread with release stores, read with acquire loads by control
    // requests and the board monitor, which run beside them.
    uint32_t client_kind;
    uint32_t client_word;
    // Result of the channel's last low-level operation (a raw request or a
    // format): 0 or a negative errno.
    int32_t ll_result;
    // Two statistics blocks: per request type, seven 64-bit counters.
    uint64_t stats[2][KELVANE_REQ_TYPE_COUNT][VORTEL_STAT_COUNTERS];

    vlx_state chan_state;   // "vlx_chan_state"
    vlx_state client_state; // "vlx_clnt_state"
    vortel_mutex coarse_lock; // "vlx_coarse_rwlock"
    uint32_t ecc_words[2];
    vortel_spinlock ecc_count_lock; // "ecc-count-lock"
    vortel_spinlock req_lock;       // "vlx_req": done flags of I/O contexts
    // "vlx_client_hooks": held while a control request calls a client hook.
    // Apart from the client state word's lock, which the hooks take to read
    // that word.
    vortel_spinlock client_hook_lock;
    vortel_condvar req_cv;
    void *scratch;
    uint32_t scratch_len;
    kvlx_sgl *scratch_sgl;
    // Bit 0: the scratch buffer is lent to one raw control request.
    uint32_t scratch_busy;
    // Low-level users (raw requests, holds) and whether an attached data
    // device holds the channel; both change under coarse_lock, so attach
    // and a low-level user exclude each other.
    int32_t ll_users;
    uint32_t ll_held;
    uint8_t chip_marks[KELVANE_MAX_BANKS][VORTEL_CHIP_MARK_PADS];
    bool state_ready;

    // Request engine.
    vortel_request_pool pool;
    vortel_channel_queues queues;
    vortel_resources res;

    // Configuration the validators read (channel configuration sets them).
    uint32_t bank_shift;
    uint32_t page_cmd_factor;  // per-page NAND command factor K
    uint32_t eq_enabled;
    uint32_t eq_queue_cost;
    uint32_t extra_pages;
    uint32_t page_group_pages; // pages programmed as a group, 0 when none
    // Slot sizes of the packetizer's buffer pools.
    uint32_t footer_slot_bytes;
    uint32_t ebhdr_slot_bytes;
    uint32_t ioc_slot_bytes;

    // Append point and partial-page word.
    vortel_spinlock app_lock; // "vlx_app_compl"
    uint32_t ap_offset;
    uint16_t ap_eb;
    uint16_t ap_gen;
    uint32_t partial_page;

    // Power-cut handling.
    uint32_t powercut_flush;
    uint32_t powercut_level;

    // Values the flash translation layer reads; controller start sets them
    // (kelvane_channel_init gives the defaults to a channel that has none),
    // format changes them.
    uint32_t default_sector_size;        // 512
    uint32_t reserve_reduced_hpcnt;      // R: reduced-write reserve, 300 (hundredths of a percent)
    uint32_t reserve_readonly_hpcnt;     // O: read-only reserve, 100
    uint32_t capacity_warning_threshold; // M: warning margin, 1000
    uint32_t reserve_per_eb_hpcnt;       // L: per-erase-block allowance, 200
    uint32_t reduced_op_threshold;       // erase count for reduced operation, 0 = off
    uint32_t eb_index_type;              // fast-rescan level of the format (1 or 2)
    uint32_t eb_index_interval;          // X: packets per index entry of index type 1
    void *client_device;                 // data device of an attached client
    // Control requests that hold the data device (the front end's hold), and
    // whether its detach has closed it to new holds, under client_hook_lock;
    // the detach waits on the condition until no request holds it.
    int32_t client_device_holds;
    uint32_t client_device_closed;
    vortel_condvar client_device_left;

    // Beacon (locate light) word, used on an adapter's first channel: 2 on,
    // 1 off (0 until first set: off).
    uint32_t beacon;

    kelvane_nand_config nand;

    // Words of channel configuration that the register dump consults: the
    // hardware bank count (the registers of banks 4-7 exist only when it
    // is 8) and the firmware type-2 flag; and the count of ECC chunks the
    // card left for the driver to correct ("jf" errors, counted by the ECC
    // event handler).
    uint32_t hw_banks;
    uint32_t fw_type2;
    uint64_t jf_errors;

    // Back half of the request engine (worker, watchdog, flush records,
    // completion, issue pass), bound at bring-up (kelvane_bh_bind).
    kelvane_backhalf *backhalf;

    // LEB map of the channel (media management creates and owns it) and the
    // words kept beside it: dirty (the map differs from the media), upgrade
    // pending and upgrade check (an older layout waits to be rewritten; the
    // load asks for one), the erase blocks to retire at load (ended by
    // KELVANE_NO_EB, or none), the capacity reserve in hundredths of a
    // percent and whether the map preallocates its memory.
    vlx_ebmap *ebmap;
    uint32_t ebmap_dirty;
    uint32_t ebmap_upgrade_pending;
    uint32_t ebmap_upgrade_check;
    const uint16_t *ebmap_retire_list;
    uint32_t capacity_reserve;
    uint32_t ebmap_prealloc;
    // Scrambling: the modes channel configuration allows (VORTEL_SCRAMBLE_*)
    // and whether mode 0's hardware scrambling has been switched on.
    uint32_t scramble_modes;
    uint8_t scrambler_on;
    // Read-level equalisation state (media management owns it; null while
    // equalisation is off).
    struct kelvane_eq_state *eq;
    // Virtual-controller check: the pipeline count and the exemption.
    uint32_t vc_count;
    uint32_t vc_check_na;
    // Upsets the board reported (three counters) and the media events seen
    // per bank and pad (saturating).
    kvlx_atomic_t upset_counts[3];
    uint8_t pad_event_counts[KELVANE_MAX_BANKS][KELVANE_MAX_PADS];
    // The channel's physical counters, the only ones: the emitters add the
    // media bytes they program and read and the erases they issue (atomic
    // adds); the usage history starts them from its stored figures and
    // samples them, the media event log's context records, the activity
    // LEDs and the bytes-written report read them. bytes_read is below.
    uint64_t bytes_written;
    uint64_t erases;

    // Usage history and older-layout upgrade (media management owns them).
    // The history state (null: the channel keeps no history), the physical
    // bytes read, the split-pending word of the virtual-controller check.
    struct kelvane_nv_state *nv;
    uint64_t bytes_read;
    uint32_t split_pending;
    // Older map found at load: its revision, the old media's ECC kind (0 not
    // probed, 1 hardware, 2 11-bit software), the 11-bit engine, the pad
    // failures read back (15 words per erase block, or none) and whether
    // the old usage statistics were taken into the history.
    uint32_t upgrade_revision;
    uint32_t upgrade_ecc_kind;
    struct vlx_ecc_engine *upgrade_ecc;
    uint32_t *upgrade_failures;
    uint32_t upgrade_old_stats;
    uint16_t upgrade_seed;  // seed of the older map's block while it is read back

    // The flash translation layer's view of the format on the media and of a
    // running low-level format. The header pass sets the "unsupported
    // features or interrupted format" mark (the attach refuses the device
    // while it is set); the format keeps its record, busy mark and results
    // here. Capacity overrides are in units of 10^6 bytes (0: none); the
    // board model word and the alternative-capacity flag feed the format's
    // maximum-capacity rule.
    uint32_t format_unsupported;
    uint32_t capacity_override_mb;
    uint32_t max_capacity_override_mb;
    uint32_t board_model;
    uint32_t alt_capacity;
    uint32_t board_kind;  // the adapter's board kind
    void *format_record;
    uint32_t format_busy;
    uint32_t client_magic;
    uint32_t format_id;
    int32_t format_result;
    const char *op_name;
    // Settings the data device's I/O paths read: priority appends on, the
    // ordering flag (while set, no request jumps the queue), and the three
    // range-tree sizing words (mode, memory limit in MiB, divisor).
    uint32_t priority_append;
    uint32_t ordering;
    uint32_t lrbtree_sizing[3];
};

// Bus name of a channel for log lines; "vxc??" without one.
inline const char *vortel_channel_bus_name(const vortel_channel *ch)
{
    return ch != nullptr && ch->bus_name != nullptr ? ch->bus_name : "vxc??";
}

// The defaults of the values the flash translation layer reads, until
// controller start and format set them.
inline void vortel_channel_log_defaults(vortel_channel *ch)
{
    ch->default_sector_size = 512;
    ch->reserve_reduced_hpcnt = 300;
    ch->reserve_readonly_hpcnt = 100;
    ch->capacity_warning_threshold = 1000;
    ch->reserve_per_eb_hpcnt = 200;
    ch->reduced_op_threshold = 0;
    ch->eb_index_type = 2;
    ch->eb_index_interval = 0;
}

// The erase-block index of the channel's format. Index type 1 keeps one
// 8-byte entry per data packet in packets of the same payload, so its
// interval X is the format's sector size (0: the channel's default); the
// other types keep no per-packet index and have none.
inline void vortel_channel_set_eb_index(vortel_channel *ch, uint32_t index_type, uint32_t sector_size)
{
    ch->eb_index_type = index_type;
    ch->eb_index_interval = index_type != 1 ? 0 : sector_size != 0 ? sector_size : ch->default_sector_size;
}
