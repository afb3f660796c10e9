/* mzl-host-check: makes a host handle through libmzl.so the way the status
 * tool does and prints what it answers, as "host=<result> loaded=<0|1>
 * has=<0|1> trim=<value>/<error> cluster=<result>". Exit status 0 when the
 * host handle was made. */
#include <stdio.h>

#include "mzl/handles/generated/mzl_api.h"

int main(void) {
  vlx_error_t err;
  mzl_init(0, &err);
  mzl_handle_t host = NULL;
  vlx_error_code_t r = mzl_host_create(&host, &err);
  if (r != 0) {
    printf("host=%llu\n", (unsigned long long)r);
    mzl_fini();
    return 1;
  }
  unsigned loaded = mzl_driver_loaded(host, &err);
  unsigned has = mzl_has_driver_loaded(host, &err);
  unsigned trim = mzl_trim_enabled(host, &err);
  int trim_error = err.code;
  mzl_handle_t cluster = NULL;
  vlx_error_code_t c = mzl_create_cluster_handle(&cluster, &err);
  printf("host=0 loaded=%u has=%u trim=%u/%d cluster=%llu\n", loaded, has, trim, trim_error, (unsigned long long)c);
  mzl_destroy(&host, &err);
  mzl_fini();
  return 0;
}
