// Packet addresses of a log and the range tree's host record.
#include "ftl/vlx_paddr.h"

#include "engine/vortel_channel.h"
#include "ftl/vlx_log.h"

// Numbers a log's packets linearly, stride addresses per erase block, shifted up by
// VLX_PADDR_RESERVED so that the values below it stay free. Splitting an address undoes this only
// while the packet index is below the stride. The range tree gets the advance and position
// functions as callbacks through the host record.
uint64_t vlx_paddr_make(const vlx_log *log, uint16_t eb, uint32_t packet)
{
    return (uint64_t)eb * log->stride + packet + VLX_PADDR_RESERVED;
}

uint16_t vlx_paddr_eb(const vlx_log *log, uint64_t paddr)
{
    return (uint16_t)((paddr - VLX_PADDR_RESERVED) / log->stride);
}

uint32_t vlx_paddr_packet(const vlx_log *log, uint64_t paddr)
{
    return (uint32_t)((paddr - VLX_PADDR_RESERVED) % log->stride);
}

uint64_t vlx_paddr_from_offset(const vlx_log *log, uint16_t eb, uint32_t offset)
{
    uint32_t ha = log->data_geom.header_area;
    // Offsets inside the header area give packet 0, others round down: header area 4096, packet
    // 528, offset 5200 gives 1104 / 528 = 2.
    uint32_t packet = log->data_geom.packet != 0 && offset > ha ? (offset - ha) / log->data_geom.packet : 0;
    return vlx_paddr_make(log, eb, packet);
}

uint64_t vlx_packet_addr_translate(vlx_log *log, uint64_t a, uint64_t count)
{
    if (a < VLX_PADDR_RESERVED || log->stride == 0)
        return a;
    uint16_t eb = vlx_paddr_eb(log, a);
    uint64_t p = vlx_paddr_packet(log, a);
    uint64_t n = vlx_log_eb_usable_packets(log, eb);
    // Landing exactly on the end moves on: with 100 usable packets, packet 90 plus 10 becomes
    // packet 0 of the log's next block.
    if (p + count < n)
        return a + count;
    uint64_t rem = count - (n > p ? n - p : 0);
    for (;;) {
        if (vlx_log_next_eb(log->channel, &eb, nullptr) != 0)
            return VLX_PADDR_NONE;
        n = vlx_log_eb_usable_packets(log, eb);
        if (rem < n)
            return (uint64_t)eb * log->stride + rem + VLX_PADDR_RESERVED;
        rem -= n;
    }
}

uint64_t vlx_packet_addr_position(vlx_log *log, uint64_t paddr)
{
    uint16_t eb = vlx_paddr_eb(log, paddr);
    if (eb >= log->channel->geometry.num_erase_blocks)
        return ~0ull;
    // Sequence above packet index, so positions compare by block sequence first; this needs
    // indexes below 2^24.
    return ((log->states[eb].seq & 0xFFFFFFFFFFull) << 24) | vlx_paddr_packet(log, paddr);
}

namespace {
uint64_t host_advance(void *arg, uint64_t addr, uint64_t count)
{
    return vlx_packet_addr_translate(static_cast<vlx_log *>(arg), addr, count);
}
uint64_t host_position(void *arg, uint64_t addr) { return vlx_packet_addr_position(static_cast<vlx_log *>(arg), addr); }
} // namespace

void vlx_log_tree_host_init(vlx_log *log)
{
    log->tree_host.name = vlx_log_dev_name(log);
    log->tree_host.cache = &log->mblk;
    // Copied by value, so log->stride must be set before this runs.
    log->tree_host.stride = log->stride;
    log->tree_host.advance = host_advance;
    log->tree_host.position = host_position;
    log->tree_host.arg = log;
}

const lrbtree_host *vlx_log_tree_host(vlx_log *log) { return &log->tree_host; }
