/* mzl-nbm-check: walks and reads flash modules through libmzl.so the way
 * the status tool does, and prints what it finds, one "key=value" a line.
 *
 *   mzl-nbm-check <access> walk             the device name of each module
 *   mzl-nbm-check <access> identity <path>  the identity by path, then by
 *                                           the number the path ends in
 *   mzl-nbm-check <access> beacon <path>    the beacon on, then off
 *   mzl-nbm-check <access> firmware <path>  the programmed, not yet active
 *                                           firmware's version
 *   mzl-nbm-check <access> lock <path>      the device lock against a child
 *                                           process that holds it
 *
 * Exit status 0 when every call the mode makes could be made. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/tools/check_common.h"
#include "mzl/handles/mzl_nbm.h"

static const char *text(const char *s) { return s ? s : "<null>"; }

static void identity(const char *how, mzl_handle_t nbm) {
  vlx_error_t err;
  printf("%s.device_name=%s\n", how, text(mzl_device_name(nbm, &err)));
  printf("%s.device_path=%s\n", how, text(mzl_device_path(nbm, &err)));
  printf("%s.driver_version=%s\n", how, text(mzl_driver_version(nbm, &err)));
  printf("%s.driver_build=%u\n", how, mzl_driver_build_ver(nbm, &err));
  printf("%s.ioctl_api=%u.%u compatible=%u\n", how, mzl_ioctl_api_version_major(nbm, &err),
         mzl_ioctl_api_version_minor(nbm, &err), mzl_ioctl_api_compatible(nbm, &err));
  printf("%s.pci=%u:%u.%u vendor=0x%04x device=0x%04x\n", how, mzl_pci_bus(nbm, &err), mzl_pci_device(nbm, &err),
         mzl_pci_function(nbm, &err), mzl_pci_vendor_id(nbm, &err), mzl_pci_device_id(nbm, &err));
  printf("%s.fw_current_version=%s revision=%u\n", how, text(mzl_fw_current_version(nbm, &err)),
         mzl_fw_current_revision(nbm, &err));
  printf("%s.nand_device_id=0x%x has_mfr=%u\n", how, mzl_nand_device_id(nbm, &err), mzl_has_nand_mfr(nbm, &err));
  printf("%s.serial_number=%s\n", how, text(mzl_serial_number(nbm, &err)));
  printf("%s.product_name=%s\n", how, text(mzl_product_name(nbm, &err)));
  printf("%s.vlx_serial_number=%s\n", how, text(mzl_vlx_serial_number(nbm, &err)));
  printf("%s.shipped_capacity_bytes=%llu\n", how, (unsigned long long)mzl_shipped_capacity_bytes(nbm, &err));
  printf("%s.board_kind=%llu\n", how, (unsigned long long)mzl_board_kind(nbm, &err));
  printf("%s.part_number_sku=%s\n", how, text(mzl_part_number_sku(nbm, &err)));
  printf("%s.part_number_pa=%s\n", how, text(mzl_part_number_pa(nbm, &err)));
  printf("%s.part_number_ma=%s\n", how, text(mzl_part_number_ma(nbm, &err)));
  printf("%s.part_number_ea=%s\n", how, text(mzl_part_number_ea(nbm, &err)));
  printf("%s.part_number_legacy=%s\n", how, text(mzl_part_number_legacy(nbm, &err)));
  printf("%s.oem_part_number_replacement=%s\n", how, text(mzl_oem_part_number_replacement(nbm, &err)));
  printf("%s.optrom_enabled=%u has_version=%u\n", how, mzl_optrom_enabled(nbm, &err),
         mzl_has_optrom_current_version(nbm, &err));
}

static int walk(void) {
  vlx_error_t err;
  mzl_handle_t cursor = NULL;
  while (mzl_nbm_iterate(&cursor, 1, &err)) printf("module=%s\n", text(mzl_device_name(cursor, &err)));
  printf("end cursor=%s\n", cursor ? "set" : "null");
  return 0;
}

static int by_path_and_number(const char *path) {
  vlx_error_t err;
  mzl_handle_t a = NULL, b = NULL;
  vlx_error_code_t r = mzl_nbm_create_by_name(path, &a, &err);
  if (r) {
    printf("by_name=%llu %s\n", code(r), err.message);
    return 1;
  }
  const char *digits = path + strlen(path);
  while (digits > path && digits[-1] >= '0' && digits[-1] <= '9') digits--;
  r = mzl_nbm_create_by_index((uint32_t)atoi(digits), &b, &err);
  if (r) {
    printf("by_index=%llu %s\n", code(r), err.message);
    mzl_destroy(&a, &err);
    return 1;
  }
  identity("name", a);
  identity("index", b);
  printf("compare=%d\n", mzl_compare_nbm(a, b));
  mzl_destroy(&a, &err);
  mzl_destroy(&b, &err);
  return 0;
}

static int beacon(const char *path) {
  vlx_error_t err;
  mzl_handle_t h = NULL;
  if (mzl_nbm_create_by_name(path, &h, &err)) return 1;
  static const uint8_t states[] = {1, 0};
  for (size_t i = 0; i < sizeof states; i++) {
    vlx_error_code_t r = mzl_set_beacon_state(h, states[i], &err);
    mzl_clear_cache(h, &err);
    printf("set=%u result=%llu read=%u\n", states[i], code(r), mzl_beacon_state(h, &err));
  }
  mzl_destroy(&h, &err);
  return 0;
}

static int firmware(const char *path) {
  vlx_error_t err;
  mzl_handle_t h = NULL;
  if (mzl_nbm_create_by_name(path, &h, &err)) return 1;
  memset(&err, 0, sizeof err);
  const char *v = mzl_fw_unactivated_version(h, &err);
  printf("fw_unactivated_version=%s code=%d\n", text(v), err.code);
  printf("has=%u revision=%u fpga=%s\n", mzl_has_fw_unactivated_version(h, &err), mzl_fw_unactivated_revision(h, &err),
         text(mzl_fpga_unactivated_version(h, &err)));
  mzl_destroy(&h, &err);
  return 0;
}

static int lock(const char *path) {
  int to_child[2], to_parent[2];
  if (pipe(to_child) || pipe(to_parent)) return 1;
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    vlx_error_t err;
    mzl_handle_t l = NULL;
    uint8_t got = 0;
    char c = 'n';
    if (mzl_nbm_ioctl_lock_create_by_name(path, &l, &err) == 0 && mzl_nbm_ioctl_lock_acquire(l, &got, &err) == 0 &&
        got)
      c = 'y';
    if (write(to_parent[1], &c, 1) != 1) _exit(1);
    /* Hold the lock until the parent is done, then end without giving it
     * back. */
    if (read(to_child[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  char c = 0;
  if (read(to_parent[0], &c, 1) != 1) return 1;
  printf("child_acquired=%c\n", c);
  vlx_error_t err;
  mzl_handle_t l = NULL;
  vlx_error_code_t r = mzl_nbm_ioctl_lock_create_by_name(path, &l, &err);
  uint8_t flag = 9;
  r = mzl_nbm_ioctl_lock_acquire(l, &flag, &err);
  printf("acquire=%llu acquired=%u\n", code(r), flag);
  r = mzl_nbm_ioctl_lock_query(l, &flag, &err);
  uint32_t owner = mzl_nbm_ioctl_lock_owner_pid(l, &err);
  printf("query=%llu held=%u owner_is_child=%d\n", code(r), flag, (int)owner == (int)child);
  r = mzl_nbm_ioctl_lock_release(l, &err);
  printf("release=%llu %s\n", code(r), err.message);
  r = mzl_nbm_ioctl_lock_clear_lock(l, &err);
  printf("clear=%llu\n", code(r));
  r = mzl_nbm_ioctl_lock_acquire(l, &flag, &err);
  printf("acquire=%llu acquired=%u\n", code(r), flag);
  r = mzl_nbm_ioctl_lock_release(l, &err);
  printf("release=%llu\n", code(r));
  mzl_destroy(&l, &err);
  if (write(to_child[1], "x", 1) != 1) return 1;
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  vlx_error_t err;
  vlx_error_code_t r = mzl_init((uintptr_t)strtoull(argv[1], NULL, 0), &err);
  printf("init=%llu\n", code(r));
  int status = 2;
  if (!strcmp(argv[2], "walk"))
    status = walk();
  else if (argc > 3 && !strcmp(argv[2], "identity"))
    status = by_path_and_number(argv[3]);
  else if (argc > 3 && !strcmp(argv[2], "beacon"))
    status = beacon(argv[3]);
  else if (argc > 3 && !strcmp(argv[2], "firmware"))
    status = firmware(argv[3]);
  else if (argc > 3 && !strcmp(argv[2], "lock"))
    status = lock(argv[3]);
  mzl_fini();
  return status;
}
