// Delivery of the service log: copies into a directory, and uploads to TLS
// loopback servers on 127.0.0.2 to 127.0.0.4 (one port, one listener per
// address, 127.0.0.5 left unbound) whose certificates the openssl command
// makes at test time. Last, no line logged by the whole test program holds
// the session cookie's name.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "loopback_server.h"
#include "service_log_support.h"

namespace service_log_test {
namespace {

constexpr int k_warn = 30000;
constexpr int k_error = 40000;

// A CA, a server certificate from it for localhost and 127.0.0.2-4, and a
// certificate for the same names from another CA; made once per program.
struct certificates {
  vlx_testing::temp_dir dir{"vlx_service_log_pki_"};
  bool ok = false;
  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Runs the same three openssl steps for each of the two authorities: a self-signed CA, a key
  // with a signing request for localhost, and the request signed by that CA. For "ca" this yields
  // ca.pem, and ca-server.pem with ca-server.key. ok stays false if a step fails, as && stops the
  // chain.
  certificates() {
    const std::string d = dir.str();
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before openssl reads it. The addresses are listed as IP names because the uploads go to URLs
    // with a bare address as host.
    std::ofstream(d + "/ext.cnf") << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                     "subjectAltName=DNS:localhost,IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4\n";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string cmd = "cd " + d + " && (";
    for (const std::string ca : {"ca", "other-ca"}) {
      cmd += "openssl req -x509" + key + " -keyout " + ca + ".key -out " + ca + ".pem -days 2 -subj /CN=" +
             ca + " && openssl req" + key + " -keyout " + ca + "-server.key -out " + ca +
             "-server.csr -subj /CN=localhost && openssl x509 -req -in " + ca + "-server.csr -CA " + ca +
             ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -extfile ext.cnf -out " + ca +
             "-server.pem && ";
    }
    // The loop leaves a trailing "&& ", which true completes; the brackets make the redirection
    // cover the whole chain.
    cmd += "true) >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
};

const certificates& pki() {
  static const certificates c;
  return c;
}

// The caller owns the context; upload_servers keeps it in contexts and frees it in stop().
SSL_CTX* server_context(const std::string& ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, pki().path(ca + "-server.pem").c_str());
  SSL_CTX_use_PrivateKey_file(ctx, pki().path(ca + "-server.key").c_str(), SSL_FILETYPE_PEM);
  return ctx;
}

// A status per host, changeable while the servers run.
struct upload_servers {
  std::mutex m;
  std::map<std::string, std::string> replies;  // address -> whole reply
  std::vector<std::unique_ptr<vlx_test::loopback_server>> servers;
  std::map<std::string, vlx_test::loopback_server*> by_address;
  std::vector<SSL_CTX*> contexts;
  int port = 0;

  // 127.0.0.2 to 127.0.0.4 on one port; 127.0.0.4 with the other CA's
  // certificate when `foreign_last`.
  bool start(bool foreign_last) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      stop();
      bool all = true;
      for (const std::string addr : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        SSL_CTX* ctx = server_context(foreign_last && addr == "127.0.0.4" ? "other-ca" : "ca");
        contexts.push_back(ctx);
        auto s = std::make_unique<vlx_test::loopback_server>(
            [this, addr](const vlx_test::recorded_request&) {
              // The reply is looked up per request, so a later reply() call takes effect at once;
              // the lock keeps the two apart. An address without a reply answers 500, which the
              // upload counts as a failure.
              std::lock_guard<std::mutex> lock(m);
              const auto it = replies.find(addr);
              return vlx_test::scripted_reply{
                  it != replies.end() ? it->second : vlx_test::reply_text(500, "no"), false, true};
            },
            ctx, addr, port);
        if (!s->listening()) {
          all = false;
          break;
        }
        port = s->port();
        by_address[addr] = s.get();
        servers.push_back(std::move(s));
      }
      if (all) return true;
      port = 0;
    }
    return false;
  }
  void reply(const std::string& addr, const std::string& text) {
    std::lock_guard<std::mutex> lock(m);
    replies[addr] = text;
  }
  std::vector<vlx_test::recorded_request> requests(const std::string& addr) {
    return by_address.at(addr)->requests();
  }
  void stop() {
    // The servers go before the contexts they were given.
    servers.clear();
    by_address.clear();
    for (SSL_CTX* c : contexts) SSL_CTX_free(c);
    contexts.clear();
  }
  ~upload_servers() { stop(); }
};

class DeliveryTest : public ServiceLogTest {
 protected:
  void SetUp() override {
    pki();  // made before TMPDIR is the test's own, so it outlives the test
    ServiceLogTest::SetUp();
    ASSERT_TRUE(pki().ok) << "the openssl command could not make the certificates";
    // The authority file is a process-wide setting, so TearDown() changes it again for the tests
    // that follow.
    vlx::service_report_tls::set_ca_file(pki().path("ca.pem"));
  }
  void TearDown() override {
    for (const auto& m : capture_->messages()) {
      EXPECT_EQ(m.find("vlx-cmgr-sid"), std::string::npos) << m;
    }
    vlx::service_report_tls::set_ca_file("");
    ServiceLogTest::TearDown();
  }
  // Needs servers_.start() first, as the port is known only then.
  std::string target(const std::string& host, const std::string& query) const {
    return "https://" + host + ":" + std::to_string(servers_.port) + "/upload" + query;
  }

  upload_servers servers_;
};

TEST_F(DeliveryTest, TheUploadCarriesTheCookieOnlyInItsHeader) {
  ASSERT_TRUE(servers_.start(false));
  servers_.reply("127.0.0.2", vlx_test::reply_text(200, "ok"));
  const auto svc = generate(target("127.0.0.2", "?vlx-cmgr-sid=s3cr3t-v4lue&failover_addresses=127.0.0.3"));
  EXPECT_EQ(svc->get_result(), 0u);
  const auto reqs = servers_.requests("127.0.0.2");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs.front();
  EXPECT_EQ(r.method, "POST");
  // The path arrives without its query: the cookie is taken out of it and travels in the header,
  // and the failover list is not sent in the URL either.
  EXPECT_EQ(r.target, "/upload");
  EXPECT_EQ(r.header("Cookie"), "vlx-cmgr-sid=s3cr3t-v4lue");
  EXPECT_EQ(r.header("vlx-session-cookie-name"), "vlx-cmgr-sid");
  EXPECT_NE(r.body.find("name=\"filename\""), std::string::npos);
  EXPECT_NE(r.body.find("vlx-systemlog_"), std::string::npos);
  EXPECT_TRUE(servers_.requests("127.0.0.3").empty());
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(DeliveryTest, FailoverHostsAreTriedInOrder) {
  ASSERT_TRUE(servers_.start(false));
  servers_.reply("127.0.0.2", vlx_test::reply_text(503, "busy"));
  servers_.reply("127.0.0.3", vlx_test::reply_text(201, "created"));
  const auto svc =
      generate(target("127.0.0.2", "?failover_addresses=127.0.0.3,,127.0.0.4&vlx-cmgr-sid=abc"));
  EXPECT_EQ(svc->get_result(), 0u);
  EXPECT_EQ(servers_.requests("127.0.0.3").size(), 1u);
  EXPECT_TRUE(servers_.requests("127.0.0.4").empty());
  EXPECT_EQ(logged_at(k_warn, "Failed to POST service report to "), 1u);
  EXPECT_EQ(logged_at(k_warn, "Failed to POST service report to 127.0.0.2 curl_code : 0, HTTP status: 503"),
            1u);
}

TEST_F(DeliveryTest, RefusedEverywhereIsAFailedCopy) {
  ASSERT_TRUE(servers_.start(false));
  servers_.reply("127.0.0.2", vlx_test::reply_text(204, ""));  // 204 is no acceptance
  const auto svc = generate(target("127.0.0.2", "?vlx-cmgr-sid=abc&failover_addresses=127.0.0.5"));
  EXPECT_EQ(svc->get_result(), 90016u);
  EXPECT_FALSE(svc->get_success());
  EXPECT_EQ(logged_at(k_warn, "to 127.0.0.2 curl_code : 0, HTTP status: 204"), 1u);
  EXPECT_EQ(logged_at(k_warn, "to 127.0.0.5 curl_code : 7, HTTP status: 0"), 1u);
  EXPECT_EQ(logged_at(k_error, "Failed to POST service report to https://127.0.0.2:" +
                                   std::to_string(servers_.port) + "/upload"),
            1u);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(DeliveryTest, WithoutACookieNothingIsSent) {
  ASSERT_TRUE(servers_.start(false));
  servers_.reply("127.0.0.2", vlx_test::reply_text(200, "ok"));
  // The second query has a parameter whose name merely ends in the cookie's name; it must not
  // match. Both runs end with 90007 and no request, and the log count of 2 below is one line per
  // query.
  for (const std::string query : {"?failover_addresses=127.0.0.3", "?xvlx-cmgr-sid=abc"}) {
    SCOPED_TRACE(query);
    const auto svc = generate(target("127.0.0.2", query));
    EXPECT_EQ(svc->get_result(), 90007u);
  }
  EXPECT_TRUE(servers_.requests("127.0.0.2").empty());
  EXPECT_TRUE(servers_.requests("127.0.0.3").empty());
  EXPECT_EQ(logged_at(k_error, "target_url missing session cookie: https://127.0.0.2:"), 2u);
}

TEST_F(DeliveryTest, ARedirectToAnotherHostLosesTheCookie) {
  ASSERT_TRUE(servers_.start(false));
  // 307 keeps the method, and the new address differs in host but not in port. The cookie belongs
  // to the first host alone, so the redirected request must come without it, while the first
  // request did have it.
  servers_.reply("127.0.0.2", vlx_test::reply_text(307, "", "Location: https://127.0.0.3:" +
                                                                std::to_string(servers_.port) +
                                                                "/elsewhere\r\n"));
  servers_.reply("127.0.0.3", vlx_test::reply_text(201, "created"));
  generate(target("127.0.0.2", "?vlx-cmgr-sid=abc"));
  const auto reqs = servers_.requests("127.0.0.3");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs.front().target, "/elsewhere");
  EXPECT_FALSE(reqs.front().has_header("Cookie"));
  EXPECT_EQ(servers_.requests("127.0.0.2").front().header("Cookie"), "vlx-cmgr-sid=abc");
}

TEST_F(DeliveryTest, AHostWhoseCertificateIsNotFromTheConfiguredAuthorityFails) {
  ASSERT_TRUE(servers_.start(true));
  servers_.reply("127.0.0.4", vlx_test::reply_text(200, "ok"));
  servers_.reply("127.0.0.3", vlx_test::reply_text(200, "ok"));
  const auto svc = generate(target("127.0.0.4", "?vlx-cmgr-sid=abc&failover_addresses=127.0.0.3"));
  EXPECT_EQ(svc->get_result(), 0u);
  EXPECT_TRUE(servers_.requests("127.0.0.4").empty());
  EXPECT_EQ(servers_.requests("127.0.0.3").size(), 1u);
  EXPECT_EQ(logged_at(k_warn, "Failed to POST service report to 127.0.0.4 curl_code : 60"), 1u);
}

TEST_F(DeliveryTest, CookieAndHostsFromTheQuery) {
  struct row {
    const char* query;
    const char* cookie;
    std::vector<std::string> hosts;
  };
  // Values come out as written: %3D and %20 are not decoded. The host of the URL leads the list
  // and repeats are kept, so "main,%20b" after main gives main, main, %20b. A cookie with no value
  // still yields its name and the equals sign, while a query without the cookie yields an empty
  // string.
  const row rows[] = {
      {"?vlx-cmgr-sid=abc&failover_addresses=h1,h2", "vlx-cmgr-sid=abc", {"main", "h1", "h2"}},
      {"?failover_addresses=h1,,h2&vlx-cmgr-sid=abc", "vlx-cmgr-sid=abc", {"main", "h1", "h2"}},
      {"?a=1&vlx-cmgr-sid=x%3Dy", "vlx-cmgr-sid=x%3Dy", {"main"}},
      {"?other=1", "", {"main"}},
      {"?failover_addresses=main,%20b&vlx-cmgr-sid=", "vlx-cmgr-sid=", {"main", "main", "%20b"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    auto svc = boost::make_shared<vlx::bug_report_svc>();
    svc->start_generation(boost::make_shared<vlx::url>(std::string("https://main/p") + r.query));
    svc->wait_for_generation();
    EXPECT_EQ(svc->get_cookie_from_target_uri(), r.cookie);
    std::vector<std::string> hosts;
    svc->populate_host_list_from_target_url(hosts);
    EXPECT_EQ(hosts, r.hosts);
  }
}

TEST_F(DeliveryTest, CopiesIntoAnExistingDirectoryOnly) {
  // An archive of the same name already there: the clock is fixed.
  vlx::bug_report_svc::set_clock([] { return std::time_t{1400000000}; });
  auto first = generate("file://" + out_.string());
  EXPECT_EQ(first->get_result(), 0u);
  ASSERT_EQ(archives_in(out_).size(), 1u);
  const std::string before = vlx_testing::read_file(archives_in(out_).front().string());
  // With the clock fixed, both runs produce the same archive name, so the second copy meets the
  // first one's file. It must fail and leave the contents as they were, which the comparison with
  // before proves.
  auto second = generate("file://" + out_.string());
  EXPECT_EQ(second->get_result(), 90016u);
  EXPECT_EQ(vlx_testing::read_file(archives_in(out_).front().string()), before);

  // A missing directory is an error and is not created.
  auto missing = generate("file://" + (root_ / "missing").string());
  EXPECT_EQ(missing->get_result(), 90016u);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_EQ(logged_at(k_error, ") to (" + (root_ / "missing").string() + "): No such file or directory"), 1u);

  // The slash before a drive letter is dropped from the path: /C:/logs becomes C:/logs, as both
  // the log line and the parent of the output path show.
  auto drive = generate("file:///C:/logs");
  EXPECT_EQ(drive->get_result(), 90016u);
  EXPECT_EQ(logged_at(k_error, ") to (C:/logs): "), 1u);
  EXPECT_EQ(drive->get_output_file_path().parent_path(), "C:/logs");
  EXPECT_TRUE(tmp_is_empty());
}

// Global environments are torn down after the last test, which is when a check over the whole
// program's log can be made. GoogleTest deletes the object itself.
const auto* const k_no_cookie = ::testing::AddGlobalTestEnvironment(new no_cookie_in_logs);

}  // namespace
}  // namespace service_log_test
