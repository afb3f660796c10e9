#include "vlx_mgmt_mzl/adapter/adapter_hnd.h"

#include <string>

#include <boost/make_shared.hpp>

#include "vlx_mgmt_mzl/adapter/product_name_short_table.h"

namespace vlx {

adapter_hnd::adapter_hnd(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid,
                         void* sdk_handle, ini_parser_ptr update_interval_parser)
    : adapter_hnd_gen(std::move(api), std::move(uuid), sdk_handle,
                      std::move(update_interval_parser)) {}

adapter_hnd::~adapter_hnd() = default;

void adapter_hnd::populate_static_data(adapter_priv* record) {
  adapter_hnd_gen::populate_static_data(record);
  if (record->has_product_name_short()) return;
  if (!record->has_product_name() || !record->get_product_name()) return;
  const char* short_name =
      product_name_short_table::map_long_product_name_to_short(record->get_product_name()->c_str());
  if (short_name != nullptr) {
    record->set_product_name_short(boost::make_shared<const std::string>(short_name));
  }
}

}  // namespace vlx
