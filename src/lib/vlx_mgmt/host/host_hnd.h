// The compound host handle: one per host uuid, over the host handles of
// every product that reports that host (at most one per product). Its record
// is the merge of theirs in ascending product order, the first record that
// holds an attribute winning, so the device product's values win over the
// management product's. The host's current command goes to the management
// product's handle.
//
// Locks. The sub-handle map may grow while the handle is published (a
// product whose host appears after the first pass joins at a later one), so
// it lives under a small mutex of its own; every walk works on a copy. A
// rebuild builds the merged record aside and publishes it whole with one
// swap under the exclusive side of the data lock; rebuilds are serialised,
// so an older merge never replaces a newer one.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/managed_object/compound_hnd.h"
#include "vlx_mgmt/host/generated/host.h"
#include "vlx_mgmt/host/mgmt_host_hnd.h"

namespace vlx {

class host_hnd : public compound_hnd {
 public:
  explicit host_hnd(const_string_ptr_t uuid);
  ~host_hnd() override;

  void update_data_cache(bool refresh_handle_data) override;
  bool rescan_required() const override;
  void update_compound_handle() override;
  bool add_sub_handle(sdk_product_type::enumeration product, hnd_base_ptr sub_handle) override;
  void pass_through_changed(managed_object_type::enumeration type, const std::string& uuid,
                            const attribute_bitset& changed,
                            const attribute_bitset& removed) override;
  void reconcile_unavailable_changes() override;
  hnd_base_ptr get_sub_handle(sdk_product_type::enumeration product) override;
  boost::shared_ptr<std::list<sdk_product_type::enumeration>> get_settable_field_precedence()
      override;

  // The merged record itself; empty before the first rebuild.
  mobj_bucket_ptr get_generic_cached_data() override;
  // A copy of the merged record that the caller may change; an empty record
  // before the first rebuild.
  virtual boost::shared_ptr<host_priv> get_cached_data() const;
  // The merged record itself, shared; empty before the first rebuild.
  boost::shared_ptr<host_priv> get_merged_record() const;

  // The management product's sub-handle, or empty.
  boost::shared_ptr<mgmt_host_hnd> get_mgmt_host_hnd();
  // The management sub-handle's enabled commands; 0 (none) without one.
  std::uint64_t get_enabled_commands();

  // The host's current command, kept by the management sub-handle and
  // copied into its record at its next refresh. Without a management
  // sub-handle each is a no-op (logged at DEBUG).
  void set_current_command(operation_type::enumeration op);
  void clear_current_command();
  void set_current_command_phase(const_string_ptr_t phase);
  void clear_current_command_phase();
  // An operation passes its progress on reduced to the low 8 bits.
  void set_current_command_progress(std::uint8_t percent);
  void clear_current_command_progress();

 private:
  std::map<sdk_product_type::enumeration, hnd_base_ptr> sub_handles_copy() const;
  boost::shared_ptr<mgmt_host_hnd> mgmt_or_log(const char* operation);

  mutable std::mutex sub_handles_mutex_;
  std::mutex pending_mutex_;
  std::mutex rebuild_mutex_;
  boost::shared_ptr<host_priv> record_;
};

using host_hnd_ptr = boost::shared_ptr<host_hnd>;

}  // namespace vlx
