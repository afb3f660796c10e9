// A flash-module private record with every attribute of both its parts set
// through its by-key family, for the benchmarks of records and of what is
// built from them.
#pragma once

#include <string>

#include <boost/make_shared.hpp>

#include "vlx_mgmt_mzl/nbm/generated/nbm.h"

namespace bench_records {

inline void fill(vlx::nbm_priv& r, float real) {
  const auto s = boost::make_shared<const std::string>("text");
  for (const auto* t : {&vlx::nbm::own_attributes, &vlx::nbm_priv::own_attributes}) {
    for (int i = 0; i < t->count; ++i) {
      const auto k = t->rows[i].key;
      switch (t->rows[i].storage) {
        case 1: r.set_uint8_val(k, 1); break;
        case 2: r.set_uint16_val(k, 1); break;
        case 3: r.set_uint32_val(k, 1); break;
        case 5: r.set_int64_val(k, 1); break;
        case 6: r.set_string_val(k, s); break;
        case 7: r.set_float_val(k, real); break;
        default: r.set_uint64_val(k, 1); break;
      }
    }
  }
}

}  // namespace bench_records
