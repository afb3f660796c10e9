#include "vlx_mgmt/common/op_mgr_base.h"

#include <algorithm>

#include <boost/signals2/signal.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {
namespace {

// The process-wide registry of objects preventing exit, made on first use
// and kept to the end of the process.
struct prevent_exit_registry {
  boost::signals2::signal<void(bool)> prevent_exit_signal;
  boost::signals2::signal<void(const std::set<std::string>&)> objects_signal;
  std::set<std::string> objects;
  boost::mutex mutex;
};

prevent_exit_registry& registry() {
  static prevent_exit_registry r;
  return r;
}

}  // namespace

vlx_logger op_mgr_base::logger() {
  static const vlx_logger l = get_logger("op_mgr_base");
  return l;
}

op_mgr_base::op_mgr_base(const vortel_data_mgr& data_mgr)
    : mobj_mgr_base(data_mgr.get_update_interval_parser()), data_mgr_(data_mgr) {}

op_mgr_base::~op_mgr_base() = default;

void op_mgr_base::update_handles_with_op(op_hnd_base_ptr op, const_string_ptr_t parent_uuid) {
  if (!op) {
    return;
  }
  op->set_op_parent_obj(std::move(parent_uuid));
  const bool listed = !op->is_sub_operation();
  if (listed) {
    boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
    handles_[op->get_uuid() ? *op->get_uuid() : std::string()] = op;
    availability_signal_(op, true);
  }
  // Refreshed outside the manager's lock: a refresh announces its changes
  // under the handle's own lock, and a listener (the command following the
  // operation) looks handles up under the manager's; holding it here would
  // take the two the other way round.
  op->init();
  if (listed) {
    boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
    register_pass_through(op);
  }
}

void op_mgr_base::destroy_operation(op_hnd_base_ptr& op) {
  if (!op) {
    return;
  }
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  const std::string uuid = op->get_uuid() ? *op->get_uuid() : std::string();
  auto it = handles_.find(uuid);
  // Only the operation listed under the UUID is retired: an earlier one that
  // a later operation of the same UUID replaced must not take the live one
  // out of the map or stand in for its record.
  if (it != handles_.end() && it->second == op) {
    mobj_bucket_ptr last = op->get_generic_cached_data();
    auto stored = finished_buckets_.find(uuid);
    if (stored != finished_buckets_.end()) {
      stored->second = last;
      finished_order_.remove(uuid);
    } else {
      finished_buckets_.emplace(uuid, last);
    }
    finished_order_.push_back(uuid);
    while (finished_order_.size() > FINISHED_BUCKETS_KEPT) {
      finished_buckets_.erase(finished_order_.front());
      finished_order_.pop_front();
    }
    handles_.erase(it);
    // A retired operation passes nothing through any more; its connection
    // would otherwise stay in the manager for its whole life, one per
    // operation ever run.
    pass_through_connections_.erase(uuid);
  }
  op.reset();
}

mobj_bucket_ptr op_mgr_base::get_finished_bucket(const std::string& uuid) {
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  auto it = finished_buckets_.find(uuid);
  return it == finished_buckets_.end() ? mobj_bucket_ptr() : it->second;
}

void op_mgr_base::update_object_preventing_exit(bool prevent, const std::string& uuid) {
  prevent_exit_registry& r = registry();
  boost::lock_guard<boost::mutex> lock(r.mutex);
  if (prevent) {
    const bool was_empty = r.objects.empty();
    r.objects.insert(uuid);
    if (was_empty) {
      r.prevent_exit_signal(true);
    }
  } else if (!r.objects.empty()) {
    r.objects.erase(uuid);
    if (r.objects.empty()) {
      r.prevent_exit_signal(false);
    }
  }
  r.objects_signal(r.objects);
}

boost::signals2::connection op_mgr_base::register_prevent_exit(
    const prevent_exit_changed_fn_t& fn) {
  return registry().prevent_exit_signal.connect(fn);
}

boost::signals2::connection op_mgr_base::register_objects_preventing_exit(
    const objects_preventing_exit_fn_t& fn) {
  return registry().objects_signal.connect(fn);
}

}  // namespace vlx
