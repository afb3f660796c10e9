// Firmware archives (.nzr): a zip file whose "INFO" entry describes, per
// board part-number pattern, which entry holds each programmable part's image
// and which version it carries. The reader opens an archive, checks it whole,
// finds the section for a part number, reads one part's image and version,
// and describes the archive's entries for listing. Plain functions over plain
// records; failure is -1 (or null) and the callers choose the error codes.
//
// An archive is outside input (from a user or a download). Opening reads
// every image INFO names back completely against its CRC and size cap before
// the archive is reported open, so nothing is handed to a programmer from an
// archive that did not pass; entry names are only looked up, never used as
// paths. Known risk: the format carries no signature, so nothing proves where
// an archive came from; the CRCs only show it arrived as it was written.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <dictionary.h>

// Part type codes.
#define NZR_CONTROLLER 0
#define NZR_SMP 1
#define NZR_SMPBASE 2
#define NZR_SMPCTRL 3
#define NZR_SMPADAPT 4
#define NZR_UEFI 5
#define NZR_DP 6
#define NZR_TYPE_MAX 6

// Image size caps: the whole NOR for controller and option-ROM images, the
// processors' flash for the board-processor and AVR images.
#define NZR_NOR_IMAGE_CAP (32ull * 1024 * 1024)
#define NZR_AVR_IMAGE_CAP (128ull * 1024)
#define NZR_INFO_CAP (1024ull * 1024)

// kind: -1 none, 0 three numbers, 1 four numbers, 2 one number (in build).
struct nzr_version {
  uint32_t major;
  uint32_t minor;
  uint32_t micro;
  uint32_t build;
  int32_t kind;
};

struct nzr_part {
  uint8_t* image;          // owned until nzr_close
  const char* file_name;   // the archive dictionary's
  nzr_version version;
  uint32_t size;
  int type;
  uint16_t ecc;
  uint32_t optrom_address;
  int32_t format;          // 0 XSVF, 1 raw binary, 2 board-processor image
};

struct nzr_archive {
  dictionary* info;        // owned
  void* zip;               // the zip reader, owned
  // Why the last nzr_init failed, naming the entry when one is at fault.
  char failure[320];
};

struct nzr_entry {
  const char* file_name;   // the archive dictionary's
  const char* part_number; // the section name, lower case
  int type;
  char version[32];
};

const char* fw_part_type_name(int type);
uint64_t nzr_image_cap(int type);

int nzr_init(nzr_archive* nzr, const char* path);
void nzr_fini(nzr_archive* nzr);
int nzr_open(nzr_archive* nzr, nzr_part* fw, const char* part_number, int type);
void nzr_close(nzr_part* fw);
int nzr_part_version(nzr_archive* nzr, const char* part_number, nzr_version* version, int type);
int nzr_section_count(nzr_archive* nzr);
int nzr_describe_entry(nzr_archive* nzr, int type, int section_index, nzr_entry* entry);
dictionary* nzr_ini_load_buffer(char* text, int length);
void nzr_version_clear(nzr_version* v);
// Parses version text: what follows the last "_", numbers split at ".".
void nzr_version_parse(const char* text, nzr_version* v);
// "%u.%u.%u", "%u.%u.%u.%u", "%u" or empty by kind.
void nzr_version_text(const nzr_version* v, char* out, size_t size);

int nzr_module_init(void);
void nzr_module_fini(void);

// Image and INFO buffers come from these; a test replaces them to see what
// the reader asks for. Null restores malloc and free.
typedef void* (*nzr_alloc_fn)(size_t);
typedef void (*nzr_free_fn)(void*);
void nzr_set_allocator(nzr_alloc_fn alloc, nzr_free_fn release);
