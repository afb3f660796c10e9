#include "cimkit/instance.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <new>
#include <type_traits>

namespace cimple {

namespace {

std::atomic<std::size_t> live{0};

// Storage of released instances, kept by size for the next instance of that
// size: an enumeration makes and drops a copy of every instance it
// delivers, of a few classes, and instances are large enough that each new
// block would cost the allocator a consolidation of its small free blocks.
// Plain static data (its destructor does nothing), so that an instance
// released while the library's statics are being destroyed is still freed;
// `recycler` below empties it then. The sanitizers see every block freed
// at once instead, so that a use after release is still caught.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool recycle = false;
#else
constexpr bool recycle = true;
#endif

struct block_cache {
  static constexpr std::size_t sizes = 48;
  static constexpr std::size_t depth = 32;
  struct bucket {
    std::uint32_t size;
    std::uint32_t count;
    void* blocks[depth];
  };
  std::mutex mutex;
  bucket buckets[sizes];
  bool closed;

  void* take(std::uint32_t size) {
    if (recycle) {
      std::lock_guard<std::mutex> hold(mutex);
      for (bucket& b : buckets) {
        if (b.size == size) {
          if (b.count) return b.blocks[--b.count];
          break;
        }
        if (b.size == 0) break;
      }
    }
    return ::operator new(size);
  }
  void give(void* block, std::uint32_t size) {
    if (recycle) {
      std::lock_guard<std::mutex> hold(mutex);
      if (!closed) {
        for (bucket& b : buckets) {
          if (b.size == 0) b.size = size;
          if (b.size != size) continue;
          if (b.count < depth) {
            b.blocks[b.count++] = block;
            return;
          }
          break;
        }
      }
    }
    ::operator delete(block);
  }
  void close() {
    std::lock_guard<std::mutex> hold(mutex);
    closed = true;
    for (bucket& b : buckets)
      while (b.count) ::operator delete(b.blocks[--b.count]);
  }
};
static_assert(std::is_trivially_destructible_v<block_cache>);

block_cache blocks{};

struct recycler {
  ~recycler() { blocks.close(); }
} recycler_at_exit;

const Meta_Property* as_property(const Meta_Feature* f) {
  return reinterpret_cast<const Meta_Property*>(f);
}
const Meta_Reference* as_reference(const Meta_Feature* f) {
  return reinterpret_cast<const Meta_Reference*>(f);
}

template <class T>
using prop_t = Property<T>;

void construct_property(Instance* inst, const Meta_Property* mp, bool defaults) {
  char* at = reinterpret_cast<char*>(inst) + mp->offset;
  visit_type(mp->type, [&](auto tag) {
    using T = typename type_of<decltype(tag)::value>::type;
    if (mp->array) {
      new (at) Property<Array<T>>();
    } else {
      auto* p = new (at) Property<T>();
      if (defaults && mp->value) p->set(*static_cast<const T*>(mp->value));
    }
  });
}

// Every scalar slot but a string's is left as it is when its instance goes.
constexpr bool trivially_released(const Meta_Property* mp) {
  return !mp->array && mp->type != STRING;
}
static_assert(std::is_trivially_destructible_v<Property<Datetime>> &&
              std::is_trivially_destructible_v<Property<Char16>> &&
              std::is_trivially_destructible_v<Property<real64>>);

void destruct_property(Instance* inst, const Meta_Property* mp) {
  if (trivially_released(mp)) return;
  char* at = reinterpret_cast<char*>(inst) + mp->offset;
  visit_type(mp->type, [&](auto tag) {
    using T = typename type_of<decltype(tag)::value>::type;
    if (mp->array)
      reinterpret_cast<Property<Array<T>>*>(at)->~Property<Array<T>>();
    else
      reinterpret_cast<Property<T>*>(at)->~Property<T>();
  });
}

// Makes the slot of a new instance a copy of the same slot of another.
void copy_construct_property(Instance* to, const Instance* from, const Meta_Property* mp) {
  char* at = reinterpret_cast<char*>(to) + mp->offset;
  visit_type(mp->type, [&](auto tag) {
    using T = typename type_of<decltype(tag)::value>::type;
    if (mp->array)
      new (at) Property<Array<T>>(property_at<Array<T>>(from, mp));
    else
      new (at) Property<T>(property_at<T>(from, mp));
  });
}

// The instance's own storage is released only here.
void free_instance(Instance* inst) {
  const Meta_Class* mc = inst->meta_class;
  for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
    const Meta_Feature* f = mc->meta_features[i];
    if (is_property(f)) {
      destruct_property(inst, as_property(f));
    } else if (is_reference(f)) {
      Instance*& slot = reference_at(inst, as_reference(f));
      if (slot) unref(slot);
      slot = nullptr;
    }
  }
  inst->name_space.~String();
  inst->ref_count.~atomic();
  blocks.give(static_cast<void*>(inst), mc->size);
  live.fetch_sub(1, std::memory_order_relaxed);
}

bool keys_equal_value(const Instance* a, const Instance* b, const Meta_Feature* f);

}  // namespace

namespace {

// Storage for an instance of mc with its header made; the features are
// still to be made, one by one.
Instance* new_header(const Meta_Class* mc) {
  void* raw = blocks.take(mc->size);
  struct header_maker : Instance {
    explicit header_maker(const Meta_Class* m) : Instance(m) {}
  };
  static_assert(sizeof(header_maker) == sizeof(Instance));
  live.fetch_add(1, std::memory_order_relaxed);
  return new (raw) header_maker(mc);
}

}  // namespace

Instance* create(const Meta_Class* mc, bool defaults) {
  Instance* inst = new_header(mc);
  for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
    const Meta_Feature* f = mc->meta_features[i];
    if (is_property(f))
      construct_property(inst, as_property(f), defaults);
    else if (is_reference(f))
      reference_at(inst, as_reference(f)) = nullptr;
  }
  return inst;
}

namespace {

// A copy of every feature, or of the key features alone. Each slot is made
// once, as a copy (or empty), rather than made empty and then assigned:
// enumerations copy every cached instance they deliver.
Instance* copy_features(const Instance* inst, bool keys_only) {
  if (!inst) return nullptr;
  const Meta_Class* mc = inst->meta_class;
  Instance* copy = new_header(mc);
  copy->name_space = inst->name_space;
  for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
    const Meta_Feature* f = mc->meta_features[i];
    const bool wanted = !keys_only || is_key(f);
    if (is_property(f)) {
      if (wanted)
        copy_construct_property(copy, inst, as_property(f));
      else
        construct_property(copy, as_property(f), false);
    } else if (is_reference(f)) {
      reference_at(copy, as_reference(f)) =
          wanted ? copy_features(reference_at(inst, as_reference(f)), keys_only) : nullptr;
    }
  }
  return copy;
}

}  // namespace

Instance* clone(const Instance* inst) { return copy_features(inst, false); }

Instance* key_clone(const Instance* inst) { return copy_features(inst, true); }

void ref(const Instance* inst) {
  if (inst) const_cast<Instance*>(inst)->ref_count.fetch_add(1, std::memory_order_relaxed);
}

void unref(const Instance* inst) {
  if (!inst) return;
  Instance* p = const_cast<Instance*>(inst);
  if (p->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) free_instance(p);
}

void destroy(Instance* inst) {
  if (inst) free_instance(inst);
}

std::size_t live_instances() { return live.load(std::memory_order_relaxed); }

bool is_a(const Meta_Class* mc, const Instance* inst) {
  return inst && is_subclass(mc, inst->meta_class);
}

namespace {

bool keys_equal_value(const Instance* a, const Instance* b, const Meta_Feature* f) {
  if (is_reference(f)) {
    const Instance* ra = reference_at(a, as_reference(f));
    const Instance* rb = reference_at(b, as_reference(f));
    if (!ra || !rb) return ra == rb;
    return key_eq(ra, rb);
  }
  const Meta_Property* mp = as_property(f);
  return visit_type(mp->type, [&](auto tag) {
    using T = typename type_of<decltype(tag)::value>::type;
    if (mp->array) {
      const auto& pa = property_at<Array<T>>(a, mp);
      const auto& pb = property_at<Array<T>>(b, mp);
      return pa.null == pb.null && (pa.null || pa.value == pb.value);
    }
    const auto& pa = property_at<T>(a, mp);
    const auto& pb = property_at<T>(b, mp);
    return pa.null == pb.null && (pa.null || pa.value == pb.value);
  });
}

void append_quoted(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Appends the key's value as model path text; false when it is null.
bool append_key(std::string& out, const Instance* inst, const Meta_Feature* f) {
  if (is_reference(f)) {
    const Instance* r = reference_at(inst, as_reference(f));
    if (!r) return false;
    auto nested = instance_to_model_path(r);
    if (!nested) return false;
    append_quoted(out, *nested);
    return true;
  }
  const Meta_Property* mp = as_property(f);
  if (mp->array) return false;
  return visit_type(mp->type, [&](auto tag) {
    constexpr Type t = decltype(tag)::value;
    using T = typename type_of<t>::type;
    const auto& p = property_at<T>(inst, mp);
    if (p.null) return false;
    char buf[64];
    if constexpr (t == BOOLEAN) {
      out += p.value ? "TRUE" : "FALSE";
    } else if constexpr (t == STRING) {
      append_quoted(out, p.value.str());
    } else if constexpr (t == DATETIME) {
      append_quoted(out, p.value.ascii());
    } else if constexpr (t == CHAR16) {
      append_quoted(out, std::string(1, static_cast<char>(p.value.code & 0x7f)));
    } else if constexpr (t == REAL32 || t == REAL64) {
      std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(p.value));
      out += buf;
    } else if constexpr (t == UINT8 || t == UINT16 || t == UINT32 || t == UINT64) {
      std::snprintf(buf, sizeof buf, "%" PRIu64, static_cast<std::uint64_t>(p.value));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<std::int64_t>(p.value));
      out += buf;
    }
    return true;
  });
}

}  // namespace

bool key_eq(const Instance* a, const Instance* b) {
  if (!a || !b) return a == b;
  if (!equal_ignore_case(a->meta_class->name, b->meta_class->name)) return false;
  const Meta_Class* mc = a->meta_class;
  for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
    const Meta_Feature* f = mc->meta_features[i];
    if (!is_key(f) || is_method(f)) continue;
    const Meta_Feature* g = find_feature(b->meta_class, f->name);
    if (!g || (g->flags & (CIMPLE_FLAG_PROPERTY | CIMPLE_FLAG_REFERENCE)) !=
                  (f->flags & (CIMPLE_FLAG_PROPERTY | CIMPLE_FLAG_REFERENCE)))
      return false;
    if (!keys_equal_value(a, b, f)) return false;
  }
  return true;
}

bool same_keys(const Instance* a, const Instance* b) {
  if (!a || !b || a->meta_class != b->meta_class) return a == b;
  const Meta_Class* mc = a->meta_class;
  for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
    const Meta_Feature* f = mc->meta_features[i];
    if (is_key(f) && !is_method(f) && !keys_equal_value(a, b, f)) return false;
  }
  return true;
}

std::optional<std::string> instance_to_model_path(const Instance* inst) {
  if (!inst) return std::nullopt;
  const Meta_Class* mc = inst->meta_class;
  std::string out = mc->name;
  bool any = false;
  for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
    const Meta_Feature* f = mc->meta_features[i];
    if (!is_key(f) || is_method(f)) continue;
    out += any ? ',' : '.';
    any = true;
    out += f->name;
    out += '=';
    if (!append_key(out, inst, f)) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<Value> get_value(const Instance* inst, const char* name) {
  const Meta_Feature* f = find_feature(inst->meta_class, name);
  if (!f || is_method(f)) return std::nullopt;
  Value v;
  if (is_reference(f)) {
    Instance* r = reference_at(inst, as_reference(f));
    if (r) {
      ref(r);
      v.data = Ref<Instance>(r);
    }
    return v;
  }
  const Meta_Property* mp = as_property(f);
  visit_type(mp->type, [&](auto tag) {
    using T = typename type_of<decltype(tag)::value>::type;
    if (mp->array) {
      const auto& p = property_at<Array<T>>(inst, mp);
      if (!p.null) v.data = p.value;
    } else {
      const auto& p = property_at<T>(inst, mp);
      if (!p.null) v.data = p.value;
    }
  });
  return v;
}

bool set_value(Instance* inst, const char* name, const Value& v) {
  const Meta_Feature* f = find_feature(inst->meta_class, name);
  if (!f || is_method(f)) return false;
  if (is_reference(f)) {
    const Meta_Reference* mr = as_reference(f);
    Instance* copy = nullptr;
    if (const auto* r = std::get_if<Ref<Instance>>(&v.data)) {
      if (*r && !is_a(mr->meta_class, r->get())) return false;
      copy = clone(r->get());
    } else if (!std::holds_alternative<std::monostate>(v.data)) {
      return false;
    }
    Instance*& slot = reference_at(inst, mr);
    if (slot) unref(slot);
    slot = copy;
    return true;
  }
  const Meta_Property* mp = as_property(f);
  return visit_type(mp->type, [&](auto tag) {
    using T = typename type_of<decltype(tag)::value>::type;
    if (mp->array) {
      auto& p = property_at<Array<T>>(inst, mp);
      if (std::holds_alternative<std::monostate>(v.data)) {
        p.clear();
        return true;
      }
      const auto* x = std::get_if<Array<T>>(&v.data);
      if (!x) return false;
      p.set(*x);
      return true;
    }
    auto& p = property_at<T>(inst, mp);
    if (std::holds_alternative<std::monostate>(v.data)) {
      p.clear();
      return true;
    }
    const auto* x = std::get_if<T>(&v.data);
    if (!x) return false;
    p.set(*x);
    return true;
  });
}

}  // namespace cimple
