// What the flash-module/pool and flash-module/RAID relation managers share:
// the relation handles by uuid (the module's uuid followed at once by the
// parent's), the extents each relation was made through, and the removal
// when an extent or the parent goes.
//
// A relation remembers the extents it was made through, so a vanished
// extent takes only the relations that rested on it; the module's other
// relations stay. Because the uuid has no separator, two different
// (module, parent) pairs can meet on one uuid ("A1"+"P7", "A"+"1P7"): the
// first keeps it and the second is reported at WARN, naming both pairs.
//
// Threads: the handlers run on the update thread from the extent, pool and
// RAID managers' signals. The relations change under this manager's
// recursive mutex, taken after the signalling manager's; the extent and
// storage-unit managers are asked before it is taken, never with it held.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_bucket_impl.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/extent/extent_hnd.h"
#include "vlx_mgmt_mzl/extent/extent_mgr.h"
#include "vlx_mgmt_mzl/generated/mzl_api.h"
#include "vlx_mgmt_mzl/vsu/vsu_mgr.h"

namespace vlx {

template <class R, class P, class H>
class nbm_relation_mgr : public mobj_mgr_bucket_impl<R, P, H> {
 public:
  sdk_product_type::enumeration get_sdk_type() override { return sdk_product_type::MZL; }

  // Removes what a vanished extent or parent took with it; an object
  // becoming available changes nothing.
  virtual void parent_availablity_changed(boost::shared_ptr<hnd_identity> handle,
                                          bool available) {
    if (available || !handle || !handle->get_uuid()) return;
    const std::string uuid = *handle->get_uuid();
    boost::lock_guard<boost::recursive_mutex> lock(this->mgr_mutex_);
    std::set<std::string> gone;
    for (const auto& entry : relations_) {
      const bool through_extent = handle->get_mobj_type() == managed_object_type::EXTENT &&
                                  entry.second.through.count(uuid) != 0;
      const bool of_parent = handle->get_mobj_type() == parent_type_ && entry.second.parent == uuid;
      if (through_extent || of_parent) gone.insert(entry.first);
    }
    for (const std::string& relation : gone) {
      relations_.erase(relation);
      this->remove_handle(relation);
    }
  }

 protected:
  nbm_relation_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr,
                   ini_parser_ptr update_interval_parser, managed_object_type::enumeration parent_type,
                   vlx_logger logger)
      : mobj_mgr_bucket_impl<R, P, H>(std::move(update_interval_parser)),
        api_(std::move(api)),
        extents_(boost::dynamic_pointer_cast<extent_mgr>(data_mgr.get_mgr(managed_object_type::EXTENT))),
        parents_(data_mgr.get_mgr(parent_type)),
        vsus_(boost::dynamic_pointer_cast<vsu_manager>(data_mgr.get_mgr(managed_object_type::VSU))),
        parent_type_(parent_type),
        logger_(std::move(logger)) {}

  // The removal handler on the extent manager's and the parent manager's
  // availability; the caller connects its creation handler first.
  void connect_removals() {
    auto self = this;
    auto removal = [self](boost::shared_ptr<hnd_identity> h, bool up) {
      self->parent_availablity_changed(std::move(h), up);
    };
    if (extents_) this->connections_.push_back(extents_->register_mobj_availability(removal));
    if (parents_) this->connections_.push_back(parents_->register_mobj_availability(removal));
  }

  // The module behind the extent; empty when none is known.
  const_string_ptr_t module_of(const boost::shared_ptr<extent_hnd>& extent) const {
    return vsus_ && extent ? vsus_->get_parent_nbm_uuid_for_extent(extent) : const_string_ptr_t();
  }

  // Makes the relation of the module with the parent through the extent
  // unless it exists; `set_parent` names the parent on a new handle. The
  // caller holds the manager mutex.
  template <class SetParent>
  void relate(const const_string_ptr_t& module, const std::string& parent,
              const std::string& extent, SetParent&& set_parent) {
    const std::string uuid = *module + parent;
    auto known = relations_.find(uuid);
    if (known != relations_.end()) {
      if (known->second.module == *module && known->second.parent == parent) {
        known->second.through.insert(extent);
      } else {
        VLX_LOG_WARN(logger_, "Relation uuid " << uuid << " of flash module " << *module
                                               << " and parent " << parent
                                               << " is already taken by flash module "
                                               << known->second.module << " and parent "
                                               << known->second.parent << "; not made");
      }
      return;
    }
    auto handle = boost::make_shared<H>(api_, boost::make_shared<const std::string>(uuid));
    handle->parent_nbm_ = module;
    set_parent(*handle);
    relations_[uuid] = relation{*module, parent, {extent}};
    this->add_new_handle(handle);
  }

  boost::shared_ptr<mzl_api> api_;
  boost::shared_ptr<extent_mgr> extents_;
  object_manager_ptr parents_;
  boost::shared_ptr<vsu_manager> vsus_;

 private:
  struct relation {
    std::string module;
    std::string parent;
    std::set<std::string> through;
  };

  const managed_object_type::enumeration parent_type_;
  vlx_logger logger_;
  std::map<std::string, relation> relations_;
};

}  // namespace vlx
