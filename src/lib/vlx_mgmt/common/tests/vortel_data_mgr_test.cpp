// The central data manager: product order and availability, the manager
// order, update passes with their forced and priority rules, routing a
// record to its handle, finalisation, and one end-to-end run over a fake
// device product.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/exceptions.hpp>

#include "vlx_testing/capture_appender.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/common/time_helpers.h"

namespace {

using namespace dm_test;
using vlx::vortel_data_mgr;
using mobj_types = std::vector<managed_object_type::enumeration>;

// Whole seconds; SetUp multiplies by 1000000 because the test clock counts microseconds.
constexpr std::int64_t k_t0_s = 1700000000;

// Picks one kind of line (init, managers, commands or fini) out of the log the products share,
// keeping the order, so that a test can compare the sequence of one phase.
std::vector<std::string> starting_with(const std::vector<std::string>& all, const std::string& p) {
  std::vector<std::string> out;
  for (const auto& s : all)
    if (s.rfind(p, 0) == 0) out.push_back(s);
  return out;
}

mobj_types as_vector(const vlx::mobj_type_list_ptr& l) { return mobj_types(l->begin(), l->end()); }

// Records the types an update pass visits and answers a fixed priority set.
struct recording_callback : vlx::update_cache_callback {
  // Returns a reference to the member, so the callback has to outlive the update pass. Unless a
  // test fills answer, the returned set is empty.
  const vlx::mobj_type_ordered_set_t& mobj_type_updated(
      managed_object_type::enumeration type) override {
    visited.push_back(type);
    return answer;
  }
  mobj_types visited;
  vlx::mobj_type_ordered_set_t answer;
};

// Products go into a static registry first, then build constructs the data manager, which works
// through that registry. The hooks on the fake products therefore have to be set before build is
// called, and disc_ is filled while the creators run.
class data_mgr : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<std::vector<std::string>>();
    api_ = boost::make_shared<fake_objects_api>();
    capture_ = std::make_shared<vlx_testing::capture_appender>();
    logger_ = vlx::get_logger("vortel_data_mgr");
    // The logger is shared by name across the process, so appenders left by others are removed and
    // the capture sees this test's lines.
    logger_->removeAllAppenders();
    logger_->addAppender(capture_);
    // Debug level lets the informational lines through; one test compares them.
    logger_->setLevel(log4cxx::Level::getDebug());
    // Time stands still until a test advances it, so update intervals run out exactly when the
    // test says so.
    vlx::time_helpers::test_clock::set(k_t0_s * 1000000);
  }
  void TearDown() override {
    // The data manager goes first, because its destruction finalises the products and logs while
    // doing so. The capture and the test clock are still in place at that point, and the static
    // product registry is emptied for the next test.
    dm_.reset();
    logger_->removeAllAppenders();
    vlx::time_helpers::test_clock::reset();
  }

  // All the products write to the one log_, which is what makes the order between different
  // products visible.
  boost::shared_ptr<fake_product> add_product(sdk_product_type::enumeration type,
                                              std::vector<sdk_product_type::enumeration> deps = {}) {
    auto p = boost::make_shared<fake_product>(type, std::move(deps), log_);
    vortel_data_mgr::register_product(p);
    return p;
  }
  // The three products of the provider, in its registration order.
  void add_provider_products() {
    mgmt_ = add_product(sdk_product_type::MGMT);
    mzl_ = add_product(sdk_product_type::MZL, {sdk_product_type::MGMT});
    os_ = add_product(sdk_product_type::MZL_OS, {sdk_product_type::MGMT});
  }
  // A creator of a discovering manager over the test's API, kept for the test.
  vlx::manager_creator_fn_t disc_creator(managed_object_type::enumeration type) {
    return [this, type](const vortel_data_mgr& dm) {
      // The manager is stored in disc_ as well as returned, so a test can reach the fake's
      // counters and hooks. An entry exists only once the creator has run.
      auto m = boost::make_shared<fake_disc_mgr>(dm.get_update_interval_parser(), api_, type);
      disc_[type] = m;
      return m;
    };
  }
  // If the constructor throws, the assignment does not take place and dm_ keeps its old value,
  // which is null in the failure tests.
  void build() { dm_ = std::make_unique<vortel_data_mgr>(nullptr, false, false); }
  std::vector<std::string> messages_at(int level) const {
    std::vector<std::string> out;
    // Matches one exact level, so warnings do not show up among the errors.
    for (const auto& e : capture_->events())
      if (e->getLevel()->toInt() == level) out.push_back(e->getMessage());
    return out;
  }

  std::shared_ptr<std::vector<std::string>> log_;
  boost::shared_ptr<fake_objects_api> api_;
  boost::shared_ptr<fake_product> mgmt_, mzl_, os_;
  std::map<managed_object_type::enumeration, boost::shared_ptr<fake_disc_mgr>> disc_;
  std::unique_ptr<vortel_data_mgr> dm_;
  std::shared_ptr<vlx_testing::capture_appender> capture_;
  vlx::vlx_logger logger_;
};

TEST_F(data_mgr, products_initialise_in_dependency_order_and_finalise_in_reverse) {
  add_provider_products();
  build();
  // MZL was registered before MZL_OS, and both depend only on MGMT, yet MZL_OS comes first:
  // registration order does not decide between products that are equally ready.
  EXPECT_EQ(starting_with(*log_, "init"),
            (std::vector<std::string>{"init MGMT", "init MZL_OS", "init MZL"}));
  EXPECT_EQ(starting_with(*log_, "commands"),
            (std::vector<std::string>{"commands MGMT", "commands MZL_OS", "commands MZL"}));
  // One bit for each available product: 49 is 32 + 16 + 1. The test in which MGMT fails gets 33,
  // so 16 is the bit of MGMT.
  EXPECT_EQ(dm_->get_available_products(), 49u);
  EXPECT_TRUE(dm_->is_product_available(sdk_product_type::MZL));
  // Zero has no bit in the mask and must not count as available.
  EXPECT_FALSE(dm_->is_product_available(static_cast<sdk_product_type::enumeration>(0)));
  EXPECT_FALSE(dm_->is_product_available(sdk_product_type::HLV));
  EXPECT_TRUE(dm_->get_command_mgr());
  EXPECT_EQ(dm_->get_mgr(managed_object_type::COMMAND), dm_->get_command_mgr());
  // Drops the start-up lines so that the full log can be compared after destruction. The expected
  // order is the exact reverse of initialisation, so a product is finalised before the one it
  // depends on.
  log_->clear();
  dm_.reset();
  EXPECT_EQ(*log_, (std::vector<std::string>{"fini MZL", "fini MZL_OS", "fini MGMT"}));
  EXPECT_FALSE(vortel_data_mgr::get_product(sdk_product_type::MGMT));  // registry emptied
}

// The first case depends on a product that was not registered, the second is a true cycle of two.
// Both end in the same exception with the same text.
TEST_F(data_mgr, unmet_product_dependencies_fail_construction_and_empty_the_registry) {
  const std::vector<std::vector<std::pair<sdk_product_type::enumeration,
                                          std::vector<sdk_product_type::enumeration>>>>
      cases = {
          {{sdk_product_type::MGMT, {}}, {sdk_product_type::MZL, {sdk_product_type::HLV}}},
          {{sdk_product_type::MZL, {sdk_product_type::MZL_OS}},
           {sdk_product_type::MZL_OS, {sdk_product_type::MZL}}},
      };
  for (const auto& products : cases) {
    // The second case relies on the first failure having emptied the registry; otherwise the
    // products of the first case would still be there.
    for (const auto& p : products) add_product(p.first, p.second);
    try {
      build();
      ADD_FAILURE() << "construction succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "product dependency cycle detected");
    }
    EXPECT_FALSE(dm_);
    for (const auto& p : products) EXPECT_FALSE(vortel_data_mgr::get_product(p.first));
    // The order is settled before any product is initialised, so a failure leaves no half-started
    // product to finalise.
    EXPECT_TRUE(starting_with(*log_, "init").empty());
  }
}

TEST_F(data_mgr, a_second_product_of_one_type_replaces_the_first) {
  auto first = add_product(sdk_product_type::MGMT);
  auto second = add_product(sdk_product_type::MGMT);
  EXPECT_EQ(vortel_data_mgr::get_product(sdk_product_type::MGMT), second);
  build();
  // Both products write to the same log, so a second init line would appear here if the replaced
  // one were still in use.
  EXPECT_EQ(starting_with(*log_, "init"), std::vector<std::string>{"init MGMT"});
}

TEST_F(data_mgr, a_product_that_cannot_work_registers_nothing_but_its_dependants_run) {
  add_provider_products();
  // A false result is not an error that stops construction. The product counts as unavailable and
  // its later hooks are skipped, but products that depend on it are still initialised.
  mgmt_->init_result = false;
  mgmt_->on_register_managers = [this](vortel_data_mgr& dm) {
    dm.register_manager_creator(managed_object_type::HOST, disc_creator(managed_object_type::HOST));
  };
  mzl_->on_register_managers = [this](vortel_data_mgr& dm) {
    dm.register_manager_creator(managed_object_type::NBM, disc_creator(managed_object_type::NBM));
  };
  build();
  EXPECT_FALSE(dm_->is_product_available(sdk_product_type::MGMT));
  EXPECT_TRUE(dm_->is_product_available(sdk_product_type::MZL));
  // 49 without the 16 of MGMT.
  EXPECT_EQ(dm_->get_available_products(), 33u);
  // The hook that would register the HOST creator was set but did not run, so the type has no
  // manager. NBM, registered by the dependant product, has one.
  EXPECT_FALSE(dm_->get_mgr(managed_object_type::HOST));
  EXPECT_TRUE(dm_->get_mgr(managed_object_type::NBM));
  EXPECT_EQ(starting_with(*log_, "managers"),
            (std::vector<std::string>{"managers MZL_OS", "managers MZL"}));
  EXPECT_TRUE(starting_with(*log_, "commands MGMT").empty());
  log_->clear();
  dm_.reset();
  // MGMT has no fini line: a product whose initialisation failed is not finalised.
  EXPECT_EQ(*log_, (std::vector<std::string>{"fini MZL", "fini MZL_OS"}));
}

TEST_F(data_mgr, managers_are_created_and_initialised_before_their_dependants) {
  add_provider_products();
  std::vector<std::string> created;
  mzl_->on_register_managers = [&](vortel_data_mgr& dm) {
    for (auto t : {managed_object_type::HOST, managed_object_type::NBM}) {
      // The type is captured by value because the creator is kept and runs after the loop has
      // ended. The list is captured by reference, which works because the creators run inside
      // build, while it is still in scope.
      dm.register_manager_creator(t, [&, t](const vortel_data_mgr& d) {
        created.push_back(vlx::managed_object_type::to_string(t));
        return disc_creator(t)(d);
      });
    }
    // The first type is placed before the second in the manager order. These two calls put COMMAND
    // at the head, where other tests without them see HOST first.
    dm.register_mobj_dependency(managed_object_type::COMMAND, managed_object_type::HOST);
    dm.register_mobj_dependency(managed_object_type::COMMAND, managed_object_type::NBM);
    // Runs after all the managers exist: the 1 in the expected text says that the NBM manager,
    // created last, could already be looked up.
    dm.register_post_create_fn([&](const vortel_data_mgr& d) {
      created.push_back("post " + std::to_string(d.get_mgr(managed_object_type::NBM) != nullptr));
    });
  };
  build();
  // COMMAND is part of the order although no creator is registered for it here; the data manager
  // supplies that manager itself. That is also why it is missing from the created list.
  EXPECT_EQ(as_vector(dm_->mobj_type_dependency_order()),
            (mobj_types{managed_object_type::COMMAND, managed_object_type::HOST,
                        managed_object_type::NBM}));
  EXPECT_EQ(created, (std::vector<std::string>{"HOST", "NBM", "post 1"}));
  // Construction only creates the managers. Their init runs in the separate init call below, once
  // for each.
  EXPECT_EQ(disc_[managed_object_type::HOST]->inits, 0);
  dm_->init();
  EXPECT_EQ(disc_[managed_object_type::HOST]->inits, 1);
  EXPECT_EQ(disc_[managed_object_type::NBM]->inits, 1);
  EXPECT_TRUE(messages_at(log4cxx::Level::ERROR_INT).empty());
}

TEST_F(data_mgr, types_blocked_by_a_dependant_without_creator_get_no_manager_and_are_named) {
  add_product(sdk_product_type::MZL);
  add_product(sdk_product_type::MGMT)->on_register_managers = [this](vortel_data_mgr& dm) {
    for (auto t : {managed_object_type::HOST, managed_object_type::NBM, managed_object_type::VSU})
      dm.register_manager_creator(t, disc_creator(t));
    // The block spreads backwards: ADAPTER has no creator, so VSU, which names it as a dependant,
    // is left out, and then NBM, which names VSU, is left out too. HOST is in no such chain and
    // keeps its manager.
    dm.register_mobj_dependency(managed_object_type::VSU, managed_object_type::ADAPTER);
    dm.register_mobj_dependency(managed_object_type::NBM, managed_object_type::VSU);
  };
  build();
  EXPECT_TRUE(dm_->get_mgr(managed_object_type::HOST));
  EXPECT_FALSE(dm_->get_mgr(managed_object_type::NBM));
  EXPECT_FALSE(dm_->get_mgr(managed_object_type::VSU));
  EXPECT_FALSE(dm_->get_mgr(managed_object_type::ADAPTER));
  // The line names the two types that had a creator but got no manager, as decimal values in
  // ascending order. ADAPTER had no creator and is not listed.
  EXPECT_EQ(messages_at(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{
                "Managed-object types left out of the manager order (a dependency cycle or a "
                "dependant without a manager creator): 2,13"});
  // The pass consumes the order and the next request rebuilds it without
  // repeating the line.
  dm_->update_cache();
  dm_->update_cache();
  // Still the one line from construction, after two passes that each needed the order again.
  EXPECT_EQ(messages_at(log4cxx::Level::ERROR_INT).size(), 1u);
  // Asking for the order after the passes gives the full list again, so a pass that uses it up
  // does not leave later callers with an empty one.
  EXPECT_EQ(as_vector(dm_->mobj_type_dependency_order()),
            (mobj_types{managed_object_type::HOST, managed_object_type::COMMAND}));
}

TEST_F(data_mgr, dependant_types_of_operations_are_shared_lists_or_new_empty_ones) {
  add_product(sdk_product_type::MGMT)->on_register_managers = [](vortel_data_mgr& dm) {
    dm.register_operation_mobj_dependency(managed_object_type::NBM_FORMAT,
                                          managed_object_type::NBM);
    dm.register_operation_mobj_dependency(managed_object_type::NBM_FORMAT,
                                          managed_object_type::VSU);
    dm.register_settable_mobj_dependency(managed_object_type::NBM, managed_object_type::VSU);
  };
  build();
  auto a = dm_->get_dependant_types_for_operation(managed_object_type::NBM_FORMAT);
  // The pointers are equal, so repeated calls hand out the same list. A caller must not modify it,
  // since the change would reach the others.
  EXPECT_EQ(a, dm_->get_dependant_types_for_operation(managed_object_type::NBM_FORMAT));
  EXPECT_EQ(as_vector(a), (mobj_types{managed_object_type::NBM, managed_object_type::VSU}));
  auto e1 = dm_->get_dependant_types_for_operation(managed_object_type::NBM_ATTACH);
  auto e2 = dm_->get_dependant_types_for_operation(managed_object_type::NBM_ATTACH);
  EXPECT_TRUE(e1->empty());
  // A type without an entry gets a list of its own rather than null, so callers can iterate
  // without a check, and adding to one such list does not affect another.
  EXPECT_NE(e1, e2);
  // Set operations have their own table, separate from the one above: NBM leads to VSU here, and
  // the reverse direction is not implied.
  EXPECT_EQ(as_vector(dm_->get_dependant_types_for_set_operation(managed_object_type::NBM)),
            mobj_types{managed_object_type::VSU});
  EXPECT_TRUE(dm_->get_dependant_types_for_set_operation(managed_object_type::VSU)->empty());
}

TEST(data_mgr_csv, to_csv_joins_decimal_values_with_commas) {
  const std::set<managed_object_type::enumeration> two{managed_object_type::VSU,
                                                       managed_object_type::NBM};
  // The set iterates in ascending numeric order, whatever the order in the initialiser. There is
  // no comma at either end.
  EXPECT_EQ(vlx::string_helpers::to_csv(two.begin(), two.end()), "2,13");
  const std::set<managed_object_type::enumeration> none;
  EXPECT_EQ(vlx::string_helpers::to_csv(none.begin(), none.end()), "");
}

TEST_F(data_mgr, a_full_agent_refresh_request_makes_a_forced_pass_and_is_cleared) {
  add_product(sdk_product_type::MZL)->on_register_managers = [this](vortel_data_mgr& dm) {
    dm.register_manager_creator(managed_object_type::HOST, disc_creator(managed_object_type::HOST));
  };
  build();
  auto host = disc_[managed_object_type::HOST];
  std::vector<bool> forces;
  // Runs inside the manager's update, so it records the force flag once for each pass that reaches
  // HOST.
  host->during_update = [&] { forces.push_back(host->last_force); };

  dm_->get_requests()->full_agent_refresh = true;
  // The pending request turns this call's pass into a forced one. A single entry shows that there
  // was no ordinary pass before it.
  dm_->update_cache();
  EXPECT_EQ(forces, std::vector<bool>{true});
  EXPECT_FALSE(dm_->get_requests()->full_agent_refresh);

  forces.clear();
  host->during_update = [&] {
    forces.push_back(host->last_force);
    // Makes the request in the middle of a pass, and only the first time; without the size check
    // each pass would ask for another one.
    if (forces.size() == 1) dm_->get_requests()->full_agent_refresh = true;
  };
  dm_->update_cache();
  // The pass already under way stays unforced. The request is noticed when it ends, and a second,
  // forced pass runs before update_cache returns.
  EXPECT_EQ(forces, (std::vector<bool>{false, true}));
  EXPECT_FALSE(dm_->get_requests()->full_agent_refresh);

  forces.clear();
  host->during_update = [&] { forces.push_back(host->last_force); };
  dm_->update_cache();
  // The request was used up, so the next call is back to one ordinary pass.
  EXPECT_EQ(forces, std::vector<bool>{false});
}

TEST_F(data_mgr, operation_managers_can_be_left_out_of_update_passes) {
  boost::shared_ptr<fake_op_mgr> ops;
  add_product(sdk_product_type::MZL)->on_register_managers = [&](vortel_data_mgr& dm) {
    dm.register_manager_creator(managed_object_type::HOST, disc_creator(managed_object_type::HOST));
    dm.register_manager_creator(managed_object_type::NBM_FORMAT, [&](const vortel_data_mgr& d) {
      // Keeps the manager in the outer pointer so that its update count can be read after build.
      ops = boost::make_shared<fake_op_mgr>(d);
      return ops;
    });
  };
  build();
  recording_callback cb;
  dm_->update_cache(&cb);
  EXPECT_EQ(ops->updates, 1);
  EXPECT_EQ(cb.visited, (mobj_types{managed_object_type::HOST, managed_object_type::COMMAND,
                                    managed_object_type::NBM_FORMAT}));
  // Affects later passes, not the manager itself, which stays registered. COMMAND is still
  // visited, so commands go on being updated.
  dm_->set_update_op_mgrs(false);
  cb.visited.clear();
  dm_->update_cache(&cb);
  // Unchanged from the first pass, while HOST has gone on to its second update.
  EXPECT_EQ(ops->updates, 1);
  EXPECT_EQ(disc_[managed_object_type::HOST]->updates, 2);
  EXPECT_EQ(cb.visited, (mobj_types{managed_object_type::HOST, managed_object_type::COMMAND}));
}

TEST_F(data_mgr, priority_types_are_those_with_dependants_and_head_the_next_steps) {
  add_product(sdk_product_type::MZL)->on_register_managers = [this](vortel_data_mgr& dm) {
    for (auto t : {managed_object_type::HOST, managed_object_type::NBM, managed_object_type::VSU})
      dm.register_manager_creator(t, disc_creator(t));
    // Gives VSU a dependant, HOST. This is what lets VSU into the priority set below; NBM has none
    // and is filtered out when the set is assigned.
    dm.register_mobj_dependency(managed_object_type::VSU, managed_object_type::HOST);
  };
  build();
  dm_->set_priority_object_types({managed_object_type::VSU, managed_object_type::NBM});
  EXPECT_TRUE(dm_->priority_object_types_contains(managed_object_type::VSU));
  EXPECT_FALSE(dm_->priority_object_types_contains(managed_object_type::NBM));  // no dependants

  recording_callback cb;
  dm_->update_cache(&cb);
  EXPECT_EQ(cb.visited.front(), managed_object_type::VSU);
  // The callback answers with an empty set, and after the pass VSU no longer has priority. A
  // caller that wants it again has to ask again.
  EXPECT_FALSE(dm_->priority_object_types_contains(managed_object_type::VSU));

  // Without a callback the priority set is dropped after the first step.
  dm_->set_priority_object_types({managed_object_type::VSU});
  dm_->update_cache();
  EXPECT_FALSE(dm_->priority_object_types_contains(managed_object_type::VSU));
}

TEST_F(data_mgr, update_object_is_true_only_when_the_handle_accepts_the_record) {
  add_product(sdk_product_type::MZL)->on_register_managers = [this](vortel_data_mgr& dm) {
    dm.register_manager_creator(managed_object_type::HOST, disc_creator(managed_object_type::HOST));
  };
  // The object has to be in the API before the update pass, because the pass is what discovers it
  // and creates the handle looked up below.
  api_->set_object("host-1", generation_values(1));
  build();
  dm_->init();
  dm_->update_cache();
  // The cast reaches the fake's own fields, which show the record it was last given and let the
  // test choose its answer.
  auto handle = boost::dynamic_pointer_cast<fake_obj_hnd>(
      dm_->get_mgr(managed_object_type::HOST)->get_mobj_handle("host-1"));
  ASSERT_TRUE(handle);
  auto record = boost::make_shared<vlx::host_priv>();
  EXPECT_TRUE(dm_->update_object(record, "host-1"));
  EXPECT_EQ(handle->last_modify, record);
  handle->modify_result = vlx_make_error_code(18, 0);
  // The handle was reached and refused with an error code, which is reduced to false here; the
  // caller does not learn the code.
  EXPECT_FALSE(dm_->update_object(record, "host-1"));
  // An unknown UUID, and below it a type without a manager, give false as well, without creating
  // anything.
  EXPECT_FALSE(dm_->update_object(record, "host-2"));
  EXPECT_FALSE(
      dm_->update_object(fake_record(managed_object_type::VSU), "x"));
  // The accepted and the refused record. The unknown UUID and the unmanaged type did not get as
  // far as a handle.
  EXPECT_EQ(handle->modifies, 2);
  // None of these refusals is logged as an error, in contrast to the null record below.
  EXPECT_TRUE(messages_at(log4cxx::Level::ERROR_INT).empty());

  // A null record is refused with one error line and reaches no handle.
  const auto before = handle->get_generic_cached_data();
  EXPECT_FALSE(dm_->update_object(nullptr, "host-1"));
  EXPECT_EQ(messages_at(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{"null record for object host-1"});
  EXPECT_EQ(handle->modifies, 2);
  EXPECT_EQ(handle->last_modify, record);
  // The same pointer as before, so the cached record was not even replaced by an equal one.
  EXPECT_EQ(handle->get_generic_cached_data(), before);
  std::set<std::string> uuids;
  dm_->get_mgr(managed_object_type::HOST)->get_mobj_uuids(uuids);
  EXPECT_EQ(uuids, std::set<std::string>{"host-1"});
}

TEST_F(data_mgr, an_interrupted_finalize_is_logged_and_the_others_still_finalise) {
  add_provider_products();
  // boost::thread_interrupted does not derive from std::exception, so a handler for standard
  // exceptions alone would miss it. It is thrown here while the data manager is being destroyed.
  os_->on_finalize = [] { throw boost::thread_interrupted(); };
  build();
  log_->clear();
  dm_.reset();
  // MGMT comes after the product that threw and is still finalised, in the usual reverse order.
  EXPECT_EQ(*log_, (std::vector<std::string>{"fini MZL", "fini MZL_OS", "fini MGMT"}));
  EXPECT_EQ(messages_at(log4cxx::Level::INFO_INT),
            std::vector<std::string>{"Caught thread_interrupted while finalizing product: MZL_OS"});
}

TEST_F(data_mgr, an_empty_creator_ends_construction) {
  auto mzl = add_product(sdk_product_type::MZL);
  mzl->on_register_managers = [](vortel_data_mgr& dm) {
    dm.register_manager_creator(managed_object_type::HOST, vlx::manager_creator_fn_t());
  };
  // Calling an empty Boost function throws bad_function_call. The data manager does not catch it,
  // so the exception reaches whoever constructs it.
  EXPECT_THROW(build(), boost::bad_function_call);
  // Only finalisation forgets the products; one working data manager lets
  // this one go for the other tests.
  EXPECT_EQ(vortel_data_mgr::get_product(sdk_product_type::MZL), mzl);
  // Takes away the hook that registers the empty creator, so the same product lets the second
  // construction succeed.
  mzl->on_register_managers = nullptr;
  build();
  dm_.reset();
  EXPECT_FALSE(vortel_data_mgr::get_product(sdk_product_type::MZL));
}

TEST_F(data_mgr, commands_run_through_the_data_managers_command_manager) {
  add_product(sdk_product_type::MGMT)->on_register_start =
      [](vortel_data_mgr&, boost::shared_ptr<vlx::command_mgr> cmds) {
        // The start function is found by operation type and parent object type together. The
        // command below has to carry the same pair, ATTACH_NBM and NBM, to reach it.
        cmds->register_start_cmd_fn(
            operation_type::ATTACH_NBM, managed_object_type::NBM,
            [](vlx::command_priv_ptr cmd, vlx::mobj_changes_signal_t& signal) {
              // The record is captured by value, which keeps it alive as long as the functions.
              // The signal is captured by reference, so it has to outlive them.
              return vlx::command_fns_t(
                  [cmd, &signal](bool) {
                    // The progress field doubles as the marker for the first call: that call finds
                    // it absent and sets 50, and the next one finds it present and finishes the
                    // command.
                    if (cmd->has_progress_percent())
                      vlx::command_mgr::update_finished_cmd(cmd, &signal);
                    else
                      cmd->set_progress_percent(50);
                  },
                  &vlx::command_mgr::no_op_finish);
            });
      };
  build();
  auto cmd = boost::make_shared<vlx::command_priv>();
  cmd->set_uuid(str("c1"));
  cmd->set_type(operation_type::ATTACH_NBM);
  cmd->set_op_parent_obj_type(managed_object_type::NBM);
  EXPECT_FALSE(dm_->is_command_running());
  ASSERT_TRUE(dm_->get_command_mgr()->start_command(cmd));
  EXPECT_TRUE(dm_->is_command_running());
  dm_->update_cache();  // finished by its update
  dm_->update_cache();  // seen stopped
  EXPECT_FALSE(dm_->is_command_running());
  // The pointer is compared, so the manager keeps the very record it was started with. The
  // caller's cmd shows each later change, such as the progress.
  EXPECT_EQ(dm_->get_mgr(managed_object_type::COMMAND)->get_generic_cached_private_data("c1"),
            cmd);
}

TEST_F(data_mgr, commands_finished_at_destruction_find_no_managers_left) {
  std::vector<bool> found;
  vortel_data_mgr* seen = nullptr;
  add_product(sdk_product_type::MZL)->on_register_managers = [&](vortel_data_mgr& dm) {
    // A plain pointer is enough, because the finish function uses it during the destruction of the
    // data manager and not after it. dm_ itself is not a dependable way in while it is being
    // reset.
    seen = &dm;
    dm.register_manager_creator(managed_object_type::HOST, disc_creator(managed_object_type::HOST));
  };
  dm_ = nullptr;
  build();
  dm_->get_command_mgr()->register_start_cmd_fn(
      operation_type::ATTACH_NBM, managed_object_type::NBM,
      [&](vlx::command_priv_ptr, vlx::mobj_changes_signal_t&) {
        // The update function does nothing, so the command is still running when the data manager
        // is destroyed, and the finish function is called then.
        return vlx::command_fns_t([](bool) {}, [&] {
          found.push_back(seen->get_mgr(managed_object_type::HOST) != nullptr);
        });
      });
  auto cmd = boost::make_shared<vlx::command_priv>();
  cmd->set_uuid(str("c1"));
  cmd->set_type(operation_type::ATTACH_NBM);
  cmd->set_op_parent_obj_type(managed_object_type::NBM);
  ASSERT_TRUE(dm_->get_command_mgr()->start_command(cmd));
  dm_.reset();
  // One entry, so finish ran once, and it found no HOST manager. Finish functions therefore have
  // to cope with a null manager during shutdown.
  EXPECT_EQ(found, std::vector<bool>{false});
}

// The provider's start-up over a fake device product: the device manager
// discovers the API's objects, and after its interval reports exactly what
// changed and what vanished.
TEST_F(data_mgr, end_to_end_discovery_changes_and_disappearance) {
  add_provider_products();
  int apis_started = 0;
  mzl_->api_ = api_;
  mzl_->on_register_managers = [this](vortel_data_mgr& dm) {
    dm.register_manager_creator(managed_object_type::HOST, disc_creator(managed_object_type::HOST));
  };
  vlx::mobj_type_registry::register_mgr_update_interval_provider(
      sdk_product_type::MZL,
      [](managed_object_type::enumeration t, vlx::ini_parser_ptr s) -> std::uint32_t {
        // HOST gets a 15-second interval unless a setting gives another. The steps of 5 and then
        // 10 seconds below are chosen to fall short of it and then to reach it.
        return t == managed_object_type::HOST ? vlx::read_update_interval_setting(s, "mzl:host", 15)
                                              : 0;
      });
  // The objects exist before the first pass, which has to discover both without waiting for an
  // interval.
  api_->set_object("host-a", generation_values(1));
  api_->set_object("host-b", generation_values(1));

  build();
  dm_->init();
  dm_->update_cache();
  apis_started = api_->starts;
  EXPECT_EQ(apis_started, 1);
  auto mgr = dm_->get_mgr(managed_object_type::HOST);
  ASSERT_TRUE(mgr);
  std::set<std::string> uuids;
  mgr->get_mobj_uuids(uuids);
  EXPECT_EQ(uuids, (std::set<std::string>{"host-a", "host-b"}));
  EXPECT_EQ(*mgr->get_generic_cached_data("host-a")->get_string_val(k_hostname), "h1");

  mobj_test::change_recorder changes;
  std::vector<std::string> availability;
  // The observers are attached after the first pass, so its discoveries are not among the recorded
  // events and both lists start empty.
  mgr->register_mobj_changes(changes.slot());
  mgr->register_mobj_availability([&](boost::shared_ptr<vlx::hnd_identity> h, bool a) {
    availability.push_back(*h->get_uuid() + (a ? " +" : " -"));
  });

  api_->remove_object("host-b");
  // Only 5 of the 15 seconds have passed. host-b is already gone from the API, but the manager
  // goes on reporting it until the list is read again.
  vlx::time_helpers::test_clock::advance(5 * 1000000LL);
  dm_->update_cache();  // before the interval the list is not read again
  EXPECT_TRUE(availability.empty());
  EXPECT_TRUE(changes.events.empty());

  // Starts from the values already cached, so the renamed host and the missing address are the
  // only differences to be found.
  attr_values a = generation_values(1);
  a[k_hostname] = "renamed";
  a.erase(k_ip_address);
  api_->set_object("host-a", a);
  // 5 + 10 makes exactly 15 seconds since the first reading, which already counts as due.
  vlx::time_helpers::test_clock::advance(10 * 1000000LL);
  dm_->update_cache();
  // The rename and the lost address arrive together in one event for host-a. The disappearance of
  // host-b is not a change event; it comes through the availability signal instead.
  ASSERT_EQ(changes.events.size(), 1u);
  EXPECT_EQ(changes.events[0].uuid, "host-a");
  EXPECT_EQ(changes.events[0].type, managed_object_type::HOST);
  EXPECT_EQ(changes.events[0].changed, std::vector<std::uint32_t>{k_hostname});
  EXPECT_EQ(changes.events[0].removed, std::vector<std::uint32_t>{k_ip_address});
  EXPECT_EQ(availability, std::vector<std::string>{"host-b -"});
  // Emptied first, so that host-b cannot be left over from the earlier call.
  uuids.clear();
  mgr->get_mobj_uuids(uuids);
  EXPECT_EQ(uuids, std::set<std::string>{"host-a"});
  // The count was 1 after the first pass and is 3 after three passes, so it also rose in the pass
  // at 5 seconds that did not read the list.
  EXPECT_EQ(api_->starts, 3);
}

}  // namespace
