// The central data manager: the one object through which the provider holds
// its model. It initialises the product plug-ins in the order of their
// dependencies, creates one manager per managed-object type so that every
// type comes before the types that depend on it, hands managers out by
// type, runs the update pass over all of them, routes a changed record to
// the handle of its object, and keeps the dependencies between types.
//
// Threads: the data manager takes no lock of its own. Its users serialise
// every call under the provider mutex: the update thread holds it through
// each pass, every provider method holds it too. Each manager guards its own
// state.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/managed_object/ini_parser.h"
#include "vlx_mgmt/common/managed_object/mobj_bucket.h"
#include "vlx_mgmt/common/managed_object/object_manager.h"
#include "vlx_mgmt/common/sdk_product.h"

namespace vlx {

class command_mgr;
class vortel_data_mgr;

using mobj_type_list_t = std::list<managed_object_type::enumeration>;
using mobj_type_list_ptr = boost::shared_ptr<mobj_type_list_t>;
using mobj_type_ordered_set_t = std::set<managed_object_type::enumeration>;
using manager_creator_fn_t = boost::function<object_manager_ptr(const vortel_data_mgr&)>;
using post_create_fn_t = boost::function<void(const vortel_data_mgr&)>;

namespace string_helpers {

// The decimal value of each type, in range order, joined by "," (no blank).
template <class It>
std::string to_csv(It first, It last) {
  std::string out;
  for (It it = first; it != last; ++it) {
    if (!out.empty()) out += ',';
    out += std::to_string(static_cast<std::uint32_t>(*it));
  }
  return out;
}

}  // namespace string_helpers

// The request for a forced update of all managers, cleared by update_cache.
class vortel_data_mgr_requests {
 public:
  virtual ~vortel_data_mgr_requests() = default;
  bool full_agent_refresh = false;
};

// Told after each visited type of an update pass; its answer becomes the set
// of types that the next steps take first.
class update_cache_callback {
 public:
  virtual ~update_cache_callback() = default;
  virtual const mobj_type_ordered_set_t& mobj_type_updated(
      managed_object_type::enumeration type) = 0;
};

class vortel_data_mgr : private boost::noncopyable {
 public:
  // Settings from the INI file at settings_path (none: every interval is
  // its default), the command manager, the message tables, then the
  // products, their managers and their start functions. Throws
  // std::runtime_error "product dependency cycle detected" when the
  // registered products cannot be ordered; the registry is then empty.
  vortel_data_mgr(boost::shared_ptr<const std::string> settings_path,
                  bool gather_volume_information, bool debug);
  // Managers first, then the products in reverse initialisation order.
  virtual ~vortel_data_mgr();

  virtual void register_manager_creator(managed_object_type::enumeration type,
                                        manager_creator_fn_t creator);
  virtual void register_post_create_fn(post_create_fn_t fn);
  // The manager of dependant needs the manager of base.
  virtual void register_mobj_dependency(managed_object_type::enumeration base,
                                        managed_object_type::enumeration dependant);
  virtual void register_operation_mobj_dependency(managed_object_type::enumeration type,
                                                  managed_object_type::enumeration dependant);
  virtual void register_settable_mobj_dependency(managed_object_type::enumeration type,
                                                 managed_object_type::enumeration dependant);
  virtual void init();
  virtual void update_cache(update_cache_callback* callback = nullptr);
  virtual bool is_product_available(sdk_product_type::enumeration type) const;
  virtual bool is_command_running() const;
  virtual std::uint64_t get_available_products() const;
  virtual ini_parser_ptr get_update_interval_parser() const;
  virtual bool get_gather_volume_information() const;
  virtual bool get_debug() const;
  virtual object_manager_ptr get_mgr(managed_object_type::enumeration type) const;
  virtual boost::shared_ptr<command_mgr> get_command_mgr() const;
  // Hands the record to the handle of its object; true only when the
  // handle's modify_object answered 0.
  virtual bool update_object(mobj_bucket_ptr record, const std::string& uuid);

  boost::shared_ptr<vortel_data_mgr_requests> get_requests() const { return requests_; }
  // The registered list itself, or a new empty list.
  mobj_type_list_ptr get_dependant_types_for_operation(managed_object_type::enumeration type) const;
  mobj_type_list_ptr get_dependant_types_for_set_operation(
      managed_object_type::enumeration type) const;
  // The cached creation and update order, built when it is empty.
  mobj_type_list_ptr mobj_type_dependency_order() const;
  bool priority_object_types_contains(const managed_object_type::enumeration& type) const;
  void set_priority_object_types(const mobj_type_ordered_set_t& types);
  bool promote_priority_object_types(mobj_type_list_ptr& order);
  void set_update_op_mgrs(bool update);
  void update_mobj_mgrs(bool force, update_cache_callback* callback);

  // The product registry, filled before any data manager exists.
  static void register_product(sdk_product_ptr product);
  static sdk_product_ptr get_product(sdk_product_type::enumeration type);
  static boost::shared_ptr<std::vector<sdk_product_type::enumeration>>
  get_products_in_dependency_order();
  static object_manager_ptr create_command_mgr(const vortel_data_mgr& data_mgr);

  // The agent UUID of this host; set by the provider before it builds the
  // data manager.
  static boost::shared_ptr<const std::string> parent_agent_uuid_;
  // The agent UUID; when none is set yet, a new random one is stored first,
  // so that every product's host made later takes the same one. The
  // check-and-set is serialised between callers.
  static boost::shared_ptr<const std::string> parent_agent_uuid_or_new();

 private:
  void initialize_products();
  void create_managers();
  void register_start_commands();
  void finalize_products();
  void destroy_managers();
  static mobj_type_list_ptr list_or_empty(
      const std::map<managed_object_type::enumeration, mobj_type_list_ptr>& registry,
      managed_object_type::enumeration type);

  std::vector<sdk_product_ptr> products_;
  std::uint64_t available_products_ = 0;
  std::map<managed_object_type::enumeration, object_manager_ptr> managers_;
  std::list<post_create_fn_t> post_create_fns_;
  std::map<managed_object_type::enumeration, manager_creator_fn_t> manager_creators_;
  std::map<managed_object_type::enumeration, mobj_type_list_ptr> mobj_dependencies_;
  std::map<managed_object_type::enumeration, mobj_type_list_ptr> operation_dependencies_;
  std::map<managed_object_type::enumeration, mobj_type_list_ptr> settable_dependencies_;
  mutable mobj_type_list_ptr dependency_order_;
  // The types last left out of the order, so that an unchanged set is
  // reported once and not at every rebuild.
  mutable mobj_type_ordered_set_t reported_left_out_;
  bool update_op_mgrs_ = true;
  ini_parser_ptr update_interval_parser_;
  bool gather_volume_information_;
  bool debug_;
  boost::shared_ptr<command_mgr> command_mgr_;
  boost::shared_ptr<vortel_data_mgr_requests> requests_;
  mobj_type_ordered_set_t priority_object_types_;

  static vlx_logger logger();
  static std::map<sdk_product_type::enumeration, sdk_product_ptr> registered_products_;
};

// The manager class of each managed-object type; each manager's header adds
// the instance of its type beside its class.
template <managed_object_type::enumeration N>
struct data_mgr_traits;

// The manager of type N, cast to its class; empty when there is none or it
// is of another class.
template <managed_object_type::enumeration N>
boost::shared_ptr<typename data_mgr_traits<N>::manager_type> get_manager(
    const vortel_data_mgr& data_mgr) {
  return boost::dynamic_pointer_cast<typename data_mgr_traits<N>::manager_type>(
      data_mgr.get_mgr(N));
}

}  // namespace vlx
