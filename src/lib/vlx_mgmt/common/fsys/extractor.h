// Unpacks a tar archive, plain or compressed with gzip or bzip2, into a
// directory. Every member must stay inside the target: an absolute name, a
// ".." component, a link that leads outside, a hard link to something not
// unpacked before, or a path through a link or onto one is refused with
// ioerror and nothing is written for that member.
#pragma once

#include <libtar.h>

#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>

#include "vlx_mgmt/common/fsys/compression.h"

namespace vlx {

class extractor {
 public:
  class ioerror : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Throws ioerror when the archive cannot be opened.
  extractor(const std::string& archive_path, compression::type type);
  virtual ~extractor();
  extractor(const extractor&) = delete;
  extractor& operator=(const extractor&) = delete;

  // Every member below the destination, or with a non-empty pattern only
  // the members whose names match that shell-style glob. Throws ioerror.
  void extract(const boost::filesystem::path& destination, const std::string& pattern);

 private:
  std::string path_;
  TAR* tar_ = nullptr;
};

}  // namespace vlx
