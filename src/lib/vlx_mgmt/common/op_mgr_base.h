// The base of every operation manager. An operation lives in its manager's
// UUID-to-handle map while it runs, like any managed object; this adds how a
// new operation handle enters the map, how a finished one is retired while
// its last record stays readable by UUID, and the process-wide registry of
// objects that must keep the application from exiting while an operation on
// them runs.
//
// Threads: the handle map and the finished records are touched only under
// the manager's recursive mutex, which the base manager's discovery and
// refresh also take; the availability signal, the operation's init and the
// pass-through connection run while it is held. The prevent-exit registry
// has a mutex of its own, held through both of its emissions, so a slot must
// not mark or clear an object itself.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <set>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/mobj_bucket.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"
#include "vlx_mgmt/common/op_hnd_base.h"
#include "vlx_mgmt/common/vlx_error.h"

namespace vlx {

class vortel_data_mgr;

using prevent_exit_changed_fn_t = boost::function<void(bool)>;
using objects_preventing_exit_fn_t = boost::function<void(const std::set<std::string>&)>;

class op_mgr_base : public mobj_mgr_base {
 public:
  // Retired records kept per manager: the latest ones, the oldest leaving
  // first. A provider runs for months; kept without a bound they would grow
  // with every operation ever run.
  static constexpr std::size_t FINISHED_BUCKETS_KEPT = 1000;

  explicit op_mgr_base(const vortel_data_mgr& data_mgr);
  ~op_mgr_base() override;

  // A new operation of the manager's kind, built from the settable fields of
  // the record under the given UUID and registered; empty, with the error
  // filled, on failure.
  virtual op_hnd_base_ptr create_operation_from_bucket(mobj_bucket_ptr bucket,
                                                       const_string_ptr_t uuid,
                                                       vlx_error_t& err) = 0;
  // Retires an operation: its last record stays readable by its UUID, it
  // leaves the map, and the caller's pointer is emptied. Nothing is
  // announced. An operation that is not the one listed under its UUID (a
  // sub-operation, one already retired, one replaced by a later operation
  // of the same UUID) leaves map and records alone.
  virtual void destroy_operation(op_hnd_base_ptr& op);
  // Registers a new operation: its parent, then (unless it is a
  // sub-operation) the map entry and the announcement, its first refresh,
  // and (unless a sub-operation) the pass-through of its changes.
  virtual void update_handles_with_op(op_hnd_base_ptr op, const_string_ptr_t parent_uuid);
  // The last record of the retired operation with that UUID, or empty.
  virtual mobj_bucket_ptr get_finished_bucket(const std::string& uuid);

  // Marks or clears one object as keeping the application from exiting.
  static void update_object_preventing_exit(bool prevent, const std::string& uuid);
  // True when the set becomes non-empty, false when it becomes empty.
  static boost::signals2::connection register_prevent_exit(const prevent_exit_changed_fn_t& fn);
  // The whole set after every update.
  static boost::signals2::connection register_objects_preventing_exit(
      const objects_preventing_exit_fn_t& fn);

  static vlx_logger logger();

 protected:
  const vortel_data_mgr& data_mgr_;

 private:
  std::map<std::string, mobj_bucket_ptr> finished_buckets_;
  // The keys of finished_buckets_, oldest retirement first.
  std::list<std::string> finished_order_;
};

using op_mgr_base_ptr = boost::shared_ptr<op_mgr_base>;

}  // namespace vlx
