// The load rule seen through the server's request log, and handles made for
// single objects, relations and collections.
#include <algorithm>
#include <string>

#include "rest_test_support.h"

namespace {

using rest_testing::rest_env;
using vlx::rest_handle;
using vlx_test::rest_override;

class load_rule : public rest_env {};

TEST_F(load_rule, one_get_per_pass_and_again_after_a_new_pass_or_any_put) {
  rest_handle* h = make_handle("N1", "/mzl/nbm");
  // The first use loads the document, and the second is answered from it, so two questions cost
  // one GET.
  EXPECT_TRUE(strategy.handle_has_field(client, h, "serial_number", &err));
  EXPECT_TRUE(strategy.handle_has_field(client, h, "beacon_state", &err));
  EXPECT_EQ(count("GET", "/mzl/nbm/N1"), 1u);

  // The new pass makes the loaded document out of date but sends nothing by itself; the next use
  // does the read.
  strategy.update_starting();
  EXPECT_TRUE(strategy.handle_has_field(client, h, "serial_number", &err));
  EXPECT_EQ(count("GET", "/mzl/nbm/N1"), 2u);

  // A PUT drops the document, also when it failed.
  server->set_override("PUT", "/mzl/nbm/N1", rest_override::answer(500, std::nullopt, 1));
  ASSERT_TRUE(strategy.handle_set_field_setup(h, &err));
  (*h->pending_changes)["beacon_state"] = 1u;
  EXPECT_EQ(strategy.http_put_pending_changes(client, h, &err), 11u);
  // A failed PUT throws the staged changes away too, so a caller who wants to try again must stage
  // them anew, as the next steps do.
  EXPECT_FALSE(h->pending_changes);
  EXPECT_TRUE(strategy.handle_has_field(client, h, "serial_number", &err));
  EXPECT_EQ(count("GET", "/mzl/nbm/N1"), 3u);

  ASSERT_TRUE(strategy.handle_set_field_setup(h, &err));
  (*h->pending_changes)["beacon_state"] = 1u;
  EXPECT_EQ(strategy.http_put_pending_changes(client, h, &err), 0u);
  // The default of -1 keeps a reply without retval from passing for a retval of 0.
  EXPECT_EQ(h->put_reply->get("retval", -1), 0);
  EXPECT_TRUE(strategy.handle_has_field(client, h, "beacon_state", &err));
  EXPECT_EQ((*h->data)["beacon_state"], 1);
  // GETs two to four all fall in the same pass: the first of them came from the new pass, the
  // others each from a PUT.
  EXPECT_EQ(count("GET", "/mzl/nbm/N1"), 4u);
}

TEST_F(load_rule, a_failed_reload_keeps_the_old_document_until_the_next_pass) {
  rest_handle* h = make_handle("N1", "/mzl/nbm");
  ASSERT_EQ(strategy.handle_load_data_if_needed(client, h, &err), 0u);
  // Holding the pointer keeps the first document alive, so the comparison after the failed reload
  // cannot match a new document at a reused address.
  const auto first = h->data;

  strategy.update_starting();
  server->set_override("GET", "/mzl/nbm/N1", rest_override::answer(500, std::nullopt, 1));
  // The caller learns of the failure from this call alone; later uses in the same pass succeed
  // with the old document.
  EXPECT_EQ(strategy.handle_load_data_if_needed(client, h, &err), 11u);
  EXPECT_EQ(h->data, first);
  // The same pass does not read again and answers from the old document.
  EXPECT_TRUE(strategy.handle_has_field(client, h, "serial_number", &err));
  EXPECT_EQ(count("GET", "/mzl/nbm/N1"), 2u);

  // A handle that never loaded reads on every use until a read succeeds.
  rest_handle* fresh = make_handle("V1", "/mzl/vsu");
  // The override answers 404 twice, so the first two uses fail and the third loads. The fourth
  // asks for a missing member, which is answered from the loaded document, and that makes three
  // GETs.
  server->set_override("GET", "/mzl/vsu/V1", rest_override::answer(404, std::nullopt, 2));
  EXPECT_FALSE(strategy.handle_has_field(client, fresh, "uuid", &err));
  EXPECT_EQ(err.code, 85u);
  EXPECT_FALSE(strategy.handle_has_field(client, fresh, "uuid", &err));
  EXPECT_TRUE(strategy.handle_has_field(client, fresh, "uuid", &err));
  EXPECT_FALSE(strategy.handle_has_field(client, fresh, "uuid_missing", &err));
  EXPECT_EQ(count("GET", "/mzl/vsu/V1"), 3u);

  // clear_cache drops the document: the next use reads again.
  EXPECT_EQ(strategy.clear_cache(fresh, &err), 0u);
  EXPECT_TRUE(strategy.handle_has_field(client, fresh, "uuid", &err));
  EXPECT_EQ(count("GET", "/mzl/vsu/V1"), 4u);
  // A null handle gives 1 and a message rather than a crash.
  EXPECT_EQ(strategy.clear_cache(nullptr, &err), 1u);
  EXPECT_STREQ(err.message, "Invalid handle.");
}

class navigation : public rest_env {
 protected:
  // The uuids a walk with destroy_previous set hands out, and the cursor after it.
  std::vector<std::string> walk(const std::string& collection, rest_handle** io) {
    std::vector<std::string> seen;
    // io starts null, which begins a new walk, and each step then continues from the handle it
    // holds. The uuid is copied before the next step frees that handle.
    while (strategy.iterate(client, io, collection, 1, &err)) {
      seen.push_back((*io)->uuid);
      EXPECT_EQ((*io)->url_path, collection + "/" + (*io)->uuid);
    }
    return seen;
  }
};

TEST_F(navigation, iteration_lists_hand_out_their_uuid_texts_once_each) {
  // A list that is no array counts as empty, and entries that are no text are skipped without
  // ending the walk: ["V1",7,{"u":1},"V2"] gives V1 and V2.
  const struct {
    const char* name;
    const char* list_body;  // null: the model's own list
    std::vector<std::string> expected;
  } cases[] = {
      {"model", nullptr, {"V1", "V2"}},
      {"empty", "[]", {}},
      {"one", "[\"V2\"]", {"V2"}},
      {"object instead of array", "{\"V1\":1}", {}},
      {"number among the uuids", "[\"V1\",7,{\"u\":1},\"V2\"]", {"V1", "V2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The overrides are cleared so that a list set for one case cannot answer the next.
    server->clear_overrides();
    if (c.list_body != nullptr) {
      server->set_override("GET", "/mzl/vsu", rest_override::answer(200, std::string(c.list_body)));
    }
    rest_handle* io = nullptr;
    EXPECT_EQ(walk("/mzl/vsu", &io), c.expected);
    // At the end of the walk the last handle is freed and the cursor is set to null, so the caller
    // has nothing left to free.
    EXPECT_EQ(io, nullptr);
  }
  // The objects are not read while walking.
  EXPECT_EQ(count("GET", "/mzl/vsu/V1"), 0u);
}

TEST_F(navigation, without_destroy_previous_the_caller_keeps_each_handle) {
  rest_handle* io = nullptr;
  // The list is read from the parent's relation, /mzl/nbm/N1/vsu, while the handles get paths in
  // the collection, such as /mzl/vsu/V1.
  ASSERT_TRUE(strategy.iterate_from_parent(client, make_handle("N1", "/mzl/nbm"), &io, "/mzl",
                                           "/vsu", "/vsu", 0, &err));
  // The unique_ptr owns the handle, but io keeps pointing at it because the next step needs it as
  // its cursor.
  std::unique_ptr<rest_handle> first(io);
  EXPECT_EQ(first->url_path, "/mzl/vsu/V1");
  // Once the walk has begun no parent is needed, as the remaining uuids travel with the cursor's
  // handle.
  ASSERT_TRUE(strategy.iterate_from_parent(client, nullptr, &io, "/mzl", "/vsu", "/vsu", 0, &err));
  std::unique_ptr<rest_handle> second(io);
  EXPECT_EQ(second->uuid, "V2");
  // The list has moved on to the second handle, so the first is now an ordinary handle.
  EXPECT_FALSE(first->iteration_uuids);
  EXPECT_FALSE(strategy.iterate_from_parent(client, nullptr, &io, "/mzl", "/vsu", "/vsu", 0, &err));
  // In this mode the cursor still points at the last handle when the walk ends, so the return
  // value is the only sign of the end, and the handle stays the caller's to free.
  EXPECT_EQ(io, second.get());
  EXPECT_FALSE(second->iteration_uuids);
  EXPECT_EQ(count("GET", "/mzl/nbm/N1/vsu"), 1u);

  rest_handle* none = nullptr;
  // With neither a cursor nor a parent there is nothing to start from, which is an invalid handle
  // and not an empty list.
  EXPECT_FALSE(strategy.iterate_from_parent(client, nullptr, &none, "/mzl", "/vsu", "/vsu", 0, &err));
  EXPECT_EQ(err.code, 1u);
}

TEST_F(navigation, single_objects_come_from_the_first_uuid_of_their_list) {
  rest_handle* parent = make_handle("N1", "/mzl/nbm");
  rest_handle* adapter = nullptr;
  ASSERT_EQ(strategy.create_from_parent(client, parent, &adapter, "/mzl", "/adapter", &err), 0u);
  std::unique_ptr<rest_handle> owned(adapter);
  // The object lives in its own collection, not below the parent it was reached through.
  EXPECT_EQ(adapter->url_path, "/mzl/adapter/A1");
  EXPECT_TRUE(adapter->exists_on_server);
  EXPECT_FALSE(adapter->delete_on_destroy);

  // An empty list, an object and a first entry that is no text all fail the same way, with code
  // 11.
  for (const char* body : {"[]", "{}", "[5]"}) {
    SCOPED_TRACE(body);
    server->set_override("GET", "/mzl/nbm/N1/adapter", rest_override::answer(200, std::string(body)));
    // This address is never dereferenced; it only shows that a failed call leaves the caller's
    // pointer as it was.
    rest_handle* const sentinel = reinterpret_cast<rest_handle*>(0x1234);
    rest_handle* out = sentinel;
    EXPECT_EQ(strategy.create_from_parent(client, parent, &out, "/mzl", "/adapter", &err), 11u);
    EXPECT_EQ(out, sentinel);
  }
  rest_handle* out = nullptr;
  EXPECT_EQ(strategy.create_from_parent(client, nullptr, &out, "/mzl", "/adapter", &err), 1u);
  EXPECT_EQ(strategy.create_rest_handle_from_single_uuid_url(client, &out, "/mzl/none", "/mzl/none",
                                                             &err),
            85u);
  EXPECT_EQ(out, nullptr);
}

TEST_F(navigation, uuids_reach_the_server_as_one_escaped_segment) {
  const struct {
    const char* uuid;
    const char* path;
  } cases[] = {
      {"a b", "/mzl/nbm/a%20b"},
      {"x/y", "/mzl/nbm/x%2Fy"},
      {"../x", "/mzl/nbm/..%2Fx"},
      {"a?b", "/mzl/nbm/a%3Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    rest_handle* h = make_handle(c.uuid, "/mzl/nbm");
    // The handle keeps the plain uuid beside the escaped one: the plain form matches the document,
    // the escaped form goes into paths.
    EXPECT_EQ(h->uuid, c.uuid);
    EXPECT_EQ(h->url_path, c.path);
    // The prefix /mzl/nbm/ is 9 characters long, so what remains is the escaped segment.
    EXPECT_EQ(h->escaped_uuid, std::string(c.path).substr(9));
    EXPECT_TRUE(strategy.handle_has_field(client, h, "uuid", &err));
    EXPECT_EQ((*h->data)["uuid"], c.uuid);

    rest_handle* by_parent = nullptr;
    ASSERT_EQ(strategy.create_rest_handle_from_parent_url_and_uuid(client, &by_parent, "/mzl/nbm",
                                                                   c.uuid, &err),
              0u);
    std::unique_ptr<rest_handle> owned(by_parent);
    EXPECT_EQ(by_parent->url_path, c.path);

    std::string url;
    EXPECT_EQ(strategy.create_uuid_based_url(client, h, url, &err), 0u);
    EXPECT_EQ(url, c.path);
    // One GET comes from the first handle's load and one from making the second handle; building
    // the URL uses the document already loaded.
    EXPECT_EQ(count("GET", c.path), 2u);
  }
  for (const auto& r : server->requests()) {
    std::size_t start = 1;
    // Splits the path at its slashes, starting after the first. When no slash is left, min turns
    // npos into the path's length and the loop ends. /mzl/nbm/..%2Fx yields mzl, nbm and ..%2Fx,
    // none of which is a bare "..".
    while (start <= r.path.size()) {
      const std::size_t end = std::min(r.path.find('/', start), r.path.size());
      EXPECT_NE(r.path.substr(start, end - start), "..") << r.path;
      start = end + 1;
    }
    // A raw question mark would end the path and start a query, so the server would look up
    // another object.
    EXPECT_EQ(r.path.find('?'), std::string::npos) << r.path;
  }
}

TEST_F(navigation, id_based_urls_need_the_member_and_escape_it) {
  Json::Value doc(Json::objectValue);
  doc["uuid"] = "V1";
  doc["nbm_id"] = "n/1";
  server->put_object("mzl", "vsu", doc);
  rest_handle* h = make_handle("V1", "/mzl/vsu");
  std::string url;
  EXPECT_EQ(strategy.create_id_based_url(client, h, "nbm_id", url, &err), 0u);
  // The last segment, V1, gives way to the escaped value of the member: n/1 becomes n%2F1.
  EXPECT_EQ(url, "/mzl/vsu/n%2F1");
  EXPECT_EQ(strategy.create_id_based_url(client, h, "absent", url, &err), 12u);
  // A null handle gives 12 here, the same as a missing member, and not the 1 that other calls
  // return.
  EXPECT_EQ(strategy.create_id_based_url(client, nullptr, "nbm_id", url, &err), 12u);
  EXPECT_EQ(vlx::rest_strategy::replace_after_final_slash("/a/b/c", "d"), "/a/b/d");
  // Without a slash there is nothing to replace, so the name is appended after a new one.
  EXPECT_EQ(vlx::rest_strategy::replace_after_final_slash("abc", "d"), "abc/d");
}

}  // namespace
