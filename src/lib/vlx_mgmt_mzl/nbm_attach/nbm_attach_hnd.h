// The attach operation handle the attach manager creates: everything is in the
// generated nbm_attach_hnd_gen; this class adds only its destructor.
#pragma once

#include "vlx_mgmt_mzl/nbm_attach/generated/nbm_attach_hnd_gen.h"

namespace vlx {

class nbm_attach_hnd : public nbm_attach_hnd_gen {
 public:
  using nbm_attach_hnd_gen::nbm_attach_hnd_gen;
  ~nbm_attach_hnd() override;
};

}  // namespace vlx
