#include "vlx_mgmt/common/vortel_data_mgr.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/op_mgr_base.h"
#include "vlx_mgmt/common/value_helpers.h"
#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_mzl/api.h"

namespace vlx {
namespace {

bool contains(const mobj_type_list_t& list, managed_object_type::enumeration type) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

}  // namespace

std::map<sdk_product_type::enumeration, sdk_product_ptr> vortel_data_mgr::registered_products_;
boost::shared_ptr<const std::string> vortel_data_mgr::parent_agent_uuid_;

boost::shared_ptr<const std::string> vortel_data_mgr::parent_agent_uuid_or_new() {
  static std::mutex agent_uuid_mutex;
  std::lock_guard<std::mutex> lock(agent_uuid_mutex);
  if (!parent_agent_uuid_) {
    parent_agent_uuid_ = boost::make_shared<const std::string>(vlx_uuid::random_uuid());
    VLX_LOG_DEBUG(logger(), "No agent uuid was set; made " << *parent_agent_uuid_);
  }
  return parent_agent_uuid_;
}

vlx_logger vortel_data_mgr::logger() {
  static const vlx_logger l = get_logger("vortel_data_mgr");
  return l;
}

// ---------------------------------------------------------------- products

void vortel_data_mgr::register_product(sdk_product_ptr product) {
  registered_products_[product->get_product_type()] = std::move(product);
}

sdk_product_ptr vortel_data_mgr::get_product(sdk_product_type::enumeration type) {
  auto it = registered_products_.find(type);
  return it == registered_products_.end() ? sdk_product_ptr() : it->second;
}

boost::shared_ptr<std::vector<sdk_product_type::enumeration>>
vortel_data_mgr::get_products_in_dependency_order() {
  auto order = boost::make_shared<std::vector<sdk_product_type::enumeration>>();
  auto placed = [&order](sdk_product_type::enumeration t) {
    return std::find(order->begin(), order->end(), t) != order->end();
  };
  const std::size_t count = registered_products_.size();
  for (std::size_t passes_left = count;;) {
    if (order->size() == count) {
      return order;
    }
    if (passes_left == 0) {
      // A cycle, or a dependency on a product nobody registered.
      registered_products_.clear();
      throw std::runtime_error("product dependency cycle detected");
    }
    --passes_left;
    for (const auto& entry : registered_products_) {
      if (placed(entry.first)) {
        continue;
      }
      auto deps = entry.second->get_product_dependencies();
      bool ready = true;
      if (deps) {
        for (auto d : *deps) {
          if (!placed(d)) {
            ready = false;
            break;
          }
        }
      }
      if (ready) {
        order->push_back(entry.first);
      }
    }
  }
}

object_manager_ptr vortel_data_mgr::create_command_mgr(const vortel_data_mgr& data_mgr) {
  return data_mgr.command_mgr_;
}

// ---------------------------------------------------------------- lifecycle

vortel_data_mgr::vortel_data_mgr(boost::shared_ptr<const std::string> settings_path,
                                 bool gather_volume_information, bool debug)
    : dependency_order_(boost::make_shared<mobj_type_list_t>()),
      update_interval_parser_(boost::make_shared<ini_parser_impl>(std::move(settings_path))),
      gather_volume_information_(gather_volume_information),
      debug_(debug),
      command_mgr_(boost::make_shared<command_mgr>(update_interval_parser_)),
      requests_(boost::make_shared<vortel_data_mgr_requests>()) {
  mzl_base_init_error_strings();
  mgmt_init_error_strings();
  register_error_messages(90000, &mgmt_get_error_message);
  register_manager_creator(managed_object_type::COMMAND, &vortel_data_mgr::create_command_mgr);
  initialize_products();
  create_managers();
  register_start_commands();
}

vortel_data_mgr::~vortel_data_mgr() {
  destroy_managers();
  // A destructor must not throw: a product whose finalize fails otherwise
  // than by an interruption is logged, and the registry is still emptied.
  try {
    finalize_products();
  } catch (const std::exception& e) {
    VLX_LOG_ERROR(logger(), "Exception while finalizing products: " << e.what());
    registered_products_.clear();
  }
}

void vortel_data_mgr::initialize_products() {
  auto order = get_products_in_dependency_order();
  for (auto type : *order) {
    sdk_product_ptr product = registered_products_.at(type);
    if (!product->initialize(*this)) {
      continue;
    }
    products_.push_back(product);
    available_products_ |= static_cast<std::uint64_t>(type);
    product->register_managers(*this);
  }
}

void vortel_data_mgr::create_managers() {
  mobj_type_list_ptr order = mobj_type_dependency_order();
  for (auto type : *order) {
    managers_[type] = manager_creators_.at(type)(*this);
  }
  for (const auto& fn : post_create_fns_) {
    fn(*this);
  }
}

void vortel_data_mgr::register_start_commands() {
  for (const auto& product : products_) {
    product->register_start_cmd_funcs(*this, command_mgr_);
  }
}

void vortel_data_mgr::finalize_products() {
  for (auto it = products_.rbegin(); it != products_.rend(); ++it) {
    try {
      (*it)->finalize();
    } catch (const boost::thread_interrupted&) {
      VLX_LOG_INFO(logger(), "Caught thread_interrupted while finalizing product: "
                                 << sdk_product_type::to_string((*it)->get_product_type()));
    }
  }
  registered_products_.clear();
}

void vortel_data_mgr::destroy_managers() {
  command_mgr_.reset();
  // The map is emptied before any manager goes: a manager's destructor (the
  // command manager finishes its running commands) may still ask for
  // managers, and must find none rather than a map in the middle of clear.
  std::map<managed_object_type::enumeration, object_manager_ptr> doomed;
  doomed.swap(managers_);
  doomed.clear();
}

void vortel_data_mgr::init() {
  mobj_type_list_ptr order = mobj_type_dependency_order();
  for (auto type : *order) {
    auto it = managers_.find(type);
    if (it != managers_.end() && it->second) {
      it->second->init();
    }
  }
}

// ---------------------------------------------------------------- registration

void vortel_data_mgr::register_manager_creator(managed_object_type::enumeration type,
                                               manager_creator_fn_t creator) {
  manager_creators_[type] = std::move(creator);
  dependency_order_->clear();
}

void vortel_data_mgr::register_post_create_fn(post_create_fn_t fn) {
  post_create_fns_.push_back(std::move(fn));
}

void vortel_data_mgr::register_mobj_dependency(managed_object_type::enumeration base,
                                               managed_object_type::enumeration dependant) {
  auto& list = mobj_dependencies_[base];
  if (!list) {
    list = boost::make_shared<mobj_type_list_t>();
  }
  list->push_front(dependant);
  dependency_order_->clear();
}

void vortel_data_mgr::register_operation_mobj_dependency(
    managed_object_type::enumeration type, managed_object_type::enumeration dependant) {
  auto& list = operation_dependencies_[type];
  if (!list) {
    list = boost::make_shared<mobj_type_list_t>();
  }
  list->push_back(dependant);
}

void vortel_data_mgr::register_settable_mobj_dependency(
    managed_object_type::enumeration type, managed_object_type::enumeration dependant) {
  auto& list = settable_dependencies_[type];
  if (!list) {
    list = boost::make_shared<mobj_type_list_t>();
  }
  list->push_back(dependant);
}

// ---------------------------------------------------------------- queries

bool vortel_data_mgr::is_product_available(sdk_product_type::enumeration type) const {
  return (static_cast<std::uint64_t>(type) & available_products_) != 0;
}

bool vortel_data_mgr::is_command_running() const {
  return command_mgr_ && command_mgr_->has_running_commands();
}

std::uint64_t vortel_data_mgr::get_available_products() const { return available_products_; }

ini_parser_ptr vortel_data_mgr::get_update_interval_parser() const {
  return update_interval_parser_;
}

bool vortel_data_mgr::get_gather_volume_information() const {
  return gather_volume_information_;
}

bool vortel_data_mgr::get_debug() const { return debug_; }

object_manager_ptr vortel_data_mgr::get_mgr(managed_object_type::enumeration type) const {
  auto it = managers_.find(type);
  return it == managers_.end() ? object_manager_ptr() : it->second;
}

boost::shared_ptr<command_mgr> vortel_data_mgr::get_command_mgr() const {
  return get_manager<managed_object_type::COMMAND>(*this);
}

mobj_type_list_ptr vortel_data_mgr::list_or_empty(
    const std::map<managed_object_type::enumeration, mobj_type_list_ptr>& registry,
    managed_object_type::enumeration type) {
  auto it = registry.find(type);
  if (it == registry.end() || !it->second) {
    return boost::make_shared<mobj_type_list_t>();
  }
  return it->second;
}

mobj_type_list_ptr vortel_data_mgr::get_dependant_types_for_operation(
    managed_object_type::enumeration type) const {
  return list_or_empty(operation_dependencies_, type);
}

mobj_type_list_ptr vortel_data_mgr::get_dependant_types_for_set_operation(
    managed_object_type::enumeration type) const {
  return list_or_empty(settable_dependencies_, type);
}

bool vortel_data_mgr::priority_object_types_contains(
    const managed_object_type::enumeration& type) const {
  return priority_object_types_.count(type) != 0;
}

// ---------------------------------------------------------------- ordering

mobj_type_list_ptr vortel_data_mgr::mobj_type_dependency_order() const {
  if (!dependency_order_->empty()) {
    return dependency_order_;
  }
  std::list<managed_object_type::enumeration> pending;
  for (auto it = manager_creators_.rbegin(); it != manager_creators_.rend(); ++it) {
    pending.push_back(it->first);
  }
  const std::size_t count = pending.size();
  mobj_type_list_t& order = *dependency_order_;
  for (std::size_t pass = 0; !pending.empty() && pass <= count; ++pass) {
    for (auto it = pending.begin(); it != pending.end();) {
      auto deps = mobj_dependencies_.find(*it);
      bool ready = true;
      if (deps != mobj_dependencies_.end() && deps->second) {
        for (auto d : *deps->second) {
          if (!contains(order, d)) {
            ready = false;
            break;
          }
        }
      }
      if (ready) {
        order.push_front(*it);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The order is rebuilt after every update pass; an unchanged set of
  // left-out types is reported once.
  mobj_type_ordered_set_t left_out(pending.begin(), pending.end());
  if (!left_out.empty() && left_out != reported_left_out_) {
    VLX_LOG_ERROR(logger(),
                  "Managed-object types left out of the manager order (a dependency cycle or "
                  "a dependant without a manager creator): "
                      << string_helpers::to_csv(left_out.begin(), left_out.end()));
  }
  reported_left_out_ = left_out;
  return dependency_order_;
}

bool vortel_data_mgr::promote_priority_object_types(mobj_type_list_ptr& order) {
  if (priority_object_types_.empty()) {
    return false;
  }
  order->remove_if([this](managed_object_type::enumeration t) {
    return priority_object_types_.count(t) != 0;
  });
  order->insert(order->begin(), priority_object_types_.begin(), priority_object_types_.end());
  return true;
}

void vortel_data_mgr::set_priority_object_types(const mobj_type_ordered_set_t& types) {
  priority_object_types_.clear();
  for (auto t : types) {
    if (mobj_dependencies_.count(t) != 0) {
      priority_object_types_.insert(t);
    }
  }
}

void vortel_data_mgr::set_update_op_mgrs(bool update) { update_op_mgrs_ = update; }

// ---------------------------------------------------------------- updates

void vortel_data_mgr::update_mobj_mgrs(bool force, update_cache_callback* callback) {
  for (const auto& entry : registered_products_) {
    boost::shared_ptr<api> product_api = entry.second->get_api();
    if (product_api) {
      product_api->update_starting();
    }
  }
  // The pass consumes the cached order itself, so the next request builds
  // it again.
  mobj_type_list_ptr order = mobj_type_dependency_order();
  promote_priority_object_types(order);
  mobj_type_ordered_set_t remaining = priority_object_types_;
  bool last_was_not_priority = false;
  while (!order->empty()) {
    if (!remaining.empty()) {
      VLX_LOG_DEBUG(logger(), "remaining priority objects: "
                                  << string_helpers::to_csv(remaining.begin(), remaining.end()));
    }
    if (last_was_not_priority && remaining.empty() && promote_priority_object_types(order)) {
      remaining = priority_object_types_;
    }
    const managed_object_type::enumeration type = order->front();
    order->pop_front();
    const bool was_priority = remaining.erase(type) != 0;
    object_manager_ptr mgr = get_mgr(type);
    const bool skipped = !update_op_mgrs_ && dynamic_cast<op_mgr_base*>(mgr.get()) != nullptr;
    if (!skipped) {
      if (mgr) {
        mgr->update_cache(force);
      }
      if (callback) {
        set_priority_object_types(callback->mobj_type_updated(type));
        if (!priority_object_types_.empty()) {
          VLX_LOG_DEBUG(logger(), "Priority objects after update_cache_called: "
                                      << string_helpers::to_csv(priority_object_types_.begin(),
                                                                priority_object_types_.end()));
        }
      } else {
        priority_object_types_.clear();
      }
    }
    last_was_not_priority = !was_priority;
  }
}

void vortel_data_mgr::update_cache(update_cache_callback* callback) {
  if (requests_->full_agent_refresh) {
    update_mobj_mgrs(true, callback);
  } else {
    update_mobj_mgrs(false, callback);
    if (requests_->full_agent_refresh) {
      update_mobj_mgrs(true, callback);
    }
  }
  requests_->full_agent_refresh = false;
}

bool vortel_data_mgr::update_object(mobj_bucket_ptr record, const std::string& uuid) {
  if (!record) {
    VLX_LOG_ERROR(logger(), "null record for object " << uuid);
    return false;
  }
  object_manager_ptr mgr = get_mgr(record->get_type());
  if (!mgr) {
    return false;
  }
  hnd_base_ptr handle = mgr->get_mobj_handle(uuid);
  if (!handle) {
    return false;
  }
  vlx_error_t err{};
  return handle->modify_object(record, err) == 0;
}

}  // namespace vlx
