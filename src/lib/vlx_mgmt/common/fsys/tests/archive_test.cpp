// Tar archives and the file-system toolbox over real files in a temporary
// directory: round trips in the three compressions, member names as the
// system's own tar lists them, the extractor's guard, the archive's
// creation rules, and the tree copies.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <boost/filesystem.hpp>

#include "vlx_mgmt/common/fsys/archiver.h"
#include "vlx_mgmt/common/fsys/extractor.h"
#include "vlx_mgmt/common/fsys/fsys.h"
#include "vlx_testing/capture_appender.h"
#include "vlx_testing/command_output.h"
#include "vlx_testing/read_file.h"
#include "vlx_testing/temp_dir.h"

namespace fs = boost::filesystem;

namespace {

// The stream is a temporary, closed at the end of its statement, so the text is in the file when
// the function returns. An existing file is replaced.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p.string()) << text;
}

std::string slurp(const fs::path& p) { return vlx_testing::read_file(p.string()); }

using vlx_testing::lines_of;
using vlx_testing::run_command;

// Gives each test a new source tree with a top-level file, a nested file and a relative link, and
// captures the log so that tests can count messages.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appender_ = std::make_shared<vlx_testing::capture_appender>();
    // Loggers pass their events up to the root, so the appender there also sees messages from the
    // archiver, extractor and compression loggers. The level admits debug lines, which the
    // deletion test counts.
    log4cxx::Logger::getRootLogger()->addAppender(appender_);
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getAll());
    logger_ = vlx::get_logger("archive_test");
    src_ = d_.string() + "/src";
    write(src_ / "a.log", "alpha\n");
    write(src_ / "dir" / "b.log", "beta\n");
    fs::create_symlink("a.log", src_ / "link");
  }
  // The root logger outlives the test, so an appender left on it would go on collecting in the
  // next one.
  void TearDown() override { log4cxx::Logger::getRootLogger()->removeAppender(appender_); }

  // Counts the messages that contain the text; one that contains it twice counts once.
  std::size_t logged(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& m : appender_->messages()) n += m.find(part) != std::string::npos;
    return n;
  }

  // Must stay declared before d_, which is initialised from it.
  vlx_testing::temp_dir dir_{"vlx_archive_"};
  fs::path d_{dir_.str()};
  fs::path src_;
  vlx::vlx_logger logger_;
  std::shared_ptr<vlx_testing::capture_appender> appender_;
};

TEST_F(ArchiveTest, RoundTripsInEveryCompressionWithRelativeMembers) {
  struct row {
    vlx::compression::type type;
    const char* list_flag;
  };
  // The value 3 names no compression, so get_compression_interface returns null and the archive is
  // a plain tar, listed with the same flag as the first row.
  const row rows[] = {{vlx::compression::UNCOMPRESSED, "-tf"},
                      {vlx::compression::GZIP, "-tzf"},
                      {vlx::compression::BZIP2, "-tjf"},
                      {static_cast<vlx::compression::type>(3), "-tf"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    const fs::path archive = d_.string() + "/out" + std::to_string(r.type) + ".tar";
    const fs::path target = d_.string() + "/x" + std::to_string(r.type);
    {
      // The inner block destroys the archiver before tar reads the file; until then the end blocks
      // and the compressed stream's trailer are missing.
      vlx::archiver a(archive.string(), r.type);
      a.append_tree(src_, fs::path());
    }
    // Compared as a set because the members follow the directory's listing order, which is not
    // fixed. The source has no entry of its own.
    EXPECT_EQ(lines_of(run_command(std::string("tar ") + r.list_flag + " " + archive.string())),
              (std::set<std::string>{"a.log", "dir/", "dir/b.log", "link"}));
    fs::create_directory(target);
    {
      vlx::extractor x(archive.string(), r.type);
      x.extract(target, "");
    }
    EXPECT_EQ(slurp(target / "a.log"), "alpha\n");
    EXPECT_EQ(slurp(target / "dir" / "b.log"), "beta\n");
    EXPECT_TRUE(fs::is_symlink(target / "link"));
    EXPECT_EQ(fs::read_symlink(target / "link").string(), "a.log");
  }
}

TEST_F(ArchiveTest, NamesInTheArchiveFollowTheGivenPrefix) {
  const fs::path archive = d_ / "named.tar";
  {
    vlx::archiver a(archive.string(), vlx::compression::UNCOMPRESSED);
    a.append_tree(src_, fs::path("logs"));
  }
  // With a name given, the source gets its own entry, "logs/", which the empty name in the round
  // trip leaves out.
  EXPECT_EQ(lines_of(run_command("tar -tf " + archive.string())),
            (std::set<std::string>{"logs/", "logs/a.log", "logs/dir/", "logs/dir/b.log", "logs/link"}));

  const fs::path target = d_ / "some";
  fs::create_directory(target);
  vlx::extractor x(archive.string(), vlx::compression::UNCOMPRESSED);
  // fnmatch runs without flags, so the star also matches "/": the pattern takes "logs/dir" and
  // "logs/dir/b.log". The entry "logs" does not match, so that directory appears just as the
  // parent of what is unpacked.
  x.extract(target, "logs/dir*");
  EXPECT_TRUE(fs::exists(target / "logs" / "dir" / "b.log"));
  EXPECT_FALSE(fs::exists(target / "logs" / "a.log"));
}

// A plain tar archive of one member written byte by byte, so that the
// member can carry a name no well-behaved archiver writes.
void write_raw_tar(const fs::path& archive, const std::string& name, char type,
                   const std::string& link, const std::string& body) {
  // Starts as zeros, so fields not written below are empty and shorter texts end in a zero.
  std::string header(512, '\0');
  // Replaces as many bytes as it writes, which keeps the header at 512. The name field holds 100
  // bytes; the mode written next would overwrite the rest of a longer name, so the temporary path
  // has to stay short.
  auto put = [&](std::size_t at, const std::string& v) { header.replace(at, v.size(), v); };
  // Writes width - 1 digits and leaves the field's last byte zero: 0644 in width 8 becomes
  // "0000644".
  auto octal = [](unsigned long v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lo", width - 1, v);
    return std::string(buf);
  };
  put(0, name);
  put(100, octal(0644, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(body.size(), 12));
  put(136, octal(0, 12));
  // The checksum is defined with its own field read as eight spaces, so they must be in place
  // before the sum is taken.
  put(148, "        ");
  header[156] = type;
  put(157, link);
  // The explicit length keeps the zero that ends the magic; built from the literal alone, the
  // string would stop before it.
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  unsigned long sum = 0;
  // The bytes are added as unsigned values; a signed char above 127 would lower the sum.
  for (unsigned char c : header) sum += c;
  // Width 7 gives six digits, and the two spaces left after them end the number.
  put(148, octal(sum, 7));
  std::string data = header + body;
  // Pads the body to a whole block: 8 bytes get 504 zeros. The outer remainder makes an empty body
  // add 0 instead of 512.
  data.append((512 - body.size() % 512) % 512, '\0');
  // Two blocks of zeros mark the end of a tar archive.
  data.append(1024, '\0');
  std::ofstream(archive.string(), std::ios::binary) << data;
}

// Members that would land outside the target are refused and nothing is
// written for them.
TEST_F(ArchiveTest, TheExtractorKeepsEveryMemberInsideTheTarget) {
  const fs::path outside = d_ / "outside";
  // Two levels below outside, so a member that climbs out still lands in the test's own directory,
  // where it can be looked for: "a/../../x" would become outside/inner/x.
  const fs::path target = outside / "inner" / "target";
  fs::create_directories(target);
  struct row {
    const char* what;
    std::string name;
    char type;
    std::string link;
    fs::path escaped;
  };
  // The types are tar's own: '0' a file, '1' a hard link, '2' a symbolic link. For "d/up" the
  // first ".." leads from d to the target and the second would leave it, so the link is refused.
  const row rows[] = {
      {"an absolute name", (outside / "x").string(), '0', "", outside / "x"},
      {"a .. component", "a/../../x", '0', "", outside / "inner" / "x"},
      {"a link to /etc", "etc", '2', "/etc", target / "etc"},
      {"a link climbing out", "d/up", '2', "../../..", target / "d" / "up"},
      {"a hard link to a file outside", "h", '1', "/etc/hostname", target / "h"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path archive = d_ / "evil.tar";
    // Each row overwrites the same archive file. Links carry no body, so their size field is 0.
    write_raw_tar(archive, r.name, r.type, r.link, r.type == '0' ? "payload\n" : "");
    vlx::extractor x(archive.string(), vlx::compression::UNCOMPRESSED);
    try {
      x.extract(target, "");
      ADD_FAILURE() << "extracted";
    } catch (const vlx::extractor::ioerror& e) {
      // rfind from position 0 can match just at the start, so this checks the prefix and leaves
      // the system's error text free.
      EXPECT_EQ(std::string(e.what()).rfind("Read failed for archive " + archive.string() + ": ", 0), 0u)
          << e.what();
    }
    // Also shows that no parent directory such as "a" or "d" was made before the refusal.
    EXPECT_TRUE(fs::is_empty(target));
    // symlink_status does not follow links, so a link written by mistake is seen even if it leads
    // nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.escaped)));
  }
  // The same guard through the toolbox, for a bzip2 archive.
  fs::create_directories(d_ / "linked");
  // The archiver stores this link as it is, so the refusal comes from the extractor.
  fs::create_symlink("/etc", d_ / "linked" / "etc");
  {
    vlx::archiver a((d_ / "link.tar.bz2").string(), vlx::compression::BZIP2);
    a.append_tree(d_ / "linked", fs::path());
  }
  EXPECT_FALSE(vlx::fsys::extract_archive(logger_, d_ / "link.tar.bz2", target));
  // The extractors in the loop above throw without logging this text, so the one message comes
  // from extract_archive.
  EXPECT_EQ(logged("Archive extraction failed: Read failed for archive "), 1u);
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(ArchiveTest, AnArchiveIsCreatedNewWithExactBitsAndNeverThroughALink) {
  // Under this mask a plain open with 0644 would create the file as 0600, so the check of the bits
  // below depends on the fchmod in open_frontend.
  const mode_t old_mask = ::umask(077);
  const fs::path bz = d_ / "new.tar.bz2";
  { vlx::archiver a(bz.string(), vlx::compression::BZIP2); }
  struct stat st {};
  ASSERT_EQ(::stat(bz.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ::umask(old_mask);

  // An existing file, a planted link and a missing directory are refused.
  const fs::path victim = d_ / "victim";
  write(victim, "keep\n");
  fs::create_symlink(victim, d_ / "planted.tar.bz2");
  // The first two fail because O_CREAT with O_EXCL rejects a name that exists, even as a link; the
  // third fails because its directory is missing.
  for (const fs::path& p : {bz, d_ / "planted.tar.bz2", d_ / "missing" / "a.tar.bz2"}) {
    SCOPED_TRACE(p.string());
    try {
      vlx::archiver a(p.string(), vlx::compression::BZIP2);
      ADD_FAILURE() << "opened";
    } catch (const vlx::archiver::ioerror& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to initialize tar file " + p.string() + ": ", 0), 0u);
    }
  }
  EXPECT_EQ(slurp(victim), "keep\n");
  // Comes from the compression logger, since a bzip2 archive is opened through its hook.
  EXPECT_EQ(logged("Failed to open file " + (d_ / "missing" / "a.tar.bz2").string()), 1u);
  EXPECT_FALSE(vlx::fsys::archive_tree(logger_, src_, bz));
  EXPECT_EQ(logged("Archive creation failed: Failed to initialize tar file "), 1u);
}

TEST_F(ArchiveTest, TreeCopiesNeverOverwriteAndNeverEnterDirectoryLinks) {
  // Leads back to src_ itself, so a copy that entered it would never end.
  fs::create_symlink("..", src_ / "dir" / "up");  // a loop
  const fs::path target = d_ / "copy";
  ASSERT_TRUE(vlx::fsys::copy_tree(logger_, src_, target));
  EXPECT_EQ(slurp(target / "dir" / "b.log"), "beta\n");
  EXPECT_FALSE(fs::is_symlink(target / "link"));  // a link to a file becomes the file
  EXPECT_EQ(slurp(target / "link"), "alpha\n");
  EXPECT_TRUE(fs::is_symlink(target / "dir" / "up"));

  // Again onto the same target: the first file met fails and stays.
  write(target / "a.log", "changed\n");
  // The outcome does not depend on the listing order: whichever entry comes first, it or something
  // inside it already exists in the target.
  EXPECT_FALSE(vlx::fsys::copy_tree(logger_, src_, target));
  EXPECT_EQ(slurp(target / "a.log"), "changed\n");
  EXPECT_GE(logged("Failed to copy file system entity ("), 1u);

  // The target is created as a single level, so with "no" missing the call fails and must not
  // leave that parent behind.
  EXPECT_FALSE(vlx::fsys::copy_tree(logger_, src_, d_ / "no" / "parent"));
  EXPECT_EQ(logged("Cannot create target directory " + (d_ / "no" / "parent").string() +
                   " within stage directory: "),
            1u);
  EXPECT_FALSE(fs::exists(d_ / "no"));

  write(src_ / "abc", "1");
  write(src_ / "xabc", "2");
  // The whole name has to match, so "abc" is taken and "xabc" is not. "b.log" does not match
  // either but arrives with "dir", whose content is not filtered.
  ASSERT_TRUE(vlx::fsys::copy_tree_filtered(logger_, src_, std::regex("a.*|dir"), d_ / "f"));
  EXPECT_TRUE(fs::exists(d_ / "f" / "abc"));
  EXPECT_TRUE(fs::exists(d_ / "f" / "a.log"));
  EXPECT_TRUE(fs::exists(d_ / "f" / "dir" / "b.log"));
  EXPECT_FALSE(fs::exists(d_ / "f" / "xabc"));
  EXPECT_FALSE(fs::exists(d_ / "f" / "link"));
}

TEST_F(ArchiveTest, TemporaryPathsAndDeletion) {
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer getenv returned; afterwards old just
  // tells whether the variable was set.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", dir_.str().c_str(), 1);
  EXPECT_EQ(vlx::fsys::get_temp_path(), dir_.str());
  const fs::path a = vlx::fsys::make_temp_path(logger_, "");
  const fs::path b = vlx::fsys::make_temp_path(logger_, "inner");
  EXPECT_EQ(a.parent_path(), d_);
  EXPECT_EQ(b.filename(), "inner");
  EXPECT_TRUE(fs::is_directory(b));
  // Two calls draw different uuids; b has one more level, so its parent is the directory to
  // compare.
  EXPECT_NE(a, b.parent_path());
  ::unsetenv("TMPDIR");
  EXPECT_EQ(vlx::fsys::get_temp_path(), "/tmp");
  if (old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);

  fs::create_symlink(d_ / "nothing", d_ / "dangling");
  write(d_ / "full" / "f", "x");
  fs::create_directory(d_ / "empty");
  EXPECT_TRUE(vlx::fsys::delete_file_if_exists(logger_, d_ / "absent"));
  // The existence check follows the link and finds nothing, so the call succeeds without removing
  // it.
  EXPECT_TRUE(vlx::fsys::delete_file_if_exists(logger_, d_ / "dangling"));
  EXPECT_TRUE(fs::is_symlink(d_ / "dangling"));
  // The removal is not recursive, so a directory that still holds a file is an error.
  EXPECT_FALSE(vlx::fsys::delete_file_if_exists(logger_, d_ / "full"));
  EXPECT_EQ(logged("Error deleting file: "), 1u);
  EXPECT_TRUE(vlx::fsys::delete_file_if_exists(logger_, d_ / "empty"));
  EXPECT_FALSE(fs::exists(d_ / "empty"));
  // This is a debug line, written just before a removal is tried; paths that count as absent
  // return earlier and log nothing.
  EXPECT_EQ(logged("Deleting file \"" + (d_ / "empty").string() + "\" ..."), 1u);
}

}  // namespace
