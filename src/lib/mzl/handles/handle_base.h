// The handle class tree: every object the C interface hands out is a
// handle_base, which keeps the attribute values read from its object (by id,
// one map per value type) and the result of every group load that filled
// them. The abstract levels above it add the cache clear, the persistent
// paths and the register access of the flash-module handles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include <semaphore.h>

#include "mzl/handles/mzl_error.h"
#include "mzl/handles/mzl_sdk_internal.h"

struct csr_t;

namespace mzl {

class MZL_INTERNAL handle_identity {
 public:
  virtual ~handle_identity() {}
  virtual uint64_t get_handle_type() const = 0;
};

class MZL_INTERNAL openable_handle : public handle_identity {
 public:
  virtual vlx_error_code_t open(vlx_error_t *err) = 0;
  virtual vlx_error_code_t close(vlx_error_t *err) = 0;
  virtual bool is_handle_open(vlx_error_t *err) = 0;
};

class MZL_INTERNAL handle_base : public openable_handle {
 public:
  handle_base() = default;
  handle_base(const handle_base &) = delete;
  handle_base &operator=(const handle_base &) = delete;
  ~handle_base() override;

  // Handles without a notion of opening answer error 20.
  vlx_error_code_t open(vlx_error_t *err) override;
  vlx_error_code_t close(vlx_error_t *err) override;
  bool is_handle_open(vlx_error_t *err) override;

  // Settings; the base refuses every one with error 5.
  virtual vlx_error_code_t set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err);
  virtual vlx_error_code_t set_uint16_value(uint32_t id, uint16_t value, vlx_error_t *err);
  virtual vlx_error_code_t set_uint32_value(uint32_t id, uint32_t value, vlx_error_t *err);
  virtual vlx_error_code_t set_int64_value(uint32_t id, int64_t value, vlx_error_t *err);
  virtual vlx_error_code_t set_uint64_value(uint32_t id, uint64_t value, vlx_error_t *err);
  virtual vlx_error_code_t set_string_value(uint32_t id, const char *value, vlx_error_t *err);
  virtual vlx_error_code_t set_float_value(uint32_t id, float value, vlx_error_t *err);

  virtual vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) = 0;
  virtual vlx_error_code_t load_group_for_id(uint32_t id, vlx_error_t *err);
  virtual const char *get_object_name() const = 0;
  virtual vlx_error_code_t has_value(uint32_t id, vlx_error_t *err);
  virtual vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) = 0;
  virtual void set_private_override(bool on);
  virtual bool get_private_override() const;

  // Value store, one family per value type.
  void store_uint8_value(uint32_t id, uint8_t v) { u8_[id] = v; }
  void store_uint16_value(uint32_t id, uint16_t v) { u16_[id] = v; }
  void store_uint32_value(uint32_t id, uint32_t v) { u32_[id] = v; }
  void store_int64_value(uint32_t id, int64_t v) { i64_[id] = v; }
  void store_uint64_value(uint32_t id, uint64_t v) { u64_[id] = v; }
  void store_float_value(uint32_t id, float v) { f32_[id] = v; }
  void clear_uint8_value(uint32_t id) { u8_.erase(id); }
  void clear_uint16_value(uint32_t id) { u16_.erase(id); }
  void clear_uint32_value(uint32_t id) { u32_.erase(id); }
  void clear_int64_value(uint32_t id) { i64_.erase(id); }
  void clear_uint64_value(uint32_t id) { u64_.erase(id); }
  void clear_float_value(uint32_t id) { f32_.erase(id); }
  bool has_uint8_value(uint32_t id) const { return u8_.count(id) != 0; }
  bool has_uint16_value(uint32_t id) const { return u16_.count(id) != 0; }
  bool has_uint32_value(uint32_t id) const { return u32_.count(id) != 0; }
  bool has_int64_value(uint32_t id) const { return i64_.count(id) != 0; }
  bool has_uint64_value(uint32_t id) const { return u64_.count(id) != 0; }
  bool has_float_value(uint32_t id) const { return f32_.count(id) != 0; }
  bool get_uint8_value(uint32_t id, uint8_t *out) const { return get(u8_, id, out); }
  bool get_uint16_value(uint32_t id, uint16_t *out) const { return get(u16_, id, out); }
  bool get_uint32_value(uint32_t id, uint32_t *out) const { return get(u32_, id, out); }
  bool get_int64_value(uint32_t id, int64_t *out) const { return get(i64_, id, out); }
  bool get_uint64_value(uint32_t id, uint64_t *out) const { return get(u64_, id, out); }
  bool get_float_value(uint32_t id, float *out) const { return get(f32_, id, out); }
  static uint8_t default_uint8_value() { return 0; }
  static uint16_t default_uint16_value() { return 0; }
  static uint32_t default_uint32_value() { return 0; }
  static int64_t default_int64_value() { return 0; }
  static uint64_t default_uint64_value() { return 0; }
  static float default_float_value() { return 0.0f; }

  // Strings keep the buffer size of their first store: a later, longer text
  // is cut to fit, and the last byte always stays the terminator.
  void store_string_value(uint32_t id, const char *text, uint32_t size);
  // As store_string_value, but the buffer takes the new size: for a text
  // rebuilt on every read whose length changes.
  void replace_string_value(uint32_t id, const char *text, uint32_t size);
  // Empties the text; the entry stays, so the value still counts as present.
  void clear_string_value(uint32_t id);
  bool has_string_value(uint32_t id) const { return str_.count(id) != 0; }
  bool get_string_value(uint32_t id, const char **out) const;
  static const char *default_string_value() { return ""; }

  // Group bookkeeping: a group is loaded exactly when it has an entry.
  bool is_group_loaded(uint16_t group) const { return groups_.count(group) != 0; }
  void mark_group_loaded(uint16_t group, bool loaded);
  void clear_group_result(uint16_t group) { groups_.erase(group); }
  // Called when a group's values and result were cleared from outside, for
  // what a handle keeps beside its value maps.
  virtual void on_group_cleared(uint16_t) {}
  vlx_error_code_t set_group_result(uint16_t group, vlx_error_code_t result, vlx_error_t *err);
  vlx_error_code_t set_group_result(uint16_t group, mzl_error_codes code, vlx_error_t *err);
  vlx_error_code_t set_group_result(uint16_t group, bool ok, vlx_error_t *err);
  vlx_error_code_t load_group_result(uint16_t group, vlx_error_t *err);

  // 0 when ok, else the translation of the thread's errno.
  static vlx_error_code_t get_result(bool ok, vlx_error_t *err);
  // errno (sign ignored) to a library error; 0 leaves the record alone.
  static vlx_error_code_t translate_result(int errno_value, vlx_error_t *err);
  static vlx_error_code_t check_new_handle(const handle_base *handle, vlx_error_t *err);
  static handle_base *from_opaque_handle(mzl_handle_t handle) { return static_cast<handle_base *>(handle); }

  // Makes sure a value an operation needs is present; error 12 otherwise.
  vlx_error_code_t load_required_field(uint32_t id, vlx_error_t *err);

  static void register_destroy_function(void (*fn)());
  static void call_destroy_functions();

 protected:
  // Removes every value (strings emptied, not dropped) and every group result.
  void clear_values();

 private:
  template <typename M, typename T>
  static bool get(const M &m, uint32_t id, T *out) {
    auto it = m.find(id);
    if (it == m.end()) return false;
    *out = it->second;
    return true;
  }

  struct string_slot {
    uint32_t size = 0;
    std::unique_ptr<char[]> text;
  };

  std::map<uint32_t, uint8_t> u8_;
  std::map<uint32_t, uint16_t> u16_;
  std::map<uint32_t, uint32_t> u32_;
  std::map<uint32_t, int64_t> i64_;
  std::map<uint32_t, uint64_t> u64_;
  std::map<uint32_t, float> f32_;
  std::map<uint32_t, string_slot> str_;
  std::map<uint16_t, vlx_error_code_t> groups_;
  bool private_override_ = false;
};

class MZL_INTERNAL cachable_handle : public handle_base {
 public:
  // Every group loads again on its next use.
  virtual vlx_error_code_t clear_cache(vlx_error_t *err);
};

class MZL_INTERNAL access_handle : public cachable_handle {
 public:
  // The default keeps no paths: a null array and a count of 0.
  virtual vlx_error_code_t persistent_paths(const char ***paths, uint16_t *count, vlx_error_t *err);
};

// Levels that the information-record decoders and the flash-module and
// adapter handles fill in.
class MZL_INTERNAL board_handle : public access_handle {};
class MZL_INTERNAL product_handle : public board_handle {
 protected:
  // Runs `load` with the device open and closes it after, whatever the load
  // returned: a group load must not leave the device held open.
  template <typename Load>
  vlx_error_code_t load_while_open(vlx_error_t *err, Load &&load) {
    if (vlx_error_code_t r = open(err)) return r;
    const vlx_error_code_t r = load();
    close(nullptr);
    return r;
  }
  // The PCIe device-status error bits as the card and its flash modules
  // both publish them, so the two read the same bits the same way.
  void store_pcie_error_flags(uint32_t status);
};

class MZL_INTERNAL nbm_base_handle : public product_handle {
 public:
  vlx_error_code_t open(vlx_error_t *err) override = 0;
  vlx_error_code_t close(vlx_error_t *err) override = 0;
  bool is_handle_open(vlx_error_t *err) override = 0;
  virtual const char *get_device_address() = 0;
  virtual vlx_error_code_t acquire_register_access(vlx_error_t *err) = 0;
  virtual csr_t *get_register_context() = 0;
  virtual vlx_error_code_t release_register_access(vlx_error_t *err) = 0;
};

class MZL_INTERNAL adapter_base_handle : public product_handle {
 public:
  vlx_error_code_t open(vlx_error_t *err) override = 0;
  vlx_error_code_t close(vlx_error_t *err) override = 0;
  bool is_handle_open(vlx_error_t *err) override = 0;
};

// A flash module's NAND module. Nothing is ever loaded for it.
class MZL_INTERNAL nand_module_handle : public handle_base {
 public:
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "nand_module"; }
  // 18 for every group, the record left as it is.
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  static nand_module_handle *from_handle_base(handle_base *h) { return dynamic_cast<nand_module_handle *>(h); }
  static vlx_error_code_t create(nand_module_handle **out, vlx_error_t *err);
};

// Lock and unlock of the process-private semaphores.
class MZL_INTERNAL thread_helpers {
 public:
  virtual ~thread_helpers() {}
  // 13 when the semaphore was never created, 14 when the wait fails.
  static vlx_error_code_t lock(sem_t **sem, bool created, vlx_error_t *err);
  static vlx_error_code_t unlock(sem_t **sem, vlx_error_t *err);
};

}  // namespace mzl
