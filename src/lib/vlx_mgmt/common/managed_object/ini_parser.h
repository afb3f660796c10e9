// INI settings: one dictionary, loaded once, read through the iniparser
// library. Keys are "section:key" ("mzl:nbm" is the key nbm of section mzl).
#pragma once

#include <cstdio>
#include <string>

#include <boost/shared_ptr.hpp>

struct _dictionary_;

namespace vlx {

class ini_parser {
 public:
  virtual ~ini_parser() = default;
  virtual int getnsec() const = 0;
  // The name of section n, or the empty text when there is no such section.
  virtual std::string getsecname(int n) const = 0;
  virtual void dump_ini(std::FILE* out) const = 0;
  virtual void dump(std::FILE* out) const = 0;
  virtual std::string getstring(const std::string& key, const std::string& def) const = 0;
  virtual int getint(const std::string& key, int def) const = 0;
  virtual double getdouble(const std::string& key, double def) const = 0;
  virtual int getboolean(const std::string& key, int def) const = 0;
  virtual void setstring(const std::string& key, const std::string& value) = 0;
  virtual void unset(const std::string& key) = 0;
  virtual int find_entry(const std::string& key) const = 0;
};

using ini_parser_ptr = boost::shared_ptr<ini_parser>;

class ini_parser_impl : public ini_parser {
 public:
  // Loads the file once. No path, or a file that cannot be read, gives an
  // empty dictionary, so every getter answers its default.
  explicit ini_parser_impl(boost::shared_ptr<const std::string> path);
  ~ini_parser_impl() override;
  ini_parser_impl(const ini_parser_impl&) = delete;
  ini_parser_impl& operator=(const ini_parser_impl&) = delete;

  int getnsec() const override;
  std::string getsecname(int n) const override;
  void dump_ini(std::FILE* out) const override;
  void dump(std::FILE* out) const override;
  std::string getstring(const std::string& key, const std::string& def) const override;
  int getint(const std::string& key, int def) const override;
  double getdouble(const std::string& key, double def) const override;
  int getboolean(const std::string& key, int def) const override;
  // The settings are never written: throws std::runtime_error
  // "setstring not implemented".
  void setstring(const std::string& key, const std::string& value) override;
  void unset(const std::string& key) override;
  int find_entry(const std::string& key) const override;

 private:
  _dictionary_* dict_;
};

}  // namespace vlx
