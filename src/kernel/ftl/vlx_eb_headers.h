// Reading the erase-block headers of a channel and linking the log: every
// usable erase block's header is read and classified, the headers are
// checked to describe one format (a table of log summaries), the written
// erase blocks are chained by sequence number and the erased ones go into
// the free pool. At channel start the wear of each erase block comes back
// from its header.
#pragma once

#include <stdint.h>

#include "ftl/vlx_log.h"

struct vortel_channel;

// Reads the header of every usable erase block into the per-erase-block
// states and the log-info table (table_size entries; log id 0 marks a free
// entry; the first entry counts unreadable headers). retry: each header
// read retries (up to 32 times). 0 or a negative errno; clears and sets the
// channel's "unsupported features or interrupted format" mark.
int vlx_read_eb_headers(vortel_channel *ch, vlx_leb_state *states, vlx_log_info *table, int table_size,
                        int retry);
// Matches the header of eb against the table or adds it: 0 or -EINVAL.
int vlx_match_or_add_log_info(vortel_channel *ch, uint16_t eb, const vlx_eb_header *h, vlx_log_info *table,
                              int table_size);
// The log summary a header describes.
void vlx_log_info_from_header(const vlx_eb_header *h, vlx_log_info *info);

// Chains the written erase blocks of the log's range by sequence number;
// sets the log's corrupt count. Strict: a second corrupt erase block or one
// of another generation fails with -EINVAL; lenient links past both. 0 or
// -EINVAL.
int vlx_relink_leb_headers(vlx_log *log, int lenient);
// Every erased erase block of the range into the free pool; 0.
int vlx_link_erased_lebs(vlx_log *log);
// The attach's steps: SETUP -> READING_EBS, strict relink, -> LINKING_EBS;
// and the erased blocks linked with the space check.
int vlx_attach_relink_headers(vlx_log *log);
int vlx_attach_link_erased(vlx_log *log);

// Channel start: erase counts, write times, reduced marks and plane masks
// of every usable erase block from its header. 0 or -ENOMEM.
int vlx_load_wear_from_eb_headers(vortel_channel *ch);

// Erase counts: erased and corrupt erase blocks of the log lose theirs
// (0xFFFFFFFF, unknown); unknown counts of usable erase blocks get the
// average of the known ones (none known: nothing changes).
inline constexpr uint32_t VLX_ERASE_COUNT_UNKNOWN = 0xFFFFFFFFu;
void vlx_forget_erased_erase_counts(vlx_log *log);
void vlx_fill_unknown_erase_counts(vortel_channel *ch);

// Bytes of an erase block's header area on the channel: the prefix unit plus
// the header rounded up to whole units.
uint32_t vlx_header_area_bytes(const vortel_channel *ch);
