// Request builders and synchronous operations.
#include "engine/vlx_request_build.h"

#include "engine/vlx_channel_state.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"

namespace {

// A request of `type` for `addr` at priority 2, waiting for a free one;
// null when the pool gives none.
vortel_ioctx *sync_request(vortel_channel *ch, int32_t type, uint64_t addr)
{
    vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
    if (io == nullptr)
        return nullptr;
    kelvane_request *r = io->request;
    r->type = type;
    vortel_request_set_priority(r, 2);
    vortel_request_set_address(r, addr);
    return io;
}

// Shared body of the close and advance operations. `eb_out` is optional and is written whatever
// status the request ends with, but not when no request could be allocated.
int append_point_op(vortel_channel *ch, int32_t type, const uint8_t fmt[16], uint16_t eb, uint16_t *eb_out)
{
    vortel_ioctx *io = sync_request(ch, type, kelvane_chan_addr(0, eb, 0));
    if (io == nullptr)
        return vortel_request_alloc_error(ch);
    kelvane_request *r = io->request;
    kvlx_memcpy(r->packet_format, fmt, sizeof(r->packet_format));
    r->size = 0;
    uint64_t addr = 0;
    int rc = vortel_request_submit_wait(io, &addr, nullptr, nullptr);
    // The shift drops the offset and the cast drops the generation word: 0x0003000500000010
    // becomes 0x00030005, then 5.
    if (eb_out != nullptr)
        *eb_out = (uint16_t)(addr >> 32);
    return rc;
}

} // namespace

// Class 3 means "no preference": the request keeps its priority and the flag is not set. Classes 0
// to 2 are stored as given, and anything above 3 becomes 2, so 7 is stored as 2.
void vortel_request_set_priority(kelvane_request *r, uint32_t cls)
{
    if (cls == 3)
        return;
    r->flags |= KELVANE_RF_PRIORITY_SET;
    r->priority = cls > 2 ? 2 : cls;
}

// Returns 2 for an urgent append, otherwise 3, which vortel_request_set_priority ignores. Flags
// 0x4 give 2 while `powercut_flush` is 0 and 3 once it is set; flags 0xC give 2 either way.
uint32_t kelvane_append_priority(const vlx_log_append_context *ctx, uint32_t append_flags)
{
    if (((append_flags & VLX_APPEND_POWERCUT) != 0 && KVLX_LOAD(&ctx->channel->powercut_flush) == 0) ||
        (append_flags & VLX_APPEND_URGENT) != 0)
        return 2;
    return 3;
}

void vortel_request_set_append(kelvane_request *r, uint32_t cls)
{
    r->type = KELVANE_REQ_APPEND;
    vortel_request_set_priority(r, cls);
}

// Fills in the payload side only; the caller sets the request type. The size counts payload bytes,
// so 4 packets with a payload of 4096 give 16384.
void vortel_request_set_packet_write(kelvane_request *r, const uint8_t fmt[16], uint8_t header_kind, uint64_t packets,
                                     uint64_t header_word)
{
    r->op = KELVANE_OP_PACKETS;
    r->header_word = header_word;
    r->size = (uint32_t)(packets * kelvane_packet_payload(fmt));
    kvlx_memcpy(r->packet_format, fmt, sizeof(r->packet_format));
    r->flags |= KELVANE_RF_ALIGN_START | KELVANE_RF_ALIGN_END;
    r->header_kind = header_kind;
}

void vortel_request_set_read(kelvane_request *r) { r->type = KELVANE_REQ_READ; }

// Reverses kelvane_chan_addr: the low 32 bits are the offset, the next 16 the erase block and the
// top 16 the generation word.
void vortel_request_set_address(kelvane_request *r, uint64_t addr)
{
    r->addr_offset = (uint32_t)addr;
    r->addr_eb = (uint16_t)(addr >> 32);
    r->addr_gen = (uint16_t)(addr >> 48);
}

// Does not set the type; vortel_request_set_read does that.
void vortel_request_set_read_range(kelvane_request *r, uint64_t addr, uint32_t size)
{
    vortel_request_set_address(r, addr);
    r->size = size;
    r->op = KELVANE_OP_RAW;
}

// Consumes `io`: by the time it returns, the request, its group and the context are back in the
// pool, whatever the status. Callers must not touch them afterwards.
int vortel_request_submit_wait(vortel_ioctx *io, uint64_t *addr_out, uint8_t *completion_out, kelvane_request_cb cb)
{
    kelvane_request *r = io->request;
    // Set before the submit, because the request can complete before the wait below starts. The
    // first flag concerns the signal that wait sleeps on, the second leaves the freeing to this
    // function.
    r->flags |= KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
    r->callback = cb;
    vortel_request_submit(r);
    vortel_request_wait(io);
    // Completion bytes, address and status are all copied out before the frees, after which
    // another thread may reuse the record.
    if (completion_out != nullptr)
        kvlx_memcpy(completion_out, r->completion, KELVANE_COMPLETION_BYTES);
    // Built from the request's fields after completion, so the caller sees the address as it
    // stands then.
    if (addr_out != nullptr)
        *addr_out = kelvane_chan_addr(r->addr_offset, r->addr_eb, r->addr_gen);
    int status = r->status;
    // Completion left the whole group to us.
    while (!vlx_list_empty(&r->group)) {
        vlx_list_node *n = r->group.next;
        vlx_list_del_init(n);
        vortel_request_free(kelvane_request_from_group(n));
    }
    // The leader goes last, since its group link is the head of the list just emptied. This also
    // returns the I/O context.
    vortel_request_free(r);
    return status;
}

int vortel_request_submit_wait_plain(vortel_ioctx *io, uint64_t *addr_out, uint8_t *completion_out)
{
    return vortel_request_submit_wait(io, addr_out, completion_out, nullptr);
}

int kelvane_page_program_sync(vortel_channel *ch, uint64_t addr, const void *buffer, uint32_t length,
                              uint8_t *completion_out)
{
    // Cleared first, so the caller finds zeros and not old bytes when the call fails before a
    // request is submitted.
    if (completion_out != nullptr)
        kvlx_memset(completion_out, 0, KELVANE_COMPLETION_BYTES);
    vortel_ioctx *io = sync_request(ch, KELVANE_REQ_PAGE_PROGRAM, addr);
    if (io == nullptr)
        return vortel_request_alloc_error(ch);
    kelvane_request *r = io->request;
    r->size = length;
    r->op = KELVANE_OP_RAW;
    r->header_word = 0;
    int rc = kvlx_sgl_map_bytes(r->sgl, buffer, length);
    if (rc != 0) {
        // The request was never submitted, so nothing else will free it. This returns its context
        // as well.
        vortel_request_free(r);
        return rc;
    }
    return vortel_request_submit_wait(io, nullptr, completion_out, nullptr);
}

int kelvane_set_append_point_sync(vortel_channel *ch, uint64_t addr, uint64_t *addr_out)
{
    vortel_ioctx *io = sync_request(ch, KELVANE_REQ_SET_APPEND_POINT, addr);
    if (io == nullptr)
        return vortel_request_alloc_error(ch);
    io->request->size = 0;
    return vortel_request_submit_wait(io, addr_out, nullptr, nullptr);
}

int kelvane_barrier_sync(const vlx_log_append_context *ctx, uint32_t append_flags)
{
    vortel_ioctx *io = vortel_request_alloc(ctx->channel, VORTEL_ALLOC_WAIT);
    if (io == nullptr)
        return vortel_request_alloc_error(ctx->channel);
    kelvane_request *r = io->request;
    // Not built with sync_request, which would force priority 2: an ordinary barrier gets class 3
    // here and keeps the default of 1.
    vortel_request_set_priority(r, kelvane_append_priority(ctx, append_flags));
    r->type = KELVANE_REQ_BARRIER;
    return vortel_request_submit_wait(io, nullptr, nullptr, nullptr);
}

int kelvane_erase_sync(vortel_channel *ch, uint16_t eb, uint8_t *completion_out, uint64_t extra_flags)
{
    if (completion_out != nullptr)
        kvlx_memset(completion_out, 0, KELVANE_COMPLETION_BYTES);
    vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
    if (io == nullptr)
        return vortel_request_alloc_error(ch);
    kelvane_request *r = io->request;
    // The caller's flags are added to the fixed ones and cannot remove them. No priority class is
    // set, so an erase runs with the default priority.
    r->flags |= KELVANE_RF_QUEUE_HEAD | KELVANE_RF_BACKGROUND | extra_flags;
    r->type = KELVANE_REQ_ERASE;
    vortel_request_set_address(r, kelvane_chan_addr(0, eb, 0));
    r->size = 0;
    return vortel_request_submit_wait(io, nullptr, completion_out, nullptr);
}

int kelvane_close_append_point_sync(vortel_channel *ch, const uint8_t fmt[16], uint16_t eb, uint16_t *eb_out)
{
    return append_point_op(ch, KELVANE_REQ_CLOSE_APPEND_POINT, fmt, eb, eb_out);
}

int kelvane_advance_append_point_sync(vortel_channel *ch, const uint8_t fmt[16], uint16_t eb, uint16_t *eb_out)
{
    return append_point_op(ch, KELVANE_REQ_ADVANCE_APPEND_POINT, fmt, eb, eb_out);
}
