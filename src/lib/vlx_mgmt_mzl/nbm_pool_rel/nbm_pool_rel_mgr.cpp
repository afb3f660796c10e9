#include "vlx_mgmt_mzl/nbm_pool_rel/nbm_pool_rel_mgr.h"

#include <utility>
#include <vector>

namespace vlx {

vlx_logger nbm_pool_rel_mgr::logger() {
  static const vlx_logger l = get_logger("nbm_pool_rel_mgr");
  return l;
}

nbm_pool_rel_mgr::nbm_pool_rel_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr,
                                   ini_parser_ptr update_interval_parser)
    : nbm_relation_mgr(std::move(api), data_mgr, std::move(update_interval_parser),
                       managed_object_type::POOL, logger()) {}

nbm_pool_rel_mgr::~nbm_pool_rel_mgr() = default;

managed_object_type::enumeration nbm_pool_rel_mgr::get_mobj_type() {
  return managed_object_type::NBM_POOL_REL;
}

void nbm_pool_rel_mgr::init() {
  if (extents_) {
    connections_.push_back(extents_->register_pool_with_disk_extents_availability(
        [this](const std::string& pool, const std::set<std::string>& extents) {
          pool_with_disk_extents_available(pool, extents);
        }));
  }
  connect_removals();
  nbm_relation_mgr::init();
}

void nbm_pool_rel_mgr::pool_with_disk_extents_available(const std::string& pool_uuid,
                                                        const std::set<std::string>& extent_uuids) {
  if (!extents_) return;
  // The extents' modules are asked for before this manager's mutex is
  // taken: the extent and storage-unit managers are never entered with it
  // held, whoever calls.
  std::vector<std::pair<std::string, const_string_ptr_t>> modules;
  for (const std::string& extent_uuid : extent_uuids) {
    auto extent = boost::dynamic_pointer_cast<extent_hnd>(extents_->get_mobj_handle(extent_uuid));
    if (!extent) continue;
    if (const_string_ptr_t module = module_of(extent)) modules.emplace_back(extent_uuid, module);
  }
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  for (const auto& [extent_uuid, module] : modules) {
    relate(module, pool_uuid, extent_uuid, [&pool_uuid](nbm_pool_rel_hnd& h) {
      h.set_parent_pool(boost::make_shared<const std::string>(pool_uuid), nullptr);
    });
  }
}

}  // namespace vlx
