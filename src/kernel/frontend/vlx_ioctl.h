// The control-request dispatcher's handler interface: every handler gets the
// same context and returns the request's result (0 or a non-negative value,
// or a negative errno).
#pragma once

#include <stdint.h>

struct vortel_nand_device;
struct kelvane_adapter;
struct vortel_channel;
struct vlx_device;

struct vlx_ioctl_ctx {
  void *arg;                     // the caller's record (user address)
  struct vortel_nand_device *dev;
  struct kelvane_adapter *adapter;  // the device's adapter
  struct vortel_channel *ch;        // channel 0
  // The data device the request holds (vlx_ioctl_data_device), let go
  // when the request ends (vlx_ioctl_run).
  mutable struct vlx_device *held;
};
typedef long (*vlx_ioctl_fn)(const struct vlx_ioctl_ctx *c);

// Runs one handler with the context and lets go of the data device it held.
long vlx_ioctl_run(vlx_ioctl_fn fn, const struct vlx_ioctl_ctx *c);
// Channel 0's data device, held until the request ends: null when none is
// attached or its detach has begun (the request answers as for a channel
// without one).
struct vlx_device *vlx_ioctl_data_device(const struct vlx_ioctl_ctx *c);

// A data device holds the channel (attach sets the flag under the
// low-level mutex); the requests it would disturb answer -EBUSY then.
bool vlx_ioctl_held_by_data_device(struct vortel_channel *ch);

// Copies that turn a failed user copy into -EFAULT.
int vlx_ioctl_copy_in(void *dst, const void *user, uint32_t bytes);
int vlx_ioctl_copy_out(void *user, const void *src, uint32_t bytes);

// Handlers, one file per family.
long vlx_ioctl_reserved_enotty(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_reserved_einval(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_reserved_eperm(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_api_version(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_driver_info(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_lock(const struct vlx_ioctl_ctx *c);

long vlx_ioctl_get_channel_count(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_pci_info(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_port_status(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_driver_version(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_register_bar(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_identify(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_firmware_version(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_firmware_status(const struct vlx_ioctl_ctx *c);

// The register window's physical start and length (BAR 5, else BAR 0).
void vlx_ioctl_register_bar(struct vortel_nand_device *dev, uint64_t *start, uint64_t *length);
long vlx_ioctl_get_device_info(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_nand_id(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_midprom_query(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_midprom_write(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_reload_midprom(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_serial_numbers(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_pcie_link_details(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_pcie_link_info(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_rated_limits(const struct vlx_ioctl_ctx *c);

long vlx_ioctl_get_channel_info(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_ll_request(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_dump_registers(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_set_ecc_mode(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_channel_hold(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_channel_unhold(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_channel_reset(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_channel_state(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_pci_config_read(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_pci_config_write(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_csr_read(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_csr_write(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_pad_mask(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_set_pad_mask(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_set_eb_pending(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_kick_current_eb(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_current_eb(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_eb_info(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_page_address(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_packet_address(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_convert_address(const struct vlx_ioctl_ctx *c);

long vlx_ioctl_add_mel_event(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_ebmap_entry(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_ebmap_hold_writes(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_ebmap_reset(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_query_mel(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_ebmap_write(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_ebmap_status(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_count_usable_ebs(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_erase_counts(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_set_erase_counts(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_ebmap_restore(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_eb_counters(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_set_eb_equalization(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_eb_equalization(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_ebmap_invalidate(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_ebmap_location(const struct vlx_ioctl_ctx *c);

long vlx_ioctl_get_smp_readings(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_sensors(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_led_config(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_set_alert_setpoint(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_history_table(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_pmon_command(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_board_power(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_set_throttle(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_throttle(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_power_limit(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_nv_timestamps(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_governor(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_set_governor(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_governor_samples(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_history(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_set_history(const struct vlx_ioctl_ctx *c);

long vlx_ioctl_config_get_size(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_config_get(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_config_set(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_config_enumerate(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_info_proc(const struct vlx_ioctl_ctx *c);

long vlx_ioctl_get_data_device_info(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_write_mode(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_usage_stats(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_set_write_mode(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_format_check(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_format(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_format_params(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_groomer_info(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_trim(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_capacity(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_get_format_features(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_atomic_write(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_attach(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_detach(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_can_detach(const struct vlx_ioctl_ctx *c);

long vlx_ioctl_pps_get_info(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_pps_format(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_pps_set_value(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_pps_get_value(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_pps_delete_value(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_pps_iterate(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_pps_iterate_client(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_pps_client(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_vsu_create(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_vsu_delete(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_vsu_get_info(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_vsu_iterate(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_vsu_erase(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_vsu_get_state(const struct vlx_ioctl_ctx *c);
long vlx_ioctl_vsu_get_ranges(const struct vlx_ioctl_ctx *c);

// The device lock's channel side (the throttle of the card while locked).
void vlx_lock_throttle_enter(struct vortel_nand_device *dev);
void vlx_lock_throttle_exit(struct vortel_nand_device *dev);
void init_vlx_lock(void);
void cleanup_vlx_lock(void);
