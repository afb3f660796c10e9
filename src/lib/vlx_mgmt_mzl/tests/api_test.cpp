// The root API class: what every API shares by default.
#include <gtest/gtest.h>

#include "vlx_mgmt_mzl/api.h"

namespace {

class minimal_api : public vlx::api {
 public:
  int get_api_type() override { return 1; }
  vlx_error_code_t init(void*, vlx_error_t*) override { return 0; }
  void fini() override {}
  vlx_error_code_t destroy(void**, vlx_error_t*) override { return 0; }
};

TEST(api, deep_copy_is_not_implemented_and_leaves_the_copy_alone) {
  minimal_api a;
  int source = 0, previous = 0;
  void* copy = &previous;
  EXPECT_EQ(a.deep_copy_handle(&source, &copy), vlx_make_error_code(18, 0));
  EXPECT_EQ(copy, &previous);
  a.update_starting();  // nothing to do in-process
  EXPECT_EQ(a.get_api_type(), 1);
}

}  // namespace
