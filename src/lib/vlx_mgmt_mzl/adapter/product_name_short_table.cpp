#include "vlx_mgmt_mzl/adapter/product_name_short_table.h"

#include <cstring>

namespace vlx {

// The long names the simulated cards report (the card model's manufacturing
// record) and their short names, and one row kept for the tests.
const product_name_short_table::row product_name_short_table::rows[] = {
    {"Kelvane 1.2TB", "KV1200"},
    {"Kelvane Test Adapter", "KV-TEST"},
    {nullptr, nullptr},
};

const char* product_name_short_table::map_long_product_name_to_short(const char* long_name) {
  if (long_name == nullptr) return nullptr;
  for (const row* r = rows; r->long_name != nullptr; ++r) {
    if (std::strcmp(r->long_name, long_name) == 0) return r->short_name;
  }
  return nullptr;
}

}  // namespace vlx
