// Kit instances: a header (class description, reference count, namespace)
// followed by the class's features at the offsets its description gives.
// A kit class derives from Instance alone and holds every feature of its
// class, the inherited ones first in their class order, so an instance of a
// class can be read as any of its ancestors (cast). Kit classes are made
// only by create and clone, and released by unref.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "cimkit/meta.h"
#include "cimkit/types.h"

namespace cimple {

struct Instance {
  const Meta_Class* meta_class;
  std::atomic<std::uint32_t> ref_count;
  String name_space;

  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

 protected:
  friend Instance* create(const Meta_Class* mc, bool defaults);
  explicit Instance(const Meta_Class* mc) : meta_class(mc), ref_count(1) {}
  ~Instance() = default;
};

// A new instance with one reference: the description's defaults when
// `defaults` is set, every other property null and every reference null.
Instance* create(const Meta_Class* mc, bool defaults = false);
// A deep copy (arrays, references, embedded instances, namespace), with one
// reference.
Instance* clone(const Instance* inst);
// A copy of the key features alone (a key reference holds the keys of the
// instance it names), in the same class and namespace, with one reference;
// every other feature null.
Instance* key_clone(const Instance* inst);
void ref(const Instance* inst);
// Drops one reference; the last destroys the instance and what it owns.
void unref(const Instance* inst);
// Destroys at once, whatever the count.
void destroy(Instance* inst);
// Instances alive in this copy of the kit (for leak checks).
std::size_t live_instances();

template <class T>
T* create(bool defaults = false) {
  return static_cast<T*>(create(&T::static_meta_class, defaults));
}
template <class T>
T* clone(const T* inst) {
  return static_cast<T*>(clone(static_cast<const Instance*>(inst)));
}
template <class T>
T* key_clone(const T* inst) {
  return static_cast<T*>(key_clone(static_cast<const Instance*>(inst)));
}

// True when inst is of class mc or of a class derived from it.
bool is_a(const Meta_Class* mc, const Instance* inst);

// The instance as T when its class is T or derived from it; null otherwise.
template <class T>
T* cast(Instance* inst) {
  return inst && is_a(&T::static_meta_class, inst) ? static_cast<T*>(inst) : nullptr;
}
template <class T>
const T* cast(const Instance* inst) {
  return inst && is_a(&T::static_meta_class, inst) ? static_cast<const T*>(inst) : nullptr;
}

// Equal class names and equal keys; a reference key compares the keys of
// the instances referred to. Non-key features are not looked at.
bool key_eq(const Instance* a, const Instance* b);

// key_eq for two instances of one class (the caller knows they are): the
// key slots compared directly, with no look-up by name.
bool same_keys(const Instance* a, const Instance* b);

// The model path "Class.K1=\"v\",K2=5". Empty when a key is null or the
// class has no keys.
std::optional<std::string> instance_to_model_path(const Instance* inst);

// A feature's slot inside an instance.
template <class T>
Property<T>& property_at(Instance* inst, const Meta_Property* mp) {
  return *reinterpret_cast<Property<T>*>(reinterpret_cast<char*>(inst) + mp->offset);
}
template <class T>
const Property<T>& property_at(const Instance* inst, const Meta_Property* mp) {
  return *reinterpret_cast<const Property<T>*>(reinterpret_cast<const char*>(inst) +
                                              mp->offset);
}
inline Instance*& reference_at(Instance* inst, const Meta_Reference* mr) {
  return *reinterpret_cast<Instance**>(reinterpret_cast<char*>(inst) + mr->offset);
}
inline Instance* reference_at(const Instance* inst, const Meta_Reference* mr) {
  return *reinterpret_cast<Instance* const*>(reinterpret_cast<const char*>(inst) + mr->offset);
}

// A holder of one reference to an instance.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over the caller's reference.
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) ref(p_);
  }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~Ref() { reset(); }
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  void reset(T* p = nullptr) {
    if (p_) unref(p_);
    p_ = p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the reference to the caller.
  T* steal() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T* p_ = nullptr;
};

// One feature's value, by name: the variant holds the scalar (or Array of
// it) for properties and an owned reference for references and embedded
// instances. A null property holds std::monostate.
using Value_Data = std::variant<std::monostate, boolean, uint8, sint8, uint16, sint16, uint32,
                                sint32, uint64, sint64, real32, real64, Char16, String, Datetime,
                                Array<boolean>, Array<uint8>, Array<sint8>, Array<uint16>,
                                Array<sint16>, Array<uint32>, Array<sint32>, Array<uint64>,
                                Array<sint64>, Array<real32>, Array<real64>, Array<Char16>,
                                Array<String>, Array<Datetime>, Ref<Instance>>;
struct Value {
  Value_Data data;
  bool null() const {
    return std::holds_alternative<std::monostate>(data) ||
           (std::holds_alternative<Ref<Instance>>(data) && !std::get<Ref<Instance>>(data));
  }
};

// Reads a feature by name (a reference comes as a new reference to the
// held instance). Empty when the class has no such property or reference.
std::optional<Value> get_value(const Instance* inst, const char* name);
// Writes a feature by name: monostate clears; a reference is cloned into
// the slot. False when there is no such feature or the type differs.
bool set_value(Instance* inst, const char* name, const Value& v);

}  // namespace cimple
