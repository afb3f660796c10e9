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

// Configuration table and info tree.
VLX_IOCTL_SLOT(CONFIG_GET_SIZE, vlx_ioctl_config_get_size)
VLX_IOCTL_SLOT(CONFIG_GET, vlx_ioctl_config_get)
VLX_IOCTL_SLOT(CONFIG_SET, vlx_ioctl_config_set)
VLX_IOCTL_SLOT(CONFIG_ENUMERATE, vlx_ioctl_config_enumerate)
VLX_IOCTL_SLOT(INFO_PROC, vlx_ioctl_info_proc)

#undef VLX_IOCTL_SLOT
