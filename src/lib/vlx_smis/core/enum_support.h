// What the enumerations share: each collects its instances while holding
// the provider mutex, so that an update pass, a rebuild or a method never
// rewrites an instance while it is copied and the list is taken from one
// state of the cache, and hands them to the kit's handler after letting go.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vlx_smis/core/cast_clone.h"
#include "vlx_smis/core/vlx_provider.h"

namespace cimple::enum_support {

template <class T>
class delivery {
 public:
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
    a.get()->*left = vlx::cast_key_clone<L>(from);
    a.get()->*right = vlx::cast_key_clone<R>(to);
    if (!(a.get()->*left) || !(a.get()->*right)) return nullptr;
    (a.get()->*left)->name_space = String(left_ns);
    (a.get()->*right)->name_space = String(right_ns);
    items_.push_back(std::move(a));
    return items_.back().get();
  }
  // Hands every instance over, in order, until the handler refuses one.
  void deliver(Enum_Instances_Handler<T>* handler) {
    for (auto& item : items_)
      if (!handler->handle(item.steal())) break;
    items_.clear();
  }

 private:
  std::vector<Ref<T>> items_;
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

}  // namespace cimple::enum_support
