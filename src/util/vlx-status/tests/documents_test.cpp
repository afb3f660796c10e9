// The XML and JSON documents of trees of test handles, parsed back by a
// real parser (Python's) that also checks their layout and prints them flat.
#include <algorithm>
#include <fstream>

#include "document_reports.h"
#include "status_fakes.h"
#include "vlx_testing/read_file.h"

namespace status_test {
namespace {

using namespace vlx_status;

// Adds a scratch directory to the tree fixture, so that a document printed from tree_ can go
// through a file to the external checker and come back as flat lines.
class documents : public tree_fixture {
 protected:
  void SetUp() override {
    tree_fixture::SetUp();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal. The name is copied to dir_ only once the call has succeeded.
    char dir[] = "/tmp/status-docs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::system(("rm -rf '" + dir_ + "'").c_str());
    tree_fixture::TearDown();
  }

  // Only the word xml selects the XML printer; any other kind falls through to JSON.
  std::string text(const char *kind) {
    captured out;
    if (std::string(kind) == "xml")
      print_xml_report(out.file(), tree_);
    else
      print_json_report(out.file(), tree_);
    return out.text();
  }
  // The document as the checker parsed and flattened it, one line per value.
  std::vector<std::string> parsed(const char *kind) {
    const std::string file = dir_ + "/doc." + kind, flat = dir_ + "/flat.txt";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the checker opens it.
    std::ofstream(file) << text(kind);
    const std::string cmd = std::string(STATUS_PYTHON) + " '" + STATUS_DOCUMENT_CHECKER + "' " + kind + " '" + file +
                            "' >'" + flat + "'";
    const int status = std::system(cmd.c_str());
    const std::string out = vlx_testing::read_file(flat);
    // A failing checker is recorded together with what it printed, but the lines are still
    // returned, so the caller's own comparison runs as well.
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    size_t at = 0;
    // Each piece ends at a newline, which is dropped. Text after the last newline would not be
    // returned.
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(out.substr(at, nl - at));
    return lines;
  }
  // Counts lines by prefix and suffix; an empty end matches every line with the prefix. The size
  // test comes first because l.size() - end.size() would wrap around for a line shorter than the
  // suffix.
  static size_t count_with(const std::vector<std::string> &lines, const std::string &start, const std::string &end) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
      return l.rfind(start, 0) == 0 && l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0;
    }));
  }

  std::string dir_;
};

using lines = std::vector<std::string>;

TEST_F(documents, a_module_whose_fields_all_fail) {
  module(adapter({}), {});
  // With no values on the handles the elements still appear, but empty: nothing after the equals
  // sign in XML, null in JSON. The vectors are compared whole, so the order of the lines and the
  // absence of others count too.
  EXPECT_EQ(parsed("xml"), (lines{"vlx-status/host/cluster=", "vlx-status/adapter/nubrim="}));
  EXPECT_EQ(parsed("json"), (lines{"adapter[0].nubrim[0]=null", "host[0].cluster[0]=null", "version=1.0"}));
}

TEST_F(documents, unavailable_fields_with_and_without_the_reason) {
  for (bool detail : {false, true}) {
    SCOPED_TRACE(detail);
    reset();
    show_ = true;
    detail_ = detail;
    vsu(module(adapter({}), {}), {});
    // The host and cluster slots are filled by calling their field printers directly, on handles
    // that hold no values.
    print_host_field(handle(MZL_HANDLE_HOST), tree_->host_slots, true, detail, nullptr);
    print_cluster_field(handle(MZL_HANDLE_CLUSTER), tree_->cluster_slots, true, detail, nullptr);
    // With detail a colon and a reason follow the word, without it a full stop. Neither string can
    // match the other form.
    const std::string value = detail ? "=Unavailable: " : "=Unavailable.";
    for (const char *kind : {"xml", "json"}) {
      SCOPED_TRACE(kind);
      const lines got = parsed(kind);
      const bool xml = std::string(kind) == "xml";
      // The prefixes nest, so an outer level also counts the lines of the levels inside it: 12 for
      // the unit, 196 + 12 = 208 for the module, 50 + 208 = 258 for the adapter. The host's 11 and
      // the cluster's 2 bring the document to 271.
      EXPECT_EQ(count_with(got, xml ? "vlx-status/adapter/nubrim/vsu/" : "adapter[0].nubrim[0].vsu[0].", ""), 12u);
      EXPECT_EQ(count_with(got, xml ? "vlx-status/adapter/nubrim/" : "adapter[0].nubrim[0].", ""), 196u + 12u);
      EXPECT_EQ(count_with(got, xml ? "vlx-status/adapter/" : "adapter[0].", ""), 50u + 196u + 12u);
      EXPECT_EQ(count_with(got, xml ? "vlx-status/host/cluster/" : "host[0].cluster[0].", ""), 2u);
      EXPECT_EQ(count_with(got, xml ? "vlx-status/host/" : "host[0].", ""), 11u + 2u);
      // Every listed field of every level carries the unavailable text.
      EXPECT_EQ(size_t(std::count_if(got.begin(), got.end(),
                                     [&](const std::string &l) { return l.find(value) != std::string::npos; })),
                50u + 196u + 12u + 11u + 2u);
      const std::string reason = detail ? "Unavailable: serial_number is not available." : "Unavailable.";
      EXPECT_NE(std::find(got.begin(), got.end(),
                          std::string(xml ? "vlx-status/adapter/nubrim/serial_number="
                                          : "adapter[0].nubrim[0].serial_number=") +
                              reason),
                got.end());
      // A hidden field is never filled, so never listed.
      const std::string hidden = xml ? "vlx-status/adapter/part_number_ea=" : "adapter[0].part_number_ea=";
      EXPECT_EQ(count_with(got, hidden, ""), 0u);
    }
  }
}

TEST_F(documents, texts_come_back_as_they_were) {
  // Holds the five characters XML has to escape; the double quote needs escaping in JSON too. The
  // checker's parser undoes the escaping, so the plain text is expected back.
  const std::string odd = "a&b<c\"d>e'f";
  module(adapter({{"serial_number", odd}}), {{"device_name", std::string("vxc0")}});
  const lines xml = parsed("xml"), json = parsed("json");
  EXPECT_NE(std::find(xml.begin(), xml.end(), "vlx-status/adapter/serial_number=" + odd), xml.end());
  EXPECT_NE(std::find(json.begin(), json.end(), "adapter[0].serial_number=" + odd), json.end());
  // A module without storage units has no unit element or member.
  for (const auto &l : xml) EXPECT_EQ(l.find("/vsu"), std::string::npos) << l;
  for (const auto &l : json) EXPECT_EQ(l.find(".vsu"), std::string::npos) << l;
}

TEST_F(documents, no_adapter) {
  // The exact lists below also show that a locked count adds nothing to either document.
  tree_->locked_count = 1;
  EXPECT_EQ(parsed("xml"), (lines{"vlx-status/host/cluster="}));
  EXPECT_EQ(parsed("json"), (lines{"host[0].cluster[0]=null", "version=1.0"}));
}

// A small tree, byte for byte as reviewed.
TEST_F(documents, golden_files) {
  // Both switches are false here, unlike in the test of unavailable fields.
  print_host_field(handle(MZL_HANDLE_HOST, {{"driver_loaded", uint64_t(1)}}), tree_->host_slots, false, false,
                   nullptr);
  module_entry *m = module(adapter({{"board_kind", uint64_t(13)}, {"serial_number", std::string("100001")}}),
                           {{"device_name", std::string("vxc0")}, {"nbm_state", uint64_t(2)}});
  vsu(m, {{"device_name", std::string("vlxa")}, {"vsu_state", uint64_t(1)}});
  EXPECT_EQ(text("xml"), vlx_testing::read_file(std::string(STATUS_TEST_DATA) + "/small_tree.xml"));
  EXPECT_EQ(text("json"), vlx_testing::read_file(std::string(STATUS_TEST_DATA) + "/small_tree.json"));
  // The returned lines are not needed: the call is made for the exit status checked inside
  // parsed(), so the printed tree also has to satisfy the checker.
  parsed("xml");
  parsed("json");
}

}  // namespace
}  // namespace status_test
