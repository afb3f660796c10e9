// The parameter dictionary: the in-memory table of the persistent parameter
// store, a sorted array of 32-byte entries keyed by 64-bit keys. Each entry
// holds a small value inline or, for a large value, where its data lies;
// the store writes the entries to the media as they stand (little-endian)
// and rebuilds the dictionary from them. The dictionary knows nothing of
// the media.
//
// Setting, getting, deleting, exporting and clearing take "dict_lock";
// creation, the information record and the prefix walk do not (the store
// calls them under its own lock).
#pragma once

#include <stdint.h>

#include "platform/kvlx_lock.h"

inline constexpr uint32_t VLX_DICT_VERSION = 0x10000;
inline constexpr uint32_t VLX_DICT_ENTRY_BYTES = 32;
inline constexpr uint32_t VLX_DICT_INLINE_BYTES = 18;
inline constexpr uint32_t VLX_DICT_BODY_BYTES = 24;
inline constexpr uint32_t VLX_DICT_MAX_BYTES = 131072; // 4096 entries
inline constexpr uint32_t VLX_DICT_MAX_ENTRIES = VLX_DICT_MAX_BYTES / VLX_DICT_ENTRY_BYTES;
// The first two words of an image's header entry.
inline constexpr uint32_t VLX_DICT_HEADER_WORD0 = 0x100000;

struct vlx_dict_entry {
    uint64_t key;         // never 0 in a stored entry
    uint32_t size;        // value size in bytes
    uint8_t type;         // the store's value types
    uint8_t zero;
    uint8_t value[VLX_DICT_INLINE_BYTES];
};
static_assert(sizeof(vlx_dict_entry) == VLX_DICT_ENTRY_BYTES, "an entry is its media image");

struct vlx_dict {
    uint32_t version;
    vortel_mutex lock;        // "dict_lock"
    uint32_t capacity;        // entries
    uint32_t count;
    uint32_t alloc_bytes;
    uint32_t max_small;
    uint32_t sector_bytes;    // the array grows, and the store rounds, in these
    vlx_dict_entry *entries;
};

struct vlx_dict_info_rec {
    uint32_t version;
    uint32_t count;
    uint32_t entry_bytes;
    uint32_t max_small;
    uint32_t sector_bytes;
    uint32_t rounded_bytes;   // entry bytes rounded up to whole sectors
};

// A prefix walk: the keys from `start` that agree with it in every 16-bit
// field above its lowest non-zero one (every key for a start of 0).
struct vlx_dict_walk {
    uint64_t start;
    uint64_t end;             // first key past the walk, when bounded
    uint8_t bounded;
    uint32_t pos;
};

int vlx_dict_create(vlx_dict **slot, uint32_t max_small, uint32_t sector_bytes);
void vlx_dict_destroy(vlx_dict **slot);
void vlx_dict_clear(vlx_dict *d);
// body: value size (32 bits), type, a zero byte, 18 value bytes.
int vlx_dict_set(vlx_dict *d, uint64_t key, const uint8_t body[VLX_DICT_BODY_BYTES]);
int vlx_dict_set_value(vlx_dict *d, uint64_t key, uint8_t type, const void *bytes, uint32_t nbytes,
                       uint32_t value_size);
int vlx_dict_get(vlx_dict *d, uint64_t key, uint8_t *type, void *bytes, uint32_t nbytes, uint32_t *value_size);
int vlx_dict_delete(vlx_dict *d, uint64_t key, uint8_t *type, void *bytes, uint32_t nbytes, uint32_t *value_size);
int vlx_dict_export(vlx_dict *d, void *buf, uint32_t buf_bytes, uint32_t *needed);
int vlx_dict_info(vlx_dict *d, vlx_dict_info_rec *out);
int vlx_dict_seek(vlx_dict *d, vlx_dict_walk *w, uint64_t start, vlx_dict_entry **out);
int vlx_dict_next(vlx_dict *d, vlx_dict_walk *w, vlx_dict_entry **out);
// Rebuilds the dictionary from 32-byte entries; with header_check the first
// entry is an image header (words 0x100000, 0x10000) and is skipped.
int vlx_dict_import(vlx_dict *d, const void *buf, uint32_t buf_bytes, int header_check);
// The entry of key, or null (no lock: the store's lock covers it).
vlx_dict_entry *vlx_dict_find(vlx_dict *d, uint64_t key);
