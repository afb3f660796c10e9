// The service-log operation of the host: checks the target, admits one
// service log at a time in the whole process, runs the generator on its own
// thread, reports running state and a coarse progress, and on the wait
// collects the result and the archive's file name. The published record,
// the stored out_filename and the host's current command are the
// generated base's.
//
// The target's query carries the session cookie: it is kept here and in
// the generator only, and no log line shows it.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "url.h"
#include "vlx_mgmt/bug_report/bug_report_svc.h"
#include "vlx_mgmt/bug_report/generated/bug_report_hnd_gen.h"

namespace vlx {

class vortel_data_mgr;

class bug_report_hnd : public bug_report_hnd_gen {
 public:
  bug_report_hnd(boost::shared_ptr<mgmt_api> api, const_string_ptr_t uuid, boost::shared_ptr<host_hnd> host,
                 const vortel_data_mgr& data_mgr);
  // A started service log that was never waited for is waited for here, so
  // that the process is free for the next one.
  ~bug_report_hnd() override;
  bug_report_hnd(const bug_report_hnd&) = delete;
  bug_report_hnd& operator=(const bug_report_hnd&) = delete;

  // Keeps the target; 36 when it is not one the start would accept (a
  // request with a bad target fails before it runs), 0 otherwise.
  vlx_error_code_t set_target_uri(const_string_ptr_t value, vlx_error_t* error) override;
  virtual bool has_target_uri() const;
  // The parsed target when acceptable: "file" with a path, or "https" with
  // a host, a path and a query. Empty, with the reason logged, otherwise.
  boost::shared_ptr<url> parse_target_uri() const;

  // 36 for an unacceptable target; 32 while another service log of the
  // process has not been waited for.
  vlx_error_t start_compound_or_sdk_op() override;
  // The generator's result; on success the archive's file name becomes
  // out_filename. 32 after a start refused as busy, 11 without a start.
  vlx_error_t wait_for_compound_or_sdk_op_result() override;
  bool is_compound_or_sdk_op_running() const override;
  // 0 before the start, 10 while generating, 100 once generated (and after
  // the wait).
  std::uint32_t get_compound_or_sdk_op_progress_percent(vlx_error_t& err) const override;

  static vlx_logger logger();

 private:
  boost::shared_ptr<url> parse(bool log) const;
  boost::shared_ptr<bug_report_svc> svc() const;
  // The target as a log line may show it: no user information, no query.
  std::string shown_target() const;

  const_string_ptr_t target_uri_;
  boost::shared_ptr<bug_report_svc> svc_;
  mutable boost::mutex svc_mutex_;  // svc_ and the flags below
  bool started_here_ = false;       // this handle holds op_in_progress_
  bool refused_busy_ = false;
  bool collected_ = false;

  static bool op_in_progress_;
  static boost::mutex op_in_progress_mutex_;
};

}  // namespace vlx
