// The harness's own copies of CIM data: values, object paths, instances and
// class descriptions, their conversion to and from the neutral records a
// provider library sees, and the model path text of an object path.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cimkit/mi.h"

namespace cimserver {

// CIM operation status codes.
enum class cim_error : int {
  ok = 0,
  failed = 1,
  access_denied = 2,
  invalid_namespace = 3,
  invalid_parameter = 4,
  invalid_class = 5,
  not_found = 6,
  not_supported = 7,
  already_exists = 11,
  method_not_available = 16,
  method_not_found = 17,
};

const char* to_string(cim_error e);

struct object_path;
struct instance;

// A value of one of the types of mi.h (mi_type).
struct value {
  int type = 0;
  bool is_array = false;
  bool null = true;
  bool b = false;
  std::uint64_t u = 0;  // unsigned integers and char16
  std::int64_t s = 0;
  double r = 0;
  std::string text;  // string, datetime
  std::shared_ptr<object_path> ref;
  std::shared_ptr<instance> inst;
  std::vector<value> elems;  // arrays

  // Each member as initialised above: a value made this way is not first
  // cleared byte by byte, as a value-initialised aggregate of this size is
  // (the harness makes one per property of every instance it copies).
  value() noexcept {}

  static value boolean(bool x);
  static value unsigned_of(int type, std::uint64_t x);
  static value signed_of(int type, std::int64_t x);
  static value real_of(int type, double x);
  static value string(std::string x);
  static value datetime(std::string text);
  static value reference(object_path p);
  static value embedded(instance i);
  static value array_of(int type, std::vector<value> elems);
  static value null_of(int type, bool is_array = false);

  friend bool operator==(const value& a, const value& b);
};

using named_values = std::vector<std::pair<std::string, value>>;

struct object_path {
  std::string name_space;
  std::string class_name;
  named_values keys;

  const value* key(std::string_view name) const;
  friend bool operator==(const object_path& a, const object_path& b);
};

struct instance {
  std::string class_name;
  std::string name_space;
  named_values properties;

  const value* get(std::string_view name) const;
  friend bool operator==(const instance& a, const instance& b);
};

struct parameter_info {
  std::string name;
  std::uint32_t flags = 0;  // MI_FLAG_IN, MI_FLAG_OUT
  int type = 0;
  bool is_array = false;
  std::string ref_class;
};

struct feature_info {
  std::string name;
  std::uint32_t flags = 0;  // mi_flag
  int type = 0;             // a method's return type
  bool is_array = false;
  std::string ref_class;
  std::vector<parameter_info> parameters;
};

struct class_info {
  std::string name;
  std::string super_class;
  int kind = MI_KIND_CLASS;
  std::size_t num_keys = 0;
  std::vector<feature_info> features;

  const feature_info* feature(std::string_view name) const;
};

bool equal_ignore_case(std::string_view a, std::string_view b);

// Copies of the neutral records.
value from_mi(const mi_value& v);
object_path from_mi(const mi_object_path& p);
instance from_mi(const mi_instance& i);
class_info from_mi(const mi_class& c);

// Builds neutral records of the harness's values; they stay valid while
// the builder lives.
class mi_builder {
 public:
  mi_value value(const cimserver::value& v);
  const mi_object_path* path(const object_path& p);
  const mi_instance* instance(const cimserver::instance& i);
  const mi_named_value* named(const named_values& nv);

 private:
  std::deque<std::vector<mi_value>> values_;
  std::deque<std::vector<mi_named_value>> named_;
  std::deque<mi_object_path> paths_;
  std::deque<mi_instance> instances_;
};

// Model path text: Class.K1="v",K2=5,K3=TRUE. A string, datetime or
// reference key is quoted, with \ before each " and \ inside; a reference
// key holds the model path of the object it names.
std::optional<std::string> print_model_path(const object_path& p);
// Reads the text's form only: quoted keys come back as strings, numbers as
// uint64 (sint64 when signed, real64 with a fraction or exponent), TRUE
// and FALSE as booleans. Empty on any fault of form.
std::optional<object_path> parse_model_path(std::string_view text);

}  // namespace cimserver
