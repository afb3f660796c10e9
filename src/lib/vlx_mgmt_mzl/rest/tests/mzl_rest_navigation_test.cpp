// The device API's navigation, handle bookkeeping and simulated operations
// over the model server, and its TLS client.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "loopback_server.h"
#include "mzl_rest_api_support.h"
#include "vlx_http/production_http_client.h"
#include "vlx_testing/temp_dir.h"

namespace {

using namespace rest_gen_testing;
using vlx_test::loopback_server;
using vlx_test::recorded_request;
using vlx_test::reply_text;
using vlx_test::scripted_reply;

// Walks the API from the host to modules, units and adapter, then checks comparing, copying,
// opening and running operations on the handles, and last the TLS client against a local HTTPS
// server. The tree below supplies both the collections and the relations that link module N1 to
// its units and adapter. Handles have two owners: those from handle_of belong to the base fixture,
// while those the API creates must go back through destroy, which keep arranges. The operation
// tests add a clock of their own, so waiting for a result needs no real delay.
const char* const k_tree = R"({
  "mzl": {
    "host": [{"uuid": "H1"}],
    "nbm": [{"uuid": "N1", "serial_number": "S1", "persistent_paths": ",a,,b,"},
            {"uuid": "N2", "serial_number": "S2", "persistent_paths": null},
            {"uuid": "N3", "serial_number": "S3"}],
    "vsu": [{"uuid": "V1"}, {"uuid": "V2"}],
    "adapter": [{"uuid": "A1", "board_name": "board"}],
    "nbm_attach": [], "nbm_detach": [], "nbm_format": [], "nbm_update": []
  },
  "relations": {"/mzl/nbm/N1/vsu": ["V1", "V2"], "/mzl/nbm/N1/adapter": ["A1"]}
})";

class rest_navigation : public mzl_rest_env {
 protected:
  rest_navigation() : mzl_rest_env(k_tree) {}

  // Owned by the test: freed through the API at the end.
  void* keep(void* h) {
    // Only handles the API created belong here. One from handle_of is already freed by the base
    // fixture and would be freed twice.
    owned_.push_back(h);
    return h;
  }
  // Runs while the API and the server still exist, as the fixture's members are destroyed only
  // afterwards.
  void TearDown() override {
    for (void* h : owned_) {
      api.destroy(&h, nullptr);
    }
  }

 private:
  std::vector<void*> owned_;
};

TEST_F(rest_navigation, probe_and_host) {
  EXPECT_EQ(api.get_api_type(), 1);
  EXPECT_TRUE(api.is_driver_loaded());
  EXPECT_EQ(api.init(nullptr, &err), 0u);
  // The probe is a GET of /mzl, and a 404 there is reported as a product that is not enabled, not
  // as a plain HTTP error.
  server->set_override("GET", "/mzl", vlx_test::rest_override::answer(404));
  EXPECT_EQ(api.init(nullptr, &err), vlx_make_error_code(90014, 0));
  EXPECT_STREQ(err.message, "Product is not enabled.");
  server->clear_overrides();

  void* host = nullptr;
  ASSERT_EQ(api.host_create(&host, &err), 0u);
  keep(host);
  EXPECT_EQ(static_cast<vlx::rest_handle*>(host)->url_path, "/mzl/host/H1");

  // An empty host list is a failure, not an empty success, and the output pointer stays null, so
  // there is nothing to free.
  server->set_override("GET", "/mzl/host", vlx_test::rest_override::answer(200, "[]"));
  void* none = nullptr;
  EXPECT_EQ(api.host_create(&none, &err), vlx_make_error_code(11, 0));
  EXPECT_EQ(none, nullptr);
}

TEST_F(rest_navigation, modules_their_units_and_adapter) {
  std::vector<std::string> serials;
  void* cursor = nullptr;
  // The cursor starts null and is replaced on each call. At the end the iterator returns 0 and
  // sets it back to null, so a loop run to its end leaves no handle to destroy.
  while (api.nbm_iterate(&cursor, 1, &err)) {
    serials.emplace_back(api.serial_number(cursor, &err));
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"S1", "S2", "S3"}));
  EXPECT_EQ(cursor, nullptr);

  void* n1 = handle_of("N1", "nbm");
  server->clear_requests();
  std::vector<std::string> units;
  void* vsu = nullptr;
  while (api.vsu_iterate(n1, &vsu, 1, &err)) {
    units.push_back(static_cast<vlx::rest_handle*>(vsu)->url_path);
  }
  EXPECT_EQ(units, (std::vector<std::string>{"/mzl/vsu/V1", "/mzl/vsu/V2"}));
  // The loop calls the iterator three times, for V1, V2 and the end, yet the list is fetched once;
  // later calls go on from the uuids already received.
  EXPECT_EQ(server->requests("GET", "/mzl/nbm/N1/vsu").size(), 1u);

  void* adapter = nullptr;
  ASSERT_EQ(api.adapter_create(n1, &adapter, &err), 0u);
  keep(adapter);
  EXPECT_EQ(server->requests("GET", "/mzl/nbm/N1/adapter").size(), 1u);
  EXPECT_STREQ(api.board_name(adapter, &err), "board");
  EXPECT_EQ(api.adapter_create(nullptr, &adapter, &err), vlx_make_error_code(1, 0));
}

TEST_F(rest_navigation, comparisons_order_by_uuid_bytes) {
  using compare = int (vlx::mzl_api::*)(void*, void*);
  // Member pointers let the same checks run on all six comparisons, which must agree.
  const compare all[] = {&vlx::mzl_api::compare_adapter, &vlx::mzl_api::compare_csr_adapter,
                         &vlx::mzl_api::compare_csr_nbm, &vlx::mzl_api::compare_nbm,
                         &vlx::mzl_api::compare_nand_module, &vlx::mzl_api::compare_vsu};
  void* abc = handle_of("abc", "nbm");
  void* abd = handle_of("abd", "nbm");
  void* ab = handle_of("ab", "nbm");
  // The same uuid in another collection: equality depends on the uuid alone, not on the path.
  void* abc_again = handle_of("abc", "vsu");
  void* high = handle_of("\xff", "nbm");
  for (const compare c : all) {
    // Two null handles give -1, not 0, so a null first argument always counts as the smaller.
    EXPECT_EQ((api.*c)(nullptr, nullptr), -1);
    EXPECT_EQ((api.*c)(nullptr, abc), -1);
    EXPECT_EQ((api.*c)(abc, nullptr), 1);
    EXPECT_EQ((api.*c)(abc, abd), -1);
    EXPECT_EQ((api.*c)(abd, abc), 1);
    // Only the sign is checked for a prefix, since a comparison by length need not give exactly
    // -1.
    EXPECT_LT((api.*c)(ab, abc), 0);
    EXPECT_EQ((api.*c)(abc, abc_again), 0);
    // The byte 0xff is 255 unsigned and sorts after "a", which is 97; as a signed char it would be
    // -1 and sort before it.
    EXPECT_EQ((api.*c)(abc, high), -1);  // bytes compare unsigned
  }
  // The uuids are in the handles, so comparing loads no document.
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(rest_navigation, copies_share_staged_changes_and_load_their_own_document) {
  using copy = vlx_error_code_t (vlx::mzl_api::*)(void*, void**, vlx_error_t*);
  const copy all[] = {&vlx::mzl_api::vsu_create_by_copy, &vlx::mzl_api::nbm_create_by_copy,
                      &vlx::mzl_api::csr_nbm_create_by_copy};
  for (const copy c : all) {
    vlx::rest_handle* source = handle_of("N1", "nbm");
    ASSERT_STREQ(api.serial_number(source, &err), "S1");
    // Both pointers are filled by hand because two null pointers would also compare equal below
    // and prove nothing about sharing.
    source->pending_changes = std::make_shared<Json::Value>(Json::objectValue);
    source->iteration_uuids = std::make_shared<std::list<std::string>>();
    void* out = nullptr;
    ASSERT_EQ((api.*c)(source, &out, &err), 0u);
    keep(out);
    auto* dup = static_cast<vlx::rest_handle*>(out);
    // The pointers are compared, not the contents: a change staged through either handle is
    // visible through the other.
    EXPECT_EQ(dup->pending_changes, source->pending_changes);
    EXPECT_EQ(dup->iteration_uuids, source->iteration_uuids);
    EXPECT_EQ(dup->url_path, source->url_path);
    // The loaded document is not carried over although the source has one, so the first read
    // through the copy costs the GET counted below.
    EXPECT_FALSE(dup->data);
    server->clear_requests();
    EXPECT_STREQ(api.serial_number(dup, &err), "S1");
    EXPECT_EQ(server->requests("GET", "/mzl/nbm/N1").size(), 1u);
    void* untouched = nullptr;
    EXPECT_EQ((api.*c)(nullptr, &untouched, &err), vlx_make_error_code(1, 0));
    EXPECT_EQ(untouched, nullptr);
  }
}

TEST_F(rest_navigation, open_counts_and_persistent_paths) {
  void* n1 = handle_of("N1", "nbm");
  EXPECT_EQ(api.close(n1, &err), 0u);  // never below 0
  EXPECT_EQ(api.is_handle_open(n1, &err), 0u);
  EXPECT_EQ(api.open(n1, &err), 0u);
  EXPECT_EQ(api.open(n1, &err), 0u);
  EXPECT_EQ(api.close(n1, &err), 0u);
  // Two opens and one close leave 1. Had the early close taken the count to -1, it would now be 0
  // and the handle would read as closed.
  EXPECT_EQ(api.is_handle_open(n1, &err), 1u);
  EXPECT_EQ(api.open(nullptr, &err), vlx_make_error_code(1, 0));
  // A closed handle and a null one both answer 0; only the record tells them apart.
  EXPECT_EQ(api.is_handle_open(nullptr, &err), 0u);
  EXPECT_EQ(err.code, vlx_make_error_code(1, 0));

  const char** paths = nullptr;
  // The count starts at 9 so that a call which fails to write it is noticed, above all where 0 is
  // expected.
  std::uint16_t count = 9;
  ASSERT_EQ(api.persistent_paths(n1, &paths, &count, &err), 0u);
  // The text ",a,,b," splits at its commas into five pieces, three of them empty; the empty ones
  // are dropped, which leaves "a" and "b".
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(paths[0], "a");
  EXPECT_STREQ(paths[1], "b");
  // N2 has a null member and N3 has none. Both mean no paths and succeed, unlike a text getter,
  // which reports an error for either.
  for (const char* uuid : {"N2", "N3"}) {
    count = 9;
    EXPECT_EQ(api.persistent_paths(handle_of(uuid, "nbm"), &paths, &count, &err), 0u);
    EXPECT_EQ(count, 0u);
  }
  EXPECT_EQ(api.persistent_paths(nullptr, &paths, &count, &err), vlx_make_error_code(1, 0));
}

class rest_operations : public rest_navigation {
 protected:
  void SetUp() override {
    rest_navigation::SetUp();
    // Each sleep between polls only moves now_ forward, so the wait and its bound pass without
    // real time.
    wait_on_test_clock();
  }
};

TEST_F(rest_operations, each_creator_runs_a_simulated_operation_to_its_result) {
  using creator = std::function<vlx_error_code_t(void*, void**)>;
  struct row {
    const char* noun;
    creator make;
    int result;
  };
  // The results differ so that a code can be traced to its own operation. The update's path names
  // no real file, and creating the operation succeeds all the same.
  const row rows[] = {
      {"nbm_attach", [this](void* n, void** o) { return api.nbm_attach_create(n, o, &err); }, 0},
      {"nbm_detach", [this](void* n, void** o) { return api.nbm_detach_create(n, o, &err); }, 5},
      {"nbm_format", [this](void* n, void** o) { return api.nbm_format_create(n, o, &err); }, 0},
      {"nbm_update",
       [this](void* n, void** o) { return api.nbm_update_create_from_nzr(n, "/no/such.nzr", o, &err); },
       7},
  };
  void* n1 = handle_of("N1", "nbm");
  for (const row& r : rows) {
    SCOPED_TRACE(r.noun);
    // With steps of 50 the operation is seen once half done and then finished, at 100.
    server->set_operation_script(r.noun, {50, Json::Value(r.result)});
    server->clear_requests();
    void* op = nullptr;
    ASSERT_EQ(r.make(n1, &op), 0u) << err.message;
    // Copied now because destroy releases the handle, and the uuid is needed afterwards to look
    // for the object on the server.
    const std::string uuid = static_cast<vlx::rest_handle*>(op)->uuid;
    const auto post = server->requests("POST", std::string("/mzl/") + r.noun);
    ASSERT_EQ(post.size(), 1u);
    // The handle's own uuid is sent along with the parent's, so both sides know the operation by
    // one name.
    EXPECT_EQ(post[0].body, "{\"op_parent_obj\":\"N1\",\"uuid\":\"" + uuid + "\"}\n");

    EXPECT_EQ(api.op_start(op, &err), 0u);
    EXPECT_EQ(api.op_is_running(op), 1u);
    EXPECT_EQ(api.op_get_progress_percent(op), 50u);
    // The operation's result comes back as the return code, so the 5 of the detach is the expected
    // answer here, not a failed wait.
    EXPECT_EQ(api.op_wait_for_result(op, &err), static_cast<vlx_error_code_t>(r.result));
    EXPECT_EQ(api.op_is_running(op), 0u);
    EXPECT_EQ(api.op_get_progress_percent(op), 100u);
    api.destroy(&op, &err);
    // Destroying the handle also removes the operation from the server.
    EXPECT_TRUE(server->object("mzl", r.noun, uuid).isNull());

    server->clear_requests();
    void* none = nullptr;
    EXPECT_EQ(r.make(nullptr, &none), vlx_make_error_code(1, 0));
    EXPECT_EQ(none, nullptr);
    // The missing parent is noticed before the POST, so no operation is left behind on the server.
    EXPECT_TRUE(server->requests().empty());
  }
  // The validate calls succeed even with a null handle, unlike the creators above.
  EXPECT_EQ(api.nbm_format_validate(nullptr, &err), 0u);
  EXPECT_EQ(api.nbm_update_validate(nullptr, &err), 0u);
}

// A server certificate for 127.0.0.1 made with the openssl command.
class rest_tls : public ::testing::Test {
 protected:
  void SetUp() override {
    rest_testing::load_message_tables();
    // The certificate is self-signed, so the same file serves as the server's certificate and as
    // the client's authority. The client connects by address, and the host check looks for that
    // address among the subject alternative names.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                            " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            (dir_ / "key.pem").string() + "' -out '" + cert() +
                            "' >/dev/null 2>&1";
    // The command's output is discarded, so its exit status is the only sign that it failed or is
    // not installed.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ctx_ = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx_, cert().c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM), 1);
    // Only /mzl answers 200, so init can succeed only if its probe asks for that path.
    server_ = std::make_unique<loopback_server>(
        [](const recorded_request& r) -> scripted_reply {
          return {reply_text(r.target == "/mzl" ? 200 : 404, "{}")};
        },
        ctx_);
    ASSERT_TRUE(server_->listening());
  }
  void TearDown() override {
    // The server uses the context and so must stop before it is freed. Both steps also work on
    // null, which matters because TearDown runs even when SetUp failed early.
    server_.reset();
    SSL_CTX_free(ctx_);
  }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  // Call this only after SetUp has started the server, whose port it takes. Checking the peer and
  // checking the host are switched together.
  std::shared_ptr<vlx::conn_endpoint> endpoint(bool verify_peer, bool with_ca) {
    auto ep = std::make_shared<vlx::conn_endpoint>("127.0.0.1", server_->port(), "https", "");
    ep->verify_peer = verify_peer;
    ep->verify_host = verify_peer;
    if (with_ca) {
      ep->ca_file = std::make_shared<std::string>(cert());
    }
    return ep;
  }

  vlx_testing::temp_dir dir_{"vlx_mzl_rest_tls_"};
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<loopback_server> server_;
  vlx_error err{};
};

TEST_F(rest_tls, https_uses_the_endpoints_trust_settings) {
  vlx::mzl_rest_api trusted(endpoint(true, true));
  // The endpoint's scheme "https" alone selects this client; the test passes none itself.
  ASSERT_NE(dynamic_cast<vlx::production_https_client*>(trusted.client().get()), nullptr);
  EXPECT_EQ(trusted.init(nullptr, &err), 0u) << err.message;
  // Verification on and no authority for the self-signed certificate: refused.
  vlx::mzl_rest_api untrusted(endpoint(true, false));
  // Only failure is required, as the exact code depends on how the handshake is reported.
  EXPECT_NE(untrusted.init(nullptr, &err), 0u);
  // Verification off: accepted without an authority.
  vlx::mzl_rest_api unverified(endpoint(false, false));
  EXPECT_EQ(unverified.init(nullptr, &err), 0u) << err.message;
}

}  // namespace
