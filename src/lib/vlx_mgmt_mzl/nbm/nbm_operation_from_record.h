// The creation of a flash-module operation from its record, shared by the
// operation managers: the record's class, its module, the module's one
// operation at a time, the new operation on the module, and the record's
// settable fields applied to it. Every refusal is one ERROR line (also
// handed to the OS log) and an empty result; the operation is not started.
#pragma once

#include <string>

#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/op_hnd_base.h"
#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"

namespace vlx {
namespace op_from_record {

// How a kind names itself in the refusals: "attach" in "Unable to create
// attach operation." and "Unable to attach.".
struct words {
  const char* record_class;  // "nbm_attach_priv"
  const char* object;        // "attach"
  const char* verb;          // "attach"
};

// The module an operation record names; empty, with the refusal logged and
// error 11 set, when the record names none that is held, or 32 when the
// module already runs an operation.
template <class Priv>
boost::shared_ptr<nbm_hnd> resolve_module(const vortel_data_mgr& data_mgr, const Priv& record,
                                          const words& w, const vlx_logger& logger,
                                          vlx_error_t& error) {
  if (!record.has_op_parent_obj() || !record.get_op_parent_obj()) {
    VLX_LOG_ERROR(logger, w.record_class << " has no op_parent_obj field. Unable to create "
                                         << w.object << " operation.");
    set_error(11, &error);
    return {};
  }
  const std::string uuid = *record.get_op_parent_obj();
  boost::shared_ptr<nbm_hnd> module;
  if (auto nbms = get_manager<managed_object_type::NBM>(data_mgr)) {
    module = boost::dynamic_pointer_cast<nbm_hnd>(nbms->get_mobj_handle(uuid));
  }
  if (!module) {
    VLX_LOG_ERROR(logger, "Cannot resolve an nbm_hnd from the nbm uuid: "
                              << uuid << ". Unable to create " << w.object << " operation.");
    set_error(11, &error);
    return {};
  }
  // One operation at a time per module: a second one would fight the first
  // over the module's state. The start claims the module for good; this
  // early look only spares the device a second operation object.
  if (module->is_claimed()) {
    VLX_LOG_ERROR(logger, "An operation is already running on the flash module: "
                              << uuid << ". Unable to " << w.verb << ".");
    set_error(32, &error);
    return {};
  }
  return module;
}

// The record as its kind's private record; empty, refused, otherwise.
template <class Priv>
boost::shared_ptr<Priv> cast_record(const mobj_bucket_ptr& bucket, const words& w,
                                    const vlx_logger& logger, vlx_error_t& error) {
  boost::shared_ptr<Priv> record = boost::dynamic_pointer_cast<Priv>(bucket);
  if (!record) {
    VLX_LOG_ERROR(logger, "Failed to cast mobj_bucket to " << w.record_class << ". Unable to create "
                                                           << w.object << " operation.");
    set_error(11, &error);
  }
  return record;
}

// The new operation (empty when the manager made none) with the record's
// settable fields applied; refused fields retire it.
template <class Priv, class Mgr, class Op>
op_hnd_base_ptr apply_or_retire(Mgr& mgr, const Priv& record, Op op, const words& w,
                                const vlx_logger& logger, vlx_error_t& error) {
  if (!op) {
    VLX_LOG_ERROR(logger, "create_operation failed. Unable to " << w.verb << ".");
    set_error(11, &error);
    return {};
  }
  if (op->apply_all_settable_fields(&record, error) != 0) {
    VLX_LOG_ERROR(logger, "apply_all_settable_fields failed. Unable to " << w.verb << ".");
    op_hnd_base_ptr retired = op;
    op.reset();
    mgr.destroy_operation(retired);
    return {};
  }
  return op;
}

// The whole creation; `create` makes and registers the operation on the
// module (the manager's create_operation).
template <class Priv, class Mgr, class Create>
op_hnd_base_ptr create(Mgr& mgr, const vortel_data_mgr& data_mgr, const mobj_bucket_ptr& bucket,
                       const words& w, const vlx_logger& logger, vlx_error_t& error,
                       Create&& create_operation) {
  boost::shared_ptr<Priv> record = cast_record<Priv>(bucket, w, logger, error);
  if (!record) return {};
  boost::shared_ptr<nbm_hnd> module = resolve_module(data_mgr, *record, w, logger, error);
  if (!module) return {};
  return apply_or_retire(mgr, *record, create_operation(module), w, logger, error);
}

}  // namespace op_from_record
}  // namespace vlx
