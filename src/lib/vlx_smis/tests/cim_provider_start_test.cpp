// The provider's start as the CIM server sees it, through the test CIM
// server over the real managers: configuration, the agent uuid, the start
// over a served card and without one, load and unload counting, a start-up
// that fails and the next one that succeeds, and the rebuild when the card
// goes away.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_orders_text.h"
#include "rest_model_server.h"
#include "served_provider_fixture.h"

namespace {

using cimserver::cim_error;
using cimserver::unload_result;
using smis_test::served_provider;

const std::string INFO = "INFO vlx-smis ";

struct config_case {
  const char* name;
  const char* config;  // nullptr: no smis.conf
  std::vector<std::string> lines;  // whole lines the log must hold
};

// Rows over no card: the configuration does not depend on one.
TEST(CimProviderStart, ConfigurationFromSmisConf) {
  vlx_testing::temp_dir firmware("vlx_smis_fw_");
  const std::vector<config_case> cases = {
      {"no smis.conf",
       nullptr,
       {INFO + "Registration namespace root/interop", INFO + "Base namespace vlx/cimv2",
        INFO + "Firmware path /scratch", INFO + "Simulator disabled"}},
      {"namespaces and an existing firmware directory",
       "[NAMESPACE]\nREGISTRATION=root/elsewhere\nBASE=vlx/other\n[FIRMWARE]\nPATH=@FW@\n",
       {INFO + "Registration namespace root/elsewhere", INFO + "Base namespace vlx/other",
        INFO + "Firmware path @FW@"}},
      {"an empty firmware path", "[FIRMWARE]\nPATH=\n", {INFO + "Firmware path "}},
      {"simulator True", "[SIMULATOR]\nENABLE=True\n", {INFO + "Simulator disabled"}},
      {"simulator yes", "[SIMULATOR]\nENABLE=yes\n", {INFO + "Simulator disabled"}},
      {"simulator 1", "[SIMULATOR]\nENABLE=1\n", {INFO + "Simulator disabled"}},
      {"simulator on, no endpoint",
       "[SIMULATOR]\nENABLE=on\n",
       {INFO + "Simulator endpoint localhost:9052"}},
      {"an endpoint with a password",
       "[SIMULATOR]\nENABLE=on\nENDPOINT=sim:s3cret@127.0.0.1:9\n",
       {INFO + "Simulator endpoint http://127.0.0.1:9"}},
      {"simulator ENABLED with an endpoint",
       "[SIMULATOR]\nENABLE=ENABLED\nENDPOINT=127.0.0.1:9\n",
       {INFO + "Simulator endpoint 127.0.0.1:9"}},
  };
  const std::regex version("INFO vlx-smis Vortelix SMI-S Provider, Version 3\\.15\\.0\\.31 [0-9a-f]{12}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served_provider p;
    auto with_dir = [&](std::string s) {
      const auto at = s.find("@FW@");
      return at == std::string::npos ? s : s.replace(at, 4, firmware.str());
    };
    if (c.config) p.write_config(with_dir(c.config));
    ASSERT_NO_FATAL_FAILURE(p.load());
    ASSERT_EQ(p.request(), cim_error::ok);
    const auto versions = p.log_lines("Vortelix SMI-S Provider, Version");
    ASSERT_EQ(versions.size(), 1u) << p.log_text();
    EXPECT_TRUE(std::regex_match(versions[0], version)) << versions[0];
    for (const auto& line : c.lines) {
      const auto found = p.log_lines(with_dir(line));
      EXPECT_NE(std::find(found.begin(), found.end(), with_dir(line)), found.end())
          << "missing: " << with_dir(line) << "\n" << p.log_text();
    }
    EXPECT_TRUE(p.log_lines("s3cret").empty()) << "a password reached the log";
    EXPECT_EQ(p.unload(), unload_result::unloaded);
  }
}

// A firmware path the store refuses gives way to the store's own directory.
// The default path is another installation's: not finding it is said at
// INFO; a path the configuration names is a WARN.
TEST(CimProviderStart, AFirmwarePathTheStoreRefusesGivesWayToTheStoresDirectory) {
  struct path_case {
    const char* config;  // nullptr: no smis.conf
    const char* line;
    const char* other_level;
  };
  const path_case cases[] = {
      {nullptr, "INFO vlx-smis Firmware path /scratch is not usable; using ", "WARN vlx-smis Firmware path"},
      {"[FIRMWARE]\nPATH=/nonexistent/firmware\n",
       "WARN vlx-smis Firmware path /nonexistent/firmware is not usable; using ", "INFO vlx-smis Firmware path /nonexistent/firmware is"},
  };
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.line);
    served_provider p;
    if (c.config) p.write_config(c.config);
    ASSERT_NO_FATAL_FAILURE(p.load());
    ASSERT_EQ(p.request(), cim_error::ok);
    const auto said = p.log_lines(c.line);
    ASSERT_EQ(said.size(), 1u) << p.log_text();
    EXPECT_GT(said[0].size(), std::string(c.line).size());
    EXPECT_TRUE(p.log_lines(c.other_level).empty()) << p.log_text();
    EXPECT_EQ(p.unload(), unload_result::unloaded);
  }
}

// Without smis.conf every setting has its default: one DEBUG line says so,
// and nothing reads like a fault.
TEST(CimProviderStart, WithoutSmisConfTheDefaultsApplyQuietly) {
  served_provider p;
  p.remove_config();
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
  EXPECT_EQ(p.log_lines("DEBUG vlx-smis No configuration file ").size(), 1u) << p.log_text();
  EXPECT_TRUE(p.log_lines("Opening config file").empty()) << p.log_text();
  EXPECT_TRUE(p.log_lines("WARN ").empty()) << p.log_text();
  EXPECT_TRUE(p.log_lines("ERROR ").empty()) << p.log_text();
  EXPECT_EQ(p.unload(), unload_result::unloaded);
}

// A module that reports no serial number has no uuid to be managed by: it
// is left out, and the log names its control device once, however many
// discoveries meet it.
TEST(CimProviderStart, AModuleWithoutASerialNumberIsLeftOutWithOneWarning) {
  served_provider p;
  p.board_class = 1;  // an adapter record: the module gets no board serial
  p.update_intervals = "[mzl]\nnbm = 1\n";
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
  ASSERT_TRUE(p.wait_log_lines("taking device snapshot", 3)) << p.log_text();
  EXPECT_EQ(p.log_lines("WARN nbm_mgr The module of control device vxc0 reports no serial number: it is left out")
                .size(),
            1u)
      << p.log_text();
  std::vector<cimserver::instance> ports;
  ASSERT_EQ(p.server().enumerate_instances("vlx/cimv2", "VLX_NubrimPort", ports), cim_error::ok);
  EXPECT_TRUE(ports.empty());
  EXPECT_EQ(p.unload(), unload_result::unloaded);
}

TEST(CimProviderStart, ABadSimulatorEndpointFailsTheRequestUntilTheFileIsMended) {
  served_provider p;
  p.write_config("[SIMULATOR]\nENABLE=on\nENDPOINT=localhost:99999\n");
  ASSERT_NO_FATAL_FAILURE(p.load());
  EXPECT_EQ(p.request(), cim_error::failed);
  const auto bad = p.log_lines("ERROR vlx-smis Simulator endpoint is not a URL: ");
  ASSERT_EQ(bad.size(), 1u) << p.log_text();
  EXPECT_NE(bad[0].find("localhost:99999"), std::string::npos) << bad[0];
  EXPECT_EQ(p.log_lines("ERROR vlx-smis Provider start-up failed").size(), 1u);
  EXPECT_EQ(p.server().threads_running(), 0u);
  // The next request reads the file anew.
  EXPECT_EQ(p.request(), cim_error::failed);
  p.write_config("[SIMULATOR]\nENABLE=off\n");
  EXPECT_EQ(p.request(), cim_error::ok);
  EXPECT_EQ(p.log_lines(INFO + "Simulator disabled").size(), 1u);
  EXPECT_EQ(p.log_lines("Vortelix SMI-S Provider, Version").size(), 3u);
  EXPECT_EQ(p.server().threads_running(), 1u);
  EXPECT_EQ(p.unload(), unload_result::unloaded);
  EXPECT_EQ(p.log_lines(INFO + "Update thread exiting").size(), 1u);
}

// The agent uuid that the agent's payload envelope carries: the answer to
// an orders envelope naming session "s1" on the computer system, read by
// protoc with the project's schemas ("" when there is none).
std::string envelope_agent_uuid(served_provider& p) {
  std::vector<cimserver::instance> systems;
  EXPECT_EQ(p.server().enumerate_instances("vlx/cimv2", "VLX_ComputerSystem", systems),
            cim_error::ok);
  if (systems.size() != 1) {
    ADD_FAILURE() << systems.size() << " computer systems";
    return "";
  }
  cimserver::object_path path{"vlx/cimv2", "VLX_ComputerSystem", {}};
  for (const char* key : {"CreationClassName", "Name"})
    if (const cimserver::value* v = systems[0].get(key)) path.keys.emplace_back(key, *v);
  std::vector<cimserver::value> orders;
  for (const unsigned b : {8u, 1u, 42u, 4u, 58u, 2u, 115u, 49u})
    orders.push_back(cimserver::value::unsigned_of(MI_UINT8, b));
  cimserver::method_result r;
  EXPECT_EQ(p.server().invoke_method(
                path, "HandleAgentPayload",
                {{"Data", cimserver::value::array_of(MI_UINT8, std::move(orders))}}, r),
            cim_error::ok);
  std::string data;
  for (const auto& [name, v] : r.out)
    if (name == "Data")
      for (const cimserver::value& e : v.elems) data.push_back(static_cast<char>(e.u));
  const std::string text =
      agent_test::protoc("--decode=vlx.AgentPayloadEnvelope", "common/AgentPayload.proto", data);
  const std::string lead = "agent_uuid: \"";
  const std::size_t at = text.find(lead);
  if (at == std::string::npos) return "";
  const std::size_t end = text.find('"', at + lead.size());
  return text.substr(at + lead.size(), end - at - lead.size());
}

struct slp_case {
  const char* name;
  const char* slp;  // nullptr: no file
  const char* uuid;  // nullptr: the host name
};

TEST(CimProviderStart, TheAgentUuidComesFromSlpRegOrTheHostName) {
  const std::vector<slp_case> cases = {
      {"upper-case hardware uuid",
       "other = 1\nhardwareUuid = \"4C4C4544-0042-3510-8052-B4C04F4B4E31\"\n",
       "4c4c4544-0042-3510-8052-b4c04f4b4e31"},
      {"a line not beginning with hardwareUuid",
       "# hardwareUuid 4C4C4544-0042-3510-8052-B4C04F4B4E31\n", nullptr},
      {"hardwareUuid without a uuid", "hardwareUuid = unknown\n", nullptr},
      {"the first usable line wins",
       "hardwareUuid = none\nhardwareUuid=AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE\n",
       "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
      {"empty file", "", nullptr},
      {"no file", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served_provider p;
    if (c.slp) p.write_slp(c.slp);
    ASSERT_NO_FATAL_FAILURE(p.load());
    ASSERT_EQ(p.request(), cim_error::ok) << p.log_text();
    const std::string uuid = c.uuid ? c.uuid : smis_test::machine_host_name();
    EXPECT_EQ(p.log_lines(INFO + "CIM Agent UUID: " + uuid).size(), 1u) << p.log_text();
    EXPECT_EQ(p.log_lines("Unable to read ESX system UUID, using hostname for CIM Agent UUID").size(),
              c.uuid ? 0u : 1u);
    // The value itself: the agent's payload envelope names the agent by it.
    EXPECT_EQ(envelope_agent_uuid(p), uuid);
    EXPECT_EQ(p.unload(), unload_result::unloaded);
  }
}

// Run by its own CTest entry, whose library path holds no libmzl.so.
TEST(CimProviderStart, WithoutTheDeviceLibraryNoThreadRunsAndNoPassHappens) {
  const char* path = getenv("LD_LIBRARY_PATH");
  // The build's device library must not be found: the test's own entry
  // runs it with an empty library path.
  ASSERT_FALSE(path && std::string(path).find(VLX_LIBDIR) != std::string::npos)
      << "run with the device library off the library path";
  served_provider p;
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
  ASSERT_EQ(p.request(), cim_error::ok);
  EXPECT_EQ(p.log_lines(INFO + "Device product not available").size(), 1u) << p.log_text();
  // The reason is the loader's, with the library's name.
  EXPECT_EQ(p.log_lines("ERROR vlx-smis The device library libmzl.so could not be loaded: libmzl.so: cannot open "
                        "shared object file: No such file or directory")
                .size(),
            1u)
      << p.log_text();
  EXPECT_EQ(p.server().threads_running(), 0u);
  EXPECT_TRUE(p.server().sleeps().empty());
  EXPECT_TRUE(p.log_lines("Update thread starting").empty());
  EXPECT_TRUE(p.log_lines("CIM classes built for").empty()) << "modules built without a device";
  EXPECT_EQ(p.unload(), unload_result::unloaded);
  EXPECT_EQ(p.log_lines(INFO + "Exiting...").size(), 1u);
}

TEST(CimProviderStart, OverAServedCardTwoFirstRequestsShareOneSingletonAndTheThreadRuns) {
  served_provider p;
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_NO_FATAL_FAILURE(p.load());
  cim_error first = cim_error::failed, second = cim_error::failed;
  std::thread a([&] { first = p.request(); });
  std::thread b([&] { second = p.request(); });
  a.join();
  b.join();
  EXPECT_EQ(first, cim_error::ok);
  EXPECT_EQ(second, cim_error::ok);
  EXPECT_EQ(p.log_lines("Vortelix SMI-S Provider, Version").size(), 1u);
  EXPECT_TRUE(p.log_lines("Device product not available").empty()) << p.log_text();
  EXPECT_EQ(p.log_lines("DEBUG vlx-smis CIM classes built for 1 module(s)").size(), 1u)
      << p.log_text();
  // The update thread runs: it has passed and slept twice.
  EXPECT_EQ(p.server().threads_running(), 1u);
  ASSERT_TRUE(p.server().wait_sleeps(2, std::chrono::seconds(30)));
  EXPECT_EQ(p.server().sleeps()[0].asked_usec, 15000000u);
  EXPECT_TRUE(p.log_lines("rebuilding CIM classes").empty());
  EXPECT_EQ(p.unload(), unload_result::unloaded);
  EXPECT_EQ(p.server().threads_running(), 0u);
  EXPECT_EQ(p.log_lines(INFO + "Update thread exiting").size(), 1u);
  EXPECT_EQ(p.log_lines(INFO + "Exiting...").size(), 1u);
}

// What the cache holds for each module, by class: twelve instances of
// their own, the firmware identity among the software identities, and five
// power sensors.
const std::vector<std::string> ONE_PER_MODULE = {
    "VLX_NubrimPort",        "VLX_PCIDevice",   "VLX_PCISlot",        "VLX_PhysicalPackage",
    "VLX_NubrimModule",      "VLX_ProtocolEndpoint", "VLX_LogicalSSD", "VLX_SSDStatistics",
    "VLX_StorageExtent",     "VLX_TemperatureSensor", "VLX_SoftwareInstallationService"};
// The instances the provider holds once, whatever the modules.
const std::vector<std::string> PROVIDER_WIDE = {
    "VLX_ComputerSystem",   "VLX_NubrimPortController",          "VLX_SoftwareIdentity",
    "VLX_DiagnosticTest",   "VLX_DiagnosticServiceCapabilities", "VLX_DiagnosticLog",
    "VLX_DiagnosticSettingData"};

std::vector<cimserver::instance> all_of(served_provider& p, const std::string& cls) {
  std::vector<cimserver::instance> out;
  EXPECT_EQ(p.server().enumerate_instances("vlx/cimv2", cls, out), cim_error::ok) << cls;
  return out;
}

bool is_firmware_identity(const cimserver::instance& i) {
  const cimserver::value* id = i.get("InstanceID");
  const std::string tail = ":firmware";
  return id && !id->null && id->text.size() > tail.size() &&
         id->text.compare(id->text.size() - tail.size(), tail.size(), tail) == 0;
}

// The served instances of the module classes, by class (firmware
// identities under "firmware").
std::map<std::string, std::vector<cimserver::instance>> module_instances(served_provider& p) {
  std::map<std::string, std::vector<cimserver::instance>> out;
  for (const std::string& cls : ONE_PER_MODULE) out[cls] = all_of(p, cls);
  out["VLX_PowerSensor"] = all_of(p, "VLX_PowerSensor");
  for (const cimserver::instance& i : all_of(p, "VLX_SoftwareIdentity"))
    if (is_firmware_identity(i)) out["firmware"].push_back(i);
  return out;
}

// The provider-wide instances as served, firmware identities left out.
std::vector<cimserver::instance> provider_wide_instances(served_provider& p) {
  std::vector<cimserver::instance> out;
  for (const std::string& cls : PROVIDER_WIDE)
    for (cimserver::instance& i : all_of(p, cls))
      if (!is_firmware_identity(i)) out.push_back(std::move(i));
  return out;
}

TEST(CimProviderStart, OverAServedCardTheCacheServesOneModuleOfSeventeenInstances) {
  served_provider p;
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
  const auto modules = module_instances(p);
  std::size_t total = 0;
  for (const auto& [cls, list] : modules) {
    EXPECT_EQ(list.size(), cls == "VLX_PowerSensor" ? 5u : 1u) << cls;
    total += list.size();
  }
  EXPECT_EQ(total, 17u);
  EXPECT_EQ(provider_wide_instances(p).size(), 8u);
  EXPECT_EQ(p.unload(), unload_result::unloaded);
}

// The key properties of a served instance, as its class names them.
std::vector<std::pair<std::string, cimserver::value>> keys_of(served_provider& p,
                                                              const cimserver::instance& i) {
  cimserver::class_info info;
  EXPECT_EQ(p.server().get_class("vlx/cimv2", i.class_name, info), cim_error::ok);
  std::vector<std::pair<std::string, cimserver::value>> keys;
  for (const auto& f : info.features)
    if ((f.flags & MI_FLAG_KEY) && i.get(f.name)) keys.emplace_back(f.name, *i.get(f.name));
  EXPECT_FALSE(keys.empty()) << i.class_name;
  return keys;
}

bool is_driver_identity(const cimserver::instance& i) {
  const cimserver::value* id = i.get("InstanceID");
  const std::string tail = ":driver";
  return i.class_name == "VLX_SoftwareIdentity" && id && !id->null &&
         id->text.size() > tail.size() &&
         id->text.compare(id->text.size() - tail.size(), tail.size(), tail) == 0;
}

// The host of two cards stops and then serves them again: each rebuild
// makes the module sets of what is served at that moment, and the
// provider-wide instances stay what they were (without a module only the
// driver identity's versions change).
TEST(CimProviderStart, RebuildsKeepTheProviderWideInstancesAndRemakeTheModuleSets) {
  served_provider p;
  p.cards = 2;
  // The module list is looked at again after one second, not fifteen.
  p.update_intervals = "[mzl]\nnbm = 1\n";
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
  const auto wide = provider_wide_instances(p);
  const auto modules = module_instances(p);
  ASSERT_EQ(wide.size(), 8u);
  ASSERT_EQ(modules.at("VLX_NubrimPort").size(), 2u);
  ASSERT_EQ(modules.at("VLX_PowerSensor").size(), 10u);

  p.stop_cards();
  ASSERT_TRUE(p.wait_log_lines("DEBUG vlx-smis CIM classes built for 0 module(s)", 1))
      << p.log_text();
  for (const auto& [cls, list] : module_instances(p)) EXPECT_TRUE(list.empty()) << cls;
  const auto bare = provider_wide_instances(p);
  ASSERT_EQ(bare.size(), wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    EXPECT_EQ(keys_of(p, bare[i]), keys_of(p, wide[i])) << wide[i].class_name;
    if (is_driver_identity(wide[i]))
      EXPECT_TRUE(bare[i].get("VersionString")->null) << "a driver version without a module";
    else
      EXPECT_EQ(bare[i].properties, wide[i].properties) << wide[i].class_name;
  }

  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_TRUE(p.wait_log_lines("DEBUG vlx-smis CIM classes built for 2 module(s)", 2))
      << p.log_text();
  EXPECT_GE(p.log_lines(INFO + "NBM availability changed, rebuilding CIM classes").size(), 2u);
  const auto again = provider_wide_instances(p);
  ASSERT_EQ(again.size(), wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i)
    EXPECT_EQ(again[i].properties, wide[i].properties) << wide[i].class_name;
  // The same two cards again: module sets built anew, with the keys they
  // had.
  const auto rebuilt = module_instances(p);
  for (const auto& [cls, list] : modules) {
    ASSERT_EQ(rebuilt.at(cls).size(), list.size()) << cls;
    for (std::size_t i = 0; i < list.size(); ++i)
      EXPECT_EQ(keys_of(p, rebuilt.at(cls)[i]), keys_of(p, list[i])) << cls;
  }
  EXPECT_EQ(p.unload(), unload_result::unloaded);
}

TEST(CimProviderStart, TheCardGoingAwayRebuildsWithNoModule) {
  served_provider p;
  // The module list is looked at again after one second, not fifteen.
  p.update_intervals = "[mzl]\nnbm = 1\n";
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
  ASSERT_EQ(p.log_lines("CIM classes built for 1 module(s)").size(), 1u) << p.log_text();
  p.stop_cards();
  ASSERT_TRUE(p.wait_log_lines("DEBUG vlx-smis CIM classes built for 0 module(s)", 1))
      << p.log_text();
  EXPECT_GE(p.log_lines(INFO + "NBM availability changed, rebuilding CIM classes").size(), 1u);
  EXPECT_EQ(p.unload(), unload_result::unloaded);
}

TEST(CimProviderStart, TheLastOfFiftyOneUnloadsDestroysTheSingleton) {
  served_provider p;
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.server().registrations().size(), 51u);
  ASSERT_EQ(p.request(), cim_error::ok);
  EXPECT_EQ(p.unload(), unload_result::unloaded) << "a thread outlived the last unload";
  EXPECT_EQ(p.server().threads_running(), 0u);
  // The 51st unload, and no earlier one, ended the singleton.
  const auto ends = p.log_lines("vlx-smis ");
  std::vector<std::string> order;
  for (const auto& line : ends)
    if (line.find("Provider unloaded, users: ") != std::string::npos ||
        line.find("Exiting...") != std::string::npos)
      order.push_back(line.substr(line.find("vlx-smis ") + 9));
  ASSERT_EQ(order.size(), 52u);
  EXPECT_EQ(order[49], "Provider unloaded, users: 1");
  EXPECT_EQ(order[50], "Provider unloaded, users: 0");
  EXPECT_EQ(order[51], "Exiting...");
}

TEST(CimProviderStart, LoadsAndUnloadsWithoutARequestLeaveTheCountRight) {
  served_provider p;
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_NO_FATAL_FAILURE(p.load());
    ASSERT_EQ(p.unload(), unload_result::unloaded);
  }
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
  EXPECT_EQ(p.server().threads_running(), 1u);
  EXPECT_EQ(p.unload(), unload_result::unloaded) << "the singleton outlived its last user";
  EXPECT_EQ(p.server().threads_running(), 0u);
  EXPECT_EQ(p.log_lines(INFO + "Exiting...").size(), 1u);
  // A new start after the last unload reads the configuration again.
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
  EXPECT_EQ(p.log_lines("Vortelix SMI-S Provider, Version").size(), 2u);
  EXPECT_EQ(p.unload(), unload_result::unloaded);
}

// The simulator's model: the management host, one module with its adapter.
const char* const k_simulated_host = R"({
  "mgmt": {"host": [{"uuid": "MH1", "hostname": "simhost"}]},
  "mzl": {
    "host": [{"uuid": "H1"}],
    "nbm": [{"uuid": "N1", "serial_number": "SN-SIM", "device_name": "vxc0"}],
    "adapter": [{"uuid": "A1", "serial_number": "ADP-SIM"}],
    "vsu": [], "nbm_attach": [], "nbm_detach": [], "nbm_format": [], "nbm_update": []
  },
  "mzl_os": {},
  "relations": {"/mzl/nbm/N1/adapter": ["A1"]}
})";

TEST(CimProviderStart, InSimulatorModeEveryBackEndIsRestOnTheOneEndpoint) {
  vlx_test::rest_model_server simulator(k_simulated_host);
  served_provider p;
  const std::string endpoint = "127.0.0.1:" + std::to_string(simulator.port());
  p.write_config("[SIMULATOR]\nENABLE=on\nENDPOINT=" + endpoint + "\n");
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
  EXPECT_EQ(p.log_lines(INFO + "Simulator endpoint " + endpoint).size(), 1u);
  EXPECT_EQ(p.log_lines("DEBUG vlx-smis CIM classes built for 1 module(s)").size(), 1u)
      << p.log_text();
  std::set<std::string> bases;
  for (const auto& r : simulator.requests()) bases.insert(r.path.substr(0, r.path.find('/', 1)));
  EXPECT_TRUE(bases.count("/mgmt")) << "the management API is not the simulator's";
  EXPECT_TRUE(bases.count("/mzl")) << "the device API is not the simulator's";
  EXPECT_TRUE(bases.count("/mzl_os")) << "the OS-storage API is not the simulator's";
  EXPECT_EQ(p.unload(), unload_result::unloaded);
}

}  // namespace
