#include "cimxml/request_parser.h"

#include <expat.h>

#include <memory>

#include "cimserver/values.h"

namespace cimserver::cimxml {

namespace {

// Every element of a body costs its node; a body of empty elements would
// otherwise make a tree many times its own size.
constexpr std::size_t max_elements = 1000000;

struct tree_builder {
  XML_Parser parser = nullptr;
  xml_limits limits;
  xml_node root;
  bool have_root = false;
  std::vector<xml_node*> open;
  std::size_t elements = 0;
  request_fault fault = request_fault::none;
  std::string message;

  void refuse(const char* why) {
    if (fault == request_fault::none) {
      fault = request_fault::not_valid;
      message = why;
    }
    XML_StopParser(parser, XML_FALSE);
  }

  static void on_start(void* raw, const XML_Char* name, const XML_Char** attrs) {
    auto* me = static_cast<tree_builder*>(raw);
    if (me->fault != request_fault::none) return;
    if (me->open.size() >= me->limits.max_depth) return me->refuse("elements nested too deep");
    if (++me->elements > max_elements) return me->refuse("too many elements");
    xml_node* node;
    if (me->open.empty()) {
      me->have_root = true;
      node = &me->root;
    } else {
      me->open.back()->children.emplace_back();
      node = &me->open.back()->children.back();
    }
    node->name = name;
    for (int i = 0; attrs[i]; i += 2) node->attributes.emplace_back(attrs[i], attrs[i + 1]);
    me->open.push_back(node);
  }
  static void on_end(void* raw, const XML_Char*) {
    auto* me = static_cast<tree_builder*>(raw);
    if (!me->open.empty()) me->open.pop_back();
  }
  static void on_text(void* raw, const XML_Char* s, int len) {
    auto* me = static_cast<tree_builder*>(raw);
    if (!me->open.empty()) me->open.back()->text.append(s, static_cast<std::size_t>(len));
  }
  static void on_doctype(void* raw, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<tree_builder*>(raw)->refuse("a document type declaration");
  }
  static void on_entity(void* raw, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                        const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<tree_builder*>(raw)->refuse("an entity declaration");
  }
  // Only reached for entities that are not predefined; none is expanded.
  static void on_skipped(void* raw, const XML_Char*, int) {
    static_cast<tree_builder*>(raw)->refuse("a reference to an entity");
  }
};

struct parser_deleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

const std::string* xml_node::attribute(std::string_view n) const {
  for (const auto& [k, v] : attributes)
    if (k == n) return &v;
  return nullptr;
}

const xml_node* xml_node::child(std::string_view n) const {
  for (const auto& c : children)
    if (c.name == n) return &c;
  return nullptr;
}

const char* cim_error_header(request_fault f) {
  switch (f) {
    case request_fault::none: return "";
    case request_fault::not_well_formed: return "request-not-well-formed";
    case request_fault::not_valid: return "request-not-valid";
    case request_fault::header_mismatch: return "header-mismatch";
  }
  return "";
}

xml_outcome parse_xml(std::string_view body, const xml_limits& limits) {
  xml_outcome out;
  // The encoding is fixed whatever the document declares.
  std::unique_ptr<XML_ParserStruct, parser_deleter> parser(XML_ParserCreate("UTF-8"));
  if (!parser) {
    out.fault = request_fault::not_well_formed;
    out.message = "no parser";
    return out;
  }
  tree_builder b;
  b.parser = parser.get();
  b.limits = limits;
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, tree_builder::on_start, tree_builder::on_end);
  XML_SetCharacterDataHandler(b.parser, tree_builder::on_text);
  XML_SetStartDoctypeDeclHandler(b.parser, tree_builder::on_doctype);
  XML_SetEntityDeclHandler(b.parser, tree_builder::on_entity);
  XML_SetSkippedEntityHandler(b.parser, tree_builder::on_skipped);
  XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  std::size_t at = 0;
  XML_Status st = XML_STATUS_OK;
  // expat takes int lengths: feed the body in pieces.
  constexpr std::size_t piece = 1 << 20;
  do {
    const std::size_t n = std::min(piece, body.size() - at);
    const bool last = at + n == body.size();
    st = XML_Parse(b.parser, body.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    at += n;
  } while (st == XML_STATUS_OK && at < body.size());
  if (b.fault != request_fault::none) {
    out.fault = b.fault;
    out.message = b.message;
    return out;
  }
  if (st != XML_STATUS_OK || !b.have_root) {
    out.fault = request_fault::not_well_formed;
    out.message = st != XML_STATUS_OK ? XML_ErrorString(XML_GetErrorCode(b.parser)) : "no element";
    return out;
  }
  out.root = std::move(b.root);
  return out;
}

const xml_node* cim_request::param(std::string_view name) const {
  for (const auto& [n, node] : params)
    if (equal_ignore_case(n, name)) return &node;
  return nullptr;
}

std::optional<std::string> url_decode(std::string_view text) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

namespace {

request_outcome invalid(std::string why) {
  request_outcome o;
  o.fault = request_fault::not_valid;
  o.message = std::move(why);
  return o;
}

std::optional<std::string> namespace_of(const xml_node* local) {
  if (!local || local->name != "LOCALNAMESPACEPATH") return std::nullopt;
  std::string ns;
  for (const auto& c : local->children) {
    if (c.name != "NAMESPACE") return std::nullopt;
    const std::string* n = c.attribute("NAME");
    if (!n || n->empty()) return std::nullopt;
    if (!ns.empty()) ns += '/';
    ns += *n;
  }
  if (ns.empty()) return std::nullopt;
  return ns;
}

}  // namespace

request_outcome parse_request(std::string_view body, const request_headers& headers,
                              const xml_limits& limits) {
  xml_outcome doc = parse_xml(body, limits);
  if (doc.fault != request_fault::none) {
    request_outcome o;
    o.fault = doc.fault;
    o.message = std::move(doc.message);
    return o;
  }
  const xml_node& cim = doc.root;
  if (cim.name != "CIM") return invalid("the document is not a CIM element");
  const xml_node* message = cim.child("MESSAGE");
  if (!message || cim.children.size() != 1) return invalid("no single MESSAGE");
  const xml_node* simple = message->child("SIMPLEREQ");
  if (!simple || message->children.size() != 1) return invalid("no single SIMPLEREQ");
  if (simple->children.size() != 1) return invalid("not one call in SIMPLEREQ");
  const xml_node& call = simple->children.front();
  request_outcome out;
  cim_request& r = out.request;
  if (const std::string* id = message->attribute("ID")) r.message_id = *id;
  const std::string* name = call.attribute("NAME");
  if (!name || name->empty()) return invalid("a call without NAME");
  r.method = *name;
  const char* param_element = nullptr;
  if (call.name == "IMETHODCALL") {
    r.intrinsic = true;
    param_element = "IPARAMVALUE";
    auto ns = namespace_of(call.child("LOCALNAMESPACEPATH"));
    if (!ns) return invalid("no LOCALNAMESPACEPATH");
    r.name_space = *ns;
  } else if (call.name == "METHODCALL") {
    r.intrinsic = false;
    param_element = "PARAMVALUE";
    if (const xml_node* path = call.child("LOCALINSTANCEPATH")) {
      auto ns = namespace_of(path->child("LOCALNAMESPACEPATH"));
      const xml_node* inst = path->child("INSTANCENAME");
      if (!ns || !inst || !inst->attribute("CLASSNAME")) return invalid("a bad LOCALINSTANCEPATH");
      r.name_space = *ns;
      r.class_name = *inst->attribute("CLASSNAME");
      r.instance_name = *inst;
    } else if (const xml_node* cpath = call.child("LOCALCLASSPATH")) {
      auto ns = namespace_of(cpath->child("LOCALNAMESPACEPATH"));
      const xml_node* cls = cpath->child("CLASSNAME");
      if (!ns || !cls || !cls->attribute("NAME")) return invalid("a bad LOCALCLASSPATH");
      r.name_space = *ns;
      r.class_name = *cls->attribute("NAME");
    } else {
      return invalid("a METHODCALL on no object");
    }
  } else {
    return invalid("SIMPLEREQ holds " + call.name);
  }
  for (const auto& c : call.children) {
    if (c.name == "LOCALNAMESPACEPATH" || c.name == "LOCALINSTANCEPATH" ||
        c.name == "LOCALCLASSPATH")
      continue;
    if (c.name != param_element) return invalid("a " + c.name + " in " + call.name);
    const std::string* pn = c.attribute("NAME");
    if (!pn || pn->empty()) return invalid("a parameter without NAME");
    if (r.param(*pn)) return invalid("parameter " + *pn + " given twice");
    r.params.emplace_back(*pn, c);
  }

  auto mismatch = [&](std::string why) {
    request_outcome o;
    o.fault = request_fault::header_mismatch;
    o.message = std::move(why);
    return o;
  };
  if (!equal_ignore_case(headers.cim_operation, "MethodCall")) return mismatch("CIMOperation");
  if (headers.cim_method != r.method) return mismatch("CIMMethod");
  auto object = url_decode(headers.cim_object);
  if (!object) return mismatch("CIMObject");
  if (r.intrinsic) {
    if (!equal_ignore_case(*object, r.name_space)) return mismatch("CIMObject");
  } else {
    const std::size_t colon = object->find(':');
    if (colon == std::string::npos || !equal_ignore_case(object->substr(0, colon), r.name_space))
      return mismatch("CIMObject");
    std::string_view rest = std::string_view(*object).substr(colon + 1);
    const std::size_t dot = rest.find('.');
    if (!equal_ignore_case(rest.substr(0, dot), r.class_name)) return mismatch("CIMObject");
  }
  return out;
}

}  // namespace cimserver::cimxml
