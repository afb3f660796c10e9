// The services of the flash translation layer that media management uses.
// Media management sits below the translation layer and may not call it, so
// it reaches these services only through this record, which the
// translation layer registers when its object layer starts and clears when
// it stops. Without a record every service gives its neutral answer.
#pragma once

#include <stdint.h>

struct vortel_channel;

// Flags of the header-area read.
inline constexpr int VLX_LOCATE_RETRY = 1 << 0;   // each read retries (up to 32 times)
inline constexpr int VLX_LOCATE_NO_EBMAP = 1 << 1; // read without the map's never-written mark

struct vlx_ftl_services {
    // Whether the feature set recorded on the media is one the driver
    // supports; takes the wear of every erase block from its header. 0, or
    // nonzero when it is not.
    int (*check_format_features)(vortel_channel *ch, int flags);
    // Cancels the channel's running low-level format and waits until the
    // channel's client is detached; at once when none runs.
    int (*format_lookup_pending)(vortel_channel *ch);
    // Reads the header area of an erase block into buf (room for the prefix
    // unit and the whole header); *entry points at the header behind the
    // prefix unit. 0, or nonzero when the block holds no readable entry.
    int (*scan_locate_entry)(vortel_channel *ch, uint8_t *buf, uint16_t eb, uint8_t **entry, int flags);
    // The log's data bytes of the channel's data device (0 without one).
    uint64_t (*log_data_bytes)(vortel_channel *ch);
    // Logical bytes written and read of the channel's data device, read
    // (set 0) or set (set 1) under its statistics lock: 0, or -2 when the
    // channel has no data device.
    int (*data_device_stats)(vortel_channel *ch, int set, uint64_t *written, uint64_t *read);
};

// Registers the record (null clears it).
void vlx_ftl_services_register(const vlx_ftl_services *services);
const vlx_ftl_services *vlx_ftl_services_get(void);

// The services as media management calls them, with the neutral answers of
// a driver without the record: 0 (supported), 0, 1 (no entry), 0, -2.
int vlx_check_format_features(vortel_channel *ch, int flags);
int vlx_format_lookup_pending(vortel_channel *ch);
int vlx_ftl_scan_locate_entry(vortel_channel *ch, uint8_t *buf, uint16_t eb, uint8_t **entry, int flags);
uint64_t vlx_ftl_log_data_bytes(vortel_channel *ch);
int vlx_data_device_stats_read(vortel_channel *ch, uint64_t *written, uint64_t *read);
int vlx_data_device_stats_write(vortel_channel *ch, uint64_t written, uint64_t read);
