// The OS-storage API over REST, against the model server: the probe, every
// accessor against the generated document, the iterators over the relation
// lists, the pool-volume lookup, the comma lists and what is not served.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rest_test_support.h"
#include "vlx_mgmt_mzl/rest/mzl_os_rest_api.h"
#include "vlx_mgmt_mzl/rest/rest_handle.h"
#include "vlx_mgmt_mzl/rest/rest_json.h"

namespace {

// These overloads turn an accessor's result into the text a case expects. Text is put in quotes,
// so a null pointer (null) and the string "null" ("null") stay distinct.
inline std::string rest_case_value(const char* v) {
  return v == nullptr ? "null" : "\"" + std::string(v) + "\"";
}
inline std::string rest_case_value(std::uint64_t v) { return std::to_string(v); }
inline std::string rest_case_value(std::uint32_t v) { return std::to_string(v); }
// A std::uint8_t would convert equally well to either of the wider types, so without its own
// overload the call would be ambiguous. It prints as a number, not as a character.
inline std::string rest_case_value(std::uint8_t v) { return std::to_string(v); }

// One accessor under test. The name doubles as the JSON member's name, which the test uses to
// remove the member, and the value is the expected text as rest_case_value writes it. The type
// must stand before the included cases that use it.
struct os_getter_case {
  const char* name;
  const char* value;
  std::function<std::string(vlx::mzl_os_api&, void*, vlx_error_t*)> get;
  std::function<std::uint8_t(vlx::mzl_os_api&, void*, vlx_error_t*)> has;
};

#include "vlx_mgmt_mzl/rest/mzl_os_rest_cases.inc"

constexpr vlx_error_code_t k_not_implemented = vlx_make_error_code(18, 0);

// Builds the model the server starts with: a small fixed set of objects and relations, plus the
// document for the accessor cases, added as disk G0.
std::string os_model() {
  Json::Value every;
  const std::string text = k_os_rest_document;
  EXPECT_TRUE(vlx::rest_json::parse(text.data(), text.data() + text.size(), every));
  every["uuid"] = "G0";
  // The details matter to the tests: the relation of P1 lists PV2 before PV1, against the order of
  // the collection; PV1 and PV2 share one device_name; and the mount_points texts have empty
  // pieces at both ends and in the middle.
  const char* const base = R"({
    "mzl_os": {
      "disk": [{"uuid": "D1", "mount_points": ",a,,b,"}, {"uuid": "D2"}],
      "pool": [{"uuid": "P1"}],
      "raid": [{"uuid": "R1"}, {"uuid": "R2"}],
      "extent": [{"uuid": "E1"}, {"uuid": "E2"}, {"uuid": "E3"}],
      "pool_volume": [{"uuid": "PV1", "device_name": "vol", "device_path": "/dev/p1"},
                      {"uuid": "PV2", "device_name": "vol", "device_path": "/dev/p2"},
                      {"uuid": "PV3", "device_name": "other"}],
      "file_system": [{"uuid": "F1", "mount_points": ",a,,b,"}],
      "cluster": [{"uuid": "C1", "cluster_name": "ring"}]
    },
    "relations": {"/mzl_os/pool/P1/pool_volume": ["PV2", "PV1"],
                  "/mzl_os/pool/P1/extent_beneath": ["E3"],
                  "/mzl_os/raid/R1/extent_beneath": ["E1", "E2"],
                  "/mzl_os/raid/R1/extent_atop": ["E3"],
                  "/mzl_os/disk/D1/extent": ["E2"],
                  "/mzl_os/pool_volume/PV1/file_system": ["F1"]}
  })";
  Json::Value model;
  EXPECT_TRUE(vlx::rest_json::parse(base, base + std::strlen(base), model));
  // G0 is appended last, so it is the third disk a walk hands out.
  model["mzl_os"]["disk"].append(every);
  return vlx::rest_json::write_compact(model);
}

// Sets up a server with the OS model and an API object of its own for each test. Handles a test
// receives go into owned_, by handle_of or keep, and are destroyed when the test ends.
class os_rest : public ::testing::Test {
 protected:
  void SetUp() override { rest_testing::load_message_tables(); }
  // This runs before the members are destroyed, so the API is still there to free the handles.
  // destroy gets the address of the loop's copy, so the entries in owned_ dangle afterwards and
  // must not be used.
  void TearDown() override {
    for (void* h : owned_) {
      api.destroy(&h, nullptr);
    }
  }
  // Goes through the strategy directly, so a test can have a handle for any uuid and collection,
  // including pairs the model does not hold.
  void* handle_of(const std::string& uuid, const std::string& noun) {
    vlx::rest_handle* h = nullptr;
    api.strategy()->create_rest_handle(api.client(), &h, uuid, "/mzl_os/" + noun, false, true);
    owned_.push_back(h);
    return h;
  }
  // Takes over a handle that an API call gave out; without it the handle would leak.
  void* keep(void* h) {
    owned_.push_back(h);
    return h;
  }
  // The uuids an iteration hands out, each handle freed as the next comes.
  std::vector<std::string> walk(const std::function<uint8_t(void**)>& step) {
    std::vector<std::string> out;
    void* cursor = nullptr;
    // Handles from a walk with destroy_previous set must not be passed to keep, as the iteration
    // frees them itself and they would be destroyed twice.
    while (step(&cursor)) {
      out.push_back(static_cast<vlx::rest_handle*>(cursor)->uuid);
    }
    return out;
  }

  // The server must be declared before the API, whose initializer asks it for its endpoint;
  // members are built in the order they are declared.
  std::unique_ptr<vlx_test::rest_model_server> server =
      std::make_unique<vlx_test::rest_model_server>(os_model());
  vlx::mzl_os_rest_api api{server->endpoint()};
  vlx_error err = rest_testing::stale_record();

 private:
  std::vector<void*> owned_;
};

TEST_F(os_rest, probe) {
  EXPECT_EQ(api.get_api_type(), 1);
  EXPECT_EQ(api.init(nullptr, &err), 0u);
  server->set_override("GET", "/mzl_os", vlx_test::rest_override::answer(404));
  // The probe gives a 404 a meaning of its own, 90014, where other reads report 85 for a missing
  // object.
  EXPECT_EQ(api.init(nullptr, &err), vlx_make_error_code(90014, 0));
  EXPECT_STREQ(err.message, "Product is not enabled.");
}

TEST_F(os_rest, every_accessor_reads_its_own_member) {
  // Guards against cases getting lost from the included table; adding or removing an accessor
  // means changing this number.
  ASSERT_EQ(std::size(k_os_getter_cases), 28u);
  for (const auto& c : k_os_getter_cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new handle, because the end of the loop damages the loaded document.
    void* h = handle_of("G0", "disk");
    err = rest_testing::stale_record();
    EXPECT_EQ(c.get(api, h, &err), c.value);
    // A successful read clears the stale code, so 0 here was written by the accessor.
    EXPECT_EQ(err.code, 0u) << err.message;
    EXPECT_EQ(c.has(api, h, &err), 1u);
    // The member goes from the handle's own document, not from the server. The handle is current
    // in this pass, so the next question does not read again, and the answer must change to 0.
    static_cast<vlx::rest_handle*>(h)->data->removeMember(c.name);
    EXPECT_EQ(c.has(api, h, &err), 0u);
  }
}

TEST_F(os_rest, readers_never_throw_on_odd_members) {
  server->put_object("mzl_os", "disk",
                     [] {
                       Json::Value d;
                       d["uuid"] = "ODD";
                       d["vendor"] = 5;
                       // 300 does not fit in 8 bits and comes back as 300 - 256 = 44, without
                       // being refused.
                       d["is_nbm"] = 300;
                       // 4294967297 is 2^32 + 1, so this reader returns the low 32 bits, 1.
                       // rest_field_check::uint32_from_field would refuse such a value.
                       d["raid_type"] = Json::Value(Json::UInt64(4294967297ull));
                       d["device_major"] = -1;
                       return d;
                     }());
  void* h = handle_of("ODD", "disk");
  EXPECT_EQ(api.vendor(h, &err), nullptr);
  EXPECT_EQ(err.code, vlx_make_error_code(11, 0));
  EXPECT_NE(std::strstr(err.message, "vendor not convertible to proper type."), nullptr);
  EXPECT_EQ(api.is_nbm(h, &err), 44u);
  EXPECT_EQ(api.raid_type(h, &err), 1u);
  // A negative number fails the check for an unsigned member, so it gives 0 and code 11 instead of
  // wrapping to a large value.
  EXPECT_EQ(api.device_major(h, &err), 0u);
  EXPECT_EQ(err.code, vlx_make_error_code(11, 0));
  EXPECT_EQ(api.model(h, &err), nullptr);
  EXPECT_NE(std::strstr(err.message, "model element missing from json response."), nullptr);
  // A null handle is refused with code 1, so the null result alone does not say what went wrong.
  EXPECT_EQ(api.vendor(nullptr, &err), nullptr);
  EXPECT_EQ(err.code, vlx_make_error_code(1, 0));
}

TEST_F(os_rest, iterators_follow_the_lists) {
  EXPECT_EQ(walk([&](void** c) { return api.disk_iterate(c, 1, &err); }),
            (std::vector<std::string>{"D1", "D2", "G0"}));
  EXPECT_EQ(walk([&](void** c) { return api.pool_iterate(c, 1, &err); }),
            (std::vector<std::string>{"P1"}));
  EXPECT_EQ(walk([&](void** c) { return api.raid_iterate(c, 1, &err); }),
            (std::vector<std::string>{"R1", "R2"}));
  void* pool = handle_of("P1", "pool");
  void* raid = handle_of("R1", "raid");
  void* disk = handle_of("D1", "disk");
  // The order is that of the relation's list, not of the collection, which has PV1 first.
  EXPECT_EQ(walk([&](void** c) { return api.pool_volume_iterate_from_pool(pool, c, 1, &err); }),
            (std::vector<std::string>{"PV2", "PV1"}));
  EXPECT_EQ(walk([&](void** c) { return api.extent_iterate_used_by_pool(pool, c, 1, &err); }),
            (std::vector<std::string>{"E3"}));
  EXPECT_EQ(walk([&](void** c) { return api.extent_iterate_used_by_raid(raid, c, 1, &err); }),
            (std::vector<std::string>{"E1", "E2"}));
  EXPECT_EQ(
      walk([&](void** c) { return api.extent_iterate_allocated_from_raid(raid, c, 1, &err); }),
      (std::vector<std::string>{"E3"}));
  EXPECT_EQ(
      walk([&](void** c) { return api.extent_iterate_allocated_from_disk(disk, c, 1, &err); }),
      (std::vector<std::string>{"E2"}));
  // An extent reached through a relation lives in the extent collection.
  void* e = nullptr;
  // Takes a single step and stops, so the handle is still the caller's and is handed to keep.
  ASSERT_TRUE(api.extent_iterate_used_by_raid(raid, &e, 1, &err));
  keep(e);
  EXPECT_EQ(static_cast<vlx::rest_handle*>(e)->url_path, "/mzl_os/extent/E1");

  void* fs = nullptr;
  ASSERT_EQ(api.file_system_create_handle_from_pool_volume(handle_of("PV1", "pool_volume"), &fs,
                                                           &err),
            0u);
  keep(fs);
  EXPECT_EQ(static_cast<vlx::rest_handle*>(fs)->url_path, "/mzl_os/file_system/F1");
  void* cluster = nullptr;
  // There is no parent to pass: the cluster is found through its collection, which has one entry.
  ASSERT_EQ(api.create_cluster_handle(&cluster, &err), 0u);
  keep(cluster);
  EXPECT_STREQ(api.cluster_name(cluster, &err), "ring");
}

TEST_F(os_rest, pool_volume_lookup_takes_the_first_match) {
  void* h = nullptr;
  // PV1 and PV2 both carry the name "vol", and the one listed first wins.
  ASSERT_EQ(api.pool_volume_create_handle_by_name(&h, &err, "vol", nullptr), 0u);
  keep(h);
  EXPECT_EQ(static_cast<vlx::rest_handle*>(h)->uuid, "PV1");
  EXPECT_EQ(static_cast<vlx::rest_handle*>(h)->url_path, "/mzl_os/pool_volume/PV1");
  // The log is emptied so that a request sent by the accessor below would stand out from those of
  // the lookup.
  server->clear_requests();
  EXPECT_STREQ(api.device_path(h, &err), "/dev/p1");
  EXPECT_TRUE(server->requests().empty());  // the lookup's document is current

  void* by_path = nullptr;
  ASSERT_EQ(api.pool_volume_create_handle_by_path(&by_path, &err, "/dev/p2"), 0u);
  keep(by_path);
  EXPECT_EQ(static_cast<vlx::rest_handle*>(by_path)->uuid, "PV2");

  void* none = nullptr;
  // When no volume matches, the code is that of a missing object and the out pointer stays null.
  EXPECT_EQ(api.pool_volume_create_handle_by_name(&none, &err, "missing", nullptr),
            vlx_make_error_code(85, 0));
  EXPECT_STREQ(err.message, "Object not found.");
  EXPECT_EQ(none, nullptr);
}

TEST_F(os_rest, comma_lists_copies_and_open_counts) {
  const char** points = nullptr;
  // The count starts at 9 so that the test sees it being written, also when the result is 0.
  std::uint16_t count = 9;
  void* fs = handle_of("F1", "file_system");
  // Splitting ",a,,b," at its commas gives five pieces, three of them empty; the empty ones are
  // dropped and two remain.
  ASSERT_EQ(api.file_system_mount_points(fs, &points, &count, &err), 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(points[0], "a");
  EXPECT_STREQ(points[1], "b");
  count = 9;
  // D2 has no such member, yet the call succeeds with an empty list and does not report a missing
  // one.
  EXPECT_EQ(api.persistent_paths(handle_of("D2", "disk"), &points, &count, &err), 0u);
  EXPECT_EQ(count, 0u);

  using copy = vlx_error_code_t (vlx::mzl_os_api::*)(void*, void**, vlx_error_t*);
  // The same file system handle goes through each of the four copy calls, and the copy keeps its
  // path: the noun in the call's name plays no part in the result.
  for (const copy c : {&vlx::mzl_os_api::disk_create_by_copy, &vlx::mzl_os_api::extent_create_by_copy,
                       &vlx::mzl_os_api::pool_volume_create_by_copy,
                       &vlx::mzl_os_api::raid_create_by_copy}) {
    void* out = nullptr;
    ASSERT_EQ((api.*c)(fs, &out, &err), 0u);
    keep(out);
    EXPECT_EQ(static_cast<vlx::rest_handle*>(out)->url_path, "/mzl_os/file_system/F1");
    // A null source is refused with code 1.
    EXPECT_EQ((api.*c)(nullptr, &out, &err), vlx_make_error_code(1, 0));
  }
  using compare = int (vlx::mzl_os_api::*)(void*, void*);
  for (const compare c : {&vlx::mzl_os_api::compare_disk, &vlx::mzl_os_api::compare_extent,
                          &vlx::mzl_os_api::compare_pool, &vlx::mzl_os_api::compare_pool_volume,
                          &vlx::mzl_os_api::compare_raid}) {
    // Two null handles do not compare equal: a null first handle gives -1, so 0 always means that
    // two real handles matched.
    EXPECT_EQ((api.*c)(nullptr, nullptr), -1);
    EXPECT_EQ((api.*c)(fs, nullptr), 1);
    EXPECT_EQ((api.*c)(handle_of("D1", "disk"), handle_of("D2", "disk")), -1);
    // The two handles share the uuid F1 but belong to different collections, and no disk F1 is in
    // the model: the uuids alone decide, and no load is needed to succeed.
    EXPECT_EQ((api.*c)(fs, handle_of("F1", "disk")), 0);
  }

  EXPECT_EQ(api.open(fs, &err), 0u);
  EXPECT_EQ(api.is_handle_open(fs, &err), 1u);
  EXPECT_EQ(api.close(fs, &err), 0u);
  // A second close of a handle opened once still succeeds and leaves it closed.
  EXPECT_EQ(api.close(fs, &err), 0u);
  EXPECT_EQ(api.is_handle_open(fs, &err), 0u);
  EXPECT_EQ(api.open(nullptr, &err), vlx_make_error_code(1, 0));
}

TEST_F(os_rest, what_is_not_served_sends_nothing) {
  server->clear_requests();
  // The wrappers bring calls with different signatures and return types into one table; the casts
  // make the is_ queries fit.
  const std::function<vlx_error_code_t(vlx_error_t*)> refused[] = {
      [&](vlx_error_t* e) { return vlx_error_code_t(api.is_disk("/dev/x", e)); },
      [&](vlx_error_t* e) { return vlx_error_code_t(api.is_extent("/dev/x", e)); },
      [&](vlx_error_t* e) { return vlx_error_code_t(api.is_raid("/dev/x", e)); },
      [&](vlx_error_t* e) { return vlx_error_code_t(api.is_pool("/dev/x", e)); },
      [&](vlx_error_t* e) { return vlx_error_code_t(api.is_pool_volume("/dev/x", e)); },
      [&](vlx_error_t* e) { return vlx_error_code_t(api.is_host_cluster_master(e)); },
      [&](vlx_error_t* e) {
        void* h = nullptr;
        return api.disk_create_handle_by_path(&h, e, "/dev/x");
      },
      [&](vlx_error_t* e) {
        void* h = nullptr;
        return api.extent_create_handle_by_path(&h, nullptr, e, "/dev/x");
      },
      [&](vlx_error_t* e) {
        void* h = nullptr;
        return api.raid_create_handle_by_path(&h, e, "/dev/x");
      },
      [&](vlx_error_t* e) {
        void* h = nullptr;
        return api.pool_create_handle_by_path(&h, e, "/dev/x");
      },
      [&](vlx_error_t* e) { return api.pool_set_cache_file_enabled(1, e); },
      [&](vlx_error_t* e) { return api.pool_volume_set_cache_file_enabled(1, e); },
      [&](vlx_error_t* e) { return api.file_system_set_cache_file_enabled(1, e); },
  };
  for (const auto& call : refused) {
    err = rest_testing::stale_record();
    // The result is dropped on purpose and the record alone is compared, since these calls do not
    // share one return type.
    call(&err);
    EXPECT_EQ(err.code, k_not_implemented);
  }
  // These settings are accepted as successes that also clear the record, though nothing is sent
  // for them.
  const std::function<vlx_error_code_t(vlx_error_t*)> recache[] = {
      [&](vlx_error_t* e) { return api.pool_set_recache_interval_seconds(5, e); },
      [&](vlx_error_t* e) { return api.pool_set_immediate_recache(e); },
      [&](vlx_error_t* e) { return api.pool_volume_set_recache_interval_seconds(5, e); },
      [&](vlx_error_t* e) { return api.pool_volume_set_immediate_recache(e); },
      [&](vlx_error_t* e) { return api.file_system_set_recache_interval_seconds(5, e); },
      [&](vlx_error_t* e) { return api.file_system_set_immediate_recache(e); },
  };
  for (const auto& call : recache) {
    err = rest_testing::stale_record();
    EXPECT_EQ(call(&err), 0u);
    EXPECT_EQ(err.code, 0u);
  }
  // These two succeed as well but do not touch the record, so a caller must not read an old code
  // in it as their result.
  for (auto call : {&vlx::mzl_os_api::set_blkid_async_enabled,
                    &vlx::mzl_os_api::set_lvm_async_enabled}) {
    err = rest_testing::stale_record();
    EXPECT_EQ((api.*call)(1, &err), 0u);
    EXPECT_EQ(err.code, 77u);  // left as it was
  }
  // Covers the three groups of calls above, as the log was last emptied at the start of the test.
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
