#include "cimserver/values.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cimserver {

const char* to_string(cim_error e) {
  switch (e) {
    case cim_error::ok: return "ok";
    case cim_error::failed: return "failed";
    case cim_error::access_denied: return "access denied";
    case cim_error::invalid_namespace: return "invalid namespace";
    case cim_error::invalid_parameter: return "invalid parameter";
    case cim_error::invalid_class: return "invalid class";
    case cim_error::not_found: return "not found";
    case cim_error::not_supported: return "not supported";
    case cim_error::already_exists: return "already exists";
    case cim_error::method_not_available: return "method not available";
    case cim_error::method_not_found: return "method not found";
  }
  return "unknown";
}

bool equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

value value::boolean(bool x) {
  value v;
  v.type = MI_BOOLEAN;
  v.null = false;
  v.b = x;
  return v;
}
value value::unsigned_of(int type, std::uint64_t x) {
  value v;
  v.type = type;
  v.null = false;
  v.u = x;
  return v;
}
value value::signed_of(int type, std::int64_t x) {
  value v;
  v.type = type;
  v.null = false;
  v.s = x;
  return v;
}
value value::real_of(int type, double x) {
  value v;
  v.type = type;
  v.null = false;
  v.r = x;
  return v;
}
value value::string(std::string x) {
  value v;
  v.type = MI_STRING;
  v.null = false;
  v.text = std::move(x);
  return v;
}
value value::datetime(std::string text) {
  value v = string(std::move(text));
  v.type = MI_DATETIME;
  return v;
}
value value::reference(object_path p) {
  value v;
  v.type = MI_REFERENCE;
  v.null = false;
  v.ref = std::make_shared<object_path>(std::move(p));
  return v;
}
value value::embedded(instance i) {
  value v;
  v.type = MI_INSTANCE;
  v.null = false;
  v.inst = std::make_shared<instance>(std::move(i));
  return v;
}
value value::array_of(int type, std::vector<value> elems) {
  value v;
  v.type = type;
  v.is_array = true;
  v.null = false;
  v.elems = std::move(elems);
  return v;
}
value value::null_of(int type, bool is_array) {
  value v;
  v.type = type;
  v.is_array = is_array;
  return v;
}

bool operator==(const value& a, const value& b) {
  if (a.type != b.type || a.is_array != b.is_array || a.null != b.null) return false;
  if (a.null) return true;
  if (a.is_array) return a.elems == b.elems;
  switch (a.type) {
    case MI_BOOLEAN: return a.b == b.b;
    case MI_SINT8:
    case MI_SINT16:
    case MI_SINT32:
    case MI_SINT64: return a.s == b.s;
    case MI_REAL32:
    case MI_REAL64: return a.r == b.r;
    case MI_STRING:
    case MI_DATETIME: return a.text == b.text;
    case MI_REFERENCE: return a.ref && b.ref && *a.ref == *b.ref;
    case MI_INSTANCE: return a.inst && b.inst && *a.inst == *b.inst;
    default: return a.u == b.u;
  }
}

namespace {
const value* find_named(const named_values& nv, std::string_view name) {
  for (const auto& [n, v] : nv)
    if (equal_ignore_case(n, name)) return &v;
  return nullptr;
}
}  // namespace

const value* object_path::key(std::string_view name) const { return find_named(keys, name); }

bool operator==(const object_path& a, const object_path& b) {
  if (!equal_ignore_case(a.class_name, b.class_name) || a.keys.size() != b.keys.size())
    return false;
  for (const auto& [n, v] : a.keys) {
    const value* other = b.key(n);
    if (!other || !(*other == v)) return false;
  }
  return true;
}

const value* instance::get(std::string_view name) const { return find_named(properties, name); }

bool operator==(const instance& a, const instance& b) {
  return a.class_name == b.class_name && a.name_space == b.name_space &&
         a.properties == b.properties;
}

const feature_info* class_info::feature(std::string_view n) const {
  for (const auto& f : features)
    if (equal_ignore_case(f.name, n)) return &f;
  return nullptr;
}

namespace {

// Fills a new value from the record in place: an enumeration copies every
// property of every instance, so no value is made twice on the way.
void fill_from_mi(value& v, const mi_value& m) {
  v.type = m.type;
  v.is_array = m.is_array != 0;
  v.null = m.is_null != 0;
  if (v.null) return;
  if (v.is_array) {
    v.elems.resize(m.count);
    for (std::size_t i = 0; i < m.count; ++i) fill_from_mi(v.elems[i], m.elems[i]);
    return;
  }
  switch (m.type) {
    case MI_BOOLEAN: v.b = m.scalar.b != 0; break;
    case MI_SINT8:
    case MI_SINT16:
    case MI_SINT32:
    case MI_SINT64: v.s = m.scalar.s; break;
    case MI_REAL32:
    case MI_REAL64: v.r = m.scalar.r; break;
    case MI_STRING:
    case MI_DATETIME:
      if (m.text) v.text.assign(m.text);
      break;
    case MI_REFERENCE:
      if (m.ref) v.ref = std::make_shared<object_path>(from_mi(*m.ref));
      else v.null = true;
      break;
    case MI_INSTANCE:
      if (m.inst) v.inst = std::make_shared<instance>(from_mi(*m.inst));
      else v.null = true;
      break;
    default: v.u = m.scalar.u; break;
  }
}

std::string text_of(const char* s) { return s ? s : ""; }

named_values named_from_mi(const mi_named_value* nv, std::size_t n) {
  named_values out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (nv[i].name) out[i].first.assign(nv[i].name);
    fill_from_mi(out[i].second, nv[i].value);
  }
  return out;
}

}  // namespace

value from_mi(const mi_value& m) {
  value v;
  fill_from_mi(v, m);
  return v;
}

object_path from_mi(const mi_object_path& p) {
  return {text_of(p.name_space), text_of(p.class_name), named_from_mi(p.keys, p.num_keys)};
}

instance from_mi(const mi_instance& i) {
  return {text_of(i.class_name), text_of(i.name_space),
          named_from_mi(i.properties, i.num_properties)};
}

class_info from_mi(const mi_class& c) {
  class_info out;
  out.name = c.name;
  out.super_class = c.super_class ? c.super_class : "";
  out.kind = c.kind;
  out.num_keys = c.num_keys;
  for (std::size_t i = 0; i < c.num_features; ++i) {
    const mi_feature& f = c.features[i];
    feature_info fi{f.name, f.flags, f.type, f.is_array != 0, f.ref_class ? f.ref_class : "", {}};
    for (std::size_t j = 0; j < f.num_parameters; ++j) {
      const mi_parameter& p = f.parameters[j];
      fi.parameters.push_back(
          {p.name, p.flags, p.type, p.is_array != 0, p.ref_class ? p.ref_class : ""});
    }
    out.features.push_back(std::move(fi));
  }
  return out;
}

mi_value mi_builder::value(const cimserver::value& v) {
  mi_value m{};
  m.type = v.type;
  m.is_array = v.is_array;
  m.is_null = v.null;
  if (v.null) return m;
  if (v.is_array) {
    values_.emplace_back();
    auto& elems = values_.back();
    for (const auto& e : v.elems) elems.push_back(value(e));
    m.count = elems.size();
    m.elems = elems.data();
    return m;
  }
  switch (v.type) {
    case MI_BOOLEAN: m.scalar.b = v.b; break;
    case MI_SINT8:
    case MI_SINT16:
    case MI_SINT32:
    case MI_SINT64: m.scalar.s = v.s; break;
    case MI_REAL32:
    case MI_REAL64: m.scalar.r = v.r; break;
    case MI_STRING:
    case MI_DATETIME: m.text = v.text.c_str(); break;
    case MI_REFERENCE:
      if (v.ref) m.ref = path(*v.ref);
      else m.is_null = 1;
      break;
    case MI_INSTANCE:
      if (v.inst) m.inst = instance(*v.inst);
      else m.is_null = 1;
      break;
    default: m.scalar.u = v.u; break;
  }
  return m;
}

const mi_named_value* mi_builder::named(const named_values& nv) {
  named_.emplace_back();
  auto& out = named_.back();
  for (const auto& [n, v] : nv) out.push_back({n.c_str(), value(v)});
  return out.data();
}

const mi_object_path* mi_builder::path(const object_path& p) {
  const mi_named_value* keys = named(p.keys);
  paths_.push_back({p.name_space.c_str(), p.class_name.c_str(), p.keys.size(), keys});
  return &paths_.back();
}

const mi_instance* mi_builder::instance(const cimserver::instance& i) {
  const mi_named_value* props = named(i.properties);
  instances_.push_back(
      {i.class_name.c_str(), i.name_space.c_str(), i.properties.size(), props});
  return &instances_.back();
}

}  // namespace cimserver
