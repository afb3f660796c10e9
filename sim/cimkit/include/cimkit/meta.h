// Class descriptions: what the kit knows of a class, its features and its
// methods. They are static data that a provider defines once per class; the
// kit reads them to create, copy, compare and convert instances.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cimkit/types.h"

namespace cimple {

// Feature and class flags.
enum : std::uint32_t {
  CIMPLE_FLAG_PROPERTY = 0x1,
  CIMPLE_FLAG_REFERENCE = 0x2,
  CIMPLE_FLAG_METHOD = 0x4,
  CIMPLE_FLAG_KEY = 0x8,
  CIMPLE_FLAG_REQUIRED = 0x10,
  CIMPLE_FLAG_WRITE = 0x20,
  CIMPLE_FLAG_IN = 0x40,
  CIMPLE_FLAG_OUT = 0x80,
  CIMPLE_FLAG_EMBEDDED_INSTANCE = 0x100,
  CIMPLE_FLAG_AGGREGATE = 0x200,
  CIMPLE_FLAG_COUNTER = 0x800,
  CIMPLE_FLAG_GAUGE = 0x1000,
  CIMPLE_FLAG_WEAK = 0x2000,
  // Class kinds.
  CIMPLE_FLAG_CLASS = 0x10000,
  CIMPLE_FLAG_ASSOCIATION = 0x20000,
  CIMPLE_FLAG_AGGREGATION = 0x40000,
  CIMPLE_FLAG_INDICATION = 0x80000,
};

struct Meta_Class;
struct Meta_Repository;

// What every feature starts with; flags tell which of the three it is.
struct Meta_Feature {
  std::uint32_t flags;
  const char* name;
};

// A property (or a property parameter of a method): its type, whether it is
// an array, where it lies in the instance (a Property<T>, or a
// Property<Array<T>>), and its default, a pointer to a value of the C++
// type of `type` (null: no default).
struct Meta_Property {
  std::uint32_t flags;
  const char* name;
  Type type;
  bool array;
  std::uint32_t offset;
  const void* value;
};

// A reference, or an embedded instance (CIMPLE_FLAG_EMBEDDED_INSTANCE): an
// Instance* slot at `offset`, owned by the instance that holds it.
struct Meta_Reference {
  std::uint32_t flags;
  const char* name;
  const Meta_Class* meta_class;
  std::uint32_t offset;
};

// A method: its return type and the class description of its parameter
// record (named as the method; the parameters in declaration order, then
// `return_value`).
struct Meta_Method {
  std::uint32_t flags;
  const char* name;
  Type return_type;
  const Meta_Class* parameters;
};

struct Meta_Class {
  std::uint32_t flags;
  const char* name;
  const Meta_Feature* const* meta_features;
  std::size_t num_meta_features;
  // Bytes of an instance: the header and every feature.
  std::uint32_t size;
  const Meta_Class* super_meta_class;
  std::size_t num_keys;
  const Meta_Repository* meta_repository;
  // One entry per feature: true where this class declares it itself.
  const bool* locals;
};

struct Meta_Repository {
  const Meta_Class* const* meta_classes;
  std::size_t num_meta_classes;
};

// Look-ups by name, ignoring letter case; null when there is none.
const Meta_Class* find_meta_class(const Meta_Repository* repository, const char* name);
const Meta_Feature* find_feature(const Meta_Class* mc, const char* name);
const Meta_Property* find_property(const Meta_Class* mc, const char* name);
const Meta_Reference* find_reference(const Meta_Class* mc, const char* name);
const Meta_Method* find_method(const Meta_Class* mc, const char* name);

// True when mc is ancestor or mc itself, by the super chain.
bool is_subclass(const Meta_Class* ancestor, const Meta_Class* mc);

inline bool is_property(const Meta_Feature* f) { return f->flags & CIMPLE_FLAG_PROPERTY; }
inline bool is_reference(const Meta_Feature* f) { return f->flags & CIMPLE_FLAG_REFERENCE; }
inline bool is_method(const Meta_Feature* f) { return f->flags & CIMPLE_FLAG_METHOD; }
inline bool is_key(const Meta_Feature* f) { return f->flags & CIMPLE_FLAG_KEY; }

}  // namespace cimple

// The offset of a feature member in a kit class, for class descriptions.
// Kit classes derive from cimple::Instance, which leaves them outside
// standard layout; their layout is still fixed, which is all the kit needs.
#define CIMPLE_OFFSET(cls, member)                                        \
  ([]() constexpr {                                                       \
    _Pragma("GCC diagnostic push")                                        \
    _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")              \
    return static_cast<std::uint32_t>(offsetof(cls, member));             \
    _Pragma("GCC diagnostic pop")                                         \
  }())
