// The generated attribute functions and the checks they pass, over fake
// handles of the kinds that carry the attributes.
#include <cmath>
#include <functional>

#include "mzl/handles/testing/fake_handles.h"

namespace mzl_test {
namespace {

constexpr uintptr_t kUnlock = 0x3b51a8d6;
// The sentinel code: a presence test that finds its value writes nothing.
constexpr int32_t kLeftAlone = 77;

struct member_case {
  const char *what;
  uint64_t kind;
  std::map<uint32_t, value> script;
  // Calls the member and gives its result as text (a presence test gives 0 or 1).
  std::function<std::string(mzl_handle_t, vlx_error_t *)> call;
  std::string want;
  int32_t want_code;
};

template <typename T>
std::function<std::string(mzl_handle_t, vlx_error_t *)> num(T (*fn)(mzl_handle_t, vlx_error_t *)) {
  return [fn](mzl_handle_t h, vlx_error_t *e) {
    T v = fn(h, e);
    if constexpr (std::is_floating_point_v<T>) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", double(v));
      return std::string(buf);
    } else {
      return std::to_string(v);
    }
  };
}

std::function<std::string(mzl_handle_t, vlx_error_t *)> text(const char *(*fn)(mzl_handle_t, vlx_error_t *)) {
  return [fn](mzl_handle_t h, vlx_error_t *e) {
    const char *v = fn(h, e);
    return v ? "'" + std::string(v) + "'" : std::string("null");
  };
}

class members : public library_fixture {};

TEST_F(members, table_of_cases) {
  const std::vector<member_case> cases = {
      // Names that begin with has_: the getter, then its presence test.
      {"has_pcie_errors getter", MZL_HANDLE_NBM, {{123, uint64_t(1)}}, num(mzl_has_pcie_errors), "1", 0},
      {"has_pcie_errors presence", MZL_HANDLE_NBM, {{123, uint64_t(0)}}, num(mzl_has_has_pcie_errors), "1", kLeftAlone},
      {"has_adapter on an adapter", MZL_HANDLE_ADAPTER, {{121, uint64_t(1)}}, num(mzl_has_adapter), "1", 0},
      // One name, several attributes: the vsu reads 326.
      {"sector_size_bytes on a vsu", MZL_HANDLE_VSU, {{326, uint64_t(4096)}, {400, uint64_t(512)}},
       num(mzl_sector_size_bytes), "4096", 0},
      {"size_bytes on nbm", MZL_HANDLE_NBM, {{338, uint64_t(1) << 40}}, num(mzl_size_bytes), "1099511627776", 0},
      {"size_bytes on vsu", MZL_HANDLE_VSU, {{338, uint64_t(7)}}, num(mzl_size_bytes), "7", 0},
      {"size_bytes on disk", MZL_HANDLE_DISK, {{338, uint64_t(8)}}, num(mzl_size_bytes), "8", 0},
      {"size_bytes on extent", MZL_HANDLE_EXTENT, {{338, uint64_t(9)}}, num(mzl_size_bytes), "9", 0},
      {"size_bytes on raid", MZL_HANDLE_RAID, {{338, uint64_t(10)}}, num(mzl_size_bytes), "10", 0},
      {"size_bytes on pool", MZL_HANDLE_POOL, {{338, uint64_t(11)}}, num(mzl_size_bytes), "11", 0},
      {"size_bytes on pool_volume", MZL_HANDLE_POOL_VOLUME, {{338, uint64_t(12)}}, num(mzl_size_bytes), "12", 0},
      {"size_bytes refused on an adapter", MZL_HANDLE_ADAPTER, {}, num(mzl_size_bytes), "0", 20},
      {"sector_count on pool_volume", MZL_HANDLE_POOL_VOLUME, {{325, uint64_t(99)}}, num(mzl_sector_count), "99", 0},
      {"sector_count refused on a pool", MZL_HANDLE_POOL, {{325, uint64_t(99)}}, num(mzl_sector_count), "0", 20},
      {"serial_number on a vsu", MZL_HANDLE_VSU, {}, text(mzl_serial_number), "''", 20},
      {"serial_number on a disk", MZL_HANDLE_DISK, {{331, std::string("S123")}}, text(mzl_serial_number), "'S123'", 0},
      {"serial_number on a nand module", MZL_HANDLE_NAND_MODULE, {}, text(mzl_serial_number), "''", 0},
      // One sample per value type on the flash module's own checks.
      {"uint8", MZL_HANDLE_NBM, {{4, uint64_t(1)}}, num(mzl_beacon_state), "1", 0},
      {"uint16", MZL_HANDLE_NBM, {{61, uint64_t(3)}}, num(mzl_format_version), "3", 0},
      {"uint32", MZL_HANDLE_NBM, {{37, uint64_t(3)}}, num(mzl_driver_major_ver), "3", 0},
      {"uint64", MZL_HANDLE_NBM, {{164, uint64_t(2)}}, num(mzl_nbm_state), "2", 0},
      {"int64", MZL_HANDLE_NBM, {{59, int64_t(-5)}}, num(mzl_first_use_ts), "-5", 0},
      {"float", MZL_HANDLE_NBM, {{1, 12.5}}, num(mzl_active_media_pct), "12.5", 0},
      {"string", MZL_HANDLE_NBM, {{40, std::string("3.2.14")}}, text(mzl_driver_version), "'3.2.14'", 0},
      {"a value the group did not give", MZL_HANDLE_NBM, {}, text(mzl_driver_version), "''", 0},
      {"and its presence test", MZL_HANDLE_NBM, {}, num(mzl_has_driver_version), "0", 17},
      // Other single kinds and the operation kinds' prefixed names.
      {"host", MZL_HANDLE_HOST, {{36, uint64_t(1)}}, num(mzl_driver_loaded), "1", 0},
      {"cluster", MZL_HANDLE_CLUSTER, {{15, std::string("c1")}}, text(mzl_cluster_name), "'c1'", 0},
      {"adapter float", MZL_HANDLE_ADAPTER, {{290, 25.0}}, num(mzl_power_limit_watts), "25", 0},
      {"power_limit_watts on nbm", MZL_HANDLE_NBM, {}, num(mzl_power_limit_watts), "0", 20},
      {"format target", MZL_HANDLE_NBM_FORMAT, {{159, uint64_t(2)}}, num(mzl_nbm_format_target), "2", 0},
      {"format presence", MZL_HANDLE_NBM_FORMAT, {{159, uint64_t(2)}}, num(mzl_nbm_format_has_target), "1", kLeftAlone},
      {"format getter on nbm", MZL_HANDLE_NBM, {}, num(mzl_nbm_format_target), "0", 20},
      {"lock owner, private", MZL_HANDLE_NBM_IOCTL_LOCK, {{160, uint64_t(42)}}, num(mzl_nbm_ioctl_lock_owner_pid),
       "0", 17},
      // Shared attributes: the kind set, then the handle's own table.
      {"csr_nbm shares optrom_enabled", MZL_HANDLE_CSR_NBM, {{253, uint64_t(1)}}, num(mzl_optrom_enabled), "1", 0},
      {"but not nbm-only attributes", MZL_HANDLE_CSR_NBM, {}, num(mzl_nbm_state), "0", 20},
      {"null handle", MZL_HANDLE_NBM, {}, nullptr, "0", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_handle *h = make(c.kind);
    h->script = c.script;
    vlx_error_t err = sentinel();
    std::string got = c.call ? c.call(h, &err) : num(mzl_nbm_state)(nullptr, &err);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(err.code, c.want_code) << err.message;
  }
}

TEST_F(members, presence_test_that_finds_its_value_leaves_the_record_alone) {
  fake_handle *h = make(MZL_HANDLE_NBM);
  h->script = {{123, uint64_t(1)}, {28, std::string("vlxnbm0")}};
  vlx_error_t err = sentinel();
  EXPECT_EQ(mzl_has_has_pcie_errors(h, &err), 1);
  EXPECT_EQ(mzl_has_device_name(h, &err), 1);
  // Once more, now from the cached group whose stored result is 0.
  EXPECT_EQ(mzl_has_device_name(h, &err), 1);
  EXPECT_EQ(err.code, 77);
  EXPECT_EQ(err.domain, 5);
  EXPECT_STREQ(err.message, "left alone");
  // A getter clears it.
  EXPECT_EQ(mzl_has_pcie_errors(h, &err), 1);
  EXPECT_EQ(err.code, 0);
}

TEST_F(members, private_attributes_need_the_unlock_code_or_the_override) {
  fake_handle *h = make(MZL_HANDLE_NBM);
  h->script = {{96, uint64_t(8)}, {221, uint64_t(1)}};
  vlx_error_t err;
  EXPECT_EQ(mzl_geom_num_banks(h, &err), 0u);
  EXPECT_EQ(err.code, 17);
  EXPECT_STREQ(err.message, "geom_num_banks is not available.");
  EXPECT_EQ(mzl_lifetime_ext_capable(h, &err), 0);
  EXPECT_STREQ(err.message, "lifetime_ext_capable is not available.");
  EXPECT_EQ(h->loads.size(), 0u) << "a refused attribute loads nothing";

  h->set_private_override(true);
  EXPECT_EQ(mzl_geom_num_banks(h, &err), 8u);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(mzl_lifetime_ext_capable(h, &err), 1);

  fake_handle *other = make(MZL_HANDLE_NBM);
  other->script = h->script;
  mzl::set_access_value(kUnlock);
  EXPECT_EQ(mzl_geom_num_banks(other, &err), 8u);
  EXPECT_EQ(err.code, 0);
  // Only the exact code unlocks.
  mzl::set_access_value(kUnlock + 1);
  EXPECT_EQ(mzl_geom_num_banks(other, &err), 0u);
  EXPECT_EQ(err.code, 17);
}

TEST_F(members, presence_test_on_another_kind_checks_the_private_flag_first) {
  fake_handle *adapter = make(MZL_HANDLE_ADAPTER);
  vlx_error_t err;
  EXPECT_EQ(mzl_has_geom_num_banks(adapter, &err), 0);
  EXPECT_EQ(err.code, 17);
  EXPECT_STREQ(err.message, "geom_num_banks is not available.");
  mzl::set_access_value(kUnlock);
  err = sentinel();
  EXPECT_EQ(mzl_has_geom_num_banks(adapter, &err), 0);
  EXPECT_EQ(err.code, 20);
}

TEST_F(members, setters_pass_the_checks_then_reach_the_handle) {
  fake_handle *h = make(MZL_HANDLE_NBM);
  vlx_error_t err;
  // The base refuses, naming the id and the object.
  EXPECT_EQ(mzl_set_beacon_state(h, 1, &err), 5u);
  EXPECT_STREQ(err.message, "Attribute 4 is not settable for object nbm.");
  h->accept_settings = true;
  EXPECT_EQ(mzl_set_beacon_state(h, 1, &err), 0u);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(mzl_beacon_state(h, &err), 1);
  // A private setter while locked.
  EXPECT_EQ(mzl_set_selected_leb(h, 3, &err), 17u);
  EXPECT_STREQ(err.message, "selected_leb is not available.");
  // The kind check of an exported setter answers for itself.
  fake_handle *adapter = make(MZL_HANDLE_ADAPTER);
  EXPECT_EQ(mzl_set_beacon_state(adapter, 1, &err), 20u);
  EXPECT_EQ(mzl_set_beacon_state(nullptr, 1, &err), 1u);
  // The factory's sector size is its own attribute, 400.
  fake_handle *factory = make(MZL_HANDLE_VSU_FACTORY);
  EXPECT_EQ(mzl_vsu_factory_set_sector_size_bytes(factory, 512, &err), 17u);
  EXPECT_STREQ(err.message, "sector_size_bytes is not available.");
  factory->set_private_override(true);
  EXPECT_EQ(mzl_vsu_factory_set_sector_size_bytes(factory, 512, &err), 5u);
  EXPECT_STREQ(err.message, "Attribute 400 is not settable for object vsu_factory.");
  // Internal callers see 17 for a failing kind check too.
  EXPECT_EQ(mzl_sdk_set_uint8(adapter, 4, 1, &err, mzl_nbm_validate_handle, mzl_nbm_validate_field), 17u);
  EXPECT_STREQ(err.message, "beacon_state is not available.");
}

TEST_F(members, ids_outside_a_kind_are_refused) {
  fake_handle *h = make(MZL_HANDLE_NBM);
  vlx_error_t err;
  for (uint32_t id : {0u, 421u, 1000u, 160u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(mzl_nbm_validate_field(h, id, &err), 20u);
    EXPECT_EQ(mzl_sdk_get_uint8(h, id, &err, mzl_nbm_validate_handle, mzl_nbm_validate_field), 0);
    EXPECT_EQ(err.code, 20);
    uint16_t group = 7;
    EXPECT_EQ(mzl_nbm_convert_id_to_group(id, &group, &err), 20u);
  }
  EXPECT_EQ(mzl_nbm_validate_field(nullptr, 4, &err), 1u);
  EXPECT_EQ(mzl_nbm_validate_handle(nullptr, &err), 1u);
  EXPECT_EQ(mzl_adapter_validate_handle(h, &err), 20u);
}

TEST_F(members, field_table_lookups) {
  vlx_error_t err;
  EXPECT_EQ(mzl_sdk_get_type_for_field(421, &err), 0u);
  EXPECT_EQ(err.code, 4);
  EXPECT_STREQ(err.message, "Invalid attribute 421 specified for object .");
  EXPECT_EQ(mzl_sdk_get_type_for_field(326, &err), uint32_t(MZL_TYPE_UINT32));
  EXPECT_EQ(mzl_sdk_get_type_for_field(0, &err), uint32_t(MZL_TYPE_NONE));

  EXPECT_STREQ(mzl_sdk_get_field_name(131), "internal data");
  EXPECT_STREQ(mzl_sdk_get_field_name(132), "internal data");
  EXPECT_STREQ(mzl_sdk_get_field_name(421), "internal data");
  EXPECT_STREQ(mzl_sdk_get_field_name(331), "serial_number");
  mzl::set_access_value(kUnlock);
  EXPECT_STREQ(mzl_sdk_get_field_name(131), "auto_online_all_vsu");
  EXPECT_STREQ(mzl_sdk_get_field_name(132), "internal data");
  EXPECT_STREQ(mzl_sdk_get_field_name(157), "internal data");

  // A missing value is named through the same lookup.
  fake_handle *h = make(MZL_HANDLE_NBM);
  EXPECT_EQ(h->has_value(421, &err), 17u);
  EXPECT_STREQ(err.message, "internal data is not available.");
}

TEST_F(members, a_group_loads_once_and_a_failed_load_is_remembered) {
  fake_handle *h = make(MZL_HANDLE_NBM);
  h->script = {{28, std::string("vlxnbm0")}, {25, std::string("label")}};
  vlx_error_t err;
  EXPECT_STREQ(mzl_device_name(h, &err), "vlxnbm0");
  EXPECT_STREQ(mzl_device_label(h, &err), "label");
  EXPECT_STREQ(mzl_device_name(h, &err), "vlxnbm0");
  EXPECT_EQ(h->loads[7], 1);

  h->fail_with[33] = EBUSY;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(mzl_nbm_state(h, &err), 0u);
    EXPECT_EQ(err.code, 32);
    EXPECT_STREQ(err.message, "The device is busy.");
    EXPECT_EQ(mzl_has_client_progress_pct(h, &err), 0);
    EXPECT_EQ(err.code, 32);
  }
  EXPECT_EQ(h->loads[33], 1);

  h->fail_with.erase(33);
  h->script[164] = uint64_t(2);
  EXPECT_EQ(mzl_nbm_clear_group(h, 33, &err), 0u);
  EXPECT_EQ(mzl_nbm_state(h, &err), 2u);
  EXPECT_EQ(h->loads[33], 2);

  // Clearing a group erases its values; other groups keep theirs.
  h->script.clear();
  EXPECT_EQ(mzl_nbm_clear_group(h, 33, &err), 0u);
  EXPECT_EQ(mzl_has_nbm_state(h, &err), 0);
  EXPECT_EQ(h->loads[33], 3);
  EXPECT_STREQ(mzl_device_name(h, &err), "vlxnbm0");
  // clear_group checks the kind.
  EXPECT_EQ(mzl_adapter_clear_group(h, 1, &err), 1u);

  h->fail_with[7] = EBUSY;
  EXPECT_EQ(mzl_clear_cache(h, &err), 0u);
  EXPECT_STREQ(mzl_device_name(h, &err), "");
  EXPECT_EQ(err.code, 32);
  EXPECT_EQ(h->loads[7], 2);
}

TEST_F(members, tables_go_with_mzl_fini_and_come_back_with_init) {
  fake_handle *h = make(MZL_HANDLE_NBM);
  h->script = {{28, std::string("vlxnbm0")}};
  vlx_error_t err;
  EXPECT_STREQ(mzl_device_name(h, &err), "vlxnbm0");
  mzl_fini();
  mzl_fini();
  EXPECT_STREQ(mzl_device_name(h, &err), "");
  EXPECT_EQ(err.code, 20);
  EXPECT_EQ(mzl_has_device_name(h, &err), 0);
  EXPECT_EQ(err.code, 20);
  EXPECT_EQ(mzl_nbm_init(), 0u);
  EXPECT_STREQ(mzl_device_name(h, &err), "vlxnbm0");
  EXPECT_EQ(err.code, 0);
  // Init is idempotent, and registers its release once.
  EXPECT_EQ(mzl_nbm_init(), 0u);
}

TEST_F(members, a_failed_table_allocation_leaves_the_kind_unbuilt_until_a_later_try) {
  mzl_fini();
  for (int after : {0, 1, 2, 10}) {
    SCOPED_TRACE(after);
    mzl::fail_table_allocation_after(after);
    EXPECT_EQ(mzl_nbm_init(), uint64_t(MZL_ERR_OUT_OF_MEMORY));
    mzl::fail_table_allocation_after(-1);
    uint16_t group = 0;
    EXPECT_EQ(mzl_nbm_convert_id_to_group(28, &group, nullptr), 20u);
  }
  EXPECT_EQ(mzl_nbm_init(), 0u);
  uint16_t group = 0;
  EXPECT_EQ(mzl_nbm_convert_id_to_group(28, &group, nullptr), 0u);
  EXPECT_EQ(group, 7);
}

TEST_F(members, nand_module_loads_nothing_and_leaves_the_record_alone) {
  fake_handle *scripted = make(MZL_HANDLE_NAND_MODULE);
  (void)scripted;
  mzl::nand_module_handle *nm = nullptr;
  ASSERT_EQ(mzl::nand_module_handle::create(&nm, nullptr), 0u);
  vlx_error_t err = sentinel();
  EXPECT_EQ(nm->load_group_for_id(6, &err), uint64_t(MZL_ERR_NOT_IMPLEMENTED));
  EXPECT_EQ(err.code, 77);
  EXPECT_STREQ(mzl_sdk_get_string(nm, 6, &err, nullptr, mzl_nand_module_validate_field), "");
  EXPECT_EQ(mzl_sdk_has(nm, 331, &err, mzl::shared_validate_field), 0);
  EXPECT_EQ(err.code, 77);
  EXPECT_STREQ(err.message, "left alone");
  EXPECT_EQ(mzl_board_name(nm, &err)[0], '\0');
  EXPECT_EQ(mzl_nand_module_validate_handle(nm, &err), 0u);
  EXPECT_EQ(mzl::nand_module_handle::from_handle_base(nm), nm);
  mzl_handle_t h = nm;
  EXPECT_EQ(mzl_destroy(&h, &err), 0u);
  EXPECT_EQ(h, nullptr);
}

TEST_F(members, generic_calls) {
  vlx_error_t err;
  mzl_handle_t none = nullptr;
  EXPECT_EQ(mzl_destroy(&none, &err), 1u);
  EXPECT_EQ(err.code, 1);
  EXPECT_EQ(mzl_open(nullptr, &err), 1u);
  EXPECT_EQ(mzl_close(nullptr, &err), 1u);
  EXPECT_EQ(mzl_clear_cache(nullptr, &err), 1u);
  err = sentinel();
  EXPECT_EQ(mzl_is_handle_open(nullptr, &err), 0);
  EXPECT_EQ(err.code, 77) << "is_handle_open does not clear the record";

  mzl_handle_t h = new fake_handle(MZL_HANDLE_VSU);
  EXPECT_EQ(mzl_open(h, &err), 20u);
  EXPECT_EQ(mzl_close(h, &err), 20u);
  EXPECT_EQ(mzl_is_handle_open(h, &err), 0);
  EXPECT_EQ(err.code, 20);
  const char **paths = reinterpret_cast<const char **>(&err);
  uint16_t count = 9;
  EXPECT_EQ(mzl_persistent_paths(h, &paths, &count, &err), 0u);
  EXPECT_EQ(paths, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(mzl_destroy(&h, &err), 0u);
  EXPECT_EQ(h, nullptr);

  mzl::nand_module_handle *nm = nullptr;
  ASSERT_EQ(mzl::nand_module_handle::create(&nm, nullptr), 0u);
  mzl_handle_t not_cachable = nm;
  EXPECT_EQ(mzl_clear_cache(not_cachable, &err), 1u);
  EXPECT_EQ(mzl_persistent_paths(not_cachable, &paths, &count, &err), 1u);
  mzl_destroy(&not_cachable, nullptr);

  uint32_t v[4] = {};
  mzl_get_sdk_versions(&v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(v[0], 3u);
  EXPECT_EQ(v[1], 2u);
  EXPECT_EQ(v[2], 14u);
  EXPECT_EQ(v[3], 1675u);
  mzl_get_sdk_versions(nullptr, nullptr, nullptr, nullptr);
  uint8_t bridge = 0;
  mzl_get_sdk_bridge_support(&bridge);
  EXPECT_EQ(bridge, 1);
  mzl_get_sdk_bridge_support(nullptr);
  uint32_t flags = 9;
  mzl_get_sdk_build_flags(&flags);
  EXPECT_EQ(flags, 0u);
}

TEST_F(members, init_without_a_driver_reports_27_and_still_unlocks) {
  vlx_error_t err;
  EXPECT_EQ(mzl_init(kUnlock, &err), 27u);
  EXPECT_STREQ(err.message, "The driver is not loaded.");
  EXPECT_EQ(mzl_is_driver_loaded(), 0);
  fake_handle *h = make(MZL_HANDLE_NBM);
  h->script = {{96, uint64_t(8)}};
  EXPECT_EQ(mzl_geom_num_banks(h, &err), 8u);
  EXPECT_EQ(err.code, 0);
  // A later init with another value locks again.
  EXPECT_EQ(mzl_init(0, &err), 27u);
  h->script[96] = uint64_t(9);
  EXPECT_EQ(mzl_geom_num_banks(h, &err), 0u);
  EXPECT_EQ(err.code, 17);
}

}  // namespace
}  // namespace mzl_test
