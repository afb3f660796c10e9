// The persistent parameter store of a data device: small keyed values kept
// on the media across attaches, in a reserved region of the "sys" keys.
// Values are addressed by a client id, a sub-key and a key; clients are
// registered by a 16-byte name. The table (a parameter dictionary) is
// written whole, alternately into two copies at the region's start; at
// start the newest copy whose start and end markers carry the same
// generation is taken, so a table write cut short leaves the previous copy
// in force. Values above 18 bytes live in sectors of the region's free
// space.
//
// "pps_lock" (in the device) guards the record, the free list and every
// change of the dictionary; the dictionary's own lock is taken inside it.
#pragma once

#include <stdint.h>

struct vlx_device;
struct vlx_dict;

inline constexpr uint64_t VLX_PPS_REGION_START = 0xfffffffff70000ull;
inline constexpr uint32_t VLX_PPS_VERSION = 0x100000;
inline constexpr uint32_t VLX_PPS_INLINE_BYTES = 18;
inline constexpr uint32_t VLX_PPS_MAX_VALUE_SECTORS = 2048;
inline constexpr uint32_t VLX_PPS_DEFAULT_COPY_BYTES = 16383;
inline constexpr uint32_t VLX_PPS_NAME_BYTES = 16;

// Entry types of the store's dictionary.
enum : uint8_t {
    VLX_PPS_TYPE_INLINE = 0,
    VLX_PPS_TYPE_SECTORS = 1,
    VLX_PPS_TYPE_MARKER = 2,
    VLX_PPS_TYPE_NAME = 3,
    VLX_PPS_TYPE_POINTER = 4,
};

// Reserved keys.
inline constexpr uint64_t VLX_PPS_KEY_START = 0x0001000100000001ull;
inline constexpr uint64_t VLX_PPS_KEY_COPY1 = 0x0001000100000002ull;
inline constexpr uint64_t VLX_PPS_KEY_COUNT = 0x0001000100000003ull;
inline constexpr uint64_t VLX_PPS_KEY_NAMES = 0x0001000200000000ull; // + client id
inline constexpr uint64_t VLX_PPS_KEY_END = ~0ull;
inline constexpr uint64_t VLX_PPS_START_MARKER = 0x505053696e697430ull;
inline constexpr uint64_t VLX_PPS_END_MARKER = 0x50505366696e6930ull;
inline constexpr uint16_t VLX_PPS_FIRST_CLIENT = 6;
inline constexpr uint16_t VLX_PPS_LAST_CLIENT = 65530;

// The caller's key: client id, sub-key, a word that is ignored, key.
struct vlx_pps_key {
    uint16_t client;
    uint16_t subkey;
    uint16_t ignored;
    uint16_t key;
};
static_assert(sizeof(vlx_pps_key) == 8, "key record layout");

// The walk record (40 bytes): selector, the key found, its value size and
// the walk's state (end 0: the walk has no end).
struct vlx_pps_walk {
    uint32_t selector;
    uint16_t client;
    uint16_t subkey;
    uint16_t ignored;
    uint16_t key;
    uint32_t size;
    uint32_t pos;
    uint32_t pad;
    uint64_t start;
    uint64_t end;
};
static_assert(sizeof(vlx_pps_walk) == 40, "walk record layout");

// The information record (24 bytes).
struct vlx_pps_info {
    uint32_t version;
    uint32_t sector_size;
    uint32_t entries;
    uint32_t zero0;
    uint32_t inline_limit;
    uint32_t zero1;
};
static_assert(sizeof(vlx_pps_info) == 24, "information record layout");

struct vlx_pps_extent {
    uint64_t start;
    uint64_t len;
};
// One extent more than the dictionary can hold values: the free space
// between values never splits into more extents than that.
inline constexpr uint32_t VLX_PPS_MAX_EXTENTS = 4097 + 2;

struct vlx_pps_free_list {
    vlx_pps_extent *ext; // sorted by start, disjoint, never touching
    uint32_t count;
    uint64_t total;
};

struct vlx_pps {
    uint32_t version;
    uint64_t region_start;
    uint64_t region_len;
    uint8_t started;
    uint32_t current;       // copy 0 or 1
    uint64_t generation;    // of the next table write
    uint64_t copy0;
    uint64_t copy1;
    uint64_t copy1_off;     // sectors of one copy
    vlx_dict *dict;
    vlx_pps_free_list free;
    uint32_t sector_size;
    uint8_t *sector_buf;
};

int vlx_pps_start(vlx_device *dev);
void vlx_pps_stop(vlx_device *dev);
int vlx_pps_is_started(vlx_device *dev);
// request: the key record of the format request (copy size at byte 8), or
// null for the default.
int vlx_pps_format(vlx_device *dev, const void *request);
int vlx_pps_write_table(vlx_device *dev);
int vlx_pps_set_value(vlx_device *dev, const vlx_pps_key *key, const void *value, uint32_t size);
int vlx_pps_get_value(vlx_device *dev, const vlx_pps_key *key, void *buf, uint32_t buf_size, uint32_t *size);
int vlx_pps_delete_value(vlx_device *dev, const vlx_pps_key *key);
int vlx_pps_client_register(vlx_device *dev, const uint8_t name[VLX_PPS_NAME_BYTES], vlx_pps_key *out);
int vlx_pps_client_lookup(vlx_device *dev, const uint8_t name[VLX_PPS_NAME_BYTES], vlx_pps_key *out);
int vlx_pps_client_name(vlx_device *dev, uint16_t client, uint8_t name[VLX_PPS_NAME_BYTES]);
int vlx_pps_client_release(vlx_device *dev, uint16_t client);
int vlx_pps_get_info(vlx_device *dev, vlx_pps_info *out);
int vlx_pps_iterate(vlx_device *dev, vlx_pps_walk *w);
int vlx_pps_iterate_client(vlx_device *dev, vlx_pps_walk *w);
// The largest value the store takes, in bytes (0 without a device).
uint32_t vlx_pps_max_value_bytes(vlx_device *dev);

inline uint64_t vlx_pps_key_of(const vlx_pps_key *k)
{
    return (uint64_t)k->client << 48 | (uint64_t)k->subkey << 32 | k->key;
}
