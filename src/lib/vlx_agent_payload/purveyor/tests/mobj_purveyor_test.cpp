// The purveyor over a small test manager of commands: what a sequence of
// notices leaves in the pending layer after a preparation and what the
// payload then carries, the critical-data question, and notices arriving on
// one thread while another builds and confirms payloads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "purveyor_test_support.h"
#include "vlx_agent_payload/purveyor/pb_purveyor.h"
#include "vlx_agent_payload/transforms/generated/pb_transforms.h"
#include "vlx_mgmt/command/generated/command.h"

namespace {

using namespace purveyor_test;
using strings = std::vector<std::string>;
using mot = managed_object_type;

// Command keys: uuid, status (critical), origin_cm and source (not critical).
constexpr unsigned short k_uuid = 1;
constexpr unsigned short k_status = 5;
constexpr unsigned short k_origin = 315;
constexpr unsigned short k_source = 12;

mobj_bucket_ptr command(const std::string& uuid) {
  auto r = boost::make_shared<vlx::command_priv>();
  r->set_string_val(k_uuid, str(uuid));
  r->set_uint64_val(k_status, 3);
  r->set_string_val(k_origin, str("cm"));
  return r;
}

// "A=all B=5,315": every entry of a pending map, "none" for an empty map.
std::string describe(const vlx::uuid_bitset_map_t& map) {
  std::ostringstream out;
  for (const auto& [uuid, b] : map) {
    if (out.tellp() > 0) out << ' ';
    out << uuid << '=';
    if (b->count() == static_cast<int>(attribute_bitset::size)) {
      out << "all";
      continue;
    }
    const char* sep = "";
    for (unsigned k : keys_of(*b)) {
      out << sep << k;
      sep = ",";
    }
  }
  return out.tellp() > 0 ? out.str() : "none";
}

std::string describe(const vlx::uuid_set_t& set) {
  std::string out;
  for (const auto& uuid : set) out += (out.empty() ? "" : " ") + uuid;
  return out.empty() ? "none" : out;
}

class purveyor : public providers {
 protected:
  void SetUp() override {
    providers::SetUp();
    mgr_ = boost::make_shared<test_manager>(mot::COMMAND);
    p_ = boost::make_shared<vlx::pb_purveyor>(
        mot::COMMAND, mgr_, &vlx::command_pb_transform::transform_to_pb, false);
  }
  void TearDown() override {
    p_.reset();
    mgr_.reset();
    providers::TearDown();
  }
  // Objects the manager holds before init.
  void existing(const strings& uuids) {
    for (const auto& u : uuids) mgr_->add(u, command(u), false);
  }
  strings build(bool send_all = false) {
    vlx::AgentPayload payload;
    EXPECT_TRUE(p_->construct_protobuf_payload(payload, send_all));
    return describe_payload(payload, mot::COMMAND);
  }

  boost::shared_ptr<test_manager> mgr_;
  boost::shared_ptr<vlx::pb_purveyor> p_;
};

TEST_F(purveyor, notice_scenarios) {
  struct row {
    const char* what;
    strings existing;                 // held by the manager before init
    std::function<void()> notices;    // then these, then one preparation
    std::string changed, unavailable, objects;
    strings payload;
    strings errors;
  };
  const std::vector<row> rows = {
      {"available, then unavailable", {},
       [&] {
         mgr_->add("A", command("A"));
         mgr_->remove("A");
       },
       "none", "none", "A", {"A remove"}, {}},
      {"unavailable, then available", {"A"},
       [&] {
         mgr_->remove("A");
         mgr_->add("A", command("A"));
       },
       "A=all", "A=", "none", {"A full 315u 5u 1u"}, {}},
      {"reported removed in an unconfirmed payload, then available", {"A"},
       [&] {
         mgr_->remove("A");
         p_->prepare_for_payload_population();
         EXPECT_EQ(build(), strings{"A remove"});
         mgr_->add("A", command("A"));
       },
       "A=all", "A=", "none", {"A full 315u 5u 1u"}, {}},
      {"attribute changed, then removed", {"A"},
       [&] {
         mgr_->change("A", bits({k_origin}), bits({}));
         mgr_->change("A", bits({}), bits({k_origin}));
       },
       "A=", "A=315", "none", {"A part 315r"}, {}},
      {"attribute removed, then changed", {"A"},
       [&] {
         mgr_->change("A", bits({}), bits({k_origin}));
         mgr_->change("A", bits({k_origin}), bits({}));
       },
       "A=315", "A=", "none", {"A part 315u"}, {}},
      {"changed, then removed across two preparations", {"A"},
       [&] {
         mgr_->change("A", bits({k_origin}), bits({}));
         p_->prepare_for_payload_population();
         mgr_->change("A", bits({}), bits({k_origin}));
       },
       "A=", "A=315", "none", {"A part 315r"}, {}},
      {"removed, then changed across two preparations", {"A"},
       [&] {
         mgr_->change("A", bits({}), bits({k_origin}));
         p_->prepare_for_payload_population();
         mgr_->change("A", bits({k_origin}), bits({}));
       },
       "A=315", "A=", "none", {"A part 315u"}, {}},
      {"change notice for an object never seen", {},
       [&] {
         mgr_->add("B", command("B"), false);
         mgr_->change("B", bits({k_status}), bits({}));
       },
       "B=all", "B=", "none", {"B full 315u 5u 1u"}, {}},
      {"objects registered by init", {"A", "B"}, [] {}, "A= B=", "A= B=", "none", {}, {}},
      {"two preparations without a confirmed send: the union by the merge rule", {"A", "B"},
       [&] {
         mgr_->change("A", bits({k_origin, k_status}), bits({}));
         mgr_->change("B", bits({k_status}), bits({}));
         p_->prepare_for_payload_population();
         EXPECT_EQ(build(), (strings{"A part 315u 5u", "B part 5u"}));
         mgr_->change("A", bits({}), bits({k_status}));
         mgr_->change("B", bits({k_origin}), bits({}));
       },
       "A=315 B=5,315", "A=5 B=", "none", {"A part 315u 5r", "B part 315u 5u"}, {}},
      {"confirmed send", {"A", "B"},
       [&] {
         mgr_->change("A", bits({k_origin}), bits({k_status}));
         mgr_->remove("B");
         p_->prepare_for_payload_population();
         EXPECT_EQ(build(), (strings{"A part 315u 5r", "B remove"}));
         p_->payload_sent_successfully();
         EXPECT_EQ(describe(p_->get_changed_object_attributes_for_payload()), "A=");
         p_->payload_sent_successfully();
       },
       "A=", "A=", "none", {}, {}},
      {"notice for another type, or a null handle", {"A"},
       [&] {
         mgr_->announce_availability("X", true, mot::HOST);
         mgr_->announce_availability("A", false, mot::HOST);
         mgr_->change("A", bits({k_status}), bits({}), mot::HOST);
         mgr_->change("Y", bits({k_status}), bits({}), mot::NBM);
         mgr_->announce_null_handle();
       },
       "A=", "A=", "none", {}, {"object_availablity_changed called with null managed object"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    existing(r.existing);
    p_->init();
    r.notices();
    p_->prepare_for_payload_population();
    EXPECT_EQ(describe(p_->get_changed_object_attributes_for_payload()), r.changed);
    EXPECT_EQ(describe(p_->get_unavailable_object_attributes_for_payload()), r.unavailable);
    EXPECT_EQ(describe(p_->get_unavailable_objects_for_payload()), r.objects);
    EXPECT_EQ(build(), r.payload);
    EXPECT_EQ(os_errors(), r.errors);
    TearDown();
  }
}

TEST_F(purveyor, send_all_gives_every_known_object_whole_and_keeps_the_removals) {
  existing({"A", "B", "C"});
  p_->init();
  mgr_->change("A", bits({}), bits({k_origin}));
  mgr_->remove("C");
  p_->prepare_for_payload_population();
  p_->mark_send_all_data();
  EXPECT_EQ(describe(p_->get_changed_object_attributes_for_payload()), "A=all B=all");
  EXPECT_EQ(describe(p_->get_unavailable_object_attributes_for_payload()), "A= B=");
  EXPECT_EQ(describe(p_->get_unavailable_objects_for_payload()), "C");
  EXPECT_EQ(build(true), (strings{"A full 315u 5u 1u", "B full 315u 5u 1u", "C remove"}));
}

TEST_F(purveyor, a_payload_never_confirmed_is_sent_again_with_what_came_since) {
  existing({"A"});
  p_->init();
  mgr_->change("A", bits({k_status}), bits({}));
  p_->prepare_for_payload_population();
  EXPECT_EQ(build(), strings{"A part 5u"});
  p_->prepare_for_payload_population();
  EXPECT_EQ(build(), strings{"A part 5u"}) << "pending until confirmed";
  p_->payload_sent_successfully();
  p_->prepare_for_payload_population();
  EXPECT_EQ(build(), strings{});
}

TEST_F(purveyor, critical_data_changed) {
  struct row {
    const char* what;
    bool providers;  // false: no provider, so the critical set is empty
    std::function<void()> notices;
    bool answer;
  };
  const std::vector<row> rows = {
      {"an object became unavailable", true, [&] { mgr_->remove("A"); }, true},
      {"a critical attribute changed (a command's status)", true,
       [&] { mgr_->change("A", bits({k_status}), bits({})); }, true},
      {"a critical attribute lost its value", true,
       [&] { mgr_->change("A", bits({}), bits({k_status})); }, true},
      {"a non-critical attribute changed", true,
       [&] { mgr_->change("A", bits({k_origin, k_source}), bits({})); }, false},
      {"nothing happened", true, [] {}, false},
      {"empty critical set, an object became available", false,
       [&] { mgr_->add("B", command("B")); }, false},
      {"empty critical set, an object became unavailable", false, [&] { mgr_->remove("A"); },
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    if (!r.providers) vlx::attribute_table::finalize();
    existing({"A"});
    p_->init();
    r.notices();
    EXPECT_EQ(p_->critical_data_changed(), r.answer);
    p_->prepare_for_payload_population();
    EXPECT_FALSE(p_->critical_data_changed()) << "a preparation takes it all";
    EXPECT_TRUE(os_errors().empty());
    TearDown();
  }
}

TEST_F(purveyor, init_subscribes_and_destruction_disconnects) {
  existing({"A"});
  EXPECT_EQ(mgr_->subscribers(), 0u);
  p_->init();
  EXPECT_EQ(mgr_->subscribers(), 2u);
  p_->shutdown();
  mgr_->change("A", bits({k_status}), bits({}));
  p_->prepare_for_payload_population();
  EXPECT_EQ(build(), strings{"A part 5u"}) << "notices are still recorded after shutdown";
  p_.reset();
  EXPECT_EQ(mgr_->subscribers(), 0u);
  mgr_->change("A", bits({k_status}), bits({}));  // reaches nobody
}

TEST(purveyor_merge, a_newer_report_wins_attribute_by_attribute) {
  auto changed = boost::make_shared<attribute_bitset>(bits({1, 2, 3}));
  auto removed = boost::make_shared<attribute_bitset>(bits({4, 5}));
  vlx::mobj_purveyor::update_bitsets(changed, bits({4, 6}), removed, bits({2, 7}));
  EXPECT_EQ(keys_of(*changed), (std::vector<unsigned>{1, 3, 4, 6}));
  EXPECT_EQ(keys_of(*removed), (std::vector<unsigned>{2, 5, 7}));
}

// One thread announces, changes and removes 100 objects while another
// prepares, builds and confirms payloads. Every string attribute change of
// an object that stays is reported in exactly one payload; an object that
// goes is reported removed once and nothing after; one that goes and comes
// back ends with one full update.
TEST_F(purveyor, notices_while_payloads_are_built) {
  // The command's string attributes, all held by the records here.
  const std::vector<unsigned short> keys = {237, 315, 1448, 1049, 12, 13, 1738};
  auto record = [&](const std::string& uuid) {
    auto r = command(uuid);
    for (unsigned short k : keys) r->set_string_val(k, str("v"));
    return r;
  };
  strings uuids;
  for (int i = 0; i < 100; ++i) {
    std::ostringstream u;
    u << 'o' << (i < 10 ? "0" : "") << i;
    uuids.push_back(u.str());
    mgr_->add(u.str(), record(u.str()), false);
  }
  p_->init();

  std::map<std::pair<std::string, int>, int> changes;  // (uuid, key) -> reports
  std::map<std::string, int> removals, fulls;
  std::map<std::string, std::string> last;
  auto cycle = [&] {
    p_->prepare_for_payload_population();
    vlx::AgentPayload payload;
    EXPECT_TRUE(p_->construct_protobuf_payload(payload, false));
    p_->payload_sent_successfully();
    for (const auto& u : payload.mobj_update()) {
      if (u.has_update_type()) {
        ++removals[u.uuid()];
        last[u.uuid()] = "removed";
      } else if (u.full_update()) {
        ++fulls[u.uuid()];
        last[u.uuid()] = "full";
      } else {
        for (const auto& a : u.attr_update()) {
          EXPECT_EQ(a.update_type(), UT_UPDATE);
          ++changes[{u.uuid(), static_cast<int>(a.attr_id())}];
        }
        last[u.uuid()] = "changed";
      }
    }
    return payload.mobj_update_size();
  };

  std::atomic<bool> done{false};
  std::thread notifier([&] {
    for (unsigned short k : keys)
      for (std::size_t i = 0; i < uuids.size(); ++i) mgr_->change(uuids[i], bits({k}), bits({}));
    for (std::size_t i = 0; i < uuids.size(); i += 4) mgr_->remove(uuids[i]);
    for (std::size_t i = 1; i < uuids.size(); i += 4) {
      mgr_->remove(uuids[i]);
      mgr_->add(uuids[i], record(uuids[i]));
    }
    done = true;
  });
  int cycles = 0;
  while (!done) {
    cycle();
    ++cycles;
  }
  notifier.join();
  cycle();
  EXPECT_EQ(cycle(), 0) << "nothing is reported twice";

  for (std::size_t i = 0; i < uuids.size(); ++i) {
    const std::string& u = uuids[i];
    SCOPED_TRACE(u);
    if (i % 4 == 0) {
      EXPECT_EQ(removals[u], 1);
      EXPECT_EQ(last[u], "removed");
      for (unsigned short k : keys) EXPECT_LE((changes[{u, k}]), 1);
    } else if (i % 4 == 1) {
      EXPECT_LE(removals[u], 1);
      EXPECT_EQ(fulls[u], 1);
      EXPECT_EQ(last[u], "full");
    } else {
      EXPECT_EQ(removals[u], 0);
      EXPECT_EQ(fulls[u], 0);
      for (unsigned short k : keys) EXPECT_EQ((changes[{u, k}]), 1) << k;
    }
  }
  RecordProperty("payload_cycles", cycles);
}

}  // namespace
