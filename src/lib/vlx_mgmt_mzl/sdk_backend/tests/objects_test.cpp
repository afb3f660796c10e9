// The object model over the stand-in SDK: handle conversion, the answers
// of null and foreign handles, host, adapter and VSU objects, cache
// sharing, open and close, the API version gate and the comparisons.
#include <gtest/gtest.h>

#include <functional>

#include "sdk_test_support.h"

namespace {

using cache = vlx::quillon::cache;
using sdk_test::record;
using sdk_test::untouched;

class Objects : public sdk_test::sdk_fixture {
 protected:
  void SetUp() override {
    sdk_fixture::SetUp();
    init();
    attached_ = fake_vlx_add_module("vxc0", 500, 0x1aed, 0x1005, 4);
    detached_ = fake_vlx_add_module("vxc1", 600, 0x1aed, 0x1005, 0);
  }
  int attached_ = -1, detached_ = -1;
};

TEST_F(Objects, NullHandles) {
  vlx::mzl_libvlx& b = *backend_;
  // Value getters: the default, the caller's record as it was.
  vlx_error e = untouched();
  EXPECT_EQ(b.mzl_pci_addr(nullptr, &e), nullptr);
  EXPECT_EQ(b.mzl_bus_watts(nullptr, &e), 0.0f);
  EXPECT_EQ(b.mzl_selected_leb(nullptr, &e), 0u);
  EXPECT_EQ(b.mzl_has_beacon_state(nullptr, &e), 0);
  EXPECT_EQ(b.mzl_is_handle_open(nullptr, &e), 0);
  EXPECT_EQ(b.mzl_ram_total_physical_bytes(nullptr, &e), 0u);
  EXPECT_EQ(e.code, 9u);

  // Status entry points: error 1, with or without a record.
  void* out = reinterpret_cast<void*>(0x1);
  int descriptor = 0;
  std::vector<std::pair<const char*, std::function<vlx_error_code_t(vlx_error*)>>> calls = {
      {"open", [&](vlx_error* r) { return b.mzl_open(nullptr, r); }},
      {"close", [&](vlx_error* r) { return b.mzl_close(nullptr, r); }},
      {"clear cache", [&](vlx_error* r) { return b.mzl_clear_cache(nullptr, r); }},
      {"adapter", [&](vlx_error* r) { return b.mzl_adapter_create(nullptr, &out, r); }},
      {"op start", [&](vlx_error* r) { return b.mzl_op_start(nullptr, r); }},
      {"op wait", [&](vlx_error* r) { return b.mzl_op_wait_for_result(nullptr, r); }},
      {"vsu copy", [&](vlx_error* r) { return b.mzl_vsu_create_by_copy(nullptr, &out, r); }},
      {"vsu by id", [&](vlx_error* r) { return b.mzl_vsu_create_by_numeric_id(nullptr, 1, &out, r); }},
      {"module copy", [&](vlx_error* r) { return b.mzl_nbm_create_by_copy(nullptr, &out, r); }},
      {"raw handle", [&](vlx_error* r) { return b.mzl_nbm_get_raw_handle(nullptr, &descriptor, r); }},
      {"selected leb", [&](vlx_error* r) { return b.mzl_set_selected_leb(nullptr, 1, r); }},
      {"beacon", [&](vlx_error* r) { return b.mzl_set_beacon_state(nullptr, 1, r); }},
      {"prealloc", [&](vlx_error* r) { return b.mzl_set_prealloc_enabled(nullptr, 1, r); }},
      {"extender", [&](vlx_error* r) { return b.mzl_set_lifetime_ext_enabled(nullptr, 1, r); }},
      {"extender date", [&](vlx_error* r) { return b.mzl_set_lifetime_ext_target_date(nullptr, 1, r); }},
  };
  for (auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    vlx_error r{};
    EXPECT_EQ(call(&r), 1u);
    EXPECT_EQ(r.code, 1u);
    EXPECT_STREQ(r.message, "Invalid handle.");
    EXPECT_EQ(call(nullptr), 1u);
  }
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(descriptor, 0);
}

TEST_F(Objects, HandlesOfAnotherKind) {
  vlx::mzl_libvlx& b = *backend_;
  void* module = module_by_index(0);
  void* adapter = adapter_of(module);
  void* h = host();
  vlx_error e{};
  EXPECT_EQ(b.mzl_bus_watts(h, &e), 0.0f);
  EXPECT_EQ(e.code, 1u);
  e = vlx_error{};
  EXPECT_EQ(b.mzl_pci_addr(adapter, &e), nullptr);
  EXPECT_EQ(e.code, 1u);
  e = vlx_error{};
  EXPECT_EQ(b.mzl_ram_total_physical_bytes(module, &e), 0u);
  EXPECT_EQ(e.code, 1u);
  EXPECT_EQ(b.mzl_open(h, nullptr), 1u);
  EXPECT_EQ(b.mzl_set_selected_leb(adapter, 3, nullptr), 1u);
  EXPECT_EQ(b.mzl_op_start(module, nullptr), 1u);
  EXPECT_EQ(b.mzl_op_is_running(module), 0);
  void* out = nullptr;
  EXPECT_EQ(b.mzl_adapter_create(adapter, &out, nullptr), 1u);
  EXPECT_EQ(b.mzl_nbm_create_by_copy(h, &out, nullptr), 1u);
  EXPECT_EQ(out, nullptr);
  // Nothing was asked of the SDK for any of these.
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_quillon_get_pci_info), FAKE_VLX_ANY), 0u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_quillon_get_power_usage), FAKE_VLX_ANY), 0u);
  // The right kinds are served.
  record<vlx_quillon_power_usage>()
      .at(VLX_POWER_USAGE_BUS_WATTS, 24.5f)
      .set(attached_, SDK_ENTRY(vlx_quillon_get_power_usage));
  e = untouched();
  EXPECT_EQ(b.mzl_bus_watts(adapter, &e), 24.5f);
  EXPECT_EQ(e.code, 0u);
  EXPECT_STREQ(b.mzl_pci_addr(module, &e), "01:00.0");
}

TEST_F(Objects, VsuIteration) {
  vlx::mzl_libvlx& b = *backend_;
  // Attached: one VSU, then the end with the VSU freed.
  void* attached = module_by_index(attached_);
  void* cursor = nullptr;
  vlx_error e = untouched();
  EXPECT_EQ(b.mzl_vsu_iterate(attached, &cursor, 1, &e), 1);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(e.code, 0u);
  EXPECT_NE(dynamic_cast<vlx::vf_vsu*>(static_cast<vlx::vf_cachable*>(cursor)), nullptr);
  EXPECT_EQ(static_cast<vlx::vf_cachable*>(cursor)->cache(), object(attached)->cache());
  EXPECT_EQ(b.mzl_vsu_iterate(attached, &cursor, 1, &e), 0);
  EXPECT_EQ(cursor, nullptr);

  // With release 0 the caller keeps the VSU it received.
  EXPECT_EQ(b.mzl_vsu_iterate(attached, &cursor, 0, nullptr), 1);
  void* kept = keep(cursor);
  EXPECT_EQ(b.mzl_vsu_iterate(attached, &cursor, 0, nullptr), 0);
  EXPECT_EQ(cursor, nullptr);
  void* copy = nullptr;
  EXPECT_EQ(b.mzl_vsu_create_by_copy(kept, &copy, nullptr), 0u);
  keep(copy);
  EXPECT_EQ(static_cast<vlx::vf_cachable*>(copy)->cache(), object(attached)->cache());

  // Detached: nothing at once.
  void* detached = module_by_index(detached_);
  EXPECT_EQ(b.mzl_vsu_iterate(detached, &cursor, 1, nullptr), 0);
  EXPECT_EQ(cursor, nullptr);
  // A module handle of another kind: error 1, cursor untouched.
  void* h = host();
  cursor = h;
  e = vlx_error{};
  EXPECT_EQ(b.mzl_vsu_iterate(h, &cursor, 1, &e), 0);
  EXPECT_EQ(e.code, 1u);
  EXPECT_EQ(cursor, h);
}

TEST_F(Objects, VsuByNumericIdAndModuleByVsuAreNotImplemented) {
  vlx::mzl_libvlx& b = *backend_;
  void* module = module_by_index(0);
  void* out = reinterpret_cast<void*>(0x2);
  vlx_error e{};
  EXPECT_EQ(b.mzl_vsu_create_by_numeric_id(module, 7, &out, &e), 18u);
  EXPECT_EQ(e.code, 18u);
  EXPECT_EQ(b.mzl_nbm_create_by_vsu(module, &out, &e), 18u);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x2));
}

TEST_F(Objects, ClearingTheCacheOfAnAdapterMakesItsModuleFetchAgain) {
  vlx::mzl_libvlx& b = *backend_;
  void* module = module_by_index(attached_);
  void* adapter = adapter_of(module);
  const int entry = SDK_ENTRY(vlx_quillon_get_pci_info);
  EXPECT_STREQ(b.mzl_pci_addr(module, nullptr), "01:00.0");
  EXPECT_STREQ(b.mzl_pci_addr(module, nullptr), "01:00.0");
  EXPECT_EQ(fake_vlx_calls(entry, attached_), 1u);
  vlx_error e = untouched();
  EXPECT_EQ(b.mzl_clear_cache(adapter, &e), 0u);
  EXPECT_EQ(e.code, 0u);
  EXPECT_STREQ(b.mzl_pci_addr(module, nullptr), "01:00.0");
  EXPECT_EQ(fake_vlx_calls(entry, attached_), 2u);
}

TEST_F(Objects, OpenAndCloseShareTheHandleRecordOfTheCache) {
  vlx::mzl_libvlx& b = *backend_;
  void* module = module_by_index(attached_);
  void* adapter = adapter_of(module);
  void* copy = copy_of(module);
  EXPECT_EQ(b.mzl_is_handle_open(copy, nullptr), 0);
  vlx_error e = untouched();
  EXPECT_EQ(b.mzl_open(adapter, &e), 0u);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(b.mzl_is_handle_open(copy, nullptr), 1);
  EXPECT_EQ(b.mzl_is_handle_open(module, nullptr), 1);
  EXPECT_EQ(b.mzl_open(module, nullptr), 0u);  // no open count: every open calls
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(open_quillon_handle), attached_), 2u);
  EXPECT_EQ(b.mzl_close(copy, nullptr), 0u);
  EXPECT_EQ(b.mzl_is_handle_open(adapter, nullptr), 0);
  // An SDK failure is translated.
  fake_vlx_set_status(SDK_ENTRY(open_quillon_handle), 3);
  EXPECT_EQ(b.mzl_open(module, &e), 3u);
  EXPECT_STREQ(e.message, "Permission denied.");
}

TEST_F(Objects, GatedAccessorsAnswer18WithoutAnSdkCallBelowTheirVersion) {
  struct gated {
    const char* name;
    int entry;
    std::function<bool(vlx::vf_cachable*, vlx_error*, bool)> get;
    std::function<bool(vlx::vf_cachable*, vlx_error*, bool)> has;
  };
  std::vector<gated> rows = {
      {"product", SDK_ENTRY(vlx_quillon_get_product_info),
       [](vlx::vf_cachable* o, vlx_error* e, bool g) { return o->get_product_info(e, g) != nullptr; },
       [](vlx::vf_cachable* o, vlx_error* e, bool g) { return o->has_product_info(e, g); }},
      {"adapter", SDK_ENTRY(vlx_quillon_get_adapter_info),
       [](vlx::vf_cachable* o, vlx_error* e, bool g) { return o->get_adapter_info(e, g) != nullptr; },
       [](vlx::vf_cachable* o, vlx_error* e, bool g) { return o->has_adapter_info(e, g); }},
      {"pci", SDK_ENTRY(vlx_quillon_get_pci_info),
       [](vlx::vf_cachable* o, vlx_error* e, bool g) { return o->get_pci_info(e, g) != nullptr; },
       [](vlx::vf_cachable* o, vlx_error* e, bool g) { return o->has_pci_info(e, g); }},
      {"static format", SDK_ENTRY(vlx_quillon_get_static_format_info),
       [](vlx::vf_cachable* o, vlx_error* e, bool g) { return o->get_static_format_info(e, g) != nullptr; },
       [](vlx::vf_cachable* o, vlx_error* e, bool g) { return o->has_static_format_info(e, g); }},
      {"dynamic format", SDK_ENTRY(vlx_quillon_get_dynamic_format_info),
       [](vlx::vf_cachable* o, vlx_error* e, bool g) { return o->get_dynamic_format_info(e, g) != nullptr; },
       [](vlx::vf_cachable* o, vlx_error* e, bool g) { return o->has_dynamic_format_info(e, g); }},
      {"format sizes", SDK_ENTRY(vlx_quillon_get_format_sizes),
       [](vlx::vf_cachable* o, vlx_error* e, bool g) { return o->get_format_sizes_info(e, g) != nullptr; },
       [](vlx::vf_cachable* o, vlx_error* e, bool g) { return o->has_format_sizes_info(e, g); }},
  };
  for (uint32_t version : {1u, 3u}) {
    init(version);
    vlx::vf_cachable* o = object(module_by_index(attached_));
    ASSERT_EQ(o->api_version(), version);
    const bool gate = o->api_version() > 1;
    for (const gated& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " at version " + std::to_string(version));
      const uint32_t before = fake_vlx_calls(r.entry, attached_);
      for (const auto& call : {r.get, r.has}) {
        vlx_error e{};
        EXPECT_EQ(call(o, &e, gate), gate);
        EXPECT_EQ(e.code, gate ? 0u : 18u);
      }
      if (gate) {
        EXPECT_EQ(fake_vlx_calls(r.entry, attached_), before + 1);
      } else {
        EXPECT_EQ(fake_vlx_calls(r.entry, attached_), before);
      }
    }
  }
}

TEST_F(Objects, CompareAdapter) {
  vlx::mzl_libvlx& b = *backend_;
  void* a = adapter_of(module_by_index(attached_));
  void* c = adapter_of(module_by_index(detached_));
  record<vlx_quillon_adapter_info>()
      .at(VLX_ADAPTER_INFO_SERIAL, uint64_t{10})
      .set(attached_, SDK_ENTRY(vlx_quillon_get_adapter_info));
  record<vlx_quillon_adapter_info>()
      .at(VLX_ADAPTER_INFO_SERIAL, uint64_t{20})
      .set(detached_, SDK_ENTRY(vlx_quillon_get_adapter_info));
  EXPECT_EQ(b.mzl_compare_adapter(a, a), 0);
  EXPECT_EQ(b.mzl_compare_adapter(a, c), 1);   // the first is smaller
  EXPECT_EQ(b.mzl_compare_adapter(c, a), -1);  // the first is greater
  EXPECT_EQ(b.mzl_compare_adapter(nullptr, a), 1);
  EXPECT_EQ(b.mzl_compare_adapter(a, nullptr), 1);
  EXPECT_EQ(b.mzl_compare_adapter(a, host()), 1);
  // An adapter whose record cannot be fetched is not even equal to itself.
  void* failing = adapter_of(module_by_index(7));
  EXPECT_EQ(b.mzl_compare_adapter(failing, failing), 1);
}

TEST_F(Objects, CompareVsu) {
  vlx::mzl_libvlx& b = *backend_;
  void* attached = module_by_index(attached_);
  void* v = nullptr;
  ASSERT_EQ(b.mzl_vsu_iterate(attached, &v, 0, nullptr), 1);
  keep(v);
  void* copy = nullptr;
  ASSERT_EQ(b.mzl_vsu_create_by_copy(v, &copy, nullptr), 0u);
  keep(copy);
  EXPECT_EQ(b.mzl_compare_vsu(v, copy), 0);
  EXPECT_EQ(b.mzl_compare_vsu(v, nullptr), 1);
  EXPECT_EQ(b.mzl_compare_vsu(v, attached), 1);  // a module is not a VSU
}

TEST_F(Objects, DestroyAcceptsEveryObjectAndANullObject) {
  vlx::mzl_libvlx& b = *backend_;
  void* module = nullptr;
  ASSERT_EQ(b.mzl_nbm_create_by_index(0, &module, nullptr), 0u);
  void* adapter = nullptr;
  ASSERT_EQ(b.mzl_adapter_create(module, &adapter, nullptr), 0u);
  void* h = nullptr;
  ASSERT_EQ(b.mzl_host_create(&h, nullptr), 0u);
  vlx_error e = untouched();
  EXPECT_EQ(b.mzl_destroy(&module, &e), 0u);
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(e.code, 0u);
  // The adapter keeps the cache alive after its module is gone.
  EXPECT_EQ(b.mzl_open(adapter, nullptr), 0u);
  EXPECT_EQ(b.mzl_destroy(&adapter, nullptr), 0u);
  EXPECT_EQ(b.mzl_destroy(&h, nullptr), 0u);
  EXPECT_EQ(b.mzl_destroy(&h, &e), 0u);  // *object null: success, nothing deleted
  EXPECT_EQ(b.mzl_destroy(nullptr, &e), 1u);
  EXPECT_EQ(e.code, 1u);
}

}  // namespace
