/* The driver's user-space interface: the control requests of a control
 * device (/dev/vxc<N>) and their argument records.
 *
 * Plain C, shared by the driver and the device library: it includes only
 * <stdint.h> and <stddef.h> and nothing of the driver. The request table is
 * data (vortel_ioctl.def); this header expands it into one constant per
 * request, the admission table and the lookup by number. The records are
 * little-endian, laid out byte for byte as the driver copies them; every
 * size and every offset that either side reads is pinned below, so a change
 * that moves a field fails to build. */
#ifndef VORTEL_IOCTL_H
#define VORTEL_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VORTEL_UAPI_ASSERT(cond, msg) static_assert(cond, msg)
#define VORTEL_UAPI_CONST inline constexpr uint32_t
#define VORTEL_UAPI_TABLE inline constexpr
extern "C" {
#else
#define VORTEL_UAPI_ASSERT(cond, msg) _Static_assert(cond, msg)
#define VORTEL_UAPI_CONST static const uint32_t
#define VORTEL_UAPI_TABLE static const
#endif

#define VORTEL_UAPI_PIN(type, field, off) \
  VORTEL_UAPI_ASSERT(offsetof(struct type, field) == (off), #type "." #field " at " #off)
#define VORTEL_UAPI_SIZE(type, bytes) \
  VORTEL_UAPI_ASSERT(sizeof(struct type) == (bytes), #type " is " #bytes " bytes")

/* ---- The request table ------------------------------------------------ */

/* Request number fields (the standard encoding). */
#define VORTEL_IOCTL_TYPE 0x68u /* 'h' */
#define VORTEL_IOCTL_NR(number) ((uint32_t)(number) & 0xffu)
#define VORTEL_IOCTL_TYPE_OF(number) (((uint32_t)(number) >> 8) & 0xffu)
#define VORTEL_IOCTL_SIZE_OF(number) (((uint32_t)(number) >> 16) & 0x3fffu)
#define VORTEL_IOCTL_DIR_OF(number) ((uint32_t)(number) >> 30)

/* Control-interface version that this header describes. */
#define VORTEL_IOCTL_API_MAJOR 63
#define VORTEL_IOCTL_API_MINOR 5

/* VORTEL_IOCTL_<NAME>: the full request number. */
#define VORTEL_IOCTL_ROW(nr, name, number, size, lock, minimal) \
  VORTEL_UAPI_CONST VORTEL_IOCTL_##name = number##u;
#define VORTEL_IOCTL_W_ROW(nr, name, number, size) VORTEL_UAPI_CONST VORTEL_IOCTL_##name = number##u;
#include "vortel_ioctl.def"

/* VORTEL_IOCTL_ROW_<NAME>: the row's position in vortel_ioctl_rows. */
enum vortel_ioctl_row_index {
#define VORTEL_IOCTL_ROW(nr, name, number, size, lock, minimal) VORTEL_IOCTL_ROW_##name,
#include "vortel_ioctl.def"
  VORTEL_IOCTL_COUNT /* 118 */
};

/* Admission while the device lock is held. */
enum vortel_ioctl_lock_admission {
  VORTEL_ADMIT_LOCK_NO = 0,
  VORTEL_ADMIT_LOCK_YES = 1,
  VORTEL_ADMIT_LOCK_OWNER = 2 /* only when the record's owner is the lock owner */
};
/* Admission in minimal mode. */
enum vortel_ioctl_minimal_admission { VORTEL_ADMIT_MIN_NO = 0, VORTEL_ADMIT_MIN_YES = 1 };

struct vortel_ioctl_row {
  uint32_t nr;
  uint32_t number;
  uint32_t size; /* argument record bytes */
  uint8_t lock;    /* enum vortel_ioctl_lock_admission */
  uint8_t minimal; /* enum vortel_ioctl_minimal_admission */
  const char *name;
};

/* One row per request, in request-index order. */
VORTEL_UAPI_TABLE struct vortel_ioctl_row vortel_ioctl_rows[VORTEL_IOCTL_COUNT] = {
#define VORTEL_IOCTL_ROW(nr, name, number, size, lock, minimal) \
  {nr, number##u, size, VORTEL_ADMIT_##lock, VORTEL_ADMIT_##minimal, "VORTEL_IOCTL_" #name},
#include "vortel_ioctl.def"
};

/* The row whose number is exactly `number` (type, size and direction bits
 * included), or null. The rows are sorted by index, so the index picks the
 * only candidate. */
static inline const struct vortel_ioctl_row *vortel_ioctl_find(uint32_t number) {
  size_t lo = 0, hi = VORTEL_IOCTL_COUNT;
  uint32_t nr = VORTEL_IOCTL_NR(number);
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (vortel_ioctl_rows[mid].nr < nr) lo = mid + 1;
    else hi = mid;
  }
  if (lo < VORTEL_IOCTL_COUNT && vortel_ioctl_rows[lo].number == number) return &vortel_ioctl_rows[lo];
  return NULL;
}

/* True for the two type 'w' numbers. */
static inline int vortel_ioctl_is_w(uint32_t number) {
  return number == VORTEL_IOCTL_W_FB || number == VORTEL_IOCTL_W_FC;
}

/* ---- Version, identity and driver information ------------------------ */

/* VORTEL_IOCTL_GET_API_VERSION */
struct vortel_api_version_arg {
  int32_t major; /* 63 */
  int32_t minor; /* 5 */
};
VORTEL_UAPI_SIZE(vortel_api_version_arg, 8);
VORTEL_UAPI_PIN(vortel_api_version_arg, minor, 4);

#define VORTEL_DRIVER_MODE_NORMAL 1
#define VORTEL_DRIVER_MODE_MINIMAL 2
#define VORTEL_VERSION_TEXT_BYTES 1024

/* VORTEL_IOCTL_GET_DRIVER_INFO; every byte not named is 0. */
struct vortel_driver_info_arg {
  int32_t mode; /* VORTEL_DRIVER_MODE_* */
  int32_t api_major;
  int32_t api_minor;
  int32_t reserved12;
  int32_t reserved16;
  uint32_t major;
  uint32_t minor;
  uint32_t micro;
  uint32_t build;
  uint8_t leb_map_present;
  uint8_t upgrade_in_progress;
  uint8_t reserved38[2];
  char version_text[VORTEL_VERSION_TEXT_BYTES];
};
VORTEL_UAPI_SIZE(vortel_driver_info_arg, 1064);
VORTEL_UAPI_PIN(vortel_driver_info_arg, api_major, 4);
VORTEL_UAPI_PIN(vortel_driver_info_arg, api_minor, 8);
VORTEL_UAPI_PIN(vortel_driver_info_arg, major, 20);
VORTEL_UAPI_PIN(vortel_driver_info_arg, minor, 24);
VORTEL_UAPI_PIN(vortel_driver_info_arg, micro, 28);
VORTEL_UAPI_PIN(vortel_driver_info_arg, build, 32);
VORTEL_UAPI_PIN(vortel_driver_info_arg, leb_map_present, 36);
VORTEL_UAPI_PIN(vortel_driver_info_arg, upgrade_in_progress, 37);
VORTEL_UAPI_PIN(vortel_driver_info_arg, version_text, 40);

/* VORTEL_IOCTL_GET_DRIVER_VERSION: the version text with its NUL. */
struct vortel_driver_version_arg {
  char text[VORTEL_VERSION_TEXT_BYTES];
};
VORTEL_UAPI_SIZE(vortel_driver_version_arg, 1024);

#define VORTEL_OBJECT_CONTROL_DEVICE 2

/* VORTEL_IOCTL_IDENTIFY; bytes not named go back as they came. */
struct vortel_identify_arg {
  int32_t reserved0;
  int32_t object_type; /* 2 for a control device */
  char client_name[33];
  char control_name[33];
  uint8_t reserved74[6];
  int32_t api_major;
  int32_t api_minor;
};
VORTEL_UAPI_SIZE(vortel_identify_arg, 88);
VORTEL_UAPI_PIN(vortel_identify_arg, object_type, 4);
VORTEL_UAPI_PIN(vortel_identify_arg, client_name, 8);
VORTEL_UAPI_PIN(vortel_identify_arg, control_name, 41);
VORTEL_UAPI_PIN(vortel_identify_arg, api_major, 80);
VORTEL_UAPI_PIN(vortel_identify_arg, api_minor, 84);

/* VORTEL_IOCTL_GET_PCI_INFO. The domain is 16 bits wide and bytes 18 and 19
 * are zero, so the 32-bit little-endian domain at 16 reads the same value. */
struct vortel_pci_info_arg {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  uint8_t slot;
  uint32_t vendor; /* 16-bit vendor id */
  uint32_t device_id;
  uint16_t subsystem_vendor;
  uint16_t subsystem_device;
  uint16_t domain;
  uint8_t reserved18[6];
};
VORTEL_UAPI_SIZE(vortel_pci_info_arg, 24);
VORTEL_UAPI_PIN(vortel_pci_info_arg, slot, 3);
VORTEL_UAPI_PIN(vortel_pci_info_arg, vendor, 4);
VORTEL_UAPI_PIN(vortel_pci_info_arg, device_id, 8);
VORTEL_UAPI_PIN(vortel_pci_info_arg, subsystem_vendor, 12);
VORTEL_UAPI_PIN(vortel_pci_info_arg, subsystem_device, 14);
VORTEL_UAPI_PIN(vortel_pci_info_arg, domain, 16);

/* VORTEL_IOCTL_GET_PORT_STATUS */
#define VORTEL_PORT_BEACON_OFF 0
#define VORTEL_PORT_BEACON_ON 1
#define VORTEL_PORT_QUERY 2
struct vortel_port_status_arg {
  int32_t value; /* in: operation; out: the hook's answer */
  uint32_t passthrough;
};
VORTEL_UAPI_SIZE(vortel_port_status_arg, 8);

/* VORTEL_IOCTL_GET_REGISTER_BAR */
struct vortel_register_bar_arg {
  uint64_t start;
  uint64_t length;
};
VORTEL_UAPI_SIZE(vortel_register_bar_arg, 16);
VORTEL_UAPI_PIN(vortel_register_bar_arg, length, 8);

/* VORTEL_IOCTL_GET_FIRMWARE_VERSION. A version word packs major, minor and
 * micro in 10 bits each from bit 20 down; the top two bits of the revision
 * are the release status. */
struct vortel_firmware_version_arg {
  uint32_t current_version;
  uint32_t current_revision;
  uint32_t min_version;
  uint32_t max_version;
  uint32_t min_revision;
  uint32_t reserved20;
};
VORTEL_UAPI_SIZE(vortel_firmware_version_arg, 24);
VORTEL_UAPI_PIN(vortel_firmware_version_arg, current_revision, 4);
VORTEL_UAPI_PIN(vortel_firmware_version_arg, min_revision, 16);

/* VORTEL_IOCTL_GET_FIRMWARE_STATUS */
struct vortel_firmware_status_arg {
  uint32_t status; /* adapter register 0x1258 */
  uint32_t reserved4[2];
  uint32_t detail; /* adapter register 0x1268 */
};
VORTEL_UAPI_SIZE(vortel_firmware_status_arg, 16);
VORTEL_UAPI_PIN(vortel_firmware_status_arg, detail, 12);

/* VORTEL_IOCTL_GET_DEVICE_INFO; every byte not named is 0. */
struct vortel_device_info_arg {
  uint32_t word0; /* the second form of the wrapper writes a word here */
  char device_name[33];
  char min_driver_version[129];
  char serial_number[129];
  uint8_t hardware_generation; /* 1 or 2 */
  char device_label[256];      /* the bus name */
  uint8_t data_device_uuid[16];
  uint8_t adapter_block1[160]; /* u32 location kind at 568, u32 port at 572 */
  uint8_t adapter_block2[160];
  uint8_t powerloss_protect_avail;
  uint8_t powerloss_protect_enabled;
  uint8_t reserved890[6];
  uint8_t master;
  uint8_t virtual_controller_number;
  uint8_t virtual_controller_active_count;
  uint8_t reserved899[5];
};
VORTEL_UAPI_SIZE(vortel_device_info_arg, 904);
VORTEL_UAPI_PIN(vortel_device_info_arg, device_name, 4);
VORTEL_UAPI_PIN(vortel_device_info_arg, min_driver_version, 37);
VORTEL_UAPI_PIN(vortel_device_info_arg, serial_number, 166);
VORTEL_UAPI_PIN(vortel_device_info_arg, hardware_generation, 295);
VORTEL_UAPI_PIN(vortel_device_info_arg, device_label, 296);
VORTEL_UAPI_PIN(vortel_device_info_arg, data_device_uuid, 552);
VORTEL_UAPI_PIN(vortel_device_info_arg, adapter_block1, 568);
VORTEL_UAPI_PIN(vortel_device_info_arg, adapter_block2, 728);
VORTEL_UAPI_PIN(vortel_device_info_arg, powerloss_protect_avail, 888);
VORTEL_UAPI_PIN(vortel_device_info_arg, powerloss_protect_enabled, 889);
VORTEL_UAPI_PIN(vortel_device_info_arg, master, 896);
VORTEL_UAPI_PIN(vortel_device_info_arg, virtual_controller_number, 897);
VORTEL_UAPI_PIN(vortel_device_info_arg, virtual_controller_active_count, 898);

/* VORTEL_IOCTL_GET_SERIAL_NUMBERS: eight 16-byte identity texts, four of the
 * first group at 0, 16, 32, 48, three of the second at 64, 80, 96, the last
 * at 112. Texts 1 and 3 (at 16 and 48) are the keys of MIDPROM_QUERY. */
struct vortel_serials_arg {
  char text[8][16];
};
VORTEL_UAPI_SIZE(vortel_serials_arg, 128);
VORTEL_UAPI_PIN(vortel_serials_arg, text[1], 16);
VORTEL_UAPI_PIN(vortel_serials_arg, text[3], 48);

/* VORTEL_IOCTL_GET_NAND_ID */
struct vortel_nand_id_arg {
  uint32_t maker;
  uint8_t device_code;
  uint8_t id_bytes[8];
  uint8_t reserved13[3];
};
VORTEL_UAPI_SIZE(vortel_nand_id_arg, 16);
VORTEL_UAPI_PIN(vortel_nand_id_arg, device_code, 4);

/* VORTEL_IOCTL_GET_RATED_LIMITS */
struct vortel_rated_limits_arg {
  uint8_t valid;
  uint8_t byte1;
  uint8_t app_version[4];  /* nano, micro, minor, major */
  uint8_t boot_version[4]; /* the same order */
  uint8_t fields10[8];
  uint8_t reserved18[6];
};
VORTEL_UAPI_SIZE(vortel_rated_limits_arg, 24);
VORTEL_UAPI_PIN(vortel_rated_limits_arg, app_version, 2);
VORTEL_UAPI_PIN(vortel_rated_limits_arg, boot_version, 6);

/* VORTEL_IOCTL_MIDPROM_QUERY and VORTEL_IOCTL_MIDPROM_WRITE */
#define VORTEL_MIDPROM_READ 0
#define VORTEL_MIDPROM_SINGLE_VC 1
#define VORTEL_MIDPROM_MULTI_VC 2
struct vortel_midprom_arg {
  uint8_t key[16]; /* record selector; u32 160 at 0 and 0 at 12 for the write */
  uint32_t must_be_zero;
  uint8_t op;
  uint8_t reserved21;
  uint16_t vc_param;
  uint8_t data[1032];
};
VORTEL_UAPI_SIZE(vortel_midprom_arg, 1056);
VORTEL_UAPI_PIN(vortel_midprom_arg, must_be_zero, 16);
VORTEL_UAPI_PIN(vortel_midprom_arg, op, 20);
VORTEL_UAPI_PIN(vortel_midprom_arg, vc_param, 22);
VORTEL_UAPI_PIN(vortel_midprom_arg, data, 24);

/* VORTEL_IOCTL_GET_PCIE_LINK_INFO */
struct vortel_pcie_link_arg {
  uint8_t bus, device, function;
  uint8_t link[21];
  uint32_t device_status_errors; /* bit 0 correctable, 1 non-fatal, 2 fatal, 3 unsupported */
  uint8_t more[20];
};
VORTEL_UAPI_SIZE(vortel_pcie_link_arg, 48);
VORTEL_UAPI_PIN(vortel_pcie_link_arg, device_status_errors, 24);

/* VORTEL_IOCTL_GET_PCIE_LINK_DETAILS */
struct vortel_pcie_details_arg {
  uint8_t bus, device, function;
  uint8_t caps[33];
  uint32_t link_speed; /* 1 2.5, 2 5, 3 8 GT/s */
  uint8_t lanes;
  uint8_t reserved41[3];
  uint32_t slot_power_limit_mw;
  uint8_t more[56];
};
VORTEL_UAPI_SIZE(vortel_pcie_details_arg, 104);
VORTEL_UAPI_PIN(vortel_pcie_details_arg, link_speed, 36);
VORTEL_UAPI_PIN(vortel_pcie_details_arg, lanes, 40);
VORTEL_UAPI_PIN(vortel_pcie_details_arg, slot_power_limit_mw, 44);

/* ---- Device lock ------------------------------------------------------ */

#define VORTEL_LOCK_RELEASE 0
#define VORTEL_LOCK_ACQUIRE 1
#define VORTEL_LOCK_QUERY 2
#define VORTEL_LOCK_CLEAR 3
/* VORTEL_IOCTL_LOCK */
struct vortel_lock_arg {
  int32_t command;
  int32_t owner; /* in: the acquirer's process id (the driver records the calling
                  * process itself); out: the owner, -1 when free */
};
VORTEL_UAPI_SIZE(vortel_lock_arg, 8);
VORTEL_UAPI_PIN(vortel_lock_arg, owner, 4);

/* ---- Configuration table and info tree -------------------------------- */

#define VORTEL_CONFIG_KEY_BYTES 81
#define VORTEL_CONFIG_VALUE_BYTES 4224
#define VORTEL_CONFIG_LIST_MAX 256
#define VORTEL_CONFIG_INT 0
#define VORTEL_CONFIG_INT_ALT 1
#define VORTEL_CONFIG_TEXT 2
#define VORTEL_CONFIG_LIST 3

/* VORTEL_IOCTL_CONFIG_GET_SIZE */
struct vortel_config_size_arg {
  uint32_t count;
  uint32_t bytes; /* count * 81 */
};
VORTEL_UAPI_SIZE(vortel_config_size_arg, 8);

/* VORTEL_IOCTL_CONFIG_ENUMERATE: this header, then `size` bytes that receive
 * the keys, each NUL-terminated. */
struct vortel_config_enum_arg {
  uint32_t size; /* must be count * 81 */
  uint32_t reserved4;
};
VORTEL_UAPI_SIZE(vortel_config_enum_arg, 8);

/* A value area: integer, text or list by the entry's type. */
union vortel_config_value {
  uint32_t integer;
  char text[VORTEL_CONFIG_VALUE_BYTES];
  struct {
    uint32_t count;
    uint32_t unused;
    uint32_t values[VORTEL_CONFIG_LIST_MAX];
  } list;
};

/* VORTEL_IOCTL_CONFIG_GET */
struct vortel_config_item_arg {
  char key[VORTEL_CONFIG_KEY_BYTES];
  char name[VORTEL_CONFIG_KEY_BYTES];
  uint8_t reserved162[2];
  uint32_t read_only;
  union vortel_config_value default_value;
  uint32_t driver4392;
  uint32_t type; /* VORTEL_CONFIG_* */
  char description[256];
  uint32_t minimum;
  uint32_t maximum;
  union vortel_config_value current;
  uint8_t driver8888[8];
};
VORTEL_UAPI_SIZE(vortel_config_item_arg, 8896);
VORTEL_UAPI_PIN(vortel_config_item_arg, name, 81);
VORTEL_UAPI_PIN(vortel_config_item_arg, read_only, 164);
VORTEL_UAPI_PIN(vortel_config_item_arg, default_value, 168);
VORTEL_UAPI_PIN(vortel_config_item_arg, driver4392, 4392);
VORTEL_UAPI_PIN(vortel_config_item_arg, type, 4396);
VORTEL_UAPI_PIN(vortel_config_item_arg, description, 4400);
VORTEL_UAPI_PIN(vortel_config_item_arg, minimum, 4656);
VORTEL_UAPI_PIN(vortel_config_item_arg, maximum, 4660);
VORTEL_UAPI_PIN(vortel_config_item_arg, current, 4664);
VORTEL_UAPI_PIN(vortel_config_item_arg, current.list.values, 4672);
VORTEL_UAPI_PIN(vortel_config_item_arg, driver8888, 8888);

/* VORTEL_IOCTL_CONFIG_SET */
struct vortel_config_set_arg {
  char key[VORTEL_CONFIG_KEY_BYTES];
  uint8_t reserved81[3];
  uint32_t form; /* 0 or 1 integer, 2 text, 3 list block */
  union vortel_config_value value;
  uint8_t stored4312[8];
};
VORTEL_UAPI_SIZE(vortel_config_set_arg, 4320);
VORTEL_UAPI_PIN(vortel_config_set_arg, form, 84);
VORTEL_UAPI_PIN(vortel_config_set_arg, value, 88);
VORTEL_UAPI_PIN(vortel_config_set_arg, stored4312, 4312);

#define VORTEL_INFO_PATH_BYTES 256
#define VORTEL_INFO_READ 0x100
#define VORTEL_INFO_WRITE 0x80
/* VORTEL_IOCTL_INFO_PROC: the node's data follows the record in the
 * caller's memory. An empty path lists every node's path, NUL-separated. */
struct vortel_info_proc_arg {
  char path[VORTEL_INFO_PATH_BYTES];
  uint32_t size;  /* 0 asks for size, type and mode only */
  int32_t type;   /* 2 int32, 3 uint32, 4 uint64, 5 string, 6 text, 7 sequence */
  uint32_t mode;  /* access wanted (in) or the node's mode (out) */
  uint32_t reserved268;
  uint64_t value; /* number nodes */
};
VORTEL_UAPI_SIZE(vortel_info_proc_arg, 280);
VORTEL_UAPI_PIN(vortel_info_proc_arg, size, 256);
VORTEL_UAPI_PIN(vortel_info_proc_arg, type, 260);
VORTEL_UAPI_PIN(vortel_info_proc_arg, mode, 264);
VORTEL_UAPI_PIN(vortel_info_proc_arg, value, 272);

/* ---- Channels and low-level requests ---------------------------------- */

#define VORTEL_CHANNEL_GEOMETRY_BYTES 208
/* VORTEL_IOCTL_GET_CHANNEL_INFO; the geometry block's offsets are given
 * below as offsets of this record. */
struct vortel_channel_info_arg {
  uint32_t channel;
  uint32_t reserved4;
  uint8_t geometry[VORTEL_CHANNEL_GEOMETRY_BYTES];
  uint32_t link_mode_a;
  uint32_t link_mode_b;
  uint32_t adapter_counter[4];
};
VORTEL_UAPI_SIZE(vortel_channel_info_arg, 240);
VORTEL_UAPI_PIN(vortel_channel_info_arg, geometry, 8);
VORTEL_UAPI_PIN(vortel_channel_info_arg, link_mode_a, 216);
/* Offsets within the 240-byte record of the geometry figures. */
enum vortel_channel_info_offset {
  VORTEL_CHINFO_EB_COUNT = 8, /* low 16 bits */
  VORTEL_CHINFO_PLANES = 12,
  VORTEL_CHINFO_BANKS = 24,
  VORTEL_CHINFO_DATA_PADS = 28,
  VORTEL_CHINFO_PARITY_PADS = 32,
  VORTEL_CHINFO_TOTAL_PADS = 36,
  VORTEL_CHINFO_PAGES_PER_EB = 60,
  VORTEL_CHINFO_EB_BYTES = 64,
  VORTEL_CHINFO_EB_RAW_BYTES = 72,
  VORTEL_CHINFO_PHYS_PAGE = 88,
  VORTEL_CHINFO_PAGE_OOB = 92,
  VORTEL_CHINFO_PAGE_BYTES = 96,
  VORTEL_CHINFO_PAGE_RAW_BYTES = 100,
  VORTEL_CHINFO_PACKET_OVERHEAD = 112,
  VORTEL_CHINFO_SECTOR_SIZE = 128,
  VORTEL_CHINFO_ECC_BITS = 148,
  VORTEL_CHINFO_ECC_HW_BITS = 152,
  VORTEL_CHINFO_ECC_CHUNK_DATA = 160,
  VORTEL_CHINFO_ECC_CHUNK = 164,
  VORTEL_CHINFO_ECC_EXPECTED = 172,
  VORTEL_CHINFO_REDUCED_WRITE = 176,
  VORTEL_CHINFO_RESERVE_WARNING = 180,
  VORTEL_CHINFO_READ_ONLY = 184,
  VORTEL_CHINFO_MFR_RESERVE = 188
};

/* VORTEL_IOCTL_GET_CHANNEL_STATE */
struct vortel_channel_state_arg {
  int32_t channel;
  int32_t state; /* 1 detached ... 9 stopped; 10 failed */
  int32_t progress; /* -1 without a client */
  int32_t counter1; /* the client's progress: numerator */
  int32_t counter2; /* and denominator (both 0 without a client) */
  int32_t last_result; /* of the last low-level operation */
  int32_t client_kind; /* 1 data device, 2 format */
  uint32_t minimal_mode_reason;
  uint8_t minimal;
  /* 1 when the headers read last (by an attach or a format) hold a format
     that did not finish or one this driver cannot use; 0 once a format
     ends. Zero from a driver that does not fill it. */
  uint8_t format_interrupted;
  uint8_t reserved34[6];
};
VORTEL_UAPI_SIZE(vortel_channel_state_arg, 40);
VORTEL_UAPI_PIN(vortel_channel_state_arg, state, 4);
VORTEL_UAPI_PIN(vortel_channel_state_arg, progress, 8);
VORTEL_UAPI_PIN(vortel_channel_state_arg, last_result, 20);
VORTEL_UAPI_PIN(vortel_channel_state_arg, client_kind, 24);
VORTEL_UAPI_PIN(vortel_channel_state_arg, minimal_mode_reason, 28);
VORTEL_UAPI_PIN(vortel_channel_state_arg, minimal, 32);
VORTEL_UAPI_PIN(vortel_channel_state_arg, format_interrupted, 33);

#define VORTEL_LL_STATUS_BYTES 60
/* VORTEL_IOCTL_LL_REQUEST: this header, then the data bytes. */
struct vortel_user_ll_request {
  uint8_t status[VORTEL_LL_STATUS_BYTES];
  uint32_t channel;
  uint32_t type; /* 0 to 9 */
  uint32_t subcode;
  uint32_t op; /* 1 to 6 */
  int32_t override_value;
  uint32_t reserved80;
  uint32_t page_address;
  uint16_t erase_block;
  uint16_t address_hi;
  uint32_t flags;
  uint32_t length;
  uint32_t packed_address;
  uint32_t packet_size;
  uint32_t packet_extra;
  uint64_t failure_word;
  uint32_t failure_map[960];
};
VORTEL_UAPI_SIZE(vortel_user_ll_request, 3960);
VORTEL_UAPI_PIN(vortel_user_ll_request, channel, 60);
VORTEL_UAPI_PIN(vortel_user_ll_request, type, 64);
VORTEL_UAPI_PIN(vortel_user_ll_request, subcode, 68);
VORTEL_UAPI_PIN(vortel_user_ll_request, op, 72);
VORTEL_UAPI_PIN(vortel_user_ll_request, page_address, 84);
VORTEL_UAPI_PIN(vortel_user_ll_request, erase_block, 88);
VORTEL_UAPI_PIN(vortel_user_ll_request, flags, 92);
VORTEL_UAPI_PIN(vortel_user_ll_request, length, 96);
VORTEL_UAPI_PIN(vortel_user_ll_request, failure_word, 112);

/* VORTEL_IOCTL_GET_EB_INFO */
struct vortel_eb_info_arg {
  uint16_t erase_block;
  uint16_t pages;
  uint32_t sizes[3];
};
VORTEL_UAPI_SIZE(vortel_eb_info_arg, 16);
VORTEL_UAPI_PIN(vortel_eb_info_arg, pages, 2);

/* VORTEL_IOCTL_GET_PAGE_ADDRESS */
struct vortel_page_address_arg {
  uint16_t erase_block;
  uint16_t page;
  uint32_t units_in_page; /* transfer units the page holds */
  uint32_t unit_offset;   /* the page's first unit within its erase block */
  uint32_t packets;       /* whole packets the page holds */
  uint32_t per_plane[4];  /* spare units of planes 0 and 1, then their spare packets */
};
VORTEL_UAPI_SIZE(vortel_page_address_arg, 32);
VORTEL_UAPI_PIN(vortel_page_address_arg, units_in_page, 4);
VORTEL_UAPI_PIN(vortel_page_address_arg, unit_offset, 8);
VORTEL_UAPI_PIN(vortel_page_address_arg, packets, 12);

/* VORTEL_IOCTL_COUNT_USABLE_EBS */
struct vortel_eb_count_arg {
  uint32_t channel;
  uint16_t first;
  uint16_t reserved6;
  uint32_t count;
  uint32_t usable; /* out */
};
VORTEL_UAPI_SIZE(vortel_eb_count_arg, 16);
VORTEL_UAPI_PIN(vortel_eb_count_arg, first, 4);
VORTEL_UAPI_PIN(vortel_eb_count_arg, count, 8);
VORTEL_UAPI_PIN(vortel_eb_count_arg, usable, 12);

/* VORTEL_IOCTL_CSR_READ / CSR_WRITE and PCI_CONFIG_READ / PCI_CONFIG_WRITE */
struct vortel_reg_access_arg {
  uint32_t domain;   /* PCI configuration only */
  uint32_t bus;
  uint32_t device;
  uint32_t function;
  uint32_t offset;   /* register or configuration offset */
  int32_t width;     /* registers 2 = 32, 3 = 64 bits; PCI 0 = 8, 1 = 16, 2 = 32 bits */
  int32_t count;     /* PCI configuration: 1 in, 1 out when done */
  int32_t owner;     /* compared with the lock owner in lock mode */
  uint64_t value;
};
VORTEL_UAPI_SIZE(vortel_reg_access_arg, 40);
VORTEL_UAPI_PIN(vortel_reg_access_arg, offset, 16);
VORTEL_UAPI_PIN(vortel_reg_access_arg, width, 20);
VORTEL_UAPI_PIN(vortel_reg_access_arg, count, 24);
VORTEL_UAPI_PIN(vortel_reg_access_arg, owner, 28);
VORTEL_UAPI_PIN(vortel_reg_access_arg, value, 32);

/* ---- LEB map, media event log and erase-block counters ---------------- */

/* VORTEL_IOCTL_GET_EBMAP_STATUS */
struct vortel_ebmap_status_arg {
  uint32_t channel;
  uint32_t loaded;
};
VORTEL_UAPI_SIZE(vortel_ebmap_status_arg, 8);

/* VORTEL_IOCTL_GET_EBMAP_ENTRY */
struct vortel_ebmap_entry_arg {
  uint32_t channel;
  uint16_t erase_block;
  uint8_t reserved6[2];
  uint32_t status; /* 0 good, 1 and 2 retired */
  uint32_t flag;   /* bit 0: retired by lifetime / reduced pages */
  uint8_t chip_map[64];
  uint8_t chip_map2[32];
};
VORTEL_UAPI_SIZE(vortel_ebmap_entry_arg, 112);
VORTEL_UAPI_PIN(vortel_ebmap_entry_arg, erase_block, 4);
VORTEL_UAPI_PIN(vortel_ebmap_entry_arg, status, 8);
VORTEL_UAPI_PIN(vortel_ebmap_entry_arg, flag, 12);
VORTEL_UAPI_PIN(vortel_ebmap_entry_arg, chip_map, 16);
VORTEL_UAPI_PIN(vortel_ebmap_entry_arg, chip_map2, 80);

/* VORTEL_IOCTL_QUERY_MEL: the caller's whole buffer; its first word is the
 * buffer size in, the needed size (plus 4096) out on ENOSPC. */
struct vortel_mel_query_arg {
  uint32_t size;
  uint32_t reserved4;
};
VORTEL_UAPI_SIZE(vortel_mel_query_arg, 8);
#define VORTEL_MEL_HEADER_BYTES 165

#define VORTEL_MEL_ECC 1
#define VORTEL_MEL_ERASE_FAILURE 2
#define VORTEL_MEL_PROGRAM_FAILURE 3
#define VORTEL_MEL_INIT_FAILURE 4
#define VORTEL_MEL_USER_FAILURE 5
#define VORTEL_MEL_FPGA_UPSET 6
/* Time block of an event; its first two words are -1 when absent. */
struct vortel_mel_context {
  int64_t erase_count;
  uint64_t written_bytes;
  uint64_t timestamp;
};
/* VORTEL_IOCTL_ADD_MEL_EVENT */
struct vortel_mel_event_arg {
  uint32_t location; /* LEB */
  uint32_t kind;
  union {
    uint8_t ecc_counts[480];   /* kind 1 */
    uint8_t pad_mask[60];      /* kinds 2, 3 */
    uint32_t init_words[3];    /* kind 4 */
    uint16_t chips[480];       /* kind 5; 0xffff none */
    struct {                   /* kind 6 */
      uint64_t value;
      uint32_t counts[3];
    } fpga;
    uint8_t raw[960];
  } data;
  struct vortel_mel_context context;
  char tool[8];
  char reason[8];
  uint8_t injected;
  uint8_t reserved1009[7];
};
VORTEL_UAPI_SIZE(vortel_mel_event_arg, 1016);
VORTEL_UAPI_PIN(vortel_mel_event_arg, kind, 4);
VORTEL_UAPI_PIN(vortel_mel_event_arg, data, 8);
VORTEL_UAPI_PIN(vortel_mel_event_arg, data.fpga.counts, 16);
VORTEL_UAPI_PIN(vortel_mel_event_arg, context, 968);
VORTEL_UAPI_PIN(vortel_mel_event_arg, tool, 992);
VORTEL_UAPI_PIN(vortel_mel_event_arg, reason, 1000);
VORTEL_UAPI_PIN(vortel_mel_event_arg, injected, 1008);

/* VORTEL_IOCTL_GET_ERASE_COUNTS: this header, then one u32 per LEB. */
struct vortel_erase_counts_arg {
  uint32_t channel;
  uint32_t capacity; /* entries behind the header */
  uint32_t eb_count; /* out */
  uint32_t reserved12;
};
VORTEL_UAPI_SIZE(vortel_erase_counts_arg, 16);
/* VORTEL_IOCTL_SET_ERASE_COUNTS */
struct vortel_set_erase_counts_arg {
  uint32_t channel;
  uint16_t first; /* 0xffff: from LEB 0 */
  uint16_t last;  /* 0xffff: to the last LEB */
  uint32_t erase_count;
  uint32_t reserved12;
};
VORTEL_UAPI_SIZE(vortel_set_erase_counts_arg, 16);
VORTEL_UAPI_PIN(vortel_set_erase_counts_arg, first, 4);
VORTEL_UAPI_PIN(vortel_set_erase_counts_arg, last, 6);
VORTEL_UAPI_PIN(vortel_set_erase_counts_arg, erase_count, 8);

/* ---- Sensors, health, usage and governor ------------------------------ */

/* VORTEL_IOCTL_GET_SENSORS */
struct vortel_sensors_arg {
  uint16_t temp;
  uint16_t temp_peak;
  uint16_t vccint_avg, vccint_min, vccint_peak;
  uint16_t vccaux_avg, vccaux_min, vccaux_peak;
  uint8_t pmon_present;
  uint8_t reserved17;
  uint16_t bus_voltage_mv;
  int32_t shunt_voltage;
  int32_t current1;
  int32_t current2;
  int32_t bus_power_mw;
  uint16_t bus_peak_voltage;
  uint16_t bus_min_voltage;
  uint16_t peak_power_mw;
  int16_t bus_current_ma;
  int32_t throttle_reason; /* 1 controller, 2 NAND */
  int32_t nand_threshold;
  int32_t nand_temp;
  int32_t nand_throttle_start;
  int32_t core_max;
  int32_t core_throttle_start;
  uint32_t reserved68;
};
VORTEL_UAPI_SIZE(vortel_sensors_arg, 72);
VORTEL_UAPI_PIN(vortel_sensors_arg, vccint_avg, 4);
VORTEL_UAPI_PIN(vortel_sensors_arg, vccaux_avg, 10);
VORTEL_UAPI_PIN(vortel_sensors_arg, throttle_reason, 44);
VORTEL_UAPI_PIN(vortel_sensors_arg, nand_threshold, 48);
VORTEL_UAPI_PIN(vortel_sensors_arg, nand_temp, 52);
VORTEL_UAPI_PIN(vortel_sensors_arg, nand_throttle_start, 56);
VORTEL_UAPI_PIN(vortel_sensors_arg, core_max, 60);
VORTEL_UAPI_PIN(vortel_sensors_arg, core_throttle_start, 64);

/* VORTEL_IOCTL_SET_ALERT_SETPOINT; 25 bytes, so no 64-bit member. */
struct vortel_setpoint_arg {
  uint32_t selector;    /* 1 temperature, 2 VCCint, 4 VCCaux, 8 over-temperature, 16 power; 0 alert */
  uint32_t alert_flags;
  uint32_t reserved8[2];
  uint32_t reading;     /* the raw alert value in its low half for kind 0 */
  uint16_t low;
  uint16_t high;
  uint8_t read_only;
};
VORTEL_UAPI_SIZE(vortel_setpoint_arg, 28);
VORTEL_UAPI_PIN(vortel_setpoint_arg, alert_flags, 4);
VORTEL_UAPI_PIN(vortel_setpoint_arg, reading, 16);
VORTEL_UAPI_PIN(vortel_setpoint_arg, low, 20);
VORTEL_UAPI_PIN(vortel_setpoint_arg, high, 22);
VORTEL_UAPI_PIN(vortel_setpoint_arg, read_only, 24);
VORTEL_UAPI_ASSERT(offsetof(struct vortel_setpoint_arg, read_only) + 1 == 25, "setpoint record is 25 bytes");
/* The request carries the first 25 bytes of the record (its number says
 * so); the struct rounds up to its alignment. */
#define VORTEL_SETPOINT_BYTES 25

/* VORTEL_IOCTL_GET_WRITE_MODE (and SET_WRITE_MODE in) */
struct vortel_write_mode_arg {
  int32_t state;  /* 1 reduced writes, 2 read-only */
  int32_t reason;
  uint64_t power_count;
  uint64_t power_last;
  uint64_t thermal_count;
  uint64_t thermal_last;
};
VORTEL_UAPI_SIZE(vortel_write_mode_arg, 40);
VORTEL_UAPI_PIN(vortel_write_mode_arg, power_count, 8);
VORTEL_UAPI_PIN(vortel_write_mode_arg, power_last, 16);
VORTEL_UAPI_PIN(vortel_write_mode_arg, thermal_count, 24);
VORTEL_UAPI_PIN(vortel_write_mode_arg, thermal_last, 32);

/* VORTEL_IOCTL_GET_USAGE_STATS */
struct vortel_usage_stats_arg {
  uint64_t physical_written;
  uint64_t logical_written;
  uint64_t physical_read;
  uint64_t logical_read;
  uint64_t write_ops;
  uint64_t read_ops;
  uint64_t erased_bytes;
  uint64_t copied_bytes;
  uint64_t ram_current;
  uint64_t ram_peak;
  uint32_t rated_endurance_days;
  uint32_t operating_seconds;
};
VORTEL_UAPI_SIZE(vortel_usage_stats_arg, 88);
VORTEL_UAPI_PIN(vortel_usage_stats_arg, ram_current, 64);
VORTEL_UAPI_PIN(vortel_usage_stats_arg, rated_endurance_days, 80);

/* VORTEL_IOCTL_GET_CAPACITY */
struct vortel_capacity_arg {
  uint64_t capacity; /* packets */
  uint16_t flags;    /* bit 0: active_media_pct is valid */
  uint16_t active_media_pct;
  uint8_t reserved12[4];
};
VORTEL_UAPI_SIZE(vortel_capacity_arg, 16);
VORTEL_UAPI_PIN(vortel_capacity_arg, flags, 8);
VORTEL_UAPI_PIN(vortel_capacity_arg, active_media_pct, 10);

/* VORTEL_IOCTL_GET_GROOMER_INFO */
struct vortel_groomer_info_arg {
  uint8_t enabled;
  uint8_t reserved1[3];
  int32_t state;
  uint64_t low_water;
  uint64_t high_water;
  uint32_t samples[3];
  uint32_t effectiveness[3];
};
VORTEL_UAPI_SIZE(vortel_groomer_info_arg, 48);
VORTEL_UAPI_PIN(vortel_groomer_info_arg, state, 4);
VORTEL_UAPI_PIN(vortel_groomer_info_arg, low_water, 8);
VORTEL_UAPI_PIN(vortel_groomer_info_arg, samples, 24);
VORTEL_UAPI_PIN(vortel_groomer_info_arg, effectiveness, 36);

/* VORTEL_IOCTL_GET_GOVERNOR and VORTEL_IOCTL_SET_GOVERNOR */
struct vortel_governor_arg {
  uint8_t flag; /* get: 1 when not enabled; set: non-zero enables */
  uint8_t caps[4];
  uint8_t reserved5[3];
  int64_t target_date;
};
VORTEL_UAPI_SIZE(vortel_governor_arg, 16);
VORTEL_UAPI_PIN(vortel_governor_arg, caps, 1);
VORTEL_UAPI_PIN(vortel_governor_arg, target_date, 8);

/* VORTEL_IOCTL_GET_GOVERNOR_SAMPLES: total, lifespan, power, thermal. */
struct vortel_governor_ring {
  uint32_t average; /* thousandths */
  uint32_t size;    /* low 16 bits */
  uint64_t total;
  uint64_t count;
};
struct vortel_governor_samples_arg {
  struct vortel_governor_ring ring[4];
};
VORTEL_UAPI_SIZE(vortel_governor_samples_arg, 96);
VORTEL_UAPI_PIN(vortel_governor_samples_arg, ring[1], 24);
VORTEL_UAPI_PIN(vortel_governor_samples_arg, ring[3].count, 88);

#define VORTEL_HISTORY_BYTES 16028
/* VORTEL_IOCTL_GET_HISTORY / SET_HISTORY: the usage-history block. */
struct vortel_history_arg {
  uint8_t block[VORTEL_HISTORY_BYTES];
};
VORTEL_UAPI_SIZE(vortel_history_arg, 16028);

/* VORTEL_IOCTL_GET_NV_TIMESTAMPS */
struct vortel_nv_timestamps_arg {
  int64_t origin;
  int64_t first_use;
};
VORTEL_UAPI_SIZE(vortel_nv_timestamps_arg, 16);

/* ---- Data device and format ------------------------------------------- */

/* VORTEL_IOCTL_GET_DATA_DEVICE_INFO */
struct vortel_data_device_info_arg {
  uint64_t capacity;
  char client_name[32];
  uint32_t erase_blocks;
  uint32_t first_data_eb;
  uint32_t data_ebs;
  uint32_t first_meta_eb;
  uint32_t meta_ebs;
  uint32_t log_counts[3];
  uint32_t reserved72;
  int32_t figure;
};
VORTEL_UAPI_SIZE(vortel_data_device_info_arg, 80);
VORTEL_UAPI_PIN(vortel_data_device_info_arg, first_data_eb, 44);
VORTEL_UAPI_PIN(vortel_data_device_info_arg, data_ebs, 48);
VORTEL_UAPI_PIN(vortel_data_device_info_arg, first_meta_eb, 52);
VORTEL_UAPI_PIN(vortel_data_device_info_arg, meta_ebs, 56);

/* VORTEL_IOCTL_GET_FORMAT_PARAMS */
struct vortel_format_params_arg {
  uint16_t format_version;
  uint8_t index_type;
  uint8_t ptrim_available;
  int32_t target; /* 2 cache, else 1 */
  uint8_t format_uuid[16];
  uint32_t sector_size;
  uint32_t reserved28;
  uint64_t sector_count;
  uint8_t atomic_writes_available;
  uint8_t reserved41[7];
};
VORTEL_UAPI_SIZE(vortel_format_params_arg, 48);
VORTEL_UAPI_PIN(vortel_format_params_arg, index_type, 2);
VORTEL_UAPI_PIN(vortel_format_params_arg, ptrim_available, 3);
VORTEL_UAPI_PIN(vortel_format_params_arg, target, 4);
VORTEL_UAPI_PIN(vortel_format_params_arg, format_uuid, 8);
VORTEL_UAPI_PIN(vortel_format_params_arg, sector_size, 24);
VORTEL_UAPI_PIN(vortel_format_params_arg, sector_count, 32);
VORTEL_UAPI_PIN(vortel_format_params_arg, atomic_writes_available, 40);

/* VORTEL_IOCTL_GET_FORMAT_FEATURES */
struct vortel_format_features_arg {
  uint8_t endurance_meter_reset;
  uint8_t nv_data_scan_skipped;
  uint8_t reserved2[6];
};
VORTEL_UAPI_SIZE(vortel_format_features_arg, 8);

/* VORTEL_IOCTL_FORMAT_CHECK; the same 56 bytes as the format's record but
 * its fields at 8, 9 and 40 are one byte, one byte and eight bytes wide. */
struct vortel_format_check_arg {
  uint32_t sector_size; /* 0: the default, written back */
  uint32_t target;
  uint8_t eb_index;     /* erase-block index code */
  uint8_t create_pps;   /* non-zero enables the reservation at 16 */
  uint8_t reserved10[6];
  uint64_t pps_bytes;   /* in: requested; out: reservation */
  uint64_t max_capacity;
  uint64_t sector_shift; /* out: sector size << 48 */
  uint64_t default_capacity;
  uint8_t no_overformat;
  uint8_t persistent_trim;
  uint8_t reserved50[6];
};
VORTEL_UAPI_SIZE(vortel_format_check_arg, 56);
VORTEL_UAPI_PIN(vortel_format_check_arg, target, 4);
VORTEL_UAPI_PIN(vortel_format_check_arg, eb_index, 8);
VORTEL_UAPI_PIN(vortel_format_check_arg, create_pps, 9);
VORTEL_UAPI_PIN(vortel_format_check_arg, pps_bytes, 16);
VORTEL_UAPI_PIN(vortel_format_check_arg, max_capacity, 24);
VORTEL_UAPI_PIN(vortel_format_check_arg, default_capacity, 40);
VORTEL_UAPI_PIN(vortel_format_check_arg, no_overformat, 48);
VORTEL_UAPI_PIN(vortel_format_check_arg, persistent_trim, 49);

/* VORTEL_IOCTL_FORMAT */
struct vortel_format_arg {
  uint32_t sector_size;
  uint32_t target;      /* 1 standard, 2 cache */
  uint32_t pps_sectors; /* parameter-store reservation in sectors */
  uint32_t reserved12;
  uint64_t sector_count;
  uint8_t uuid[16];
  uint8_t quick;
  uint8_t eb_index;     /* 0 none, 1 full, 2 brief */
  uint8_t force;
  uint8_t reserved43[2];
  uint8_t size_mode;    /* 1 normal, 2 sparse */
  uint8_t persistent_trim;
  uint8_t atomic_writes;
  uint8_t reserved48[4];
  uint32_t format_id;   /* out */
};
VORTEL_UAPI_SIZE(vortel_format_arg, 56);
VORTEL_UAPI_PIN(vortel_format_arg, pps_sectors, 8);
VORTEL_UAPI_PIN(vortel_format_arg, sector_count, 16);
VORTEL_UAPI_PIN(vortel_format_arg, uuid, 24);
VORTEL_UAPI_PIN(vortel_format_arg, quick, 40);
VORTEL_UAPI_PIN(vortel_format_arg, eb_index, 41);
VORTEL_UAPI_PIN(vortel_format_arg, force, 42);
VORTEL_UAPI_PIN(vortel_format_arg, size_mode, 45);
VORTEL_UAPI_PIN(vortel_format_arg, persistent_trim, 46);
VORTEL_UAPI_PIN(vortel_format_arg, atomic_writes, 47);
VORTEL_UAPI_PIN(vortel_format_arg, format_id, 52);

/* ---- Persistent parameter store and storage units --------------------- */

/* VORTEL_IOCTL_PPS_GET_INFO */
struct vortel_pps_info_arg {
  uint32_t word[6]; /* word 0 is 0x100000 */
};
VORTEL_UAPI_SIZE(vortel_pps_info_arg, 24);

/* VORTEL_IOCTL_PPS_FORMAT */
struct vortel_pps_format_arg {
  uint8_t flag;
  uint8_t reserved1[3];
  uint32_t word[2];
  uint32_t reserved12;
};
VORTEL_UAPI_SIZE(vortel_pps_format_arg, 16);

/* VORTEL_IOCTL_PPS_SET_VALUE / GET_VALUE / DELETE_VALUE: this header, then
 * the value bytes. */
struct vortel_pps_key_arg {
  uint16_t client;
  uint16_t key;
  uint16_t reserved4;
  uint16_t index;
  uint32_t capacity;
  uint32_t length;
};
VORTEL_UAPI_SIZE(vortel_pps_key_arg, 16);
VORTEL_UAPI_PIN(vortel_pps_key_arg, key, 2);
VORTEL_UAPI_PIN(vortel_pps_key_arg, index, 6);
VORTEL_UAPI_PIN(vortel_pps_key_arg, capacity, 8);
VORTEL_UAPI_PIN(vortel_pps_key_arg, length, 12);

/* VORTEL_IOCTL_PPS_ITERATE / PPS_ITERATE_CLIENT */
struct vortel_pps_iter_arg {
  uint32_t mode; /* 1 all keys, 2 one client, 3 one client from a key */
  uint16_t client;
  uint16_t key;
  uint32_t length;
  uint8_t state[28];
};
VORTEL_UAPI_SIZE(vortel_pps_iter_arg, 40);

/* VORTEL_IOCTL_PPS_CLIENT */
struct vortel_pps_client_arg {
  uint16_t op;
  uint16_t client;
  uint8_t reserved4[4];
  uint8_t uuid[16];
};
VORTEL_UAPI_SIZE(vortel_pps_client_arg, 24);
VORTEL_UAPI_PIN(vortel_pps_client_arg, client, 2);
VORTEL_UAPI_PIN(vortel_pps_client_arg, uuid, 8);

/* VORTEL_IOCTL_VSU_CREATE */
struct vortel_vsu_create_arg {
  uint8_t uuid[16];
  uint64_t sector_count;
  uint64_t min_usable;
  uint64_t max_usable;
  uint32_t sector_size;
  int32_t type; /* 1 block, 2 cache */
  uint8_t requires_clean;
  uint8_t reserved49[3];
  uint32_t id; /* out */
};
VORTEL_UAPI_SIZE(vortel_vsu_create_arg, 56);
VORTEL_UAPI_PIN(vortel_vsu_create_arg, sector_count, 16);
VORTEL_UAPI_PIN(vortel_vsu_create_arg, min_usable, 24);
VORTEL_UAPI_PIN(vortel_vsu_create_arg, max_usable, 32);
VORTEL_UAPI_PIN(vortel_vsu_create_arg, sector_size, 40);
VORTEL_UAPI_PIN(vortel_vsu_create_arg, type, 44);
VORTEL_UAPI_PIN(vortel_vsu_create_arg, requires_clean, 48);
VORTEL_UAPI_PIN(vortel_vsu_create_arg, id, 52);

/* VORTEL_IOCTL_VSU_DELETE / VSU_ERASE */
struct vortel_vsu_id_arg {
  uint32_t id;
  uint32_t id_high; /* 0 */
};
VORTEL_UAPI_SIZE(vortel_vsu_id_arg, 8);

/* VORTEL_IOCTL_VSU_ITERATE */
struct vortel_vsu_iterate_arg {
  uint32_t first; /* non-zero: the first unit */
  uint32_t id;    /* in: the previous unit; out: this one */
  uint8_t reserved8[8];
};
VORTEL_UAPI_SIZE(vortel_vsu_iterate_arg, 16);
VORTEL_UAPI_PIN(vortel_vsu_iterate_arg, id, 4);

/* VORTEL_IOCTL_VSU_GET_INFO */
struct vortel_vsu_info_arg {
  uint32_t id;
  int32_t type;
  uint8_t uuid[16];
  uint64_t sector_count;
  uint32_t sector_size;
  uint8_t reserved36[268];
  uint64_t min_usable;
  uint8_t reserved312[16];
};
VORTEL_UAPI_SIZE(vortel_vsu_info_arg, 328);
VORTEL_UAPI_PIN(vortel_vsu_info_arg, sector_count, 24);
VORTEL_UAPI_PIN(vortel_vsu_info_arg, sector_size, 32);
VORTEL_UAPI_PIN(vortel_vsu_info_arg, min_usable, 304);

/* VORTEL_IOCTL_VSU_GET_STATE */
struct vortel_vsu_state_arg {
  uint32_t id;
  uint32_t state;
  uint64_t figures[2];
};
VORTEL_UAPI_SIZE(vortel_vsu_state_arg, 24);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* VORTEL_IOCTL_H */
