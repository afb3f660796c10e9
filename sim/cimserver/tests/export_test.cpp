// The export of indications to CIM-XML listeners: the request as a
// listener reads it, the order, the failed tries and their WARN lines, a
// listener that is down and comes back, the bounded queue, and what a
// deleted subscription leaves unsent. Time-outs and pauses are short here;
// the server's defaults are seconds.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cimxml/exporter.h"
#include "cimxml/request_parser.h"
#include "export_listener.h"

namespace cimserver::cimxml {
namespace {

using namespace std::chrono_literals;
using testing::export_listener;
// A limit for waits, not a pause: wait_received returns as soon as its count is reached, so the
// full 30 s passes only where something hangs. The queue test also uses it as the exporter's own
// time-out, to keep a held request from being given up.
constexpr auto guard = std::chrono::milliseconds(30000);

// The severity is the mark by which the tests tell one indication from another, so calls in one
// test give different ones where order matters. The array and the null property go along in each
// indication, so the exporter has to write those forms too.
instance alert(std::uint64_t severity, const std::string& message = "hot") {
  return {"VLX_AlertIndication", "vlx/cimv2",
          {{"MessageID", value::string("VLX_0008")},
           {"Message", value::string(message)},
           {"PerceivedSeverity", value::unsigned_of(MI_UINT16, severity)},
           {"RecommendedActions", value::array_of(MI_STRING, {value::string("cool it")})},
           {"OtherSeverity", value::null_of(MI_STRING)}}};
}

// Reads the listener's URL now. A stopped listener reports port 0, so a delivery for a listener
// that is to be down must be built before its stop().
delivery to(const export_listener& l, instance i, const std::string& subscription = "s1") {
  return {subscription, "d:" + l.url(), l.url(), std::move(i)};
}

// The exporter's warn callback keeps a pointer to the fixture and fills warnings_ under mutex_.
// Each exporter is a local of a test body, so it is gone before the fixture is.
class Export : public ::testing::Test {
 protected:
  // Sets the time-out and the pause between tries but not the number of tries; the tests below
  // expect three, which is therefore the exporter's default. A change of that default shows up in
  // their counts and warning texts.
  exporter::options quick() {
    exporter::options o;
    o.timeout = 200ms;
    o.backoff = 1ms;
    o.warn = [this](const std::string& w) {
      std::lock_guard<std::mutex> hold(mutex_);
      warnings_.push_back(w);
    };
    return o;
  }
  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> hold(mutex_);
    return warnings_;
  }
  // The severities the listener received, in order.
  static std::vector<std::uint64_t> severities(const export_listener& l) {
    std::vector<std::uint64_t> out;
    for (const auto& r : l.received()) {
      // An exact piece of the exporter's text, attribute order and spacing included. A body
      // written in another way gives 0 here, which then fails the caller's comparison instead of
      // throwing.
      const std::string tag = "<PROPERTY NAME=\"PerceivedSeverity\" TYPE=\"uint16\"><VALUE>";
      const std::size_t at = r.body.find(tag);
      // stoull stops at the first character that is no digit, so "5</VALUE>..." reads as 5.
      out.push_back(at == std::string::npos ? 0 : std::stoull(r.body.substr(at + tag.size())));
    }
    return out;
  }
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(Export, EachIndicationIsOneExportRequestInTheOrderRaised) {
  export_listener l;
  ASSERT_TRUE(l.start());
  exporter e(quick());
  // The message holds the characters that XML must escape. The text read back further down has to
  // equal it, so a missing or a doubled escape is caught.
  for (std::uint64_t s : {5, 6, 7}) e.submit(to(l, alert(s, "device <vxc0> & \"hot\"")));
  ASSERT_TRUE(e.wait_idle(guard));
  EXPECT_EQ(e.delivered(), 3u);
  EXPECT_EQ(severities(l), (std::vector<std::uint64_t>{5, 6, 7}));
  // A copy on purpose: received() returns a vector by value, and a reference into it would dangle
  // after this statement.
  const http_request r = l.received().front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/listener");
  ASSERT_TRUE(r.header("CIMExport"));
  EXPECT_EQ(*r.header("CIMExport"), "MethodRequest");
  ASSERT_TRUE(r.header("CIMExportMethod"));
  EXPECT_EQ(*r.header("CIMExportMethod"), "ExportIndication");
  EXPECT_EQ(r.header("Authorization"), nullptr) << "no credential of the server goes out";
  // The body as a listener's reader sees it.
  const xml_outcome doc = parse_xml(r.body);
  ASSERT_EQ(doc.fault, request_fault::none) << r.body;
  EXPECT_EQ(doc.root.name, "CIM");
  const xml_node* m = doc.root.child("MESSAGE");
  ASSERT_TRUE(m);
  const xml_node* call = m->child("SIMPLEEXPREQ") ? m->child("SIMPLEEXPREQ")->child("EXPMETHODCALL") : nullptr;
  ASSERT_TRUE(call);
  EXPECT_EQ(*call->attribute("NAME"), "ExportIndication");
  const xml_node* param = call->child("EXPPARAMVALUE");
  ASSERT_TRUE(param);
  EXPECT_EQ(*param->attribute("NAME"), "NewIndication");
  const xml_node* inst = param->child("INSTANCE");
  ASSERT_TRUE(inst);
  EXPECT_EQ(*inst->attribute("CLASSNAME"), "VLX_AlertIndication");
  bool message_seen = false;
  for (const auto& p : inst->children)
    if (p.attribute("NAME") && *p.attribute("NAME") == "Message") {
      ASSERT_TRUE(p.child("VALUE"));
      EXPECT_EQ(p.child("VALUE")->text, "device <vxc0> & \"hot\"");
      message_seen = true;
    }
  EXPECT_TRUE(message_seen);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Export, AFailedTryIsRepeatedThenTheIndicationIsDroppedWithWarnings) {
  struct row {
    const char* what;
    export_listener::answer answer;
    bool listening;
    const char* says;
  };
  const std::vector<row> rows = {
      {"an HTTP error", export_listener::answer::http_error, true, "HTTP 500"},
      {"a CIM error", export_listener::answer::cim_error, true, "CIM error"},
      {"no export response", export_listener::answer::not_export, true, "not an export response"},
      {"no answer in time", export_listener::answer::hold, true, "no answer within 200 ms"},
      {"nobody listening", export_listener::answer::ok, false, "cannot connect"},
  };
  // Each row has its own listener and exporter, but warnings_ belongs to the fixture, so it is
  // emptied first or the count of three would include the earlier rows.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      warnings_.clear();
    }
    export_listener l;
    ASSERT_TRUE(l.start());
    l.set_answer(r.answer);
    // Built while the listener still has its port; the stop() after it then leaves a real address
    // with nobody behind it.
    const delivery d = to(l, alert(5));
    if (!r.listening) l.stop();
    {
      exporter e(quick());
      e.submit(d);
      ASSERT_TRUE(e.wait_idle(guard));
      EXPECT_EQ(e.delivered(), 0u);
      EXPECT_EQ(e.dropped(), 1u);
    }
    // The listener records a request before it looks at its scripted answer, so held tries count
    // as well: three tries, three requests. With nobody listening the three tries end at the
    // connection and leave no request.
    EXPECT_EQ(l.received().size(), r.listening ? 3u : 0u);
    const auto w = warnings();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_NE(w[0].find("(try 1 of 3)"), std::string::npos) << w[0];
    EXPECT_NE(w[1].find("(try 2 of 3)"), std::string::npos) << w[1];
    EXPECT_NE(w[2].find("dropped after 3 tries"), std::string::npos) << w[2];
    for (const auto& line : w) EXPECT_NE(line.find(r.says), std::string::npos) << line;
  }
}

TEST_F(Export, AListenerThatComesBackGetsTheNextIndications) {
  export_listener l;
  ASSERT_TRUE(l.start());
  // Kept because start() without a port takes any free one, and the second start must answer at
  // the URL already stored in the delivery.
  const std::uint16_t port = l.port();
  const delivery first = to(l, alert(5));
  l.stop();
  exporter e(quick());
  e.submit(first);
  ASSERT_TRUE(e.wait_idle(guard));
  EXPECT_EQ(e.dropped(), 1u);
  ASSERT_TRUE(l.start(port));
  // Same subscription, destination and URL as the dropped one; just the indication differs, so a
  // severity of 7 alone proves that 5 was not sent late.
  delivery next = first;
  next.indication = alert(7);
  e.submit(next);
  ASSERT_TRUE(e.wait_idle(guard));
  EXPECT_EQ(e.delivered(), 1u);
  EXPECT_EQ(severities(l), (std::vector<std::uint64_t>{7}));
}

TEST_F(Export, AFullQueueDropsItsOldestAndAForgottenSubscriptionItsOwn) {
  export_listener slow, other;
  ASSERT_TRUE(slow.start());
  ASSERT_TRUE(other.start());
  slow.set_answer(export_listener::answer::hold);
  exporter::options o = quick();
  // A held request must not time out here, or it would be tried again and appear twice at the
  // listener.
  o.timeout = guard;
  o.queue_limit = 3;
  exporter e(o);
  e.submit(to(slow, alert(1)));
  // Waits until 1 has left the queue. With a limit of 3, the queue then takes 2, 3, 4; 5 pushes
  // out 2 and 6 pushes out 3, leaving 4, 5, 6. Were 1 still queued, it would be the oldest and go
  // first.
  ASSERT_TRUE(slow.wait_received(1, guard)) << "the first one is in flight, held";
  for (std::uint64_t s : {2, 3, 4, 5}) e.submit(to(slow, alert(s)));
  e.submit(to(slow, alert(6), "s2"));
  // The other listener is not held up by the slow one.
  e.submit(to(other, alert(9)));
  ASSERT_TRUE(other.wait_received(1, guard));
  // Must come before the release, while 6 is still waiting behind the held request. The release
  // stays in force, so 4 and 5 are then answered without a hold.
  e.forget("s2");
  slow.release();
  ASSERT_TRUE(e.wait_idle(guard));
  // 2 and 3 went for room, 6 with its subscription.
  EXPECT_EQ(severities(slow), (std::vector<std::uint64_t>{1, 4, 5}));
  EXPECT_EQ(severities(other), (std::vector<std::uint64_t>{9}));
  const auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  for (const auto& line : w) EXPECT_NE(line.find("is full (3 indications)"), std::string::npos) << line;
}

TEST(ExportUrl, SplitsHostPortAndPath) {
  struct row {
    const char* url;
    bool ok;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  // Scheme in any case, port 80 and path "/" where none is given, and brackets taken off an IPv6
  // host. An unclosed bracket, an empty host, port 0, a port above 65535 and https are refused.
  const std::vector<row> rows = {
      {"http://127.0.0.1:5990/cimlistener/x", true, "127.0.0.1", 5990, "/cimlistener/x"},
      {"HTTP://localhost", true, "localhost", 80, "/"},
      {"http://[::1]:6000", true, "::1", 6000, "/"},
      {"http://[::1", false, "", 0, ""},
      {"http://:80/", false, "", 0, ""},
      {"http://h:0/", false, "", 0, ""},
      {"http://h:99999/", false, "", 0, ""},
      {"https://h/", false, "", 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    std::string host, path;
    std::uint16_t port = 0;
    ASSERT_EQ(split_http_url(r.url, host, port, path), r.ok);
    // What a refused URL leaves in host, port and path is not part of the contract checked here.
    if (!r.ok) continue;
    EXPECT_EQ(host, r.host);
    EXPECT_EQ(port, r.port);
    EXPECT_EQ(path, r.path);
  }
}

}  // namespace
}  // namespace cimserver::cimxml
