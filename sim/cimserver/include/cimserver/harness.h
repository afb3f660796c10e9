// A CIM server inside a test process: loads one provider library, walks its
// registrations, obtains its management-interface records through its
// factories and serves the CIM operations over them. Requests may come from
// many threads at once; load and unload run alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cimkit/mi.h"
#include "cimserver/interop.h"
#include "cimserver/values.h"

namespace cimserver {

// One registration as the library lists it, with what the harness found.
struct registration_info {
  std::string module_name;
  std::string provider_name;
  std::string class_name;
  int kind = MI_KIND_CLASS;
  // Factories present, by kind letter I, M, A, N (both name forms).
  std::map<char, bool> factories;
};

enum class unload_result {
  unloaded,
  // The provider forbids unloading; it stays loaded and working.
  busy,
  // A thread the provider made through the broker still runs: the library
  // stays loaded, and the caller has a fault to report.
  threads_running,
  not_loaded,
};

struct sleep_record {
  std::uint64_t asked_usec;
  std::uint64_t slept_usec;
  bool woken;
};

struct method_result {
  value return_value;
  named_values out;  // OUT and INOUT arguments
};

class harness {
 public:
  struct options {
    options(double factor = 1) : time_factor(factor) {}
    // Kit sleeps last asked / time_factor.
    double time_factor = 1;
    // The interop namespace's filters, destinations and subscriptions:
    // served when the namespace is one of those loaded; the provider's is
    // the first other one.
    struct interop_settings {
      std::string name_space = "root/interop";
      // Where permanent subscriptions are kept (empty: nowhere).
      std::string state_dir;
      bool allow_remote_listeners = false;
      // What the store hands on (see interop_hooks); each may be empty.
      std::function<void(const delivery&)> deliver;
      std::function<void(const std::string& subscription)> forget;
      std::function<void(const std::string&)> warn;
    } interop;
  };
  harness();
  explicit harness(options opts);
  ~harness();
  harness(const harness&) = delete;
  harness& operator=(const harness&) = delete;

  // Opens the library and takes up its providers for the namespaces.
  cim_error load(const std::string& path, std::vector<std::string> namespaces);
  // Why the last load failed.
  const std::string& load_message() const { return load_message_; }
  unload_result unload();
  bool loaded() const { return library_ != nullptr; }
  void* library() const { return library_; }
  const std::vector<registration_info>& registrations() const { return registrations_; }

  cim_error enumerate_instances(const std::string& ns, const std::string& cls,
                                std::vector<instance>& out, bool deep_inheritance = true);
  cim_error enumerate_instance_names(const std::string& ns, const std::string& cls,
                                     std::vector<object_path>& out,
                                     bool deep_inheritance = true);
  cim_error get_instance(const object_path& path, instance& out);
  cim_error associators(const object_path& path, std::vector<instance>& out,
                        const std::string& assoc_class = {}, const std::string& result_class = {},
                        const std::string& role = {}, const std::string& result_role = {});
  cim_error associator_names(const object_path& path, std::vector<object_path>& out,
                             const std::string& assoc_class = {},
                             const std::string& result_class = {}, const std::string& role = {},
                             const std::string& result_role = {});
  cim_error references(const object_path& path, std::vector<instance>& out,
                       const std::string& result_class = {}, const std::string& role = {});
  cim_error reference_names(const object_path& path, std::vector<object_path>& out,
                            const std::string& result_class = {}, const std::string& role = {});
  cim_error invoke_method(const object_path& path, const std::string& method,
                          const named_values& in, method_result& out);
  cim_error create_instance(const instance& inst);
  // The new instance's path, or why it was refused.
  cim_error create_instance(const instance& inst, object_path& created, std::string& message);
  cim_error modify_instance(const object_path& path, const instance& inst);
  cim_error delete_instance(const object_path& path);
  cim_error delete_instance(const object_path& path, std::string& message);
  cim_error get_class(const std::string& ns, const std::string& cls, class_info& out);
  cim_error enumerate_class_names(const std::string& ns, std::vector<std::string>& out);
  cim_error enable_indications(const std::string& ns, const std::string& cls);
  cim_error disable_indications(const std::string& ns, const std::string& cls);

  // Model path text into an object path of a served class of ns, its keys
  // typed by the class description: invalid_parameter for a class nobody
  // serves, a missing or unknown key or a value that does not fit.
  cim_error parse_path(const std::string& ns, const std::string& text, object_path& out);

  // Indications delivered so far, in order of delivery.
  bool wait_indications(std::size_t n, std::chrono::milliseconds timeout);
  std::vector<instance> take_indications();

  // The clock the provider sees: fixed, or the system's (the default).
  void fix_clock(std::int64_t usec_since_epoch, std::int32_t offset_minutes);
  void release_clock();
  // Sleeps ended so far, in order of ending.
  std::vector<sleep_record> sleeps() const;
  bool wait_sleeps(std::size_t n, std::chrono::milliseconds timeout) const;
  // Threads inside a kit sleep at this moment: a thread counted here is
  // between two steps of its own and stays there until its sleep ends.
  std::size_t sleeping() const;
  bool wait_sleeping(std::size_t n, std::chrono::milliseconds timeout) const;
  // Threads made through the broker that have not ended.
  std::size_t threads_running() const;
  bool wait_threads_ended(std::chrono::milliseconds timeout) const;
  // Ends every sleep of the broker's threads (and their next ones).
  void wake_all();

  const CMPIBroker* broker() const { return &broker_; }

  struct impl;

 private:
  struct entry;
  using traversal =
      std::function<CMPIStatus(CMPIAssociationMI*, mi_result*, const mi_object_path*)>;
  entry* find_served(const std::string& cls);
  cim_error check_namespace(const std::string& ns) const;
  // The served entry of a request on a class and its record of the kind
  // (0 instance, 1 method, 2 association, 3 indication), or the error.
  cim_error target(const std::string& ns, const std::string& cls, int kind, entry*& out);
  // The class and its ancestors as the provider describes them, case-folded,
  // the class itself first (also when it is not described).
  std::vector<std::string> lineage_of(const std::string& cls) const;
  cim_error enumerate(const std::string& ns, const std::string& cls, bool deep,
                      std::vector<instance>* instances, std::vector<object_path>* paths);
  // Runs the call over every served association the filter admits; named
  // far ends of Associators are fetched from their own providers.
  cim_error traverse(const object_path& path, const std::string& assoc_filter,
                     std::vector<instance>* instances, std::vector<object_path>* paths,
                     const traversal& call);
  cim_error type_path(const std::string& ns, object_path& p, int depth);
  bool acquire(entry& e, char kind, std::string& message);
  // The interop store when the request is on one of its classes.
  interop_store* interop_for(const std::string& ns, const std::string& cls) const;
  bool interop_namespace(const std::string& ns) const;
  cim_error start_interop(std::string& message);

  options opts_;
  CMPIBroker broker_{};
  CMPIContext context_{};
  void* library_ = nullptr;
  std::string load_message_;
  std::vector<std::string> namespaces_;
  std::vector<registration_info> registrations_;
  std::vector<std::unique_ptr<entry>> entries_;
  std::map<std::string, class_info> classes_;  // by lower-case name
  // The served entries of each class and of each of its ancestors, in
  // registration order, by lower-case name.
  std::map<std::string, std::vector<entry*>> served_below_;
  std::unique_ptr<impl> impl_;
};

}  // namespace cimserver
