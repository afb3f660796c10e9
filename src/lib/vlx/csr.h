// Register access to a card: one context through which maintenance code
// reads and writes the card's registers, either through a mapping of the
// register BAR (mapped mode, needs read and write access to the memory
// device) or through the driver's register requests on the control device
// (request mode, CSR_READ and CSR_WRITE with register 0x8000 + offset and
// the caller's pid as owner). Which one is picked when the context is set
// up; both sit behind one small operations table.
//
// A register read the driver refuses yields 0, as callers compare against
// expected patterns; it also latches the context's error flag, which stays
// set until csr_take_error reads and clears it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vlx/pci.h"
#include "vlx/uvxc.h"

#ifdef __cplusplus
extern "C" {
#endif

// Register offsets (from 0x8000 of the register BAR).
#define CSR_WINDOW_DATA 0x003Cu
#define CSR_FW_REVISION 0x00D0u
#define CSR_WINDOW_ADDRESS 0x0FFCu
#define CSR_BOARD_CONFIG 0x1200u
#define CSR_FW_VERSION 0x1208u
#define CSR_FW_REVISION_EXT 0x120Cu
#define CSR_OPTROM_BASE 0x1248u
// Version and build of the programmed controller image, left by the
// firmware update for the driver's firmware-status request.
#define CSR_FLASH_INFO_B 0x1258u
#define CSR_FLASH_INFO_A 0x1268u
#define CSR_NOR_ADDRESS 0x1400u
#define CSR_NOR_DATA 0x1404u
#define CSR_NOR_CONTROL 0x1408u

#define CSR_REGS_OFFSET 0x8000u
#define CSR_UNSET 0xCAFECAFEu
#define CSR_REQUEST_MAP_LENGTH 0x10000u

struct csr_t;

// How a context reaches its registers: offsets are from `regs`.
typedef struct csr_ops {
  int (*map)(struct csr_t *csr, uint64_t start, uint64_t length);
  uint32_t (*read32)(struct csr_t *csr, uint32_t offset);
  int (*write32)(struct csr_t *csr, uint32_t offset, uint32_t value);
  void (*unmap)(struct csr_t *csr);
} csr_ops;

typedef struct csr_t {
  volatile uint8_t *map;  // the mapped BAR; null in request mode
  uintptr_t regs;         // map + 0x8000, or 0x8000 in request mode
  volatile uint8_t *map_copy;
  uintptr_t window_2000;
  uintptr_t window_4000;
  int32_t fd;  // the control device's descriptor in request mode, else 0
  uint8_t indirect;  // registers are reached through the indirect window
  uint32_t map_length;
  uvxc_device *device;
  int32_t owns_device;
  int32_t tdo_direct;
  const csr_ops *ops;
  int32_t error;  // latched by a refused register request
  int32_t mapped_by_us;  // the mapping came from the memory device
} csr_t;

extern const csr_ops csr_request_ops;
extern const csr_ops csr_mapped_ops;

// The memory device mapped mode uses (a setting; null restores /dev/mem).
void csr_set_mem_path(const char *path);
const char *csr_mem_path(void);

// Open control device `index` (the transport's node) or the node at
// `path` and set the context up owning it: csr_fini closes it. -1 with a
// message on standard error when the node does not open or the set-up
// fails (the device is closed again then).
int csr_init_by_index(int index, csr_t *csr);
int csr_init_by_name(const char *path, csr_t *csr);
// From a PCI device record (the bus check tool's): mapped through the BAR
// its sysfs resource file names when the card is on this machine's own bus
// and the memory device is readable and writable, else request mode on the
// control device the record names (its path, or the node of its index),
// which the context then owns. 0, -1, or a negative errno of the mapped
// path's sysfs or memory device.
int csr_init_by_pci_info(const pci_device_t *dev, csr_t *csr);
// Sets the context up on a device the caller keeps open: mapped when the
// device is a node of this machine's own driver and the memory device is
// readable and writable, else request mode. 0 or -1.
int csr_init_by_device(uvxc_device *dev, csr_t *csr);
int csr_init_by_device_helper(uvxc_device *dev, csr_t *csr, int own);
// Mapped mode over a window the caller provides (the BAR's first `length`
// bytes); nothing is unmapped at the end.
int csr_init_by_window(void *window, uint32_t length, csr_t *csr);
// Unmaps; closes the device when the context owns it (always when it does,
// also without a driver answering). 0 or the close's result.
int csr_fini(csr_t *csr);
int csr_release(csr_t *csr);

uint32_t uvxc_csr_read32(uint32_t reg, int fd, int *failed);
int uvxc_csr_write32(uint32_t value, uint32_t reg, int fd);
// A 64-bit register (the word at `reg` is the low half). The read gives
// the value with errno 0, or 0 with errno set to the driver's error when the
// request is refused; the write gives 0 or -1 with errno set.
uint64_t uvxc_csr_read64(uint32_t reg, int fd);
int uvxc_csr_write64(uint64_t value, uint32_t reg, int fd);

// A register of the context, through the indirect window when the context
// needs it.
uint32_t csr_read32(csr_t *csr, uint32_t offset);
int csr_write32(csr_t *csr, uint32_t offset, uint32_t value);
// Without the indirect window.
uint32_t csr_read32_direct(csr_t *csr, uint32_t offset);
int csr_write32_direct(csr_t *csr, uint32_t offset, uint32_t value);
// 1 when a register request was refused since the last call; clears it.
int csr_take_error(csr_t *csr);

uint32_t csr_read_firmware_revision(csr_t *csr);
// 0 when the card's firmware is one the maintenance tools support, else -1
// with the reason on standard error.
int csr_check_firmware_version(const char *tool, csr_t *csr);

#ifdef __cplusplus
}
#endif
