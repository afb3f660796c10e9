/*
 * Copies directory trees, packs and unpacks bzip2 tar archives, makes temporary directories and
 * deletes files, turning the errors it catches into a log line and a false or empty result. Both
 * tree copies run through copy_listing, which prepares the target, walks one directory level and
 * hands each selected entry to copy_entry. For a real directory that calls the unfiltered
 * copy_tree, so a filter acts on the top level alone. A copy stops at the first entry that fails
 * and leaves in place what it has already copied.
 */
#include "vlx_mgmt/common/fsys/fsys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/filesystem.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "vlx_mgmt/common/fsys/archiver.h"
#include "vlx_mgmt/common/fsys/extractor.h"

namespace fs = boost::filesystem;

namespace vlx {
namespace {

bool prepare_target(const vlx_logger& logger, const fs::path& target) {
  try {
    // Makes one level, so a missing parent throws and is reported below; a target that already
    // exists is accepted and copied into.
    if (!fs::exists(target)) fs::create_directory(target);
    return true;
  } catch (const fs::filesystem_error& e) {
    VLX_LOG_ERROR(logger, "Cannot create target directory " << target.string()
                                                            << " within stage directory: " << e.what());
    return false;
  }
}

// One entry of a listing into its destination.
bool copy_entry(const vlx_logger& logger, const fs::path& entry, const fs::path& dest) {
  try {
    const fs::file_status link_status = fs::symlink_status(entry);
    // symlink_status looks at the link itself and status at what it leads to; both are needed to
    // spot a link to a directory. A dangling link fails this test and goes on to copy_file, which
    // throws, so the copy fails.
    if (fs::is_symlink(link_status) && fs::is_directory(fs::status(entry))) {
      fs::copy_symlink(entry, dest);
      return true;
    }
    if (fs::is_directory(link_status)) {
      return fsys::copy_tree(logger, entry, dest);
    }
    fs::copy_file(entry, dest, fs::copy_option::fail_if_exists);
    return true;
  } catch (const fs::filesystem_error& e) {
    VLX_LOG_ERROR(logger, "Failed to copy file system entity (" << entry.string() << "): " << e.what());
    return false;
  }
}

template <typename Select>
bool copy_listing(const vlx_logger& logger, const fs::path& source, const fs::path& target,
                  Select select) {
  if (!prepare_target(logger, target)) return false;
  boost::system::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) {
    VLX_LOG_ERROR(logger, "Error iterating directory: " << fsys::quoted(source)
                                                        << ", error: " << ec.message());
    return true;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      VLX_LOG_ERROR(logger, "Error iterating directory: " << fsys::quoted(source)
                                                          << ", error: " << ec.message());
      break;
    }
    const fs::path entry = it->path();
    if (!select(entry.filename().string())) continue;
    if (!copy_entry(logger, entry, target / entry.filename())) return false;
  }
  return true;
}

}  // namespace

std::string fsys::get_temp_path() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr ? std::string(tmp) : std::string("/tmp");
}

std::string fsys::quoted(const fs::path& path) {
  std::string out = "\"";
  // For example, a"b&c comes out as "a&"b&&c".
  for (char c : path.string()) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  return out + "\"";
}

fs::path fsys::make_temp_path(const vlx_logger& logger, const std::string& name) {
  // With the name "inner" the result is root/uuid/inner, so a caller that cleans up has to remove
  // the parent as well.
  fs::path p = fs::path(get_temp_path()) / boost::uuids::to_string(boost::uuids::random_generator()());
  if (!name.empty()) p /= name;
  try {
    fs::create_directories(p);
    return p;
  } catch (const fs::filesystem_error& e) {
    VLX_LOG_ERROR(logger, "Failed to create temporary directory (" << p.string() << "): " << e.what());
    return fs::path();
  }
}

bool fsys::copy_tree(const vlx_logger& logger, const fs::path& source, const fs::path& target) {
  return copy_listing(logger, source, target, [](const std::string&) { return true; });
}

bool fsys::copy_tree_filtered(const vlx_logger& logger, const fs::path& source,
                              const std::regex& filter, const fs::path& target) {
  return copy_listing(logger, source, target,
                      [&](const std::string& name) { return std::regex_match(name, filter); });
}

bool fsys::archive_tree(const vlx_logger& logger, const fs::path& source, const fs::path& archive) {
  try {
    archiver a(archive.string(), compression::BZIP2);
    // append_tree recognises NO_CHANGE by address, so this separate empty path asks for members
    // named relative to source. The archive is finished when a is destroyed on leaving the block.
    a.append_tree(source, fs::path());
    return true;
  } catch (const archiver::ioerror& e) {
    VLX_LOG_ERROR(logger, "Archive creation failed: " << e.what());
    return false;
  }
}

bool fsys::extract_archive(const vlx_logger& logger, const fs::path& archive, const fs::path& target) {
  try {
    extractor x(archive.string(), compression::BZIP2);
    // The empty pattern selects every member. A refused member ends the extraction, and members
    // unpacked before it stay in target.
    x.extract(target, std::string());
    return true;
  } catch (const extractor::ioerror& e) {
    VLX_LOG_ERROR(logger, "Archive extraction failed: " << e.what());
    return false;
  }
}

bool fsys::delete_file_if_exists(const vlx_logger& logger, const fs::path& path) {
  try {
    if (!fs::exists(path)) return true;
    VLX_LOG_DEBUG(logger, "Deleting file " << quoted(path) << " ...");
    // Removes a link rather than what it leads to, and also an empty directory; a directory with
    // content throws and gives false.
    fs::remove(path);
    return true;
  } catch (const fs::filesystem_error& e) {
    VLX_LOG_ERROR(logger, "Error deleting file: " << e.what());
    return false;
  }
}

}  // namespace vlx
