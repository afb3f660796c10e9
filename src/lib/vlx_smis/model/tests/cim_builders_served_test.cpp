// The builders over the records the landed managers read from a served
// card (board class 7, whose manufacturing information gives the module
// and its adapter serial numbers of their own): the keys follow the card's
// names, and nothing the card reports shows as "Unknown".
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <boost/make_shared.hpp>

#include "served_card_reads.h"
#include "served_library_fixture.h"
#include "vlx_mgmt_mzl/adapter/adapter_mgr.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_smis/model/builders/builders.h"
#include "vlx_smis/model/quillon.h"

namespace {

using namespace cimple;
using vlx::managed_object_type;

class CimBuildersServed : public binding_test::served_library_test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_served_library("/tmp/vlx-cim-builders-XXXXXX"));
    ASSERT_NO_FATAL_FAILURE(start_module_and_adapter_managers());
  }
  void TearDown() override { stop_served_library(); }
};

// No text property of the instance reads "Unknown", except those named in
// `unreported`, whose attribute the card does not report.
template <class T>
void expect_nothing_unknown(const Ref<T>& inst, std::set<std::string> unreported = {}) {
  const Meta_Class* mc = &T::static_meta_class;
  for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
    const auto* f = mc->meta_features[i];
    if (!(f->flags & CIMPLE_FLAG_PROPERTY)) continue;
    const auto* p = reinterpret_cast<const Meta_Property*>(f);
    if (p->type != STRING || p->array) continue;
    const auto& prop = property_at<String>(inst.get(), p);
    if (unreported.count(f->name)) {
      EXPECT_EQ(prop.value, "Unknown") << mc->name << "." << f->name;
      continue;
    }
    EXPECT_FALSE(!prop.null && prop.value == "Unknown") << mc->name << "." << f->name;
  }
}

TEST_F(CimBuildersServed, InstancesOfTheServedModuleCarryItsNames) {
  std::string module_uuid, adapter_uuid;
  ASSERT_NO_FATAL_FAILURE(binding_test::read_serials(api_, module_uuid, adapter_uuid));
  dm_->update_cache();
  auto nbm = vlx::get_manager<managed_object_type::NBM>(*dm_)->get_cached_data(module_uuid);
  auto adapter =
      vlx::get_manager<managed_object_type::ADAPTER>(*dm_)->get_cached_data_for_nbm(module_uuid);
  ASSERT_TRUE(nbm);
  ASSERT_TRUE(adapter);
  ASSERT_TRUE(nbm->has_device_name());
  const std::string device_name = *nbm->get_device_name();
  const std::string manufacturer =
      vlx::vlx_oem::get_description(adapter->has_oem() ? adapter->get_oem() : vlx_oem_t{});
  const std::string device_key = manufacturer + ":" + device_name;
  const std::string ns = "vlx/cimv2";
  const std::string host = "hostA";

  Ref<VLX_NubrimPort> port(create<VLX_NubrimPort>(true));
  populate_quillon(port, ns, host, manufacturer, nbm);
  populate_quillon_key_properties(port, device_name.c_str(), device_key);
  EXPECT_EQ(port->DeviceID.value, device_name);
  EXPECT_EQ(port->InstanceID.value, device_key + ":drive");
  expect_nothing_unknown(port);

  Ref<VLX_NubrimModule> module(create<VLX_NubrimModule>(true));
  populate_module(module, ns, manufacturer, nbm);
  populate_module_key_properties(module, manufacturer, *nbm->get_uuid());
  EXPECT_EQ(module->SerialNumber.value, module_uuid);
  std::set<std::string> module_unreported;
  if (!nbm->has_product_name()) module_unreported.insert("Model");
  if (!nbm->has_board_name()) module_unreported.insert("BoardName");
  expect_nothing_unknown(module, module_unreported);

  Ref<VLX_PCIDevice> pci(create<VLX_PCIDevice>(true));
  populate_pci_device(pci, ns, host, manufacturer, nbm, adapter);
  populate_pci_device_key_properties(pci, device_name.c_str(), device_key);
  EXPECT_EQ(pci->AdapterUuid.value, adapter_uuid);
  EXPECT_TRUE(nbm->has_pci_addr());
  expect_nothing_unknown(pci);
  // The simulated host gives the card no upstream port, so what the card
  // reports of its link and slot is not fixed here: each figure is written
  // exactly when the module record has it (over today's served card the
  // slot number is absent and the slot's Number stays unwritten).
  EXPECT_EQ(pci->LinkWidth.null, !nbm->has_pcie_link_lanes());
  EXPECT_EQ(pci->LinkSpeed.null, !nbm->has_pcie_link_speed_gtps());
  EXPECT_EQ(pci->BandwidthMBps.null, !nbm->has_pcie_bandwidth_mbps());
  Ref<VLX_PCISlot> slot(create<VLX_PCISlot>(true));
  populate_pci_slot(slot, ns, host, manufacturer, nbm);
  populate_pci_slot_key_properties(slot, device_name.c_str(), device_key);
  EXPECT_EQ(slot->Number.null, !nbm->has_pci_slot_num());
  EXPECT_EQ(slot->Tag.value, device_name);

  Ref<VLX_PhysicalPackage> package(create<VLX_PhysicalPackage>(true));
  populate_physical_package(package, ns, manufacturer, adapter);
  populate_physical_package_key_properties(package, manufacturer, module_uuid);
  std::set<std::string> package_unreported;
  if (!adapter->has_product_name()) package_unreported.insert("Model");
  if (!adapter->has_board_name()) package_unreported.insert("BoardName");
  expect_nothing_unknown(package, package_unreported);

  Ref<VLX_SoftwareIdentity> firmware(create<VLX_SoftwareIdentity>(true));
  populate_firmware(firmware, ns, manufacturer, nbm);
  EXPECT_FALSE(firmware->VersionString.null) << "the card reports its firmware version";
  for (uint64 type = 0; type <= 4; ++type) {
    Ref<VLX_PowerSensor> sensor(create<VLX_PowerSensor>(true));
    populate_power_sensor(sensor, type, ns, host, manufacturer, nbm);
    populate_power_sensor_key_properties(sensor, type, device_key, device_name.c_str());
  }
  Ref<VLX_TemperatureSensor> temperature(create<VLX_TemperatureSensor>(true));
  populate_temp_sensor(temperature, ns, host, manufacturer, nbm);
  EXPECT_FALSE(temperature->EnabledThresholds.value.empty()) << "the card reports its setpoints";
}

// The module as its set of instances, refreshed twice from what the
// managers read: its state as the card is, its names, and the card model's
// temperature (its system monitor resets to 40 degrees).
TEST_F(CimBuildersServed, QuillonOfTheServedModuleRefreshed) {
  std::string module_uuid, adapter_uuid;
  ASSERT_NO_FATAL_FAILURE(binding_test::read_serials(api_, module_uuid, adapter_uuid));
  dm_->update_cache();
  auto nbms = vlx::get_manager<managed_object_type::NBM>(*dm_);
  auto adapters = vlx::get_manager<managed_object_type::ADAPTER>(*dm_);
  auto nbm = nbms->get_cached_data(module_uuid);
  auto adapter = adapters->get_cached_data_for_nbm(module_uuid);
  ASSERT_TRUE(nbm);
  ASSERT_TRUE(adapter);
  const std::string manufacturer =
      vlx::vlx_oem::get_description(adapter->has_oem() ? adapter->get_oem() : vlx_oem_t{});
  Quillon q("vlx/cimv2", manufacturer, "hostA", nbm, boost::make_shared<vlx::nbm_format>(),
            adapter, nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass > 0) {
      dm_->update_cache();
      nbm = nbms->get_cached_data(module_uuid);
      adapter = adapters->get_cached_data_for_nbm(module_uuid);
      ASSERT_TRUE(nbm);
    }
    q.update(nbm, adapter, "/fw");
    ASSERT_TRUE(nbm->has_nbm_state());
    const nbm_state_t state = nbm->get_nbm_state();
    ASSERT_TRUE(state == NBM_STATE_DETACHED || state == NBM_STATE_ATTACHED) << state;
    EXPECT_EQ(q.port_->State.value, state == NBM_STATE_ATTACHED ? 4 : 1) << pass;
    EXPECT_EQ(q.attached_, state == NBM_STATE_ATTACHED);
    ASSERT_TRUE(nbm->has_device_name());
    EXPECT_STREQ(q.device_name(), nbm->get_device_name()->c_str());
    EXPECT_EQ(q.port_->DeviceID.value, *nbm->get_device_name());
    EXPECT_STREQ(q.uuid(), module_uuid.c_str());
    ASSERT_FALSE(q.temperature_sensor_->CurrentReading.null) << "the card reports its temperature";
    EXPECT_EQ(q.temperature_sensor_->Availability.value, 3);
    EXPECT_NEAR(q.temperature_sensor_->CurrentReading.value, 40, 1);
    EXPECT_EQ(q.port_->HealthState.value, q.health_state_);
  }
}

}  // namespace
