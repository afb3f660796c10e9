// Handles: the provider's live object for one managed object. A handle knows
// the object's identity, keeps its cached record current from its source,
// tells subscribers which attributes changed, and accepts modifications.
#pragma once

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "vlx_mgmt/common/attribute_bitset.h"
#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/managed_object/mobj_bucket.h"
#include "vlx_mgmt/common/vlx_error.h"

namespace vlx {

// A managed object's identity alone; it also travels on its own in the
// availability signals.
class hnd_identity {
 public:
  hnd_identity(const_string_ptr_t uuid, managed_object_type::enumeration mobj_type)
      : uuid_(std::move(uuid)), mobj_type_(mobj_type) {}
  virtual ~hnd_identity() = default;

  virtual bool has_uuid() const { return true; }
  virtual bool has_mobj_type() const { return true; }

  // The same shared string the handle was given, never a copy.
  const const_string_ptr_t& get_uuid() const { return uuid_; }
  managed_object_type::enumeration get_mobj_type() const { return mobj_type_; }

 protected:
  const const_string_ptr_t uuid_;
  const managed_object_type::enumeration mobj_type_;
};

using mobj_changes_slot_t =
    void(managed_object_type::enumeration, const std::string&, const attribute_bitset&,
         const attribute_bitset&);
using mobj_changes_signal_t = boost::signals2::signal<mobj_changes_slot_t>;
using mobj_changes_fn_t = boost::function<mobj_changes_slot_t>;

using prevent_exit_slot_t = void(bool, const std::string&);
using prevent_exit_signal_t = boost::signals2::signal<prevent_exit_slot_t>;
using prevent_exit_fn_t = boost::function<prevent_exit_slot_t>;

class hnd_base : public hnd_identity {
 public:
  hnd_base(const_string_ptr_t uuid, managed_object_type::enumeration mobj_type)
      : hnd_identity(std::move(uuid), mobj_type) {}
  hnd_base(const hnd_base&) = delete;
  hnd_base& operator=(const hnd_base&) = delete;
  // Withdraws an announced prevent-exit, then lets every connection go.
  ~hnd_base() override;

  // The first load of the handle's data.
  virtual void init() = 0;
  // One refresh of the cached record; refresh_handle_data asks for fresh
  // data from the source.
  virtual void update_data_cache(bool refresh_handle_data) = 0;
  // The current record; a later refresh swaps in a new object, so a record
  // handed out keeps the values it had.
  virtual mobj_bucket_ptr get_generic_cached_data() = 0;
  // Applies the attributes the bucket holds. The base has nothing settable:
  // error 18, "This capability is not currently implemented.".
  virtual vlx_error_code_t modify_object(mobj_bucket_ptr changes, vlx_error_t& err);
  // True asks the manager to discover its objects again after this pass.
  virtual bool rescan_required() const = 0;
  // The library's opaque handle behind the object, or null.
  virtual void* get_backing_handle() const = 0;
  virtual bool has_is_available() const { return true; }

  boost::signals2::connection register_changes(const mobj_changes_fn_t& fn);
  boost::signals2::connection register_prevent_exit(const prevent_exit_fn_t& fn);
  // Disconnects a connection of either signal of any handle; one that is
  // already gone is left alone.
  void unregister(boost::signals2::connection connection);

 protected:
  // The refresh protocol every concrete handle follows. R is the handle's
  // record class, whose compare(later, changed, removed) fills the two sets;
  // build makes a complete new record from the source.
  //
  // The update mutex is held throughout, so two refreshes of one handle
  // never overlap. Readers only ever see a whole record: the swap is the one
  // step under the exclusive lock. The first load announces nothing; later
  // refreshes signal only a non-empty change, after the data lock is let go
  // (a slot may read the new record) but with the update mutex still held.
  // announce false keeps every refresh silent (a step of another operation).
  template <class R, class Build>
  void refresh_cached_record(boost::shared_ptr<R>& cached, Build&& build, bool announce = true);

  // Takes the cached record under the data lock in shared mode.
  template <class R>
  boost::shared_ptr<R> read_cached_record(const boost::shared_ptr<R>& cached) const {
    boost::shared_lock<boost::shared_mutex> lock(data_lock_);
    return cached;
  }

  prevent_exit_signal_t prevent_exit_signal_;
  bool preventing_exit_ = false;
  mobj_changes_signal_t changes_signal_;
  mutable boost::shared_mutex data_lock_;
  boost::mutex update_mutex_;
};

template <class R, class Build>
void hnd_base::refresh_cached_record(boost::shared_ptr<R>& cached, Build&& build, bool announce) {
  boost::lock_guard<boost::mutex> serialise(update_mutex_);
  boost::shared_ptr<R> fresh = build();
  boost::shared_ptr<R> old = read_cached_record(cached);
  attribute_bitset changed;
  attribute_bitset removed;
  if (old) {
    old->compare(*fresh, changed, removed);
  }
  {
    boost::upgrade_lock<boost::shared_mutex> upgradeable(data_lock_);
    boost::upgrade_to_unique_lock<boost::shared_mutex> exclusive(upgradeable);
    cached.swap(fresh);
  }
  // The old record goes with 'fresh' at the end of the scope, outside the lock.
  if (announce && old && (changed.any() || removed.any())) {
    changes_signal_(mobj_type_, uuid_ ? *uuid_ : std::string(), changed, removed);
  }
}

using hnd_base_ptr = boost::shared_ptr<hnd_base>;

}  // namespace vlx
