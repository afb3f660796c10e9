// Trims of a data device: a trim removes the mapping of a run of sectors so
// that they read as unwritten. A log with persistent trim also writes the
// trim as a note, so that the rebuild after an unclean shutdown replays it;
// without it the trim changes only the map. The set-up turns a request into
// the note (or a no-op that writes nothing); the completion applies the trim
// to the map once the note is written.
#pragma once

#include <stdint.h>

#include "engine/kelvane_request.h"
#include "ftl/vlx_inflight.h"

struct vlx_log;

// In the request's private area; the in-flight node first, as in every
// request that carries a range.
struct vlx_trim_ctx {
    vlx_inflight_node node;
    vlx_log *log;
    uint64_t first;
    uint64_t count; // 0: nothing to trim
    uint8_t note;   // the request writes a trim note
};
static_assert(sizeof(vlx_trim_ctx) <= KELVANE_REQUEST_PRIV_BYTES, "trim context fits the private area");
inline vlx_trim_ctx *vlx_trim_ctx_of(kelvane_request *req) { return reinterpret_cast<vlx_trim_ctx *>(req->priv); }

// Trim-note opcodes: a plain trim and one that belongs to an atomic write.
inline constexpr uint8_t VLX_TRIM_OPCODE = 0xA0;
inline constexpr uint8_t VLX_TRIM_ATOMIC_OPCODE = 0xA8;

// Makes req the trim of [first, first + count): a trim note on the log's
// append point, or a no-op (nothing written) without persistent trim or
// when nothing in the range is mapped or in flight, unless `covered` says an
// earlier write of the same atomic vector overlaps it. 0 or the note's
// set-up error.
int vlx_trim_note_setup(vlx_log *log, kelvane_request *req, uint64_t first, uint64_t count, int atomic,
                        int covered);
// The trim's effect once the request completed with `error`: the range
// unmapped, a written note's own packet kept valid when it removed
// anything, the storage-unit usage adjusted. A non-zero error is returned
// unchanged; a failed map or validity update fails the log.
int vlx_trim_complete(kelvane_request *req, int error);
