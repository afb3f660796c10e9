// DMA pipes and descriptors.
#include "engine/vlx_dma.h"

#include "engine/kelvane_regs.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_hwio.h"
#include "engine/vlx_nand_cmd.h"
#include "platform/kvlx_csr.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/vlx_params.h"
#include "engine/kelvane_dump.h"

namespace {

// Turns a request's mapped memory segments into DMA descriptors on the card's command ring, and
// brings the engines and rings up and down. A cursor keeps its place in the map between calls:
// adjacent pieces gather in one pending run, which becomes a descriptor when the next piece cannot
// join it or the call ends. Direction picks the pipe, 0 for writes and 1 for reads, whose running
// descriptor count is copied into the request. The queues must be programmed before they are
// stopped, because stopping does nothing until the programmed flag is set.
constexpr uint64_t FOUR_GIB = 1ull << 32;

// Other requests waiting to be issued on the channel's queues.
bool others_waiting(vortel_channel *ch)
{
    vortel_channel_queues *q = &ch->queues;
    if (q->fg.main.count != 0 || q->bg.main.count != 0 || q->zero.count != 0)
        return true;
    for (uint32_t b = 0; b < VORTEL_QUEUE_BANKS; b++)
        if (q->fg.bank[b].count != 0 || q->bg.bank[b].count != 0)
            return true;
    return false;
}

// Turns the pending run into one descriptor and charges the request for it. The byte and
// descriptor counts advance only here, so a run still gathering is in neither; an empty run pushes
// and charges nothing.
void flush_pending(vortel_dma_cursor *cur, int interrupt)
{
    if (cur->pend_len == 0)
        return;
    kelvane_request *r = cur->req;
    vortel_channel *ch = r->channel;
    kelvane_charge_request(ch, r, cur->direction ? KELVANE_RES_DMA_READ : KELVANE_RES_DMA_WRITE, 1);
    kelvane_dma_desc_push(ch, cur->pend_addr, cur->pend_len, (int)cur->direction, interrupt);
    cur->described += cur->pend_len;
    cur->pipe->issued++;
    cur->pend_len = 0;
}

} // namespace

void kelvane_dma_pipe_init(kelvane_dma_pipe *pipe)
{
    // Clearing comes first, since it would wipe a lock that was already initialised.
    kvlx_memset(pipe, 0, sizeof(*pipe));
    vortel_init_spin(&pipe->lock, "vlx_dma_pipe");
}

// A null map selects the request's own. If that is null too, the segment pointer stays null and
// building descriptors returns at once.
void vortel_dma_cursor_init(vortel_dma_cursor *cur, kelvane_request *req, kvlx_dma_map *map, uint32_t direction)
{
    kvlx_memset(cur, 0, sizeof(*cur));
    cur->req = req;
    cur->map = map != nullptr ? map : req->dma_map;
    cur->direction = direction;
    cur->pipe = &kelvane_bh(req->channel)->dma_pipe[direction ? 1 : 0];
    if (cur->map != nullptr)
        cur->vec = kvlx_dma_map_first(cur->map, &cur->seg);
}

// A descriptor is three ring words in fixed order: length with the interrupt flag, low address
// half, high half. Bus address 0x123456000 goes out as 0x23456000, then 1.
void kelvane_dma_desc_push(vortel_channel *ch, uint64_t bus, uint32_t length, int second_engine, int interrupt)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    uint32_t block = second_engine ? bh->dma2_block : bh->dma_block;
    kelvane_cmd_ring_put(bh, block + KELVANE_REG_DESC_LENGTH, length | (interrupt ? KELVANE_DESC_INTERRUPT : 0));
    kelvane_cmd_ring_put(bh, block + KELVANE_REG_DESC_ADDR_LO, (uint32_t)bus);
    kelvane_cmd_ring_put(bh, block + KELVANE_REG_DESC_ADDR_HI, (uint32_t)(bus >> 32));
}

// Describes the next `bytes` bytes of the map, continuing where the previous call stopped. For
// 8192 bytes, segments of 4096 at 0x1000 and 0x2000 give one descriptor; at 0x1000 and 0x5000 they
// give two.
void vortel_request_build_dma(vortel_dma_cursor *cur, uint32_t bytes)
{
    if (bytes == 0 || cur->map == nullptr)
        return;
    // A map that had no first segment is passed over quietly. Running out after some progress is
    // reported in the loop instead.
    if (cur->vec == nullptr && cur->described == 0 && cur->pend_len == 0)
        return;
    kelvane_request *r = cur->req;
    vortel_channel *ch = r->channel;
    while (bytes != 0) {
        // The caller asked for more than the map holds, or a segment is empty. The rest stays
        // undescribed, but what was gathered is still flushed below.
        if (cur->vec == nullptr || cur->seg.length == 0) {
            kvlx_print("<3>vlxerr BAD SGL: state->cur_ptr = %p\n", (void *)cur->vec);
            if (r->sgl != nullptr)
                kvlx_sgl_dump(r->sgl, cur->map, "bad", 0);
            kelvane_request_dump(r, "bad dma: ");
            break;
        }
        uint64_t addr = cur->seg.bus_addr + cur->offset;
        uint32_t len = cur->seg.length - cur->offset;
        if (len > bytes)
            len = bytes;
        if ((addr & 7) != 0 || (len & 7) != 0) {
            kvlx_print("<3>vlxerr Unaligned DMA addr 0x%llx len %lx\n", (unsigned long long)addr, (unsigned long)len);
            kelvane_request_dump(r, "unaligned ");
            if (r->sgl != nullptr)
                kvlx_sgl_dump(r->sgl, cur->map, "bad sgl", 0);
            kvlx_dump_stack();
        }
        uint64_t pend_end = cur->pend_addr + cur->pend_len;
        // A run ending exactly on a 4 GiB multiple is closed even when the next piece is adjacent.
        // With 0x1000 bytes at 0xFFFFF000, a piece at 0x100000000 starts a new descriptor.
        if (cur->pend_len != 0 && (addr != pend_end || pend_end % FOUR_GIB == 0))
            flush_pending(cur, 0);
        if (cur->pend_len == 0)
            cur->pend_addr = addr;
        cur->pend_len += len;
        cur->offset += len;
        bytes -= len;
        // After the last segment the pointer becomes null, which the interrupt choice below reads
        // as the end of the map.
        if (cur->offset >= cur->seg.length) {
            cur->vec = kvlx_dma_map_next(cur->map, cur->vec, &cur->seg);
            cur->offset = 0;
        }
    }
    // The call's last descriptor.
    int interrupt = 0;
    // Only a read that has used up its map can ask for an interrupt. Without the new scheduler it
    // is left out while other requests wait, but not without limit: four calls lacking one raise
    // the counter to 4, and the next call that finishes its map gets it.
    if (cur->direction == 1) {
        kelvane_dma_pipe *pipe = cur->pipe;
        if (cur->vec == nullptr &&
            (use_new_io_sched != 0 || !others_waiting(ch) || pipe->reads_without_intr > 3))
            interrupt = 1;
        if (interrupt)
            pipe->reads_without_intr = 0;
        else
            pipe->reads_without_intr++;
    }
    flush_pending(cur, interrupt);
    // Read after the flush, so the count includes this call's last descriptor.
    r->stream_seq[cur->direction ? KELVANE_STREAM_DMA_READ : KELVANE_STREAM_DMA_WRITE][1] = cur->pipe->issued;
}

// Only logs a difference between bytes described and request size. Page programs and bad channels
// are exempt, and so is a cursor over another map, whose length need not match the request.
void vortel_request_check_transfer(vortel_dma_cursor *cur)
{
    kelvane_request *r = cur->req;
    if (cur->map != r->dma_map)
        return;
    vortel_channel *ch = r->channel;
    if (cur->described != r->size && r->type != KELVANE_REQ_PAGE_PROGRAM &&
        KVLX_LOAD_ACQUIRE(&ch->chan_state.state) != VORTEL_CHANNEL_BAD)
        kvlx_print("<3>vlxerr %s: Mismatch in request transferred versus size: sent: %ld size: %d\n",
                   vortel_channel_bus_name(ch), (long)cur->described, (int)r->size);
}

void kelvane_program_queue_registers(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_dma_pipe_init(&bh->dma_pipe[0]);
    kelvane_dma_pipe_init(&bh->dma_pipe[1]);
    kelvane_hw_write(bh, bh->dma_block, KELVANE_REG_CMD_RING_LO, (uint32_t)bh->cmd_ring_bus);
    kelvane_hw_write(bh, bh->dma_block, KELVANE_REG_CMD_RING_HI, (uint32_t)(bh->cmd_ring_bus >> 32));
    kelvane_hw_write(bh, bh->dma_block, KELVANE_REG_CMD_RING_SIZE, KELVANE_RING_BYTES);
    kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_EVT_RING_LO, (uint32_t)bh->evt_ring_bus);
    kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_EVT_RING_HI, (uint32_t)(bh->evt_ring_bus >> 32));
    kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_EVT_RING_SIZE, KELVANE_RING_BYTES);
    // The engines are set running only after the ring addresses and sizes are in place, as they
    // would otherwise start on unset rings.
    kelvane_hw_write(bh, bh->dma_block, KELVANE_REG_ENG_CTRL, KELVANE_ENG_CTRL_RUN);
    kelvane_hw_write(bh, bh->dma_block, KELVANE_REG_CMD_ENG_CTRL, KELVANE_ENG_CTRL_RUN);
    kelvane_hw_write(bh, bh->dma2_block, KELVANE_REG_ENG_CTRL, KELVANE_ENG_CTRL_RUN);
    kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_EVT_ENABLE, 1);
    kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_EVT_HOLD, 1);
    bh->cmd_producer = bh->cmd_doorbell = 0;
    bh->queues_programmed = true;
}

namespace {

// Waits (at most 1 s of host clock) for an engine to go idle, then stops it.
// A register that reads all ones is a card that has left the bus (a lost
// enumeration, a power loss): its engines never read idle again, so there
// is nothing to wait for.
void stop_engine(kelvane_backhalf *bh, uint32_t block, uint32_t reg, const char *name)
{
    if (!bh->ch->nand.no_stop_poll) {
        uint64_t end = vortel_getmicrotime() + KELVANE_MAX_POLL_US;
        // An all-ones value also has the busy bit set, so it needs its own test to leave on the
        // first read.
        for (uint32_t v; (v = kelvane_hw_read(bh, block, reg)) & KELVANE_ENG_CTRL_BUSY;) {
            if (v == 0xFFFFFFFFu || vortel_getmicrotime() >= end) {
                kvlx_print("<3>vlxerr %s: %s engine still busy at stop\n", bh->bus_name, name);
                break;
            }
            kvlx_udelay(100);
        }
    }
    // Reached on every path, including a timeout or a skipped poll.
    kelvane_hw_write(bh, block, reg, 0);
}

} // namespace

// Repeated calls are harmless: the flag cleared at the end makes the next one return before the
// locks are destroyed again.
void kelvane_queues_stop(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (bh == nullptr || !bh->queues_programmed)
        return;
    stop_engine(bh, bh->dma_block, KELVANE_REG_ENG_CTRL, "DMA WRITE s2c");
    stop_engine(bh, bh->dma_block, KELVANE_REG_CMD_ENG_CTRL, "command ring");
    stop_engine(bh, bh->dma2_block, KELVANE_REG_ENG_CTRL, "DMA READ c2s");
    kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_EVT_HOLD, 1);
    kelvane_hw_write(bh, bh->intr_block, KELVANE_REG_EVT_ENABLE, 0);
    vortel_destroy_spin(&bh->dma_pipe[0].lock);
    vortel_destroy_spin(&bh->dma_pipe[1].lock);
    bh->queues_programmed = false;
}

void kelvane_queues_stop_wrap(vortel_channel *ch) { kelvane_queues_stop(ch); }

// Takes the engine's mapped register base directly, so it needs no channel state.
void kelvane_dma_engine_reset(volatile uint8_t *engine)
{
    kvlx_csr_write(1, engine + KELVANE_REG_ENG_RESET);
    kvlx_csr_write(2, engine + KELVANE_REG_ENG_COMMAND);
}

int kelvane_pcie_rx_buffer_config(volatile uint8_t *engine)
{
    kvlx_csr_write(0x80000000u, engine + KELVANE_REG_ENG_RX_CONFIG);
    kvlx_csr_write(0, engine + KELVANE_REG_ENG_RX_CONFIG);
    // Bit 23 is set (0x800000) when the large buffer is off, and clear otherwise. This is a
    // whole-register write, so the other control bits become zero.
    kvlx_csr_write((use_large_pcie_rx_buffer == 0 ? 1u : 0u) << 23, engine + KELVANE_REG_ENG_CTRL);
    kvlx_csr_write(3, engine + KELVANE_REG_ENG_COMMAND);
    return use_large_pcie_rx_buffer;
}
