// The module's locating beacon, and the channel through which the
// management server hands the agent its orders and takes back the payload.
#include <vector>

#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_smis/agent/agent_payload_exchange.h"
#include "vlx_smis/agent/cim_agent_mgr.h"
#include "vlx_smis/methods/method_frame.h"

namespace cimple {

// enable's null flag is not looked at: a null enable reads as its value.
Invoke_Method_Status vlx_provider::quillon_beacon(const VLX_NubrimPort* port,
                                                  const Property<boolean>& enable,
                                                  Property<boolean>& return_value) {
  method_frame frame;
  std::string uuid;
  if (!port || !find_device(port->DeviceID.value, uuid)) return INVOKE_METHOD_FAILED;
  const boost::shared_ptr<vlx::nbm_hnd> handle = module_handle(uuid, "beacon");
  return_value.set(handle && handle->set_beacon_state(enable.value ? 1 : 0, nullptr) == 0);
  return INVOKE_METHOD_OK;
}

// Data is handed on whole: the agent layer itself refuses orders too large
// to read, and answers with the default session's payload.
Invoke_Method_Status vlx_provider::handle_agent_payload(const VLX_ComputerSystem*,
                                                        Property<Array<uint8>>& data,
                                                        Property<boolean>& return_value) {
  method_frame frame;
  if (!agent_mgr_) return INVOKE_METHOD_FAILED;
  const std::vector<std::uint8_t> payload =
      exchange_agent_payload(*agent_mgr_, data.value.data(), data.value.size());
  if (payload.empty()) {
    data.clear();
    return_value.set(false);
    return INVOKE_METHOD_OK;
  }
  Array<uint8> out;
  for (const std::uint8_t byte : payload) out.append(byte);
  data.set(out);
  return_value.set(true);
  return INVOKE_METHOD_OK;
}

}  // namespace cimple
