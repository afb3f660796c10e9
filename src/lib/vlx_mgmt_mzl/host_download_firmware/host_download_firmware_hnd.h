// The host's firmware download: the operation runs firmware_download on a
// worker of its own and reports running state, progress and result to the
// operation framework. The request fields, the published record and the
// host's current command are the generated base's.
//
// Life: the worker holds a shared reference to its handle until it has
// recorded its result and rescanned the store, so the handle never dies
// under it. One download at a time per handle: a start while the worker
// runs is refused with error 32 and changes nothing.
#pragma once

#include <cstdint>

#include <boost/enable_shared_from_this.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "vlx_mgmt_mzl/host_download_firmware/generated/host_download_firmware_hnd_gen.h"

namespace vlx {

class vortel_data_mgr;

class host_download_firmware_hnd : public host_download_firmware_hnd_gen,
                                   public boost::enable_shared_from_this<host_download_firmware_hnd> {
 public:
  host_download_firmware_hnd(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid,
                             boost::shared_ptr<host_hnd> host, const vortel_data_mgr& data_mgr);
  // Joins a worker that has finished; never leaves one running behind.
  ~host_download_firmware_hnd() override;

  // Error 32 while the worker runs, with nothing changed; else the base's start.
  vlx_error_t start() override;
  vlx_error_t start_compound_or_sdk_op() override;
  // Error 11 on a handle that was never started.
  vlx_error_t wait_for_compound_or_sdk_op_result() override;
  bool is_compound_or_sdk_op_running() const override;
  // 0 from the start until the result is recorded, 100 afterwards.
  std::uint32_t get_compound_or_sdk_op_progress_percent(vlx_error_t& err) const override;

  void finish_with_result(vlx_error_code_t result);
  void download_file();

 private:
  static vlx_logger logger_;

  boost::thread thread_;
  mutable boost::mutex mutex_;
  vlx_error_code_t result_ = 0;
  bool running_ = false;
  bool started_ = false;
  std::uint32_t progress_percent_ = 0;
};

}  // namespace vlx
