// The in-process device API: every member over the exported forwarders,
// bound to a back end that records each call and unbound, and the host's
// cluster role over a scripted OS-storage API.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "forwarder_harness.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"
#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"
#include "vlx_mgmt_mzl/testing/scripted_mzl_os_api.h"

namespace prod_test {
// The back end the generated cases call; each test makes its own.
vlx::production_mzl_api* g_api = nullptr;
vlx::production_mzl_api& api() { return *g_api; }
}  // namespace prod_test

namespace {

using fwd_test::forwarder_case;
using fwd_test::kNotImplemented;
using fwd_test::untouched;

const std::vector<forwarder_case>& cases() {
  static const std::vector<forwarder_case> all = {
#include "vlx_mgmt_mzl/generated/production_mzl_api_cases.inc"
  };
  return all;
}

fwd_test::call_record* g_log = nullptr;
vlx::mzl_interface* make_recording() { return new fwd_test::recording_backend(g_log); }
vlx::mzl_interface* make_none() { return nullptr; }

class ProductionMzlApi : public ::testing::Test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    mzl_fini();
    g_log = &log_;
    before_ = vlx::set_mzl_backend_factories({&make_none, &make_none});
    api_ = boost::make_shared<vlx::production_mzl_api>(os_);
    prod_test::g_api = api_.get();
  }
  void TearDown() override {
    prod_test::g_api = nullptr;
    mzl_fini();
    vlx::set_mzl_backend_factories(before_);
  }
  fwd_test::call_record log_;
  vlx::mzl_backend_factories before_{};
  boost::shared_ptr<vlx_testing::scripted_mzl_os_api> os_ =
      boost::make_shared<vlx_testing::scripted_mzl_os_api>();
  boost::shared_ptr<vlx::production_mzl_api> api_;
};

TEST_F(ProductionMzlApi, EveryMemberPassesItsArgumentsAndTheResultUnchanged) {
  ASSERT_EQ(cases().size(), 881u);
  vlx::set_mzl_backend_factories({&make_recording, &make_none});
  vlx_error e{};
  // The access code reaches the library's init bit for bit.
  int code_holder = 0;
  void* access = &code_holder;
  EXPECT_EQ(api_->init(access, &e), fwd_test::answer<vlx_error_code_t>());
  EXPECT_EQ(log_.name, "mzl_init");
  EXPECT_EQ(log_.args, (std::vector<uint64_t>{fwd_test::bits(access), fwd_test::bits(&e)}));
  for (const forwarder_case& c : cases()) {
    SCOPED_TRACE(c.name);
    const vlx_error rec = fwd_test::expect_passed_through(c, &log_);
    EXPECT_EQ(rec.code, 9u) << "no record of the API's own";
    // A null error record is passed on as it is.
    log_ = fwd_test::call_record{};
    EXPECT_EQ(c.call(nullptr), c.answer);
    EXPECT_EQ(log_.args, c.passed(nullptr));
  }
  api_->fini();
  EXPECT_EQ(log_.name, "mzl_fini");
  EXPECT_EQ(vlx::mzl_bound_backend(), nullptr);
}

// The same loop with each type's edge values in and out: null pointers and
// error records, 65535, a value above 2^32, -1, a NaN bit pattern. A member
// that narrowed, sign-extended or converted a value on the way shows here.
TEST_F(ProductionMzlApi, EdgeValuesPassUnchangedBothWays) {
  vlx::set_mzl_backend_factories({&make_recording, &make_none});
  // The cases' fixed answers are taken with the distinct values, before the
  // edges are in force, whichever test runs first.
  const std::vector<forwarder_case>& all = cases();
  struct edges_in_force {
    edges_in_force() { fwd_test::g_values = fwd_test::value_set::edges; }
    ~edges_in_force() { fwd_test::g_values = fwd_test::value_set::distinct; }
  } edges;
  // The harness's edges are what the loop relies on.
  EXPECT_EQ(fwd_test::bits(fwd_test::arg<uint16_t>(0)), 65535u);
  EXPECT_GT(fwd_test::bits(fwd_test::arg<uint64_t>(1)), 0xFFFFFFFFull);
  EXPECT_EQ(fwd_test::arg<int64_t>(2), -1);
  EXPECT_EQ(fwd_test::arg<void*>(3), nullptr);
  const float nan = fwd_test::answer<float>();
  EXPECT_NE(nan, nan);
  EXPECT_EQ(fwd_test::bits(nan), 0x7fc0beefu);
  vlx_error e{};
  ASSERT_EQ(api_->init(fwd_test::arg<void*>(0), nullptr), fwd_test::answer<vlx_error_code_t>());
  EXPECT_EQ(log_.args, (std::vector<uint64_t>{0, 0}));
  size_t floats = 0, signed_args = 0;
  for (const forwarder_case& c : all) {
    SCOPED_TRACE(c.name);
    log_ = fwd_test::call_record{};
    EXPECT_EQ(c.call(nullptr), c.answer_now());
    EXPECT_EQ(log_.calls, 1);
    EXPECT_EQ(log_.args, c.passed(nullptr));
    floats += std::string(c.kind) == "float";
    for (uint64_t a : log_.args) signed_args += a == ~0ull;
    e = untouched();
    EXPECT_EQ(c.call(&e), c.answer_now());
    EXPECT_EQ(e.code, 9u);
  }
  // The edges that matter were met: float results, the signed time.
  EXPECT_GT(floats, 0u);
  EXPECT_GT(signed_args, 0u);
  api_->fini();
}

TEST_F(ProductionMzlApi, UnboundEveryMemberAnswersTheBindingsDefault) {
  ASSERT_EQ(vlx::mzl_bound_backend(), nullptr);
  for (const forwarder_case& c : cases()) {
    SCOPED_TRACE(c.name);
    const bool quiet = std::string(c.kind) == "compare" || std::string(c.kind) == "poll";
    const uint64_t neutral = std::string(c.kind) == "status" ? 18u : 0u;
    vlx_error e = untouched();
    EXPECT_EQ(c.call(&e), neutral);
    if (quiet) {
      EXPECT_EQ(e.code, 9u);
    } else {
      EXPECT_EQ(e.code, 18u);
      EXPECT_STREQ(e.message, kNotImplemented);
    }
  }
}

TEST_F(ProductionMzlApi, FiniThroughOneBackEndUnbindsTheOtherUntilItsInit) {
  vlx::set_mzl_backend_factories({&make_recording, &make_none});
  vlx::production_mzl_api second(os_);
  vlx_error e{};
  ASSERT_EQ(api_->init(nullptr, &e), fwd_test::answer<vlx_error_code_t>());
  log_ = fwd_test::call_record{};
  EXPECT_EQ(second.has_device_path(nullptr, &e), fwd_test::answer<uint8_t>());
  EXPECT_EQ(log_.name, "mzl_has_device_path");
  api_->fini();
  log_ = fwd_test::call_record{};
  e = vlx_error{};
  EXPECT_EQ(second.has_device_path(nullptr, &e), 0);
  EXPECT_EQ(e.code, 18u);
  EXPECT_EQ(log_.calls, 0) << "nothing reached a back end";
  ASSERT_EQ(second.init(nullptr, &e), fwd_test::answer<vlx_error_code_t>());
  EXPECT_EQ(second.device_path(nullptr, &e), fwd_test::answer<const char*>());
}

TEST_F(ProductionMzlApi, DeepCopyAnswers18AndTouchesNothing) {
  int object = 0;
  void* copy = &object;
  EXPECT_EQ(api_->deep_copy_handle(&object, &copy), vlx_make_error_code(18, 0));
  EXPECT_EQ(copy, &object);
  EXPECT_EQ(api_->get_api_type(), 0);
}

TEST_F(ProductionMzlApi, ClusterRoleFromTheOsStorageApi) {
  constexpr uint32_t kUntouched = 9;
  struct step {
    int answer;          // what the OS-storage API answers (-1: not asked)
    uint8_t has;         // has_is_cluster_master
    uint8_t master;      // is_cluster_master afterwards
    uint32_t error;      // the record's code after is_cluster_master
  };
  struct row {
    const char* what;
    std::vector<step> steps;
  };
  const row rows[] = {
      {"right after construction", {{-1, 0, 0, 11}}},
      {"0: not in a cluster, no role kept", {{0, 0, 0, 11}}},
      {"1: the master", {{1, 1, 1, kUntouched}}},
      {"2: a member", {{2, 1, 0, kUntouched}}},
      {"3 after 1: the older role is forgotten", {{1, 1, 1, kUntouched}, {3, 0, 0, 11}}},
      {"0 after 2", {{2, 1, 0, kUntouched}, {0, 0, 0, 11}}},
      {"2 after 1", {{1, 1, 1, kUntouched}, {2, 1, 0, kUntouched}}},
  };
  int handle_tag = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto os = boost::make_shared<vlx_testing::scripted_mzl_os_api>();
    vlx::production_mzl_api api(os);
    for (const auto& s : r.steps) {
      if (s.answer >= 0) {
        os->set_number("", "is_host_cluster_master", static_cast<uint64_t>(s.answer));
        vlx_error e{};
        EXPECT_EQ(api.has_is_cluster_master(&handle_tag, &e), s.has) << s.answer;
        EXPECT_EQ(e.code, 0u);
      }
      vlx_error e = untouched();
      EXPECT_EQ(api.is_cluster_master(&handle_tag, &e), s.master);
      EXPECT_EQ(e.code, s.error);
      if (s.error == 11) {
        EXPECT_STREQ(e.message, "Internal failure.");
      }
      EXPECT_EQ(api.is_cluster_master(nullptr, nullptr), s.master) << "a null record";
    }
  }
}

TEST_F(ProductionMzlApi, ClusterRoleCachesArePerBackEndAndErrorsPassThrough) {
  auto os = boost::make_shared<vlx_testing::scripted_mzl_os_api>();
  vlx::production_mzl_api first(os), second(os);
  os->set_number("", "is_host_cluster_master", 1);
  EXPECT_EQ(first.has_is_cluster_master(nullptr, nullptr), 1);
  vlx_error e = untouched();
  EXPECT_EQ(second.is_cluster_master(nullptr, &e), 0) << "the other back end asked nothing";
  EXPECT_EQ(e.code, 11u);
  EXPECT_EQ(first.is_cluster_master(nullptr, nullptr), 1);

  // The OS-storage API's failure reaches the caller's record.
  os->fail("", "is_host_cluster_master", 18);
  vlx_error failed{};
  EXPECT_EQ(first.has_is_cluster_master(nullptr, &failed), 0);
  EXPECT_EQ(failed.code, 18u);
  vlx_error after = untouched();
  EXPECT_EQ(first.is_cluster_master(nullptr, &after), 0);
  EXPECT_EQ(after.code, 11u);
}

TEST_F(ProductionMzlApi, ConstructionAndDestructionCallNothing) {
  vlx::set_mzl_backend_factories({&make_recording, &make_none});
  vlx_error e{};
  ASSERT_EQ(mzl_init(0, &e), fwd_test::answer<vlx_error_code_t>());
  log_ = fwd_test::call_record{};
  {
    vlx::production_mzl_api own;  // makes its own OS-storage API
    EXPECT_EQ(own.get_api_type(), 0);
  }
  EXPECT_EQ(log_.calls, 0);
  EXPECT_NE(vlx::mzl_bound_backend(), nullptr) << "the destructor does not call fini";
  EXPECT_TRUE(os_->log().empty());
}

}  // namespace
