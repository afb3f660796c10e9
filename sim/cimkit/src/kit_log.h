// The kit's own log lines, on the logger "cimkit".
#pragma once

#include "vlx_logger.h"

namespace cimple::detail {
const vlx::vlx_logger& kit_logger();
}  // namespace cimple::detail

#define CIMKIT_LOG_DEBUG(...) VLX_LOG_DEBUG(::cimple::detail::kit_logger(), __VA_ARGS__)
#define CIMKIT_LOG_ERROR(...) VLX_LOG_ERROR(::cimple::detail::kit_logger(), __VA_ARGS__)
