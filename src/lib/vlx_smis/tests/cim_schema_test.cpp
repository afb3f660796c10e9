// The provider library's class descriptions as a CIM server sees them:
// loaded into the test server, every served class answers GetClass with the
// kind, keys, features and methods of the served table, every class the
// descriptions name resolves, and instances created from the descriptions
// carry exactly the class defaults.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cimkit/cimple.h"
#include "cimserver/harness.h"
#include "cimxml/request_parser.h"
#include "cimxml/response_writer.h"

namespace {

using cimserver::cim_error;

const char* const ns = "vlx/cimv2";

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  if (text == "-") return out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

struct served_row {
  std::string name, kind;
  std::vector<std::string> keys, methods;
  std::size_t features = 0;
};

std::vector<served_row> served_table() {
  std::vector<served_row> rows;
  std::ifstream in(VLX_SERVED_CLASSES);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto cells = split(line, '\t');
    served_row r;
    r.name = cells.at(0);
    r.kind = cells.at(1);
    r.keys = split(cells.at(2), ',');
    r.features = std::stoul(cells.at(3));
    r.methods = split(cells.at(4), ',');
    rows.push_back(r);
  }
  return rows;
}

int kind_of(const std::string& k) {
  if (k == "association") return MI_KIND_ASSOCIATION;
  if (k == "aggregation") return MI_KIND_AGGREGATION;
  if (k == "indication") return MI_KIND_INDICATION;
  return MI_KIND_CLASS;
}

class CimSchema : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new cimserver::harness();
    ASSERT_EQ(server->load(VLX_PROVIDER_PATH, {ns}), cim_error::ok) << server->load_message();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static cimserver::class_info get(const std::string& cls) {
    cimserver::class_info info;
    EXPECT_EQ(server->get_class(ns, cls, info), cim_error::ok) << cls;
    return info;
  }

  // The library's own class descriptions, through its registrations.
  static const cimple::Meta_Repository* repository() {
    auto module = reinterpret_cast<mi_module_entry>(dlsym(server->library(), "cimple_module"));
    if (!module || !module()) return nullptr;
    return cimple::meta_class_of(module())->meta_repository;
  }

  static cimserver::harness* server;
};

cimserver::harness* CimSchema::server = nullptr;

TEST_F(CimSchema, EveryServedClassHasTheKindKeysFeaturesAndMethodsOfTheServedTable) {
  // The feature counts the served table must hold.
  const std::map<std::string, std::size_t> counts = {
      {"CIM_ConcreteJob", 41}, {"VLX_AffectedJobElement", 4}, {"VLX_AlertIndication", 27},
      {"VLX_AssociatedSensor", 2}, {"VLX_AvailableDiagnosticService", 4},
      {"VLX_ComputerSystem", 35}, {"VLX_ConcreteIdentity", 2}, {"VLX_Container", 3},
      {"VLX_ControlledBy", 11}, {"VLX_CorrespondingSettingDataRecord", 2},
      {"VLX_DeviceSAPImplementation", 2}, {"VLX_DiagnosticCompletionRecord", 20},
      {"VLX_DiagnosticLog", 27}, {"VLX_DiagnosticServiceCapabilities", 15},
      {"VLX_DiagnosticSettingData", 18}, {"VLX_DiagnosticSettingDataRecord", 15},
      {"VLX_DiagnosticTest", 43}, {"VLX_ElementCapabilities", 3},
      {"VLX_ElementConformsToProfile", 2}, {"VLX_ElementSettingData", 5},
      {"VLX_ElementSoftwareIdentity", 5}, {"VLX_ElementStatisticalData", 2},
      {"VLX_HostedAccessPoint", 2}, {"VLX_HostedService", 2},
      {"VLX_InstalledSoftwareIdentity", 2}, {"VLX_LogManagesRecord", 2}, {"VLX_LogicalSSD", 72},
      {"VLX_MediaPresent", 3}, {"VLX_NubrimModule", 36}, {"VLX_NubrimPort", 74},
      {"VLX_NubrimPortController", 53}, {"VLX_OwningJobElement", 2}, {"VLX_PCIDevice", 86},
      {"VLX_PCISlot", 51}, {"VLX_PackageInSlot", 2}, {"VLX_PhysicalPackage", 43},
      {"VLX_PowerSensor", 78}, {"VLX_ProtocolEndpoint", 29}, {"VLX_Realizes", 2},
      {"VLX_RecordAppliesToElement", 2}, {"VLX_RegisteredProfile", 10},
      {"VLX_SAPAvailableForElement", 2}, {"VLX_SSDStatistics", 17},
      {"VLX_ServiceAffectsElement", 4}, {"VLX_SoftwareIdentity", 39},
      {"VLX_SoftwareInstallationService", 37}, {"VLX_StorageExtent", 65},
      {"VLX_SystemDevice", 2}, {"VLX_SystemPackaging", 2}, {"VLX_TemperatureSensor", 76},
      {"VLX_UseOfLog", 3}};
  const auto rows = served_table();
  ASSERT_EQ(rows.size(), 51u);
  std::size_t methods = 0, with_methods = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(counts.count(row.name), 1u);
    EXPECT_EQ(row.features, counts.at(row.name));
    const auto info = get(row.name);
    EXPECT_EQ(info.name, row.name);
    EXPECT_EQ(info.kind, kind_of(row.kind));
    EXPECT_EQ(info.features.size(), row.features);
    std::set<std::string> keys, names;
    std::vector<std::string> declared;
    for (const auto& f : info.features) {
      EXPECT_TRUE(names.insert(f.name).second) << "repeated " << f.name;
      if (f.flags & MI_FLAG_KEY) keys.insert(f.name);
      if (f.flags & MI_FLAG_METHOD) declared.push_back(f.name);
    }
    EXPECT_EQ(keys, std::set<std::string>(row.keys.begin(), row.keys.end()));
    EXPECT_EQ(info.num_keys, row.keys.size());
    EXPECT_EQ(declared, row.methods);
    methods += declared.size();
    with_methods += declared.empty() ? 0 : 1;
  }
  EXPECT_EQ(methods, 93u);
  EXPECT_EQ(with_methods, 15u);
}

// GetClass's CIM-XML marks the aggregate end of each aggregation, and no
// other reference of a served class, with the Aggregate qualifier.
TEST_F(CimSchema, TheAggregateEndsCarryTheAggregateQualifierInCimXml) {
  const std::map<std::string, std::string> aggregate_end = {
      {"VLX_Container", "GroupComponent"},
      {"VLX_SystemDevice", "GroupComponent"},
      {"VLX_LogManagesRecord", "Log"},
  };
  std::size_t aggregations = 0;
  for (const served_row& row : served_table()) {
    SCOPED_TRACE(row.name);
    std::string text;
    cimserver::cimxml::write_class(text, get(row.name));
    const auto doc = cimserver::cimxml::parse_xml(text);
    ASSERT_EQ(doc.fault, cimserver::cimxml::request_fault::none) << doc.message;
    std::vector<std::string> marked;
    std::size_t references = 0;
    for (const auto& feature : doc.root.children) {
      if (feature.name != "PROPERTY.REFERENCE") continue;
      ++references;
      for (const auto& q : feature.children) {
        if (q.name != "QUALIFIER" || *q.attribute("NAME") != "Aggregate") continue;
        EXPECT_EQ(*q.attribute("TYPE"), "boolean");
        ASSERT_NE(q.child("VALUE"), nullptr);
        EXPECT_EQ(q.child("VALUE")->text, "TRUE");
        marked.push_back(*feature.attribute("NAME"));
      }
    }
    const auto it = aggregate_end.find(row.name);
    if (it == aggregate_end.end()) {
      EXPECT_TRUE(marked.empty()) << marked.front();
      continue;
    }
    ++aggregations;
    EXPECT_EQ(references, 2u);
    EXPECT_EQ(marked, std::vector<std::string>{it->second});
  }
  EXPECT_EQ(aggregations, aggregate_end.size());
}

TEST_F(CimSchema, TheRepositoryHolds143ClassesAndEveryNamedClassResolves) {
  std::vector<std::string> names;
  ASSERT_EQ(server->enumerate_class_names(ns, names), cim_error::ok);
  const std::set<std::string> all(names.begin(), names.end());
  EXPECT_EQ(names.size(), 143u);
  EXPECT_EQ(all.size(), 143u);
  std::size_t vlx = 0;
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    vlx += n.rfind("VLX_", 0) == 0;
    const auto info = get(n);
    if (!info.super_class.empty()) {
      EXPECT_EQ(all.count(info.super_class), 1u);
    }
    for (const auto& f : info.features) {
      if (!f.ref_class.empty()) {
        EXPECT_EQ(all.count(f.ref_class), 1u) << f.name;
      }
      for (const auto& p : f.parameters) {
        if (!p.ref_class.empty()) {
          EXPECT_EQ(all.count(p.ref_class), 1u) << f.name << "." << p.name;
        }
      }
    }
  }
  EXPECT_EQ(vlx, 50u);
  for (const char* only_parameters : {"CIM_Error", "CIM_Collection", "CIM_CollectionOfMSEs",
                                      "CIM_Setting", "CIM_DiagnosticSetting",
                                      "CIM_JobSettingData", "CIM_DiagnosticResult"})
    EXPECT_EQ(all.count(only_parameters), 1u) << only_parameters;
  const cimple::Meta_Repository* repo = repository();
  ASSERT_NE(repo, nullptr);
  EXPECT_EQ(repo->num_meta_classes, 143u);
}

TEST_F(CimSchema, InheritedFeaturesComeFirstAndOnlyTheAlertDeclaresAKey) {
  const auto managed = get("CIM_ManagedElement");
  std::vector<std::string> names;
  for (const auto& f : managed.features) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"InstanceID", "Caption", "Description",
                                             "ElementName"}));

  const auto port = get("VLX_NubrimPort");
  const auto da = get("CIM_DAPort");
  ASSERT_EQ(da.features.size(), 52u);
  ASSERT_EQ(port.features.size(), 74u);
  EXPECT_EQ(port.super_class, "CIM_DAPort");
  for (std::size_t i = 0; i < port.features.size(); ++i) {
    if (i < 52) {
      EXPECT_EQ(port.features[i].name, da.features[i].name) << i;
      EXPECT_FALSE(port.features[i].flags & MI_FLAG_LOCAL) << port.features[i].name;
    } else {
      EXPECT_TRUE(port.features[i].flags & MI_FLAG_LOCAL) << port.features[i].name;
    }
  }
  EXPECT_EQ(port.features[52].name, "State");
  EXPECT_EQ(port.features[73].name, "Beacon");

  // Redeclared properties keep their places: no feature twice.
  const auto software = get("VLX_SoftwareIdentity");
  const auto base = get("CIM_SoftwareIdentity");
  ASSERT_EQ(software.features.size(), 39u);
  for (std::size_t i = 0; i < 39; ++i) EXPECT_EQ(software.features[i].name, base.features[i].name);
  const auto pci = get("VLX_PCIDevice");
  ASSERT_NE(pci.feature("VendorID"), nullptr);
  EXPECT_TRUE(pci.feature("VendorID")->flags & MI_FLAG_LOCAL);
  EXPECT_EQ(pci.feature("VendorID")->type, MI_UINT16);
  EXPECT_EQ(get("CIM_PCIDevice").features.at(70).name, "VendorID");
  EXPECT_EQ(pci.features[70].name, "VendorID");

  for (const char* aggregation : {"VLX_Container", "VLX_LogManagesRecord", "VLX_SystemDevice"})
    EXPECT_EQ(get(aggregation).kind, MI_KIND_AGGREGATION) << aggregation;
  EXPECT_EQ(get("VLX_UseOfLog").kind, MI_KIND_ASSOCIATION);

  std::vector<std::string> classes;
  ASSERT_EQ(server->enumerate_class_names(ns, classes), cim_error::ok);
  for (const auto& n : classes) {
    if (n.rfind("VLX_", 0) != 0) continue;
    for (const auto& f : get(n).features) {
      if (!(f.flags & MI_FLAG_LOCAL) || !(f.flags & MI_FLAG_PROPERTY)) continue;
      SCOPED_TRACE(n + "." + f.name);
      EXPECT_FALSE(f.flags & MI_FLAG_WRITE);
      if (n == "VLX_AlertIndication") continue;
      EXPECT_FALSE(f.flags & (MI_FLAG_KEY | MI_FLAG_REQUIRED));
    }
  }
  const auto alert = get("VLX_AlertIndication");
  ASSERT_EQ(alert.features.size(), 27u);
  EXPECT_EQ(alert.features[0].name, "IndicationIdentifier");
  EXPECT_TRUE(alert.features[0].flags & MI_FLAG_KEY);
  for (const char* required : {"PerceivedSeverity", "AlertType", "ProbableCause"}) {
    ASSERT_NE(alert.feature(required), nullptr) << required;
    EXPECT_TRUE(alert.feature(required)->flags & MI_FLAG_REQUIRED) << required;
  }
  EXPECT_EQ(alert.features[26].name, "OwningEntity");
}

// A method's parameters as "Name:type[]:IN|OUT:class", its return type last.
std::string form_of(const cimserver::feature_info& m) {
  std::string out = m.name + "(";
  for (const auto& p : m.parameters) {
    out += p.name + ":" + std::to_string(p.type) + (p.is_array ? "[]" : "") + ":" +
           ((p.flags & MI_FLAG_IN) ? "I" : "") + ((p.flags & MI_FLAG_OUT) ? "O" : "") + ":" +
           p.ref_class + ",";
  }
  return out + ")" + std::to_string(m.type);
}

TEST_F(CimSchema, MethodsHaveTheirParametersInThirtySixForms) {
  std::set<std::string> forms;
  for (const auto& row : served_table())
    for (const auto& f : get(row.name).features)
      if (f.flags & MI_FLAG_METHOD) forms.insert(form_of(f));
  EXPECT_EQ(forms.size(), 36u);

  const auto port = get("VLX_NubrimPort");
  const auto* format_size = port.feature("FormatSize");
  ASSERT_NE(format_size, nullptr);
  EXPECT_EQ(form_of(*format_size), "FormatSize(Mode:" + std::to_string(MI_UINT16) + ":I:,Size:" +
                                       std::to_string(MI_UINT64) + ":I:,BlockSize:" +
                                       std::to_string(MI_UINT32) + ":I:,)" +
                                       std::to_string(MI_BOOLEAN));
  ASSERT_NE(port.feature("Beacon"), nullptr);
  ASSERT_EQ(port.feature("Beacon")->parameters.size(), 1u);
  EXPECT_EQ(port.feature("Beacon")->parameters[0].name, "enable");
  for (const char* m : {"Attach", "Detach", "Format"}) {
    ASSERT_NE(port.feature(m), nullptr) << m;
    EXPECT_EQ(form_of(*port.feature(m)), std::string(m) + "()" + std::to_string(MI_BOOLEAN));
  }

  const auto system = get("VLX_ComputerSystem");
  const auto job_class = get("CIM_ConcreteJob");
  const auto service = get("VLX_SoftwareInstallationService");
  const auto test = get("VLX_DiagnosticTest");
  const auto* payload = system.feature("HandleAgentPayload");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(form_of(*payload), "HandleAgentPayload(Data:" + std::to_string(MI_UINT8) +
                                   "[]:IO:,)" + std::to_string(MI_BOOLEAN));
  const auto* error = job_class.feature("GetError");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(form_of(*error),
            "GetError(Error:" + std::to_string(MI_INSTANCE) + ":IO:CIM_Error,)" +
                std::to_string(MI_UINT32));
  const std::string job =
      "Job:" + std::to_string(MI_REFERENCE) + ":O:CIM_ConcreteJob,";
  const auto* install = service.feature("InstallFromURI");
  ASSERT_NE(install, nullptr);
  EXPECT_TRUE(install->flags & MI_FLAG_LOCAL);
  EXPECT_EQ(form_of(*install), "InstallFromURI(" + job + "URI:" + std::to_string(MI_STRING) +
                                   ":I:,Target:" + std::to_string(MI_REFERENCE) +
                                   ":I:CIM_ManagedElement,InstallOptions:" +
                                   std::to_string(MI_UINT16) + "[]:I:,InstallOptionsValues:" +
                                   std::to_string(MI_STRING) + "[]:I:,)" +
                                   std::to_string(MI_UINT32));
  const auto* run = test.feature("RunDiagnostic");
  ASSERT_NE(run, nullptr);
  EXPECT_TRUE(run->flags & MI_FLAG_LOCAL);
  EXPECT_EQ(form_of(*run), "RunDiagnostic(ManagedElement:" + std::to_string(MI_REFERENCE) +
                               ":I:CIM_ManagedElement,DiagSetting:" +
                               std::to_string(MI_REFERENCE) + ":I:CIM_DiagnosticSetting,JobSetting:" +
                               std::to_string(MI_REFERENCE) + ":I:CIM_JobSettingData," + job + ")" +
                               std::to_string(MI_UINT32));
  const auto* power = system.feature("SetPowerState");
  ASSERT_NE(power, nullptr);
  EXPECT_EQ(power->parameters.at(0).type, MI_UINT32);
  EXPECT_EQ(port.feature("SetPowerState")->parameters.at(0).type, MI_UINT16);
  const auto pci = get("VLX_PCIDevice");
  ASSERT_NE(pci.feature("BISTExecution"), nullptr);
  EXPECT_EQ(pci.feature("BISTExecution")->type, MI_UINT8);
  const auto endpoint = get("VLX_ProtocolEndpoint");
  EXPECT_EQ(endpoint.feature("BroadcastReset"), nullptr);
}

// A property's value as text; empty when null.
std::string text_of(const cimple::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, cimple::boolean>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, cimple::Datetime>) {
          return x.ascii();
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(static_cast<long long>(x));
        } else {
          return "?";
        }
      },
      v.data);
}

TEST_F(CimSchema, CreatedInstancesCarryExactlyTheClassDefaults) {
  const cimple::Meta_Repository* repo = repository();
  ASSERT_NE(repo, nullptr);
  const cimple::Meta_Class* enabled = cimple::find_meta_class(repo, "CIM_EnabledLogicalElement");
  ASSERT_NE(enabled, nullptr);
  const std::map<std::string, std::map<std::string, std::string>> specific = {
      {"VLX_NubrimModule", {{"RemovalConditions", "2"}}},
      {"VLX_PhysicalPackage", {{"RemovalConditions", "2"}}},
      {"VLX_TemperatureSensor",
       {{"SensorType", "2"}, {"BaseUnits", "2"}, {"UnitModifier", "-1"}, {"RateUnits", "0"}}},
      {"VLX_DiagnosticLog", {{"LogState", "4"}, {"OverwritePolicy", "0"}}},
      {"VLX_DiagnosticSettingData", {{"QueryTimeout", "0"}, {"NonDestructive", "false"}}},
      {"VLX_DiagnosticServiceCapabilities", {{"SupportedTestWarnings", "3"}}},
      {"VLX_StorageExtent", {{"Primordial", "false"}}},
      {"VLX_SoftwareIdentity", {{"IsEntity", "false"}, {"IsLargeBuildNumber", "false"}}},
      {"VLX_SSDStatistics", {{"SampleInterval", "00000000000000.000000:000"}}},
      {"CIM_ConcreteJob",
       {{"JobRunTimes", "1"}, {"TimeBeforeRemoval", "00000000000500.000000:000"}}},
      {"VLX_AlertIndication", {{"AlertingElementFormat", "0"}}},
  };
  std::size_t enabled_classes = 0;
  for (const auto& row : served_table()) {
    SCOPED_TRACE(row.name);
    const cimple::Meta_Class* mc = cimple::find_meta_class(repo, row.name.c_str());
    ASSERT_NE(mc, nullptr);
    std::map<std::string, std::string> expected;
    if (auto it = specific.find(row.name); it != specific.end()) expected = it->second;
    if (cimple::is_subclass(enabled, mc)) {
      ++enabled_classes;
      expected["RequestedState"] = "12";
      expected["EnabledDefault"] = "2";
      expected["TransitioningToState"] = "12";
      if (row.name != "VLX_ProtocolEndpoint") expected["EnabledState"] = "5";
    }
    cimple::Ref<cimple::Instance> inst(cimple::create(mc, true));
    std::map<std::string, std::string> got;
    for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
      const cimple::Meta_Feature* f = mc->meta_features[i];
      if (!cimple::is_property(f)) continue;
      auto v = cimple::get_value(inst.get(), f->name);
      ASSERT_TRUE(v.has_value()) << f->name;
      if (!v->null()) got[f->name] = text_of(*v);
    }
    EXPECT_EQ(got, expected);
  }
  // ComputerSystem, DiagnosticLog, DiagnosticTest, the seven device
  // classes, ProtocolEndpoint and SoftwareInstallationService.
  EXPECT_EQ(enabled_classes, 12u);
}

// Without a card only the provider-wide instances exist (their counts are
// the enumeration test's); what any class delivers is of that class.
TEST_F(CimSchema, ServedClassesEnumerateTheirOwnInstancesAndTheAlertIsNoInstanceClass) {
  for (const auto& row : served_table()) {
    SCOPED_TRACE(row.name);
    std::vector<cimserver::instance> out;
    if (row.kind == "indication") {
      EXPECT_EQ(server->enumerate_instances(ns, row.name, out), cim_error::not_supported);
      continue;
    }
    EXPECT_EQ(server->enumerate_instances(ns, row.name, out, false), cim_error::ok);
    for (const auto& i : out) EXPECT_EQ(i.class_name, row.name);
  }
  cimserver::object_path port;
  ASSERT_EQ(server->parse_path(ns,
                               "VLX_NubrimPort.SystemCreationClassName=\"a\",SystemName=\"b\","
                               "CreationClassName=\"VLX_NubrimPort\",DeviceID=\"d\"",
                               port),
            cim_error::ok);
  std::vector<cimserver::instance> refs;
  EXPECT_EQ(server->references(port, refs, "VLX_SystemDevice"), cim_error::ok);
  EXPECT_TRUE(refs.empty());
  cimserver::instance found;
  EXPECT_EQ(server->get_instance(port, found), cim_error::not_found);
}

}  // namespace
