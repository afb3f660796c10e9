// The steps of the generated operation handles the host runs on itself (a
// firmware download, a service log; <kind>/generated/<type>_hnd_gen from a
// descriptor with "@kind host_operation"). They share the flash-module
// operations' record steps (managed_object/op_record_frame.h); what differs
// is the parent: the operation's phase and progress are mirrored into the
// host's current command, and the request's fields are held by the handle
// itself rather than asked of a library object.
#pragma once

#include <cstdint>

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "vlx_mgmt/common/managed_object/op_record_frame.h"
#include "vlx_mgmt/common/op_hnd_base.h"
#include "vlx_mgmt/host/host_hnd.h"

namespace vlx {
namespace host_op_frame {

// A field the handle stores, guarded by the operation's field mutex since
// the worker's thread writes it while a refresh reads it.
template <class T>
class stored_field {
 public:
  void set(boost::mutex& m, T value) {
    boost::lock_guard<boost::mutex> lock(m);
    value_ = std::move(value);
    present_ = true;
  }
  void clear(boost::mutex& m) {
    boost::lock_guard<boost::mutex> lock(m);
    present_ = false;
  }
  bool has(boost::mutex& m) const {
    boost::lock_guard<boost::mutex> lock(m);
    return present_;
  }
  T get(boost::mutex& m) const {
    boost::lock_guard<boost::mutex> lock(m);
    return value_;
  }

 private:
  bool present_ = false;
  T value_{};
};

// The operation's own phase first, then the host's current command.
void set_phase(op_hnd_base& h, host_hnd& host, const_string_ptr_t phase);
void clear_phase(op_hnd_base& h, host_hnd& host);
// The host shows the low 8 bits; the operation keeps the whole value.
void set_progress_percent(op_hnd_base& h, host_hnd& host, std::uint32_t percent);

// Once a result is held, the handle's phase goes and the host's current
// command with it (on every later refresh too); then the phase is copied.
template <class R>
bool update_op_phase(op_hnd_base& h, host_hnd& host, R* old_record, R* new_record) {
  if (new_record->has_result_code()) {
    h.clear_phase();
    host.clear_current_command();
  }
  return op_frame::held_field(new_record, old_record,
                              VLX_OP_RECORD_FIELD(R, phase, const_string_ptr_t),
                              [&] { return h.has_phase(); }, [&] { return h.get_phase(); });
}

// The host a handle is tied to; a handle without one cannot mirror its
// command, so it is refused at construction.
boost::shared_ptr<host_hnd> require_host(boost::shared_ptr<host_hnd> host, const char* class_name);

}  // namespace host_op_frame
}  // namespace vlx
