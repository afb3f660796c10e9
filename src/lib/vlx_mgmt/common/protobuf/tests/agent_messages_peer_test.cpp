// The system's protoc command line as the other side of the exchange: it
// reads and writes the same schema files with its own encoder and decoder,
// so a message class whose field numbers, types, labels or enumeration
// numbers drifted from the schema's would disagree with it here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent_conduit/AgentOrders.pb.h"
#include "common/AgentPayload.pb.h"
#include "vlx_testing/temp_dir.h"
#include "wire_bytes.h"

namespace {

using wire::hex;
using wire::to_hex;

struct protoc_result {
  int status;
  std::string out;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// protoc with the schema folder as import root, `input` on its standard
// input; what it writes to standard output.
protoc_result protoc(const std::string& mode, const std::string& schema, const std::string& input) {
  vlx_testing::temp_dir dir("vlx_protoc_");
  const std::string in = (dir / "in").string();
  const std::string out = (dir / "out").string();
  {
    std::ofstream f(in, std::ios::binary);
    f.write(input.data(), std::streamsize(input.size()));
  }
  const std::string cmd = std::string("cd '") + VLX_PROTO_ROOT + "' && '" + VLX_PROTOC + "' " + mode +
                          " --proto_path=. " + schema + " < '" + in + "' > '" + out + "' 2> '" +
                          (dir / "err").string() + "'";
  const int rc = std::system(cmd.c_str());
  return {rc, slurp(out)};
}

std::string decode(const std::string& type, const std::string& schema, const std::string& bytes) {
  const protoc_result r = protoc("--decode=" + type, schema, bytes);
  EXPECT_EQ(r.status, 0) << type;
  return r.out;
}

// The bytes of one string in protoc's text format (C escapes, octal for
// what is not printable).
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char c = text[++i];
    if (c >= '0' && c <= '7') {
      int v = 0;
      for (int n = 0; n < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++n, ++i) {
        v = v * 8 + (text[i] - '0');
      }
      --i;
      out.push_back(char(v));
    } else if (c == 'n') {
      out.push_back('\n');
    } else if (c == 'r') {
      out.push_back('\r');
    } else if (c == 't') {
      out.push_back('\t');
    } else {
      out.push_back(c);  // \\ \" \'
    }
  }
  return out;
}

const char* const object_update = "common/ObjectUpdate.proto";
const char* const agent_payload = "common/AgentPayload.proto";
const char* const agent_orders = "agent_conduit/AgentOrders.proto";
const char* const on_demand = "common/OnDemandData.proto";

struct decode_case {
  const char* type;
  const char* schema;
  std::string bytes;
  const char* text;
};

TEST(AgentMessagesPeer, ProtocDecodesTheHandBuiltVectorsToTheExpectedFields) {
  const std::string now = hex("08") + wire::varint(1767004800);
  const std::vector<decode_case> cases = {
      {"vlx.ObjectUpdatePb", object_update, hex("12 03 61 62 63 18 18 20 00 30 02"),
       "uuid: \"abc\"\ntype: MO_TYPE_DISK\nfull_update: false\nupdate_type: UT_REMOVE\n"},
      {"vlx.AttributeUpdatePb", object_update, hex("08 AC 02 10 01 18 05"),
       "attr_id: 300\nupdate_type: UT_UPDATE\nint32_val: 5\n"},
      {"vlx.AttributeUpdatePb", object_update, hex("08 AC 02 10 01 18 FF FF FF FF FF FF FF FF FF 01"),
       "attr_id: 300\nupdate_type: UT_UPDATE\nint32_val: -1\n"},
      {"vlx.AttributeUpdatePb", object_update, hex("08 AC 02 10 02"),
       "attr_id: 300\nupdate_type: UT_REMOVE\n"},
      {"vlx.AgentOrdersEnvelope", agent_orders, hex("08 01 2A 04 3A 02 73 31"),
       "version: 1\norders: \":\\002s1\"\n"},
      {"vlx.AgentOrders", agent_orders, hex("3A 02 73 31"), "session_id: \"s1\"\n"},
      {"vlx.AgentPayloadEnvelope", agent_payload, hex("08 03"), "version: 3\n"},
      {"vlx.AgentPayloadEnvelope", agent_payload, hex("20 01"), "is_encrypted: true\n"},
      {"vlx.AgentPayloadEnvelope", agent_payload, hex("52 00"), "auth_info {\n}\n"},
      {"vlx.AgentPayload", agent_payload, now, "timestamp: 1767004800\n"},
      {"vlx.AgentPayload", agent_payload, now + hex("1A 00"),
       "timestamp: 1767004800\non_demand_data {\n}\n"},
      {"vlx.QuillonWearHistoryEntry", on_demand, hex("08 07 10 C0 84 3D 1D 00 00 C8 42"),
       "timestamp: 7\ncapacity_bytes: 1000000\nhealth_percent: 100\n"},
      {"vlx.LEBEraseCount", on_demand, hex("08 0C 10 80 1B 18 01"),
       "leb_num: 12\nerase_count: 3456\nis_bad: true\n"},
      {"vlx.QuillonTemperatureHistoryEntry", on_demand,
       hex("08 64 10 C8 01 18 FB FF FF FF FF FF FF FF FF 01 20 03"),
       "start_timestamp: 100\nend_timestamp: 200\navg_temp_c: -5\nmax_temp_c: 3\n"},
      {"vlx.QuillonUsageHistoryEntry", on_demand, hex("08 09 10 FF FF FF FF FF FF FF FF FF 01"),
       "timestamp: 9\nusage_bytes: 18446744073709551615\n"},
  };
  for (const decode_case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + to_hex(c.bytes));
    EXPECT_EQ(decode(c.type, c.schema, c.bytes), c.text);
  }
}

TEST(AgentMessagesPeer, OrdersEncodedByProtocParseToTheirValues) {
  const char* const text =
      "send_all_data: true\n"
      "short_term_push_interval_sec: 5\n"
      "orders_key: \"0f3a9c\"\n"
      "session_id: \"s1\"\n"
      "update {\n"
      "  uuid: \"cmd-7\"\n"
      "  type: MO_TYPE_COMMAND\n"
      "  full_update: true\n"
      "  attr_update { attr_id: 1792 update_type: UT_UPDATE int32_val: 4 }\n"
      "  attr_update { attr_id: 1793 update_type: UT_UPDATE string_val: \"nbm-0\" }\n"
      "  update_type: UT_ADD\n"
      "}\n";
  const protoc_result r = protoc("--encode=vlx.AgentOrders", agent_orders, text);
  ASSERT_EQ(r.status, 0);
  vlx::AgentOrders orders;
  ASSERT_TRUE(orders.ParseFromString(r.out));
  EXPECT_TRUE(orders.GetReflection()->GetUnknownFields(orders).empty());
  ASSERT_TRUE(orders.has_send_all_data());
  EXPECT_TRUE(orders.send_all_data());
  ASSERT_TRUE(orders.has_short_term_push_interval_sec());
  EXPECT_EQ(orders.short_term_push_interval_sec(), 5);
  EXPECT_EQ(orders.orders_key(), "0f3a9c");
  EXPECT_EQ(orders.session_id(), "s1");
  EXPECT_FALSE(orders.has_short_term_disable_updates() || orders.has_long_term_push_interval_sec() ||
               orders.has_disconnect_permanently());
  EXPECT_EQ(orders.requested_files_size(), 0);
  ASSERT_EQ(orders.update_size(), 1);
  const vlx::ObjectUpdatePb& u = orders.update(0);
  EXPECT_EQ(u.uuid(), "cmd-7");
  ASSERT_TRUE(u.has_type());
  EXPECT_EQ(u.type(), MO_TYPE_COMMAND);
  EXPECT_TRUE(u.full_update());
  ASSERT_TRUE(u.has_update_type());
  EXPECT_EQ(u.update_type(), UT_ADD);
  ASSERT_EQ(u.attr_update_size(), 2);
  EXPECT_EQ(u.attr_update(0).attr_id(), 1792);
  EXPECT_EQ(u.attr_update(0).update_type(), UT_UPDATE);
  EXPECT_EQ(u.attr_update(0).int32_val(), 4);
  EXPECT_EQ(u.attr_update(1).attr_id(), 1793);
  EXPECT_EQ(u.attr_update(1).string_val(), "nbm-0");
  EXPECT_FALSE(u.attr_update(1).has_int32_val());
  // Both writers put the fields in number order.
  EXPECT_EQ(to_hex(orders.SerializeAsString()), to_hex(r.out));
}

TEST(AgentMessagesPeer, PayloadEnvelopeWrittenHereDecodesWithProtoc) {
  vlx::AgentPayload payload;
  payload.set_timestamp(1767004800);
  vlx::ObjectUpdatePb* host = payload.add_mobj_update();
  host->set_type(MO_TYPE_HOST);
  host->set_uuid("host-1");
  host->set_full_update(true);
  vlx::AttributeUpdatePb* name = host->add_attr_update();
  name->set_attr_id(1);
  name->set_update_type(UT_UPDATE);
  name->set_string_val("esx-7");
  vlx::AttributeUpdatePb* ratio = host->add_attr_update();
  ratio->set_attr_id(2);
  ratio->set_update_type(UT_UPDATE);
  ratio->set_double_val(1.5);
  vlx::ObjectUpdatePb* gone = payload.add_mobj_update();
  gone->set_type(MO_TYPE_DISK);
  gone->set_uuid("disk-9");
  gone->set_full_update(false);
  gone->set_update_type(UT_REMOVE);

  vlx::AgentPayloadEnvelope envelope;
  envelope.set_version(3);
  envelope.set_agent_uuid("agent-1");
  envelope.set_payload(payload.SerializeAsString());
  envelope.set_is_localhost(false);
  const std::string outer = decode("vlx.AgentPayloadEnvelope", agent_payload, envelope.SerializeAsString());

  const std::string head = "version: 3\nagent_uuid: \"agent-1\"\npayload: \"";
  const std::string tail = "\"\nis_localhost: false\n";
  ASSERT_GT(outer.size(), head.size() + tail.size()) << outer;
  EXPECT_EQ(outer.substr(0, head.size()), head);
  EXPECT_EQ(outer.substr(outer.size() - tail.size()), tail);
  const std::string inner = unescape(outer.substr(head.size(), outer.size() - head.size() - tail.size()));
  EXPECT_EQ(decode("vlx.AgentPayload", agent_payload, inner),
            "timestamp: 1767004800\n"
            "mobj_update {\n"
            "  uuid: \"host-1\"\n"
            "  type: MO_TYPE_HOST\n"
            "  full_update: true\n"
            "  attr_update {\n"
            "    attr_id: 1\n"
            "    update_type: UT_UPDATE\n"
            "    string_val: \"esx-7\"\n"
            "  }\n"
            "  attr_update {\n"
            "    attr_id: 2\n"
            "    update_type: UT_UPDATE\n"
            "    double_val: 1.5\n"
            "  }\n"
            "}\n"
            "mobj_update {\n"
            "  uuid: \"disk-9\"\n"
            "  type: MO_TYPE_DISK\n"
            "  full_update: false\n"
            "  update_type: UT_REMOVE\n"
            "}\n");
}

}  // namespace
