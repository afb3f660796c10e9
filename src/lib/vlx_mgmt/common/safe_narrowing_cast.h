// Narrowing between integer types where the caller knows the value fits:
// the value is converted as it is, and nothing is tested or reported.
#pragma once

namespace vlx {

template <class To, class From>
constexpr To safe_narrowing_cast(From value) {
  return static_cast<To>(value);
}

}  // namespace vlx
