#include "vlx/pps.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vlx/pci.h"

namespace {

uint32_t g_version = PPS_VERSION_CURRENT;

bool valid_version(uint32_t v) { return v >= 1 && v <= 2047; }
bool old_layout(const pps_device_t *d) { return d->version <= 2; }
bool pci_kind(uint32_t kind) { return kind == PPS_DEVICE_PCI || kind == PPS_DEVICE_PCI_ADDRESS; }

pps_result_t key_check(uint32_t version, uint16_t client, uint16_t key) {
  if (version < PPS_KEY_VERSION_MIN || version > PPS_KEY_VERSION_MAX) return PPS_ERR_KEY_VERSION;
  if (client == 0xFFFF) return PPS_ERR_KEY_CLIENT;
  if (key == 0xFFFF) return PPS_ERR_KEY_ID;
  return PPS_OK;
}

// The result of a store request that failed with `e`.
pps_result_t mapped(int e) {
  switch (e) {
    case 0: return PPS_OK;
    case ENODEV: return PPS_ERR_OPEN;
    case ENOMEM: return PPS_ERR_NO_MEMORY;
    case EINVAL: return PPS_ERR_INVALID;
    case ENOSPC:
    case EFBIG: return PPS_ERR_NO_SPACE;
    case ENOENT: return PPS_ERR_NOT_FOUND;
    case ENXIO: return PPS_ERR_ENXIO;
    default:
      std::fprintf(stderr, "Error: IOCTL Error %d not mapped to PPS SDK result.\n", e);
      std::fprintf(stderr, "  %s\n", std::strerror(e));
      return PPS_ERR_OTHER;
  }
}

// The frame every store operation runs in: a driver must answer, the
// descriptor must be sound and reach a control device; open, send, close.
template <class Send>
pps_result_t with_device(pps_device_t *d, Send send) {
  if (!uvxc_probe_driver()) return PPS_ERR_NO_DRIVER;
  if (!d || !valid_version(d->version)) return PPS_ERR_INVALID;
  if (pci_kind(d->kind)) return PPS_ERR_PCI_ONLY;
  if (pps_result_t r = pps_device_open(d)) return r;
  const pps_result_t r = send(d->dev->fd);
  const pps_result_t closed = pps_device_close(d);
  return r ? r : closed;
}

// errno after a failed request of the uvxc layer.
int failure() { return errno ? errno : EIO; }

void key_out(const vortel_pps_iter_arg &rec, pps_key_t *out) {
  if (!out) return;
  std::memset(out, 0, sizeof *out);
  out->version = PPS_VERSION_CURRENT;
  out->client = rec.client;
  out->key = rec.key;
  out->length = rec.length;
}

}  // namespace

struct pps_iterator_t {
  pps_device_t *device;
  vortel_pps_iter_arg rec;
  pps_key_t last;
};

extern "C" {

pps_result_t pps_set_version(uint32_t version) {
  g_version = version;
  return PPS_OK;
}

pps_result_t pps_device_copy(pps_device_t *out, const pps_device_t *in) {
  if (!out || !in || !valid_version(in->version)) return PPS_ERR_INVALID;
  uint32_t kind = in->kind;
  if (old_layout(in) && kind == PPS_DEVICE_OPEN_V1) kind = in->path ? PPS_DEVICE_PATH : PPS_DEVICE_INDEX;
  if (kind != PPS_DEVICE_PATH && kind != PPS_DEVICE_INDEX && !pci_kind(kind)) return PPS_ERR_OTHER;
  // The PCI kinds came with the third layout.
  if (pci_kind(kind) && in->version < 3) return PPS_ERR_OTHER;
  pps_device_t copy{};
  copy.version = PPS_VERSION_CURRENT;
  copy.kind = kind;
  copy.index = in->index;
  copy.path = in->path;
  copy.pci_address = in->pci_address;
  copy.domain = in->domain;
  copy.bus = in->bus;
  copy.device = in->device;
  copy.function = in->function;
  copy.pci_record = in->pci_record;
  *out = copy;
  return PPS_OK;
}

pps_result_t pps_devices_first(pps_enumerator_t *e, pps_device_t *out) {
  if (!e) return PPS_ERR_INVALID;
  e->next = 0;
  return pps_devices_next(e, out);
}

pps_result_t pps_devices_next(pps_enumerator_t *e, pps_device_t *out) {
  if (!e || !out) return PPS_ERR_INVALID;
  // Without a driver the cards would come from the PCI table, which is
  // filled from the control devices: there is none to find.
  while (e->next >= 0 && e->next <= UVXC_PROBE_LAST) {
    const int i = e->next++;
    if (uvxc_device *dev = uvxc_open_by_index_errno(i)) {
      uvxc_close_errno(dev);
      pps_device_t d{};
      d.version = g_version;
      d.kind = PPS_DEVICE_INDEX;
      d.index = uint32_t(i);
      *out = d;
      return PPS_OK;
    }
  }
  return PPS_ERR_OPEN;
}

size_t pps_devices_list(pps_device_t **array, size_t n) {
  if (!array) return 0;
  pps_enumerator_t e{};
  size_t count = 0;
  pps_device_t d{};
  for (pps_result_t r = pps_devices_first(&e, &d); r == PPS_OK && count < n; r = pps_devices_next(&e, &d)) {
    auto *copy = static_cast<pps_device_t *>(std::malloc(sizeof d));
    if (!copy) break;
    *copy = d;
    array[count++] = copy;
  }
  return count;
}

void pps_free_list(pps_device_t **array, size_t n) {
  if (!array) return;
  for (size_t i = 0; i < n; ++i) {
    std::free(array[i]);
    array[i] = nullptr;
  }
}

pps_result_t pps_device_open(pps_device_t *d) {
  if (!d || !valid_version(d->version)) return PPS_ERR_INVALID;
  const bool old = old_layout(d);
  if (old ? d->kind == PPS_DEVICE_OPEN_V1 : d->open_count > 0) {
    if (!old) d->open_count++;
    return PPS_OK;
  }
  if (old && d->kind != PPS_DEVICE_PATH && d->kind != PPS_DEVICE_INDEX) return PPS_ERR_OTHER;
  int e = 0;
  uvxc_device *dev = nullptr;
  switch (d->kind) {
    case PPS_DEVICE_PATH: {
      // Only a control-device node: its name is "vxc" and a number.
      const char *slash = d->path ? std::strrchr(d->path, '/') : nullptr;
      const char *name = slash ? slash + 1 : d->path;
      if (!name || std::strncmp(name, "vxc", 3) != 0 || std::strlen(name) < 4) return PPS_ERR_OPEN;
      char *end = nullptr;
      const long n = std::strtol(name + 3, &end, 10);
      if (end == name + 3 || *end || n < 0) return PPS_ERR_OPEN;
      d->index = uint32_t(n);
      dev = uvxc_open(d->path, &e);
      break;
    }
    case PPS_DEVICE_INDEX: dev = uvxc_open_by_index(int(d->index), &e); break;
    case PPS_DEVICE_PCI:
    case PPS_DEVICE_PCI_ADDRESS: {
      if (uvxc_probe_driver()) return PPS_ERR_NO_DRIVER;
      if (d->kind == PPS_DEVICE_PCI_ADDRESS &&
          (!d->pci_address || pci_parse_address(d->pci_address, &d->domain, &d->bus, &d->device, &d->function)))
        return PPS_ERR_OPEN;
      // The PCI table holds only cards found through control devices.
      return PPS_ERR_OPEN;
    }
    default: return PPS_ERR_OTHER;
  }
  if (!dev) return e == EACCES ? PPS_ERR_PERMISSION : PPS_ERR_OPEN;
  d->dev = dev;
  if (old) d->kind = PPS_DEVICE_OPEN_V1;
  else d->open_count = 1;
  return PPS_OK;
}

pps_result_t pps_device_close(pps_device_t *d) {
  if (!d || !valid_version(d->version)) return PPS_ERR_INVALID;
  const bool old = old_layout(d);
  if (old ? d->kind != PPS_DEVICE_OPEN_V1 : d->open_count == 0) return PPS_OK;
  if (!old && --d->open_count > 0) return PPS_OK;
  if (old) d->kind = d->path ? PPS_DEVICE_PATH : PPS_DEVICE_INDEX;
  int e = 0;
  const int r = d->dev ? uvxc_close(d->dev, &e) : 0;
  d->dev = nullptr;
  return r == 0 ? PPS_OK : PPS_ERR_OTHER;
}

pps_result_t pps_probe(pps_device_t *d) {
  return with_device(d, [](int fd) {
    vortel_pps_info_arg rec{};
    if (uvxc_pps_get_info(fd, &rec) == 0) return PPS_OK;
    switch (failure()) {
      case ENXIO: return PPS_PROBE_ENXIO;
      case ENOENT: return PPS_PROBE_ENOENT;
      case ENODEV: return PPS_ERR_OPEN;
      case EINVAL: return PPS_ERR_INVALID;
      default: return PPS_ERR_OTHER;
    }
  });
}

pps_result_t pps_get_info(pps_device_t *d, pps_info_t *out) {
  if (!out) return PPS_ERR_INVALID;
  return with_device(d, [out](int fd) {
    vortel_pps_info_arg rec{};
    if (uvxc_pps_get_info(fd, &rec) != 0) return mapped(failure());
    // The driver's record in the layout callers know.
    pps_info_t info{};
    info.word[1] = rec.word[0];
    info.word[2] = rec.word[2];
    info.word[3] = rec.word[4];
    info.word[4] = 0x80000;
    info.word[5] = rec.word[1] * rec.word[3];
    *out = info;
    return PPS_OK;
  });
}

pps_result_t pps_format(pps_device_t *d, const pps_format_params_t *params) {
  if (!params) return PPS_ERR_INVALID;
  return with_device(d, [params](int fd) {
    vortel_pps_format_arg rec{};
    rec.flag = params->flag;
    rec.word[0] = params->word[0];
    rec.word[1] = params->word[1];
    return uvxc_pps_format(fd, &rec) == 0 ? PPS_OK : mapped(failure());
  });
}

pps_result_t pps_set_value(pps_device_t *d, uint32_t version, uint16_t client, uint16_t key, const void *bytes,
                           uint32_t length) {
  if (pps_result_t r = key_check(version, client, key)) return r;
  if (!bytes && length) return PPS_ERR_INVALID;
  return with_device(d, [&](int fd) {
    vortel_pps_key_arg *rec = nullptr;
    if (uvxc_pps_value_alloc(client, 0, key, bytes, length, length, &rec) != 0) return PPS_ERR_NO_MEMORY;
    const pps_result_t r = uvxc_pps_set_value(fd, rec) == 0 ? PPS_OK : mapped(failure());
    uvxc_pps_value_free(&rec);
    return r;
  });
}

pps_result_t pps_get_value(pps_device_t *d, uint32_t version, uint16_t client, uint16_t key, void *buffer,
                           uint32_t size, uint32_t *length) {
  if (pps_result_t r = key_check(version, client, key)) return r;
  if ((!buffer && size) || !length) return PPS_ERR_INVALID;
  return with_device(d, [&](int fd) {
    vortel_pps_key_arg *rec = nullptr;
    if (uvxc_pps_value_alloc(client, 0, key, nullptr, 0, size, &rec) != 0) return PPS_ERR_NO_MEMORY;
    const bool ok = uvxc_pps_get_value(fd, rec) == 0;
    const int e = ok ? 0 : failure();
    pps_result_t r = PPS_OK;
    if (ok || e == EFBIG) *length = rec->length;
    if (!ok) {
      r = mapped(e);
    } else if (rec->length > size) {
      // Too small a buffer: the length is told, nothing is copied.
      r = PPS_ERR_NO_SPACE;
    } else if (rec->length) {
      std::memcpy(buffer, rec + 1, rec->length);
    }
    uvxc_pps_value_free(&rec);
    return r;
  });
}

pps_result_t pps_delete_value(pps_device_t *d, uint32_t version, uint16_t client, uint16_t key) {
  if (pps_result_t r = key_check(version, client, key)) return r;
  return with_device(d, [&](int fd) {
    vortel_pps_key_arg *rec = nullptr;
    if (uvxc_pps_value_alloc(client, 0, key, nullptr, 0, 0, &rec) != 0) return PPS_ERR_NO_MEMORY;
    const pps_result_t r = uvxc_pps_delete_value(fd, rec) == 0 ? PPS_OK : mapped(failure());
    uvxc_pps_value_free(&rec);
    return r;
  });
}

pps_result_t pps_iterate_begin(pps_device_t *d, uint16_t client, uint16_t key, pps_iterator_t **out,
                               pps_key_t *first) {
  if (!out) return PPS_ERR_INVALID;
  *out = nullptr;
  pps_iterator_t *it = new (std::nothrow) pps_iterator_t();
  if (!it) return PPS_ERR_NO_MEMORY;
  it->device = d;
  it->rec.mode = client && key ? 3 : client ? 2 : 1;
  it->rec.client = client;
  it->rec.key = key;
  const pps_result_t r = with_device(d, [it](int fd) {
    return uvxc_pps_iterate(fd, &it->rec) == 0 ? PPS_OK : mapped(failure());
  });
  if (r) {
    delete it;
    return r;
  }
  key_out(it->rec, &it->last);
  if (first) *first = it->last;
  *out = it;
  return PPS_OK;
}

pps_result_t pps_iterate_next(pps_iterator_t *it, pps_key_t *out) {
  if (!it) return PPS_ERR_NOT_FOUND;
  const pps_result_t r = with_device(it->device, [it](int fd) {
    return uvxc_pps_iterate_client(fd, &it->rec) == 0 ? PPS_OK : mapped(failure());
  });
  if (r) return r;
  key_out(it->rec, &it->last);
  if (out) *out = it->last;
  return PPS_OK;
}

void pps_iterator_free(pps_iterator_t *it) { delete it; }

namespace {

pps_result_t client_request(pps_device_t *d, uint16_t op, vortel_pps_client_arg *rec) {
  rec->op = op;
  return with_device(d, [rec](int fd) { return uvxc_pps_client(fd, rec) == 0 ? PPS_OK : mapped(failure()); });
}

}  // namespace

pps_result_t pps_client_register(pps_device_t *d, const uint8_t uuid[16], uint16_t *id) {
  if (!uuid || !id) return PPS_ERR_INVALID;
  vortel_pps_client_arg rec{};
  std::memcpy(rec.uuid, uuid, sizeof rec.uuid);
  const pps_result_t r = client_request(d, 3, &rec);
  if (r == PPS_OK) *id = rec.client;
  return r;
}

pps_result_t pps_client_lookup(pps_device_t *d, const uint8_t uuid[16], uint16_t *id) {
  if (!uuid || !id) return PPS_ERR_INVALID;
  vortel_pps_client_arg rec{};
  std::memcpy(rec.uuid, uuid, sizeof rec.uuid);
  const pps_result_t r = client_request(d, 2, &rec);
  if (r == PPS_OK) *id = rec.client;
  return r;
}

pps_result_t pps_client_uuid(pps_device_t *d, uint16_t id, uint8_t uuid[16]) {
  if (!uuid) return PPS_ERR_INVALID;
  vortel_pps_client_arg rec{};
  rec.client = id;
  const pps_result_t r = client_request(d, 1, &rec);
  if (r == PPS_OK) std::memcpy(uuid, rec.uuid, sizeof rec.uuid);
  return r;
}

pps_result_t pps_client_release(pps_device_t *d, uint16_t id) {
  vortel_pps_client_arg rec{};
  rec.client = id;
  return client_request(d, 4, &rec);
}

}  // extern "C"
