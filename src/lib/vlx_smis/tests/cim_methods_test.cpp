// The acting methods through the test CIM server over served cards, down to
// the library and the card: format and attach to their end as vlx-status
// then reports them, the method frame's answers, the beacon, the agent
// payload exchange, and every method called from four threads at once.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cim_methods_support.h"
#include "vlx_crypto.h"
#include "vlx_shared_keys.h"


namespace {

using namespace cim_methods_test;

// --- Format and attach, to their end ---------------------------------------------

// The log lines that end an operation the pass followed, so far.
std::size_t operations_ended(served_provider& p) {
  return p.log_lines("Operation Completed on device").size() +
         p.log_lines("Operation failed on device").size();
}

// The card's size in bytes as the library reports it: what a format at
// 100 % or at the default gives.
std::uint64_t card_bytes(served_provider& p) {
  const auto status = vlx_status(p, {"nbm.factory_size_bytes"});
  return status.size() == 1 ? std::stoull(status[0]) : 0;
}

// Detach of the fresh module answers what its operation reports. Two
// sizes the served card refuses come first, each answering false with no
// format started: half the card in whole megabytes of whole 4096-byte
// sectors is below the library's smallest size in bytes (1 GB, on a 1 GB
// card), and the card formats 512-byte sectors only, so its format refuses
// 4096. The card's whole size in megabytes, in 512-byte sectors, then
// formats as the module's operation, followed to its end by the passes;
// the attach gives the module with that size and sector size.
void format_and_attach(served_provider& p, std::uint64_t& size_mb) {
  const object_path port = port_path(p, "vxc0");
  const call_result detach = invoke(p, port, "Detach");
  ASSERT_EQ(detach.status, cim_error::ok);
  if (answer_of(detach) == "true") {
    EXPECT_EQ(p.log_lines("Detach operation completed on device: ").size(), 1u) << p.log_text();
  } else {
    EXPECT_EQ(answer_of(detach), "false");
    EXPECT_EQ(p.log_lines("Detach operation failed on device: ").size(), 1u) << p.log_text();
  }
  const std::size_t errors = p.log_lines("ERROR vlx-smis").size();

  const std::uint64_t bytes = card_bytes(p);
  ASSERT_GE(bytes, 1000000000u);
  struct refused_size {
    std::uint64_t mb;
    std::uint64_t block;
    const char* line;
  };
  const refused_size refused[] = {
      {bytes / 2 / 1000000 / 64 * 64, 4096, "ERROR vlx-smis Format set_size_bytes failed for uuid = "},
      {bytes / 1000000, 4096, "ERROR vlx-smis Format failed: Sector size 4096 bytes is out of range."},
  };
  for (const refused_size& r : refused) {
    SCOPED_TRACE(r.line);
    const call_result c = invoke(p, port, "FormatSize", format_size_args(1, r.mb, r.block));
    ASSERT_EQ(c.status, cim_error::ok);
    EXPECT_EQ(answer_of(c), "false");
    EXPECT_EQ(p.log_lines(r.line).size(), 1u) << p.log_text();
  }
  EXPECT_EQ(p.log_lines("ERROR vlx-smis").size(), errors + 2) << p.log_text();
  EXPECT_TRUE(p.log_lines("Format operation starting").empty());

  size_mb = bytes / 1000000;
  const std::size_t ended = operations_ended(p);
  const call_result format = invoke(p, port, "FormatSize", format_size_args(1, size_mb, 512));
  ASSERT_EQ(format.status, cim_error::ok);
  ASSERT_EQ(answer_of(format), "true") << p.log_text();
  bool formatting_seen = false;
  EXPECT_TRUE(wait_port(
      p, "vxc0", [&](const instance&) { return operations_ended(p) > ended; },
      [&](const instance& i) { formatting_seen |= uint_of(i, "State") == 8; }))
      << p.log_text();
  EXPECT_EQ(p.log_lines("Operation Completed on device").size(), 1u) << p.log_text();
  EXPECT_EQ(p.log_lines("ERROR vlx-smis").size(), errors + 2) << p.log_text();
  EXPECT_TRUE(formatting_seen) << "no pass showed the port formatting (State 8)";

  const call_result attach = invoke(p, port, "Attach");
  ASSERT_EQ(attach.status, cim_error::ok);
  ASSERT_EQ(answer_of(attach), "true") << p.log_text();
  EXPECT_TRUE(wait_port(p, "vxc0", [](const instance& i) {
    return uint_of(i, "State") == 4 && uint_of(i, "EnabledState") == 2;
  })) << p.log_text();
  const auto status = vlx_status(p, {"nbm.nbm_state", "nbm.sector_size_bytes", "nbm.size_bytes"});
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0], "Attached");
  EXPECT_EQ(status[1], "512");
  EXPECT_EQ(status[2], std::to_string(size_mb * 1000000));
  EXPECT_EQ(p.log_lines("ERROR vlx-smis").size(), errors + 2) << p.log_text();
}

TEST(CimMethodsFormatAndAttach, FormatSizeAttachDetachAndFormatOverABlankCard) {
  served_provider p;
  p.update_intervals = FAST_MODULE_REFRESH;
  ASSERT_NO_FATAL_FAILURE(serve(p));
  std::uint64_t size_mb = 0;
  ASSERT_NO_FATAL_FAILURE(format_and_attach(p, size_mb));
  // Detached again, then formatted with the defaults.
  const object_path port = port_path(p, "vxc0");
  const call_result detach = invoke(p, port, "Detach");
  ASSERT_EQ(detach.status, cim_error::ok);
  EXPECT_EQ(answer_of(detach), "true") << p.log_text();
  EXPECT_TRUE(wait_port(p, "vxc0", [](const instance& i) { return uint_of(i, "State") == 1; }))
      << p.log_text();
  const std::size_t completed = p.log_lines("Operation Completed on device").size();
  const call_result format = invoke(p, port, "Format");
  ASSERT_EQ(format.status, cim_error::ok);
  EXPECT_EQ(answer_of(format), "true") << p.log_text();
  EXPECT_TRUE(p.wait_log_lines("Operation Completed on device", completed + 1)) << p.log_text();
  EXPECT_TRUE(p.log_lines("Operation failed on device").empty()) << p.log_text();
  const auto status = vlx_status(p, {"nbm.sector_size_bytes", "nbm.size_bytes", "nbm.nbm_state"});
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0], "512") << "the default sector size";
  EXPECT_EQ(status[1], std::to_string(card_bytes(p))) << "the default size";
  EXPECT_EQ(status[2], "Detached");
}

#ifdef VLX_NBD_PLUGIN
// The same format and attach on media kept in a directory; after a clean
// stop of the host, nbdkit with the plugin on those media and format=never
// exports the module at the size the format gave it.
TEST(CimMethodsNbd, TheFormattedModuleIsExportedAtItsSize) {
  served_provider p;
  p.update_intervals = FAST_MODULE_REFRESH;
  const auto media = p.root() / "media";
  std::filesystem::create_directories(media);
  p.media_dir = media.string();
  ASSERT_NO_FATAL_FAILURE(serve(p));
  std::uint64_t size_mb = 0;
  ASSERT_NO_FATAL_FAILURE(format_and_attach(p, size_mb));
  EXPECT_EQ(p.unload(), cimserver::unload_result::unloaded);
  const int stopped = p.host().stop();
  ASSERT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << "the host did not stop cleanly";

  const auto out = p.root() / "nbdinfo.out";
  const std::string cmd = "nbdkit -f -U - '" + std::string(VLX_NBD_PLUGIN) + "' media='" +
                          media.string() + "' format=never --run 'nbdinfo --json \"$uri\"' > '" +
                          out.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  const std::string info = slurp(out.string());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << info;
  EXPECT_NE(info.find("\"export-name\": \"vlxnbm0\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"export-size\": " + std::to_string(size_mb * 1000000) + ","),
            std::string::npos)
      << info;
}
#endif

// --- The method frame ------------------------------------------------------------

TEST(CimMethodsFrame, NoModuleFailsTheRequestARefusalLogsItsCodeABusyModuleRefusesFormat) {
  served_provider p;
  ASSERT_NO_FATAL_FAILURE(serve(p));
  const object_path nowhere = elsewhere(port_path(p, "vxc0"), "vxc7");
  struct row {
    const char* method;
    named_values in;
    const char* line;  // nullptr: nothing logged
  };
  const row rows[] = {
      {"Attach", {}, "Failed to find device for attach operation"},
      {"Detach", {}, "Failed to find device for detach operation"},
      {"Format", {}, "Failed to find device for format operation"},
      {"FormatSize", format_size_args(0, 50, 0), "Failed to find device for format operation"},
      {"Beacon", {{"enable", value::boolean(true)}}, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method);
    const std::size_t errors = p.log_lines("ERROR vlx-smis").size();
    const std::size_t lines = r.line ? p.log_lines(r.line).size() : 0;
    const call_result c = invoke(p, nowhere, r.method, r.in);
    EXPECT_EQ(c.status, cim_error::failed);
    EXPECT_EQ(answer_of(c), "null");
    if (r.line) {
      EXPECT_EQ(p.log_lines(r.line).size(), lines + 1) << p.log_text();
    }
    EXPECT_EQ(p.log_lines("ERROR vlx-smis").size(), errors + (r.line ? 1 : 0)) << p.log_text();
  }

  // A module that is not formatted refuses the attach: the line carries the
  // library's code (code and domain as one number, domain 0 here) and its
  // message.
  const object_path port = port_path(p, "vxc0");
  const call_result attach = invoke(p, port, "Attach");
  ASSERT_EQ(attach.status, cim_error::ok);
  EXPECT_EQ(answer_of(attach), "false");
  const auto refused = p.log_lines("Attach operation failed on device: ");
  ASSERT_EQ(refused.size(), 1u) << p.log_text();
  EXPECT_NE(refused[0].find(", 36(Invalid input.)"),
            std::string::npos)
      << refused[0];

  // A format runs (the card's takes seconds): a second one is refused
  // while the module is busy, and the first runs on to its end.
  const call_result first = invoke(p, port, "FormatSize", format_size_args(0, 100, 0));
  ASSERT_EQ(answer_of(first), "true") << p.log_text();
  const call_result second = invoke(p, port, "Format");
  EXPECT_EQ(second.status, cim_error::ok);
  EXPECT_EQ(answer_of(second), "false");
  EXPECT_EQ(p.log_lines("Format refused: an operation is in progress on device ").size(), 1u)
      << p.log_text();
  EXPECT_TRUE(p.wait_log_lines("Operation Completed on device", 1)) << p.log_text();
  EXPECT_EQ(p.log_lines("Format operation starting").size(), 1u);
}

// The attach asks the module's operation itself whether it still runs, not
// the last pass's look at it: while the format runs the attach is refused
// with that reason in the log (never sent on to fail as busy), and once the
// format has ended the attach retires it and succeeds, though no pass has
// followed it (the passes are 15 s apart here, the card's format takes
// seconds: no sleep of the update thread ends in between).
TEST(CimMethodsFrame, AnAttachRightAfterAFormatEndsIsNotRefusedAsBusy) {
  served_provider p;
  p.time_factor = 1;
  ASSERT_NO_FATAL_FAILURE(serve(p));
  const object_path port = port_path(p, "vxc0");
  const std::size_t sleeps = p.server().sleeps().size();
  const call_result format = invoke(p, port, "FormatSize", format_size_args(0, 100, 0));
  ASSERT_EQ(answer_of(format), "true") << p.log_text();
  const char* const refused = "ERROR vlx-smis Attach refused: an operation is in progress on device ";
  call_result attach = invoke(p, port, "Attach");
  EXPECT_EQ(answer_of(attach), "false");
  EXPECT_EQ(p.log_lines(refused).size(), 1u) << p.log_text();
  std::size_t refusals = 1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (answer_of(attach) != "true" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    attach = invoke(p, port, "Attach");
    ASSERT_EQ(attach.status, cim_error::ok);
    if (answer_of(attach) == "false") ++refusals;
  }
  EXPECT_EQ(answer_of(attach), "true") << p.log_text();
  EXPECT_EQ(p.server().sleeps().size(), sleeps) << "a pass followed the format first";
  EXPECT_EQ(p.log_lines(refused).size(), refusals) << p.log_text();
  EXPECT_EQ(p.log_lines("Operation Completed on device").size(), 1u) << p.log_text();
  EXPECT_TRUE(p.log_lines("Attach operation failed on device").empty()) << p.log_text();
  const auto status = vlx_status(p, {"nbm.nbm_state"});
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0], "Attached");
}

// --- Beacon -----------------------------------------------------------------------

TEST(CimMethodsBeacon, TheBeaconFollowsEnableInTheNextPassAndOnTheCard) {
  served_provider p;
  p.update_intervals = FAST_MODULE_REFRESH;
  ASSERT_NO_FATAL_FAILURE(serve(p));
  const object_path port = port_path(p, "vxc0");
  for (const bool on : {true, false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    const call_result c = invoke(p, port, "Beacon", {{"enable", value::boolean(on)}});
    ASSERT_EQ(c.status, cim_error::ok);
    EXPECT_EQ(answer_of(c), "true");
    EXPECT_TRUE(wait_port(p, "vxc0", [&](const instance& i) {
      return uint_of(i, "LocationIndicator") == (on ? 1u : 0u);
    })) << p.log_text();
    const auto status = vlx_status(p, {"nbm.beacon_state"});
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], on ? "1" : "0");
  }
  EXPECT_TRUE(p.log_lines("ERROR vlx-smis").empty()) << p.log_text();
}

// --- The agent payload exchange ---------------------------------------------------

const std::string AGENT_UUID = "4c4c4544-0042-3510-8052-b4c04f4b4e31";

using agent_test::protoc;

// Bytes as a protobuf text-format string literal.
std::string quoted(const std::string& bytes) {
  std::string out = "\"";
  char octal[8];
  for (const unsigned char c : bytes) {
    std::snprintf(octal, sizeof octal, "\\%03o", c);
    out += octal;
  }
  return out + "\"";
}

// The orders written as text, encoded and wrapped in an orders envelope.
std::string orders_envelope(const std::string& text) {
  const std::string orders =
      protoc("--encode=vlx.AgentOrders", "agent_conduit/AgentOrders.proto", text);
  return protoc("--encode=vlx.AgentOrdersEnvelope", "agent_conduit/AgentOrders.proto",
                "version: 1\norders: " + quoted(orders) + "\n");
}

// Orders for session s1: one command that sets the module's attribute 208
// (its beacon) to 1, under the key given, in an orders envelope.
std::string beacon_orders(const std::string& key, const std::string& command,
                          const std::string& module) {
  const std::string text = agent_test::command_orders_text(key, command, module, "208:1");
  return orders_envelope(text);
}

call_result agent_call(served_provider& p, const std::string& data) {
  std::vector<value> bytes;
  for (const unsigned char c : data) bytes.push_back(value::unsigned_of(MI_UINT8, c));
  return invoke(p, system_path(p), "HandleAgentPayload",
                {{"Data", value::array_of(MI_UINT8, std::move(bytes))}});
}
// The Data the call gave back, as bytes.
std::string data_of(const call_result& c) {
  for (const auto& [name, v] : c.out.out) {
    if (name != "Data" || v.null) continue;
    std::string out;
    for (const value& e : v.elems) out.push_back(static_cast<char>(e.u));
    return out;
  }
  return {};
}
// The envelope the call gave back, as protoc prints it.
std::string envelope_text(const call_result& c) {
  return protoc("--decode=vlx.AgentPayloadEnvelope", "common/AgentPayload.proto", data_of(c));
}

// One varint of the wire form at `at`, which moves past it.
std::uint64_t varint(const std::string& b, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; at < b.size() && shift < 64; shift += 7) {
    const auto c = static_cast<unsigned char>(b[at++]);
    v |= std::uint64_t{c & 0x7fu} << shift;
    if (!(c & 0x80u)) break;
  }
  return v;
}
// The envelope's payload bytes (field 8), read from the wire form; protoc
// then prints them as the payload message.
std::string payload_text(const call_result& c) {
  const std::string b = data_of(c);
  std::size_t at = 0;
  while (at < b.size()) {
    const std::uint64_t key = varint(b, at);
    switch (key & 7u) {
      case 0: varint(b, at); break;
      case 1: at += 8; break;
      case 5: at += 4; break;
      case 2: {
        const std::uint64_t n = varint(b, at);
        if (key >> 3 == 8 && at + n <= b.size())
          return protoc("--decode=vlx.AgentPayload", "common/AgentPayload.proto",
                        b.substr(at, n));
        at += n;
        break;
      }
      default: ADD_FAILURE() << "not an envelope"; return {};
    }
  }
  ADD_FAILURE() << "no payload in the envelope";
  return {};
}

// The attribute update of the object in the printed payload, or "" when
// the payload does not carry it.
std::string attribute_of(const std::string& text, const std::string& object, int attr) {
  const auto start = text.find("uuid: \"" + object + "\"");
  if (start == std::string::npos) return {};
  const auto end = text.find("\nmobj_update {", start);
  const std::string body = text.substr(start, end == std::string::npos ? end : end - start);
  const auto at = body.find("attr_id: " + std::to_string(attr) + "\n");
  if (at == std::string::npos) return {};
  return body.substr(at, body.find('}', at) - at);
}

// Orders that only name the session, so that its payload comes back.
std::string session_orders() {
  return orders_envelope("session_id: \"s1\"\n");
}

class CimMethodsAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.update_intervals = FAST_MODULE_REFRESH;
    ASSERT_NO_FATAL_FAILURE(p_.start_cards());
    p_.write_slp("hardwareUuid = \"" + AGENT_UUID + "\"\n");
    ASSERT_NO_FATAL_FAILURE(p_.load());
    ASSERT_EQ(p_.request(), cim_error::ok);
    const auto modules = all_of(p_, "VLX_NubrimModule");
    ASSERT_EQ(modules.size(), 1u);
    module_ = text_of(modules[0], "SerialNumber");
  }
  std::string key() const {
    return *vlx::vlx_crypto::hash_and_b64_pw(AGENT_UUID, vlx::vlx_shared_keys::get_cmd_salt().data());
  }
  // The beacon state of the port after the next passes.
  bool beacon_becomes(std::uint64_t state) {
    return wait_port(p_, "vxc0",
                     [&](const instance& i) { return uint_of(i, "LocationIndicator") == state; });
  }

  served_provider p_;
  std::string module_;
};

TEST_F(CimMethodsAgent, AnEmptyDataGivesTheFullPayloadOfTheAgent) {
  const call_result c = agent_call(p_, "");
  ASSERT_EQ(c.status, cim_error::ok);
  EXPECT_EQ(answer_of(c), "true");
  const std::string envelope = envelope_text(c);
  EXPECT_NE(envelope.find("agent_uuid: \"" + AGENT_UUID + "\""), std::string::npos) << envelope;
  EXPECT_NE(envelope.find("includes_full_update: true"), std::string::npos) << envelope;
}

TEST_F(CimMethodsAgent, OrdersWithTheKeyTurnTheBeaconOnAndTheNextPayloadSaysSo) {
  ASSERT_TRUE(beacon_becomes(0)) << p_.log_text();
  // The same orders under a wrong key start nothing.
  const call_result wrong = agent_call(p_, beacon_orders("not-the-key", "cmd-wrong", module_));
  ASSERT_EQ(wrong.status, cim_error::ok);
  EXPECT_EQ(answer_of(wrong), "true");
  const std::size_t passes = p_.server().sleeps().size();
  ASSERT_TRUE(p_.server().wait_sleeps(passes + 3, GUARD));
  EXPECT_EQ(vlx_status(p_, {"nbm.beacon_state"}), std::vector<std::string>{"0"});
  const call_result after_wrong = agent_call(p_, session_orders());
  EXPECT_EQ(payload_text(after_wrong).find("cmd-wrong"), std::string::npos);

  const call_result right = agent_call(p_, beacon_orders(key(), "cmd-cim-1", module_));
  ASSERT_EQ(right.status, cim_error::ok);
  EXPECT_EQ(answer_of(right), "true");
  // The command runs inside the call that carries it, so the same call's
  // payload already holds the module's attribute 208 and the command.
  const std::string text = payload_text(right);
  EXPECT_TRUE(beacon_becomes(1)) << p_.log_text();
  EXPECT_EQ(vlx_status(p_, {"nbm.beacon_state"}), std::vector<std::string>{"1"});
  EXPECT_NE(attribute_of(text, module_, 208).find("int32_val: 1"), std::string::npos) << text;
  // The command has stopped (status 4) with result 0.
  EXPECT_NE(attribute_of(text, "cmd-cim-1", 5).find("int64_val: 4"), std::string::npos) << text;
  EXPECT_NE(attribute_of(text, "cmd-cim-1", 1060).find("int64_val: 0"), std::string::npos)
      << text;
  // Confirmed by that answer, the changes are not sent again.
  const call_result next = agent_call(p_, session_orders());
  EXPECT_EQ(answer_of(next), "true");
  EXPECT_EQ(payload_text(next).find("cmd-cim-1"), std::string::npos);
}

// --- Every method from four threads at once -----------------------------------------

TEST(CimMethodsThreads, FourThreadsOnTwoModulesEachGetTheirOwnAnswers) {
  served_provider p;
  p.cards = 2;
  ASSERT_NO_FATAL_FAILURE(serve(p));
  const object_path ports[] = {port_path(p, "vxc0"), port_path(p, "vxc1")};
  const object_path nowhere = elsewhere(ports[0], "vxc7");
  const object_path system = system_path(p);
  // Each call with the answer it has whatever the others do meanwhile: the
  // modules are not formatted, so an attach is refused, and a detach of a
  // detached module is refused as already in that state.
  struct step {
    std::function<call_result(int)> call;
    cim_error status;
    std::string answer;
  };
  const std::vector<step> steps = {
      {[&](int t) { return invoke(p, ports[t % 2], "Beacon", {{"enable", value::boolean(t < 2)}}); },
       cim_error::ok, "true"},
      {[&](int t) { return invoke(p, ports[t % 2], "Attach"); }, cim_error::ok, "false"},
      {[&](int t) { return invoke(p, ports[t % 2], "Detach"); }, cim_error::ok, "false"},
      {[&](int t) { return invoke(p, ports[t % 2], "FormatSize", format_size_args(0, 300, 0)); },
       cim_error::ok, "false"},
      {[&](int t) {
         return invoke(p, ports[t % 2], "FormatSize",
                       format_size_args(1, 18446744073710ULL, 0));
       },
       cim_error::ok, "false"},
      {[&](int) { return invoke(p, nowhere, "Detach"); }, cim_error::failed, "null"},
      {[&](int) { return invoke(p, nowhere, "Beacon", {{"enable", value::boolean(true)}}); },
       cim_error::failed, "null"},
      {[&](int) {
         return invoke(p, system, "HandleAgentPayload",
                       {{"Data", value::array_of(MI_UINT8, {})}});
       },
       cim_error::ok, "true"},
  };
  std::atomic<int> mismatches{0};
  std::vector<std::string> faults(4);
  std::vector<std::thread> threads;
  const std::size_t passes = p.server().sleeps().size();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t s = 0; s < steps.size(); ++s) {
          const call_result c = steps[s].call(t);
          if (c.status != steps[s].status || answer_of(c) != steps[s].answer) {
            ++mismatches;
            faults[t] += "step " + std::to_string(s) + " answered " + answer_of(c) + "\n";
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0) << faults[0] << faults[1] << faults[2] << faults[3];
  // The update pass still runs.
  EXPECT_TRUE(p.server().wait_sleeps(passes + 3, std::chrono::seconds(30)));
  EXPECT_EQ(p.log_lines("Format refused: size 300 is not a percentage").size(), 12u);
  EXPECT_TRUE(p.log_lines("Format operation starting").empty()) << "no format was started";
}

}  // namespace
