// Packs a directory tree into a tar archive, plain or compressed with gzip
// or bzip2 (compression.h). The archive is complete only once the archiver
// is destroyed: the end-of-archive blocks and the stream's trailer are
// written then.
#pragma once

#include <libtar.h>

#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>

#include "vlx_mgmt/common/fsys/compression.h"

namespace vlx {

class archiver {
 public:
  class ioerror : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Compared by address: entries named by their paths on disk.
  static const boost::filesystem::path NO_CHANGE;

  // Creates the archive file. It must not exist yet, and a link in its
  // place is not followed: an archive is never written through a name
  // someone else planted. Throws ioerror.
  archiver(const std::string& archive_path, compression::type type);
  virtual ~archiver();
  archiver(const archiver&) = delete;
  archiver& operator=(const archiver&) = delete;

  // Appends the source directory and everything below it. With NO_CHANGE
  // every entry is named by its path on disk; with a name N the
  // directory's own entry is N and each member N + "/" + its relative path;
  // with an empty name the members carry their paths relative to the
  // source ("a.log", "dir/b.log") and the source itself has no entry, so
  // unpacking writes nothing outside the target. Links are stored as links.
  // Throws ioerror.
  void append_tree(const boost::filesystem::path& source, const boost::filesystem::path& name);

 private:
  void append_entry(const std::string& real, const std::string* saved);
  void append_children(const std::string& real, const std::string* saved);

  std::string path_;
  std::string source_;
  TAR* tar_ = nullptr;
};

}  // namespace vlx
