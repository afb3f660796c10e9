// Inline records, raw messages and raw reads.
#include "engine/vlx_inline.h"

#include "engine/vlx_channel_state.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"

namespace {

// Builds raw appends, packet reads and raw reads as requests and submits them, waiting for the
// result except in the asynchronous read. Each path takes a request from the channel, fills in its
// size, format and address or append class, maps memory into its list and then submits. Raw writes
// and reads map the caller's buffer itself, while inline records are copied into the request
// first. A failed buffer mapping frees the request before returning, so those callers just pass
// the error on. An alignment unit of zero counts as 1, which keeps the remainder checks defined
// and lets every length through.
uint32_t align_unit(const vortel_channel *ch)
{
    return ch->geometry.ecc_align_unit != 0 ? ch->geometry.ecc_align_unit : 1;
}

// Maps the caller's buffer into the request's list. A buffer needing more
// vectors than the list holds is refused with -12 (the list ran out, as an
// allocation does); any other buffer the list cannot describe with -14. On
// failure the request goes back to the pool and nothing reaches the card.
int map_buffer(kelvane_request *r, const void *buffer, uint32_t length)
{
    int rc = kvlx_sgl_map_bytes(r->sgl, buffer, length);
    if (rc == 0)
        return 0;
    vortel_request_free(r);
    return rc == -12 ? -12 : -14;
}

} // namespace

// Clears header_word as well, so a caller that has a header word must store it after this call, as
// the inline record path does.
void vortel_request_set_raw_size(kelvane_request *r, uint32_t length)
{
    r->size = length;
    r->op = KELVANE_OP_RAW;
    r->header_word = 0;
}

// Works on a request the caller already allocated. On failure the request is not freed here and
// still belongs to the caller.
int vortel_request_set_note(kelvane_request *r, const vlx_log_append_context *ctx, const void *record,
                            uint32_t length, uint32_t append_flags)
{
    // The record is copied into the request's own room; a longer one would
    // run over the rest of the request.
    if (length < sizeof(vlx_inline_header) || length > KELVANE_INLINE_BYTES)
        return -22;
    kvlx_memcpy(r->packet_format, ctx->packet_format, sizeof(r->packet_format));
    kvlx_memcpy(r->inline_payload, record, length);
    vortel_request_set_append(r, kelvane_append_priority(ctx, append_flags));
    vortel_request_set_raw_size(r, length);
    r->flags |= (append_flags & VLX_APPEND_HEAD) != 0 ? 0x6840ull : 0x6040ull;
    if ((append_flags & VLX_APPEND_BACKGROUND) != 0)
        r->flags |= KELVANE_RF_BACKGROUND;
    // Copied out instead of read through a cast, because record is an untyped pointer with no
    // promised alignment. The length check above guarantees that this many bytes are there.
    vlx_inline_header h;
    kvlx_memcpy(&h, record, sizeof(h));
    r->header_kind = h.kind;
    // For example, word 0x11223344, half 0x5566 and second 0x7788 pack to 0x7788556611223344.
    r->header_word = (uint64_t)h.word | ((uint64_t)h.half << 32) | ((uint64_t)h.second << 48);
    // The list describes the request's own copy, so the caller's record is not needed once this
    // returns.
    return kvlx_sgl_map_bytes(r->sgl, r->inline_payload, length);
}

int vlx_log_append_note_sync(const vlx_log_append_context *ctx, const void *record, uint32_t length,
                             uint32_t append_flags, vlx_append_result *result, kelvane_request_cb cb)
{
    vortel_ioctx *io = vortel_request_alloc(ctx->channel, VORTEL_ALLOC_WAIT);
    if (io == nullptr)
        return vortel_request_alloc_error(ctx->channel);
    int rc = vortel_request_set_note(io->request, ctx, record, length, append_flags);
    if (rc != 0) {
        vortel_request_free(io->request);
        return rc;
    }
    uint64_t addr = 0;
    int status = vortel_request_submit_wait(io, result != nullptr ? &addr : nullptr, nullptr, cb);
    // Filled in whatever the status is, but left untouched by the earlier returns. An address of
    // 0x0002000700001000 splits into offset 0x1000, eb 7 and gen 2, and eb_gen becomes 0x00020007.
    if (result != nullptr) {
        result->offset = (uint32_t)addr;
        result->eb = (uint16_t)(addr >> 32);
        result->gen = (uint16_t)(addr >> 48);
        result->eb_gen = (uint32_t)result->eb | ((uint32_t)result->gen << 16);
    }
    return status;
}

int kelvane_write_raw_sync(vortel_channel *ch, const uint8_t fmt[16], uint64_t *addr_out, const void *buffer,
                           uint32_t length, uint32_t cls)
{
    // With a unit of 8, a length of 20 leaves 4 over and is refused, while 24 passes; zero passes
    // too. Checking before the allocation means there is nothing to give back.
    if (length % align_unit(ch) != 0) {
        kvlx_print("<3>vlxerr %s: invalid length %d on message\n", vortel_channel_bus_name(ch), (int)length);
        return -22;
    }
    vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
    if (io == nullptr)
        return vortel_request_alloc_error(ch);
    kelvane_request *r = io->request;
    vortel_request_set_append(r, cls);
    vortel_request_set_raw_size(r, length);
    kvlx_memcpy(r->packet_format, fmt, sizeof(r->packet_format));
    if (int rc = map_buffer(r, buffer, length); rc != 0)
        return rc;
    return vortel_request_submit_wait(io, addr_out, nullptr, nullptr);
}

// Prepares a read without submitting it. On success the caller owns *out and has to submit or free
// it; on failure *out is left as it was.
int kelvane_read_build(vortel_channel *ch, uint64_t addr, const uint8_t fmt[16], void *buffer, uint64_t packets,
                       uint64_t header_word, uint8_t header_kind, vortel_ioctx **out)
{
    vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
    if (io == nullptr)
        return vortel_request_alloc_error(ch);
    kelvane_request *r = io->request;
    r->type = KELVANE_REQ_READ;
    vortel_request_set_address(r, addr);
    // The caller's buffer has to hold this many bytes: 8 packets of a format carrying 512 payload
    // bytes map 4096.
    r->size = (uint32_t)(packets * kelvane_packet_payload(fmt));
    r->op = KELVANE_OP_PACKETS;
    r->header_word = header_word;
    r->header_kind = header_kind;
    kvlx_memcpy(r->packet_format, fmt, sizeof(r->packet_format));
    r->packet_count = packets;
    if (int rc = map_buffer(r, buffer, r->size); rc != 0)
        return rc;
    *out = io;
    return 0;
}

int kelvane_read_async(vortel_channel *ch, uint64_t addr, const uint8_t fmt[16], void *buffer, uint64_t packets,
                       uint64_t header_word, uint8_t header_kind, kelvane_request_cb cb, void *arg, int32_t value)
{
    vortel_ioctx *io = nullptr;
    int rc = kelvane_read_build(ch, addr, fmt, buffer, packets, header_word, header_kind, &io);
    if (rc != 0)
        return rc;
    kelvane_request *r = io->request;
    // Set before submission, since the request may complete before the submit call returns. If
    // building the read fails, the callback is never attached and the caller learns of it only
    // from the return value.
    r->callback = cb;
    r->cb_arg = arg;
    r->cb_value = value;
    return vortel_request_submit(r);
}

int kelvane_read_sync(vortel_channel *ch, uint64_t addr, const uint8_t fmt[16], void *buffer, uint64_t packets,
                      uint64_t header_word, uint8_t header_kind)
{
    vortel_ioctx *io = nullptr;
    int rc = kelvane_read_build(ch, addr, fmt, buffer, packets, header_word, header_kind, &io);
    if (rc != 0)
        return rc;
    return vortel_request_submit_wait(io, nullptr, nullptr, nullptr);
}

// Only the offset and erase block are unpacked, for the checks and their messages; the request
// gets the whole address, upper 16 bits included.
int kelvane_raw_read_sync(vortel_channel *ch, uint64_t addr, void *buffer, uint32_t size, uint64_t extra_flags)
{
    uint32_t offset = (uint32_t)addr;
    uint16_t eb = (uint16_t)(addr >> 32);
    if (offset % align_unit(ch) != 0) {
        kvlx_print("<3>vlxerr unaligned read: %u:%u\n", (unsigned)eb, offset);
        return -22;
    }
    if (size % align_unit(ch) != 0) {
        kvlx_print("<3>vlxerr invalid size: %d\n", (int)size);
        return -22;
    }
    vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
    if (io == nullptr)
        return vortel_request_alloc_error(ch);
    kelvane_request *r = io->request;
    // The extra flags are added to those the request already carries and cannot clear one.
    r->flags |= extra_flags;
    r->type = KELVANE_REQ_READ;
    vortel_request_set_read_range(r, addr, size);
    if (int rc = map_buffer(r, buffer, size); rc != 0)
        return rc;
    r->cb_arg = buffer;
    return vortel_request_submit_wait(io, nullptr, nullptr, nullptr);
}
