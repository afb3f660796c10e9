// The model path text a CIM client sends to name an object.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cimserver/values.h"

namespace cimserver {

namespace {

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

bool append_value(std::string& out, const value& v) {
  if (v.null || v.is_array) return false;
  char buf[64];
  switch (v.type) {
    case MI_BOOLEAN: out += v.b ? "TRUE" : "FALSE"; return true;
    case MI_SINT8:
    case MI_SINT16:
    case MI_SINT32:
    case MI_SINT64:
      std::snprintf(buf, sizeof buf, "%" PRId64, v.s);
      out += buf;
      return true;
    case MI_REAL32:
    case MI_REAL64: {
      if (!std::isfinite(v.r)) return false;
      std::snprintf(buf, sizeof buf, "%.17g", v.r);
      std::string t = buf;
      // Marked as a real, so it reads back as one.
      if (t.find_first_of(".e") == std::string::npos) t += ".0";
      out += t;
      return true;
    }
    case MI_STRING:
    case MI_DATETIME: append_quoted(out, v.text); return true;
    case MI_REFERENCE: {
      if (!v.ref) return false;
      auto nested = print_model_path(*v.ref);
      if (!nested) return false;
      append_quoted(out, *nested);
      return true;
    }
    case MI_INSTANCE: return false;
    default:
      std::snprintf(buf, sizeof buf, "%" PRIu64, v.u);
      out += buf;
      return true;
  }
}

bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

std::optional<std::string> print_model_path(const object_path& p) {
  if (p.class_name.empty() || p.keys.empty()) return std::nullopt;
  std::string out = p.class_name;
  bool first = true;
  for (const auto& [name, v] : p.keys) {
    out += first ? '.' : ',';
    first = false;
    out += name;
    out += '=';
    if (!append_value(out, v)) return std::nullopt;
  }
  return out;
}

std::optional<object_path> parse_model_path(std::string_view t) {
  std::size_t i = 0;
  auto name = [&]() -> std::optional<std::string> {
    if (i >= t.size() || !name_start(t[i])) return std::nullopt;
    std::size_t start = i;
    while (i < t.size() && name_char(t[i])) ++i;
    return std::string(t.substr(start, i - start));
  };
  object_path p;
  auto cls = name();
  if (!cls || i >= t.size() || t[i] != '.') return std::nullopt;
  p.class_name = *cls;
  ++i;
  while (true) {
    auto key = name();
    if (!key || i >= t.size() || t[i] != '=') return std::nullopt;
    ++i;
    if (i >= t.size()) return std::nullopt;
    value v;
    if (t[i] == '"') {
      std::string s;
      ++i;
      bool closed = false;
      while (i < t.size()) {
        char c = t[i++];
        if (c == '\\') {
          if (i >= t.size()) return std::nullopt;
          s += t[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          s += c;
        }
      }
      if (!closed) return std::nullopt;
      v = value::string(std::move(s));
    } else {
      std::size_t start = i;
      while (i < t.size() && t[i] != ',') ++i;
      std::string tok(t.substr(start, i - start));
      if (tok.empty()) return std::nullopt;
      if (equal_ignore_case(tok, "TRUE") || equal_ignore_case(tok, "FALSE")) {
        v = value::boolean(equal_ignore_case(tok, "TRUE"));
      } else {
        std::size_t d = (tok[0] == '-' || tok[0] == '+') ? 1 : 0;
        if (d >= tok.size() || !std::isdigit(static_cast<unsigned char>(tok[d])))
          return std::nullopt;
        bool integral = true;
        for (std::size_t k = d; k < tok.size(); ++k)
          if (!std::isdigit(static_cast<unsigned char>(tok[k]))) integral = false;
        char* end = nullptr;
        errno = 0;
        if (integral && tok[0] == '-') {
          long long x = std::strtoll(tok.c_str(), &end, 10);
          if (errno) return std::nullopt;
          // "-0" is the number 0, as it prints.
          v = x < 0 ? value::signed_of(MI_SINT64, x) : value::unsigned_of(MI_UINT64, 0);
        } else if (integral) {
          unsigned long long x = std::strtoull(tok.c_str() + d, &end, 10);
          if (errno) return std::nullopt;
          v = value::unsigned_of(MI_UINT64, x);
        } else {
          double x = std::strtod(tok.c_str(), &end);
          if (errno || !end || *end || !std::isfinite(x)) return std::nullopt;
          v = value::real_of(MI_REAL64, x);
        }
      }
    }
    for (const auto& [k, unused] : p.keys)
      if (equal_ignore_case(k, *key)) return std::nullopt;
    p.keys.emplace_back(std::move(*key), std::move(v));
    if (i == t.size()) break;
    if (t[i] != ',') return std::nullopt;
    ++i;
  }
  return p;
}

}  // namespace cimserver
