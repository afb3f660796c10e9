// The management provider's shared library: the management components and
// the CIM provider module linked whole. Its version script exports the
// device forwarders, the binding table, cimple_module and the provider
// factories; everything else stays local.

#include "vlx_mgmt_common/exception_handler/linux/fault_logger.h"

namespace {

// Installed once while the library loads, before the provider's mutex and
// logger are first used: fatal signals anywhere in the host process are
// logged with the provider's name.
const vlx::fault_logger provider_faults("vlx-smis");

}  // namespace
