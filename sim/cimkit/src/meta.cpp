/*
 * Looks up classes and features by name, ignoring case, in the class description tables. Each
 * search is linear and returns the first match, or null when nothing matches or an argument is
 * null. The typed lookups all go through find_feature and check the feature's kind before they
 * cast.
 */
#include "cimkit/meta.h"

namespace cimple {

const Meta_Class* find_meta_class(const Meta_Repository* repository, const char* name) {
  if (!repository || !name) return nullptr;
  for (std::size_t i = 0; i < repository->num_meta_classes; ++i) {
    if (equal_ignore_case(repository->meta_classes[i]->name, name))
      return repository->meta_classes[i];
  }
  return nullptr;
}

// Searches this class's own table and does not follow super_meta_class.
const Meta_Feature* find_feature(const Meta_Class* mc, const char* name) {
  if (!mc || !name) return nullptr;
  for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
    if (equal_ignore_case(mc->meta_features[i]->name, name)) return mc->meta_features[i];
  }
  return nullptr;
}

const Meta_Property* find_property(const Meta_Class* mc, const char* name) {
  const Meta_Feature* f = find_feature(mc, name);
  return f && is_property(f) ? reinterpret_cast<const Meta_Property*>(f) : nullptr;
}

const Meta_Reference* find_reference(const Meta_Class* mc, const char* name) {
  const Meta_Feature* f = find_feature(mc, name);
  return f && is_reference(f) ? reinterpret_cast<const Meta_Reference*>(f) : nullptr;
}

const Meta_Method* find_method(const Meta_Class* mc, const char* name) {
  const Meta_Feature* f = find_feature(mc, name);
  return f && is_method(f) ? reinterpret_cast<const Meta_Method*>(f) : nullptr;
}

// Walks up super_meta_class from mc, so a class counts as its own subclass. A null ancestor or a
// null mc gives false.
bool is_subclass(const Meta_Class* ancestor, const Meta_Class* mc) {
  for (; mc; mc = mc->super_meta_class) {
    if (mc == ancestor) return true;
    // A class description reached through another repository copy names
    // the same class.
    if (ancestor && equal_ignore_case(mc->name, ancestor->name)) return true;
  }
  return false;
}

}  // namespace cimple
