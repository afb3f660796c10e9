// The adapter handle: the generated adapter handle with the short product
// name derived from the long one when the device reports none.
#pragma once

#include "vlx_mgmt_mzl/adapter/generated/adapter_hnd_gen.h"

namespace vlx {

class adapter_hnd : public adapter_hnd_gen {
 public:
  adapter_hnd(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid, void* sdk_handle,
              ini_parser_ptr update_interval_parser);
  ~adapter_hnd() override;

  // The generated static data; then, when the device gave a product name
  // but no short one, the short name of the name table, if it has one.
  void populate_static_data(adapter_priv* record) override;
};

}  // namespace vlx
