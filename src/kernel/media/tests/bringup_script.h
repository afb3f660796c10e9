// Bring-up script for tests over cards without NAND: the pipeline's
// initialisation and registration, reached through kelvane_pipeline_ops,
// take a test's result first. A scripted initialisation that succeeds makes
// the channel's state words and locks (failing the channel moves them) and
// starts the board services the real start would, nothing else; a scripted
// registration that fails is unwound as the real one unwinds. Cards with
// NAND run the real bring-up, whose failures come from the card model's and
// the host's fault points.
#pragma once

#include "engine/vlx_channel_state.h"
#include "media/kelvane_device.h"
#include "media/kelvane_pipeline.h"
#include "media/kelvane_smp.h"
#include "media/kelvane_thermal.h"

namespace bringup_script {

typedef int (*init_fn)(struct vortel_channel *ch, struct vortel_nand_device *dev);
typedef int (*register_fn)(struct vortel_nand_device *dev);

inline init_fn g_init;
inline register_fn g_register;

inline int scripted_init(struct vortel_channel *ch, struct vortel_nand_device *dev)
{
    int rc = g_init(ch, dev);
    if (rc != 0)
        return rc;
    rc = kelvane_channel_init(ch);
    if (rc != 0)
        return rc;
    dev->channel_ready = 1;
    kelvane_thermal_init(dev);
    kelvane_sysmon_init_setpoints(dev);
    kelvane_power_monitor_init(ch);
    kelvane_smp_start(dev);
    return 0;
}

inline int scripted_register(struct vortel_nand_device *dev)
{
    const int rc = g_register(dev);
    return rc != 0 ? kelvane_pipeline_abandon(dev, rc) : kelvane_pipeline_register(dev);
}

// The pipeline initialisation asks fn for its result (null: the real one).
inline void set_init(init_fn fn)
{
    g_init = fn;
    kelvane_pipeline_ops.pipeline_init = fn != nullptr ? scripted_init : kelvane_pipeline_init;
}
// The registration asks fn first; a nonzero result is the registration's.
inline void set_register(register_fn fn)
{
    g_register = fn;
    kelvane_pipeline_ops.pipeline_register = fn != nullptr ? scripted_register : kelvane_pipeline_register;
}
// The real bring-up again.
inline void clear()
{
    set_init(nullptr);
    set_register(nullptr);
}

} // namespace bringup_script
