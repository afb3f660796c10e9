// The root of the APIs through which managers and handles reach a product's
// library: the device library, the OS-storage library or the host
// information. Opaque handles cross it as untyped pointers; the API that
// handed a handle out is the one that destroys it.
#pragma once

#include "vlx_mgmt/common/vlx_error.h"

namespace vlx {

class api {
 public:
  virtual ~api() = default;

  // Start of an update pass; in-process APIs have nothing to do.
  virtual void update_starting() {}

  // 0 for an in-process API, 1 for one that talks REST.
  virtual int get_api_type() = 0;

  // No API can copy its handles: code 18 (domain 0); the copy pointer is
  // left as it was and no record is written, since there is none.
  virtual vlx_error_code_t deep_copy_handle(const void* src, void** copy) {
    (void)src;
    (void)copy;
    return vlx_make_error_code(18, 0);
  }

  virtual vlx_error_code_t init(void* access, vlx_error_t* err) = 0;
  virtual void fini() = 0;
  virtual vlx_error_code_t destroy(void** handle, vlx_error_t* err) = 0;
};

}  // namespace vlx
