// Stand-in records until the record classes are generated: one generic
// record over the management schema, and thin classes with the real names
// for the records the framework and the management product make.
//
// standin_bucket holds every attribute that the schema gives its type, each
// in the family its storage code names, with presence per key. Enumerations
// and signed 32-bit values go through the uint64 family: storing keeps the
// low 32 bits, reading gives an enumeration zero-extended and a signed
// 32-bit value sign-extended. The int32 family reaches nothing.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/attribute_bitset.h"
#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/managed_object/mobj_bucket.h"

namespace vlx {

class standin_bucket : public mobj_bucket {
 public:
  // A record of the type with nothing present.
  explicit standin_bucket(managed_object_type::enumeration type);

  managed_object_type::enumeration get_type() const override { return type_; }
  bool has_val(std::uint16_t key) const override;
  void clear_val(std::uint16_t key) override;
  boost::shared_ptr<attribute_bitset> get_all_set_attrs() const override;

  const_string_ptr_t get_string_val(std::uint16_t key) const override;
  void set_string_val(std::uint16_t key, const_string_ptr_t value) override;
  std::uint8_t get_uint8_val(std::uint16_t key) const override;
  void set_uint8_val(std::uint16_t key, std::uint8_t value) override;
  std::uint16_t get_uint16_val(std::uint16_t key) const override;
  void set_uint16_val(std::uint16_t key, std::uint16_t value) override;
  std::uint32_t get_uint32_val(std::uint16_t key) const override;
  void set_uint32_val(std::uint16_t key, std::uint32_t value) override;
  std::uint64_t get_uint64_val(std::uint16_t key) const override;
  void set_uint64_val(std::uint16_t key, std::uint64_t value) override;
  std::int64_t get_int64_val(std::uint16_t key) const override;
  void set_int64_val(std::uint16_t key, std::int64_t value) override;
  float get_float_val(std::uint16_t key) const override;
  void set_float_val(std::uint16_t key, float value) override;

  // True only when every attribute is present in both with equal values
  // (two records that both lack an attribute are unequal).
  virtual bool operator==(const standin_bucket& other) const;
  // This record is the earlier state, other the later one: changed gets
  // what other added or altered, removed what it dropped. Strings compare
  // by their text, floats exactly.
  virtual void compare(const standin_bucket& other, attribute_bitset& changed,
                       attribute_bitset& removed) const;
  // Fills only the attributes this record lacks: the first record wins.
  virtual void merge_from(boost::shared_ptr<standin_bucket> other);

 private:
  struct value_slot {
    const attribute_type* attr;
    bool present = false;
    std::uint64_t bits = 0;  // every integer family and enumerations
    const_string_ptr_t text;
    float real = 0.0f;
  };
  value_slot* find(std::uint16_t key, std::uint32_t storage);
  const value_slot* find(std::uint16_t key, std::uint32_t storage) const;
  const value_slot* find_any(std::uint16_t key) const;
  static bool equal_values(const value_slot& a, const value_slot& b);

  managed_object_type::enumeration type_;
  std::vector<value_slot> slots_;  // in schema order
};

// The record of a command (type COMMAND). get_type() is the record's own
// managed-object type, so the command's operation type reads through
// get_type_value().
class command_priv : public standin_bucket {
 public:
  command_priv();
  bool has_uuid() const;
  const_string_ptr_t get_uuid() const;
  void set_uuid(const_string_ptr_t v);
  bool has_type() const;
  operation_type::enumeration get_type_value() const;
  void set_type(operation_type::enumeration v);
  bool has_op_parent_obj_type() const;
  managed_object_type::enumeration get_op_parent_obj_type() const;
  void set_op_parent_obj_type(managed_object_type::enumeration v);
  bool has_status() const;
  operation_status::enumeration get_status() const;
  void set_status(operation_status::enumeration v);
  bool has_timestamp_end() const;
  std::uint64_t get_timestamp_end() const;
  void set_timestamp_end(std::uint64_t v);
  bool has_result_code() const;
  std::uint64_t get_result_code() const;
  void set_result_code(std::uint64_t v);
  bool has_result_msg() const;
  const_string_ptr_t get_result_msg() const;
  void set_result_msg(const_string_ptr_t v);
  bool has_is_latest() const;
  std::uint8_t get_is_latest() const;
  void set_is_latest(std::uint8_t v);
  bool has_progress_percent() const;
  std::uint32_t get_progress_percent() const;
  void set_progress_percent(std::uint32_t v);
};

// The host record (type HOST) and its private part.
class host : public standin_bucket {
 public:
  host();
  bool has_parent_cluster() const;
  const_string_ptr_t get_parent_cluster() const;
  void set_parent_cluster(const_string_ptr_t v);
  bool has_is_cluster_master() const;
  std::uint8_t get_is_cluster_master() const;
  void set_is_cluster_master(std::uint8_t v);
};

class host_priv : public host {};

// The service-log operation record (type BUG_REPORT).
class bug_report_priv : public standin_bucket {
 public:
  bug_report_priv();
};

}  // namespace vlx
