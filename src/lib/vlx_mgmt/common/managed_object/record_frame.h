// The steps of building and publishing a handle's record from the values
// its sources report, shared by every generated handle: the device handles
// (vlx_mgmt_mzl/handles/handle_frame.h adds their groups, identity and
// library handle) and the operation handles the host runs on itself.
//
// - the field rule: a field the source reports is stored (a text as a new
//   shared string), one it stops reporting is cleared;
// - the settable-field loop, modify_object's cast and the record building of
//   one refresh over hnd_base::refresh_cached_record.
//
// Refreshes of one handle hold its update mutex (a plain, non-recursive
// mutex) from start to end, the change signal included: a change-signal slot
// that refreshes the same handle, or calls one of its settable-field setters,
// deadlocks. In debug builds reentry_check stops the process instead, naming
// the handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/managed_object/mobj_bucket.h"
#include "vlx_mgmt/common/vlx_error.h"

namespace vlx {

// The three loggers of a generated class: its own ("<type>_hnd_gen"), its
// refresh steps' ("trace.handles.<type>") and its group updaters'
// ("trace.handles.field_group.<type>").
struct handle_loggers {
  explicit handle_loggers(const std::string& type, const std::string& class_name);
  vlx_logger main;
  vlx_logger trace;
  vlx_logger field_group;
};

namespace frame {

// -- fields ---------------------------------------------------------------------

// A field of a typed record, reached through its generated operations.
template <class R, class T>
struct member_field {
  using record_type = R;
  using value_type = T;
  bool (R::*has)() const;
  T (R::*get)() const;
  void (R::*set)(T);
  void (R::*clear)();

  bool present(const R& r) const { return (r.*has)(); }
  T value(const R& r) const { return (r.*get)(); }
  void store(R& r, T v) const { (r.*set)(std::move(v)); }
  void drop(R& r) const { (r.*clear)(); }
};

// The record's value of what a source answered. False for a text source
// that answered a null pointer: no null text is ever stored, the field
// counts as not reported.
template <class T, class A>
bool to_record_value(A answer, T* out) {
  if constexpr (std::is_same_v<T, const_string_ptr_t>) {
    if constexpr (std::is_same_v<std::decay_t<A>, const char*> ||
                  std::is_same_v<std::decay_t<A>, char*>) {
      if (answer == nullptr) return false;
      *out = boost::make_shared<const std::string>(answer);
    } else {
      if (!answer) return false;
      *out = std::move(answer);
    }
  } else {
    *out = static_cast<T>(answer);
  }
  return true;
}

// The field rule of a group: when the source reports the field, store its
// value in new_record; otherwise clear it when old_record had it. Returns
// whether the field changed. Numbers compare by value; texts compare as
// shared string objects, so a text read from the source always counts as
// changed here. Nothing depends on that answer: the refresh finds its
// changes by comparing whole records, which compares texts by value; the
// group updaters keep the answer for handles that want a cheap hint.
//
// A field that marks a rescan is given the handle's flag: a value that
// appears or differs from the old record's sets it; one that goes away
// does not.
template <class Field, class Has, class Get>
bool field_rule(typename Field::record_type* new_record,
                const typename Field::record_type* old_record, const Field& f, Has&& has,
                Get&& get, std::atomic<bool>* rescan = nullptr) {
  typename Field::value_type v{};
  if (has() && to_record_value(get(), &v)) {
    bool changed = !f.present(*old_record) || !(f.value(*old_record) == v);
    f.store(*new_record, std::move(v));
    if (changed && rescan != nullptr) rescan->store(true);
    return changed;
  }
  if (f.present(*old_record)) {
    f.drop(*new_record);
    return true;
  }
  return false;
}

// A static field: stored when the source reports it; nothing is compared.
template <class Field, class Has, class Get>
void static_field(typename Field::record_type* record, const Field& f, Has&& has, Get&& get) {
  typename Field::value_type v{};
  if (has() && to_record_value(get(), &v)) f.store(*record, std::move(v));
}

// -- one refresh --------------------------------------------------------------------

// The new record of one refresh, given the published one (null before the
// first). The first refresh fills static data into an empty record and reads
// every group against an empty old record; later ones start from a copy of
// the published record, so groups not read keep their values.
template <class R, class Populate, class Dynamic>
boost::shared_ptr<R> build_record(const boost::shared_ptr<R>& published, bool force,
                                  Populate&& populate, Dynamic&& dynamic) {
  if (!published) {
    boost::shared_ptr<R> fresh = boost::make_shared<R>();
    R empty;
    populate(fresh.get());
    dynamic(fresh.get(), &empty, true, false);
    return fresh;
  }
  boost::shared_ptr<R> fresh = boost::make_shared<R>(*published);
  dynamic(fresh.get(), published.get(), force, true);
  return fresh;
}

// -- settable fields ----------------------------------------------------------------

struct settable_step {
  const char* field;
  bool present;
  std::function<vlx_error_code_t(vlx_error_t*)> write;
};

// Writes each settable field the record holds, in order; the first failure
// is logged ("Failed to set_<field>. Result: <message> (<code>)") and ends
// the loop. Returns the failing setter's result, else 0.
vlx_error_code_t apply_settable_fields(std::initializer_list<settable_step> steps,
                                       vlx_error_t& error, const vlx_logger& logger);

// modify_object of a handle with settable fields: the bucket must be the
// handle's record type (else "Unable to cast mobj_bucket to a <record>",
// error 11); then the fields are applied and, when that succeeded, the
// handle refreshes with force. The write's result is what the caller gets:
// an exception of that refresh is logged with its text and goes no further
// (the caller is a CIM thread, which no exception may reach).
template <class R, class Apply, class Refresh>
vlx_error_code_t modify_with(const mobj_bucket_ptr& bucket, vlx_error_t& error,
                             const char* record_name, const vlx_logger& logger, Apply&& apply,
                             Refresh&& refresh) {
  const R* record = dynamic_cast<const R*>(bucket.get());
  if (record == nullptr) {
    VLX_LOG_ERROR(logger, "Unable to cast mobj_bucket to a " << record_name);
    return set_error(11, &error);
  }
  vlx_error_code_t rc = apply(record, error);
  if (rc == 0) {
    try {
      refresh();
    } catch (const std::exception& ex) {
      VLX_LOG_ERROR(logger, "Refresh after writing settable fields failed: " << ex.what());
    } catch (...) {
      VLX_LOG_ERROR(logger, "Refresh after writing settable fields failed: unknown exception");
    }
  }
  return rc;
}

// -- reentry ---------------------------------------------------------------------------

// Marks the thread that holds a handle's update mutex. In debug builds a
// second entry from that thread (a change-signal slot refreshing its own
// handle) stops the process with a line naming the handle, in place of the
// silent deadlock the plain mutex would give.
class reentry_check {
 public:
  // Before the update mutex is taken: stops the process when this thread
  // already holds it for the handle (debug builds only).
  void check(const const_string_ptr_t& uuid) const;
  // Right after the mutex is taken, and right before it is let go.
  void enter() { owner_.store(std::this_thread::get_id()); }
  void leave() { owner_.store(std::thread::id()); }

  // Leaves when the refresh ends, also by an exception: a refresh that
  // failed must not make the next one on this thread look like reentry.
  class leave_on_exit {
   public:
    explicit leave_on_exit(reentry_check& check) : check_(check) {}
    leave_on_exit(const leave_on_exit&) = delete;
    leave_on_exit& operator=(const leave_on_exit&) = delete;
    ~leave_on_exit() { check_.leave(); }

   private:
    reentry_check& check_;
  };

 private:
  std::atomic<std::thread::id> owner_{};
};

}  // namespace frame
}  // namespace vlx
