/*
 * Fills two pool fields from the shared helper just before the generated handle's own step for
 * each field: an override sets the value on this handle, then passes both records to the base
 * method and returns its answer. Without a helper the overrides only forward.
 */
#include "vlx_mgmt_mzl/pool/mzl_pool_hnd.h"

#include <string>

#include <boost/make_shared.hpp>

namespace vlx {

mzl_pool_hnd::mzl_pool_hnd(boost::shared_ptr<mzl_os_api> api,
                           boost::shared_ptr<replicated_handle_helper> helper,
                           const_string_ptr_t uuid, void* sdk_handle,
                           ini_parser_ptr update_interval_parser)
    : pool_hnd_gen(std::move(api), std::move(uuid), sdk_handle, std::move(update_interval_parser)),
      helper_(std::move(helper)) {}

mzl_pool_hnd::~mzl_pool_hnd() { helper_.reset(); }

bool mzl_pool_hnd::update_has_is_master(pool_priv* old_record, pool_priv* new_record) {
  if (helper_) set_is_master(helper_->is_host_cluster_master() ? 1 : 0, nullptr);
  return pool_hnd_gen::update_has_is_master(old_record, new_record);
}

bool mzl_pool_hnd::update_has_replication_uuid(pool_priv* old_record, pool_priv* new_record) {
  // Without a device name the held value stays: absent until a name has
  // been seen, else the last one made.
  if (helper_ && new_record->has_device_name() && new_record->get_device_name()) {
    const_string_ptr_t cluster = helper_->get_parent_cluster_uuid();
    // A null cluster uuid counts as empty text, so device name "vg0" then gives just "vg0".
    std::string joined = cluster ? *cluster : std::string();
    joined += *new_record->get_device_name();
    set_replication_uuid(boost::make_shared<const std::string>(std::move(joined)), nullptr);
  }
  return pool_hnd_gen::update_has_replication_uuid(old_record, new_record);
}

}  // namespace vlx
