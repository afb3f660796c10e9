// The card's JTAG port and the progress sink every programmer of the
// library reports through.
//
// The port's outputs (TCK, TMS, TDI) are written directly; TDO is read
// directly when the context's tdo_direct flag is set, otherwise through the
// indirect window when the context uses it.
#pragma once

#include <stdint.h>

#include "vlx/csr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CSR_PROGRAM_DONE 0x0088u
#define CSR_JTAG_ENABLE 0x0800u
#define CSR_JTAG_TCK 0x0804u
#define CSR_JTAG_TMS 0x0808u
#define CSR_JTAG_TDI 0x080Cu
#define CSR_JTAG_TDO 0x0810u

typedef void (*progress_fn)(uint32_t first, uint32_t second, uint16_t percent, uint32_t third);

// Owned by the caller; may be null wherever a programmer takes one.
typedef struct progress_sink_t {
  uint32_t first;
  uint32_t second;
  progress_fn report;
  // Minimum time between two reports of a programmer, in processor-clock
  // ticks (microseconds).
  uint64_t interval;
  uint32_t third;
} progress_sink_t;

// Calls the report function (percent clamped to 100) when the sink is set.
void progress_report(const progress_sink_t *sink, unsigned percent);

// Processor-clock ticks (microseconds) of the library clock.
uint64_t progress_ticks(void);

// Rate limiting of one run's reports: true (and the interval restarted)
// when more than the sink's interval passed since *last.
int progress_due(const progress_sink_t *sink, uint64_t *last);

void jtag_set_tck(csr_t *csr, int v);
void jtag_set_tms(csr_t *csr, int v);
void jtag_set_tdi(csr_t *csr, int v);
// TCK 0 then 1.
void jtag_pulse_tck(csr_t *csr);
// Bit 0 of the TDO register.
int jtag_read_tdo(csr_t *csr);

#ifdef __cplusplus
}
#endif
