// The status tool's device tree: the host and cluster texts, and every
// adapter with its flash modules and each module's storage units, each level
// holding the texts its field table made. Modules are filed under their
// adapter by the adapter's serial number. The tree owns every text, entry,
// array and handle in it; module and adapter handles stay open while it
// lives, for the reports' own reads.
#pragma once

#include <cstdint>
#include <cstdio>

#include "status_fields.h"
#include "status_library.h"

namespace vlx_status {

// Room for 129 characters of serial number and the terminator.
constexpr size_t adapter_serial_chars = 129;

struct vsu_entry {
  mzl_handle_t handle;
  char *slots[vsu_field_count];
};

struct module_entry {
  mzl_handle_t handle;
  char *slots[nbm_field_count];
  uint16_t vsu_count;
  vsu_entry **vsus;
};

struct adapter_entry {
  char serial[adapter_serial_chars + 1];  // empty for an unknown adapter
  mzl_handle_t handle;                     // null when it could not be made
  char *slots[adapter_field_count];
  // The adapter could not be made, opened or identified by serial number:
  // such an entry holds one module and is never shared.
  uint8_t unknown;
  uint16_t module_count;
  module_entry **modules;
};

struct device_tree {
  char *host_slots[host_field_count];
  char *cluster_slots[cluster_field_count];
  uint16_t adapter_count;
  adapter_entry **adapters;  // in the order first met
  uint16_t opened_count;     // modules opened
  uint16_t locked_count;     // modules another process holds
  // Adapters by board kind, counted once per adapter entry with a serial.
  uint16_t plain_adapter_count;    // kinds 0, 5 to 11, 14, 15
  uint16_t tessaly_adapter_count;  // kind 2
  uint16_t duo_adapter_count;      // kinds 1, 13
  uint16_t brannock_adapter_count; // kinds 3, 4
  uint16_t unknown_adapter_count;  // kind 12, above 15, or none
};

// Builds the tree of the module `device` names (a control-device path or a
// name the library accepts), or of every module when `device` is null.
// Locked modules and the iterate failure are reported on `errors`, a named
// device that does not open on `out`. Null when the named device does not
// open or the walk over the modules ends with an error.
device_tree *build_device_tree(const char *device, bool show_unavailable, bool unavailable_detail, FILE *out,
                               FILE *errors, const status_library &lib = default_status_library);

// Destroys every handle and frees every text, entry and array, then the tree.
void free_device_tree(device_tree *tree, const status_library &lib = default_status_library);

}  // namespace vlx_status
