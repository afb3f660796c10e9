// Operation handles: the handle of one long-running operation (attach,
// detach, format or firmware update of a flash module, a service log, a
// firmware download) that the provider runs as a managed object of its own.
//
// op_hnd_base_gen holds the common operation fields, each with a presence
// flag; their accessors are expanded from the schema's op_fields list.
// op_hnd_base starts the work, derives the status from whether the work
// still runs, keeps the progress, waits for the result and lets go of the
// operation's hold on the application's exit. The work itself is done by the
// four hooks of each concrete operation.
//
// Threads: an operation's work may run on a thread of its own that writes
// the fields while the update pass reads them, so every field accessor takes
// the handle's field mutex for its own duration. No hook is ever called with
// that mutex held; get_status asks the running hook first and then reads and
// sets the status in one step under it, where a RUNNING answer given before
// wait_for_result recorded the end is dropped: a finished operation stays
// STOPPED until it is started again.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/hnd_base.h"
#include "vlx_mgmt/common/vlx_error.h"

namespace vlx {

class op_hnd_base_gen : public hnd_base {
 public:
  // Every field absent, with a zero value or an empty pointer.
  op_hnd_base_gen(const_string_ptr_t uuid, managed_object_type::enumeration mobj_type,
                  bool is_sub_operation);
  ~op_hnd_base_gen() override;

  // set_X stores the value and marks it present.
#define VLX_OP_FIELD(name, value_type) virtual void set_##name(value_type value);
#include "vlx_mgmt/common/generated/op_fields.inc"
  // clear_X marks the field absent; the value stays (a string stays held).
#define VLX_OP_FIELD(name, value_type) virtual void clear_##name();
#include "vlx_mgmt/common/generated/op_fields.inc"
  // has_X answers presence; get_X the stored value, present or not.
#define VLX_OP_FIELD(name, value_type) \
  virtual bool has_##name() const;     \
  virtual value_type get_##name() const;
#include "vlx_mgmt/common/generated/op_fields.inc"

  // Fixed for the handle's life: a step of another operation, which its
  // manager neither lists nor announces.
  bool is_sub_operation() const { return is_sub_operation_; }

 protected:
  // Guards every field below; held only inside an accessor, never across a
  // call out of the handle.
  mutable boost::mutex fields_mutex_;

#define VLX_OP_FIELD(name, value_type) \
  bool has_##name##_ = false;          \
  value_type name##_{};
#include "vlx_mgmt/common/generated/op_fields.inc"

  const bool is_sub_operation_;
};

class op_hnd_base : public op_hnd_base_gen {
 public:
  // Status INIT and phase "Initializing", both present.
  op_hnd_base(const_string_ptr_t uuid, managed_object_type::enumeration mobj_type,
              bool is_sub_operation);
  // Lets go of the parent's hold on the application's exit when the
  // operation still has it (started, never waited for).
  ~op_hnd_base() override;

  // The stored progress is brought up to date from the progress hook when
  // it answers without an error; false, with the stored value kept, when
  // it fails.
  bool has_progress_percent() const override;
  std::uint32_t get_progress_percent() const override;
  // RUNNING while the work runs; a RUNNING operation whose work has ended
  // becomes STOPPED; any other status stays.
  operation_status::enumeration get_status() const override;

  // Error 90000 while operations are blocked, with nothing else changed;
  // otherwise stamps the start, sets is_latest and starts the work.
  virtual vlx_error_t start();
  // Waits for the work's end, then records the end: the own type in the
  // executed list when none was recorded, the end time, STOPPED, and the
  // release of any hold on the application's exit.
  virtual vlx_error_t wait_for_result();
  virtual vlx_error_t start_compound_or_sdk_op() = 0;
  virtual vlx_error_t wait_for_compound_or_sdk_op_result() = 0;
  virtual bool is_compound_or_sdk_op_running() const = 0;
  virtual std::uint32_t get_compound_or_sdk_op_progress_percent(vlx_error_t& err) const = 0;

  // Fills the record from the code, sets the status, returns the code.
  vlx_error_code_t set_status_and_err(operation_status::enumeration status,
                                      vlx_error_code_t code, vlx_error_t* err);
  // Appends the type's decimal value to sub_operations_executed, after a
  // comma unless the list is empty.
  void add_op_executed(operation_type::enumeration type);

  // One switch for every operation of the process.
  static void set_blocked(bool blocked);
  static bool is_blocked();

  static const const_string_ptr_t OP_PHASE_INITIALIZING;

 protected:
  // Marks the parent object as keeping the application from exiting; the
  // firmware update calls it once it has started and has a parent.
  void prevent_parent_exit();

  // True while this operation holds its parent's exit.
  std::atomic<bool> preventing_parent_exit_{false};

 private:
  void release_parent_exit();

  // How many times wait_for_result has recorded an end; under fields_mutex_.
  std::uint64_t finishes_ = 0;

  // Serialises taking and releasing the hold; taken before the registry's
  // own mutex, never the other way round.
  boost::mutex exit_hold_mutex_;

  static std::atomic<bool> is_blocked_;
};

using op_hnd_base_ptr = boost::shared_ptr<op_hnd_base>;

}  // namespace vlx
