// Driver configuration entries and the options file, against a small
// configuration table served by the fake driver.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vlx/testing/fake_driver.h"
#include "vlx/uvxc.h"

namespace {

using vlx::testing::fake_call;
using vlx::testing::fake_driver;

// One row of the served table. The key is what requests look an entry up by, while the name is the
// parameter written to the options file; an entry with an empty name can be read but never reaches
// that file. Integers, text and lists each use their own fields, chosen by type.
struct table_entry {
  std::string key, name;
  uint32_t type;
  bool read_only;
  uint32_t def_int, cur_int;
  std::string def_text, cur_text;
  std::vector<uint32_t> list;
};

// The driver's side: the table and its four requests.
class ConfigTable : public ::testing::Test {
 public:
  // Puts back all six entries with current values equal to their defaults, so nothing counts as
  // changed. The order matters: enumeration and the options line both follow it. The assignment
  // also invalidates references obtained from entry().
  void reset_entries() {
    entries = {
        {"VLX_AUTO_ATTACH", "auto_attach", VORTEL_CONFIG_INT, false, 1, 1, "", "", {}},
        {"VLX_QUEUE_DEPTH", "scsi_queue_depth", VORTEL_CONFIG_INT_ALT, false, 32, 32, "", "", {}},
        {"VLX_PREALLOCATE_MEMORY", "preallocate_memory", VORTEL_CONFIG_LIST, false, 0, 0, "", "", {}},
        {"VLX_LABEL", "label", VORTEL_CONFIG_TEXT, false, 0, 0, "none", "none", {}},
        {"VLX_FIXED", "fixed", VORTEL_CONFIG_INT, true, 0, 0, "", "", {}},
        {"VLX_INTERNAL", "", VORTEL_CONFIG_INT, false, 0, 0, "", "", {}},
    };
  }
  // The options path is pointed into a fresh temporary directory before any call could persist a
  // setting, so the system's own modprobe file is not written by these tests.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which needs a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/vlxoptsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/nubrim-mzl.conf";
    uvxc_set_options_path(path_.c_str());
    fk.add_index(0);
    reset_entries();
    // Announces 81 bytes of key space for each entry, so six entries give 486. The library has to
    // bring this same figure back when it enumerates.
    fk.on(VORTEL_IOCTL_CONFIG_GET_SIZE, [this](fake_call &c) {
      vortel_config_size_arg r{uint32_t(entries.size()), uint32_t(entries.size() * 81)};
      std::memcpy(c.arg, &r, sizeof r);
      return 0L;
    });
    // The caller's size is the first word of the record and the keys start at byte 8. They are
    // packed one after another with their terminators, not in 81-byte slots: VLX_AUTO_ATTACH takes
    // 16 bytes, so the second key starts at byte 24.
    fk.on(VORTEL_IOCTL_CONFIG_ENUMERATE, [this](fake_call &c) {
      uint32_t size = 0;
      std::memcpy(&size, c.arg, 4);
      // The cast keeps both returns of the lambda at type long; with different types the return
      // type could not be deduced.
      if (size != entries.size() * 81) return long(-ENOMEM);
      char *p = static_cast<char *>(c.arg) + 8;
      for (const auto &e : entries) {
        std::memcpy(p, e.key.c_str(), e.key.size() + 1);
        p += e.key.size() + 1;
      }
      return 0L;
    });
    // The request comes in with only the key of interest and the answer is written into the same
    // record. The entry's type decides which form of the value is filled in.
    fk.on(VORTEL_IOCTL_CONFIG_GET, [this](fake_call &c) {
      auto *item = static_cast<vortel_config_item_arg *>(c.arg);
      for (const auto &e : entries) {
        if (e.key != item->key) continue;
        std::snprintf(item->name, sizeof item->name, "%s", e.name.c_str());
        item->read_only = e.read_only;
        item->type = e.type;
        if (e.type == VORTEL_CONFIG_TEXT) {
          // Both text fields are cleared in full first, so no bytes of an earlier use of the
          // record remain behind the terminator.
          std::memset(item->default_value.text, 0, sizeof item->default_value.text);
          std::memset(item->current.text, 0, sizeof item->current.text);
          std::snprintf(item->default_value.text, sizeof item->default_value.text, "%s", e.def_text.c_str());
          std::snprintf(item->current.text, sizeof item->current.text, "%s", e.cur_text.c_str());
        } else if (e.type == VORTEL_CONFIG_LIST) {
          // A list reports only its current values. The default is left as the caller had it.
          item->current.list.count = uint32_t(e.list.size());
          for (size_t i = 0; i < e.list.size(); ++i) item->current.list.values[i] = e.list[i];
        } else {
          item->default_value.integer = e.def_int;
          item->current.integer = e.cur_int;
        }
        return 0L;
      }
      // Reached only when no entry has the key, so an unknown key fails with ENOTTY instead of
      // returning an unfilled record.
      return long(-ENOTTY);
    });
    fk.on(VORTEL_IOCTL_CONFIG_SET, [this](fake_call &c) {
      auto *set = static_cast<vortel_config_set_arg *>(c.arg);
      // The record is kept before the key is looked up, so refused sets are logged too, and
      // exactly as the library sent them.
      sets.push_back(*set);
      for (auto &e : entries) {
        if (e.key != set->key) continue;
        // The check comes before either assignment, so a refused set leaves the current value as
        // it was.
        if (e.read_only) return long(-EACCES);
        if (e.type == VORTEL_CONFIG_TEXT) e.cur_text = set->value.text;
        else e.cur_int = set->value.integer;
        return 0L;
      }
      return long(-ENOTTY);
    });
    // The node and the handlers are in place by now; the open goes through the fake driver and
    // fails if node 0 is not registered.
    dev = uvxc_open_by_index(0, nullptr);
    ASSERT_NE(dev, nullptr);
  }
  void TearDown() override {
    uvxc_close_errno(dev);
    // Null brings back the default path, so no later test in the process keeps pointing at the
    // directory removed here.
    uvxc_set_options_path(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Returns a reference into the table, so a test changes what the driver reports by assigning to
  // it. It holds only until the next reset_entries(). A mistyped key throws and fails the test
  // instead of changing nothing.
  table_entry &entry(const std::string &key) {
    for (auto &e : entries)
      if (e.key == key) return e;
    throw std::runtime_error("no entry " + key);
  }
  // A missing file and an empty one both give an empty string, so tests that need the file to be
  // absent ask access() instead.
  std::string file() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Lists the directory to show leftovers of a replaced file. Names starting with a dot are
  // skipped, among them the two directory entries, and the order is whatever readdir gives.
  std::vector<std::string> dir_names() const {
    std::vector<std::string> out;
    DIR *d = opendir(dir_.c_str());
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    return out;
  }

  fake_driver fk;
  uvxc_device *dev = nullptr;
  std::vector<table_entry> entries;
  // Every set request received, in order, as a copy of the raw record.
  std::vector<vortel_config_set_arg> sets;
  std::string dir_, path_;
};

TEST_F(ConfigTable, ReadsEveryEntryByItsKey) {
  vortel_config_size_arg size{};
  ASSERT_EQ(uvxc_config_get_size(dev->fd, &size), 0);
  EXPECT_EQ(size.count, 6u);
  EXPECT_EQ(size.bytes, 6u * 81);
  uvxc_config_entry *all = nullptr;
  // The return value is the number of entries. The array belongs to the caller and goes back
  // through uvxc_free.
  ASSERT_EQ(uvxc_config_get_all(dev->fd, &all), 6);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].key, all[i].key);
    EXPECT_EQ(entries[i].name, all[i].name);
  }
  EXPECT_STREQ(all[3].current.text, "none");
  // Freed before the pointer is used for another array further down.
  uvxc_free(all);
  // A single read probes for the driver; the whole walk probes once.
  fk.clear_log();
  uvxc_config_entry *one = new uvxc_config_entry{};
  std::strcpy(one->key, "VLX_AUTO_ATTACH");
  EXPECT_EQ(uvxc_config_get(dev->fd, one), 0);
  delete one;
  EXPECT_EQ(fk.count(VORTEL_IOCTL_GET_API_VERSION), 1u);
  // The count starts at the cleared log, so this one attempt is the probe made by the read and not
  // the open from SetUp.
  EXPECT_EQ(fk.open_attempts().size(), 1u);
  fk.clear_log();
  ASSERT_EQ(uvxc_config_get_all(dev->fd, &all), 6);
  uvxc_free(all);
  EXPECT_EQ(fk.count(VORTEL_IOCTL_GET_API_VERSION), 1u);
  // Six reads but a single version request: the probe belongs to the walk and is not repeated for
  // each entry.
  EXPECT_EQ(fk.count(VORTEL_IOCTL_CONFIG_GET), 6u);
  EXPECT_EQ(fk.open_attempts().size(), 1u);
  // One entry that cannot be read ends the walk with its result.
  fk.fail_always(VORTEL_IOCTL_CONFIG_GET, EIO);
  EXPECT_EQ(uvxc_config_get_all(dev->fd, &all), -1);
  // The pointer still held the array freed above, so the call itself must have set it to null.
  // After a failure there is nothing to free, even when some entries were already read.
  EXPECT_EQ(all, nullptr);
}

TEST_F(ConfigTable, ASizeRecordOutsideTheTableIsRefusedBeforeAnythingIsSized) {
  // Key bytes that are not 81 per entry, or more entries than a driver's
  // table holds: nothing is enumerated or read, and no buffer is sized from
  // the record (an entry array for 2^26 entries is 597 GB).
  const struct {
    const char *what;
    vortel_config_size_arg size;
  } cases[] = {
      {"2^26 entries", {0x04000000u, 6u * 81}},
      {"2^26 entries, their key bytes wrapped", {0x04000000u, 0x04000000u * 81}},
      {"key bytes near 4 GiB", {6u, 0xFFFFFFFFu}},
      {"key bytes short of the count", {6u, 6u * 81 - 1}},
  };
  // The second case needs a limit on the count itself: 2^26 * 81 is 0x144000000, which is
  // 0x44000000 in 32 bits, so comparing the wrapped product with the key bytes would find them
  // equal.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the fixture's handler. The captured reference names an element of the cases array,
    // which lives until the test body ends.
    fk.on(VORTEL_IOCTL_CONFIG_GET_SIZE, [&c](fake_call &call) {
      std::memcpy(call.arg, &c.size, sizeof c.size);
      return 0L;
    });
    // This handler would succeed if it were called, so the failure below can only come from
    // checking the size record.
    fk.on(VORTEL_IOCTL_CONFIG_ENUMERATE, [](fake_call &call) {
      std::memset(static_cast<char *>(call.arg) + 8, 0, 6 * 81);
      return 0L;
    });
    fk.clear_log();
    uvxc_config_entry *all = nullptr;
    EXPECT_EQ(uvxc_config_get_all(dev->fd, &all), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(all, nullptr);
    // Both request counts are zero, which places the refusal right after the size request.
    EXPECT_EQ(fk.count(VORTEL_IOCTL_CONFIG_ENUMERATE) + fk.count(VORTEL_IOCTL_CONFIG_GET), 0u);
    // The options writer reads the same table, so it fails as well and does not leave even an
    // empty file behind.
    EXPECT_EQ(uvxc_write_modprobe_options(dev->fd), 1);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
  }
}

TEST_F(ConfigTable, AWrongEnumerationCountIsRefused) {
  std::vector<char> keys(10);
  // The buffer of 10 bytes does not match the 486 the driver expects; its negative result arrives
  // as -1 with errno set.
  EXPECT_EQ(uvxc_config_enumerate(dev->fd, 10, keys.data()), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST_F(ConfigTable, WithoutADriverNothingIsReadOrSet) {
  // Only the node goes away. The descriptor opened in SetUp is still there, so the refusals below
  // come from the probe for a driver and not from a bad descriptor.
  fk.remove_node(fk.node_path(0));
  fk.clear_log();
  uvxc_config_entry *one = new uvxc_config_entry{};
  std::strcpy(one->key, "VLX_AUTO_ATTACH");
  EXPECT_EQ(uvxc_config_get(dev->fd, one), 22);
  delete one;
  uvxc_config_setting *set = new uvxc_config_setting{};
  std::strcpy(set->key, "VLX_AUTO_ATTACH");
  EXPECT_EQ(uvxc_config_set(dev->fd, set, UVXC_CONFIG_PERSIST), 22);
  // With this flag a missing driver counts as success, yet nothing is set, as the request count
  // below shows.
  EXPECT_EQ(uvxc_config_set(dev->fd, set, UVXC_CONFIG_NO_DRIVER_OK), 0);
  delete set;
  EXPECT_EQ(fk.count(VORTEL_IOCTL_CONFIG_GET) + fk.count(VORTEL_IOCTL_CONFIG_SET), 0u);
  uvxc_config_entry *all = nullptr;
  // The same code as above but negated, because a positive 22 would read as 22 entries.
  EXPECT_EQ(uvxc_config_get_all(dev->fd, &all), -22);  // never a count
  EXPECT_EQ(all, nullptr);
  EXPECT_EQ(uvxc_write_modprobe_options(dev->fd), 1);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
  // Puts the node back before TearDown closes the device.
  fk.add_index(0);
}

TEST_F(ConfigTable, OptionsLineNamesEveryChangedParameter) {
  // Each change is a plain function pointer, so the lambdas capture nothing and reach the table
  // through their parameter.
  struct {
    const char *what;
    void (*change)(ConfigTable &);
    const char *line;
  } cases[] = {
      {"all defaults", [](ConfigTable &) {}, "options nubrim-mzl \n"},
      {"negative integer", [](ConfigTable &t) { t.entry("VLX_AUTO_ATTACH").cur_int = uint32_t(-1); },
       "options nubrim-mzl auto_attach=-1 \n"},
      {"list", [](ConfigTable &t) { t.entry("VLX_PREALLOCATE_MEMORY").list = {5, 17}; },
       "options nubrim-mzl preallocate_memory=5,17 \n"},
      {"text and integer, in table order",
       [](ConfigTable &t) {
         // The label is changed first but comes out second, since the line follows the table and
         // not the order of the changes.
         t.entry("VLX_LABEL").cur_text = "fast";
         t.entry("VLX_QUEUE_DEPTH").cur_int = 64;
       },
       "options nubrim-mzl scsi_queue_depth=64 label=fast \n"},
      {"read-only and nameless entries",
       [](ConfigTable &t) {
         // Both entries differ from their defaults and would be written if being changed were
         // enough: one is left out for being read-only, the other for having no name.
         t.entry("VLX_FIXED").cur_int = 9;
         t.entry("VLX_INTERNAL").cur_int = 9;
       },
       "options nubrim-mzl \n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the previous case, so each line shows only its own change.
    reset_entries();
    c.change(*this);
    EXPECT_EQ(uvxc_write_modprobe_options(dev->fd), 0);
    // The whole file is compared, including the space after the last parameter, which is there
    // even when no parameter follows the module name.
    EXPECT_EQ(file(), c.line);
  }
}

TEST_F(ConfigTable, SettingPersistsAndADefaultValueDropsOut) {
  auto *set = new uvxc_config_setting{};
  std::strcpy(set->key, "VLX_QUEUE_DEPTH");
  set->form = VORTEL_CONFIG_INT;
  set->value.integer = 64;
  // Fills the field with a pattern, so that a zero in the logged request proves it was cleared on
  // the way and was not zero to begin with.
  std::memset(set->stored4312, 0x33, sizeof set->stored4312);
  EXPECT_EQ(uvxc_config_set(dev->fd, set, UVXC_CONFIG_PERSIST), 0);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].value.integer, 64u);
  EXPECT_EQ(sets[0].stored4312[0], 0);  // sent as zero
  EXPECT_EQ(file(), "options nubrim-mzl scsi_queue_depth=64 \n");
  // 32 is this entry's default. Setting it again makes the entry unchanged, so its parameter
  // leaves the line, while the file itself stays.
  set->value.integer = 32;
  EXPECT_EQ(uvxc_config_set(dev->fd, set, UVXC_CONFIG_PERSIST), 0);
  EXPECT_EQ(file(), "options nubrim-mzl \n");
  // Without the persist flag the file is left alone.
  set->value.integer = 16;
  // The driver now holds 16, which is not the default, yet the file still shows the earlier state.
  EXPECT_EQ(uvxc_config_set(dev->fd, set, 0), 0);
  EXPECT_EQ(file(), "options nubrim-mzl \n");
  // A refused set leaves the file as it is.
  std::strcpy(set->key, "VLX_FIXED");
  // The driver refuses first, so the call ends with its errno and the options file is not
  // rewritten.
  EXPECT_EQ(uvxc_config_set(dev->fd, set, UVXC_CONFIG_PERSIST), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(file(), "options nubrim-mzl \n");
  delete set;
}

TEST_F(ConfigTable, AValueTheLineCannotCarryIsRefusedAndTheFileStays) {
  {
    // The inner scope closes the stream, so the text is on disk before the library runs. It
    // differs from what the table would produce, which makes any rewrite visible.
    std::ofstream out(path_);
    out << "options nubrim-mzl auto_attach=0 \n";
  }
  // Blanks would split the value into two words, and the others are comment, quoting, escape and
  // control characters, which cannot stand as they are in the line.
  const char *bad[] = {"two words", "tab\there", "a#comment", "q\"uote", "it's", "back\\slash",
                       "bell\x07"};
  for (const char *v : bad) {
    SCOPED_TRACE(v);
    entry("VLX_LABEL").cur_text = v;
    testing::internal::CaptureStderr();
    EXPECT_EQ(uvxc_write_modprobe_options(dev->fd), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // The message has to name the parameter, so a user can tell which setting blocked the file.
    EXPECT_NE(err.find("label"), std::string::npos) << err;
    EXPECT_EQ(file(), "options nubrim-mzl auto_attach=0 \n");
  }
  // The directory holds just the old file, so the refused attempts left no partly written one
  // under a visible name.
  EXPECT_EQ(dir_names(), std::vector<std::string>{"nubrim-mzl.conf"});
}

TEST_F(ConfigTable, ANameTheLoaderWouldSplitIsRefusedAndTheFileStays) {
  // The loader splits each word at its first "=": a name holding one would
  // set another parameter than the one the driver changed.
  {
    std::ofstream out(path_);
    out << "options nubrim-mzl auto_attach=0 \n";
  }
  // With a value of 64 the second name would give scsi=queue_depth=64, read as parameter scsi with
  // the value queue_depth=64. The first would give a word with nothing before its equals sign.
  for (const char *name : {"=scsi_queue_depth", "scsi=queue_depth"}) {
    SCOPED_TRACE(name);
    // Only the name changes. The lookup goes by key, so the entry is still found on the next line
    // and in the next round.
    entry("VLX_QUEUE_DEPTH").name = name;
    entry("VLX_QUEUE_DEPTH").cur_int = 64;
    testing::internal::CaptureStderr();
    EXPECT_EQ(uvxc_write_modprobe_options(dev->fd), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(name), std::string::npos) << err;
    EXPECT_EQ(file(), "options nubrim-mzl auto_attach=0 \n");
  }
  EXPECT_EQ(dir_names(), std::vector<std::string>{"nubrim-mzl.conf"});
}

TEST_F(ConfigTable, TheFileIsReplacedWholeByRename) {
  {
    std::ofstream out(path_);
    // Much longer than the new line, so a file overwritten in place without being cut would show
    // leftover characters at its end.
    out << std::string(5000, 'x') << "\n";
  }
  struct stat before {}, after {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  entry("VLX_AUTO_ATTACH").cur_int = 0;
  EXPECT_EQ(uvxc_write_modprobe_options(dev->fd), 0);
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  // A different inode means a new file took over the name. The old one still existed while the new
  // one was written, so the two numbers could not be the same.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(file(), "options nubrim-mzl auto_attach=0 \n");
  EXPECT_EQ(dir_names(), std::vector<std::string>{"nubrim-mzl.conf"});
}

TEST_F(ConfigTable, AMissingDirectoryIsReportedButTheSetStands) {
  // Replaces the path from SetUp with one whose directory does not exist; TearDown resets it.
  uvxc_set_options_path((dir_ + "/no-such-dir/nubrim-mzl.conf").c_str());
  auto *set = new uvxc_config_setting{};
  std::strcpy(set->key, "VLX_QUEUE_DEPTH");
  set->value.integer = 8;
  testing::internal::CaptureStderr();
  // The result speaks for the driver's setting alone. Failing to write the file is reported on
  // stderr and does not turn the call into an error.
  EXPECT_EQ(uvxc_config_set(dev->fd, set, UVXC_CONFIG_PERSIST), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("fopen: "), std::string::npos) << err;
  EXPECT_EQ(entry("VLX_QUEUE_DEPTH").cur_int, 8u);
  delete set;
}

// Runs without the fixture, as it only asks for the path and writes no file. Null selects the
// default even if another path was set before.
TEST(OptionsPath, DefaultsToTheModprobeFile) {
  uvxc_set_options_path(nullptr);
  EXPECT_STREQ(uvxc_options_path(), "/etc/modprobe.d/nubrim-mzl.conf");
}

}  // namespace
