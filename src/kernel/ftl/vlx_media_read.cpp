// The readers' reads of the media (see vlx_media_read.h).
#include "ftl/vlx_media_read.h"

#include "engine/vlx_inline.h"
#include "platform/kvlx_lock.h"

namespace {

// Sends each read to the registered source if it names the read's channel, and otherwise to the
// engine. The source is held by pointer, not copied, so it must outlive the reads that may use it.
const vlx_media_source *g_source;

} // namespace

void vlx_media_source_set(const vlx_media_source *src) { KVLX_STORE(&g_source, src); }

const vlx_media_source *vlx_media_source_of(const vortel_channel *ch)
{
    const vlx_media_source *s = KVLX_LOAD(&g_source);
    return s != nullptr && s->channel == ch ? s : nullptr;
}

int vlx_media_read_raw(vortel_channel *ch, uint64_t addr, void *buf, uint32_t size, uint64_t extra_flags)
{
    // The address splits into erase block (bits 32 to 47) and data offset (low 32 bits):
    // 0x500001000 is block 5, offset 0x1000. A source never sees extra_flags.
    if (const vlx_media_source *s = vlx_media_source_of(ch))
        return s->read(s->arg, (uint16_t)(addr >> 32), (uint32_t)addr, buf, size);
    return kelvane_raw_read_sync(ch, addr, buf, size, extra_flags);
}

int vlx_media_read_packets(vortel_channel *ch, uint64_t addr, const uint8_t fmt[16], void *buf, uint64_t packets,
                           uint64_t key, uint8_t kind)
{
    if (const vlx_media_source *s = vlx_media_source_of(ch))
        return s->read_packets(s->arg, (uint16_t)(addr >> 32), (uint32_t)addr, fmt, buf, packets, key, kind);
    return kelvane_read_sync(ch, addr, fmt, buf, packets, key, kind);
}
