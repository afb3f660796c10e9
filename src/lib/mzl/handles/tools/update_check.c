/* mzl-update-check: updates one flash module from a firmware archive
 * through libmzl.so and reports, one "key=value" a line, the creation, the
 * plan, the run and the option-ROM version a fresh module handle reads.
 *
 *   mzl-update-check <access> <path> <archive> [pretend] [nor address] [part number] [bypass]
 *                    [optrom]
 *
 * A part number given replaces the module's own (the override a tool
 * offers); "-" leaves a setting as it is. With optrom 1 the archive's
 * option ROM is asked for as well (the tools' option).
 *
 * Exit status 0 when the module handle could be made. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/tools/check_common.h"
#include "mzl/handles/mzl_nbm.h"
#include "mzl/handles/mzl_update.h"

static void show_optrom(const char *path) {
  vlx_error_t err;
  mzl_handle_t nbm = NULL;
  if (mzl_nbm_create_by_name(path, &nbm, &err) != 0) return;
  if (mzl_has_optrom_current_major_ver(nbm, &err))
    printf("optrom_version=%u.%u.%u.%u\n", mzl_optrom_current_major_ver(nbm, &err),
           mzl_optrom_current_minor_ver(nbm, &err), mzl_optrom_current_micro_ver(nbm, &err),
           mzl_optrom_current_revision(nbm, &err));
  else
    printf("optrom_version=-\n");
  if (mzl_has_optrom_enabled(nbm, &err))
    printf("optrom_enabled=%u\n", (unsigned)mzl_optrom_enabled(nbm, &err));
  else
    printf("optrom_enabled=-\n");
  mzl_destroy(&nbm, &err);
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <access> <path> <archive> [pretend] [nor address] [part number] [bypass] [optrom]\n",
            argv[0]);
    return 2;
  }
  vlx_error_t err;
  mzl_init((uintptr_t)strtoull(argv[1], NULL, 0), &err);
  mzl_handle_t nbm = NULL;
  vlx_error_code_t r = mzl_nbm_create_by_name(argv[2], &nbm, &err);
  if (r) {
    printf("nbm=%llu %s\n", code(r), err.message);
    return 1;
  }
  mzl_handle_t update = NULL;
  r = mzl_nbm_update_create_from_nzr(nbm, argv[3], &update, &err);
  printf("create=%llu %s\n", code(r), r ? err.message : "");
  if (!r) {
    r = mzl_nbm_update_validate(update, &err);
    printf("validation=%llu %s\n", code(r), r ? err.message : "");
    printf("part_number=%s\n", mzl_nbm_update_part_number(update, &err));
    printf("fw_before_major_ver=%u\n", mzl_nbm_update_fw_before_major_ver(update, &err));
    if (argc > 6 && strcmp(argv[6], "-") != 0) {
      r = mzl_nbm_update_set_override_part_number(update, argv[6], &err);
      printf("override=%llu\n", code(r));
      if (argc > 7) mzl_nbm_update_set_bypass_check(update, strtoull(argv[7], NULL, 0), &err);
      if (argc > 8) {
        r = mzl_nbm_update_set_program_optrom(update, (uint8_t)atoi(argv[8]), &err);
        printf("program_optrom=%llu\n", code(r));
      }
      r = mzl_nbm_update_validate(update, &err);
      printf("validation=%llu %s\n", code(r), r ? err.message : "");
    }
    if (argc > 4) mzl_nbm_update_set_pretend(update, (uint8_t)atoi(argv[4]), &err);
    if (argc > 5 && strcmp(argv[5], "-") != 0) {
      r = mzl_nbm_update_set_nor_address(update, (uint32_t)strtoul(argv[5], NULL, 0), &err);
      printf("nor_address=%llu\n", code(r));
    }
    r = mzl_op_start(update, &err);
    if (!r) r = mzl_op_wait_for_result(update, &err);
    printf("result=%llu %s\n", code(r), r ? err.message : "");
    printf("fpga_result=%llu\n", (unsigned long long)mzl_nbm_update_fpga_result(update, &err));
    printf("smp_result=%llu\n", (unsigned long long)mzl_nbm_update_smp_result(update, &err));
    printf("optrom_result=%llu\n", (unsigned long long)mzl_nbm_update_optrom_result(update, &err));
    printf("version_result=%llu\n", (unsigned long long)mzl_nbm_update_version_result(update, &err));
    mzl_destroy(&update, &err);
  }
  mzl_destroy(&nbm, &err);
  show_optrom(argv[2]);
  mzl_fini();
  return 0;
}
