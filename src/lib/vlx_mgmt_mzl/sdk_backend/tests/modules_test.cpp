// Flash-module objects over the stand-in SDK: made by index, name and
// copy, enumerated, compared; the raw handle and the five settings.
#include <gtest/gtest.h>

#include "sdk_test_support.h"

namespace {

using cache = vlx::quillon::cache;
using sdk_test::record;
using sdk_test::untouched;

class Modules : public sdk_test::sdk_fixture {
 protected:
  void SetUp() override {
    sdk_fixture::SetUp();
    init();
    for (uint64_t serial : {300u, 100u, 200u}) {
      modules_.push_back(fake_vlx_add_module(("vxc" + std::to_string(modules_.size())).c_str(),
                                             serial, 0x1aed, 0x1006, 4));
    }
  }
  std::vector<int> modules_;
};

TEST_F(Modules, ByAnIndexThatNamesNoModuleSucceedsAndTheFirstReadCarriesTheStatus) {
  void* h = nullptr;
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_nbm_create_by_index(9, &h, &e), 0u);
  keep(h);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_quillon_get_pci_info), FAKE_VLX_ANY), 0u);
  EXPECT_EQ(backend_->mzl_pci_addr(h, &e), nullptr);
  EXPECT_EQ(e.code, 2u);
  EXPECT_STREQ(e.message, "Device not found.");
}

TEST_F(Modules, ByNameAndByEmptyName) {
  vlx::mzl_libvlx& b = *backend_;
  void* named = module_by_name("vxc2");
  EXPECT_STREQ(b.mzl_pci_addr(named, nullptr), "03:00.0");
  for (const char* name : {"", static_cast<const char*>(nullptr)}) {
    void* h = module_by_name(name);
    const vlx_quillon_handle* r = object(h)->cache()->handle_record();
    EXPECT_EQ(r->by_index, 1u);
    EXPECT_EQ(r->index, 0u);
    EXPECT_EQ(r->path, nullptr);
    EXPECT_STREQ(b.mzl_pci_addr(h, nullptr), "01:00.0");
  }
}

TEST_F(Modules, SelectedLebIsSharedByCopiesAndCheckedAgainstTheEntries) {
  vlx::mzl_libvlx& b = *backend_;
  const uint32_t counts[] = {11, 22, 33, 44};
  const uint8_t bad[] = {0, 0, 1, 0};
  fake_vlx_set_erase_counts(modules_[0], counts, bad, 4);
  void* module = module_by_index(0);
  void* copy = copy_of(module);
  EXPECT_EQ(b.mzl_selected_leb(copy, nullptr), 0u);
  EXPECT_EQ(b.mzl_set_selected_leb(module, 2, nullptr), 0u);
  EXPECT_EQ(b.mzl_selected_leb(copy, nullptr), 2u);
  EXPECT_EQ(b.mzl_has_selected_leb(copy, nullptr), 1);
  struct {
    uint32_t leb;
    uint32_t code, count;
    uint8_t bad;
  } cases[] = {{0, 0, 11, 0}, {2, 0, 33, 1}, {3, 0, 44, 0}, {4, 22, 0, 0}, {0xffffffffu, 22, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leb);
    vlx_error e = untouched();
    EXPECT_EQ(b.mzl_set_selected_leb(copy, c.leb, &e), 0u);  // any number is stored
    EXPECT_EQ(b.mzl_selected_leb_erase_count(module, &e), c.count);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(b.mzl_selected_leb_bad(module, &e), c.bad);
    EXPECT_EQ(b.mzl_has_selected_leb_erase_count(module, &e), c.code == 0 ? 1 : 0);
    if (c.code == 22) {
      EXPECT_STREQ(e.message, "Selected LEB is invalid / out of range.");
    }
  }
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_quillon_get_leb_erase_counts), modules_[0]), 1u);
  // Without any entry every LEB is out of range.
  void* empty = module_by_index(1);
  vlx_error e{};
  EXPECT_EQ(b.mzl_selected_leb_erase_count(empty, &e), 0u);
  EXPECT_EQ(e.code, 22u);
}

TEST_F(Modules, BeaconKeepsTheFetchedValueUntilTheCacheIsCleared) {
  vlx::mzl_libvlx& b = *backend_;
  fake_vlx_set_beacon(modules_[0], 0);
  void* module = module_by_index(0);
  EXPECT_EQ(b.mzl_beacon_state(module, nullptr), 0);
  vlx_error e = untouched();
  EXPECT_EQ(b.mzl_set_beacon_state(module, 1, &e), 0u);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(fake_vlx_beacon(modules_[0]), 1);
  EXPECT_EQ(b.mzl_beacon_state(module, nullptr), 0);
  EXPECT_EQ(b.mzl_clear_cache(module, nullptr), 0u);
  EXPECT_EQ(b.mzl_beacon_state(module, nullptr), 1);
  fake_vlx_set_status(SDK_ENTRY(vlx_quillon_set_beacon), 5);
  EXPECT_EQ(b.mzl_set_beacon_state(module, 0, &e), 6u);
}

TEST_F(Modules, LifetimeExtenderSendsBothValuesWithTheSecondSetter) {
  vlx::mzl_libvlx& b = *backend_;
  void* module = module_by_index(0);
  void* copy = copy_of(module);  // the staging belongs to the shared cache
  const int entry = SDK_ENTRY(vlx_quillon_enable_lifetime_extender);
  vlx_error e = untouched();
  EXPECT_EQ(b.mzl_set_lifetime_ext_enabled(module, 1, &e), 0u);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(fake_vlx_calls(entry, FAKE_VLX_ANY), 0u);
  fake_vlx_set_status(entry, 7);
  EXPECT_EQ(b.mzl_set_lifetime_ext_target_date(copy, 1893456000, &e), 25u);
  EXPECT_EQ(e.code, 25u);
  EXPECT_EQ(fake_vlx_calls(entry, modules_[0]), 1u);
  vlx_lifetime_extender_request sent{};
  ASSERT_EQ(fake_vlx_last_request(entry, &sent, sizeof sent), sizeof sent);
  EXPECT_EQ(sent.version, 7u);
  EXPECT_EQ(sent.enable, 1);
  EXPECT_EQ(sent.target_date, 1893456000);
  // A third call, of either setter, stages again.
  EXPECT_EQ(b.mzl_set_lifetime_ext_target_date(module, 5, &e), 0u);
  EXPECT_EQ(fake_vlx_calls(entry, FAKE_VLX_ANY), 1u);
  fake_vlx_set_status(entry, 0);
  EXPECT_EQ(b.mzl_set_lifetime_ext_enabled(module, 0, &e), 0u);
  EXPECT_EQ(fake_vlx_calls(entry, FAKE_VLX_ANY), 2u);
}

TEST_F(Modules, PreallocationGoesOutAsItsRequestAndThroughItsTranslator) {
  vlx::mzl_libvlx& b = *backend_;
  void* module = module_by_index(1);
  const int entry = SDK_ENTRY(vlx_set_quillon_preallocation);
  vlx_error e = untouched();
  EXPECT_EQ(b.mzl_set_prealloc_enabled(module, 1, &e), 0u);
  vlx_prealloc_request sent{};
  ASSERT_EQ(fake_vlx_last_request(entry, &sent, sizeof sent), sizeof sent);
  EXPECT_EQ(sent.version, 7u);
  EXPECT_EQ(vlx::sdk_field<uint8_t>(&sent, VLX_PREALLOC_REQUEST_STATE), 1);
  EXPECT_EQ(fake_vlx_calls(entry, modules_[1]), 1u);
  fake_vlx_set_status(entry, 5);
  EXPECT_EQ(b.mzl_set_prealloc_enabled(module, 0, &e), 13u);
  EXPECT_STREQ(e.message, "Initialization failed.");
}

TEST_F(Modules, RawHandle) {
  vlx::mzl_libvlx& b = *backend_;
  void* module = module_by_index(0);
  int descriptor = -5;
  vlx_error e{};
  EXPECT_EQ(b.mzl_nbm_get_raw_handle(module, &descriptor, &e), 7u);
  EXPECT_EQ(e.code, 7u);
  EXPECT_EQ(descriptor, -5);
  fake_vlx_set_descriptor(modules_[0], 42);
  ASSERT_EQ(b.mzl_open(module, nullptr), 0u);
  EXPECT_EQ(b.mzl_nbm_get_raw_handle(copy_of(module), &descriptor, &e), 0u);
  EXPECT_EQ(descriptor, 42);
  ASSERT_EQ(b.mzl_close(module, nullptr), 0u);
  EXPECT_EQ(b.mzl_nbm_get_raw_handle(module, &descriptor, nullptr), 7u);
}

TEST_F(Modules, CompareByProductSerialNumber) {
  vlx::mzl_libvlx& b = *backend_;
  void* large = module_by_index(0);  // 300
  void* small = module_by_index(1);  // 100
  EXPECT_EQ(b.mzl_compare_nbm(large, module_by_name("vxc0")), 0);
  EXPECT_EQ(b.mzl_compare_nbm(small, large), 1);
  EXPECT_EQ(b.mzl_compare_nbm(large, small), -1);
  EXPECT_EQ(b.mzl_compare_nbm(nullptr, small), 1);
  EXPECT_EQ(b.mzl_compare_nbm(small, nullptr), 1);
  EXPECT_EQ(b.mzl_compare_nbm(small, adapter_of(small)), 1);
  fake_vlx_set_status(SDK_ENTRY(vlx_quillon_get_product_info), 3);
  void* failing = module_by_index(2);
  EXPECT_EQ(b.mzl_compare_nbm(failing, failing), 1);
}

uint64_t serial_of(void* handle) {
  vlx_quillon_product_info* p =
      static_cast<vlx::vf_cachable*>(handle)->get_product_info(nullptr, true);
  return p ? vlx::sdk_field<uint64_t>(p, VLX_PRODUCT_INFO_SERIAL) : 0;
}

// Release 0 on the first call and 1 on the others: the three modules in
// turn, then 0 with a null cursor; LeakSanitizer sees nothing left over.
TEST_F(Modules, EnumerationHandsOutTheModulesInTurn) {
  vlx::mzl_libvlx& b = *backend_;
  void* cursor = nullptr;
  std::vector<uint64_t> serials;
  for (int step = 0; step < 3; ++step) {
    vlx_error e = untouched();
    ASSERT_EQ(b.mzl_nbm_iterate(&cursor, step == 0 ? 0 : 1, &e), 1) << step;
    EXPECT_EQ(e.code, 0u);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(object(cursor)->cache()->references(), 1);
    serials.push_back(serial_of(cursor));
  }
  EXPECT_EQ(serials, (std::vector<uint64_t>{300, 100, 200}));
  vlx_error e = untouched();
  EXPECT_EQ(b.mzl_nbm_iterate(&cursor, 1, &e), 0);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(e.code, 0u);
}

// With release 0 the caller keeps the module it had, on a cache the next
// module does not share; every step starts from fresh records.
TEST_F(Modules, EnumerationGivesEachModuleAPrivateFreshCache) {
  vlx::mzl_libvlx& b = *backend_;
  void* cursor = nullptr;
  ASSERT_EQ(b.mzl_nbm_iterate(&cursor, 0, nullptr), 1);
  void* first = keep(cursor);
  EXPECT_EQ(serial_of(first), 300u);
  ASSERT_EQ(b.mzl_nbm_iterate(&cursor, 0, nullptr), 1);
  void* second = keep(cursor);
  EXPECT_NE(object(first)->cache(), object(second)->cache());
  EXPECT_EQ(object(first)->cache()->references(), 1);
  EXPECT_EQ(object(second)->cache()->presence(), 0u);
  EXPECT_EQ(serial_of(second), 100u);
  EXPECT_EQ(serial_of(first), 300u);  // the first kept its own records
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_quillon_get_product_info), modules_[0]), 1u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(first_quillon_handle), FAKE_VLX_ANY), 1u);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(next_quillon_handle), FAKE_VLX_ANY), 1u);
}

TEST_F(Modules, EnumerationWithACursorOfAnotherKindStopsAtOnce) {
  void* h = host();
  void* cursor = h;
  vlx_error e{};
  EXPECT_EQ(backend_->mzl_nbm_iterate(&cursor, 1, &e), 0);
  EXPECT_EQ(e.code, 1u);
  EXPECT_EQ(cursor, h);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(first_quillon_handle), FAKE_VLX_ANY), 0u);
}

TEST_F(Modules, EnumerationOfNoModuleEndsAtOnce) {
  fake_vlx_reset();
  void* cursor = nullptr;
  vlx_error e = untouched();
  EXPECT_EQ(backend_->mzl_nbm_iterate(&cursor, 1, &e), 0);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(e.code, 0u);
}

}  // namespace
