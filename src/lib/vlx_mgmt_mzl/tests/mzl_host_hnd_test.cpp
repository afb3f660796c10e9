// The device product's host handle over the scripted device API and the
// test clock: five groups on their own intervals, a library host handle
// made afresh every refresh, the settable trim flag and the host's cluster.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handle_test_support.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt_mzl/host/mzl_host_hnd.h"

namespace {

namespace attrs = vlx::object_attributes;

class fixed_cluster : public vlx::cluster_uuid_source {
 public:
  boost::shared_ptr<const std::string> get_cluster_uuid() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++asked_;
    return uuid_;
  }
  void set(boost::shared_ptr<const std::string> u) {
    std::lock_guard<std::mutex> lock(mutex_);
    uuid_ = std::move(u);
  }
  int asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  boost::shared_ptr<const std::string> uuid_;
  int asked_ = 0;
};

class mzl_host_hnd_test : public handle_test::handle_fixture {
 protected:
  void SetUp() override {
    handle_fixture::SetUp();
    api_->creates("host_create", "", "host");
    api_->field_number("host", "is_cluster_master", 1);
    api_->field_number("host", "driver_loaded", 1);
    for (const char* f : {"ram_available_kernel_bytes", "ram_available_physical_bytes",
                          "ram_available_virtual_bytes", "ram_total_physical_bytes",
                          "ram_total_virtual_bytes"}) {
      api_->field_number("host", f, 1ULL << 33);
    }
    for (const char* f : {"vortel_trim_running", "os_trim_active", "os_trim_supported",
                          "trim_enabled"}) {
      api_->field_number("host", f, 1);
    }
    cluster_ = boost::make_shared<fixed_cluster>();
  }
  void release_handles() override { handle_.reset(); }

  boost::shared_ptr<vlx::mzl_host_hnd> make(boost::shared_ptr<vlx::cluster_uuid_source> source) {
    void* first = nullptr;
    EXPECT_EQ(api_->host_create(&first, nullptr), 0u);
    return boost::make_shared<vlx::mzl_host_hnd>(
        api_, text("agent-1"), first, std::move(source),
        boost::make_shared<handle_test::interval_settings>());
  }
  struct reads {
    std::size_t cluster, driver, dynamic, ram, trim;
    bool operator==(const reads& o) const {
      return cluster == o.cluster && driver == o.driver && dynamic == o.dynamic && ram == o.ram &&
             trim == o.trim;
    }
  };
  reads now_reads() {
    return {api_->calls("host", "has_is_cluster_master"), api_->calls("host", "has_driver_loaded"),
            static_cast<std::size_t>(cluster_->asked()),
            api_->calls("host", "has_ram_total_virtual_bytes"),
            api_->calls("host", "has_trim_enabled")};
  }
  static reads minus(const reads& a, const reads& b) {
    return {a.cluster - b.cluster, a.driver - b.driver, a.dynamic - b.dynamic, a.ram - b.ram,
            a.trim - b.trim};
  }

  boost::shared_ptr<fixed_cluster> cluster_;
  boost::shared_ptr<vlx::mzl_host_hnd> handle_;
};

TEST_F(mzl_host_hnd_test, five_groups_on_their_own_intervals) {
  cluster_->set(text("cluster-1"));
  handle_ = make(cluster_);
  struct step {
    int at;  // seconds after t0
    reads expect;  // group reads in this step: cluster, driver, dynamic data, ram, trim
  };
  const step steps[] = {
      {0, {1, 1, 1, 1, 1}},   {9, {0, 0, 0, 0, 0}},   {10, {0, 1, 0, 1, 0}},
      {59, {0, 1, 0, 1, 0}},  {60, {1, 0, 0, 0, 0}},  {299, {1, 1, 0, 1, 0}},
      {300, {0, 0, 1, 0, 1}}, {301, {0, 0, 0, 0, 0}},
  };
  int now = 0;
  for (const step& s : steps) {
    SCOPED_TRACE("at +" + std::to_string(s.at) + " s");
    advance_s(s.at - now);
    now = s.at;
    reads before = now_reads();
    if (s.at == 0) {
      handle_->init();
    } else {
      handle_->update_data_cache(false);
    }
    reads got = minus(now_reads(), before);
    EXPECT_TRUE(got == s.expect) << got.cluster << got.driver << got.dynamic << got.ram
                                 << got.trim;
  }
  // Every refresh destroyed the library host handle and made a new one.
  EXPECT_EQ(api_->calls("host_create"), 1u + 8u);
  EXPECT_EQ(api_->calls("destroy"), 8u);
  EXPECT_EQ(api_->live_handles(), 1u);
  auto r = handle_->get_cached_data();
  EXPECT_EQ(*r->get_parent_cluster(), "cluster-1");
  EXPECT_EQ(r->get_uint64_val(attrs::host_ram_total_physical_bytes.key), 1ULL << 33);
  EXPECT_EQ(r->get_uint8_val(attrs::host_driver_loaded.key), 1);
  // The device product never fills the host's identity.
  for (auto key : {attrs::host_uuid.key, attrs::host_mobj_type.key, attrs::host_is_available.key}) {
    EXPECT_FALSE(r->has_val(key)) << key;
  }
  EXPECT_EQ(handle_->compare_host_handle(nullptr), 0);
  EXPECT_EQ(handle_->compare_host_handle(handle_.get()), 0);
  EXPECT_EQ(api_->calls("compare_host"), 0u);
}

TEST_F(mzl_host_hnd_test, host_create_failing_at_the_first_refresh_publishes_an_empty_record) {
  handle_ = make(cluster_);
  api_->fail("", "host_create", vlx_make_error_code(6, 0), 2);
  handle_->init();
  EXPECT_EQ(handle_->get_cached_data()->get_all_set_attrs()->count(), 0);
  const std::string line =
      "Error creating host_handle: 6 (Out of memory.). Cannot update host data.";
  EXPECT_EQ(logged(log4cxx::Level::ERROR_INT), std::vector<std::string>{line});
  EXPECT_EQ(os_texts(), std::vector<std::string>{line});
  EXPECT_EQ(cluster_->asked(), 0);
  advance_s(400);
  handle_->update_data_cache(false);
  EXPECT_EQ(handle_->get_cached_data()->get_all_set_attrs()->count(), 0);
  EXPECT_EQ(api_->calls("clear_cache"), 0u);
  // The next refresh makes the library handle and reads every group.
  advance_s(1);
  handle_->update_data_cache(false);
  auto r = handle_->get_cached_data();
  EXPECT_TRUE(r->has_val(attrs::host_trim_enabled.key));
  EXPECT_TRUE(r->has_val(attrs::host_is_cluster_master.key));
  EXPECT_EQ(handle_->get_backing_handle() != nullptr, true);
}

TEST_F(mzl_host_hnd_test, trim_enabled_set_through_modify_object_is_read_twice) {
  handle_ = make(cluster_);
  handle_->init();
  advance_s(20);
  auto request = boost::make_shared<vlx::host_priv>();
  request->set_uint8_val(attrs::host_trim_enabled.key, 0);
  api_->field_number("host", "trim_enabled", 0);
  vlx_error_t err{};
  reads before = now_reads();
  ASSERT_EQ(handle_->modify_object(request, err), 0u);
  EXPECT_EQ(minus(now_reads(), before).trim, 1u) << "the forced refresh";
  EXPECT_EQ(minus(now_reads(), before).ram, 1u) << "a forced refresh reads every group";
  std::uint64_t written = 9;
  // The write went to the library handle of that moment.
  bool any = false;
  for (const auto& c : api_->log()) any |= c.entry == "set_trim_enabled" && c.object == "host";
  EXPECT_TRUE(any);
  ASSERT_TRUE(api_->last_set("host", "set_trim_enabled", &written));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(handle_->get_cached_data()->get_uint8_val(attrs::host_trim_enabled.key), 0);
  before = now_reads();
  handle_->update_data_cache(false);
  EXPECT_EQ(minus(now_reads(), before).trim, 1u) << "the next unforced refresh, within 300 s";
  before = now_reads();
  handle_->update_data_cache(false);
  EXPECT_EQ(minus(now_reads(), before).trim, 0u);
  // Without the field, modify_object writes nothing and refreshes all the same.
  ASSERT_EQ(handle_->modify_object(boost::make_shared<vlx::host_priv>(), err), 0u);
  EXPECT_EQ(api_->calls("set_trim_enabled"), 1u);
}

TEST_F(mzl_host_hnd_test, a_failing_trim_write_is_logged_and_returned) {
  handle_ = make(cluster_);
  handle_->init();
  api_->fail("host", "set_trim_enabled", vlx_make_error_code(18, 0));
  auto request = boost::make_shared<vlx::host_priv>();
  request->set_uint8_val(attrs::host_trim_enabled.key, 1);
  vlx_error_t err{};
  EXPECT_EQ(handle_->modify_object(request, err), vlx_make_error_code(18, 0));
  EXPECT_EQ(logged(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{"Failed to set_trim_enabled. Result: This capability is not "
                                     "currently implemented. (18)"});
  EXPECT_EQ(handle_->modify_object(boost::make_shared<vlx::adapter_priv>(), err),
            vlx_make_error_code(11, 0));
  EXPECT_EQ(logged(log4cxx::Level::ERROR_INT).back(), "Unable to cast mobj_bucket to a host_priv");
}

TEST_F(mzl_host_hnd_test, the_cluster) {
  struct row {
    const char* what;
    bool source;
    const char* cluster;  // null: the source knows none
  };
  const row rows[] = {
      {"no cluster source", false, nullptr},
      {"a source that knows no cluster", true, nullptr},
      {"an empty cluster uuid", true, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    cluster_->set(r.cluster ? text(r.cluster) : nullptr);
    handle_ = make(r.source ? cluster_ : nullptr);
    handle_->init();
    EXPECT_FALSE(handle_->get_cached_data()->has_val(attrs::host_parent_cluster.key));
    handle_.reset();
  }
  // A cluster learnt later shows at the next due dynamic-data read, not earlier.
  cluster_->set(nullptr);
  handle_ = make(cluster_);
  const int before = cluster_->asked();
  handle_->init();
  const int asked = cluster_->asked();
  EXPECT_EQ(asked - before, 1) << "at most once per refresh";
  cluster_->set(text("cluster-2"));
  advance_s(299);
  handle_->update_data_cache(false);
  EXPECT_FALSE(handle_->get_cached_data()->has_val(attrs::host_parent_cluster.key));
  EXPECT_EQ(cluster_->asked(), asked);
  advance_s(1);
  handle_->update_data_cache(false);
  auto r = handle_->get_cached_data();
  ASSERT_TRUE(r->has_val(attrs::host_parent_cluster.key));
  EXPECT_EQ(*r->get_string_val(attrs::host_parent_cluster.key), "cluster-2");
  EXPECT_EQ(cluster_->asked(), asked + 1);
}

}  // namespace
