// The three API interfaces: each derives from vlx::api, the device API has
// an operation per entry point but the ones it inherits or leaves out, and
// a management API keeps the shared defaults.
#include <gtest/gtest.h>

#include <type_traits>

#include "vlx_mgmt_mzl/generated/mzl_api.h"
#include "vlx_mgmt_mzl/mgmt_api.h"
#include "vlx_mgmt_mzl/mzl_os_api.h"

namespace {

static_assert(std::is_base_of_v<vlx::api, vlx::mzl_api> && std::is_abstract_v<vlx::mzl_api>);
static_assert(std::is_base_of_v<vlx::api, vlx::mzl_os_api> && std::is_abstract_v<vlx::mzl_os_api>);
static_assert(std::is_base_of_v<vlx::api, vlx::mgmt_api> && std::is_abstract_v<vlx::mgmt_api>);

template <typename T>
concept has_driver_loaded_test = requires(T& a) { a.is_driver_loaded(); };
template <typename T>
concept has_own_init = requires(T& a) { a.mzl_init(nullptr, nullptr); };
static_assert(!has_driver_loaded_test<vlx::mzl_api> && !has_own_init<vlx::mzl_api>);

// Named without mzl_, with the entry points' own parameters and results.
static_assert(std::is_same_v<decltype(&vlx::mzl_api::is_cluster_master),
                             uint8_t (vlx::mzl_api::*)(void*, vlx_error_t*)>);
static_assert(std::is_same_v<decltype(&vlx::mzl_api::nbm_iterate),
                             uint8_t (vlx::mzl_api::*)(void**, uint8_t, vlx_error_t*)>);
static_assert(std::is_same_v<decltype(&vlx::mzl_api::compare_vsu),
                             int (vlx::mzl_api::*)(void*, void*)>);
static_assert(std::is_same_v<decltype(&vlx::mzl_api::init),
                             vlx_error_code_t (vlx::api::*)(void*, vlx_error_t*)>);

class host_only : public vlx::mgmt_api {
 public:
  int get_api_type() override { return 0; }
  vlx_error_code_t init(void*, vlx_error_t*) override { return 0; }
  void fini() override {}
  vlx_error_code_t destroy(void**, vlx_error_t*) override { return 0; }
  vlx_error_code_t clear_cache(void*, vlx_error_t*) override { return 0; }
  vlx_error_code_t host_create(void**, vlx_error_t*) override { return 0; }
  uint8_t host_has_agent_version(void*, vlx_error_t*) override { return 1; }
  const char* host_agent_version(void*, vlx_error_t*) override { return "1.0"; }
  uint8_t host_has_agent_version_long(void*, vlx_error_t*) override { return 0; }
  const char* host_agent_version_long(void*, vlx_error_t*) override { return nullptr; }
  uint8_t host_has_enabled_features(void*, vlx_error_t*) override { return 0; }
  uint64_t host_enabled_features(void*, vlx_error_t*) override { return 0; }
  uint8_t host_has_zrs_data(void*, vlx_error_t*) override { return 0; }
  uint64_t host_zrs_data(void*, vlx_error_t*) override { return 0; }
  vlx_error_code_t host_set_zrs_data(void*, uint64_t, vlx_error_t*) override { return 0; }
  vlx_error_code_t host_clear_zrs_data(void*, vlx_error_t*) override { return 0; }
  uint8_t host_has_zrs_enabled(void*, vlx_error_t*) override { return 0; }
  uint8_t host_zrs_enabled(void*, vlx_error_t*) override { return 0; }
  vlx_error_code_t host_set_zrs_enabled(void*, uint8_t, vlx_error_t*) override { return 0; }
  vlx_error_code_t host_clear_zrs_enabled(void*, vlx_error_t*) override { return 0; }
  uint8_t host_has_hostname(void*, vlx_error_t*) override { return 0; }
  const char* host_hostname(void*, vlx_error_t*) override { return nullptr; }
  uint8_t host_has_is_vm(void*, vlx_error_t*) override { return 0; }
  uint8_t host_is_vm(void*, vlx_error_t*) override { return 0; }
  uint8_t host_has_os_name(void*, vlx_error_t*) override { return 0; }
  const char* host_os_name(void*, vlx_error_t*) override { return nullptr; }
  uint8_t host_has_supported_managed_obj_types(void*, vlx_error_t*) override { return 0; }
  const char* host_supported_managed_obj_types(void*, vlx_error_t*) override { return nullptr; }
};

TEST(ApiClasses, AManagementApiThroughItsBaseKeepsTheSharedDefaults) {
  host_only impl;
  vlx::api& a = impl;
  int source = 0, previous = 0;
  void* copy = &previous;
  EXPECT_EQ(a.deep_copy_handle(&source, &copy), 18u);
  EXPECT_EQ(copy, &previous);
  a.update_starting();
  EXPECT_EQ(a.get_api_type(), 0);
  vlx::mgmt_api& m = impl;
  EXPECT_STREQ(m.host_agent_version(nullptr, nullptr), "1.0");
}

}  // namespace
