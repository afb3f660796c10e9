// URL texts split into their parts over an injected service table, the
// standard-port flag of endpoints over the system's service database, the
// masking of credentials, and parsing on many threads at once.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conn_endpoint.h"
#include "url.h"

namespace {

// A service table of its own: http 80, https 443, every other name unknown.
// Records each lookup.
class table_network : public vlx::url::network {
 public:
  const struct servent* getservbyname(const char* name, const char* protocol) override {
    asked.emplace_back(name, protocol == nullptr ? "(null)" : protocol);
    static const std::map<std::string, int> ports = {{"http", 80}, {"https", 443}};
    auto it = ports.find(name);
    if (it == ports.end()) return nullptr;
    entry_.s_port = static_cast<int>(htons(static_cast<std::uint16_t>(it->second)));
    return &entry_;
  }
  std::vector<std::pair<std::string, std::string>> asked;

 private:
  struct servent entry_ {};
};

struct parts {
  std::string scheme, user, password, host;
  int port;
  bool is_default;
  std::string path, query, fragment;
};

struct url_row {
  const char* text;
  std::optional<parts> expect;  // nullopt: bad_url
};

TEST(url, splits_texts_into_their_parts) {
  const std::vector<url_row> rows = {
      {"HTTP://Ex.COM/A?B#C", parts{"http", "", "", "ex.com", 80, true, "/A", "?B", "#C"}},
      {"http://h", parts{"http", "", "", "h", 80, true, "", "", ""}},
      {"http://h:80", parts{"http", "", "", "h", 80, true, "", "", ""}},
      {"http://h:8080", parts{"http", "", "", "h", 8080, false, "", "", ""}},
      {"http://u:p@h:1/x", parts{"http", "u", "p", "h", 1, false, "/x", "", ""}},
      {"http://u@h", parts{"http", "u", "", "h", 80, true, "", "", ""}},
      {"http://h:abc", parts{"http", "", "", "h", 80, true, "", "", ""}},
      {"http://h:", parts{"http", "", "", "h", 80, true, "", "", ""}},
      {"http://h:0/p", parts{"http", "", "", "h", 80, true, "/p", "", ""}},
      {"http://h:65535", parts{"http", "", "", "h", 65535, false, "", "", ""}},
      {"https://H:443/Up?Q=1", parts{"https", "", "", "h", 443, true, "/Up", "?Q=1", ""}},
      {"http://h?q/x#f", parts{"http", "", "", "h", 80, true, "", "?q/x", "#f"}},
      {"http://h#f?q", parts{"http", "", "", "h", 80, true, "", "", "#f?q"}},
      {"gopherx://h", parts{"gopherx", "", "", "h", 0, true, "", "", ""}},
      {"h/x", std::nullopt},
      {"http:h", std::nullopt},
      {"http://h:70000", std::nullopt},
      {"http://h:-1", std::nullopt},
      {"http://h:99999999999999999999", std::nullopt},
  };
  for (const url_row& row : rows) {
    SCOPED_TRACE(row.text);
    auto net = std::make_shared<table_network>();
    if (!row.expect) {
      try {
        vlx::url u(row.text, net);
        ADD_FAILURE() << "parsed";
      } catch (const vlx::url::bad_url& e) {
        EXPECT_EQ(std::string(e.what()), row.text);
      }
      continue;
    }
    const parts& x = *row.expect;
    vlx::url u(row.text, net);
    EXPECT_EQ(u.text, row.text);
    EXPECT_EQ(u.scheme, x.scheme);
    EXPECT_EQ(u.user, x.user);
    EXPECT_EQ(u.password, x.password);
    EXPECT_EQ(u.host, x.host);
    EXPECT_EQ(u.port, x.port);
    EXPECT_EQ(u.is_default_port, x.is_default);
    EXPECT_EQ(u.path, x.path);
    EXPECT_EQ(u.query, x.query);
    EXPECT_EQ(u.fragment, x.fragment);
    // The scheme is looked up once, with no protocol.
    ASSERT_EQ(net->asked.size(), 1u);
    EXPECT_EQ(net->asked[0].first, x.scheme);
    EXPECT_EQ(net->asked[0].second, "(null)");
  }
}

TEST(url, the_bracketed_ipv6_row_ends_the_host_at_its_first_colon) {
  // Not recognised: the port text is ":1]:8080", which reads as 0.
  vlx::url u("http://[::1]:8080/", std::make_shared<table_network>());
  EXPECT_EQ(u.host, "[");
  EXPECT_EQ(u.port, 80);
  EXPECT_TRUE(u.is_default_port);
}

TEST(url, credentials_never_reach_the_printable_form_or_the_error) {
  const vlx::url u("http://u:secret@Host:8080/p?token=secret#secret", std::make_shared<table_network>());
  EXPECT_EQ(u.printable(), "http://host:8080/p");
  EXPECT_EQ(vlx::url("https://u:secret@h/", std::make_shared<table_network>()).printable(), "https://h/");
  struct row {
    const char* text;
    const char* message;
  };
  for (const row& r : std::vector<row>{{"u:secret@h", "***@h"},
                                       {"u:se@cret@h/x", "***@h/x"},
                                       {"http://u:secret@h:70000/p", "http://***@h:70000/p"},
                                       {"http://h:70000/a@b", "http://h:70000/a@b"}}) {
    SCOPED_TRACE(r.text);
    try {
      vlx::url bad(r.text, std::make_shared<table_network>());
      ADD_FAILURE() << "parsed";
    } catch (const vlx::url::bad_url& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
  }
}

TEST(conn_endpoint, the_standard_port_flag_comes_from_the_service_database) {
  struct row {
    const char* protocol;
    int port;
    bool is_default;
  };
  for (const row& r : std::vector<row>{{"https", 443, true},
                                       {"https", 8443, false},
                                       {"http", 80, true},
                                       {"http", 0, true},
                                       {"HTTP", 80, true},
                                       {"http", 8080, false},
                                       {"http", 70000, false},
                                       {"http", -1, false}}) {
    SCOPED_TRACE(std::string(r.protocol) + " " + std::to_string(r.port));
    vlx::conn_endpoint e("h", r.port, r.protocol, "/");
    EXPECT_EQ(e.is_default_port, r.is_default);
    EXPECT_EQ(e.host, "h");
    EXPECT_EQ(e.port, r.port);
    EXPECT_EQ(e.protocol, r.protocol);
    EXPECT_EQ(e.path, "/");
  }
}

TEST(url, many_threads_parse_as_one_does) {
  const std::vector<std::string> texts = {"http://a:8080/x", "https://b", "http://c:443/", "ftp://d",
                                          "https://e:443?q", "http://f:0#z"};
  auto digest = [](const vlx::url& u) {
    return u.scheme + "|" + u.host + "|" + std::to_string(u.port) + "|" +
           (u.is_default_port ? "d" : "-") + "|" + u.path + u.query + u.fragment;
  };
  std::vector<std::string> expected;
  for (const auto& t : texts) expected.push_back(digest(vlx::url(t)));
  constexpr int k_threads = 8;
  std::vector<std::vector<std::string>> seen(k_threads);
  std::vector<std::thread> threads;
  for (int i = 0; i < k_threads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        for (const auto& t : texts) seen[i].push_back(digest(vlx::url(t)));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < k_threads; ++i) {
    for (std::size_t k = 0; k < seen[i].size(); ++k) {
      ASSERT_EQ(seen[i][k], expected[k % texts.size()]) << "thread " << i;
    }
  }
}

}  // namespace
