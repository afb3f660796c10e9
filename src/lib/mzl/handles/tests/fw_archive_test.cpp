// Firmware archive handles over archives built here: the entry walk and its
// order, missing images and sections, the attribute rules (private, not
// filled, wrong kind), stand-alone entries, failed opens, and entries that
// outlive their archive.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mzl/handles/fw_archive_handle.h"
#include "mzl/handles/testing/fake_handles.h"
#include "vlx/tests/zip_builder.h"

namespace mzl_test {
namespace {

// With this access value set, reading the version of an archive answers 18. Without it, the same
// read answers 17.
constexpr uintptr_t kUnlock = 0x3b51a8d6;

uint32_t code(vlx_error_code_t r) { return uint32_t(r); }

class fw_archive : public library_fixture {
 protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last, so the handles in owned are destroyed
    // before the library's own teardown.
    library_fixture::SetUp();
    // mkdtemp() writes the name it chose over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/mzl-nzr-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/fw.nzr";
  }
  void TearDown() override {
    for (mzl_handle_t h : owned) mzl_destroy(&h, nullptr);
    // rmdir() removes only an empty directory, so the archive file has to go first.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
    library_fixture::TearDown();
  }

  mzl_handle_t open(const std::vector<zip_builder::entry> &entries) {
    std::remove(path_.c_str());
    zip_builder::write(path_, entries);
    mzl_handle_t a = nullptr;
    EXPECT_EQ(mzl_create_fw_archive_handle(path_.c_str(), &a, &err), 0u) << err.message;
    // Archives opened here are destroyed in TearDown. A test that destroys one itself must take it
    // out of the list.
    if (a) owned.push_back(a);
    return a;
  }

  struct listed {
    std::string type_name, part_number, file_name, version;
    bool operator==(const listed &) const = default;
  };
  static listed read(mzl_handle_t e) {
    vlx_error_t ignored;
    // The texts are copied into strings, so a listed value stays valid after its entry is
    // destroyed. An attribute that is not filled reads as an empty string, and its error is
    // dropped.
    return {mzl_type_name(e, &ignored), mzl_part_number(e, &ignored), mzl_file_name(e, &ignored),
            mzl_fw_version(e, &ignored)};
  }

  // Everything the walk hands out, each entry destroyed as the next comes.
  std::vector<listed> walk(mzl_handle_t a) {
    std::vector<listed> out;
    mzl_handle_t e = nullptr;
    while (mzl_fw_archive_entry_iterate(a, &e, 1, &err)) out.push_back(read(e));
    // The walk passes 1, which destroys the previous entry at each step, and the cursor is null at
    // the end. With 0, as in the tests below, the entries remain and the caller destroys them.
    EXPECT_EQ(e, nullptr);
    return out;
  }

  std::string dir_, path_;
  std::vector<mzl_handle_t> owned;
  vlx_error_t err{};
};

// The general section names an image too, but the walk lists only board sections. The section name
// ABC-1 comes back in lower case as the part number.
const std::string kInfo =
    "[general]\nfile = g.bin\n[ABC-1]\nfile = ctl_7.1.17.116660.bin\nversion = 7.1.17\n"
    "avrfile = smp.bin\navrversion = 66051\n";

TEST_F(fw_archive, walk_lists_present_parts_in_section_and_type_order) {
  mzl::set_access_value(kUnlock);
  struct tc {
    const char *what;
    std::vector<zip_builder::entry> entries;
    std::vector<listed> want;
  };
  // The order of sections is that of INFO, so b comes before a. Inside a section the type decides:
  // the controller is listed before UEFI although INFO names them the other way round. An image
  // missing from the archive drops only its own entry.
  const std::vector<tc> cases = {
      {"general and one board section",
       {{"INFO", kInfo}, {"g.bin", "g"}, {"ctl_7.1.17.116660.bin", "c"}, {"smp.bin", "s"}},
       {{"CONTROLLER", "abc-1", "ctl_7.1.17.116660.bin", "7.1.17"}, {"SMP", "abc-1", "smp.bin", "66051"}}},
      {"controller image missing", {{"INFO", kInfo}, {"smp.bin", "s"}}, {{"SMP", "abc-1", "smp.bin", "66051"}}},
      {"two sections",
       {{"INFO", "[b]\ndpfile = d\n[a]\noptromfile = o\nfile = c\n"}, {"d", "1"}, {"o", "2"}, {"c", "3"}},
       {{"DP", "b", "d", ""}, {"CONTROLLER", "a", "c", ""}, {"UEFI", "a", "o", ""}}},
      {"no board sections", {{"INFO", "[general]\nfile = g.bin\n"}, {"g.bin", "g"}}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    mzl_handle_t a = open(c.entries);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(walk(a), c.want);
  }
}

TEST_F(fw_archive, attribute_rules) {
  mzl_handle_t a = open({{"INFO", kInfo}, {"smp.bin", "s"}});
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(mzl_version(a, &err), "");
  EXPECT_EQ(err.code, 17);
  mzl::set_access_value(kUnlock);
  // The access value changes the reason, not the text: the string stays empty, but the error moves
  // from 17 to 18.
  EXPECT_STREQ(mzl_version(a, &err), "");
  EXPECT_EQ(err.code, 18);
  EXPECT_STREQ(err.message, "This capability is not currently implemented.");
  EXPECT_EQ(mzl_release_year(a, &err), 0u);
  EXPECT_EQ(err.code, 18);

  mzl_handle_t e = nullptr;
  ASSERT_TRUE(mzl_fw_archive_entry_iterate(a, &e, 0, &err));
  owned.push_back(e);
  EXPECT_STREQ(mzl_version(e, &err), "");
  EXPECT_EQ(err.code, 20);
  EXPECT_STREQ(mzl_type_name(a, &err), "");
  EXPECT_EQ(err.code, 20);
  EXPECT_STREQ(mzl_version(nullptr, &err), "");
  EXPECT_EQ(err.code, 1);

  mzl_handle_t made = nullptr;
  ASSERT_EQ(mzl_create_fw_archive_entry("ABC", 7, 0, &made, &err), 0u);
  owned.push_back(made);
  // Type 7 has no name, yet reading it is no error: the string is empty and the code is 0. The
  // part number keeps its upper case here.
  EXPECT_STREQ(mzl_type_name(made, &err), "");
  EXPECT_EQ(err.code, 0);
  EXPECT_STREQ(mzl_part_number(made, &err), "ABC");
  EXPECT_EQ(mzl_has_file_name(made, &err), 0);
  EXPECT_EQ(mzl_has_fw_version(made, &err), 0);
  // A stand-alone entry belongs to no iteration.
  mzl_handle_t cursorless = made;
  EXPECT_FALSE(mzl_fw_archive_entry_iterate(a, &cursorless, 0, &err));
  EXPECT_EQ(err.code, 1);
  // A refused cursor is left as it was, so the caller still holds the entry and can destroy it.
  EXPECT_EQ(cursorless, made);
  EXPECT_EQ(code(mzl_create_fw_archive_entry("x", 0, 0, nullptr, &err)), 36u);
}

TEST_F(fw_archive, failed_opens) {
  // The recorded checksum differs in one bit from that of the data, so the archive has a proper
  // structure but a damaged image.
  zip_builder::write(path_, {{"INFO", kInfo}, {"smp.bin", "s", true, zip_builder::crc_of("s") ^ 1u, 1}});
  struct tc {
    const char *what;
    const char *path;
    bool null_out;
    uint32_t want;
    const char *message;
  };
  const std::string missing = dir_ + "/none.nzr";
  const std::vector<tc> cases = {
      {"null path", nullptr, false, 36, "Invalid input."},
      {"null out-pointer", path_.c_str(), true, 36, "Invalid input."},
      {"no such file", missing.c_str(), false, 50, "Invalid nzr path.  File not found."},
      {"corrupted image", path_.c_str(), false, 51, "Invalid nzr file."},
      {"not a zip", "/dev/null", false, 51, "Invalid nzr file."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The address of err serves as a marker. A failed open must leave the output untouched, unlike
    // a failed mzl_nbm_format_create, which clears it.
    mzl_handle_t out = &err;
    EXPECT_EQ(code(mzl_create_fw_archive_handle(c.path, c.null_out ? nullptr : &out, &err)), c.want);
    EXPECT_STREQ(err.message, c.message);
    EXPECT_EQ(out, static_cast<mzl_handle_t>(&err));
  }
}

TEST_F(fw_archive, entries_outlive_their_archive) {
  mzl::set_access_value(kUnlock);
  mzl_handle_t a = open({{"INFO", kInfo}, {"ctl_7.1.17.116660.bin", "c"}, {"smp.bin", "s"}});
  ASSERT_NE(a, nullptr);
  // The archive is destroyed by hand below, so it leaves the list here, or TearDown would destroy
  // it a second time.
  owned.clear();
  mzl_handle_t first = nullptr;
  ASSERT_TRUE(mzl_fw_archive_entry_iterate(a, &first, 0, &err));
  // The cursor is both input and output. Starting from a copy, with 0 as the third argument, keeps
  // the first entry alive next to the second.
  mzl_handle_t second = first;
  ASSERT_TRUE(mzl_fw_archive_entry_iterate(a, &second, 0, &err));
  ASSERT_NE(second, first);
  ASSERT_EQ(mzl_destroy(&a, &err), 0u);
  EXPECT_EQ(read(first), (listed{"CONTROLLER", "abc-1", "ctl_7.1.17.116660.bin", "7.1.17"}));
  EXPECT_EQ(read(second), (listed{"SMP", "abc-1", "smp.bin", "66051"}));
  // The walk goes on safely to its end.
  mzl_handle_t last = second;
  // The archive is gone, so null is passed in its place. The call returns false at the end of the
  // walk, and the cursor still holds the second entry.
  EXPECT_FALSE(mzl_fw_archive_entry_iterate(nullptr, &last, 0, &err));
  EXPECT_EQ(last, second);
  EXPECT_EQ(mzl_destroy(&first, &err), 0u);
  EXPECT_EQ(mzl_destroy(&second, &err), 0u);
}

}  // namespace
}  // namespace mzl_test
