// The version a firmware archive would give one flash module: the version the
// module would run after an update from that archive. Only the device
// library reads archives, so the version is asked of the device API with the
// module's handle and the archive's path.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_common/common/software_version.h"

namespace vlx {

class mzl_api;

class firmware_version : public software_version {
 public:
  firmware_version(uint32_t major, uint32_t minor, uint32_t micro, uint32_t revision)
      : software_version(major, minor, micro, revision) {}
  ~firmware_version() override = default;
  firmware_version(const firmware_version&) = default;
  firmware_version& operator=(const firmware_version&) = default;

  // The version after an update of the module from the archive. A non-zero
  // code or domain in `err` afterwards means the archive could not be read
  // for that module; an update that does not state all four parts gives
  // 0.0.0.0.
  static firmware_version from_nbm_firmware(const boost::shared_ptr<mzl_api>& mzl, void* nbm,
                                            const std::string& path, vlx_error& err);

  // "major.minor.micro/revision", or the revision alone when the first three
  // parts are 0. The slash keeps it apart from the dotted base text; it is
  // the key under which the firmware store files archives.
  std::string format() const;
};

}  // namespace vlx
