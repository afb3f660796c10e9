// What the logger hands to the OS log, for tests that look at it. Install
// record_os_call as the logger's OS-log hook (and clear os_calls) in SetUp;
// remove the hook in TearDown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vlx_logger/vlx_logger.h"

namespace vlx_testing {

struct os_call {
  std::string logger;  // the logger's name; empty for a null logger
  std::string text;
  vlx::vlx_logger_lvl level;
  std::uint32_t code;
};

// Every call recorded since the last clear, in order.
inline std::vector<os_call> os_calls;

inline void record_os_call(const vlx::vlx_logger& logger, const std::string& text,
                           vlx::vlx_logger_lvl level, std::uint32_t code) {
  os_calls.push_back({logger ? logger->getName() : std::string(), text, level, code});
}

}  // namespace vlx_testing
