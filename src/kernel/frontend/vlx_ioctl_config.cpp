// Configuration-table and info-tree requests, over the platform's table and
// tree.
#include "frontend/vlx_dev.h"
#include "frontend/vlx_ioctl.h"

#include "media/kelvane_device.h"
#include "platform/kvlx_config.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "vortel_ioctl.h"

// Serves user requests on the configuration table and the info tree by staging the caller's record
// in kernel memory, passing it to the platform layer and copying results back. The platform
// functions take the user-visible records through their own types, so these assertions hold both
// layouts to the same size. Apart from the size query, a handler allocates one buffer, and once
// that has succeeded a single exit path frees it with the size it was allocated with.
static_assert(sizeof(vlxcfg_item) == sizeof(vortel_config_item_arg), "configuration item records");
static_assert(sizeof(vlxcfg_set_rec) == sizeof(vortel_config_set_arg), "configuration set records");
static_assert(sizeof(kvlx_info_access) == sizeof(vortel_info_proc_arg), "info-tree access records");
static_assert(VLXCFG_KEY_BYTES == VORTEL_CONFIG_KEY_BYTES, "configuration key width");

long vlx_ioctl_config_get_size(const vlx_ioctl_ctx *c) {
  vortel_config_size_arg rec = {0, 0};
  vlxcfg_enum_get_size(&rec.count, &rec.bytes);
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_config_get(const vlx_ioctl_ctx *c) {
  auto *rec = static_cast<vlxcfg_item *>(kvlx_malloc(sizeof(vlxcfg_item)));
  if (!rec) return -12;
  long rc = vlx_ioctl_copy_in(rec, c->arg, sizeof *rec);
  if (rc == 0) {
    rc = vlxcfg_get(rec);
    // The record goes back even when the lookup failed; a failed copy replaces the lookup's result
    // with -14 (EFAULT).
    if (vlx_ioctl_copy_out(c->arg, rec, sizeof *rec)) rc = -14;
  }
  kvlx_free(rec, sizeof *rec);
  return rc;
}

long vlx_ioctl_config_set(const vlx_ioctl_ctx *c) {
  auto *rec = static_cast<vlxcfg_set_rec *>(kvlx_malloc(sizeof(vlxcfg_set_rec)));
  if (!rec) return -12;
  long rc = vlx_ioctl_copy_in(rec, c->arg, sizeof *rec);
  if (rc == 0) rc = vlxcfg_set(rec);
  kvlx_free(rec, sizeof *rec);
  return rc;
}

long vlx_ioctl_config_enumerate(const vlx_ioctl_ctx *c) {
  // The entry count is read once, so the allocation, the size check and the clamp below work from
  // the same figure.
  const uint32_t names = vlxcfg_entry_count() * VLXCFG_KEY_BYTES;
  const uint32_t bytes = names + sizeof(vortel_config_enum_arg);
  auto *buf = static_cast<char *>(kvlx_malloc(bytes));
  if (!buf) return -12;
  long rc = vlx_ioctl_copy_in(buf, c->arg, sizeof(vortel_config_enum_arg));
  if (rc == 0) {
    vortel_config_enum_arg head;
    kvlx_memcpy(&head, buf, sizeof head);
    // The caller must announce exactly the room the names need; a larger value is refused just
    // like a smaller one.
    if (head.size != names) {
      rc = -12;
    } else {
      uint32_t len = 0;
      rc = vlxcfg_enumerate(&len, buf + sizeof head);
      // A length beyond the name area would make the copy below read past the allocation.
      if (rc == 0 && len > names) len = names;
      if (rc == 0) rc = vlx_ioctl_copy_out(static_cast<char *>(c->arg) + sizeof head, buf + sizeof head, len);
    }
  }
  kvlx_free(buf, bytes);
  return rc;
}

long vlx_ioctl_info_proc(const vlx_ioctl_ctx *c) {
  auto *rec = static_cast<kvlx_info_access *>(kvlx_malloc(sizeof(kvlx_info_access)));
  if (!rec) return -12;
  long rc = vlx_ioctl_copy_in(rec, c->arg, sizeof *rec);
  if (rc == 0) {
    // The path comes from user space and may lack a terminator, so its last byte is forced to zero
    // before use.
    rec->path[sizeof rec->path - 1] = 0;
    // The data that belongs to the request lies in user memory directly behind the record.
    rc = info_ioctl_proc(rec, static_cast<char *>(c->arg) + sizeof *rec);
    if (rc != 0)
      kvlx_print("<6>vlxinf %s: Error from info_ioctl_proc %d\n", vortel_nand_get_bus_name(c->dev), int(rc));
    else
      rc = vlx_ioctl_copy_out(c->arg, rec, sizeof *rec);
  }
  kvlx_free(rec, sizeof *rec);
  return rc;
}
