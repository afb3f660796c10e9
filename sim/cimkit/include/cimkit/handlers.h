// The handlers through which a provider delivers what it enumerates and the
// indications it raises. A handler is two words: the kit's callback and its
// client data. Every instance handed to a handler is taken over by it.
#pragma once

#include "cimkit/instance.h"

namespace cimple {

// Called once per delivered instance with status 0, and once more after the
// last one with a null instance and the provider's status (the end of the
// enumeration).
using Enum_Instances_Proc = bool (*)(Instance* inst, int status, void* client_data);

template <class C>
struct Enum_Handler_Base {
  using type = C;
  Enum_Instances_Proc proc;
  void* client_data;

  // Hands over one instance (the handler owns it from here on).
  bool handle(C* inst) { return proc(static_cast<Instance*>(inst), 0, client_data); }
  // The end-of-enumeration call.
  void end(int status) { proc(nullptr, status, client_data); }
};

template <class C>
struct Enum_Instances_Handler : Enum_Handler_Base<C> {};
// Delivers instances that carry the keys of each associated object.
template <class C>
struct Enum_Associator_Names_Handler : Enum_Handler_Base<C> {};
template <class C>
struct Enum_References_Handler : Enum_Handler_Base<C> {};
template <class C>
struct Enum_Associators_Handler : Enum_Handler_Base<C> {};

// Called with each indication the provider raises, and once with null when
// the handler is destroyed.
using Indication_Proc = bool (*)(Instance* indication, void* client_data);

template <class C>
class Indication_Handler {
 public:
  Indication_Handler(Indication_Proc proc, void* client_data)
      : proc_(proc), client_data_(client_data) {}
  ~Indication_Handler() { proc_(nullptr, client_data_); }
  Indication_Handler(const Indication_Handler&) = delete;
  Indication_Handler& operator=(const Indication_Handler&) = delete;

  // Delivers the indication (the handler takes it over).
  bool handle(C* indication) { return proc_(static_cast<Instance*>(indication), client_data_); }

 private:
  Indication_Proc proc_;
  void* client_data_;
};

}  // namespace cimple
