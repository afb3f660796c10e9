/* mzl-ops-check: runs the format, attach and detach operations and the unit
 * calls of one flash module through libmzl.so, one "key=value" a line.
 *
 *   mzl-ops-check <access> format <path> [pct [pstore]]
 *                                               validate and run a format
 *                                               (default size, or pct %;
 *                                               with a parameter store of
 *                                               pstore bytes)
 *   mzl-ops-check <access> cache-format <path> [pct [pstore]]
 *                                               the same for caching (target 2)
 *   mzl-ops-check <access> sizes <path>         a format's figures, not run
 *   mzl-ops-check <access> attach <path>
 *   mzl-ops-check <access> detach <path>
 *   mzl-ops-check <access> state <path>         state, size, sector size,
 *                                               data-device name
 *   mzl-ops-check <access> units <path>         the units' ids
 *   mzl-ops-check <access> create <path> <sectors>   a unit by the factory
 *   mzl-ops-check <access> delete <path> <id>
 *
 * Exit status 0 when the module handle could be made. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/tools/check_common.h"
#include "mzl/handles/mzl_nbm.h"
#include "mzl/handles/mzl_ops.h"
#include "mzl/handles/mzl_vsu.h"

/* Runs an operation to its end, printing the distinct progress values seen. */
static vlx_error_code_t run_op(mzl_handle_t op) {
  vlx_error_t err;
  vlx_error_code_t r = mzl_op_start(op, &err);
  if (r) return r;
  printf("started=1\n");
  printf("progress=");
  print_progress_values(op);
  printf("\n");
  r = mzl_op_wait_for_result(op, &err);
  printf("result=%llu %s\n", code(r), r ? err.message : "");
  return r;
}

static void show_state(mzl_handle_t nbm) {
  vlx_error_t err;
  mzl_clear_cache(nbm, &err);
  printf("nbm_state=%llu\n", (unsigned long long)mzl_nbm_state(nbm, &err));
  if (mzl_has_size_bytes(nbm, &err))
    printf("size_bytes=%llu\n", (unsigned long long)mzl_size_bytes(nbm, &err));
  else
    printf("size_bytes=-\n");
  if (mzl_has_sector_size_bytes(nbm, &err))
    printf("sector_size_bytes=%u\n", mzl_sector_size_bytes(nbm, &err));
  else
    printf("sector_size_bytes=-\n");
  printf("device_name=%s\n", mzl_has_device_name(nbm, &err) ? mzl_device_name(nbm, &err) : "-");
}

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  vlx_error_t err;
  mzl_handle_t nbm = open_module(argv, &err);
  if (!nbm) return 1;
  vlx_error_code_t r = 0;
  const char *mode = argv[2];
  const int cache = !strcmp(mode, "cache-format");
  if (!strcmp(mode, "format") || !strcmp(mode, "sizes") || cache) {
    mzl_handle_t f = NULL;
    r = mzl_nbm_format_create(nbm, &f, &err);
    printf("format_create=%llu\n", code(r));
    if (!r) {
      if (argc > 4) mzl_nbm_format_set_size_pct(f, (uint8_t)atoi(argv[4]), &err);
      if (cache) {
        r = mzl_nbm_format_set_target(f, 1, &err);
        printf("target=%llu\n", code(r));
      }
      if (argc > 5) {
        mzl_nbm_format_set_create_pstore(f, 1, &err);
        mzl_nbm_format_set_pstore_reserved_bytes(f, strtoull(argv[5], NULL, 0), &err);
      }
      printf("size_bytes=%llu\n", (unsigned long long)mzl_nbm_format_size_bytes(f, &err));
      printf("sector_size_bytes=%u\n", mzl_nbm_format_sector_size_bytes(f, &err));
      if (strcmp(mode, "sizes")) {
        r = mzl_nbm_format_validate(f, &err);
        printf("validate=%llu %s\n", code(r), r ? err.message : "");
        if (!r) run_op(f);
      }
      mzl_destroy(&f, &err);
    }
  } else if (!strcmp(mode, "attach") || !strcmp(mode, "detach")) {
    mzl_handle_t op = NULL;
    r = !strcmp(mode, "attach") ? mzl_nbm_attach_create(nbm, &op, &err) : mzl_nbm_detach_create(nbm, &op, &err);
    printf("op_create=%llu\n", code(r));
    if (!r) {
      run_op(op);
      mzl_destroy(&op, &err);
    }
  } else if (!strcmp(mode, "state")) {
    show_state(nbm);
  } else if (!strcmp(mode, "units")) {
    mzl_handle_t u = NULL;
    printf("units=");
    int n = 0;
    while (mzl_vsu_iterate(nbm, &u, 1, &err)) printf("%s%llu", n++ ? "," : "", (unsigned long long)mzl_numeric_id(u, &err));
    printf("\n");
  } else if (!strcmp(mode, "create") && argc > 4) {
    mzl_handle_t f = NULL, u = NULL;
    r = mzl_vsu_factory_create(nbm, &f, &err);
    if (!r) r = mzl_vsu_factory_set_logical_sector_count(f, strtoull(argv[4], NULL, 0), &err);
    /* The one type a unit can be created with (the library's 1). */
    if (!r) r = mzl_vsu_factory_set_vsu_type(f, 1, &err);
    if (!r) r = mzl_vsu_factory_execute(f, &u, &err);
    printf("unit_create=%llu %s\n", code(r), r ? err.message : "");
    if (!r) printf("unit=%llu\n", (unsigned long long)mzl_numeric_id(u, &err));
    if (u) mzl_destroy(&u, &err);
    if (f) mzl_destroy(&f, &err);
  } else if (!strcmp(mode, "delete") && argc > 4) {
    mzl_handle_t u = NULL;
    r = mzl_vsu_create_by_numeric_id(nbm, strtoull(argv[4], NULL, 0), &u, &err);
    if (!r) r = mzl_vsu_delete(u, &err);
    printf("unit_delete=%llu %s\n", code(r), r ? err.message : "");
    if (u) mzl_destroy(&u, &err);
  }
  mzl_destroy(&nbm, &err);
  mzl_fini();
  return 0;
}
