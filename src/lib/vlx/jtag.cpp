// The JTAG port's line operations and the progress sink (see jtag.h).
#include "vlx/jtag.h"

#include "vlx/clock.h"

extern "C" {

// Passes a programmer's progress to its sink at a limited rate and drives the JTAG lines, one
// register write for each line change.
void progress_report(const progress_sink_t *sink, unsigned percent) {
  if (!sink || !sink->report) return;
  sink->report(sink->first, sink->second, uint16_t(percent > 100 ? 100 : percent), sink->third);
}

uint64_t progress_ticks(void) { return vlx_clock_monotonic_ns() / 1000u; }

int progress_due(const progress_sink_t *sink, uint64_t *last) {
  if (!sink) return 0;
  const uint64_t now = progress_ticks();
  // Strictly more than the interval must have passed; *last moves only when a report is due.
  if (now - *last <= sink->interval) return 0;
  *last = now;
  return 1;
}

void jtag_set_tck(csr_t *csr, int v) { csr_write32_direct(csr, CSR_JTAG_TCK, v ? 1 : 0); }
void jtag_set_tms(csr_t *csr, int v) { csr_write32_direct(csr, CSR_JTAG_TMS, v ? 1 : 0); }
void jtag_set_tdi(csr_t *csr, int v) { csr_write32_direct(csr, CSR_JTAG_TDI, v ? 1 : 0); }

void jtag_pulse_tck(csr_t *csr) {
  // Ends with TCK high, so TMS and TDI must be set before the call.
  jtag_set_tck(csr, 0);
  jtag_set_tck(csr, 1);
}

int jtag_read_tdo(csr_t *csr) {
  const uint32_t v = csr->tdo_direct ? csr_read32_direct(csr, CSR_JTAG_TDO) : csr_read32(csr, CSR_JTAG_TDO);
  return int(v & 1);
}

}  // extern "C"
