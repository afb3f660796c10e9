// The firmware archive reader over zips built here with minizip's writer:
// the whole-archive check at open (missing or misnamed INFO, syntax errors,
// CRC and size lies, caps, and that nothing is allocated from a declared
// size above its cap), the INFO dialect, section choice, the part fields
// and versions, and the entry listing.
#include <gtest/gtest.h>
#include <iniparser.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vlx/nzr.h"
#include "zip_builder.h"

namespace {

using zentry = zip_builder::entry;
using zip_builder::crc_of;

// The largest buffer the reader asked for while installed.
size_t g_largest = 0;
void* recording_alloc(size_t n) {
  if (n > g_largest) g_largest = n;
  return std::malloc(n);
}

class NzrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlxnzrXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    g_largest = 0;
    nzr_set_allocator(recording_alloc, std::free);
  }
  void TearDown() override {
    nzr_set_allocator(nullptr, nullptr);
    if (open_) nzr_fini(&nzr_);
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }

  void write(const std::vector<zentry>& entries) {
    path_ = dir_ + "/fw.nzr";
    std::remove(path_.c_str());
    zip_builder::write(path_, entries);
  }

  int open(const std::vector<zentry>& entries) {
    write(entries);
    const int rc = nzr_init(&nzr_, path_.c_str());
    open_ = rc == 0;
    return rc;
  }

  std::string dir_;
  std::string path_;
  nzr_archive nzr_{};
  bool open_ = false;
};

const std::string kInfo = "[general]\nname = test\n[abc]\nfile = ctl_7.1.17.116660.bin\nversion = 7.1.17\n";

TEST_F(NzrTest, OpenChecksTheWholeArchive) {
  const std::string image(64, 'x');
  const std::string big_avr(NZR_AVR_IMAGE_CAP + 1, 'a');
  const std::string big_info = "[abc]\n#" + std::string(NZR_INFO_CAP, 'c') + "\n";
  struct tc {
    const char* what;
    std::vector<zentry> entries;
    const char* failure;  // part of the reason
    uint64_t alloc_limit;
  };
  const std::vector<tc> cases = {
      {"no INFO", {{"ctl_7.1.17.116660.bin", image}}, "INFO: missing", 0},
      {"INFO in lower case", {{"info", kInfo}, {"ctl_7.1.17.116660.bin", image}}, "INFO: missing", 0},
      {"syntax error first", {{"INFO", "junk\n" + kInfo}}, "does not parse", NZR_INFO_CAP + 1},
      {"syntax error last", {{"INFO", kInfo + "[abc\n"}}, "does not parse", NZR_INFO_CAP + 1},
      {"corrupted CRC",
       {{"INFO", kInfo}, {"ctl_7.1.17.116660.bin", image, true, crc_of(image) ^ 1u, image.size()}},
       "entry ctl_7.1.17.116660.bin: CRC mismatch", NZR_INFO_CAP + 1},
      {"declared size 0xFFFFFFFF",
       {{"INFO", kInfo}, {"ctl_7.1.17.116660.bin", image, true, crc_of(image), 0xFFFFFFFFull}},
       "entry ctl_7.1.17.116660.bin: declared size 4294967295 above the cap", NZR_INFO_CAP + 1},
      {"AVR image above its cap",
       {{"INFO", "[abc]\navrfile = smp.bin\n"}, {"smp.bin", big_avr}},
       "entry smp.bin: declared size 131073 above the cap of 131072", NZR_INFO_CAP + 1},
      {"INFO above 1 MiB", {{"INFO", big_info}}, "entry INFO: declared size", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_largest = 0;
    EXPECT_EQ(open(c.entries), -1);
    EXPECT_NE(std::string(nzr_.failure).find(c.failure), std::string::npos) << nzr_.failure;
    EXPECT_EQ(nzr_.info, nullptr);
    EXPECT_EQ(nzr_.zip, nullptr);
    // Nothing past the cap was ever asked for.
    EXPECT_LE(g_largest, c.alloc_limit);
  }
}

TEST_F(NzrTest, AMissingImageSkipsOnlyThatPart) {
  ASSERT_EQ(open({{"INFO", "[abc]\nfile = gone.bin\navrfile = smp.bin\navrversion = 5\n"},
                  {"smp.bin", "smp"}}),
            0);
  nzr_entry e{};
  EXPECT_EQ(nzr_describe_entry(&nzr_, NZR_CONTROLLER, 0, &e), -1);
  ASSERT_EQ(nzr_describe_entry(&nzr_, NZR_SMP, 0, &e), 0);
  EXPECT_STREQ(e.file_name, "smp.bin");
  nzr_part fw{};
  EXPECT_EQ(nzr_open(&nzr_, &fw, "abc", NZR_CONTROLLER), -1);
  EXPECT_EQ(fw.image, nullptr);
  ASSERT_EQ(nzr_open(&nzr_, &fw, "abc", NZR_SMP), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fw.image), fw.size), "smp");
  nzr_close(&fw);
  EXPECT_EQ(fw.image, nullptr);
  nzr_close(&fw);
}

TEST_F(NzrTest, SectionChoice) {
  struct tc {
    const char* part_number;
    const char* info;
    int expect;  // the avrversion of the chosen section, -1 for none
  };
  const std::vector<tc> cases = {
      {"abcx", "[ab..]\navrfile=s\navrversion=1\n[abc]\navrfile=s\navrversion=2\n", 1},
      {"abc", "[ab..]\navrfile=s\navrversion=1\n[abc]\navrfile=s\navrversion=2\n", 2},
      {"ABCX", "[abc]\navrfile=s\navrversion=2\n[ab.]\navrfile=s\navrversion=3\n", 2},
      {"ab", "[abc]\navrfile=s\navrversion=2\n", -1},
      {"xbc", "[abc]\navrfile=s\navrversion=2\n", -1},
      // One section under two spellings: the later header adds to it.
      {"abc", "[abc]\navrfile=s\navrversion=2\n[ABC]\navrversion=9\n", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part_number + std::string(" in ") + c.info);
    if (open_) nzr_fini(&nzr_);
    ASSERT_EQ(open({{"INFO", c.info}, {"s", "image"}}), 0) << nzr_.failure;
    nzr_version v{};
    const int rc = nzr_part_version(&nzr_, c.part_number, &v, NZR_SMP);
    if (c.expect < 0) {
      EXPECT_EQ(rc, -1);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(v.build, static_cast<uint32_t>(c.expect));
    }
  }
}

TEST_F(NzrTest, PartFieldsAndVersions) {
  const std::string info =
      "[general]\nfile = g.bin\n"
      "[abc]\nfile = ctl_7.1.17.116660.bin\nversion = 7.1.17\nformat = BIN\n"
      "avrfile = smp.bin\navrversion = 66051\noptromfile = rom.bin\n"
      "[xyz]\nfile = x.bin\necc = 39\noptrom = 1e00000\n";
  const std::string ctl = "controller image bytes";
  ASSERT_EQ(open({{"INFO", info},
                  {"g.bin", "g"},
                  {"ctl_7.1.17.116660.bin", ctl},
                  {"smp.bin", "s"},
                  {"rom.bin", "r"},
                  {"x.bin", "x"}}),
            0)
      << nzr_.failure;

  nzr_part fw{};
  ASSERT_EQ(nzr_open(&nzr_, &fw, "ABC-123", NZR_CONTROLLER), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fw.image), fw.size), ctl);
  EXPECT_STREQ(fw.file_name, "ctl_7.1.17.116660.bin");
  char text[32];
  nzr_version_text(&fw.version, text, sizeof text);
  EXPECT_STREQ(text, "7.1.17.116660");
  EXPECT_EQ(fw.version.kind, 1);
  EXPECT_EQ(fw.format, 1);
  EXPECT_EQ(fw.ecc, 11);
  EXPECT_EQ(fw.optrom_address, 0xFFFFFFFFu);
  nzr_close(&fw);

  ASSERT_EQ(nzr_open(&nzr_, &fw, "xyz", NZR_CONTROLLER), 0);
  EXPECT_EQ(fw.ecc, 39);
  EXPECT_EQ(fw.optrom_address, 0x1E00000u);
  EXPECT_EQ(fw.format, 0);
  nzr_close(&fw);

  ASSERT_EQ(nzr_open(&nzr_, &fw, "abc", NZR_SMP), 0);
  nzr_version_text(&fw.version, text, sizeof text);
  EXPECT_STREQ(text, "1.2.3.66051");
  EXPECT_EQ(fw.version.kind, 1);
  EXPECT_EQ(fw.format, 2);
  nzr_close(&fw);

  ASSERT_EQ(nzr_open(&nzr_, &fw, "abc", NZR_UEFI), 0);
  EXPECT_EQ(fw.optrom_address, 0xFFFFFFFFu);
  EXPECT_EQ(fw.ecc, 0);
  nzr_close(&fw);

  // The listing: sections in INFO order, "general" never, and the version
  // from its key alone.
  ASSERT_EQ(nzr_section_count(&nzr_), 3);
  nzr_entry e{};
  for (int t = 0; t <= NZR_TYPE_MAX; ++t) EXPECT_EQ(nzr_describe_entry(&nzr_, t, 0, &e), -1);
  ASSERT_EQ(nzr_describe_entry(&nzr_, NZR_CONTROLLER, 1, &e), 0);
  EXPECT_STREQ(e.part_number, "abc");
  EXPECT_STREQ(e.version, "7.1.17");
  EXPECT_EQ(nzr_describe_entry(&nzr_, NZR_DP, 1, &e), -1);
  EXPECT_EQ(nzr_describe_entry(&nzr_, NZR_CONTROLLER, 3, &e), -1);
  EXPECT_EQ(nzr_describe_entry(&nzr_, 7, 1, &e), -1);
}

TEST(NzrVersion, Parse) {
  struct tc {
    const char* text;
    int kind;
    const char* shown;
  };
  const std::vector<tc> cases = {
      {"1.2.3.4.5", -1, ""},     {"1.2", -1, ""},          {"42", 2, "42"},
      {"7.1.17", 0, "7.1.17"},   {"x_7.1.17.bin", 0, "7.1.17"}, {"1.2.3rc1", -1, ""},
      {"a_b_0x10..2.010", 0, "16.2.8"}, {"", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    nzr_version v{};
    nzr_version_parse(c.text, &v);
    EXPECT_EQ(v.kind, c.kind);
    char text[32];
    nzr_version_text(&v, text, sizeof text);
    EXPECT_STREQ(text, c.shown);
  }
}

TEST(NzrIni, Dialect) {
  std::string text =
      "top = 1\n\n\n  [ ABC ]  \nKey = \"quoted ; value\"\nother = 'single'\n# comment\n"
      "plain = v ; trailing\nempty =\nq = \"\"\n[abc]\nlater = 2\n";
  dictionary* d = nzr_ini_load_buffer(text.data(), static_cast<int>(text.size()));
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(dictionary_get(d, ":top", nullptr), "1");
  EXPECT_STREQ(dictionary_get(d, "abc:key", nullptr), "quoted ; value");
  EXPECT_STREQ(dictionary_get(d, "abc:other", nullptr), "single");
  EXPECT_STREQ(dictionary_get(d, "abc:plain", nullptr), "v");
  EXPECT_STREQ(dictionary_get(d, "abc:empty", nullptr), "");
  EXPECT_STREQ(dictionary_get(d, "abc:q", nullptr), "");
  EXPECT_STREQ(dictionary_get(d, "abc:later", nullptr), "2");
  EXPECT_EQ(iniparser_getnsec(d), 1);
  dictionary_del(d);

  for (const char* bad : {"nokey\n[a]\nk=1\n", "[a]\nnokey\nk=1\n", "[a]\nk=1\n= v\n", "[a\n"}) {
    SCOPED_TRACE(bad);
    std::string t = bad;
    EXPECT_EQ(nzr_ini_load_buffer(t.data(), static_cast<int>(t.size())), nullptr);
  }
}

TEST(NzrModule, SemaphoreOnce) {
  ASSERT_EQ(nzr_module_init(), 0);
  EXPECT_EQ(nzr_module_init(), -1);
  nzr_module_fini();
  EXPECT_EQ(nzr_module_init(), 0);
  nzr_module_fini();
}

}  // namespace
