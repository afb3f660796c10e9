// Small records, handles, APIs and managers for the framework's tests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/hnd_base.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"
#include "vlx_mgmt/common/time_helpers.h"
#include "vlx_mgmt_mzl/api.h"

namespace mobj_test {

inline vlx::const_string_ptr_t str(const std::string& s) {
  return boost::make_shared<const std::string>(s);
}

// A record of any type with 64-bit values under any key; a key is present
// when it has a value.
class test_bucket : public vlx::mobj_bucket {
 public:
  explicit test_bucket(vlx::managed_object_type::enumeration type = vlx::managed_object_type::NBM)
      : type_(type) {}
  test_bucket(vlx::managed_object_type::enumeration type,
              std::map<std::uint16_t, std::uint64_t> values)
      : type_(type), values_(std::move(values)) {}

  vlx::managed_object_type::enumeration get_type() const override { return type_; }
  bool has_val(std::uint16_t key) const override { return values_.count(key) != 0; }
  void clear_val(std::uint16_t key) override { values_.erase(key); }
  boost::shared_ptr<vlx::attribute_bitset> get_all_set_attrs() const override {
    auto bits = boost::make_shared<vlx::attribute_bitset>();
    for (const auto& v : values_) bits->set_attribute(v.first);
    return bits;
  }
  std::uint64_t get_uint64_val(std::uint16_t key) const override {
    auto it = values_.find(key);
    return it == values_.end() ? 0 : it->second;
  }
  void set_uint64_val(std::uint16_t key, std::uint64_t value) override { values_[key] = value; }

  // This record is the earlier state, later the new one.
  void compare(const test_bucket& later, vlx::attribute_bitset& changed,
               vlx::attribute_bitset& removed) const {
    std::map<std::uint16_t, int> keys;
    for (const auto& v : values_) keys[v.first] = 1;
    for (const auto& v : later.values_) keys[v.first] = 1;
    for (const auto& k : keys) {
      bool here = has_val(k.first), there = later.has_val(k.first);
      bool equal = here && there && get_uint64_val(k.first) == later.get_uint64_val(k.first);
      vlx::compare_helper(here, there, equal, changed, removed, k.first);
    }
  }

 private:
  vlx::managed_object_type::enumeration type_;
  std::map<std::uint16_t, std::uint64_t> values_;
};

using values_t = std::map<std::uint16_t, std::uint64_t>;

// A handle over a scripted source: each refresh takes the next record of the
// script; once it runs out the source keeps giving the last one.
class scripted_hnd : public vlx::hnd_base {
 public:
  scripted_hnd(const std::string& uuid, vlx::managed_object_type::enumeration type,
               std::deque<values_t> script = {values_t{}}, void* backing = nullptr)
      : hnd_base(str(uuid), type), script_(std::move(script)), backing_(backing) {}

  void init() override { update_data_cache(false); }
  void update_data_cache(bool refresh) override {
    ++refreshes;
    last_refresh_flag = refresh;
    refresh_cached_record(record_, [this] {
      if (on_refresh) on_refresh();
      if (!script_.empty()) {
        current_ = script_.front();
        script_.pop_front();
      }
      return boost::make_shared<test_bucket>(mobj_type_, current_);
    });
  }
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return read_cached_record(record_); }
  bool rescan_required() const override { return wants_rescan; }
  void* get_backing_handle() const override { return backing_; }

  // What the source gives from the next refresh on.
  void push(values_t v) { script_.push_back(std::move(v)); }
  void set_preventing_exit() { preventing_exit_ = true; }
  std::size_t change_slots() const { return changes_signal_.num_slots(); }

  int refreshes = 0;
  bool last_refresh_flag = false;
  bool wants_rescan = false;
  std::function<void()> on_refresh;

 private:
  boost::shared_ptr<test_bucket> record_;
  std::deque<values_t> script_;
  values_t current_;
  void* backing_;
};

// Collects the change signals it sees.
struct change_event {
  vlx::managed_object_type::enumeration type;
  std::string uuid;
  std::vector<std::uint32_t> changed;
  std::vector<std::uint32_t> removed;
};

inline std::vector<std::uint32_t> keys_of(const vlx::attribute_bitset& bits) {
  std::vector<std::uint32_t> out;
  for (auto k = bits.get_first(); k != vlx::attribute_bitset::npos;
       k = bits.get_next(static_cast<unsigned short>(k)))
    out.push_back(k);
  return out;
}

struct change_recorder {
  std::vector<change_event> events;
  void operator()(vlx::managed_object_type::enumeration type, const std::string& uuid,
                  const vlx::attribute_bitset& changed, const vlx::attribute_bitset& removed) {
    events.push_back({type, uuid, keys_of(changed), keys_of(removed)});
  }
  vlx::mobj_changes_fn_t slot() {
    return [this](vlx::managed_object_type::enumeration t, const std::string& u,
                  const vlx::attribute_bitset& c, const vlx::attribute_bitset& r) {
      (*this)(t, u, c, r);
    };
  }
};

// An API whose objects are a scripted list of UUIDs. Every SDK handle it
// hands out is a new int holding the object's index; destroy frees it and
// counts it.
class fake_api : public vlx::api {
 public:
  int get_api_type() override { return 0; }
  vlx_error_code_t init(void*, vlx_error_t*) override { return 0; }
  void fini() override {}
  vlx_error_code_t destroy(void** handle, vlx_error_t*) override {
    ++destroyed;
    if (*handle) {
      destroyed_uuids.push_back(names_.at(*handle));
      names_.erase(*handle);
      delete static_cast<int*>(*handle);
      *handle = nullptr;
    }
    return destroy_result;
  }
  void* make_handle(const std::string& uuid) {
    int* h = new int(static_cast<int>(names_.size()));
    names_[h] = uuid;
    return h;
  }
  ~fake_api() override {
    for (auto& n : names_) delete static_cast<int*>(n.first);
  }
  std::size_t live_handles() const { return names_.size(); }

  std::vector<std::string> objects;
  int destroyed = 0;
  std::vector<std::string> destroyed_uuids;
  vlx_error_code_t destroy_result = 0;

 private:
  std::map<void*, std::string> names_;
};

}  // namespace mobj_test
