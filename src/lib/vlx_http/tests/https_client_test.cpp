#include "production_http_client.h"

#include "loopback_server.h"
#include "vlx_testing/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using vlx::production_http_client;
using vlx::production_https_client;
using vlx_test::loopback_server;
using vlx_test::recorded_request;
using vlx_test::reply_text;
using vlx_test::scripted_reply;

struct identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `subject_cn`, signed by `ca` (self-signed when ca is null).
void make_identity(identity& id, const char* subject_cn, const identity* ca, const char* san,
                   long serial) {
    id.key = EVP_EC_gen("P-256");
    ASSERT_NE(id.key, nullptr);
    id.cert = X509_new();
    X509_set_version(id.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), 3600L * 24);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME* name = X509_get_subject_name(id.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subject_cn), -1, -1, 0);
    X509* issuer = ca != nullptr ? ca->cert : id.cert;
    X509_set_issuer_name(id.cert, X509_get_subject_name(issuer));
    if (ca == nullptr) {
        add_extension(id.cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(id.cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(id.cert, issuer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(id.cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(id.cert, issuer, NID_ext_key_usage, "serverAuth");
        add_extension(id.cert, issuer, NID_subject_alt_name, san);
        add_extension(id.cert, issuer, NID_authority_key_identifier, "keyid");
    }
    ASSERT_GT(X509_sign(id.cert, ca != nullptr ? ca->key : id.key, EVP_sha256()), 0);
}

void write_pem(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    std::fclose(f);
}

SSL_CTX* server_context(const identity& id) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, id.cert);
    SSL_CTX_use_PrivateKey(ctx, id.key);
    return ctx;
}

// One authority with two server certificates (one for 127.0.0.1, one for
// another name) and an unrelated authority, written into a temporary directory.
class HttpsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        namespace fs = std::filesystem;
        tmp_ = new vlx_testing::temp_dir("vlx_https_test_");
        dir_ = new fs::path(tmp_->path());
        ca_ = new identity;
        other_ca_ = new identity;
        good_ = new identity;
        wrong_name_ = new identity;
        make_identity(*ca_, "test authority", nullptr, nullptr, 1);
        make_identity(*other_ca_, "unrelated authority", nullptr, nullptr, 2);
        make_identity(*good_, "127.0.0.1", ca_, "IP:127.0.0.1", 3);
        make_identity(*wrong_name_, "elsewhere.invalid", ca_, "DNS:elsewhere.invalid", 4);
        write_pem((*dir_ / "ca.pem").string(), ca_->cert);
        write_pem((*dir_ / "other-ca.pem").string(), other_ca_->cert);
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete tmp_;
        delete ca_;
        delete other_ca_;
        delete good_;
        delete wrong_name_;
    }

    void TearDown() override { stop_serving(); }

    void stop_serving() {
        server_.reset();
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }

    void serve_with(const identity& id) {
        stop_serving();
        ctx_ = server_context(id);
        server_ = std::make_unique<loopback_server>(
            [](const recorded_request& r) -> scripted_reply {
                if (r.target == "/down") {
                    return {reply_text(302, "", "Location: http://127.0.0.1:" +
                                                    std::to_string(plain_port_) + "/landed\r\n")};
                }
                return {reply_text(200, "secure " + r.target)};
            },
            ctx_);
        ASSERT_TRUE(server_->listening());
    }

    std::shared_ptr<vlx::conn_endpoint> endpoint(const char* ca_file) {
        auto ep = std::make_shared<vlx::conn_endpoint>("127.0.0.1", server_->port(), "https", "/");
        if (ca_file != nullptr) {
            ep->ca_file = std::make_shared<std::string>((*dir_ / ca_file).string());
        }
        return ep;
    }

    static CURLcode get(vlx::http_client& client, std::string& body, std::uint32_t& status) {
        vlx::shared_byte_array out;
        std::uint64_t len = 0;
        const CURLcode rc = client.http_get("/page", out, len, status);
        body = len ? std::string(reinterpret_cast<const char*>(out.get()), len) : "";
        return rc;
    }

    static vlx_testing::temp_dir* tmp_;
    static std::filesystem::path* dir_;
    static identity* ca_;
    static identity* other_ca_;
    static identity* good_;
    static identity* wrong_name_;
    static int plain_port_;
    SSL_CTX* ctx_ = nullptr;
    std::unique_ptr<loopback_server> server_;
};

vlx_testing::temp_dir* HttpsClientTest::tmp_ = nullptr;
std::filesystem::path* HttpsClientTest::dir_ = nullptr;
identity* HttpsClientTest::ca_ = nullptr;
identity* HttpsClientTest::other_ca_ = nullptr;
identity* HttpsClientTest::good_ = nullptr;
identity* HttpsClientTest::wrong_name_ = nullptr;
int HttpsClientTest::plain_port_ = 0;

TEST_F(HttpsClientTest, VerifiedAgainstTheGivenAuthority) {
    serve_with(*good_);
    auto client = vlx::http_client_factory::create_http_client(endpoint("ca.pem"), 0, "");
    ASSERT_NE(dynamic_cast<production_https_client*>(client.get()), nullptr);
    std::string body;
    std::uint32_t status = 0;
    ASSERT_EQ(get(*client, body, status), CURLE_OK);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(body, "secure /page");
    // The TLS connection is kept too.
    ASSERT_EQ(get(*client, body, status), CURLE_OK);
    EXPECT_EQ(server_->connections(), 1);
}

TEST_F(HttpsClientTest, RejectsAWrongNameAndAnUnknownAuthority) {
    struct reject {
        const char* what;
        const identity* server;
        const char* ca_file;
        std::string message;
    };
    const std::string ca_text =
        "Client: SSL CA certificate validation failed; likely cause: server's ssl certificate "
        "does not have CA chain and cannot be verified";
    const reject cases[] = {
        {"wrong name", wrong_name_, "ca.pem", ca_text},
        {"unknown authority", good_, "other-ca.pem", ca_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve_with(*c.server);
        auto client = vlx::http_client_factory::create_http_client(endpoint(c.ca_file), 0, "");
        std::string body;
        std::uint32_t status = 123;
        const CURLcode rc = get(*client, body, status);
        // This library version reports both as a failed peer verification.
        EXPECT_EQ(rc, CURLE_PEER_FAILED_VERIFICATION);
        EXPECT_EQ(status, 123u);
        EXPECT_TRUE(server_->requests().empty());
        std::string message;
        EXPECT_EQ(production_http_client::check_errors(rc, status, message), static_cast<int>(rc));
        EXPECT_EQ(message, c.message);
    }
}

TEST_F(HttpsClientTest, VerificationCanBeSwitchedOffExplicitly) {
    serve_with(*wrong_name_);
    auto ep = endpoint("other-ca.pem");
    production_https_client client(ep, false, ep->ca_file, false, "", true, false);
    std::string body;
    std::uint32_t status = 0;
    ASSERT_EQ(get(client, body, status), CURLE_OK);
    EXPECT_EQ(body, "secure /page");

    // Host verification alone still refuses the wrong name.
    serve_with(*wrong_name_);
    production_https_client host_only(endpoint(nullptr), false, nullptr, true, "", true, false);
    EXPECT_NE(get(host_only, body, status), CURLE_OK);
}

TEST_F(HttpsClientTest, NeverRedirectedDownToPlainHttp) {
    int plain_hits = 0;
    loopback_server plain([&](const recorded_request&) -> scripted_reply {
        ++plain_hits;
        return {reply_text(200, "plain")};
    });
    ASSERT_TRUE(plain.listening());
    plain_port_ = plain.port();
    serve_with(*good_);
    auto client = vlx::http_client_factory::create_http_client(endpoint("ca.pem"), 0, "");
    vlx::shared_byte_array out;
    std::uint64_t len = 0;
    std::uint32_t status = 0;
    EXPECT_EQ(client->http_get("/down", out, len, status), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(server_->requests().size(), 1u);
    plain.stop();
    EXPECT_EQ(plain_hits, 0);
    EXPECT_EQ(plain.connections(), 0);
}

}  // namespace
