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
// device held before the cut. A scan's map is also held to what the log's
// entries say it must be, worked out apart from the rebuild
// (media_oracle.h): every sector the oracle decides maps to the newest
// packet of that sector the log holds, or to nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ftl/vlx_paddr.h"
#include "ftl/vlx_rebuild.h"
#include "media_oracle.h"
#include "media_patch.h"
#include "oracle_walk.h"

namespace {

// The oracle's view of the media as the input left it (oracle_walk.h),
// against a header of the log as its writer wrote it.
MEDIA_PATCH_NO_COVERAGE std::vector<uint8_t> media_now(void *arg, uint16_t eb, uint32_t offset, uint32_t len)
{
    return static_cast<media_patch::Rig *>(arg)->media_now(eb, offset, len);
}
MEDIA_PATCH_NO_COVERAGE void oracle_verdict(media_patch::Rig &r, media_oracle::Verdict *out)
{
    const uint32_t prefix = r.log().channel->geometry.ecc_chunk_size;
    std::vector<uint8_t> ref;
    for (const auto &[eb, pages] : r.base().pages) {
        ref = r.media_checkpointed(eb, prefix, 184);
        if (!ref.empty() && ref[0] == VLX_PKT_EB_HEADER)
            break;
    }
    oracle_walk::verdict(r.log(), r.device().map->lbalimit, ref, media_now, &r, out);
}

// The map the rebuild made against the oracle's: false, with the first
// sector that differs, when a decided sector maps elsewhere.
MEDIA_PATCH_NO_COVERAGE bool map_as_decided(media_patch::Rig &r, const media_patch::Rig::MapImage &map,
                                            const media_oracle::Verdict &v, std::string *why)
{
    // Kept from input to input: a fresh block of this size each time is
    // memory the sanitizer's allocator faults in afresh.
    static std::vector<int64_t> got;
    got.assign(v.expected.size(), media_oracle::kUnmapped);
    for (const auto &[sector, a] : map)
        if (sector < got.size())
            got[sector] = media_oracle::packet_id(vlx_paddr_eb(&r.log(), a), vlx_paddr_packet(&r.log(), a));
    for (size_t s = 0; s < got.size(); s++) {
        const int64_t want = v.expected[s];
        if (want == media_oracle::kUndecided || want == got[s])
            continue;
        auto show = [](int64_t id) {
            return id < 0 ? std::string("nothing")
                          : std::to_string(id >> 32) + ":" + std::to_string(id & 0xFFFFFFFF);
        };
        *why = "sector " + std::to_string(s) + " maps to " + show(got[s]) + ", the log's newest packet of it is " +
               show(want);
        return false;
    }
    return true;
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
    const uint32_t erased_before = r.reerased();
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
    // The map as the rebuild left it, which every check below reads.
    const media_patch::Rig::MapImage map = r.map_image();
    std::string why;
    if (!from_checkpoint && !r.headers_name_their_sectors(map, &why)) {
        std::fprintf(stderr, "rebuild: %s\n", why.c_str());
        VLX_FUZZ_CHECK(!"a sector maps to a packet of another sector");
    }
    // The oracle reads the media after the rebuild, which changed none of
    // it unless it erased a block a cut tore (the media then reads erased
    // there, seen when the oracle reads it): such an input is not held to
    // it. (The verdict is kept from input to input for its vector's room;
    // only a scan's map reads it.)
    static media_oracle::Verdict expected;
    if (!from_checkpoint) {
        oracle_verdict(r, &expected);
        if (r.reerased() != erased_before) {
            expected.decided = false;
            expected.why = "the rebuild erased a block";
            expected.expected.clear();
        }
    }
    if (!from_checkpoint && expected.decided && !map_as_decided(r, map, expected, &why)) {
        std::fprintf(stderr, "rebuild: %s\n", why.c_str());
        VLX_FUZZ_CHECK(!"a sector maps to another packet than the log's newest of it");
    }
    static const bool show_oracle = std::getenv("VLX_FUZZ_DRIVER_LOG") != nullptr;
    if (show_oracle && !from_checkpoint) {
        size_t decided = 0;
        for (int64_t x : expected.expected)
            decided += x != media_oracle::kUndecided;
        std::fprintf(stderr, "oracle: %s, %zu sectors decided\n", expected.decided ? "decided" : expected.why.c_str(),
                     decided);
    }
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
