#include "vlx_mgmt/common/managed_object/ini_parser.h"

#include <iniparser.h>

#include <new>
#include <stdexcept>

namespace vlx {

namespace {

// The dictionary keeps each section as an entry without a value, so a key
// that names a section (a file may hold "[host:host_dynamic_data]") is
// found with no text behind it; the library's typed getters would read
// that null text. Such a key, like a missing one, is a setting not set.
bool has_value(_dictionary_* dict, const std::string& key) {
  return iniparser_getstring(dict, key.c_str(), nullptr) != nullptr;
}

}  // namespace

ini_parser_impl::ini_parser_impl(boost::shared_ptr<const std::string> path) : dict_(nullptr) {
  if (path) {
    dict_ = iniparser_load(path->c_str());
  }
  if (dict_ == nullptr) {
    dict_ = dictionary_new(0);
  }
  if (dict_ == nullptr) {
    throw std::bad_alloc();
  }
}

ini_parser_impl::~ini_parser_impl() { iniparser_freedict(dict_); }

int ini_parser_impl::getnsec() const { return iniparser_getnsec(dict_); }

std::string ini_parser_impl::getsecname(int n) const {
  const char* name = iniparser_getsecname(dict_, n);
  return name ? std::string(name) : std::string();
}

void ini_parser_impl::dump_ini(std::FILE* out) const { iniparser_dump_ini(dict_, out); }

void ini_parser_impl::dump(std::FILE* out) const { iniparser_dump(dict_, out); }

std::string ini_parser_impl::getstring(const std::string& key, const std::string& def) const {
  const char* value = iniparser_getstring(dict_, key.c_str(), def.c_str());
  return value ? std::string(value) : def;
}

int ini_parser_impl::getint(const std::string& key, int def) const {
  if (!has_value(dict_, key)) return def;
  return iniparser_getint(dict_, key.c_str(), def);
}

double ini_parser_impl::getdouble(const std::string& key, double def) const {
  if (!has_value(dict_, key)) return def;
  return iniparser_getdouble(dict_, key.c_str(), def);
}

int ini_parser_impl::getboolean(const std::string& key, int def) const {
  if (!has_value(dict_, key)) return def;
  return iniparser_getboolean(dict_, key.c_str(), def);
}

void ini_parser_impl::setstring(const std::string&, const std::string&) {
  throw std::runtime_error("setstring not implemented");
}

void ini_parser_impl::unset(const std::string& key) { iniparser_unset(dict_, key.c_str()); }

int ini_parser_impl::find_entry(const std::string& key) const {
  return iniparser_find_entry(dict_, key.c_str());
}

}  // namespace vlx
