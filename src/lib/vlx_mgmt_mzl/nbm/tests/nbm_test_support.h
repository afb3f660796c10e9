// The flash-module handle's test pieces: a subclass that supplies the
// handle's hooks from a table (counting every presence question), the
// handle's fields as its descriptor lists them, and a value per field made
// from its attribute key, so that each field is scripted and checked with a
// value of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "handle_test_support.h"
#include "vlx_mgmt_mzl/generated/mzl_attributes.h"
#include "vlx_mgmt_mzl/nbm/generated/nbm_hnd_gen.h"

namespace nbm_test {

// One row of the handle's field table.
struct field_row {
  std::string name;
  std::string group;   // "static" or the group's name
  std::string source;  // api, handle, paths, held, command
  const vlx::attribute_type* attr;
};

inline const std::vector<field_row>& descriptor_fields() {
  static const std::vector<field_row> rows = [] {
    std::vector<field_row> out;
    std::ifstream in(VLX_NBM_DESCRIPTOR);
    if (!in) throw std::runtime_error("cannot read " VLX_NBM_DESCRIPTOR);
    std::map<std::string, const vlx::attribute_type*> by_name;
    for (auto p = vlx::mzl_attribute_table; *p; ++p) by_name[(*p)->name] = *p;
    std::string line;
    bool header = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#' || line[0] == '@') continue;
      if (!header) {
        header = true;
        continue;
      }
      std::vector<std::string> cells;
      std::stringstream ss(line);
      std::string cell;
      while (std::getline(ss, cell, '\t')) cells.push_back(cell);
      auto it = by_name.find("nbm:" + cells.at(0));
      if (it == by_name.end()) throw std::runtime_error("no attribute nbm:" + cells.at(0));
      out.push_back({cells.at(0), cells.at(1), cells.at(2), it->second});
    }
    return out;
  }();
  return rows;
}

inline std::vector<field_row> fields_of(const std::string& group) {
  std::vector<field_row> out;
  for (const auto& f : descriptor_fields()) {
    if (f.group == group) out.push_back(f);
  }
  return out;
}

inline const field_row& field(const std::string& name) {
  for (const auto& f : descriptor_fields()) {
    if (f.name == name) return f;
  }
  throw std::runtime_error("no field " + name);
}

// The value a field gets, from its key: distinct per field and per kind.
struct value {
  std::uint64_t number = 0;  // integers and enumerations
  double real = 0;           // floats
  std::string text;          // texts
};

inline value value_of(const vlx::attribute_type& a, int generation = 0) {
  value v;
  const std::uint64_t k = a.key + static_cast<std::uint64_t>(generation) * 3;
  const std::string name = a.name.substr(a.name.find(':') + 1);
  // The library answers flags named has_<x> as yes/no, and two block
  // sizes in 32 bits although the record holds 64.
  if (name.rfind("has_", 0) == 0) {
    v.number = 1;
    return v;
  }
  const bool narrow = name == "geom_block_max_bytes" || name == "geom_block_max_bytes_raw";
  switch (a.storage_type) {
    case 1: v.number = k % 200 + 1; break;
    case 2: v.number = k + 1000; break;
    case 3: v.number = k + 100000; break;
    case 4: v.number = narrow ? k + 100000 : k + (1ULL << 40); break;
    case 5: v.number = static_cast<std::uint64_t>(-static_cast<std::int64_t>(k) - 5); break;
    case 6: v.text = "t" + std::to_string(k); break;
    case 7: v.real = static_cast<double>(k) + 0.5; break;
    case 8: v.number = k % 3 + 1; break;
    default: v.number = k % 90 + 1; break;
  }
  return v;
}

// Scripts a field on the library object, as a device that reports it.
inline void script(vlx_testing::scripted_mzl_api& api, const std::string& object,
                   const field_row& f, int generation = 0) {
  value v = value_of(*f.attr, generation);
  if (f.attr->storage_type == 6) {
    api.field_text(object, f.name, v.text);
  } else if (f.attr->storage_type == 7) {
    api.field_real(object, f.name, v.real);
  } else {
    api.field_number(object, f.name, v.number);
  }
}

// Whether the record holds the field with the value made for it; the
// failure names the field.
inline ::testing::AssertionResult holds(const vlx::nbm_priv& r, const field_row& f,
                                        int generation = 0) {
  const std::uint16_t key = f.attr->key;
  if (!r.has_val(key)) return ::testing::AssertionFailure() << f.name << " absent";
  value v = value_of(*f.attr, generation);
  bool same = false;
  std::ostringstream got;
  switch (f.attr->storage_type) {
    case 1: same = r.get_uint8_val(key) == v.number; got << +r.get_uint8_val(key); break;
    case 2: same = r.get_uint16_val(key) == v.number; got << r.get_uint16_val(key); break;
    case 3: same = r.get_uint32_val(key) == v.number; got << r.get_uint32_val(key); break;
    case 5: same = r.get_int64_val(key) == static_cast<std::int64_t>(v.number); got << r.get_int64_val(key); break;
    case 6: {
      auto t = r.get_string_val(key);
      same = t && *t == v.text;
      got << (t ? *t : "(null)");
      break;
    }
    case 7: same = r.get_float_val(key) == static_cast<float>(v.real); got << r.get_float_val(key); break;
    default: same = r.get_uint64_val(key) == v.number; got << r.get_uint64_val(key); break;
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << f.name << " holds " << got.str();
}

// The handle with its hooks answered from a table. A hook without an entry
// answers "not present". Every presence question is counted by name.
class test_nbm : public vlx::nbm_hnd_gen {
 public:
  using nbm_hnd_gen::nbm_hnd_gen;
  ~test_nbm() override = default;

  void set_hook(const std::string& name, value v) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_[name] = std::move(v);
  }
  void clear_hook(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_.erase(name);
  }
  // Scripts every hook field of the descriptor with its made value.
  void set_all_hooks(int generation = 0) {
    for (const auto& f : descriptor_fields()) {
      if (f.source == "handle" && f.name != "parent_agent_uuid") {
        set_hook(f.name, value_of(*f.attr, generation));
      }
    }
  }
  int asked(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = asked_.find(name);
    return it == asked_.end() ? 0 : it->second;
  }
  // The record each record-taking hook was last given.
  const vlx::nbm_priv* given(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = given_.find(name);
    return it == given_.end() ? nullptr : it->second;
  }
  // The named hook throws once, from its presence question.
  void throw_once(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    throw_once_ = name;
  }
  // Runs from the presence question of the named hook (on the refreshing
  // thread), once.
  void on_ask(const std::string& name, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_ask_[name] = std::move(action);
  }

#define NBM_TEST_HOOK(type, name)                                  \
  type get_##name() override { return number<type>(#name); }       \
  bool has_##name() override { return present(#name, nullptr); }
#define NBM_TEST_RECORD_HOOK(type, name)                                          \
  type get_##name(vlx::nbm_priv* r) override { return number<type>(#name, r); } \
  bool has_##name(vlx::nbm_priv* r) override { return present(#name, r); }
  NBM_TEST_HOOK(std::uint8_t, allow_overformat)
  NBM_TEST_HOOK(std::uint32_t, applied_fw_revision)
  NBM_TEST_HOOK(std::uint32_t, applied_fw_version_major)
  NBM_TEST_HOOK(std::uint32_t, applied_fw_version_micro)
  NBM_TEST_HOOK(std::uint32_t, applied_fw_version_minor)
  NBM_TEST_HOOK(std::uint32_t, default_sector_size_bytes)
  NBM_TEST_RECORD_HOOK(std::uint32_t, highest_available_fw_revision)
  NBM_TEST_RECORD_HOOK(std::uint32_t, highest_available_fw_version_major)
  NBM_TEST_RECORD_HOOK(std::uint32_t, highest_available_fw_version_micro)
  NBM_TEST_RECORD_HOOK(std::uint32_t, highest_available_fw_version_minor)
  NBM_TEST_RECORD_HOOK(float, logical_write_rate)
  NBM_TEST_HOOK(std::uint32_t, max_sector_size_bytes)
  NBM_TEST_HOOK(std::uint32_t, min_sector_size_bytes)
  NBM_TEST_HOOK(std::int64_t, performance_data_timestamp)
  NBM_TEST_HOOK(std::uint8_t, power_of_two_sector_size)
  NBM_TEST_HOOK(std::uint32_t, sector_size_multiplier)
  NBM_TEST_RECORD_HOOK(float, session_read_ops_rate)
  NBM_TEST_RECORD_HOOK(float, session_write_ops_rate)
  NBM_TEST_RECORD_HOOK(float, warranty_percent_writes_remaining)
#undef NBM_TEST_HOOK
#undef NBM_TEST_RECORD_HOOK

  // The read rate is made from the counter the usage group stored earlier
  // in the same refresh, as the real handle's rates are.
  bool has_logical_read_rate(vlx::nbm_priv* r) override {
    return present("logical_read_rate", r) && r->has_total_logical_bytes_read();
  }
  float get_logical_read_rate(vlx::nbm_priv* r) override {
    return static_cast<float>(r->get_total_logical_bytes_read());
  }
  vlx::const_string_ptr_t get_overformat_sizes() override { return text_of("overformat_sizes"); }
  bool has_overformat_sizes() override { return present("overformat_sizes", nullptr); }
  vlx::const_string_ptr_t get_parent_adapter() override { return text_of("parent_adapter"); }
  bool has_parent_adapter() override { return present("parent_adapter", nullptr); }
  vlx::const_string_ptr_t get_available_fw_versions(vlx::nbm_priv*) override {
    return text_of("available_fw_versions");
  }
  bool has_available_fw_versions(vlx::nbm_priv* r) override {
    return present("available_fw_versions", r);
  }
  // The access part's paths, as the real handle gives them.
  vlx::const_string_ptr_t get_persistent_paths() override { return get_persistent_paths_ptr(); }
  bool has_persistent_paths() override { return !get_persistent_paths_ptr()->empty(); }

 private:
  bool present(const std::string& name, vlx::nbm_priv* record) {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++asked_[name];
      if (record) given_[name] = record;
      if (throw_once_ == name) {
        throw_once_.clear();
        throw std::runtime_error("hook " + name + " failed");
      }
      auto a = on_ask_.find(name);
      if (a != on_ask_.end()) {
        action = std::move(a->second);
        on_ask_.erase(a);
      }
    }
    if (action) action();
    std::lock_guard<std::mutex> lock(mutex_);
    return hooks_.count(name) != 0;
  }
  template <class T>
  T number(const std::string& name, vlx::nbm_priv* = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    const value& v = hooks_.at(name);
    if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(v.real);
    } else {
      return static_cast<T>(v.number);
    }
  }
  vlx::const_string_ptr_t text_of(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return boost::make_shared<const std::string>(hooks_.at(name).text);
  }

  mutable std::mutex mutex_;
  std::map<std::string, value> hooks_;
  std::map<std::string, int> asked_;
  std::map<std::string, const vlx::nbm_priv*> given_;
  std::map<std::string, std::function<void()>> on_ask_;
  std::string throw_once_;
};

}  // namespace nbm_test
