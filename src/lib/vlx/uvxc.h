// The device library's lowest layer: control-device access with the version
// handshake, one wrapper per control request, the driver configuration
// entries and the options file, and the small process services the rest of
// the library takes from here.
//
// Conventions: a wrapper sets errno to 0, sends its request through
// uvxc_ioctl and passes the result through uvxc_request_done; it returns 0
// on success or -1 with errno holding the reason (rows that say otherwise
// are noted). Nothing here fills error records.
#pragma once

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "vlx/uvxc_transport.h"
#include "vortel_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Control-device access and version handshake ----------------------

#define UVXC_API_MAJOR 63
#define UVXC_API_MINOR 5
#define UVXC_DRIVER_MAJOR 3
#define UVXC_DRIVER_MINOR 2
#define UVXC_DRIVER_MICRO 14
// errno value of a driver that reports another control-interface version.
#define UVXC_EAPIVERSION 1029
#define UVXC_NODE_NAME_BYTES 256
#define UVXC_SCAN_NAME_BYTES 32
#define UVXC_PROBE_LAST 254
#define UVXC_SCAN_LAST 255

typedef struct uvxc_device {
  int32_t users;  // channel contexts and other holders of this connection
  int32_t fd;
} uvxc_device;

uvxc_device *uvxc_open(const char *path, int *err);
uvxc_device *uvxc_open_by_index(int index, int *err);
uvxc_device *uvxc_open_by_index_errno(int index);
int uvxc_close(uvxc_device *dev, int *err);
int uvxc_close_errno(uvxc_device *dev);
// 1 when the driver passes; `info` (optional) receives the driver record.
int uvxc_check_version(int fd, int *err, struct vortel_driver_info_arg *info);
// Runs the handshake again after a request refused with ENOTTY; returns the
// request's result unchanged. errno is then ENOTTY when the driver still
// passes, else the handshake's reason; never 0 after a failed request.
int uvxc_request_done(int fd, int result);
int uvxc_probe_driver(void);
// 0 a control device of that type, 1 of another type, 2 failure.
int uvxc_is_control_device(const char *path, int type);
int uvxc_first_node(char name[UVXC_SCAN_NAME_BYTES]);
int uvxc_next_node(char name[UVXC_SCAN_NAME_BYTES]);

int mzl_sem_create(sem_t **sem, unsigned value);
int mzl_sem_wait(sem_t **sem);
int mzl_sem_post(sem_t **sem);
void mzl_sem_destroy(sem_t **sem);
int mzl_uuid_parse(const char *text, unsigned char uu[16]);
void mzl_uuid_unparse(const unsigned char uu[16], char text[37]);
void mzl_uuid_generate(unsigned char uu[16]);
void mzl_uuid_copy(unsigned char dst[16], const unsigned char src[16]);
int mzl_getpid(void);
int mzl_errno(void);
const char *mzl_strerror(int err);

// ---- Channel contexts ---------------------------------------------------

typedef struct uvxc_channel {
  uvxc_device *device;
  uint32_t channel;
  uint8_t info[VORTEL_CHANNEL_GEOMETRY_BYTES];  // bytes 8..215 of GET_CHANNEL_INFO
  uint8_t last_status[VORTEL_LL_STATUS_BYTES];  // of the last LL_REQUEST
} uvxc_channel;

uvxc_channel *uvxc_channel_open(uvxc_device *dev, uint32_t channel);
int uvxc_channel_close(uvxc_channel *ch);
int uvxc_channel_hold(uvxc_channel *ch);
int uvxc_channel_unhold(uvxc_channel *ch);
int uvxc_channel_ebmap_release_writes(uvxc_channel *ch);
// 0 map loaded, -2 not loaded, the errno value when the request fails.
int uvxc_channel_ebmap_loaded(uvxc_channel *ch);
// A page's place in its erase block: its first transfer unit and the units
// it holds (either out pointer may be null).
int uvxc_channel_get_page_address(uvxc_channel *ch, uint16_t eb, uint16_t page, uint32_t *unit_offset,
                                  uint32_t *units_in_page);
// The units the page holds, or UINT32_MAX when the request fails.
uint32_t uvxc_channel_page_address_of(uvxc_channel *ch, uint16_t eb, uint16_t page);
uint16_t uvxc_channel_get_eb_info(uvxc_channel *ch, uint16_t eb);
int uvxc_ll_erase_block(uvxc_channel *ch, uint16_t eb);
int uvxc_ll_write(uvxc_channel *ch, uint16_t eb, uint32_t page, uint32_t flags, const void *data,
                  uint32_t length);
int uvxc_ll_write_page(uvxc_channel *ch, uint32_t eb, uint32_t page, const void *data,
                       uint32_t length);

// ---- Wrappers on a descriptor -------------------------------------------

// The caller's record is sent unchanged.
#define UVXC_PASS_THROUGH(X)                                                   \
  X(get_data_device_info, GET_DATA_DEVICE_INFO, vortel_data_device_info_arg)  \
  X(get_pci_info, GET_PCI_INFO, vortel_pci_info_arg)                          \
  X(get_pcie_link_info, GET_PCIE_LINK_INFO, vortel_pcie_link_arg)             \
  X(get_pcie_link_details, GET_PCIE_LINK_DETAILS, vortel_pcie_details_arg)    \
  X(get_register_bar, GET_REGISTER_BAR, vortel_register_bar_arg)              \
  X(get_sensors, GET_SENSORS, vortel_sensors_arg)                             \
  X(get_nand_id, GET_NAND_ID, vortel_nand_id_arg)                             \
  X(get_rated_limits, GET_RATED_LIMITS, vortel_rated_limits_arg)              \
  X(get_serial_numbers, GET_SERIAL_NUMBERS, vortel_serials_arg)               \
  X(get_nv_timestamps, GET_NV_TIMESTAMPS, vortel_nv_timestamps_arg)           \
  X(get_firmware_version, GET_FIRMWARE_VERSION, vortel_firmware_version_arg)  \
  X(get_firmware_status, GET_FIRMWARE_STATUS, vortel_firmware_status_arg)     \
  X(get_write_mode, GET_WRITE_MODE, vortel_write_mode_arg)                    \
  X(get_usage_stats, GET_USAGE_STATS, vortel_usage_stats_arg)                 \
  X(get_groomer_info, GET_GROOMER_INFO, vortel_groomer_info_arg)              \
  X(get_capacity, GET_CAPACITY, vortel_capacity_arg)                          \
  X(get_governor, GET_GOVERNOR, vortel_governor_arg)                          \
  X(set_governor, SET_GOVERNOR, vortel_governor_arg)                          \
  X(get_erase_counts, GET_ERASE_COUNTS, vortel_erase_counts_arg)              \
  X(set_erase_counts, SET_ERASE_COUNTS, vortel_set_erase_counts_arg)          \
  X(get_history, GET_HISTORY, vortel_history_arg)                             \
  X(set_history, SET_HISTORY, vortel_history_arg)                             \
  X(set_alert_setpoint, SET_ALERT_SETPOINT, vortel_setpoint_arg)              \
  X(midprom_query, MIDPROM_QUERY, vortel_midprom_arg)                         \
  X(identify, IDENTIFY, vortel_identify_arg)                                  \
  X(get_format_params, GET_FORMAT_PARAMS, vortel_format_params_arg)           \
  X(format_check, FORMAT_CHECK, vortel_format_check_arg)                      \
  X(format, FORMAT, vortel_format_arg)                                        \
  X(get_format_features, GET_FORMAT_FEATURES, vortel_format_features_arg)     \
  X(vsu_create, VSU_CREATE, vortel_vsu_create_arg)                            \
  X(vsu_delete, VSU_DELETE, vortel_vsu_id_arg)                                \
  X(vsu_erase, VSU_ERASE, vortel_vsu_id_arg)                                  \
  X(vsu_get_info, VSU_GET_INFO, vortel_vsu_info_arg)                          \
  X(vsu_get_state, VSU_GET_STATE, vortel_vsu_state_arg)                       \
  X(vsu_iterate, VSU_ITERATE, vortel_vsu_iterate_arg)                         \
  X(pps_get_info, PPS_GET_INFO, vortel_pps_info_arg)                          \
  X(pps_format, PPS_FORMAT, vortel_pps_format_arg)                            \
  X(pps_set_value, PPS_SET_VALUE, vortel_pps_key_arg)                         \
  X(pps_get_value, PPS_GET_VALUE, vortel_pps_key_arg)                         \
  X(pps_delete_value, PPS_DELETE_VALUE, vortel_pps_key_arg)                   \
  X(pps_iterate, PPS_ITERATE, vortel_pps_iter_arg)                            \
  X(pps_iterate_client, PPS_ITERATE_CLIENT, vortel_pps_iter_arg)              \
  X(pps_client, PPS_CLIENT, vortel_pps_client_arg)

#define UVXC_DECLARE_PASS_THROUGH(fn, req, rec) int uvxc_##fn(int fd, struct rec *arg);
UVXC_PASS_THROUGH(UVXC_DECLARE_PASS_THROUGH)
#undef UVXC_DECLARE_PASS_THROUGH

int uvxc_get_channel_info(int fd, uint32_t channel, struct vortel_channel_info_arg *rec);
int uvxc_get_channel_state(int fd, int32_t channel, struct vortel_channel_state_arg *rec);
int uvxc_get_device_info(int fd, struct vortel_device_info_arg *rec);
int uvxc_get_device_info_word(int fd, uint32_t word, struct vortel_device_info_arg *rec);

// One governor sample ring as the library hands it on (28 bytes, the
// layout of the 32-bit library).
#pragma pack(push, 4)
typedef struct uvxc_governor_sample {
  float average;  // the raw average / 1000
  uint16_t size;
  uint64_t total;
  uint64_t count;
  uint32_t level;  // 0, 10, 20 or 30
} uvxc_governor_sample;
#pragma pack(pop)
int uvxc_get_governor_samples(int fd, uvxc_governor_sample out[4]);

int uvxc_get_ebmap_entry(int fd, uint32_t channel, uint16_t eb, struct vortel_ebmap_entry_arg *rec);
int uvxc_ebmap_entry_flag(int fd, uint16_t eb, uint8_t *flag);
// The number of usable erase blocks, or -1.
int64_t uvxc_count_usable_ebs(int fd, uint32_t channel, uint16_t first, uint32_t count);
int uvxc_ebmap_reset(int fd);
int uvxc_ebmap_hold_writes(int fd, uint32_t hold);
int uvxc_midprom_write(int fd, const uint32_t words[4]);
int uvxc_get_driver_info(int fd, struct vortel_driver_info_arg *rec);
// The version text in buf (at most len-2 characters); neither clears errno
// nor runs the re-handshake.
int uvxc_get_driver_version(int fd, char *buf, size_t len);
int uvxc_beacon_on(int fd);
int uvxc_beacon_off(int fd);
int uvxc_beacon_get(int fd, uint8_t *on);
int uvxc_lock_acquire(int fd);
int uvxc_lock_release(int fd);
int uvxc_lock_query(int fd, int32_t *owner);
int uvxc_lock_clear(int fd);
int uvxc_attach(int fd, uint32_t flags);
int uvxc_detach(int fd);
int uvxc_can_detach(int fd, uint8_t *answer);

// The media event log (free with uvxc_free), or null.
void *uvxc_mel_get_log(int fd);
// The same, with the size of the buffer the log was read into: a reader
// never trusts the log's own length beyond it.
void *uvxc_mel_get_log_sized(int fd, size_t *bytes);
// Largest log buffer the query grows to, and its number of rounds.
#define UVXC_MEL_MAX_BYTES (64u << 20)
#define UVXC_MEL_MAX_ROUNDS 8

typedef struct uvxc_mel_time {
  int64_t erase_count;
  uint64_t written_bytes;
  uint64_t timestamp;
} uvxc_mel_time;
int uvxc_mel_add_ecc_event(int fd, uint32_t location, const uint8_t counts[480],
                           const uvxc_mel_time *time, uint8_t final_flag);
int uvxc_mel_add_erase_failure(int fd, uint32_t location, const uint8_t pad_mask[60],
                               const uvxc_mel_time *time, uint8_t final_flag);
int uvxc_mel_add_program_failure(int fd, uint32_t location, const uint8_t pad_mask[60],
                                 const uvxc_mel_time *time, uint8_t final_flag);
int uvxc_mel_add_init_failure(int fd, uint32_t w0, uint32_t w1, uint32_t w2,
                              const uvxc_mel_time *time, uint8_t final_flag);
int uvxc_mel_add_user_failure(int fd, uint32_t eb, const uint16_t chips[480], const char *tool,
                              const char *reason, const uvxc_mel_time *time, uint8_t final_flag);
int uvxc_mel_add_fpga_upset(int fd, uint64_t value, uint32_t c0, uint32_t c1, uint32_t c2);

// PCI configuration access: 0, the request's errno value, or EINVAL for a
// width code other than 0 (byte), 1 (word) and 2 (double word).
int uvxc_pci_config_read(uvxc_device *dev, uint32_t domain, uint32_t bus, uint32_t device,
                         uint32_t function, uint32_t offset, int width, void *value);
int uvxc_pci_config_write(uvxc_device *dev, uint32_t domain, uint32_t bus, uint32_t device,
                          uint32_t function, uint32_t offset, int width, const void *value);

// A parameter-store value record: the 16-byte key header and the value.
int uvxc_pps_value_alloc(uint16_t client, uint16_t key, uint16_t index, const void *value,
                         uint32_t length, uint32_t capacity, struct vortel_pps_key_arg **out);
void uvxc_pps_value_free(struct vortel_pps_key_arg **rec);

void uvxc_free(void *p);

// ---- Driver configuration entries and the options file -----------------

typedef struct vortel_config_item_arg uvxc_config_entry;
typedef struct vortel_config_set_arg uvxc_config_setting;

#define UVXC_CONFIG_NO_DRIVER_OK 1u
#define UVXC_CONFIG_PERSIST 2u
#define UVXC_OPTIONS_PATH_DEFAULT "/etc/modprobe.d/nubrim-mzl.conf"

int uvxc_config_get_size(int fd, struct vortel_config_size_arg *rec);
int uvxc_config_enumerate(int fd, uint32_t size, char *keys);
int uvxc_config_get(int fd, uvxc_config_entry *entry);
// The number of entries with the array (free it with uvxc_free); a negative
// value on failure: -12 no memory for the keys, -1 a failed request, -22 no
// driver answered.
int uvxc_config_get_all(int fd, uvxc_config_entry **entries);
int uvxc_config_set(int fd, uvxc_config_setting *setting, uint32_t flags);
int uvxc_write_modprobe_options(int fd);
// The options file's path (a setting; null restores the default).
void uvxc_set_options_path(const char *path);
const char *uvxc_options_path(void);

#ifdef __cplusplus
}
#endif
