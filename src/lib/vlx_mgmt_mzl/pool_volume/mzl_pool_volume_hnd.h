// The pool-volume handle the pool-volume manager makes: the generated one,
// which on every refresh also holds whether this host is its cluster's
// master; its parent pool and file system are what the manager sets, at
// any time (a parent set after the first refresh reaches the next record);
// a volume whose device name begins with "_" is hidden from the user.
#pragma once

#include <mutex>

#include "vlx_mgmt/common/replicated_handle_helper.h"
#include "vlx_mgmt_mzl/pool_volume/generated/pool_volume_hnd_gen.h"

namespace vlx {

class mzl_pool_volume_hnd : public pool_volume_hnd_gen {
 public:
  mzl_pool_volume_hnd(boost::shared_ptr<mzl_os_api> api,
                      boost::shared_ptr<replicated_handle_helper> helper, const_string_ptr_t uuid,
                      void* sdk_handle, ini_parser_ptr update_interval_parser);
  ~mzl_pool_volume_hnd() override;

  // Set by the manager; a null uuid takes the parent away.
  void set_parent_pool(const_string_ptr_t uuid);
  void set_parent_file_system(const_string_ptr_t uuid);

  const_string_ptr_t get_parent_pool() override;
  bool has_parent_pool() override;
  const_string_ptr_t get_parent_file_system() override;
  bool has_parent_file_system() override;
  // Always present: 1 when the library reports a device name beginning with
  // "_", else 0 (also without a device name).
  std::uint8_t get_hidden_from_ui() override;
  bool has_hidden_from_ui() override;
  boost::shared_ptr<const std::string> get_persistent_paths() override;
  bool has_persistent_paths() override;

  bool update_has_is_master(pool_volume_priv* old_record, pool_volume_priv* new_record) override;

 private:
  boost::shared_ptr<replicated_handle_helper> helper_;
  std::mutex parents_mutex_;
  const_string_ptr_t parent_pool_;
  const_string_ptr_t parent_file_system_;
};

}  // namespace vlx
