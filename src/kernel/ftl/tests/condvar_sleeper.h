// Whether a thread sleeps on a driver condition: a waiter the test holds
// back, seen without sleeping to watch nothing happen.
#pragma once

#include "platform/kvlx_lock.h"
#include "vmk/linux_compat.h"

inline bool has_sleeper(vortel_condvar *cv)
{
    return waitqueue_active(reinterpret_cast<wait_queue_head_t *>(cv->waitq)) != 0;
}
