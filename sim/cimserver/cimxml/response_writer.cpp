#include "cimxml/response_writer.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace cimserver::cimxml {

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

constexpr std::uint32_t replacement = 0xfffd;

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when
// the bytes there are not one.
std::size_t utf8_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void open_tag(std::string& out, const char* name) {
  out += '<';
  out += name;
}

void attr(std::string& out, const char* name, std::string_view v) {
  out += ' ';
  out += name;
  out += "=\"";
  append_escaped(out, v);
  out += '"';
}

void close(std::string& out, const char* name) {
  out += "</";
  out += name;
  out += '>';
}

void element(std::string& out, const char* name, std::string_view text) {
  open_tag(out, name);
  out += '>';
  append_escaped(out, text);
  close(out, name);
}

void true_qualifier(std::string& out, const char* name) {
  out += "<QUALIFIER NAME=\"";
  out += name;
  out += "\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER>";
}

const char* value_type_of(int type) {
  switch (type) {
    case MI_BOOLEAN: return "boolean";
    case MI_STRING:
    case MI_DATETIME:
    case MI_CHAR16: return "string";
    default: return "numeric";
  }
}

void write_embedded(std::string& out, const instance& i, std::string_view host) {
  std::string inner;
  write_instance(inner, i, nullptr, host);
  element(out, "VALUE", inner);
}

}  // namespace

const char* type_name(int t) {
  switch (t) {
    case MI_BOOLEAN: return "boolean";
    case MI_UINT8: return "uint8";
    case MI_SINT8: return "sint8";
    case MI_UINT16: return "uint16";
    case MI_SINT16: return "sint16";
    case MI_UINT32: return "uint32";
    case MI_SINT32: return "sint32";
    case MI_UINT64: return "uint64";
    case MI_SINT64: return "sint64";
    case MI_REAL32: return "real32";
    case MI_REAL64: return "real64";
    case MI_CHAR16: return "char16";
    case MI_DATETIME: return "datetime";
    case MI_REFERENCE: return "reference";
    default: return "string";
  }
}

namespace {
// Bytes that stand for themselves in XML text and attributes.
constexpr bool plain_byte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
}
}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of plain bytes, most of any text, go in one append.
    std::size_t run = i;
    while (run < text.size() && plain_byte(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    std::uint32_t cp = 0;
    const std::size_t n = utf8_at(text, i, cp);
    if (n == 0) {
      append_utf8(out, replacement);
      ++i;
      continue;
    }
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Written as references, so that no reader folds them away.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (cp < 0x20 || cp == 0xfffe || cp == 0xffff)
          append_utf8(out, replacement);
        else
          out.append(text.substr(i, n));
    }
    i += n;
  }
}

namespace {

// A scalar's text, escaped, straight into out: no text is copied on the
// way.
void append_scalar(std::string& out, const value& v) {
  char buf[64];
  switch (v.type) {
    case MI_BOOLEAN: out += v.b ? "TRUE" : "FALSE"; return;
    case MI_STRING:
    case MI_DATETIME: append_escaped(out, v.text); return;
    case MI_SINT8:
    case MI_SINT16:
    case MI_SINT32:
    case MI_SINT64: out.append(buf, std::to_chars(buf, buf + sizeof buf, v.s).ptr); return;
    case MI_UINT8:
    case MI_UINT16:
    case MI_UINT32:
    case MI_UINT64: out.append(buf, std::to_chars(buf, buf + sizeof buf, v.u).ptr); return;
    default: append_escaped(out, scalar_text(v)); return;
  }
}

void write_scalar_value(std::string& out, const value& v) {
  out += "<VALUE>";
  append_scalar(out, v);
  out += "</VALUE>";
}

}  // namespace

std::string scalar_text(const value& v) {
  char buf[64];
  switch (v.type) {
    case MI_BOOLEAN: return v.b ? "TRUE" : "FALSE";
    case MI_SINT8:
    case MI_SINT16:
    case MI_SINT32:
    case MI_SINT64: std::snprintf(buf, sizeof buf, "%" PRId64, v.s); return buf;
    case MI_REAL32:
    case MI_REAL64:
      if (std::isnan(v.r)) return "NaN";
      if (std::isinf(v.r)) return v.r > 0 ? "INF" : "-INF";
      std::snprintf(buf, sizeof buf, v.type == MI_REAL32 ? "%.9g" : "%.17g", v.r);
      return buf;
    case MI_CHAR16: {
      std::string s;
      append_utf8(s, static_cast<std::uint32_t>(v.u));
      return s;
    }
    case MI_STRING:
    case MI_DATETIME: return v.text;
    default: std::snprintf(buf, sizeof buf, "%" PRIu64, v.u); return buf;
  }
}

namespace {
// An array's element as a scalar (elements are scalars; a reader may still
// have marked one an array).
value element_of(const value& e) {
  value elem = e;
  elem.is_array = false;
  return elem;
}
}  // namespace

void write_value(std::string& out, const value& v, std::string_view host) {
  if (v.null) return;
  if (v.is_array) {
    out += "<VALUE.ARRAY>";
    for (const auto& e : v.elems) {
      if (e.null)
        out += "<VALUE.NULL></VALUE.NULL>";
      else if (e.type == MI_REFERENCE || e.type == MI_INSTANCE || e.is_array)
        write_value(out, e.is_array ? element_of(e) : e, host);
      else
        write_scalar_value(out, e);
    }
    out += "</VALUE.ARRAY>";
    return;
  }
  if (v.type == MI_REFERENCE) {
    if (!v.ref) return;
    out += "<VALUE.REFERENCE>";
    if (v.ref->name_space.empty())
      write_instance_name(out, *v.ref, host);
    else
      write_instance_path(out, *v.ref, host);
    out += "</VALUE.REFERENCE>";
    return;
  }
  if (v.type == MI_INSTANCE) {
    if (v.inst) write_embedded(out, *v.inst, host);
    return;
  }
  write_scalar_value(out, v);
}

void write_local_namespace(std::string& out, std::string_view ns) {
  out += "<LOCALNAMESPACEPATH>";
  std::size_t at = 0;
  while (at <= ns.size()) {
    std::size_t slash = ns.find('/', at);
    if (slash == std::string_view::npos) slash = ns.size();
    out += "<NAMESPACE";
    attr(out, "NAME", ns.substr(at, slash - at));
    out += "></NAMESPACE>";
    at = slash + 1;
  }
  out += "</LOCALNAMESPACEPATH>";
}

void write_key_binding(std::string& out, std::string_view name, const value& v,
                       std::string_view host) {
  out += "<KEYBINDING";
  attr(out, "NAME", name);
  out += '>';
  if (v.type == MI_REFERENCE) {
    write_value(out, v, host);
  } else {
    out += "<KEYVALUE";
    attr(out, "VALUETYPE", value_type_of(v.type));
    out += '>';
    if (!v.null) append_scalar(out, v);
    out += "</KEYVALUE>";
  }
  out += "</KEYBINDING>";
}

void write_instance_name(std::string& out, const object_path& p, std::string_view host) {
  out += "<INSTANCENAME";
  attr(out, "CLASSNAME", p.class_name);
  out += '>';
  for (const auto& [name, v] : p.keys) write_key_binding(out, name, v, host);
  out += "</INSTANCENAME>";
}

void write_instance_path(std::string& out, const object_path& p, std::string_view host) {
  out += "<INSTANCEPATH><NAMESPACEPATH>";
  element(out, "HOST", host);
  write_local_namespace(out, p.name_space);
  out += "</NAMESPACEPATH>";
  write_instance_name(out, p, host);
  out += "</INSTANCEPATH>";
}

const feature_info* feature_from(const class_info& c, std::string_view name, std::size_t& next) {
  for (std::size_t k = next; k < c.features.size(); ++k) {
    if (c.features[k].name == name) {
      next = k + 1;
      return &c.features[k];
    }
  }
  return c.feature(name);
}

void write_instance(std::string& out, const instance& i, const class_info* c,
                    std::string_view host) {
  out += "<INSTANCE";
  attr(out, "CLASSNAME", i.class_name);
  out += '>';
  // The properties come in the order of the class description: each is
  // looked for from where the one before it was found, and only a name out
  // of that order costs a search of the whole description.
  std::size_t next = 0;
  for (const auto& [name, v] : i.properties) {
    const feature_info* f = c ? feature_from(*c, name, next) : nullptr;
    const int type = v.type ? v.type : (f ? f->type : MI_STRING);
    if (type == MI_REFERENCE) {
      out += "<PROPERTY.REFERENCE";
      attr(out, "NAME", name);
      if (f && !f->ref_class.empty()) attr(out, "REFERENCECLASS", f->ref_class);
      out += '>';
      write_value(out, v, host);
      out += "</PROPERTY.REFERENCE>";
      continue;
    }
    const char* tag = v.is_array ? "PROPERTY.ARRAY" : "PROPERTY";
    open_tag(out, tag);
    attr(out, "NAME", name);
    attr(out, "TYPE", type_name(type));
    if (type == MI_INSTANCE) attr(out, "EmbeddedObject", "instance");
    out += '>';
    write_value(out, v, host);
    close(out, tag);
  }
  out += "</INSTANCE>";
}

namespace {

// A property or parameter of a class description: PROPERTY or PARAMETER
// with its .ARRAY and .REFERENCE forms, the qualifiers the flags give and
// the class of an embedded instance.
void write_feature(std::string& out, const char* element_name, const std::string& name, int type,
                   bool is_array, const std::string& ref_class, std::uint32_t flags) {
  const std::string tag = std::string(element_name) + (type == MI_REFERENCE ? ".REFERENCE"
                                                       : is_array           ? ".ARRAY"
                                                                            : "");
  open_tag(out, tag.c_str());
  attr(out, "NAME", name);
  if (type == MI_REFERENCE) {
    if (!ref_class.empty()) attr(out, "REFERENCECLASS", ref_class);
  } else {
    attr(out, "TYPE", type_name(type));
    if (type == MI_INSTANCE && std::string_view(element_name) == "PROPERTY")
      attr(out, "EmbeddedObject", "instance");
  }
  out += '>';
  if (flags & MI_FLAG_KEY) true_qualifier(out, "Key");
  // The whole of an aggregation: what clients draw containment by.
  if (flags & MI_FLAG_AGGREGATE) true_qualifier(out, "Aggregate");
  if (flags & MI_FLAG_IN) true_qualifier(out, "IN");
  if (flags & MI_FLAG_OUT) true_qualifier(out, "OUT");
  if (type == MI_INSTANCE && !ref_class.empty()) {
    out += "<QUALIFIER NAME=\"EmbeddedInstance\" TYPE=\"string\">";
    element(out, "VALUE", ref_class);
    out += "</QUALIFIER>";
  }
  close(out, tag.c_str());
}

}  // namespace

void write_class(std::string& out, const class_info& c) {
  out += "<CLASS";
  attr(out, "NAME", c.name);
  if (!c.super_class.empty()) attr(out, "SUPERCLASS", c.super_class);
  out += '>';
  if (c.kind == MI_KIND_ASSOCIATION || c.kind == MI_KIND_AGGREGATION) true_qualifier(out, "Association");
  if (c.kind == MI_KIND_AGGREGATION) true_qualifier(out, "Aggregation");
  if (c.kind == MI_KIND_INDICATION) true_qualifier(out, "Indication");
  for (const auto& f : c.features) {
    if (f.flags & MI_FLAG_METHOD) continue;
    // A property's IN and OUT flags are not its qualifiers.
    write_feature(out, "PROPERTY", f.name, f.type, f.is_array, f.ref_class,
                  f.flags & ~std::uint32_t(MI_FLAG_IN | MI_FLAG_OUT));
  }
  for (const auto& f : c.features) {
    if (!(f.flags & MI_FLAG_METHOD)) continue;
    out += "<METHOD";
    attr(out, "NAME", f.name);
    attr(out, "TYPE", type_name(f.type));
    out += '>';
    for (const auto& p : f.parameters)
      write_feature(out, "PARAMETER", p.name, p.type, p.is_array, p.ref_class,
                    p.flags & std::uint32_t(MI_FLAG_IN | MI_FLAG_OUT));
    out += "</METHOD>";
  }
  out += "</CLASS>";
}

namespace {

// The message around a response: its head, then the caller's response,
// then envelope_tail. The head is made with room for `size` bytes more, so
// that a large response is copied once.
std::string envelope_head(std::string_view id, std::size_t size) {
  std::string out;
  out.reserve(size + 256);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
         "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE";
  attr(out, "ID", id);
  out += " PROTOCOLVERSION=\"1.0\"><SIMPLERSP>";
  return out;
}
constexpr const char* envelope_tail = "</SIMPLERSP></MESSAGE></CIM>\n";

std::string envelope(std::string_view id, const std::string& rsp) {
  std::string out = envelope_head(id, rsp.size());
  out += rsp;
  out += envelope_tail;
  return out;
}

}  // namespace

std::string imethod_response(std::string_view id, std::string_view method,
                             const std::string* ireturn) {
  std::string out = envelope_head(id, ireturn ? ireturn->size() : 0);
  out += "<IMETHODRESPONSE";
  attr(out, "NAME", method);
  out += '>';
  if (ireturn) {
    out += "<IRETURNVALUE>";
    out += *ireturn;
    out += "</IRETURNVALUE>";
  }
  out += "</IMETHODRESPONSE>";
  out += envelope_tail;
  return out;
}

std::string method_response(std::string_view id, std::string_view method,
                            const std::string& content) {
  std::string rsp = "<METHODRESPONSE";
  attr(rsp, "NAME", method);
  rsp += '>';
  rsp += content;
  rsp += "</METHODRESPONSE>";
  return envelope(id, rsp);
}

std::string error_response(std::string_view id, std::string_view method, bool intrinsic,
                           cim_error code, std::string_view description) {
  const char* tag = intrinsic ? "IMETHODRESPONSE" : "METHODRESPONSE";
  std::string rsp = "<";
  rsp += tag;
  attr(rsp, "NAME", method);
  rsp += "><ERROR";
  attr(rsp, "CODE", std::to_string(static_cast<int>(code)));
  attr(rsp, "DESCRIPTION", description);
  rsp += "></ERROR>";
  close(rsp, tag);
  return envelope(id, rsp);
}

}  // namespace cimserver::cimxml
