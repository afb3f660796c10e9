// Channel failure and restart.
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_read_walk.h"

#include "engine/kelvane_media_ops.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_csr.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/vlx_state.h"
#include "engine/kelvane_dump.h"

namespace {

void write_reg(vortel_channel *ch, uint32_t off, uint32_t value)
{
    if (ch->csr != nullptr)
        kvlx_csr_write(value, ch->csr + off);
}

} // namespace

void kelvane_channel_fail(vortel_channel *ch, int dump)
{
    const char *bus = vortel_channel_bus_name(ch);
    if (kvlx_test_bit(VORTEL_FQ_QUEUE, &ch->fail_queue)) {
        kvlx_print("<3>vlxerr %s: queueing channel failure.\n", bus);
        if (dump)
            kvlx_set_bit(VORTEL_FQ_DUMP, &ch->fail_queue);
        kvlx_set_bit(VORTEL_FQ_QUEUED, &ch->fail_queue);
        // The pipeline start may have ended the holding while this failure
        // was being queued. If it has, and it has not taken the failure with
        // it, nobody will: take it back and fail the channel now.
        if (kvlx_test_bit(VORTEL_FQ_QUEUE, &ch->fail_queue) ||
            !kvlx_test_and_clear_bit(VORTEL_FQ_QUEUED, &ch->fail_queue))
            return;
        kvlx_clear_bit(VORTEL_FQ_DUMP, &ch->fail_queue);
    }
    if (!vlx_transition_state(&ch->chan_state, VORTEL_CHANNEL_BAD, 0))
        return;
    if (dump)
        kelvane_dump_registers(ch, 1, "Failing channel.", 1);
    else
        kvlx_print("<3>vlxerr %s: Failing channel.\n", bus);
    kelvane_channel_wake_waiters(ch);
}

int kelvane_channel_fail_quiet(vortel_channel *ch)
{
    kelvane_channel_fail(ch, 0);
    return 0;
}

int kelvane_channel_take_queued_failure(vortel_channel *ch)
{
    // Under the interrupt lock, so that the interrupt path does not run
    // between the end of holding and the look at what was held.
    vortel_spinlock *lock = ch->queues.ready ? &ch->queues.intr_lock : nullptr;
    if (lock != nullptr)
        vortel_spin_lock_irqsave(lock);
    kvlx_clear_bit(VORTEL_FQ_QUEUE, &ch->fail_queue);
    const bool queued = kvlx_test_and_clear_bit(VORTEL_FQ_QUEUED, &ch->fail_queue);
    const bool dump = queued && kvlx_test_and_clear_bit(VORTEL_FQ_DUMP, &ch->fail_queue);
    if (lock != nullptr)
        vortel_spin_unlock_irqrestore(lock);
    if (!queued)
        return 0;
    // The dump prints and may sleep: outside the lock.
    if (dump)
        kelvane_dump_registers(ch, 1, "Failing Channel due to error interrupt during initialization.", 1);
    return VORTEL_ECHANNEL_FAILED;
}

int kelvane_channel_restart(vortel_channel *ch)
{
    const kelvane_media_ops *media = kelvane_media();
    if (KVLX_LOAD_ACQUIRE(&ch->chan_state.state) != VORTEL_CHANNEL_BAD && media->channel_quiesce != nullptr)
        media->channel_quiesce(ch);
    if (ch->backhalf != nullptr)
        kelvane_channel_free_tables(ch);
    if (media->channel_free_tables != nullptr)
        media->channel_free_tables(ch);
    vortel_spin_lock_irqsave(&ch->app_lock);
    KVLX_STORE_RELAXED(&ch->ap_eb, (uint16_t)0xFFFF);
    KVLX_STORE_RELAXED(&ch->ap_offset, 0u);
    vortel_spin_unlock_irqrestore(&ch->app_lock);
    ch->partial_page = 0;
    int rc = media->channel_configure != nullptr ? media->channel_configure(ch) : 0;
    // Configuration holds failures for the pipeline start, which a restart
    // does not run: the restart ends the holding itself, and a failure held
    // meanwhile fails it.
    const int held = kelvane_channel_take_queued_failure(ch);
    if (rc == 0)
        rc = held;
    if (rc < 0) {
        kelvane_channel_fail(ch, 1);
        return rc;
    }
    vortel_spin_lock_irqsave(&ch->chan_state.lock);
    if (KVLX_LOAD_ACQUIRE(&ch->chan_state.state) != VORTEL_CHANNEL_RUNNING) {
        KVLX_STORE_RELEASE(&ch->chan_state.state, (int32_t)VORTEL_CHANNEL_RUNNING);
        vortel_condvar_broadcast(&ch->chan_state.waiters);
    }
    vortel_spin_unlock_irqrestore(&ch->chan_state.lock);
    return rc;
}

void kelvane_powercut_detect_off(vortel_channel *ch)
{
    write_reg(ch, KELVANE_REG_BROWNOUT_ENABLE, 0);
    write_reg(ch, KELVANE_REG_POWERCUT_ENABLE, 0);
}

void kelvane_powercut_detect_enable(vortel_channel *ch)
{
    if (ch->powercut_flush == 0)
        return;
    write_reg(ch, KELVANE_REG_BROWNOUT_ENABLE, 0xFFFFFFFFu);
    write_reg(ch, KELVANE_REG_POWERCUT_ENABLE, 1);
}

void kelvane_simulate_power_cut(vortel_channel *ch)
{
    kvlx_print("<6>vlxinf %s: *** SIMULATING POWER CUT ***\n", vortel_channel_bus_name(ch));
    write_reg(ch, KELVANE_REG_POWERCUT_SIMULATE, 1);
}

void kelvane_powercut_flush_lost(vortel_channel *ch)
{
    KVLX_STORE(&ch->powercut_flush, 0u);
    if (ch->backhalf != nullptr)
        KVLX_STORE(&ch->backhalf->powercut_flush, false);
}

int kelvane_get_capability_flags(vortel_channel *ch, uint8_t *has_powercut_level, uint8_t *powercut_flush)
{
    *has_powercut_level = ch->powercut_level != 0 ? 1 : 0;
    *powercut_flush = KVLX_LOAD(&ch->powercut_flush) != 0 ? 1 : 0;
    return *has_powercut_level && *powercut_flush ? 1 : 0;
}
