#include "vlx_mgmt/common/op_hnd_base.h"

#include <string>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/op_mgr_base.h"
#include "vlx_mgmt/common/time_helpers.h"

namespace vlx {
namespace {

using fields_lock = boost::lock_guard<boost::mutex>;

// The provider clock's whole seconds, widened with their sign.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(time_helpers::get_cur_time_t()));
}

}  // namespace

// ---------------------------------------------------------------- fields

op_hnd_base_gen::op_hnd_base_gen(const_string_ptr_t uuid,
                                 managed_object_type::enumeration mobj_type,
                                 bool is_sub_operation)
    : hnd_base(std::move(uuid), mobj_type), is_sub_operation_(is_sub_operation) {}

op_hnd_base_gen::~op_hnd_base_gen() = default;

#define VLX_OP_FIELD(name, value_type)                  \
  void op_hnd_base_gen::set_##name(value_type value) {  \
    fields_lock lock(fields_mutex_);                    \
    name##_ = std::move(value);                         \
    has_##name##_ = true;                               \
  }                                                     \
  void op_hnd_base_gen::clear_##name() {                \
    fields_lock lock(fields_mutex_);                    \
    has_##name##_ = false;                              \
  }                                                     \
  bool op_hnd_base_gen::has_##name() const {            \
    fields_lock lock(fields_mutex_);                    \
    return has_##name##_;                               \
  }                                                     \
  value_type op_hnd_base_gen::get_##name() const {      \
    fields_lock lock(fields_mutex_);                    \
    return name##_;                                     \
  }
#include "vlx_mgmt/common/generated/op_fields.inc"

// ---------------------------------------------------------------- handle

std::atomic<bool> op_hnd_base::is_blocked_{false};

const const_string_ptr_t op_hnd_base::OP_PHASE_INITIALIZING =
    boost::make_shared<const std::string>("Initializing");

op_hnd_base::op_hnd_base(const_string_ptr_t uuid, managed_object_type::enumeration mobj_type,
                         bool is_sub_operation)
    : op_hnd_base_gen(std::move(uuid), mobj_type, is_sub_operation) {
  fields_lock lock(fields_mutex_);
  if (!has_status_) {
    status_ = operation_status::INIT;
    has_status_ = true;
  }
  if (!has_phase_) {
    phase_ = OP_PHASE_INITIALIZING;
    has_phase_ = true;
  }
}

op_hnd_base::~op_hnd_base() {
  // A destructor must not throw; a failing registry lock is logged instead.
  try {
    release_parent_exit();
  } catch (const std::exception& e) {
    VLX_LOG_ERROR(op_mgr_base::logger(), "Could not release the exit hold of operation "
                                   << (uuid_ ? *uuid_ : std::string()) << ": " << e.what());
  }
}

void op_hnd_base::set_blocked(bool blocked) { is_blocked_.store(blocked); }

bool op_hnd_base::is_blocked() { return is_blocked_.load(); }

bool op_hnd_base::has_progress_percent() const {
  vlx_error_t err{};
  const std::uint32_t percent = get_compound_or_sdk_op_progress_percent(err);
  if (err.code != 0 || err.domain != 0) {
    return false;
  }
  // A derived setter sees the new value; the handle itself is never const.
  const_cast<op_hnd_base*>(this)->set_progress_percent(percent);
  return true;
}

std::uint32_t op_hnd_base::get_progress_percent() const {
  has_progress_percent();
  return op_hnd_base_gen::get_progress_percent();
}

operation_status::enumeration op_hnd_base::get_status() const {
  std::uint64_t finishes_seen = 0;
  {
    fields_lock lock(fields_mutex_);
    finishes_seen = finishes_;
  }
  const bool running = is_compound_or_sdk_op_running();
  auto* self = const_cast<op_hnd_base*>(this);
  fields_lock lock(fields_mutex_);
  if (running && finishes_ != finishes_seen) {
    // The hook answered before wait_for_result recorded the end: the
    // STOPPED stored since is final and that answer is stale.
  } else if (running) {
    self->status_ = operation_status::RUNNING;
    self->has_status_ = true;
  } else if (status_ == operation_status::RUNNING) {
    self->status_ = operation_status::STOPPED;
    self->has_status_ = true;
  }
  return status_;
}

vlx_error_t op_hnd_base::start() {
  if (is_blocked_.load()) {
    vlx_error_t err{};
    set_error(vlx_make_error_code(90000, 0), &err);
    return err;
  }
  set_timestamp_start(now_seconds());
  set_is_latest(1);
  return start_compound_or_sdk_op();
}

vlx_error_t op_hnd_base::wait_for_result() {
  vlx_error_t result = wait_for_compound_or_sdk_op_result();
  if (!has_sub_operations_executed()) {
    add_op_executed(get_type());
  }
  {
    // Counted before the end is stored, so that any status read whose hook
    // answer came earlier sees a changed count once STOPPED is in place.
    fields_lock lock(fields_mutex_);
    ++finishes_;
  }
  set_timestamp_end(now_seconds());
  set_status(operation_status::STOPPED);
  release_parent_exit();
  return result;
}

// The flag and the registry change together under the hold mutex, so a
// release racing a new hold (the update pass collecting the result while the
// starter marks the parent) can never leave the parent marked with the flag
// clear.
void op_hnd_base::release_parent_exit() {
  boost::lock_guard<boost::mutex> hold(exit_hold_mutex_);
  if (!preventing_parent_exit_.load()) {
    return;
  }
  const_string_ptr_t parent;
  {
    fields_lock lock(fields_mutex_);
    if (!has_op_parent_obj_) {
      return;  // nothing to release against; the flag stays
    }
    parent = op_parent_obj_;
  }
  op_mgr_base::update_object_preventing_exit(false, parent ? *parent : std::string());
  preventing_parent_exit_.store(false);
}

void op_hnd_base::prevent_parent_exit() {
  boost::lock_guard<boost::mutex> hold(exit_hold_mutex_);
  if (preventing_parent_exit_.load()) {
    return;
  }
  const_string_ptr_t parent;
  {
    fields_lock lock(fields_mutex_);
    if (!has_op_parent_obj_) {
      return;
    }
    parent = op_parent_obj_;
  }
  op_mgr_base::update_object_preventing_exit(true, parent ? *parent : std::string());
  preventing_parent_exit_.store(true);
}

vlx_error_code_t op_hnd_base::set_status_and_err(operation_status::enumeration status,
                                                 vlx_error_code_t code, vlx_error_t* err) {
  set_error(code, err);
  set_status(status);
  return code;
}

void op_hnd_base::add_op_executed(operation_type::enumeration type) {
  std::string text;
  if (const_string_ptr_t stored = op_hnd_base_gen::get_sub_operations_executed()) {
    text = *stored;
  }
  if (!text.empty()) {
    text += ',';
  }
  text += std::to_string(static_cast<std::int32_t>(type));
  set_sub_operations_executed(boost::make_shared<const std::string>(std::move(text)));
}

}  // namespace vlx
