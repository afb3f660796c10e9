// The detach operation handle the detach manager creates: everything is in the
// generated nbm_detach_hnd_gen; this class adds only its destructor.
#pragma once

#include "vlx_mgmt_mzl/nbm_detach/generated/nbm_detach_hnd_gen.h"

namespace vlx {

class nbm_detach_hnd : public nbm_detach_hnd_gen {
 public:
  using nbm_detach_hnd_gen::nbm_detach_hnd_gen;
  ~nbm_detach_hnd() override;
};

}  // namespace vlx
