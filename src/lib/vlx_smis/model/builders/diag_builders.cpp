// The host's diagnostic service: its default settings, its result log, its
// capabilities and the test clients run.
#include "vlx_smis/model/builders/builder_support.h"
#include "vlx_smis/model/builders/builders.h"

namespace cimple {

using builder_support::put;

// Fills the settings instance through the caller's reference and returns nothing. The reference is
// dereferenced with no null test, so it must already hold an instance. The namespace is a plain
// member and is assigned directly, while the properties go through put.
void populate_diag_settings(const Ref<VLX_DiagnosticSettingData>& ref,
                            const std::string& name_space, const std::string& system_name,
                            const std::string& manufacturer) {
  VLX_DiagnosticSettingData& d = *ref;
  d.name_space = name_space;
  // One string serves as both InstanceID and ElementName, which keeps the two identical.
  // Manufacturer "Acme" on system "host1" gives "Acme:host1:diag setting".
  const std::string id = manufacturer + ":" + system_name + ":diag setting";
  put(d.InstanceID, id);
  put(d.Caption, manufacturer + " diagnostic setting data.");
  put(d.Description,
      "An instance derived from CIM_DiagnosticSettingData class which presents " + manufacturer +
          " diagnostic setting data.");
  put(d.ElementName, id);
  put(d.HaltOnError, true);
  // These four entries set the length of VerbosityLevel below; an option added or removed here
  // needs the same change there.
  put<uint16>(d.LogOptions, {5, 6, 7, 10});
  put<uint16>(d.LogStorage, {2});
  put(d.NonDestructive, true);
  put<uint16>(d.LoopControl, {3});
  // A single parameter for the single LoopControl entry, held as text although it is a number.
  put<String>(d.LoopControlParameter, {String("1")});
  put(d.PercentOfTestCoverage, 100);
  put(d.QuickMode, false);
  put(d.ResultPersistence, 300);
  // One verbosity per log option.
  put<uint16>(d.VerbosityLevel, {3, 3, 3, 3});
}

void populate_diag_log(const Ref<VLX_DiagnosticLog>& ref, const std::string& name_space,
                       const std::string& system_name, const std::string& manufacturer) {
  VLX_DiagnosticLog& l = *ref;
  l.name_space = name_space;
  // The ":diag log" suffix is what tells this instance from the capabilities, whose ElementName is
  // the same bare "manufacturer:system" text.
  put(l.InstanceID, manufacturer + ":" + system_name + ":diag log");
  put(l.Caption, manufacturer + " diagnostic result log.");
  put(l.Description,
      "An instance derived from CIM_DiagnosticLog class that provides access to diagnostic "
      "completion records.");
  put(l.ElementName, manufacturer + ":" + system_name);
  put(l.EnabledState, 2);
  put<uint16>(l.OperationalStatus, {2});
  // The diagnostics keep the newest records up to this count.
  put(l.MaxNumberOfRecords, 100);
  put(l.HealthState, 5);
  // No record count is passed in, so filling an instance again puts this back to zero.
  put(l.CurrentNumberOfRecords, 0);
  put(l.LogState, 1);
  put(l.OverwritePolicy, 1);
}

// Everything here is fixed except the manufacturer and system name; neither a device record nor
// the availability of the service plays a part.
void populate_diag_caps(const Ref<VLX_DiagnosticServiceCapabilities>& ref,
                        const std::string& name_space, const std::string& system_name,
                        const std::string& manufacturer) {
  VLX_DiagnosticServiceCapabilities& c = *ref;
  c.name_space = name_space;
  put(c.InstanceID, manufacturer + ":" + system_name + ":diag capabilities");
  put(c.Caption, "Diagnostic Service Capability");
  put(c.Description,
      "An instance derived from the DiagnosticServiceCapability class that presents the "
      "capabilities of the " +
          manufacturer + " diagnostics.");
  put(c.ElementName, manufacturer + ":" + system_name);
  put<uint16>(c.SupportedExecutionControls, {2});
  put<uint16>(c.SupportedLogOptions, {2, 6, 5, 7});
  put<uint16>(c.SupportedLogStorage, {2});
  put<uint16>(c.SupportedLoopControl, {32768});
  put<uint16>(c.SupportedServiceModes, {32768});
  c.SupportedTestWarnings.clear();
}

// The availability flag reaches only HealthState and OperationalStatus. Started and EnabledState
// read the same whether or not the service is available.
void populate_diag_test(const Ref<VLX_DiagnosticTest>& ref, const std::string& name_space,
                        const std::string& system_name, const std::string& manufacturer,
                        bool available) {
  VLX_DiagnosticTest& t = *ref;
  t.name_space = name_space;
  const std::string base = manufacturer + ":" + system_name;
  put(t.Name, base + ":diag service");
  put(t.CreationClassName, "VLX_DiagnosticTest");
  put(t.SystemCreationClassName, "VLX_ComputerSystem");
  put(t.SystemName, system_name);
  put(t.InstanceID, base + ":diag service");
  // The suffix has an underscore here and a space in Name and InstanceID, so the three strings are
  // not interchangeable in a lookup.
  put(t.ElementName, base + ":diag_service");
  put(t.Caption, "Diagnostic Test");
  put(t.Description,
      "An instance derived from the DiagnosticTest class that provides testing of " +
          manufacturer + " devices.");
  put<uint16>(t.Characteristics, {2, 8});
  put(t.Started, true);
  put(t.EnabledState, 2);
  put<uint16>(t.TestTypes, {4});
  // Available gives health 5 and status 2, unavailable gives 0 for both; populate_driver uses the
  // same pairs.
  put(t.HealthState, available ? 5 : 0);
  // The conditional yields an int, and a braced list refuses to narrow that to uint16 without the
  // cast.
  put<uint16>(t.OperationalStatus, {static_cast<uint16>(available ? 2 : 0)});
}

}  // namespace cimple
