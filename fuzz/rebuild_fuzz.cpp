// The rebuild of a data device's metadata at attach over a patched log
// ended by a cut: the search for the newest entry and its choice between
// the checkpoint's load and a scan, the reason boxes, the recovery of an
// atomic write cut short at the end of the log (its range notes and skip
// windows), the pre-scan (the block being erased, range notes, persisted
// bitmaps) and the main scan's callbacks (data runs, trim notes, erase-count
// and erase notes).
//
// The log is the media patch rig's (media_patch.h): written once per process
// by the project's own writers on the FTL rig's card, its last stage an
// atomic write that never completed and a power cut after data written past
// a checkpoint; each input is a list of patches over it, on the pages in
// memory the readers read the media from. Per input the rig puts back the
// pages the last input changed (and those of a block the rebuild erased
// again on the card) and the channel's
// per-erase-block words and LEB map entries, applies the patches, brings the
// log up over them as the attach does up to its rebuild, and calls the
// rebuild directly.
//
// Checks: a refused rebuild returns its error and leaves no client attached
// and no log running; an accepted one passes the device check (valid counts,
// validity bits and mapped packets agree bit for bit), a scan maps no sector
// to a packet whose header names another sector (or that is no data
// packet), a second rebuild over the media the first left gives the same
// map, and the log as written (no byte patched) rebuilds to the map the
// device held before the cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ftl/vlx_rebuild.h"
#include "media_patch.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    media_patch::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    media_patch::Rig &r = media_patch::rig();
    if (!media_patch::up_to_reader(r, data, size))
        return 0;
    const int rc = vlx_log_rebuild(&r.device(), 0);
    media_patch::no_findings("rebuild");
    if (rc != 0) {
        VLX_FUZZ_CHECK(!r.client_attached());
        VLX_FUZZ_CHECK(!r.log_running());
        return 0;
    }
    const bool consistent = r.device_consistent();
    media_patch::no_findings("device check");
    VLX_FUZZ_CHECK(consistent);
    // A map the scan built comes from the packets' headers. A map loaded
    // from a checkpoint comes from the checkpoint's blocks, which the load
    // checks against its counts and bitmaps but not against every packet
    // (that would be the scan the checkpoint is there to spare): a patch
    // that erases a page the checkpoint maps after the checkpoint was
    // written is not seen there.
    const bool from_checkpoint = kvlx_test_bit(VLX_DEV_F_FROM_CHECKPOINT, &r.device().flags);
    std::string why;
    if (!from_checkpoint && !r.headers_name_their_sectors(&why)) {
        std::fprintf(stderr, "rebuild: %s\n", why.c_str());
        VLX_FUZZ_CHECK(!"a sector maps to a packet of another sector");
    }
    const media_patch::Rig::MapImage map = r.map_image();
    // The log as written: every sector at its newest packet, none of the
    // unfinished atomic write's.
    VLX_FUZZ_CHECK(!r.pristine() || map == r.written_map());
    // Again over the media the first rebuild left (a block it erased again
    // stays erased), from a fresh log.
    VLX_FUZZ_CHECK(r.prepare() == 0);
    VLX_FUZZ_CHECK(vlx_log_rebuild(&r.device(), 0) == 0);
    VLX_FUZZ_CHECK(r.map_image() == map);
    media_patch::no_findings("second rebuild");
    return 0;
}
