#include "vlx_agent_payload/purveyor/purveyor_factory.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "vlx_agent_payload/purveyor/create_purveyors.h"
#include "vlx_agent_payload/purveyor/pb_purveyor.h"

namespace vlx {

purveyor_factory::purveyor_factory(boost::shared_ptr<vortel_data_mgr> data_mgr,
                                   boost::shared_ptr<const mobj_type_set_t> mobj_types,
                                   bool drop_identifying_attrs, purveyor_map_t* purveyors)
    : data_mgr_(std::move(data_mgr)),
      mobj_types_(std::move(mobj_types)),
      drop_identifying_attrs_(drop_identifying_attrs),
      purveyors_(purveyors) {}

purveyor_factory::~purveyor_factory() = default;

void pb_purveyor_factory::create(managed_object_type::enumeration type) {
  pb_transform_fn_t transform = nullptr;
  for (auto lookup : {mgmt_lookup_pb_transform, mzl_lookup_pb_transform,
                      mzl_os_lookup_pb_transform, mzl_pelk_lookup_pb_transform,
                      hlv_lookup_pb_transform}) {
    transform = lookup(type);
    if (transform) break;
  }
  if (!mobj_types_ || mobj_types_->count(type) == 0) return;
  object_manager_ptr mgr = data_mgr_ ? data_mgr_->get_mgr(type) : object_manager_ptr();
  if (!mgr) return;
  (*purveyors_)[type] =
      boost::make_shared<pb_purveyor>(type, mgr, transform, drop_identifying_attrs_);
}

}  // namespace vlx
