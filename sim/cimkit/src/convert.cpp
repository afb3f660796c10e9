#include "convert.h"

namespace cimple::detail {

namespace {

const Meta_Property* as_property(const Meta_Feature* f) {
  return reinterpret_cast<const Meta_Property*>(f);
}
const Meta_Reference* as_reference(const Meta_Feature* f) {
  return reinterpret_cast<const Meta_Reference*>(f);
}

template <Type t>
void scalar_to_mi(mi_arena& arena, const typename type_of<t>::type& x, mi_value& v) {
  if constexpr (t == BOOLEAN) {
    v.scalar.b = x ? 1 : 0;
  } else if constexpr (t == STRING) {
    // Borrowed: the instance outlives the records made of it.
    v.text = x.c_str();
  } else if constexpr (t == DATETIME) {
    v.text = arena.text(x.ascii());
  } else if constexpr (t == CHAR16) {
    v.scalar.u = x.code;
  } else if constexpr (t == REAL32 || t == REAL64) {
    v.scalar.r = static_cast<double>(x);
  } else if constexpr (t == UINT8 || t == UINT16 || t == UINT32 || t == UINT64) {
    v.scalar.u = x;
  } else {
    v.scalar.s = x;
  }
}

template <Type t>
bool scalar_from_mi(const mi_value& v, typename type_of<t>::type& x) {
  using T = typename type_of<t>::type;
  if constexpr (t == BOOLEAN) {
    x = v.scalar.b != 0;
  } else if constexpr (t == STRING) {
    x = String(v.text ? v.text : "");
  } else if constexpr (t == DATETIME) {
    Datetime d;
    if (!v.text || !d.set(v.text)) return false;
    x = d;
  } else if constexpr (t == CHAR16) {
    x.code = static_cast<std::uint16_t>(v.scalar.u);
  } else if constexpr (t == REAL32 || t == REAL64) {
    x = static_cast<T>(v.scalar.r);
  } else if constexpr (t == UINT8 || t == UINT16 || t == UINT32 || t == UINT64) {
    x = static_cast<T>(v.scalar.u);
  } else {
    x = static_cast<T>(v.scalar.s);
  }
  return true;
}

}  // namespace

const char* mi_arena::text(std::string s) {
  texts_.push_back(std::move(s));
  return texts_.back().c_str();
}

mi_value mi_arena::feature_value(const Instance* inst, const Meta_Feature* f,
                                 const char* name_space) {
  mi_value v{};
  if (is_reference(f)) {
    const Meta_Reference* mr = as_reference(f);
    const Instance* r = reference_at(inst, mr);
    if (mr->flags & CIMPLE_FLAG_EMBEDDED_INSTANCE) {
      v.type = MI_INSTANCE;
      if (r)
        v.inst = instance(r, name_space_of(r, name_space));
      else
        v.is_null = 1;
    } else {
      v.type = MI_REFERENCE;
      v.ref = r ? path(r, name_space_of(r, name_space)) : nullptr;
      if (!v.ref) v.is_null = 1;
    }
    return v;
  }
  const Meta_Property* mp = as_property(f);
  v.type = static_cast<int32_t>(mp->type);
  v.is_array = mp->array ? 1 : 0;
  visit_type(mp->type, [&](auto tag) {
    constexpr Type t = decltype(tag)::value;
    using T = typename type_of<t>::type;
    if (mp->array) {
      const auto& p = property_at<Array<T>>(inst, mp);
      if (p.null) {
        v.is_null = 1;
        return;
      }
      values_.emplace_back();
      auto& elems = values_.back();
      elems.reserve(p.value.size());
      for (std::size_t i = 0; i < p.value.size(); ++i) {
        mi_value e{};
        e.type = v.type;
        scalar_to_mi<t>(*this, p.value[i], e);
        elems.push_back(e);
      }
      v.count = elems.size();
      v.elems = elems.data();
    } else {
      const auto& p = property_at<T>(inst, mp);
      if (p.null)
        v.is_null = 1;
      else
        scalar_to_mi<t>(*this, p.value, v);
    }
  });
  return v;
}

const mi_instance* mi_arena::instance(const Instance* inst, const char* name_space) {
  const Meta_Class* mc = inst->meta_class;
  named_.emplace_back();
  auto& props = named_.back();
  props.reserve(mc->num_meta_features);
  for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
    const Meta_Feature* f = mc->meta_features[i];
    if (is_method(f)) continue;
    props.push_back({f->name, feature_value(inst, f, name_space)});
  }
  instances_.push_back(
      {mc->name, name_space_of(inst, name_space ? name_space : ""), props.size(), props.data()});
  return &instances_.back();
}

const mi_object_path* mi_arena::path(const Instance* inst, const char* name_space) {
  const Meta_Class* mc = inst->meta_class;
  named_.emplace_back();
  auto& keys = named_.back();
  keys.reserve(mc->num_keys);
  // The walk ends at the last key: a reference's path is made for every
  // association delivered, and the keys of a large class come early.
  for (std::size_t i = 0; i < mc->num_meta_features && keys.size() < mc->num_keys; ++i) {
    const Meta_Feature* f = mc->meta_features[i];
    if (is_method(f) || !is_key(f)) continue;
    mi_value v = feature_value(inst, f, name_space);
    if (v.is_null) return nullptr;
    keys.push_back({f->name, v});
  }
  paths_.push_back(
      {name_space_of(inst, name_space ? name_space : ""), mc->name, keys.size(), keys.data()});
  return &paths_.back();
}

const mi_class* mi_arena::klass(const Meta_Class* mc) {
  features_.emplace_back();
  auto& feats = features_.back();
  for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
    const Meta_Feature* f = mc->meta_features[i];
    mi_feature out{};
    out.name = f->name;
    // The kit's feature flags and the records' share their numbering.
    out.flags = f->flags & 0x3ff;
    if (mc->locals && mc->locals[i]) out.flags |= MI_FLAG_LOCAL;
    if (is_property(f)) {
      out.type = as_property(f)->type;
      out.is_array = as_property(f)->array;
    } else if (is_reference(f)) {
      const Meta_Reference* mr = as_reference(f);
      out.type = (mr->flags & CIMPLE_FLAG_EMBEDDED_INSTANCE) ? MI_INSTANCE : MI_REFERENCE;
      out.ref_class = mr->meta_class ? mr->meta_class->name : nullptr;
    } else {
      const auto* mm = reinterpret_cast<const Meta_Method*>(f);
      out.type = mm->return_type;
      parameters_.emplace_back();
      auto& params = parameters_.back();
      const Meta_Class* pc = mm->parameters;
      for (std::size_t j = 0; pc && j < pc->num_meta_features; ++j) {
        const Meta_Feature* p = pc->meta_features[j];
        if (equal_ignore_case(p->name, "return_value")) continue;
        mi_parameter mp{};
        mp.name = p->name;
        mp.flags = p->flags & 0x3ff;
        if (is_property(p)) {
          mp.type = as_property(p)->type;
          mp.is_array = as_property(p)->array;
        } else {
          const Meta_Reference* mr = as_reference(p);
          mp.type = (mr->flags & CIMPLE_FLAG_EMBEDDED_INSTANCE) ? MI_INSTANCE : MI_REFERENCE;
          mp.ref_class = mr->meta_class ? mr->meta_class->name : nullptr;
        }
        params.push_back(mp);
      }
      out.num_parameters = params.size();
      out.parameters = params.data();
    }
    feats.push_back(out);
  }
  mi_class c{};
  c.name = mc->name;
  c.super_class = mc->super_meta_class ? mc->super_meta_class->name : nullptr;
  c.kind = (mc->flags & CIMPLE_FLAG_INDICATION)    ? MI_KIND_INDICATION
           : (mc->flags & CIMPLE_FLAG_AGGREGATION) ? MI_KIND_AGGREGATION
           : (mc->flags & CIMPLE_FLAG_ASSOCIATION) ? MI_KIND_ASSOCIATION
                                                   : MI_KIND_CLASS;
  c.num_keys = mc->num_keys;
  c.num_features = feats.size();
  c.features = feats.data();
  classes_.push_back(c);
  return &classes_.back();
}

bool set_feature(Instance* inst, const Meta_Feature* f, const mi_value* v,
                 const Meta_Repository* repo) {
  if (is_method(f)) return false;
  if (is_reference(f)) {
    const Meta_Reference* mr = as_reference(f);
    const bool embedded = mr->flags & CIMPLE_FLAG_EMBEDDED_INSTANCE;
    if (v->type != (embedded ? MI_INSTANCE : MI_REFERENCE) || v->is_array) return false;
    Instance* made = nullptr;
    if (!v->is_null) {
      conv_error err = conv_error::none;
      made = embedded ? (v->inst ? from_instance(repo, v->inst, err) : nullptr)
                      : (v->ref ? from_path(repo, v->ref, err) : nullptr);
      if (!made) return false;
      if (mr->meta_class && !is_a(mr->meta_class, made)) {
        unref(made);
        return false;
      }
    }
    Instance*& slot = reference_at(inst, mr);
    if (slot) unref(slot);
    slot = made;
    return true;
  }
  const Meta_Property* mp = as_property(f);
  if (v->type != static_cast<int32_t>(mp->type) || (v->is_array != 0) != mp->array) return false;
  return visit_type(mp->type, [&](auto tag) {
    constexpr Type t = decltype(tag)::value;
    using T = typename type_of<t>::type;
    if (mp->array) {
      auto& p = property_at<Array<T>>(inst, mp);
      if (v->is_null) {
        p.clear();
        return true;
      }
      Array<T> a;
      for (std::size_t i = 0; i < v->count; ++i) {
        T x{};
        if (v->elems[i].type != v->type || !scalar_from_mi<t>(v->elems[i], x)) return false;
        a.append(x);
      }
      p.set(a);
      return true;
    }
    auto& p = property_at<T>(inst, mp);
    if (v->is_null) {
      p.clear();
      return true;
    }
    T x{};
    if (!scalar_from_mi<t>(*v, x)) return false;
    p.set(x);
    return true;
  });
}

Instance* from_path(const Meta_Repository* repo, const mi_object_path* path, conv_error& err) {
  const Meta_Class* mc = find_meta_class(repo, path->class_name);
  if (!mc) {
    err = conv_error::invalid_class;
    return nullptr;
  }
  Instance* inst = create(mc, false);
  if (path->name_space) inst->name_space = path->name_space;
  std::size_t keys = 0;
  for (std::size_t i = 0; i < path->num_keys; ++i) {
    const Meta_Feature* f = find_feature(mc, path->keys[i].name);
    if (!f || !is_key(f) || path->keys[i].value.is_null ||
        !set_feature(inst, f, &path->keys[i].value, repo)) {
      unref(inst);
      err = conv_error::invalid_parameter;
      return nullptr;
    }
    ++keys;
  }
  if (keys != mc->num_keys) {
    unref(inst);
    err = conv_error::invalid_parameter;
    return nullptr;
  }
  return inst;
}

Instance* from_instance(const Meta_Repository* repo, const mi_instance* in, conv_error& err) {
  const Meta_Class* mc = find_meta_class(repo, in->class_name);
  if (!mc) {
    err = conv_error::invalid_class;
    return nullptr;
  }
  Instance* inst = create(mc, false);
  if (in->name_space) inst->name_space = in->name_space;
  for (std::size_t i = 0; i < in->num_properties; ++i) {
    const Meta_Feature* f = find_feature(mc, in->properties[i].name);
    if (!f || !set_feature(inst, f, &in->properties[i].value, repo)) {
      unref(inst);
      err = conv_error::invalid_parameter;
      return nullptr;
    }
  }
  return inst;
}

}  // namespace cimple::detail
