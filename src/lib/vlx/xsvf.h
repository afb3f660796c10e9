// Playing an XSVF program (the compact serial vector format) through the
// card's JTAG port, and loading one from a file. The program is read from
// memory only, every read checked against the bytes left; waits go through
// the library clock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vlx/csr.h"
#include "vlx/jtag.h"

#ifdef __cplusplus
extern "C" {
#endif

// Shift values are held in buffers of this many bytes.
#define XSVF_MAX_LEN 7000

#define XSVF_ERROR_NONE 0
#define XSVF_ERROR_UNKNOWN 1
#define XSVF_ERROR_TDOMISMATCH 2
#define XSVF_ERROR_MAXRETRIES 3
#define XSVF_ERROR_ILLEGALCMD 4
#define XSVF_ERROR_ILLEGALSTATE 5
#define XSVF_ERROR_DATAOVERFLOW 6

// Program-done 0, port enabled, play, port disabled, program-done 1 on
// success. 0 or -1 (the error printed on standard output).
int xsvf_play(csr_t *csr, const uint8_t *xsvf, size_t count, const progress_sink_t *progress);
// The player alone: its error code (0 on success).
int xsvf_run(csr_t *csr, const uint8_t *xsvf, size_t count, const progress_sink_t *progress);
// A whole file into a new buffer (free it with free()). 0 or -1.
int xsvf_load_file(const char *path, uint8_t **out, size_t *size);

#ifdef __cplusplus
}
#endif
