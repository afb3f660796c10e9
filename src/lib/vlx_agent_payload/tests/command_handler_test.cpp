// The management server's command handler over a real data manager with
// the management product: what a command object's entries write into the
// record by storage kind, which updates are commands at all, and commands
// started in order, one per call, through the real command manager.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "agent_world.h"
#include "vlx_agent_payload/commands/korv_command_handler.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt_mzl/mzl_attribute_table_provider.h"
#include "vlx_mgmt_mzl/product_hooks.h"

namespace {

using agent_world::attr;
using agent_world::dbl;
using agent_world::i32;
using agent_world::i64;
using agent_world::text;
using vlx::managed_object_type;

class command_handler : public agent_world::world {
 protected:
  void SetUp() override {
    world::SetUp();
    handler_ = std::make_unique<vlx::korv_command_handler>(dm_);
  }
  void TearDown() override {
    handler_.reset();
    vlx::register_new_bucket_provider(vlx::sdk_product_type::MZL,
                                      [](managed_object_type::enumeration) {
                                        return vlx::mobj_bucket_ptr();
                                      });
    vlx::register_new_bucket_provider(vlx::sdk_product_type::MGMT, &vlx::new_mgmt_bucket);
    world::TearDown();
  }
  std::unique_ptr<vlx::korv_command_handler> handler_;
};

TEST_F(command_handler, entries_are_written_by_the_storage_kind_of_their_attribute) {
  // The device product's records and schema, for the kinds a command record
  // has none of.
  vlx::attribute_table::providers_.push_back(
      boost::make_shared<vlx::mzl_attribute_table_provider>());
  vlx::register_new_bucket_provider(vlx::sdk_product_type::MZL, &vlx::new_mzl_bucket);
  struct row {
    const char* name;
    int type;
    attr entry;
    std::function<bool(const vlx::mobj_bucket&)> check;
  };
  const row rows[] = {
      {"uint16 from int32_val keeps the low 16 bits", MO_TYPE_NBM, i32(72, 70000),
       [](const vlx::mobj_bucket& r) { return r.get_uint16_val(72) == 4464; }},
      {"uint8 keeps the low 8 bits", MO_TYPE_NBM, i32(208, 300),
       [](const vlx::mobj_bucket& r) { return r.get_uint8_val(208) == 44; }},
      {"uint32 keeps the bits of a negative int32_val", MO_TYPE_COMMAND, i32(4, -1),
       [](const vlx::mobj_bucket& r) { return r.get_uint32_val(4) == 4294967295u; }},
      {"float from double_val rounded to single precision", MO_TYPE_NBM, dbl(80, 0.1),
       [](const vlx::mobj_bucket& r) { return r.get_float_val(80) == 0.1f; }},
      {"string copied", MO_TYPE_COMMAND, text(1, "cmd-7"),
       [](const vlx::mobj_bucket& r) { auto v = r.get_string_val(1); return v && *v == "cmd-7"; }},
      {"uint64 from int64_val", MO_TYPE_COMMAND, i64(1060, 0x123456789),
       [](const vlx::mobj_bucket& r) { return r.get_uint64_val(1060) == 0x123456789u; }},
      {"int64 from int64_val", MO_TYPE_NBM, i64(534, -5),
       [](const vlx::mobj_bucket& r) { return r.get_int64_val(534) == -5; }},
      {"enumeration from int64_val", MO_TYPE_COMMAND, i64(3, 16),
       [](const vlx::mobj_bucket& r) { return r.get_uint64_val(3) == 16u; }},
      {"attr_id 65537 acts as key 1", MO_TYPE_COMMAND, text(65537, "cmd-8"),
       [](const vlx::mobj_bucket& r) { auto v = r.get_string_val(1); return v && *v == "cmd-8"; }},
      {"the largest float is written", MO_TYPE_NBM, dbl(80, std::numeric_limits<float>::max()),
       [](const vlx::mobj_bucket& r) {
         return r.get_float_val(80) == std::numeric_limits<float>::max();
       }},
      // A double beyond the float range has no float value; NaN and the
      // infinities are no parameter.
      {"a double beyond the float range is not written", MO_TYPE_NBM, dbl(80, -1e39),
       [](const vlx::mobj_bucket& r) { return !r.has_val(80); }},
      {"NaN is not written", MO_TYPE_NBM, dbl(80, std::numeric_limits<double>::quiet_NaN()),
       [](const vlx::mobj_bucket& r) { return !r.has_val(80); }},
      {"infinity is not written", MO_TYPE_NBM, dbl(80, std::numeric_limits<double>::infinity()),
       [](const vlx::mobj_bucket& r) { return !r.has_val(80); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vlx::ObjectUpdatePb u;
    u.set_type(static_cast<MobjTypePb>(r.type));
    u.set_full_update(true);
    // An unknown key beside the entry is skipped; the entry still counts.
    agent_world::fill(u, {i32(2110 + 1, 5), r.entry});
    agent_world::log_capture lines({"korv_command_handler"});
    vlx::mobj_bucket_ptr record = vlx::korv_command_handler::bucket_for_update(u);
    ASSERT_TRUE(record);
    EXPECT_TRUE(r.check(*record));
    // A refused value is told at DEBUG only.
    const bool refused = r.entry.k == attr::DBL && !record->has_val(80);
    EXPECT_EQ(lines.at(log4cxx::Level::DEBUG_INT).size(), refused ? 1u : 0u);
    EXPECT_TRUE(lines.problems().empty());
  }
}

TEST_F(command_handler, only_additions_of_command_objects_with_uuid_type_and_update_type_queue) {
  struct row {
    const char* name;
    std::function<void(vlx::ObjectUpdatePb&)> spoil;
    bool queued;
  };
  const row rows[] = {
      {"a complete addition", [](vlx::ObjectUpdatePb&) {}, true},
      {"UT_UPDATE", [](vlx::ObjectUpdatePb& u) { u.set_update_type(UT_UPDATE); }, false},
      {"no uuid", [](vlx::ObjectUpdatePb& u) { u.clear_uuid(); }, false},
      {"no update_type", [](vlx::ObjectUpdatePb& u) { u.clear_update_type(); }, false},
      {"no type", [](vlx::ObjectUpdatePb& u) { u.clear_type(); }, false},
      {"an NBM object", [](vlx::ObjectUpdatePb& u) { u.set_type(MO_TYPE_NBM); }, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vlx::korv_command_handler handler(dm_);
    google::protobuf::RepeatedPtrField<vlx::ObjectUpdatePb> updates;
    agent_world::add_command(&updates, "c1", agent_world::k_agent_uuid, managed_object_type::HOST);
    r.spoil(updates[0]);
    handler.queue_commands(updates);
    EXPECT_EQ(handler.has_queued_commands(), r.queued);
  }
}

TEST_F(command_handler, queued_commands_start_in_order_one_per_call) {
  google::protobuf::RepeatedPtrField<vlx::ObjectUpdatePb> updates;
  for (const char* id : {"c1", "c2", "c3"})
    agent_world::add_command(&updates, id, agent_world::k_agent_uuid, managed_object_type::HOST);
  handler_->queue_commands(updates);
  for (const char* id : {"c1", "c2", "c3"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(handler_->has_queued_commands());
    EXPECT_TRUE(handler_->process_command());
    EXPECT_EQ(started_->back(), id);
  }
  EXPECT_EQ(*started_, (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_FALSE(handler_->has_queued_commands());
  EXPECT_FALSE(handler_->process_command());
  EXPECT_EQ(started_->size(), 3u);
}

TEST_F(command_handler, commands_are_queued_whole_or_not_at_all) {
  google::protobuf::RepeatedPtrField<vlx::ObjectUpdatePb> first, more;
  agent_world::add_command(&first, "c1", agent_world::k_agent_uuid, managed_object_type::HOST);
  handler_->queue_commands(first);
  for (const char* id : {"c2", "c3", "c4"})
    agent_world::add_command(&more, id, agent_world::k_agent_uuid, managed_object_type::HOST);
  // The record of the third update cannot be made.
  int made = 0;
  vlx::register_new_bucket_provider(
      vlx::sdk_product_type::MGMT, [&made](managed_object_type::enumeration type) {
        if (type == managed_object_type::COMMAND && ++made == 3) throw std::bad_alloc();
        return vlx::new_mgmt_bucket(type);
      });
  EXPECT_THROW(handler_->queue_commands(more), std::bad_alloc);
  EXPECT_EQ(made, 3);
  EXPECT_TRUE(handler_->process_command());
  EXPECT_FALSE(handler_->has_queued_commands());
  EXPECT_EQ(*started_, std::vector<std::string>{"c1"});
  // Once records can be made again, the same updates queue in full.
  handler_->queue_commands(more);
  while (handler_->has_queued_commands()) handler_->process_command();
  EXPECT_EQ(*started_, (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
}

TEST_F(command_handler, a_record_without_command_uuid_is_refused_by_the_command_manager) {
  agent_world::log_capture lines({"command_mgr"});
  google::protobuf::RepeatedPtrField<vlx::ObjectUpdatePb> updates;
  agent_world::add_command(&updates, "c1", agent_world::k_agent_uuid, managed_object_type::HOST);
  // The object's uuid is there, the record's uuid entry is not.
  updates[0].mutable_attr_update()->erase(updates[0].mutable_attr_update()->begin());
  handler_->queue_commands(updates);
  ASSERT_TRUE(handler_->has_queued_commands());
  EXPECT_FALSE(handler_->process_command());
  EXPECT_FALSE(handler_->has_queued_commands());
  EXPECT_TRUE(started_->empty());
  EXPECT_EQ(lines.at(log4cxx::Level::ERROR_INT), std::vector<std::string>{"command missing uuid"});
}

}  // namespace
