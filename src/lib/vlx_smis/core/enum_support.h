// What the enumerations share: each collects its instances while holding
// the provider mutex, so that an update pass, a rebuild or a method never
// rewrites an instance while it is copied and the list is taken from one
// state of the cache, and hands them to the kit's handler after letting go.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vlx_smis/core/cast_clone.h"
#include "vlx_smis/core/vlx_provider.h"

namespace cimple::enum_support {

// Key copies of the cached instances that associations name, kept from one
// enumeration to the next: every association enumeration would otherwise
// make a new key copy of both its ends (a whole instance of the end's class,
// most of it null) for every instance it delivers. A kept copy is handed out
// again while its instance, at the same address, is of the same class with
// equal keys; any other copy is made anew. Copies are only read once made
// (each holder has its own reference), so a copy still held by an earlier
// delivery is never changed. Used under the provider mutex.
class key_copy_cache {
 public:
  // A new reference to the key copy of `from` in the namespace ns.
  Instance* get(const Instance* from, const std::string& ns) {
    if (entries_.size() > max_entries) entries_.clear();
    entry& e = entries_[{from, ns}];
    if (!e.copy || !same_keys(e.copy.get(), from)) {
      e.copy = Ref<Instance>(key_clone(from));
      e.copy->name_space = String(ns);
    }
    ref(e.copy.get());
    return e.copy.get();
  }

 private:
  // Instances that went away leave their entries behind; the cache starts
  // over rather than grow past this.
  static constexpr std::size_t max_entries = 4096;
  struct entry {
    Ref<Instance> copy;
  };
  std::map<std::pair<const Instance*, std::string>, entry> entries_;
};

template <class T>
class delivery {
 public:
  // Key copies come from the cache from here on, instead of being made per
  // delivery.
  void use(key_copy_cache* keys) { cache_ = keys; }
  // A copy of the cached instance, when there is one.
  template <class S>
  void copy(const Ref<S>& cached) {
    if (cached)
      items_.emplace_back(static_cast<T*>(clone(static_cast<const Instance*>(cached.get()))));
  }
  // A new association instance linking key copies of the two cached
  // instances, both in the namespace ns; null (and nothing delivered)
  // unless both are present and fit their roles.
  template <class L, class R, class SL, class SR>
  T* link(L* T::*left, const Ref<SL>& from, R* T::*right, const Ref<SR>& to,
          const std::string& ns) {
    return link(left, from, ns, right, to, ns);
  }
  template <class L, class R, class SL, class SR>
  T* link(L* T::*left, const Ref<SL>& from, const std::string& left_ns, R* T::*right,
          const Ref<SR>& to, const std::string& right_ns) {
    if (!from || !to) return nullptr;
    Ref<T> a(create<T>(true));
    a.get()->*left = vlx::copy_as<L>(key_copy(from.get(), left_ns));
    a.get()->*right = vlx::copy_as<R>(key_copy(to.get(), right_ns));
    if (!(a.get()->*left) || !(a.get()->*right)) return nullptr;
    items_.push_back(std::move(a));
    return items_.back().get();
  }
  // A new reference to the key copy of the cached instance in the namespace.
  // One copy per instance and namespace serves every association of this
  // delivery that names it (the computer system of every SystemDevice):
  // what is delivered is only read, and each association holds its own
  // reference.
  Instance* key_copy(const Instance* from, const std::string& ns) {
    if (cache_) return cache_->get(from, ns);
    for (auto& k : keys_) {
      if (k.from == from && k.ns == ns) {
        ref(k.copy.get());
        return k.copy.get();
      }
    }
    Ref<Instance> copy(key_clone(from));
    copy->name_space = String(ns);
    keys_.push_back({from, ns, copy});  // the list's reference
    return copy.steal();                // the caller's
  }
  // Hands every instance over, in order, until the handler refuses one.
  void deliver(Enum_Instances_Handler<T>* handler) {
    for (auto& item : items_)
      if (!handler->handle(item.steal())) break;
    items_.clear();
    keys_.clear();
  }

 private:
  struct key_entry {
    const Instance* from;
    std::string ns;
    Ref<Instance> copy;
  };
  key_copy_cache* cache_ = nullptr;
  std::vector<Ref<T>> items_;
  std::vector<key_entry> keys_;
};

// Fills a delivery while holding the mutex, then hands it to the handler.
template <class T, class Fill>
void collect(std::timed_mutex& mutex, Enum_Instances_Handler<T>* handler, Fill fill) {
  delivery<T> out;
  {
    std::lock_guard<std::timed_mutex> hold(mutex);
    fill(out);
  }
  out.deliver(handler);
}
// The same with its key copies from the cache, which the first such
// delivery makes (under the mutex, as every use of it).
template <class T, class Fill>
void collect(std::timed_mutex& mutex, std::shared_ptr<key_copy_cache>& keys,
             Enum_Instances_Handler<T>* handler, Fill fill) {
  delivery<T> out;
  {
    std::lock_guard<std::timed_mutex> hold(mutex);
    if (!keys) keys = std::make_shared<key_copy_cache>();
    out.use(keys.get());
    fill(out);
  }
  out.deliver(handler);
}

}  // namespace cimple::enum_support
