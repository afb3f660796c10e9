// vlx-proc-key over an in-process info tree behind the fake driver: the
// listing, reads of every node type, writes, and each refusal.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "proc_key_run.h"
#include "vlx/testing/fake_driver.h"
#include "vlx/tool.h"
#include "vlx/uvxc.h"

namespace {

// A node of type 5 or above is text: its length comes from text, and its size and value are not
// used.
struct node {
  int32_t type;
  uint32_t mode;
  uint32_t size;  // of a number node as the tree claims it
  uint64_t value;
  std::string text;
};

// The driver's info-tree request over a small tree, answered the driver's
// way: leading dots skipped, size 0 describes, then access, type and size
// checks, text copied up to the caller's size.
class info_tree {
 public:
  // In the modes 0x100 is read and 0x80 is write, so 0x180 allows both.
  info_tree() {
    add("vortel.version", {6, 0x124, 0, 0, "3.2.14 test\n"});
    // As a signed 32-bit number 0xFFFFFFFB is -5, which shows whether the tool keeps the sign.
    add("vortel.a.count", {2, 0x100, 4, 0xFFFFFFFBu, ""});
    add("vortel.a.limit", {3, 0x180, 4, 7, ""});
    // 2 to the 40th is 1099511627776, too large for 32 bits, so a cut-off value would be noticed.
    add("vortel.a.bytes", {4, 0x180, 8, 1ull << 40, ""});
    add("vortel.a.name", {5, 0x180, 0, 0, "card0"});
    add("vortel.a.log", {7, 0x100, 0, 0, "l1\nl2\n"});
    // Type 1 is kept out of the listing by add, yet can be asked for by name to reach the tool's
    // unknown-type refusal.
    add("vortel.a.dir", {1, 0x100, 0, 0, ""});
    // A 32-bit type that claims 8 bytes, for the tool's size check.
    add("vortel.a.bad", {3, 0x100, 8, 1, ""});
    // Listed, but gone by the time it is asked for.
    listing_ += std::string(".vortel.a.gone") + '\0';
  }

  // The handler holds a pointer to this tree, so the tree must stay alive and in place while the
  // tool runs. Index 0 is what the tool's probe finds.
  void serve(vlx::testing::fake_driver &fk) {
    fk.add_index(0);
    fk.on(VORTEL_IOCTL_INFO_PROC, [this](vlx::testing::fake_call &c) { return answer(c); });
  }

  // Public so that tests can preset a value and look at what a write stored.
  std::map<std::string, node> nodes;

 private:
  void add(const std::string &key, node n) {
    // Each name is stored as ".vortel.a.count" plus a NUL.
    if (n.type != 1) listing_ += "." + key + '\0';
    nodes[key] = n;
  }

  long answer(vlx::testing::fake_call &c) {
    auto *rec = static_cast<vortel_info_proc_arg *>(c.arg);
    char *data = static_cast<char *>(c.arg) + sizeof *rec;
    std::string key(rec->path, strnlen(rec->path, sizeof rec->path));
    if (key.empty()) {
      // Taken before size is overwritten below: 0 means that the caller asks only for the length
      // and has no room for data.
      const uint32_t want = rec->size;
      rec->type = 5;
      rec->mode = 0x100;
      rec->size = uint32_t(listing_.size());
      if (want) std::memcpy(data, listing_.data(), std::min<size_t>(want, listing_.size()));
      return 0;
    }
    // A key made only of dots becomes empty here and is then not found.
    key.erase(0, key.find_first_not_of('.'));
    auto it = nodes.find(key);
    if (it == nodes.end()) return -ENOENT;
    node &n = it->second;
    const bool text = n.type >= 5;
    const uint32_t length = text ? uint32_t(n.text.size()) : n.size;
    // The tool's first send ends here; the checks below see only its second.
    if (rec->size == 0) {
      rec->size = length;
      rec->type = n.type;
      rec->mode = n.mode;
      return 0;
    }
    // The second send must name both a type and an access, which the tool carries over from the
    // first reply or sets itself.
    if (rec->type == 0 || rec->mode == 0) return -EINVAL;
    if (!(rec->mode & n.mode)) return -EACCES;
    if (rec->type != n.type) return -EINVAL;
    if (text) {
      // Never copies past the room the caller announced, and reports the count actually copied.
      const uint32_t count = std::min<uint32_t>(rec->size, length);
      std::memcpy(data, n.text.data(), count);
      rec->size = count;
      return 0;
    }
    // All 64 bits are stored, so a test can see what the tool put in the high half.
    if (rec->mode & 0x80) {
      n.value = rec->value;
      return 0;
    }
    rec->value = n.value;
    return 0;
  }

  // Kept apart from nodes because a map sorts its keys, while the listing has to keep the order of
  // the add calls.
  std::string listing_;
};

struct result {
  int code;
  std::string out, err;
};

// Runs the tool inside the test process and captures both streams in memory.
result run(std::vector<std::string> args, info_tree *tree = nullptr) {
  args.insert(args.begin(), "vlx-proc-key");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  // argv ends with a null pointer as in a real main; the count passed on leaves it out.
  argv.push_back(nullptr);
  char *out_text = nullptr, *err_text = nullptr;
  size_t out_size = 0, err_size = 0;
  FILE *out = open_memstream(&out_text, &out_size);
  FILE *err = open_memstream(&err_text, &err_size);
  result r;
  r.code = vlx_proc_key::proc_key_run(int(args.size()), argv.data(), out, err);
  // The streams must be closed before their text is read, since only a flush or close brings the
  // pointers and sizes up to date. The buffers are then ours to free.
  std::fclose(out);
  std::fclose(err);
  r.out.assign(out_text, out_size);
  r.err.assign(err_text, err_size);
  std::free(out_text);
  std::free(err_text);
  return r;
}

// The directory node is absent and the vanished key is present. The last empty line is the newline
// that print_record adds after a record.
const std::string kListing =
    "vortel/version\nvortel/a/count\nvortel/a/limit\nvortel/a/bytes\nvortel/a/name\nvortel/a/log\n"
    "vortel/a/bad\nvortel/a/gone\n\n";

TEST(proc_key, reads_writes_and_refusals) {
  const std::string hyphens(79, '-');
  struct k_case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The tool puts a dot in front, making 256 characters, one too many. The later case that swaps
  // the first letter for a dot stays at 255, passes the limit and reaches the driver, which does
  // not find it.
  const std::string long_key = "vortel." + std::string(248, 'k');  // 255 characters
  // The version text has its own newline, so it prints with two in text mode and one with -b. With
  // a key given, -a changes nothing, since it acts only on the listing.
  const std::vector<k_case> cases = {
      {{}, 0, kListing, ""},
      {{"vortel/a/count"}, 0, "-5\n", ""},
      {{"-x", "vortel/a/count"}, 0, "0xfffffffb\n", ""},
      {{"vortel/a/limit"}, 0, "7\n", ""},
      {{"-x", "vortel.a.limit"}, 0, "0x7\n", ""},
      {{"/vortel/a/bytes"}, 0, "1099511627776\n", ""},
      {{"--hex", ".vortel.a.bytes"}, 0, "0x10000000000\n", ""},
      {{"vortel/a/name"}, 0, "card0\n", ""},
      {{"vortel/a/name", "12"}, 0, "card0\n", ""},
      {{"vortel/version"}, 0, "3.2.14 test\n\n", ""},
      {{"-b", "vortel/version"}, 0, "3.2.14 test\n", ""},
      {{"vortel/a/log"}, 0, "l1\nl2\n\n", ""},
      {{"vortel/a/limit", "0x10"}, 0, "16\n", ""},
      {{"-x", "vortel/a/limit", "0X1f"}, 0, "0x1f\n", ""},
      {{"vortel/a/limit", "25"}, 0, "25\n", ""},
      {{"vortel/a/limit", "abc"}, 0, "7\n", ""},
      {{"vortel/a/bytes", "0xffffffff"}, 0, "4294967295\n", ""},
      {{"vortel/a/count", "5"}, 1, "", "Error: the key '.vortel.a.count' does not allow writes.\n"},
      {{"vortel/nope"}, 1, "", "Error: Key '.vortel.nope' is not found.\n"},
      {{long_key}, 1, "", "Error: proc key exceeds limit of 255 characters.\n"},
      {{"." + long_key.substr(1)}, 1, "", "Error: Key '." + long_key.substr(1) + "' is not found.\n"},
      {{"vortel/a/dir"}, 1, "", "Error: Unknown type 1 returned by ioctl.\n"},
      {{"vortel/a/bad"}, 1, "", "Error: ioctl claims size of 8 but type 3.\n"},
      {{"-a", "vortel/a/limit"}, 0, "7\n", ""},
      {{"-v"}, 0, std::string(tool_build_text()) + "\n", ""},
  };
  // A new driver and tree for each case keep writes apart: limit is set to 16 and 25 in two cases,
  // and the case with "abc" still reads 7.
  for (const auto &c : cases) {
    std::string label;
    for (const auto &a : c.args) label += a.substr(0, 40) + " ";
    SCOPED_TRACE(label);
    vlx::testing::fake_driver fk;
    info_tree tree;
    tree.serve(fk);
    const result r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // The probe and each request must close what they open, on the error paths too.
    EXPECT_EQ(fk.open_descriptors(), 0u);
  }
}

TEST(proc_key, a_written_value_is_stored_with_a_zero_high_half) {
  vlx::testing::fake_driver fk;
  info_tree tree;
  tree.serve(fk);
  EXPECT_EQ(run({"vortel/a/limit", "0x10"}).code, 0);
  EXPECT_EQ(tree.nodes["vortel.a.limit"].value, 16u);
  // All bits are set first, so a high half left untouched by the write would show; 3 means that it
  // was cleared.
  tree.nodes["vortel.a.bytes"].value = ~0ull;
  EXPECT_EQ(run({"vortel/a/bytes", "3"}).code, 0);
  EXPECT_EQ(tree.nodes["vortel.a.bytes"].value, 3u);
  EXPECT_EQ(run({"vortel/a/limit", "zz"}).code, 0);
  EXPECT_EQ(tree.nodes["vortel.a.limit"].value, 16u) << "a word without digits writes nothing";
}

// -V's lines read back as key=value pairs.
TEST(proc_key, verbose_describes_the_node) {
  vlx::testing::fake_driver fk;
  info_tree tree;
  tree.serve(fk);
  struct v_case {
    std::string key, head, size, mode, value;
  };
  // Modes print in decimal: 0x180 is 384, 0x100 is 256 and 0x124 is 292. The head keeps its
  // leading slash because it does not go through print_data.
  const std::vector<v_case> cases = {
      {"vortel/a/limit", "/vortel/a/limit RW UINT32", "4", "384", "7"},
      {"vortel/a/count", "/vortel/a/count R INT32", "4", "256", "-5"},
      {"vortel/a/name", "/vortel/a/name RW STRING", "5", "384", "card0"},
      {"vortel/version", "/vortel/version R TEXT", "12", "292", "3.2.14 test"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    const result r = run({"-V", c.key});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    // The split relies on the output ending in a newline, which holds in text mode.
    for (size_t at = 0; at < r.out.size();) {
      const size_t nl = r.out.find('\n', at);
      lines.push_back(r.out.substr(at, nl - at));
      at = nl + 1;
    }
    // At least four, not exactly: the version text brings an extra empty line.
    ASSERT_GE(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], c.head);
    std::map<std::string, std::string> pairs;
    for (size_t i = 1; i < 3; ++i) {
      const size_t eq = lines[i].find('=');
      ASSERT_NE(eq, std::string::npos) << lines[i];
      pairs[lines[i].substr(0, eq)] = lines[i].substr(eq + 1);
    }
    EXPECT_EQ(pairs["size"], c.size);
    EXPECT_EQ(pairs["mode"], c.mode);
    EXPECT_EQ(lines[3], c.value);
  }
}

TEST(proc_key, all_prints_every_key_and_ends_well_when_one_fails) {
  vlx::testing::fake_driver fk;
  info_tree tree;
  tree.serve(fk);
  const result r = run({"-a"});
  EXPECT_EQ(r.code, 0);
  const std::string h = std::string(79, '-') + "\n";
  // The bad node and the vanished one show their rule and name but no value, and the exit code
  // stays 0. The last newline closes the listing record itself.
  EXPECT_EQ(r.out, h + "vortel/version\n3.2.14 test\n\n" + h + "vortel/a/count\n-5\n" + h + "vortel/a/limit\n7\n" + h +
                       "vortel/a/bytes\n1099511627776\n" + h + "vortel/a/name\ncard0\n" + h + "vortel/a/log\nl1\nl2\n\n" +
                       h + "vortel/a/bad\n" + h + "vortel/a/gone\n\n");
  // Errors follow the listing order and name the key in its dotted form.
  EXPECT_EQ(r.err,
            "Error: ioctl claims size of 8 but type 3.\nError: Key '.vortel.a.gone' is not found.\n");
}

TEST(proc_key, without_a_device_and_with_a_bad_option) {
  {
    // No index is added, so the probe loop finds nothing to open.
    vlx::testing::fake_driver fk;
    const result r = run({"vortel/version"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: could not open control device\n");
  }
  {
    vlx::testing::fake_driver fk;
    info_tree tree;
    tree.serve(fk);
    const result r = run({"-z"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 matches only at the start, so this checks that the banner comes first.
    EXPECT_EQ(r.err.rfind(std::string("Vortel vlx-proc-key utility (") + tool_build_text() + ")\n", 0), 0u);
    EXPECT_NE(r.err.find("usage: vlx-proc-key [<proc key>] [<proc value>]\n"), std::string::npos);
  }
  {
    // The request that fails for another reason names the device and errno.
    vlx::testing::fake_driver fk;
    info_tree tree;
    tree.serve(fk);
    // The first send already fails, and 5 in the message is EIO on Linux.
    fk.fail_always(VORTEL_IOCTL_INFO_PROC, EIO);
    const result r = run({"vortel/version"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: '" + fk.node_path(0) + "' the device returned ioctl error 5.\n");
  }
}

// Binary output that cannot be written.
TEST(proc_key, a_failed_binary_write_ends_with_1) {
  vlx::testing::fake_driver fk;
  info_tree tree;
  tree.serve(fk);
  // run() writes to memory, so the tool is called directly here with a stream that fails.
  std::string a0 = "vlx-proc-key", a1 = "-b", a2 = "vortel/version";
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  // On Linux this device opens normally but refuses each write for lack of space.
  FILE *full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without buffering the failure shows in fwrite itself; otherwise the few bytes would sit in the
  // buffer and fail only at a later flush.
  setvbuf(full, nullptr, _IONBF, 0);
  char *err_text = nullptr;
  size_t err_size = 0;
  FILE *err = open_memstream(&err_text, &err_size);
  EXPECT_EQ(vlx_proc_key::proc_key_run(3, argv, full, err), 1);
  std::fclose(err);
  std::fclose(full);
  EXPECT_EQ(std::string(err_text, err_size), "write failed\n");
  std::free(err_text);
}

}  // namespace
