// The generator over the OS-storage data: the shipped data expands into the
// exported list, and every kind of broken row stops it with a message.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The status is the raw value from pclose, or -1 when the command could not be started, so tests
// compare it with zero and do not read it as an exit code. The text holds standard output and
// standard error together.
struct run_result {
  int status;
  std::string out;
};

// A file that cannot be opened reads as empty text, without an error. A wrong path therefore shows
// up later, as a failed edit or a wrong count of names.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The data files live in memory in files_: reset loads the shipped text, edit changes the copy,
// and generate writes the copies into a temporary directory and runs the generator there. The
// shipped files are read and not written.
class os_generator : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/mzl-os-gen-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    reset();
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  void reset() {
    for (const char* f : {"fields.txt", "kinds.txt", "exports.txt"})
      files_[f] = read(std::string(MZL_OS_DATA_DIR "/") + f);
  }

  run_result generate() {
    // Each stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the generator starts. Opening truncates the file, and nothing of the previous case
    // remains.
    for (const auto& [name, text] : files_) std::ofstream(dir_ + "/" + name) << text;
    std::string cmd = "'" MZL_OS_PYTHON "' '" MZL_OS_GENERATOR "' --os-data '" + dir_ + "' --os-out '" +
                      dir_ + "/out' 2>&1";
    run_result r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    // The output has been read to its end by now, so the child cannot be blocked on a full pipe
    // while pclose waits for it.
    r.status = pclose(p);
    return r;
  }

  // Replaces the first occurrence of `from` in a data file.
  void edit(const char* file, const std::string& from, const std::string& to) {
    std::string& text = files_[file];
    size_t at = text.find(from);
    // The search text includes the exact column spacing of the data files. Realigning a data file
    // makes this check fail and print the text that was not found.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }

  std::string dir_;
  std::map<std::string, std::string> files_;
};

TEST_F(os_generator, TheShippedDataGivesTheExportedList) {
  run_result r = generate();
  ASSERT_EQ(r.status, 0) << r.out;
  std::set<std::string> names;
  std::istringstream in(read(dir_ + "/out/mzl_os_exports.txt"));
  std::string name;
  while (in >> name) names.insert(name);
  // A set hides repeated names, so this counts distinct ones. The comparison of the whole text at
  // the end also covers order and repetition.
  EXPECT_EQ(names.size(), 174u);
  for (const char* n : {"mzl_os_is_nbm", "mzl_os_has_is_nbm", "mzl_os_cachable_validate_handle",
                        "mzl_os_raid_clear_group", "mzl_os_init", "mzl_os_compare_container"})
    EXPECT_EQ(names.count(n), 1u) << n;
  // The build's own list is this one.
  EXPECT_EQ(read(dir_ + "/out/mzl_os_exports.txt"), read(MZL_OS_EXPORTS));
}

// Each case breaks the shipped data in one way and looks for the message as a part of the output,
// so the generator may print more around it.
TEST_F(os_generator, BrokenDataStopsIt) {
  struct change {
    const char* file;
    std::string from, to;
  };
  const struct {
    const char* what;
    // Some cases need several edits to get past an earlier check. For "a field in no kind", field
    // 28 leaves the disk's list and its step goes too, and the count drops from 14 to 13, because
    // otherwise the field-count message would come first.
    std::vector<change> changes;
    std::string message;
  } cases[] = {
      {"a kind's field count", {{"kinds.txt", "disk_handle_platform         1  14", "disk_handle_platform         1  13"}},
       "kind disk: 14 fields, expected 13"},
      {"a kind's group count", {{"kinds.txt", "pool_handle_platform         2   5", "pool_handle_platform         1   5"}},
       "kind pool: 2 groups, expected 1"},
      {"a missing field row", {{"fields.txt", "28  vendor", "#28 vendor"}}, "ids must run from 0 to 28"},
      {"a field in no kind",
       {{"kinds.txt", "disk_handle_platform         1  14", "disk_handle_platform         1  13"},
        {"kinds.txt", "21 22 26 28\n", "21 22 26\n"},
        {"kinds.txt", " 13:28:255", ""}},
       "field 28 (vendor) is in no kind"},
      {"a kind naming an unknown field", {{"kinds.txt", "5 14 22\n", "5 14 22 31\n"}},
       "kind pool names an unknown field 31"},
      {"a name twice in the exports", {{"exports.txt", "mzl_os_init\n", "mzl_os_init\nmzl_os_vendor\n"}},
       "duplicate name mzl_os_vendor"},
      {"a field name twice", {{"fields.txt", "27  used_bytes ", "27  vendor     "}}, "field name vendor given twice"},
      {"a kind short", {{"kinds.txt", "kind   6  raid", "#ind   6  raid"}}, "6 kinds, expected 7"},
      {"a step that does not fit its field", {{"kinds.txt", "1:5:100 2:6:1024", "1:5 2:6:1024"}},
       "does not fit field device_name"},
      {"a step outside its group", {{"kinds.txt", "1:13:255 2:15", "1:13:255 2:14"}},
       "stores field 14, which is not in group 2 of pool"},
      {"a shared check short", {{"kinds.txt", "check  sn_id", "#heck  sn_id"}}, "10 shared checks, expected 11"},
      {"a check refusing a kind that carries the field",
       {{"kinds.txt", "check  id                    disk extent pool pool_volume raid",
         "check  id                    disk extent pool_volume raid"}},
       "check id refuses a kind that carries device_name"},
      {"a malformed step", {{"kinds.txt", "0:2:255 1:10:255", "0:2:255 1;10"}}, "malformed step 1;10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the edits of earlier cases would pile up and a later case could stop on the
    // wrong message.
    reset();
    for (const change& ch : c.changes) edit(ch.file, ch.from, ch.to);
    run_result r = generate();
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

}  // namespace
