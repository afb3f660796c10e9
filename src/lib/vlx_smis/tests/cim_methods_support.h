// What the tests of the acting methods over served cards share: method
// calls through the test CIM server and their answers, the served
// instances a test waits for, vlx-status on the served card, and the
// format-and-attach sequence that the NBD check repeats on kept media.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_orders_text.h"
#include "served_provider_fixture.h"

namespace cim_methods_test {

using cimserver::cim_error;
using cimserver::instance;
using cimserver::named_values;
using cimserver::object_path;
using cimserver::value;
using smis_test::served_provider;

inline const std::string BASE = "vlx/cimv2";
// The module records refreshed every second (the real clock paces them),
// so that a state the card changed reaches the next passes.
inline const std::string FAST_MODULE_REFRESH = "[mzl]\nnbm = 1\n";
// How long a test waits for the passes to show what a card did.
inline constexpr std::chrono::seconds GUARD{60};

// Serves the cards, loads the provider and makes its first request, which
// creates the singleton.
inline void serve(served_provider& p) {
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.request(), cim_error::ok);
}

inline std::vector<instance> all_of(served_provider& p, const std::string& cls) {
  std::vector<instance> out;
  EXPECT_EQ(p.server().enumerate_instances(BASE, cls, out), cim_error::ok) << cls;
  return out;
}

inline std::string text_of(const instance& i, const char* name) {
  const value* v = i.get(name);
  return v && !v->null ? v->text : std::string("<null>");
}
// An unsigned property, or a value no property of these classes takes.
inline std::uint64_t uint_of(const instance& i, const char* name) {
  const value* v = i.get(name);
  return v && !v->null ? v->u : ~std::uint64_t{0};
}

// The object path of the served instance, by its class's keys.
inline object_path path_of(served_provider& p, const instance& i) {
  cimserver::class_info info;
  EXPECT_EQ(p.server().get_class(BASE, i.class_name, info), cim_error::ok);
  object_path path{BASE, i.class_name, {}};
  for (const auto& [name, v] : i.properties) {
    for (const auto& f : info.features)
      if ((f.flags & MI_FLAG_KEY) && cimserver::equal_ignore_case(f.name, name))
        path.keys.emplace_back(name, v);
  }
  return path;
}

inline object_path port_path(served_provider& p, const std::string& device) {
  for (const instance& i : all_of(p, "VLX_NubrimPort"))
    if (text_of(i, "DeviceID") == device) return path_of(p, i);
  ADD_FAILURE() << "no port " << device;
  return {};
}
inline object_path system_path(served_provider& p) {
  const auto systems = all_of(p, "VLX_ComputerSystem");
  EXPECT_EQ(systems.size(), 1u);
  return systems.empty() ? object_path{} : path_of(p, systems[0]);
}
// The same path naming a device no module has.
inline object_path elsewhere(object_path path, const std::string& device) {
  for (auto& [name, v] : path.keys)
    if (name == "DeviceID") v = value::string(device);
  return path;
}

struct call_result {
  cim_error status = cim_error::failed;
  cimserver::method_result out;
};
inline call_result invoke(served_provider& p, const object_path& path, const std::string& method,
                          const named_values& in = {}) {
  call_result r;
  r.status = p.server().invoke_method(path, method, in, r.out);
  return r;
}
// The boolean answer as text: "true", "false" or "null".
inline std::string answer_of(const call_result& c) {
  const value& v = c.out.return_value;
  if (v.null) return "null";
  return v.b ? "true" : "false";
}
inline named_values format_size_args(std::uint64_t mode, std::uint64_t size, std::uint64_t block) {
  return {{"Mode", value::unsigned_of(MI_UINT16, mode)},
          {"Size", value::unsigned_of(MI_UINT64, size)},
          {"BlockSize", value::unsigned_of(MI_UINT32, block)}};
}

inline const instance* find_port(const std::vector<instance>& ports, const std::string& device) {
  for (const instance& i : ports)
    if (text_of(i, "DeviceID") == device) return &i;
  return nullptr;
}
// Polls the served port until it satisfies the test, each look after the
// next update pass; false after the guard.
inline bool wait_port(served_provider& p, const std::string& device,
                      const std::function<bool(const instance&)>& ok,
                      std::function<void(const instance&)> each = nullptr) {
  const auto until = std::chrono::steady_clock::now() + GUARD;
  for (;;) {
    const auto ports = all_of(p, "VLX_NubrimPort");
    if (const instance* port = find_port(ports, device)) {
      if (each) each(*port);
      if (ok(*port)) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    const std::size_t passes = p.server().sleeps().size();
    p.server().wait_sleeps(passes + 1, std::chrono::milliseconds(200));
  }
}

using agent_test::slurp;

// vlx-status's value of each field of the served module (one -F each), in
// order; the test fails when the program does.
inline std::vector<std::string> vlx_status(served_provider& p, const std::vector<std::string>& fields,
                                           const std::string& device = "vxc0") {
  const auto dev = p.root() / "dev";
  const auto out = p.root() / "status.out";
  std::string cmd = "VLX_DEV_DIR='" + dev.string() + "' '" + VLX_STATUS_PATH + "'";
  for (const std::string& f : fields) cmd += " -F " + f;
  cmd += " '" + (dev / device).string() + "' > '" + out.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  const std::string text = slurp(out.string());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << "\n" << text;
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace cim_methods_test
