// The instance builders over records built here, against golden tables.
// A property the table does not list must read as the class default, so a
// stray write fails as surely as a wrong value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vlx_smis/model/tests/model_fixture.h"

namespace {

using namespace model_test;

// The first fixture: vendor Vortelix, module 1234 as vxc0, storage unit
// fioa, host hostA, every attribute present.
TEST(CimBuildersGolden, ModulePortAndController) {
  const auto n = full_nbm();
  auto m = fresh<VLX_NubrimModule>();
  populate_module(m, ns, vendor, n);
  // The key step comes second because both steps write SerialNumber: populate_module may put
  // another maker's serial number there, and this call replaces it with the uuid, here "1234".
  populate_module_key_properties(m, vendor, "1234");
  expect_golden(m);

  auto p = fresh<VLX_NubrimPort>();
  populate_quillon(p, ns, host, vendor, n);
  populate_quillon_key_properties(p, "vxc0", device_key);
  expect_golden(p);
  // FlashbackAvailability stays null even when the record has every attribute, so a null here does
  // not point to a gap in the record.
  EXPECT_TRUE(p->FlashbackAvailability.null);

  // The last argument says whether the driver is available. Both results are of one class, so a
  // label picks the golden table for each.
  auto c = fresh<VLX_NubrimPortController>();
  populate_driver(c, ns, host, vendor, true);
  expect_golden(c, "available");
  auto gone = fresh<VLX_NubrimPortController>();
  populate_driver(gone, ns, host, vendor, false);
  expect_golden(gone, "unavailable");
}

TEST(CimBuildersGolden, StorageInstances) {
  const auto n = full_nbm();
  const auto f = full_format();
  auto ssd = fresh<VLX_LogicalSSD>();
  populate_ssd(ssd, ns, host, vendor, n, f);
  // The logical SSD and the extent are keyed by the storage unit as well as the device, and take
  // storage_key. The statistics below take device_key although they also describe storage.
  populate_ssd_key_properties(ssd, "vxc0", "fioa", storage_key);
  expect_golden(ssd);

  auto extent = fresh<VLX_StorageExtent>();
  populate_storage(extent, ns, host, vendor);
  populate_storage_key_properties(extent, "vxc0", "fioa", storage_key);
  expect_golden(extent);

  auto stats = fresh<VLX_SSDStatistics>();
  populate_stats(stats, ns, host, vendor, n, f);
  populate_stats_key_properties(stats, device_key);
  expect_golden(stats);
}

TEST(CimBuildersGolden, PciInstances) {
  const auto n = full_nbm();
  const auto a = full_adapter();
  auto dev = fresh<VLX_PCIDevice>();
  // The three instances draw on different records: the PCI device on module and adapter, the slot
  // on the module alone, the package on the adapter alone.
  populate_pci_device(dev, ns, host, vendor, n, a);
  populate_pci_device_key_properties(dev, "vxc0", device_key);
  expect_golden(dev);

  auto slot = fresh<VLX_PCISlot>();
  populate_pci_slot(slot, ns, host, vendor, n);
  populate_pci_slot_key_properties(slot, "vxc0", device_key);
  expect_golden(slot);

  auto pkg = fresh<VLX_PhysicalPackage>();
  populate_physical_package(pkg, ns, vendor, a);
  // The package is filled from the adapter but keyed by the module's uuid, so its key does not
  // come from the record that supplies its data.
  populate_physical_package_key_properties(pkg, vendor, "1234");
  expect_golden(pkg);
}

TEST(CimBuildersGolden, Sensors) {
  const auto n = full_nbm();
  // Types 0 to 4 are the five known power sensors. They share one class, so the type's text serves
  // as the label of the golden table.
  for (uint64 type = 0; type <= 4; ++type) {
    auto s = fresh<VLX_PowerSensor>();
    populate_power_sensor(s, type, ns, host, vendor, n);
    populate_power_sensor_key_properties(s, type, device_key, "vxc0");
    expect_golden(s, power_sensor_type::to_string(type));
  }
  auto t = fresh<VLX_TemperatureSensor>();
  populate_temp_sensor(t, ns, host, vendor, n);
  populate_temp_sensor_key_properties(t, device_key, "vxc0");
  expect_golden(t);
}

TEST(CimBuildersGolden, SoftwareAndInstallationService) {
  auto fw = fresh<VLX_SoftwareIdentity>();
  populate_firmware(fw, ns, vendor, full_nbm());
  populate_firmware_key_properties(fw, device_key);
  expect_golden(fw, "firmware");

  // The driver identity has no separate key step, unlike the firmware: one call must produce
  // everything the table lists, keys included.
  auto drv = fresh<VLX_SoftwareIdentity>();
  populate_driver_sw(drv, ns, host, vendor, true);
  expect_golden(drv, "driver");
  auto drv_gone = fresh<VLX_SoftwareIdentity>();
  populate_driver_sw(drv_gone, ns, host, vendor, false);
  expect_golden(drv_gone, "driver unavailable");

  auto svc = fresh<VLX_SoftwareInstallationService>();
  populate_firmware_update(svc, ns, host, vendor);
  populate_firmware_update_key_properties(svc, "vxc0", device_key);
  expect_golden(svc);
}

// The provider identity's version comes from the build: its revision is
// not a constant of the table.
TEST(CimBuildersGolden, ProviderIdentity) {
  auto pv = fresh<VLX_SoftwareIdentity>();
  populate_provider_sw(pv, ns, host, vendor);
  const std::string version = provider_version_text();
  ASSERT_EQ(version.size(), std::string("3.15.0.31 ").size() + 12);
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(version.rfind("3.15.0.31 ", 0), 0u);
  EXPECT_EQ(pv->VersionString.value, version.c_str());
  EXPECT_EQ(pv->IdentityInfoValue.value, (Array<String>{String(version), String("2, 6")}));
  // The rest is the table's; the two version texts are checked above.
  pv->VersionString.clear();
  // Clearing turns the property null, so whatever varies with the build is gone before the
  // comparison with the table.
  pv->IdentityInfoValue.clear();
  expect_golden(pv, "provider");
}

// A card sold under another maker's name: its numbers replace ours, but the
// module's serial number stays its uuid.
TEST(CimBuildersOem, OemNumbers) {
  auto n = full_nbm();
  // Setting the OEM value to 1 makes the builder take the record's OEM numbers; the fixture
  // already holds them, as the checks below show.
  n->set_oem(static_cast<vlx_oem_t>(1));
  auto m = fresh<VLX_NubrimModule>();
  populate_module(m, ns, "Avonel", n);
  EXPECT_EQ(m->SKU.value, "OEM-SKU-9");
  EXPECT_EQ(m->SerialNumber.value, "OEM-SN-9");
  // The serial number changes from "OEM-SN-9" to "1234" only at this step. Running the two
  // builders in the other order would leave the maker's number in place of the uuid.
  populate_module_key_properties(m, "Avonel", "1234");
  EXPECT_EQ(m->SerialNumber.value, "1234");

  // The fallback works for each attribute by itself: the record is still marked as OEM, but
  // without an OEM SKU the module's own "SKU-1600" is used.
  n->clear_oem_sku();
  auto kept = fresh<VLX_NubrimModule>();
  populate_module(kept, ns, "Avonel", n);
  EXPECT_EQ(kept->SKU.value, "SKU-1600");

  auto a = full_adapter();
  a->set_oem(static_cast<vlx_oem_t>(1));
  auto pkg = fresh<VLX_PhysicalPackage>();
  populate_physical_package(pkg, ns, "Avonel", a);
  EXPECT_EQ(pkg->SerialNumber.value, "OEM-SN-DUO");
  EXPECT_EQ(pkg->SKU.value, "OEM-SKU-DUO");
}

TEST(CimBuildersOem, TwoModulesOfOneCardAreTwoPackages) {
  const auto a = full_adapter();
  auto first = fresh<VLX_PhysicalPackage>();
  auto second = fresh<VLX_PhysicalPackage>();
  // The loop runs over pointers so that it fills first and second themselves; a list of the
  // references would hold copies of them.
  for (auto* p : {&first, &second}) populate_physical_package(*p, ns, vendor, a);
  populate_physical_package_key_properties(first, vendor, "1234");
  populate_physical_package_key_properties(second, vendor, "1235");
  // The Tag is the vendor and the uuid joined without a separator. Both packages come from the
  // same adapter record, so the uuid alone keeps their keys apart; with equal keys a client would
  // see one package instead of two.
  EXPECT_EQ(first->Tag.value, "Vortelix1234");
  EXPECT_EQ(second->Tag.value, "Vortelix1235");
  EXPECT_FALSE(key_eq(first.get(), second.get()));
}

// Attributes the records lack.
TEST(CimBuildersMissing, FallbacksAndUnwrittenProperties) {
  const auto n = boost::make_shared<vlx::nbm>();
  const auto f = boost::make_shared<vlx::nbm_format>();
  auto m = fresh<VLX_NubrimModule>();
  populate_module(m, ns, vendor, n);
  // Absent attributes are not all treated alike: Model and BoardName fall back to the text
  // "Unknown", while the SKU is left null.
  EXPECT_EQ(m->Model.value, "Unknown");
  EXPECT_EQ(m->BoardName.value, "Unknown");
  EXPECT_TRUE(m->SKU.null);

  auto p = fresh<VLX_NubrimPort>();
  populate_quillon(p, ns, host, vendor, n);
  // A module that reports no virtual controllers counts as controller 0 of 1. The null flag is
  // checked as well, because the value 0 alone would not show that the property was written.
  EXPECT_EQ(p->VirtualControllerNumber.value, 0);
  EXPECT_FALSE(p->VirtualControllerNumber.null);
  EXPECT_EQ(p->VirtualControllerCount.value, 1);
  EXPECT_TRUE(p->ElementName.null);

  // No storage unit: the caller passes "Unknown" and Vortelix:Unknown.
  auto ssd = fresh<VLX_LogicalSSD>();
  populate_ssd(ssd, ns, host, vendor, n, f);
  populate_ssd_key_properties(ssd, "vxc0", "Unknown", "Vortelix:Unknown");
  EXPECT_EQ(ssd->Name.value, "Unknown");
  EXPECT_EQ(ssd->InstanceID.value, "Vortelix:Unknown:ssd");
  // With an empty format record the block sizes must be null and not 0, since 0 would read as a
  // size the card had reported.
  for (const char* prop : {"DefaultBlockSize", "MinBlockSize", "MaxBlockSize",
                           "PowerOfTwoBlockSize", "BlockSizeMultiplier"})
    EXPECT_EQ(print(ssd.get(), prop), "null") << prop;
  auto extent = fresh<VLX_StorageExtent>();
  // The key builder runs here on an extent that populate_storage never touched, which shows that
  // the InstanceID depends only on the arguments given.
  populate_storage_key_properties(extent, "vxc0", "Unknown", "Vortelix:Unknown");
  EXPECT_EQ(extent->InstanceID.value, "Vortelix:Unknown:extent");

  auto stats = fresh<VLX_SSDStatistics>();
  populate_stats(stats, ns, host, vendor, n, f);
  EXPECT_TRUE(stats->ElementName.null);
  // Null tells an unknown capacity from a real one of 0 megabytes, which a very small size does
  // round down to.
  EXPECT_TRUE(stats->TotalDataMByteCapacity.null);
  EXPECT_TRUE(stats->UsableDataMByteCapacity.null);

  auto dev = fresh<VLX_PCIDevice>();
  // The adapter is optional for this builder: a null pointer must be accepted, and the properties
  // that would come from it stay null.
  populate_pci_device(dev, ns, host, vendor, n, nullptr);
  EXPECT_EQ(dev->ElementName.value, "Unknown");
  EXPECT_EQ(dev->Name.value, "Unknown");
  for (const char* prop : {"AdapterUuid", "ProductFamily", "PowerCompatibility",
                           "PowerMonitorEnabled", "PowerLimitWatts", "AdapterType",
                           "SlotPowerWatts", "BandwidthCompatibility", "BusNumber"})
    EXPECT_EQ(print(dev.get(), prop), "null") << prop;
  // A missing bandwidth compatibility counts as healthy: 5 is also the value given for an optimal
  // slot.
  EXPECT_EQ(dev->HealthState.value, 5);

  auto pkg = fresh<VLX_PhysicalPackage>();
  populate_physical_package(pkg, ns, vendor, boost::make_shared<vlx::adapter>());
  EXPECT_EQ(pkg->Model.value, "Unknown");
  EXPECT_EQ(pkg->BoardName.value, "Unknown");
  EXPECT_TRUE(pkg->SerialNumber.null);
}

// Key builders on a null reference do nothing (and do not crash).
TEST(CimBuildersMissing, KeyBuildersIgnoreNullReferences) {
  // Each reference here is default-constructed and so null. The closing count also shows that no
  // key builder creates an instance to fill in for the missing one.
  populate_module_key_properties(Ref<VLX_NubrimModule>(), vendor, "1234");
  populate_quillon_key_properties(Ref<VLX_NubrimPort>(), "vxc0", device_key);
  populate_ssd_key_properties(Ref<VLX_LogicalSSD>(), "vxc0", "fioa", storage_key);
  populate_storage_key_properties(Ref<VLX_StorageExtent>(), "vxc0", "fioa", storage_key);
  populate_stats_key_properties(Ref<VLX_SSDStatistics>(), device_key);
  populate_pci_device_key_properties(Ref<VLX_PCIDevice>(), "vxc0", device_key);
  populate_pci_slot_key_properties(Ref<VLX_PCISlot>(), "vxc0", device_key);
  populate_physical_package_key_properties(Ref<VLX_PhysicalPackage>(), vendor, "1234");
  populate_power_sensor_key_properties(Ref<VLX_PowerSensor>(), 0, device_key, "vxc0");
  populate_temp_sensor_key_properties(Ref<VLX_TemperatureSensor>(), device_key, "vxc0");
  populate_firmware_key_properties(Ref<VLX_SoftwareIdentity>(), device_key);
  populate_firmware_update_key_properties(Ref<VLX_SoftwareInstallationService>(), "vxc0",
                                          device_key);
  EXPECT_EQ(live_instances(), 0u);
}

TEST(CimBuildersValues, SlotHealthFromBandwidthCompatibility) {
  struct row {
    std::optional<pci_slot_compatibility_t> compatibility;
    uint16 health;
  };
  // Health follows the compatibility: 20 for incompatible, 10 for suboptimal and 5 for optimal.
  // The last row has no compatibility, giving 5 as well, so only the null flag of
  // BandwidthCompatibility tells these last two apart.
  for (const row& r : {row{SC_INCOMPATIBLE, 20}, row{SC_SUBOPTIMAL, 10}, row{SC_OPTIMAL, 5},
                       row{std::nullopt, 5}}) {
    // Every row starts from a new full record, so clearing or setting the attribute in one row
    // cannot reach the next.
    auto n = full_nbm();
    if (r.compatibility) n->set_pcie_bandwidth_compatibility(*r.compatibility);
    else n->clear_pcie_bandwidth_compatibility();
    auto dev = fresh<VLX_PCIDevice>();
    populate_pci_device(dev, ns, host, vendor, n, full_adapter());
    EXPECT_EQ(dev->HealthState.value, r.health);
    EXPECT_EQ(dev->BandwidthCompatibility.null, !r.compatibility);
  }
}

TEST(CimBuildersValues, SlotPowerPrefersTheModule) {
  auto n = full_nbm();
  auto both = fresh<VLX_PCIDevice>();
  populate_pci_device(both, ns, host, vendor, n, full_adapter());
  // The fixtures give the module 24.75 watts and the adapter 25, so the value shows which record
  // was used. Both numbers are exact in binary, which allows a comparison without tolerance.
  EXPECT_EQ(both->SlotPowerWatts.value, 24.75f);
  n->clear_pcie_slot_power_watts();
  auto adapter_only = fresh<VLX_PCIDevice>();
  populate_pci_device(adapter_only, ns, host, vendor, n, full_adapter());
  EXPECT_EQ(adapter_only->SlotPowerWatts.value, 25.0f);
}

TEST(CimBuildersValues, CapacitiesInDecimalMegabytesRoundedDown) {
  // 1999999 bytes give 1 and 999999 give 0, so nothing is rounded up. The row of 2000000 also
  // tells decimal from binary megabytes: divided by 1048576 it would give 1 and not 2.
  for (const auto& [bytes, mb] : {std::pair<uint64, uint64>{1999999, 1}, {999999, 0},
                                  {2999999, 2}, {2000000, 2}}) {
    auto n = full_nbm();
    n->set_factory_size_bytes(bytes);
    auto stats = fresh<VLX_SSDStatistics>();
    populate_stats(stats, ns, host, vendor, n, full_format());
    EXPECT_EQ(stats->TotalDataMByteCapacity.value, mb) << bytes;
  }
}

TEST(CimBuildersValues, PowerOfTwoBlockSizeForAnyNonZeroValue) {
  // The record holds a raw byte, not a flag. The rows 2 and 255 would fail if the builder compared
  // the byte with 1.
  for (const auto& [raw, expected] :
       {std::pair<uint8, bool>{0, false}, {1, true}, {2, true}, {255, true}}) {
    auto f = full_format();
    f->set_power_of_two_sector_size(raw);
    auto ssd = fresh<VLX_LogicalSSD>();
    populate_ssd(ssd, ns, host, vendor, full_nbm(), f);
    // The plus sign widens the byte to an int, so a failure prints a number and not a character.
    EXPECT_EQ(ssd->PowerOfTwoBlockSize.value, expected) << +raw;
  }
}

TEST(CimBuildersSensors, TemperatureThresholdSubsets) {
  struct row {
    bool warn, high, shutdown;
    const char* enabled;
  };
  // Each setpoint has its own number in the list: 1 for warning, 3 for high and 5 for shutdown.
  // The row with 1 and 5 shows that a gap is allowed and the numbers do not shift.
  for (const row& r : {row{false, false, false, "{}"}, row{false, true, false, "{3}"},
                       row{true, false, true, "{1, 5}"}, row{true, true, true, "{1, 3, 5}"}}) {
    auto n = boost::make_shared<vlx::nbm>();
    if (r.warn) n->set_temp_internal_warn_deg_c(70.0f);
    if (r.high) n->set_temp_setpoint_high_deg_c(80.0f);
    if (r.shutdown) n->set_temp_setpoint_shutdown_deg_c(90.0f);
    auto t = fresh<VLX_TemperatureSensor>();
    populate_temp_sensor(t, ns, host, vendor, n);
    EXPECT_EQ(print(t.get(), "EnabledThresholds"), r.enabled);
    // The list and the threshold properties must agree. The refresh looks only at the properties
    // and passes over a null one, so a threshold missing here is never tripped.
    EXPECT_EQ(t->UpperThresholdNonCritical.null, !r.warn);
    EXPECT_EQ(t->UpperThresholdCritical.null, !r.high);
    EXPECT_EQ(t->UpperThresholdFatal.null, !r.shutdown);
  }
}

// Whole degrees: halves away from zero, the signed value kept; a value
// with no whole number leaves the threshold out.
TEST(CimBuildersSensors, TemperatureSetpointRounding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct row {
    float degrees;
    std::optional<sint32> stored;
  };
  // The rows 84.5 and -2.5 separate this rounding from rounding to even, which would give 84 and
  // -2. 3e9 is finite but above 2147483647, the largest signed 32-bit number, and is dropped like
  // the infinities.
  for (const row& r : {row{84.5f, 85}, row{84.4f, 84}, row{-0.5f, -1}, row{-2.5f, -3},
                       row{300.0f, 300}, row{nan, std::nullopt}, row{inf, std::nullopt},
                       row{-inf, std::nullopt}, row{3e9f, std::nullopt}}) {
    EXPECT_EQ(round_half_away(r.degrees), r.stored) << r.degrees;
    auto n = boost::make_shared<vlx::nbm>();
    n->set_temp_setpoint_high_deg_c(r.degrees);
    auto t = fresh<VLX_TemperatureSensor>();
    populate_temp_sensor(t, ns, host, vendor, n);
    EXPECT_EQ(t->UpperThresholdCritical.null, !r.stored) << r.degrees;
    // The guard is needed because reading an empty optional is undefined; rows without a stored
    // value are covered by the null check above.
    if (r.stored) {
      EXPECT_EQ(t->UpperThresholdCritical.value, *r.stored);
    }
    EXPECT_EQ(print(t.get(), "EnabledThresholds"), r.stored ? "{3}" : "{}") << r.degrees;
  }
}

TEST(CimBuildersSensors, SupplySetpointsInMillivolts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct row {
    bool low_present;
    float low;
    bool high_present;
    float high;
    const char* enabled;
    const char* low_mv;
    const char* high_mv;
  };
  // Supply setpoints are cut towards zero, unlike temperatures: 1.0005 volts give 1000, and
  // -0.0015 gives -1. As a float 1.9 lies just below 1.9, so the result is 1899; a product rounded
  // to float would reach 1900. A low setpoint that is not a number counts as absent, leaving only
  // 5 enabled.
  for (const row& r : {row{true, 0.85f, true, 1.0005f, "{4, 5}", "850", "1000"},
                       row{false, 0, false, 0, "{}", "null", "null"},
                       row{true, nan, true, 1.9f, "{5}", "null", "1899"},
                       row{false, 0, true, -0.0015f, "{5}", "null", "-1"}}) {
    auto s = fresh<VLX_PowerSensor>();
    populate_common_vcc_sensor(s, r.low_present, r.low, r.high_present, r.high);
    // The supported list names both thresholds, 4 for the lower and 5 for the upper, whatever the
    // record holds; only the enabled list follows the setpoints.
    EXPECT_EQ(print(s.get(), "SupportedThresholds"), "{4, 5}");
    EXPECT_EQ(print(s.get(), "EnabledThresholds"), r.enabled);
    EXPECT_EQ(print(s.get(), "LowerThresholdFatal"), r.low_mv);
    EXPECT_EQ(print(s.get(), "UpperThresholdFatal"), r.high_mv);
  }
  // The builder takes the record's core and I/O supply setpoints.
  auto n = boost::make_shared<vlx::nbm>();
  // Only the core's low setpoint is set. The I/O sensor must then have no threshold enabled, which
  // would fail if the builder mixed up the two supplies.
  n->set_vccint_setpoint_low_volts(0.85f);
  auto core = fresh<VLX_PowerSensor>();
  populate_power_sensor(core, power_sensor_type::fpga_core_supply_voltage, ns, host, vendor, n);
  EXPECT_EQ(print(core.get(), "EnabledThresholds"), "{4}");
  EXPECT_EQ(core->LowerThresholdFatal.value, 850);
  auto io = fresh<VLX_PowerSensor>();
  populate_power_sensor(io, power_sensor_type::fpga_io_supply_voltage, ns, host, vendor, n);
  EXPECT_EQ(print(io.get(), "EnabledThresholds"), "{}");
}

TEST(CimBuildersSensors, StateAndTypeTexts) {
  EXPECT_STREQ(power_sensor_state::to_string(1), "Normal");
  EXPECT_STREQ(power_sensor_state::to_string(2), "Out of range (critical)");
  EXPECT_STREQ(power_sensor_state::to_string(0), "Unknown");
  EXPECT_STREQ(power_sensor_state::to_string(3), "Unknown");
  // Only the low 32 bits count.
  EXPECT_STREQ(power_sensor_state::to_string(0x100000001ull), "Normal");
  EXPECT_STREQ(temperature_sensor_state::to_string(0), "Unknown");
  EXPECT_STREQ(temperature_sensor_state::to_string(3), "Critically High");
  // The states end at 4, so 5 is the first number past the range and must fall back to "Unknown".
  EXPECT_STREQ(temperature_sensor_state::to_string(5), "Unknown");
  EXPECT_STREQ(power_sensor_type::to_string(4), "FPGA io supply voltage");
  EXPECT_STREQ(power_sensor_type::to_string(5), "Unknown");
  // A type above 4: the common properties, "Unknown" in the texts, no units.
  auto s = fresh<VLX_PowerSensor>();
  populate_power_sensor(s, 7, ns, host, vendor, full_nbm());
  populate_power_sensor_key_properties(s, 7, device_key, "vxc0");
  EXPECT_EQ(s->Caption.value, "Vortelix Unknown sensor.");
  // The InstanceID is the device key followed by the type's text, so every type above 4 would get
  // this same key on one device.
  EXPECT_EQ(s->InstanceID.value, "Vortelix:vxc0:Unknown");
  // The units are compared with those of an untouched instance, so the test holds whatever default
  // the class declares.
  EXPECT_EQ(print(s.get(), "BaseUnits"), print(fresh<VLX_PowerSensor>().get(), "BaseUnits"));
}

TEST(CimBuildersSoftware, FirmwareVersionForms) {
  auto only_revision = boost::make_shared<vlx::nbm>();
  // 4000000000 is above the signed 32-bit maximum, so the version text shows 4000000000 -
  // 4294967296 = -294967296, while LargeBuildNumber keeps the unsigned value.
  only_revision->set_fw_current_revision(4000000000u);
  auto fw = fresh<VLX_SoftwareIdentity>();
  populate_firmware(fw, ns, vendor, only_revision);
  // Written as a signed 32-bit number.
  EXPECT_EQ(fw->VersionString.value, "-294967296");
  EXPECT_EQ(fw->LargeBuildNumber.value, 4000000000u);
  EXPECT_TRUE(fw->MajorVersion.null);
  EXPECT_TRUE(fw->MinorVersion.null);
  EXPECT_TRUE(fw->RevisionNumber.null);

  auto none = fresh<VLX_SoftwareIdentity>();
  populate_firmware(none, ns, vendor, boost::make_shared<vlx::nbm>());
  EXPECT_TRUE(none->VersionString.null);
  EXPECT_TRUE(none->ElementName.null);
  // Both identity arrays keep two entries without a version: the first value becomes an empty
  // string, so values and types still match by position.
  EXPECT_EQ(print(none.get(), "IdentityInfoValue"), "{\"\", \"2, 6\"}");
  EXPECT_EQ(print(none.get(), "IdentityInfoType"), "{\"SoftwareID\", \"SoftwareStatus\"}");

  auto partial = boost::make_shared<vlx::nbm>();
  // Major and revision without a minor do not make a version text. The major number is still
  // written by itself, so MajorVersion may be set while VersionString is null.
  partial->set_fw_current_major_ver(7);
  partial->set_fw_current_revision(12);
  auto some = fresh<VLX_SoftwareIdentity>();
  populate_firmware(some, ns, vendor, partial);
  EXPECT_EQ(some->MajorVersion.value, 7);
  EXPECT_TRUE(some->VersionString.null);
  EXPECT_EQ(print(some.get(), "IdentityInfoValue"), "{\"\", \"2, 6\"}");

  auto no_revision = full_nbm();
  // Without a revision the text has just three parts. IsLargeBuildNumber is then not written, so
  // it is compared with the class default and not with false.
  no_revision->clear_fw_current_revision();
  auto three = fresh<VLX_SoftwareIdentity>();
  populate_firmware(three, ns, vendor, no_revision);
  EXPECT_EQ(three->VersionString.value, "7.1.13");
  EXPECT_EQ(print(three.get(), "IsLargeBuildNumber"),
            print(fresh<VLX_SoftwareIdentity>().get(), "IsLargeBuildNumber"));
  EXPECT_TRUE(three->LargeBuildNumber.null);
}

TEST(CimBuildersSoftware, ProviderVersionFromTexts) {
  struct row {
    const char* version;
    const char* build;
    const char* major;
    const char* minor;
    const char* revision;
    const char* large;
    const char* build_number;
    const char* large_build_number;
  };
  // The version text gives major, minor and revision; a tab separates numbers as a dot does, and
  // missing ones stay null. The build number comes from the second text alone: the third row says
  // 31 in the version but 65536 in the build. Up to 65535 it goes to BuildNumber, above that to
  // LargeBuildNumber, and the other one is null.
  for (const row& r : {row{"3.15.0.31 0123456789ab", "31", "3", "15", "0", "false", "31", "null"},
                       row{"4\t2.9 x", "65535", "4", "2", "9", "false", "65535", "null"},
                       row{"3.15.0.31 0123456789ab", "65536", "3", "15", "0", "true", "null",
                           "65536"},
                       row{"5", "70000", "5", "null", "null", "true", "null", "70000"}}) {
    auto s = fresh<VLX_SoftwareIdentity>();
    populate_provider_version(s, r.version, r.build);
    EXPECT_EQ(print(s.get(), "MajorVersion"), r.major) << r.version;
    EXPECT_EQ(print(s.get(), "MinorVersion"), r.minor) << r.version;
    EXPECT_EQ(print(s.get(), "RevisionNumber"), r.revision) << r.version;
    EXPECT_EQ(print(s.get(), "IsLargeBuildNumber"), r.large) << r.build;
    EXPECT_EQ(print(s.get(), "BuildNumber"), r.build_number) << r.build;
    EXPECT_EQ(print(s.get(), "LargeBuildNumber"), r.large_build_number) << r.build;
    // The version text is stored as given, tab and trailing words included, even though only its
    // leading numbers are parsed.
    EXPECT_EQ(s->VersionString.value, r.version);
  }
}

// Every builder over records with nothing and with everything: no finding
// under the sanitizers, and the instances released.
TEST(CimBuildersRecords, EmptyAndFullRecords) {
  for (bool full : {false, true}) {
    const auto n = full ? full_nbm() : boost::make_shared<vlx::nbm>();
    const auto a = full ? full_adapter() : boost::make_shared<vlx::adapter>();
    const auto f = full ? full_format() : boost::make_shared<vlx::nbm_format>();
    {
      // Each instance is a temporary that nothing else here holds, so it should be gone at the end
      // of its statement. An instance that a builder kept hold of would show in the count below.
      populate_module(fresh<VLX_NubrimModule>(), ns, vendor, n);
      populate_quillon(fresh<VLX_NubrimPort>(), ns, host, vendor, n);
      populate_ssd(fresh<VLX_LogicalSSD>(), ns, host, vendor, n, f);
      populate_stats(fresh<VLX_SSDStatistics>(), ns, host, vendor, n, f);
      populate_pci_device(fresh<VLX_PCIDevice>(), ns, host, vendor, n, a);
      populate_pci_slot(fresh<VLX_PCISlot>(), ns, host, vendor, n);
      populate_physical_package(fresh<VLX_PhysicalPackage>(), ns, vendor, a);
      // The loop goes one past the last known type on purpose, so that the branch for an unknown
      // sensor also runs with empty and full records.
      for (uint64 type = 0; type <= 5; ++type)
        populate_power_sensor(fresh<VLX_PowerSensor>(), type, ns, host, vendor, n);
      populate_temp_sensor(fresh<VLX_TemperatureSensor>(), ns, host, vendor, n);
      populate_firmware(fresh<VLX_SoftwareIdentity>(), ns, vendor, n);
    }
    EXPECT_EQ(live_instances(), 0u) << (full ? "full" : "empty");
  }
}

}  // namespace
