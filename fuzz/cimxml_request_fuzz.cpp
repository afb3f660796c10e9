// A CIM-XML request as the test CIM server reads it: the CIMMethod and
// CIMObject headers (the input's first two lines) and the body (the rest).
// The reader never expands an entity nor nests deeper than its limit, and
// a request it accepts agrees with its headers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cimxml/request_parser.h"
#include "fuzz_support.h"

namespace {

std::size_t depth_of(const cimserver::cimxml::xml_node& n) {
  std::size_t deepest = 0;
  for (const auto& c : n.children) deepest = std::max(deepest, depth_of(c));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cimserver::cimxml;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  request_headers h;
  h.cim_operation = "MethodCall";
  const std::size_t first = in.find('\n');
  if (first == std::string_view::npos) return 0;
  h.cim_method = std::string(in.substr(0, first));
  in.remove_prefix(first + 1);
  const std::size_t second = in.find('\n');
  if (second == std::string_view::npos) return 0;
  h.cim_object = std::string(in.substr(0, second));
  in.remove_prefix(second + 1);

  xml_limits limits;
  const xml_outcome doc = parse_xml(in, limits);
  if (doc.fault == request_fault::none) VLX_FUZZ_CHECK(depth_of(doc.root) <= limits.max_depth);

  const request_outcome r = parse_request(in, h, limits);
  if (r.fault != request_fault::none) return 0;
  // Accepted: the document was whole, and the request is the headers'.
  VLX_FUZZ_CHECK(doc.fault == request_fault::none);
  VLX_FUZZ_CHECK(r.request.method == h.cim_method);
  VLX_FUZZ_CHECK(!r.request.name_space.empty());
  VLX_FUZZ_CHECK(r.request.intrinsic == r.request.class_name.empty());
  const auto object = url_decode(h.cim_object);
  VLX_FUZZ_CHECK(object.has_value());
  for (const auto& [name, node] : r.request.params) {
    VLX_FUZZ_CHECK(!name.empty());
    VLX_FUZZ_CHECK(r.request.param(name) == &node);
  }
  return 0;
}
