// The firmware store over temporary directories and the scripted device API,
// the firmware version, the warranty table and the whole-archive check.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "firmware_test_support.h"
#include "vlx_mgmt_mzl/firmware/firmware_archive_check.h"
#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"
#include "vlx_mgmt_mzl/firmware/firmware_version.h"
#include "vlx_mgmt_mzl/firmware/warranty_table.h"
#include "vlx_testing/capture_appender.h"
#include "vlx_testing/os_log_capture.h"
#include "vlx_testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using firmware_test::scripted_update_api;
using vlx::firmware_file_store;

// The numbers are log4cxx's integer values for DEBUG and ERROR; logged() compares them with the
// level of each captured record.
constexpr int k_debug = 10000;
constexpr int k_error = 40000;
const std::string k_pn = "123456789";

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the text is there for whatever reads it next. An existing file is truncated first.
void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

// Gives each test its own directory, scripted API and log capture around a store that is shared by
// the whole process. What one test leaves in that store or its logger would reach the next, so
// both ends of a test reset them.
class store_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<vlx_testing::capture_appender>();
    logger_ = vlx::get_logger("firmware_file_store");
    logger_->removeAllAppenders();
    logger_->addAppender(capture_);
    logger_->setLevel(log4cxx::Level::getDebug());
    vlx_testing::os_calls.clear();
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_ = &vlx_testing::record_os_call;
    api_ = boost::make_shared<scripted_update_api>();
    // shutdown() drops the device API together with the store, so initialize() has to come after
    // it. In the other order the test would run without an API.
    firmware_file_store::instance()->shutdown();
    firmware_file_store::initialize(api_);
    // This handle stays live for the whole test, which is why a handle count in a test body
    // includes one for the module.
    nbm_ = api_->make_handle("nbm");
  }
  void TearDown() override {
    // set_firmware_directory creates a store as a side effect, so a second shutdown follows it.
    // Without the move to "/" the process-wide setting would still name this test's temporary
    // directory.
    firmware_file_store::instance()->shutdown();
    // The store's directory goes back to one that exists in no test.
    firmware_file_store::set_firmware_directory("/");
    firmware_file_store::instance()->shutdown();
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_ = nullptr;
    logger_->removeAllAppenders();
    void* h = nbm_;
    // The module's handle is given back before the faults are compared, so this last release is
    // covered as well.
    api_->destroy(&h, nullptr);
    EXPECT_EQ(api_->ownership_faults(), std::vector<std::string>());
  }

  // The store over dir_, scanned.
  boost::shared_ptr<firmware_file_store> store() {
    // Creates the store if there is none and rescans it. Files a test wants in the first listing
    // must exist before this call.
    EXPECT_TRUE(firmware_file_store::set_firmware_directory(dir_.str()));
    return firmware_file_store::instance();
  }
  // Gives the same text as the store's own join of directory and name. The scripted API is told
  // about archives by path, so the two spellings must agree.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // An archive file in dir_ offering the version.
  void archive(const std::string& name, std::uint32_t a, std::uint32_t b, std::uint32_t c,
               std::uint32_t d) {
    // One byte of content is enough: a scan looks at the name and the file type, and the version
    // comes from the scripted API.
    touch(dir_ / name);
    api_->offers(path(name), a, b, c, d);
  }
  std::vector<std::string> logged(int level) const {
    std::vector<std::string> out;
    for (const auto& r : capture_->records()) {
      if (r.first == level) out.push_back(r.second);
    }
    return out;
  }
  // The map is sorted by key, so expected lists must be in byte order, where ".nzr" comes before
  // "a.nzr".
  static std::vector<std::string> names(const firmware_file_store::file_map& m) {
    std::vector<std::string> out;
    for (const auto& f : m) out.push_back(f.first);
    return out;
  }

  vlx_testing::temp_dir dir_{"vlx_fw_store_"};
  boost::shared_ptr<scripted_update_api> api_;
  void* nbm_ = nullptr;
  std::shared_ptr<vlx_testing::capture_appender> capture_;
  vlx::vlx_logger logger_;
};

// The directory of every kind of entry: only regular files (links followed)
// with the exact extension count; the versions they offer are listed in
// file-name order and filed for the lookups.
TEST_F(store_fixture, mixed_directory_lists_archives_and_files_versions) {
  vlx_testing::temp_dir outside{"vlx_fw_outside_"};
  touch(outside / "target.bin");
  archive("a.nzr", 1, 2, 3, 40);
  archive("b.nzr", 1, 2, 4, 10);
  touch(dir_ / "c.txt");
  touch(dir_ / "d.nzr.part");
  // The extension matches, but the entry is a directory, so the regular-file test drops it. The
  // same goes for z.nzr below, a link that leads to a directory.
  fs::create_directory(dir_ / "e.nzr");
  touch(dir_ / ".nzr");  // the library cannot read it for the module
  touch(dir_ / "x.NZR");
  fs::create_symlink(outside / "target.bin", dir_ / "y.nzr");
  api_->offers_incomplete(path("y.nzr"));
  fs::create_directory_symlink(outside.path(), dir_ / "z.nzr");
  fs::create_symlink(dir_ / "gone", dir_ / "broken.nzr");

  auto s = store();
  EXPECT_EQ(names(s->files()), (std::vector<std::string>{".nzr", "a.nzr", "b.nzr", "y.nzr"}));
  EXPECT_TRUE(s->firmware_directory_scanned());

  // A lookup before get_firmware_versions finds nothing, because the version map has no entry for
  // the part number yet. The preset text shows that a failed lookup leaves the output alone.
  std::string file = "untouched";
  EXPECT_FALSE(s->get_file_from_version("1.2.4", 10, k_pn, file));
  EXPECT_EQ(file, "untouched");

  auto v = s->get_firmware_versions(k_pn, nbm_);
  ASSERT_TRUE(v);
  // Four files were asked and two are listed: ".nzr" failed with an error, and y.nzr gave zeros.
  EXPECT_EQ(*v->list, "1.2.3/40:a.nzr,1.2.4/10:b.nzr");
  EXPECT_EQ(std::vector<int32_t>({v->major, v->minor, v->micro, v->revision}),
            (std::vector<int32_t>{1, 2, 4, 10}));
  EXPECT_NE(std::find(logged(k_debug).begin(), logged(k_debug).end(),
                      "Failed to find firmware update for part number " + k_pn + " in file " +
                          path(".nzr")),
            logged(k_debug).end());
  // Every update created was freed; the failed one was never handed out.
  EXPECT_EQ(api_->calls("nbm_update_create_from_nzr"), 4u);
  // Four creations less the failed one for ".nzr" make three updates to free.
  EXPECT_EQ(api_->calls("destroy"), 3u);
  EXPECT_EQ(api_->live_handles(), 1u);  // the module's own

  ASSERT_TRUE(s->get_file_from_version("1.2.4", 10, k_pn, file));
  EXPECT_EQ(file, "b.nzr");
  // The revision is part of the key: "1.2.4/11" is not filed although "1.2.4/10" is. The next
  // lookup fails because nothing was asked for that part number.
  EXPECT_FALSE(s->get_file_from_version("1.2.4", 11, k_pn, file));
  EXPECT_FALSE(s->get_file_from_version("1.2.4", 10, "987654321", file));
  std::string full = "untouched";
  ASSERT_TRUE(s->get_file_path("b.nzr", full));
  EXPECT_EQ(full, dir_.str() + "/b.nzr");
  full = "untouched";
  EXPECT_FALSE(s->get_file_path("c.txt", full));
  EXPECT_EQ(full, "untouched");
}

TEST_F(store_fixture, directory_text_ending_in_slash_gets_no_second_one) {
  archive("a.nzr", 1, 0, 0, 1);
  // A plain join would give two slashes before the name. The text matters because the path is
  // stored and handed out as it was built.
  ASSERT_TRUE(firmware_file_store::set_firmware_directory(dir_.str() + "/"));
  std::string full;
  ASSERT_TRUE(firmware_file_store::instance()->get_file_path("a.nzr", full));
  EXPECT_EQ(full, dir_.str() + "/a.nzr");
}

// How the answer is built from what each archive offers.
TEST_F(store_fixture, answer_rules) {
  // One case: what each archive offers, the list and best version expected, and a lookup to try. A
  // null filed_key skips the lookup, and a null filed_file means that it must fail.
  struct row {
    const char* what;
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> archives;
    const char* list;  // nullptr: no answer
    std::vector<int32_t> best;
    const char* filed_key;
    const char* filed_file;
  };
  const std::vector<row> rows = {
      {"one version in two archives: both listed, the later name filed",
       {{"a.nzr", {2, 0, 0, 5}}, {"b.nzr", {2, 0, 0, 5}}},
       "2.0.0/5:a.nzr,2.0.0/5:b.nzr", {2, 0, 0, 5}, "2.0.0/5", "b.nzr"},
      {"revision only, and nothing at all",
       {{"a.nzr", {0, 0, 0, 7}}, {"b.nzr", {0, 0, 0, 0}}},
       "7:a.nzr", {0, 0, 0, 7}, "0.0.0/7", nullptr},
      {"highest by parts in order, not by name",
       {{"a.nzr", {3, 0, 0, 0}}, {"b.nzr", {2, 9, 9, 9}}, {"c.nzr", {3, 1, 0, 0}}, {"d.nzr", {3, 0, 9, 9}}},
       "3.0.0/0:a.nzr,2.9.9/9:b.nzr,3.1.0/0:c.nzr,3.0.9/9:d.nzr", {3, 1, 0, 0}, "3.1.0/0", "c.nzr"},
      {"no archive offers anything", {{"a.nzr", {0, 0, 0, 0}}}, nullptr, {}, nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A new directory for each case keeps the archives of the previous one out of the listing.
    vlx_testing::temp_dir dir{"vlx_fw_rules_"};
    for (const auto& a : r.archives) {
      touch(dir / a.first);
      const auto& p = a.second;
      api_->offers((dir / a.first).string(), p[0], p[1], p[2], p[3]);
    }
    ASSERT_TRUE(firmware_file_store::set_firmware_directory(dir.str()));
    auto s = firmware_file_store::instance();
    auto v = s->get_firmware_versions(k_pn, nbm_);
    if (!r.list) {
      EXPECT_FALSE(v);
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v->list, r.list);
      EXPECT_EQ(std::vector<int32_t>({v->major, v->minor, v->micro, v->revision}), r.best);
    }
    std::string file;
    if (r.filed_key) {
      const std::string key = r.filed_key;
      // Splits a key back into the two arguments of the lookup: "2.0.0/5" becomes "2.0.0" and 5.
      const auto slash = key.find('/');
      const bool filed = s->get_file_from_version(key.substr(0, slash),
                                                  std::stoi(key.substr(slash + 1)), k_pn, file);
      EXPECT_EQ(filed, r.filed_file != nullptr);
      if (r.filed_file) {
        EXPECT_EQ(file, r.filed_file);
      }
    }
    // Holds in every case, because an all-zero version is skipped before it could be filed.
    EXPECT_FALSE(s->get_file_from_version("0.0.0", 0, k_pn, file));
    // Also drops the API, so it is given again for the next case; a new store then starts with no
    // remembered answers.
    s->shutdown();
    firmware_file_store::initialize(api_);
  }
}

// Answers are remembered per part number until a rescan sees the archives
// change, and only then.
TEST_F(store_fixture, remembered_answers_follow_changes_of_the_archives) {
  touch(dir_ / "a.nzr");  // offers nothing to this module
  auto s = store();
  // Asked twice with one creation counted: the empty answer is remembered like any other.
  EXPECT_FALSE(s->get_firmware_versions(k_pn, nbm_));
  EXPECT_FALSE(s->get_firmware_versions(k_pn, nbm_));
  EXPECT_EQ(api_->calls("nbm_update_create_from_nzr"), 1u);

  // Same names, new contents: nothing changed for the store.
  touch(dir_ / "a.nzr", "other bytes");
  // The scripted API would now offer a version, but the name and the path are unchanged. The
  // update reports no change, the empty answer stands, and the count stays at 1.
  api_->offers(path("a.nzr"), 9, 9, 9, 9);
  EXPECT_FALSE(s->update_firmware_directory());
  EXPECT_FALSE(s->get_firmware_versions(k_pn, nbm_));
  EXPECT_EQ(api_->calls("nbm_update_create_from_nzr"), 1u);

  archive("b.nzr", 1, 0, 0, 2);
  EXPECT_TRUE(s->update_firmware_directory());
  auto v = s->get_firmware_versions(k_pn, nbm_);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->list, "9.9.9/9:a.nzr,1.0.0/2:b.nzr");
  // One creation from the first question and two from the repeated one, which asks about a.nzr
  // again as well as b.nzr.
  EXPECT_EQ(api_->calls("nbm_update_create_from_nzr"), 3u);
  // Another module of the same part number gets the first answer.
  void* other = api_->make_handle("nbm2");
  // The pointers are compared, so this is the very same record and not an equal one. The other
  // module's handle is never used to ask.
  EXPECT_EQ(s->get_firmware_versions(k_pn, other), v);
  api_->destroy(&other, nullptr);
  EXPECT_EQ(api_->calls("nbm_update_create_from_nzr"), 3u);

  // A removed archive is a change too.
  fs::remove(dir_ / "a.nzr");
  EXPECT_TRUE(s->update_firmware_directory());
  std::string file;
  // Dropping the remembered answers also empties the map behind this lookup, so a version whose
  // archive is gone can no longer be chosen.
  EXPECT_FALSE(s->get_file_from_version("9.9.9", 9, k_pn, file));
  EXPECT_EQ(names(s->files()), std::vector<std::string>{"b.nzr"});
}

TEST_F(store_fixture, set_firmware_directory_paths) {
  archive("a.nzr", 1, 0, 0, 1);
  auto s = store();
  ASSERT_TRUE(s->get_firmware_versions(k_pn, nbm_));

  // A missing path is refused before anything is set. The checks that follow show the directory,
  // the store, its list and its filed versions all as they were.
  EXPECT_FALSE(firmware_file_store::set_firmware_directory((dir_ / "missing").string()));
  EXPECT_EQ(firmware_file_store::get_current_firmware_directory(), dir_.str());
  EXPECT_EQ(firmware_file_store::instance(), s);
  EXPECT_EQ(names(s->files()), std::vector<std::string>{"a.nzr"});
  std::string file;
  EXPECT_TRUE(s->get_file_from_version("1.0.0", 1, k_pn, file));

  // A regular file: taken, but it cannot be listed.
  capture_->clear();
  vlx_testing::os_calls.clear();
  const std::string plain = path("a.nzr");
  // The path exists, which is all that is asked of it. Listing it fails, the archive list becomes
  // empty, and since that is a change the filed versions go too.
  EXPECT_TRUE(firmware_file_store::set_firmware_directory(plain));
  EXPECT_EQ(firmware_file_store::get_current_firmware_directory(), plain);
  EXPECT_TRUE(s->files().empty());
  EXPECT_FALSE(s->get_file_from_version("1.0.0", 1, k_pn, file));
  const auto errors = logged(k_error);
  // One message, because the store already exists and is scanned once. A store created by this
  // call would be scanned in its constructor and again by the update.
  ASSERT_EQ(errors.size(), 1u);
  // rfind from position 0 is a prefix test; what follows the prefix is the system's own wording.
  EXPECT_EQ(errors[0].rfind("Error iterating directory: " + plain + ", error: ", 0), 0u)
      << errors[0];
  // The error also reaches the system log hook, with the same text.
  ASSERT_EQ(vlx_testing::os_calls.size(), 1u);
  EXPECT_EQ(vlx_testing::os_calls[0].text, errors[0]);
}

TEST_F(store_fixture, missing_directory_empties_the_store_without_a_message) {
  archive("a.nzr", 1, 0, 0, 1);
  auto s = store();
  fs::remove(dir_ / "a.nzr");
  // fs::remove deletes only an empty directory, so the archive has to go first.
  fs::remove(dir_.path());
  capture_->clear();
  // Going from one archive to none is a change. A missing directory is an ordinary empty result
  // for the scan, unlike one that exists and cannot be listed.
  EXPECT_TRUE(s->update_firmware_directory());
  EXPECT_TRUE(s->files().empty());
  EXPECT_TRUE(logged(k_error).empty());
  fs::create_directory(dir_.path());
}

TEST_F(store_fixture, lazily_created_store_scans_the_current_directory) {
  archive("a.nzr", 1, 0, 0, 1);
  EXPECT_TRUE(firmware_file_store::set_firmware_directory(dir_.str()));
  auto s = firmware_file_store::instance();
  // The directory setting survives the shutdown, which is how the next store finds a.nzr without
  // being told where to look.
  s->shutdown();
  EXPECT_FALSE(firmware_file_store::is_initialized());
  // The next user gets a fresh store, scanned at its construction.
  auto fresh = firmware_file_store::instance();
  // `s` still holds the old store, so the new one cannot be at the same address and the comparison
  // means what it says.
  EXPECT_NE(fresh, s);
  EXPECT_EQ(names(fresh->files()), std::vector<std::string>{"a.nzr"});
  // The constructor's scan already matches the disk, so the update finds nothing to change.
  EXPECT_FALSE(fresh->update_firmware_directory());
}

TEST_F(store_fixture, without_a_device_api_the_answer_is_empty_and_not_remembered) {
  archive("a.nzr", 1, 0, 0, 1);
  auto s = store();
  // A null API takes the place of the one given in SetUp, while the store and its archive list
  // stay.
  firmware_file_store::initialize(nullptr);
  EXPECT_FALSE(firmware_file_store::is_initialized());
  EXPECT_FALSE(s->get_firmware_versions(k_pn, nbm_));
  EXPECT_EQ(logged(k_error).size(), 1u);
  EXPECT_EQ(api_->calls("nbm_update_create_from_nzr"), 0u);
  firmware_file_store::initialize(api_);
  // The same store answers now without a rescan, which it could not do if the earlier empty answer
  // had been remembered.
  EXPECT_TRUE(s->get_firmware_versions(k_pn, nbm_));
}

TEST_F(store_fixture, store_file_checks_and_writes_new_archives_only) {
  archive("a.nzr", 1, 0, 0, 1);
  auto s = store();
  // The scratch file lies in the store's directory, but its name has no archive extension, so a
  // scan would pass over it.
  const std::string good = firmware_test::archive_bytes(path("scratch"), firmware_test::valid_entries());

  // A known name, even one deleted from disk since the scan.
  fs::remove(dir_ / "a.nzr");
  // a.nzr is gone from disk and the bytes are valid, so the name in the list is the one ground for
  // refusal.
  EXPECT_FALSE(s->store_file("a.nzr", good.data(), good.size()));
  EXPECT_FALSE(fs::exists(dir_ / "a.nzr"));

  ASSERT_TRUE(s->store_file("n.nzr", good.data(), good.size()));
  EXPECT_EQ(vlx_testing::read_file(dir_ / "n.nzr"), good);
  // The mask leaves out anything beyond the permission and mode bits. The file is created with
  // 0644, which a umask of 022 leaves whole; with 077 it would be 0600 and this check would fail.
  EXPECT_EQ((fs::status(dir_ / "n.nzr").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  std::string full;
  // The new archive can be looked up at once, without a rescan.
  EXPECT_TRUE(s->get_file_path("n.nzr", full));
  EXPECT_EQ(full, path("n.nzr"));

  struct row {
    const char* what;
    std::string name;
    std::string bytes;
  };
  // Each case isolates one ground for refusal: the name that leaves the directory comes with valid
  // bytes, so the name check must refuse it, and the other two have plain names, so the archive
  // check must.
  const std::vector<row> refused = {
      {"not an archive", "m.nzr", "just bytes"},
      {"a name leaving the directory", "../m.nzr", good},
      {"a quote and an ampersand in the name, not an archive", "q\"&.nzr", "x"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    capture_->clear();
    EXPECT_FALSE(s->store_file(r.name, r.bytes.data(), r.bytes.size()));
    EXPECT_FALSE(fs::exists(dir_ / r.name));
    // Builds the expected text with the store's quoting rule, so the last name appears as
    // q&"&&.nzr in the message.
    std::string quoted = "\"";
    for (char c : path(r.name)) {
      if (c == '"' || c == '&') quoted += '&';
      quoted += c;
    }
    // The whole list is compared, so each refusal has to log exactly one error.
    EXPECT_EQ(logged(k_error),
              std::vector<std::string>{"Failed to create new firmware file on disk: " + quoted +
                                       "\""});
  }
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "m.nzr"));
}

TEST_F(store_fixture, store_file_never_writes_through_a_planted_link) {
  vlx_testing::temp_dir outside{"vlx_fw_outside_"};
  touch(outside / "victim", "keep");
  // A second link waits under a temporary-looking name, so a write that went through that name
  // would reach the victim too.
  fs::create_symlink(outside / "victim", dir_ / "n.nzr.tmp");
  auto s = store();
  const std::string good = firmware_test::archive_bytes(path("scratch"), firmware_test::valid_entries());
  fs::create_symlink(outside / "victim", dir_ / "n.nzr");
  // The link was made after the scan, so the name is new to the store.
  ASSERT_TRUE(s->store_file("n.nzr", good.data(), good.size()));
  // Unlinking removes the link and not its target, so the victim keeps its text while n.nzr
  // becomes a file of its own.
  EXPECT_EQ(vlx_testing::read_file(outside / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ / "n.nzr"));
}

TEST_F(store_fixture, unwritable_directory_fails_store_file) {
  // Permission bits do not hold root back, so the failure has to be brought about in another way
  // for that user.
  if (::geteuid() == 0) {
    // Root writes anywhere; the directory is made unwritable by being gone.
    auto s = store();
    fs::remove_all(dir_.path());
    const std::string good = firmware_test::archive_bytes(
        (fs::temp_directory_path() / "vlx_fw_scratch_unwritable").string(),
        firmware_test::valid_entries());
    // Removing the old entry reports "no such file", which is accepted; creating the new one then
    // fails because its directory is gone.
    EXPECT_FALSE(s->store_file("n.nzr", good.data(), good.size()));
    EXPECT_EQ(s->files().size(), 0u);
    EXPECT_EQ(logged(k_error).size(), 1u);
    fs::create_directory(dir_.path());
    return;
  }
  auto s = store();
  // Read and execute still allow names to be looked up, so the failure comes from creating the
  // file.
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const std::string good = firmware_test::archive_bytes(
      (fs::temp_directory_path() / "vlx_fw_scratch_unwritable").string(),
      firmware_test::valid_entries());
  EXPECT_FALSE(s->store_file("n.nzr", good.data(), good.size()));
  // Write access is given back before the test ends, so that the directory can be cleaned up.
  fs::permissions(dir_.path(), fs::perms::owner_all);
  EXPECT_EQ(logged(k_error).size(), 1u);
}

// A rescan from another thread while an answer is being built waits for it:
// the answer is remembered and then dropped by the rescan, never the other
// way round, and the maps are never read while they change.
TEST_F(store_fixture, rescan_waits_for_an_answer_in_progress) {
  archive("a.nzr", 1, 0, 0, 1);
  auto s = store();
  std::atomic<bool> rescan_starting{false};
  std::atomic<bool> created_once{false};
  // Runs inside the creation call, while get_firmware_versions holds the store's mutex, so
  // whatever the other thread starts now meets a locked store.
  api_->on_create = [&](const std::string&) {
    // Lets the hook act on its first call only; a later creation passes straight through.
    if (created_once.exchange(true)) return;
    // Add an archive and let the rescan run into the lock.
    archive("b.nzr", 2, 0, 0, 1);
    // Set after the new file exists, so the rescan is sure to find b.nzr and report a change.
    rescan_starting = true;
  };
  std::thread rescanner([&] {
    while (!rescan_starting) std::this_thread::yield();
    EXPECT_TRUE(s->update_firmware_directory());
  });
  // The loop runs over the list as it was when the question began, with a.nzr alone, although
  // b.nzr appears on disk meanwhile.
  auto first = s->get_firmware_versions(k_pn, nbm_);
  rescanner.join();
  ASSERT_TRUE(first);
  // The record is still readable after the rescan dropped it from the store, because the caller
  // holds a share of it.
  EXPECT_EQ(*first->list, "1.0.0/1:a.nzr");
  api_->on_create = nullptr;
  // Both archives in this answer prove that the first one was not left behind in the store after
  // the rescan.
  auto second = s->get_firmware_versions(k_pn, nbm_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->list, "1.0.0/1:a.nzr,2.0.0/1:b.nzr");
}

// -- firmware version ---------------------------------------------------------

TEST(firmware_version_test, format_table) {
  struct row {
    std::uint32_t a, b, c, d;
    const char* text;
  };
  // The short form needs all of the first three parts to be 0: {0, 0, 5, 2} is written in full,
  // while {0, 0, 0, 123} is just "123". The last row has the largest value that a signed 32-bit
  // number can hold.
  const row rows[] = {{1, 2, 3, 40, "1.2.3/40"}, {1, 2, 3, 41, "1.2.3/41"}, {7, 0, 0, 0, "7.0.0/0"},
                      {0, 0, 5, 2, "0.0.5/2"},   {0, 3, 0, 1, "0.3.0/1"},   {0, 0, 0, 123, "123"},
                      {0, 0, 0, 0, "0"},         {2147483647u, 0, 0, 1, "2147483647.0.0/1"}};
  for (const auto& r : rows) {
    EXPECT_EQ(vlx::firmware_version(r.a, r.b, r.c, r.d).format(), r.text);
  }
}

// Runs from_nbm_firmware alone against the scripted API and records the calls it makes, so the
// tests can check their order and that what was created is freed.
class firmware_version_api : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(api_->ownership_faults(), std::vector<std::string>()); }
  vlx::firmware_version read(const std::string& path, vlx_error& err) {
    void* nbm = api_->make_handle("nbm");
    set_error(0, &err);
    // Cleared after the module's handle is made and copied before it is destroyed, so the log
    // holds just the calls of from_nbm_firmware.
    api_->clear_log();
    auto v = vlx::firmware_version::from_nbm_firmware(api_, nbm, path, err);
    auto log = api_->entries();
    entries_.assign(log.begin(), log.end());
    api_->destroy(&nbm, nullptr);
    return v;
  }
  boost::shared_ptr<scripted_update_api> api_ = boost::make_shared<scripted_update_api>();
  std::vector<std::string> entries_;
};

TEST_F(firmware_version_api, reads_the_four_parts_and_frees_the_update) {
  api_->offers("/fw/a.nzr", 1, 2, 3, 40);
  vlx_error err;
  auto v = read("/fw/a.nzr", err);
  EXPECT_EQ(err.code, 0u);
  EXPECT_EQ(v.format(), "1.2.3/40");
  // All four questions come before the first value is read, and the update is freed last.
  EXPECT_EQ(entries_, (std::vector<std::string>{
                          "nbm_update_create_from_nzr", "nbm_update_has_fw_after_major_ver",
                          "nbm_update_has_fw_after_minor_ver", "nbm_update_has_fw_after_micro_ver",
                          "nbm_update_has_fw_after_revision", "nbm_update_fw_after_major_ver",
                          "nbm_update_fw_after_minor_ver", "nbm_update_fw_after_micro_ver",
                          "nbm_update_fw_after_revision", "destroy"}));
}

TEST_F(firmware_version_api, failed_creation_frees_nothing) {
  vlx_error err;
  auto v = read("/fw/unknown.nzr", err);
  // The API was given, so this code comes from the creation call. With no update made there is no
  // destroy in the log.
  EXPECT_EQ(err.code, 18u);
  EXPECT_EQ(v.format(), "0");
  EXPECT_EQ(entries_, std::vector<std::string>{"nbm_update_create_from_nzr"});
}

TEST_F(firmware_version_api, missing_part_gives_zero_and_frees_once) {
  api_->offers("/fw/a.nzr", 1, 2, 3, 40);
  api_->unset("update:/fw/a.nzr", "nbm_update_has_fw_after_minor_ver");
  vlx_error err;
  auto v = read("/fw/a.nzr", err);
  EXPECT_EQ(err.code, 0u);
  EXPECT_EQ(v.format(), "0");
  EXPECT_EQ(v.get_major(), 0u);
  // Asking stops at the first part not stated; nothing is read.
  EXPECT_EQ(entries_, (std::vector<std::string>{"nbm_update_create_from_nzr",
                                                "nbm_update_has_fw_after_major_ver",
                                                "nbm_update_has_fw_after_minor_ver", "destroy"}));
}

TEST_F(firmware_version_api, error_while_reading_stays_in_the_record) {
  api_->offers("/fw/a.nzr", 1, 2, 3, 40);
  // A later call would clear the record again: reading stops at the error.
  api_->fail("update:/fw/a.nzr", "nbm_update_fw_after_micro_ver", 7);
  vlx_error err;
  // Major 1 and minor 2 have been read by the time the micro part fails. They are set back to 0,
  // so no half-read version gets out.
  auto v = read("/fw/a.nzr", err);
  EXPECT_EQ(err.code, 7u);
  EXPECT_EQ(v.format(), "0");
  EXPECT_EQ(std::count(entries_.begin(), entries_.end(), "nbm_update_fw_after_revision"), 0);
  EXPECT_EQ(std::count(entries_.begin(), entries_.end(), "destroy"), 1);
  // The earlier failure stays in place, but this one is met first, since the questions come before
  // the values. The code is therefore 9 and not 7.
  api_->fail("update:/fw/a.nzr", "nbm_update_has_fw_after_micro_ver", 9);
  v = read("/fw/a.nzr", err);
  EXPECT_EQ(err.code, 9u);
  EXPECT_EQ(std::count(entries_.begin(), entries_.end(), "nbm_update_has_fw_after_revision"), 0);
  EXPECT_EQ(std::count(entries_.begin(), entries_.end(), "destroy"), 1);
}

// -- warranty table -----------------------------------------------------------

// The table's mechanism over rows of its own.
class own_rows_table : public vlx::warranty_table {
 public:
  own_rows_table() {
    assign("100000001", 3000);
    assign("100000002", 5000);
    assign("100000001", 7000);
    assign("abcdefgh", 9000);  // eight characters: never reached by a lookup of nine
  }
  using vlx::warranty_table::size;
};

TEST(warranty_table_test, lookups) {
  // Four assignments were made, but "100000001" came twice, so three rows are expected at the end.
  own_rows_table t;
  struct row {
    const char* part_number;
    int32_t tbw;
  };
  const row rows[] = {
      {"", -1},
      {"100000002", 5000},             // nine characters, whole
      {"100000002A", 5000},            // ten, cut to nine
      {"100000002-01-xyz", 5000},      // a longer suffix shares the row
      {"10000000", -1},                // eight
      {"100000003", -1},               // unknown
      {"100000001", 7000},             // the last assignment stands
  };
  for (const auto& r : rows) {
    EXPECT_EQ(t.get_tbw_warranty_by_part_number(r.part_number), r.tbw) << r.part_number;
  }
  // The reassigned key is one entry.
  EXPECT_EQ(t.size(), 3u);
}

// -- archive check ------------------------------------------------------------

TEST(firmware_archive_check_test, table) {
  using firmware_test::entry;
  const std::string payload(10000, 'p');
  // INFO and 64 more make 65 entries, one above the limit.
  std::vector<entry> many;
  many.push_back({"INFO", "i"});
  for (int i = 0; i < 64; ++i) many.push_back({"e" + std::to_string(i), "x"});
  struct row {
    const char* what;
    std::vector<entry> entries;
    const char* reason;  // "" passes
  };
  // The declared sizes are tested against a real payload of 10,000 bytes: 10,005 ends early and is
  // too short, while with 9,995 the length agrees and the CRC of the cut data does not. The 600
  // MiB case is refused on its declared size before the payload is read. INFO may be exactly 1
  // MiB, and one byte more fails.
  const std::vector<row> rows = {
      {"INFO and a payload", firmware_test::valid_entries(), ""},
      {"INFO alone, empty", {{"INFO", ""}}, ""},
      {"payload CRC declared wrong",
       {{"INFO", "i"}, {"fw.bin", payload, true, firmware_test::crc_of(payload) ^ 1, payload.size()}},
       "CRC mismatch in entry fw.bin"},
      {"payload declared longer than it is",
       {{"INFO", "i"}, {"fw.bin", payload, true, firmware_test::crc_of(payload), payload.size() + 5}},
       "entry fw.bin is shorter than its declared size"},
      {"payload declared shorter than it is",
       {{"INFO", "i"}, {"fw.bin", payload, true, firmware_test::crc_of(payload), payload.size() - 5}},
       "CRC mismatch in entry fw.bin"},  // the reader stops at the declared size
      {"no INFO", {{"fw.bin", payload}}, "no INFO entry"},
      {"info in lower case", {{"info", "i"}, {"fw.bin", payload}}, "no INFO entry"},
      {"INFO in a folder", {{"x/INFO", "i"}}, "no INFO entry"},
      {"INFO above 1 MiB", {{"INFO", std::string(1024 * 1024 + 1, 'i')}}, "INFO entry larger than 1 MiB"},
      {"INFO of exactly 1 MiB", {{"INFO", std::string(1024 * 1024, 'i')}}, ""},
      {"65 entries", many, "more than 64 entries"},
      {"declared total above 512 MiB",
       {{"INFO", "i"}, {"big", payload, true, firmware_test::crc_of(payload), 600ull << 20}},
       "more than 512 MiB uncompressed"},
  };
  vlx_testing::temp_dir dir{"vlx_fw_check_"};
  // Each case goes through the file and the memory callbacks and must give the same text, which
  // keeps the two sources in step.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string p = (dir / "t.nzr").string();
    firmware_test::write_archive(p, r.entries);
    EXPECT_EQ(vlx::firmware_archive_check::check_file(p), r.reason);
    const std::string bytes = vlx_testing::read_file(p);
    EXPECT_EQ(vlx::firmware_archive_check::check_memory(bytes.data(), bytes.size()), r.reason);
    fs::remove(p);
  }
}

TEST(firmware_archive_check_test, damaged_bytes) {
  vlx_testing::temp_dir dir{"vlx_fw_check_"};
  const std::string good =
      firmware_test::archive_bytes((dir / "s").string(), firmware_test::valid_entries());
  std::string flipped = good;
  // A byte inside the payload's deflated data, found from its local header.
  const std::size_t name_at = good.find("firmware.bin");
  ASSERT_NE(name_at, std::string::npos);
  const std::size_t header = name_at - 30;
  // Zip numbers are little-endian, so 0x0C 0x00 reads as 12. The bytes go through unsigned char so
  // that values above 127 do not turn negative.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(good[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(good[at + 1])) << 8;
  };
  // Offsets 26 and 28 hold the lengths of the name and of the extra field, and the data follows
  // both. With the 12 characters of "firmware.bin" and no extra field it would start 42 bytes
  // after the header.
  const std::size_t data = header + 30 + u16(header + 26) + u16(header + 28);
  // XOR with a non-zero value is certain to change the byte, whatever it was.
  flipped[data + 2] = static_cast<char>(flipped[data + 2] ^ 0x55);
  // The last directory entry's extra field said to run past the archive's
  // end: the reader skips it with a seek, which a file allows past its end
  // and memory does not; neither passes it.
  std::string long_extra = good;
  // The signature opens each central directory entry, so the last match is the last entry. The
  // length 4 is given explicitly so that the string is taken by count.
  const std::size_t last_entry = good.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(last_entry, std::string::npos);
  // Offset 30 of such an entry holds the length of its extra field, and 0xFFFF makes that 65,535
  // bytes.
  long_extra[last_entry + 30] = static_cast<char>(0xFF);
  long_extra[last_entry + 31] = static_cast<char>(0xFF);
  struct row {
    const char* what;
    std::string bytes;
  };
  // The damage is met at different stages, so these cases require just some reason and not a
  // particular text. Half of an archive has lost the record at its end, from which a reader finds
  // the directory.
  const std::vector<row> rows = {
      {"not a zip", "this is not an archive at all"},
      {"empty", ""},
      {"cut before its central directory", good.substr(0, good.size() / 2)},
      {"a payload byte changed", flipped},
      {"a directory entry running past the end", long_extra},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_NE(vlx::firmware_archive_check::check_memory(r.bytes.data(), r.bytes.size()), "");
    const std::string p = (dir / "t.nzr").string();
    std::ofstream(p, std::ios::binary) << r.bytes;
    EXPECT_NE(vlx::firmware_archive_check::check_file(p), "");
  }
  // The length decides and not the pointer: with 0 bytes the two letters are never looked at. A
  // file that cannot be opened gives the same reason.
  EXPECT_EQ(vlx::firmware_archive_check::check_memory("PK", 0), "not a zip archive");
  EXPECT_EQ(vlx::firmware_archive_check::check_file((dir / "missing").string()), "not a zip archive");
}

}  // namespace
