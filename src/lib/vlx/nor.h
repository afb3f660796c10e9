// The card's NOR flash as the register port reaches it: word reads, and the
// registers that say where the option ROM lies. The port's registers are
// always accessed directly, never through the indirect window; a read is
// "set the address, command read array, read cycle".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vlx/csr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NOR_OPTROM_DEFAULT_BASE 0x1E00000u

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

#ifdef __cplusplus
}
#endif
