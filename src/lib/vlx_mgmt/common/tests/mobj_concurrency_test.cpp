// The model under concurrent use: one thread runs update passes under the
// provider mutex while objects appear, change and vanish; other threads,
// without that mutex, read UUIDs, handles and records, look handles up,
// connect and disconnect change slots, run operations from creation to
// retirement, and mark and clear objects preventing exit. Bounded by a fixed
// number of passes, not by time.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"

namespace {

using namespace dm_test;
using vlx::vortel_data_mgr;

constexpr int k_passes = 250;
constexpr int k_objects = 8;
constexpr int k_readers = 3;
constexpr int k_exit_markers = 2;
constexpr std::uint16_t k_keys[] = {k_hostname, k_ip_address, k_agent_version,
                                    k_agent_version_long};

// The generation of a whole record, or -1 when any value is missing or
// carries another generation.
int generation_of(const vlx::mobj_bucket& rec) {
  const char* prefixes[] = {"h", "ip", "v", "long"};
  int gen = -2;
  for (int i = 0; i < 4; ++i) {
    vlx::const_string_ptr_t v = rec.get_string_val(k_keys[i]);
    if (!v || v->rfind(prefixes[i], 0) != 0) return -1;
    int g = std::stoi(v->substr(std::char_traits<char>::length(prefixes[i])));
    if (gen != -2 && g != gen) return -1;
    gen = g;
  }
  return gen;
}

std::string obj_name(int i) { return "obj-" + std::to_string(i); }

TEST(mobj_concurrency, readers_operations_and_exit_marks_during_update_passes) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto api = boost::make_shared<fake_objects_api>();
  auto mgmt = boost::make_shared<fake_product>(sdk_product_type::MGMT,
                                               std::vector<sdk_product_type::enumeration>{}, log);
  auto mzl = boost::make_shared<fake_product>(
      sdk_product_type::MZL, std::vector<sdk_product_type::enumeration>{sdk_product_type::MGMT},
      log);
  auto os = boost::make_shared<fake_product>(
      sdk_product_type::MZL_OS,
      std::vector<sdk_product_type::enumeration>{sdk_product_type::MGMT}, log);
  mzl->api_ = api;
  boost::shared_ptr<fake_op_mgr> ops;
  mzl->on_register_managers = [&](vortel_data_mgr& dm) {
    dm.register_manager_creator(managed_object_type::HOST, [&](const vortel_data_mgr& d) {
      return boost::make_shared<fake_disc_mgr>(d.get_update_interval_parser(), api);
    });
    dm.register_manager_creator(managed_object_type::NBM_FORMAT, [&](const vortel_data_mgr& d) {
      ops = boost::make_shared<fake_op_mgr>(d);
      return ops;
    });
  };
  // Lists are read on the first and on forced passes only.
  vlx::mobj_type_registry::register_mgr_update_interval_provider(
      sdk_product_type::MZL,
      [](managed_object_type::enumeration, vlx::ini_parser_ptr) -> std::uint32_t { return 0; });
  for (auto& p : {mgmt, mzl, os}) vortel_data_mgr::register_product(p);

  std::mutex provider;  // the provider mutex: every use of the data manager
  std::unique_ptr<vortel_data_mgr> dm;
  vlx::object_manager_ptr hosts;
  std::vector<std::string> availability;  // written by the update thread only
  std::vector<std::string> expected_availability;
  std::set<int> present;
  int generation = 0;
  std::mt19937 rng(12345);
  {
    std::lock_guard<std::mutex> lock(provider);
    for (int i = 0; i < k_objects / 2; ++i) {
      api->set_object(obj_name(i), generation_values(++generation));
      present.insert(i);
    }
    dm = std::make_unique<vortel_data_mgr>(nullptr, false, false);
    hosts = dm->get_mgr(managed_object_type::HOST);
    ASSERT_TRUE(hosts);
    ASSERT_TRUE(ops);
    hosts->register_mobj_availability([&](boost::shared_ptr<vlx::hnd_identity> h, bool a) {
      availability.push_back(*h->get_uuid() + (a ? " +" : " -"));
    });
    for (int i : present) expected_availability.push_back(obj_name(i) + " +");
    dm->init();
    dm->update_cache();
  }

  std::atomic<bool> updates_done{false};
  std::atomic<bool> ops_done{false};
  std::atomic<long> torn{0}, records_read{0}, bad_lookups{0}, bad_changes{0}, bad_ops{0};
  std::atomic<long> ops_finished{0};

  std::mutex exit_mutex;
  std::vector<bool> prevents;
  std::set<std::string> last_set{"unset"};
  auto pc = vlx::op_mgr_base::register_prevent_exit([&](bool p) {
    std::lock_guard<std::mutex> lock(exit_mutex);
    prevents.push_back(p);
  });
  auto sc = vlx::op_mgr_base::register_objects_preventing_exit(
      [&](const std::set<std::string>& s) {
        std::lock_guard<std::mutex> lock(exit_mutex);
        last_set = s;
      });
  std::thread updater([&] {
    for (int pass = 0; pass < k_passes; ++pass) {
      std::lock_guard<std::mutex> lock(provider);
      std::vector<std::string> gone, came;
      for (int i = 0; i < k_objects; ++i) {
        const int roll = static_cast<int>(rng() % 6);
        const bool is_present = present.count(i) != 0;
        if (is_present && roll == 0) {
          api->remove_object(obj_name(i));
          present.erase(i);
          gone.push_back(obj_name(i) + " -");
        } else if (!is_present && roll < 2) {
          api->set_object(obj_name(i), generation_values(++generation));
          present.insert(i);
          came.push_back(obj_name(i) + " +");
        } else if (is_present && roll < 4) {
          api->set_object(obj_name(i), generation_values(++generation));
        }
      }
      // Vanished objects leave before new ones are added, each in UUID order.
      expected_availability.insert(expected_availability.end(), gone.begin(), gone.end());
      expected_availability.insert(expected_availability.end(), came.begin(), came.end());
      dm->get_requests()->full_agent_refresh = true;
      dm->update_cache();
    }
    updates_done = true;
  });

  // At least one round each, however late a reader gets to run.
  auto reader = [&] {
    do {
      std::set<std::string> uuids;
      hosts->get_mobj_uuids(uuids);
      for (const auto& u : uuids) {
        if (vlx::hnd_base_ptr h = hosts->get_mobj_handle(u)) {
          if (vlx::mobj_bucket_ptr rec = h->get_generic_cached_data()) {
            ++records_read;
            if (generation_of(*rec) < 0) ++torn;
          }
          auto c = h->register_changes([&](managed_object_type::enumeration, const std::string&,
                                           const vlx::attribute_bitset&,
                                           const vlx::attribute_bitset& removed) {
            if (removed.any()) ++bad_changes;
          });
          h->unregister(c);
        }
        if (vlx::mobj_bucket_ptr rec = hosts->get_generic_cached_data(u)) {
          if (generation_of(*rec) < 0) ++torn;
        }
        void* sdk = nullptr;
        vlx_error_t err{};
        vlx_error_code_t rc = hosts->lookup_handle(&sdk, u, err);
        if (!(rc == 0 && sdk != nullptr) && rc != vlx_make_error_code(2, 0)) ++bad_lookups;
      }
      auto c = hosts->register_mobj_changes([&](managed_object_type::enumeration t,
                                                const std::string&,
                                                const vlx::attribute_bitset& changed,
                                                const vlx::attribute_bitset& removed) {
        // Every change of a fake object renews all of its values.
        if (t != managed_object_type::HOST || removed.any() || changed.count() != 4)
          ++bad_changes;
      });
      hosts->unregister(c);
      std::set<std::string> op_uuids;
      ops->get_mobj_uuids(op_uuids);
      for (const auto& u : op_uuids) {
        if (vlx::mobj_bucket_ptr rec = ops->get_generic_cached_data(u)) {
          if (rec->get_uint64_val(k_op_progress) > 100) ++bad_ops;
        }
      }
    } while (!updates_done || !ops_done);
  };

  std::thread operator_thread([&] {
    for (int i = 0; !updates_done || i < 20; ++i) {
      const std::string uuid = "op-" + std::to_string(i);
      auto op = ops->create_operation(uuid, "nbm-" + std::to_string(i % 3), false, 5,
                                      /*gated=*/false);
      op->hold_parent_exit = (i % 2) == 0;
      if (vlx_error_code_of(op->start()) != 0) ++bad_ops;
      while (op->get_status() != operation_status::STOPPED) {
        if (op->get_progress_percent() > 100) ++bad_ops;
        vlx::const_string_ptr_t phase = op->get_phase();  // the worker writes it
        if (!phase || phase->empty()) ++bad_ops;
        std::this_thread::yield();
      }
      op->wait_for_result();
      if (!op->has_timestamp_end() || op->holds_parent_exit()) ++bad_ops;
      vlx::op_hnd_base_ptr retired(op);
      ops->destroy_operation(retired);
      if (!ops->get_finished_bucket(uuid)) ++bad_ops;
      ++ops_finished;
    }
    ops_done = true;
  });

  std::vector<std::thread> markers;
  for (int t = 0; t < k_exit_markers; ++t) {
    markers.emplace_back([&, t] {
      for (int i = 0; !updates_done || i < 50; ++i) {
        const std::string uuid = "px-" + std::to_string(t) + "-" + std::to_string(i % 4);
        vlx::op_mgr_base::update_object_preventing_exit(true, uuid);
        vlx::op_mgr_base::update_object_preventing_exit(false, uuid);
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < k_readers; ++r) readers.emplace_back(reader);

  updater.join();
  operator_thread.join();
  for (auto& m : markers) m.join();
  for (auto& r : readers) r.join();
  pc.disconnect();
  sc.disconnect();

  EXPECT_EQ(torn, 0);
  EXPECT_GT(records_read, 0);
  EXPECT_EQ(bad_lookups, 0);
  EXPECT_EQ(bad_changes, 0);
  EXPECT_EQ(bad_ops, 0);
  EXPECT_GE(ops_finished, 20);
  EXPECT_EQ(availability, expected_availability);
  ASSERT_FALSE(present.empty());  // the fixed seed leaves objects for the readers

  // Each change of the set between empty and not empty was signalled once.
  ASSERT_FALSE(prevents.empty());
  for (std::size_t i = 0; i < prevents.size(); ++i)
    ASSERT_EQ(prevents[i], i % 2 == 0) << "at " << i;
  EXPECT_FALSE(prevents.back());
  EXPECT_TRUE(last_set.empty());

  std::lock_guard<std::mutex> lock(provider);
  dm.reset();
}

}  // namespace
