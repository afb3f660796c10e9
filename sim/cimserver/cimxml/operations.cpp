#include "cimxml/operations.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "cimxml/response_writer.h"

namespace cimserver::cimxml {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;
      v[k] = sextet(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t bits = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                               (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

bool parse_unsigned(std::string_view t, std::uint64_t& out) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  std::uint64_t x = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (x > (std::numeric_limits<std::uint64_t>::max() - std::uint64_t(d)) / std::uint64_t(base))
      return false;
    x = x * std::uint64_t(base) + std::uint64_t(d);
  }
  out = x;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// One UTF-8 character of at most 16 bits.
bool parse_char16(std::string_view t, std::uint64_t& out) {
  if (t.empty()) return false;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if (t.size() == 1 && b(0) < 0x80) return out = b(0), true;
  if (t.size() == 2 && (b(0) & 0xe0) == 0xc0 && (b(1) & 0xc0) == 0x80) {
    out = ((b(0) & 0x1fu) << 6) | (b(1) & 0x3fu);
    return out >= 0x80;
  }
  if (t.size() == 3 && (b(0) & 0xf0) == 0xe0 && (b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80) {
    out = ((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
    return out >= 0x800;
  }
  return false;
}

bool datetime_form(std::string_view t) {
  if (t.size() != 25 || t[14] != '.' || (t[21] != '+' && t[21] != '-' && t[21] != ':'))
    return false;
  for (std::size_t i = 0; i < 25; ++i) {
    if (i == 14 || i == 21) continue;
    if (!std::isdigit(static_cast<unsigned char>(t[i])) && t[i] != '*') return false;
  }
  return true;
}

// A scalar of the type from its text, or invalid_parameter.
cim_error scalar_of(int type, std::string_view raw, value& out) {
  const std::string_view t = (type == MI_STRING || type == MI_CHAR16) ? raw : trim(raw);
  switch (type) {
    case MI_BOOLEAN:
      if (equal_ignore_case(t, "TRUE")) return out = value::boolean(true), cim_error::ok;
      if (equal_ignore_case(t, "FALSE")) return out = value::boolean(false), cim_error::ok;
      return cim_error::invalid_parameter;
    case MI_UINT8:
    case MI_UINT16:
    case MI_UINT32:
    case MI_UINT64: {
      std::uint64_t x = 0;
      if (!parse_unsigned(t, x)) return cim_error::invalid_parameter;
      const std::uint64_t max = type == MI_UINT8    ? 0xff
                                : type == MI_UINT16 ? 0xffff
                                : type == MI_UINT32 ? 0xffffffffu
                                                    : std::numeric_limits<std::uint64_t>::max();
      if (x > max) return cim_error::invalid_parameter;
      out = value::unsigned_of(type, x);
      return cim_error::ok;
    }
    case MI_SINT8:
    case MI_SINT16:
    case MI_SINT32:
    case MI_SINT64: {
      const bool negative = !t.empty() && t.front() == '-';
      std::uint64_t mag = 0;
      if (!parse_unsigned(negative ? t.substr(1) : t, mag)) return cim_error::invalid_parameter;
      if (negative && !t.empty() && t.size() > 1 && t[1] == '+') return cim_error::invalid_parameter;
      const int bits = type == MI_SINT8 ? 8 : type == MI_SINT16 ? 16 : type == MI_SINT32 ? 32 : 64;
      const std::uint64_t limit = std::uint64_t(1) << (bits - 1);
      if (negative ? mag > limit : mag >= limit) return cim_error::invalid_parameter;
      const std::int64_t x = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
      out = value::signed_of(type, x);
      return cim_error::ok;
    }
    case MI_REAL32:
    case MI_REAL64: {
      const std::string s(t);
      if (s.empty()) return cim_error::invalid_parameter;
      char* end = nullptr;
      errno = 0;
      double x = std::strtod(s.c_str(), &end);
      // A result below the smallest normal number is kept; one that went to
      // zero or past the largest is not the number the text names.
      const bool out_of_range = errno == ERANGE && (x == 0 || !std::isfinite(x));
      if (!end || *end || out_of_range || !std::isfinite(x)) return cim_error::invalid_parameter;
      if (type == MI_REAL32) {
        if (std::fabs(x) > std::numeric_limits<float>::max()) return cim_error::invalid_parameter;
        x = static_cast<double>(static_cast<float>(x));
      }
      out = value::real_of(type, x);
      return cim_error::ok;
    }
    case MI_CHAR16: {
      std::uint64_t cp = 0;
      if (!parse_char16(t, cp)) return cim_error::invalid_parameter;
      out = value::unsigned_of(MI_CHAR16, cp);
      return cim_error::ok;
    }
    case MI_STRING: out = value::string(std::string(t)); return cim_error::ok;
    case MI_DATETIME:
      if (!datetime_form(t)) return cim_error::invalid_parameter;
      out = value::datetime(std::string(t));
      return cim_error::ok;
    default: return cim_error::invalid_parameter;
  }
}

constexpr int max_reference_depth = 8;

cim_error read_path_at(const xml_node& node, const std::string& ns, const class_lookup& classes,
                       object_path& out, int depth);

cim_error read_value_at(const xml_node& holder, int type, bool is_array, const std::string& ns,
                        const class_lookup& classes, value& out, int depth) {
  const xml_node* v = nullptr;
  for (const auto& c : holder.children) {
    if (c.name == "QUALIFIER") continue;
    if (v) return cim_error::invalid_parameter;
    v = &c;
  }
  if (!v || v->name == "VALUE.NULL") {
    out = value::null_of(type, is_array);
    return cim_error::ok;
  }
  if (is_array) {
    if (v->name != "VALUE.ARRAY") return cim_error::invalid_parameter;
    std::vector<value> elems;
    for (const auto& e : v->children) {
      if (e.name == "VALUE.NULL") {
        elems.push_back(value::null_of(type));
        continue;
      }
      if (e.name != "VALUE" || !e.children.empty()) return cim_error::invalid_parameter;
      value x;
      if (cim_error r = scalar_of(type, e.text, x); r != cim_error::ok) return r;
      elems.push_back(std::move(x));
    }
    out = value::array_of(type, std::move(elems));
    return cim_error::ok;
  }
  if (type == MI_REFERENCE) {
    if (v->name != "VALUE.REFERENCE" || v->children.size() != 1) return cim_error::invalid_parameter;
    object_path p;
    cim_error r = read_path_at(v->children.front(), ns, classes, p, depth + 1);
    if (r != cim_error::ok) return cim_error::invalid_parameter;
    out = value::reference(std::move(p));
    return cim_error::ok;
  }
  if (v->name != "VALUE" || !v->children.empty()) return cim_error::invalid_parameter;
  if (type == MI_INSTANCE) {
    if (depth >= max_reference_depth) return cim_error::invalid_parameter;
    xml_outcome doc = parse_xml(v->text);
    if (doc.fault != request_fault::none || doc.root.name != "INSTANCE")
      return cim_error::invalid_parameter;
    instance inner;
    if (read_instance(doc.root, ns, classes, inner) != cim_error::ok)
      return cim_error::invalid_parameter;
    out = value::embedded(std::move(inner));
    return cim_error::ok;
  }
  return scalar_of(type, v->text, out);
}

cim_error read_path_at(const xml_node& node, const std::string& ns, const class_lookup& classes,
                       object_path& out, int depth) {
  if (depth > max_reference_depth) return cim_error::invalid_parameter;
  const xml_node* name = &node;
  if (node.name == "INSTANCEPATH" || node.name == "LOCALINSTANCEPATH") {
    name = node.child("INSTANCENAME");
    if (!name) return cim_error::invalid_parameter;
  } else if (node.name != "INSTANCENAME") {
    return cim_error::invalid_parameter;
  }
  const std::string* cls = name->attribute("CLASSNAME");
  if (!cls) return cim_error::invalid_parameter;
  const class_info* c = classes(*cls);
  if (!c) return cim_error::invalid_class;
  out = object_path{ns, c->name, {}};
  auto add_key = [&](const feature_info& f, const xml_node& holder) -> cim_error {
    for (const auto& [k, unused] : out.keys)
      if (equal_ignore_case(k, f.name)) return cim_error::invalid_parameter;
    value typed;
    if (f.type == MI_REFERENCE) {
      if (read_value_at(holder, MI_REFERENCE, false, ns, classes, typed, depth) != cim_error::ok)
        return cim_error::invalid_parameter;
    } else {
      const xml_node* kv = holder.child("KEYVALUE");
      if (!kv || holder.children.size() != 1 || !kv->children.empty())
        return cim_error::invalid_parameter;
      if (scalar_of(f.type, kv->text, typed) != cim_error::ok) return cim_error::invalid_parameter;
    }
    out.keys.emplace_back(f.name, std::move(typed));
    return cim_error::ok;
  };
  auto key_feature = [&](std::string_view n) -> const feature_info* {
    const feature_info* f = c->feature(n);
    if (!f || !(f->flags & MI_FLAG_KEY) || (f->flags & MI_FLAG_METHOD)) return nullptr;
    return f;
  };
  const bool bare = !name->children.empty() && name->children.front().name != "KEYBINDING";
  if (bare) {
    // A single key given without its name.
    if (c->num_keys != 1 || name->children.size() != 1) return cim_error::invalid_parameter;
    const feature_info* only = nullptr;
    for (const auto& f : c->features)
      if ((f.flags & MI_FLAG_KEY) && !(f.flags & MI_FLAG_METHOD)) only = &f;
    if (!only) return cim_error::invalid_parameter;
    if (cim_error r = add_key(*only, *name); r != cim_error::ok) return r;
  } else {
    for (const auto& kb : name->children) {
      const std::string* kn = kb.attribute("NAME");
      if (kb.name != "KEYBINDING" || !kn) return cim_error::invalid_parameter;
      const feature_info* f = key_feature(*kn);
      if (!f) return cim_error::invalid_parameter;
      if (cim_error r = add_key(*f, kb); r != cim_error::ok) return r;
    }
  }
  if (out.keys.size() != c->num_keys) return cim_error::invalid_parameter;
  return cim_error::ok;
}

}  // namespace

cim_error read_value(const xml_node& holder, int type, bool is_array, const std::string& ns,
                     const class_lookup& classes, value& out) {
  return read_value_at(holder, type, is_array, ns, classes, out, 0);
}

cim_error read_instance_path(const xml_node& node, const std::string& ns,
                             const class_lookup& classes, object_path& out) {
  return read_path_at(node, ns, classes, out, 0);
}

cim_error read_instance(const xml_node& node, const std::string& ns, const class_lookup& classes,
                        instance& out) {
  const std::string* cls = node.attribute("CLASSNAME");
  if (node.name != "INSTANCE" || !cls) return cim_error::invalid_parameter;
  const class_info* c = classes(*cls);
  if (!c) return cim_error::invalid_class;
  out = instance{c->name, ns, {}};
  for (const auto& p : node.children) {
    if (p.name == "QUALIFIER") continue;
    if (p.name != "PROPERTY" && p.name != "PROPERTY.ARRAY" && p.name != "PROPERTY.REFERENCE")
      return cim_error::invalid_parameter;
    const std::string* pn = p.attribute("NAME");
    const feature_info* f = pn ? c->feature(*pn) : nullptr;
    if (!f || (f->flags & MI_FLAG_METHOD)) return cim_error::invalid_parameter;
    if (out.get(f->name)) return cim_error::invalid_parameter;
    if ((p.name == "PROPERTY.ARRAY") != f->is_array ||
        (p.name == "PROPERTY.REFERENCE") != (f->type == MI_REFERENCE))
      return cim_error::invalid_parameter;
    value v;
    if (read_value(p, f->type, f->is_array, ns, classes, v) != cim_error::ok)
      return cim_error::invalid_parameter;
    out.properties.emplace_back(f->name, std::move(v));
  }
  return cim_error::ok;
}

object_path path_of(const instance& i, const class_info& c, const std::string& ns) {
  object_path p{ns, i.class_name, {}};
  for (const auto& f : c.features) {
    if (!(f.flags & MI_FLAG_KEY) || (f.flags & MI_FLAG_METHOD)) continue;
    const value* v = i.get(f.name);
    p.keys.emplace_back(f.name, v ? *v : value::null_of(f.type));
  }
  return p;
}

std::optional<credentials> parse_credentials(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos)
    return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  return credentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

bool authorized(const std::string* header, const credentials& expected) {
  if (!header || header->size() < 6 || !equal_ignore_case(header->substr(0, 6), "Basic "))
    return false;
  auto given = base64_decode(trim(std::string_view(*header).substr(6)));
  if (!given) return false;
  const std::string want = expected.user + ":" + expected.password;
  // Every byte of the longer text is compared, whatever differs first.
  const std::size_t n = std::max(given->size(), want.size());
  unsigned diff = given->size() == want.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given->size() ? static_cast<unsigned char>((*given)[i]) : 0;
    const unsigned char b = i < want.size() ? static_cast<unsigned char>(want[i]) : 0;
    diff |= unsigned(a ^ b);
  }
  volatile unsigned result = diff;
  return result == 0;
}

// ---- the service ----

namespace {

http_response xml_response(std::string body) {
  http_response r;
  r.headers = {{"Content-Type", "application/xml; charset=\"utf-8\""},
               {"CIMOperation", "MethodResponse"}};
  r.body = std::move(body);
  return r;
}

http_response bad_request(request_fault f) {
  http_response r;
  r.status = 400;
  r.headers = {{"CIMError", cim_error_header(f)}};
  return r;
}

struct failure {
  cim_error code;
  std::string description;
};

}  // namespace

cim_service::cim_service(harness& h, options opts) : harness_(h), opts_(std::move(opts)) {}

void cim_service::note(const std::string& line) {
  if (!opts_.log) return;
  // Names from the request may hold any character (a namespace is
  // URL-decoded, an attribute may hold &#10;): one note stays one line.
  std::string clean = line;
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  opts_.log(clean);
}

const class_info* cim_service::find_class(const std::string& ns, std::string_view name) {
  const std::string key = lower(ns) + ":" + lower(name);
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = classes_.find(key);
  if (it != classes_.end()) return &it->second;
  // Only the classes that exist are kept: names a client makes up would
  // grow the cache without end.
  class_info c;
  if (harness_.get_class(ns, std::string(name), c) != cim_error::ok) return nullptr;
  return &classes_.emplace(key, std::move(c)).first->second;
}

cim_error cim_service::check_namespace(const std::string& ns) {
  const std::string key = lower(ns);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (namespaces_.count(key)) return cim_error::ok;
  }
  std::vector<std::string> unused;
  cim_error e = harness_.enumerate_class_names(ns, unused);
  if (e != cim_error::ok) return e;
  std::lock_guard<std::mutex> hold(mutex_);
  namespaces_.insert(key);
  return cim_error::ok;
}

std::optional<http_response> cim_service::check(const http_request& r) {
  if (!authorized(r.header("Authorization"), opts_.login)) {
    note("authentication failed from " + r.peer);
    http_response refusal;
    refusal.status = 401;
    refusal.headers = {{"WWW-Authenticate", "Basic realm=\"vlx-cimserver\""}};
    return refusal;
  }
  if (r.method != "POST") {
    http_response refusal;
    refusal.status = 405;
    refusal.headers = {{"Allow", "POST"}};
    return refusal;
  }
  if (r.target != "/cimom") {
    http_response refusal;
    refusal.status = 404;
    return refusal;
  }
  return std::nullopt;
}

http_response cim_service::handle(const http_request& http) {
  request_headers h;
  if (const std::string* v = http.header("CIMOperation")) h.cim_operation = *v;
  if (const std::string* v = http.header("CIMMethod")) h.cim_method = *v;
  if (const std::string* v = http.header("CIMObject")) h.cim_object = *v;
  request_outcome parsed = parse_request(http.body, h, opts_.xml);
  if (parsed.fault != request_fault::none) {
    note("refused a request from " + http.peer + ": " + cim_error_header(parsed.fault) + " (" +
         parsed.message + ")");
    return bad_request(parsed.fault);
  }
  const cim_request& r = parsed.request;
  note("request from " + http.peer + ": " + r.method + " " + r.name_space +
       (r.class_name.empty() ? "" : " " + r.class_name));
  return r.intrinsic ? intrinsic(r) : extrinsic(r);
}

namespace {

http_response error_reply(const cim_request& r, cim_error code, const std::string& detail) {
  std::string d = to_string(code);
  if (!detail.empty()) d += ": " + detail;
  return xml_response(error_response(r.message_id, r.method, r.intrinsic, code, d));
}

}  // namespace

namespace {

// The INSTANCENAME of an instance, as write_instance_name writes path_of,
// from the instance's own values: its keys are not copied.
void write_name_of(std::string& out, const instance& i, const class_info& c,
                   std::string_view host) {
  out += "<INSTANCENAME CLASSNAME=\"";
  append_escaped(out, i.class_name);
  out += "\">";
  std::size_t next = 0;
  for (const auto& f : c.features) {
    if (!(f.flags & MI_FLAG_KEY) || (f.flags & MI_FLAG_METHOD)) continue;
    // The properties follow the description's order: look from the last
    // key found on, then anywhere.
    const value* v = nullptr;
    for (std::size_t k = next; k < i.properties.size() && !v; ++k)
      if (i.properties[k].first == f.name) {
        v = &i.properties[k].second;
        next = k + 1;
      }
    if (!v) v = i.get(f.name);
    if (v)
      write_key_binding(out, f.name, *v, host);
    else
      write_key_binding(out, f.name, value::null_of(f.type), host);
  }
  out += "</INSTANCENAME>";
}

}  // namespace

bool cim_service::write_instances(std::string& out, const std::vector<instance>& found,
                                  const std::string& ns, bool with_path) {
  const char* tag = with_path ? "VALUE.OBJECTWITHPATH" : "VALUE.NAMEDINSTANCE";
  // The instances of one answer are mostly of one class: it is looked up
  // again only when the class changes.
  const class_info* c = nullptr;
  for (const auto& i : found) {
    if (!c || c->name != i.class_name) c = find_class(ns, i.class_name);
    if (!c) return false;
    out += '<';
    out += tag;
    out += '>';
    if (with_path)
      write_instance_path(out, path_of(i, *c, ns), opts_.host);
    else
      write_name_of(out, i, *c, opts_.host);
    write_instance(out, i, c, opts_.host);
    out += "</";
    out += tag;
    out += '>';
  }
  return true;
}

http_response cim_service::intrinsic(const cim_request& r) {
  const std::string& ns = r.name_space;
  const class_lookup lookup = [&](std::string_view n) { return find_class(ns, n); };
  auto error = [&](cim_error code, std::string detail = {}) {
    return error_reply(r, code, detail);
  };
  auto done = [&](const std::string* content) {
    return xml_response(imethod_response(r.message_id, r.method, content));
  };
  struct allowed {
    const char* method;
    std::vector<const char*> params;
  };
  static const std::vector<allowed> table = {
      {"EnumerateInstances",
       {"ClassName", "LocalOnly", "DeepInheritance", "IncludeQualifiers", "IncludeClassOrigin",
        "PropertyList"}},
      {"EnumerateInstanceNames", {"ClassName"}},
      {"GetInstance",
       {"InstanceName", "LocalOnly", "IncludeQualifiers", "IncludeClassOrigin", "PropertyList"}},
      {"GetClass",
       {"ClassName", "LocalOnly", "IncludeQualifiers", "IncludeClassOrigin", "PropertyList"}},
      {"EnumerateClassNames", {"ClassName", "DeepInheritance"}},
      {"Associators",
       {"ObjectName", "AssocClass", "ResultClass", "Role", "ResultRole", "IncludeQualifiers",
        "IncludeClassOrigin", "PropertyList"}},
      {"AssociatorNames", {"ObjectName", "AssocClass", "ResultClass", "Role", "ResultRole"}},
      {"References",
       {"ObjectName", "ResultClass", "Role", "IncludeQualifiers", "IncludeClassOrigin",
        "PropertyList"}},
      {"ReferenceNames", {"ObjectName", "ResultClass", "Role"}},
      {"CreateInstance", {"NewInstance"}},
      {"ModifyInstance", {"ModifiedInstance", "IncludeQualifiers", "PropertyList"}},
      {"DeleteInstance", {"InstanceName"}},
  };
  const allowed* op = nullptr;
  for (const auto& a : table)
    if (r.method == a.method) op = &a;
  if (!op) return error(cim_error::not_supported, r.method);
  for (const auto& [name, node] : r.params) {
    bool known = false;
    for (const char* p : op->params) known = known || equal_ignore_case(name, p);
    if (!known) return error(cim_error::invalid_parameter, "unknown parameter " + name);
  }
  // Parameter readers; a fault answers invalid_parameter.
  auto class_param = [&](const char* name, std::string& out) -> bool {
    const xml_node* p = r.param(name);
    if (!p) return true;
    const xml_node* c = p->child("CLASSNAME");
    if (!c || p->children.size() != 1 || !c->attribute("NAME")) return false;
    out = *c->attribute("NAME");
    return true;
  };
  auto bool_param = [&](const char* name, bool fallback, bool& out) -> bool {
    out = fallback;
    const xml_node* p = r.param(name);
    if (!p || p->children.empty()) return true;
    value v;
    if (read_value(*p, MI_BOOLEAN, false, ns, lookup, v) != cim_error::ok) return false;
    if (!v.null) out = v.b;
    return true;
  };
  auto string_param = [&](const char* name, std::string& out) -> bool {
    const xml_node* p = r.param(name);
    if (!p || p->children.empty()) return true;
    value v;
    if (read_value(*p, MI_STRING, false, ns, lookup, v) != cim_error::ok) return false;
    out = v.text;
    return true;
  };
  // The object of an instance operation or a traversal.
  auto path_param = [&](const char* name, object_path& out) -> cim_error {
    const xml_node* p = r.param(name);
    if (!p || p->children.size() != 1) return cim_error::invalid_parameter;
    const xml_node& n = p->children.front();
    if (n.name == "CLASSNAME") {
      const std::string* cn = n.attribute("NAME");
      if (!cn) return cim_error::invalid_parameter;
      if (!find_class(ns, *cn)) return cim_error::invalid_class;
      return cim_error::not_supported;  // traversals of classes
    }
    return read_instance_path(n, ns, lookup, out);
  };
  // The namespace first, so that an unknown one answers as such.
  if (cim_error e = check_namespace(ns); e != cim_error::ok) return error(e);

  const std::string& m = r.method;
  std::string content;
  if (m == "GetClass") {
    std::string cls;
    if (!class_param("ClassName", cls) || cls.empty()) return error(cim_error::invalid_parameter);
    const class_info* c = find_class(ns, cls);
    if (!c) return error(cim_error::invalid_class, cls);
    write_class(content, *c);
    return done(&content);
  }
  if (m == "EnumerateClassNames") {
    std::string cls;
    bool deep = false;
    if (!class_param("ClassName", cls) || !bool_param("DeepInheritance", false, deep))
      return error(cim_error::invalid_parameter);
    if (!cls.empty() && !find_class(ns, cls)) return error(cim_error::invalid_class, cls);
    std::vector<std::string> class_names;
    if (cim_error e = harness_.enumerate_class_names(ns, class_names); e != cim_error::ok)
      return error(e);
    for (const auto& n : class_names) {
      const class_info* c = find_class(ns, n);
      if (!c) continue;
      bool take;
      if (deep) {
        take = cls.empty();
        for (const class_info* at = c; !take && at && !at->super_class.empty();
             at = find_class(ns, at->super_class))
          take = equal_ignore_case(at->super_class, cls);
      } else {
        take = cls.empty() ? c->super_class.empty() : equal_ignore_case(c->super_class, cls);
      }
      if (!take) continue;
      content += "<CLASSNAME";
      content += " NAME=\"";
      append_escaped(content, c->name);
      content += "\"></CLASSNAME>";
    }
    return done(&content);
  }
  if (m == "EnumerateInstances" || m == "EnumerateInstanceNames") {
    std::string cls;
    bool deep = true;
    if (!class_param("ClassName", cls) || cls.empty() || !bool_param("DeepInheritance", true, deep))
      return error(cim_error::invalid_parameter);
    if (m == "EnumerateInstances") {
      std::vector<instance> got;
      if (cim_error e = harness_.enumerate_instances(ns, cls, got, deep); e != cim_error::ok)
        return error(e);
      if (!write_instances(content, got, ns, false))
        return error(cim_error::failed, "an instance of an unknown class");
    } else {
      std::vector<object_path> got;
      if (cim_error e = harness_.enumerate_instance_names(ns, cls, got, deep); e != cim_error::ok)
        return error(e);
      for (const auto& p : got) write_instance_name(content, p, opts_.host);
    }
    return done(&content);
  }
  if (m == "GetInstance" || m == "DeleteInstance") {
    object_path p;
    if (cim_error e = path_param("InstanceName", p); e != cim_error::ok) return error(e);
    if (m == "DeleteInstance") {
      std::string why;
      if (cim_error e = harness_.delete_instance(p, why); e != cim_error::ok) return error(e, why);
      return done(nullptr);
    }
    instance i;
    if (cim_error e = harness_.get_instance(p, i); e != cim_error::ok) return error(e);
    write_instance(content, i, find_class(ns, i.class_name), opts_.host);
    return done(&content);
  }
  if (m == "CreateInstance") {
    const xml_node* p = r.param("NewInstance");
    instance i;
    if (!p || p->children.size() != 1) return error(cim_error::invalid_parameter);
    if (cim_error e = read_instance(p->children.front(), ns, lookup, i); e != cim_error::ok)
      return error(e);
    object_path created;
    std::string why;
    if (cim_error e = harness_.create_instance(i, created, why); e != cim_error::ok)
      return error(e, why);
    // The server may fill keys the client left out: the path is the
    // harness's when it gives one.
    if (created.class_name.empty()) created = path_of(i, *find_class(ns, i.class_name), ns);
    write_instance_name(content, created, opts_.host);
    note("created " + print_model_path(created).value_or(i.class_name) + " in " + ns);
    return done(&content);
  }
  if (m == "ModifyInstance") {
    const xml_node* p = r.param("ModifiedInstance");
    const xml_node* named = p && p->children.size() == 1 ? &p->children.front() : nullptr;
    if (!named || named->name != "VALUE.NAMEDINSTANCE" || named->children.size() != 2)
      return error(cim_error::invalid_parameter);
    object_path path;
    instance i;
    if (cim_error e = read_instance_path(named->children[0], ns, lookup, path); e != cim_error::ok)
      return error(e);
    if (cim_error e = read_instance(named->children[1], ns, lookup, i); e != cim_error::ok)
      return error(e);
    if (cim_error e = harness_.modify_instance(path, i); e != cim_error::ok) return error(e);
    return done(nullptr);
  }
  // The traversals.
  object_path p;
  if (cim_error e = path_param("ObjectName", p); e != cim_error::ok) return error(e);
  std::string assoc, result, role, result_role;
  if (!class_param("AssocClass", assoc) || !class_param("ResultClass", result) ||
      !string_param("Role", role) || !string_param("ResultRole", result_role))
    return error(cim_error::invalid_parameter);
  std::vector<instance> found;
  std::vector<object_path> names;
  cim_error e;
  if (m == "Associators")
    e = harness_.associators(p, found, assoc, result, role, result_role);
  else if (m == "AssociatorNames")
    e = harness_.associator_names(p, names, assoc, result, role, result_role);
  else if (m == "References")
    e = harness_.references(p, found, result, role);
  else
    e = harness_.reference_names(p, names, result, role);
  if (e != cim_error::ok) return error(e);
  if (!write_instances(content, found, ns, true))
    return error(cim_error::failed, "an instance of an unknown class");
  for (const auto& n : names) {
    content += "<OBJECTPATH>";
    object_path full = n;
    if (full.name_space.empty()) full.name_space = ns;
    write_instance_path(content, full, opts_.host);
    content += "</OBJECTPATH>";
  }
  return done(&content);
}

http_response cim_service::extrinsic(const cim_request& r) {
  const std::string& ns = r.name_space;
  const class_lookup lookup = [&](std::string_view n) { return find_class(ns, n); };
  auto error = [&](cim_error code, std::string detail = {}) {
    return error_reply(r, code, detail);
  };
  if (cim_error e = check_namespace(ns); e != cim_error::ok) return error(e);
  const class_info* c = find_class(ns, r.class_name);
  if (!c) return error(cim_error::invalid_class, r.class_name);
  const feature_info* f = c->feature(r.method);
  if (!f || !(f->flags & MI_FLAG_METHOD)) return error(cim_error::method_not_found, r.method);
  object_path target{ns, c->name, {}};
  if (r.instance_name) {
    if (cim_error e = read_instance_path(*r.instance_name, ns, lookup, target); e != cim_error::ok)
      return error(e);
  }
  named_values in;
  for (const auto& [name, node] : r.params) {
    const parameter_info* p = nullptr;
    for (const auto& q : f->parameters)
      if (equal_ignore_case(q.name, name) && (q.flags & MI_FLAG_IN)) p = &q;
    if (!p) return error(cim_error::invalid_parameter, "unknown parameter " + name);
    value v;
    if (read_value(node, p->type, p->is_array, ns, lookup, v) != cim_error::ok)
      return error(cim_error::invalid_parameter, "parameter " + p->name);
    in.emplace_back(p->name, std::move(v));
  }
  method_result out;
  if (cim_error e = harness_.invoke_method(target, f->name, in, out); e != cim_error::ok)
    return error(e);
  std::string content;
  auto param_type = [](const value& v, int declared) {
    return type_name(v.type ? v.type : declared);
  };
  content += "<RETURNVALUE PARAMTYPE=\"";
  content += param_type(out.return_value, f->type);
  content += "\">";
  write_value(content, out.return_value, opts_.host);
  content += "</RETURNVALUE>";
  for (const auto& [name, v] : out.out) {
    // A null OUT argument is left out: it reads the same, and the packaged
    // client fails on a PARAMVALUE without a value.
    if (v.null) continue;
    const parameter_info* p = nullptr;
    for (const auto& q : f->parameters)
      if (equal_ignore_case(q.name, name)) p = &q;
    content += "<PARAMVALUE NAME=\"";
    append_escaped(content, name);
    content += "\" PARAMTYPE=\"";
    content += param_type(v, p ? p->type : MI_STRING);
    content += (v.type == MI_INSTANCE) ? "\" EmbeddedObject=\"instance\">" : "\">";
    write_value(content, v, opts_.host);
    content += "</PARAMVALUE>";
  }
  return xml_response(method_response(r.message_id, r.method, content));
}

}  // namespace cimserver::cimxml
