// The board management processor over the card's I2C bus: which of its
// application and bootloader runs, its version and mode, and loading a new
// image through the bootloader. Every wait goes through the library clock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vlx/csr.h"
#include "vlx/jtag.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMP_APP_ADDRESS 0x88u
#define SMP_BOOT_ADDRESS 0x8Au
#define SMP_BASE_APP_ADDRESS 0x8Cu
#define SMP_BASE_BOOT_ADDRESS 0x8Eu

// Status codes of this module (written through smp_program_image's status
// pointer).
#define SMP_STATUS_OK 0
#define SMP_STATUS_UNREACHABLE 16
#define SMP_STATUS_FAILED 18

int smp_probe(csr_t *csr, uint8_t address);
// 1 when the application does not answer and the bootloader does.
int smp_in_bootloader(csr_t *csr, uint8_t app, uint8_t boot);
// The version as three bytes (most significant first); 0 when a read
// fails or neither answers.
uint32_t smp_read_version(csr_t *csr, uint8_t app, uint8_t boot);
// The mode byte's low nibble stays in *mode, the high nibble goes to
// *high. 1, or 0 when the read fails.
int smp_read_mode(csr_t *csr, uint8_t app, uint8_t boot, uint8_t *mode, uint8_t *high);
int smp_read_status(csr_t *csr, uint8_t app, uint8_t boot, uint8_t *out);
// 0 when ready, 1 after about five seconds.
int smp_wait_ready(csr_t *csr, uint8_t address);
// Loads `length` bytes of `image` through the bootloader (no image: only
// restarts the processor through it). 0 or -1, the code through *status.
int smp_program_image(csr_t *csr, const uint8_t *image, size_t length, const progress_sink_t *progress,
                      int *status, uint8_t app, uint8_t boot);
int smp_restart(csr_t *csr, const progress_sink_t *progress);
int smp_bootloader_present(csr_t *csr);

#ifdef __cplusplus
}
#endif
