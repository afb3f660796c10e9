// The dispatch procedure of a provider registration: turns the kit's
// numbered operations into typed calls of its provider class, and the
// factories through which the CIM server obtains the provider's records.
// The generated dispatch unit instantiates one procedure per served class.
#pragma once

#include <cstdint>
#include <exception>

#include "cimkit/cimple.h"
#include "vlx_logger.h"

namespace cimple {

enum class proc_kind { plain, association, indication };

namespace dispatch_detail {

// What an operation answers when its provider class threw: nothing may
// cross the kit's entry, and the kit reports these as failures.
inline int32_t failed_status(int32_t op) {
  switch (op) {
    case OPERATION_ENUM_INSTANCES: return ENUM_INSTANCES_FAILED;
    case OPERATION_INVOKE_METHOD: return INVOKE_METHOD_FAILED;
    case OPERATION_ENABLE_INDICATIONS: return ENABLE_INDICATIONS_FAILED;
    case OPERATION_DISABLE_INDICATIONS: return DISABLE_INDICATIONS_FAILED;
    case OPERATION_ENUM_ASSOCIATOR_NAMES: return ENUM_ASSOCIATOR_NAMES_FAILED;
    case OPERATION_ENUM_REFERENCES: return ENUM_REFERENCES_FAILED;
    case OPERATION_ENUM_ASSOCIATORS: return ENUM_ASSOCIATORS_FAILED;
    default: return 1;
  }
}

inline void report(const provider_registration* reg, int32_t op, const char* what) {
  static const vlx::vlx_logger logger = vlx::get_logger("vlxsmis");
  VLX_LOG_ERROR(logger, (reg && reg->provider_name ? reg->provider_name : "provider")
                            << " operation " << op << " failed: " << what);
}

// A traversal: the end-of-enumeration call follows unless the provider
// class answered the traversal's not-supported status.
template <class H>
int32_t traversal_end(H& handler, int32_t status, int32_t unsupported) {
  if (status != unsupported) handler.end(status);
  return status;
}

// Associator names (14) and associators (16): 2 the source, 3 to 5 the
// result class, role and result role, 6 and 7 the handler's callback and
// client data.
template <class P, class S, class H>
int32_t associators(P* provider,
                    S (P::*member)(const Instance*, const String&, const String&, const String&,
                                   H*),
                    int32_t unsupported, void* a2, void* a3, void* a4, void* a5, void* a6,
                    void* a7) {
  H handler{{reinterpret_cast<Enum_Instances_Proc>(a6), a7}};
  return traversal_end(handler,
                       (provider->*member)(static_cast<const Instance*>(a2),
                                           *static_cast<const String*>(a3),
                                           *static_cast<const String*>(a4),
                                           *static_cast<const String*>(a5), &handler),
                       unsupported);
}

template <class C, class P, proc_kind K, int (*Methods)(P*, const C*, Instance*)>
int32_t serve(int32_t op, void* a1, void* a2, void* a3, void* a4, void* a5, void* a6,
              void* a7) {
  P* provider = static_cast<P*>(a1);
  switch (op) {
    case OPERATION_GET_META_CLASS:
      *static_cast<const Meta_Class**>(a1) = &C::static_meta_class;
      return 0;
    case OPERATION_CREATE_PROVIDER: *static_cast<void**>(a1) = new P; return 0;
    case OPERATION_DESTROY_PROVIDER: delete provider; return 0;
    case OPERATION_LOAD: return provider->load();
    case OPERATION_UNLOAD: return provider->unload();
    case OPERATION_GET_REPOSITORY:
      *static_cast<const Meta_Repository**>(a1) = C::static_meta_class.meta_repository;
      return 0;
    default: break;
  }
  if constexpr (K == proc_kind::indication) {
    switch (op) {
      case OPERATION_ENABLE_INDICATIONS:
        return provider->enable_indications(
            new Indication_Handler<C>(reinterpret_cast<Indication_Proc>(a2), a3));
      case OPERATION_DISABLE_INDICATIONS: return provider->disable_indications();
      default: return PROVIDER_PROC_UNSERVED;
    }
  } else {
    switch (op) {
      case OPERATION_GET_INSTANCE:
        return provider->get_instance(static_cast<const C*>(a2), *static_cast<C**>(a3));
      case OPERATION_ENUM_INSTANCES: {
        Enum_Instances_Handler<C> handler{{reinterpret_cast<Enum_Instances_Proc>(a3), a4}};
        const int32_t status = provider->enum_instances(static_cast<const C*>(a2), &handler);
        handler.end(status);
        return status;
      }
      case OPERATION_CREATE_INSTANCE: return provider->create_instance(static_cast<C*>(a2));
      case OPERATION_DELETE_INSTANCE:
        return provider->delete_instance(static_cast<const C*>(a2));
      case OPERATION_MODIFY_INSTANCE:
        return provider->modify_instance(static_cast<const C*>(a2), static_cast<const C*>(a3));
      default: break;
    }
    if constexpr (K == proc_kind::association) {
      switch (op) {
        case OPERATION_ENUM_ASSOCIATOR_NAMES:
          return associators(provider, &P::enum_associator_names,
                             ENUM_ASSOCIATOR_NAMES_UNSUPPORTED, a2, a3, a4, a5, a6, a7);
        case OPERATION_ENUM_REFERENCES: {
          Enum_References_Handler<C> handler{{reinterpret_cast<Enum_Instances_Proc>(a5), a6}};
          return traversal_end(
              handler,
              provider->enum_references(static_cast<const Instance*>(a2),
                                        static_cast<const C*>(a3),
                                        *static_cast<const String*>(a4), &handler),
              ENUM_REFERENCES_UNSUPPORTED);
        }
        case OPERATION_ENUM_ASSOCIATORS:
          return associators(provider, &P::enum_associators, ENUM_ASSOCIATORS_UNSUPPORTED, a2,
                             a3, a4, a5, a6, a7);
        default: return PROVIDER_PROC_UNSERVED;
      }
    } else {
      if constexpr (Methods != nullptr) {
        if (op == OPERATION_INVOKE_METHOD)
          return Methods(provider, static_cast<const C*>(a2), static_cast<Instance*>(a3));
      }
      return PROVIDER_PROC_UNSERVED;
    }
  }
}

}  // namespace dispatch_detail

// Codes 0 to 4 and 13 on every kind; 5 to 9 on plain classes and
// associations; 10 on plain classes that declare methods; 14 to 16 on
// associations; 11 and 12 on the indication class. Any other code answers
// -1 and touches no argument.
template <class C, class P, proc_kind K, int (*Methods)(P*, const C*, Instance*)>
int32_t provider_proc(const provider_registration* reg, int32_t op, void* a1, void* a2, void* a3,
                      void* a4, void* a5, void* a6, void* a7, void*) {
  try {
    return dispatch_detail::serve<C, P, K, Methods>(op, a1, a2, a3, a4, a5, a6, a7);
  } catch (const std::exception& e) {
    dispatch_detail::report(reg, op, e.what());
  } catch (...) {
    dispatch_detail::report(reg, op, "unknown exception");
  }
  return dispatch_detail::failed_status(op);
}

}  // namespace cimple

// The two exported factories of one provider and kind: each hands the
// provider's registration and static block to the kit's adapter and
// returns the record it stores; the status record is left as it came.
#define VLX_CIM_FACTORY(CLASS, KIND, LETTER, RECORD)                                          \
  extern "C" __attribute__((visibility("default"))) RECORD* CLASS##_Provider_Create_##KIND##MI( \
      const CMPIBroker* broker, const CMPIContext* context, CMPIStatus*) {                    \
    void* result = nullptr;                                                                  \
    cimple_cmpi_adapter('C', &CLASS##_static_data, &CLASS##_registration, broker, context,   \
                        #CLASS "_Provider", LETTER, &result);                                \
    return static_cast<RECORD*>(result);                                                     \
  }                                                                                          \
  extern "C" __attribute__((visibility("default"))) RECORD* CLASS##_Create_##KIND##MI(         \
      const CMPIBroker* broker, const CMPIContext* context, CMPIStatus* status) {             \
    return CLASS##_Provider_Create_##KIND##MI(broker, context, status);                      \
  }
