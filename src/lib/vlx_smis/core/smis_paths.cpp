/*
 * Builds the provider's file locations by putting one root prefix, stripped of trailing slashes,
 * before fixed absolute paths; a root of "/tmp/x//" gives "/tmp/x/etc".
 */
#include "vlx_smis/core/smis_paths.h"

#include <cstdlib>
#include <utility>

namespace cimple {

smis_paths smis_paths::from_environment() {
  // getenv answers null for an unset variable, and a std::string must not be built from null.
  const char* root = std::getenv("VLX_SMIS_ROOT");
  return smis_paths(root ? root : "");
}

smis_paths::smis_paths(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string smis_paths::config_file() const { return root_ + "/etc/opt/vlx/cim/smis.conf"; }

std::string smis_paths::logging_dir() const { return root_ + "/etc/cim/vlx"; }

std::string smis_paths::slp_dir() const { return root_ + "/etc"; }

}  // namespace cimple
