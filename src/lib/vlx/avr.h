// Programming the controller-side AVR processors: directly through the
// card's PDI port (the PDI instruction set driving the processor's NVM
// controller), or through the serial management link to the controller
// AVR, which takes the same steps on request. Both share the image format
// and one process-local lock. Every wait runs on the library clock.
//
// Image: little-endian 32-bit words; format (1), a word not interpreted,
// the section count (at most 9), then a table of 9 entries {kind, offset,
// length}; section data follows. Kinds: 1 application flash, 2 boot
// flash, 3 user signature row, 4 fuses (one is required, at most 8 bytes,
// the last being the lock byte); other kinds are skipped. An image is
// checked whole before the target is touched.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vlx/csr.h"
#include "vlx/jtag.h"
#include "vlx/link.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CSR_SMP_CONTROL 0x0084u
#define CSR_PDI_CONTROL 0x0880u
#define CSR_PDI_DATA 0x0884u
#define SMP_CONTROL_RESTART 0x08000000u
#define PDI_ENABLE 0x300u
#define PDI_TX_BUSY 0x1u
#define PDI_RX_READY 0x2u

#define AVR_HEADER_BYTES 132u
#define AVR_MAX_SECTIONS 9u
#define AVR_PAGE 512u
#define AVR_KIND_APPLICATION 1u
#define AVR_KIND_BOOT 2u
#define AVR_KIND_USER_SIGNATURE 3u
#define AVR_KIND_FUSES 4u
#define AVR_APPLICATION_BASE 0x800000u
#define AVR_BOOT_BASE 0x820000u
#define AVR_USER_SIGNATURE_BASE 0x8E0400u
#define AVR_FUSE_BASE 0x8F0020u
#define AVR_STATUS_FAILED 18

typedef struct avr_interval_t {
  int64_t sec, usec;
} avr_interval_t;

typedef void (*avr_report_fn)(unsigned percent, void *user);

// The progress meter of one run.
typedef struct avr_progress_t {
  avr_report_fn report;
  int64_t last_sec, last_usec;  // time of the last report
  const avr_interval_t *interval;
  uint64_t total;  // sum of the section lengths
  void *user;
  uint64_t written;
} avr_progress_t;

// 0 when the image may be written (header, sections inside the image and
// inside their memories, a fuse section of at most 8 bytes), else -1 with
// the reason on standard error.
int avr_image_check(const uint8_t *image, size_t length);
// Writes the image through the PDI port (`to` null) or over the serial
// link to the node at `to`; 0 or -1.
int avr_program_image(csr_t *csr, const link_address_t *to, const uint8_t *image, size_t length,
                      avr_report_fn report, void *user, const avr_interval_t *interval);
// 1 when the PDI port answers; else the reason on standard error and 0.
int pdi_available(csr_t *csr);
// The process-local lock of both paths ("ctrl_adapt_pdi_lock"): made
// once; 0 or -1 with the reason.
int pdi_lock_create(void);
void pdi_lock_destroy(void);
// Through the PDI port under the lock, then the board processor restarted
// (bit 27 of CSR_SMP_CONTROL pulsed, 5 s to come up). 0 or -1; *status 18
// on failure, 0 on success.
int smp_program_pdi(csr_t *csr, const uint8_t *image, size_t length, const progress_sink_t *progress, int *status);
// Over the serial link to the controller AVR under the lock; 0 or -1;
// *status 18 on failure.
int avr_program_controller(csr_t *csr, const uint8_t *image, size_t length, const progress_sink_t *progress,
                           int *status);

#ifdef __cplusplus
}
#endif
