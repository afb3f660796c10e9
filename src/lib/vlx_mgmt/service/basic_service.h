// The least a service of the management software offers, and the runner
// that puts a service into the background.
#pragma once

#include <functional>

namespace vlx {

class basic_service {
 public:
  virtual ~basic_service() = default;
  virtual bool install() = 0;
  virtual bool uninstall() = 0;
  virtual int run(void (*signal_handler)(int), bool background) = 0;
  virtual void background_callback() = 0;
};

class background_svc_mgr {
 public:
  background_svc_mgr() = default;
  background_svc_mgr(const background_svc_mgr&) = delete;
  background_svc_mgr& operator=(const background_svc_mgr&) = delete;
  virtual ~background_svc_mgr() = default;
  virtual bool install_service() = 0;
  virtual bool uninstall_service() = 0;
  virtual int run(const std::function<int()>& main_fn,
                  const std::function<bool(int, char**)>& cmd_line_fn,
                  const std::function<void()>& callback) = 0;
};

// Daemonizes the process: the caller ends with status 0 and the service
// body runs in the new process, in "/" with its standard streams on the
// null device. Installing and uninstalling do nothing here.
class background_svc_mgr_unix : public background_svc_mgr {
 public:
  bool install_service() override { return true; }
  bool uninstall_service() override { return true; }
  int run(const std::function<int()>& main_fn, const std::function<bool(int, char**)>& cmd_line_fn,
          const std::function<void()>& callback) override;
};

}  // namespace vlx
