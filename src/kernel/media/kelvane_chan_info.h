// The PCI identity of an adapter and its beacon (locate light) switch: the
// queries behind the data device's PCI-information and port-status control
// requests.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct kelvane_adapter;

// PCI identity record, 24 bytes, little-endian (the host's byte order).
struct kelvane_pci_info {
  uint8_t bus;
  uint8_t device;  // device number: bits 3-7 of the device-function number
  uint8_t function;
  uint8_t slot;                // physical slot number, 0 when unknown
  uint32_t vendor;             // 16-bit vendor id
  uint32_t device_id;
  uint16_t subsystem_vendor;
  uint16_t subsystem_device;
  uint16_t domain;
  uint8_t reserved[6];         // zero
};
static_assert(sizeof(struct kelvane_pci_info) == 24, "PCI identity record is 24 bytes");
static_assert(offsetof(struct kelvane_pci_info, vendor) == 4 && offsetof(struct kelvane_pci_info, device_id) == 8 &&
                  offsetof(struct kelvane_pci_info, subsystem_vendor) == 12 &&
                  offsetof(struct kelvane_pci_info, subsystem_device) == 14 &&
                  offsetof(struct kelvane_pci_info, domain) == 16 && offsetof(struct kelvane_pci_info, reserved) == 18,
              "PCI identity record layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the PCI identity record is stored in host order");

// Values of the beacon word (vortel_channel::beacon of the adapter's first
// channel).
inline constexpr uint32_t KELVANE_BEACON_OFF = 1;
inline constexpr uint32_t KELVANE_BEACON_ON = 2;

// Beacon commands.
inline constexpr uint32_t KELVANE_BEACON_CMD_SET_ON = 1;  // any other value but 2 sets it off
inline constexpr uint32_t KELVANE_BEACON_CMD_QUERY = 2;   // answers 1 (on) or 0 in *command

// Zeroes *info and fills it from the adapter's PCI function; always 0.
int kelvane_get_pci_info(struct kelvane_adapter *adapter, struct kelvane_pci_info *info);
// Asks or sets the beacon; a set refreshes the activity LEDs unless the first
// channel has VORTEL_CF_SMP_RUNNING. Always 0; without a first channel a
// query answers 0 and a set changes nothing.
int kelvane_beacon_control(struct kelvane_adapter *adapter, uint32_t *command);
