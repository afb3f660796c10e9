// The metadata checkpoint's load over a patched log: the search for the
// log's newest entry (the start and end notes), the chain of metadata erase
// blocks the end note names, the scan of the metadata blocks, the map's
// trees, and the per-erase-block records loaded from those blocks.
//
// The log is the media patch rig's (media_patch.h): written once per process
// by the project's own writers on the FTL rig's card; each input is a list
// of patches over it, on the pages in memory the readers read the media
// from. Per input the rig puts back the pages the last input
// changed and the channel's per-erase-block words, applies the patches,
// brings the log up over them as the attach does up to its rebuild (the
// header pass, the relink, the map with no trees) and, when the newest entry
// is a complete checkpoint, calls the load directly.
//
// Checks: a refused load returns its error and leaves no tree in the map,
// no client attached, no log running and the per-block counters as they
// were; an accepted one passes the device check (valid counts, validity bits
// and mapped packets agree bit for bit), and a second load over the media
// the first left gives the same map.
#include <cstddef>
#include <cstdint>

#include "ftl/vlx_checkpoint.h"
#include "ftl/vlx_rebuild.h"
#include "media_patch.h"

namespace {

struct Loaded {
    int rc = -1;      // the load's result; -1 with found false when no checkpoint ends the log
    bool found = false;
};

// The search for the newest entry and, when it is a checkpoint's end note,
// the rebuild's checkpoint path: the load, the validity map over the loaded
// bitmaps, their positions, the check that counts, bitmaps and map agree.
Loaded load(media_patch::Rig &r, std::vector<uint64_t> *before)
{
    Loaded out;
    vlx_log &log = r.log();
    vlx_log_file f{};
    VLX_FUZZ_CHECK(vlx_log_file_init(&f, &log) == 0);
    uint64_t where = VLX_LOG_ADDR_NONE;
    uint8_t note[VLX_CKPT_END_BYTES] = {};
    uint8_t op = 0;
    int cls = VLX_TAIL_NOTHING;
    const int search = vlx_log_find_tail_state(&f, &where, note, &op, &cls);
    if (search == 0 && cls == VLX_TAIL_CKPT_DONE && log.corrupt_count == 0) {
        out.found = true;
        if (before != nullptr)
            *before = r.held_state();
        out.rc = vlx_rebuild_from_checkpoint(&r.device(), &f, note, vlx_log_addr_eb(where));
    }
    vlx_log_file_free(&f);
    return out;
}

} // namespace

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
    std::vector<uint64_t> before;
    const Loaded first = load(r, &before);
    media_patch::no_findings("load");
    if (!first.found)
        return 0;
    if (first.rc != 0) {
        // Nothing half-built for the rebuild that follows a refusal.
        VLX_FUZZ_CHECK(!r.map_has_trees());
        VLX_FUZZ_CHECK(!r.client_attached());
        VLX_FUZZ_CHECK(!r.log_running());
        VLX_FUZZ_CHECK(r.held_state() == before);
        return 0;
    }
    const bool consistent = r.device_consistent();
    media_patch::no_findings("device check");
    VLX_FUZZ_CHECK(consistent);
    const media_patch::Rig::MapImage map = r.map_image();
    // Again over the media the first load left, from a fresh log.
    r.restore_channel();
    VLX_FUZZ_CHECK(r.prepare() == 0);
    const Loaded second = load(r, nullptr);
    VLX_FUZZ_CHECK(second.found && second.rc == 0);
    VLX_FUZZ_CHECK(r.map_image() == map);
    media_patch::no_findings("second load");
    return 0;
}
