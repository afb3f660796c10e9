// The bulk-get strategy over /mgmt: one conditional bulk GET per pass, the
// dirty flag, and the read-back after a PUT.
#include <string>

#include "rest_test_support.h"
#include "vlx_mgmt_mzl/rest/rest_field_check.h"
#include "vlx_mgmt_mzl/rest/rest_strategy_bulk_get.h"
#include "vlx_testing/capture_appender.h"
#include "vlx_testing/os_log_capture.h"

namespace {

using rest_testing::rest_env;
using vlx::rest_handle;
using vlx_test::rest_override;

// Adds to rest_env a strategy with its own empty cache for each test. The handles are declared
// after the strategy, so they are destroyed before it.
class bulk_get : public rest_env {
 protected:
  // Each call makes another handle for the same host object; the fixture owns it, so the raw
  // pointer stays good until the test ends.
  rest_handle* host() {
    rest_handle* h = nullptr;
    bulk.create_rest_handle(client, &h, "M1", "/mgmt/host", false, true);
    owned_.emplace_back(h);
    return h;
  }
  std::size_t bulk_gets() const { return count("GET", "/mgmt/bulk"); }
  // Needs at least one logged bulk GET, since back() on an empty list is undefined; the tests read
  // a field first.
  vlx_test::rest_request_record last_bulk() const {
    return server->requests("GET", "/mgmt/bulk").back();
  }

  vlx::rest_strategy_bulk_get bulk{"/mgmt", vlx::rest_strategy_bulk_get::BULK_GET_NOUN};

 private:
  std::vector<std::unique_ptr<rest_handle>> owned_;
};

TEST_F(bulk_get, urls_name_their_object_type) {
  EXPECT_EQ(bulk.get_base_url(), "/mgmt/");
  const struct {
    const char* url;
    const char* type;
  } cases[] = {{"/mgmt/host/M1", "host"}, {"/mgmt/bulk", "bulk"}, {"/mgmt", ""},
               {"/mgmt/", ""},            {"/mzl/nbm/N1", ""},     {"/mgmtx/host", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(bulk.get_object_type_from_url(c.url), c.type) << c.url;
  }
  EXPECT_EQ(bulk.get_logger_name(), "rest_strategy.cached.bulk_get");
}

TEST_F(bulk_get, the_second_bulk_read_is_conditional_and_a_304_changes_nothing) {
  rest_handle* h = host();
  // Reading a field loads the cache through the bulk GET. Nothing has been stored yet, so this
  // first request carries neither condition.
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  ASSERT_EQ(bulk_gets(), 1u);
  EXPECT_FALSE(last_bulk().if_none_match);
  EXPECT_FALSE(last_bulk().if_modified_since);
  const auto doc = h->data;
  // Read while the model is unchanged, so these equal the validators the first reply carried.
  const std::string etag = server->etag();
  const std::string modified = server->last_modified();

  // Marks the caches dirty; without it the next field read would be served from the cache and send
  // nothing.
  bulk.update_starting();
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  ASSERT_EQ(bulk_gets(), 2u);
  EXPECT_EQ(last_bulk().if_none_match, etag);
  EXPECT_EQ(last_bulk().if_modified_since, modified);
  EXPECT_FALSE(bulk.is_cache_dirty("host"));
  // Compares pointers: after a 304 the handle still holds the same document object.
  EXPECT_EQ(h->data, doc);

  // The model changes but the server says 304: the cache keeps what it had,
  // the flag is clear and the stored values stay.
  Json::Value changed = server->object("mgmt", "host", "M1");
  changed["hostname"] = "renamed";
  server->put_object("mgmt", "host", changed);
  // The change raised the model's version, so the server would have sent a full reply; the
  // override turns just this one into a 304 with no body.
  server->set_override("GET", "/mgmt/bulk", rest_override::answer(304, std::string(""), 1));
  bulk.update_starting();
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  EXPECT_EQ((*h->data)["hostname"], "sim-host");
  EXPECT_FALSE(bulk.is_cache_dirty("host"));
  // The 304 counts as a successful refresh, so a second read in the same pass sends no further
  // request.
  EXPECT_TRUE(bulk.handle_has_field(client, h, "uuid", &err));
  EXPECT_EQ(bulk_gets(), 3u);

  bulk.update_starting();
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  EXPECT_EQ(bulk_gets(), 4u);
  // The forced 304 still carried the changed model's ETag, but the request repeats the old one.
  // Had the client kept the new tag, the server would answer 304 again and the rename would never
  // arrive.
  EXPECT_EQ(last_bulk().if_none_match, etag);
  EXPECT_EQ(h->data, doc);
  // The document obtained before the rename shows it too, since the refresh changes it in place.
  EXPECT_EQ((*doc)["hostname"], "renamed");
}

TEST_F(bulk_get, a_reply_without_validators_makes_the_next_read_unconditional) {
  rest_handle* h = host();
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  server->set_override("GET", "/mgmt/bulk",
                       rest_override::without_headers({"ETag", "Last-Modified"}, 1));
  // The change makes the second reply a full one; with an unchanged model it would be a 304.
  Json::Value changed = server->object("mgmt", "host", "M1");
  changed["hostname"] = "renamed";
  server->put_object("mgmt", "host", changed);
  bulk.update_starting();
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  // The second request still sends the first reply's tag. Its own reply has no validators, so the
  // old ones must be dropped and the third request goes out without conditions.
  EXPECT_TRUE(last_bulk().if_none_match);
  EXPECT_EQ((*h->data)["hostname"], "renamed");
  bulk.update_starting();
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  EXPECT_EQ(bulk_gets(), 3u);
  EXPECT_FALSE(last_bulk().if_none_match);
  EXPECT_FALSE(last_bulk().if_modified_since);
}

TEST_F(bulk_get, requests_after_a_conditional_bulk_read_carry_no_condition) {
  rest_handle* h = host();
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  bulk.update_starting();
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  ASSERT_TRUE(last_bulk().if_none_match);

  // Leaves only the PUT and its read-back in the log, so the count of 2 is exact.
  server->clear_requests();
  EXPECT_EQ(vlx::rest_field_check::put_uint_field(bulk, client, h, "zrs_enabled", 1, &err), 0u);
  const auto log = server->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].path, "/mgmt/host/M1");
  // The bulk read used the same client just before; its condition headers must not stay on for
  // other requests, as a 304 to the read-back would carry no document.
  for (const auto& r : log) {
    EXPECT_FALSE(r.if_none_match) << r.method;
    EXPECT_FALSE(r.if_modified_since) << r.method;
  }
}

TEST_F(bulk_get, post_and_delete_mark_the_cache_dirty_even_when_they_fail) {
  rest_handle* h = host();
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  const struct {
    const char* method;
    const char* path;
  } cases[] = {{"POST", "/mgmt/host"}, {"DELETE", "/mgmt/host/ZZ"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::size_t before = bulk_gets();
    EXPECT_FALSE(bulk.is_cache_dirty("host"));
    // Not limited in number, so it lasts for the rest of the test; the two cases use different
    // paths and do not disturb each other.
    server->set_override(c.method, c.path, rest_override::answer(500));
    std::shared_ptr<Json::Value> reply;
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(bulk.http_post_json(client, c.path, std::make_shared<Json::Value>(), reply, &err),
                11u);
    } else {
      EXPECT_EQ(bulk.http_delete(client, c.path, &err), 11u);
    }
    EXPECT_TRUE(bulk.is_cache_dirty("host"));
    // After clearing, one field read must cause exactly one bulk GET. That also leaves the flag
    // clean, which the next case checks first.
    bulk.clear_cache(h, &err);
    EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
    EXPECT_EQ(bulk_gets(), before + 1);
  }
}

TEST_F(bulk_get, one_bulk_read_serves_every_type_of_a_pass) {
  rest_handle* h = host();
  rest_handle* label = nullptr;
  bulk.create_rest_handle(client, &label, "L1", "/mgmt/label", false, true);
  std::unique_ptr<rest_handle> owned(label);
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  EXPECT_TRUE(bulk.handle_has_field(client, label, "name", &err));
  EXPECT_EQ(bulk_gets(), 1u);
  // Both handles are served from the bulk reply, so neither object is fetched by itself.
  EXPECT_EQ(count("GET", "/mgmt/host/M1"), 0u);
  EXPECT_EQ(count("GET", "/mgmt/label/L1"), 0u);
}

TEST_F(bulk_get, iteration_lists_the_cached_uuids_in_order) {
  // Added as M3 then M0 behind the fixture's M1, so the expected M0, M1, M3 shows sorting by uuid
  // and not the server's order.
  for (const char* u : {"M3", "M0"}) {
    Json::Value doc(Json::objectValue);
    doc["uuid"] = u;
    server->put_object("mgmt", "host", doc);
  }
  rest_handle* io = nullptr;
  std::vector<std::string> seen;
  while (bulk.iterate(client, &io, "/mgmt/host", 1, &err)) {
    seen.push_back(io->uuid);
    EXPECT_EQ((*io->data)["uuid"], io->uuid);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"M0", "M1", "M3"}));
  EXPECT_EQ(bulk_gets(), 1u);
  // The uuids come from the bulk reply; the list of the noun is not requested.
  EXPECT_EQ(count("GET", "/mgmt/host"), 0u);
  // An unknown type and a URL outside the base both end the iteration at once.
  EXPECT_FALSE(bulk.iterate(client, &io, "/mgmt/none", 1, &err));
  EXPECT_FALSE(bulk.iterate(client, &io, "/elsewhere/host", 1, &err));
}

TEST_F(bulk_get, a_put_and_its_read_back_update_the_shared_document) {
  rest_handle* h = host();
  rest_handle* other = host();
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  EXPECT_TRUE(bulk.handle_has_field(client, other, "hostname", &err));
  // Two handles on one object hold the same document, so a change seen through one is seen through
  // the other.
  ASSERT_EQ(h->data, other->data);
  const auto shared = other->data;

  EXPECT_EQ(vlx::rest_field_check::put_uint_field(bulk, client, h, "zrs_enabled", 1, &err), 0u);
  EXPECT_EQ(h->url_path, "/mgmt/host/M1");
  EXPECT_EQ((*shared)["zrs_enabled"], 1);
  EXPECT_TRUE(bulk.handle_has_field(client, h, "zrs_enabled", &err));
  EXPECT_EQ(h->data, shared);
  // The read-back put the new value into the shared document, so no second bulk GET was needed.
  EXPECT_EQ(bulk_gets(), 1u);

  // A failed read-back only marks the cache dirty; the PUT's result stands.
  server->set_override("GET", "/mgmt/host/M1", rest_override::answer(500, std::nullopt, 1));
  EXPECT_EQ(vlx::rest_field_check::put_uint_field(bulk, client, h, "zrs_enabled", 0, &err), 0u);
  EXPECT_TRUE(bulk.is_cache_dirty("host"));
  EXPECT_TRUE(bulk.handle_has_field(client, h, "zrs_enabled", &err));
  EXPECT_EQ(bulk_gets(), 2u);
  // The override hit only the read-back; the PUT itself had reached the model, so the bulk GET
  // brings the 0.
  EXPECT_EQ((*shared)["zrs_enabled"], 0);

  // A handle not on the server sends and marks nothing.
  rest_handle local("M1", false, false);
  local.set_url_path("/mgmt/host/M1");
  ASSERT_TRUE(bulk.handle_set_field_setup(&local, &err));
  (*local.pending_changes)["zrs_enabled"] = 5;
  server->clear_requests();
  EXPECT_EQ(bulk.http_put_pending_changes(client, &local, &err), 0u);
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(bulk.is_cache_dirty("host"));
}

TEST_F(bulk_get, messages_go_to_the_loggers_of_the_strategy_and_the_type) {
  namespace kludge = vlx::vlx_logger_log4cxx_kludge;
  const auto type_capture = std::make_shared<vlx_testing::capture_appender>();
  const auto cached_capture = std::make_shared<vlx_testing::capture_appender>();
  const vlx::vlx_logger type_logger = vlx::get_logger("rest_strategy.cached.bulk_get.host");
  const vlx::vlx_logger cached_logger = vlx::get_logger("rest_strategy.cached");
  type_logger->addAppender(type_capture);
  cached_logger->addAppender(cached_capture);
  type_logger->setLevel(log4cxx::Level::getTrace());
  // Logger names nest at the dots, so the type's messages would also climb to
  // "rest_strategy.cached". Switching this off keeps that capture to the strategy's own message.
  type_logger->setAdditivity(false);
  cached_logger->setLevel(log4cxx::Level::getTrace());
  vlx_testing::os_calls.clear();
  kludge::os_log_hook_ = &vlx_testing::record_os_call;

  rest_handle* h = host();
  bulk.update_starting();
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  // Fails just the read-back, which gives the warning expected below while the PUT still returns
  // 0.
  server->set_override("GET", "/mgmt/host/M1", rest_override::answer(404, std::nullopt, 1));
  EXPECT_EQ(vlx::rest_field_check::put_uint_field(bulk, client, h, "zrs_enabled", 1, &err), 0u);

  // The hook and the loggers are global to the process, so they are put back before the checks; an
  // ASSERT that ends the test early then leaves nothing set for others.
  kludge::os_log_hook_ = nullptr;
  type_logger->removeAppender(type_capture);
  cached_logger->removeAppender(cached_capture);
  type_logger->setLevel(nullptr);
  type_logger->setAdditivity(true);
  cached_logger->setLevel(nullptr);

  EXPECT_EQ(cached_capture->messages(),
            std::vector<std::string>{"update starting. marking all caches dirty"});
  const std::string warning =
      "HTTP PUT, get '/mgmt/host/M1' did not return success. err: Object not found.";
  const std::vector<std::pair<int, std::string>> expected = {
      {log4cxx::Level::TRACE_INT, "Updating cache to retrieve: /mgmt/host/M1"},
      {log4cxx::Level::TRACE_INT, "HTTP PUT, putting changes for obj: /mgmt/host/M1 uuid: M1"},
      {log4cxx::Level::WARN_INT, warning},
  };
  EXPECT_EQ(type_capture->records(), expected);
  // The two trace messages reach the appender only; the OS log gets just the warning.
  ASSERT_EQ(vlx_testing::os_calls.size(), 1u);
  EXPECT_EQ(vlx_testing::os_calls[0].text, warning);
  EXPECT_EQ(vlx_testing::os_calls[0].level, vlx::VLX_LOGGER_LVL_WARNING);
  EXPECT_EQ(vlx_testing::os_calls[0].code, 0x80000001u);
}

TEST_F(bulk_get, destroying_a_handle_deletes_through_the_client_and_marks_nothing) {
  rest_handle* h = host();
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  rest_handle* doomed = nullptr;
  bulk.create_rest_handle(client, &doomed, "L1", "/mgmt/label", true, true);
  void* handle = doomed;
  EXPECT_EQ(bulk.destroy_rest_handle(client, &handle, &err), 0u);
  // The caller's pointer is cleared, so the destroyed handle cannot be used again through it.
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(count("DELETE", "/mgmt/label/L1"), 1u);
  EXPECT_FALSE(bulk.is_cache_dirty("label"));
  // The object stays in the cache until the next bulk read drops it.
  EXPECT_FALSE(bulk.get_cache()->get_json("label", "L1")->isNull());
  // The deletion raised the model's version, so this conditional read gets a full reply without L1
  // and not a 304.
  bulk.update_starting();
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  EXPECT_TRUE(bulk.get_cache()->get_json("label", "L1")->isNull());
}

TEST_F(bulk_get, a_failed_bulk_read_fails_the_load_and_is_tried_again) {
  rest_handle* h = host();
  // Only the status is replaced. The body is still the model's full reply with "retval" 0, so the
  // 85 checked below comes from the 404 and not from the body.
  server->set_override("GET", "/mgmt/bulk", rest_override::answer(404, std::nullopt, 1));
  EXPECT_FALSE(bulk.handle_has_field(client, h, "hostname", &err));
  EXPECT_EQ(err.code, 85u);
  EXPECT_TRUE(bulk.is_cache_dirty("host"));
  // No update_starting() is needed in between: the failed read left the cache dirty, so the next
  // field read asks again.
  EXPECT_TRUE(bulk.handle_has_field(client, h, "hostname", &err));
  EXPECT_EQ(bulk_gets(), 2u);
}

}  // namespace
