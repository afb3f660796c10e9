// INI settings for the tests of the registries' interval readers: a real
// file read through the real parser, and a parser that records the keys it
// is asked for.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/managed_object/ini_parser.h"

namespace ini_test {

// An INI file in /tmp, removed at the end.
class ini_file {
 public:
  explicit ini_file(const std::string& text) {
    char name[] = "/tmp/vlx_ini_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
    path_ = name;
    std::ofstream(path_) << text;
  }
  ~ini_file() { std::remove(path_.c_str()); }
  ini_file(const ini_file&) = delete;
  ini_file& operator=(const ini_file&) = delete;

  boost::shared_ptr<const std::string> path() const {
    return boost::make_shared<const std::string>(path_);
  }

 private:
  std::string path_;
};

// An INI file read once through the real parser.
class ini_settings {
 public:
  explicit ini_settings(const std::string& text)
      : file_(text), parser_(new vlx::ini_parser_impl(file_.path())) {}
  const vlx::ini_parser_ptr& parser() const { return parser_; }

 private:
  ini_file file_;
  vlx::ini_parser_ptr parser_;
};

// Answers every key with its default and remembers what it was asked.
class recording_parser : public vlx::ini_parser {
 public:
  int getnsec() const override { return 0; }
  std::string getsecname(int) const override { return {}; }
  void dump_ini(std::FILE*) const override {}
  void dump(std::FILE*) const override {}
  std::string getstring(const std::string& k, const std::string& d) const override {
    asked.push_back(k);
    return d;
  }
  int getint(const std::string& k, int d) const override {
    asked.push_back(k);
    return d;
  }
  double getdouble(const std::string& k, double d) const override {
    asked.push_back(k);
    return d;
  }
  int getboolean(const std::string& k, int d) const override {
    asked.push_back(k);
    return d;
  }
  void setstring(const std::string&, const std::string&) override {}
  void unset(const std::string&) override {}
  int find_entry(const std::string&) const override { return 0; }
  mutable std::vector<std::string> asked;
};

}  // namespace ini_test
