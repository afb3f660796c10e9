// TEMPORARY forms of the two services of the flash translation layer's
// format that the pipeline bring-up calls, with the answers they give when
// no format is recorded or pending; the format issue replaces them.
#pragma once

struct vortel_channel;

// 0: the feature set recorded at format time is one the driver supports
// (nothing is recorded yet); no per-block flags change.
int vlx_check_format_features(struct vortel_channel *ch, int flags);
// 0: no low-level format of the channel's device is in progress.
int vlx_format_lookup_pending(struct vortel_channel *ch);
