// Readers copying snapshots while refreshes and modify_object run on other
// threads: a snapshot never changes after it was handed out, and (under
// ThreadSanitizer) no access is left unordered. A change-signal slot that
// refreshes its own handle is stopped in debug builds, naming the handle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "handle_test_support.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt_mzl/host/mzl_host_hnd.h"
#include "vlx_mgmt_mzl/vsu/vsu_hnd.h"

namespace {

class concurrency_test : public handle_test::handle_fixture {
 protected:
  void release_handles() override {
    vsu_.reset();
    host_.reset();
  }
  boost::shared_ptr<vlx::vsu_hnd> vsu_;
  boost::shared_ptr<vlx::mzl_host_hnd> host_;
};

// What a reader saw of one snapshot: its keys and the values that change.
struct seen {
  std::vector<std::uint16_t> keys;
  std::uint64_t a, b;
};

// Checks snapshots until running is cleared; counts in amid those taken
// while the writers were at work.
template <class Snap, class Look>
void read_while(const std::atomic<bool>& running, const std::atomic<bool>& writing, Snap&& snap,
                Look&& look, std::atomic<int>* amid) {
  while (running.load()) {
    const bool during = writing.load();
    auto r = snap();
    if (!r) continue;
    seen first = look(*r);
    std::this_thread::yield();
    seen again = look(*r);
    EXPECT_EQ(first.keys, again.keys);
    EXPECT_EQ(first.a, again.a);
    EXPECT_EQ(first.b, again.b);
    if (during) amid->fetch_add(1);
  }
}

TEST_F(concurrency_test, readers_never_see_a_record_change_under_refreshes_and_modifications) {
  api_->field_text("vsu", "device_name", "vxa");
  api_->field_number("vsu", "vsu_state", 1);
  vsu_ = boost::make_shared<vlx::vsu_hnd>(
      api_, text("n_1"), api_->make_handle("vsu"),
      boost::make_shared<handle_test::interval_settings>(
          std::map<std::string, int>{{"vsu:vsu_client_status", 0}, {"host:host_ram", 0}}));
  vsu_->parent_nbm_ = text("n");
  api_->creates("host_create", "", "host");
  api_->field_number("host", "ram_total_physical_bytes", 1);
  api_->field_number("host", "ram_available_physical_bytes", 1);
  void* first_host = nullptr;
  api_->host_create(&first_host, nullptr);
  host_ = boost::make_shared<vlx::mzl_host_hnd>(
      api_, text("agent"), first_host, nullptr,
      boost::make_shared<handle_test::interval_settings>(
          std::map<std::string, int>{{"host:host_ram", 0}}));
  vsu_->init();
  host_->init();
  watch(*vsu_);

  std::atomic<bool> running{true};
  // A reader thread may first run only after the writers are done (a busy
  // machine schedules it late): the refreshes go on until each reader has
  // checked a snapshot taken amid them.
  std::atomic<bool> writing{true};
  std::atomic<int> vsu_amid{0}, host_amid{0};
  namespace attrs = vlx::object_attributes;
  std::thread vsu_reader([&] {
    read_while(
        running, writing, [&] { return vsu_->get_cached_data(); },
        [](const vlx::vsu_priv& r) {
          return seen{handle_test::keys_of(*r.get_all_set_attrs()),
                      static_cast<std::uint64_t>(r.get_vsu_state()),
                      r.has_child_disk() ? r.get_child_disk()->size() : 0};
        },
        &vsu_amid);
  });
  std::thread host_reader([&] {
    read_while(
        running, writing, [&] { return host_->get_cached_data(); },
        [&](const vlx::host_priv& r) {
          return seen{handle_test::keys_of(*r.get_all_set_attrs()),
                      r.get_uint64_val(attrs::host_ram_total_physical_bytes.key),
                      r.get_uint64_val(attrs::host_ram_available_physical_bytes.key)};
        },
        &host_amid);
  });
  std::thread modifier([&] {
    for (int i = 0; i < 100; ++i) {
      auto request = boost::make_shared<vlx::vsu_priv>();
      request->set_vsu_state(static_cast<vsu_state_t>(i % 3));
      vlx_error_t err{};
      EXPECT_EQ(vsu_->modify_object(request, err), 0u);
      auto trim = boost::make_shared<vlx::host_priv>();
      trim->set_uint8_val(attrs::host_trim_enabled.key, static_cast<std::uint8_t>(i & 1));
      EXPECT_EQ(host_->modify_object(trim, err), 0u);
    }
  });
  for (int i = 0; i < 200 || vsu_amid.load() == 0 || host_amid.load() == 0; ++i) {
    api_->field_number("vsu", "vsu_state", static_cast<std::uint64_t>(i % 4));
    api_->field_number("host", "ram_total_physical_bytes", static_cast<std::uint64_t>(i));
    if (i % 2) {
      vsu_->set_child_disk(text(std::string(static_cast<std::size_t>(i % 7), 'd')), nullptr);
    } else {
      vsu_->clear_child_disk();
    }
    vsu_->update_data_cache(i % 5 == 0);
    host_->update_data_cache(i % 7 == 0);
  }
  modifier.join();
  writing.store(false);
  running.store(false);
  vsu_reader.join();
  host_reader.join();
  EXPECT_FALSE(take_changes().empty());
}

TEST_F(concurrency_test, a_slot_that_refreshes_its_own_handle_is_stopped_naming_it) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is a debug-build assertion";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  api_->field_number("vsu", "vsu_state", 1);
  vsu_ = boost::make_shared<vlx::vsu_hnd>(api_, text("nbm-3_pu-9"), api_->make_handle("vsu"),
                                          nullptr);
  vsu_->init();
  vlx::vsu_hnd* self = vsu_.get();
  vsu_->register_changes([self](vlx::managed_object_type::enumeration, const std::string&,
                                const vlx::attribute_bitset&, const vlx::attribute_bitset&) {
    self->update_data_cache(true);
  });
  api_->field_number("vsu", "vsu_state", 2);
  EXPECT_DEATH(vsu_->update_data_cache(true), "handle nbm-3_pu-9 refreshed or set again");
}

}  // namespace
