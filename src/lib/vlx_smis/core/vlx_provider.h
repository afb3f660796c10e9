// The provider core: the one object behind every request the CIM server
// sends. It holds the managers of the managed-object framework, builds every
// CIM instance the provider exposes from their cached records, keeps those
// instances in memory, and answers requests from copies of them; requests
// never reach a card. The concrete singleton (production_vlx_provider)
// fills the managers, runs the update thread that refreshes the cache and
// is what the provider classes reach through production_vlx_provider::
// instance().
//
// Locking: mutex_ is the provider mutex, non-recursive. It is held by the
// singleton's creation and last unload, by every update pass (refresh and
// the rebuild it may run), by the acting methods, and by every enumeration
// while it copies what it delivers (enum_support.h). Members below are read
// and written under mutex_ unless noted.
//
// Cache invariants: quillons_ holds quillon_count_ modules in ascending
// order of their uuids and is replaced as a whole by a rebuild, never edited
// in place, so whoever holds a copy keeps the old modules alive. The eight
// provider-wide instances are created by the first rebuild and kept until
// the core is destroyed; later rebuilds only rewrite the driver identity's
// version properties. Cached instances are never handed out: every answer
// is a copy. A module's running operation and its job outlive the module's
// instance set: a rebuild hands them to the module's new set, and keeps
// them, with the old set, among the departed modules while the module is
// out of the cache.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "cimkit/cimple.h"
#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_smis/cim_classes.h"
#include "vlx_smis/methods/diag_log.h"

namespace vlx {
class adapter;
class nbm;
class vsu;
class vortel_data_mgr;
class nbm_manager;
class adapter_manager;
class nbm_format_mgr;
class vsu_manager;
class host_mgr;
class nbm_hnd;
class nbm_format;
}  // namespace vlx

namespace cimple {

namespace enum_support {
class key_copy_cache;
}

class cim_agent_mgr;
class Quillon;
class profile_element;
class vlx_indication;

// How a format reads its size.
enum format_type : int {
  FORMAT_DEFAULT_SIZE = 0,  // no size: the operation's default
  FORMAT_SIZE_UNITS = 1,    // Size counts units of 1,000,000 bytes
  FORMAT_SIZE_PERCENT = 2,  // Size is a percentage
};

// The module array as the cache holds it; a copy keeps every module in it
// alive.
using quillon_array = std::shared_ptr<const std::vector<std::shared_ptr<Quillon>>>;

class vlx_provider {
 public:
  vlx_provider();
  virtual ~vlx_provider();
  vlx_provider(const vlx_provider&) = delete;
  vlx_provider& operator=(const vlx_provider&) = delete;

  // Logs "Exiting..." and releases what the core holds beyond the cache;
  // the cache stays until destruction. The singleton's override stops the
  // update thread first.
  virtual void shutdown();
  // The module's format record for its instances; an empty record is fine,
  // and the builders read a null one as empty.
  virtual boost::shared_ptr<vlx::nbm_format> get_format_info(
      const boost::shared_ptr<vlx::nbm_hnd>& module) const = 0;

  // --- What the provider classes call -------------------------------------
#define VLX_CORE_ENUMERATION(cls, member) \
  Enum_Instances_Status member(const cls* model, Enum_Instances_Handler<cls>* handler);
#define VLX_CORE_ENUMERATION_NO_STATUS(cls, member) \
  void member(const cls* model, Enum_Instances_Handler<cls>* handler);
#include "vlx_smis/cim_core_enumerations.inc"
#undef VLX_CORE_ENUMERATION
#undef VLX_CORE_ENUMERATION_NO_STATUS

  Invoke_Method_Status quillon_attach(const VLX_NubrimPort* port, Property<boolean>& return_value);
  Invoke_Method_Status quillon_detach(const VLX_NubrimPort* port, Property<boolean>& return_value);
  Invoke_Method_Status quillon_format(const VLX_NubrimPort* port, format_type type,
                                      const Property<uint64>& size,
                                      const Property<uint32>& block_size,
                                      Property<boolean>& return_value);
  Invoke_Method_Status quillon_beacon(const VLX_NubrimPort* port, const Property<boolean>& enable,
                                      Property<boolean>& return_value);
  Invoke_Method_Status handle_agent_payload(const VLX_ComputerSystem* system,
                                            Property<Array<uint8>>& data,
                                            Property<boolean>& return_value);
  Invoke_Method_Status quillon_update(const VLX_SoftwareInstallationService* service,
                                      const Property<String>& uri, CIM_ConcreteJob*& job,
                                      const Property<Array<uint16>>& install_options,
                                      Property<uint32>& return_value);
  Invoke_Method_Status update_fw_dir(const VLX_SoftwareInstallationService* service,
                                     const Property<String>& directory,
                                     Property<boolean>& return_value);
  void quillon_run_diagnostic(const VLX_DiagnosticTest* test, const CIM_ManagedElement* element,
                              const CIM_DiagnosticSetting* setting,
                              const CIM_JobSettingData* job_setting, CIM_ConcreteJob*& job,
                              Property<uint32>& return_value);

  // Takes the handler over; a later enable or a disable destroys it.
  Enable_Indications_Status enable_indications(Indication_Handler<VLX_AlertIndication>* handler);
  Disable_Indications_Status disable_indications();

  // --- Alerts (the update pass calls alert under mutex_) --------------------
  // Raises one alert indication per rule the module's masks satisfy.
  void alert(const Quillon& quillon);
  // The bit's message, when it has one, delivered for the module.
  void send_error_alert(std::uint64_t bit, const Quillon& quillon);
  void send_warning_alert(std::uint64_t bit, const Quillon& quillon);
  void send_alert(const vlx_indication& indication, const char* description,
                  const Quillon& quillon);

  // --- Profiles (registered under mutex_ by each rebuild) -------------------
  std::shared_ptr<profile_element> register_profile(Ref<CIM_ManagedElement> element,
                                                    const char* vendor, const char* short_name,
                                                    const char* registered_name,
                                                    uint16 organization, const char* version);
  std::shared_ptr<profile_element> register_profile(const char* vendor, const char* short_name,
                                                    const char* registered_name,
                                                    uint16 organization, const char* version);
  void init_profile_registration();

  // The namespace the provider's instances carry.
  String base_namespace() const;

  // --- The cache ------------------------------------------------------------
  // The first module whose port's DeviceID equals key exactly (case and
  // length), with its uuid in uuid; null, uuid unchanged, when none. Caller
  // holds mutex_.
  std::shared_ptr<Quillon> find_device(const String& key, std::string& uuid) const;
  // Full rebuild: every module instance set anew from the managers, the
  // provider-wide instances created once, the driver identity's versions
  // rewritten. Each module keeps its running operation, its running flag
  // and its job across the rebuild (matched by uuid); those of a module
  // missing from the new array stay among the departed modules, followed
  // by the passes. A module whose records are missing is left out and a
  // rebuild flagged for the next pass (a WARN line naming it, once while it
  // lasts). Caller holds mutex_. A manager or builder that throws publishes
  // nothing: the cache stays as it was and a rebuild is flagged.
  void init_cim_classes();
  // One update pass over the cache: the flagged rebuild, or each module's
  // instances refreshed from its current records and its alerts raised. A
  // flagged rebuild that throws is logged at ERROR and the pass refreshes
  // the cache it has; one that left a module out refreshes too, so that
  // the alerts go on while it is retried. Caller holds mutex_.
  void refresh();
  // Follows every module's running format or firmware update one step,
  // those of departed modules too: the job while in progress; at the end,
  // the job's final state (Completed, or Exception when the operation
  // failed), the log lines and the operation's removal from its manager. A
  // departed module's operation that can no longer be read ends its job
  // failed with "device removed". Caller holds mutex_.
  void follow_operations();
  // A firmware update was started on a module: unloading the provider is
  // forbidden until every started update has been seen to stop.
  void note_update_started();
  std::uint32_t updates_running() const { return updates_running_; }
  // The module's job for an operation that starts: created on the module's
  // first, reset (times, progress, error, state) for each later one.
  // Caller holds mutex_.
  void create_job(Quillon* quillon, const std::string& owner);

  // --- The acting methods' shared steps (caller holds mutex_) --------------
  // The module's flash-module handle; empty, after an ERROR line naming what
  // is missing (the flash-module manager or the module's handle), when there
  // is none. `method` ("attach", "format", ...) names the method in the line.
  boost::shared_ptr<vlx::nbm_hnd> module_handle(const std::string& uuid,
                                                const char* method) const;
  // True while the module has a current operation that has not stopped. A
  // STOPPED one that no pass has retired yet is retired here (its job
  // completed, the operation destroyed on its manager) and the answer is
  // false.
  bool operation_in_progress(Quillon& quillon);

  // Hooks around every entry of a thread into the core; nothing on this
  // platform.
  static void com_thread_entry();
  static void com_thread_exit();

  // Set by the availability signal on the update thread's pass.
  void request_rebuild() { rebuild_needed_ = true; }

  static std::timed_mutex mutex_;
  static const vlx::vlx_logger& logger();

  // --- State (under mutex_) -------------------------------------------------
  boost::shared_ptr<cim_agent_mgr> agent_mgr_;
  boost::shared_ptr<vlx::vortel_data_mgr> data_mgr_;
  boost::shared_ptr<vlx::nbm_manager> nbm_mgr_;
  boost::shared_ptr<vlx::adapter_manager> adapter_mgr_;
  boost::shared_ptr<vlx::nbm_format_mgr> format_mgr_;
  boost::shared_ptr<vlx::vsu_manager> vsu_mgr_;
  boost::shared_ptr<vlx::host_mgr> host_mgr_;
  bool device_available_ = false;
  std::uint32_t quillon_count_ = 0;
  std::string host_name_;
  std::string vendor_name_;
  std::string firmware_dir_;
  Ref<VLX_ComputerSystem> system_;
  Ref<VLX_NubrimPortController> controller_;
  Ref<VLX_SoftwareIdentity> driver_identity_;
  Ref<VLX_SoftwareIdentity> provider_identity_;
  Ref<VLX_DiagnosticTest> diag_test_;
  Ref<VLX_DiagnosticServiceCapabilities> diag_capabilities_;
  Ref<VLX_DiagnosticLog> diag_log_instance_;
  Ref<VLX_DiagnosticSettingData> diag_settings_;
  quillon_array quillons_;
  bool indications_enabled_ = false;
  std::unique_ptr<Indication_Handler<VLX_AlertIndication>> indication_handler_;
  std::string base_namespace_ = "vlx/cimv2";
  std::string registration_namespace_ = "root/interop";
  // By profile code; replaced entry by entry at each rebuild.
  std::map<std::string, std::shared_ptr<profile_element>> profiles_;
  // Read by the pass that the availability signal runs in, so under mutex_.
  bool rebuild_needed_ = false;
  // The one job of every diagnostic run (absent until the first), the port
  // diagnosed last, the records' counter (never reused, also past what the
  // log keeps) and the log itself.
  Ref<CIM_ConcreteJob> diag_job_;
  Ref<VLX_NubrimPort> diag_job_port_;
  std::uint32_t diag_record_count_ = 0;
  std::shared_ptr<diag_log> diag_log_ = std::make_shared<diag_log>();
  // The key copies the association enumerations keep (enum_support.h),
  // made by the first of them.
  std::shared_ptr<enum_support::key_copy_cache> key_copies_;
  // By uuid: the instance sets of modules out of the cache that still have
  // an operation to follow or a job to show. Their jobs are enumerated
  // after the modules' own; a module that comes back takes both back.
  std::map<std::string, std::shared_ptr<Quillon>> departed_;

 protected:
  // The format record last read for each module, reused while the module
  // runs an operation of its own or the format manager gives none.
  mutable std::map<std::string, boost::shared_ptr<vlx::nbm_format>> last_format_;

 private:
  // What the cache is built from for one module.
  struct module_records {
    boost::shared_ptr<vlx::nbm> nbm;
    boost::shared_ptr<vlx::adapter> adapter;
    boost::shared_ptr<vlx::nbm_hnd> handle;
    boost::shared_ptr<vlx::vsu> storage_unit;
  };
  // False when the module's record, adapter record or handle is missing.
  bool read_module(const std::string& uuid, module_records& out) const;
  // The module array anew; see init_cim_classes.
  void rebuild_modules();
  // The finished operation's result on the module's job, the operation off
  // its manager and the module.
  void retire_operation(Quillon& quillon, const vlx_error_t& result);
  // The driver identity's version properties from the module of the
  // smallest uuid (or "N/A" without one).
  void refresh_driver_identity();
  void follow_operation(Quillon& quillon);

  std::uint32_t updates_running_ = 0;
  // The uuids left out of a rebuild and warned about, until built again.
  std::set<std::string> skipped_warned_;
};

}  // namespace cimple
