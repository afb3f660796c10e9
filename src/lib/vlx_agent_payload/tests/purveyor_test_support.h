// What the purveyor and transform tests share: the attribute table with the
// management, device and OS-storage providers registered, a small manager
// whose objects, signals and records a test drives by hand, bit sets by key,
// and the lines that reach the OS-log hook.
#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "common/AgentPayload.pb.h"
#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/managed_object/object_manager.h"
#include "vlx_mgmt/common/mgmt_attribute_table_provider.h"
#include "vlx_mgmt_mzl/mzl_attribute_table_provider.h"
#include "vlx_mgmt_mzl/mzl_os_attribute_table_provider.h"
#include "vlx_testing/os_log_capture.h"

namespace purveyor_test {

using vlx::attribute_bitset;
using vlx::managed_object_type;
using vlx::mobj_bucket_ptr;

inline vlx::const_string_ptr_t str(const std::string& s) {
  return boost::make_shared<const std::string>(s);
}

inline attribute_bitset bits(std::initializer_list<unsigned short> keys) {
  attribute_bitset b;
  for (unsigned short k : keys) b.set_attribute(k);
  return b;
}

inline attribute_bitset all_bits() {
  attribute_bitset b;
  b.set_all_attributes();
  return b;
}

// The set keys of a bit set, ascending.
inline std::vector<unsigned> keys_of(const attribute_bitset& b) {
  std::vector<unsigned> out;
  for (uint32_t k = b.get_first(); k != attribute_bitset::npos;
       k = b.get_next(static_cast<unsigned short>(k)))
    out.push_back(k);
  return out;
}

// One line per object update, checking its type: "A full 315u 5u 1u"
// (uuid, full or part, each attribute's key with u for an update, r for a
// removal), or "C remove" for a removal (which carries nothing else).
inline std::vector<std::string> describe_payload(const vlx::AgentPayload& payload,
                                                 managed_object_type::enumeration type) {
  std::vector<std::string> out;
  for (const auto& u : payload.mobj_update()) {
    EXPECT_EQ(static_cast<int>(u.type()), static_cast<int>(type));
    std::ostringstream line;
    line << u.uuid();
    if (u.has_update_type()) {
      EXPECT_EQ(u.update_type(), UT_REMOVE);
      EXPECT_FALSE(u.full_update());
      EXPECT_EQ(u.attr_update_size(), 0);
      line << " remove";
    } else {
      line << (u.full_update() ? " full" : " part");
      for (const auto& a : u.attr_update())
        line << ' ' << a.attr_id() << (a.update_type() == UT_UPDATE ? 'u' : 'r');
    }
    out.push_back(line.str());
  }
  return out;
}

// The registered providers of the three products, and the OS-log hook.
class providers : public ::testing::Test {
 protected:
  void SetUp() override {
    vlx::attribute_table::finalize();
    vlx::attribute_table::providers_.push_back(
        boost::make_shared<vlx::mgmt_attribute_table_provider>());
    vlx::attribute_table::providers_.push_back(
        boost::make_shared<vlx::mzl_attribute_table_provider>());
    vlx::attribute_table::providers_.push_back(
        boost::make_shared<vlx::mzl_os_attribute_table_provider>());
    vlx_testing::os_calls.clear();
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_ = &vlx_testing::record_os_call;
  }
  void TearDown() override {
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_ = nullptr;
    vlx_testing::os_calls.clear();
    vlx::attribute_table::finalize();
  }

  // The texts of the error lines that reached the OS log, each checked for
  // its level and event code.
  static std::vector<std::string> os_errors() {
    std::vector<std::string> out;
    for (const auto& c : vlx_testing::os_calls) {
      EXPECT_EQ(c.level, vlx::VLX_LOGGER_LVL_ERROR) << c.text;
      EXPECT_EQ(c.code, 0xC0000001u) << c.text;
      out.push_back(c.text);
    }
    return out;
  }
};

// A manager of one type whose objects the test adds, changes and removes by
// hand; each step raises the manager's signal as a real manager would.
class test_manager : public vlx::object_manager {
 public:
  explicit test_manager(managed_object_type::enumeration type) : type_(type) {}

  // Adds (or replaces) the object's record and announces it available.
  void add(const std::string& uuid, mobj_bucket_ptr record, bool announce = true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_[uuid] = std::move(record);
    }
    if (announce) announce_availability(uuid, true);
  }
  // Forgets the object and announces it unavailable.
  void remove(const std::string& uuid) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.erase(uuid);
    }
    announce_availability(uuid, false);
  }
  // Forgets the record only: the object is still announced, its data is gone.
  void drop_record(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.erase(uuid);
  }
  void announce_availability(const std::string& uuid, bool available,
                             managed_object_type::enumeration type = managed_object_type::NONE) {
    availability_(boost::make_shared<vlx::hnd_identity>(
                      str(uuid), type == managed_object_type::NONE ? type_ : type),
                  available);
  }
  void announce_null_handle() { availability_(boost::shared_ptr<vlx::hnd_identity>(), true); }
  void change(const std::string& uuid, const attribute_bitset& changed,
              const attribute_bitset& removed,
              managed_object_type::enumeration type = managed_object_type::NONE) {
    changes_(type == managed_object_type::NONE ? type_ : type, uuid, changed, removed);
  }
  std::size_t subscribers() const {
    return availability_.num_slots() + changes_.num_slots();
  }

  void get_mobj_uuids(std::set<std::string>& uuids) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : records_) uuids.insert(entry.first);
  }
  mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override {
    return get_generic_cached_private_data(uuid);
  }
  mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(uuid);
    return it == records_.end() ? mobj_bucket_ptr() : it->second;
  }
  boost::signals2::connection register_mobj_availability(
      const vlx::mobj_availability_fn_t& fn) override {
    return availability_.connect(fn);
  }
  boost::signals2::connection register_mobj_changes(const vlx::mobj_changes_fn_t& fn) override {
    return changes_.connect(fn);
  }
  void unregister(boost::signals2::connection& connection) override { connection.disconnect(); }

  // The rest of the manager interface: a manager with no API behind it.
  managed_object_type::enumeration get_mobj_type() override { return type_; }
  void init() override {}
  bool discover_objects() override { return false; }
  void update_cache(bool) override {}
  vlx::hnd_base_ptr get_mobj_handle(const std::string&) const override { return {}; }
  vlx::sdk_product_type::enumeration get_sdk_type() override {
    return vlx::sdk_product_type::MGMT;
  }
  vlx::mobj_handle_map_t& get_handles() override { return handles_; }
  void register_pass_through(vlx::hnd_base_ptr) override {}
  vlx_error_code_t lookup_handle(void**, const std::string&, vlx_error_t&) override {
    return 0;
  }
  bool remove_handle(const std::string&) override { return false; }

 private:
  const managed_object_type::enumeration type_;
  mutable std::mutex mutex_;
  std::map<std::string, mobj_bucket_ptr> records_;
  vlx::mobj_availability_signal_t availability_;
  vlx::mobj_changes_signal_t changes_;
  vlx::mobj_handle_map_t handles_;
};

}  // namespace purveyor_test
