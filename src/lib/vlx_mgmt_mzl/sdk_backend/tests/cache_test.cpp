// The module record cache over the stand-in SDK: one SDK call per record
// between clearings, failed fetches kept, the particular fetches, derived
// texts, copy-on-write and host-wide records.
#include <gtest/gtest.h>

#include <functional>

#include "sdk_test_support.h"

namespace {

using vlx::quillon;
using cache = vlx::quillon::cache;
using sdk_test::record;

class Cache : public sdk_test::sdk_fixture {
 protected:
  void SetUp() override {
    sdk_fixture::SetUp();
    init();
    m0_ = fake_vlx_add_module("vxc0", 1111, 0x1aed, 0x1005, 4);
    module_ = module_by_index(0);
    c_ = object(module_)->cache();
  }
  int m0_ = -1;
  void* module_ = nullptr;
  cache* c_ = nullptr;
};

struct fetch_case {
  const char* name;
  int entry;
  std::function<int32_t(cache*)> fetch;
};

std::vector<fetch_case> fetches() {
  return {
      {"product", SDK_ENTRY(vlx_quillon_get_product_info),
       [](cache* c) { return c->get_product_info(nullptr); }},
      {"pci", SDK_ENTRY(vlx_quillon_get_pci_info),
       [](cache* c) { return c->get_pci_info(nullptr); }},
      {"device state", SDK_ENTRY(vlx_quillon_get_device_state),
       [](cache* c) { return c->get_device_state_info(nullptr); }},
      {"capacity", SDK_ENTRY(vlx_quillon_get_capacity),
       [](cache* c) { return c->get_capacity(nullptr); }},
      {"geometry", SDK_ENTRY(vlx_quillon_get_get_channel_geometry),
       [](cache* c) { return c->get_geometry_info(nullptr); }},
      {"beacon", SDK_ENTRY(vlx_quillon_get_beacon),
       [](cache* c) { return c->get_beacon_state(nullptr); }},
      {"firmware version", SDK_ENTRY(vlx_quillon_get_firmware_version_info),
       [](cache* c) { return c->get_fw_version_info(nullptr); }},
      {"format sizes", SDK_ENTRY(vlx_quillon_get_format_sizes),
       [](cache* c) { return c->get_format_sizes_info(nullptr); }},
  };
}

TEST_F(Cache, TwoReadsCostOneCallAndClearingAllFetchesAgain) {
  for (const fetch_case& f : fetches()) {
    SCOPED_TRACE(f.name);
    const uint32_t before = fake_vlx_calls(f.entry, m0_);
    EXPECT_EQ(f.fetch(c_), 0);
    EXPECT_EQ(f.fetch(c_), 0);
    EXPECT_EQ(fake_vlx_calls(f.entry, m0_), before + 1);
    c_->clear(cache::kAllRecords);
    EXPECT_EQ(f.fetch(c_), 0);
    EXPECT_EQ(fake_vlx_calls(f.entry, m0_), before + 2);
  }
}

TEST_F(Cache, AFailedFetchIsAnsweredAgainWithoutACallUntilCleared) {
  const int entry = SDK_ENTRY(vlx_quillon_get_product_info);
  fake_vlx_set_status(entry, 3);
  const char* text = "untouched";
  vlx_quillon_product_info* r = nullptr;
  EXPECT_EQ(c_->get_product_serial_number(&text), 3);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(c_->get_product_info(&r), 3);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(fake_vlx_calls(entry, m0_), 1u);

  // The SDK would answer now; the kept failure stands until cleared.
  fake_vlx_set_status(entry, 0);
  EXPECT_EQ(c_->get_product_serial_number(&text), 3);
  EXPECT_EQ(fake_vlx_calls(entry, m0_), 1u);
  c_->clear(cache::kAllRecords);
  EXPECT_EQ(c_->get_product_serial_number(&text), 0);
  EXPECT_STREQ(text, "1111");
  EXPECT_EQ(fake_vlx_calls(entry, m0_), 2u);
}

TEST_F(Cache, WriteRegulationKeepsTheLastFailingLevelsStatus) {
  const int entry = SDK_ENTRY(vlx_quillon_get_write_regulation_stats);
  struct {
    std::vector<int32_t> levels;
    int32_t expect;
  } cases[] = {{{0, 0, 0, 0}, 0}, {{0, 6, 0, 0}, 6}, {{0, 3, 0, 5}, 5}, {{7, 0, 2, 0}, 2}};
  for (const auto& c : cases) {
    c_->clear(cache::kAllRecords);
    fake_vlx_set_call_statuses(entry, c.levels.data(), static_cast<uint32_t>(c.levels.size()));
    const uint32_t before = fake_vlx_calls(entry, m0_);
    vlx_quillon_write_regulation_stats* r = nullptr;
    EXPECT_EQ(c_->get_write_regulation_info(&r), c.expect);
    EXPECT_EQ(fake_vlx_calls(entry, m0_), before + 4);
    EXPECT_EQ(r != nullptr, c.expect == 0);
  }
}

TEST_F(Cache, WriteRegulationAsksEachLevelInItsOwnRecord) {
  vlx_quillon_write_regulation_stats* r = nullptr;
  ASSERT_EQ(c_->get_write_regulation_info(&r), 0);
  for (uint32_t level = 0; level < cache::kWriteRegulationLevels; ++level) {
    EXPECT_EQ(r[level].version, 7u);
    EXPECT_EQ(vlx::sdk_field<uint32_t>(&r[level], VLX_WRITE_REGULATION_LEVEL), level);
  }
}

TEST_F(Cache, EraseCountsWithAFailingGeometryGiveFiveAndNoEraseCountCall) {
  fake_vlx_set_status(SDK_ENTRY(vlx_quillon_get_get_channel_geometry), 3);
  vlx_quillon_leb_erase_counts* r = nullptr;
  EXPECT_EQ(c_->get_leb_erase_counts(&r), cache::kNoEraseCounts);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_quillon_get_leb_erase_counts), FAKE_VLX_ANY), 0u);
  // Kept like any failure.
  EXPECT_EQ(c_->get_leb_erase_counts(&r), cache::kNoEraseCounts);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_quillon_get_get_channel_geometry), m0_), 1u);
}

TEST_F(Cache, EraseCountsAreSizedByTheGeometryAndFilledByTheSdk) {
  const uint32_t counts[] = {5, 7, 9};
  const uint8_t bad[] = {0, 1, 0};
  fake_vlx_set_erase_counts(m0_, counts, bad, 3);
  vlx_quillon_leb_erase_counts* r = nullptr;
  ASSERT_EQ(c_->get_leb_erase_counts(&r), 0);
  ASSERT_EQ(r->count, 3u);
  EXPECT_EQ(r->version, 7u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r->entries[i].version, 7u);
    EXPECT_EQ(r->entries[i].erase_count, counts[i]);
    EXPECT_EQ(r->entries[i].bad, bad[i]);
  }
  // Clearing another record keeps the array; clearing all frees it and
  // fetches the geometry again.
  c_->clear(uint64_t{1} << cache::kProduct);
  EXPECT_EQ(c_->get_leb_erase_counts(&r), 0);
  c_->clear(cache::kAllRecords);
  EXPECT_EQ(c_->get_leb_erase_counts(&r), 0);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_quillon_get_get_channel_geometry), m0_), 2u);
}

TEST_F(Cache, AdapterLocationText) {
  struct {
    uint32_t kind, index;
    const char* text;
  } cases[] = {{5, 6, "2 Upper"}, {5, 4, "0 Upper"}, {5, 3, "3 Lower"},  {5, 0, "0 Lower"},
               {3, 2, "Unknown"}, {3, 0, "0 Upper"}, {2, 1, "1 Lower"},  {1, 3, "3 Center"},
               {0, 0, "0 Center"}, {4, 1, "Unknown"}, {9, 0, "Unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    record<vlx_quillon_adapter_info>()
        .at(VLX_ADAPTER_INFO_SLOT_KIND, c.kind)
        .at(VLX_ADAPTER_INFO_SLOT_INDEX, c.index)
        .at(VLX_ADAPTER_INFO_SERIAL, uint64_t{18446744073709551615u})
        .set(m0_, SDK_ENTRY(vlx_quillon_get_adapter_info));
    c_->clear(cache::kAllRecords);
    const char* location = nullptr;
    const char* serial = nullptr;
    EXPECT_EQ(c_->get_adapter_location(&location), 0);
    EXPECT_STREQ(location, c.text);
    EXPECT_EQ(c_->get_adapter_serial_number(&serial), 0);
    EXPECT_STREQ(serial, "18446744073709551615");
  }
  char small[4];
  cache::adapter_location_text(1, 12345, small, sizeof small);
  EXPECT_STREQ(small, "123");
}

TEST_F(Cache, DerivedTexts) {
  record<vlx_pci_info>()
      .at(VLX_PCI_INFO_BUS, uint8_t{0x3a})
      .at(VLX_PCI_INFO_DEVICE, uint8_t{0x1f})
      .at(VLX_PCI_INFO_FUNCTION, uint8_t{0xb})
      .set(m0_, SDK_ENTRY(vlx_quillon_get_pci_info));
  record<vlx_quillon_device_identifiers>()
      .text(VLX_DEVICE_ID_CONTROL_NAME, "vxc7")
      .text(VLX_DEVICE_ID_BLOCK_NAME, "vxa")
      .set(m0_, SDK_ENTRY(vlx_quillon_get_device_identifiers));
  record<vlx_firmware_version_info>()
      .at(VLX_FW_VERSION_REVISION, uint32_t{9})
      .at(VLX_FW_VERSION_MAJOR, uint32_t{3})
      .at(VLX_FW_VERSION_MINOR, uint32_t{2})
      .at(VLX_FW_VERSION_MICRO, uint32_t{14})
      .set(m0_, SDK_ENTRY(vlx_quillon_get_firmware_version_info));
  const char* t = nullptr;
  EXPECT_EQ(c_->get_pci_address_string(&t), 0);
  EXPECT_STREQ(t, "3a:1f.b");
  EXPECT_EQ(c_->get_dev_path(&t), 0);
  EXPECT_STREQ(t, "/dev/vxc7");
  EXPECT_EQ(c_->get_blkdev_path(&t), 0);
  EXPECT_STREQ(t, "/dev/vxa");
  EXPECT_EQ(c_->get_fw_version_current_string(&t), 0);
  EXPECT_STREQ(t, "3.2.14.9");
}

TEST_F(Cache, FirmwareBarrierIsAskedWithTheVersionAndHandedOutOnlyWhenItExists) {
  record<vlx_firmware_version_info>()
      .at(VLX_FW_VERSION_MAJOR, uint32_t{3})
      .set(m0_, SDK_ENTRY(vlx_quillon_get_firmware_version_info));
  const char* text = "untouched";
  vlx_firmware_barrier* b = nullptr;
  EXPECT_EQ(c_->get_fw_version_barrier_string(&text), 0);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(c_->get_fw_version_barrier_info(&b), 0);
  EXPECT_EQ(b, nullptr);

  record<vlx_firmware_barrier>()
      .at(VLX_BARRIER_VERSION_0, uint32_t{3})
      .at(VLX_BARRIER_VERSION_1, uint32_t{1})
      .at(VLX_BARRIER_VERSION_2, uint32_t{0})
      .at(VLX_BARRIER_VERSION_3, uint32_t{77})
      .set(FAKE_VLX_HOST, SDK_ENTRY(vlx_quillon_update_get_firmware_barrier_version), 1);
  c_->clear(cache::kAllRecords);
  EXPECT_EQ(c_->get_fw_version_barrier_string(&text), 0);
  EXPECT_STREQ(text, "3.1.0.77");
}

TEST_F(Cache, CopyOnWrite) {
  ASSERT_EQ(backend_->mzl_open(module_, nullptr), 0u);
  ASSERT_EQ(c_->get_product_info(nullptr), 0);
  // One holder: the same cache with its records.
  EXPECT_EQ(cache::cow(c_), c_);
  EXPECT_TRUE(c_->presence() & (uint64_t{1} << cache::kProduct));

  // Two holders: a new cache for the same module, nothing kept, not open;
  // the holder that asked moves to it.
  quillon second(c_);
  EXPECT_EQ(c_->references(), 2);
  c_->enumeration_record()->words[0] = 5;
  ASSERT_TRUE(second.make_private());
  cache* fresh = second.get();
  ASSERT_NE(fresh, c_);
  EXPECT_EQ(c_->references(), 1);
  EXPECT_EQ(fresh->references(), 1);
  EXPECT_EQ(fresh->presence(), 0u);
  EXPECT_EQ(fresh->handle_record()->version, 7u);
  EXPECT_EQ(fresh->handle_record()->open, 0);
  EXPECT_EQ(fresh->handle_record()->open_state, nullptr);
  EXPECT_EQ(fresh->handle_record()->by_index, 1u);
  EXPECT_EQ(fresh->handle_record()->index, 0u);
  EXPECT_EQ(fresh->enumeration_record()->words[0], 5u);
  EXPECT_EQ(fresh->sdk(), c_->sdk());
  EXPECT_EQ(c_->handle_record()->open, 1);
  EXPECT_TRUE(c_->presence() & (uint64_t{1} << cache::kProduct));
}

TEST_F(Cache, ACacheByNameKeepsItsPathInTheHandleRecord) {
  void* named = module_by_name("vxc0");
  cache* c = object(named)->cache();
  EXPECT_EQ(c->handle_record()->by_index, 0u);
  EXPECT_EQ(c->handle_record()->index, 0u);
  ASSERT_NE(c->handle_record()->path, nullptr);
  EXPECT_STREQ(c->handle_record()->path, "vxc0");
  EXPECT_EQ(c->get_product_info(nullptr), 0);  // the stand-in resolves the name
}

TEST_F(Cache, ACacheWithoutAModuleFetchesHostMemoryAndTrim) {
  record<vlx_sysinfo_memory>()
      .at(VLX_SYSMEM_TOTAL_PHYSICAL, uint64_t{1} << 36)
      .set(FAKE_VLX_HOST, SDK_ENTRY(vlx_sysinfo_get_memory));
  void* h = host();
  cache* c = static_cast<vlx::vf_cachable*>(h)->cache();
  EXPECT_EQ(c->handle_record()->by_index, 1u);
  vlx_sysinfo_memory* m = nullptr;
  EXPECT_EQ(c->get_sysmem_info(&m), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(vlx::sdk_field<uint64_t>(m, VLX_SYSMEM_TOTAL_PHYSICAL), uint64_t{1} << 36);
  vlx_trim_status* t = nullptr;
  fake_vlx_set_status(SDK_ENTRY(vlx_get_trim_status), 4);  // not read: trim has no status
  EXPECT_EQ(c->get_trim_info(&t), 0);
  EXPECT_NE(t, nullptr);
  EXPECT_EQ(fake_vlx_calls(SDK_ENTRY(vlx_get_trim_status), FAKE_VLX_HOST), 1u);
}

TEST_F(Cache, LifetimeExtenderStagingSendsBothValuesOnce) {
  quillon& q = object(module_)->device();
  const int entry = SDK_ENTRY(vlx_quillon_enable_lifetime_extender);
  EXPECT_EQ(q.set_lifetime_extender_info(2, int64_t{111}), 0);
  EXPECT_EQ(q.set_lifetime_extender_info(2, int64_t{1700000000}), 0);  // replaces
  EXPECT_EQ(fake_vlx_calls(entry, m0_), 0u);
  fake_vlx_set_status(entry, 6);
  EXPECT_EQ(q.set_lifetime_extender_info(1, 1u), 6);
  EXPECT_EQ(fake_vlx_calls(entry, m0_), 1u);
  vlx_lifetime_extender_request sent{};
  ASSERT_EQ(fake_vlx_last_request(entry, &sent, sizeof sent), sizeof sent);
  EXPECT_EQ(sent.version, 7u);
  EXPECT_EQ(sent.enable, 1);
  EXPECT_EQ(sent.target_date, 1700000000);
  // The next value stages again, from a fresh request.
  EXPECT_EQ(q.set_lifetime_extender_info(1, 0u), 0);
  EXPECT_EQ(fake_vlx_calls(entry, m0_), 1u);
}

TEST_F(Cache, FormatSizesCarryTheFormatSectorSizeAndDropWhenItChanges) {
  record<vlx_quillon_static_format_info>()
      .at(VLX_STATIC_FORMAT_DEFAULT_SECTOR, uint32_t{512})
      .set(m0_, SDK_ENTRY(vlx_quillon_get_static_format_info));
  const int entry = SDK_ENTRY(vlx_quillon_get_format_sizes);
  ASSERT_EQ(c_->get_format_sizes_info(nullptr), 0);
  uint32_t sector = 0;
  c_->get_format_sector_size_bytes(&sector);
  EXPECT_EQ(sector, 512u);
  c_->set_format_sector_size_bytes(512);
  ASSERT_EQ(c_->get_format_sizes_info(nullptr), 0);
  EXPECT_EQ(fake_vlx_calls(entry, m0_), 1u);
  c_->set_format_sector_size_bytes(4096);
  vlx_quillon_format_sizes* r = nullptr;
  ASSERT_EQ(c_->get_format_sizes_info(&r), 0);
  EXPECT_EQ(fake_vlx_calls(entry, m0_), 2u);
  EXPECT_EQ(vlx::sdk_field<uint32_t>(r, VLX_FORMAT_SIZES_SECTOR_SIZE), 4096u);
}

}  // namespace
