#include "vlx_mgmt_mzl/firmware/warranty_table.h"

namespace vlx {

namespace {
constexpr std::size_t k_key_length = 9;
}  // namespace

warranty_table::warranty_table() { init_part_number_mapping(); }

void warranty_table::init_part_number_mapping() {
#define VLX_WARRANTY_ROW(part_number, tbw) assign(part_number, tbw);
#include "vlx_mgmt_mzl/firmware/generated/warranty_tbw.inc"
#undef VLX_WARRANTY_ROW
}

int32_t warranty_table::get_tbw_warranty_by_part_number(const std::string& part_number) const {
  auto it = tbw_by_part_number_.find(part_number.substr(0, k_key_length));
  return it == tbw_by_part_number_.end() ? -1 : it->second;
}

}  // namespace vlx
