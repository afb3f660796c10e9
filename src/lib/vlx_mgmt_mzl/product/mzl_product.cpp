#include "vlx_mgmt_mzl/product/mzl_product.h"

#include <cstdint>

#include <boost/make_shared.hpp>

#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/command/op_command_creator.h"
#include "vlx_mgmt/command/settable_command_creator.h"
#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/host_mgr.h"
#include "vlx_mgmt_mzl/adapter/adapter_mgr.h"
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"
#include "vlx_mgmt_mzl/host/mzl_host_mgr.h"
#include "vlx_mgmt_mzl/host_download_firmware/host_download_firmware_mgr.h"
#include "vlx_mgmt_mzl/mzl_attribute_table_provider.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/nbm_attach/nbm_attach_mgr.h"
#include "vlx_mgmt_mzl/nbm_detach/nbm_detach_mgr.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_mgr.h"
#include "vlx_mgmt_mzl/nbm_pool_rel/nbm_pool_rel_mgr.h"
#include "vlx_mgmt_mzl/nbm_raid_rel/nbm_raid_rel_mgr.h"
#include "vlx_mgmt_mzl/nbm_update/nbm_update_mgr.h"
#include "vlx_mgmt_mzl/os_storage/production_mzl_os_api.h"
#include "vlx_mgmt_mzl/product_hooks.h"
#include "vlx_mgmt_mzl/vsu/vsu_mgr.h"

namespace vlx {

mzl_product::mzl_product()
    : mzl_product(boost::make_shared<production_mzl_api>(boost::make_shared<production_mzl_os_api>())) {}

mzl_product::mzl_product(boost::shared_ptr<mzl_api> api)
    : library_product(std::move(api), "mzl_product", "Failed to set cache interval on mzl sdk for ") {}

mzl_product::~mzl_product() = default;

sdk_product_type::enumeration mzl_product::get_product_type() const { return sdk_product_type::MZL; }

bool mzl_product::initialize(vortel_data_mgr&) {
  mzl_init_error_strings();
  vlx_error_t err{};
  if (!init_unlocked_library(api_.get(), err)) {
    VLX_LOG_DEBUG(logger_, "Failed to initialize SDK. MZL functionality will not be available. Detail: "
                               << err.message);
    return false;
  }
  register_error_messages(8, &mzl_get_error_message);
  register_new_bucket_provider(sdk_product_type::MZL, &new_mzl_bucket);
  mobj_type_registry::register_operation_types_provider(sdk_product_type::MZL,
                                                        &managed_object_type::mzl_operation_types);
  mobj_type_registry::register_mgr_update_interval_provider(
      sdk_product_type::MZL, &managed_object_type::get_mzl_update_interval);
  attribute_table::providers_.push_back(boost::make_shared<mzl_attribute_table_provider>());
  VLX_LOG_INFO(logger_, "SDK: MZL library located and initialized.");
  return true;
}

void mzl_product::register_managers(vortel_data_mgr& dm) const {
  using t = managed_object_type;
  boost::shared_ptr<mzl_api> api = api_;
  // A pair (a, b): the manager of a is made and refreshed before that of b.
  dm.register_manager_creator(t::NBM, [api](const vortel_data_mgr& d) {
    return object_manager_ptr(
        boost::make_shared<nbm_mgr>(api, d.get_update_interval_parser(), d.get_debug()));
  });
  dm.register_mobj_dependency(t::COMMAND, t::HOST);
  dm.register_mobj_dependency(t::COMMAND, t::NBM);
  dm.register_mobj_dependency(t::NBM, t::NBM_ATTACH);
  dm.register_manager_creator(t::NBM_ATTACH, [api](const vortel_data_mgr& d) {
    return object_manager_ptr(boost::make_shared<nbm_attach_mgr>(api, d));
  });
  dm.register_mobj_dependency(t::NBM, t::NBM_DETACH);
  dm.register_manager_creator(t::NBM_DETACH, [api](const vortel_data_mgr& d) {
    return object_manager_ptr(boost::make_shared<nbm_detach_mgr>(api, d));
  });
  dm.register_mobj_dependency(t::NBM, t::NBM_FORMAT);
  dm.register_mobj_dependency(t::NBM_ATTACH, t::NBM_FORMAT);
  dm.register_mobj_dependency(t::NBM_DETACH, t::NBM_FORMAT);
  dm.register_manager_creator(t::NBM_FORMAT, [api](const vortel_data_mgr& d) {
    return object_manager_ptr(boost::make_shared<nbm_format_mgr>(api, d));
  });
  dm.register_mobj_dependency(t::NBM, t::NBM_UPDATE);
  dm.register_mobj_dependency(t::NBM_DETACH, t::NBM_UPDATE);
  dm.register_manager_creator(t::NBM_UPDATE, [api](const vortel_data_mgr& d) {
    return object_manager_ptr(boost::make_shared<nbm_update_mgr>(api, d));
  });
  // The adapter manager follows the module manager it is given.
  dm.register_mobj_dependency(t::NBM, t::ADAPTER);
  dm.register_manager_creator(t::ADAPTER, [api](const vortel_data_mgr& d) {
    return object_manager_ptr(boost::make_shared<adapter_mgr>(
        api, get_manager<t::NBM>(d), d.get_update_interval_parser(), d.get_debug()));
  });
  if (dm.get_gather_volume_information()) {
    dm.register_mobj_dependency(t::CLUSTER, t::HOST);
    dm.register_mobj_dependency(t::VSU, t::NBM_POOL_REL);
    dm.register_mobj_dependency(t::EXTENT, t::NBM_POOL_REL);
    dm.register_mobj_dependency(t::POOL, t::NBM_POOL_REL);
    dm.register_mobj_dependency(t::VSU, t::NBM_RAID_REL);
    dm.register_mobj_dependency(t::EXTENT, t::NBM_RAID_REL);
    dm.register_mobj_dependency(t::RAID, t::NBM_RAID_REL);
    dm.register_mobj_dependency(t::HOST, t::POOL_VOLUME);
    dm.register_mobj_dependency(t::HOST, t::POOL);
    dm.register_manager_creator(t::NBM_POOL_REL, [api](const vortel_data_mgr& d) {
      return object_manager_ptr(boost::make_shared<nbm_pool_rel_mgr>(api, d, d.get_update_interval_parser()));
    });
    dm.register_manager_creator(t::NBM_RAID_REL, [api](const vortel_data_mgr& d) {
      return object_manager_ptr(boost::make_shared<nbm_raid_rel_mgr>(api, d, d.get_update_interval_parser()));
    });
  }
  dm.register_mobj_dependency(t::NBM, t::VSU);
  dm.register_mobj_dependency(t::DISK, t::VSU);
  dm.register_manager_creator(t::VSU, [api](const vortel_data_mgr& d) {
    return object_manager_ptr(boost::make_shared<vsu_mgr>(api, d));
  });
  dm.register_mobj_dependency(t::HOST, t::HOST_DOWNLOAD_FIRMWARE);
  dm.register_manager_creator(t::HOST_DOWNLOAD_FIRMWARE, [api](const vortel_data_mgr& d) {
    return object_manager_ptr(boost::make_shared<host_download_firmware_mgr>(api, d));
  });
  // A finished download can change the modules' available firmware.
  dm.register_operation_mobj_dependency(t::HOST_DOWNLOAD_FIRMWARE, t::NBM);
  dm.register_post_create_fn(
      [api](const vortel_data_mgr& d) { mzl_host_mgr::join_host_manager(api, d); });
}

void mzl_product::register_start_cmd_funcs(vortel_data_mgr& data_mgr,
                                           boost::shared_ptr<command_mgr> cmd_mgr) const {
  if (!cmd_mgr) return;
  using t = managed_object_type;
  vortel_data_mgr* dm = &data_mgr;
  const struct {
    operation_type::enumeration op;
    t::enumeration parent;
    t::enumeration object;
  } operations[] = {{operation_type::ATTACH_NBM, t::NBM, t::NBM_ATTACH},
                    {operation_type::DETACH_NBM, t::NBM, t::NBM_DETACH},
                    {operation_type::FORMAT_NBM, t::NBM, t::NBM_FORMAT},
                    {operation_type::UPDATE_FW_NBM, t::NBM, t::NBM_UPDATE},
                    {operation_type::DOWNLOAD_FIRMWARE_FILE, t::HOST, t::HOST_DOWNLOAD_FIRMWARE}};
  for (const auto& o : operations) {
    const t::enumeration object = o.object;
    cmd_mgr->register_start_cmd_fn(o.op, o.parent,
                                   [dm, object](command_priv_ptr command, mobj_changes_signal_t& signal) {
                                     return operation_command_creator::create_with_update(
                                         dm, object, std::move(command), signal);
                                   });
  }
  for (t::enumeration parent : {t::NBM, t::VSU}) {
    cmd_mgr->register_start_cmd_fn(operation_type::UPDATE_OBJ, parent,
                                   [dm](command_priv_ptr command, mobj_changes_signal_t& signal) {
                                     return settable_command_creator::create(dm, std::move(command),
                                                                             signal);
                                   });
  }
}

}  // namespace vlx
