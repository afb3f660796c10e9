// A fresh temporary directory, removed with its contents; no test framework
// needed (vlx_testing/temp_dir.h adds the fixture that gives each test one).
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vlx_testing {

// Creates a new directory "<prefix>XXXXXX" under the system's temporary
// directory (unique even among processes and repeated runs); removes it and
// everything in it when destroyed.
class temp_dir {
 public:
  explicit temp_dir(const std::string &prefix = "vlx_test_") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = tmpl;
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace vlx_testing
