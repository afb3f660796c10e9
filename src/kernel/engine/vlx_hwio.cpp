// Register access of a channel's back half.
#include "engine/vlx_hwio.h"

#include "engine/kelvane_regs.h"
#include "platform/kvlx_csr.h"
#include "platform/kvlx_time.h"

// Places a channel's register blocks inside its window, then serves register reads and writes from
// those offsets, so the window has to be set before the other calls can reach a card. Without a
// window, writes are dropped and reads give KELVANE_REG_LOST. Control-block reads go straight to
// the register or through an address and data pair, and the control register's update is built on
// that read, so this lock can be taken while a channel's ctrl_lock is held.
struct vortel_spinlock indirect_read_spinlock;

void kelvane_bh_set_window(kelvane_backhalf *bh, volatile uint8_t *regs, unsigned pipeline, bool indirect)
{
    bh->regs = regs;
    bh->indirect_reads = indirect;
    if (pipeline == 1) {
        bh->pkt_block = KELVANE_WIN_CONTROL_P1;
        bh->dma_block = KELVANE_WIN_DMA_P1;
        bh->dma2_block = KELVANE_WIN_DMA2_P1;
        bh->intr_block = KELVANE_WIN_INTR_P1;
    } else {
        bh->pkt_block = KELVANE_WIN_CONTROL_P0;
        bh->dma_block = KELVANE_WIN_DMA_P0;
        bh->dma2_block = KELVANE_WIN_DMA2_P0;
        bh->intr_block = KELVANE_WIN_INTR_P0;
    }
}

void kelvane_hw_write(kelvane_backhalf *bh, uint32_t block, uint32_t reg, uint32_t value)
{
    if (bh->regs != nullptr)
        kvlx_csr_write(value, bh->regs + block + reg);
}

uint32_t kelvane_hw_read(kelvane_backhalf *bh, uint32_t block, uint32_t reg)
{
    return bh->regs != nullptr ? kvlx_csr_read_direct(bh->regs + block + reg) : KELVANE_REG_LOST;
}

uint32_t kelvane_ctrl_read(kelvane_backhalf *bh, uint32_t reg)
{
    if (bh->regs == nullptr)
        return KELVANE_REG_LOST;
    volatile uint8_t *ctl = bh->regs + bh->pkt_block;
    if (!bh->indirect_reads)
        return kvlx_csr_read_direct(ctl + reg);
    // Address and data form one transaction: a second reader storing its address before the data
    // is fetched would make this one return the wrong register. The lock is held across the 50 us
    // delay, so indirect reads on all channels queue behind each other.
    vortel_spin_lock_irqsave_nested(&indirect_read_spinlock, 1);
    kvlx_csr_write_nobarrier(reg, ctl + KELVANE_REG_INDIRECT_ADDR);
    kvlx_mb();
    kvlx_udelay(50);
    uint32_t value = kvlx_csr_read_direct(ctl + KELVANE_REG_INDIRECT_DATA);
    vortel_spin_unlock_irqrestore(&indirect_read_spinlock);
    return value;
}

uint32_t kelvane_read_reg(vortel_channel *ch, uint32_t reg)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    return bh != nullptr ? kelvane_ctrl_read(bh, reg) : KELVANE_REG_LOST;
}

static void ctrl_update(vortel_channel *ch, uint32_t set, uint32_t clear)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (bh == nullptr || bh->regs == nullptr)
        return;
    vortel_spin_lock_irqsave(&bh->ctrl_lock);
    uint32_t v = kelvane_ctrl_read(bh, KELVANE_REG_CHANNEL_CTRL);
    // Set bits go in before clear bits come out, so a bit in both masks ends clear: v 0x5, set
    // 0x2, clear 0x1 writes 0x6.
    kelvane_hw_write(bh, bh->pkt_block, KELVANE_REG_CHANNEL_CTRL, (v | set) & ~clear);
    vortel_spin_unlock_irqrestore(&bh->ctrl_lock);
}

void kelvane_ctrl_reg_set_bits(vortel_channel *ch, uint32_t mask) { ctrl_update(ch, mask, 0); }
void kelvane_ctrl_reg_clear_bits(vortel_channel *ch, uint32_t mask) { ctrl_update(ch, 0, mask); }
