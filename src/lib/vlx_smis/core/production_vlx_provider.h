// The provider singleton: the one provider object all provider classes
// share. The CIM server's load and unload calls count its users; the first
// request creates it (configuration from "smis.conf", logging, back ends,
// products, firmware store, agent uuid, data manager, managers, agent
// manager, instance cache, update thread); the unload that brings the count
// to 0 destroys it.
//
// "smis.conf" keys (section:key, each read anew from the file):
//   LOGCFG:FILE             logging properties file
//                           (default <logging dir>/logcfg/logcfg_smis.properties)
//   NAMESPACE:REGISTRATION  namespace of the registered profiles ("root/interop")
//   NAMESPACE:BASE          namespace of the instances ("vlx/cimv2")
//   FIRMWARE:PATH           firmware directory ("/scratch"; when the firmware
//                           store refuses it, the store's own directory)
//   SIMULATOR:ENABLE        "true", "TRUE", "enabled", "ENABLED", "on", "ON":
//                           REST back ends against SIMULATOR:ENDPOINT
//   SIMULATOR:ENDPOINT      host:port of the REST simulator ("localhost:9052")
//
// A start-up that throws leaves nothing behind: instance() stops a thread it
// started, deletes the object, logs the reason and answers null, and the
// next request tries again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "vlx_smis/core/smis_paths.h"
#include "vlx_smis/core/vlx_provider.h"

namespace vlx {
class conn_endpoint;
class hnd_identity;
class mgmt_api;
class mzl_api;
class mzl_os_api;
}  // namespace vlx

namespace cimple {

class update_loop;

class production_vlx_provider : public vlx_provider {
 public:
  // One more, or one less, user of the provider. Both always count; the
  // count never goes below 0 (an extra unload is logged and ignored), and
  // the unload that brings it to 0 destroys the singleton when one exists.
  static void load();
  static void unload();
  // The singleton, created and started on first use; null when its start-up
  // failed (the next call tries again).
  static production_vlx_provider* instance();
  // The user count (for tests and diagnostics).
  static std::int32_t loaded_count();
  // The singleton if one exists, without creating it.
  static production_vlx_provider* existing();

  production_vlx_provider();
  ~production_vlx_provider() override;

  // Stops the update thread, ends the availability subscription, shuts the
  // firmware store down, then the core's shutdown.
  void shutdown() override;
  // The module's format limits, read through a format operation created
  // (not started) and destroyed again; the last record read for the module
  // while it runs an operation of its own or when none can be created.
  boost::shared_ptr<vlx::nbm_format> get_format_info(
      const boost::shared_ptr<vlx::nbm_hnd>& module) const override;

  // Reads the configuration (logging first). Throws vlx::url::bad_url for a
  // simulator endpoint that does not parse.
  void init_config();
  // The value of a "smis.conf" key (present and empty gives ""), or the
  // default when the file or the key is missing.
  static std::string get_config_string(const std::string& key, const std::string& default_value);
  // Back ends, products, firmware store, agent uuid, data manager and its
  // first refresh, managers, availability subscription, agent manager, cache.
  void init_managers();
  // The hardware uuid of "slp.reg" in lower case, else host_name.
  std::string lookup_uuid(const std::string& host_name) const;
  // Flags a rebuild for the next pass; takes no lock.
  void nbm_availablity_changed(const boost::shared_ptr<vlx::hnd_identity>& module, bool available);

  // Starts the update thread while the device product is available.
  void start_update();
  // Returns once the thread has ended, without waiting out its sleep.
  void stop_update();
  bool update_running() const;
  // One pass under the provider mutex; answers the seconds to the next one.
  int update_pass();
  // The pass itself, for a caller that holds the provider mutex: the data
  // manager's refresh, the agent manager's update, the operations followed,
  // the cache refreshed.
  int pass_locked();

  const smis_paths& paths() const { return paths_; }
  const std::shared_ptr<vlx::conn_endpoint>& simulator_endpoint() const {
    return simulator_endpoint_;
  }
  const boost::shared_ptr<vlx::mgmt_api>& mgmt_api() const { return mgmt_api_; }
  const boost::shared_ptr<vlx::mzl_api>& device_api() const { return device_api_; }
  const boost::shared_ptr<vlx::mzl_os_api>& os_api() const { return os_api_; }

 private:
  // Under mutex_.
  static production_vlx_provider* instance_;
  static std::int32_t loaded_count_;
  // The paths of the singleton being created or running.
  static smis_paths current_paths_;

  std::unique_ptr<update_loop> update_thread_;
  std::shared_ptr<vlx::conn_endpoint> simulator_endpoint_;
  boost::signals2::connection availability_connection_;
  boost::shared_ptr<vlx::mgmt_api> mgmt_api_;
  boost::shared_ptr<vlx::mzl_api> device_api_;
  boost::shared_ptr<vlx::mzl_os_api> os_api_;
  smis_paths paths_;
};

}  // namespace cimple
