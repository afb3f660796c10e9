// The model path a CIM client sends to name an object, through the test
// CIM server's parser. A path the parser accepts prints, and its printed
// text reads back as the same path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cimserver/values.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto path = cimserver::parse_model_path(text);
  if (!path) return 0;
  VLX_FUZZ_CHECK(!path->class_name.empty() && !path->keys.empty());
  const auto printed = cimserver::print_model_path(*path);
  VLX_FUZZ_CHECK(printed.has_value());
  const auto again = cimserver::parse_model_path(*printed);
  VLX_FUZZ_CHECK(again.has_value());
  VLX_FUZZ_CHECK(*again == *path);
  VLX_FUZZ_CHECK(cimserver::print_model_path(*again) == printed);
  return 0;
}
