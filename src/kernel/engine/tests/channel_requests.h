// The rig's channel requests (card_requests.h) in a test binary: every
// finding the rig reports fails the test that is running, where it was
// found and with its message.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "card_requests.h"
#include "rig_steps.h"

namespace enginecard {

inline void fail_running_test(const std::string &what) { ADD_FAILURE() << what; }
inline const bool g_rig_findings_fail_tests = (ftlrig::set_finding_sink(fail_running_test), true);

}  // namespace enginecard
