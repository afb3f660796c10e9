// Only the mzl_* C functions leave the library; its internal error
// functions (which share their names with the provider's) stay inside.
#include <dlfcn.h>
#include <gtest/gtest.h>

#ifndef VLX_EXPORTS_LIB
#error "VLX_EXPORTS_LIB must name the exports check library"
#endif

namespace {

TEST(Exports, OnlyTheCInterfaceIsExported) {
  void *lib = dlopen(VLX_EXPORTS_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char *name : {"mzl_set_error", "mzl_set_errorf", "mzl_register_error_messages"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  for (const char *name : {"set_error", "set_errorf", "get_error_message", "copy_error",
                           "_ZN3mzl9set_errorEmP11vlx_error_t", "_ZN3mzl17get_error_messageEm",
                           "_ZN3mzl10copy_errorEP11vlx_error_tPKS0_"})
    EXPECT_EQ(dlsym(lib, name), nullptr) << name;
  dlclose(lib);
}

}  // namespace
