#include "vlx_mgmt/host/host_op_frame.h"

#include <stdexcept>
#include <string>

namespace vlx {
namespace host_op_frame {

void set_phase(op_hnd_base& h, host_hnd& host, const_string_ptr_t phase) {
  h.op_hnd_base_gen::set_phase(phase);
  host.set_current_command_phase(std::move(phase));
}

void clear_phase(op_hnd_base& h, host_hnd& host) {
  h.op_hnd_base_gen::clear_phase();
  host.clear_current_command_phase();
}

void set_progress_percent(op_hnd_base& h, host_hnd& host, std::uint32_t percent) {
  h.op_hnd_base_gen::set_progress_percent(percent);
  host.set_current_command_progress(static_cast<std::uint8_t>(percent & 0xffu));
}

boost::shared_ptr<host_hnd> require_host(boost::shared_ptr<host_hnd> host, const char* class_name) {
  if (!host) throw std::invalid_argument(std::string(class_name) + " needs a host handle");
  return host;
}

}  // namespace host_op_frame
}  // namespace vlx
