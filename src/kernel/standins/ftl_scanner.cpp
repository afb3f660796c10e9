// TEMPORARY: the scanner's stand-in (see ftl_scanner.h).
#include "standins/ftl_scanner.h"

#include "platform/kvlx_lock.h"
#include "platform/kvlx_util.h"

// Tracks which logs have a scanner or a selector started, in a table of 16 slots under one
// spinlock. Start claims a slot and stop gives it back once both agents are off, while the shared
// record counts wakes and running agents.
vlx_scanner_standin vlx_scanner_standin_calls;

void vlx_scanner_standin_reset(void)
{
    // The running count follows the agents, which outlive a reset.
    const int32_t running = KVLX_LOAD(&vlx_scanner_standin_calls.running);
    kvlx_memset(&vlx_scanner_standin_calls, 0, sizeof(vlx_scanner_standin_calls));
    KVLX_STORE(&vlx_scanner_standin_calls.running, running);
}

int vlx_scanner_present(vlx_log *) { return KVLX_LOAD(&vlx_scanner_standin_calls.absent) == 0 ? 1 : 0; }

void vlx_scanner_wake(vlx_log *) { KVLX_ADD_FETCH(&vlx_scanner_standin_calls.wakes, 1u); }

namespace {

// The agents each log has running (bit 0 scanner, bit 1 selector): a stop
// without a start does nothing, as the real stops do without a record.
constexpr int kLogs = 16;
vlx_log *g_logs[kLogs];
// Goes with the log at the same index of g_logs: 3 means both agents run, and 0 goes with a free
// slot.
uint32_t g_bits[kLogs];
vortel_spinlock g_lock;
bool g_lock_ready = false;

int start(vlx_log *log, uint32_t bit)
{
    if (!g_lock_ready) {
        vortel_init_spin(&g_lock, "vlx_scan_standin");
        g_lock_ready = true;
    }
    vortel_spin_lock_irqsave(&g_lock);
    int slot = -1;
    for (int i = 0; i < kLogs; i++) {
        if (g_logs[i] == log) {
            slot = i;
            break;
        }
        // Only the first free slot is noted and the search goes on, since the log may own a later
        // slot and must not get two.
        if (slot < 0 && g_logs[i] == nullptr)
            slot = i;
    }
    if (slot >= 0) {
        g_logs[slot] = log;
        // A second start of the same agent must not raise running, because one stop ends it.
        if ((g_bits[slot] & bit) == 0)
            KVLX_ADD_FETCH(&vlx_scanner_standin_calls.running, 1);
        g_bits[slot] |= bit;
    }
    vortel_spin_unlock_irqrestore(&g_lock);
    // With all 16 slots owned by other logs the start fails with -12, which is -ENOMEM on Linux.
    return slot >= 0 ? 0 : -12;
}

void stop(vlx_log *log, uint32_t bit)
{
    if (!g_lock_ready)
        return;
    vortel_spin_lock_irqsave(&g_lock);
    for (int i = 0; i < kLogs; i++) {
        if (g_logs[i] != log || (g_bits[i] & bit) == 0)
            continue;
        g_bits[i] &= ~bit;
        KVLX_SUB_FETCH(&vlx_scanner_standin_calls.running, 1);
        // The slot is kept while the log's other agent still runs.
        if (g_bits[i] == 0)
            g_logs[i] = nullptr;
    }
    vortel_spin_unlock_irqrestore(&g_lock);
}

} // namespace

int vlx_scanner_start(vlx_log *log) { return start(log, 1); }
void vlx_scanner_stop(vlx_log *log) { stop(log, 1); }
int vlx_scan_selector_start(vlx_log *log) { return start(log, 2); }
void vlx_scan_selector_stop(vlx_log *log) { stop(log, 2); }
