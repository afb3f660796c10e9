// The firmware-update operation handle: the generated handle, with the
// phase following the progress while the update runs, the provider's exit
// held off from the start to the collected result, and the firmware
// version the module runs afterwards copied into the module on success.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_mgmt_mzl/nbm_update/generated/nbm_update_hnd_gen.h"

namespace vlx {

class nbm_update_hnd : public nbm_update_hnd_gen {
 public:
  static const const_string_ptr_t OP_PHASE_PROGRAMMING_NEW_FIRMWARE;
  static const const_string_ptr_t OP_PHASE_VALIDATING_NEW_FIRMWARE;

  // Takes ownership of sdk_handle, a firmware update of the module.
  nbm_update_hnd(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid, void* sdk_handle,
                 boost::shared_ptr<nbm_hnd> module);
  ~nbm_update_hnd() override;

  // The generated start (claim, check, op_start); once started with a
  // module, the provider does not exit before the result is collected.
  vlx_error_t start_compound_or_sdk_op() override;
  // On 0 the module's applied firmware becomes what the library reports it
  // runs now, field by field; any other code copies nothing.
  void set_result_code(std::uint64_t code) override;
  // Every progress reading while the update runs also moves the phase.
  void set_progress_percent(std::uint32_t percent) override;
  // The phase of a progress: erasing below 30, programming below 65, then
  // validating.
  virtual void update_op_phase(std::uint8_t progress);

 private:
  static vlx_logger logger();

  boost::shared_ptr<nbm_hnd> module_;
};

}  // namespace vlx
