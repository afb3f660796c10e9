/* mzl-pps-check: one parameter-store operation on a control device through
 * the library's store client, for the end-to-end test's processes.
 *
 *   mzl-pps-check set <path> <client> <key> <text>
 *   mzl-pps-check get <path> <client> <key>
 *   mzl-pps-check delete <path> <client> <key>
 *   mzl-pps-check register <path> <uuid as 32 hex digits>
 *
 * Prints "result=<code>" and, for a get that succeeds, "value=<text>"; a
 * registration that succeeds prints the client's id as "client=<id>". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vlx/pps.h"

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  pps_device_t dev;
  memset(&dev, 0, sizeof dev);
  dev.version = PPS_VERSION_CURRENT;
  dev.kind = PPS_DEVICE_PATH;
  dev.path = argv[2];
  if (!strcmp(argv[1], "register")) {
    uint8_t uuid[16];
    if (strlen(argv[3]) != 32) return 2;
    for (int i = 0; i < 16; i++) {
      char byte[3] = {argv[3][2 * i], argv[3][2 * i + 1], 0};
      uuid[i] = (uint8_t)strtoul(byte, NULL, 16);
    }
    uint16_t id = 0;
    const pps_result_t r = pps_client_register(&dev, uuid, &id);
    if (r == PPS_OK) printf("client=%u\n", (unsigned)id);
    printf("result=%d\n", (int)r);
    return 0;
  }
  if (argc < 5) return 2;
  const uint16_t client = (uint16_t)strtoul(argv[3], NULL, 0), key = (uint16_t)strtoul(argv[4], NULL, 0);
  pps_result_t r = PPS_ERR_INVALID;
  if (!strcmp(argv[1], "set") && argc > 5) {
    r = pps_set_value(&dev, PPS_VERSION_CURRENT, client, key, argv[5], (uint32_t)strlen(argv[5]) + 1);
  } else if (!strcmp(argv[1], "get")) {
    char buf[256];
    uint32_t length = 0;
    r = pps_get_value(&dev, PPS_VERSION_CURRENT, client, key, buf, sizeof buf - 1, &length);
    if (r == PPS_OK) {
      buf[length < sizeof buf ? length : sizeof buf - 1] = 0;
      printf("value=%s\n", buf);
    }
  } else if (!strcmp(argv[1], "delete")) {
    r = pps_delete_value(&dev, PPS_VERSION_CURRENT, client, key);
  }
  printf("result=%d\n", (int)r);
  return 0;
}
