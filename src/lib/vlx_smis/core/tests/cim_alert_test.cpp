// The alert decision over a core holding one module whose error and warning
// masks the test sets (a served card cannot raise them bit by bit), with a
// handler that records what it is given: which messages each pair of masks
// raises and in what order, the fields of an indication, and the life of
// the enabled handler.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "model_fixture.h"
#include "vlx_smis/core/alerts.h"
#include "vlx_smis/core/vlx_provider.h"
#include "vlx_smis/model/quillon.h"

namespace {

using namespace cimple;

using core_test::module;
using core_test::test_core;

// What a handler was given: the indications, and how often it was called
// with none (its destruction).
struct recording {
  std::vector<Ref<VLX_AlertIndication>> delivered;
  int ended = 0;

  static bool proc(Instance* indication, void* self) {
    auto* r = static_cast<recording*>(self);
    if (!indication) {
      ++r->ended;
      return true;
    }
    r->delivered.emplace_back(cast<VLX_AlertIndication>(indication));
    return true;
  }
  Indication_Handler<VLX_AlertIndication>* handler() {
    return new Indication_Handler<VLX_AlertIndication>(&recording::proc, this);
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& i : delivered) out.push_back(i->MessageID.value.str());
    return out;
  }
};

struct AlertCore : ::testing::Test {
  AlertCore() {
    core.host_name_ = model_test::host;
    core.vendor_name_ = model_test::vendor;
  }
  // Runs the decision once for the masks.
  std::vector<std::string> raised(std::uint64_t errors, std::uint64_t warnings) {
    q->current_errors_ = errors;
    q->current_warnings_ = warnings;
    rec.delivered.clear();
    core.alert(*q);
    return rec.ids();
  }
  test_core core;
  recording rec;
  std::shared_ptr<Quillon> q = module("vxc0");
};

struct rule_case {
  std::uint64_t errors, warnings;
  std::vector<std::string> ids;
};

TEST_F(AlertCore, EachPairOfMasksRaisesItsMessagesInRuleOrder) {
  ASSERT_EQ(core.enable_indications(rec.handler()), ENABLE_INDICATIONS_OK);
  const rule_case cases[] = {
      {0xC, 0, {"VLX_0005", "VLX_0006"}},
      {0x30, 0, {"VLX_0009"}},
      {0x10, 0x1, {"VLX_0008"}},
      {0, 0x1, {"VLX_0007"}},
      {0, 0x1002, {"VLX_0017"}},
      {0, 0x4, {"VLX_0003"}},
      {0, 0x20, {}},
      {0, 0x40, {}},
      {0, 0x80, {}},
      {0x200, 0, {"VLX_0014"}},
      {0, 0, {}},
  };
  for (const rule_case& c : cases)
    EXPECT_EQ(raised(c.errors, c.warnings), c.ids) << std::hex << c.errors << " " << c.warnings;
  raised(0, 0x4);
  ASSERT_EQ(rec.delivered.size(), 1u);
  EXPECT_EQ(rec.delivered[0]->PerceivedSeverity.value, 3);
}

// Every rule of the table, alone with exactly the bits it asks for, raises
// the message its table holds for its bit.
TEST_F(AlertCore, EveryRuleRaisesItsOwnTablesMessage) {
  ASSERT_EQ(core.enable_indications(rec.handler()), ENABLE_INDICATIONS_OK);
  for (const alert_rule& rule : alert_rules()) {
    const auto expected =
        rule.error ? get_error_indication(rule.bit) : get_warning_indication(rule.bit);
    ASSERT_TRUE(expected) << rule.debug_line;
    const auto ids = raised(rule.errors_all, rule.warnings_all);
    ASSERT_EQ(ids.size(), 1u) << rule.debug_line;
    EXPECT_EQ(ids[0], expected->message_id()) << rule.debug_line;
  }
}

TEST_F(AlertCore, ALastingConditionAlertsOnEveryPassWithItsFields) {
  ASSERT_EQ(core.enable_indications(rec.handler()), ENABLE_INDICATIONS_OK);
  q->current_warnings_ = 0x10;
  core.alert(*q);
  core.alert(*q);
  ASSERT_EQ(rec.ids(), (std::vector<std::string>{"VLX_0015", "VLX_0015"}));
  const VLX_AlertIndication& a = *rec.delivered[1];
  EXPECT_EQ(a.Message.value.str(), "Powerloss protection has been disabled on device vxc0");
  EXPECT_EQ(a.MessageArguments.value, Array<String>{String("vxc0")});
  EXPECT_EQ(a.RecommendedActions.value, Array<String>{String("Enable powerloss protection")});
  EXPECT_EQ(a.ProbableCause.value, 8);
  EXPECT_EQ(a.IndicationIdentifier.value.str(), "Vortelix:hostA:vxc0:powerloss");
  EXPECT_EQ(a.AlertingElementFormat.value, 2);
  const std::string path = *instance_to_model_path(q->port_.get());
  EXPECT_EQ(a.AlertingManagedElement.value.str(), "vlx/cimv2:" + path);
  EXPECT_TRUE(a.OtherAlertingElementFormat.null);
}

TEST_F(AlertCore, ADeviceNameIsCopiedAsTextNeverAsAFormat) {
  ASSERT_EQ(core.enable_indications(rec.handler()), ENABLE_INDICATIONS_OK);
  q = module("a%sb");
  raised(0, 0x10);
  ASSERT_EQ(rec.delivered.size(), 1u);
  EXPECT_EQ(rec.delivered[0]->Message.value.str(),
            "Powerloss protection has been disabled on device a%sb");
  EXPECT_EQ(rec.delivered[0]->MessageArguments.value, Array<String>{String("a%sb")});
}

// A port without its keys is addressed by the device name.
TEST_F(AlertCore, APortWithoutKeysIsAddressedByTheDeviceName) {
  ASSERT_EQ(core.enable_indications(rec.handler()), ENABLE_INDICATIONS_OK);
  q->port_->DeviceID.clear();
  raised(0, 0x10);
  ASSERT_EQ(rec.delivered.size(), 1u);
  const VLX_AlertIndication& a = *rec.delivered[0];
  EXPECT_EQ(a.AlertingElementFormat.value, 1);
  EXPECT_EQ(a.OtherAlertingElementFormat.value.str(), "System device name");
  EXPECT_EQ(a.AlertingManagedElement.value.str(), q->device_name());
}

TEST_F(AlertCore, ASecondEnableEndsTheFirstHandlerAndDisableWithoutOneOnlyClearsTheFlag) {
  recording first;
  ASSERT_EQ(core.enable_indications(first.handler()), ENABLE_INDICATIONS_OK);
  ASSERT_EQ(core.enable_indications(rec.handler()), ENABLE_INDICATIONS_OK);
  EXPECT_EQ(first.ended, 1);
  EXPECT_EQ(rec.ended, 0);
  EXPECT_TRUE(core.indications_enabled_);
  raised(0, 0x10);
  EXPECT_TRUE(first.delivered.empty());
  EXPECT_EQ(rec.delivered.size(), 1u);

  EXPECT_EQ(core.disable_indications(), DISABLE_INDICATIONS_OK);
  EXPECT_EQ(rec.ended, 1);
  EXPECT_FALSE(core.indications_enabled_);
  EXPECT_EQ(core.indication_handler_, nullptr);
  EXPECT_EQ(core.disable_indications(), DISABLE_INDICATIONS_OK);
  EXPECT_EQ(rec.ended, 1);
  EXPECT_FALSE(core.indications_enabled_);
}

}  // namespace
