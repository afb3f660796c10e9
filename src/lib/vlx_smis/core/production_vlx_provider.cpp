/*
 * Runs the one live provider of the process: builds it on first request, feeds it from the device
 * or a simulator, refreshes it from a thread and takes it down when the last user unloads.
 * instance() reads the configuration, sets up the managers and starts the thread, and publishes
 * the object only when all of that succeeded. Each update pass takes the same mutex as the
 * singleton's methods, brings the managers' cache up to date and refreshes the model from it.
 * shutdown() must come before deletion, since it stops the thread and the callbacks that use the
 * object.
 */
#include "vlx_smis/core/production_vlx_provider.h"

#include "vlx_mgmt/common/shared_library.h"

#include <log4cxx/propertyconfigurator.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "vlx_http/conn_endpoint.h"
#include "vlx_http/url.h"
#include "vlx_mgmt/common/managed_object/ini_parser.h"
#include "vlx_mgmt/common/shared_library.h"
#include "vlx_mgmt/common/value_helpers.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/host_mgr.h"
#include "vlx_mgmt/host/mgmt_host_mgr.h"
#include "vlx_mgmt/mgmt_api/mgmt_rest_api.h"
#include "vlx_mgmt/mgmt_api/production_mgmt_api.h"
#include "vlx_mgmt/product/mgmt_product.h"
#include "vlx_mgmt_mzl/adapter/adapter_mgr.h"
#include "vlx_mgmt_mzl/binding/production_mzl_api.h"
#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_hnd.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_mgr.h"
#include "vlx_mgmt_mzl/os_storage/production_mzl_os_api.h"
#include "vlx_mgmt_mzl/product/mzl_os_product.h"
#include "vlx_mgmt_mzl/product/mzl_product.h"
#include "vlx_mgmt_mzl/rest/mzl_os_rest_api.h"
#include "vlx_mgmt_mzl/rest/mzl_rest_api.h"
#include "vlx_mgmt_mzl/vsu/vsu_mgr.h"
#include "vlx_smis/agent/cim_agent_mgr.h"
#include "vlx_smis/core/update_loop.h"
#include "vlx_smis/model/builders/builders.h"
#include "vlx_smis/model/quillon.h"

namespace cimple {

// The instance, the user count and the paths below belong to the class and outlive any one
// provider. The methods that use the first two do so under mutex_.
production_vlx_provider* production_vlx_provider::instance_ = nullptr;
std::int32_t production_vlx_provider::loaded_count_ = 0;
// Set by instance() before the constructor runs, because the constructor copies it and
// get_config_string reads it directly.
smis_paths production_vlx_provider::current_paths_;

namespace {

// The firmware store's path unless the configuration names one.
constexpr const char* kDefaultFirmwarePath = "/scratch";


// Every operation type: management hosts start with every command enabled.
constexpr std::uint64_t ALL_COMMANDS = 0x5FEFC3F;
const char* const DEFAULT_SIMULATOR_ENDPOINT = "localhost:9052";

// Only these exact spellings switch the simulator on; "True", "1" or "yes" leave it off.
bool simulator_enabled(const std::string& value) {
  static const std::set<std::string> on = {"true", "TRUE", "enabled", "ENABLED", "on", "ON"};
  return on.count(value) != 0;
}

// Word characters as a regular expression's \w: letters, digits, '_'.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The first uuid-shaped run (8-4-4-4-12 word characters) of a line that
// begins with "hardwareUuid" and has more after it and no carriage return;
// empty when there is none. Matched by hand: a host process that opens the
// provider with its own symbols first can leave a regular expression's
// locale facet unregistered, and the start-up would fail on it.
std::string hardware_uuid_of(const std::string& line) {
  static const std::string key = "hardwareUuid";
  // The line must be longer than the key, so a bare "hardwareUuid" is refused before any search.
  if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
      line.find('\r') != std::string::npos)
    return {};
  static const std::size_t groups[] = {8, 4, 4, 4, 12};
  // A match is 32 word characters and 4 hyphens, 36 in all, and the bound on start keeps every
  // read below inside the line. For hardwareUuid="..." the tries at 0 to 13 fail and the one at
  // 14, just after the quote, matches.
  for (std::size_t start = 0; start + 36 <= line.size(); ++start) {
    std::size_t at = start;
    bool shaped = true;
    for (std::size_t g = 0; g < 5 && shaped; ++g) {
      // Each group but the first must follow a hyphen. The index moves on even when the test
      // fails, which is harmless because the next start sets it anew.
      if (g > 0 && line[at++] != '-') shaped = false;
      for (std::size_t i = 0; i < groups[g] && shaped; ++i) shaped = word_char(line[at++]);
    }
    if (shaped) return line.substr(start, 36);
  }
  return {};
}

std::string machine_host_name() {
  // The buffer is zeroed and its last byte is not offered to gethostname, so the name stays
  // terminated even if it is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

// --- Users and the singleton --------------------------------------------------

void production_vlx_provider::load() {
  std::lock_guard<std::timed_mutex> hold(mutex_);
  // Loading only counts a user; the provider itself is not built until instance() is called.
  ++loaded_count_;
  VLX_LOG_DEBUG(logger(), "Provider loaded, users: " << loaded_count_);
}

// The last unload destroys the provider. After two loads, the first unload takes the count from 2
// to 1 and returns, and the second takes it to 0 and goes on to the teardown. The mutex is held to
// the end, so no new provider can be built while the old one is going away.
void production_vlx_provider::unload() {
  std::lock_guard<std::timed_mutex> hold(mutex_);
  // Keeps the count from going below zero, where a later load would no longer bring it back to a
  // true number of users.
  if (loaded_count_ <= 0) {
    VLX_LOG_ERROR(logger(), "Provider unloaded more often than loaded; unload ignored");
    return;
  }
  --loaded_count_;
  VLX_LOG_DEBUG(logger(), "Provider unloaded, users: " << loaded_count_);
  if (loaded_count_ > 0 || !instance_) return;
  com_thread_entry();
  production_vlx_provider* gone = instance_;
  // Cleared before the teardown, so that a failing shutdown cannot leave the pointer to an object
  // about to be deleted.
  instance_ = nullptr;
  try {
    gone->shutdown();
  } catch (const std::exception& e) {
    VLX_LOG_ERROR(logger(), "Provider shutdown failed: " << e.what());
  } catch (...) {
    VLX_LOG_ERROR(logger(), "Provider shutdown failed");
  }
  // Runs after a failed shutdown too; the destructor then releases what is left.
  delete gone;
  com_thread_exit();
}

std::int32_t production_vlx_provider::loaded_count() {
  std::lock_guard<std::timed_mutex> hold(mutex_);
  return loaded_count_;
}

// Returns the provider only if it is already built, and null otherwise; unlike instance() it never
// starts one.
production_vlx_provider* production_vlx_provider::existing() {
  std::lock_guard<std::timed_mutex> hold(mutex_);
  return instance_;
}

// Returns the existing provider or builds one, all under the mutex, so two simultaneous callers
// get the same object. No exception leaves it: a failed start-up is logged and gives null, and as
// instance_ is still null the next call tries again from the beginning.
production_vlx_provider* production_vlx_provider::instance() {
  std::lock_guard<std::timed_mutex> hold(mutex_);
  if (instance_) return instance_;
  production_vlx_provider* made = nullptr;
  try {
    current_paths_ = smis_paths::from_environment();
    made = new production_vlx_provider();
    made->init_config();
    com_thread_entry();
    made->init_managers();
    // The new thread cannot begin a pass yet: a pass needs mutex_, which is held here until the
    // provider is published or torn down.
    made->start_update();
    com_thread_exit();
    instance_ = made;
  } catch (const std::exception& e) {
    VLX_LOG_ERROR(logger(), "Provider start-up failed: " << e.what());
  } catch (...) {
    VLX_LOG_ERROR(logger(), "Provider start-up failed");
  }
  // made is null when the paths or the constructor failed, and then there is nothing to take down.
  if (!instance_ && made) {
    // Nothing half-built stays behind to serve requests.
    try {
      made->shutdown();
    } catch (...) {
      VLX_LOG_ERROR(logger(), "Provider shutdown after a failed start-up failed");
    }
    delete made;
  }
  return instance_;
}

production_vlx_provider::production_vlx_provider() : paths_(current_paths_) {
  // Only creates the loop; start_update starts it. The function it is given uses this object, so
  // the loop must be stopped before the object goes.
  update_thread_ = std::make_unique<update_loop>([this] { return update_pass(); }, logger());
  update_thread_->on_thread_entry = &com_thread_entry;
  update_thread_->on_thread_exit = &com_thread_exit;
}

production_vlx_provider::~production_vlx_provider() {
  // The thread is stopped by shutdown; this only makes sure no thread
  // outlives the object it works on.
  update_thread_.reset();
  // The callback is bound to this object's plain pointer, so it is cut off before any member is
  // released.
  availability_connection_.disconnect();
  quillons_.reset();
  agent_mgr_.reset();
  host_mgr_.reset();
  vsu_mgr_.reset();
  format_mgr_.reset();
  adapter_mgr_.reset();
  nbm_mgr_.reset();
  // Released last, since the agent manager was built on it and the other managers were obtained
  // from it.
  data_mgr_.reset();
}

// --- Configuration -------------------------------------------------------------

std::string production_vlx_provider::get_config_string(const std::string& key,
                                                       const std::string& default_value) {
  // The file is looked up and parsed again on every call, so a value is as current as the file at
  // that moment; callers keep what they need in members.
  const std::string path = current_paths_.config_file();
  // The file is optional: without it every setting has its default (said
  // once, at DEBUG, by init_config).
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return default_value;
  VLX_LOG_INFO(logger(), "Opening config file " << path);
  vlx::ini_parser_impl ini(boost::make_shared<const std::string>(path));
  return ini.getstring(key, default_value);
}

void production_vlx_provider::init_config() {
  const std::string default_properties =
      std::filesystem::absolute(std::filesystem::path(paths_.logging_dir()) /
                                "logcfg/logcfg_smis.properties")
          .string();
  const std::string properties = get_config_string("LOGCFG:FILE", default_properties);
  vlx::vlx_logger_log4cxx_kludge::app_name_ = "vlx-smis";
  // Without its properties file the logging stays as the CIM server set it.
  std::error_code ignored;
  const bool have_properties = std::filesystem::exists(properties, ignored);
  // Done before the first messages of the start-up below, so that they already go where the
  // properties file sends them.
  if (have_properties) log4cxx::PropertyConfigurator::configure(log4cxx::File(properties));
  VLX_LOG_INFO(logger(), "Vortelix SMI-S Provider, Version " << provider_version_text());
  if (have_properties) {
    VLX_LOG_DEBUG(logger(), "Logging configured from " << properties);
  } else {
    VLX_LOG_DEBUG(logger(), "No logging properties file " << properties << ": the logging is the server's");
  }
  if (!std::filesystem::exists(current_paths_.config_file(), ignored))
    VLX_LOG_DEBUG(logger(), "No configuration file " << current_paths_.config_file()
                                                     << ": every setting has its default");

  registration_namespace_ = get_config_string("NAMESPACE:REGISTRATION", "root/interop");
  VLX_LOG_INFO(logger(), "Registration namespace " << registration_namespace_);
  base_namespace_ = get_config_string("NAMESPACE:BASE", "vlx/cimv2");
  VLX_LOG_INFO(logger(), "Base namespace " << base_namespace_);
  firmware_dir_ = get_config_string("FIRMWARE:PATH", kDefaultFirmwarePath);
  VLX_LOG_INFO(logger(), "Firmware path " << firmware_dir_);

  if (simulator_enabled(get_config_string("SIMULATOR:ENABLE", "false"))) {
    const std::string endpoint =
        get_config_string("SIMULATOR:ENDPOINT", DEFAULT_SIMULATOR_ENDPOINT);
    std::string shown = endpoint;
    try {
      const vlx::url u("http://" + endpoint);
      simulator_endpoint_ = std::make_shared<vlx::conn_endpoint>(u.host, u.port, u.scheme, u.path);
      // A password in the endpoint never reaches the log.
      if (!u.user.empty() || !u.password.empty()) shown = u.printable();
    } catch (const vlx::url::bad_url& e) {
      // The parser's text has any user information masked.
      VLX_LOG_ERROR(logger(), "Simulator endpoint is not a URL: " << e.what());
      // A bad endpoint ends the start-up: instance() catches this and returns null. Going on would
      // leave simulator_endpoint_ null and use the real device instead.
      throw;
    }
    VLX_LOG_INFO(logger(), "Simulator endpoint " << shown);
  } else {
    VLX_LOG_INFO(logger(), "Simulator disabled");
  }
}

// --- Managers ------------------------------------------------------------------

namespace {

// Test-only seam: the managers refresh their lists at intervals of whole
// real seconds (15 for the modules), which no setting of the provider
// shortens. A test that needs a module's going away seen sooner names an
// update-interval INI file (as "[mzl]\nnbm = 1") in this variable; unset,
// the data manager gets no settings and every interval keeps its default.
boost::shared_ptr<const std::string> test_update_intervals_path() {
  const char* path = std::getenv("VLX_SMIS_TEST_UPDATE_INTERVALS");
  // An empty variable counts as unset.
  if (!path || !*path) return {};
  return boost::make_shared<const std::string>(path);
}

}  // namespace

// Builds everything below the model, in order of need: interfaces, products, firmware store, agent
// UUID, data manager, device managers, agent. Needs init_config to have run, for the endpoint and
// the firmware directory. An exception from here makes instance() discard the whole provider.
void production_vlx_provider::init_managers() {
  if (simulator_endpoint_) {
    mgmt_api_ = boost::make_shared<vlx::mgmt_rest_api>(simulator_endpoint_);
    device_api_ = boost::make_shared<vlx::mzl_rest_api>(simulator_endpoint_);
    os_api_ = boost::make_shared<vlx::mzl_os_rest_api>(simulator_endpoint_);
  } else {
    mgmt_api_ = boost::make_shared<vlx::production_mgmt_api>();
    // Made before the device interface, which takes it as an argument.
    os_api_ = boost::make_shared<vlx::production_mzl_os_api>();
    device_api_ = boost::make_shared<vlx::production_mzl_api>(os_api_);
  }
  // Products are registered with the class, not with one data manager, so this comes before
  // data_mgr_ is created and asked which products it has.
  vlx::vortel_data_mgr::register_product(boost::make_shared<vlx::mgmt_product>(mgmt_api_));
  vlx::vortel_data_mgr::register_product(boost::make_shared<vlx::mzl_product>(device_api_));
  vlx::vortel_data_mgr::register_product(boost::make_shared<vlx::mzl_os_product>(os_api_));

  vlx::firmware_file_store::initialize(device_api_);
  if (!vlx::firmware_file_store::set_firmware_directory(firmware_dir_)) {
    // What the installation service reports is what the store uses.
    const std::string used = vlx::firmware_file_store::get_current_firmware_directory();
    // The default path is that of another installation: not finding it
    // here is no fault. A path the configuration names is.
    if (firmware_dir_ == kDefaultFirmwarePath) {
      VLX_LOG_INFO(logger(), "Firmware path " << firmware_dir_ << " is not usable; using " << used);
    } else {
      VLX_LOG_WARN(logger(), "Firmware path " << firmware_dir_ << " is not usable; using " << used);
    }
    firmware_dir_ = used;
  }

  // A host name that is already set is kept; the machine is asked only when there is none.
  if (host_name_.empty()) host_name_ = machine_host_name();
  const std::string uuid = lookup_uuid(host_name_);
  VLX_LOG_INFO(logger(), "CIM Agent UUID: " << uuid);
  vlx::vortel_data_mgr::parent_agent_uuid_ = boost::make_shared<const std::string>(uuid);
  vlx::mgmt_host_mgr::set_enabled_commands(ALL_COMMANDS);

  data_mgr_ = boost::make_shared<vlx::vortel_data_mgr>(test_update_intervals_path(), false, false);
  data_mgr_->init();
  data_mgr_->update_cache(nullptr);
  // Decides how much of the provider is active: without the device product the managers below stay
  // null, start_update does nothing and the gated enumerations deliver nothing. The provider still
  // starts.
  device_available_ = data_mgr_->is_product_available(vlx::sdk_product_type::MZL);

  if (!device_available_) {
    // With a simulator the device library plays no part, so its load failure is not asked for and
    // no error is logged.
    const std::string why = simulator_endpoint_ ? std::string() : vlx::libmzl_binding().failure();
    if (!why.empty())
      VLX_LOG_ERROR(logger(), "The device library " << vlx::libmzl_binding().path()
                                                    << " could not be loaded: " << why);
    VLX_LOG_INFO(logger(), "Device product not available: no module instances, no update thread");
  } else {
    nbm_mgr_ = vlx::get_manager<vlx::managed_object_type::NBM>(*data_mgr_);
    adapter_mgr_ = vlx::get_manager<vlx::managed_object_type::ADAPTER>(*data_mgr_);
    format_mgr_ = vlx::get_manager<vlx::managed_object_type::NBM_FORMAT>(*data_mgr_);
    vsu_mgr_ = vlx::get_manager<vlx::managed_object_type::VSU>(*data_mgr_);
    host_mgr_ = vlx::get_manager<vlx::managed_object_type::HOST>(*data_mgr_);
    if (nbm_mgr_) {
      // The connection is kept so that shutdown and the destructor can end it; the bound pointer
      // does not keep this object alive.
      availability_connection_ = nbm_mgr_->register_mobj_availability(
          boost::bind(&production_vlx_provider::nbm_availablity_changed, this,
                      boost::placeholders::_1, boost::placeholders::_2));
    }
  }

  agent_mgr_ = boost::make_shared<cim_agent_mgr>(data_mgr_);
  agent_mgr_->init();
  init_cim_classes();
}

// Returns the first UUID found in slp.reg, in lower case. If the directory, the file or a matching
// line is missing, the host name is returned unchanged, so the result is empty only when the host
// name is.
std::string production_vlx_provider::lookup_uuid(const std::string& host_name) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::absolute(paths_.slp_dir(), ec);
  if (ec || !fs::is_directory(dir, ec)) {
    VLX_LOG_DEBUG(logger(), "Unable to get UUID for CIM Agent, using hostname");
    return host_name;
  }
  const fs::path file = dir / "slp.reg";
  std::ifstream in;
  if (fs::exists(file, ec)) in.open(file);
  if (in.is_open()) {
    std::string line;
    while (std::getline(in, line)) {
      const std::string uuid = hardware_uuid_of(line);
      if (!uuid.empty()) return boost::algorithm::to_lower_copy(uuid);
    }
  }
  VLX_LOG_DEBUG(logger(), "Unable to read ESX system UUID, using hostname for CIM Agent UUID");
  return host_name;
}

// Both arguments are ignored: whichever module came or went, a rebuild is requested.
void production_vlx_provider::nbm_availablity_changed(const boost::shared_ptr<vlx::hnd_identity>&,
                                                      bool) {
  request_rebuild();
}

boost::shared_ptr<vlx::nbm_format> production_vlx_provider::get_format_info(
    const boost::shared_ptr<vlx::nbm_hnd>& module) const {
  const std::string uuid = module && module->get_uuid() ? *module->get_uuid() : std::string();
  // A reference into the map, so assigning to it below also stores the record for the next call. A
  // null module or one without a UUID uses the entry under the empty string.
  boost::shared_ptr<vlx::nbm_format>& last = last_format_[uuid];
  // A module seen for the first time without a record of its own shows no
  // format limits rather than none at all.
  if (!last) last = boost::make_shared<vlx::nbm_format>();
  // A module running an operation of its own keeps the record read before:
  // the device runs one operation at a time per module.
  if (quillons_) {
    // Checked for modules in the cache here and for departed ones below, because an operation can
    // still be running on a module that has left the list.
    for (const auto& q : *quillons_)
      if (q && q->uuid_ == uuid && q->current_operation_) return last;
  }
  const auto departed = departed_.find(uuid);
  if (departed != departed_.end() && departed->second->current_operation_) return last;
  if (!format_mgr_ || !module) return last;
  // The format record is reached through an operation: one is created under a random UUID, its
  // cached record is read, and it is destroyed again without being started here.
  auto op_uuid = boost::make_shared<const std::string>(vlx::vlx_uuid::random_uuid());
  auto op = format_mgr_->create_operation(module, op_uuid);
  if (!op) {
    VLX_LOG_DEBUG(logger(), "No format operation for module " << uuid
                                                              << "; its last format record is used");
    return last;
  }
  boost::shared_ptr<vlx::nbm_format> record = format_mgr_->get_cached_data(*op->get_uuid());
  vlx::op_hnd_base_ptr created = op;
  format_mgr_->destroy_operation(created);
  // A missing record leaves the previous one in place, so the caller never gets null.
  if (record) last = record;
  return last;
}

// The thread is stopped first, so that no pass is at work while the callback, the firmware store
// and the base class are shut down. It also runs after a failed start-up, hence the checks for
// what may not have been set up.
void production_vlx_provider::shutdown() {
  stop_update();
  if (availability_connection_.connected()) availability_connection_.disconnect();
  if (vlx::firmware_file_store::is_initialized()) vlx::firmware_file_store::instance()->shutdown();
  vlx_provider::shutdown();
}

// --- The update thread -------------------------------------------------------------

void production_vlx_provider::start_update() {
  // Without the device product there is nothing to poll. A second call while the thread runs
  // changes nothing.
  if (!device_available_) return;
  if (update_thread_->running()) return;
  update_thread_->start();
}

void production_vlx_provider::stop_update() { update_thread_->stop(); }

bool production_vlx_provider::update_running() const { return update_thread_->running(); }

int production_vlx_provider::update_pass() {
  // The lock may come back without the mutex, which unload holds while it stops this thread. The
  // pass is then skipped, with nothing touched, and the normal interval returned.
  std::unique_lock<std::timed_mutex> hold = update_thread_->lock(mutex_);
  if (!hold.owns_lock()) return update_loop::NORMAL_INTERVAL_SECONDS;
  com_thread_entry();
  const int interval = pass_locked();
  com_thread_exit();
  return interval;
}

// The caller must hold mutex_, as the pass rewrites what the enumerations copy. The managers'
// cache is updated first, then the agent, then running operations are followed and the model is
// refreshed. The interval is the agent's answer from before those last two steps.
int production_vlx_provider::pass_locked() {
  data_mgr_->update_cache(nullptr);
  const int interval = agent_pass_interval(agent_mgr_.get());
  follow_operations();
  refresh();
  return interval;
}

}  // namespace cimple
