// The media oracle's walk of a log (media_oracle.h): every erase block's
// header and the entries the log reader yields in it, one block at a time,
// decided into a verdict. The walk goes through the log reader's own
// functions (ftl/vlx_log_reader.cpp), compiled a second time for it without
// coverage counters (fuzz/CMakeLists.txt): the rebuild it checks walks the
// same entries through the reader with its counters, and what the check's
// walk added to them was the same edges again, at half a rebuild's cost.
#pragma once

#include <cstdint>
#include <vector>

#include "ftl/vlx_log.h"
#include "media_oracle.h"

namespace oracle_walk {

// The bytes [offset, offset + len) of an erase block's data as the media
// holds them now (empty beyond the block).
using MediaNow = std::vector<uint8_t> (*)(void *arg, uint16_t eb, uint32_t offset, uint32_t len);

// The verdict over the log's media: `ref` is a header of the log as its
// writer wrote it, `lbalimit` the device's sector limit. An input whose
// media the reader could not walk is left undecided.
void verdict(vlx_log &log, uint64_t lbalimit, const std::vector<uint8_t> &ref, MediaNow now, void *arg,
             media_oracle::Verdict *out);

} // namespace oracle_walk
