// The agent message classes against bytes written by hand: what each vector
// parses into and that it is written back unchanged, unknown enumeration
// numbers, the enumerations' value sets and options, required fields,
// merging, the registered files, and malformed input.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <log4cxx/logmanager.h>

#include "agent_conduit/AgentOrders.pb.h"
#include "common/AgentPayload.pb.h"
#include "common/Enumerations.pb.h"
#include "common/ObjectUpdate.pb.h"
#include "common/OnDemandData.pb.h"
#include "common/PayloadEnumerations.pb.h"
#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/protobuf/protobuf_logging.h"
#include "vlx_testing/capture_appender.h"
#include "wire_bytes.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using wire::hex;
using wire::ld;
using wire::to_hex;
using wire::vfield;

// Every full parse that fails reports through the runtime's log; the
// provider routes that to log4cxx, and so do these tests.
[[maybe_unused]] const bool log_handler_installed = [] {
  vlx::install_protobuf_log_handler();
  // A sink, so that log4cxx does not complain on stderr of a logger without
  // appenders.
  vlx::get_logger("protobuf")->addAppender(std::make_shared<vlx_testing::capture_appender>());
  return true;
}();

// ---------------------------------------------------------------------------
// Wire vectors

struct wire_vector {
  const char* name;
  const Message& prototype;
  std::string bytes;
  // The vector holds every required field, so a full parse takes it.
  bool complete;
  std::function<void(const Message&)> check;
  // The same message built with the setters, or null.
  std::function<std::unique_ptr<Message>()> build;
};

template <class M>
const M& as(const Message& m) {
  return dynamic_cast<const M&>(m);
}

std::unique_ptr<Message> int32_update(int64_t attr_id, int32_t value) {
  auto a = std::make_unique<vlx::AttributeUpdatePb>();
  a->set_attr_id(attr_id);
  a->set_update_type(UT_UPDATE);
  a->set_int32_val(value);
  return a;
}

std::vector<wire_vector> wire_vectors() {
  const int64_t now = 1767004800;  // 2025-12-29, as a payload's time stamp
  std::vector<wire_vector> v;
  v.push_back({"object removal", vlx::ObjectUpdatePb::default_instance(),
               hex("12 03 61 62 63 18 18 20 00 30 02"), true,
               [](const Message& m) {
                 const auto& u = as<vlx::ObjectUpdatePb>(m);
                 EXPECT_EQ(u.uuid(), "abc");
                 ASSERT_TRUE(u.has_type());
                 EXPECT_EQ(u.type(), MO_TYPE_DISK);
                 EXPECT_EQ(int(u.type()), 24);
                 ASSERT_TRUE(u.has_full_update());
                 EXPECT_FALSE(u.full_update());
                 ASSERT_TRUE(u.has_update_type());
                 EXPECT_EQ(u.update_type(), UT_REMOVE);
                 EXPECT_EQ(u.attr_update_size(), 0);
               },
               [] {
                 auto u = std::make_unique<vlx::ObjectUpdatePb>();
                 u->set_type(MO_TYPE_DISK);
                 u->set_uuid("abc");
                 u->set_full_update(false);
                 u->set_update_type(UT_REMOVE);
                 return std::unique_ptr<Message>(std::move(u));
               }});
  v.push_back({"attribute update", vlx::AttributeUpdatePb::default_instance(),
               hex("08 AC 02 10 01 18 05"), true,
               [](const Message& m) {
                 const auto& a = as<vlx::AttributeUpdatePb>(m);
                 EXPECT_EQ(a.attr_id(), 300);
                 EXPECT_EQ(a.update_type(), UT_UPDATE);
                 ASSERT_TRUE(a.has_int32_val());
                 EXPECT_EQ(a.int32_val(), 5);
                 EXPECT_FALSE(a.has_int64_val() || a.has_string_val() || a.has_double_val());
               },
               [] { return int32_update(300, 5); }});
  v.push_back({"attribute of 32 bits all set", vlx::AttributeUpdatePb::default_instance(),
               hex("08 AC 02 10 01 18 FF FF FF FF FF FF FF FF FF 01"), true,
               [](const Message& m) {
                 const auto& a = as<vlx::AttributeUpdatePb>(m);
                 EXPECT_EQ(a.int32_val(), -1);
                 EXPECT_EQ(static_cast<uint32_t>(a.int32_val()), 4294967295u);
               },
               [] { return int32_update(300, static_cast<int32_t>(uint32_t{4294967295u})); }});
  v.push_back({"attribute removal", vlx::AttributeUpdatePb::default_instance(),
               hex("08 AC 02 10 02"), true,
               [](const Message& m) {
                 const auto& a = as<vlx::AttributeUpdatePb>(m);
                 EXPECT_EQ(a.attr_id(), 300);
                 EXPECT_EQ(a.update_type(), UT_REMOVE);
                 EXPECT_FALSE(a.has_int32_val() || a.has_int64_val() || a.has_string_val() ||
                              a.has_double_val());
               },
               nullptr});
  v.push_back({"orders envelope", vlx::AgentOrdersEnvelope::default_instance(),
               hex("08 01 2A 04 3A 02 73 31"), true,
               [](const Message& m) {
                 const auto& e = as<vlx::AgentOrdersEnvelope>(m);
                 EXPECT_EQ(e.version(), 1);
                 EXPECT_FALSE(e.has_is_encrypted() || e.has_encrypted_key() || e.has_encrypted_iv());
                 vlx::AgentOrders orders;
                 ASSERT_TRUE(orders.ParseFromString(e.orders()));
                 EXPECT_EQ(orders.session_id(), "s1");
                 // Nothing else: the orders are the session name alone.
                 EXPECT_EQ(orders.ByteSizeLong(), 4u);
                 EXPECT_FALSE(orders.has_send_all_data() || orders.has_short_term_push_interval_sec() ||
                              orders.has_orders_key() || orders.has_short_term_disable_updates());
                 EXPECT_EQ(orders.update_size() + orders.requested_files_size(), 0);
               },
               [] {
                 vlx::AgentOrders orders;
                 orders.set_session_id("s1");
                 auto e = std::make_unique<vlx::AgentOrdersEnvelope>();
                 e->set_version(1);
                 e->set_orders(orders.SerializeAsString());
                 return std::unique_ptr<Message>(std::move(e));
               }});
  v.push_back({"payload envelope version", vlx::AgentPayloadEnvelope::default_instance(),
               hex("08 03"), false,
               [](const Message& m) { EXPECT_EQ(as<vlx::AgentPayloadEnvelope>(m).version(), 3); },
               [] {
                 auto e = std::make_unique<vlx::AgentPayloadEnvelope>();
                 e->set_version(3);
                 return std::unique_ptr<Message>(std::move(e));
               }});
  v.push_back({"payload envelope encrypted", vlx::AgentPayloadEnvelope::default_instance(),
               hex("20 01"), false,
               [](const Message& m) {
                 const auto& e = as<vlx::AgentPayloadEnvelope>(m);
                 EXPECT_TRUE(e.has_is_encrypted());
                 EXPECT_TRUE(e.is_encrypted());
               },
               [] {
                 auto e = std::make_unique<vlx::AgentPayloadEnvelope>();
                 e->set_is_encrypted(true);
                 return std::unique_ptr<Message>(std::move(e));
               }});
  v.push_back({"payload envelope empty auth info", vlx::AgentPayloadEnvelope::default_instance(),
               hex("52 00"), false,
               [](const Message& m) {
                 const auto& e = as<vlx::AgentPayloadEnvelope>(m);
                 EXPECT_TRUE(e.has_auth_info());
                 EXPECT_FALSE(e.auth_info().has_cm_auth_username());
               },
               [] {
                 auto e = std::make_unique<vlx::AgentPayloadEnvelope>();
                 e->mutable_auth_info();
                 return std::unique_ptr<Message>(std::move(e));
               }});
  v.push_back({"payload with its time only", vlx::AgentPayload::default_instance(),
               hex("08") + wire::varint(now), true,
               [now](const Message& m) {
                 const auto& p = as<vlx::AgentPayload>(m);
                 EXPECT_EQ(p.timestamp(), now);
                 EXPECT_FALSE(p.has_on_demand_data());
               },
               [now] {
                 auto p = std::make_unique<vlx::AgentPayload>();
                 p->set_timestamp(now);
                 return std::unique_ptr<Message>(std::move(p));
               }});
  v.push_back({"payload with empty on-demand data", vlx::AgentPayload::default_instance(),
               hex("08") + wire::varint(now) + hex("1A 00"), true,
               [](const Message& m) {
                 const auto& p = as<vlx::AgentPayload>(m);
                 ASSERT_TRUE(p.has_on_demand_data());
                 EXPECT_EQ(p.on_demand_data().wear_history_size(), 0);
               },
               [now] {
                 auto p = std::make_unique<vlx::AgentPayload>();
                 p->set_timestamp(now);
                 p->mutable_on_demand_data();
                 return std::unique_ptr<Message>(std::move(p));
               }});
  v.push_back({"wear entry", vlx::QuillonWearHistoryEntry::default_instance(),
               vfield(1, 7) + vfield(2, 1000000) + hex("1D 00 00 C8 42"), true,
               [](const Message& m) {
                 const auto& w = as<vlx::QuillonWearHistoryEntry>(m);
                 EXPECT_EQ(w.timestamp(), 7);
                 EXPECT_EQ(w.capacity_bytes(), 1000000);
                 EXPECT_EQ(w.health_percent(), 100.0f);
               },
               [] {
                 auto w = std::make_unique<vlx::QuillonWearHistoryEntry>();
                 w->set_timestamp(7);
                 w->set_capacity_bytes(1000000);
                 w->set_health_percent(100.0f);
                 return std::unique_ptr<Message>(std::move(w));
               }});
  v.push_back({"bad erase block", vlx::LEBEraseCount::default_instance(),
               vfield(1, 12) + vfield(2, 3456) + hex("18 01"), true,
               [](const Message& m) {
                 const auto& e = as<vlx::LEBEraseCount>(m);
                 EXPECT_EQ(e.leb_num(), 12);
                 EXPECT_EQ(e.erase_count(), 3456);
                 EXPECT_TRUE(e.is_bad());
               },
               [] {
                 auto e = std::make_unique<vlx::LEBEraseCount>();
                 e->set_leb_num(12);
                 e->set_erase_count(3456);
                 e->set_is_bad(true);
                 return std::unique_ptr<Message>(std::move(e));
               }});
  v.push_back({"temperature below zero", vlx::QuillonTemperatureHistoryEntry::default_instance(),
               vfield(1, 100) + vfield(2, 200) + hex("18 FB FF FF FF FF FF FF FF FF 01") +
                   vfield(4, 3),
               true,
               [](const Message& m) {
                 const auto& t = as<vlx::QuillonTemperatureHistoryEntry>(m);
                 EXPECT_EQ(t.avg_temp_c(), -5);
                 EXPECT_EQ(t.max_temp_c(), 3);
                 // Tag and ten bytes for the negative value, two each for the rest.
                 EXPECT_EQ(t.ByteSizeLong(), 2u + 3u + 11u + 2u);
               },
               [] {
                 auto t = std::make_unique<vlx::QuillonTemperatureHistoryEntry>();
                 t->set_start_timestamp(100);
                 t->set_end_timestamp(200);
                 t->set_avg_temp_c(-5);
                 t->set_max_temp_c(3);
                 return std::unique_ptr<Message>(std::move(t));
               }});
  v.push_back({"usage counter at its top", vlx::QuillonUsageHistoryEntry::default_instance(),
               vfield(1, 9) + hex("10 FF FF FF FF FF FF FF FF FF 01"), true,
               [](const Message& m) {
                 EXPECT_EQ(as<vlx::QuillonUsageHistoryEntry>(m).usage_bytes(),
                           std::numeric_limits<uint64_t>::max());
               },
               [] {
                 auto u = std::make_unique<vlx::QuillonUsageHistoryEntry>();
                 u->set_timestamp(9);
                 u->set_usage_bytes(std::numeric_limits<uint64_t>::max());
                 return std::unique_ptr<Message>(std::move(u));
               }});
  return v;
}

TEST(AgentMessagesWire, HandBuiltVectorsParseToTheirFieldsAndWriteBackTheSameBytes) {
  for (const wire_vector& c : wire_vectors()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> m(c.prototype.New());
    if (c.complete) {
      ASSERT_TRUE(m->ParseFromString(c.bytes));
    } else {
      ASSERT_TRUE(m->ParsePartialFromString(c.bytes));
      EXPECT_FALSE(m->IsInitialized());
    }
    EXPECT_TRUE(m->GetReflection()->GetUnknownFields(*m).empty());
    c.check(*m);
    EXPECT_EQ(to_hex(m->SerializePartialAsString()), to_hex(c.bytes));
    if (c.build) {
      EXPECT_EQ(to_hex(c.build()->SerializePartialAsString()), to_hex(c.bytes));
    }
  }
}

TEST(AgentMessagesWire, EnvelopeFlagsAreWrittenOnlyWhenSet) {
  vlx::AgentPayloadEnvelope never;
  EXPECT_EQ(never.SerializePartialAsString(), "");
  EXPECT_FALSE(never.is_encrypted() || never.is_compressed() || never.includes_full_update() ||
               never.shutdown() || never.is_localhost());

  vlx::AgentPayloadEnvelope cleared;
  cleared.set_is_encrypted(false);
  cleared.set_is_compressed(false);
  cleared.set_includes_full_update(false);
  cleared.set_shutdown(false);
  cleared.set_is_localhost(false);
  const std::string bytes = cleared.SerializePartialAsString();
  EXPECT_EQ(to_hex(bytes), "20 00 38 00 48 00 58 00 70 00");
  vlx::AgentPayloadEnvelope back;
  ASSERT_TRUE(back.ParsePartialFromString(bytes));
  EXPECT_TRUE(back.has_is_encrypted() && back.has_is_compressed() && back.has_includes_full_update() &&
              back.has_shutdown() && back.has_is_localhost());
  EXPECT_FALSE(back.has_first_push());
}

// ---------------------------------------------------------------------------
// Unknown enumeration numbers

struct unknown_enum_case {
  const char* name;
  const Message& prototype;
  std::string bytes;
  const char* field;
  // What the field reads while absent.
  int reads;
  // The message written again: the number moved behind the known fields.
  std::string rewritten;
};

TEST(AgentMessagesEnums, UnknownNumbersStayOutOfTheFieldAndAreWrittenBack) {
  const std::string uuid = ld(1, "u");
  const std::string requester = ld(1, "r");
  const std::vector<unknown_enum_case> cases = {
      {"object type 7", vlx::ObjectUpdatePb::default_instance(), vfield(3, 7) + vfield(4, 1), "type",
       MO_TYPE_NONE, vfield(4, 1) + vfield(3, 7)},
      {"attribute update type 7", vlx::AttributeUpdatePb::default_instance(),
       vfield(2, 7) + vfield(1, 1), "update_type", UT_ADD, vfield(1, 1) + vfield(2, 7)},
      {"object update type 7", vlx::ObjectUpdatePb::default_instance(), vfield(6, 7) + vfield(4, 0),
       "update_type", UT_ADD, vfield(4, 0) + vfield(6, 7)},
      {"file failure reason 5", vlx::FilePayload::default_instance(),
       vfield(3, 5) + ld(1, "f") + vfield(2, 0), "failed_reason", TF_UNAVAILABLE,
       ld(1, "f") + vfield(2, 0) + vfield(3, 5)},
      {"request type 0", vlx::OnDemandDataRequest::default_instance(), vfield(2, 0) + uuid, "type",
       vlx::ODDT_USAGE_HIST, uuid + vfield(2, 0)},
      {"request type 6", vlx::OnDemandDataRequest::default_instance(), vfield(2, 6) + uuid, "type",
       vlx::ODDT_USAGE_HIST, uuid + vfield(2, 6)},
      {"request subtype 6", vlx::OnDemandDataRequest::default_instance(), vfield(3, 6) + uuid,
       "subtype", vlx::ODDST_UNSET, uuid + vfield(3, 6)},
      {"wear availability 7", vlx::QuillonWearHistory::default_instance(), vfield(2, 7) + uuid,
       "availability", vlx::DAS_UNKNOWN, uuid + vfield(2, 7)},
      {"event log availability 7", vlx::MediaEventLog::default_instance(),
       vfield(2, 7) + uuid + ld(3, ""), "availability", vlx::DAS_UNKNOWN, uuid + ld(3, "") + vfield(2, 7)},
      {"usage counter type 6", vlx::QuillonUsageHistory::default_instance(), vfield(3, 6) + uuid, "type",
       vlx::ODDST_UNSET, uuid + vfield(3, 6)},
      {"priority type 7, one tag each", vlx::ShortTermUpdatePriorityObjects::default_instance(),
       requester + vfield(3, 5) + vfield(3, 7) + vfield(3, 12), "short_term_update_priority_object_types",
       -1, requester + vfield(3, 5) + vfield(3, 12) + vfield(3, 7)},
      {"priority type 7, packed", vlx::ShortTermUpdatePriorityObjects::default_instance(),
       requester + ld(3, hex("05 07 0C")), "short_term_update_priority_object_types", -1,
       requester + vfield(3, 5) + vfield(3, 12) + vfield(3, 7)},
  };
  for (const unknown_enum_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> m(c.prototype.New());
    ASSERT_TRUE(m->ParseFromString(c.bytes));
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    const auto* r = m->GetReflection();
    if (f->is_repeated()) {
      // The known numbers are kept, in order; 7 is not among them.
      ASSERT_EQ(r->FieldSize(*m, f), 2);
      EXPECT_EQ(r->GetRepeatedEnumValue(*m, f, 0), MO_TYPE_COMMAND);
      EXPECT_EQ(r->GetRepeatedEnumValue(*m, f, 1), MO_TYPE_AGENT_PUSH_INFO);
    } else {
      EXPECT_FALSE(r->HasField(*m, f));
      EXPECT_EQ(r->GetEnumValue(*m, f), c.reads);
    }
    const auto& unknown = r->GetUnknownFields(*m);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), f->number());
    EXPECT_EQ(unknown.field(0).type(), google::protobuf::UnknownField::TYPE_VARINT);
    EXPECT_EQ(to_hex(m->SerializeAsString()), to_hex(c.rewritten));
  }
}

// ---------------------------------------------------------------------------
// Value sets of the enumerations

struct validity_case {
  const char* name;
  bool (*is_valid)(int);
  std::vector<int> valid;
  std::vector<int> invalid;
};

TEST(AgentMessagesEnums, ValidityChecksAcceptExactlyTheListedNumbers) {
  std::vector<int> multiples_of_ten;
  for (int n = 10; n <= 110; n += 10) multiples_of_ten.push_back(n);
  const std::vector<validity_case> cases = {
      {"MobjTypePb", MobjTypePb_IsValid, {0, 1, 2, 6, 13, 24, 52, 79, 80},
       {7, 14, 15, 21, 22, 23, 33, 58, 70, 81}},
      {"RoleTypePb", RoleTypePb_IsValid, {0, 1, 2, 4, 8}, {3, 16}},
      {"MobjUpdateTypePb", MobjUpdateTypePb_IsValid, {0, 1, 2, 3}, {4}},
      {"TransferFailureReason", TransferFailureReason_IsValid, {0, 1, 2}, {3}},
      {"ManagedObjectTypePb", vlx::ManagedObjectTypePb_IsValid, {1, 16384}, {0, 32, 512, 3}},
      {"QuillonWarning", vlx::QuillonWarning_IsValid, {0, 64}, {3}},
      {"QuillonInternalState", vlx::QuillonInternalState_IsValid, multiples_of_ten, {0, 15}},
      {"CommandResult", vlx::CommandResult_IsValid, {515, 604}, {9, 110, 516, 605, 9999}},
      {"OnDemandDataType", vlx::OnDemandDataType_IsValid, {1, 5}, {0}},
      {"FlashbackStatus", vlx::FlashbackStatus_IsValid, {1, 3}, {0}},
  };
  for (const validity_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int n : c.valid) EXPECT_TRUE(c.is_valid(n)) << n;
    for (int n : c.invalid) EXPECT_FALSE(c.is_valid(n)) << n;
  }
  for (int n = -2; n <= 1024; ++n) {
    EXPECT_EQ(vlx::AgentFeature_IsValid(n), n == 1 || n == 2) << n;
  }
  // An absent field reads the first value declared.
  EXPECT_EQ(vlx::QuillonInternalState_descriptor()->value(0)->number(), 110);
  EXPECT_EQ(vlx::ManagedObjectTypePb_descriptor()->value(0)->number(), vlx::MOBJ_TYPE_HOST);
}

TEST(AgentMessagesEnums, MobjTypePbIsTheManagedObjectTypeEnumerationValueForValue) {
  const EnumDescriptor* pb = MobjTypePb_descriptor();
  ASSERT_EQ(vlx::managed_object_type::row_count, 70);
  std::set<int> seen;
  for (const vlx::enum_row& row : vlx::managed_object_type::rows) {
    SCOPED_TRACE(row.name);
    const auto* value = pb->FindValueByNumber(int(row.value));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->name(), std::string("MO_TYPE_") + row.name);
    seen.insert(value->number());
  }
  EXPECT_EQ(seen.size(), 70u);
  EXPECT_EQ(pb->value_count(), 70);
}

TEST(AgentMessagesEnums, CommonEnumerationsHaveTheirValuesAndAlertTypes) {
  // (enumeration, values, values carrying an alert type), in declared order.
  const std::vector<std::tuple<std::string, int, int>> table = {
      {"ManagedObjectTypePb", 13, 0}, {"ObjectUpdateTypePb", 3, 0}, {"CommandType", 7, 0},
      {"CommandStatus", 4, 0}, {"CommandResult", 45, 43}, {"CommandPhase", 8, 0},
      {"ProductFamily", 4, 0}, {"AdapterBrand", 5, 0}, {"QuillonInternalState", 11, 0},
      {"QuillonWriteThrottleLevel", 4, 0}, {"QuillonWriteThrottleReason", 11, 0},
      {"QuillonMinimalModeReason", 11, 10}, {"QuillonError", 4, 3}, {"QuillonWarning", 8, 7},
      {"NandManufacturer", 6, 0}, {"NandCellType", 3, 0}, {"QuillonHealthLevel", 5, 0},
      {"QuillonAdapterType", 6, 0}, {"QuillonGroomerState", 9, 0}, {"QuillonFormatType", 3, 0},
      {"PciExpressLinkSpeed", 4, 0}, {"CompatibilityLevel", 4, 0}, {"IdpType", 3, 0},
      {"RoleType", 5, 0}, {"LdapSearchScope", 3, 0}, {"FilesystemType", 22, 0},
      {"DataAvailabilityStatus", 7, 0}, {"OnDemandDataType", 5, 0}, {"OnDemandDataSubType", 6, 0},
      {"HostOnlineStatus", 3, 0}, {"FlashbackStatus", 3, 0}, {"AlertType", 4, 0},
      {"AlertStatus", 4, 0}, {"AlertNotificationSendWhen", 4, 0}, {"SortDirection", 3, 0},
      {"AgentFeature", 2, 0}, {"AlertSortProperty", 8, 0}, {"VolumeType", 8, 0},
      {"AlertHistoryProcedureTrigger", 2, 0}, {"AlertRuleProcedureType", 2, 0},
      {"PushTargetType", 2, 0}, {"WriteRegulationLevel", 5, 0}, {"ExternalPowerState", 2, 0},
      {"AdapterLocation", 6, 0},
  };
  const auto* file = vlx::CommandResult_descriptor()->file();
  ASSERT_EQ(file->enum_type_count(), int(table.size()));
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& [name, values, with_alert] = table[i];
    SCOPED_TRACE(name);
    const EnumDescriptor* e = file->enum_type(int(i));
    EXPECT_EQ(e->name(), name);
    EXPECT_EQ(e->value_count(), values);
    int carrying = 0;
    for (int k = 0; k < e->value_count(); ++k) {
      if (e->value(k)->options().HasExtension(vlx::alert_type_ex)) ++carrying;
    }
    EXPECT_EQ(carrying, with_alert);
  }

  const auto& no_reboot = vlx::CommandResult_descriptor()
                              ->FindValueByName("CR_QUILLON_UPDATE_SUCCESS_NO_REBOOT")
                              ->options();
  ASSERT_TRUE(no_reboot.HasExtension(vlx::alert_type_ex));
  EXPECT_EQ(no_reboot.GetExtension(vlx::alert_type_ex), vlx::ALERT_TYPE_INFO);
  const auto& success = vlx::CommandResult_descriptor()->FindValueByName("CR_SUCCESS")->options();
  EXPECT_FALSE(success.HasExtension(vlx::alert_type_ex));
  EXPECT_EQ(success.GetExtension(vlx::alert_type_ex), vlx::ALERT_TYPE_UNKNOWN);

  EXPECT_EQ(vlx::alert_type_ex.number(), 50000);
  const FieldDescriptor* ext =
      google::protobuf::DescriptorPool::generated_pool()->FindExtensionByName("vlx.alert_type_ex");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 50000);
  EXPECT_EQ(ext->containing_type()->full_name(), "google.protobuf.EnumValueOptions");
  EXPECT_EQ(ext->enum_type(), vlx::AlertType_descriptor());
  EXPECT_FALSE(ext->is_repeated());
}

// ---------------------------------------------------------------------------
// Required fields

TEST(AgentMessagesRequired, MissingRequiredFieldsFailTheInitialisationCheck) {
  const std::vector<std::pair<const char*, std::function<std::unique_ptr<Message>()>>> missing = {
      {"payload without timestamp",
       [] {
         auto p = std::make_unique<vlx::AgentPayload>();
         p->add_mobj_update()->set_full_update(true);
         return std::unique_ptr<Message>(std::move(p));
       }},
      {"payload whose object update lacks full_update",
       [] {
         auto p = std::make_unique<vlx::AgentPayload>();
         p->set_timestamp(1);
         p->add_mobj_update()->set_uuid("x");
         return std::unique_ptr<Message>(std::move(p));
       }},
      {"payload whose on-demand data lacks a uuid",
       [] {
         auto p = std::make_unique<vlx::AgentPayload>();
         p->set_timestamp(1);
         p->mutable_on_demand_data()->add_mel()->set_mel_xml("");
         return std::unique_ptr<Message>(std::move(p));
       }},
      {"envelope without version",
       [] {
         auto e = std::make_unique<vlx::AgentPayloadEnvelope>();
         e->set_agent_uuid("a");
         e->set_payload("p");
         return std::unique_ptr<Message>(std::move(e));
       }},
      {"envelope without agent_uuid",
       [] {
         auto e = std::make_unique<vlx::AgentPayloadEnvelope>();
         e->set_version(3);
         e->set_payload("p");
         return std::unique_ptr<Message>(std::move(e));
       }},
      {"envelope without payload",
       [] {
         auto e = std::make_unique<vlx::AgentPayloadEnvelope>();
         e->set_version(3);
         e->set_agent_uuid("a");
         return std::unique_ptr<Message>(std::move(e));
       }},
      {"object update without full_update",
       [] {
         auto u = std::make_unique<vlx::ObjectUpdatePb>();
         u->set_uuid("x");
         u->set_type(MO_TYPE_HOST);
         return std::unique_ptr<Message>(std::move(u));
       }},
      {"object update whose attribute lacks attr_id",
       [] {
         auto u = std::make_unique<vlx::ObjectUpdatePb>();
         u->set_full_update(true);
         u->add_attr_update()->set_int32_val(1);
         return std::unique_ptr<Message>(std::move(u));
       }},
      {"file without name",
       [] {
         auto f = std::make_unique<vlx::FilePayload>();
         f->set_success(true);
         return std::unique_ptr<Message>(std::move(f));
       }},
      {"file without success",
       [] {
         auto f = std::make_unique<vlx::FilePayload>();
         f->set_file_name("f");
         return std::unique_ptr<Message>(std::move(f));
       }},
      {"event log without mel_xml",
       [] {
         auto l = std::make_unique<vlx::MediaEventLog>();
         l->set_quillon_uuid("u");
         l->set_availability(vlx::DAS_FAILURE);
         return std::unique_ptr<Message>(std::move(l));
       }},
      {"orders envelope without orders",
       [] {
         auto e = std::make_unique<vlx::AgentOrdersEnvelope>();
         e->set_version(1);
         return std::unique_ptr<Message>(std::move(e));
       }},
      {"priority entry without requester",
       [] {
         auto s = std::make_unique<vlx::ShortTermUpdatePriorityObjects>();
         s->add_short_term_update_priority_object_types(MO_TYPE_HOST);
         return std::unique_ptr<Message>(std::move(s));
       }},
  };
  for (const auto& [name, make] : missing) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(make()->IsInitialized());
  }

  vlx::ObjectUpdatePb only_full;
  only_full.set_full_update(false);
  EXPECT_TRUE(only_full.IsInitialized());
  EXPECT_TRUE(vlx::AgentAuthInfo().IsInitialized());
  vlx::MediaEventLog failed_log;
  failed_log.set_quillon_uuid("u");
  failed_log.set_availability(vlx::DAS_FAILURE);
  failed_log.set_mel_xml("");
  EXPECT_TRUE(failed_log.IsInitialized());
}

TEST(AgentMessagesRequired, NewRequestReadsItsDefaultsAndNeedsAUuid) {
  vlx::OnDemandDataRequest request;
  EXPECT_EQ(request.type(), vlx::ODDT_USAGE_HIST);
  EXPECT_EQ(int(request.type()), 1);
  EXPECT_EQ(request.subtype(), vlx::ODDST_UNSET);
  EXPECT_EQ(request.start_timestamp(), 0);
  EXPECT_EQ(request.end_timestamp(), 0);
  EXPECT_FALSE(request.has_type() || request.has_subtype() || request.has_start_timestamp() ||
               request.has_end_timestamp());
  EXPECT_FALSE(request.IsInitialized());
  request.set_quillon_uuid("u");
  EXPECT_TRUE(request.IsInitialized());
  request.set_type(vlx::ODDT_MEL);
  request.Clear();
  EXPECT_EQ(request.type(), vlx::ODDT_USAGE_HIST);
}

TEST(AgentMessagesRequired, FullParseRefusesWhatThePartialParseTakes) {
  const std::string no_max = vfield(1, 1) + vfield(2, 2) + vfield(3, 40);
  vlx::QuillonTemperatureHistoryEntry entry;
  EXPECT_FALSE(entry.ParseFromArray(no_max.data(), int(no_max.size())));
  EXPECT_TRUE(entry.ParsePartialFromArray(no_max.data(), int(no_max.size())));
  EXPECT_EQ(entry.avg_temp_c(), 40);
  EXPECT_FALSE(entry.has_max_temp_c());

  vlx::OnDemandData data;
  auto* history = data.add_temperature_history();
  history->set_quillon_uuid("u");
  *history->add_entry() = entry;
  EXPECT_FALSE(data.IsInitialized());
  EXPECT_EQ(vlx::OnDemandData().SerializeAsString(), "");
  EXPECT_TRUE(vlx::OnDemandDataRequests().ParseFromString(""));
}

// The runtime names the missing field in one line of the "protobuf" logger
// and writes nothing to stderr.
TEST(AgentMessagesRequired, MissingFieldInOrdersIsLoggedThroughTheProtobufLogger) {
  auto capture = std::make_shared<vlx_testing::capture_appender>();
  const vlx::vlx_logger logger = vlx::get_logger("protobuf");
  logger->addAppender(capture);
  logger->setLevel(log4cxx::Level::getTrace());

  // One update entry: type MO_TYPE_COMMAND, no full_update.
  const std::string bytes = ld(7, "s1") + ld(10, vfield(3, MO_TYPE_COMMAND) + ld(2, "c"));
  vlx::AgentOrders orders;
  testing::internal::CaptureStderr();
  const bool parsed = orders.ParseFromArray(bytes.data(), int(bytes.size()));
  const std::string err = testing::internal::GetCapturedStderr();
  logger->removeAppender(capture);

  EXPECT_FALSE(parsed);
  EXPECT_EQ(err, "");
  // What was read stays in the message.
  EXPECT_EQ(orders.session_id(), "s1");
  ASSERT_EQ(orders.update_size(), 1);
  EXPECT_EQ(orders.update(0).type(), MO_TYPE_COMMAND);
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, log4cxx::Level::ERROR_INT);
  EXPECT_NE(records[0].second.find("update[0].full_update"), std::string::npos) << records[0].second;
}

// ---------------------------------------------------------------------------
// Merging and content from elsewhere

TEST(AgentMessagesMerge, ListsAppendAfterTheTargetsOwn) {
  vlx::OnDemandData target;
  target.add_wear_history()->set_quillon_uuid("t");
  vlx::OnDemandData source;
  source.add_wear_history()->set_quillon_uuid("s1");
  source.add_wear_history()->set_quillon_uuid("s2");
  target.MergeFrom(source);
  ASSERT_EQ(target.wear_history_size(), 3);
  EXPECT_EQ(target.wear_history(0).quillon_uuid(), "t");
  EXPECT_EQ(target.wear_history(1).quillon_uuid(), "s1");
  EXPECT_EQ(target.wear_history(2).quillon_uuid(), "s2");
}

TEST(AgentMessagesMerge, PayloadFromElsewhereKeepsWhatThisSystemNeverFills) {
  const std::string wear_entry = vfield(1, 5) + vfield(2, 64) + hex("1D 00 00 C8 42");
  const std::string on_demand =
      ld(1, ld(1, "nbm-0") + vfield(2, vlx::DAS_AVAILABLE) + ld(3, wear_entry)) +
      ld(4, ld(1, "nbm-0") + ld(3, "<mel/>"));
  const std::string bytes = vfield(1, 1700000000) + ld(3, on_demand) +
                            ld(5, ld(1, "/var/log/x") + vfield(2, 0) + vfield(3, TF_NOT_FOUND)) +
                            ld(6, "{\"a\":1}");
  vlx::AgentPayload payload;
  ASSERT_TRUE(payload.ParseFromString(bytes));
  ASSERT_EQ(payload.on_demand_data().wear_history_size(), 1);
  EXPECT_EQ(payload.on_demand_data().wear_history(0).entry(0).health_percent(), 100.0f);
  EXPECT_EQ(payload.on_demand_data().mel(0).mel_xml(), "<mel/>");
  ASSERT_EQ(payload.file_payload_size(), 1);
  EXPECT_EQ(payload.file_payload(0).failed_reason(), TF_NOT_FOUND);
  EXPECT_FALSE(payload.file_payload(0).success());
  EXPECT_EQ(payload.zrs_json_payload(), "{\"a\":1}");
  EXPECT_TRUE(payload.GetReflection()->GetUnknownFields(payload).empty());
  EXPECT_EQ(to_hex(payload.SerializeAsString()), to_hex(bytes));
}

TEST(AgentMessagesMerge, ObjectUpdatesComeBackInAppendOrder) {
  vlx::AgentPayload payload;
  payload.set_timestamp(2);
  for (const char* uuid : {"first", "second"}) {
    auto* u = payload.add_mobj_update();
    u->set_uuid(uuid);
    u->set_full_update(true);
  }
  const std::string expected =
      vfield(1, 2) + ld(2, ld(2, "first") + vfield(4, 1)) + ld(2, ld(2, "second") + vfield(4, 1));
  const std::string bytes = payload.SerializeAsString();
  EXPECT_EQ(to_hex(bytes), to_hex(expected));
  vlx::AgentPayload back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  ASSERT_EQ(back.mobj_update_size(), 2);
  EXPECT_EQ(back.mobj_update(0).uuid(), "first");
  EXPECT_EQ(back.mobj_update(1).uuid(), "second");
}

// ---------------------------------------------------------------------------
// Registered files

TEST(AgentMessagesDescriptors, FilesAreRegisteredWithTheirImportsAndContents) {
  struct file_case {
    std::string name;
    std::string package;
    std::vector<std::string> dependencies;
    std::vector<std::string> messages;
  };
  const std::vector<file_case> files = {
      {"common/PayloadEnumerations.proto", "", {}, {}},
      {"common/ObjectUpdate.proto", "vlx", {"common/PayloadEnumerations.proto"},
       {"AttributeUpdatePb", "ObjectUpdatePb", "SimulatorPersistentData"}},
      {"common/Enumerations.proto", "vlx", {"google/protobuf/descriptor.proto"}, {}},
      {"common/OnDemandData.proto", "vlx", {"common/Enumerations.proto"},
       {"QuillonWearHistoryEntry", "QuillonWearHistory", "QuillonUsageHistoryEntry",
        "QuillonUsageHistory", "QuillonTemperatureHistoryEntry", "QuillonTemperatureHistory",
        "MediaEventLog", "LEBEraseCount", "LEBEraseCounts", "OnDemandData", "OnDemandDataRequest",
        "OnDemandDataRequests"}},
      {"common/AgentPayload.proto", "vlx",
       {"common/PayloadEnumerations.proto", "common/ObjectUpdate.proto", "common/OnDemandData.proto"},
       {"AgentAuthInfo", "FilePayload", "AgentPayload", "AgentPayloadEnvelope"}},
      {"agent_conduit/AgentOrders.proto", "vlx",
       {"common/ObjectUpdate.proto", "common/PayloadEnumerations.proto"},
       {"AgentOrdersEnvelope", "ShortTermUpdatePriorityObjects", "AgentOrders"}},
  };
  // Reaching each file through its classes registers it.
  const std::map<std::string, const google::protobuf::FileDescriptor*> by_class = {
      {"common/PayloadEnumerations.proto", MobjTypePb_descriptor()->file()},
      {"common/ObjectUpdate.proto", vlx::ObjectUpdatePb::descriptor()->file()},
      {"common/Enumerations.proto", vlx::AlertType_descriptor()->file()},
      {"common/OnDemandData.proto", vlx::OnDemandData::descriptor()->file()},
      {"common/AgentPayload.proto", vlx::AgentPayload::descriptor()->file()},
      {"agent_conduit/AgentOrders.proto", vlx::AgentOrders::descriptor()->file()},
  };
  for (const file_case& c : files) {
    SCOPED_TRACE(c.name);
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(c.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file, by_class.at(c.name));
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->package(), c.package);
    std::vector<std::string> deps;
    for (int i = 0; i < file->dependency_count(); ++i) deps.push_back(file->dependency(i)->name());
    EXPECT_EQ(deps, c.dependencies);
    std::vector<std::string> messages;
    for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);
  }
  EXPECT_FALSE(MobjTypePb_descriptor()->file()->options().has_optimize_for());
  EXPECT_TRUE(vlx::AgentPayload::descriptor()->file()->options().has_optimize_for());

  google::protobuf::FileDescriptorProto proto;
  vlx::AgentPayload::descriptor()->file()->CopyTo(&proto);
  EXPECT_EQ(proto.SerializeAsString().size(), 921u);
}

// ---------------------------------------------------------------------------
// Malformed input

std::string nested_groups(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += wire::tag(100, wire::start_group);
  for (int i = 0; i < depth; ++i) out += wire::tag(100, wire::end_group);
  return out;
}

TEST(AgentMessagesMalformed, BadInputMakesTheParseFailWithoutHarm) {
  // Each prefix is a complete message, so that only the damage after it can
  // make the parse fail.
  const std::vector<std::pair<const char*, const Message*>> readers = {
      {"orders envelope", &vlx::AgentOrdersEnvelope::default_instance()},
      {"payload", &vlx::AgentPayload::default_instance()},
  };
  const std::map<std::string, std::string> prefix = {
      {"orders envelope", vfield(1, 1) + ld(5, "")},
      {"payload", vfield(1, 1700000000)},
  };
  const std::vector<std::pair<const char*, std::string>> damage = {
      {"truncated varint", hex("10 AC")},
      {"length beyond the end", hex("32 05 01 02")},
      {"wire type 7", hex("0F 00")},
      {"groups 101 deep", nested_groups(101)},
  };
  for (const auto& [reader, prototype] : readers) {
    SCOPED_TRACE(reader);
    const std::string& good = prefix.at(reader);
    std::unique_ptr<Message> m(prototype->New());
    ASSERT_TRUE(m->ParseFromArray(good.data(), int(good.size())));
    // The runtime's recursion limit: 100 levels are still read.
    const std::string shallow = good + nested_groups(100);
    ASSERT_TRUE(m->ParseFromArray(shallow.data(), int(shallow.size())));
    for (const auto& [what, bad] : damage) {
      SCOPED_TRACE(what);
      const std::string bytes = good + bad;
      EXPECT_FALSE(m->ParseFromArray(bytes.data(), int(bytes.size())));
    }
  }
}

}  // namespace
