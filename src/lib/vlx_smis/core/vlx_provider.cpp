/*
 * Keeps the CIM instances the provider serves in step with the managers' records.
 * init_cim_classes() builds the per-module sets and the provider-wide instances; refresh()
 * rewrites the sets in place on each pass, or rebuilds first when rebuild_needed_ is set;
 * follow_operations() carries the state of running operations into their jobs and retires the
 * finished ones. They share quillons_, departed_ and the operation fields of each Quillon. None of
 * them locks mutex_, so the caller must hold it while they rewrite that state.
 */
#include "vlx_smis/core/vlx_provider.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <set>
#include <sstream>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "cimkit/thread.h"
#include "vlx_mgmt/common/op_mgr_base.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/host_mgr.h"
#include "vlx_mgmt_mzl/adapter/adapter_mgr.h"
#include "vlx_mgmt_mzl/generated/enums.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_mgr.h"
#include "vlx_mgmt_mzl/nbm_update/nbm_update_mgr.h"
#include "vlx_mgmt_mzl/vsu/vsu_mgr.h"
#include "vlx_smis/agent/cim_agent_mgr.h"
#include "vlx_smis/methods/method_frame.h"
#include "vlx_smis/model/quillon.h"

namespace cimple {

std::timed_mutex vlx_provider::mutex_;

const vlx::vlx_logger& vlx_provider::logger() {
  static const vlx::vlx_logger logger = vlx::get_logger("vlx-smis");
  return logger;
}

namespace {

template <class T>
Ref<T> make_instance() {
  return Ref<T>(create<T>(true));
}

// A field flagged present can still hold a null pointer, so both are tested before the
// dereference; either one missing gives "Unknown".
std::string text_or_unknown(bool present, const vlx::const_string_ptr_t& text) {
  return present && text ? *text : std::string("Unknown");
}

// A null adapter, or one without an OEM, is described through the value-initialised vlx_oem_t.
std::string vendor_of(const adapter_record& adapter) {
  const vlx_oem_t oem = adapter && adapter->has_oem() ? adapter->get_oem() : vlx_oem_t{};
  return vlx::vlx_oem::get_description(oem);
}

// Creates the provider-wide instance the first time only.
template <class T, class Fill>
void create_once(Ref<T>& ref, Fill fill) {
  if (ref) return;
  ref = make_instance<T>();
  fill(ref);
}

constexpr uint16 JOB_RUNNING = 4;
constexpr uint16 JOB_COMPLETED = 7;

void set_elapsed(CIM_ConcreteJob& job) {
  const Datetime now = Datetime::now();
  std::uint64_t elapsed = 0;
  // The test that now is later guards the unsigned subtraction: with a clock set back from 1000 to
  // 900 microseconds it would wrap to a huge interval, whereas elapsed stays 0. A missing or
  // non-timestamp submit time gives 0 too.
  if (!job.TimeSubmitted.null && job.TimeSubmitted.value.is_timestamp() &&
      now.usec() > job.TimeSubmitted.value.usec())
    elapsed = now.usec() - job.TimeSubmitted.value.usec();
  job.ElapsedTime.set(Datetime::make_interval(elapsed));
}

// A successful update leaves the module running the firmware it wrote (the
// update copies that version into the module's handle): the module's
// firmware identity shows it from then on, as it showed what the module ran
// when the identity was built. Nothing changes when the handle reports no
// version.
void show_updated_firmware(const boost::shared_ptr<vlx::nbm_manager>& nbms, Quillon& q,
                           const std::string& name_space) {
  if (!nbms || !q.firmware_identity_) return;
  const auto handle = boost::dynamic_pointer_cast<vlx::nbm_hnd>(nbms->get_mobj_handle(q.uuid()));
  if (!handle || !handle->has_applied_fw_version_major() ||
      !handle->has_applied_fw_version_minor() || !handle->has_applied_fw_version_micro())
    return;
  // A scratch record with just the uuid and the version feeds populate_firmware(), so the
  // manager's cached record is not altered.
  auto running = boost::make_shared<vlx::nbm>();
  running->set_uuid(boost::make_shared<const std::string>(q.uuid()));
  running->set_fw_current_major_ver(handle->get_applied_fw_version_major());
  running->set_fw_current_minor_ver(handle->get_applied_fw_version_minor());
  running->set_fw_current_micro_ver(handle->get_applied_fw_version_micro());
  if (handle->has_applied_fw_revision())
    running->set_fw_current_revision(handle->get_applied_fw_revision());
  populate_firmware(q.firmware_identity_, name_space, q.manufacturer(), running);
}

}  // namespace

vlx_provider::vlx_provider() : quillons_(std::make_shared<std::vector<std::shared_ptr<Quillon>>>()) {}

vlx_provider::~vlx_provider() = default;

void vlx_provider::shutdown() {
  VLX_LOG_INFO(logger(), "Exiting...");
  last_format_.clear();
  if (diag_log_) diag_log_->clear_entries();
}

void vlx_provider::com_thread_entry() {}

void vlx_provider::com_thread_exit() {}

String vlx_provider::base_namespace() const { return String(base_namespace_); }

// uuid is written only on a match, so with nullptr it still holds what the caller put there. Sets
// in departed_ are not searched.
std::shared_ptr<Quillon> vlx_provider::find_device(const String& key, std::string& uuid) const {
  if (!quillons_) return nullptr;
  const std::string wanted = key.str();
  for (const auto& q : *quillons_) {
    if (!q || !q->port_ || q->port_->DeviceID.null) continue;
    if (q->port_->DeviceID.value.str() == wanted) {
      uuid = q->uuid();
      return q;
    }
  }
  return nullptr;
}

void vlx_provider::init_cim_classes() {
  try {
    if (vendor_name_.empty()) vendor_name_ = "Vortelix";
    // The modules come first because the rebuild can replace vendor_name_ and quillon_count_: the
    // instances created below are filled with that vendor, and refresh_driver_identity() reads
    // that count. Without a device or the managers the rebuild is skipped and quillons_ keeps what
    // it had.
    if (device_available_ && nbm_mgr_ && adapter_mgr_) rebuild_modules();

    const std::string& ns = base_namespace_;
    const std::string& host = host_name_;
    const std::string& vendor = vendor_name_;
    const bool available = device_available_;
    create_once(system_, [&](auto& r) { populate_system(r, ns, host, vendor); });
    create_once(controller_, [&](auto& r) { populate_driver(r, ns, host, vendor, available); });
    create_once(driver_identity_,
                [&](auto& r) { populate_driver_sw(r, ns, host, vendor, available); });
    // create_once() leaves an existing identity alone, so its version fields are refreshed
    // separately on each call.
    refresh_driver_identity();
    create_once(provider_identity_, [&](auto& r) { populate_provider_sw(r, ns, host, vendor); });
    create_once(diag_test_, [&](auto& r) { populate_diag_test(r, ns, host, vendor, available); });
    create_once(diag_capabilities_, [&](auto& r) { populate_diag_caps(r, ns, host, vendor); });
    create_once(diag_log_instance_, [&](auto& r) { populate_diag_log(r, ns, host, vendor); });
    create_once(diag_settings_, [&](auto& r) { populate_diag_settings(r, ns, host, vendor); });
    init_profile_registration();
  } catch (...) {
    // The cache stays as it was; the next pass tries again.
    rebuild_needed_ = true;
    throw;
  }
}

// Builds a whole new list beside the old one, moves running operations over to it, and only then
// swaps it in, so a throw while the records are read leaves the published list in place.
void vlx_provider::rebuild_modules() {
  std::set<std::string> uuids;
  nbm_mgr_->get_mobj_uuids(uuids);
  auto modules = std::make_shared<std::vector<std::shared_ptr<Quillon>>>();
  modules->reserve(uuids.size());
  std::set<std::string> skipped;
  // Ends up as the vendor of the last module built, in uuid order, and stays the old name when no
  // module could be read.
  std::string vendor = vendor_name_;
  for (const std::string& uuid : uuids) {
    module_records r;
    if (!read_module(uuid, r)) {
      skipped.insert(uuid);
      continue;
    }
    const format_record format = get_format_info(r.handle);
    vendor = vendor_of(r.adapter);
    auto q = std::make_shared<Quillon>(base_namespace_, vendor, host_name_, r.nbm, format,
                                       r.adapter, r.storage_unit);
    q->update(r.nbm, r.adapter, firmware_dir_);
    // The record can still carry the version the module ran before an
    // update; the handle has what it runs now.
    show_updated_firmware(nbm_mgr_, *q, base_namespace_);
    modules->push_back(std::move(q));
  }

  // Every set that is replaced or gone, by uuid, with the departed ones.
  std::map<std::string, std::shared_ptr<Quillon>> previous = departed_;
  if (quillons_) {
    for (const auto& q : *quillons_)
      if (q) previous[q->uuid_] = q;
  }
  for (const auto& q : *modules) {
    const auto it = previous.find(q->uuid_);
    if (it == previous.end()) continue;
    // An operation runs on the module, not on its instances: the new set
    // follows it and shows its job under the same key.
    q->current_operation_ = it->second->current_operation_;
    q->operation_running_ = it->second->operation_running_;
    q->current_job_ = it->second->current_job_;
    previous.erase(it);
  }
  // What is left in previous has no successor. With A and B cached and only B built now, B's
  // operation has moved to its new set, while A goes to departed_ if it still has an operation or
  // a job, and follow_operations() finds it there. When A is built again, its state moves back the
  // same way.
  std::map<std::string, std::shared_ptr<Quillon>> departed;
  for (const auto& [uuid, q] : previous)
    if (q->current_operation_ || q->current_job_) departed.emplace(uuid, q);

  // Published whole: an enumeration never sees a half-built array.
  vendor_name_ = vendor;
  quillon_count_ = static_cast<std::uint32_t>(modules->size());
  quillons_ = std::move(modules);
  departed_ = std::move(departed);
  VLX_LOG_DEBUG(logger(), "CIM classes built for " << quillon_count_ << " module(s)");
  // Entries go for uuids the managers no longer list; a skipped module is still in uuids and keeps
  // its own. erase() answers the next valid iterator, which advancing an erased one would not.
  for (auto it = last_format_.begin(); it != last_format_.end();)
    it = uuids.count(it->first) ? std::next(it) : last_format_.erase(it);

  // A module the managers list but cannot give the records of yet is
  // tried again by the next pass: nothing else would ask for a rebuild.
  for (auto it = skipped_warned_.begin(); it != skipped_warned_.end();)
    it = skipped.count(*it) ? std::next(it) : skipped_warned_.erase(it);
  // insert().second is true only for a uuid not warned about yet, so a module skipped in ten
  // passes running is warned about once. The pruning above lets it be warned about again if it
  // recovers and is skipped later.
  for (const std::string& uuid : skipped) {
    if (skipped_warned_.insert(uuid).second)
      VLX_LOG_WARN(logger(), "Module " << uuid
                                       << " has no record, adapter record or handle yet; left out "
                                          "of the CIM classes and tried again each pass");
  }
  if (!skipped.empty()) rebuild_needed_ = true;
}

// On false, out may be partly filled and must not be used. On true the record, adapter record and
// handle are non-null, which refresh() relies on when it dereferences nbm unchecked; storage_unit
// may still be null.
bool vlx_provider::read_module(const std::string& uuid, module_records& out) const {
  out.nbm = nbm_mgr_->get_cached_data(uuid);
  out.adapter = adapter_mgr_->get_cached_data_for_nbm(uuid);
  out.handle = boost::dynamic_pointer_cast<vlx::nbm_hnd>(nbm_mgr_->get_mobj_handle(uuid));
  if (!out.nbm || !out.adapter || !out.handle) return false;
  if (vsu_mgr_) {
    const std::list<std::string> units = vsu_mgr_->get_vsu_uuids_for_nbm(out.handle);
    // A module with several units is represented by the first one listed.
    if (!units.empty()) out.storage_unit = vsu_mgr_->get_cached_data(units.front());
  }
  return true;
}

// The version fields are cleared first so that a part the record no longer reports does not linger
// from an earlier call. driver_identity_ must exist already; init_cim_classes() creates it just
// before.
void vlx_provider::refresh_driver_identity() {
  VLX_SoftwareIdentity& id = *driver_identity_;
  id.MajorVersion.clear();
  id.MinorVersion.clear();
  id.RevisionNumber.clear();
  id.BuildNumber.clear();
  id.LargeBuildNumber.clear();
  id.VersionString.clear();
  std::string version = "N/A";
  bool found = false;
  nbm_record nbm;
  if (quillon_count_ > 0 && nbm_mgr_) {
    std::set<std::string> uuids;
    nbm_mgr_->get_mobj_uuids(uuids);
    // One module stands for the driver: the one with the lowest uuid, since the set is ordered.
    if (!uuids.empty()) nbm = nbm_mgr_->get_cached_data(*uuids.begin());
  }
  if (nbm) {
    found = true;
    if (nbm->has_driver_version() && nbm->get_driver_version()) {
      version = *nbm->get_driver_version();
      id.VersionString.set(String(version));
    } else {
      // "N/A" thus means that no module record was found, "Unavailable" that the record has no
      // driver version. Neither text goes into VersionString, which stays cleared; they reach only
      // the id info.
      version = "Unavailable";
    }
    if (nbm->has_driver_major_ver())
      id.MajorVersion.set(static_cast<uint16>(nbm->get_driver_major_ver() & 0xFFFFu));
    if (nbm->has_driver_minor_ver())
      id.MinorVersion.set(static_cast<uint16>(nbm->get_driver_minor_ver() & 0xFFFFu));
    if (nbm->has_driver_micro_ver())
      id.RevisionNumber.set(static_cast<uint16>(nbm->get_driver_micro_ver() & 0xFFFFu));
    if (nbm->has_driver_build_ver()) {
      const std::uint32_t build = nbm->get_driver_build_ver();
      // BuildNumber holds 16 bits: 65535 still fits, while 65536 goes to LargeBuildNumber, as
      // masking it like the parts above would turn it into 0.
      if (build <= 0xFFFFu) {
        id.BuildNumber.set(static_cast<uint16>(build));
        id.IsLargeBuildNumber.set(false);
      } else {
        id.LargeBuildNumber.set(static_cast<uint64>(build));
        id.IsLargeBuildNumber.set(true);
      }
    }
  }
  populate_software_identity_idinfo(driver_identity_, version, found);
}

void vlx_provider::refresh() {
  if (rebuild_needed_) {
    VLX_LOG_INFO(logger(), "NBM availability changed, rebuilding CIM classes");
    // Cleared before the rebuild, which sets it again when it throws or skips a module; clearing
    // it afterwards would lose that request.
    rebuild_needed_ = false;
    try {
      init_cim_classes();
      // Left a module out: the modules built go on with their refresh and
      // alerts while it is retried, or no pass would raise them.
      if (!rebuild_needed_) return;
    } catch (const std::exception& e) {
      VLX_LOG_ERROR(logger(), "Rebuilding CIM classes failed (" << e.what()
                                                                << "); refreshing the cache as it is");
    } catch (...) {
      VLX_LOG_ERROR(logger(), "Rebuilding CIM classes failed; refreshing the cache as it is");
    }
  }
  if (!quillons_ || !nbm_mgr_ || !adapter_mgr_) return;
  for (const auto& q : *quillons_) {
    if (!q) continue;
    const std::string uuid = q->uuid();
    module_records r;
    if (!read_module(uuid, r)) {
      VLX_LOG_DEBUG(logger(), "Module " << uuid
                                        << " has no record, adapter record or handle; "
                                           "left as it was in this pass");
      continue;
    }
    const nbm_record& nbm = r.nbm;
    const storage_unit_record& storage_unit = r.storage_unit;
    q->attached_ = nbm->has_nbm_state() && nbm->get_nbm_state() == NBM_STATE_ATTACHED;
    const std::string device = text_or_unknown(nbm->has_device_name(), nbm->get_device_name());
    const std::string storage =
        storage_unit
            ? text_or_unknown(storage_unit->has_device_name(), storage_unit->get_device_name())
            : std::string("Unknown");
    q->set_key_properties(device.c_str(), storage.c_str());
    q->update(nbm, r.adapter, firmware_dir_);
    if (indications_enabled_) alert(*q);
  }
}

// Counterpart of the decrement in retire_operation(): an update counted here has to be retired
// there once, or unloading stays forbidden.
void vlx_provider::note_update_started() {
  ++updates_running_;
  allow_unload(false);
}

void vlx_provider::follow_operations() {
  if (quillons_) {
    for (const auto& q : *quillons_)
      if (q && q->current_operation_) follow_operation(*q);
  }
  for (const auto& [uuid, q] : departed_) {
    if (!q->current_operation_) continue;
    try {
      follow_operation(*q);
    } catch (const std::exception& e) {
      VLX_LOG_ERROR(logger(), "Operation on removed device " << uuid << " cannot be followed: "
                                                             << e.what());
      // Retiring the operation drops it from the set, so the same exception is not met again on
      // each pass; the locally built ENODEV result gives the job its final state.
      vlx_error_t removed{};
      removed.code = ENODEV;
      std::snprintf(removed.message, sizeof removed.message, "%s", "device removed");
      retire_operation(*q, removed);
    }
  }
}

// INIT or RUNNING just brings the job up to date, STOPPED takes the result and retires the
// operation, and a status other than these is left for a later pass.
void vlx_provider::follow_operation(Quillon& q) {
  const auto op = q.current_operation_;
  const vlx::operation_status::enumeration status = op->get_status();
  CIM_ConcreteJob* job = q.current_job_.get();
  if (status == vlx::operation_status::INIT || status == vlx::operation_status::RUNNING) {
    q.operation_running_ = true;
    if (job) {
      set_elapsed(*job);
      job->JobState.set(JOB_RUNNING);
      if (op->has_progress_percent())
        job->PercentComplete.set(static_cast<uint16>(op->get_progress_percent()));
    }
    VLX_LOG_DEBUG(logger(), "Operation in progress on device " << q.uuid());
    return;
  }
  if (status != vlx::operation_status::STOPPED) return;

  const vlx_error_t result = op->wait_for_result();
  const std::string message = message_of(result);
  if (q.operation_running_ || !failed(result)) {
    VLX_LOG_DEBUG(logger(), "Operation Completed on device " << q.uuid());
    VLX_LOG_DEBUG(logger(), "Result: " << full_code(result) << "(" << message << ")");
  } else {
    VLX_LOG_ERROR(logger(), "Operation failed on device " << q.uuid());
    VLX_LOG_ERROR(logger(), "Error: " << full_code(result) << "(" << message << ")");
  }
  if (job && op->has_progress_percent())
    job->PercentComplete.set(static_cast<uint16>(op->get_progress_percent()));
  if (op->get_mobj_type() == vlx::managed_object_type::NBM_UPDATE && !failed(result)) {
    // The version an update wrote reaches the module's handle when the
    // update's handle takes its result, which the managers' refresh does
    // for an update it saw ended; one that ended after this pass's refresh
    // takes it here, or the identity would never show it.
    if (!op->has_result_code()) op->set_result_code(vlx_error_code_of(result));
    show_updated_firmware(nbm_mgr_, q, base_namespace_);
  }
  retire_operation(q, result);
}

// Settles the job first, then has the operation destroyed by its manager. current_job_ stays set,
// so the final state can still be read from it.
void vlx_provider::retire_operation(Quillon& q, const vlx_error_t& result) {
  // Held here before the reset, since the manager needs the handle below to destroy the operation.
  const vlx::op_hnd_base_ptr finished = q.current_operation_;
  q.current_operation_.reset();
  q.operation_running_ = false;
  if (CIM_ConcreteJob* job = q.current_job_.get()) {
    set_elapsed(*job);
    if (failed(result)) {
      set_job_failed(*job, result);
    } else {
      job->JobState.set(JOB_COMPLETED);
      job->ErrorCode.set(0);
      job->ErrorDescription.set(String(message_of(result)));
    }
  }
  if (!finished) return;
  vlx::op_hnd_base_ptr handle = finished;
  const vlx::managed_object_type::enumeration type = finished->get_mobj_type();
  if (type == vlx::managed_object_type::NBM_FORMAT) {
    if (format_mgr_) format_mgr_->destroy_operation(handle);
  } else if (type == vlx::managed_object_type::NBM_UPDATE) {
    // Without a data manager the destroy is skipped, but the count below still falls. With two
    // updates running, the first to end takes it from 2 to 1 and unloading stays off; the second
    // reaches 0 and allows it.
    if (data_mgr_) {
      if (auto updates = vlx::get_manager<vlx::managed_object_type::NBM_UPDATE>(*data_mgr_))
        updates->destroy_operation(handle);
    }
    // Unloading stays forbidden while another module still flashes.
    if (updates_running_ > 0 && --updates_running_ == 0) allow_unload(true);
  }
}

}  // namespace cimple
