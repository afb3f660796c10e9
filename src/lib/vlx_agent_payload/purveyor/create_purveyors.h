// Which managed-object types each product contributes to a payload, and
// which transform each product's lookup hands out for a type.
#pragma once

#include <boost/shared_ptr.hpp>

#include "vlx_agent_payload/purveyor/purveyor_factory.h"
#include "vlx_agent_payload/transforms/pb_transform.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {

// Asks MGMT, MZL, MZL_OS, MZL_PELK and HLV, in that order, whether they are
// available, and lets the factory create the types of each available one.
void create_purveyors(const boost::shared_ptr<vortel_data_mgr>& data_mgr,
                      const boost::shared_ptr<purveyor_factory>& factory);

void mgmt_create_purveyors(const boost::shared_ptr<purveyor_factory>& factory);
void mzl_create_purveyors(const boost::shared_ptr<purveyor_factory>& factory);
void mzl_os_create_purveyors(const boost::shared_ptr<purveyor_factory>& factory);
void mzl_pelk_create_purveyors(const boost::shared_ptr<purveyor_factory>& factory);
void hlv_create_purveyors(const boost::shared_ptr<purveyor_factory>& factory);

// The transform entry point of a type of the product, or null.
pb_transform_fn_t mgmt_lookup_pb_transform(managed_object_type::enumeration type);
pb_transform_fn_t mzl_lookup_pb_transform(managed_object_type::enumeration type);
pb_transform_fn_t mzl_os_lookup_pb_transform(managed_object_type::enumeration type);
pb_transform_fn_t mzl_pelk_lookup_pb_transform(managed_object_type::enumeration type);
pb_transform_fn_t hlv_lookup_pb_transform(managed_object_type::enumeration type);

}  // namespace vlx
