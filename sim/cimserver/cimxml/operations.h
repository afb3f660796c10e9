// The CIM operations of CIM-XML requests on a harness: authentication of
// each request before its body is read, the request read and checked, its
// values typed through the class descriptions, the harness called and its
// answer written.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cimserver/harness.h"
#include "cimxml/http_server.h"
#include "cimxml/request_parser.h"

namespace cimserver::cimxml {

struct credentials {
  std::string user;
  std::string password;
};

// Reads one line "user:password" (the end of line is not part of it);
// empty when the text is not one such line with a user name.
std::optional<credentials> parse_credentials(std::string_view text);

// Whether an Authorization header is HTTP Basic with exactly the
// credentials. The comparison takes the same time wherever they differ.
bool authorized(const std::string* authorization, const credentials& expected);

// Class descriptions by name (letter case ignored), fetched once each.
using class_lookup = std::function<const class_info*(std::string_view name)>;

// Values of request elements typed by the class description. `holder` is
// the element inside which the value is (PARAMVALUE, IPARAMVALUE,
// PROPERTY...); it holds one VALUE, VALUE.ARRAY or VALUE.REFERENCE, or none
// for a null. invalid_parameter when the value does not fit the type.
cim_error read_value(const xml_node& holder, int type, bool is_array, const std::string& ns,
                     const class_lookup& classes, value& out);
// An INSTANCENAME, INSTANCEPATH or LOCALINSTANCEPATH: every key of the
// class once, typed. invalid_class when the class is unknown.
cim_error read_instance_path(const xml_node& node, const std::string& ns,
                             const class_lookup& classes, object_path& out);
// An INSTANCE: each property of the class at most once, typed.
cim_error read_instance(const xml_node& node, const std::string& ns, const class_lookup& classes,
                        instance& out);

// The object path of an instance: its key properties, in the order of the
// class description.
object_path path_of(const instance& i, const class_info& c, const std::string& ns);

class cim_service {
 public:
  struct options {
    credentials login;
    // HOST of the instance paths written.
    std::string host = "localhost";
    xml_limits xml;
    // Where the service notes requests and refusals (may be empty).
    std::function<void(const std::string&)> log;
  };
  cim_service(harness& h, options opts);

  // The HTTP server's check of a request's headers.
  std::optional<http_response> check(const http_request& r);
  http_response handle(const http_request& r);

  // Before the listener starts: the HOST of the paths written.
  void set_host(std::string host) { opts_.host = std::move(host); }

  const class_info* find_class(const std::string& ns, std::string_view name);

 private:
  http_response intrinsic(const cim_request& r);
  http_response extrinsic(const cim_request& r);
  void note(const std::string& line);
  cim_error check_namespace(const std::string& ns);
  // VALUE.NAMEDINSTANCE (or VALUE.OBJECTWITHPATH) of each; false when an
  // instance is of a class the provider does not describe.
  bool write_instances(std::string& out, const std::vector<instance>& found,
                       const std::string& ns, bool with_path);

  harness& harness_;
  options opts_;
  std::mutex mutex_;
  // By namespace and name in lower case: the classes found, the namespaces
  // served.
  std::map<std::string, class_info> classes_;
  std::set<std::string> namespaces_;
};

}  // namespace cimserver::cimxml
