// The request record of a channel, its I/O context, and the per-channel
// request pool. A request is the hardware-level unit of work of one pipeline:
// one erase, append, read, page program, barrier, no-operation or
// append-point operation. Every channel owns a fixed pool of requests and I/O
// contexts, built once at bring-up from two module-wide object caches;
// nothing is allocated on the request path.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/vlx_list.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_util.h"

struct vortel_channel;
struct vortel_queue;

// ---------------------------------------------------------------------------
// Request types (kelvane_request_type) and data ops (kelvane_request_op).
enum : int32_t {
    KELVANE_REQ_UNINITIALIZED = -1,
    KELVANE_REQ_ERASE = 0,
    KELVANE_REQ_APPEND = 1,
    KELVANE_REQ_READ = 2,
    KELVANE_REQ_SET_APPEND_POINT = 3,
    KELVANE_REQ_BARRIER = 4,
    KELVANE_REQ_NOOP = 5,
    KELVANE_REQ_PAGE_PROGRAM = 6,
    KELVANE_REQ_ADVANCE_APPEND_POINT = 7,
    KELVANE_REQ_CLOSE_APPEND_POINT = 8,
    KELVANE_REQ_MASKED_READ = 9,
};
inline constexpr int32_t KELVANE_REQ_TYPE_COUNT = 10;

enum : uint32_t {
    KELVANE_OP_UNINITIALIZED = 0,
    KELVANE_OP_RAW = 1,
    KELVANE_OP_PACKETS = 2,
    KELVANE_OP_ZEROS = 3,
    KELVANE_OP_RAW_PACKETS = 4,
    KELVANE_OP_DONT_CARE = 5,
    KELVANE_OP_CHECK_READ = 6,
    KELVANE_OP_INVALID = 7,
};

// ---------------------------------------------------------------------------
// Request flags (64-bit word).
inline constexpr uint64_t KELVANE_RF_PRIORITY_SET = 1ull << 0;
inline constexpr uint64_t KELVANE_RF_FAILED = 1ull << 1;
inline constexpr uint64_t KELVANE_RF_LEADER = 1ull << 3;
inline constexpr uint64_t KELVANE_RF_TAIL = 1ull << 4;
inline constexpr uint64_t KELVANE_RF_NO_READ_FAIL_REPORT = 1ull << 5;
inline constexpr uint64_t KELVANE_RF_ALIGN_START = 1ull << 6;
inline constexpr uint64_t KELVANE_RF_SUBMITTER_FREES = 1ull << 7;
inline constexpr uint64_t KELVANE_RF_MIXED_GROUP = 1ull << 8;
inline constexpr uint64_t KELVANE_RF_EBMAP_READ = 1ull << 9;
inline constexpr uint64_t KELVANE_RF_SIGNAL_IOCTX = 1ull << 10;
inline constexpr uint64_t KELVANE_RF_QUEUE_HEAD = 1ull << 11;
inline constexpr uint64_t KELVANE_RF_NO_READ_RETRY = 1ull << 12;
inline constexpr uint64_t KELVANE_RF_ALIGN_END = 1ull << 13;
inline constexpr uint64_t KELVANE_RF_IOC_NOTE = 1ull << 14;
inline constexpr uint64_t KELVANE_RF_BACKGROUND = 1ull << 15;
inline constexpr uint64_t KELVANE_RF_PADS_SUBSTITUTED = 1ull << 16;
inline constexpr uint64_t KELVANE_RF_NEVER_RETRY = 1ull << 18;
inline constexpr uint64_t KELVANE_RF_BIT19 = 1ull << 19;         // packetizer: one more command per wrap
inline constexpr uint64_t KELVANE_RF_BIT21 = 1ull << 21;         // packetizer: half-row append
inline constexpr uint64_t KELVANE_RF_BIT22 = 1ull << 22;         // packetizer: half-row append
inline constexpr uint64_t KELVANE_RF_BAD_SIZE = 1ull << 23;      // refused for its size or packet layout
inline constexpr uint64_t KELVANE_RF_LATENCY = 1ull << 24;
inline constexpr uint64_t KELVANE_RF_READ_MAPPED = 1ull << 25;   // list mapped by read validation
inline constexpr uint64_t KELVANE_RF_WRITE_MAPPED = 1ull << 26;  // list mapped by write validation
inline constexpr uint64_t KELVANE_RF_ISSUED = 1ull << 27;
inline constexpr uint64_t KELVANE_RF_COMPLETED = 1ull << 28;
inline constexpr uint64_t KELVANE_RF_QUEUED = 1ull << 29;
inline constexpr uint64_t KELVANE_RF_EBHDR_SLOT = 1ull << 30;
inline constexpr uint64_t KELVANE_RF_FOOTER_SLOT = 1ull << 31;
inline constexpr uint64_t KELVANE_RF_IOC_SLOTS = 1ull << 33;
inline constexpr uint64_t KELVANE_RF_EQUALIZED = 1ull << 34;   // equalised retry: the read takes the request's own levels
inline constexpr uint64_t KELVANE_RF_RETRIED = 1ull << 35;
// Carries a groomer write slot: the packetizer notes the request's packet
// runs in the IOC record through the channel's slot iterator. Every groomer
// request is a background request (bit 15), but not every one carries a
// slot (its reads and bitmap writes do not), so the slot has a bit of its own.
inline constexpr uint64_t KELVANE_RF_GROOM_SLOT = 1ull << 36;

// ---------------------------------------------------------------------------
// Hardware resource kinds of a channel, each with its limit.
inline constexpr uint32_t KELVANE_RES_BANK_CMD = 0;    // 0-7, one per bank
inline constexpr uint32_t KELVANE_RES_BANK_PARAM = 8;  // 8-15
inline constexpr uint32_t KELVANE_RES_BANK_EQ = 16;    // 16-23
inline constexpr uint32_t KELVANE_RES_NAND_BUSY = 24;
inline constexpr uint32_t KELVANE_RES_PKT_CMD = 25;
inline constexpr uint32_t KELVANE_RES_DEPKT_CMD = 26;
inline constexpr uint32_t KELVANE_RES_FLUSH_PAGES = 27;
inline constexpr uint32_t KELVANE_RES_DMA_WRITE = 28;
inline constexpr uint32_t KELVANE_RES_DMA_READ = 29;
inline constexpr uint32_t KELVANE_RES_COUNT = 30;

// Printed name of a resource kind.
const char *kelvane_resource_name(uint32_t kind);
// The limit the channel starts with for a kind.
uint32_t kelvane_resource_default_limit(uint32_t kind);

// Hardware streams whose sequence numbers a request snapshots at issue.
enum : uint32_t {
    KELVANE_STREAM_FLUSH = 0,
    KELVANE_STREAM_BANK0 = 1, // eight per-bank NAND command streams
    KELVANE_STREAM_DMA_WRITE = 9,
    KELVANE_STREAM_DMA_READ = 10,
    KELVANE_STREAM_PKT_CMD = 11,
    KELVANE_STREAM_CHUNK = 12,
    KELVANE_STREAM_DEPKT_CMD = 13,
    KELVANE_STREAM_READ_REPORT = 14,
    KELVANE_STREAM_COUNT = 15,
};

inline constexpr uint32_t KELVANE_COMPLETION_BYTES = 60;
inline constexpr uint32_t KELVANE_INLINE_BYTES = 128;
inline constexpr uint32_t KELVANE_EB_EVENTS_MAX = 8;
inline constexpr uint32_t KELVANE_REQUEST_OBJECT_BYTES = 2048;
inline constexpr uint32_t KELVANE_REQUEST_PRIV_BYTES = 256;
inline constexpr uint32_t KELVANE_EQ_REQUEST_LEVELS = 32 * 4;  // pads x read levels of one bank

struct vortel_ioctx;

// The read-result record a raw read may carry: per-chip bit-error counts
// that RBER reports add to. 3856 bytes.
inline constexpr uint32_t KELVANE_ERROR_COUNT_CHIPS = 480;
struct kelvane_read_result {
    uint32_t max_first;   // largest count of `total` and its chip
    uint32_t max_chip;
    uint32_t total[KELVANE_ERROR_COUNT_CHIPS];  // a + b of each report pair
    uint32_t first[KELVANE_ERROR_COUNT_CHIPS];  // a
    void *owner;
};
static_assert(sizeof(kelvane_read_result) == 3856, "read-result record layout");
static_assert(__builtin_offsetof(kelvane_read_result, first) == 1928, "read-result record layout");
static_assert(__builtin_offsetof(kelvane_read_result, owner) == 3848, "read-result record layout");

// Group completion callback: the leader and the list of requests to free.
// It answers 0, after which the engine reads the leader's flags (whether it
// frees the group, whether it signals the context) and its statistics, or
// KELVANE_CB_HANDED_ON when it handed the leader to work another thread may
// take up at once (a read's next pass waiting on a frozen erase block):
// the engine then reads nothing more of the leader, frees nothing and
// signals nothing.
typedef int (*kelvane_request_cb)(struct kelvane_request *leader, vlx_list_node *free_list);
inline constexpr int KELVANE_CB_HANDED_ON = 1;

struct kelvane_request {
    vortel_channel *channel;
    vortel_ioctx *ioctx;  // null for chained members and after release
    int32_t type;
    uint64_t flags;
    uint32_t priority;    // 0, 1 or 2
    vlx_list_node group;  // the leader's node heads the group list
    int32_t group_status; // leader: first non-zero member status
    uint64_t sequence;
    uint8_t completion[KELVANE_COMPLETION_BYTES];
    int32_t status;
    uint32_t addr_offset;
    uint16_t addr_eb;
    uint16_t addr_gen;
    uint64_t header_word;
    uint64_t packet_count;
    uint32_t size;
    uint32_t op;
    uint8_t packet_format[16];
    kelvane_request_cb callback;
    void *cb_arg;
    int32_t cb_value;
    kvlx_sgl *sgl;        // borrowed from the I/O context (or set by the caller)
    kvlx_dma_map *mapped; // the DMA map once the list is mapped
    kvlx_dma_map *dma_map;
    uint64_t submit_time;
    uint32_t bytes_transferred;
    uint8_t header_kind;
    uint8_t inline_payload[KELVANE_INLINE_BYTES];
    vortel_queue *queue;
    vlx_list_node qlink;
    kelvane_request *leader;
    int32_t member_count;   // atomic on the leader
    int32_t members_total;
    int32_t members_unissued;
    kelvane_request *contig_head;
    kelvane_request *contig_next;
    uint32_t budget[KELVANE_RES_COUNT];
    uint32_t used[KELVANE_RES_COUNT];
    uint32_t issue_state;   // 0 idle, 1 picked, 2 issued
    uint32_t queue_kind;    // 0 main queue, 1 zero-read queue, 2 bank queue
    uint32_t bank;
    uint32_t stream_seq[KELVANE_STREAM_COUNT][2];
    uint64_t issue_time;
    uint32_t reported_offset;
    uint16_t reported_eb;
    uint16_t reported_gen;
    uint16_t rr_eb;
    uint16_t rr_page;
    uint32_t rr_offset;
    void *rr_record;
    uint32_t slot_header;
    uint32_t slot_footer;
    uint32_t slot_ioc_mask;
    uint32_t eb_event_count;
    uint16_t eb_events[KELVANE_EB_EVENTS_MAX];
    uint32_t bank_mask;
    int32_t subst_pad[8];
    uint16_t subst_eb[8];
    // Used by validation and the packetizer.
    uint64_t logical_addr;
    const uint32_t *packet_mask; // 1024-bit mask of a masked read
    uint32_t media_bytes;
    uint32_t end_offset;
    uint16_t end_eb;
    uint32_t skip_count;
    uint32_t discard_count;
    kelvane_read_result *read_result; // raw reads that collect bit-error counts, else null
    // Equalised retries: the retry counter, the bank whose levels the
    // request carries, and those levels ([pad][level]) as used and as
    // predicted (what the learned correction is measured from).
    uint32_t eq_retry;
    uint32_t eq_bank_mask;
    int8_t eq_levels[KELVANE_EQ_REQUEST_LEVELS];
    int8_t eq_predicted[KELVANE_EQ_REQUEST_LEVELS];
    // The submitter's own record (a write's context, an I/O unit); cleared
    // with the request.
    alignas(8) uint8_t priv[KELVANE_REQUEST_PRIV_BYTES];
};
static_assert(sizeof(kelvane_request) <= KELVANE_REQUEST_OBJECT_BYTES, "request fits its cache object");

struct vortel_ioctx {
    kelvane_request *request; // null once the request was released
    vortel_channel *channel;
    kvlx_sgl *sgl;            // allocated once with the channel's vector count
    uint32_t done;            // bit 0: the request group completed
    vlx_list_node link;       // free list
};

// Per-channel pool state.
struct vortel_request_pool {
    vlx_list_node free_requests;
    uint32_t free_count;
    uint32_t low_water;
    vlx_list_node free_ioctx;
    uint32_t free_ioctx_count;
    // How many of each the pool made: it is destroyed only once all are
    // back, whoever held them when the channel went.
    uint32_t total_requests;
    uint32_t total_ioctx;
    vortel_spinlock lock;     // "vlx_req_lk"
    vortel_condvar cv;        // "vlx_req_cv"
    // Vectors of every I/O context's list: 1 MiB of pages and one more on
    // each side for an unaligned start and end. No client carries more in
    // one request (the SCSI host's commands, the groomer and read
    // defragmentation are bounced by the limit below), so the largest
    // transfer the geometry reports does not size the lists.
    uint32_t sg_vectors;
    // The channel's scatter-gather limit per request, in pages.
    uint32_t sg_limit;
    vlx_memstat memstat;
    bool ready;
};

inline kelvane_request *kelvane_request_from_group(vlx_list_node *n)
{
    return VLX_CONTAINER_OF(n, kelvane_request, group);
}
inline kelvane_request *kelvane_request_from_qlink(vlx_list_node *n)
{
    return VLX_CONTAINER_OF(n, kelvane_request, qlink);
}

// Allocation flag: wait for a free request.
inline constexpr uint32_t VORTEL_ALLOC_WAIT = 1u;

// Vectors of a request's scatter-gather list.
inline constexpr uint32_t VORTEL_SG_VECTORS = 257;

int vortel_request_caches_init(void);
void vortel_request_caches_destroy(void);
// Objects waiting on the spare lists of the request and I/O-context caches.
void vortel_request_cache_spares(uint32_t *requests, uint32_t *ioctxs);
int vortel_request_pool_init(vortel_channel *channel);
// The error of a waiting allocation that gave nothing: -5 on a failed
// channel (its requests fail as I/O errors), -12 ("no request") otherwise.
int vortel_request_alloc_error(const vortel_channel *channel);
void vortel_request_pool_destroy(vortel_channel *channel);
vortel_ioctx *vortel_request_alloc(vortel_channel *channel, uint32_t flags);
kelvane_request *vortel_request_alloc_chained(vortel_channel *channel, uint32_t flags, kelvane_request **leader);
void vortel_request_reset(kelvane_request *req);
// As vortel_request_reset, but the private area is left as it is (never
// written, so its owner may read it meanwhile).
void vortel_request_reset_keep_priv(kelvane_request *req);
void vortel_request_free(kelvane_request *req);
void vortel_request_put(vortel_ioctx *ioctx);
void vortel_request_free_list(vlx_list_node *list);
void vortel_request_hold(kelvane_request *leader);
void vortel_request_wait(vortel_ioctx *ioctx);
void vortel_request_signal_done(vortel_ioctx *ioctx);
int vortel_request_is_done(vortel_ioctx *ioctx);
const char *vortel_request_type_name(int32_t type);
const char *vortel_request_op_name(uint32_t op);
const char *vortel_request_get_bus_name(const kelvane_request *req);
void vortel_request_print(const kelvane_request *req, const char *prefix, int verbose);
int vortel_request_nop_complete(kelvane_request *req, vlx_list_node *free_list);

// Members of a group, leader first: for (r = leader; r; r = vortel_group_next(leader, r)).
inline kelvane_request *vortel_group_next(kelvane_request *leader, kelvane_request *r)
{
    vlx_list_node *n = r->group.next;
    return n == &leader->group ? nullptr : kelvane_request_from_group(n);
}
