// The LEB map of a channel: one entry per erase block (which pads of each
// bank and plane are good, whether the block is usable, holds a copy of the
// map or is retired, its scrambling seed and the page capacities that
// follow), the two copies of the map on the media with the media event log
// (MEL) behind each, and the per-erase-block scrambling state.
#pragma once

#include <stdint.h>

#include "engine/vlx_ebmap_rec.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_lock.h"

struct vlx_ecc_engine;
struct kelvane_request;
struct kelvane_flush_record;

inline constexpr uint32_t VLX_MEL_CHUNK_DATA = 8176;
inline constexpr uint32_t VLX_MEL_CHUNK_BYTES = 8192;
inline constexpr uint32_t VLX_EBMAP_HEADER_BYTES = 32872;
inline constexpr uint32_t VLX_EBMAP_BODY_BYTES = 32768;
inline constexpr uint32_t VLX_EBMAP_BODY_OFFSET = 104;
inline constexpr uint64_t VLX_EBMAP_MAGIC = 0x77a54b6c47215a77ull;
inline constexpr uint32_t VLX_EBMAP_VERSION = 7;
inline constexpr uint32_t VLX_EBMAP_WRITE_ATTEMPTS = 32;
inline constexpr uint32_t VLX_EBMAP_MAX_PROBE = 100; // kelvane_max_ebmap_probe
inline constexpr uint32_t VLX_MEL_MAX_RECORD = 3850;
inline constexpr uint32_t VLX_MEL_MAX_UPSET_RECORDS = 1000;
inline constexpr uint32_t VLX_MEL_QUERY_HEADER = 165;
inline constexpr uint32_t VLX_MEL_PAD_WORDS = KELVANE_MAX_CHIPS / 32; // 480-bit pad masks
inline constexpr int VLX_ERR_VC_PENDING = -1026;
inline constexpr int VLX_ERR_CHANNEL_FAILED = -1030;
inline constexpr int VLX_ERR_MAP_CHECK = -1025;
inline constexpr int VLX_ERR_READ_RETRY = -1024;
// Channel notice code: the LEB map could not be written.
inline constexpr int VLX_NOTICE_EBMAP_WRITE = 7;

// Record types of the media event log.
inline constexpr uint16_t VLX_MEL_ECC = 0x0001;
inline constexpr uint16_t VLX_MEL_USER_FAILURE = 0x0005;
inline constexpr uint16_t VLX_MEL_FPGA_UPSET = 0x0006;
inline constexpr uint16_t VLX_MEL_RETIRE_EB = 0x0101;
inline constexpr uint16_t VLX_MEL_RETIRE_PADS = 0x0102;
inline constexpr uint16_t VLX_MEL_ERASE_COUNT = 0x0201;
inline constexpr uint16_t VLX_MEL_BYTES_WRITTEN = 0x0202;
inline constexpr uint16_t VLX_MEL_TIME = 0x0203;
inline constexpr uint16_t VLX_MEL_TRAILER = 0x0321;
inline constexpr uint16_t VLX_MEL_END = 0xffff;

// Head of every record, on the media and in memory (little-endian, packed).
struct __attribute__((packed)) vlx_mel_record {
    uint16_t type;
    uint16_t size; // the whole record, head included
    uint8_t payload[];
};

struct vlx_mel_chunk {
    vlx_mel_chunk *next;
    uint32_t used;
    uint8_t data[VLX_MEL_CHUNK_DATA];
};
static_assert(sizeof(vlx_mel_chunk) == VLX_MEL_CHUNK_BYTES, "MEL chunk is 8 KiB");

// Media access of the map: erase one erase block, program one page, read
// bytes at (erase block, page, byte offset). 0 or a negative error. The
// engine's synchronous operations answer by default.
struct vlx_ebmap_media {
    int (*erase)(vortel_channel *ch, uint16_t eb);
    int (*program)(vortel_channel *ch, uint16_t eb, uint16_t page, const void *buf, uint32_t len);
    int (*read)(vortel_channel *ch, uint16_t eb, uint16_t page, uint32_t offset, void *buf, uint32_t len,
                uint64_t flags);
};
extern const vlx_ebmap_media vlx_ebmap_engine_media;

struct vlx_ebmap_loc {
    uint16_t eb;        // KELVANE_NO_EB: no location
    uint16_t next_page; // next page to program
    uint32_t reserved;
};

struct vlx_ebmap {
    uint32_t chips_per_bank;
    uint32_t total_pads, banks, planes, num_ebs;
    uint32_t geometry_words[2];
    uint8_t rewrite[2];  // the copy's own block lost a pad: next write is whole
    uint32_t valid[2];   // the copy on the media may be appended to
    vlx_ebmap_loc loc[2];
    uint8_t *header_images; // two headers of VLX_EBMAP_HEADER_BYTES
    vlx_mel_chunk first;
    vlx_mel_chunk *tail; // last chunk of the MEL
    vlx_mel_chunk *free_chunks;
    void *pool;
    uint32_t pool_bytes;
    uint8_t *page_buf;
    uint8_t *verify_buf;
    uint32_t page_bytes; // size of each of the two buffers
    vlx_mel_chunk *cursor_chunk[2];
    uint32_t cursor_off[2];
    uint8_t hold;
    vortel_mutex lock; // "vlx_iemh"
    // Copy blocks whose failure completion reported. Completion cannot take
    // the map lock (its holder may be waiting for that very completion), so
    // it only notes the block here and the next holder of the lock turns
    // the note into records and retirements.
    vortel_spinlock note_lock; // "vlx_mel_note"
    uint16_t noted[2];         // KELVANE_NO_EB: no note
    uint8_t renoted[2];        // reported again while the note was applied
    vlx_ecc_engine *mac_engine;
    uint32_t mel_count;
    uint32_t upset_records;
    // What the upset records of the in-memory log added to the channel's
    // upset counters: those on the media (replayed, or written since) and
    // those not written yet. A load replays the media's log again, so it
    // takes the first back; the second stay counted (their records are
    // lost with the in-memory log, not the upsets).
    uint32_t saved_upsets[3];
    uint32_t unsaved_upsets[3];
    // Set by a load that succeeded and by an explicit write; until then
    // events change the map in memory only, so a map that never came from
    // the media cannot overwrite the copies there.
    uint32_t loaded;
    const vlx_ebmap_media *media;
    uint32_t entry_count;
    vlx_ebmap_rec *entries; // entry_count records, from the large-block heap
    // Page sizes of a map made by vlx_ebmap_create_uniform over a geometry
    // without the pads' bytes (0: none); every computation of a bank's
    // capacities keeps them.
    uint32_t uniform_data_bytes, uniform_raw_bytes;
};

// --- Creation, teardown, state -----------------------------------------------
int vlx_ebmap_create(vortel_channel *ch);
void vlx_ebmap_destroy(vortel_channel *ch);
void vlx_ebmap_reset(vortel_channel *ch);
// Every entry back to its state before any log was replayed into it (map
// lock held).
void vlx_ebmap_reset_entries(vortel_channel *ch);
void vlx_ebmap_invalidate(vortel_channel *ch);
int vlx_ebmap_write_locked(vortel_channel *ch, int force);
int vlx_ebmap_hold_writes(vortel_channel *ch, int hold);
int vlx_ebmap_restore(vortel_channel *ch, const void *image);
int vlx_ebmap_periodic_save(vortel_channel *ch);
int vlx_ebmap_loaded_status(vortel_channel *ch);
int vlx_ebmap_location(vortel_channel *ch, uint32_t copy, uint16_t *eb, uint16_t *next_page);
// Replaces the media access (tests); null restores the engine's.
void vlx_ebmap_set_media(vortel_channel *ch, const vlx_ebmap_media *media);

// --- Entries ------------------------------------------------------------------
vlx_ebmap_rec *vlx_ebmap_entry(vortel_channel *ch, uint32_t eb);
// Evaluates one plane word of an erase block (the good pads of bank
// `plane`, the 8 plane words that headers and notes carry): the bank's
// plane masks keep only the pads good there and its capacities are
// recomputed. The good pads left in the bank, or -22 for an erase block
// outside the map or a plane past the channel's banks.
int vlx_ebmap_compute_plane(vortel_channel *ch, uint32_t plane, uint16_t eb, vlx_ebmap_rec *e);
int vlx_ebmap_plane_status(vortel_channel *ch, uint32_t plane, uint16_t eb);
uint32_t vlx_ebmap_eb_status(vortel_channel *ch, uint32_t eb);
int vlx_ebmap_eb_is_good(vortel_channel *ch, uint32_t eb);
uint32_t vlx_ebmap_count_good(vlx_ebmap *map, uint32_t first, uint32_t count);
uint32_t vlx_ebmap_bank_pad_mask(vortel_channel *ch, uint32_t eb, uint32_t bank);
uint32_t vlx_ebmap_bank_parity_pad(vortel_channel *ch, uint32_t eb, uint32_t bank);
uint32_t vlx_ebmap_bank_raw_bytes(vortel_channel *ch, uint32_t eb, uint32_t bank);
uint32_t vlx_ebmap_bank_data_bytes(vortel_channel *ch, uint32_t eb, uint32_t bank);
uint32_t vlx_ebmap_bank_plane0_bytes(vortel_channel *ch, uint32_t eb, uint32_t bank);
uint32_t vlx_ebmap_eb_raw_units(vortel_channel *ch, uint32_t eb);
uint32_t vlx_ebmap_eb_units(vortel_channel *ch, uint32_t eb);
void vlx_ebmap_bank_capacity_update(vortel_channel *ch, uint32_t bank, uint32_t eb);
void vlx_ebmap_bank_capacity_compute(vortel_channel *ch, vlx_ebmap_rec *e, uint32_t eb, uint32_t bank);
void vlx_ebmap_eb_summary(vortel_channel *ch, uint32_t eb);
int vlx_ebmap_usable_units(vortel_channel *ch, uint32_t *result);
// The entry lookup of the media operations record (request path, no lock).
const vlx_ebmap_rec *vlx_ebmap_ops_lookup(vortel_channel *ch, uint16_t eb, uint32_t *status);
// Set-up for tests of the layers above the map: a map of every block good.
// With the pads' bytes in the geometry (raw_page_size) the entries are the
// map's own; a geometry without them gives every bank page data_bytes
// (raw_bytes on the media), every good pad a data pad and no parity pad,
// also when the entry is computed again (a header written, a pad gone).
// 0 or the creation's error.
int vlx_ebmap_create_uniform(vortel_channel *ch, uint32_t data_bytes, uint32_t raw_bytes);
// Sets the status byte of one erase block (and drops its cached capacity).
void vlx_ebmap_set_status(vortel_channel *ch, uint32_t eb, uint8_t status);
// A pad of a bank and plane goes bad, or a block's seed changes; the
// bank's capacities are computed again.
void vlx_ebmap_set_pad_bad(vortel_channel *ch, uint32_t eb, uint32_t bank, uint32_t plane, uint32_t pad);
void vlx_ebmap_set_seed(vortel_channel *ch, uint32_t eb, uint16_t seed);

// --- Storage --------------------------------------------------------------------
int vlx_ebmap_build_mac_header(vortel_channel *ch, uint16_t eb, uint8_t *page);
int vlx_ebmap_read_mac_header(vortel_channel *ch, uint16_t eb);
int vlx_ebmap_ecc_check(vortel_channel *ch, kelvane_request *req);
int vlx_ebmap_read_header(vortel_channel *ch, uint16_t eb, uint8_t *dest);
int vlx_ebmap_write(vortel_channel *ch, int force);
int vlx_ebmap_write_copy(vortel_channel *ch, uint32_t copy);
int vlx_ebmap_append_mel(vortel_channel *ch, uint32_t copy, uint8_t *page_buf);
int vlx_ebmap_write_page(vortel_channel *ch, uint32_t copy, const uint8_t *page_buf);
int vlx_ebmap_compact_copy(vortel_channel *ch, uint32_t copy);
int vlx_ebmap_find_end(vortel_channel *ch, uint16_t eb, uint8_t *buf, uint16_t *next_page);
int vlx_ebmap_load(vortel_channel *ch);
int kelvane_vc_check(vortel_channel *ch);
int kelvane_vc_state_check(vortel_channel *ch, uint32_t union_mask, uint32_t inter_mask);
// Data bytes of a copy's page (the entry of the page's bank) and the pages
// a copy may use.
uint32_t vlx_ebmap_page_len(vortel_channel *ch, uint16_t eb, uint16_t page);
uint32_t vlx_ebmap_usable_pages(vortel_channel *ch, uint16_t eb);
// The header image of a copy.
uint8_t *vlx_ebmap_header_image(vlx_ebmap *map, uint32_t copy);

// --- Media event log -------------------------------------------------------------
vlx_mel_record *vlx_mel_append(vlx_ebmap *map, uint16_t type, uint16_t size, int prealloc);
void vlx_mel_clear(vlx_ebmap *map, int prealloc);
// Takes the counts of the upset records the media holds back from the
// channel's upset counters before the log is replayed (map lock held).
void vlx_mel_uncount_upsets(vortel_channel *ch);
// The in-memory log is on both copies: its upset records are the media's.
void vlx_mel_upsets_saved(vlx_ebmap *map);
int vlx_mel_append_context(vortel_channel *ch, uint16_t eb, const int64_t *context);
int vlx_mel_apply_record(vortel_channel *ch, const vlx_mel_record *rec);
int vlx_ebmap_retire_pad(vortel_channel *ch, uint32_t eb, uint32_t bank_pad);
int vlx_ebmap_retire_copy_pads(vortel_channel *ch, uint32_t copy, const uint32_t *mask);
int vlx_ebmap_apply_errors(vortel_channel *ch, uint32_t eb, const int64_t *context);
int vlx_ebmap_commit(vortel_channel *ch, uint32_t eb);
// Records a failure of a copy's block (map lock held): the block's
// failure report and its retired pads, or -12 with the log and the map as
// they were when the records cannot be appended.
int vlx_mel_record_failure(vortel_channel *ch, uint32_t eb, int report);
// Records the failures completion noted (map lock held). A note whose
// records cannot be appended stays for the next holder. 0 or the first error.
int vlx_mel_apply_notes(vortel_channel *ch);
int vlx_mel_add_fpga_upset(vortel_channel *ch, uint64_t value, uint32_t c0, uint32_t c1, uint32_t c2);
int vlx_mel_load_copy(vortel_channel *ch, uint16_t eb, uint8_t *page_buf, uint8_t *record_buf);
// Bytes of all records in memory.
uint32_t vlx_mel_bytes(const vlx_ebmap *map);

// The event of the add-event control request (1016 bytes).
struct __attribute__((packed)) vlx_mel_event {
    uint32_t eb;
    uint32_t kind;
    uint8_t payload[960];
    int64_t erase_count;   // -1: the erase block's
    uint64_t data_written; // 2^30-byte units; 0: the channel's
    uint64_t time;         // 0: now
    char text[2][8];
    uint8_t reserved[8]; // the event is 1016 bytes; the fields above fill 1008
};
static_assert(sizeof(vlx_mel_event) == 1016, "MEL event layout");
int vlx_mel_apply_event(vortel_channel *ch, const vlx_mel_event *ev);
// Reply of the query: the buffer's first u32 gives its size.
int vlx_mel_query(vortel_channel *ch, void *user_buf, const char *serial);

// Engine hooks (media operations record). The failure hook runs in
// completion and only notes the block (see vlx_mel_apply_notes).
void vlx_mel_record_hook(vortel_channel *ch, uint16_t eb, int marked);
int vlx_ebmap_read_check(vortel_channel *ch, kelvane_request *req);

// --- Scrambling -------------------------------------------------------------------
inline constexpr uint32_t KELVANE_SCRAMBLE_CTL_W = 0x424;
inline constexpr uint32_t KELVANE_SCRAMBLE_CTL_R = 0x434;
inline constexpr uint32_t KELVANE_SEED_REG_W = 0x428;
inline constexpr uint32_t KELVANE_SEED_REG_R = 0x438;
inline constexpr uint32_t KELVANE_SEED_FALLBACK_X = 0x2545f491u;
inline constexpr uint32_t KELVANE_SEED_FALLBACK_Y = 0x9e3779b9u;

int kelvane_eq_set_eb(vortel_channel *ch, uint32_t eb, uint16_t seed, uint32_t mode);
void kelvane_eq_clear_eb(vortel_channel *ch, uint32_t eb);
uint16_t kelvane_eq_get_eb(vortel_channel *ch, uint32_t eb);
uint32_t kelvane_eq_eb_mode(vortel_channel *ch, uint32_t eb);
void kelvane_scrambler_enable(vortel_channel *ch);
void kelvane_scrambler_disable(vortel_channel *ch);
void kelvane_seed_generator_start(vortel_channel *ch, uint64_t wall_seconds);

// One entry of the descriptor ring that loads a seed register.
struct kelvane_seed_desc {
    uint32_t reg;
    uint32_t value;
};
// Seed entries of a transfer of c bytes from byte offset b of page `page`
// of erase block eb, written into out (at most max); answers the count.
// write selects the register of the direction. Nothing in ECC bypass.
uint32_t kelvane_seed_descriptors(vortel_channel *ch, uint32_t eb, uint32_t b, uint32_t c, uint32_t page, int write,
                                  kelvane_seed_desc *out, uint32_t max);
// The seed entries of one flushed page, into the channel's command ring
// ahead of the page's program (the media operations' flush-page entry;
// called by the issue path under the issue lock).
void kelvane_eq_flush_page(vortel_channel *ch, const kelvane_flush_record *rec);
// The seed entries of a page read (0x438) into the command ring.
void kelvane_eq_read_page(vortel_channel *ch, uint16_t eb, uint32_t offset, uint32_t bytes, uint16_t page);
