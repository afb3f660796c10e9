/* Compiled as C11 only: the user-space interface must not need C++. */
#include "vortel_build.h"
#include "vortel_ioctl.h"

int vortel_uapi_c_check(uint32_t number);
int vortel_uapi_c_check(uint32_t number) {
  const struct vortel_ioctl_row *row = vortel_ioctl_find(number);
  return row ? (int)row->nr : -1;
}
