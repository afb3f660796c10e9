#include "vlx_mgmt_mzl/nbm_raid_rel/nbm_raid_rel_mgr.h"

#include "vlx_mgmt_mzl/raid/raid_hnd.h"

namespace vlx {

vlx_logger nbm_raid_rel_mgr::logger() {
  static const vlx_logger l = get_logger("nbm_raid_rel_mgr");
  return l;
}

nbm_raid_rel_mgr::nbm_raid_rel_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr,
                                   ini_parser_ptr update_interval_parser)
    : nbm_relation_mgr(std::move(api), data_mgr, std::move(update_interval_parser),
                       managed_object_type::RAID, logger()) {}

nbm_raid_rel_mgr::~nbm_raid_rel_mgr() = default;

managed_object_type::enumeration nbm_raid_rel_mgr::get_mobj_type() {
  return managed_object_type::NBM_RAID_REL;
}

void nbm_raid_rel_mgr::init() {
  if (extents_) {
    connections_.push_back(extents_->register_extent_used_by_raid(
        [this](boost::shared_ptr<extent_hnd> extent, boost::shared_ptr<hnd_base> raid) {
          extent_used_by_raid_avail(std::move(extent), std::move(raid));
        }));
  }
  connect_removals();
  nbm_relation_mgr::init();
}

void nbm_raid_rel_mgr::extent_used_by_raid_avail(boost::shared_ptr<extent_hnd> extent,
                                                 boost::shared_ptr<hnd_base> raid) {
  auto set = boost::dynamic_pointer_cast<raid_hnd>(raid);
  if (!set || !set->get_uuid() || !extent || !extent->get_uuid()) return;
  const_string_ptr_t module = module_of(extent);
  if (!module) return;
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  const_string_ptr_t raid_uuid = set->get_uuid();
  relate(module, *raid_uuid, *extent->get_uuid(), [&raid_uuid](nbm_raid_rel_hnd& h) {
    h.set_parent_raid(raid_uuid, nullptr);
  });
}

}  // namespace vlx
