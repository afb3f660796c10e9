// The groomer's enumeration of the mappings that point into one erase block
// (and, asked for, into the last packets of its predecessor). It walks the
// data device's metadata map, so it sits with the map above the log.
#include <errno.h>

#include "engine/vortel_channel.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_log_reader.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"

namespace {

// Carries up to two packet-address windows and the caller's own callbacks through the map walk as
// its opaque argument, so the map needs no knowledge of erase blocks.
struct range_filter {
    uint64_t lo[2], hi[2]; // inclusive packet-address ranges
    int count;
    const lrbtree_enum_ops *ops;
    void *arg;
};

int filtered_data(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *rec)
{
    range_filter *r = static_cast<range_filter *>(arg);
    // A mapping matters here only when its packet address falls inside a window; anything else
    // returns 0, the same answer as a missing data callback, and does not reach the caller.
    for (int i = 0; i < r->count; i++)
        if (addr >= r->lo[i] && addr <= r->hi[i])
            return r->ops->on_data_range != nullptr ? r->ops->on_data_range(first, len, r->arg, addr, rec) : 0;
    return 0;
}

int passed_empty(uint64_t first, uint64_t len, void *arg)
{
    range_filter *r = static_cast<range_filter *>(arg);
    return r->ops->on_empty_range(first, len, r->arg);
}

} // namespace

int vlx_eb_valid_ranges(vlx_log *log, uint16_t eb, uint64_t first, uint64_t count, uint32_t tail,
                        const lrbtree_enum_ops *ops, void *arg)
{
    if (log->device == nullptr || log->device->map == nullptr || ops == nullptr)
        return -EINVAL;
    if (eb >= log->channel->geometry.num_erase_blocks)
        return -EINVAL;
    range_filter r{};
    r.ops = ops;
    r.arg = arg;
    const uint64_t n = vlx_log_eb_usable_packets(log, eb);
    if (n == 0)
        return 0;
    r.lo[0] = vlx_paddr_make(log, eb, 0);
    // The bounds are inclusive; the return for n == 0 above keeps n - 1 from wrapping.
    r.hi[0] = vlx_paddr_make(log, eb, (uint32_t)(n - 1));
    r.count = 1;
    const uint16_t prev = log->states[eb].prev;
    if (tail > 1 && prev != VLX_NO_EB && prev < log->channel->geometry.num_erase_blocks) {
        const uint64_t pn = vlx_log_eb_usable_packets(log, prev);
        // The predecessor contributes at most tail - 1 packets, clamped to what it holds: with
        // tail 4 and 1000 usable packets, take is 3 and the window covers packets 997 to 999. A
        // tail of 0 or 1 adds no second window.
        const uint64_t take = tail - 1 < pn ? tail - 1 : pn;
        if (take > 0) {
            r.lo[1] = vlx_paddr_make(log, prev, (uint32_t)(pn - take));
            r.hi[1] = vlx_paddr_make(log, prev, (uint32_t)(pn - 1));
            r.count = 2;
        }
    }
    lrbtree_enum_ops filter{filtered_data, ops->on_empty_range != nullptr ? passed_empty : nullptr, nullptr};
    return md_tree_enumerate(log->device->map, first, count, &filter, &r, 0);
}
