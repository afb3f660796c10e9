// Conversions between kit instances and the server's neutral records.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "cimkit/instance.h"
#include "cimkit/mi.h"

namespace cimple::detail {

// Owns the neutral records it builds; they stay valid while it lives and
// the instances they were made of live (their strings and namespaces are
// borrowed, not copied), and the namespaces passed in stay.
class mi_arena {
 public:
  // Every feature in class order; a reference as the path of the instance
  // it holds, an embedded instance as an instance value.
  const mi_instance* instance(const Instance* inst, const char* name_space);
  // The keys only; null when a key is null.
  const mi_object_path* path(const Instance* inst, const char* name_space);
  // One feature's value (references as paths).
  mi_value feature_value(const Instance* inst, const Meta_Feature* f, const char* name_space);
  const mi_class* klass(const Meta_Class* mc);
  const char* text(std::string s);

 private:
  std::deque<std::string> texts_;
  std::deque<std::vector<mi_value>> values_;
  std::deque<std::vector<mi_named_value>> named_;
  std::deque<std::vector<mi_feature>> features_;
  std::deque<std::vector<mi_parameter>> parameters_;
  std::deque<mi_object_path> paths_;
  std::deque<mi_instance> instances_;
  std::deque<mi_class> classes_;
};

enum class conv_error { none, invalid_class, invalid_parameter };

// An instance of the path's class (looked up in repo) holding its keys; a
// missing key or a value of the wrong type is invalid_parameter, a class
// the repository lacks invalid_class.
Instance* from_path(const Meta_Repository* repo, const mi_object_path* path, conv_error& err);
// An instance from a neutral instance: every property it names must exist
// with its type.
Instance* from_instance(const Meta_Repository* repo, const mi_instance* inst, conv_error& err);
// Writes one feature from a value, checking its type.
bool set_feature(Instance* inst, const Meta_Feature* f, const mi_value* v,
                 const Meta_Repository* repo);

// The namespace an instance names, or the fallback when it names none.
inline const char* name_space_of(const Instance* inst, const char* fallback) {
  return inst->name_space.empty() ? fallback : inst->name_space.c_str();
}

}  // namespace cimple::detail
