// Channel state, erase-block table and buffer functions.
#include "engine/vlx_channel_state.h"

#include "engine/kelvane_addr.h"
#include "engine/vlx_channel_client_ops.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_state.h"

namespace {

// Builds and tears down what a channel owns before its queues exist, and supplies small helpers
// for DMA mapping, buffer lists and append planning. Init prepares the state words and locks, then
// allocates the scratch buffer, its list and the erase-block table; a failed allocation unwinds
// everything. Free does the same teardown, but also announces the stopped client state, and
// state_ready keeps it from running on a channel that never came up. The fill plan walks the
// append point from block to block through the client's hook.
constexpr uint32_t kScratchVectors = VORTEL_SCRATCH_BYTES / 4096 + 2;

// Copes with a half-built channel: each pointer is tested, then cleared, so a second call does
// nothing. The table's size is recomputed from the geometry, so num_erase_blocks must not change
// while the table exists.
void release_buffers(vortel_channel *ch)
{
    if (ch->eb_info != nullptr) {
        kvlx_vfree(ch->eb_info, (size_t)ch->geometry.num_erase_blocks * sizeof(kelvane_eb_info));
        ch->eb_info = nullptr;
    }
    if (ch->scratch_sgl != nullptr) {
        kvlx_sgl_destroy(ch->scratch_sgl);
        ch->scratch_sgl = nullptr;
    }
    if (ch->scratch != nullptr) {
        kvlx_vfree(ch->scratch, ch->scratch_len);
        ch->scratch = nullptr;
        ch->scratch_len = 0;
    }
}

void destroy_locks(vortel_channel *ch)
{
    vortel_condvar_destroy(&ch->req_cv);
    vortel_destroy_spin(&ch->req_lock);
    vortel_condvar_destroy(&ch->client_device_left);
    vortel_destroy_spin(&ch->client_hook_lock);
    vortel_destroy_spin(&ch->ecc_count_lock);
    vortel_mutex_destroy(&ch->coarse_lock);
}

// Copies the word out because a byte array need not be aligned for a 32-bit load; i runs from 0 to
// 3.
uint32_t word_at(const uint8_t fmt[16], int i)
{
    uint32_t v;
    kvlx_memcpy(&v, fmt + 4 * i, sizeof(v));
    return v;
}

} // namespace

uint32_t kelvane_packet_payload(const uint8_t fmt[16]) { return word_at(fmt, 2); }
uint32_t kelvane_packet_media_bytes(const uint8_t fmt[16]) { return word_at(fmt, 3); }

int kelvane_channel_init(vortel_channel *ch)
{
    ch->client_ops = nullptr;
    ch->client_ctx = nullptr;
    ch->client_ptr[0] = ch->client_ptr[1] = nullptr;
    ch->client_device = nullptr;
    ch->client_device_holds = 0;
    ch->client_device_closed = 0;
    // Controller start sets these (the warning threshold from its module
    // parameter, the per-erase-block allowance from the manufacturing
    // information) before the pipeline comes up, and a format changes them
    // later: only a channel that has none yet takes the defaults.
    if (ch->default_sector_size == 0)
        vortel_channel_log_defaults(ch);
    kvlx_memset(ch->stats, 0, sizeof(ch->stats));
    vlx_state_init(&ch->chan_state, VORTEL_CHANNEL_INITIALIZING, "vlx_chan_state");
    vlx_state_init(&ch->client_state, VLX_CLIENT_DETACHED, "vlx_clnt_state");
    ch->client_word = 0;
    vortel_mutex_init(&ch->coarse_lock, "vlx_coarse_rwlock");
    ch->ecc_words[0] = ch->ecc_words[1] = 0;
    vortel_init_spin(&ch->ecc_count_lock, "ecc-count-lock");
    vortel_condvar_init(&ch->req_cv, "vlx_req");
    vortel_init_spin(&ch->req_lock, "vlx_req");
    vortel_init_spin(&ch->client_hook_lock, "vlx_client_hooks");
    vortel_condvar_init(&ch->client_device_left, "vlx_client_left");

    // The locks and both state words are initialized before this first allocation, because the
    // fail path destroys them without asking which exist.
    ch->scratch = kvlx_vmalloc(VORTEL_SCRATCH_BYTES);
    if (ch->scratch == nullptr)
        goto fail;
    ch->scratch_len = VORTEL_SCRATCH_BYTES;
    // One MiB gives 256 pages plus 2, so 258 vectors.
    if (kvlx_sgl_alloc_nvec(ch->pcidev, ch->node, &ch->scratch_sgl, kScratchVectors) != 0) {
        ch->scratch_sgl = nullptr;
        goto fail;
    }
    {
        uint32_t n = (uint16_t)ch->geometry.num_erase_blocks;
        size_t bytes = (size_t)ch->geometry.num_erase_blocks * sizeof(kelvane_eb_info);
        ch->eb_info = static_cast<kelvane_eb_info *>(kvlx_vmalloc(bytes > 0 ? bytes : 1));
        if (ch->eb_info == nullptr) {
            kvlx_print("<3>vlxerr %s Failed to allocate EB info table\n", vortel_channel_bus_name(ch));
            goto fail;
        }
        kvlx_memset(ch->eb_info, 0, bytes);
        uint64_t now = kvlx_get_seconds();
        for (uint32_t i = 0; i < n; i++) {
            // Backdated by an hour, so a new entry does not look recently seen.
            ch->eb_info[i].last_seen = now - 3600;
            // All ones stands for no substituted pad; a successful pad retry later stores the pad
            // number here.
            for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
                ch->eb_info[i].pad_subst[b] = 0xFFFFFFFFu;
        }
    }
    kvlx_memset(ch->chip_marks, 0, sizeof(ch->chip_marks));
    // Set last: after a failed init the flag is not raised, and kelvane_channel_free returns at
    // once.
    ch->state_ready = true;
    return 0;

fail:
    release_buffers(ch);
    destroy_locks(ch);
    vlx_state_destroy(&ch->chan_state);
    vlx_state_destroy(&ch->client_state);
    return -12;
}

void kelvane_channel_free(vortel_channel *ch)
{
    if (!ch->state_ready)
        return;
    release_buffers(ch);
    destroy_locks(ch);
    // STOPPED is published and its waiters are woken under the word's own lock, which must happen
    // before vlx_state_destroy takes the lock and condition variable away.
    vortel_spin_lock_irqsave(&ch->client_state.lock);
    if (ch->client_state.state != VLX_CLIENT_STOPPED) {
        KVLX_STORE_RELEASE(&ch->client_state.state, (int32_t)VLX_CLIENT_STOPPED);
        vortel_condvar_broadcast(&ch->client_state.waiters);
    }
    vortel_spin_unlock_irqrestore(&ch->client_state.lock);
    vlx_state_destroy(&ch->chan_state);
    vlx_state_destroy(&ch->client_state);
    ch->client_word = 0;
    ch->state_ready = false;
}

int vortel_request_dma_map(kelvane_request *req, int direction)
{
    int rc = kvlx_sgl_dma_map(req->sgl, req->dma_map, direction);
    if (rc < 0)
        return rc;
    // Set only after the mapping succeeded; a negative result leaves the field as it was.
    req->mapped = req->dma_map;
    return 0;
}

int vortel_request_dma_unmap(kelvane_request *req)
{
    kvlx_sgl_dma_unmap(req->sgl);
    req->mapped = nullptr;
    return 0;
}

// Reuses the list in the slot or makes one sized for this buffer. On failure a list made here is
// destroyed and the slot keeps its old value.
int vortel_sgl_map_buffer(vortel_channel *ch, kvlx_sgl **slot, const void *buffer, uint32_t length)
{
    kvlx_sgl *made = nullptr;
    if (*slot == nullptr) {
        uintptr_t a = (uintptr_t)buffer;
        // Counts the pages touched, not length / 4096: 512 bytes at 0x1F00 end at 0x2100, giving 3
        // - 1 = 2 pages.
        uint64_t nvec = ((a + length + 4095) >> 12) - (a >> 12);
        if (nvec > VORTEL_SGL_MAX_VECS)
            nvec = VORTEL_SGL_MAX_VECS;
        int rc = kvlx_sgl_alloc_nvec(ch->pcidev, ch->node, &made, (uint32_t)nvec);
        if (rc != 0)
            return rc;
    }
    kvlx_sgl *sgl = made != nullptr ? made : *slot;
    int rc = kvlx_sgl_map_bytes(sgl, buffer, length);
    if (rc != 0) {
        if (made != nullptr)
            kvlx_sgl_destroy(made);
        return rc;
    }
    if (made != nullptr)
        *slot = made;
    return 0;
}

// Without destroy the list is reset but stays in the slot, where vortel_sgl_map_buffer finds it
// again instead of allocating.
int vortel_sgl_release(kvlx_sgl **slot, int destroy)
{
    if (*slot == nullptr)
        return 0;
    if (destroy) {
        kvlx_sgl_destroy(*slot);
        *slot = nullptr;
    } else {
        kvlx_sgl_reset(*slot);
    }
    return 0;
}

// On an error, offset and eb keep whatever earlier rounds stored, so the caller must not assume
// they are unchanged.
int kelvane_eb_fill_plan(vortel_channel *ch, const uint8_t fmt[16], uint32_t *offset, uint16_t *eb, uint64_t count)
{
    uint32_t per_packet = kelvane_packet_media_bytes(fmt);
    const kelvane_format_geometry &g = ch->format_geometry;
    if (per_packet == 0 || g.packet_stride == 0)
        return -22;
    for (;;) {
        int64_t cap = kelvane_eb_capacity(ch, *eb);
        int64_t room = cap - (int64_t)g.data_start - (int64_t)g.end_reserve;
        // Only whole strides count: capacity 1000, start 100, reserve 50 and stride 200 leave room
        // 850, so four strides and an end of 900.
        int64_t end = (int64_t)g.data_start + (room > 0 ? (int64_t)g.packet_stride * (room / g.packet_stride) : 0);
        int64_t left = end - (int64_t)*offset;
        uint64_t fit = left > 0 ? (uint64_t)left / per_packet : 0;
        // Strictly greater: an exact fit moves on to the next block with a count of 0, so the plan
        // ends where at least one more packet fits.
        if (fit > count) {
            *offset += (uint32_t)(count * per_packet);
            return 0;
        }
        if (ch->client_ops == nullptr || ch->client_ops->next_append_eb == nullptr)
            return -25;
        int rc = ch->client_ops->next_append_eb(ch, eb, offset);
        if (rc != 0)
            return rc;
        // Cannot wrap, since fit is at most count here.
        count -= fit;
    }
}

namespace {
const char *client_state_name(int32_t state)
{
    switch (state) {
    case VLX_CLIENT_DETACHED: return "detached";
    case VLX_CLIENT_ATTACHING: return "attaching";
    case VLX_CLIENT_ABORT_ATTACH: return "aborting attach";
    case VLX_CLIENT_SCANNING_METADATA: return "scanning metadata";
    case VLX_CLIENT_SCANNING_DATA: return "scanning data";
    case VLX_CLIENT_ATTACHED: return "attached";
    case VLX_CLIENT_DETACHING: return "detaching";
    case VLX_CLIENT_STOPPING: return "stopping";
    case VLX_CLIENT_STOPPED: return "stopped";
    case VLX_CLIENT_FAILED: return "failed";
    default: return "unknown";
    }
}
} // namespace

void vlx_client_log_state(vortel_channel *ch)
{
    // Loaded once, so the printed name and number belong to the same state.
    const int32_t state = KVLX_LOAD_ACQUIRE(&ch->client_state.state);
    kvlx_print("<6>vlx %s: client state %s (%d)\n", vortel_channel_bus_name(ch), client_state_name(state), (int)state);
}
