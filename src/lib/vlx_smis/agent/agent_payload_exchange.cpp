#include "vlx_smis/agent/agent_payload_exchange.h"

#include <limits>
#include <string>

namespace cimple {

std::vector<std::uint8_t> exchange_agent_payload(cim_agent_mgr& mgr, const std::uint8_t* data,
                                                 std::size_t count) {
  // A count beyond int is beyond the orders limit too; the manager refuses it.
  const int n = count > static_cast<std::size_t>(std::numeric_limits<int>::max())
                    ? std::numeric_limits<int>::max()
                    : static_cast<int>(count);
  std::string session_id;
  mgr.process_orders(data, n, session_id);
  std::uint64_t size = 0;
  vlx::payload_buffer_t payload = mgr.get_payload(session_id, size);
  if (size == 0 || !payload) return {};
  return std::vector<std::uint8_t>(payload.get(), payload.get() + size);
}

}  // namespace cimple
