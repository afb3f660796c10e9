// The management product's host handle, generic part: the host record built
// from the management API (fields that never change read once, the host
// name at an interval) and from values that the host manager, the compound
// host handle and field updates store in the handle itself.
//
// Locks. The update lock (hnd_base's update mutex, not recursive) serialises
// refreshes and field updates; every API call happens under it, and the
// change signal runs under it too, so a slot must not refresh this handle.
// The handle-held values and the current-command state are written by other
// threads (operations, CIM calls) while a refresh reads them: they live under
// a small value mutex of their own, which no code holds while it calls out,
// so the slots of the change signal may set values.
#pragma once

#include <cstdint>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/hnd_base.h"
#include "vlx_mgmt/common/managed_object/ini_parser.h"
#include "vlx_mgmt/host/generated/host.h"
#include "vlx_mgmt_mzl/mgmt_api.h"

namespace vlx {

class host_hnd;

class host_hnd_gen : public hnd_base {
 public:
  // backing: the API's host handle (null for the in-process API). Nothing is
  // read before init.
  host_hnd_gen(boost::shared_ptr<mgmt_api> api, const_string_ptr_t uuid, void* backing,
               ini_parser_ptr update_interval_settings);
  // Destroys the API's host handle.
  ~host_hnd_gen() override;

  // The first refresh.
  void init() override;
  // One refresh; force also reads the host name before its interval ends.
  void update_data_cache(bool force) override;
  mobj_bucket_ptr get_generic_cached_data() override;
  // Applies full_agent_refresh and refreshes (forced); error 11 for a record
  // that is no host record.
  vlx_error_code_t modify_object(mobj_bucket_ptr changes, vlx_error_t& err) override;
  bool rescan_required() const override;
  void* get_backing_handle() const override;

  // The last published record, shared; empty before the first refresh.
  virtual boost::shared_ptr<host_priv> get_cached_data() const;
  virtual vlx_error_code_t apply_all_settable_fields(const host_priv* changes, vlx_error_t& err);

  // The handle-held values: set stores and marks present (filling the error
  // record, when given, with 0), clear marks absent and keeps the value.
#define VLX_MGMT_HOST_FIELD(name, type, group)                                      \
  virtual vlx_error_code_t set_##name(type value, vlx_error_t* err = nullptr);      \
  virtual void clear_##name();                                                      \
  virtual type get_##name() const;                                                  \
  virtual bool has_##name() const;
#include "vlx_mgmt/host/generated/mgmt_host_fields.inc"
#undef VLX_MGMT_HOST_FIELD

  virtual vlx_error_code_t set_full_agent_refresh(std::uint8_t value, vlx_error_t* err) = 0;
  virtual bool compare_host_handle(void* other);

  virtual std::uint64_t get_enabled_commands() const = 0;
  virtual bool has_enabled_commands() const = 0;
  virtual std::uint64_t get_enabled_products() const = 0;
  virtual bool has_enabled_products() const = 0;
  virtual bool get_is_simulated() const = 0;
  virtual bool has_is_simulated() const = 0;

 protected:
  // Steps of the refresh, on the refreshing thread under the update lock.
  virtual void populate_static_data(host_priv* record);
  virtual void update_dynamic_data(host_priv* new_record, host_priv* old_record, bool force,
                                   bool refresh);
  virtual void update_has_current_command(host_priv* old_record, host_priv* new_record);
  virtual void update_host(host_priv* old_record, host_priv* new_record);
  virtual void update_host_data(host_priv* old_record, host_priv* new_record);
  virtual void update_host_dynamic_data(host_priv* old_record, host_priv* new_record, bool force);
  virtual void update_placeholder_host_fields_from_firehose(host_priv* old_record,
                                                            host_priv* new_record);

  static vlx_logger logger();

  // Guards the handle-held values, the current-command state and a derived
  // class's values of the same kind.
  mutable std::mutex values_mutex_;

 private:
  friend class host_hnd;

  enum class field_group { host, host_data, placeholder };
  void copy_group(field_group group, host_priv* old_record, host_priv* new_record);

  // The current command on the host, written through the compound host
  // handle by the operations whose parent is the host.
  void set_current_command(operation_type::enumeration op);
  void clear_current_command();
  void set_current_command_phase(const_string_ptr_t phase);
  void clear_current_command_phase();
  void set_current_command_progress(std::uint8_t percent);
  void clear_current_command_progress();

  template <class T>
  struct held {
    bool present = false;
    T value{};
  };

  held<operation_type::enumeration> current_command_;
  held<const_string_ptr_t> current_command_phase_;
  held<std::uint8_t> current_command_progress_;
  void* backing_;
  ini_parser_ptr update_interval_settings_;
  boost::shared_ptr<mgmt_api> api_;
  boost::shared_ptr<host_priv> cached_;
#define VLX_MGMT_HOST_FIELD(name, type, group) held<type> name##_;
#include "vlx_mgmt/host/generated/mgmt_host_fields.inc"
#undef VLX_MGMT_HOST_FIELD
  // Monotonic seconds from which the host name is read again; touched only
  // under the update lock.
  std::int64_t next_hostname_refresh_ = 0;
};

}  // namespace vlx
