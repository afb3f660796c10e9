// The OS-storage handle tree's abstract classes and the per-handle value
// cache they share.
//
//   mzl_base::handle_identity   the kind code
//   mzl_os::openable_handle     open / close / is_handle_open
//   mzl_os::handle_base         the value cache, group results, setters
//   mzl_os::cachable_handle     clear_cache
//   mzl_os::access_handle       persistent_paths
//
// A field's value lives in the map of its value type; a group is loaded
// when it has a result entry. A failed load counts as loaded: its error
// (code and message, copied) is reported again on every access until the
// group or the whole cache is cleared. Handles are used by one caller at a
// time; nothing here takes a lock.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "vlx_mgmt/common/vlx_error.h"

namespace mzl_base {

class handle_identity {
 public:
  virtual ~handle_identity() = default;
  virtual uint64_t get_handle_type() const = 0;
};

}  // namespace mzl_base

namespace mzl_os {

class openable_handle : public mzl_base::handle_identity {
 public:
  virtual vlx_error_code_t open(vlx_error* err) = 0;
  virtual vlx_error_code_t close(vlx_error* err) = 0;
  virtual bool is_handle_open(vlx_error* err) = 0;
};

class handle_base : public openable_handle {
 public:
  ~handle_base() override = default;
  handle_base(const handle_base&) = delete;
  handle_base& operator=(const handle_base&) = delete;

  // OS-storage handles are never opened: error 20.
  vlx_error_code_t open(vlx_error* err) override;
  vlx_error_code_t close(vlx_error* err) override;
  bool is_handle_open(vlx_error* err) override;

  // Every OS-storage field is read-only: error 5 naming the field and kind.
  virtual vlx_error_code_t set_uint8_value(uint32_t field, uint8_t value, vlx_error* err);
  virtual vlx_error_code_t set_uint16_value(uint32_t field, uint16_t value, vlx_error* err);
  virtual vlx_error_code_t set_uint32_value(uint32_t field, uint32_t value, vlx_error* err);
  virtual vlx_error_code_t set_int64_value(uint32_t field, int64_t value, vlx_error* err);
  virtual vlx_error_code_t set_uint64_value(uint32_t field, uint64_t value, vlx_error* err);
  virtual vlx_error_code_t set_string_value(uint32_t field, const char* value, vlx_error* err);
  virtual vlx_error_code_t set_float_value(uint32_t field, float value, vlx_error* err);

  // Loads group g and records its result (the concrete kinds).
  virtual vlx_error_code_t load_group(uint16_t group, vlx_error* err) = 0;
  // The stored result of f's group when it was loaded, else a load now.
  virtual vlx_error_code_t load_group_for_id(uint32_t field, vlx_error* err);
  virtual const char* get_object_name() const = 0;
  // 0 when f has a stored value, else error 17 with the field's name.
  virtual vlx_error_code_t has_value(uint32_t field, vlx_error* err);
  virtual vlx_error_code_t get_group_id_for_field(uint32_t field, uint16_t* group,
                                                  vlx_error* err) = 0;
  virtual void set_private_override(bool on) { private_override_ = on; }
  virtual bool get_private_override() const { return private_override_; }

  static handle_base* from_opaque_handle(void* handle) { return static_cast<handle_base*>(handle); }
  static void* to_opaque_handle(handle_base* handle) { return handle; }

  bool is_group_loaded(uint32_t group) const;
  vlx_error_code_t load_group_result(uint32_t group, vlx_error* err);
  // Records a load's result; a failure also fills the record.
  vlx_error_code_t set_group_result(uint16_t group, uint64_t result, vlx_error* err);
  vlx_error_code_t set_group_result(uint16_t group, bool ok, vlx_error* err);
  // Records a failure together with its own message (the loader's record).
  vlx_error_code_t set_group_result(uint16_t group, const vlx_error& failure, vlx_error* err);
  void mark_group_loaded(uint32_t group, bool loaded);
  void clear_group_result(uint16_t group);

  bool has_uint8_value(uint32_t field) const { return uint8_values_.count(field) != 0; }
  bool has_uint16_value(uint32_t field) const { return uint16_values_.count(field) != 0; }
  bool has_uint32_value(uint32_t field) const { return uint32_values_.count(field) != 0; }
  bool has_int64_value(uint32_t field) const { return int64_values_.count(field) != 0; }
  bool has_uint64_value(uint32_t field) const { return uint64_values_.count(field) != 0; }
  bool has_float_value(uint32_t field) const { return float_values_.count(field) != 0; }
  bool has_string_value(uint32_t field) const { return string_values_.count(field) != 0; }

  // Absent: false, out untouched. Present: the value (texts: the stored
  // text itself, valid until it is stored again, cleared or destroyed).
  bool get_uint8_value(uint32_t field, uint8_t* out) const;
  bool get_uint16_value(uint32_t field, uint16_t* out) const;
  bool get_uint32_value(uint32_t field, uint32_t* out) const;
  bool get_int64_value(uint32_t field, int64_t* out) const;
  bool get_uint64_value(uint32_t field, uint64_t* out) const;
  bool get_float_value(uint32_t field, float* out) const;
  bool get_string_value(uint32_t field, const char** out) const;

  void store_uint8_value(uint32_t field, uint8_t value) { uint8_values_[field] = value; }
  void store_uint16_value(uint32_t field, uint16_t value) { uint16_values_[field] = value; }
  void store_uint32_value(uint32_t field, uint32_t value) { uint32_values_[field] = value; }
  void store_int64_value(uint32_t field, int64_t value) { int64_values_[field] = value; }
  void store_uint64_value(uint32_t field, uint64_t value) { uint64_values_[field] = value; }
  void store_float_value(uint32_t field, float value) { float_values_[field] = value; }
  // Stores a copy of at most `limit` characters of the text (0: no limit).
  void store_string_value(uint32_t field, const char* text, uint32_t limit);

  void clear_uint8_value(uint32_t field) { uint8_values_.erase(field); }
  void clear_uint16_value(uint32_t field) { uint16_values_.erase(field); }
  void clear_uint32_value(uint32_t field) { uint32_values_.erase(field); }
  void clear_int64_value(uint32_t field) { int64_values_.erase(field); }
  void clear_uint64_value(uint32_t field) { uint64_values_.erase(field); }
  void clear_float_value(uint32_t field) { float_values_.erase(field); }
  // Removes the text, so a field the reload does not provide reads absent.
  void clear_string_value(uint32_t field) { string_values_.erase(field); }
  // Removes f's value from the map of its value type (type 0: nothing).
  void clear_value(uint32_t field);

  vlx_error_code_t load_required_field(uint32_t field, vlx_error* err);
  // 0 when ok, else the translation of the thread's errno.
  vlx_error_code_t get_result(bool ok, vlx_error* err);
  // An errno value (its sign ignored) as a library error; 0 leaves the
  // record untouched.
  static vlx_error_code_t translate_result(int errno_value, vlx_error* err);
  static vlx_error_code_t check_new_handle(void* object, vlx_error* err);

  static void register_destroy_function(void (*fn)());
  static void call_destroy_functions();

  static uint8_t default_uint8_value() { return 0; }
  static uint16_t default_uint16_value() { return 0; }
  static uint32_t default_uint32_value() { return 0; }
  static uint64_t default_uint64_value() { return 0; }
  static int64_t default_int64_value() { return 0; }
  static float default_float_value() { return 0.0f; }
  static const char* default_string_value() { return ""; }

 protected:
  handle_base() = default;
  // Empties every value map and the group results.
  void clear_values();

 private:
  struct group_result {
    uint64_t code = 0;
    std::string message;
  };
  vlx_error_code_t refuse_set(uint32_t field, vlx_error* err);

  std::map<uint32_t, uint8_t> uint8_values_;
  std::map<uint32_t, uint16_t> uint16_values_;
  std::map<uint32_t, uint32_t> uint32_values_;
  std::map<uint32_t, int64_t> int64_values_;
  std::map<uint32_t, uint64_t> uint64_values_;
  std::map<uint32_t, float> float_values_;
  std::map<uint32_t, std::string> string_values_;
  std::map<uint16_t, group_result> group_results_;
  bool private_override_ = false;
};

class cachable_handle : public handle_base {
 public:
  // Empties the value cache and the group results; 0, record untouched.
  virtual vlx_error_code_t clear_cache(vlx_error* err);
};

class access_handle : public cachable_handle {
 public:
  // No paths: null, 0, success.
  virtual vlx_error_code_t persistent_paths(const char*** paths, uint16_t* count, vlx_error* err);
};

}  // namespace mzl_os
