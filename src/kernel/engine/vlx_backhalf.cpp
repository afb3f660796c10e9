// Binding of a channel's back half and the command-ring doorbell.
#include "engine/vlx_backhalf.h"

#include "engine/kelvane_addr.h"
#include "engine/kelvane_regs.h"
#include "engine/vlx_packetizer.h"
#include "engine/vlx_read_walk.h"
#include "engine/vlx_hwio.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_csr.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"

// Ties a back half to its channel and feeds the card's command ring. Binding clears the record,
// copies the channel's configuration, sets up locks and start values, and only then publishes the
// pointer on the channel; unbinding undoes this in the opposite direction. Ring entries are stored
// at the producer index, and the doorbell later tells the card how many bytes were added since the
// last ring.
kvlx_atomic_t kelvane_intr_message_count;

// Fills in only the fields that are still zero, so values already configured stay.
void kelvane_nand_config_defaults(vortel_channel *ch)
{
    kelvane_nand_config &n = ch->nand;
    if (n.row_granularity == 0)
        n.row_granularity = 1;
    if (n.burst_unit == 0)
        n.burst_unit = 8192;
    if (n.page_addr_bits == 0) {
        uint32_t banks = ch->geometry.banks != 0 ? ch->geometry.banks : 1;
        uint32_t rows = ch->geometry.page_slots / banks;
        // Finds the fewest bits that can number every row: 1024 page slots on 4 banks give 256
        // rows and 8 bits, while 300 rows would need 9.
        while ((1u << n.page_addr_bits) < rows)
            n.page_addr_bits++;
    }
}

void kelvane_bh_take_config(kelvane_backhalf *bh)
{
    const vortel_channel *ch = bh->ch;
    const uint32_t banks = ch->geometry.banks;
    // Kept between 1 and KELVANE_MAX_BANKS, the size of the per-bank arrays.
    bh->banks = banks == 0 ? 1 : (banks > KELVANE_MAX_BANKS ? KELVANE_MAX_BANKS : banks);
    bh->powercut_flush = ch->powercut_flush != 0;
    bh->transfer_unit = ch->geometry.ecc_align_unit != 0 ? ch->geometry.ecc_align_unit : 512;
}

int kelvane_bh_bind(kelvane_backhalf *bh, vortel_channel *ch)
{
    // Checked before the record is cleared, so a refused bind changes nothing.
    if (ch->backhalf != nullptr)
        return -16;
    kvlx_memset(bh, 0, sizeof(*bh));
    bh->ch = ch;
    bh->bus_name = vortel_channel_bus_name(ch);
    bh->numa_node = ch->node;
    kelvane_bh_take_config(bh);
    // Starting from the present state keeps the worker from taking it for a change. The read goes
    // through bh->ch, which must be set by now.
    bh->last_state = kelvane_bh_state(bh);
    // Left at zero, the stamps would look like a very long idle time to the watchdog.
    bh->progress_stamp = vortel_getmicrotime();
    bh->last_completion = bh->progress_stamp;
    for (uint32_t i = 0; i < KELVANE_RR_RECORDS; i++)
        bh->rr[i].level = -1;
    // The locks must exist before the pointer is published below, as another thread may use the
    // record from then on.
    vortel_init_spin(&bh->work_lock, "vlx_work_lk");
    vortel_condvar_init(&bh->work_cv, "vlx_work_cv");
    vortel_init_spin(&bh->stop_lock, "vlx_stop_lk");
    vortel_condvar_init(&bh->stop_cv, "vlx_stop_cv");
    vortel_init_spin(&bh->flush_lock, "vlx_flush_compl");
    vortel_init_spin(&bh->intr_lock, "vlx_intr");
    vortel_init_spin(&bh->ctrl_lock, "vlx_ctrl");
    for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
        bh->bank_status[b] = -1;
        bh->bank_last_read[b] = 0xFFFFFFFFu;
    }
    bh->chunk_reports = 1;
    bh->pkt.footer_slot = -1;
    kelvane_nand_config_defaults(ch);
    // The board monitor may already run: it finds the record whole.
    KVLX_STORE_RELEASE(&ch->backhalf, bh);
    return 0;
}

void kelvane_bh_unbind(kelvane_backhalf *bh)
{
    if (bh->ch != nullptr && bh->ch->backhalf == bh) {
        // Tables are freed only by the back half the channel still points to, and while that
        // pointer is in place.
        kelvane_packetizer_free(bh->ch);
        kelvane_channel_free_tables(bh->ch);
    }
    if (bh->ch != nullptr && bh->ch->backhalf == bh)
        bh->ch->backhalf = nullptr;
    vortel_destroy_spin(&bh->ctrl_lock);
    vortel_destroy_spin(&bh->intr_lock);
    vortel_destroy_spin(&bh->flush_lock);
    vortel_condvar_destroy(&bh->stop_cv);
    vortel_destroy_spin(&bh->stop_lock);
    vortel_condvar_destroy(&bh->work_cv);
    vortel_destroy_spin(&bh->work_lock);
}

kelvane_backhalf *kelvane_bh(vortel_channel *ch) { return ch != nullptr ? ch->backhalf : nullptr; }

void kelvane_cmd_ring_put(kelvane_backhalf *bh, uint32_t reg, uint32_t value)
{
    // The register goes in the upper 32 bits and the value in the lower: register 0x10 with value
    // 5 gives 0x0000001000000005. Without a ring the index still advances.
    if (bh->cmd_ring != nullptr)
        bh->cmd_ring[bh->cmd_producer] = (uint64_t)value | ((uint64_t)reg << 32);
    // Stored whole: a register dump on another thread prints it.
    KVLX_STORE_RELAXED(&bh->cmd_producer, (bh->cmd_producer + 1) & (KELVANE_CMD_RING_WORDS - 1));
}

void kelvane_cmd_ring_doorbell(kelvane_backhalf *bh)
{
    if (bh->cmd_producer == bh->cmd_doorbell)
        return;
    // The entries must be in memory before the card is told of them.
    kvlx_mb();
    // The producer has wrapped, so the tail of the ring is announced first. With the doorbell at
    // 0x1FFFE and the producer at 3, the card is told 16 bytes, then 24 from the start.
    if (bh->cmd_producer < bh->cmd_doorbell) {
        kelvane_hw_write(bh, bh->dma_block, KELVANE_REG_CMD_DOORBELL, (KELVANE_CMD_RING_WORDS - bh->cmd_doorbell) * 8);
        KVLX_STORE_RELAXED(&bh->cmd_doorbell, 0u);
    }
    // Skipped when the producer wrapped to exactly 0, as the first write covered everything.
    if (bh->cmd_producer != bh->cmd_doorbell)
        kelvane_hw_write(bh, bh->dma_block, KELVANE_REG_CMD_DOORBELL, (bh->cmd_producer - bh->cmd_doorbell) * 8);
    // Stored whole, as the producer index.
    KVLX_STORE_RELAXED(&bh->cmd_doorbell, bh->cmd_producer);
}
