// Where the provider finds its installed files: the configuration
// "smis.conf", the directory of the logging properties and the directory
// of the hypervisor's "slp.reg". Every one lies under a root prefix, read
// once from the environment variable VLX_SMIS_ROOT when the provider
// singleton is created (unset or empty: the system's own paths), so that a
// test can install the provider under a directory of its own. Nothing else
// reads the variable.
#pragma once

#include <string>

namespace cimple {

class smis_paths {
 public:
  // The root the environment names now.
  static smis_paths from_environment();
  explicit smis_paths(std::string root = {});

  const std::string& root() const { return root_; }
  // "<root>/etc/opt/vlx/cim/smis.conf".
  std::string config_file() const;
  // "<root>/etc/cim/vlx": the default properties file is
  // "logcfg/logcfg_smis.properties" below it.
  std::string logging_dir() const;
  // "<root>/etc": the directory that holds "slp.reg".
  std::string slp_dir() const;

 private:
  std::string root_;
};

}  // namespace cimple
