/* What the library's check programs share: the low word of an error code as
 * they print it, the start of a program that works on one module and the
 * watch over a running operation's progress. */
#ifndef MZL_TOOLS_CHECK_COMMON_H
#define MZL_TOOLS_CHECK_COMMON_H

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/mzl_nbm.h"
#include "mzl/handles/mzl_ops.h"

static inline unsigned long long code(vlx_error_code_t r) { return (unsigned long long)(r & 0xFFFFFFFFu); }

/* The library started with the access mode argv[1] ("init=" line) and the
 * module at argv[3] opened ("create=" line on a failure); stdout is line
 * buffered, so a reader in another process follows the lines as they come.
 * Null when the module could not be opened. */
static inline mzl_handle_t open_module(char **argv, vlx_error_t *err) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  vlx_error_code_t r = mzl_init((uintptr_t)strtoull(argv[1], NULL, 0), err);
  printf("init=%llu\n", code(r));
  mzl_handle_t nbm = NULL;
  r = mzl_nbm_create_by_name(argv[3], &nbm, err);
  if (r) {
    printf("create=%llu %s\n", code(r), err->message);
    return NULL;
  }
  return nbm;
}

/* Prints the distinct progress values a started operation shows, comma
 * separated, until it stops running (polled every 10 ms). */
static inline void print_progress_values(mzl_handle_t op) {
  int last = -1;
  for (;;) {
    const int running = mzl_op_is_running(op);
    const int p = mzl_op_get_progress_percent(op);
    if (p != last) printf("%s%d", last < 0 ? "" : ",", p);
    last = p;
    if (!running) break;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
}

#endif
