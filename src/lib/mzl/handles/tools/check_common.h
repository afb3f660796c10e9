/* What the library's check programs share: the low word of an error code as
 * they print it, and the start of a program that works on one module. */
#ifndef MZL_TOOLS_CHECK_COMMON_H
#define MZL_TOOLS_CHECK_COMMON_H

#include <stdio.h>
#include <stdlib.h>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/mzl_nbm.h"

static unsigned long long code(vlx_error_code_t r) { return (unsigned long long)(r & 0xFFFFFFFFu); }

/* The library started with the access mode argv[1] ("init=" line) and the
 * module at argv[3] opened ("create=" line on a failure); stdout is line
 * buffered, so a reader in another process follows the lines as they come.
 * Null when the module could not be opened. */
static mzl_handle_t open_module(char **argv, vlx_error_t *err) {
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

#endif
