// The card's NOR flash as the register port reaches it: word reads, the
// command set of the parts the card carries (identifier, erase with unlock,
// buffered program), the erase-block maps, the range programmer, and the
// registers whose helpers live with the NOR code. The port's registers are
// always accessed directly, never through the indirect window; a read is
// "set the address, command read array, read cycle".
//
// The programmers take no lock: their callers hold the driver's device lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vlx/csr.h"
#include "vlx/jtag.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NOR_OPTROM_DEFAULT_BASE 0x1E00000u
#define NOR_FLASH_BYTES 0x2000000u
// The two-word signature the firmware update compares with 0xCAFED00D.
#define NOR_SIGNATURE_ADDRESS 0x1DC0000u
#define NOR_SIGNATURE 0xCAFED00Du
// The 128 KiB area that carries device data across a controller change.
#define NOR_SAVED_DATA_ADDRESS 0x1DE0000u

#define CSR_FLASH_INFO_B 0x1258u
#define CSR_FLASH_CONTROL 0x1264u
#define CSR_FLASH_INFO_A 0x1268u

// One erase block: byte offset and size in 16-bit words. A map holds the
// part's blocks in address order, closed by {0, 0}.
typedef struct nor_block_map_t {
  uint32_t offset;
  uint32_t words;
} nor_block_map_t;
#define NOR_MAP_BLOCKS 259

// Enables the port (idle); every use of the port is bracketed by this and
// nor_flash_idle, which parks the address and turns the port off.
void nor_flash_strobe(csr_t *csr);
void nor_flash_idle(csr_t *csr);
// `count` bytes from byte address `start` as 16-bit words into `words`
// (count / 2 of them, rounded up); returns count.
size_t nor_flash_read(csr_t *csr, uint32_t start, size_t count, uint16_t *words);
uint16_t nor_flash_read_word(csr_t *csr, uint32_t address);

uint32_t csr_read_board_config(csr_t *csr);
uint32_t csr_read_optrom_base(csr_t *csr);
// Where the option ROM lies: CSR_OPTROM_BASE, or the default when the
// register is not there.
uint32_t nor_optrom_address(csr_t *csr);

// The same as nor_flash_strobe and nor_flash_idle.
void nor_port_enable(csr_t *csr);
void nor_port_disable(csr_t *csr);

uint16_t nor_flash_read_device_id(csr_t *csr);
// A new map (free it with nor_flash_free_block_map) or null, with the
// message, for a part the library does not know.
nor_block_map_t *nor_flash_make_block_map(uint16_t device_id);
void nor_flash_free_block_map(nor_block_map_t *map);
// 1 when the words at NOR_SIGNATURE_ADDRESS form NOR_SIGNATURE.
int nor_signature_present(csr_t *csr);

// Erases every block of the part; a failed block is reported and the rest
// are still erased. 0, or -1 when any block failed.
int nor_flash_erase_all(csr_t *csr, const progress_sink_t *progress);
// Programs `count` bytes of `words` at byte address `target` (-1: the
// default for the image's size), erasing and programming only the blocks
// that differ, then verifies. 0 on success; -1 when the part is unknown,
// the range is refused or a block's retries ran out; 1 when verification
// found a difference.
// Where an image of `count` bytes goes when the caller names no target.
uint32_t nor_flash_default_target(size_t count);
int nor_flash_program(csr_t *csr, const uint16_t *words, size_t count, int64_t target,
                      const progress_sink_t *progress);

void nor_flash_info_write_a(csr_t *csr, uint32_t value);
void nor_flash_info_write_b(csr_t *csr, uint32_t value);
uint32_t nor_flash_info_read_a(csr_t *csr);
uint32_t nor_flash_info_read_b(csr_t *csr);
void nor_flash_control_set(csr_t *csr);
void nor_flash_control_clear(csr_t *csr);
uint32_t csr_read_fw_version(csr_t *csr);

#ifdef __cplusplus
}
#endif
