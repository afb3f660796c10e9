// The generator refuses data whose counts are off, with a message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// The status is what pclose returns, a wait status and not a bare exit code, so the tests compare
// it with 0 only. It stays -1 when popen could not start the command.
struct run_result {
  int status;
  std::string out;
};

class generator : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char dir[] = "/tmp/mzl-gen-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    reset();
  }
  // Rereads all three shipped files into memory. Edits touch these copies only, so calling it
  // between cases undoes the previous case's edit.
  void reset() {
    for (const char *f : {"fields.txt", "kinds.txt", "exports.txt"}) files_[f] = read(std::string(MZL_DATA_DIR "/") + f);
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  // A file that cannot be opened reads as an empty string, which makes the later searches for
  // expected text fail.
  static std::string read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Writes the (edited) data and runs the generator over it.
  run_result generate() {
    // Each temporary stream is destroyed at the end of its statement, so the file is flushed and
    // closed before the generator starts.
    for (const auto &[name, text] : files_) std::ofstream(dir_ + "/" + name) << text;
    // Standard error is merged into the pipe so that the generator's messages end up in r.out.
    std::string cmd = "'" MZL_PYTHON "' '" MZL_GENERATOR "' --data '" + dir_ + "' --out '" + dir_ + "/out' 2>&1";
    run_result r{-1, {}};
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    r.status = pclose(p);
    return r;
  }

  // Replaces the first occurrence of `from` in a data file.
  void edit(const char *file, const std::string &from, const std::string &to) {
    std::string &text = files_[file];
    size_t at = text.find(from);
    // A fatal assertion leaves only this helper. The calling loop goes on with unedited data, and
    // its own check for a nonzero status then fails too.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }

  std::string dir_;
  std::map<std::string, std::string> files_;
};

TEST_F(generator, the_shipped_data_passes) {
  run_result r = generate();
  EXPECT_EQ(r.status, 0) << r.out;
  std::string exports = read(dir_ + "/out/libmzl_exports.txt");
  EXPECT_NE(exports.find("mzl_has_has_pcie_errors\n"), std::string::npos);
  EXPECT_NE(exports.find("mzl_nbm_format_set_target\n"), std::string::npos);
  // Searched without the newline, so a longer name with this beginning is refused as well.
  EXPECT_EQ(exports.find("mzl_nbm_validate_handle"), std::string::npos);
}

TEST_F(generator, counts_that_differ_stop_it) {
  // Each edit upsets one count. Turning the first "nbm:19" into "csr_nbm:19", for instance, takes
  // one attribute from kind nbm, leaving 274 where kinds.txt declares 275.
  const struct {
    const char *what;
    const char *file;
    std::string from, to, message;
  } cases[] = {
      {"a type total", "fields.txt", "uint16 pub  get     nbm:33", "uint32 pub  get     nbm:33",
       "attributes of type uint16, expected 21"},
      {"the private total", "fields.txt", "96  geom_num_banks                           uint32 priv",
       "96  geom_num_banks                           uint32 pub ", "133 private attributes, expected 134"},
      {"a kind's attributes", "fields.txt", "nbm:19\n", "csr_nbm:19\n", "kind nbm: 274 attrs, expected 275"},
      {"a kind's groups", "kinds.txt", "nbm              275  79 45 45", "nbm              275  79 44 45",
       "kind nbm: 45 groups, expected 44"},
      {"group 0", "fields.txt", "nbm:19\n", "nbm:0\n", "attribute 1 has group 0 on kind nbm"},
      {"a duplicate name", "exports.txt", "mzl_op_start\n", "mzl_op_start\nmzl_serial_number\n",
       "duplicate name mzl_serial_number"},
      {"the member counts", "fields.txt", "beacon_state                             uint8  pub  get+set",
       "beacon_state                             uint8  pub  get    ", "50 setters, expected 51"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    edit(c.file, c.from, c.to);
    run_result r = generate();
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

}  // namespace
