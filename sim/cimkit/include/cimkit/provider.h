// What a provider module builds on: the operation codes its dispatch
// procedures serve, the per-provider static block, and the adapter that
// each exported factory calls.
#pragma once

#include <mutex>

#include "cimkit/meta.h"
#include "cimkit/mi.h"

namespace cimple {

using ::provider_registration;
using ::Provider_Proc;

// Operation codes of a dispatch procedure, with their arguments.
enum Provider_Operation : int {
  OPERATION_GET_META_CLASS = 0,        // 1: const Meta_Class** out
  OPERATION_CREATE_PROVIDER = 1,       // 1: void** out
  OPERATION_DESTROY_PROVIDER = 2,      // 1: provider or null
  OPERATION_LOAD = 3,                  // 1: provider
  OPERATION_UNLOAD = 4,                // 1: provider
  OPERATION_GET_INSTANCE = 5,          // 1: provider, 2: model, 3: C*& out
  OPERATION_ENUM_INSTANCES = 6,        // 1: provider, 2: model, 3: proc, 4: client data
  OPERATION_CREATE_INSTANCE = 7,       // 1: provider, 2: instance
  OPERATION_DELETE_INSTANCE = 8,       // 1: provider, 2: instance holding the keys
  OPERATION_MODIFY_INSTANCE = 9,       // 1: provider, 2: model, 3: instance
  OPERATION_INVOKE_METHOD = 10,        // 1: provider, 2: target, 3: parameter record
  OPERATION_ENABLE_INDICATIONS = 11,   // 1: provider, 2: proc, 3: client data
  OPERATION_DISABLE_INDICATIONS = 12,  // 1: provider
  OPERATION_GET_REPOSITORY = 13,       // 1: const Meta_Repository** out
  // 1: provider, 2: source, 3: result class, 4: role, 5: result role
  // (String*), 6: proc, 7: client data
  OPERATION_ENUM_ASSOCIATOR_NAMES = 14,
  // 1: provider, 2: source, 3: model of the association, 4: role (String*),
  // 5: proc, 6: client data
  OPERATION_ENUM_REFERENCES = 15,
  OPERATION_ENUM_ASSOCIATORS = 16,  // as 14
};

inline const Meta_Class* meta_class_of(const provider_registration* reg) {
  return static_cast<const Meta_Class*>(reg->meta_class);
}

class CMPI_Adapter;

// One per provider, zero-initialised static data of the module: the
// adapter while it exists and the records it hands out.
struct CMPI_Static_Data {
  std::mutex lock;
  CMPI_Adapter* adapter;
  unsigned references;
  CMPIInstanceMI instance_mi;
  CMPIMethodMI method_mi;
  CMPIAssociationMI association_mi;
  CMPIIndicationMI indication_mi;
};

}  // namespace cimple

// Called by every factory: finds or creates the registration's adapter in
// the static block, adds a reference and stores the record of the kind
// letter ('I' instance, 'M' method, 'A' association, 'N' indication) in
// *result; any other letter leaves *result untouched. The first argument is
// not read. Answers 0, or -1 for an unknown letter.
extern "C" int cimple_cmpi_adapter(int unused, void* static_data,
                                   const provider_registration* registration,
                                   const CMPIBroker* broker, const CMPIContext* context,
                                   const char* provider_name, int kind, void** result);
