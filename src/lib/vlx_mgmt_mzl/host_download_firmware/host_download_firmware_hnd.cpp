#include "vlx_mgmt_mzl/host_download_firmware/host_download_firmware_hnd.h"

#include "vlx_mgmt_mzl/host_download_firmware/firmware_download.h"

namespace vlx {

vlx_logger host_download_firmware_hnd::logger_ = get_logger("host_download_firmware_hnd");

host_download_firmware_hnd::host_download_firmware_hnd(boost::shared_ptr<mzl_api> api,
                                                       const_string_ptr_t uuid,
                                                       boost::shared_ptr<host_hnd> host,
                                                       const vortel_data_mgr& data_mgr)
    : host_download_firmware_hnd_gen(std::move(api), std::move(uuid), std::move(host)) {
  (void)data_mgr;
}

host_download_firmware_hnd::~host_download_firmware_hnd() {
  if (!thread_.joinable()) return;
  // The worker holds the handle until its last step, so when the last
  // reference goes anywhere but on the worker itself the worker has
  // finished and the join is short. On the worker, the thread is in its
  // final return and touches nothing of the handle any more.
  if (thread_.get_id() == boost::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

vlx_error_t host_download_firmware_hnd::start() {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (running_) {
      vlx_error_t busy{};
      set_error(32, &busy);
      return busy;
    }
  }
  return host_download_firmware_hnd_gen::start();
}

vlx_error_t host_download_firmware_hnd::start_compound_or_sdk_op() {
  vlx_error_t result{};
  set_error(0, &result);
  boost::thread previous;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (running_) {
      set_error(32, &result);
      return result;
    }
    set_phase(OP_PHASE_INITIALIZING);
    progress_percent_ = 0;
    set_progress_percent(0);
    running_ = true;
    started_ = true;
    // Running from here on: the refresh that sees the worker done turns it
    // STOPPED and takes the result.
    op_hnd_base_gen::set_status(operation_status::RUNNING);
    host_->set_current_command(operation_type::DOWNLOAD_FIRMWARE_FILE);
    previous = std::move(thread_);
    boost::shared_ptr<host_download_firmware_hnd> self = shared_from_this();
    // The reference goes at the end of the body, not with the thread object
    // (which the handle itself owns: that would keep both alive for ever).
    thread_ = boost::thread([self]() mutable {
      self->download_file();
      self.reset();
    });
  }
  // An earlier worker has recorded its result (running_ was false); it ends
  // after its rescan.
  if (previous.joinable()) previous.join();
  return result;
}

void host_download_firmware_hnd::download_file() {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    set_phase(OP_PHASE_DOWNLOAD_FIRMWARE_FILE_TO_HOST);
    running_ = true;
  }
  firmware_download_request request;
  if (has_firmware_file_host() && get_firmware_file_host()) request.host = *get_firmware_file_host();
  if (has_firmware_file_path() && get_firmware_file_path()) request.path = *get_firmware_file_path();
  if (has_firmware_file_port()) request.port = get_firmware_file_port();
  firmware_download::run(request, [this](vlx_error_code_t code) { finish_with_result(code); });
}

void host_download_firmware_hnd::finish_with_result(vlx_error_code_t result) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  progress_percent_ = 100;
  running_ = false;
  result_ = result;
}

vlx_error_t host_download_firmware_hnd::wait_for_compound_or_sdk_op_result() {
  vlx_error_t out{};
  set_error(0, &out);
  boost::thread worker;
  bool on_worker = false;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (!started_) {
      set_error(11, &out);
      return out;
    }
    on_worker = thread_.joinable() && thread_.get_id() == boost::this_thread::get_id();
    if (thread_.joinable() && !on_worker) worker = std::move(thread_);
  }
  // The worker cannot wait for itself; what it has recorded so far is returned.
  if (on_worker) VLX_LOG_ERROR(logger_, "Unexpected exception in firmware file download");
  try {
    if (worker.joinable()) {
      worker.join();
    }
  } catch (const boost::thread_interrupted&) {
    VLX_LOG_ERROR(logger_, "Firmware file download thread interrupted");
    // The worker still holds the handle; it is joined by the destructor.
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (!thread_.joinable()) thread_ = std::move(worker);
  } catch (const std::exception&) {
    VLX_LOG_ERROR(logger_, "Unexpected exception in firmware file download");
  }
  boost::lock_guard<boost::mutex> lock(mutex_);
  set_error(result_, &out);
  return out;
}

bool host_download_firmware_hnd::is_compound_or_sdk_op_running() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return running_;
}

std::uint32_t host_download_firmware_hnd::get_compound_or_sdk_op_progress_percent(
    vlx_error_t& err) const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  set_error(0, &err);
  return progress_percent_;
}

}  // namespace vlx
