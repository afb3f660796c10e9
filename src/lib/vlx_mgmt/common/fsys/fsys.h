// The file-system toolbox of the management services: the temporary root,
// uniquely named temporary directories, tree copies, bzip2 tar packing and
// unpacking, and deleting a file. Every operation but get_temp_path reports
// its failures on the caller's logger and none throws for them.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <regex>

#include "vlx_logger/vlx_logger.h"

namespace vlx {

class fsys {
 public:
  // TMPDIR when it is set (even to an empty text), else "/tmp".
  static std::string get_temp_path();
  // A new directory named after a random uuid under the temporary root,
  // with `name` inside it when not empty; the empty path on failure.
  static boost::filesystem::path make_temp_path(const vlx_logger& logger, const std::string& name);
  // Copies every entry of source into target (created as one directory
  // when missing). Files are never overwritten; a link to a file is copied
  // as the file, a link to a directory as a link and never entered, so a
  // loop of links cannot recurse without end.
  static bool copy_tree(const vlx_logger& logger, const boost::filesystem::path& source,
                        const boost::filesystem::path& target);
  // The same for the top-level entries whose whole name matches `filter`;
  // a selected directory is copied whole.
  static bool copy_tree_filtered(const vlx_logger& logger, const boost::filesystem::path& source,
                                 const std::regex& filter, const boost::filesystem::path& target);
  // A bzip2 tar archive of everything below source, members named relative
  // to it. The archive file must not exist yet.
  static bool archive_tree(const vlx_logger& logger, const boost::filesystem::path& source,
                           const boost::filesystem::path& archive);
  static bool extract_archive(const vlx_logger& logger, const boost::filesystem::path& archive,
                              const boost::filesystem::path& target);
  // True when the path is absent afterwards (a dangling link counts as
  // absent and stays).
  static bool delete_file_if_exists(const vlx_logger& logger, const boost::filesystem::path& path);

  // The path in double quotes, a quote or ampersand inside it preceded by
  // an ampersand.
  static std::string quoted(const boost::filesystem::path& path);
};

}  // namespace vlx
