#include "vlx_agent_payload/purveyor/create_purveyors.h"

#include <initializer_list>
#include <utility>

#include "vlx_agent_payload/transforms/generated/pb_transforms.h"

namespace vlx {

namespace {

using mot = managed_object_type;

void create_all(const boost::shared_ptr<purveyor_factory>& factory,
                std::initializer_list<managed_object_type::enumeration> types) {
  for (managed_object_type::enumeration type : types) factory->create(type);
}

}  // namespace

void create_purveyors(const boost::shared_ptr<vortel_data_mgr>& data_mgr,
                      const boost::shared_ptr<purveyor_factory>& factory) {
  using create_fn = void (*)(const boost::shared_ptr<purveyor_factory>&);
  static const std::pair<sdk_product_type::enumeration, create_fn> products[] = {
      {sdk_product_type::MGMT, mgmt_create_purveyors},
      {sdk_product_type::MZL, mzl_create_purveyors},
      {sdk_product_type::MZL_OS, mzl_os_create_purveyors},
      {sdk_product_type::MZL_PELK, mzl_pelk_create_purveyors},
      {sdk_product_type::HLV, hlv_create_purveyors},
  };
  for (const auto& [product, create] : products)
    if (data_mgr->is_product_available(product)) create(factory);
}

void mgmt_create_purveyors(const boost::shared_ptr<purveyor_factory>& factory) {
  create_all(factory, {mot::AGENT_PUSH_INFO, mot::COMMAND, mot::HOST});
}

void mzl_create_purveyors(const boost::shared_ptr<purveyor_factory>& factory) {
  create_all(factory, {mot::ADAPTER, mot::NBM, mot::NBM_POOL_REL, mot::NBM_RAID_REL, mot::VSU});
}

void mzl_os_create_purveyors(const boost::shared_ptr<purveyor_factory>& factory) {
  create_all(factory, {mot::CLUSTER, mot::DISK, mot::EXTENT, mot::FILE_SYSTEM, mot::POOL,
                       mot::POOL_VOLUME, mot::RAID});
}

void mzl_pelk_create_purveyors(const boost::shared_ptr<purveyor_factory>& factory) {
  create_all(factory, {mot::APPLIANCE, mot::BOOT_RAID, mot::CHASSIS, mot::CNA, mot::DRIVE,
                       mot::FAN, mot::INITIATOR, mot::INITIATOR_GROUP, mot::QEL_SOFTWARE,
                       mot::QEL_SOFTWARE_APPLIANCE_REL, mot::LUN, mot::LUN_INITIATOR_REL,
                       mot::PORT, mot::PSU, mot::SNMP_SETTINGS, mot::T10PI, mot::TARGET,
                       mot::TEMP_SENSOR});
}

void hlv_create_purveyors(const boost::shared_ptr<purveyor_factory>& factory) {
  create_all(factory, {mot::CACHE_INSTANCE_STATS, mot::CACHE_PRIMARY, mot::HLV_CACHE_INSTANCE,
                       mot::HLV_DRIVER, mot::PHYSICAL_CACHE_DEV, mot::PHYSICAL_CACHE_POOL,
                       mot::SOFTWARE, mot::VCENTER, mot::VM, mot::VME, mot::VME_HOST});
}

namespace {

// The product whose lookup hands out a transform class (none: no lookup).
enum class lookup_product { mgmt, mzl, mzl_os, mzl_pelk, hlv, none };

struct transform_row {
  lookup_product product;
  managed_object_type::enumeration type;
  pb_transform_fn_t transform;
};

constexpr transform_row transform_rows[] = {
#define VLX_PB_TRANSFORM(stem, type, product) \
  {lookup_product::product, mot::type, &stem##_pb_transform::transform_to_pb},
#include "vlx_agent_payload/transforms/generated/pb_transform_classes.inc"
};

pb_transform_fn_t lookup(lookup_product product, managed_object_type::enumeration type) {
  for (const transform_row& row : transform_rows)
    if (row.product == product && row.type == type) return row.transform;
  return nullptr;
}

}  // namespace

pb_transform_fn_t mgmt_lookup_pb_transform(managed_object_type::enumeration type) {
  return lookup(lookup_product::mgmt, type);
}

pb_transform_fn_t mzl_lookup_pb_transform(managed_object_type::enumeration type) {
  return lookup(lookup_product::mzl, type);
}

pb_transform_fn_t mzl_os_lookup_pb_transform(managed_object_type::enumeration type) {
  return lookup(lookup_product::mzl_os, type);
}

pb_transform_fn_t mzl_pelk_lookup_pb_transform(managed_object_type::enumeration type) {
  return lookup(lookup_product::mzl_pelk, type);
}

pb_transform_fn_t hlv_lookup_pb_transform(managed_object_type::enumeration type) {
  return lookup(lookup_product::hlv, type);
}

}  // namespace vlx
