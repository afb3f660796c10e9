// The handler slot of each request of the request table: null (answered
// "Unhandled ioctl" and -ENOTTY) unless a line below fills it. A family's
// handlers join by adding their lines.
#pragma once

#include "frontend/vlx_ioctl.h"
#include "vortel_ioctl.h"

template <int Row>
inline constexpr vlx_ioctl_fn vlx_ioctl_slot = nullptr;

#define VLX_IOCTL_SLOT(name, fn) \
  template <>                    \
  inline constexpr vlx_ioctl_fn vlx_ioctl_slot<VORTEL_IOCTL_ROW_##name> = fn;

// Reserved numbers: handlers that only answer.
VLX_IOCTL_SLOT(RESERVED_09, vlx_ioctl_reserved_enotty)
VLX_IOCTL_SLOT(RESERVED_19, vlx_ioctl_reserved_enotty)
VLX_IOCTL_SLOT(RESERVED_135, vlx_ioctl_reserved_enotty)
VLX_IOCTL_SLOT(RESERVED_143, vlx_ioctl_reserved_enotty)
VLX_IOCTL_SLOT(RESERVED_96, vlx_ioctl_reserved_einval)
VLX_IOCTL_SLOT(RESERVED_138, vlx_ioctl_reserved_einval)
VLX_IOCTL_SLOT(RESERVED_140, vlx_ioctl_reserved_einval)
VLX_IOCTL_SLOT(RESERVED_142, vlx_ioctl_reserved_einval)
VLX_IOCTL_SLOT(RESERVED_148, vlx_ioctl_reserved_einval)
VLX_IOCTL_SLOT(RESERVED_106, vlx_ioctl_reserved_eperm)

// Handshake and device lock.
VLX_IOCTL_SLOT(GET_API_VERSION, vlx_ioctl_get_api_version)
VLX_IOCTL_SLOT(GET_DRIVER_INFO, vlx_ioctl_get_driver_info)
VLX_IOCTL_SLOT(LOCK, vlx_ioctl_lock)

// Identity and adapter information.
VLX_IOCTL_SLOT(GET_CHANNEL_COUNT, vlx_ioctl_get_channel_count)
VLX_IOCTL_SLOT(GET_PCI_INFO, vlx_ioctl_get_pci_info)
VLX_IOCTL_SLOT(GET_PORT_STATUS, vlx_ioctl_get_port_status)
VLX_IOCTL_SLOT(GET_DRIVER_VERSION, vlx_ioctl_get_driver_version)
VLX_IOCTL_SLOT(GET_REGISTER_BAR, vlx_ioctl_get_register_bar)
VLX_IOCTL_SLOT(IDENTIFY, vlx_ioctl_identify)
VLX_IOCTL_SLOT(GET_FIRMWARE_VERSION, vlx_ioctl_get_firmware_version)
VLX_IOCTL_SLOT(GET_FIRMWARE_STATUS, vlx_ioctl_get_firmware_status)

VLX_IOCTL_SLOT(GET_DEVICE_INFO, vlx_ioctl_get_device_info)
VLX_IOCTL_SLOT(GET_NAND_ID, vlx_ioctl_get_nand_id)
VLX_IOCTL_SLOT(MIDPROM_QUERY, vlx_ioctl_midprom_query)
VLX_IOCTL_SLOT(MIDPROM_WRITE, vlx_ioctl_midprom_write)
VLX_IOCTL_SLOT(RELOAD_MIDPROM, vlx_ioctl_reload_midprom)
VLX_IOCTL_SLOT(GET_SERIAL_NUMBERS, vlx_ioctl_get_serial_numbers)
VLX_IOCTL_SLOT(GET_PCIE_LINK_DETAILS, vlx_ioctl_get_pcie_link_details)
VLX_IOCTL_SLOT(GET_PCIE_LINK_INFO, vlx_ioctl_get_pcie_link_info)
VLX_IOCTL_SLOT(GET_RATED_LIMITS, vlx_ioctl_get_rated_limits)

// Channel and low-level access.
VLX_IOCTL_SLOT(GET_CHANNEL_INFO, vlx_ioctl_get_channel_info)
VLX_IOCTL_SLOT(LL_REQUEST, vlx_ioctl_ll_request)
VLX_IOCTL_SLOT(DUMP_REGISTERS, vlx_ioctl_dump_registers)
VLX_IOCTL_SLOT(SET_ECC_MODE, vlx_ioctl_set_ecc_mode)
VLX_IOCTL_SLOT(CHANNEL_HOLD, vlx_ioctl_channel_hold)
VLX_IOCTL_SLOT(CHANNEL_UNHOLD, vlx_ioctl_channel_unhold)
VLX_IOCTL_SLOT(CHANNEL_RESET, vlx_ioctl_channel_reset)
VLX_IOCTL_SLOT(GET_CHANNEL_STATE, vlx_ioctl_get_channel_state)
VLX_IOCTL_SLOT(PCI_CONFIG_READ, vlx_ioctl_pci_config_read)
VLX_IOCTL_SLOT(PCI_CONFIG_WRITE, vlx_ioctl_pci_config_write)
VLX_IOCTL_SLOT(CSR_READ, vlx_ioctl_csr_read)
VLX_IOCTL_SLOT(CSR_WRITE, vlx_ioctl_csr_write)
VLX_IOCTL_SLOT(GET_PAD_MASK, vlx_ioctl_get_pad_mask)
VLX_IOCTL_SLOT(SET_PAD_MASK, vlx_ioctl_set_pad_mask)
VLX_IOCTL_SLOT(SET_EB_PENDING, vlx_ioctl_set_eb_pending)
VLX_IOCTL_SLOT(KICK_CURRENT_EB, vlx_ioctl_kick_current_eb)
VLX_IOCTL_SLOT(GET_CURRENT_EB, vlx_ioctl_get_current_eb)
VLX_IOCTL_SLOT(GET_EB_INFO, vlx_ioctl_get_eb_info)
VLX_IOCTL_SLOT(GET_PAGE_ADDRESS, vlx_ioctl_get_page_address)
VLX_IOCTL_SLOT(GET_PACKET_ADDRESS, vlx_ioctl_get_packet_address)
VLX_IOCTL_SLOT(CONVERT_ADDRESS, vlx_ioctl_convert_address)

// LEB map, media event log and erase-block counters.
VLX_IOCTL_SLOT(ADD_MEL_EVENT, vlx_ioctl_add_mel_event)
VLX_IOCTL_SLOT(GET_EBMAP_ENTRY, vlx_ioctl_get_ebmap_entry)
VLX_IOCTL_SLOT(EBMAP_HOLD_WRITES, vlx_ioctl_ebmap_hold_writes)
VLX_IOCTL_SLOT(EBMAP_RESET, vlx_ioctl_ebmap_reset)
VLX_IOCTL_SLOT(QUERY_MEL, vlx_ioctl_query_mel)
VLX_IOCTL_SLOT(EBMAP_WRITE, vlx_ioctl_ebmap_write)
VLX_IOCTL_SLOT(GET_EBMAP_STATUS, vlx_ioctl_get_ebmap_status)
VLX_IOCTL_SLOT(COUNT_USABLE_EBS, vlx_ioctl_count_usable_ebs)
VLX_IOCTL_SLOT(GET_ERASE_COUNTS, vlx_ioctl_get_erase_counts)
VLX_IOCTL_SLOT(SET_ERASE_COUNTS, vlx_ioctl_set_erase_counts)
VLX_IOCTL_SLOT(EBMAP_RESTORE, vlx_ioctl_ebmap_restore)
VLX_IOCTL_SLOT(GET_EB_COUNTERS, vlx_ioctl_get_eb_counters)
VLX_IOCTL_SLOT(SET_EB_EQUALIZATION, vlx_ioctl_set_eb_equalization)
VLX_IOCTL_SLOT(GET_EB_EQUALIZATION, vlx_ioctl_get_eb_equalization)
VLX_IOCTL_SLOT(EBMAP_INVALIDATE, vlx_ioctl_ebmap_invalidate)
VLX_IOCTL_SLOT(GET_EBMAP_LOCATION, vlx_ioctl_get_ebmap_location)

// Sensors, power, LEDs, history and governor.
VLX_IOCTL_SLOT(GET_SMP_READINGS, vlx_ioctl_get_smp_readings)
VLX_IOCTL_SLOT(GET_SENSORS, vlx_ioctl_get_sensors)
VLX_IOCTL_SLOT(GET_LED_CONFIG, vlx_ioctl_get_led_config)
VLX_IOCTL_SLOT(SET_ALERT_SETPOINT, vlx_ioctl_set_alert_setpoint)
VLX_IOCTL_SLOT(GET_HISTORY_TABLE, vlx_ioctl_get_history_table)
VLX_IOCTL_SLOT(PMON_COMMAND, vlx_ioctl_pmon_command)
VLX_IOCTL_SLOT(GET_BOARD_POWER, vlx_ioctl_get_board_power)
VLX_IOCTL_SLOT(SET_THROTTLE, vlx_ioctl_set_throttle)
VLX_IOCTL_SLOT(GET_THROTTLE, vlx_ioctl_get_throttle)
VLX_IOCTL_SLOT(POWER_LIMIT, vlx_ioctl_power_limit)
VLX_IOCTL_SLOT(GET_NV_TIMESTAMPS, vlx_ioctl_get_nv_timestamps)
VLX_IOCTL_SLOT(GET_GOVERNOR, vlx_ioctl_get_governor)
VLX_IOCTL_SLOT(SET_GOVERNOR, vlx_ioctl_set_governor)
VLX_IOCTL_SLOT(GET_GOVERNOR_SAMPLES, vlx_ioctl_get_governor_samples)
VLX_IOCTL_SLOT(GET_HISTORY, vlx_ioctl_get_history)
VLX_IOCTL_SLOT(SET_HISTORY, vlx_ioctl_set_history)

// Configuration table and info tree.
VLX_IOCTL_SLOT(CONFIG_GET_SIZE, vlx_ioctl_config_get_size)
VLX_IOCTL_SLOT(CONFIG_GET, vlx_ioctl_config_get)
VLX_IOCTL_SLOT(CONFIG_SET, vlx_ioctl_config_set)
VLX_IOCTL_SLOT(CONFIG_ENUMERATE, vlx_ioctl_config_enumerate)
VLX_IOCTL_SLOT(INFO_PROC, vlx_ioctl_info_proc)

// Data device and format.
VLX_IOCTL_SLOT(GET_DATA_DEVICE_INFO, vlx_ioctl_get_data_device_info)
VLX_IOCTL_SLOT(GET_WRITE_MODE, vlx_ioctl_get_write_mode)
VLX_IOCTL_SLOT(GET_USAGE_STATS, vlx_ioctl_get_usage_stats)
VLX_IOCTL_SLOT(SET_WRITE_MODE, vlx_ioctl_set_write_mode)
VLX_IOCTL_SLOT(FORMAT_CHECK, vlx_ioctl_format_check)
VLX_IOCTL_SLOT(FORMAT, vlx_ioctl_format)
VLX_IOCTL_SLOT(GET_FORMAT_PARAMS, vlx_ioctl_get_format_params)
VLX_IOCTL_SLOT(GET_GROOMER_INFO, vlx_ioctl_get_groomer_info)
VLX_IOCTL_SLOT(TRIM, vlx_ioctl_trim)
VLX_IOCTL_SLOT(GET_CAPACITY, vlx_ioctl_get_capacity)
VLX_IOCTL_SLOT(GET_FORMAT_FEATURES, vlx_ioctl_get_format_features)
VLX_IOCTL_SLOT(ATOMIC_WRITE, vlx_ioctl_atomic_write)
VLX_IOCTL_SLOT(ATTACH, vlx_ioctl_attach)
VLX_IOCTL_SLOT(DETACH, vlx_ioctl_detach)
VLX_IOCTL_SLOT(CAN_DETACH, vlx_ioctl_can_detach)

// Parameter store and storage units.
VLX_IOCTL_SLOT(PPS_GET_INFO, vlx_ioctl_pps_get_info)
VLX_IOCTL_SLOT(PPS_FORMAT, vlx_ioctl_pps_format)
VLX_IOCTL_SLOT(PPS_SET_VALUE, vlx_ioctl_pps_set_value)
VLX_IOCTL_SLOT(PPS_GET_VALUE, vlx_ioctl_pps_get_value)
VLX_IOCTL_SLOT(PPS_DELETE_VALUE, vlx_ioctl_pps_delete_value)
VLX_IOCTL_SLOT(PPS_ITERATE, vlx_ioctl_pps_iterate)
VLX_IOCTL_SLOT(PPS_ITERATE_CLIENT, vlx_ioctl_pps_iterate_client)
VLX_IOCTL_SLOT(PPS_CLIENT, vlx_ioctl_pps_client)
VLX_IOCTL_SLOT(VSU_CREATE, vlx_ioctl_vsu_create)
VLX_IOCTL_SLOT(VSU_DELETE, vlx_ioctl_vsu_delete)
VLX_IOCTL_SLOT(VSU_GET_INFO, vlx_ioctl_vsu_get_info)
VLX_IOCTL_SLOT(VSU_ITERATE, vlx_ioctl_vsu_iterate)
VLX_IOCTL_SLOT(VSU_ERASE, vlx_ioctl_vsu_erase)
VLX_IOCTL_SLOT(VSU_GET_STATE, vlx_ioctl_vsu_get_state)
VLX_IOCTL_SLOT(VSU_GET_RANGES, vlx_ioctl_vsu_get_ranges)

#undef VLX_IOCTL_SLOT
