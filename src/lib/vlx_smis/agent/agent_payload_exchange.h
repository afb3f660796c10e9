// The payload side of the CIM method that exchanges orders for payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vlx_smis/agent/cim_agent_mgr.h"

namespace cimple {

// The orders go to the session they name (with an empty session text to
// start from); the bytes of that session's next payload come back, none
// when it could not be built. Call it under the provider mutex.
std::vector<std::uint8_t> exchange_agent_payload(cim_agent_mgr& mgr, const std::uint8_t* data,
                                                 std::size_t count);

}  // namespace cimple
