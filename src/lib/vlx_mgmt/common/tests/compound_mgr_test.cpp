// Compound managers and handles over sub-managers of products 1, 16 and 32.
#include <gtest/gtest.h>

#include <algorithm>

#include "mobj_test_support.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/managed_object/compound_mgr.h"

namespace {

using mobj_test::change_recorder;
using mobj_test::scripted_hnd;
using mobj_test::test_bucket;
using mobj_test::values_t;
using vlx::managed_object_type;
using vlx::sdk_product_type;

using event_log = std::vector<std::string>;

// A product's own manager of the kind: its handles are put in and taken out
// by the test, as its own discovery would.
class sub_mgr : public vlx::mobj_mgr_base {
 public:
  explicit sub_mgr(sdk_product_type::enumeration product)
      : mobj_mgr_base(vlx::ini_parser_ptr(new vlx::ini_parser_impl({}))), product_(product) {}
  managed_object_type::enumeration get_mobj_type() override { return managed_object_type::POOL; }
  sdk_product_type::enumeration get_sdk_type() override { return product_; }
  void init() override { ++inits; }
  void update_cache(bool refresh) override {
    ++updates;
    mobj_mgr_base::update_cache(refresh);
  }
  // Plays the product's discovery: a handle scripted with the single record v goes into this
  // manager, and the test keeps the pointer to push later records.
  boost::shared_ptr<scripted_hnd> report(const std::string& uuid, values_t v = {}) {
    auto h = boost::make_shared<scripted_hnd>(uuid, managed_object_type::POOL,
                                              std::deque<values_t>{v});
    add_new_handle(h);
    return h;
  }
  int inits = 0;
  int updates = 0;

 private:
  sdk_product_type::enumeration product_;
};

// Merged record: every key from the sub-handle of the smallest product
// that has it.
class test_compound_hnd : public vlx::compound_hnd {
 public:
  explicit test_compound_hnd(vlx::const_string_ptr_t uuid)
      : compound_hnd(std::move(uuid), managed_object_type::POOL) {}
  // Builds a fresh record from the sub-handles and then swaps it in. sub_handles_ is walked from
  // the lowest product value up, and a key that is already set is left alone. If products 1 and 16
  // both report key 4 with values 1 and 16, the merged value is 1; a key 9 that only product 16
  // has is taken from there.
  void update_compound_handle() override {
    ++rebuilds;
    auto merged = boost::make_shared<test_bucket>(managed_object_type::POOL);
    for (const auto& entry : sub_handles_) {
      auto rec = entry.second->get_generic_cached_data();
      if (!rec) continue;
      auto keys = rec->get_all_set_attrs();
      for (auto k = keys->get_first(); k != vlx::attribute_bitset::npos;
           k = keys->get_next(static_cast<unsigned short>(k))) {
        auto key = static_cast<std::uint16_t>(k);
        if (!merged->has_val(key)) merged->set_uint64_val(key, rec->get_uint64_val(key));
      }
    }
    // Taken just for the swap, so data_lock_ is not held here while the sub-handles are asked for
    // their records.
    boost::unique_lock<boost::shared_mutex> lock(data_lock_);
    record_ = merged;
  }
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return read_cached_record(record_); }
  std::size_t sub_count() const { return sub_handles_.size(); }
  int rebuilds = 0;

 private:
  // Null until the first rebuild; each rebuild replaces the whole record instead of editing it, so
  // a reader holding the old one sees no change.
  boost::shared_ptr<test_bucket> record_;
};

class test_compound_mgr
    : public vlx::compound_mgr<test_bucket, test_bucket, test_compound_hnd> {
 public:
  test_compound_mgr()
      : compound_mgr(vlx::ini_parser_ptr(new vlx::ini_parser_impl({}))) {
    // Writes availability into log in the order it is announced. The callback captures this, so
    // the manager must stay where it was built.
    register_mobj_availability([this](boost::shared_ptr<vlx::hnd_identity> h, bool up) {
      log.push_back(std::string(up ? "up " : "down ") + *h->get_uuid());
      // A handle in the map with rebuilds == 0 at this point means an announcement came too early;
      // the extra entry then spoils the exact log the tests expect.
      if (up) {
        // Every handle of the map is rebuilt before any new one is announced.
        for (const auto& e : handles_)
          if (compound(e.first)->rebuilds == 0) log.push_back("not yet updated " + e.first);
      }
    });
  }
  managed_object_type::enumeration get_mobj_type() override { return managed_object_type::POOL; }
  void register_pass_through(vlx::hnd_base_ptr h) override {
    log.push_back("pass " + *h->get_uuid());
    compound_mgr::register_pass_through(h);
  }
  // Gives null for an unknown uuid. The raw pointer does not keep the handle alive, so use it only
  // while the manager's map still holds the handle.
  test_compound_hnd* compound(const std::string& uuid) {
    return dynamic_cast<test_compound_hnd*>(get_mobj_handle(uuid).get());
  }
  event_log log;
};

class compound : public ::testing::Test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    for (auto* s : {&mzl_, &mgmt_, &os_}) mgr_.register_sub_mgr(*s);
    mgr_.register_sub_mgr(mzl_);  // a second time changes nothing
  }
  boost::shared_ptr<sub_mgr> mzl_ = boost::make_shared<sub_mgr>(sdk_product_type::MZL);
  boost::shared_ptr<sub_mgr> mgmt_ = boost::make_shared<sub_mgr>(sdk_product_type::MGMT);
  boost::shared_ptr<sub_mgr> os_ = boost::make_shared<sub_mgr>(sdk_product_type::MZL_OS);
  test_compound_mgr mgr_;
};

TEST_F(compound, one_handle_per_uuid_over_the_products_that_report_it) {
  mzl_->report("U", {{4, 1}});
  mgmt_->report("U", {{4, 16}, {9, 16}});
  os_->report("V");
  mgr_.init();
  // Three, not four: the second registration of mzl_ did not add it again.
  EXPECT_EQ(mzl_->inits + mgmt_->inits + os_->inits, 3);
  mgr_.update_cache(false);
  EXPECT_EQ(mzl_->updates + mgmt_->updates + os_->updates, 3);

  ASSERT_EQ(mgr_.get_handles().size(), 2u);
  EXPECT_EQ(mgr_.compound("U")->sub_count(), 2u);
  EXPECT_EQ(mgr_.compound("V")->sub_count(), 1u);
  auto merged = mgr_.compound("U")->get_generic_cached_data();
  EXPECT_EQ(merged->get_uint64_val(4), 1u) << "the device product wins";
  EXPECT_EQ(merged->get_uint64_val(9), 16u);

  // The products' values combined: 1 + 16 + 32 = 49. The combined value names no single product,
  // so the lookup with 49 below finds nothing.
  EXPECT_EQ(mgr_.get_sdk_type(), 49u);
  EXPECT_EQ(mgr_.get_sub_managers().size(), 3u);
  EXPECT_EQ(mgr_.get_sub_mgr(sdk_product_type::MGMT), mgmt_);
  EXPECT_FALSE(mgr_.get_sub_mgr(static_cast<sdk_product_type::enumeration>(49)));
  EXPECT_FALSE(mgr_.get_sub_mgr(sdk_product_type::HLV));
  EXPECT_FALSE(mgr_.compound("U")->get_backing_handle());
}

TEST_F(compound, new_handles_are_announced_in_uuid_order_after_every_update) {
  os_->report("c");
  mzl_->report("b");
  mgmt_->report("a");
  mgr_.update_cache(false);
  // The reports came as c, b, a from products 32, 1 and 16, so this order follows neither the
  // reports nor the product values. Each handle is announced as available before its pass-through
  // is registered.
  EXPECT_EQ(mgr_.log, (event_log{"up a", "pass a", "up b", "pass b", "up c", "pass c"}));
  mgr_.log.clear();
  mgr_.update_cache(false);
  EXPECT_TRUE(mgr_.log.empty());
  EXPECT_EQ(mgr_.compound("a")->rebuilds, 2) << "rebuilt in every refresh";
}

TEST_F(compound, a_late_product_is_not_added_and_its_changes_do_not_leak) {
  mgmt_->report("U", {{9, 16}});
  mgr_.update_cache(false);
  change_recorder rec;
  mgr_.register_mobj_changes(rec.slot());

  // U already has a compound handle over product 16, and product 1 joins only now. The existing
  // handle keeps its one sub-handle, so key 4 does not turn up in the merged record.
  auto late = mzl_->report("U", {{4, 1}});
  mgr_.update_cache(false);
  EXPECT_EQ(mgr_.compound("U")->sub_count(), 1u);
  EXPECT_FALSE(mgr_.compound("U")->get_generic_cached_data()->has_val(4));
  // The compound handle made for U in that pass was dropped and let go of
  // the late sub-handle: its changes reach nobody.
  late->push({{4, 2}});
  late->update_data_cache(false);
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(compound, a_replaced_sub_handle_is_not_taken_up) {
  auto first = mgmt_->report("U", {{9, 1}});
  mgr_.update_cache(false);
  mgmt_->remove_handle("U");
  mgmt_->report("U", {{9, 2}});
  mgr_.update_cache(false);
  // The compound handle keeps its pointer to the first sub-handle although the sub-manager has let
  // go of it, so key 9 stays at 1 and the 2 of the replacement does not show.
  EXPECT_EQ(mgr_.compound("U")->get_sub_handle(sdk_product_type::MGMT), first);
  EXPECT_EQ(mgr_.compound("U")->get_generic_cached_data()->get_uint64_val(9), 1u);
}

TEST_F(compound, unavailable_once_when_the_last_product_goes) {
  mzl_->report("U");
  mgmt_->report("U");
  mgr_.update_cache(false);
  mgr_.log.clear();
  mzl_->remove_handle("U");
  mgr_.update_cache(false);
  EXPECT_TRUE(mgr_.log.empty());
  ASSERT_TRUE(mgr_.compound("U"));
  mgmt_->remove_handle("U");
  mgr_.update_cache(false);
  mgr_.update_cache(false);
  EXPECT_EQ(mgr_.log, event_log{"down U"});
  EXPECT_TRUE(mgr_.get_handles().empty());
}

TEST_F(compound, a_removal_waits_while_another_product_supplies_the_key) {
  auto dev = mzl_->report("U", {{4, 1}, {7, 1}});
  auto man = mgmt_->report("U", {{7, 16}, {9, 16}});
  mgr_.update_cache(false);
  change_recorder rec;
  mgr_.register_mobj_changes(rec.slot());

  man->push({{9, 17}});  // 7 vanishes from the management view
  mgr_.update_cache(false);
  // Product 16 changed 9 from 16 to 17 and lost 7, but product 1 still has 7, so the merged record
  // keeps it. The change goes out with 9 alone and 7 is kept as pending.
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].uuid, "U");
  EXPECT_EQ(rec.events[0].changed, std::vector<std::uint32_t>{9});
  EXPECT_TRUE(rec.events[0].removed.empty()) << "removals are held back";

  rec.events.clear();
  dev->push({{4, 1}});  // now nobody supplies 7
  mgr_.update_cache(false);
  // The first event is the sub-handle's change passed on with its removal taken out, hence empty.
  // The second comes from the reconciliation after the rebuild, which finds 7 pending and absent
  // from the merged record.
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_TRUE(rec.events[0].changed.empty());
  EXPECT_TRUE(rec.events[0].removed.empty());
  EXPECT_TRUE(rec.events[1].changed.empty());
  EXPECT_EQ(rec.events[1].removed, std::vector<std::uint32_t>{7});
  EXPECT_EQ(rec.events[1].type, managed_object_type::POOL);

  rec.events.clear();
  mgr_.update_cache(false);
  EXPECT_TRUE(rec.events.empty()) << "pending keys are cleared once reported";
}

// A compound kind that never builds a merged record.
class recordless_hnd : public vlx::compound_hnd {
 public:
  // Its record is null at all times, so reconciliation has nothing that could still supply a
  // pending key.
  recordless_hnd() : compound_hnd(mobj_test::str("R"), managed_object_type::POOL) {}
  void update_compound_handle() override {}
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return {}; }
};

TEST(compound_hnd, without_a_merged_record_every_pending_key_is_removed) {
  recordless_hnd h;
  auto sub = boost::make_shared<scripted_hnd>("R", managed_object_type::POOL,
                                              std::deque<values_t>{{{3, 1}, {5, 1}}, {}});
  ASSERT_TRUE(h.add_sub_handle(sdk_product_type::MZL, sub));
  change_recorder rec;
  h.register_changes(rec.slot());
  // init() loads the first scripted record, keys 3 and 5, without an event; the refresh after it
  // moves on to the empty record and so loses both keys.
  h.init();
  sub->update_data_cache(false);
  // The forwarded change holds the removal back.
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_TRUE(rec.events[0].changed.empty());
  EXPECT_TRUE(rec.events[0].removed.empty());
  h.reconcile_unavailable_changes();
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].removed, (std::vector<std::uint32_t>{3, 5}));
  h.reconcile_unavailable_changes();
  EXPECT_EQ(rec.events.size(), 2u);
}

TEST(compound_hnd, add_sub_handle_refuses_a_second_one_and_a_missing_uuid) {
  test_compound_hnd h(mobj_test::str("U"));
  auto a = boost::make_shared<scripted_hnd>("U", managed_object_type::POOL,
                                            std::deque<values_t>{{{1, 1}}, {{1, 2}}});
  auto b = boost::make_shared<scripted_hnd>("U", managed_object_type::POOL,
                                            std::deque<values_t>{{{1, 1}}, {{1, 3}}});
  EXPECT_TRUE(h.add_sub_handle(sdk_product_type::MZL, a));
  EXPECT_FALSE(h.add_sub_handle(sdk_product_type::MZL, b));
  // The refused handle must not stay connected, or its changes would be reported as those of h.
  EXPECT_EQ(b->change_slots(), 0u);
  EXPECT_EQ(h.get_sub_handle(sdk_product_type::MZL), a);
  EXPECT_FALSE(h.get_sub_handle(sdk_product_type::MGMT));
  change_recorder rec;
  h.register_changes(rec.slot());
  h.init();
  a->update_data_cache(false);
  b->update_data_cache(false);
  EXPECT_EQ(rec.events.size(), 1u);

  test_compound_hnd nameless{vlx::const_string_ptr_t()};
  // Without a uuid the sub-handle is refused, even though the slot for the product is free.
  EXPECT_FALSE(nameless.add_sub_handle(sdk_product_type::MZL, a));
}

TEST(compound_hnd, refresh_and_rescan_reach_every_sub_handle) {
  test_compound_hnd h(mobj_test::str("U"));
  auto a = boost::make_shared<scripted_hnd>("U", managed_object_type::POOL);
  auto b = boost::make_shared<scripted_hnd>("U", managed_object_type::POOL);
  h.add_sub_handle(sdk_product_type::MGMT, a);
  h.add_sub_handle(sdk_product_type::MZL_OS, b);
  h.init();
  // One refresh for each sub-handle, with the flag false; update_data_cache(true) below passes its
  // flag on.
  EXPECT_EQ(a->refreshes + b->refreshes, 2);
  EXPECT_FALSE(a->last_refresh_flag);
  h.update_data_cache(true);
  EXPECT_TRUE(b->last_refresh_flag);
  EXPECT_FALSE(h.rescan_required());
  a->wants_rescan = true;
  EXPECT_TRUE(h.rescan_required());
  auto order = h.get_settable_field_precedence();
  EXPECT_EQ(*order, (std::list<sdk_product_type::enumeration>{sdk_product_type::MGMT,
                                                               sdk_product_type::MZL_OS}));
}

TEST(compound_hnd, destruction_undoes_the_sub_handle_connections) {
  auto sub = boost::make_shared<scripted_hnd>("U", managed_object_type::POOL,
                                              std::deque<values_t>{{{1, 1}}, {{1, 2}}});
  {
    // The inner scope ends h while sub lives on, so the connection has to go with h; a slot left
    // behind would call into a destroyed object.
    test_compound_hnd h(mobj_test::str("U"));
    h.add_sub_handle(sdk_product_type::MZL, sub);
    h.init();
    EXPECT_EQ(sub->change_slots(), 1u);
  }
  EXPECT_EQ(sub->change_slots(), 0u);
  sub->update_data_cache(false);  // must not reach the destroyed handle
}

// A sub-handle whose modify answers a fixed code and records the call.
class settable_hnd : public scripted_hnd {
 public:
  // calls belongs to the test and must outlive the handle; id is the position in the answers.
  settable_hnd(vlx_error_code_t answer, std::vector<int>* calls, int id)
      : scripted_hnd("U", managed_object_type::POOL), answer_(answer), calls_(calls), id_(id) {}
  vlx_error_code_t modify_object(vlx::mobj_bucket_ptr, vlx_error_t& err) override {
    calls_->push_back(id_);
    err.code = static_cast<std::uint32_t>(answer_);
    return answer_;
  }

 private:
  vlx_error_code_t answer_;
  std::vector<int>* calls_;
  int id_;
};

struct modify_case {
  std::vector<vlx_error_code_t> answers;  // in product order 1, 16, 32
  vlx_error_code_t expected;
};

class compound_modify : public ::testing::TestWithParam<modify_case> {};

TEST_P(compound_modify, answer_follows_the_precedence_table) {
  const auto& c = GetParam();
  test_compound_hnd h(mobj_test::str("U"));
  std::vector<int> calls;
  // Highest product first, so answer i goes to products[2 - i]: answer 0 to MZL, 1 to MGMT, 2 to
  // MZL_OS. More than three answers would run past the table.
  const sdk_product_type::enumeration products[] = {sdk_product_type::MZL_OS,
                                                    sdk_product_type::MGMT, sdk_product_type::MZL};
  // Added out of order: precedence is by product value.
  for (std::size_t i = c.answers.size(); i-- > 0;) {
    h.add_sub_handle(products[2 - i], boost::make_shared<settable_hnd>(c.answers[i], &calls,
                                                                       static_cast<int>(i)));
  }
  vlx_error_t err{};
  EXPECT_EQ(h.modify_object(boost::make_shared<test_bucket>(), err), c.expected);
  std::vector<int> all;
  for (std::size_t i = 0; i < c.answers.size(); ++i) all.push_back(static_cast<int>(i));
  EXPECT_EQ(calls, all) << "every product is asked, lowest first";
}

constexpr vlx_error_code_t k18 = vlx_make_error_code(18, 0);
constexpr vlx_error_code_t kA = vlx_make_error_code(5, 0);
constexpr vlx_error_code_t kB = vlx_make_error_code(90003, 0);
constexpr vlx_error_code_t k18_other_domain = vlx_make_error_code(18, 8);

// The cases behave as if the result starts at k18 and each answer other than k18 replaces it, so
// the last such answer wins, be it an error or 0. {kB, 0, kA} ends at kA, {kA, k18} stays at kA,
// and no products at all leave k18. The comparison is on the whole code, so k18_other_domain
// replaces k18.
INSTANTIATE_TEST_SUITE_P(
    table, compound_modify,
    ::testing::Values(modify_case{{}, k18}, modify_case{{k18, 0}, 0}, modify_case{{0, k18}, 0},
                      modify_case{{kA, kB}, kB}, modify_case{{kA, k18}, kA},
                      modify_case{{k18, kA, k18}, kA}, modify_case{{k18, k18}, k18},
                      modify_case{{k18, k18_other_domain}, k18_other_domain},
                      modify_case{{kB, 0, kA}, kA}));

TEST_F(compound, remove_handle_asks_every_product_and_still_rebuilds) {
  mzl_->report("U");
  mgmt_->report("V");
  mgr_.update_cache(false);
  mgr_.log.clear();
  // False although U is gone: mgmt_ and os_ had no U to remove, and the answer is true only if
  // each product removed it, as for W below.
  EXPECT_FALSE(mgr_.remove_handle("U"));
  EXPECT_FALSE(mzl_->get_mobj_handle("U"));
  EXPECT_EQ(mgr_.log, event_log{"down U"});
  EXPECT_TRUE(mgr_.compound("V"));

  mzl_->report("W");
  mgmt_->report("W");
  os_->report("W");
  mgr_.refresh_compound_handles();
  mgr_.log.clear();
  EXPECT_TRUE(mgr_.remove_handle("W"));
  EXPECT_EQ(mgr_.log, event_log{"down W"});
}

TEST_F(compound, a_listener_may_remove_compound_handles_during_the_rebuild) {
  auto dev = mzl_->report("a", {{7, 1}});
  mgmt_->report("b");
  mgr_.update_cache(false);
  // A removal that reconciliation reports reaches a listener that drops
  // both objects from every product.
  mgr_.register_mobj_changes([&](managed_object_type::enumeration, const std::string& uuid,
                                 const vlx::attribute_bitset&, const vlx::attribute_bitset& gone) {
    // Runs inside the rebuild, and remove_handle rebuilds again, so the outer pass must cope with
    // handles leaving the map under it. Once a and b are both gone, each must have been announced
    // as down exactly one time.
    if (gone.any()) {
      mgr_.remove_handle(uuid);
      mgr_.remove_handle("b");
    }
  });
  // The empty record drops key 7, which no other product supplies, so the reconciliation reports
  // it as gone and sets off the listener.
  dev->push({});
  mgr_.update_cache(false);
  EXPECT_TRUE(mgr_.get_handles().empty());
  EXPECT_EQ(std::count(mgr_.log.begin(), mgr_.log.end(), "down a"), 1);
  EXPECT_EQ(std::count(mgr_.log.begin(), mgr_.log.end(), "down b"), 1);
}

TEST(compound_mgr_empty, no_sub_managers_make_no_handles) {
  test_compound_mgr m;
  m.update_cache(true);
  EXPECT_TRUE(m.get_handles().empty());
  EXPECT_EQ(m.get_sdk_type(), 0u);
  // With no product to refuse, the removal counts as done.
  EXPECT_TRUE(m.remove_handle("x"));
}

}  // namespace
