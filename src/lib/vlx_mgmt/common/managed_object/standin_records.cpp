/*
 * Keeps a managed-object record as a list of slots, one per schema attribute of its type, and
 * reaches each value by key. The constructor lays out the slots from a list that attributes_of
 * gathers per type under a mutex, so two records of one type line up index by index; equality,
 * compare and merge_from rely on that. Typed reads and writes pass through find, which yields a
 * slot only when the call's family fits the attribute's storage code. The thin classes at the end
 * add no state, only typed names over those by-key calls.
 */
#include "vlx_mgmt/common/managed_object/standin_records.h"

#include <map>
#include <mutex>

#include <boost/make_shared.hpp>

#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"

namespace vlx {
namespace {

// The schema's records of one type, in schema order, gathered once.
const std::vector<const attribute_type*>& attributes_of(managed_object_type::enumeration type) {
  static std::mutex mutex;
  static std::map<managed_object_type::enumeration, std::vector<const attribute_type*>> by_type;
  // Held over both the search and the first fill, so two threads asking for a new type cannot
  // change the map at once.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = by_type.find(type);
  if (it == by_type.end()) {
    std::vector<const attribute_type*> list;
    for (const attribute_type* const* a = mgmt_attribute_table; *a != nullptr; ++a) {
      if ((*a)->mobj_type == type) list.push_back(*a);
    }
    it = by_type.emplace(type, std::move(list)).first;
  }
  // The reference stays good after the lock is gone: std::map does not move its elements, and a
  // stored list is not changed again.
  return it->second;
}

// The storage codes that find accepts for a uint64 call; every other family must match its code
// exactly.
bool uint64_family(std::uint32_t storage) {
  return storage == ATTR_STORAGE_UINT64 || storage == ATTR_STORAGE_ENUM ||
         storage == ATTR_STORAGE_INT32;
}

}  // namespace

// Makes a slot for every attribute up front, all absent. No later step adds or removes slots, so
// index i means the same attribute in each record of this type.
standin_bucket::standin_bucket(managed_object_type::enumeration type) : type_(type) {
  for (const attribute_type* a : attributes_of(type)) {
    value_slot s;
    s.attr = a;
    slots_.push_back(s);
  }
}

// Searches by key alone, whatever the storage code, for the calls that need only presence. Gives
// null when the type's schema has no such key.
const standin_bucket::value_slot* standin_bucket::find_any(std::uint16_t key) const {
  for (const auto& s : slots_) {
    if (s.attr->key == key) return &s;
  }
  return nullptr;
}

// Gives the slot only if the key exists and the family fits, otherwise null, which the setters
// take as nothing to do and the getters as zero or an empty pointer. An ATTR_STORAGE_INT32
// attribute, for example, is found by a uint64 call but not by a uint32 call.
const standin_bucket::value_slot* standin_bucket::find(std::uint16_t key,
                                                       std::uint32_t storage) const {
  const value_slot* s = find_any(key);
  if (s == nullptr) return nullptr;
  const std::uint32_t own = s->attr->storage_type;
  const bool match = storage == ATTR_STORAGE_UINT64 ? uint64_family(own) : own == storage;
  return match ? s : nullptr;
}

standin_bucket::value_slot* standin_bucket::find(std::uint16_t key, std::uint32_t storage) {
  // The const_cast is sound because this overload runs only on a non-const record.
  return const_cast<value_slot*>(static_cast<const standin_bucket*>(this)->find(key, storage));
}

bool standin_bucket::has_val(std::uint16_t key) const {
  const value_slot* s = find_any(key);
  return s != nullptr && s->present;
}

void standin_bucket::clear_val(std::uint16_t key) {
  value_slot* s = const_cast<value_slot*>(find_any(key));
  // Only the flag drops. The getters do not look at it, so they still return the old value until a
  // setter replaces it; callers must ask has_val first.
  if (s != nullptr) s->present = false;
}

boost::shared_ptr<attribute_bitset> standin_bucket::get_all_set_attrs() const {
  auto bits = boost::make_shared<attribute_bitset>();
  for (const auto& s : slots_) {
    if (s.present) bits->set_attribute(s.attr->key);
  }
  return bits;
}

const_string_ptr_t standin_bucket::get_string_val(std::uint16_t key) const {
  const value_slot* s = find(key, ATTR_STORAGE_STRING);
  return s ? s->text : const_string_ptr_t();
}

void standin_bucket::set_string_val(std::uint16_t key, const_string_ptr_t value) {
  if (value_slot* s = find(key, ATTR_STORAGE_STRING)) {
    // Set even when value is an empty pointer, so a present string may have no text and readers
    // must check the pointer.
    s->present = true;
    s->text = std::move(value);
  }
}

std::uint8_t standin_bucket::get_uint8_val(std::uint16_t key) const {
  const value_slot* s = find(key, ATTR_STORAGE_UINT8);
  return s ? static_cast<std::uint8_t>(s->bits) : 0;
}

void standin_bucket::set_uint8_val(std::uint16_t key, std::uint8_t value) {
  if (value_slot* s = find(key, ATTR_STORAGE_UINT8)) {
    s->present = true;
    s->bits = value;
  }
}

std::uint16_t standin_bucket::get_uint16_val(std::uint16_t key) const {
  const value_slot* s = find(key, ATTR_STORAGE_UINT16);
  return s ? static_cast<std::uint16_t>(s->bits) : 0;
}

void standin_bucket::set_uint16_val(std::uint16_t key, std::uint16_t value) {
  if (value_slot* s = find(key, ATTR_STORAGE_UINT16)) {
    s->present = true;
    s->bits = value;
  }
}

std::uint32_t standin_bucket::get_uint32_val(std::uint16_t key) const {
  const value_slot* s = find(key, ATTR_STORAGE_UINT32);
  return s ? static_cast<std::uint32_t>(s->bits) : 0;
}

void standin_bucket::set_uint32_val(std::uint16_t key, std::uint32_t value) {
  if (value_slot* s = find(key, ATTR_STORAGE_UINT32)) {
    s->present = true;
    s->bits = value;
  }
}

std::uint64_t standin_bucket::get_uint64_val(std::uint16_t key) const {
  const value_slot* s = find(key, ATTR_STORAGE_UINT64);
  if (s == nullptr) return 0;
  // Only the low 32 bits are stored, so the sign has to be rebuilt. Stored bits 0xFFFFFFFF read as
  // 0xFFFFFFFFFFFFFFFF (-1) for an int32 attribute, but as 0x00000000FFFFFFFF for an enumeration.
  if (s->attr->storage_type == ATTR_STORAGE_INT32) {
    return static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(s->bits))));
  }
  return s->bits;
}

void standin_bucket::set_uint64_val(std::uint16_t key, std::uint64_t value) {
  if (value_slot* s = find(key, ATTR_STORAGE_UINT64)) {
    s->present = true;
    // Dropping the high half gives each 32-bit value a single stored form, which equal_values
    // needs as it compares all 64 bits. Storing -1 widened to 64 bits and storing 0xFFFFFFFF both
    // leave 0xFFFFFFFF.
    s->bits = s->attr->storage_type == ATTR_STORAGE_UINT64 ? value : (value & 0xFFFFFFFFu);
  }
}

std::int64_t standin_bucket::get_int64_val(std::uint16_t key) const {
  const value_slot* s = find(key, ATTR_STORAGE_INT64);
  return s ? static_cast<std::int64_t>(s->bits) : 0;
}

void standin_bucket::set_int64_val(std::uint16_t key, std::int64_t value) {
  if (value_slot* s = find(key, ATTR_STORAGE_INT64)) {
    s->present = true;
    // The same 64 bits are kept, so the cast back in get_int64_val restores a negative value.
    s->bits = static_cast<std::uint64_t>(value);
  }
}

float standin_bucket::get_float_val(std::uint16_t key) const {
  const value_slot* s = find(key, ATTR_STORAGE_FLOAT);
  return s ? s->real : 0.0f;
}

void standin_bucket::set_float_val(std::uint16_t key, float value) {
  if (value_slot* s = find(key, ATTR_STORAGE_FLOAT)) {
    s->present = true;
    s->real = value;
  }
}

bool standin_bucket::equal_values(const value_slot& a, const value_slot& b) {
  // An absent side makes the pair unequal, even when both are absent; the stale value of a cleared
  // slot is therefore never compared.
  if (!a.present || !b.present) return false;
  switch (a.attr->storage_type) {
    case ATTR_STORAGE_STRING:
      // A present string always holds a string object; an empty pointer
      // stored against that rule equals only another empty pointer.
      if (!a.text || !b.text) return !a.text && !b.text;
      return *a.text == *b.text;
    case ATTR_STORAGE_FLOAT:
      // By the rules of float comparison +0 equals -0, and a NaN is unequal even to itself.
      return a.real == b.real;
    default:
      return a.bits == b.bits;
  }
}

// Because equal_values fails on absent slots, a record lacking any attribute is unequal even to
// itself. Two records of a type without attributes are equal.
bool standin_bucket::operator==(const standin_bucket& other) const {
  if (other.type_ != type_) return false;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!equal_values(slots_[i], other.slots_[i])) return false;
  }
  return true;
}

void standin_bucket::compare(const standin_bucket& other, attribute_bitset& changed,
                             attribute_bitset& removed) const {
  if (other.type_ != type_) return;  // records of one type only
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const value_slot& here = slots_[i];
    const value_slot& there = other.slots_[i];
    // The presence flags go along with the result because equal_values also answers false when a
    // side is absent, and that alone would not tell a dropped value from an altered one.
    compare_helper(here.present, there.present, equal_values(here, there), changed, removed,
                   here.attr->key);
  }
}

// Does nothing for an empty pointer or a record of another type. Merging in turn a record with
// parent cluster A, then one with parent cluster B and master flag 1, leaves A and 1.
void standin_bucket::merge_from(boost::shared_ptr<standin_bucket> other) {
  if (!other || other->type_ != type_) return;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // Copies the whole slot, presence included; both records then share the one string object.
    if (!slots_[i].present && other->slots_[i].present) slots_[i] = other->slots_[i];
  }
}

// ------------------------------------------------------------ thin classes

namespace oa = object_attributes;

command_priv::command_priv() : standin_bucket(managed_object_type::COMMAND) {}
bool command_priv::has_uuid() const { return has_val(oa::command_uuid.key); }
const_string_ptr_t command_priv::get_uuid() const { return get_string_val(oa::command_uuid.key); }
void command_priv::set_uuid(const_string_ptr_t v) { set_string_val(oa::command_uuid.key, v); }
bool command_priv::has_type() const { return has_val(oa::command_type.key); }
// When the type was never set this gives the enumeration value 0, so has_type is what tells an
// unset type from a stored 0.
operation_type::enumeration command_priv::get_type_value() const {
  return static_cast<operation_type::enumeration>(get_uint64_val(oa::command_type.key));
}
void command_priv::set_type(operation_type::enumeration v) {
  set_uint64_val(oa::command_type.key, v);
}
bool command_priv::has_op_parent_obj_type() const {
  return has_val(oa::command_op_parent_obj_type.key);
}
managed_object_type::enumeration command_priv::get_op_parent_obj_type() const {
  return static_cast<managed_object_type::enumeration>(
      get_uint64_val(oa::command_op_parent_obj_type.key));
}
void command_priv::set_op_parent_obj_type(managed_object_type::enumeration v) {
  set_uint64_val(oa::command_op_parent_obj_type.key, v);
}
bool command_priv::has_status() const { return has_val(oa::command_status.key); }
operation_status::enumeration command_priv::get_status() const {
  return static_cast<operation_status::enumeration>(get_uint64_val(oa::command_status.key));
}
void command_priv::set_status(operation_status::enumeration v) {
  set_uint64_val(oa::command_status.key, v);
}
bool command_priv::has_timestamp_end() const { return has_val(oa::command_timestamp_end.key); }
std::uint64_t command_priv::get_timestamp_end() const {
  return get_uint64_val(oa::command_timestamp_end.key);
}
void command_priv::set_timestamp_end(std::uint64_t v) {
  set_uint64_val(oa::command_timestamp_end.key, v);
}
bool command_priv::has_result_code() const { return has_val(oa::command_result_code.key); }
std::uint64_t command_priv::get_result_code() const {
  return get_uint64_val(oa::command_result_code.key);
}
void command_priv::set_result_code(std::uint64_t v) {
  set_uint64_val(oa::command_result_code.key, v);
}
bool command_priv::has_result_msg() const { return has_val(oa::command_result_msg.key); }
const_string_ptr_t command_priv::get_result_msg() const {
  return get_string_val(oa::command_result_msg.key);
}
void command_priv::set_result_msg(const_string_ptr_t v) {
  set_string_val(oa::command_result_msg.key, v);
}
bool command_priv::has_is_latest() const { return has_val(oa::command_is_latest.key); }
std::uint8_t command_priv::get_is_latest() const {
  return get_uint8_val(oa::command_is_latest.key);
}
void command_priv::set_is_latest(std::uint8_t v) { set_uint8_val(oa::command_is_latest.key, v); }
bool command_priv::has_progress_percent() const {
  return has_val(oa::command_progress_percent.key);
}
std::uint32_t command_priv::get_progress_percent() const {
  return get_uint32_val(oa::command_progress_percent.key);
}
void command_priv::set_progress_percent(std::uint32_t v) {
  set_uint32_val(oa::command_progress_percent.key, v);
}

// Fixing the type here also serves host_priv, which therefore has the same slots and can be merged
// with and copied to a plain host.
host::host() : standin_bucket(managed_object_type::HOST) {}
bool host::has_parent_cluster() const { return has_val(oa::host_parent_cluster.key); }
const_string_ptr_t host::get_parent_cluster() const {
  return get_string_val(oa::host_parent_cluster.key);
}
void host::set_parent_cluster(const_string_ptr_t v) {
  set_string_val(oa::host_parent_cluster.key, v);
}
bool host::has_is_cluster_master() const { return has_val(oa::host_is_cluster_master.key); }
std::uint8_t host::get_is_cluster_master() const {
  return get_uint8_val(oa::host_is_cluster_master.key);
}
void host::set_is_cluster_master(std::uint8_t v) {
  set_uint8_val(oa::host_is_cluster_master.key, v);
}

bug_report_priv::bug_report_priv() : standin_bucket(managed_object_type::BUG_REPORT) {}

}  // namespace vlx
