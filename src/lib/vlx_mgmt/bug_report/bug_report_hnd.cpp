#include "vlx_mgmt/bug_report/bug_report_hnd.h"

#include <boost/make_shared.hpp>

#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {

bool bug_report_hnd::op_in_progress_ = false;
boost::mutex bug_report_hnd::op_in_progress_mutex_;

vlx_logger bug_report_hnd::logger() {
  static const vlx_logger l = get_logger("bug_report_hnd");
  return l;
}

bug_report_hnd::bug_report_hnd(boost::shared_ptr<mgmt_api> api, const_string_ptr_t uuid,
                               boost::shared_ptr<host_hnd> host, const vortel_data_mgr&)
    : bug_report_hnd_gen(std::move(api), std::move(uuid), std::move(host)) {}

bug_report_hnd::~bug_report_hnd() {
  boost::shared_ptr<bug_report_svc> svc;
  bool held;
  {
    boost::mutex::scoped_lock lock(svc_mutex_);
    held = started_here_;
    svc.swap(svc_);
  }
  if (!held) return;
  // The generation thread holds the generator too, so dropping this
  // reference alone would not wait for it: join it, and only then is the
  // process free for another service log.
  if (svc) svc->join_thread();
  svc.reset();
  boost::mutex::scoped_lock lock(op_in_progress_mutex_);
  op_in_progress_ = false;
}

vlx_error_code_t bug_report_hnd::set_target_uri(const_string_ptr_t value, vlx_error_t* error) {
  target_uri_ = std::move(value);
  return set_error(parse(false) ? 0 : 36, error);
}

bool bug_report_hnd::has_target_uri() const { return target_uri_ && !target_uri_->empty(); }

std::string bug_report_hnd::shown_target() const {
  if (!target_uri_) return std::string();
  try {
    return url(*target_uri_).printable();
  } catch (const url::bad_url&) {
    return std::string();
  }
}

boost::shared_ptr<url> bug_report_hnd::parse(bool log) const {
  boost::shared_ptr<url> parsed;
  if (!has_target_uri()) return parsed;
  try {
    parsed = boost::make_shared<url>(*target_uri_);
  } catch (const url::bad_url&) {
    return boost::shared_ptr<url>();
  }
  if (parsed->scheme.empty() || parsed->path.empty()) {
    if (log) VLX_LOG_ERROR(logger(), "target_url missing scheme or path: " << parsed->printable());
    return boost::shared_ptr<url>();
  }
  if (parsed->scheme == "https") {
    if (!parsed->host.empty() && !parsed->query.empty()) return parsed;
    if (log) VLX_LOG_ERROR(logger(), "target_url missing host or query: " << parsed->printable());
    return boost::shared_ptr<url>();
  }
  if (parsed->scheme == "file") return parsed;
  if (log) VLX_LOG_ERROR(logger(), "target_url scheme invalid: " << parsed->printable());
  return boost::shared_ptr<url>();
}

boost::shared_ptr<url> bug_report_hnd::parse_target_uri() const { return parse(true); }

boost::shared_ptr<bug_report_svc> bug_report_hnd::svc() const {
  boost::mutex::scoped_lock lock(svc_mutex_);
  return svc_;
}

vlx_error_t bug_report_hnd::start_compound_or_sdk_op() {
  vlx_error_t result{};
  set_error(0, &result);
  const boost::shared_ptr<url> target = parse_target_uri();
  if (!target) {
    VLX_LOG_ERROR(logger(), "Malformed target_uri.");
    set_error(36, &result);
    return result;
  }
  boost::mutex::scoped_lock lock(op_in_progress_mutex_);
  if (op_in_progress_) {
    // The running log is left alone: this handle's generator (if it has
    // one from an earlier start) is not replaced.
    boost::mutex::scoped_lock svc_lock(svc_mutex_);
    if (!started_here_) refused_busy_ = true;
    set_error(32, &result);
    return result;
  }
  op_in_progress_ = true;
  auto generator = boost::make_shared<bug_report_svc>();
  {
    boost::mutex::scoped_lock svc_lock(svc_mutex_);
    svc_ = generator;
    started_here_ = true;
    refused_busy_ = false;
    collected_ = false;
  }
  generator->start_generation(target);
  set_phase(OP_PHASE_GENERATING_SYSTEM_LOG);
  set_progress_percent(0);
  // Running from here on: the refresh that sees the generator done turns
  // the status to STOPPED and collects the result.
  op_hnd_base_gen::set_status(operation_status::RUNNING);
  host_->set_current_command(operation_type::CREATE_SYSTEM_LOG);
  return result;
}

bool bug_report_hnd::is_compound_or_sdk_op_running() const {
  const auto s = svc();
  return s && s->is_running();
}

std::uint32_t bug_report_hnd::get_compound_or_sdk_op_progress_percent(vlx_error_t& err) const {
  set_error(0, &err);
  boost::shared_ptr<bug_report_svc> s;
  {
    boost::mutex::scoped_lock lock(svc_mutex_);
    if (collected_) return 100;
    if (!started_here_) return 0;
    s = svc_;
  }
  if (!s || get_phase() == OP_PHASE_INITIALIZING) return 0;
  return s->is_running() ? 10 : 100;
}

vlx_error_t bug_report_hnd::wait_for_compound_or_sdk_op_result() {
  vlx_error_t result{};
  set_error(0, &result);
  boost::shared_ptr<bug_report_svc> s;
  {
    boost::mutex::scoped_lock lock(svc_mutex_);
    if (!started_here_) {
      // Nothing of this handle runs: after a refusal as busy the other
      // handle's log is not this one's to collect.
      set_error(refused_busy_ ? 32 : 11, &result);
      return result;
    }
    s = svc_;
  }
  s->wait_for_generation();
  const vlx_error_code_t code = s->get_result();
  if (code != 0) {
    set_error(code, &result);
  } else {
    set_out_filename(boost::make_shared<const std::string>(s->get_output_file_path().filename().string()),
                     nullptr);
  }
  {
    boost::mutex::scoped_lock lock(svc_mutex_);
    svc_.reset();
    started_here_ = false;
    collected_ = true;
  }
  s.reset();
  boost::mutex::scoped_lock lock(op_in_progress_mutex_);
  op_in_progress_ = false;
  return result;
}

}  // namespace vlx
