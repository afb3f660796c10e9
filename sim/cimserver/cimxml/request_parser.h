// CIM-XML requests: the body of a CIM operation request read with expat
// into a small element tree, and the operation it asks for (an intrinsic
// method on a namespace or an extrinsic method on an object), checked
// against the request's CIMMethod and CIMObject headers. Values stay as
// element trees here: only the class description can type them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cimserver::cimxml {

struct xml_node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // character data directly inside the element
  std::vector<xml_node> children;

  const std::string* attribute(std::string_view n) const;
  const xml_node* child(std::string_view n) const;
};

struct xml_limits {
  std::size_t max_depth = 64;
};

enum class request_fault {
  none,
  // HTTP 400 with the CIMError header of the fault.
  not_well_formed,  // request-not-well-formed
  not_valid,        // request-not-valid
  header_mismatch,  // header-mismatch
};

const char* cim_error_header(request_fault f);

struct xml_outcome {
  request_fault fault = request_fault::none;
  std::string message;
  xml_node root;
};

// Reads a whole document. A document type declaration, an entity
// declaration or a reference to an entity is refused (not_valid) before
// anything is expanded, and so is nesting deeper than the limit; bad UTF-8
// or bad form is not_well_formed.
xml_outcome parse_xml(std::string_view body, const xml_limits& limits = {});

struct cim_request {
  std::string message_id;
  bool intrinsic = true;  // IMETHODCALL; otherwise METHODCALL
  std::string method;
  std::string name_space;  // the NAMESPACE names joined with '/'
  // METHODCALL: the class, and the INSTANCENAME element when the call is
  // on an instance.
  std::string class_name;
  std::optional<xml_node> instance_name;
  // IPARAMVALUE or PARAMVALUE: its NAME and the element itself.
  std::vector<std::pair<std::string, xml_node>> params;

  const xml_node* param(std::string_view name) const;
};

struct request_headers {
  std::string cim_operation;  // "MethodCall"
  std::string cim_method;
  std::string cim_object;  // still URL-encoded
};

struct request_outcome {
  request_fault fault = request_fault::none;
  std::string message;
  cim_request request;
};

// The text of %XX escapes (and '+' kept as it is); empty on a bad escape.
std::optional<std::string> url_decode(std::string_view text);

request_outcome parse_request(std::string_view body, const request_headers& headers,
                              const xml_limits& limits = {});

}  // namespace cimserver::cimxml
