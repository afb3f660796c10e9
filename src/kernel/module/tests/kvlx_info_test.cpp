// Info tree: node creation and removal, the access rules, sizes, reports
// and the listing, through the same access path the control request uses.
#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "platform/kvlx_info.h"

namespace {

// Drives the info tree through access records: integer, string, text and sequence nodes, the type,
// mode and size checks, the path listing, and removal. The fixture loads the module, takes the
// root "vortel" that the load created and adds a directory "t" for the test's own nodes. A typical
// test creates a node over a local variable or callback, fills a record with rec(), hands it to
// info_ioctl_proc() and checks the return code plus the fields written back. The small callbacks
// give known text, so lengths can be checked to the byte.
struct seq_state {
  int n;
};
// A null return ends the sequence, so a start position at or past n yields no rows. The state
// itself serves as the cursor, because only *pos moves.
void *seq_init(void *data, uint64_t *pos, kvlx_info_data_handle *) {
  return *pos < uint64_t(static_cast<seq_state *>(data)->n) ? data : nullptr;
}
// Advances before testing: with n = 3, moving on from position 2 gives 3 and ends the sequence.
void *seq_next(void *data, void *, uint64_t *pos) {
  ++*pos;
  return *pos < uint64_t(static_cast<seq_state *>(data)->n) ? data : nullptr;
}
void seq_stop(void *, void *) {}
int seq_show(void *, void *, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "row\n");
  return 0;
}
const kvlx_info_seq_ops g_seq = {seq_init, seq_next, seq_stop, seq_show};

// Prints the command it is called with, so the expected text also pins the value the read path
// passes.
int print_report(void *, uint32_t cmd, kvlx_info_data_handle *h) {
  kvlx_info_printf(h, "alpha %d\n", int(cmd));
  kvlx_info_printf(h, "beta\n");
  return 0;
}
// The error is positive here and reaches the reader negated, as -5.
int print_fails(void *, uint32_t, kvlx_info_data_handle *) { return 5; }
// A state that changes between renderings: the first three are each longer
// than the last, then it settles.
int print_growing(void *data, uint32_t, kvlx_info_data_handle *h) {
  int *calls = static_cast<int *>(data);
  ++*calls;
  // The first call gives 8 bytes ("state x" and a newline), the second 9, and the third and later
  // ones 10.
  kvlx_info_printf(h, "state %s\n", std::string(size_t(*calls < 3 ? *calls : 3), 'x').c_str());
  return 0;
}

class InfoTree : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(load(), 0);  // the device layer made "vortel" with "version"
    root_ = vortel_info_root();
    ASSERT_NE(root_, nullptr);
    kvlx_info_node *second = nullptr;
    EXPECT_EQ(kvlx_info_create_dir(nullptr, "other", &second), -17);  // one root only
    ASSERT_EQ(kvlx_info_create_dir(root_, "t", &dir_), 0);
  }
  void TearDown() override {
    // Also takes out the nodes a test left below "t", while the module that owns the tree is still
    // loaded.
    kvlx_info_remove_node(&dir_);
    DriverTest::TearDown();
  }
  static kvlx_info_access rec(const char *path, uint32_t size, uint32_t type, uint32_t access,
                              uint64_t value = 0) {
    kvlx_info_access r;
    std::memset(&r, 0, sizeof r);
    // Copies at most one byte less than the field, so the last zero from memset always ends the
    // path.
    std::strncpy(r.path, path, sizeof r.path - 1);
    r.size = size;
    r.type = type;
    r.access = access;
    r.value = value;
    return r;
  }
  kvlx_info_node *root_ = nullptr;
  kvlx_info_node *dir_ = nullptr;
};

TEST_F(InfoTree, IntegerReadsFitTheValueField) {
  int32_t v = -7;
  // Mode 0x1A4 is octal 0644, which permits writing; the 0x124 used elsewhere is 0444, read only.
  ASSERT_EQ(kvlx_info_create_proc_default(dir_, "i", KVLX_INFO_INT32, 0x1A4, &v, 0), 0);
  auto r = rec("vortel.t.i", 8, KVLX_INFO_INT32, KVLX_INFO_READ);
  ASSERT_EQ(info_ioctl_proc(&r, nullptr), 0);
  // Compares the low 32 bits only, so the test does not fix what the upper half of the 64-bit
  // field holds.
  EXPECT_EQ(int32_t(r.value), -7);
  // Two bytes cannot hold the 4-byte integer; the read is refused rather than cut.
  r = rec("vortel.t.i", 2, KVLX_INFO_INT32, KVLX_INFO_READ);
  EXPECT_EQ(info_ioctl_proc(&r, nullptr), -12);
  // Writes may not exceed the node.
  r = rec(".vortel..t.i", 4, KVLX_INFO_INT32, KVLX_INFO_WRITE, 41);
  // The leading dot and the doubled one make empty path parts, which the lookup skips.
  ASSERT_EQ(info_ioctl_proc(&r, nullptr), 0);
  EXPECT_EQ(v, 41);
  // A size of 8 is fine for reading this 4-byte node but too large for writing it, and the stored
  // 41 must survive.
  r = rec("vortel.t.i", 8, KVLX_INFO_INT32, KVLX_INFO_WRITE, 42);
  EXPECT_EQ(info_ioctl_proc(&r, nullptr), -12);
  EXPECT_EQ(v, 41);
  // Size 0 asks for the node's size, type and mode.
  r = rec("vortel.t.i", 0, 0, 0);
  // Type and access are 0 here and still accepted, unlike in a sized request, where either one
  // being 0 gives -22.
  ASSERT_EQ(info_ioctl_proc(&r, nullptr), 0);
  EXPECT_EQ(r.size, 4u);
  EXPECT_EQ(r.type, uint32_t(KVLX_INFO_INT32));
  EXPECT_EQ(r.access, 0x1A4u);
}

TEST_F(InfoTree, AccessIsRefusedUnlessTheModeAllowsEveryAskedBit) {
  uint64_t v = 9;
  ASSERT_EQ(kvlx_info_create_proc_default(dir_, "ro", KVLX_INFO_UINT64, 0x124, &v, 0), 0);
  struct {
    uint32_t type, access;
    int rc;
  } cases[] = {
      {KVLX_INFO_UINT64, KVLX_INFO_WRITE, -13},
      {KVLX_INFO_UINT64, KVLX_INFO_READ | KVLX_INFO_WRITE, -13},  // read does not excuse write
      {KVLX_INFO_UINT64, KVLX_INFO_READ, 0},
      {KVLX_INFO_UINT32, KVLX_INFO_READ, -22},  // wrong type
      {0, KVLX_INFO_READ, -22},
      {KVLX_INFO_UINT64, 0, -22},
  };
  for (auto &c : cases) {
    // 1234 differs from the stored 9, so a write that got through despite an error code would
    // show.
    auto r = rec("vortel.t.ro", 8, c.type, c.access, 1234);
    EXPECT_EQ(info_ioctl_proc(&r, nullptr), c.rc) << c.type << " " << c.access;
    EXPECT_EQ(v, 9u);
  }
}

TEST_F(InfoTree, TextReportIsMeasuredThenCopied) {
  ASSERT_EQ(kvlx_info_create_text(dir_, "report", 0x124, print_report, nullptr), 0);
  const std::string want = "alpha 256\nbeta\n";
  auto r = rec("vortel.t.report", 0, KVLX_INFO_TEXT, KVLX_INFO_READ);
  // With size 0 and no buffer the report is only measured: 10 bytes for the first line and 5 for
  // the second, 15 in all, without a NUL.
  ASSERT_EQ(info_ioctl_proc(&r, nullptr), 0);
  EXPECT_EQ(r.size, want.size());
  // The eight spare '#' bytes reveal a copy that runs past the reported length, including a stray
  // terminator.
  std::vector<char> buf(r.size + 8, '#');
  r = rec("vortel.t.report", uint32_t(want.size()), KVLX_INFO_TEXT, KVLX_INFO_READ);
  ASSERT_EQ(info_ioctl_proc(&r, buf.data()), 0);
  EXPECT_EQ(std::string(buf.data(), r.size), want);
  EXPECT_EQ(buf[want.size()], '#');
  // A smaller record gets the first bytes only.
  r = rec("vortel.t.report", 5, KVLX_INFO_TEXT, KVLX_INFO_READ);
  ASSERT_EQ(info_ioctl_proc(&r, buf.data()), 0);
  EXPECT_EQ(r.size, 5u);
  ASSERT_EQ(kvlx_info_create_text(dir_, "bad", 0x124, print_fails, nullptr), 0);
  r = rec("vortel.t.bad", 0, KVLX_INFO_TEXT, KVLX_INFO_READ);
  EXPECT_EQ(info_ioctl_proc(&r, nullptr), -5);
  // A text node without a callback can be created; the failure, -5, comes only when it is read.
  ASSERT_EQ(kvlx_info_create_text(dir_, "none", 0x124, nullptr, nullptr), 0);
  r = rec("vortel.t.none", 0, KVLX_INFO_TEXT, KVLX_INFO_READ);
  EXPECT_EQ(info_ioctl_proc(&r, nullptr), -5);
}

TEST_F(InfoTree, AReportThatGrowsWhileReadIsReadWhole) {
  int calls = 0;
  ASSERT_EQ(kvlx_info_create_text(dir_, "growing", 0x124, print_growing, &calls), 0);
  std::vector<char> buf(256, '#');
  auto r = rec("vortel.t.growing", uint32_t(buf.size()), KVLX_INFO_TEXT, KVLX_INFO_READ);
  ASSERT_EQ(info_ioctl_proc(&r, buf.data()), 0);
  // Measured at one length, made again longer twice: the text is the
  // settled whole rendering, not a newer one cut at the measured length.
  EXPECT_EQ(std::string(buf.data(), r.size), "state xxx\n");
  // Call 1 measures 8 bytes, call 2 makes 9 and call 3 makes 10, each too long for the length
  // before it; call 4 makes 10 again and fits.
  EXPECT_EQ(calls, 4);
}

TEST_F(InfoTree, SequenceReportRunsEveryRecord) {
  seq_state s{3};
  ASSERT_EQ(kvlx_info_create_seqf(dir_, "seq", 0x124, &g_seq, &s), 0);
  auto r = rec("vortel.t.seq", 0, KVLX_INFO_SEQFILE, KVLX_INFO_READ);
  ASSERT_EQ(info_ioctl_proc(&r, nullptr), 0);
  // Three rows of 4 bytes. This is an ASSERT because the buffer below has exactly that size.
  ASSERT_EQ(r.size, 12u);
  char buf[12];
  r = rec("vortel.t.seq", 12, KVLX_INFO_SEQFILE, KVLX_INFO_READ);
  ASSERT_EQ(info_ioctl_proc(&r, buf), 0);
  EXPECT_EQ(std::string(buf, 12), "row\nrow\nrow\n");
}

TEST_F(InfoTree, StringNodesAreSizedByTheNodeNotTheCaller) {
  char data[16] = "hello";
  ASSERT_EQ(kvlx_info_create_proc_default(dir_, "s", KVLX_INFO_STRING, 0x1A4, data, sizeof data), 0);
  char out[64] = {};
  auto r = rec("vortel.t.s", 64, KVLX_INFO_STRING, KVLX_INFO_READ);
  // The caller offers 64 bytes, but the node holds 16, and the node's size governs.
  ASSERT_EQ(info_ioctl_proc(&r, out), 0);
  EXPECT_STREQ(out, "hello");
  // A huge write is refused before anything is allocated or copied.
  r = rec("vortel.t.s", 0xFFFFFF00u, KVLX_INFO_STRING, KVLX_INFO_WRITE);
  EXPECT_EQ(info_ioctl_proc(&r, out), -12);
  char in[16] = "world";
  // Six bytes are "world" with its NUL; a write may be shorter than the node.
  r = rec("vortel.t.s", 6, KVLX_INFO_STRING, KVLX_INFO_WRITE);
  ASSERT_EQ(info_ioctl_proc(&r, in), 0);
  EXPECT_STREQ(data, "world");
  r = rec("vortel.t.s", 8, KVLX_INFO_STRING, KVLX_INFO_READ);
  // The text would fit in 8 bytes, but the check is against the node's 16, not the string's
  // length.
  EXPECT_EQ(info_ioctl_proc(&r, out), -12);  // smaller than the node
}

TEST_F(InfoTree, UnknownPathsAndPathsBelowValuesAreNotFound) {
  int32_t v = 0;
  ASSERT_EQ(kvlx_info_create_proc_default(dir_, "leaf", KVLX_INFO_INT32, 0x1A4, &v, 0), 0);
  for (const char *p : {"vortel.t.nope", "other.t.leaf", "vortel.t.leaf.below"}) {
    // Cleared for each path, so the single expected log line belongs to this lookup.
    vmk_sim_log_clear();
    auto r = rec(p, 4, KVLX_INFO_INT32, KVLX_INFO_READ);
    EXPECT_EQ(info_ioctl_proc(&r, nullptr), -2) << p;
    EXPECT_EQ(count((std::string("<6>vlxinf Cannot find node ") + p + ".\n").c_str()), 1) << p;
  }
  // A path without its NUL inside the 256 bytes is cut there, not read past.
  kvlx_info_access r;
  // Filled by hand because rec() would end the path with a NUL.
  std::memset(&r, 'x', sizeof r.path);
  r.size = 4;
  r.type = KVLX_INFO_INT32;
  r.access = KVLX_INFO_READ;
  EXPECT_EQ(info_ioctl_proc(&r, nullptr), -2);
}

TEST_F(InfoTree, DuplicateNamesAndBadArguments) {
  kvlx_info_node *stats = nullptr, *again = nullptr;
  ASSERT_EQ(kvlx_info_create_dir(dir_, "stats", &stats), 0);
  EXPECT_EQ(kvlx_info_create_dir(dir_, "stats", &again), -17);
  // Names are unique within a directory whatever the node kind, so a text node clashes with the
  // directory "stats".
  EXPECT_EQ(kvlx_info_create_text(dir_, "stats", 0x124, print_report, nullptr), -17);
  int32_t v = 0;
  // A value needs a parent directory; only directory creation takes null, where it stands for the
  // root.
  EXPECT_EQ(kvlx_info_create_proc_default(nullptr, "x", KVLX_INFO_INT32, 0x124, &v, 0), -22);
  // Text nodes need a callback instead of a data pointer, so this creator refuses the type.
  EXPECT_EQ(kvlx_info_create_proc_default(dir_, "x", KVLX_INFO_TEXT, 0x124, &v, 0), -22);
  EXPECT_EQ(kvlx_info_create_text(nullptr, "x", 0x124, print_report, nullptr), -22);
  EXPECT_STREQ(kvlx_info_node_get_name(stats), "stats");
}

TEST_F(InfoTree, ListingReportsFullLengthAndFillsWhatFits) {
  int32_t v = 0;
  kvlx_info_node *sub = nullptr;
  ASSERT_EQ(kvlx_info_create_dir(dir_, "sub", &sub), 0);
  ASSERT_EQ(kvlx_info_create_proc_default(sub, "n", KVLX_INFO_INT32, 0x124, &v, 0), 0);
  const std::string first = ".vortel.version";
  // An empty path asks for the listing instead of a node.
  auto r = rec("", 4096, 0, 0);
  std::vector<char> big(4096, '#');
  ASSERT_EQ(info_ioctl_proc(&r, big.data()), 0);
  EXPECT_EQ(r.type, uint32_t(KVLX_INFO_STRING));
  EXPECT_EQ(r.access, uint32_t(KVLX_INFO_READ));
  std::vector<std::string> paths;
  // Paths lie back to back, each followed by its NUL, so the step is the length plus one and
  // r.size counts the NULs too.
  for (size_t p = 0; p < r.size; p += paths.back().size() + 1) paths.emplace_back(big.data() + p);
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths.front(), first);
  EXPECT_NE(std::find(paths.begin(), paths.end(), ".vortel.t.sub.n"), paths.end());
  EXPECT_EQ(big[r.size], '\0');  // zeroed past the paths
  uint32_t full = r.size;
  char small[10];
  r = rec("", 10, 0, 0);
  ASSERT_EQ(info_ioctl_proc(&r, small), 0);
  // The size returned is the length needed, not the 10 bytes written; a caller can use it to size
  // a second request.
  EXPECT_EQ(r.size, full);
  // The cut falls inside the first path, leaving ".vortel.ve" without a NUL, hence the explicit
  // length.
  EXPECT_EQ(std::string(small, 10), first.substr(0, 10));
  // A caller's word larger than the bound is not allocated: the listing
  // still fits and the full length comes back.
  std::vector<char> bound(KVLX_INFO_LIST_MAX);
  r = rec("", 0xF0000000u, 0, 0);
  // The buffer has KVLX_INFO_LIST_MAX bytes, far fewer than the size claimed, so a copy beyond
  // that bound would overrun it.
  ASSERT_EQ(info_ioctl_proc(&r, bound.data()), 0);
  EXPECT_EQ(r.size, full);
}

TEST_F(InfoTree, RemovingADirectoryRemovesEverythingBelowIt) {
  kvlx_info_node *a = nullptr, *b = nullptr;
  int32_t v = 0;
  ASSERT_EQ(kvlx_info_create_dir(dir_, "a", &a), 0);
  ASSERT_EQ(kvlx_info_create_dir(a, "b", &b), 0);
  ASSERT_EQ(kvlx_info_create_proc_default(b, "deep", KVLX_INFO_INT32, 0x124, &v, 0), 0);
  ASSERT_EQ(kvlx_info_create_proc_default(a, "shallow", KVLX_INFO_INT32, 0x124, &v, 0), 0);
  // Takes the address so that the caller's pointer can be cleared. The separate pointer b is not
  // cleared and must not be used after this.
  kvlx_info_remove_node(&a);
  EXPECT_EQ(a, nullptr);
  auto r = rec("vortel.t.a.b.deep", 4, KVLX_INFO_INT32, KVLX_INFO_READ);
  EXPECT_EQ(info_ioctl_proc(&r, nullptr), -2);
  // The name is free again.
  EXPECT_EQ(kvlx_info_create_dir(dir_, "a", &a), 0);
  kvlx_info_node *none = nullptr;
  // Removing through a pointer to null, or through null itself, is allowed and does nothing.
  kvlx_info_remove_node(&none);
  kvlx_info_remove_node(nullptr);
}

}  // namespace
