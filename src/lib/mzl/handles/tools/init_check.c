/* mzl-init-check: initialises libmzl.so the way a tool does and prints what
 * it found, as "init=<result> loaded=<0|1>". The optional argument is the
 * access value passed to mzl_init (decimal or 0x hex). Exit status 0 when
 * mzl_init succeeded, 1 when it reported an error. */
#include <stdio.h>
#include <stdlib.h>

#include "mzl/handles/generated/mzl_api.h"

int main(int argc, char **argv) {
  uintptr_t access = argc > 1 ? (uintptr_t)strtoull(argv[1], NULL, 0) : 0;
  vlx_error_t err;
  vlx_error_code_t r = mzl_init(access, &err);
  printf("init=%llu loaded=%u\n", (unsigned long long)r, (unsigned)mzl_is_driver_loaded());
  if (r != 0) printf("message=%s\n", err.message);
  mzl_fini();
  return r == 0 ? 0 : 1;
}
