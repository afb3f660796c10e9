/*
 * Supplies the parts of a pool-volume handle that go beyond a plain library field: the parents the
 * manager assigns, the hidden flag, the joined persistent paths and the cluster-master state. The
 * generated base takes them into its record through the overridden getters and update step. One
 * mutex guards both parent pointers, because the manager may set them while a refresh reads them.
 */
#include "vlx_mgmt_mzl/pool_volume/mzl_pool_volume_hnd.h"

namespace vlx {

mzl_pool_volume_hnd::mzl_pool_volume_hnd(boost::shared_ptr<mzl_os_api> api,
                                         boost::shared_ptr<replicated_handle_helper> helper,
                                         const_string_ptr_t uuid, void* sdk_handle,
                                         ini_parser_ptr update_interval_parser)
    : pool_volume_hnd_gen(std::move(api), std::move(uuid), sdk_handle,
                          std::move(update_interval_parser)),
      helper_(std::move(helper)) {}

mzl_pool_volume_hnd::~mzl_pool_volume_hnd() { helper_.reset(); }

void mzl_pool_volume_hnd::set_parent_pool(const_string_ptr_t uuid) {
  std::lock_guard<std::mutex> lock(parents_mutex_);
  parent_pool_ = std::move(uuid);
}

void mzl_pool_volume_hnd::set_parent_file_system(const_string_ptr_t uuid) {
  std::lock_guard<std::mutex> lock(parents_mutex_);
  parent_file_system_ = std::move(uuid);
}

// Returns a copy of the pointer taken under the lock, so the text stays alive for the caller even
// if a setter replaces the parent.
const_string_ptr_t mzl_pool_volume_hnd::get_parent_pool() {
  std::lock_guard<std::mutex> lock(parents_mutex_);
  return parent_pool_;
}

bool mzl_pool_volume_hnd::has_parent_pool() {
  std::lock_guard<std::mutex> lock(parents_mutex_);
  return static_cast<bool>(parent_pool_);
}

const_string_ptr_t mzl_pool_volume_hnd::get_parent_file_system() {
  std::lock_guard<std::mutex> lock(parents_mutex_);
  return parent_file_system_;
}

bool mzl_pool_volume_hnd::has_parent_file_system() {
  std::lock_guard<std::mutex> lock(parents_mutex_);
  return static_cast<bool>(parent_file_system_);
}

// The name is asked for only once the library says there is one. "_tmp" gives 1, "data" gives 0,
// and a null or empty name gives 0.
std::uint8_t mzl_pool_volume_hnd::get_hidden_from_ui() {
  vlx_error_t err{};
  if (!api_ || api_->has_device_name(backing_handle_, &err) == 0) return 0;
  const char* name = api_->device_name(backing_handle_, &err);
  return name != nullptr && name[0] == '_' ? 1 : 0;
}

bool mzl_pool_volume_hnd::has_hidden_from_ui() { return true; }

boost::shared_ptr<const std::string> mzl_pool_volume_hnd::get_persistent_paths() {
  return get_persistent_paths_ptr();
}

bool mzl_pool_volume_hnd::has_persistent_paths() { return !get_persistent_paths_ptr()->empty(); }

bool mzl_pool_volume_hnd::update_has_is_master(pool_volume_priv* old_record,
                                               pool_volume_priv* new_record) {
  // Stored before the generated step, so that this refresh already works with the current state;
  // without a helper the stored value stays as it was.
  if (helper_) set_is_master(helper_->is_host_cluster_master() ? 1 : 0, nullptr);
  return pool_volume_hnd_gen::update_has_is_master(old_record, new_record);
}

}  // namespace vlx
