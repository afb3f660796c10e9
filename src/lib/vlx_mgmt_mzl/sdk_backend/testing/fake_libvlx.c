/* The test stand-in of the outside device SDK, libvlx.so: every entry
 * point the provider binds, answering from the state that the tests script
 * through the control calls (fake_libvlx_control.h). It is built once per
 * variant, each exporting its own subset of the names. Test code only:
 * never installed, never named by a production path. */
#include <stddef.h>
#include <string.h>

#include "fake_libvlx_control.h"

__attribute__((constructor)) static void loaded(void) { fake_vlx_note_load(); }
__attribute__((destructor)) static void unloaded(void) { fake_vlx_note_unload(); }

#define ENTRY(name) VLX_SDK_ENTRY_##name

int32_t vlx_sdk_init(uint32_t version) {
  return fake_vlx_global_call(ENTRY(vlx_sdk_init), version == VLX_SDK_RECORD_VERSION ? 0 : -1);
}
void vlx_sdk_fini(void) { fake_vlx_global_call(ENTRY(vlx_sdk_fini), 0); }
uint32_t vlx_get_sdk_api_version(void) {
  fake_vlx_global_call(ENTRY(vlx_get_sdk_api_version), 0);
  return fake_vlx_api_version();
}
uint32_t vlx_enumerate_quillons(vlx_quillon_handle** handles) {
  if (handles) *handles = NULL;
  return (uint32_t)fake_vlx_global_call(ENTRY(vlx_enumerate_quillons), 0);
}
void vlx_free_enumerated_quillons(vlx_quillon_handle* handles) {
  (void)handles;
  fake_vlx_global_call(ENTRY(vlx_free_enumerated_quillons), 0);
}
int32_t first_quillon_handle(vlx_quillon_enum* iter, vlx_quillon_handle* handle) {
  return fake_vlx_first(iter, handle);
}
int32_t next_quillon_handle(vlx_quillon_enum* iter, vlx_quillon_handle* handle) {
  return fake_vlx_next(iter, handle);
}
int32_t open_quillon_handle(vlx_quillon_handle* handle) { return fake_vlx_open(handle, 1); }
int32_t close_quillon_handle(vlx_quillon_handle* handle) { return fake_vlx_open(handle, 0); }

/* Info calls with a record of known size, and with one the stand-in does
 * not fill. */
#define INFO(name, type)                                                    \
  int32_t name(vlx_quillon_handle* handle, type* record) {                  \
    return fake_vlx_info(ENTRY(name), handle, record, (uint32_t)sizeof *record); \
  }
#define OPAQUE_INFO(name, type)                                             \
  int32_t name(vlx_quillon_handle* handle, type* record) {                  \
    (void)record;                                                           \
    return fake_vlx_info(ENTRY(name), handle, NULL, 0);                     \
  }
INFO(vlx_quillon_get_adapter_info, vlx_quillon_adapter_info)
INFO(vlx_quillon_get_product_info, vlx_quillon_product_info)
INFO(vlx_quillon_get_pci_info, vlx_pci_info)
INFO(vlx_quillon_get_dynamic_pci_info, vlx_quillon_dynamic_pci_info)
OPAQUE_INFO(vlx_quillon_get_adapter_dynamic_pci_info, void)
INFO(vlx_quillon_get_device_identifiers, vlx_quillon_device_identifiers)
INFO(vlx_quillon_get_device_state, vlx_quillon_state_info_t)
INFO(vlx_quillon_get_driver_version, vlx_quillon_driver_ver_info)
OPAQUE_INFO(vlx_quillon_get_driver_compatibility, void)
INFO(vlx_quillon_get_static_format_info, vlx_quillon_static_format_info)
INFO(vlx_quillon_get_dynamic_format_info, vlx_quillon_dynamic_format_info)
INFO(vlx_quillon_get_format_sizes, vlx_quillon_format_sizes)
OPAQUE_INFO(vlx_quillon_get_flashback_indicator, void)
INFO(vlx_quillon_get_write_throttling, vlx_quillon_write_throttling)
OPAQUE_INFO(vlx_quillon_get_engine_temp_c, void)
INFO(vlx_quillon_get_temperatures, vlx_quillon_temperatures)
INFO(vlx_quillon_get_temperature_alarm_setpoints, vlx_quillon_temperature_setpoints)
OPAQUE_INFO(vlx_quillon_get_usage, void)
OPAQUE_INFO(vlx_quillon_get_logical_capacity_history, void)
OPAQUE_INFO(vlx_quillon_get_usage_history, void)
OPAQUE_INFO(vlx_quillon_get_usage_history_internal, void)
OPAQUE_INFO(vlx_quillon_get_temperature_history, void)
int32_t vlx_quillon_set_beacon(vlx_quillon_handle* handle, uint8_t state) {
  return fake_vlx_beacon_call(handle, &state, NULL);
}
int32_t vlx_quillon_get_beacon(vlx_quillon_handle* handle, uint8_t* state) {
  return fake_vlx_beacon_call(handle, NULL, state);
}
OPAQUE_INFO(vlx_quillon_get_led_status, void)
INFO(vlx_quillon_get_alt_info, vlx_quillon_alt_info)
INFO(vlx_quillon_get_firmware_version_info, vlx_firmware_version_info)
INFO(vlx_quillon_get_power_usage, vlx_quillon_power_usage)
int32_t vlx_quillon_clear_power_usage_peaks(vlx_quillon_handle* handle) {
  return fake_vlx_module_call(ENTRY(vlx_quillon_clear_power_usage_peaks), handle);
}
INFO(vlx_quillon_get_power_setpoints, vlx_quillon_power_setpoints)
OPAQUE_INFO(vlx_quillon_get_hw_alerts, void)
INFO(vlx_quillon_get_health, vlx_quillon_health)
INFO(vlx_quillon_get_settings, vlx_quillon_settings)
INFO(vlx_quillon_get_prealloc_info, vlx_quillon_prealloc_info)
INFO(vlx_quillon_get_usage_internal, vlx_quillon_usage_internal)
INFO(vlx_quillon_get_media_info, vlx_quillon_media_info)
INFO(vlx_quillon_get_get_num_channels, uint32_t)
int32_t vlx_quillon_get_get_channel_geometry(vlx_quillon_handle* handle, uint32_t channel,
                                             vlx_quillon_channel_geometry_info* record) {
  (void)channel;
  return fake_vlx_info(ENTRY(vlx_quillon_get_get_channel_geometry), handle, record,
                       (uint32_t)sizeof *record);
}
INFO(vlx_quillon_get_capacity, vlx_quillon_capacity)
OPAQUE_INFO(vlx_quillon_get_format_uuid, void)
INFO(vlx_quillon_get_capabilities, vlx_quillon_capabilities)
INFO(vlx_quillon_get_leb_stats, vlx_quillon_leb_stats)
int32_t vlx_quillon_get_mel(vlx_quillon_handle* handle, vlx_quillon_mel_request* record) {
  fake_vlx_note_request(ENTRY(vlx_quillon_get_mel), record, (uint32_t)sizeof *record);
  int32_t status = fake_vlx_module_call(ENTRY(vlx_quillon_get_mel), handle);
  if (status == 0 && record != NULL) record->text = fake_vlx_take_mel();
  return status;
}
void vlx_quillon_free_mel(vlx_quillon_mel_request* request) {
  fake_vlx_note_request(ENTRY(vlx_quillon_free_mel), request, (uint32_t)sizeof *request);
  fake_vlx_global_call(ENTRY(vlx_quillon_free_mel), 0);
  if (request != NULL) {
    fake_vlx_give_mel(request->text);
    request->text = NULL;
  }
}
int32_t vlx_quillon_get_leb_erase_counts(vlx_quillon_handle* handle,
                                         vlx_quillon_leb_erase_counts* request) {
  return fake_vlx_erase_counts(handle, request);
}
INFO(vlx_quillon_get_groomer_info, vlx_quillon_groomer_info)

/* Operations: the extended forms block until done; the plain forms take
 * one request and return a status record. */
vlx_attach_status_record vlx_attach_quillon(const vlx_attach_plain_request* request) {
  uint32_t w[1];
  fake_vlx_plain_operation(ENTRY(vlx_attach_quillon), request, (uint32_t)sizeof *request,
                           request ? request->progress : NULL, w, 1);
  vlx_attach_status_record r = {(int32_t)w[0]};
  return r;
}
int32_t vlx_attach_quillon2(vlx_quillon_handle* handle, vlx_quillon_attach_request* request,
                            vlx_progress* progress) {
  return fake_vlx_operation(ENTRY(vlx_attach_quillon2), handle, request,
                            (uint32_t)sizeof *request, progress);
}
vlx_detach_status_record vlx_detach_quillon(const vlx_detach_plain_request* request) {
  uint32_t w[1];
  fake_vlx_plain_operation(ENTRY(vlx_detach_quillon), request, (uint32_t)sizeof *request,
                           request ? request->progress : NULL, w, 1);
  vlx_detach_status_record r = {(int32_t)w[0]};
  return r;
}
int32_t vlx_detach_quillon2(vlx_quillon_handle* handle, vlx_quillon_detach_request* request,
                            vlx_progress* progress) {
  return fake_vlx_operation(ENTRY(vlx_detach_quillon2), handle, request,
                            (uint32_t)sizeof *request, progress);
}
vlx_update_status_record vlx_update_quillon_firmware(const vlx_update_plain_request* request) {
  uint32_t w[1];
  fake_vlx_plain_operation(ENTRY(vlx_update_quillon_firmware), request,
                           (uint32_t)sizeof *request, request ? request->progress : NULL, w, 1);
  vlx_update_status_record r = {(int32_t)w[0]};
  return r;
}
int32_t vlx_update_quillon_firmware2(vlx_quillon_handle* handle,
                                     vlx_quillon_update_request* request,
                                     vlx_progress* progress) {
  return fake_vlx_operation(ENTRY(vlx_update_quillon_firmware2), handle, request,
                            (uint32_t)sizeof *request, progress);
}
vlx_nzr_ver_status_record vlx_get_nzr_firmware_ver(const vlx_nzr_ver_plain_request* request) {
  uint32_t w[5];
  fake_vlx_plain_operation(ENTRY(vlx_get_nzr_firmware_ver), request, (uint32_t)sizeof *request,
                           NULL, w, 5);
  vlx_nzr_ver_status_record r;
  r.status = (int32_t)w[0];
  memcpy(r.words, &w[1], sizeof r.words);
  return r;
}
int32_t vlx_get_nzr_firmware_ver2(vlx_quillon_handle* handle, vlx_nzr_ver_request* request,
                                  vlx_firmware_version* version, void* reserved) {
  (void)reserved;
  int32_t status = fake_vlx_operation(ENTRY(vlx_get_nzr_firmware_ver2), handle, request,
                                      (uint32_t)sizeof *request, NULL);
  if (status == 0 && version != NULL) {
    version->revision = 1;
    version->major = 2;
    version->minor = 3;
    version->micro = 4;
  }
  return status;
}
/* A barrier exists when a test set the host-wide record of this entry with
 * a non-zero status; the record's bytes then carry its numbers. */
uint8_t vlx_quillon_update_get_firmware_barrier_version(vlx_firmware_barrier* barrier) {
  return fake_vlx_host_info(ENTRY(vlx_quillon_update_get_firmware_barrier_version), barrier,
                            barrier ? (uint32_t)sizeof *barrier : 0) != 0;
}
vlx_format_status_record vlx_format_quillon(const vlx_format_plain_request* request) {
  uint32_t w[2];
  fake_vlx_plain_operation(ENTRY(vlx_format_quillon), request, (uint32_t)sizeof *request,
                           request ? request->progress : NULL, w, 2);
  vlx_format_status_record r = {(int32_t)w[0], w[1]};
  return r;
}
int32_t vlx_format_quillon2(vlx_quillon_handle* handle, vlx_quillon_format_request* request,
                            vlx_progress* progress) {
  return fake_vlx_operation(ENTRY(vlx_format_quillon2), handle, request,
                            (uint32_t)sizeof *request, progress);
}
int32_t vlx_set_quillon_preallocation(vlx_quillon_handle* handle,
                                      const vlx_prealloc_request* request) {
  fake_vlx_note_request(ENTRY(vlx_set_quillon_preallocation), request,
                        (uint32_t)sizeof *request);
  return fake_vlx_module_call(ENTRY(vlx_set_quillon_preallocation), handle);
}
int32_t vlx_vol_mgmt_init(void) { return fake_vlx_global_call(ENTRY(vlx_vol_mgmt_init), 0); }
void vlx_vol_mgmt_fini(void) { fake_vlx_global_call(ENTRY(vlx_vol_mgmt_fini), 0); }
int32_t vlx_vol_mgmt_open_drive_handle(vlx_quillon_handle* handle, void** drive) {
  if (drive) *drive = NULL;
  return fake_vlx_module_call(ENTRY(vlx_vol_mgmt_open_drive_handle), handle);
}
int32_t vlx_vol_mgmt_refresh_volumes(void* drive) {
  (void)drive;
  return fake_vlx_global_call(ENTRY(vlx_vol_mgmt_refresh_volumes), 0);
}
void vlx_vol_mgmt_close_drive_handle(void* drive) {
  (void)drive;
  fake_vlx_global_call(ENTRY(vlx_vol_mgmt_close_drive_handle), 0);
}
int32_t vlx_vol_mgmt_open_all_volumes(void) {
  return fake_vlx_global_call(ENTRY(vlx_vol_mgmt_open_all_volumes), 0);
}
void vlx_get_trim_status(vlx_trim_status* status) {
  fake_vlx_host_info(ENTRY(vlx_get_trim_status), status, status ? (uint32_t)sizeof *status : 0);
}
vlx_trim_status_record vlx_set_trim_enabled(const vlx_trim_request* request) {
  fake_vlx_note_request(ENTRY(vlx_set_trim_enabled), request, (uint32_t)sizeof *request);
  vlx_trim_status_record r = {fake_vlx_global_call(ENTRY(vlx_set_trim_enabled), 0), 0};
  return r;
}
int32_t vlx_sysinfo_get_memory(vlx_sysinfo_memory* record) {
  return fake_vlx_host_info(ENTRY(vlx_sysinfo_get_memory), record, (uint32_t)sizeof *record);
}
INFO(vlx_quillon_get_write_regulation_stats, vlx_quillon_write_regulation_stats)
INFO(vlx_quillon_get_lifetime_extender_state, vlx_quillon_lifetime_extender_state_t)
OPAQUE_INFO(vlx_quillon_get_write_regulation_level_info, void)
int32_t vlx_quillon_enable_lifetime_extender(vlx_quillon_handle* handle,
                                             const vlx_lifetime_extender_request* request) {
  fake_vlx_note_request(ENTRY(vlx_quillon_enable_lifetime_extender), request,
                        (uint32_t)sizeof *request);
  return fake_vlx_module_call(ENTRY(vlx_quillon_enable_lifetime_extender), handle);
}
int32_t vlx_quillon_get_lwl_retired(vlx_quillon_handle* handle, uint32_t leb, uint8_t* retired) {
  (void)leb;
  if (retired) *retired = 0;
  return fake_vlx_module_call(ENTRY(vlx_quillon_get_lwl_retired), handle);
}
OPAQUE_INFO(vlx_quillon_get_firmware_version_info_internal, void)
OPAQUE_INFO(vlx_quillon_get_product_info_internal, void)
int32_t vlx_list_firmware_files(const char* directory, char*** names, uint32_t* count) {
  (void)directory;
  if (names) *names = NULL;
  if (count) *count = 0;
  return fake_vlx_global_call(ENTRY(vlx_list_firmware_files), 0);
}
int32_t vlx_update_quillon_firmware_part(vlx_quillon_handle* handle, const char* archive_path,
                                         uint32_t part) {
  (void)archive_path;
  (void)part;
  return fake_vlx_module_call(ENTRY(vlx_update_quillon_firmware_part), handle);
}
int32_t get_nzr_firmware_ver_pn(const char* archive_path, const char* part_number,
                                vlx_firmware_version* version) {
  (void)archive_path;
  (void)part_number;
  (void)version;
  return fake_vlx_global_call(ENTRY(get_nzr_firmware_ver_pn), 0);
}
