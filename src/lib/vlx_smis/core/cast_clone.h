// Copies of cached instances presented as one of their ancestor classes:
// what an association's reference, a profile's element or a method's
// embedded argument holds.
#pragma once

#include "cimkit/cimple.h"

namespace vlx {

// The copy as Base; null (the copy released) when its class is not Base nor
// derived from it.
template <class Base>
Base* copy_as(cimple::Instance* copy) {
  if (!copy) return nullptr;
  if (Base* as_base = cimple::cast<Base>(copy)) return as_base;
  cimple::unref(copy);
  return nullptr;
}

// A deep copy of the instance as Base; null when there is none or when the
// copy's class is not Base nor derived from it.
template <class Base, class Derived>
Base* cast_clone(const cimple::Ref<Derived>& from) {
  return from ? copy_as<Base>(cimple::clone(static_cast<const cimple::Instance*>(from.get())))
              : nullptr;
}

}  // namespace vlx
