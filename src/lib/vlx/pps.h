// The client of a flash module's persistent parameter store: values kept by
// the driver under a key of a 16-bit client id and a 16-bit key id, with
// clients registered by UUID. A self-contained layer over the store's
// control requests with its own device descriptors, open counting, device
// enumeration and result codes; nothing else in the library calls it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vlx/uvxc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum pps_result_t {
  PPS_OK = 0,
  PPS_ERR_OPEN = 1,         // the device would not open or was not found; ENODEV
  PPS_ERR_OTHER = 2,        // another failure, an unsupported kind or an old record version
  PPS_ERR_PERMISSION = 3,   // the device may not be opened
  PPS_ERR_NO_MEMORY = 5,
  PPS_ERR_PCI_ONLY = 6,     // the descriptor names a card reached without the driver
  PPS_ERR_NO_DRIVER = 7,
  PPS_ERR_INVALID = 8,      // EINVAL, a bad descriptor or record version, a missing buffer
  PPS_ERR_NO_SPACE = 10,    // ENOSPC, EFBIG, or a buffer smaller than the value
  PPS_PROBE_ENXIO = 13,
  PPS_PROBE_ENOENT = 15,
  PPS_ERR_KEY_VERSION = 16, // a key version below 6 or above 65530
  PPS_ERR_KEY_CLIENT = 17,  // client id 0xFFFF
  PPS_ERR_KEY_ID = 18,      // key id 0xFFFF
  PPS_ERR_NOT_FOUND = 19,   // ENOENT; also a null iterator
  PPS_ERR_ENXIO = 20,
} pps_result_t;

#define PPS_VERSION_CURRENT 6
#define PPS_KEY_VERSION_MIN 6
#define PPS_KEY_VERSION_MAX 65530

enum pps_device_kind {
  PPS_DEVICE_PATH = 0,   // a control-device path
  PPS_DEVICE_INDEX = 1,  // a control-device number
  PPS_DEVICE_OPEN_V1 = 2,  // a version 1 or 2 descriptor while it is open
  PPS_DEVICE_PCI = 3,    // a card found on the PCI bus by enumeration
  PPS_DEVICE_PCI_ADDRESS = 4,
};

// A device descriptor, owned by the caller. Versions 1 to 2047 are
// accepted; 1 and 2 support only the path and number kinds and keep their
// open state in `kind`.
typedef struct pps_device_t {
  uint32_t version;
  uint32_t kind;
  uint32_t index;
  const char *path;
  uvxc_device *dev;
  uint8_t open_count;
  const char *pci_address;
  uint16_t domain;
  uint8_t bus, device, function;
  const void *pci_record;
} pps_device_t;

// A key with its value: a 16-byte header and the value bytes.
typedef struct pps_key_t {
  uint16_t version;
  uint16_t client;
  uint16_t reserved4;
  uint16_t key;
  uint32_t capacity;
  uint32_t length;
} pps_key_t;

typedef struct pps_info_t {
  uint32_t word[6];
} pps_info_t;

typedef struct pps_format_params_t {
  uint8_t flag;
  uint32_t word[2];
} pps_format_params_t;

typedef struct pps_enumerator_t {
  int next;
} pps_enumerator_t;

typedef struct pps_iterator_t pps_iterator_t;

// The version enumeration stamps into new descriptors (6 until set).
pps_result_t pps_set_version(uint32_t version);
pps_result_t pps_device_copy(pps_device_t *out, const pps_device_t *in);
// The control devices 0 to 254 that open, as number descriptors; PPS_ERR_OPEN
// after the last. Cards without a driver are not found: the table of them
// is built from the control devices.
pps_result_t pps_devices_first(pps_enumerator_t *e, pps_device_t *out);
pps_result_t pps_devices_next(pps_enumerator_t *e, pps_device_t *out);
// Up to n newly allocated descriptors; the count. Free with pps_free_list.
size_t pps_devices_list(pps_device_t **array, size_t n);
void pps_free_list(pps_device_t **array, size_t n);

// Counted: the first open opens the control device, the last close closes
// it.
pps_result_t pps_device_open(pps_device_t *d);
pps_result_t pps_device_close(pps_device_t *d);

pps_result_t pps_probe(pps_device_t *d);
pps_result_t pps_get_info(pps_device_t *d, pps_info_t *out);
pps_result_t pps_format(pps_device_t *d, const pps_format_params_t *params);
pps_result_t pps_set_value(pps_device_t *d, uint32_t version, uint16_t client, uint16_t key, const void *bytes,
                           uint32_t length);
// Reports the stored length; copies the value only when it fits `size`.
pps_result_t pps_get_value(pps_device_t *d, uint32_t version, uint16_t client, uint16_t key, void *buffer,
                           uint32_t size, uint32_t *length);
pps_result_t pps_delete_value(pps_device_t *d, uint32_t version, uint16_t client, uint16_t key);
pps_result_t pps_iterate_begin(pps_device_t *d, uint16_t client, uint16_t key, pps_iterator_t **out,
                               pps_key_t *first);
pps_result_t pps_iterate_next(pps_iterator_t *it, pps_key_t *out);
void pps_iterator_free(pps_iterator_t *it);
pps_result_t pps_client_register(pps_device_t *d, const uint8_t uuid[16], uint16_t *id);
pps_result_t pps_client_lookup(pps_device_t *d, const uint8_t uuid[16], uint16_t *id);
pps_result_t pps_client_uuid(pps_device_t *d, uint16_t id, uint8_t uuid[16]);
pps_result_t pps_client_release(pps_device_t *d, uint16_t id);

#ifdef __cplusplus
}
#endif
