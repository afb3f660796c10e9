// The host as the scoping system of every instance, and a module's
// protocol endpoint.
#include "vlx_smis/model/builders/builder_support.h"
#include "vlx_smis/model/builders/builders.h"

namespace cimple {

using builder_support::put;

// Complete after one call: the instance describes the host, so no device name has to be known and
// no key step follows.
void populate_system(const Ref<VLX_ComputerSystem>& ref, const std::string& name_space,
                     const std::string& system_name, const std::string& manufacturer) {
  VLX_ComputerSystem& s = *ref;
  s.name_space = name_space;
  put(s.CreationClassName, "VLX_ComputerSystem");
  put(s.Name, system_name);
  put(s.NameFormat, "IP");
  // With manufacturer M and system S this is "M:S". The provider and driver identities start with
  // the same text and add their role behind it.
  put(s.InstanceID, manufacturer + ":" + system_name);
  put(s.ElementName, manufacturer + " scoping entity");
  put(s.HealthState, 5);
  put(s.Caption, "Computer System");
  put(s.Description,
      "An instance derived from the ComputerSystem class that is the scoping entity for " +
          manufacturer + " devices.");
  put(s.EnabledState, 2);
}

// Name, ElementName and InstanceID are left to populate_protocol_endpoint_key_properties, because
// they depend on device names.
void populate_protocol_endpoint(const Ref<VLX_ProtocolEndpoint>& ref,
                                const std::string& name_space, const std::string& system_name,
                                const std::string& manufacturer) {
  VLX_ProtocolEndpoint& e = *ref;
  e.name_space = name_space;
  put(e.CreationClassName, "VLX_ProtocolEndpoint");
  put(e.SystemCreationClassName, "VLX_ComputerSystem");
  put(e.SystemName, system_name);
  put(e.Caption, "Protocol Endpoint");
  put(e.Description,
      "An instance derived from the ProtocolEndpoint class that represents both sides of a "
      "virtual connection between a " +
          manufacturer + " drive and on-board storage");
  put(e.EnabledState, 2);
  // A starting value; Quillon::update_health overwrites it with the module's health on each
  // refresh.
  put(e.HealthState, 5);
  put(e.NameFormat, "OS Device Name");
  put<uint16>(e.OperationalStatus, {2});
  put(e.ProtocolIFType, 1);
  put(e.OtherTypeDescription, "Proprietary Direct-Attached");
}

// Name follows the module's device, while ElementName and InstanceID follow the storage device:
// storage key "M:x" gives "M:x:endpoint" for both.
void populate_protocol_endpoint_key_properties(const Ref<VLX_ProtocolEndpoint>& ref,
                                               const std::string& storage_key,
                                               const char* device_name) {
  if (!ref) return;
  put(ref->Name, device_name);
  put(ref->ElementName, storage_key + ":endpoint");
  put(ref->InstanceID, storage_key + ":endpoint");
}

}  // namespace cimple
