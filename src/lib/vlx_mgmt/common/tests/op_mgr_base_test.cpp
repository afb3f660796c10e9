// Operation managers: registering and retiring operations, the finished
// records, and the process-wide registry of objects preventing exit.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vlx_mgmt/common/tests/data_mgr_test_support.h"

namespace {

using namespace dm_test;

struct availability_event {
  std::string uuid;
  bool available;
  bool operator==(const availability_event& o) const {
    return uuid == o.uuid && available == o.available;
  }
};

class op_mgr : public ::testing::Test {
 protected:
  void SetUp() override {
    dm_ = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
    mgr_ = boost::make_shared<fake_op_mgr>(*dm_);
    mgr_->register_mobj_availability(
        [this](boost::shared_ptr<vlx::hnd_identity> h, bool a) {
          seen_.push_back({*h->get_uuid(), a});
        });
    mgr_->register_mobj_changes(changes_.slot());
  }
  void TearDown() override {
    mgr_.reset();
    dm_.reset();
  }
  std::set<std::string> uuids() const {
    std::set<std::string> out;
    mgr_->get_mobj_uuids(out);
    return out;
  }

  std::unique_ptr<vlx::vortel_data_mgr> dm_;
  boost::shared_ptr<fake_op_mgr> mgr_;
  std::vector<availability_event> seen_;
  mobj_test::change_recorder changes_;
};

TEST_F(op_mgr, a_sub_operation_gets_its_parent_and_first_refresh_but_is_not_listed) {
  auto sub = mgr_->create_operation("sub-1", "nbm-3", /*sub=*/true, 2);
  EXPECT_TRUE(uuids().empty());
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(*sub->get_op_parent_obj(), "nbm-3");
  EXPECT_TRUE(sub->get_generic_cached_data());  // init ran

  auto listed = mgr_->create_operation("op-1", "nbm-3", /*sub=*/false, 2);
  EXPECT_EQ(uuids(), std::set<std::string>{"op-1"});
  EXPECT_EQ(seen_, (std::vector<availability_event>{{"op-1", true}}));
  EXPECT_EQ(mgr_->get_mobj_handle("op-1"), listed);

  // Only the listed operation's changes reach the manager's listeners.
  for (auto& op : {sub, listed}) {
    op->start();
    op->release();
    op->wait_for_step(1);
    op->update_data_cache(false);
  }
  ASSERT_EQ(changes_.events.size(), 1u);
  EXPECT_EQ(changes_.events[0].uuid, "op-1");
  EXPECT_EQ(changes_.events[0].changed,
            (std::vector<std::uint32_t>{k_op_status, k_op_progress}));
}

TEST_F(op_mgr, two_operations_of_one_uuid_announce_twice_and_the_later_is_listed) {
  auto first = mgr_->create_operation("op-1", "nbm-0");
  auto second = mgr_->create_operation("op-1", "nbm-0");
  EXPECT_EQ(seen_, (std::vector<availability_event>{{"op-1", true}, {"op-1", true}}));
  EXPECT_EQ(mgr_->get_mobj_handle("op-1"), second);

  // Retiring the replaced one leaves the live one listed and unrecorded.
  vlx::op_hnd_base_ptr stale(first);
  mgr_->destroy_operation(stale);
  EXPECT_FALSE(stale);
  EXPECT_EQ(mgr_->get_mobj_handle("op-1"), second);
  EXPECT_FALSE(mgr_->get_finished_bucket("op-1"));
  vlx::op_hnd_base_ptr live(second);
  mgr_->destroy_operation(live);
  EXPECT_EQ(mgr_->get_finished_bucket("op-1"), second->get_generic_cached_data());
  EXPECT_TRUE(uuids().empty());
}

TEST_F(op_mgr, a_retired_record_stays_readable_and_a_second_retirement_keeps_it) {
  EXPECT_FALSE(mgr_->get_finished_bucket("op-1"));
  auto op = mgr_->create_operation("op-1", "nbm-0");
  vlx::op_hnd_base_ptr first(op);
  vlx::op_hnd_base_ptr second(op);
  const vlx::mobj_bucket_ptr at_retirement = op->get_generic_cached_data();

  mgr_->destroy_operation(first);
  EXPECT_FALSE(first);
  EXPECT_TRUE(uuids().empty());
  EXPECT_EQ(mgr_->get_finished_bucket("op-1"), at_retirement);
  EXPECT_EQ(mgr_->get_generic_cached_data("op-1"), at_retirement);
  EXPECT_EQ(seen_.size(), 1u);  // the removal is not announced

  op->set_status(operation_status::STOPPED);
  op->update_data_cache(false);  // a later record, never retired
  mgr_->destroy_operation(second);
  EXPECT_FALSE(second);
  EXPECT_EQ(mgr_->get_finished_bucket("op-1"), at_retirement);

  vlx::op_hnd_base_ptr none;
  mgr_->destroy_operation(none);
  mgr_->update_handles_with_op(none, str("nbm-0"));
  EXPECT_TRUE(uuids().empty());
  EXPECT_FALSE(mgr_->get_finished_bucket(""));
}

TEST_F(op_mgr, retired_records_are_kept_up_to_the_latest_thousand) {
  const std::size_t kept = vlx::op_mgr_base::FINISHED_BUCKETS_KEPT;
  ASSERT_EQ(kept, 1000u);
  auto retire = [&](const std::string& uuid) {
    vlx::op_hnd_base_ptr op = mgr_->create_operation(uuid, "nbm-0");
    mgr_->destroy_operation(op);
  };
  for (std::size_t i = 0; i < kept; ++i) retire("op-" + std::to_string(i));
  EXPECT_TRUE(mgr_->get_finished_bucket("op-0"));
  retire("op-0");  // retired again: now the newest
  retire("op-1000");
  EXPECT_TRUE(mgr_->get_finished_bucket("op-0"));
  EXPECT_FALSE(mgr_->get_finished_bucket("op-1"));  // the oldest left
  EXPECT_TRUE(mgr_->get_finished_bucket("op-2"));
  EXPECT_TRUE(mgr_->get_finished_bucket("op-1000"));
  retire("op-1001");
  EXPECT_FALSE(mgr_->get_finished_bucket("op-2"));
  EXPECT_TRUE(mgr_->get_finished_bucket("op-1001"));
}

// The manager passes an operation's changes on only while it holds it: a
// handle the caller keeps past the manager's end, or one taken out of the
// manager, still raises its own signal but nothing reaches the manager.
TEST_F(op_mgr, a_handle_passes_changes_through_only_while_its_manager_holds_it) {
  enum class end_of_hold { manager_destroyed, handle_removed, operation_retired };
  struct handle_case {
    const char* name;
    end_of_hold how;
  };
  const handle_case cases[] = {{"manager destroyed", end_of_hold::manager_destroyed},
                               {"handle removed", end_of_hold::handle_removed},
                               {"operation retired", end_of_hold::operation_retired}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mgr = boost::make_shared<fake_op_mgr>(*dm_);
    mobj_test::change_recorder passed;
    mgr->register_mobj_changes(passed.slot());
    auto op = mgr->create_operation("op-1", "nbm-0");
    mobj_test::change_recorder own;
    op->register_changes(own.slot());

    // Both alive: the change reaches the manager's listeners.
    op->start();
    op->release();
    op->wait_for_step(1);
    op->update_data_cache(false);
    ASSERT_EQ(passed.events.size(), 1u);
    EXPECT_EQ(passed.events[0].uuid, "op-1");
    ASSERT_EQ(own.events.size(), 1u);

    if (c.how == end_of_hold::manager_destroyed) {
      mgr.reset();  // the operation is still listed in it when it goes
    } else if (c.how == end_of_hold::handle_removed) {
      EXPECT_TRUE(mgr->remove_handle("op-1"));
    } else {
      vlx::op_hnd_base_ptr retired(op);
      mgr->destroy_operation(retired);
    }
    op->release();
    op->wait_for_step(2);
    op->update_data_cache(true);
    EXPECT_EQ(own.events.size(), 2u);  // the handle did change
    op->release(3);
    op->wait_until_ended();
    op->update_data_cache(false);
    EXPECT_EQ(own.events.size(), 3u);
    EXPECT_EQ(passed.events.size(), 1u);
  }
}

// A later operation under the same UUID takes over the pass-through; the
// replaced one's changes stop reaching the manager.
TEST_F(op_mgr, a_replaced_operation_no_longer_passes_its_changes_through) {
  auto first = mgr_->create_operation("op-1", "nbm-0");
  auto second = mgr_->create_operation("op-1", "nbm-0");
  for (auto& op : {first, second}) {
    op->start();
    op->release();
    op->wait_for_step(1);
    op->update_data_cache(false);
  }
  ASSERT_EQ(changes_.events.size(), 1u);
  EXPECT_EQ(changes_.events[0].changed,
            (std::vector<std::uint32_t>{k_op_status, k_op_progress}));
}

struct exit_log {
  std::vector<bool> prevents;
  std::vector<std::set<std::string>> sets;
  boost::signals2::scoped_connection a, b;
  exit_log() {
    a = vlx::op_mgr_base::register_prevent_exit([this](bool p) { prevents.push_back(p); });
    b = vlx::op_mgr_base::register_objects_preventing_exit(
        [this](const std::set<std::string>& s) { sets.push_back(s); });
  }
};

using set_t = std::set<std::string>;

TEST(op_mgr_prevent_exit, marks_and_clears_signal_each_change_of_emptiness_once) {
  exit_log log;
  vlx::op_mgr_base::update_object_preventing_exit(true, "A");
  vlx::op_mgr_base::update_object_preventing_exit(true, "B");
  vlx::op_mgr_base::update_object_preventing_exit(false, "A");
  EXPECT_EQ(log.prevents, std::vector<bool>{true});
  EXPECT_EQ(log.sets, (std::vector<set_t>{{"A"}, {"A", "B"}, {"B"}}));
  vlx::op_mgr_base::update_object_preventing_exit(false, "B");
  EXPECT_EQ(log.prevents, (std::vector<bool>{true, false}));
  EXPECT_EQ(log.sets.back(), set_t{});
}

TEST(op_mgr_prevent_exit, repeated_marks_and_clears_of_absent_objects) {
  exit_log log;
  vlx::op_mgr_base::update_object_preventing_exit(true, "A");
  vlx::op_mgr_base::update_object_preventing_exit(true, "A");
  EXPECT_EQ(log.prevents, std::vector<bool>{true});
  EXPECT_EQ(log.sets, (std::vector<set_t>{{"A"}, {"A"}}));
  vlx::op_mgr_base::update_object_preventing_exit(false, "Z");  // not in the set
  EXPECT_EQ(log.prevents, std::vector<bool>{true});
  EXPECT_EQ(log.sets.back(), set_t{"A"});
  vlx::op_mgr_base::update_object_preventing_exit(false, "A");
  vlx::op_mgr_base::update_object_preventing_exit(false, "A");  // already empty
  EXPECT_EQ(log.prevents, (std::vector<bool>{true, false}));
  EXPECT_EQ(log.sets.size(), 5u);
  EXPECT_EQ(log.sets.back(), set_t{});
}

}  // namespace
