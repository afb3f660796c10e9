// The objects behind the opaque handles of the back end over the outside
// SDK: one for the host, one per flash module, and one each for a module's
// adapter and VSU. An object holds nothing of its own but a counted
// reference to its module's record cache and the SDK API version; every
// attribute is read from a record of that cache. The classes are small
// facets over one virtual root, so a handle (the address of the root part)
// serves every facet of its object and a handle of another kind is
// recognised by a checked downcast rather than misread.
//
// The objects that share a cache are to be used from one thread at a time.
#pragma once

#include <stdint.h>

#include <exception>

#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_mzl/sdk_backend/quillon_cache.h"

namespace vlx {

// A device-library error code thrown by constructors of back-end objects
// and caught by their creating entry points.
class mzl_error : public std::exception {
 public:
  explicit mzl_error(vlx_error_code_t code) : code_(code) {}
  vlx_error_code_t code() const { return code_; }

 private:
  vlx_error_code_t code_;
};

// What every constructor of the tree takes: the SDK API version and a
// reference to the cache the new object shares.
struct vf_init {
  uint32_t api_version = 0;
  quillon device;
};

class vf_cachable {
 public:
  explicit vf_cachable(const vf_init& init);
  virtual ~vf_cachable();
  vf_cachable(const vf_cachable&) = delete;
  vf_cachable& operator=(const vf_cachable&) = delete;

  // Clears every record of the shared cache; success.
  virtual vlx_error_code_t clear_cache(vlx_error* error);

  // The object behind a handle as T: a null handle gives null and leaves
  // the record alone; a handle of another kind gives error 1 and null.
  template <typename T>
  static T* from_opaque(void* handle, vlx_error* error) {
    if (handle == nullptr) return nullptr;
    T* object = dynamic_cast<T*>(static_cast<vf_cachable*>(handle));
    if (object == nullptr) set_error(1, error);
    return object;
  }
  // The handle of this object: the address of its root part.
  void* opaque() { return static_cast<vf_cachable*>(this); }

  // The same version and one more reference to the same cache.
  vf_init get_initializer() const;
  quillon::cache* cache() const { return device_.get(); }
  quillon& device() { return device_; }
  uint32_t api_version() const { return api_version_; }

  // Record accessors. A false gate answers error 18 without an SDK call;
  // otherwise the cache's status goes through the general translation into
  // the record and the record (or presence) is answered on success.
  vlx_quillon_product_info* get_product_info(vlx_error* error, bool gate);
  bool has_product_info(vlx_error* error, bool gate);
  vlx_quillon_adapter_info* get_adapter_info(vlx_error* error, bool gate);
  bool has_adapter_info(vlx_error* error, bool gate);
  vlx_pci_info* get_pci_info(vlx_error* error, bool gate);
  bool has_pci_info(vlx_error* error, bool gate);
  vlx_quillon_static_format_info* get_static_format_info(vlx_error* error, bool gate);
  bool has_static_format_info(vlx_error* error, bool gate);
  vlx_quillon_dynamic_format_info* get_dynamic_format_info(vlx_error* error, bool gate);
  bool has_dynamic_format_info(vlx_error* error, bool gate);
  vlx_quillon_format_sizes* get_format_sizes_info(vlx_error* error, bool gate);
  bool has_format_sizes_info(vlx_error* error, bool gate);
  vlx_quillon_device_identifiers* get_device_id_info(vlx_error* error);
  bool has_device_id_info(vlx_error* error);
  vlx_quillon_state_info_t* get_device_state_info(vlx_error* error);
  bool has_device_state_info(vlx_error* error);

  // Texts of the cache, null when their record failed.
  const char* get_device_id_dev_path(vlx_error* error);
  const char* get_device_id_blkdev_path(vlx_error* error);
  const char* get_pci_address_string(vlx_error* error);
  const char* get_product_serial_number(vlx_error* error);
  const char* get_adapter_serial_number(vlx_error* error);

 protected:
  template <typename R>
  R* get_record(int32_t (quillon::cache::*fetch)(R**), vlx_error* error, bool gate);
  template <typename R>
  bool has_record(int32_t (quillon::cache::*fetch)(R**), vlx_error* error, bool gate);
  const char* get_text(int32_t (quillon::cache::*fetch)(const char**), vlx_error* error);

 private:
  quillon device_;
  uint32_t api_version_;
};

// Facets: each groups the entry points one kind of attribute answers and
// decides which objects accept them (identity, container, device path,
// size, serial number, product, PCIe link, board). Their attribute
// operations read the records above; the ones served are declared where
// they are implemented.
class vf_id : public virtual vf_cachable {
 public:
  explicit vf_id(const vf_init& init) : vf_cachable(init) {}
};
class vf_container : public vf_id {
 public:
  explicit vf_container(const vf_init& init) : vf_cachable(init), vf_id(init) {}
};
class vf_access : public virtual vf_cachable {
 public:
  explicit vf_access(const vf_init& init) : vf_cachable(init) {}
};
class vf_size : public virtual vf_cachable {
 public:
  explicit vf_size(const vf_init& init) : vf_cachable(init) {}
};
class vf_sn_id : public virtual vf_cachable {
 public:
  explicit vf_sn_id(const vf_init& init) : vf_cachable(init) {}
};
class vf_product : public virtual vf_cachable {
 public:
  explicit vf_product(const vf_init& init) : vf_cachable(init) {}
};
class vf_pcie_device : public virtual vf_cachable {
 public:
  explicit vf_pcie_device(const vf_init& init) : vf_cachable(init) {}
};
class vf_board : public virtual vf_cachable {
 public:
  explicit vf_board(const vf_init& init) : vf_cachable(init) {}
};

// Flash modules only; an adapter has no PCI endpoint of its own.
class vf_pci_endpoint : public virtual vf_cachable {
 public:
  explicit vf_pci_endpoint(const vf_init& init) : vf_cachable(init) {}
  // The "%02x:%02x.%x" text of the PCI record's bus, device and function.
  virtual bool has_pci_addr(vlx_error* error);
  virtual const char* pci_addr(vlx_error* error);
};

// Adapters and flash modules. The open state belongs to the shared handle
// record: every object on the cache sees it, and there is no open count.
class vf_openable : public virtual vf_cachable {
 public:
  explicit vf_openable(const vf_init& init) : vf_cachable(init) {}
  virtual vlx_error_code_t open(vlx_error* error);
  virtual vlx_error_code_t close(vlx_error* error);
  virtual bool is_handle_open(vlx_error* error);
};

// The long-running operations of a module.
class vf_operation : public virtual vf_cachable {
 public:
  explicit vf_operation(const vf_init& init) : vf_cachable(init) {}
  virtual vlx_error_code_t op_start(vlx_error* error) = 0;
  virtual uint8_t op_is_running() = 0;
  virtual uint8_t op_get_progress_percent() = 0;
  virtual vlx_error_code_t op_wait_for_result(vlx_error* error) = 0;
};

class vf_host : public virtual vf_cachable {
 public:
  explicit vf_host(const vf_init& init) : vf_cachable(init) {}
  // A new host object on init's cache; null and error 6 when memory ran out.
  static vf_host* create(const vf_init& init, vlx_error* error);

  vlx_sysinfo_memory* get_sysmem_info(vlx_error* error);
  bool has_sysmem_info(vlx_error* error);
  vlx_trim_status* get_trim_info(vlx_error* error);
  bool has_trim_info(vlx_error* error);

  uint64_t ram_total_physical_bytes(vlx_error* error);
  bool has_ram_total_physical_bytes(vlx_error* error);
};

class vf_adapter_base : public vf_board,
                        public vf_product,
                        public vf_pcie_device,
                        public vf_openable,
                        public vf_sn_id {
 public:
  explicit vf_adapter_base(const vf_init& init)
      : vf_cachable(init),
        vf_board(init),
        vf_product(init),
        vf_pcie_device(init),
        vf_openable(init),
        vf_sn_id(init) {}

  vlx_quillon_power_usage* get_power_usage_info(vlx_error* error);
  bool has_power_usage_info(vlx_error* error);

  virtual bool has_bus_watts(vlx_error* error);
  virtual float bus_watts(vlx_error* error);
};

class vf_nbm;

class vf_adapter : public vf_adapter_base {
 public:
  explicit vf_adapter(const vf_init& init) : vf_cachable(init), vf_adapter_base(init) {}
  // The adapter of a module, sharing its cache; null and error 6 when
  // memory ran out.
  static vf_adapter* create(vf_nbm* module, vlx_error* error);
  // 0 when both adapter serial numbers are equal, -1 when the first is
  // greater, 1 when it is smaller or either side or record is missing.
  // Callers test for equality only (0).
  static int compare(vf_adapter* a, vf_adapter* b);
};

class vf_nbm_base : public vf_board,
                    public vf_product,
                    public vf_pci_endpoint,
                    public vf_pcie_device,
                    public vf_openable,
                    public vf_sn_id {
 public:
  explicit vf_nbm_base(const vf_init& init)
      : vf_cachable(init),
        vf_board(init),
        vf_product(init),
        vf_pci_endpoint(init),
        vf_pcie_device(init),
        vf_openable(init),
        vf_sn_id(init) {}

  // Lifetime-extender staging: flag 1 with the enable byte, flag 2 with the
  // 64-bit target date (quillon::set_lifetime_extender_info).
  int32_t set_lifetime_ext_state(uint8_t enabled);
  int32_t set_lifetime_ext_target_date_int(int64_t date);
};

class vf_nbm : public vf_nbm_base, public vf_container, public vf_access, public vf_size {
 public:
  explicit vf_nbm(const vf_init& init)
      : vf_cachable(init), vf_nbm_base(init), vf_container(init), vf_access(init), vf_size(init) {}

  // A module object on init's cache; null and error 6 when memory ran out.
  static vf_nbm* create(const vf_init& init, vlx_error* error);
  // A second object on the same cache.
  static vf_nbm* create_by_copy(vf_nbm* module, vlx_error* error);
  // One enumeration step (see mzl_nbm_iterate): from the cursor's module,
  // or from fresh (a new module cache) when the cursor is empty. Returns 1
  // and the next module in *next, or 0 at the end.
  static uint8_t iterate(vf_nbm* cursor, bool release, const vf_init& fresh, vf_nbm** next,
                         vlx_error* error);
  // Product serial numbers: 0 equal, -1 first greater, 1 first smaller or
  // a side or record missing. Callers test for equality only (0).
  static int compare(vf_nbm* a, vf_nbm* b);

  vlx_error_code_t get_raw_handle(int* out, vlx_error* error);
  vlx_error_code_t set_selected_leb(uint32_t leb, vlx_error* error);
  vlx_error_code_t set_beacon_state(uint8_t state, vlx_error* error);
  vlx_error_code_t set_preallocation_enabled(uint8_t enabled, vlx_error* error);
  // The lifetime extender takes its enable flag and its target date in one
  // SDK request: the first of the two setters only stages its value and
  // answers success without an SDK call; the second sends both and answers
  // the SDK's status. A later value of the same setter replaces the staged
  // one.
  vlx_error_code_t set_lifetime_ext_enabled(uint8_t enabled, vlx_error* error);
  vlx_error_code_t set_lifetime_ext_target_date(int64_t date, vlx_error* error);

  bool has_beacon_state(vlx_error* error);
  uint8_t beacon_state(vlx_error* error);
  bool has_selected_leb(vlx_error* error);
  uint32_t selected_leb(vlx_error* error);
  // The erase-count entry at the selected LEB; a selected LEB at or past
  // the entry count answers error 22 and 0.
  bool has_selected_leb_erase_count(vlx_error* error);
  uint32_t selected_leb_erase_count(vlx_error* error);
  bool has_selected_leb_bad(vlx_error* error);
  uint8_t selected_leb_bad(vlx_error* error);

  // The module's SDK state word mapped to the device library's module
  // state (4 "attached" is 2); false when the state record is missing.
  bool module_state(uint32_t* state, vlx_error* error);

 private:
  const vlx_quillon_leb_erase_count_entry* selected_entry(vlx_error* error);
};

class vf_vsu : public vf_container, public vf_access, public vf_size {
 public:
  explicit vf_vsu(const vf_init& init)
      : vf_cachable(init), vf_container(init), vf_access(init), vf_size(init) {}

  static vf_vsu* create(const vf_init& init, vlx_error* error);
  // One enumeration step over a module's VSU (see mzl_vsu_iterate).
  static uint8_t iterate(vf_nbm* module, void** cursor, bool release, vlx_error* error);
  static vf_vsu* create_by_copy(vf_vsu* vsu, vlx_error* error);
  // The modules' product serial numbers, as vf_nbm::compare.
  static int compare(vf_vsu* a, vf_vsu* b);
};

// The device library's module state of an SDK state word.
uint32_t nbm_state_from_sdk(uint32_t sdk_state);

}  // namespace vlx
