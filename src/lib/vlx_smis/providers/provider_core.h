// What the provider classes call of the provider core: the singleton's
// user count and instance, one enumeration per served class, the acting
// methods and the control of alert indications. The provider library links
// one core that defines these members (the production core, or the tests'
// recording core); the provider classes are the same code over either.
#pragma once

#include "cimkit/cimple.h"
#include "vlx_smis/cim_classes.h"

namespace cimple {

// How a format reads its size.
enum format_type : int {
  FORMAT_DEFAULT_SIZE = 0,  // no size: the operation's default
  FORMAT_SIZE_UNITS = 1,    // Size counts units of 1,000,000 bytes
  FORMAT_SIZE_PERCENT = 2,  // Size is a percentage
};

class vlx_provider {
 public:
#define VLX_CORE_ENUMERATION(cls, member) \
  Enum_Instances_Status member(const cls* model, Enum_Instances_Handler<cls>* handler);
#define VLX_CORE_ENUMERATION_NO_STATUS(cls, member) \
  void member(const cls* model, Enum_Instances_Handler<cls>* handler);
#include "vlx_smis/cim_core_enumerations.inc"
#undef VLX_CORE_ENUMERATION
#undef VLX_CORE_ENUMERATION_NO_STATUS

  Invoke_Method_Status quillon_attach(const VLX_NubrimPort* port, Property<boolean>& return_value);
  Invoke_Method_Status quillon_detach(const VLX_NubrimPort* port, Property<boolean>& return_value);
  Invoke_Method_Status quillon_format(const VLX_NubrimPort* port, format_type type,
                                      const Property<uint64>& size,
                                      const Property<uint32>& block_size,
                                      Property<boolean>& return_value);
  Invoke_Method_Status quillon_beacon(const VLX_NubrimPort* port, const Property<boolean>& enable,
                                      Property<boolean>& return_value);
  Invoke_Method_Status handle_agent_payload(const VLX_ComputerSystem* system,
                                            Property<Array<uint8>>& data,
                                            Property<boolean>& return_value);
  Invoke_Method_Status quillon_update(const VLX_SoftwareInstallationService* service,
                                      const Property<String>& uri, CIM_ConcreteJob*& job,
                                      const Property<Array<uint16>>& install_options,
                                      Property<uint32>& return_value);
  Invoke_Method_Status update_fw_dir(const VLX_SoftwareInstallationService* service,
                                     const Property<String>& directory,
                                     Property<boolean>& return_value);
  void quillon_run_diagnostic(const VLX_DiagnosticTest* test, const CIM_ManagedElement* element,
                              const CIM_DiagnosticSetting* setting,
                              const CIM_JobSettingData* job_setting, CIM_ConcreteJob*& job,
                              Property<uint32>& return_value);

  // Takes the handler over; a later enable or a disable destroys it.
  Enable_Indications_Status enable_indications(Indication_Handler<VLX_AlertIndication>* handler);
  Disable_Indications_Status disable_indications();

  // The namespace the provider's instances carry.
  String base_namespace() const;
};

class production_vlx_provider : public vlx_provider {
 public:
  // One more, or one less, user of the provider.
  static void load();
  static void unload();
  // The singleton, made on first use.
  static production_vlx_provider* instance();
};

}  // namespace cimple
