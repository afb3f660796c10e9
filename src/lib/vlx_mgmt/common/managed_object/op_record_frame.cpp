/*
 * Moves an operation's final result onto its handle, from where update_op_result copies it into
 * the new record.
 */
#include "vlx_mgmt/common/managed_object/op_record_frame.h"

namespace vlx {
namespace op_frame {

void take_result(op_hnd_base& h) {
  vlx_error_t result = h.wait_for_result();
  const vlx_error_code_t code = vlx_error_code_of(result);
  h.set_result_code(code);
  if (code != 0) h.set_result_msg(boost::make_shared<const std::string>(result.message));
}

}  // namespace op_frame
}  // namespace vlx
