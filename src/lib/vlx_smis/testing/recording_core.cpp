#include "vlx_smis/testing/recording_core.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vlx_smis/core/update_loop.h"
#include "vlx_smis/providers/provider_core.h"

namespace cimple {

namespace {

const char* const recording_namespace = "vlx/cimv2";

std::mutex recording_mutex;
std::string journal;
int32_t answer = 0;
std::vector<Ref<Instance>> scripted;
std::unique_ptr<Indication_Handler<VLX_AlertIndication>> alert_handler;

std::string path_of(const Instance* inst) {
  if (!inst) return "null";
  return instance_to_model_path(inst).value_or(std::string(inst->meta_class->name) + ".?");
}

void note(const std::string& line) {
  std::lock_guard<std::mutex> hold(recording_mutex);
  journal += line;
  journal += '\n';
}

int32_t scripted_answer() {
  std::lock_guard<std::mutex> hold(recording_mutex);
  return answer;
}

template <class C>
void deliver(const char* member, Enum_Instances_Handler<C>* handler) {
  note(std::string("enum ") + member);
  std::vector<Ref<Instance>> items;
  {
    std::lock_guard<std::mutex> hold(recording_mutex);
    for (const auto& inst : scripted)
      if (inst->meta_class == &C::static_meta_class) items.push_back(inst);
  }
  for (const auto& inst : items) handler->handle(static_cast<C*>(clone(inst.get())));
}

template <class T>
std::string value_or_null(const Property<T>& p) {
  return p.null ? std::string("null") : std::to_string(p.value);
}

}  // namespace

// The core's object itself does nothing here: only the calls are recorded.
vlx_provider::vlx_provider() = default;
vlx_provider::~vlx_provider() = default;
void vlx_provider::shutdown() {}
production_vlx_provider::production_vlx_provider() = default;
production_vlx_provider::~production_vlx_provider() = default;
void production_vlx_provider::shutdown() {}
boost::shared_ptr<vlx::nbm_format> production_vlx_provider::get_format_info(
    const boost::shared_ptr<vlx::nbm_hnd>&) const {
  return {};
}

void production_vlx_provider::load() { note("load"); }

void production_vlx_provider::unload() { note("unload"); }

production_vlx_provider* production_vlx_provider::instance() {
  static production_vlx_provider core;
  return &core;
}

#define VLX_CORE_ENUMERATION(cls, member)                                                   \
  Enum_Instances_Status vlx_provider::member(const cls*, Enum_Instances_Handler<cls>* handler) { \
    deliver(#member, handler);                                                              \
    return ENUM_INSTANCES_OK;                                                               \
  }
#define VLX_CORE_ENUMERATION_NO_STATUS(cls, member) \
  void vlx_provider::member(const cls*, Enum_Instances_Handler<cls>* handler) { \
    deliver(#member, handler);                                                  \
  }
#include "vlx_smis/cim_core_enumerations.inc"
#undef VLX_CORE_ENUMERATION
#undef VLX_CORE_ENUMERATION_NO_STATUS

Invoke_Method_Status vlx_provider::quillon_attach(const VLX_NubrimPort* port,
                                                  Property<boolean>& return_value) {
  note("quillon_attach " + path_of(port));
  return_value.set(true);
  return static_cast<Invoke_Method_Status>(scripted_answer());
}

Invoke_Method_Status vlx_provider::quillon_detach(const VLX_NubrimPort* port,
                                                  Property<boolean>& return_value) {
  note("quillon_detach " + path_of(port));
  return_value.set(true);
  return static_cast<Invoke_Method_Status>(scripted_answer());
}

Invoke_Method_Status vlx_provider::quillon_format(const VLX_NubrimPort* port, format_type type,
                                                  const Property<uint64>& size,
                                                  const Property<uint32>& block_size,
                                                  Property<boolean>& return_value) {
  note("quillon_format " + path_of(port) + " type=" + std::to_string(type) +
       " size=" + value_or_null(size) + " block=" + value_or_null(block_size));
  return_value.set(true);
  return static_cast<Invoke_Method_Status>(scripted_answer());
}

Invoke_Method_Status vlx_provider::quillon_beacon(const VLX_NubrimPort* port,
                                                  const Property<boolean>& enable,
                                                  Property<boolean>& return_value) {
  note("quillon_beacon " + path_of(port) + " enable=" + (enable.value ? "1" : "0") +
       " null=" + (enable.null ? "1" : "0"));
  return_value.set(true);
  return static_cast<Invoke_Method_Status>(scripted_answer());
}

// The payload goes back reversed in the same parameter.
Invoke_Method_Status vlx_provider::handle_agent_payload(const VLX_ComputerSystem* system,
                                                        Property<Array<uint8>>& data,
                                                        Property<boolean>& return_value) {
  note("handle_agent_payload " + path_of(system) + " bytes=" + std::to_string(data.value.size()));
  Array<uint8> reversed;
  for (std::size_t i = data.value.size(); i > 0; --i) reversed.append(data.value[i - 1]);
  data.set(reversed);
  return_value.set(true);
  return static_cast<Invoke_Method_Status>(scripted_answer());
}

// Leaves a new job, "recorded-job", in the Job slot.
Invoke_Method_Status vlx_provider::quillon_update(const VLX_SoftwareInstallationService* service,
                                                  const Property<String>& uri,
                                                  CIM_ConcreteJob*& job,
                                                  const Property<Array<uint16>>& install_options,
                                                  Property<uint32>& return_value) {
  note("quillon_update " + path_of(service) + " uri=" + uri.value.str() +
       " options=" + std::to_string(install_options.value.size()));
  CIM_ConcreteJob* made = create<CIM_ConcreteJob>(false);
  made->name_space = recording_namespace;
  made->InstanceID.set("recorded-job");
  unref(job);
  job = made;
  return_value.set(4096);
  return static_cast<Invoke_Method_Status>(scripted_answer());
}

Invoke_Method_Status vlx_provider::update_fw_dir(const VLX_SoftwareInstallationService* service,
                                                 const Property<String>& directory,
                                                 Property<boolean>& return_value) {
  note("update_fw_dir " + path_of(service) + " dir=" + directory.value.str());
  return_value.set(true);
  return static_cast<Invoke_Method_Status>(scripted_answer());
}

void vlx_provider::quillon_run_diagnostic(const VLX_DiagnosticTest* test,
                                          const CIM_ManagedElement* element,
                                          const CIM_DiagnosticSetting*,
                                          const CIM_JobSettingData*, CIM_ConcreteJob*&,
                                          Property<uint32>& return_value) {
  note("quillon_run_diagnostic " + path_of(test) + " element=" + path_of(element));
  return_value.set(0);
}

Enable_Indications_Status vlx_provider::enable_indications(
    Indication_Handler<VLX_AlertIndication>* handler) {
  note("enable_indications");
  std::lock_guard<std::mutex> hold(recording_mutex);
  alert_handler.reset(handler);
  return ENABLE_INDICATIONS_OK;
}

Disable_Indications_Status vlx_provider::disable_indications() {
  note("disable_indications");
  std::lock_guard<std::mutex> hold(recording_mutex);
  alert_handler.reset();
  return DISABLE_INDICATIONS_OK;
}

String vlx_provider::base_namespace() const { return String(recording_namespace); }

}  // namespace cimple

using namespace cimple;

extern "C" __attribute__((visibility("default"))) std::size_t vlx_recording_journal(
    char* buf, std::size_t size) {
  std::lock_guard<std::mutex> hold(recording_mutex);
  if (buf && size) {
    const std::size_t n = journal.size() < size - 1 ? journal.size() : size - 1;
    std::memcpy(buf, journal.data(), n);
    buf[n] = '\0';
  }
  return journal.size();
}

extern "C" __attribute__((visibility("default"))) void vlx_recording_reset() {
  std::unique_ptr<Indication_Handler<VLX_AlertIndication>> handler;
  std::vector<Ref<Instance>> items;
  {
    std::lock_guard<std::mutex> hold(recording_mutex);
    journal.clear();
    answer = 0;
    items.swap(scripted);
    handler.swap(alert_handler);
  }
}

extern "C" __attribute__((visibility("default"))) void vlx_recording_answer(int32_t status) {
  std::lock_guard<std::mutex> hold(recording_mutex);
  answer = status;
}

extern "C" __attribute__((visibility("default"))) int32_t vlx_recording_add_instance(
    const char* class_name, const char* const* names, const char* const* values,
    std::size_t count) {
  const Meta_Class* mc = find_meta_class(&vlxsmis_repository, class_name);
  if (!mc) return -1;
  Ref<Instance> inst(create(mc, true));
  inst->name_space = recording_namespace;
  for (std::size_t i = 0; i < count; ++i)
    if (!set_value(inst.get(), names[i], Value{String(values[i])})) return -1;
  std::lock_guard<std::mutex> hold(recording_mutex);
  scripted.push_back(inst);
  return 0;
}

extern "C" __attribute__((visibility("default"))) int32_t vlx_recording_raise(
    const char* identifier) {
  std::lock_guard<std::mutex> hold(recording_mutex);
  if (!alert_handler) return 0;
  VLX_AlertIndication* alert = create<VLX_AlertIndication>(true);
  alert->name_space = recording_namespace;
  alert->IndicationIdentifier.set(identifier);
  alert->PerceivedSeverity.set(2);
  alert_handler->handle(alert);
  return 1;
}
