// The log file reader: the log read entry by entry along the chain of erase
// blocks, forward (old to new, next links) or backward (prev links), through
// four page buffers filled by asynchronous channel reads, skipping headers
// and fillers. Also the search for the log's last state and for the first
// checkpoint start from an erase block.
#pragma once

#include <stdint.h>

#include "engine/kelvane_eb_info.h"
#include "ftl/vlx_log.h"

struct vortel_ioctx;
struct vlx_scan_skip;
struct lrbtree_enum_ops;
struct kvlx_info_node;

inline constexpr int VLX_LOGF_SLOTS = 4;
// What the engine pads short entries and early-programmed pages with.
inline constexpr uint8_t VLX_PKT_PAGE_FILL = 0x00;
inline constexpr int VLX_LOGF_FORWARD = 0;
inline constexpr int VLX_LOGF_BACKWARD = 1;

struct vlx_logf_slot {
    uint8_t *buf;          // one channel page
    uint16_t eb;           // VLX_NO_EB: empty
    uint16_t page;
    uint64_t read_addr;    // log address of the page's first byte
    uint32_t len;          // valid bytes
    int result;            // -ENOENT when empty, -EIO when no request could be had
    vortel_ioctx *io;      // the read in flight, or none
};

struct vlx_log_file {
    vlx_log *log;
    int dir;               // VLX_LOGF_FORWARD or VLX_LOGF_BACKWARD
    int32_t hops;          // erase-block changes still allowed; -1 unlimited
    uint32_t errors;       // failed slot reads
    uint8_t last_op;       // the opcode a skip left when it landed on erased flash
    char pos_text[128];
    uint32_t offset;       // byte offset in the current slot
    int cur;               // current slot
    uint32_t buf_bytes;
    const vlx_scan_skip *skip; // the scan's skip range, which runs stop before
    vlx_logf_slot slot[VLX_LOGF_SLOTS];
};

int vlx_log_file_init(vlx_log_file *f, vlx_log *log);
void vlx_log_file_free(vlx_log_file *f);
// Starts at a log address (VLX_LOG_ADDR_NONE: the head's page 0) in a
// direction: 0, -ENOENT (no erase block) or the first slot's read error.
int vlx_log_file_begin(vlx_log_file *f, uint64_t start, int dir);
int vlx_log_file_peek(vlx_log_file *f, uint8_t *opcode);
// The current byte in the slot buffer, or null for an empty slot.
uint8_t *vlx_log_file_pointer(vlx_log_file *f);
int vlx_log_file_copy_out(vlx_log_file *f, void *dest, uint32_t n);
int vlx_log_file_skip(vlx_log_file *f, uint32_t n);
int vlx_log_file_skip_entry(vlx_log_file *f, uint8_t opcode);
// The next real entry (headers, fillers and erased flash passed over): 0,
// -ENOENT at the end of the log, or an error.
int vlx_log_get_next_entry(vlx_log_file *f, uint8_t *opcode, uint64_t *addr);
// Moves back n bytes within the current page: 0, or -EINVAL.
int vlx_log_file_back(vlx_log_file *f, uint32_t n);
// The log address of the current byte.
uint64_t vlx_log_file_addr(const vlx_log_file *f);
// Data offset within the erase block of the current byte.
uint32_t vlx_log_file_eb_offset(const vlx_log_file *f);

// The distance a filler skips: to the next packet boundary within the page.
// 0 when the reader could not move (a fault of the layout).
uint32_t vlx_log_filler_skip(uint32_t page_left, uint32_t packet, uint32_t from_area);

// Last state of the log: 0 nothing, 1 unfinished checkpoint, 2 completed
// checkpoint (the 48 bytes of its end note copied out), 3 data after it,
// 4 notes only, 5 the format stamp last.
enum : int {
    VLX_TAIL_NOTHING = 0,
    VLX_TAIL_CKPT_OPEN = 1,
    VLX_TAIL_CKPT_DONE = 2,
    VLX_TAIL_DATA = 3,
    VLX_TAIL_NOTES = 4,
    VLX_TAIL_FORMATTED = 5,
};
int vlx_log_find_tail_state(vlx_log_file *f, uint64_t *addr, uint8_t note[48], uint8_t *opcode, int *state);
// The first checkpoint start from erase block eb on: 0 with its address, or
// -ENOENT / an error.
int vlx_find_entry_after(vlx_log_file *f, uint16_t eb, uint64_t *addr);

// The groomer's enumeration: the mappings of the caller's sector range whose
// packet address lies in erase block eb, or (tail > 1, eb with a
// predecessor) in the predecessor's last tail - 1 packets, handed to the
// caller's callbacks. Needs the data device's metadata map (built with it,
// one layer above the log). 0, -EINVAL, or the enumeration's result.
int vlx_eb_valid_ranges(vlx_log *log, uint16_t eb, uint64_t first, uint64_t count, uint32_t tail,
                        const lrbtree_enum_ops *ops, void *arg);

// The scanner's figures, as its "scanner" info directory prints them (the
// scanner fills them; until it runs they read 0): three totals, a pair of
// counts per chip, ten figures (the fourth a byte count) and the active
// erase block.
struct vlx_scanner_figures {
    vortel_channel *channel;
    uint64_t totals[3];
    uint64_t chip[KELVANE_MAX_CHIPS][2];
    uint64_t data[10];
    uint32_t active_eb; // a 16-bit erase-block number in a 32-bit value node
};
// The directory "scanner" under parent: "stats", "data" and "active-eb"
// over the figures (which must outlive it). 0 or the info tree's error
// (nothing is left behind).
int vlx_scanner_info_create(kvlx_info_node *parent, vlx_scanner_figures *figures, kvlx_info_node **dir);
void vlx_scanner_info_remove(kvlx_info_node **dir);
// Chips the "stats" node lists: planes x chips per plane x banks.
uint32_t vlx_scanner_chips(const vortel_channel *ch);
