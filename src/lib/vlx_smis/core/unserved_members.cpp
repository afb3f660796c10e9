// The members of the core that the cache does not serve yet: these acting
// methods answer failed (130).
#include "vlx_smis/core/vlx_provider.h"

#include <mutex>

namespace cimple {

// The unnamed answer parameter is left as the caller passed it, so the outcome shows only in the
// returned status.
Invoke_Method_Status vlx_provider::quillon_attach(const VLX_NubrimPort*, Property<boolean>&) {
  return INVOKE_METHOD_FAILED;
}

Invoke_Method_Status vlx_provider::quillon_detach(const VLX_NubrimPort*, Property<boolean>&) {
  return INVOKE_METHOD_FAILED;
}

// Port, format type and the properties go unread, so a null port gets the same status as a valid
// one and no operation starts.
Invoke_Method_Status vlx_provider::quillon_format(const VLX_NubrimPort*, format_type,
                                                  const Property<uint64>&,
                                                  const Property<uint32>&, Property<boolean>&) {
  return INVOKE_METHOD_FAILED;
}

Invoke_Method_Status vlx_provider::quillon_beacon(const VLX_NubrimPort*, const Property<boolean>&,
                                                  Property<boolean>&) {
  return INVOKE_METHOD_FAILED;
}

// Neither the payload array nor the boolean is written before the failure is returned.
Invoke_Method_Status vlx_provider::handle_agent_payload(const VLX_ComputerSystem*,
                                                        Property<Array<uint8>>&,
                                                        Property<boolean>&) {
  return INVOKE_METHOD_FAILED;
}

}  // namespace cimple
