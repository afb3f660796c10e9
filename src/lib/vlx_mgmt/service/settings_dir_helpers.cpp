/*
 * Settles and checks the directories of a service, and moves files that were once kept under the
 * static data directory into the runtime data directory. The constructor does all the checking
 * through lookup_dirs(), so an object that exists has passed every check. The two migrate methods
 * build on that: both find the old path with find_old_runtime_path() and copy it below
 * runtime_data_dir_. For them, having nothing to migrate is success.
 */
#include "vlx_mgmt/service/settings_dir_helpers.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace vlx {

// A file of this name in a probed directory is overwritten and then deleted.
const char* const settings_dir_helpers::PROBE_FILE = ".dmr_tmp";

settings_dir_helpers::settings_dir_helpers(const std::string& product_name,
                                           const std::string& static_data_dir,
                                           const std::string& runtime_data_dir,
                                           const std::string& config_dir, const std::string& public_dir)
    : product_name_(product_name) {
  lookup_dirs(static_data_dir, runtime_data_dir, config_dir, public_dir);
}

// The arguments are copies so that defaults can be filled in. Checks run in the order static,
// documentation, runtime, config, public, and the first failure ends them; a runtime directory
// created by then stays.
void settings_dir_helpers::lookup_dirs(std::string static_data_dir, std::string runtime_data_dir,
                                       std::string config_dir, std::string public_dir) {
  if (runtime_data_dir.empty()) runtime_data_dir = "/var/lib/vlx/";
  if (static_data_dir.empty()) static_data_dir = "/usr/share/vlx/";
  if (config_dir.empty()) config_dir = "/etc/vlx/";
  if (public_dir.empty()) public_dir = "/var/run/";
  // The only directory without an argument: product "foo" gives "/usr/share/doc/foo/".
  const std::string doc_dir = "/usr/share/doc/" + product_name_ + "/";
  auto is_dir = [](const std::string& p) { return fs::is_directory(p); };
  try {
    // The stored path is fixed against the working directory of this moment, so a later chdir does
    // not affect it. Error messages show the path as the caller gave it.
    static_data_dir_ = fs::absolute(static_data_dir).string();
    if (!is_dir(static_data_dir)) {
      throw std::runtime_error("Static data directory (" + static_data_dir +
                               ") does not exist.  Files were not properly installed.");
    }
    doc_data_dir_ = fs::absolute(doc_dir).string();
    if (!is_dir(doc_dir)) throw std::runtime_error("Documentation directory (" + doc_dir + ") does not exist.");
    runtime_data_dir_ = fs::absolute(runtime_data_dir).string();
    if (!fs::exists(runtime_data_dir)) {
      boost::system::error_code ec;
      // Creates one level only: for "/a/b" the directory "/a" must exist already. The error_code
      // form lets the failure be reported with the text below.
      fs::create_directory(runtime_data_dir, ec);
      if (ec) {
        throw std::runtime_error("Failed to create runtime data directory (" + runtime_data_dir +
                                 "). Please assure that this application has write permissions.  Error: " +
                                 ec.message());
      }
    }
    // Reached with an existing path of any kind, so a plain file in the directory's place is
    // caught here.
    if (!is_dir(runtime_data_dir)) {
      throw std::runtime_error("Runtime data path (" + runtime_data_dir +
                               ") is not a directory. Please remove the file and try running the "
                               "application again.");
    }
    if (!check_write_permissions(runtime_data_dir)) {
      throw std::runtime_error("Permission denied while trying to access runtime data directory (" +
                               runtime_data_dir + "). Are you running as root?");
    }
    config_dir_ = fs::absolute(config_dir).string();
    if (!is_dir(config_dir)) {
      throw std::runtime_error("Config directory (" + config_dir +
                               ") does not exist.  Files were not properly installed.");
    }
    public_dir_ = fs::absolute(public_dir).string();
    if (!is_dir(public_dir)) throw std::runtime_error("Public directory (" + public_dir + ") does not exist.");
  } catch (const fs::filesystem_error& e) {
    // Errors raised by the file system calls themselves become plain runtime errors; those thrown
    // above pass through unchanged.
    throw std::runtime_error(e.what());
  }
}

// Tries a real write instead of reading permission bits, so a read-only file system is noticed
// too.
bool settings_dir_helpers::check_write_permissions(const std::string& dir) {
  if (!fs::exists(dir)) return false;
  const fs::path probe = fs::path(dir) / PROBE_FILE;
  {
    std::ofstream out(probe.string(), std::ios::out | std::ios::trunc);
    if (!out) return false;
    out << ' ';
  }
  // The stream is closed by the end of the block above. This form of remove() throws on failure,
  // which lookup_dirs() turns into its own exception.
  fs::remove(probe);
  return true;
}

// Returns an empty string when nothing qualifies. With a single candidate, both values of search
// give the same result.
std::string settings_dir_helpers::find_old_runtime_path(const std::string& name, bool is_directory,
                                                        bool search) const {
  const std::vector<fs::path> candidates = {fs::path(static_data_dir_) / name};
  auto qualifies = [&](const fs::path& p) {
    // The kind has to match: a directory called "state.ini" is not found when a file is wanted.
    return fs::exists(p) && fs::is_directory(p) == is_directory;
  };
  if (search) {
    for (const auto& c : candidates) {
      if (qualifies(c)) return c.string();
    }
    return std::string();
  }
  return qualifies(candidates.front()) ? candidates.front().string() : std::string();
}

// Merges the source tree into the target, which may already hold files; entries found only in the
// target stay.
bool settings_dir_helpers::copy_all_files(const std::string& source, const std::string& target,
                                          bool stop_on_error, bool overwrite) {
  if (!fs::exists(target)) {
    boost::system::error_code ec;
    fs::create_directories(target, ec);
    if (ec) {
      std::fprintf(stderr, "Failed to create directory: %s. Error: %s\n", target.c_str(), ec.message().c_str());
      return false;
    }
  }
  boost::system::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) {
    std::fprintf(stderr, "Error iterating directory: %s, error: %s", source.c_str(), ec.message().c_str());
    return true;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      std::fprintf(stderr, "Error iterating directory: %s, error: %s", source.c_str(), ec.message().c_str());
      break;
    }
    const fs::path entry = it->path();
    try {
      if (fs::is_directory(entry)) {
        // A nested call fails when its target cannot be created or, with stop_on_error, when a
        // file cannot be copied; either ends the whole copy.
        if (!copy_all_files(entry.string(), (fs::path(target) / entry.filename()).string(), stop_on_error,
                            overwrite)) {
          return false;
        }
        continue;
      }
      const std::string dest = target + "/" + entry.filename().string();
      // A file already present in the target is kept and does not count as an error.
      if (!overwrite && fs::exists(dest)) continue;
      fs::copy_file(entry, dest, fs::copy_option::overwrite_if_exists);
    } catch (const fs::filesystem_error& e) {
      std::fprintf(stderr, "Failed to copy file: %s\n", e.what());
      if (stop_on_error) return false;
    }
  }
  return true;
}

// The old directory is removed only after the copy has returned true.
bool settings_dir_helpers::migrate_runtime_data_dir(const std::string& name, bool overwrite,
                                                    bool stop_on_error, bool remove_old) const {
  const std::string old_dir = find_old_runtime_path(name, true, true);
  const fs::path new_dir = fs::path(runtime_data_dir_) / name;
  if (old_dir.empty() || !fs::is_directory(old_dir)) return true;
  if (!copy_all_files(old_dir, new_dir.string(), stop_on_error, overwrite)) return false;
  if (remove_old) {
    boost::system::error_code ec;
    // The error code is ignored, so leftovers of the old directory do not change the result.
    fs::remove_all(old_dir, ec);
  }
  return true;
}

bool settings_dir_helpers::migrate_runtime_file(const std::string& name, bool overwrite, bool remove_old,
                                                bool search) const {
  const std::string old_file = find_old_runtime_path(name, false, search);
  const fs::path new_file = fs::path(runtime_data_dir_) / name;
  if (old_file.empty() || !fs::exists(old_file) || fs::is_directory(old_file)) return true;
  // The old file stays in this case even with remove_old, because nothing was copied from it.
  if (!overwrite && fs::exists(new_file)) return true;
  try {
    fs::copy_file(old_file, new_file, fs::copy_option::overwrite_if_exists);
    // A failed removal lands in the handler below and gives false, although the new file is
    // already in place.
    if (remove_old) fs::remove(old_file);
    return true;
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "Failed to migrate file: %s\n", e.what());
    return false;
  }
}

}  // namespace vlx
