/* mzl-status-check: reads what a status report shows of one flash module and
 * its card through libmzl.so, one "key=value" a line; a value the library
 * does not have reads "-".
 *
 *   mzl-status-check <access> module <path>   state, geometry, LEB counts,
 *                                              erase counts, sensors and the
 *                                              derived bit sets
 *   mzl-status-check <access> map <path>       the LEB-map text
 *   mzl-status-check <access> adapter <path>   the card's identity and link
 *
 * Exit status 0 when the handles could be made. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mzl/handles/csr_handles.h"
#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/tools/check_common.h"
#include "mzl/handles/mzl_nbm.h"

#define SHOW_U(h, name, fmt, cast)                                   \
  do {                                                               \
    vlx_error_t e_;                                                  \
    if (mzl_has_##name(h, &e_))                                      \
      printf(#name "=" fmt "\n", (cast)mzl_##name(h, &e_));          \
    else                                                             \
      printf(#name "=-\n");                                          \
  } while (0)

static int module(const char *path) {
  vlx_error_t err;
  mzl_handle_t h = NULL;
  vlx_error_code_t r = mzl_nbm_create_by_name(path, &h, &err);
  if (r) {
    printf("create=%llu %s\n", code(r), err.message);
    return 1;
  }
  SHOW_U(h, nbm_state, "%llu", unsigned long long);
  SHOW_U(h, minimal_mode_reason, "0x%llx", unsigned long long);
  SHOW_U(h, geom_num_banks, "%u", unsigned);
  SHOW_U(h, geom_num_total_pads, "%u", unsigned);
  SHOW_U(h, geom_num_planes, "%u", unsigned);
  SHOW_U(h, total_leb_count, "%u", unsigned);
  SHOW_U(h, physical_size_bytes, "%llu", unsigned long long);
  uint32_t lebs = mzl_total_leb_count(h, &err);
  for (uint32_t leb = 0; leb < lebs; leb++) {
    mzl_set_selected_leb(h, leb, &err);
    uint32_t count = mzl_selected_leb_erase_count(h, &err);
    if (err.code)
      printf("erase_count.%u=error %d\n", leb, err.code);
    else
      printf("erase_count.%u=%u\n", leb, count);
  }
  mzl_set_selected_leb(h, lebs, &err);
  mzl_selected_leb_erase_count(h, &err);
  printf("erase_count.beyond=%d\n", err.code);
  SHOW_U(h, temp_internal_deg_c, "%.2f", double);
  SHOW_U(h, vccint_avg_volts, "%.3f", double);
  SHOW_U(h, vccaux_avg_volts, "%.3f", double);
  SHOW_U(h, current_errors, "0x%llx", unsigned long long);
  SHOW_U(h, current_warnings, "0x%llx", unsigned long long);
  mzl_destroy(&h, &err);
  return 0;
}

static int map(const char *path) {
  vlx_error_t err;
  mzl_handle_t h = NULL;
  if (mzl_nbm_create_by_name(path, &h, &err)) return 1;
  const char *text = mzl_leb_mapping(h, &err);
  printf("%s", err.code ? "" : text);
  printf("result=%d\n", err.code);
  mzl_destroy(&h, &err);
  return 0;
}

static int adapter(const char *path) {
  vlx_error_t err;
  mzl_handle_t nbm = NULL, a = NULL, b = NULL;
  if (mzl_nbm_create_by_name(path, &nbm, &err)) return 1;
  vlx_error_code_t r = mzl_adapter_create(nbm, &a, &err);
  printf("adapter_create=%llu\n", code(r));
  if (r) return 1;
  SHOW_U(a, board_kind, "%llu", unsigned long long);
  SHOW_U(a, num_expected_nbm, "%u", unsigned);
  printf("serial_number=%s\n", mzl_has_serial_number(a, &err) ? mzl_serial_number(a, &err) : "-");
  SHOW_U(a, pcie_link_speed_gtps, "%llu", unsigned long long);
  SHOW_U(a, pcie_link_lanes, "%u", unsigned);
  SHOW_U(a, pcie_bandwidth_mbps, "%.1f", double);
  SHOW_U(a, bus_volts, "%.3f", double);
  r = mzl_adapter_create(nbm, &b, &err);
  printf("compare=%d\n", r ? 99 : mzl_compare_adapter(a, b));
  if (b) mzl_destroy(&b, &err);
  r = mzl_csr_adapter_create(nbm, &b, &err);
  printf("csr_adapter_create=%llu out=%s\n", code(r), b ? "set" : "null");
  mzl_destroy(&a, &err);
  mzl_destroy(&nbm, &err);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  vlx_error_t err;
  vlx_error_code_t r = mzl_init((uintptr_t)strtoull(argv[1], NULL, 0), &err);
  printf("init=%llu\n", code(r));
  int status = 2;
  if (!strcmp(argv[2], "module"))
    status = module(argv[3]);
  else if (!strcmp(argv[2], "map"))
    status = map(argv[3]);
  else if (!strcmp(argv[2], "adapter"))
    status = adapter(argv[3]);
  mzl_fini();
  return status;
}
