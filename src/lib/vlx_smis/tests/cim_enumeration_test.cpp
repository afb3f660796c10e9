// What a CIM client gets from the provider's cache through the test CIM
// server: the instance counts of every enumerable class without a device and
// over two served modules, the content of the associations and profiles,
// the traversals the server derives from the enumerations, and a full sweep
// that completes while the served host is stopped (no enumeration asks a
// device).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "instance_counts.h"
#include "served_provider_fixture.h"

namespace {

using cimserver::cim_error;
using cimserver::instance;
using cimserver::object_path;
using cimserver::value;
using smis_test::count_row;
using smis_test::COUNTS;
using smis_test::namespace_of;
using smis_test::served_provider;

// The namespace path_of falls back on, and the one expected in association references, except
// those to the profiles, which carry INTEROP.
const std::string BASE = "vlx/cimv2";
const std::string INTEROP = "root/interop";

std::vector<instance> all_of(served_provider& p, const std::string& cls) { return smis_test::instances_of(p, cls); }

// The counts of every enumerable class; the first mismatch of each class
// is reported with its name.
void expect_counts(served_provider& p, std::size_t count_row::*column) {
  // The column is a pointer to member, so one loop checks either set of expected counts, no_device
  // or two_modules. EXPECT rather than ASSERT lets the remaining classes be checked after a
  // mismatch.
  for (const count_row& row : COUNTS)
    EXPECT_EQ(all_of(p, row.cls).size(), row.*column) << row.cls;
}

// A property that is absent, null or not a reference gives one shared empty path, so callers can
// recognise it by its empty class_name. Otherwise the result refers to the path held through the
// instance's own value and must not be used after the instance is gone.
const object_path& ref_of(const instance& i, const char* role) {
  static const object_path none;
  const value* v = i.get(role);
  return v && !v->null && v->ref ? *v->ref : none;
}

// Absent and null both read as "<null>", which keeps them apart from a property that is present
// with an empty text.
std::string text_of(const instance& i, const char* name) {
  const value* v = i.get(name);
  return v && !v->null ? v->text : std::string("<null>");
}

// Absent, null and empty arrays all come back as an empty vector, so comparing with a non-empty
// list also proves that the property was filled in.
std::vector<std::uint64_t> uints_of(const instance& i, const char* name) {
  std::vector<std::uint64_t> out;
  if (const value* v = i.get(name); v && !v->null)
    for (const value& e : v->elems) out.push_back(e.u);
  return out;
}

// The object path of an instance of a class with the named keys.
object_path path_of(const instance& i, const std::vector<std::string>& keys) {
  // An instance that names no namespace is taken to live in BASE, because a path sent to the
  // server needs one.
  object_path p{i.name_space.empty() ? BASE : i.name_space, i.class_name, {}};
  // The pointer from get is dereferenced unchecked: list only keys that the instance's class
  // really has.
  for (const std::string& k : keys) p.keys.emplace_back(k, *i.get(k));
  return p;
}

// Compares class and keys but not the namespace. Class names match without regard to case, and the
// keys may stand in any order because each is looked up by name.
bool same_keys(const object_path& a, const object_path& b) {
  if (!cimserver::equal_ignore_case(a.class_name, b.class_name)) return false;
  // With equal counts and distinct key names, looking up the keys of a in b is enough. Without
  // this check, a path with one key would match a path with that key and three more.
  if (a.keys.size() != b.keys.size()) return false;
  for (const auto& [name, v] : a.keys) {
    const value* other = b.key(name);
    if (!other || !(*other == v)) return false;
  }
  return true;
}

const std::vector<std::string> DEVICE_KEYS = {"SystemCreationClassName", "SystemName",
                                              "CreationClassName", "DeviceID"};

// The two association roles of every served association, as its class
// description orders them.
std::vector<std::pair<std::string, std::vector<std::string>>> associations(served_provider& p) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& reg : p.server().registrations()) {
    if (reg.kind != MI_KIND_ASSOCIATION && reg.kind != MI_KIND_AGGREGATION) continue;
    cimserver::class_info info;
    // A failed lookup is reported here but does not end the loop. The class still goes into the
    // list, where the caller's check for two roles can catch it as well.
    EXPECT_EQ(p.server().get_class(BASE, reg.class_name, info), cim_error::ok);
    std::vector<std::string> roles;
    // Only a reference property has a ref_class, so plain properties are passed over and the roles
    // keep the order of the features.
    for (const auto& f : info.features)
      if (!f.ref_class.empty()) roles.push_back(f.name);
    out.emplace_back(reg.class_name, roles);
  }
  return out;
}

TEST(CimEnumeration, WithoutADeviceOnlyTheProviderWideInstancesAreServed) {
  served_provider p;
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
  expect_counts(p, &count_row::no_device);

  // The driver serves no module: its status is unknown.
  std::map<std::string, std::vector<std::uint64_t>> status;
  // Keyed by the class of the Dependent element: if two identities named the same class, the later
  // one would replace the earlier.
  for (const instance& i : all_of(p, "VLX_ElementSoftwareIdentity"))
    status[ref_of(i, "Dependent").class_name] = uints_of(i, "ElementSoftwareStatus");
  // Indexing a class that had no entry yields an empty vector, which differs from {0}. The
  // comparison therefore also shows that the association instance was served at all.
  EXPECT_EQ(status["VLX_NubrimPortController"], (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(status["VLX_ComputerSystem"], (std::vector<std::uint64_t>{2, 6}));

  // The Sensors profile before any module: the default vendor.
  const std::string sensors = "Vortelix:" + smis_test::machine_host_name() + ":Sensors";
  // Without this flag the test would pass when no profile had the expected InstanceID, since the
  // loop would then check nothing.
  bool seen = false;
  for (const instance& i : all_of(p, "VLX_RegisteredProfile")) {
    if (text_of(i, "InstanceID") != sensors) continue;
    seen = true;
    EXPECT_EQ(text_of(i, "ElementName"), sensors);
    EXPECT_EQ(text_of(i, "Description"),
              "A class derived from CIM_RegisteredProfile which advertises supported Vortelix "
              "profiles.");
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(p.unload(), cimserver::unload_result::unloaded);
}

// One provider serves every case of the suite, so the cards start and the provider loads only
// once. The cases only read from it; one that changed its state would disturb those that run
// later.
class TwoModules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    p_ = new served_provider;
    // The number of cards has to be set before start_cards, which brings up the served host.
    p_->cards = 2;
    p_->start_cards();
    p_->load();
    ASSERT_EQ(p_->request(), cim_error::ok);
  }
  static void TearDownTestSuite() {
    delete p_;
    // Cleared so that SetUp's null check stays meaningful if the suite is run again in the same
    // process.
    p_ = nullptr;
  }
  void SetUp() override {
    // A suite whose cards never came up fails each case, never skips it.
    ASSERT_TRUE(p_ != nullptr && p_->host().running()) << "the suite's served cards did not start";
  }
  static served_provider* p_;
};
served_provider* TwoModules::p_ = nullptr;

TEST_F(TwoModules, EveryClassHasItsCount) { expect_counts(*p_, &count_row::two_modules); }

TEST_F(TwoModules, AssociationReferencesCarryTheBaseNamespaceProfilesTheInterop) {
  std::size_t references = 0;
  for (const auto& [cls, roles] : associations(*p_)) {
    ASSERT_EQ(roles.size(), 2u) << cls;
    for (const instance& i : all_of(*p_, cls)) {
      for (const std::string& role : roles) {
        const object_path& r = ref_of(i, role.c_str());
        // ref_of answers a missing reference with an empty path. Stopping here reports the role
        // that lacks one, instead of a misleading namespace mismatch below.
        ASSERT_FALSE(r.class_name.empty()) << cls << "." << role;
        EXPECT_EQ(r.name_space, role == "ConformantStandard" ? INTEROP : BASE)
            << cls << "." << role;
        ++references;
      }
    }
  }
  // A class without instances adds no checks to the loops above, so this floor keeps largely empty
  // enumerations from passing.
  EXPECT_GT(references, 100u);
}

TEST_F(TwoModules, SoftwareStatusIsCurrentAndInstalledForEveryIdentity) {
  const auto identities = all_of(*p_, "VLX_ElementSoftwareIdentity");
  // The loop below would pass on an empty list, so the count is checked first. Unlike in the test
  // without a device, no entry may show {0} here, the controller's included.
  ASSERT_EQ(identities.size(), 4u);
  for (const instance& i : identities)
    EXPECT_EQ(uints_of(i, "ElementSoftwareStatus"), (std::vector<std::uint64_t>{2, 6}))
        << ref_of(i, "Dependent").class_name;
}

TEST_F(TwoModules, SystemDevicePartsComeControllerFirstThenEachModulesDevices) {
  std::vector<std::string> parts;
  for (const instance& i : all_of(*p_, "VLX_SystemDevice")) {
    EXPECT_EQ(ref_of(i, "GroupComponent").class_name, "VLX_ComputerSystem");
    parts.push_back(ref_of(i, "PartComponent").class_name);
  }
  // The whole sequence is compared, so order counts as well as number: one controller, then nine
  // devices for each module, 1 + 2 * 9 = 19 entries.
  std::vector<std::string> expected = {"VLX_NubrimPortController"};
  for (int module = 0; module < 2; ++module) {
    for (const char* c : {"VLX_PCIDevice", "VLX_NubrimPort", "VLX_LogicalSSD",
                          "VLX_TemperatureSensor"})
      expected.push_back(c);
    // Five power sensors and the one temperature sensor make the six sensors per module that the
    // Sensors profile counts below.
    expected.insert(expected.end(), 5, "VLX_PowerSensor");
  }
  EXPECT_EQ(parts, expected);
}

TEST_F(TwoModules, ProfilesComeInCodeOrderWithTheirElements) {
  std::vector<std::string> names;
  for (const instance& i : all_of(*p_, "VLX_RegisteredProfile")) {
    names.push_back(text_of(i, "RegisteredName"));
    EXPECT_EQ(i.get("AdvertiseTypes")->elems.size(), 1u);
    EXPECT_EQ(i.get("AdvertiseTypes")->elems[0].u, 2u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Diagnostics Profile", "Direct Access Ports Profile",
                       "Disk Drive Lite Profile", "Storage HBA Profile",
                       "Host Discovered Resources Profile", "PCI Device Profile",
                       "Physical Asset Profile", "Sensors Profile", "Software Inventory Profile",
                       "Software Update Profile"}));
  // With n = 2: SEN 6n, SWI 2 + n, the rest one per module or one each.
  std::map<std::string, int> elements;
  for (const instance& i : all_of(*p_, "VLX_ElementConformsToProfile"))
    ++elements[ref_of(i, "ConformantStandard").key("InstanceID")->text];
  const std::string prefix = ":" + smis_test::machine_host_name() + ":";
  std::map<std::string, int> by_short_name;
  // Cuts the id down to what follows the host name, so that the expected table does not depend on
  // the machine. For host "h", "Vortelix:h:Sensors" has the prefix ":h:" at 8, and the text from 8
  // + 3 = 11 is "Sensors".
  for (const auto& [id, n] : elements) by_short_name[id.substr(id.find(prefix) + prefix.size())] = n;
  // Comparing whole maps also catches a profile that is missing or unexpected, not just a wrong
  // count. The values add up to 29 associations.
  EXPECT_EQ(by_short_name, (std::map<std::string, int>{{"CommonDiagModel", 1},
                                                       {"DAPorts", 2},
                                                       {"DiskDriveLite", 2},
                                                       {"HostDiscoveredResources", 1},
                                                       {"PCIDevice", 2},
                                                       {"PhysicalAsset", 2},
                                                       {"Sensors", 12},
                                                       {"SoftwareInventory", 4},
                                                       {"SoftwareUpdate", 2},
                                                       {"StorageHBA", 1}}));
}

TEST_F(TwoModules, ASingleCardsRecordHasNoLocationInItsAdapter) {
  const auto containers = all_of(*p_, "VLX_Container");
  ASSERT_EQ(containers.size(), 2u);
  for (const instance& i : containers) {
    // This is text_of's marker for a null or absent property; an empty string would fail. The test
    // with the dual-controller card expects a text here.
    EXPECT_EQ(text_of(i, "LocationWithinContainer"), "<null>");
    EXPECT_EQ(ref_of(i, "GroupComponent").class_name, "VLX_PhysicalPackage");
    EXPECT_EQ(ref_of(i, "PartComponent").class_name, "VLX_NubrimModule");
  }
}

TEST_F(TwoModules, ReferencesOfAPortThroughSystemDeviceAreTheOnesNamingIt) {
  const auto ports = all_of(*p_, "VLX_NubrimPort");
  ASSERT_EQ(ports.size(), 2u);
  const auto devices = all_of(*p_, "VLX_SystemDevice");
  for (const instance& port : ports) {
    const object_path path = path_of(port, DEVICE_KEYS);
    // The expected answer is worked out on the client's side from the plain enumeration, then
    // compared with what the server finds for the same port.
    std::vector<instance> expected;
    for (const instance& d : devices)
      if (same_keys(ref_of(d, "PartComponent"), path)) expected.push_back(d);
    ASSERT_EQ(expected.size(), 1u);
    std::vector<instance> got;
    ASSERT_EQ(p_->server().references(path, got, "VLX_SystemDevice"), cim_error::ok);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(same_keys(ref_of(got[0], "PartComponent"), path));
    EXPECT_TRUE(same_keys(ref_of(got[0], "GroupComponent"), ref_of(expected[0], "GroupComponent")));

    std::vector<object_path> names;
    // The roles of VLX_SystemDevice are GroupComponent and PartComponent, so filtering by
    // "Dependent" matches nothing. That is a successful call with an empty list, not an error.
    ASSERT_EQ(p_->server().reference_names(path, names, "VLX_SystemDevice", "Dependent"),
              cim_error::ok);
    EXPECT_TRUE(names.empty());
  }
}

TEST_F(TwoModules, AssociatorsOfTheSystemThroughHostedServiceAreTheCachedServices) {
  const auto systems = all_of(*p_, "VLX_ComputerSystem");
  ASSERT_EQ(systems.size(), 1u);
  std::vector<instance> got;
  ASSERT_EQ(p_->server().associators(path_of(systems[0], {"Name", "CreationClassName"}), got,
                                     "VLX_HostedService"),
            cim_error::ok);
  std::vector<instance> expected = all_of(*p_, "VLX_DiagnosticTest");
  for (const instance& s : all_of(*p_, "VLX_SoftwareInstallationService")) expected.push_back(s);
  // One diagnostic test and an installation service for each of the two modules. Together with the
  // search below, the count rules out extra services in the answer.
  ASSERT_EQ(got.size(), 3u);
  for (const instance& e : expected) {
    bool found = false;
    // The order of the associators is left open: each expected service only has to appear
    // somewhere, with the same class and equal properties.
    for (const instance& g : got) found = found || (g.class_name == e.class_name &&
                                                    g.properties == e.properties);
    EXPECT_TRUE(found) << e.class_name << " " << text_of(e, "Name");
  }
}

TEST_F(TwoModules, GetInstanceOfAPortByItsKeysAndNotWithOneKeyChanged) {
  const auto ports = all_of(*p_, "VLX_NubrimPort");
  ASSERT_FALSE(ports.empty());
  object_path path = path_of(ports[0], DEVICE_KEYS);
  instance got;
  ASSERT_EQ(p_->server().get_instance(path, got), cim_error::ok);
  EXPECT_EQ(got.properties, ports[0].properties);
  // The loop binds by reference, so the path itself changes. Three of the four keys still match
  // the port, and the lookup must fail on DeviceID alone.
  for (auto& [name, v] : path.keys)
    if (name == "DeviceID") v.text += "x";
  EXPECT_EQ(p_->server().get_instance(path, got), cim_error::not_found);
}

// The literal rows of the builders' golden tables (the texts no record
// changes), seen again on the served instances of each class.
TEST_F(TwoModules, TheGoldenTablesLiteralsAreSeenAgainOnTheServedInstances) {
  const std::set<std::string> literal = {"CreationClassName", "SystemCreationClassName", "Caption",
                                         "Description"};
  std::size_t compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VLX_GOLDEN_DIR)) {
    // A table's file name without its extension is the class name to enumerate, so adding a file
    // to the directory adds a class to this test.
    const std::string cls = entry.path().stem().string();
    // The first section of the table: the class's plain instance.
    std::map<std::string, std::string> rows;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line.front() == '[') {
        // Only kept rows count: a header seen before any literal row is skipped, and the first
        // header after one ends the reading. A leading section with no literal names therefore
        // does not stop the search.
        if (!rows.empty()) break;
        continue;
      }
      const auto tab = line.find('\t');
      // Everything after the first tab is the value, including any further tabs. Rows with other
      // names are dropped, since their texts may depend on the card's record.
      if (tab != std::string::npos && literal.count(line.substr(0, tab)))
        rows[line.substr(0, tab)] = line.substr(tab + 1);
    }
    const auto served = all_of(*p_, cls);
    ASSERT_FALSE(served.empty()) << cls;
    // A class of several kinds (the software identities) has the table's
    // instance among its served ones.
    for (const auto& [name, value] : rows) {
      std::set<std::string> seen;
      for (const instance& i : served) seen.insert(text_of(i, name.c_str()));
      EXPECT_TRUE(seen.count(value)) << cls << "." << name << " " << value;
      ++compared;
    }
  }
  // A table gives at most four rows, one per literal name, so more than 40 comparisons need at
  // least eleven tables. A nearly empty directory cannot pass.
  EXPECT_GT(compared, 40u);
}

// Each module of a dual-controller card carries its place on the adapter,
// read from the module manager's record.
TEST(CimEnumeration, ADualCardsModulesCarryTheirLocationInTheAdapter) {
  served_provider p;
  p.dual = true;
  p.board_class = 0;  // the host's dual-controller board
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
  const auto containers = all_of(p, "VLX_Container");
  ASSERT_FALSE(containers.empty());
  std::set<std::string> locations;
  for (const instance& i : containers) {
    const std::string location = text_of(i, "LocationWithinContainer");
    EXPECT_TRUE(location == "0 Upper" || location == "1 Lower") << location;
    locations.insert(location);
  }
  // The set drops duplicates, so equal sizes mean that no location occurs twice. As only two texts
  // are accepted above, more than two containers would fail as well.
  EXPECT_EQ(locations.size(), containers.size()) << "two modules in one place";
  EXPECT_EQ(p.unload(), cimserver::unload_result::unloaded);
}

// The update thread sleeps for hours between passes (time factor): once it
// has gone to sleep after its first pass, no pass runs, and so none holds
// the provider mutex, until the unload wakes it.
TEST(CimEnumeration, AFullSweepCompletesWhileTheServedHostIsStopped) {
  served_provider p;
  p.cards = 2;
  p.time_factor = 0.001;
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
  // The host may be stopped only after this wait. A pass caught in the middle of talking to a
  // device could hold the provider mutex and block the sweep for a reason the test is not about.
  ASSERT_TRUE(p.server().wait_sleeping(1, std::chrono::seconds(30)))
      << "the update thread never finished its first pass\n"
      << p.log_text();

  // SIGSTOP freezes the host without ending it, so a request to a device would get no answer
  // rather than a quick error. An enumeration that asked one would show up as a timeout.
  ASSERT_EQ(kill(p.host().pid(), SIGSTOP), 0);
  // The sweep runs on its own thread so that this one can give up after 30 seconds and wake the
  // host again.
  auto sweep = std::async(std::launch::async, [&] {
    std::map<std::string, std::size_t> counts;
    for (const count_row& row : COUNTS) {
      std::vector<instance> out;
      // A failed enumeration leaves its class out of the map, and the lookup after the sweep then
      // reports it by name.
      if (p.server().enumerate_instances(namespace_of(row.cls), row.cls, out) == cim_error::ok)
        counts[row.cls] = out.size();
    }
    return counts;
  });
  const bool done = sweep.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Still the first sleep: the sweep ran between two passes.
  const std::size_t asleep = p.server().sleeping();
  const std::size_t slept = p.server().sleeps().size();
  // Must come before the first ASSERT. A failing ASSERT returns from the test, and the destructor
  // of a future from std::async waits for its thread; with the host still stopped, a stuck sweep
  // would hang the test for ever.
  kill(p.host().pid(), SIGCONT);
  ASSERT_TRUE(done) << "an enumeration waited for the stopped host";
  EXPECT_EQ(asleep, 1u);
  // An entry here would mean that the first sleep had ended, and a pass might then have run during
  // the sweep.
  EXPECT_EQ(slept, 0u);
  const auto counts = sweep.get();
  for (const count_row& row : COUNTS) {
    const auto it = counts.find(row.cls);
    ASSERT_NE(it, counts.end()) << row.cls;
    EXPECT_EQ(it->second, row.two_modules) << row.cls;
  }
  EXPECT_EQ(p.unload(), cimserver::unload_result::unloaded);
}

}  // namespace
