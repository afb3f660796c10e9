// The instance count of every enumerable class the provider serves, in
// three states of the cache, for the tests that enumerate through the test
// CIM server.
#pragma once

#include <cstddef>

namespace smis_test {

struct count_row {
  const char* cls;
  std::size_t no_device;
  std::size_t two_modules;
  // Two modules after one diagnostic run, before any firmware update.
  std::size_t after_diagnostic;
};

// Every enumerable class: without a device; two modules of five power
// sensors each and no diagnostic run yet; the same after one.
inline const count_row COUNTS[] = {
    {"VLX_NubrimPort", 0, 2, 2},
    {"VLX_PCIDevice", 0, 2, 2},
    {"VLX_PCISlot", 0, 2, 2},
    {"VLX_PhysicalPackage", 0, 2, 2},
    {"VLX_NubrimModule", 0, 2, 2},
    {"VLX_ProtocolEndpoint", 0, 2, 2},
    {"VLX_LogicalSSD", 0, 2, 2},
    {"VLX_SSDStatistics", 0, 2, 2},
    {"VLX_StorageExtent", 0, 2, 2},
    {"VLX_TemperatureSensor", 0, 2, 2},
    {"VLX_SoftwareInstallationService", 0, 2, 2},
    {"VLX_PowerSensor", 0, 10, 10},
    {"VLX_SoftwareIdentity", 2, 4, 4},
    {"VLX_ComputerSystem", 1, 1, 1},
    {"VLX_NubrimPortController", 1, 1, 1},
    {"VLX_DiagnosticTest", 1, 1, 1},
    {"VLX_DiagnosticServiceCapabilities", 1, 1, 1},
    {"VLX_DiagnosticLog", 1, 1, 1},
    {"VLX_DiagnosticSettingData", 1, 1, 1},
    {"VLX_RegisteredProfile", 10, 10, 10},
    {"CIM_ConcreteJob", 0, 0, 1},
    {"VLX_DiagnosticCompletionRecord", 0, 0, 1},
    {"VLX_DiagnosticSettingDataRecord", 0, 0, 1},
    {"VLX_SystemDevice", 1, 19, 19},
    {"VLX_AssociatedSensor", 0, 12, 12},
    {"VLX_ElementConformsToProfile", 5, 29, 29},
    {"VLX_HostedService", 1, 3, 3},
    {"VLX_InstalledSoftwareIdentity", 2, 4, 4},
    {"VLX_ElementSoftwareIdentity", 2, 4, 4},
    {"VLX_Realizes", 0, 4, 4},
    {"VLX_ServiceAffectsElement", 0, 4, 4},
    {"VLX_ControlledBy", 0, 2, 2},
    {"VLX_ConcreteIdentity", 0, 2, 2},
    {"VLX_ElementStatisticalData", 0, 2, 2},
    {"VLX_DeviceSAPImplementation", 0, 2, 2},
    {"VLX_SAPAvailableForElement", 0, 2, 2},
    {"VLX_MediaPresent", 0, 2, 2},
    {"VLX_Container", 0, 2, 2},
    {"VLX_PackageInSlot", 0, 2, 2},
    {"VLX_AvailableDiagnosticService", 0, 2, 2},
    {"VLX_HostedAccessPoint", 0, 2, 2},
    {"VLX_SystemPackaging", 0, 2, 2},
    {"VLX_ElementCapabilities", 1, 1, 1},
    {"VLX_ElementSettingData", 1, 1, 1},
    {"VLX_UseOfLog", 1, 1, 1},
    {"VLX_CorrespondingSettingDataRecord", 0, 0, 1},
    {"VLX_LogManagesRecord", 0, 0, 2},
    {"VLX_RecordAppliesToElement", 0, 0, 2},
    {"VLX_AffectedJobElement", 0, 0, 1},
    {"VLX_OwningJobElement", 0, 0, 1},
};

}  // namespace smis_test
