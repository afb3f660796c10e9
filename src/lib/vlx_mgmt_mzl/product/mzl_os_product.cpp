#include "vlx_mgmt_mzl/product/mzl_os_product.h"

#include <cstdint>

#include <boost/make_shared.hpp>

#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/cluster/cluster_mgr.h"
#include "vlx_mgmt_mzl/disk/disk_mgr.h"
#include "vlx_mgmt_mzl/extent/extent_mgr.h"
#include "vlx_mgmt_mzl/file_system/file_system_mgr.h"
#include "vlx_mgmt_mzl/mzl_os_api.h"
#include "vlx_mgmt_mzl/mzl_os_attribute_table_provider.h"
#include "vlx_mgmt_mzl/os_storage/mzl_os.h"
#include "vlx_mgmt_mzl/os_storage/production_mzl_os_api.h"
#include "vlx_mgmt_mzl/pool/mzl_pool_mgr.h"
#include "vlx_mgmt_mzl/pool/pool_mgr.h"
#include "vlx_mgmt_mzl/pool_volume/mzl_pool_volume_mgr.h"
#include "vlx_mgmt_mzl/pool_volume/pool_volume_mgr.h"
#include "vlx_mgmt_mzl/product_hooks.h"
#include "vlx_mgmt_mzl/raid/mzl_raid_mgr.h"
#include "vlx_mgmt_mzl/raid/raid_mgr.h"

namespace vlx {

mzl_os_product::mzl_os_product() : mzl_os_product(boost::make_shared<production_mzl_os_api>()) {}

mzl_os_product::mzl_os_product(boost::shared_ptr<mzl_os_api> api)
    : library_product(std::move(api), "mzl_os_product", "Failed to set cache interval on mzl_os sdk for ") {}

mzl_os_product::~mzl_os_product() = default;

sdk_product_type::enumeration mzl_os_product::get_product_type() const {
  return sdk_product_type::MZL_OS;
}

bool mzl_os_product::initialize(vortel_data_mgr& data_mgr) {
  mzl_os_init_error_strings();
  vlx_error_t err{};
  if (!init_unlocked_library(api_.get(), err)) {
    VLX_LOG_DEBUG(logger_, "Failed to initialize SDK. MZL_OS functionality will not be available. "
                           "Detail: "
                               << err.message);
    return false;
  }
  // This platform answers 15 to both switches; the library then scans when
  // asked, which is what the managers do.
  api_->set_blkid_async_enabled(1, nullptr);
  api_->set_lvm_async_enabled(1, nullptr);
  register_error_messages(30000, &mzl_os_get_error_message);
  register_new_bucket_provider(sdk_product_type::MZL_OS, &new_mzl_os_bucket);
  mobj_type_registry::register_operation_types_provider(sdk_product_type::MZL_OS,
                                                        &managed_object_type::mzl_os_operation_types);
  mobj_type_registry::register_mgr_update_interval_provider(
      sdk_product_type::MZL_OS, &managed_object_type::get_mzl_os_update_interval);
  attribute_table::providers_.push_back(boost::make_shared<mzl_os_attribute_table_provider>());

  const ini_parser_ptr parser = data_mgr.get_update_interval_parser();
  boost::shared_ptr<mzl_os_api> api = api_;
  setup_recache_interval(managed_object_type::POOL_VOLUME,
                         [api](std::uint32_t s, vlx_error_t* e) {
                           return api->pool_volume_set_recache_interval_seconds(s, e);
                         },
                         parser);
  setup_recache_interval(managed_object_type::POOL,
                         [api](std::uint32_t s, vlx_error_t* e) {
                           return api->pool_set_recache_interval_seconds(s, e);
                         },
                         parser);
  setup_recache_interval(managed_object_type::FILE_SYSTEM,
                         [api](std::uint32_t s, vlx_error_t* e) {
                           return api->file_system_set_recache_interval_seconds(s, e);
                         },
                         parser);
  VLX_LOG_INFO(logger_, "SDK: mzl os library initialized.");
  return true;
}

void mzl_os_product::register_managers(vortel_data_mgr& dm) const {
  using t = managed_object_type;
  boost::shared_ptr<mzl_os_api> api = api_;
  if (dm.get_gather_volume_information()) {
    // The extent manager looks up the disk, pool and RAID managers while it
    // is built, so those come first.
    dm.register_mobj_dependency(t::VSU, t::RAID);
    dm.register_mobj_dependency(t::DISK, t::RAID);
    dm.register_mobj_dependency(t::DISK, t::POOL);
    dm.register_mobj_dependency(t::RAID, t::POOL);
    dm.register_mobj_dependency(t::DISK, t::EXTENT);
    dm.register_mobj_dependency(t::POOL, t::EXTENT);
    dm.register_mobj_dependency(t::RAID, t::EXTENT);
    dm.register_mobj_dependency(t::EXTENT, t::FILE_SYSTEM);
    dm.register_mobj_dependency(t::POOL, t::POOL_VOLUME);
    dm.register_mobj_dependency(t::POOL_VOLUME, t::FILE_SYSTEM);
    dm.register_manager_creator(t::DISK, [api](const vortel_data_mgr& d) {
      return object_manager_ptr(boost::make_shared<disk_mgr>(api, d.get_update_interval_parser()));
    });
    dm.register_manager_creator(t::EXTENT, [api](const vortel_data_mgr& d) {
      return object_manager_ptr(boost::make_shared<extent_mgr>(api, d, d.get_update_interval_parser()));
    });
    dm.register_manager_creator(t::POOL, [](const vortel_data_mgr& d) {
      return object_manager_ptr(boost::make_shared<pool_mgr>(d.get_update_interval_parser()));
    });
    dm.register_manager_creator(t::POOL_VOLUME, [](const vortel_data_mgr& d) {
      return object_manager_ptr(
          boost::make_shared<pool_volume_mgr>(d.get_mgr(t::HOST), d.get_update_interval_parser()));
    });
    dm.register_manager_creator(t::FILE_SYSTEM, [api](const vortel_data_mgr& d) {
      return object_manager_ptr(
          boost::make_shared<file_system_mgr>(api, d, d.get_update_interval_parser()));
    });
    dm.register_manager_creator(t::RAID, [](const vortel_data_mgr& d) {
      return object_manager_ptr(boost::make_shared<raid_mgr>(d.get_update_interval_parser()));
    });
    dm.register_manager_creator(t::CLUSTER, [api](const vortel_data_mgr& d) {
      return object_manager_ptr(boost::make_shared<cluster_mgr>(api, d, d.get_update_interval_parser()));
    });
  }
  // Without volume information the compound managers do not exist and these
  // find nothing to do.
  dm.register_post_create_fn([api](const vortel_data_mgr& d) {
    if (auto raids = get_manager<t::RAID>(d)) {
      raids->register_sub_mgr(boost::make_shared<mzl_raid_mgr>(api, d.get_update_interval_parser()));
    }
  });
  dm.register_post_create_fn([api](const vortel_data_mgr& d) {
    if (auto pools = get_manager<t::POOL>(d)) {
      pools->register_sub_mgr(
          boost::make_shared<mzl_pool_mgr>(api, d.get_mgr(t::HOST), d.get_update_interval_parser()));
    }
  });
  dm.register_post_create_fn([api](const vortel_data_mgr& d) {
    if (auto volumes = get_manager<t::POOL_VOLUME>(d)) {
      volumes->register_sub_mgr(boost::make_shared<mzl_pool_volume_mgr>(
          api, d.get_mgr(t::HOST), d, d.get_update_interval_parser()));
    }
  });
}

void mzl_os_product::register_start_cmd_funcs(vortel_data_mgr&, boost::shared_ptr<command_mgr>) const {}

}  // namespace vlx
