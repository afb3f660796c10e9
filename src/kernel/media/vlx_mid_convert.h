// Manufacturing information of older cards: readers of the stored layout
// (typed records behind seven record pointers), its conversion into the
// sectioned record, and the rewrite of the Controller sections' capacity
// figures for one or several virtual controllers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "media/vlx_mid.h"

#define VLX_MID_IMAGE_POINTERS 7u
#define VLX_MID_IMAGE_NONE 0xFFFFu

struct vlx_mid_image_board {
  uint64_t serial;  // 48 bits
  uint8_t len[4];
  char str[4][256]; // NUL-terminated copies of strings 1-4 (string 3: the part number)
};
struct vlx_mid_image_name {
  uint8_t len[2];
  char str[2][256];
};
struct vlx_mid_image_kv {
  uint8_t key_len, value_len;
  char key[256], value[256];
};
struct vlx_mid_image_config {
  uint8_t type;  // 8 to 11, or 12 for a type-10 record of 54 bytes
  uint64_t flags;
  uint16_t w[4];
  uint32_t v1, v2, v3, v4, v5;
  uint8_t b26;
  uint16_t life;
  uint32_t v6;
  uint16_t x[4];
};

// Bytes of the image from `offset`; bytes beyond it read 0xFF.
void vlx_mid_image_read(const struct vlx_mid_record *rec, uint32_t offset, uint8_t *buf, uint32_t count);
// 0 when the header's CRC holds, -1 when not, -2 for a version other than 1.
int vlx_mid_image_header(const struct vlx_mid_record *rec);
// Record pointer 0-6, or 0xFFFF (bad header, index over 6, or none).
uint16_t vlx_mid_image_record_offset(const struct vlx_mid_record *rec, uint32_t index);
// 0 with the record; -1 when absent, of another type, with a bad CRC or
// with strings that overrun it.
int vlx_mid_image_board_record(const struct vlx_mid_record *rec, struct vlx_mid_image_board *out);
int vlx_mid_image_name_record(const struct vlx_mid_record *rec, struct vlx_mid_image_name *out);
// -2 index over 6, -3 bad header, -1 wrong type, absent or bad CRC.
int vlx_mid_image_keyvalue(const struct vlx_mid_record *rec, uint32_t index, struct vlx_mid_image_kv *out);
// -1 when no record of types 8-11 exists or the first one fails its CRC.
int vlx_mid_image_config_record(const struct vlx_mid_record *rec, struct vlx_mid_image_config *out);
// The three checks nothing in the driver uses: all seven pointers set (1,
// 0, -1 bad header CRC, -2 wrong version); the first type-5 record (its
// first 7 bytes); the type-7 block at offset 256 (8 bytes). 0 when valid.
int vlx_mid_image_all_pointers(const struct vlx_mid_record *rec);
int vlx_mid_image_type5(const struct vlx_mid_record *rec, uint8_t out[7]);
int vlx_mid_image_type7(const struct vlx_mid_record *rec, uint8_t out[8]);

uint32_t vlx_mid_part_number(const struct vlx_mid_image_board *b);
uint32_t vlx_mid_part_revision(const struct vlx_mid_image_board *b);
// 1, 2, 3, 4, 6, 7 or 9; 0 (with its line) for a part the table lacks.
uint32_t vlx_mid_part_class(uint32_t part);
// The serial number printed as a decimal.
void vlx_mid_serial_number(const struct vlx_mid_image_board *b, char *buf, size_t size);
// Keys A to F of the key/value records.
enum { VLX_MID_KEY_A, VLX_MID_KEY_B, VLX_MID_KEY_C, VLX_MID_KEY_D, VLX_MID_KEY_E, VLX_MID_KEY_F };
// 1 when the record key starts with key `which`.
int vlx_mid_key_matches(const char *key, uint32_t key_len, int which);

// Converts a stored image held at `addr` in place: 0; -22 for a record not
// held in an EEPROM; -14 for an EEPROM address that holds no such image
// (nothing changes); -12 out of memory (nothing changes).
int vlx_mid_convert(struct vortel_channel *ch, struct vlx_mid_record *rec, const struct vlx_mid_address *addr);

// Rewrites the Controller sections of the card's node and its ancestors
// for `count` virtual controllers (multiple) or one: 0 done or already so,
// 1 not done (no address, a count or geometry that gives no figures, or a
// write that failed).
int vlx_mid_configure_virtual_controller(struct vortel_channel *ch, int multiple, uint32_t count);
