#include "vlx_mgmt_mzl/binding/mzl_binding.h"

#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"
#include "vlx_mgmt_mzl/generated/mzl_libmzl.h"

namespace vlx {

namespace {

constexpr vlx_error_code_t kLibraryUnavailable = 21;

mzl_interface* g_backend = nullptr;
mzl_backend_factories g_factories = {&mzl_get_mzl_interface, &vlx_get_mzl_interface};

void unbind() {
  mzl_interface* b = g_backend;
  g_backend = nullptr;
  if (b == nullptr) return;
  try {
    b->mzl_fini();
  } catch (...) {
  }
  delete b;
}

}  // namespace

mzl_interface* mzl_bound_backend() { return g_backend; }

mzl_backend_factories set_mzl_backend_factories(mzl_backend_factories factories) {
  mzl_backend_factories before = g_factories;
  g_factories = factories;
  return before;
}

}  // namespace vlx

extern "C" {

// Binds a new back end: over libmzl.so, else over the outside SDK, else
// none (error 21). The back end stays bound whatever its own mzl_init
// answers. A back end bound before is finalised and deleted first.
VLX_MZL_EXPORT vlx_error_code_t mzl_init(uintptr_t access, vlx_error_t* err) {
  vlx::unbind();
  try {
    vlx::mzl_interface* b = vlx::g_factories.libmzl ? vlx::g_factories.libmzl() : nullptr;
    if (b == nullptr && vlx::g_factories.sdk) b = vlx::g_factories.sdk();
    vlx::g_backend = b;
    if (b == nullptr) return set_error(vlx::kLibraryUnavailable, err);
    return b->mzl_init(access, err);
  } catch (...) {
    // A factory is not to throw; a back end's mzl_init may not either. The
    // binding stays as it is and the caller learns that nothing answered.
    return set_error(vlx::g_backend ? 18 : vlx::kLibraryUnavailable, err);
  }
}

VLX_MZL_EXPORT void mzl_fini(void) { vlx::unbind(); }

}  // extern "C"
