/*
 * Connects the management library to the provider. The register functions hand creators and
 * command starters to the data and command managers, which run them later; initialize starts the
 * management API and then announces error messages, intervals, operation types and attribute
 * tables to shared registries. One management API object is shared by the product and the managers
 * it creates. finalize takes the bug-report gatherer back out and then stops the API.
 */
#include "vlx_mgmt/product/mgmt_product.h"

#include <cstdint>

#include <boost/make_shared.hpp>

#include "vlx_mgmt/bug_report/bug_report_mgr.h"
#include "vlx_mgmt/bug_report/bug_report_svc.h"
#include "vlx_mgmt/bug_report/mgmt_bug_report_gatherer.h"
#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/command/op_command_creator.h"
#include "vlx_mgmt/command/settable_command_creator.h"
#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/common/mgmt_attribute_table_provider.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/host_mgr.h"
#include "vlx_mgmt/host/mgmt_host_mgr.h"
#include "vlx_mgmt/mgmt_api/production_mgmt_api.h"

#ifndef VLX_MZL_UNLOCK_CODE
#error "VLX_MZL_UNLOCK_CODE (the system's private-field access value) must be defined"
#endif

namespace vlx {
namespace {

const std::string k_loopback_v4 = "127.0.0.1";
// Debian-style systems map their own host name to this second loopback address in /etc/hosts.
const std::string k_loopback_host = "127.0.1.1";
const std::string k_loopback_v6 = "::1";

}  // namespace

// Uses the in-process API by default. The other constructor accepts any back end, even a null one:
// initialize then fails with 11 and finalize skips the stop.
mgmt_product::mgmt_product() : mgmt_product(boost::make_shared<production_mgmt_api>()) {}

mgmt_product::mgmt_product(boost::shared_ptr<mgmt_api> api)
    : api_(std::move(api)), logger_(get_logger("mgmt_product")) {}

mgmt_product::~mgmt_product() = default;

sdk_product_type::enumeration mgmt_product::get_product_type() const { return sdk_product_type::MGMT; }

boost::shared_ptr<std::vector<sdk_product_type::enumeration>> mgmt_product::get_product_dependencies()
    const {
  // No dependencies is an empty list, not a null pointer, so a caller can loop over it directly.
  return boost::make_shared<std::vector<sdk_product_type::enumeration>>();
}

void mgmt_product::register_managers(vortel_data_mgr& data_mgr) const {
  // The creators below capture this local copy, not the product, so they share ownership of the
  // API and do not depend on the product's lifetime.
  boost::shared_ptr<mgmt_api> api = api_;
  data_mgr.register_manager_creator(managed_object_type::HOST, [](const vortel_data_mgr& dm) {
    return object_manager_ptr(boost::make_shared<host_mgr>(dm.get_update_interval_parser()));
  });
  // The host first: its manager is created and refreshed before the service
  // logs that run on it.
  data_mgr.register_mobj_dependency(managed_object_type::HOST, managed_object_type::BUG_REPORT);
  data_mgr.register_manager_creator(managed_object_type::BUG_REPORT, [api](const vortel_data_mgr& dm) {
    return object_manager_ptr(boost::make_shared<bug_report_mgr>(api, dm));
  });
  // The management host manager is attached to an existing host manager, so this has to wait until
  // the managers are created. If there is no host manager, nothing is attached.
  data_mgr.register_post_create_fn([api](const vortel_data_mgr& dm) {
    boost::shared_ptr<host_mgr> hosts = get_manager<managed_object_type::HOST>(dm);
    if (!hosts) return;
    hosts->register_sub_mgr(boost::make_shared<mgmt_host_mgr>(api, dm));
  });
}

void mgmt_product::register_start_cmd_funcs(vortel_data_mgr& data_mgr,
                                            boost::shared_ptr<command_mgr> cmd_mgr) const {
  if (!cmd_mgr) return;
  // The command functions keep this plain pointer, so the data manager must outlive every command
  // they start.
  vortel_data_mgr* dm = &data_mgr;
  // The command is addressed to the host, but the objects it creates are service logs, so the
  // creator is given BUG_REPORT as the type to update.
  cmd_mgr->register_start_cmd_fn(
      operation_type::CREATE_SYSTEM_LOG, managed_object_type::HOST,
      [dm](command_priv_ptr command, mobj_changes_signal_t& signal) {
        return operation_command_creator::create_with_update(dm, managed_object_type::BUG_REPORT,
                                                             std::move(command), signal);
      });
  cmd_mgr->register_start_cmd_fn(operation_type::UPDATE_OBJ, managed_object_type::HOST,
                                 [dm](command_priv_ptr command, mobj_changes_signal_t& signal) {
                                   return settable_command_creator::create(dm, std::move(command), signal);
                                 });
}

bool mgmt_product::initialize(vortel_data_mgr&) {
  // Comes first so that the message logged for a failed init has its text available.
  mgmt_init_error_strings();
  vlx_error_t err{};
  set_error(0, &err);
  // Both management back ends ignore the access argument; it is the one the
  // device product gives its library.
  const vlx_error_code_t code =
      api_ ? api_->init(reinterpret_cast<void*>(static_cast<std::uintptr_t>(VLX_MZL_UNLOCK_CODE)), &err)
           : set_error(11, &err);
  // Code 27 counts as success too. Any other code ends here, before the gatherer and the providers
  // below are registered.
  if (code != 0 && code != vlx_make_error_code(27, 0)) {
    VLX_LOG_ERROR(logger_, "Failed to initialize SDK: " << err.message);
    return false;
  }
  // Once, however often the product is initialised: a second registration
  // would run the bug-report tool twice in every service log.
  if (!gatherer_) {
    gatherer_ = boost::make_shared<mgmt_bug_report_gatherer>();
    bug_report_svc::register_bug_report_gatherer(gatherer_);
  }
  register_error_messages(90000, &mgmt_get_error_message);
  register_new_bucket_provider(sdk_product_type::MGMT, &new_mgmt_bucket);
  mobj_type_registry::register_operation_types_provider(sdk_product_type::MGMT,
                                                        &managed_object_type::mgmt_operation_types);
  mobj_type_registry::register_mgr_update_interval_provider(sdk_product_type::MGMT,
                                                            &mobj_type_registry::get_mgmt_update_interval);
  attribute_table::providers_.push_back(boost::make_shared<mgmt_attribute_table_provider>());
  VLX_LOG_INFO(logger_, "SDK: management library initialized.");
  return true;
}

void mgmt_product::finalize() {
  if (gatherer_) {
    bug_report_svc::unregister_bug_report_gatherer(gatherer_);
    // The reset lets a later initialize register a new gatherer, and makes a second finalize skip
    // this block.
    gatherer_.reset();
  }
  if (api_) api_->fini();
}

boost::shared_ptr<api> mgmt_product::get_api() { return api_; }

// Adds the loopback addresses to what the caller's set already holds; an entry that is there
// already stays single.
void mgmt_product::populate_ip_blacklist(std::set<std::string>& blacklist) {
  blacklist.insert(k_loopback_v4);
  blacklist.insert(k_loopback_host);
  blacklist.insert(k_loopback_v6);
}

}  // namespace vlx
