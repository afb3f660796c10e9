// Alert indications from served cards through the test CIM server's
// indication queue: a warm card and a card with an uncorrectable PCIe
// error each raise their alert on every update pass
// while indications are enabled, and none once they are disabled.
// Indications a fresh card raises on its own are told apart by message id.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "served_provider_fixture.h"

namespace {

using cimserver::cim_error;
using cimserver::instance;
using cimserver::object_path;
using smis_test::served_provider;

const std::string BASE = "vlx/cimv2";
const char* ALERT = "VLX_AlertIndication";
constexpr std::chrono::seconds GUARD{30};

std::string text_of(const instance& i, const char* name) {
  const cimserver::value* v = i.get(name);
  return v && !v->null ? v->text : std::string("<null>");
}

std::uint64_t uint_of(const instance& i, const char* name) {
  const cimserver::value* v = i.get(name);
  return v && !v->null ? v->u : ~0ull;
}

// Collects delivered indications until n of them carry the message id (or
// the guard runs out); every indication seen is kept in `seen`.
bool wait_for_id(served_provider& p, const std::string& id, std::size_t n,
                 std::vector<instance>& seen) {
  const auto until = std::chrono::steady_clock::now() + GUARD;
  for (;;) {
    for (instance& i : p.server().take_indications()) seen.push_back(std::move(i));
    std::size_t count = 0;
    for (const instance& i : seen) count += text_of(i, "MessageID") == id;
    if (count >= n) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    p.server().wait_indications(1, std::chrono::milliseconds(50));
  }
}

std::vector<instance> with_id(const std::vector<instance>& all, const std::string& id) {
  std::vector<instance> out;
  for (const instance& i : all)
    if (text_of(i, "MessageID") == id) out.push_back(i);
  return out;
}

struct alert_case {
  const char* features;
  const char* id;
  std::uint64_t severity;
  std::uint64_t probable_cause;
  const char* name;
  const char* not_raised;  // an alert the condition must not raise too; null: none
};

class CimAlertServed : public ::testing::TestWithParam<alert_case> {};

TEST_P(CimAlertServed, TheConditionAlertsOnEveryPassUntilIndicationsAreDisabled) {
  const alert_case& c = GetParam();
  served_provider p;
  p.card_features = c.features;
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_NO_FATAL_FAILURE(p.load());
  ASSERT_EQ(p.server().enable_indications(BASE, ALERT), cim_error::ok);

  std::vector<instance> seen;
  ASSERT_TRUE(wait_for_id(p, c.id, 2, seen)) << p.log_text();
  const std::vector<instance> alerts = with_id(seen, c.id);
  if (c.not_raised) {
    EXPECT_TRUE(with_id(seen, c.not_raised).empty()) << c.not_raised;
  }

  std::vector<instance> ports;
  ASSERT_EQ(p.server().enumerate_instances(BASE, "VLX_NubrimPort", ports), cim_error::ok);
  ASSERT_EQ(ports.size(), 1u);
  const std::string device = text_of(ports[0], "DeviceID");
  object_path port{BASE, "VLX_NubrimPort", {}};
  for (const char* k : {"SystemCreationClassName", "SystemName", "CreationClassName", "DeviceID"})
    port.keys.emplace_back(k, *ports[0].get(k));
  const std::string port_path = BASE + ":" + cimserver::print_model_path(port).value();
  for (const instance& a : alerts) {
    EXPECT_EQ(uint_of(a, "PerceivedSeverity"), c.severity);
    EXPECT_EQ(uint_of(a, "ProbableCause"), c.probable_cause);
    EXPECT_EQ(uint_of(a, "AlertType"), 5u);
    EXPECT_EQ(text_of(a, "SystemName"), smis_test::machine_host_name());
    EXPECT_EQ(text_of(a, "ProviderName"), "vlxsmis");
    EXPECT_EQ(text_of(a, "OwningEntity"), "Vortelix");
    EXPECT_EQ(uint_of(a, "AlertingElementFormat"), 2u);
    EXPECT_EQ(text_of(a, "AlertingManagedElement"), port_path);
    const std::string id = text_of(a, "IndicationIdentifier");
    const std::string tail = ":" + device + ":" + c.name;
    EXPECT_TRUE(id.size() > tail.size() && id.compare(id.size() - tail.size(), tail.size(), tail) == 0)
        << id;
    EXPECT_NE(text_of(a, "Message").find(" " + device + " "), std::string::npos)
        << text_of(a, "Message");
    const cimserver::value* args = a.get("MessageArguments");
    ASSERT_TRUE(args && args->elems.size() == 1);
    EXPECT_EQ(args->elems[0].text, device);
    EXPECT_EQ(text_of(a, "EventTime"), "00000000000000.000000:000");
  }

  // Two whole passes after the disable deliver nothing.
  ASSERT_EQ(p.server().disable_indications(BASE, ALERT), cim_error::ok);
  p.server().take_indications();
  const std::size_t passes = p.server().sleeps().size();
  ASSERT_TRUE(p.server().wait_sleeps(passes + 2, GUARD));
  EXPECT_TRUE(p.server().take_indications().empty());
  EXPECT_EQ(p.unload(), cimserver::unload_result::unloaded);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, CimAlertServed,
    ::testing::Values(
        alert_case{"temperature=88", "VLX_0007", 3, 51, "temperature_warning", "VLX_0008"},
        // Past the card's limit the driver fails the channel and records the
        // system monitor's temperature alarm: the module is failed and
        // critically hot, not yet at the shutdown temperature.
        alert_case{"temperature=102", "VLX_0008", 5, 51, "temperature_critical", "VLX_0009"},
        alert_case{"pcie-errors=0x4", "VLX_0014", 3, 1, "pcie_uncorrectable", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The warm card's temperature against the thresholds the library reports
// for a served card: at or above the warning one, below the critical one.
TEST(CimAlertServedThresholds, TheWarmCardLiesBetweenTheWarningAndCriticalThresholds) {
  served_provider p;
  ASSERT_NO_FATAL_FAILURE(p.start_cards());
  ASSERT_NO_FATAL_FAILURE(p.load());
  std::vector<instance> sensors;
  ASSERT_EQ(p.server().enumerate_instances(BASE, "VLX_TemperatureSensor", sensors), cim_error::ok);
  ASSERT_EQ(sensors.size(), 1u);
  const auto threshold = [&](const char* name) {
    const cimserver::value* v = sensors[0].get(name);
    return v && !v->null ? v->s : -1000;
  };
  EXPECT_LE(threshold("UpperThresholdNonCritical"), 88);
  EXPECT_GT(threshold("UpperThresholdCritical"), 88);
  EXPECT_EQ(p.unload(), cimserver::unload_result::unloaded);
}

}  // namespace
