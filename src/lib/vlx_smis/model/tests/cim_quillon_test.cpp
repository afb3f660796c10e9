// One module's instances over records built here: construction and keys
// against the builders' golden tables, the state conversions, and
// sequences of refreshes that show what a refresh keeps, resets and
// latches.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "vlx_smis/model/quillon.h"
#include "vlx_smis/model/tests/model_fixture.h"

namespace {

using namespace model_test;

boost::shared_ptr<vlx::vsu> storage_unit(const char* name) {
  auto v = boost::make_shared<vlx::vsu>();
  if (name) v->set_device_name(txt(name));
  return v;
}

std::unique_ptr<Quillon> make_quillon(const std::string& name_space = ns,
                                      boost::shared_ptr<vlx::vsu> vsu = storage_unit("fioa"),
                                      boost::shared_ptr<vlx::nbm> n = full_nbm()) {
  return std::make_unique<Quillon>(name_space, vendor, host, n, full_format(), full_adapter(),
                                   vsu);
}

// Every instance the module owns, in member order.
std::vector<const Instance*> instances(const Quillon& q) {
  std::vector<const Instance*> all{q.pci_device_.get(),     q.firmware_identity_.get(),
                                   q.physical_package_.get(), q.module_.get(),
                                   q.port_.get(),           q.protocol_endpoint_.get(),
                                   q.logical_ssd_.get(),    q.statistics_.get(),
                                   q.storage_extent_.get(), q.temperature_sensor_.get(),
                                   q.pci_slot_.get(),       q.installation_service_.get()};
  for (const auto& s : q.power_sensors_) all.push_back(s.get());
  return all;
}

// Every property of every instance, printed: a snapshot to compare.
std::string snapshot(const Quillon& q) {
  std::string out;
  for (const Instance* inst : instances(q)) {
    const Meta_Class* mc = inst->meta_class;
    for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
      const Meta_Feature* f = mc->meta_features[i];
      if (f->flags & CIMPLE_FLAG_PROPERTY)
        out += std::string(mc->name) + "." + f->name + "=" + print(inst, f->name) + "\n";
    }
  }
  return out;
}

TEST(CimQuillonConstruction, SeventeenInstancesWithTheBuildersValues) {
  const auto q = make_quillon();
  ASSERT_EQ(instances(*q).size(), 17u);
  for (const Instance* inst : instances(*q)) ASSERT_NE(inst, nullptr);
  expect_golden(q->port_);
  expect_golden(q->pci_device_);
  expect_golden(q->firmware_identity_, "firmware");
  expect_golden(q->physical_package_);
  expect_golden(q->module_);
  expect_golden(q->protocol_endpoint_);
  expect_golden(q->logical_ssd_);
  expect_golden(q->statistics_);
  expect_golden(q->storage_extent_);
  expect_golden(q->temperature_sensor_);
  expect_golden(q->pci_slot_);
  expect_golden(q->installation_service_);
  ASSERT_EQ(q->power_sensors_.size(), 5u);
  for (uint64 type = 0; type < 5; ++type)
    expect_golden(q->power_sensors_[type], power_sensor_type::to_string(type));
  EXPECT_STREQ(q->uuid(), "1234");
  EXPECT_STREQ(q->manufacturer(), "Vortelix");
  EXPECT_STREQ(q->device_name(), "vxc0");
  EXPECT_FALSE(q->attached_);
  EXPECT_FALSE(q->current_operation_);
  EXPECT_FALSE(q->current_job_);

  const auto other = make_quillon("other/ns");
  for (const Instance* inst : instances(*other)) EXPECT_EQ(inst->name_space, "other/ns");
}

TEST(CimQuillonConstruction, InstancesReleasedWithTheModule) {
  const std::size_t before = live_instances();
  { const auto q = make_quillon(); EXPECT_EQ(live_instances(), before + 17); }
  EXPECT_EQ(live_instances(), before);
}

TEST(CimQuillonKeys, EmptyDeviceNameChangesNothing) {
  const auto q = make_quillon();
  const std::string before = snapshot(*q);
  q->set_key_properties("", "fiob");
  EXPECT_EQ(snapshot(*q), before);
}

TEST(CimQuillonKeys, RenamedDevices) {
  const auto q = make_quillon();
  q->set_key_properties("vxc7", "fiob");
  EXPECT_STREQ(q->device_name(), "vxc7");
  EXPECT_EQ(q->port_->InstanceID.value, "Vortelix:vxc7:drive");
  EXPECT_EQ(q->logical_ssd_->InstanceID.value, "Vortelix:fiob:ssd");
  EXPECT_EQ(q->protocol_endpoint_->Name.value, "vxc7");
  EXPECT_EQ(q->protocol_endpoint_->InstanceID.value, "Vortelix:fiob:endpoint");
  EXPECT_EQ(q->power_sensors_[4]->InstanceID.value,
            "Vortelix:vxc7:" + std::string(power_sensor_type::to_string(4)));
  // The uuid keys do not follow the device name.
  EXPECT_EQ(q->module_->InstanceID.value, "Vortelix:1234:module");
}

TEST(CimQuillonKeys, MissingNamesReadUnknown) {
  for (const auto& vsu : {boost::shared_ptr<vlx::vsu>(), storage_unit(nullptr)}) {
    const auto q = make_quillon(ns, vsu);
    EXPECT_EQ(q->protocol_endpoint_->Name.value, "vxc0");
    EXPECT_EQ(q->protocol_endpoint_->ElementName.value, "Vortelix:Unknown:endpoint");
    EXPECT_EQ(q->protocol_endpoint_->InstanceID.value, "Vortelix:Unknown:endpoint");
    EXPECT_EQ(q->logical_ssd_->InstanceID.value, "Vortelix:Unknown:ssd");
    EXPECT_EQ(q->storage_extent_->InstanceID.value, "Vortelix:Unknown:extent");
  }
  auto n = full_nbm();
  n->clear_device_name();
  const auto unnamed = make_quillon(ns, storage_unit("fioa"), n);
  EXPECT_STREQ(unnamed->device_name(), "Unknown");
  EXPECT_EQ(unnamed->port_->InstanceID.value, "Vortelix:Unknown:drive");

  const auto q = make_quillon();
  q->port_ = Ref<VLX_NubrimPort>();
  EXPECT_STREQ(q->device_name(), "Unknown");
  q->update_state(vlx::smis_device_state::attached);
}

TEST(CimQuillonConversions, DeviceState) {
  const std::pair<int, uint16> rows[] = {{0, 1}, {1, 2}, {2, 4},  {3, 5}, {4, 12},
                                         {5, 9}, {6, 10}, {7, 7}, {9, 0}, {8, 0}};
  for (const auto& [state, expected] : rows)
    EXPECT_EQ(vlx::smis_device_state::convert_from_sdk(static_cast<nbm_state_t>(state)),
              expected)
        << state;
}

TEST(CimQuillonConversions, MinimalModeReason) {
  const std::pair<uint64, uint16> rows[] = {
      {0x1, 1},    {0x41, 1},   {0x2, 2},    {0x4, 3},     {0x8, 4},     {0x10, 5},
      {0x20, 6},   {0x40, 8},   {0x80, 9},   {0x100, 10},  {0x200, 11},  {0x400, 12},
      {0x800, 13}, {0x1000, 14}, {0x2000, 15}, {0x4000, 16}, {0x8000, 0}, {0x78000, 0},
      {0x8040, 8}, {0, 0}};
  for (const auto& [mask, expected] : rows)
    EXPECT_EQ(vlx::smis_minmode_reason::convert_from_sdk(mask), expected) << std::hex << mask;
}

TEST(CimQuillonConversions, ReducedWriteReason) {
  for (uint32_t r = 0; r <= 9; ++r)
    EXPECT_EQ(vlx::smis_reduced_write_reason::convert_from_sdk(
                  static_cast<nbm_write_throttling_reason_t>(r)),
              r + 1);
  EXPECT_EQ(vlx::smis_reduced_write_reason::convert_from_sdk(
                static_cast<nbm_write_throttling_reason_t>(10)),
            0);
}

// The port's State and MinimalModeReason over (state, command, reason)
// records, each refresh on one module so what is kept shows.
TEST(CimQuillonRefresh, StateAndMinimalModeReason) {
  struct row {
    std::optional<int> state;
    std::optional<vlx::operation_type::enumeration> command;
    std::optional<uint64> reason;
    uint16 expected_state;
    uint16 expected_reason;
    uint16 enabled;
  };
  const auto q = make_quillon();
  const row rows[] = {
      {2, std::nullopt, std::nullopt, 4, 7, 2},
      {5, std::nullopt, 0x41, 9, 1, 6},
      {5, vlx::operation_type::FORMAT_NBM, 0x2, 8, 1, 6},
      {2, vlx::operation_type::UPDATE_FW_NBM, std::nullopt, 11, 1, 2},
      {5, std::nullopt, 0x40, 9, 8, 6},
      {5, std::nullopt, std::nullopt, 9, 0, 6},
      {0, std::nullopt, std::nullopt, 1, 7, 6},
      {9, std::nullopt, std::nullopt, 0, 7, 6},
  };
  for (const row& r : rows) {
    auto n = boost::make_shared<vlx::nbm>();
    if (r.state) n->set_nbm_state(static_cast<nbm_state_t>(*r.state));
    if (r.command) n->set_current_command(*r.command);
    if (r.reason) n->set_minimal_mode_reason(*r.reason);
    q->updateQuillon(n);
    EXPECT_EQ(q->port_->State.value, r.expected_state) << *r.state;
    EXPECT_EQ(q->port_->MinimalModeReason.value, r.expected_reason) << *r.state;
    EXPECT_EQ(q->port_->EnabledState.value, r.enabled) << *r.state;
    EXPECT_EQ(q->attached_, *r.state == 2);
  }
  // A record without a state keeps everything the state decides.
  auto attached = boost::make_shared<vlx::nbm>();
  attached->set_nbm_state(NBM_STATE_MINIMAL);
  attached->set_minimal_mode_reason(0x4);
  q->updateQuillon(attached);
  q->attached_ = true;
  const auto stateless = boost::make_shared<vlx::nbm>();
  stateless->set_current_command(vlx::operation_type::FORMAT_NBM);
  q->updateQuillon(stateless);
  EXPECT_TRUE(q->attached_);
  EXPECT_EQ(q->port_->State.value, 9);
  EXPECT_EQ(q->port_->MinimalModeReason.value, 3);
  EXPECT_EQ(q->port_->EnabledState.value, 6);
}

TEST(CimQuillonRefresh, Writability) {
  struct row {
    uint32_t state;
    std::optional<uint32_t> reason;
    uint16 writability;
    uint16 reduced;
  };
  for (const row& r : {row{0, 5, 1, 1}, row{0, std::nullopt, 1, 1}, row{1, 5, 2, 6},
                       row{2, 0, 3, 1}, row{2, std::nullopt, 3, 0}, row{3, 9, 0, 10},
                       row{1, 12, 2, 0}}) {
    const auto q = make_quillon();
    auto n = boost::make_shared<vlx::nbm>();
    n->set_write_throttling_state(static_cast<nbm_write_throttling_state_t>(r.state));
    if (r.reason) n->set_write_throttling_reason(static_cast<nbm_write_throttling_reason_t>(*r.reason));
    q->updateQuillon(n);
    EXPECT_EQ(q->port_->Writability.value, r.writability) << r.state;
    EXPECT_EQ(q->port_->ReducedWritabilityReason.value, r.reduced) << r.state;
  }
}

TEST(CimQuillonRefresh, PortValuesAndMasks) {
  const auto q = make_quillon();
  auto n = boost::make_shared<vlx::nbm>();
  n->set_format_uuid(txt("fmt-1"));
  n->set_reserve_space_pct(87.9f);
  n->set_active_media_pct(99.99f);
  n->set_beacon_state(1);
  n->set_current_errors(0x4);
  n->set_current_warnings(0x10);
  n->set_write_reg_total_level(NBM_WR_REG_ACTIVE);
  n->set_write_reg_thermal_level(NBM_WR_REG_INACTIVE);
  n->set_write_reg_power_level(NBM_WR_REG_ACTIVE);
  n->set_upgrade_in_progress(2);
  q->updateQuillon(n);
  const VLX_NubrimPort& p = *q->port_;
  EXPECT_EQ(p.UUID.value, "fmt-1");
  EXPECT_EQ(p.HealthPercentage.value, 87);
  EXPECT_EQ(p.ActiveMediaPercent.value, 99);
  EXPECT_EQ(p.LocationIndicator.value, 1);
  EXPECT_EQ(print(&p, "WriteRegulationLevelActual"), "1");
  EXPECT_EQ(print(&p, "WriteRegulationLevelThermal"), "0");
  EXPECT_EQ(print(&p, "WriteRegulationLevelPower"), "1");
  EXPECT_EQ(print(&p, "MediaUpgradeInProgress"), "true");
  EXPECT_EQ(print(&p, "PowerlossProtectDisabled"), "true");
  EXPECT_EQ(q->current_errors_, 0x4u);
  EXPECT_EQ(q->current_warnings_, 0x10u);

  // Absent masks keep the last copies; the power-loss flag follows them on
  // every refresh.
  q->updateQuillon(boost::make_shared<vlx::nbm>());
  EXPECT_EQ(q->current_errors_, 0x4u);
  EXPECT_EQ(q->current_warnings_, 0x10u);
  EXPECT_EQ(print(&p, "PowerlossProtectDisabled"), "true");
  EXPECT_EQ(p.UUID.value, "fmt-1");
  auto cleared = boost::make_shared<vlx::nbm>();
  cleared->set_current_warnings(0x1);
  q->updateQuillon(cleared);
  EXPECT_EQ(print(&p, "PowerlossProtectDisabled"), "false");
  EXPECT_EQ(q->current_errors_, 0x4u);
}

TEST(CimQuillonRefresh, PercentagesWithoutAWholeValueAreLeftUnset) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct row {
    const char* name;
    float value;
    std::optional<uint16> shown;
  };
  const row rows[] = {
      {"a fraction", 42.7f, 42},
      {"zero", 0.0f, 0},
      {"the largest whole value", 65535.9f, 65535},
      {"just beyond it", 65536.0f, std::nullopt},
      {"far beyond", 1e30f, std::nullopt},
      {"negative", -1.0f, std::nullopt},
      {"NaN", nan, std::nullopt},
      {"infinity", inf, std::nullopt},
      {"minus infinity", -inf, std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto q = make_quillon();
    // A good value first: a bad one must not leave it standing.
    auto good = boost::make_shared<vlx::nbm>();
    good->set_reserve_space_pct(50.0f);
    good->set_active_media_pct(60.0f);
    q->updateQuillon(good);
    auto n = boost::make_shared<vlx::nbm>();
    n->set_reserve_space_pct(r.value);
    n->set_active_media_pct(r.value);
    q->updateQuillon(n);
    const VLX_NubrimPort& p = *q->port_;
    for (const Property<uint16>* prop : {&p.HealthPercentage, &p.ActiveMediaPercent}) {
      EXPECT_EQ(prop->null, !r.shown);
      if (r.shown) {
        EXPECT_EQ(prop->value, *r.shown);
      }
    }
  }
}

boost::shared_ptr<vlx::nbm> traffic_record(int state) {
  auto n = full_nbm();
  n->set_nbm_state(static_cast<nbm_state_t>(state));
  n->set_total_physical_bytes_written(2999999);
  n->set_total_physical_bytes_read(5000000);
  n->set_session_write_ops(11);
  n->set_session_read_ops(12);
  n->set_ram_usage_current_bytes(64000000);
  n->set_ram_usage_peak_bytes(128999999);
  n->set_size_bytes(1600000000000);
  n->set_sector_size_bytes(512);
  n->set_sector_count(3125000000);
  n->set_available_fw_versions(txt("7.1.13,7.2.0"));
  return n;
}

TEST(CimQuillonRefresh, AttachedAndDetachedStorage) {
  const auto q = make_quillon();
  q->update(traffic_record(NBM_STATE_ATTACHED), full_adapter(), "/fw");
  EXPECT_TRUE(q->attached_);
  EXPECT_EQ(q->logical_ssd_->Availability.value, 3);
  EXPECT_EQ(q->storage_extent_->Availability.value, 3);
  EXPECT_EQ(q->storage_extent_->EnabledState.value, 2);
  EXPECT_EQ(q->storage_extent_->BlockSize.value, 512u);
  EXPECT_EQ(q->storage_extent_->NumberOfBlocks.value, 3125000000u);
  const VLX_SSDStatistics& s = *q->statistics_;
  EXPECT_EQ(s.PhysicalMBytesWritten.value, 2u);
  EXPECT_EQ(s.PhysicalMBytesRead.value, 5u);
  EXPECT_EQ(s.WriteOperations.value, 11u);
  EXPECT_EQ(s.ReadOperations.value, 12u);
  EXPECT_EQ(s.CurrentMByteRAMUsage.value, 64u);
  EXPECT_EQ(s.PeakMByteRAMUsage.value, 128u);
  EXPECT_EQ(s.TotalLogicalMByteCapacity.value, 1600000u);
  EXPECT_EQ(q->installation_service_->AvailableVersions.value, "7.1.13,7.2.0");
  EXPECT_EQ(q->installation_service_->FirmwareDirectory.value, "/fw");

  q->update(traffic_record(NBM_STATE_DETACHED), full_adapter(), "/fw2");
  EXPECT_FALSE(q->attached_);
  EXPECT_EQ(q->logical_ssd_->Availability.value, 8);
  EXPECT_EQ(q->storage_extent_->Availability.value, 8);
  EXPECT_EQ(q->storage_extent_->EnabledState.value, 6);
  EXPECT_TRUE(q->storage_extent_->NumberOfBlocks.null);
  EXPECT_EQ(q->storage_extent_->BlockSize.value, 512u);
  EXPECT_TRUE(s.TotalLogicalMByteCapacity.null);
  // The counters still show the record's values.
  EXPECT_EQ(s.PhysicalMBytesWritten.value, 2u);
  EXPECT_FALSE(s.PhysicalMBytesWritten.null);
  EXPECT_EQ(s.ReadOperations.value, 12u);
  EXPECT_EQ(q->installation_service_->FirmwareDirectory.value, "/fw2");

  // Detached without counters: null; attached without them: kept.
  auto bare = full_nbm();
  bare->set_nbm_state(NBM_STATE_DETACHED);
  q->update(bare, full_adapter(), "/fw");
  for (const char* prop : {"PhysicalMBytesWritten", "PhysicalMBytesRead", "WriteOperations",
                           "ReadOperations", "TotalLogicalMByteCapacity"})
    EXPECT_EQ(print(&s, prop), "null") << prop;
  EXPECT_TRUE(q->installation_service_->AvailableVersions.null);
  q->update(traffic_record(NBM_STATE_ATTACHED), full_adapter(), "/fw");
  bare->set_nbm_state(NBM_STATE_ATTACHED);
  q->update(bare, full_adapter(), "/fw");
  EXPECT_EQ(s.PhysicalMBytesWritten.value, 2u);
  EXPECT_EQ(s.TotalLogicalMByteCapacity.value, 1600000u);
  EXPECT_EQ(q->storage_extent_->NumberOfBlocks.value, 3125000000u);
}

// Each row: the masks, then the nine status words in the order wearout,
// writability, flashback, temperature, minimal mode, pci, power-loss
// protection, internal error, other; HealthState and HealthLevel.
TEST(CimQuillonHealth, StatusWordsAndHealthFromTheMasks) {
  struct row {
    uint64 errors, warnings;
    std::array<const char*, 9> words;
    uint16 health, level;
  };
  const char* ok = "OK";
  const char* warn = "Warning";
  const char* err = "Error";
  const row rows[] = {
      {0, 0, {ok, ok, ok, ok, ok, ok, ok, ok, ok}, 5, 1},
      {0, 0x1000, {err, ok, ok, ok, ok, ok, ok, ok, warn}, 10, 3},
      {0, 0x2, {warn, ok, ok, ok, ok, ok, ok, ok, warn}, 10, 2},
      {0, 0x100 | 0x1 | 0x4 | 0x200 | 0x10, {ok, ok, ok, warn, warn, warn, warn, warn, warn}, 10, 1},
      {0, 0x20, {ok, ok, ok, ok, ok, ok, ok, ok, warn}, 10, 1},
      {0x100 | 0x10, 0, {ok, ok, err, err, ok, ok, ok, ok, err}, 25, 1},
      {0x100, 0, {ok, ok, err, ok, ok, ok, ok, ok, err}, 30, 1},
      {0x200, 0, {ok, ok, ok, ok, ok, ok, ok, ok, err}, 20, 1},
      {0x4, 0x1000, {err, err, ok, ok, ok, ok, ok, ok, err}, 20, 3},
      {0x8, 0, {ok, err, ok, ok, ok, ok, ok, ok, err}, 20, 4},
      {0x40, 0x200, {ok, ok, ok, ok, ok, ok, ok, err, err}, 25, 1},
      {0x1 | 0x2, 0x8, {ok, ok, ok, ok, ok, err, ok, err, err}, 20, 1},
  };
  const auto q = make_quillon();
  for (const row& r : rows) {
    auto n = boost::make_shared<vlx::nbm>();
    n->set_current_errors(r.errors);
    n->set_current_warnings(r.warnings);
    q->update(n, full_adapter(), "");
    const std::array<const char*, 9> words{
        q->wearout_status(),      q->writability_status(),       q->flashback_status(),
        q->temperature_status(),  q->minimal_mode_status(),      q->pci_status(),
        q->powerloss_protect_status(), q->internal_error_status(), q->other_status()};
    for (std::size_t i = 0; i < 9; ++i)
      EXPECT_STREQ(words[i], r.words[i]) << std::hex << r.errors << "/" << r.warnings << " word " << i;
    EXPECT_EQ(q->health_state_, r.health) << std::hex << r.errors << "/" << r.warnings;
    EXPECT_EQ(q->health_level_, r.level) << std::hex << r.errors << "/" << r.warnings;
    EXPECT_EQ(q->port_->HealthState.value, r.health);
    EXPECT_EQ(q->port_->HealthLevel.value, r.level);
    EXPECT_EQ(q->logical_ssd_->HealthState.value, r.health);
    EXPECT_EQ(q->storage_extent_->HealthState.value, r.health);
    EXPECT_EQ(q->protocol_endpoint_->HealthState.value, r.health);
  }
}

TEST(CimQuillonHealth, NullReferencesAreSkipped) {
  const auto q = make_quillon();
  q->port_ = Ref<VLX_NubrimPort>();
  q->logical_ssd_ = Ref<VLX_LogicalSSD>();
  q->storage_extent_ = Ref<VLX_StorageExtent>();
  q->protocol_endpoint_ = Ref<VLX_ProtocolEndpoint>();
  q->current_errors_ = 0x8;
  q->update_health(boost::make_shared<vlx::nbm>());
  EXPECT_EQ(q->health_level_, 4);
}

// One temperature reading per step (nullopt: the record lacks it).
struct temperature_step {
  std::optional<float> degrees;
  const char* state;
  uint16 health;
  std::optional<sint32> reading;  // CurrentReading after the step
  uint16 availability;
};

void run_temperature(Quillon& q, std::initializer_list<temperature_step> steps) {
  for (const temperature_step& s : steps) {
    auto n = boost::make_shared<vlx::nbm>();
    if (s.degrees) n->set_temp_internal_deg_c(*s.degrees);
    q.update_temperature_sensor(n);
    const VLX_TemperatureSensor& t = *q.temperature_sensor_;
    const std::string at = s.degrees ? std::to_string(*s.degrees) : "none";
    EXPECT_EQ(t.CurrentState.value, s.state) << at;
    EXPECT_EQ(t.HealthState.value, s.health) << at;
    EXPECT_EQ(t.Availability.value, s.availability) << at;
    if (s.reading) {
      EXPECT_EQ(t.CurrentReading.value, *s.reading) << at;
    }
  }
}

TEST(CimQuillonSensors, TemperatureRoundingAndLatch) {
  auto n = boost::make_shared<vlx::nbm>();
  n->set_temp_setpoint_high_deg_c(80.0f);
  n->set_temp_setpoint_shutdown_deg_c(90.0f);
  Quillon q(ns, vendor, host, n, full_format(), full_adapter(), storage_unit("fioa"));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  run_temperature(q, {{84.49f, "Critically High", 25, 84, 3},
                      {70.0f, "Critically High", 25, 70, 3},
                      {std::nullopt, "Unknown", 0, 70, 8},
                      {70.0f, "Normal", 5, 70, 3},
                      {84.5f, "Critically High", 25, 85, 3},
                      {90.0f, "Shutdown", 25, 90, 3},
                      {nan, "Unknown", 0, 90, 8},
                      {-2.5f, "Normal", 5, -3, 3}});
}

TEST(CimQuillonSensors, TemperatureWarningAndNoThresholds) {
  auto warn = boost::make_shared<vlx::nbm>();
  warn->set_temp_internal_warn_deg_c(60.0f);
  warn->set_temp_setpoint_high_deg_c(80.0f);
  Quillon q(ns, vendor, host, warn, full_format(), full_adapter(), storage_unit("fioa"));
  run_temperature(q, {{59.4f, "Normal", 5, 59, 3},
                      {60.0f, "Warning", 10, 60, 3},
                      {85.0f, "Critically High", 25, 85, 3},
                      {std::nullopt, "Unknown", 0, 85, 8},
                      {70.0f, "Warning", 10, 70, 3}});

  Quillon none(ns, vendor, host, boost::make_shared<vlx::nbm>(), full_format(), full_adapter(),
               storage_unit("fioa"));
  run_temperature(none, {{-40.0f, "Normal", 5, -40, 3},
                         {84.5f, "Normal", 5, 85, 3},
                         {500.0f, "Normal", 5, 500, 3}});
}

// Readings that are not numbers are no readings; the rest of the refresh
// runs.
TEST(CimQuillonSensors, NonFiniteReadingsDoNotStopTheRefresh) {
  const auto q = make_quillon();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto n = full_nbm();
  n->set_temp_internal_deg_c(std::numeric_limits<float>::infinity());
  n->set_vccint_avg_volts(nan);
  n->set_vccint_peak_volts(nan);
  n->set_current_warnings(0x1000);
  auto a = full_adapter();
  a->set_bus_volts(1e30f);
  q->update(n, a, "/fw");
  EXPECT_EQ(q->temperature_sensor_->CurrentState.value, "Unknown");
  EXPECT_EQ(q->temperature_sensor_->HealthState.value, 0);
  for (uint64 type : {power_sensor_type::voltage, power_sensor_type::fpga_core_supply_voltage}) {
    const auto& s = q->power_sensors_[type];
    EXPECT_EQ(s->Availability.value, 8) << type;
    EXPECT_TRUE(s->CurrentReading.null) << type;
    EXPECT_EQ(s->HealthState.value, 0) << type;
  }
  EXPECT_TRUE(q->power_sensors_[power_sensor_type::fpga_core_supply_voltage]->PeakReading.null);
  EXPECT_EQ(q->health_level_, 3);
  EXPECT_STREQ(q->wearout_status(), "Error");
}

TEST(CimQuillonSensors, HotReadingIsNotWrapped) {
  auto n = boost::make_shared<vlx::nbm>();
  n->set_temp_setpoint_shutdown_deg_c(125.0f);
  Quillon q(ns, vendor, host, n, full_format(), full_adapter(), storage_unit("fioa"));
  run_temperature(q, {{130.0f, "Shutdown", 25, 130, 3}});
}

TEST(CimQuillonSensors, PowerReadingsLatchAndRange) {
  const auto q = make_quillon();
  const auto& s = q->power_sensors_[power_sensor_type::voltage];
  // Fatal range of 11 V to 13 V.
  s->LowerThresholdFatal.set(11000);
  s->UpperThresholdFatal.set(13000);
  struct step {
    std::optional<float> volts;
    const char* state;
    uint16 health;
    const char* reading;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const step& st : {step{12.0004f, "Normal", 5, "12000"},
                         step{11.0f, "Out of range (critical)", 25, "11000"},
                         step{12.0f, "Out of range (critical)", 25, "12000"},
                         step{std::nullopt, "Out of range (critical)", 0, "null"},
                         step{12.0f, "Normal", 5, "12000"},
                         step{13.0f, "Out of range (critical)", 25, "13000"},
                         step{nan, "Out of range (critical)", 0, "null"},
                         step{-0.0005f, "Out of range (critical)", 25, "0"}}) {
    q->update_power_sensor(s, st.volts.has_value(), st.volts.value_or(0), true, 12.5f, false, 0);
    const std::string at = st.volts ? std::to_string(*st.volts) : "none";
    EXPECT_EQ(s->CurrentState.value, st.state) << at;
    EXPECT_EQ(s->HealthState.value, st.health) << at;
    EXPECT_EQ(print(s.get(), "CurrentReading"), st.reading) << at;
    EXPECT_EQ(s->Availability.value, st.volts && *st.volts == *st.volts ? 3 : 8) << at;
    EXPECT_EQ(s->PeakReading.value, 12500);
    EXPECT_TRUE(s->MinimumReading.null);
  }
  // A current of -0.0005 A truncates to 0 mA; no thresholds, so normal.
  const auto& amps = q->power_sensors_[power_sensor_type::current];
  q->update_power_sensor(amps, true, -0.0005f, false, 0, false, 0);
  EXPECT_EQ(print(amps.get(), "CurrentReading"), "0");
  EXPECT_EQ(amps->CurrentState.value, "Normal");
  EXPECT_TRUE(amps->PeakReading.null);
}

TEST(CimQuillonSensors, PowerSensorsReadTheirRecords) {
  const auto q = make_quillon();
  auto a = full_adapter();
  a->set_bus_volts(12.0f);
  a->set_bus_peak_volts(12.5f);
  a->set_bus_min_volts(11.5f);
  a->set_bus_watts(20.25f);
  a->set_bus_peak_watts(24.0f);
  a->set_bus_amps(1.5f);
  a->set_bus_peak_amps(2.0f);
  auto n = full_nbm();
  n->set_vccint_avg_volts(0.9f);
  n->set_vccint_peak_volts(0.95f);
  n->set_vccaux_avg_volts(1.8f);
  n->set_vccaux_peak_volts(1.85f);
  q->update_power_sensors(n, a);
  const std::array<std::array<const char*, 3>, 5> expected{{{"12000", "12500", "11500"},
                                                             {"20250", "24000", "null"},
                                                             {"1500", "2000", "null"},
                                                             {"899", "949", "null"},
                                                             {"1799", "1850", "null"}}};
  for (std::size_t i = 0; i < 5; ++i) {
    const Instance* s = q->power_sensors_[i].get();
    EXPECT_EQ(print(s, "CurrentReading"), expected[i][0]) << i;
    EXPECT_EQ(print(s, "PeakReading"), expected[i][1]) << i;
    EXPECT_EQ(print(s, "MinimumReading"), expected[i][2]) << i;
    EXPECT_EQ(print(s, "Availability"), "3") << i;
  }
  // Readings are truncated, not rounded: 0.9f is 0.899999976 V.
  // No adapter record: the bus sensors are unavailable, the supplies read.
  q->update_power_sensors(n, nullptr);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(print(q->power_sensors_[i].get(), "Availability"), "8") << i;
  EXPECT_EQ(print(q->power_sensors_[3].get(), "CurrentReading"), "899");
}

TEST(CimQuillonSystem, ComputerSystemAndScopingNames) {
  auto cs = Ref<VLX_ComputerSystem>(create<VLX_ComputerSystem>(true));
  populate_system(cs, ns, host, vendor);
  expect_golden(cs);
  const auto q = make_quillon();
  std::size_t scoped = 0;
  for (const Instance* inst : instances(*q)) {
    const std::optional<Value> v = get_value(inst, "SystemName");
    if (!v) continue;
    ++scoped;
    EXPECT_EQ(print(*v), cs->Name.value.str()) << inst->meta_class->name;
  }
  // Port, PCI device, endpoint, SSD, extent, temperature sensor,
  // installation service and the five power sensors.
  EXPECT_EQ(scoped, 12u);
}

TEST(CimQuillonSystem, EndpointKeyBuilderIgnoresNull) {
  populate_protocol_endpoint_key_properties(Ref<VLX_ProtocolEndpoint>(), storage_key, "vxc0");
  auto e = Ref<VLX_ProtocolEndpoint>(create<VLX_ProtocolEndpoint>(true));
  populate_protocol_endpoint(e, ns, host, vendor);
  populate_protocol_endpoint_key_properties(e, storage_key, "vxc0");
  expect_golden(e);
}

TEST(CimQuillonDiagnostics, FourInstances) {
  auto settings = Ref<VLX_DiagnosticSettingData>(create<VLX_DiagnosticSettingData>(true));
  populate_diag_settings(settings, ns, host, vendor);
  expect_golden(settings);
  auto log = Ref<VLX_DiagnosticLog>(create<VLX_DiagnosticLog>(true));
  populate_diag_log(log, ns, host, vendor);
  expect_golden(log);
  auto caps =
      Ref<VLX_DiagnosticServiceCapabilities>(create<VLX_DiagnosticServiceCapabilities>(true));
  // A default written over: the builder writes it null.
  caps->SupportedTestWarnings.set(1);
  populate_diag_caps(caps, ns, host, vendor);
  expect_golden(caps);
  for (bool available : {true, false}) {
    auto test = Ref<VLX_DiagnosticTest>(create<VLX_DiagnosticTest>(true));
    populate_diag_test(test, ns, host, vendor, available);
    expect_golden(test, available ? "available" : "unavailable");
  }
  EXPECT_EQ(settings->VerbosityLevel.value.size(), settings->LogOptions.value.size());
}

}  // namespace
