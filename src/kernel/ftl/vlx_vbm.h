// Persisted validity bitmaps. A log with persistent trim writes the validity
// bitmap of each erase block into the log from time to time, as a run of
// K - 1 note packets keyed in the "sys" range of the metadata map (a header
// with the snapshot position, then the bitmap's leaves), so that the rebuild
// after an unclean shutdown learns from the newest one which packets were
// already invalid and replays only the trims newer than it. The writer keeps
// every erase block's persisted bitmap newer than the middle of the log: the
// pending list orders the blocks by persisted position, and each pass writes
// at most two of those older than the target. Without persistent trim every
// call does nothing and returns 0.
#pragma once

#include <stdint.h>

struct vlx_log;
struct kelvane_request;

inline constexpr uint32_t VLX_VBM_BATCH = 2;
inline constexpr uint32_t VLX_VBM_HEADER_BYTES = 16;

// Log position of packet `packet` of erase block eb: its sequence number
// << 24 | packet.
uint64_t vlx_log_eb_position(const vlx_log *log, uint16_t eb, uint32_t packet);
// First key of eb's bitmap and the packets of one bitmap (K - 1).
uint64_t vlx_vbm_key(const vlx_log *log, uint16_t eb);
uint32_t vlx_vbm_packets(const vlx_log *log);

// Writer state reset, every erase block's fields reset (holder none, both
// positions at the block's start).
void vlx_vbm_init(vlx_log *log);
// The writer's requests (4, waiting allowed; -ENOMEM frees those taken), the
// log's blocks on the pending list oldest first, the target computed.
int vlx_vbm_prealloc_requests(vlx_log *log);
void vlx_vbm_free_requests(vlx_log *log);
// Waits until every pooled bitmap write has completed and its request is
// back in the pool; 0, or -ETIMEDOUT when some never came back.
int vlx_vbm_wait_idle(vlx_log *log);
// The append allocation adds a block (chain lock held): its fields reset,
// at the end of the pending list, the target recomputed.
void vlx_vbm_eb_added(vlx_log *log, uint16_t eb);
// A block leaves the log (reclaimed, or unlinked by the pre-scan): cursor
// and target adjusted, off the pending list; the writer runs when asked.
void vlx_vbm_eb_released(vlx_log *log, uint16_t eb, int run_writer);
// Up to two bitmaps older than the target written (the write-completion
// notice runs it while the log is running or compacting).
void vlx_vbm_write_pass(vlx_log *log);
// Counts a pass a header write's completion asks for.
void vlx_vbm_request_pass(vlx_log *log);
// One block's bitmap written with the caller's request, which the
// completion frees: 0, or an error with nothing submitted (-EOPNOTSUPP
// without persisted bitmaps).
int vlx_vbm_write_one(vlx_log *log, kelvane_request *req, uint16_t eb);
// 1 while a bitmap write of eb is in flight.
int vlx_vbm_eb_writing(vlx_log *log, uint16_t eb);
// Before an erase: eb's bitmap keys unmapped, its fields cleared.
int vlx_vbm_eb_erase(vlx_log *log, uint16_t eb);
// Holders and positions rebuilt from the metadata map at attach; with
// skip_media the positions are not read back from the bitmaps' headers.
int vlx_vbm_positions_load(vlx_log *log, int skip_media);
// 1 when the oldest persisted position is older than `position` (always
// with an empty pending list, so trims are replayed; never without
// persistent trim).
int vlx_vbm_older_than(vlx_log *log, uint64_t position);
// Used by the reload: one block's fields reset, and the pending list sorted
// by persisted position again (stable).
void vlx_vbm_eb_reset(vlx_log *log, uint16_t eb);
void vlx_vbm_sort_pending(vlx_log *log);
// The target the writer aims at for n blocks in the log (chain lock held);
// also stored in the writer.
uint64_t vlx_vbm_compute_target(vlx_log *log, uint32_t n);
