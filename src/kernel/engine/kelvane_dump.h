// Register and state dumps of a channel: the full register dump (every
// hardware block of the channel, then the software state, the PCI status
// counters and PCI configuration space), the software-state dump, the dump
// of one request, the PCIe error counters, the firmware version lines and
// the dumps of every card. Everything goes to the kernel log as
// informational lines (except the optional leading error line); a dump
// changes nothing on the card or in the channel, and reads no register whose
// read would (the tool-busy register, the data engines' control registers).
// A card that lost its bus enumeration is not read at all.
#pragma once

#include <stdint.h>

struct kelvane_request;
struct vortel_channel;

// Optional message line ("vlxerr" with `error`, else "vlxinf"), the register
// dump while the card is reachable, then the software state (its flush part
// under the flush-completion lock when `lock` is set), the PCI status
// counters and PCI configuration space.
void kelvane_dump_registers(vortel_channel *ch, int error, const char *message, int lock);
// The same with no message and lock 1, under the channel's issue lock.
void kelvane_dump_registers_locked(vortel_channel *ch);
// Every card of the driver's device list: "Kelvane @ %p", then its
// channel's register dump (or software state).
void kelvane_dump_all(void);
void kelvane_dump_all_software_state(void);

void kelvane_dump_software_state(vortel_channel *ch, int lock);
void kelvane_request_dump(const kelvane_request *req, const char *prefix);
// The PCIe error counters of configuration space: 0, or the error of a
// failed read of the second counter register.
int kelvane_dump_pcie_counters(vortel_channel *ch);
void kelvane_dump_pci_status_counters(vortel_channel *ch);
void kelvane_dump_pci_config(vortel_channel *ch);
void kelvane_print_firmware_version(vortel_channel *ch);
// The newest `count` entries (at most 131072) of the host command queue.
void kelvane_print_hcq_tail(vortel_channel *ch, uint32_t count);
inline constexpr uint32_t KELVANE_PCI_STATUS_COUNTERS = 12;
void kelvane_pci_status_counters_read(vortel_channel *ch, uint32_t out[KELVANE_PCI_STATUS_COUNTERS]);

// The dump control request's flags: 0 or bit 0 the locked register dump,
// else bit 1 the PCIe counters; anything else -22.
int kelvane_dump_request(vortel_channel *ch, uint32_t flags);

// A channel-block register as the dump reads it: directly, or through the
// indirect path on cards reached that way.
uint32_t kelvane_dump_csr_read(vortel_channel *ch, uint32_t reg);
