// The five directories a service of the management software works with,
// settled for one product: defaults applied, made absolute, checked (only
// the runtime data directory is created), the runtime data directory
// proven writable; and the migration of runtime files that older
// installations kept under the static data directory.
#pragma once

#include <string>

namespace vlx {

class settings_dir_helpers {
 public:
  // An empty argument selects the default. Throws std::runtime_error with
  // the reason when a directory is missing or unusable.
  settings_dir_helpers(const std::string& product_name, const std::string& static_data_dir,
                       const std::string& runtime_data_dir, const std::string& config_dir,
                       const std::string& public_dir);
  virtual ~settings_dir_helpers() = default;

  // True when a file can be created, written and removed in the directory.
  static bool check_write_permissions(const std::string& dir);
  static bool copy_all_files(const std::string& source, const std::string& target, bool stop_on_error,
                             bool overwrite);

  std::string find_old_runtime_path(const std::string& name, bool is_directory, bool search) const;
  bool migrate_runtime_data_dir(const std::string& name, bool overwrite, bool stop_on_error,
                                bool remove_old) const;
  bool migrate_runtime_file(const std::string& name, bool overwrite, bool remove_old, bool search) const;

  const std::string& runtime_data_dir() const { return runtime_data_dir_; }
  const std::string& static_data_dir() const { return static_data_dir_; }
  const std::string& doc_data_dir() const { return doc_data_dir_; }
  const std::string& config_dir() const { return config_dir_; }
  const std::string& public_dir() const { return public_dir_; }
  const std::string& product_name() const { return product_name_; }

  static const char* const PROBE_FILE;  // ".dmr_tmp"

 private:
  void lookup_dirs(std::string static_data_dir, std::string runtime_data_dir, std::string config_dir,
                   std::string public_dir);

  std::string runtime_data_dir_;
  std::string static_data_dir_;
  std::string doc_data_dir_;
  std::string config_dir_;
  std::string public_dir_;
  std::string product_name_;
};

}  // namespace vlx
