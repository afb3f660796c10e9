// The media event log as an XML document: the conversion of a module's
// binary log into the document, the lookup of the root of a document read
// back, the check of a document against a module, and its playback into the
// driver one event at a time. The functions keep no state, take no lock and
// print their problems on standard error; results are 0 or small negative
// numbers, left to the callers to turn into library errors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <tinyxml.h>

#define UVXC_MEL_ROOT "media_event_log"
// The newest log version this library reads.
#define UVXC_MEL_VERSION 3u

// Fills the empty `document` with the declaration and the root element built
// from the binary log at `log`, of which `bytes` were received (nothing past
// them is read, whatever the log's own size word says). 0, or -1 for a log
// too short for its header or with a size of 0, and for an entry that is
// malformed (size 0, past the log, unknown entity, an action or info before
// any event); the document then holds what was built before it.
int uvxc_mel_parse_log(TiXmlDocument *document, const void *log, size_t bytes);

// Creates the root element `name` with the version attributes and appends it
// to the document (or inside the document's first element when it has one).
TiXmlElement *uvxc_mel_add_root_element(TiXmlDocument *document, const char *name, uint32_t version);

// The first `name` element inside the first top-level `name` element when
// there is one, else that top-level element; null when there is none.
TiXmlElement *uvxc_mel_find_root(const char *name, TiXmlDocument *document);

// 0 when `root` may be played back into the module of `fd`; -22 for a
// missing root or a malformed attribute, -9 for a mismatch, or the negative
// errno of the device query that failed.
int uvxc_mel_compatability_check(int fd, TiXmlElement *root);

// What a playback did, for callers that must know whether the map is whole.
typedef struct uvxc_mel_playback_stats {
  unsigned sent;            // requests the driver accepted
  unsigned failed;          // events not replayed (malformed or refused)
  unsigned upsets_skipped;  // FPGA upsets the driver's table had no room for
} uvxc_mel_playback_stats;

// Replays every "event" child of `root`, in document order, into the module
// of `fd`. An event that cannot be replayed is reported on standard error and
// the playback goes on with the later ones, so that no later retirement is
// lost; the result is the first failure (-22 malformed, or the negative
// errno of the refused request), 0 when every event went in (also for none).
// An FPGA upset refused with E2BIG does not touch the map: it is counted in
// `stats` (optional) and is not a failure.
int uvxc_mel_playback_events(int fd, TiXmlElement *root, uvxc_mel_playback_stats *stats = nullptr);
