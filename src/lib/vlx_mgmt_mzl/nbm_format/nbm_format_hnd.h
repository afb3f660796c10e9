// The format operation handle the format manager creates: everything is in
// the generated nbm_format_hnd_gen; this class adds only its destructor.
#pragma once

#include "vlx_mgmt_mzl/nbm_format/generated/nbm_format_hnd_gen.h"

namespace vlx {

class nbm_format_hnd : public nbm_format_hnd_gen {
 public:
  using nbm_format_hnd_gen::nbm_format_hnd_gen;
  ~nbm_format_hnd() override;
};

}  // namespace vlx
