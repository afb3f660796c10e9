// CIM-XML responses: the harness's values, object paths, instances and
// class descriptions as CIM-XML elements, and the messages around them.
// Every element is written with an explicit end tag: some clients refuse
// self-closing elements.
#pragma once

#include <string>
#include <string_view>

#include "cimserver/values.h"

namespace cimserver::cimxml {

// The CIM-XML type name of an mi_type ("uint32", "datetime", "reference";
// an embedded instance is a "string").
const char* type_name(int mi_type);

// Text with every character XML gives a meaning to escaped; a byte that is
// not part of valid UTF-8, and a control character XML 1.0 cannot hold,
// becomes U+FFFD.
void append_escaped(std::string& out, std::string_view text);

// The text of a scalar value inside VALUE or KEYVALUE: TRUE/FALSE, decimal
// integers, reals with the digits that read back to the same value, the
// CIM datetime text, a char16 as its character.
std::string scalar_text(const value& v);

// VALUE, VALUE.ARRAY or VALUE.REFERENCE; a reference with a namespace is
// an INSTANCEPATH on the host.
void write_value(std::string& out, const value& v, std::string_view host = "localhost");
void write_local_namespace(std::string& out, std::string_view ns);
// One KEYBINDING of an INSTANCENAME.
void write_key_binding(std::string& out, std::string_view name, const value& v,
                       std::string_view host = "localhost");
void write_instance_name(std::string& out, const object_path& p,
                         std::string_view host = "localhost");
void write_instance_path(std::string& out, const object_path& p, std::string_view host);
// Property types come from the class description where the instance holds
// a null of no known type.
void write_instance(std::string& out, const instance& i, const class_info* c = nullptr,
                    std::string_view host = "localhost");
void write_class(std::string& out, const class_info& c);
// The feature of the name, looked for from features[next] on first (the
// order of an instance's properties), then in the whole description; next
// moves past a feature found in order.
const feature_info* feature_from(const class_info& c, std::string_view name, std::size_t& next);

// Messages. An intrinsic method's return value is the IRETURNVALUE's
// content (none at all for an operation that returns nothing); an
// extrinsic method's is the RETURNVALUE and PARAMVALUE elements.
std::string imethod_response(std::string_view message_id, std::string_view method,
                             const std::string* ireturn_content);
std::string method_response(std::string_view message_id, std::string_view method,
                            const std::string& content);
std::string error_response(std::string_view message_id, std::string_view method, bool intrinsic,
                           cim_error code, std::string_view description);

}  // namespace cimserver::cimxml
