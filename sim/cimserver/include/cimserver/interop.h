// Indication filters, listener destinations and subscriptions of the
// interop namespace: the CIM server's own classes, never a provider's. The
// store checks what a client creates, keeps the permanent instances in a
// file of the state directory, enables a provider's indication class while
// an enabled subscription selects it, and hands each indication that a
// subscription's filter selects to the delivery of its destination.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cimserver/query.h"
#include "cimserver/values.h"

namespace cimserver {

// One indication for one subscription's destination.
struct delivery {
  std::string subscription;  // the subscription's key text
  std::string destination;   // the destination's key text
  std::string url;
  instance indication;
};

struct interop_hooks {
  // The class and its ancestors, case-folded, the class first.
  std::function<std::vector<std::string>(const std::string& cls)> lineage;
  // The provider's indication classes.
  std::function<std::vector<std::string>()> indication_classes;
  // Turns a provider's indications of the class on or off.
  std::function<cim_error(const std::string& cls, bool on)> set_indications;
  // Whether the namespace is the provider's.
  std::function<bool(const std::string& ns)> source_namespace;
  // The description of a provider's class (null when none).
  std::function<const class_info*(const std::string& cls)> describe;
  // Called outside the store's lock, never waits on a listener.
  std::function<void(const delivery&)> deliver;
  // A subscription is gone: what is queued for it is not to be sent.
  std::function<void(const std::string& subscription)> forget;
  // WARN lines (may be empty).
  std::function<void(const std::string&)> warn;
};

class interop_store {
 public:
  struct options {
    std::string name_space = "root/interop";
    // The namespace a filter without SourceNamespace(s) watches.
    std::string provider_namespace;
    // Empty: nothing is kept across a restart.
    std::string state_dir;
    bool allow_remote_listeners = false;
    // SystemName of the instances a client leaves without one.
    std::string system_name = "localhost";
  };

  static constexpr const char* filter_class = "CIM_IndicationFilter";
  static constexpr const char* destination_class = "CIM_ListenerDestinationCIMXML";
  static constexpr const char* subscription_class = "CIM_IndicationSubscription";
  // The descriptions of the interop classes, the three above and the
  // parent of the destination class.
  static const std::vector<class_info>& classes();
  static const class_info* describe(std::string_view cls);
  // The name of the state file inside the state directory.
  static constexpr const char* state_file = "interop-subscriptions";

  interop_store(options opts, interop_hooks hooks);
  ~interop_store();
  interop_store(const interop_store&) = delete;
  interop_store& operator=(const interop_store&) = delete;

  const options& settings() const { return opts_; }

  // Reads the state file (none is no fault); a file that cannot be read
  // fails with the reason, and nothing is loaded.
  bool load(std::string& message);
  // The state file's text: what load reads (where names the source in the
  // message) and what save writes.
  bool load_text(std::string_view text, const std::string& where, std::string& message);
  std::string state_text();

  cim_error create(const instance& inst, object_path& created, std::string& message);
  cim_error get(const object_path& path, instance& out);
  cim_error enumerate(const std::string& cls, bool deep, std::vector<instance>* instances,
                      std::vector<object_path>* paths);
  cim_error remove(const object_path& path, std::string& message);

  // An indication the provider raised in the namespace.
  void indication(const std::string& ns, const instance& ind);

  // Turns every enabled indication class off (before the provider goes).
  void shut_down();

 private:
  struct filter_rec {
    instance inst;
    object_path path;
    query q;
    std::vector<std::string> namespaces;  // lower case
  };
  struct destination_rec {
    instance inst;
    object_path path;
    std::string url;
    bool permanent = true;
  };
  struct subscription_rec {
    instance inst;
    object_path path;
    std::string filter, destination;  // key texts
    bool enabled = true;
  };

  cim_error add(const instance& inst, object_path& created, std::string& message, bool loading);
  cim_error add_filter(instance inst, std::string& key, std::string& message);
  cim_error add_destination(instance inst, std::string& key, std::string& message);
  cim_error add_subscription(instance inst, std::string& key, std::string& message);
  bool save(std::string& message);
  // Brings the provider's enabled classes to what the subscriptions need.
  void reconcile();

  options opts_;
  interop_hooks hooks_;
  std::mutex mutex_;
  // Held across a change and the enables it causes, never by indication().
  std::mutex change_mutex_;
  std::map<std::string, filter_rec> filters_;
  std::map<std::string, destination_rec> destinations_;
  std::map<std::string, subscription_rec> subscriptions_;
  std::set<std::string> enabled_;  // indication classes turned on, as served
};

// The key text of an interop instance's path (class and keys as the
// description orders them, references by their own key texts), or empty
// when it is not one.
std::string interop_key(const object_path& p);

// Whether the listener URL is one the server may send to: http:// with a
// host; a loopback host unless remote ones are allowed. The reason when not.
bool destination_allowed(const std::string& url, bool allow_remote, std::string& why);

}  // namespace cimserver
