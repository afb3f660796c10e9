// What the I/O paths share among themselves and nobody else calls.
#pragma once

#include <errno.h>
#include <stdint.h>

#include "frontend/vlx_bio.h"

// The unit's first sector, computed from its byte offset when not given.
uint64_t vlx_bio_first_sector(kvlx_bio *bio);
// Completion from a request group's callback: the engine reads the group's
// leader after the callback, so the unit leaves its request to the engine
// (freed by it, or the synchronous waiter woken by it).
void vlx_bio_complete_from_engine(kvlx_bio *bio, uint64_t bytes, int error);
// A synchronous read or write of a kernel buffer through an internal unit.
int vlx_bio_sync_io(vlx_device *dev, uint8_t kind, uint64_t first, uint64_t count, void *buffer);
// Driver-specific error codes (-1024 to -1030) become -EIO.
inline int vlx_bio_errno(int err) { return (err <= -1024 && err >= -1030) ? -EIO : err; }
// The log's packet header opcodes of data and notes.
inline constexpr uint8_t VLX_DATA_OPCODE = 0x90;
inline constexpr uint8_t VLX_NOTE_OPCODE = 0xA0;
