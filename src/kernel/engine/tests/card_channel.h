// One channel brought up by hand over a card model plugged into the
// simulated host's bus: the register window mapped, the command and event
// rings allocated and programmed, the back half bound, the card's
// interrupt wired to the pipeline's interrupt entry and the worker
// running. The host fixture's card-clean check then holds the driver to
// what the card accepts.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "card/nand_model.h"
#include "card/pci_card.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_dma.h"
#include "engine/vlx_hwio.h"
#include "engine/vlx_intr.h"
#include "engine/vlx_worker.h"
#include "engine/testing/card_channel_geometry.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_csr.h"
#include "platform/kvlx_irq.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_pci.h"
#include "vmk/pci.h"

class CardChannel {
  public:
    // Plugs the card, maps it and brings the channel's back half up over it.
    // Call through ASSERT_NO_FATAL_FAILURE.
    void up(vortel_channel *ch, const card::CardConfig &cfg = {},
            card::NandArray *nand = nullptr)
    {
        ch_ = ch;
        card_ = std::make_unique<card::PciCard>(cfg, nand);
        int fn = card_->plug();
        ASSERT_GE(fn, 0);
        pdev_ = vmk_sim_pci_dev(fn);
        ASSERT_NE(pdev_, nullptr);
        ASSERT_EQ(kvlx_pci_enable_device(pdev_), 0);
        kvlx_pci_set_master(pdev_);
        bar_len_ = kvlx_pci_resource_len(pdev_, 0);
        bar_ = static_cast<uint8_t *>(kvlx_ioremap_nocache(kvlx_pci_resource_start(pdev_, 0), bar_len_));
        ASSERT_NE(bar_, nullptr);
        ch->pcidev = pdev_;
        ASSERT_EQ(kelvane_bh_bind(&bh_, ch), 0);
        bound_ = true;
        kelvane_bh_set_window(&bh_, bar_, 0, false);
        ch->csr = bar_ + bh_.pkt_block;
        bh_.cmd_ring = static_cast<uint64_t *>(kvlx_dma_alloc_coherent(pdev_, KELVANE_RING_BYTES, &bh_.cmd_ring_bus));
        bh_.evt_ring = static_cast<uint32_t *>(kvlx_dma_alloc_coherent(pdev_, KELVANE_RING_BYTES, &bh_.evt_ring_bus));
        ASSERT_NE(bh_.cmd_ring, nullptr);
        ASSERT_NE(bh_.evt_ring, nullptr);
        for (uint32_t i = 0; i < KELVANE_EVT_RING_WORDS; i++)
            bh_.evt_ring[i] = KELVANE_INTR_IDLE;
        kelvane_program_queue_registers(ch);
        g_channel = ch;
        ASSERT_EQ(kvlx_request_irq(pdev_, "vlx-card-test", &CardChannel::interrupt, ch), 0);
        irq_ = true;
        kvlx_set_bit(VORTEL_CF_INTR_HOLDOFF, &ch->flags);
        kelvane_reset_completion_index(ch);
        ASSERT_EQ(kelvane_worker_start(ch), 0);
        worker_ = true;
    }

    // Undoes up(): the worker and the rings stop before the card goes.
    void down()
    {
        if (ch_ == nullptr)
            return;
        if (worker_)
            kelvane_worker_stop(ch_);
        worker_ = false;
        if (bound_)
            kelvane_queues_stop(ch_);
        if (irq_)
            kvlx_free_irq(pdev_, ch_);
        irq_ = false;
        if (bh_.cmd_ring != nullptr)
            kvlx_dma_free_coherent(pdev_, KELVANE_RING_BYTES, bh_.cmd_ring, bh_.cmd_ring_bus);
        if (bh_.evt_ring != nullptr)
            kvlx_dma_free_coherent(pdev_, KELVANE_RING_BYTES, bh_.evt_ring, bh_.evt_ring_bus);
        bh_.cmd_ring = nullptr;
        bh_.evt_ring = nullptr;
        if (bound_)
            kelvane_bh_unbind(&bh_);
        bound_ = false;
        if (bar_ != nullptr)
            kvlx_iounmap(bar_);
        bar_ = nullptr;
        if (card_)
            card_->unplug();
        card_.reset();
        g_channel = nullptr;
        ch_ = nullptr;
    }

    card::PciCard &card() { return *card_; }
    card::CardModel &model() { return card_->model(); }
    kelvane_backhalf &bh() { return bh_; }
    pci_dev *pdev() const { return pdev_; }

    // A register of the pipeline's control block, written as the driver would.
    void write_control(uint32_t reg, uint32_t value) { kvlx_csr_write(value, bar_ + bh_.pkt_block + reg); }

  private:
    static int interrupt(void *context)
    {
        return kelvane_intr_fast_pipeline(0, static_cast<vortel_channel *>(context));
    }

    static inline vortel_channel *g_channel = nullptr;
    vortel_channel *ch_ = nullptr;
    std::unique_ptr<card::PciCard> card_;
    pci_dev *pdev_ = nullptr;
    uint8_t *bar_ = nullptr;
    uint32_t bar_len_ = 0;
    kelvane_backhalf bh_{};
    bool bound_ = false, irq_ = false, worker_ = false;
};
