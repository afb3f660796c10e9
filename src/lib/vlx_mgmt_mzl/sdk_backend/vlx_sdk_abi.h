/* Record layouts of the outside device SDK (libvlx.so) as this project
 * binds it, shared by the provider's back end and the test stand-in.
 *
 * Every record starts with a 32-bit version word (VLX_SDK_RECORD_VERSION)
 * and is otherwise zeroed by its owner, the caller. Records of plain fields
 * are kept as their size in bytes with the fields at named offsets
 * (VLX_<RECORD>_<FIELD>): readers copy a field out at its offset, so the
 * record carries no padding of its own and a field may sit unaligned. A
 * record that holds an address is a real structure with 64-bit address
 * fields on 8-byte boundaries; its layout is pinned below.
 *
 * Plain C11; also compiled as C++. */
#ifndef VLX_SDK_ABI_H
#define VLX_SDK_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define VLX_SDK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VLX_SDK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

enum { VLX_SDK_RECORD_VERSION = 7 };

/* Status enumerations of the SDK: 0 is success everywhere. */
typedef int32_t vlx_status_result_t;
typedef int32_t vlx_vol_mgmt_result_t;
typedef int32_t vlx_quillon_format_status_t;
typedef int32_t vlx_quillon_prealloc_status_t;
typedef int32_t vlx_quillon_detach_status_t;
typedef int32_t vlx_quillon_extender_status_t;
typedef int32_t vlx_quillon_update_status_t;
typedef int32_t vlx_quillon_attach_status_t;
typedef int32_t vlx_quillon_nzr_ver_status_t;

/* A record of plain fields: the version word and the rest as bytes. */
#define VLX_SDK_RECORD(name, size)                  \
  typedef struct name {                             \
    uint32_t version;                               \
    unsigned char bytes[(size) - 4];                \
  } name;                                           \
  VLX_SDK_STATIC_ASSERT(sizeof(name) == (size), #name " size")

VLX_SDK_RECORD(vlx_quillon_product_info, 1704);
VLX_SDK_RECORD(vlx_quillon_alt_info, 260);
VLX_SDK_RECORD(vlx_pci_info, 48);
VLX_SDK_RECORD(vlx_quillon_dynamic_pci_info, 12);
VLX_SDK_RECORD(vlx_firmware_version_info, 52);
VLX_SDK_RECORD(vlx_firmware_barrier, 312);
VLX_SDK_RECORD(vlx_quillon_temperatures, 8);
VLX_SDK_RECORD(vlx_quillon_adapter_info, 200);
VLX_SDK_RECORD(vlx_quillon_media_info, 12);
VLX_SDK_RECORD(vlx_quillon_device_identifiers, 460);
VLX_SDK_RECORD(vlx_quillon_state_info_t, 12);
VLX_SDK_RECORD(vlx_quillon_driver_ver_info, 276);
VLX_SDK_RECORD(vlx_quillon_write_throttling, 12);
VLX_SDK_RECORD(vlx_quillon_temperature_setpoints, 8);
VLX_SDK_RECORD(vlx_quillon_power_setpoints, 12);
VLX_SDK_RECORD(vlx_quillon_usage_internal, 92);
VLX_SDK_RECORD(vlx_quillon_health, 12);
VLX_SDK_RECORD(vlx_quillon_static_format_info, 36);
VLX_SDK_RECORD(vlx_quillon_settings, 8);
VLX_SDK_RECORD(vlx_quillon_write_regulation_stats, 36);
VLX_SDK_RECORD(vlx_quillon_capabilities, 16);
VLX_SDK_RECORD(vlx_quillon_channel_geometry_info, 56);
VLX_SDK_RECORD(vlx_quillon_lifetime_extender_state_t, 20);
VLX_SDK_RECORD(vlx_quillon_leb_stats, 36);
VLX_SDK_RECORD(vlx_quillon_groomer_info, 44);
VLX_SDK_RECORD(vlx_quillon_dynamic_format_info, 72);
VLX_SDK_RECORD(vlx_quillon_prealloc_info, 12);
VLX_SDK_RECORD(vlx_quillon_power_usage, 36);
VLX_SDK_RECORD(vlx_quillon_format_sizes, 48);
VLX_SDK_RECORD(vlx_sysinfo_memory, 64);
VLX_SDK_RECORD(vlx_trim_status, 12);
VLX_SDK_RECORD(vlx_quillon_capacity, 44);
/* Requests of plain fields. */
VLX_SDK_RECORD(vlx_quillon_attach_request, 8);
VLX_SDK_RECORD(vlx_quillon_detach_request, 12);
VLX_SDK_RECORD(vlx_quillon_format_request, 48);
VLX_SDK_RECORD(vlx_prealloc_request, 8);
VLX_SDK_RECORD(vlx_trim_request, 8);

/* Field offsets of the plain records. */
enum {
  VLX_PRODUCT_INFO_SERIAL = 4,           /* uint64 */
  VLX_PCI_INFO_BUS = 4,                  /* uint8 */
  VLX_PCI_INFO_DEVICE = 5,               /* uint8 */
  VLX_PCI_INFO_FUNCTION = 6,             /* uint8 */
  VLX_PCI_INFO_VENDOR_ID = 8,            /* 32-bit word, the id in its low half */
  VLX_PCI_INFO_DEVICE_ID = 12,           /* 32-bit word, the id in its low half */
  VLX_PCI_INFO_SLOT_NUMBER = 16,         /* uint8, valid when the next byte is set */
  VLX_PCI_INFO_SLOT_VALID = 17,          /* uint8 */
  VLX_PCI_INFO_SUBSYS_VENDOR_ID = 18,    /* uint16 */
  VLX_PCI_INFO_SUBSYS_DEVICE_ID = 20,    /* 32-bit word, the id in its low half */
  VLX_FW_VERSION_REVISION = 4,           /* uint32 each */
  VLX_FW_VERSION_MAJOR = 8,
  VLX_FW_VERSION_MINOR = 12,
  VLX_FW_VERSION_MICRO = 16,
  VLX_BARRIER_REVISION = 4,              /* the module's firmware, uint32 each */
  VLX_BARRIER_MAJOR = 8,
  VLX_BARRIER_MINOR = 12,
  VLX_BARRIER_MICRO = 16,
  VLX_BARRIER_VERSION_0 = 296,           /* the barrier's four numbers */
  VLX_BARRIER_VERSION_1 = 300,
  VLX_BARRIER_VERSION_2 = 304,
  VLX_BARRIER_VERSION_3 = 308,
  VLX_ADAPTER_INFO_SLOT_KIND = 4,        /* uint32 */
  VLX_ADAPTER_INFO_SLOT_INDEX = 8,       /* uint32 */
  VLX_ADAPTER_INFO_SERIAL = 12,          /* uint64 */
  VLX_DEVICE_ID_CONTROL_NAME = 4,        /* text, 100 bytes */
  VLX_DEVICE_ID_BLOCK_NAME = 104,        /* text */
  VLX_DEVICE_ID_NAME_SIZE = 100,
  VLX_DEVICE_STATE_WORD = 4,             /* uint32 */
  VLX_GEOMETRY_LEB_COUNT = 8,            /* uint32 */
  VLX_FORMAT_SIZES_SECTOR_SIZE = 4,      /* uint32, input */
  VLX_FORMAT_SIZES_OVERFORMAT = 8,       /* uint64 MiB */
  VLX_FORMAT_SIZES_DEFAULT = 16,         /* uint64 MiB */
  VLX_FORMAT_SIZES_SPARSE = 28,          /* uint64 MiB */
  VLX_STATIC_FORMAT_DEFAULT_SECTOR = 12, /* uint32 */
  VLX_STATIC_FORMAT_MIN_SECTOR = 16,
  VLX_STATIC_FORMAT_MAX_SECTOR = 20,
  VLX_STATIC_FORMAT_POWER_OF_TWO = 24,   /* uint8 */
  VLX_STATIC_FORMAT_MULTIPLIER = 28,     /* uint32 */
  VLX_STATIC_FORMAT_NO_OVERFORMAT = 32,  /* uint8 */
  VLX_STATIC_FORMAT_MUST_FORCE = 33,     /* uint8 */
  VLX_POWER_USAGE_BUS_WATTS = 20,        /* float */
  VLX_TEMP_SETPOINT_HIGH = 4,            /* int8 Celsius each */
  VLX_TEMP_SETPOINT_SHUTDOWN = 5,
  VLX_TEMP_SETPOINT_INTERNAL_WARN = 6,
  VLX_SYSMEM_TOTAL_PHYSICAL = 4,         /* uint64 */
  VLX_WRITE_REGULATION_LEVEL = 4,        /* uint32, input */
  VLX_PREALLOC_REQUEST_STATE = 4,        /* uint8 */
  VLX_TRIM_REQUEST_ENABLED = 4,          /* uint8 */
  VLX_ATTACH_REQUEST_WORD = 4,           /* uint32 */
  VLX_DETACH_REQUEST_MODE = 4,           /* uint32 */
  VLX_DETACH_REQUEST_FORCE = 8,          /* uint8 */
  VLX_FORMAT_REQUEST_WORD4 = 4,          /* uint32 */
  VLX_FORMAT_REQUEST_FORCE = 8,          /* uint8 */
  VLX_FORMAT_REQUEST_SIZE_MIB = 12,      /* uint64: low word +12, high +16 */
  VLX_FORMAT_REQUEST_WORD20 = 20,        /* uint32 */
  VLX_FORMAT_REQUEST_SECTOR_SIZE = 24,   /* uint32 */
  VLX_FORMAT_REQUEST_WORD28 = 28,        /* uint32 */
  VLX_FORMAT_REQUEST_PLAIN_RESULT = 32   /* uint8, written by the plain form */
};

/* The archive's firmware version: four words and no version word. */
typedef struct vlx_firmware_version {
  uint32_t revision;
  uint32_t major;
  uint32_t minor;
  uint32_t micro;
} vlx_firmware_version;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_firmware_version) == 16, "firmware version size");

/* The per-module handle record. The caller fills version, by_index, index
 * and path; the SDK owns the rest: open_state points at its open-handle
 * state (whose second 32-bit word is the raw device handle), open is
 * non-zero while the handle is open, module is the SDK's own note of which
 * module an enumeration step named. */
typedef struct vlx_quillon_handle {
  uint32_t version;
  uint32_t by_index;  /* 1 when no device name is given */
  uint32_t index;     /* module index when chosen by index */
  uint32_t reserved0;
  const char* path;   /* device name, or null */
  void* open_state;
  uint8_t open;
  uint8_t reserved1[3];
  uint32_t module;
  uint8_t reserved2[8];
} vlx_quillon_handle;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_quillon_handle) == 48, "handle size");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_quillon_handle, by_index) == 4, "handle +4");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_quillon_handle, index) == 8, "handle +8");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_quillon_handle, path) == 16, "handle path");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_quillon_handle, open_state) == 24, "handle state");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_quillon_handle, open) == 32, "handle open byte");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_quillon_handle, module) == 36, "handle module");

/* Enumeration record: the version word and three words of the SDK's. */
typedef struct vlx_quillon_enum {
  uint32_t version;
  uint32_t words[3];
} vlx_quillon_enum;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_quillon_enum) == 16, "enumeration record size");

/* Progress of an extended operation: the callback gets a 64-bit value, a
 * signed 16-bit progress and the context. */
typedef void (*vlx_progress_fn)(uint64_t value, int16_t progress, void* context);
typedef struct vlx_progress {
  uint32_t version;
  uint32_t zero0;
  uint32_t zero1;
  uint32_t total;  /* 100 */
  vlx_progress_fn callback;
  void* context;
} vlx_progress;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_progress) == 32, "progress size");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_progress, total) == 12, "progress total");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_progress, callback) == 16, "progress callback");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_progress, context) == 24, "progress context");

/* The plain forms' progress record: the same without the version word. */
typedef struct vlx_plain_progress {
  uint32_t zero0;
  uint32_t zero1;
  uint32_t total;
  uint32_t reserved;
  vlx_progress_fn callback;
  void* context;
} vlx_plain_progress;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_plain_progress) == 32, "plain progress size");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_plain_progress, callback) == 16, "plain progress callback");

/* Head of every plain request: the module named as in the handle record. */
typedef struct vlx_plain_head {
  uint32_t version;
  uint32_t zero;
  uint32_t by_index;
  uint32_t index;
  const char* path;
} vlx_plain_head;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_plain_head) == 24, "plain head size");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_plain_head, by_index) == 8, "plain head +8");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_plain_head, path) == 16, "plain head path");

typedef struct vlx_format_plain_request {
  vlx_plain_head head;
  uint32_t word4;        /* +24: format request +4 */
  uint32_t size_low;     /* +28: format request +12 */
  uint32_t size_high;    /* +32: format request +16 */
  uint32_t word20;       /* +36: format request +20 */
  uint32_t reserved0;
  uint8_t force;         /* +44: format request +8 */
  uint8_t zero;          /* +45 */
  uint8_t reserved1[2];
  uint32_t sector_size;  /* +48: format request +24 */
  uint32_t word28;       /* +52: format request +28 */
  vlx_plain_progress* progress;
} vlx_format_plain_request;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_format_plain_request) == 64, "format plain size");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_format_plain_request, word4) == 24, "format plain +24");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_format_plain_request, word20) == 36, "format plain +36");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_format_plain_request, force) == 44, "format plain +44");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_format_plain_request, sector_size) == 48, "format plain +48");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_format_plain_request, word28) == 52, "format plain +52");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_format_plain_request, progress) == 56, "format plain progress");
typedef struct vlx_format_status_record {
  int32_t status;
  uint32_t word;  /* its low byte lands in format request +32 */
} vlx_format_status_record;

/* Firmware update request: the archive path is an address. */
typedef struct vlx_quillon_update_request {
  uint32_t version;
  uint32_t reserved0;
  const char* archive_path;
  uint8_t bypass_check;
  uint8_t pretend;
  uint8_t reserved1[6];
} vlx_quillon_update_request;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_quillon_update_request) == 24, "update request size");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_quillon_update_request, archive_path) == 8, "update path");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_quillon_update_request, bypass_check) == 16, "update bypass");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_quillon_update_request, pretend) == 17, "update pretend");
typedef struct vlx_update_plain_request {
  vlx_plain_head head;
  const char* archive_path;
  vlx_plain_progress* progress;
  uint8_t bypass_check;
  uint8_t pretend;
  uint8_t reserved[6];
} vlx_update_plain_request;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_update_plain_request) == 48, "update plain size");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_update_plain_request, archive_path) == 24, "update plain path");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_update_plain_request, progress) == 32, "update plain progress");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_update_plain_request, bypass_check) == 40, "update plain bypass");
typedef struct vlx_update_status_record {
  int32_t status;
} vlx_update_status_record;

typedef struct vlx_detach_plain_request {
  vlx_plain_head head;
  uint32_t mode;       /* +24: detach request +4 */
  uint8_t mode_low;    /* +28: its low byte */
  uint8_t reserved[3];
  vlx_plain_progress* progress;
} vlx_detach_plain_request;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_detach_plain_request) == 40, "detach plain size");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_detach_plain_request, mode) == 24, "detach plain +24");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_detach_plain_request, progress) == 32, "detach plain progress");
typedef struct vlx_detach_status_record {
  int32_t status;
} vlx_detach_status_record;

typedef struct vlx_attach_plain_request {
  vlx_plain_head head;
  vlx_plain_progress* progress;
} vlx_attach_plain_request;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_attach_plain_request) == 32, "attach plain size");
typedef struct vlx_attach_status_record {
  int32_t status;
} vlx_attach_status_record;

/* Archive firmware version request: the archive path is an address. */
typedef struct vlx_nzr_ver_request {
  uint32_t version;
  uint32_t reserved;
  const char* archive_path;
} vlx_nzr_ver_request;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_nzr_ver_request) == 16, "archive version request size");
typedef struct vlx_nzr_ver_plain_request {
  vlx_plain_head head;
  const char* archive_path;
} vlx_nzr_ver_plain_request;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_nzr_ver_plain_request) == 32, "archive version plain size");
typedef struct vlx_nzr_ver_status_record {
  int32_t status;
  uint32_t words[4];  /* +8, +12, +16 are the archive's major, minor, micro */
} vlx_nzr_ver_status_record;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_nzr_ver_status_record) == 20, "archive version status size");

/* Erase counts: the request points at count entries of 12 bytes. */
typedef struct vlx_quillon_leb_erase_count_entry {
  uint32_t version;
  uint32_t erase_count;
  uint8_t bad;
  uint8_t reserved[3];
} vlx_quillon_leb_erase_count_entry;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_quillon_leb_erase_count_entry) == 12, "erase-count entry size");
typedef struct vlx_quillon_leb_erase_counts {
  uint32_t version;
  uint32_t reserved0;
  uint32_t count;
  uint32_t reserved1;
  vlx_quillon_leb_erase_count_entry* entries;
} vlx_quillon_leb_erase_counts;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_quillon_leb_erase_counts) == 24, "erase-count request size");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_quillon_leb_erase_counts, count) == 8, "erase-count +8");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_quillon_leb_erase_counts, entries) == 16, "erase-count array");

/* Lifetime extender: enable byte and target date. */
typedef struct vlx_lifetime_extender_request {
  uint32_t version;
  uint8_t enable;
  uint8_t reserved[3];
  int64_t target_date;
} vlx_lifetime_extender_request;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_lifetime_extender_request) == 16, "extender request size");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_lifetime_extender_request, enable) == 4, "extender +4");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_lifetime_extender_request, target_date) == 8, "extender +8");

typedef struct vlx_trim_status_record {
  int32_t status;
  uint32_t word;
} vlx_trim_status_record;

/* Media event log request: the text is an address. */
typedef struct vlx_quillon_mel_request {
  uint32_t version;
  uint32_t reserved0;
  char* text;
  uint8_t pretty_print;
  uint8_t reserved1[7];
} vlx_quillon_mel_request;
VLX_SDK_STATIC_ASSERT(sizeof(vlx_quillon_mel_request) == 24, "event log request size");
VLX_SDK_STATIC_ASSERT(offsetof(vlx_quillon_mel_request, text) == 8, "event log text");

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* VLX_SDK_ABI_H */
