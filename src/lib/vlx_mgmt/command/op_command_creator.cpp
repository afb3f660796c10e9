#include "vlx_mgmt/command/op_command_creator.h"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/pointer_cast.hpp>

#include "vlx_mgmt/command/bucket_copier.h"
#include "vlx_mgmt/command/command_params.h"
#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"

namespace vlx {
namespace {

command_fns_t failed_pair(const command_priv_ptr& command, const vlx_error_t& err,
                          mobj_changes_signal_t* signal) {
  return command_fns_t([command, err, signal](bool) { command_mgr::update_failed_cmd(command, err, signal); },
                       &command_mgr::no_op_finish);
}

std::string uuid_of(const command_priv_ptr& command) {
  const_string_ptr_t u = command ? command->get_uuid() : const_string_ptr_t();
  return u ? *u : std::string();
}

}  // namespace

vlx_logger operation_command_creator::logger() {
  static const vlx_logger l = get_logger("operation_command_creator");
  return l;
}

command_fns_t operation_command_creator::create_with_discovery(
    vortel_data_mgr* data_mgr, managed_object_type::enumeration op_type, command_priv_ptr command,
    mobj_changes_signal_t& signal) {
  return create(data_mgr, op_type, std::move(command), signal, true);
}

command_fns_t operation_command_creator::create_with_update(vortel_data_mgr* data_mgr,
                                                            managed_object_type::enumeration op_type,
                                                            command_priv_ptr command,
                                                            mobj_changes_signal_t& signal) {
  return create(data_mgr, op_type, std::move(command), signal, false);
}

command_fns_t operation_command_creator::create(vortel_data_mgr* data_mgr,
                                                managed_object_type::enumeration op_type,
                                                command_priv_ptr command,
                                                mobj_changes_signal_t& signal, bool discovery) {
  vlx_error_t err{};
  set_error(11, &err);
  mobj_bucket_ptr creation_record = new_bucket(op_type);
  if (!creation_record) return failed_pair(command, err, &signal);

  // A text the reader refuses would leave the operation with only the
  // parameters read before the fault: the command fails before anything is
  // made. Only the key is named, never a value.
  command_param_fault fault;
  if (!bucket_copier::command_bucket_to_obj_bucket(command, op_type, creation_record, &fault)) {
    VLX_LOG_ERROR(logger(), "Refused the parameters of command " << uuid_of(command) << ": entry "
                                << fault.entry
                                << (fault.key.empty() ? std::string(" is malformed")
                                                      : " (key " + fault.key + ") is invalid"));
    vlx_error_t invalid{};
    set_error(36, &invalid);
    return failed_pair(command, invalid, &signal);
  }

  op_mgr_base_ptr manager =
      boost::dynamic_pointer_cast<op_mgr_base>(data_mgr ? data_mgr->get_mgr(op_type) : object_manager_ptr());
  if (!manager) return failed_pair(command, err, &signal);

  op_hnd_base_ptr operation = manager->create_operation_from_bucket(creation_record, command->get_uuid(), err);
  if (!operation) return failed_pair(command, err, &signal);

  // The slot holds the operation weakly: the operation holds the slot.
  boost::weak_ptr<hnd_base> source = operation;
  boost::signals2::connection connection = operation->register_changes(
      [data_mgr, command, creation_record, signal_ptr = &signal, discovery, source](
          managed_object_type::enumeration type, const std::string& uuid,
          const attribute_bitset& changed, const attribute_bitset& removed) {
        op_data_changed(data_mgr, command, creation_record, signal_ptr, type, uuid, changed, removed,
                        discovery, source);
      });
  operation->set_status(operation_status::RUNNING);
  const vlx_error_t started = operation->start();
  if (vlx_error_code_of(started) != 0) {
    VLX_LOG_ERROR(logger(), "Failed to start " << managed_object_type::to_string(op_type)
                                               << " command; result=" << vlx_error_code_of(started));
    operation->unregister(connection);
    op_hnd_base_ptr retired = operation;
    manager->destroy_operation(retired);
    return failed_pair(command, started, &signal);
  }

  auto first_call = boost::make_shared<bool>(true);
  hnd_base_ptr handle = operation;
  return command_fns_t(
      [handle, command, first_call](bool force) { update_hnd(handle, command, first_call, force); },
      [manager, operation, connection] { finish(manager, operation, connection); });
}

void operation_command_creator::update_hnd(hnd_base_ptr handle, command_priv_ptr command,
                                           boost::shared_ptr<bool> first_call, bool force) {
  if (!handle) return;
  handle->update_data_cache(force);
  if (!first_call || !*first_call) return;
  *first_call = false;
  mobj_bucket_ptr cached = handle->get_generic_cached_data();
  boost::shared_ptr<const attribute_list> attrs =
      attribute_table::get_attributes_for_objtype(handle->get_mobj_type());
  if (!cached || !attrs) return;
  for (const attribute_type* attr : *attrs) {
    if (bucket_copier::has_command_counterpart(attr) && cached->has_val(attr->key)) {
      bucket_copier::copy_attr(attr, cached, attr->command_attribute, command);
    }
  }
}

void operation_command_creator::finish(op_mgr_base_ptr manager, op_hnd_base_ptr operation,
                                       boost::signals2::connection connection) {
  if (!operation) return;
  operation->unregister(connection);
  if (manager) manager->destroy_operation(operation);
}

void operation_command_creator::op_data_changed(vortel_data_mgr* data_mgr,
                                                const command_priv_ptr& command,
                                                const mobj_bucket_ptr& creation_record,
                                                mobj_changes_signal_t* signal,
                                                managed_object_type::enumeration type,
                                                const std::string& uuid,
                                                const attribute_bitset& changed,
                                                const attribute_bitset& removed, bool discovery,
                                                const boost::weak_ptr<hnd_base>& source) {
  attribute_bitset command_changed;
  attribute_bitset command_removed;
  object_manager_ptr manager = data_mgr ? data_mgr->get_mgr(type) : object_manager_ptr();
  if (!manager) return;
  // The operation's own record, read-only fields included, which is what
  // its manager hands out for it. Asking the manager here would take the
  // manager's lock while the operation's refresh lock is held, the reverse
  // of the order in which the manager registers and refreshes operations.
  hnd_base_ptr operation = source.lock();
  mobj_bucket_ptr cached = operation ? operation->get_generic_cached_data() : mobj_bucket_ptr();
  if (!cached) return;

  bool params_changed = false;
  // The command's status is copied last: a client that sees it STOPPED
  // must find the dependant managers already refreshed.
  const attribute_type* status_attr = nullptr;
  for (const attribute_type* attr = changed.get_first_attribute(); attr;
       attr = changed.get_next_attribute(attr)) {
    if (bucket_copier::has_command_counterpart(attr) &&
        attr->command_attribute == &object_attributes::command_status) {
      command_changed.set_attribute(attr->command_attribute);
      status_attr = attr;
    } else if (bucket_copier::has_command_counterpart(attr)) {
      command_changed.set_attribute(attr->command_attribute);
      bucket_copier::copy_attr(attr, cached, attr->command_attribute, command);
    } else if (attribute_table::attribute_is_command_param_out(attr)) {
      bucket_copier::copy_attr(attr, cached, attr, creation_record);
      params_changed = true;
    }
  }
  for (const attribute_type* attr = removed.get_first_attribute(); attr;
       attr = removed.get_next_attribute(attr)) {
    if (bucket_copier::has_command_counterpart(attr)) {
      command_removed.set_attribute(attr->command_attribute);
      command->clear_val(attr->command_attribute->key);
    } else if (attribute_table::attribute_is_command_param_out(attr)) {
      creation_record->clear_val(attr->key);
      params_changed = true;
    }
  }
  if (params_changed) serialize_command_params(creation_record, command_changed, command);

  bool stopped = command->has_status() && command->get_status() == operation_status::STOPPED;
  if (status_attr) {
    auto next = boost::make_shared<command_priv>();
    bucket_copier::copy_attr(status_attr, cached, status_attr->command_attribute, next);
    stopped = next->has_status() && next->get_status() == operation_status::STOPPED;
  }
  if (stopped && command->has_timestamp_end()) {
    mobj_type_list_ptr dependants = data_mgr->get_dependant_types_for_operation(type);
    for (managed_object_type::enumeration dependant : *dependants) {
      object_manager_ptr m = data_mgr->get_mgr(dependant);
      if (!m) continue;
      if (discovery) {
        m->discover_objects();
      } else {
        m->update_cache(true);
      }
    }
  }
  if (status_attr) bucket_copier::copy_attr(status_attr, cached, status_attr->command_attribute, command);
  if (signal) (*signal)(managed_object_type::COMMAND, uuid, command_changed, command_removed);
}

void operation_command_creator::serialize_command_params(const mobj_bucket_ptr& record,
                                                         attribute_bitset& changed,
                                                         const command_priv_ptr& command) {
  // The service-log target carries the management server's session cookie
  // in its query; the operation got it whole from the original text.
  bucket_command_param_serializer writer(record, {object_attributes::bug_report_target_uri.key});
  const_string_ptr_t text = writer.serialize();
  if (!text || text->empty()) return;
  changed.set_attribute(object_attributes::command_params.key);
  command->set_params(text);
}

}  // namespace vlx
