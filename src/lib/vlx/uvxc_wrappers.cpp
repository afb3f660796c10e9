// One wrapper per control request, and the channel contexts through which
// the low-level requests address one channel.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vlx/tool.h"
#include "vlx/uvxc.h"

namespace {

constexpr const char *kNoVersion = "No version info provided";

// The calling convention every wrapper follows.
int send(int fd, uint32_t cmd, void *arg) {
  errno = 0;
  return uvxc_request_done(fd, uvxc_ioctl(fd, cmd, arg));
}

int send_word(int fd, uint32_t cmd, uint32_t value) { return send(fd, cmd, &value); }

int send_mel(int fd, vortel_mel_event_arg &rec, const uvxc_mel_time *time, uint8_t final_flag) {
  if (time) {
    rec.context.erase_count = time->erase_count;
    rec.context.written_bytes = time->written_bytes;
    rec.context.timestamp = time->timestamp;
  } else {
    rec.context.erase_count = -1;
    rec.context.written_bytes = UINT64_MAX;
  }
  rec.injected = final_flag;
  return send(fd, VORTEL_IOCTL_ADD_MEL_EVENT, &rec);
}

vortel_mel_event_arg mel_record(uint32_t location, uint32_t kind) {
  vortel_mel_event_arg rec;
  std::memset(&rec, 0, sizeof rec);
  rec.location = location;
  rec.kind = kind;
  return rec;
}

}  // namespace

extern "C" {

// ---- Channel contexts ---------------------------------------------------

uvxc_channel *uvxc_channel_open(uvxc_device *dev, uint32_t channel) {
  if (!dev) {
    errno = EINVAL;
    return nullptr;
  }
  auto *ch = new (std::nothrow) uvxc_channel{};
  if (!ch) {
    errno = ENOMEM;
    return nullptr;
  }
  ch->device = dev;
  ch->channel = channel;
  dev->users++;
  vortel_channel_info_arg info{};
  if (uvxc_get_channel_info(dev->fd, channel, &info) != 0) {
    int e = errno;
    dev->users--;
    delete ch;
    errno = e;
    return nullptr;
  }
  std::memcpy(ch->info, info.geometry, sizeof ch->info);
  return ch;
}

int uvxc_channel_close(uvxc_channel *ch) {
  if (!ch) return 0;
  ch->device->users--;
  delete ch;
  return 0;
}

int uvxc_channel_hold(uvxc_channel *ch) {
  return send_word(ch->device->fd, VORTEL_IOCTL_CHANNEL_HOLD, ch->channel);
}

int uvxc_channel_unhold(uvxc_channel *ch) {
  return send_word(ch->device->fd, VORTEL_IOCTL_CHANNEL_UNHOLD, ch->channel);
}

int uvxc_channel_ebmap_release_writes(uvxc_channel *ch) {
  return send_word(ch->device->fd, VORTEL_IOCTL_EBMAP_HOLD_WRITES, 0);
}

int uvxc_channel_ebmap_loaded(uvxc_channel *ch) {
  vortel_ebmap_status_arg rec{ch->channel, 0};
  if (send(ch->device->fd, VORTEL_IOCTL_GET_EBMAP_STATUS, &rec) != 0) return errno;
  return rec.loaded ? 0 : -2;
}

int uvxc_channel_get_page_address(uvxc_channel *ch, uint16_t eb, uint16_t page, uint32_t *unit_offset,
                                  uint32_t *units_in_page) {
  vortel_page_address_arg rec{};
  rec.erase_block = eb;
  rec.page = page;
  rec.units_in_page = rec.unit_offset = rec.packets = UINT32_MAX;
  int r = send(ch->device->fd, VORTEL_IOCTL_GET_PAGE_ADDRESS, &rec);
  if (unit_offset) *unit_offset = rec.unit_offset;
  if (units_in_page) *units_in_page = rec.units_in_page;
  return r;
}

uint32_t uvxc_channel_page_address_of(uvxc_channel *ch, uint16_t eb, uint16_t page) {
  uint32_t units = UINT32_MAX;
  if (uvxc_channel_get_page_address(ch, eb, page, nullptr, &units) != 0) return UINT32_MAX;
  return units;
}

uint16_t uvxc_channel_get_eb_info(uvxc_channel *ch, uint16_t eb) {
  vortel_eb_info_arg rec{};
  rec.erase_block = eb;
  if (send(ch->device->fd, VORTEL_IOCTL_GET_EB_INFO, &rec) != 0) return 0xffff;
  return rec.pages;
}

int uvxc_ll_erase_block(uvxc_channel *ch, uint16_t eb) {
  vortel_user_ll_request rec{};
  rec.channel = ch->channel;
  rec.type = 0;
  rec.subcode = 3;
  rec.op = 5;
  rec.erase_block = eb;
  int r = send(ch->device->fd, VORTEL_IOCTL_LL_REQUEST, &rec);
  std::memcpy(ch->last_status, rec.status, sizeof ch->last_status);
  return r;
}

int uvxc_ll_write(uvxc_channel *ch, uint16_t eb, uint32_t page, uint32_t flags, const void *data,
                  uint32_t length) {
  uint32_t unit_offset = 0;
  // Without the page's place in its erase block there is nothing sound to
  // write to.
  if (uvxc_channel_get_page_address(ch, eb, uint16_t(page), &unit_offset, nullptr) != 0) return -1;
  const size_t bytes = sizeof(vortel_user_ll_request) + length;
  auto *buf = static_cast<unsigned char *>(std::calloc(1, bytes));
  if (!buf) {
    errno = ENOMEM;
    return ENOMEM;
  }
  auto *rec = reinterpret_cast<vortel_user_ll_request *>(buf);
  rec->channel = ch->channel;
  rec->type = 6;
  rec->subcode = 2;
  rec->op = 1;
  rec->page_address = unit_offset;
  rec->erase_block = eb;
  rec->flags = flags;
  rec->length = length;
  if (length) std::memcpy(buf + sizeof *rec, data, length);
  int r = send(ch->device->fd, VORTEL_IOCTL_LL_REQUEST, buf);
  int e = errno;
  std::memcpy(ch->last_status, rec->status, sizeof ch->last_status);
  std::free(buf);
  errno = e;
  return r;
}

int uvxc_ll_write_page(uvxc_channel *ch, uint32_t eb, uint32_t page, const void *data,
                       uint32_t length) {
  return uvxc_ll_write(ch, uint16_t(eb), page, 0, data, length);
}

// ---- Wrappers on a descriptor -------------------------------------------

#define UVXC_DEFINE_PASS_THROUGH(fn, req, rec) \
  int uvxc_##fn(int fd, struct rec *arg) { return send(fd, VORTEL_IOCTL_##req, arg); }
UVXC_PASS_THROUGH(UVXC_DEFINE_PASS_THROUGH)
#undef UVXC_DEFINE_PASS_THROUGH

int uvxc_get_channel_info(int fd, uint32_t channel, vortel_channel_info_arg *rec) {
  rec->channel = channel;
  return send(fd, VORTEL_IOCTL_GET_CHANNEL_INFO, rec);
}

int uvxc_get_channel_state(int fd, int32_t channel, vortel_channel_state_arg *rec) {
  rec->channel = channel;
  return send(fd, VORTEL_IOCTL_GET_CHANNEL_STATE, rec);
}

int uvxc_get_device_info(int fd, vortel_device_info_arg *rec) {
  return send(fd, VORTEL_IOCTL_GET_DEVICE_INFO, rec);
}

int uvxc_get_device_info_word(int fd, uint32_t word, vortel_device_info_arg *rec) {
  rec->word0 = word;
  return send(fd, VORTEL_IOCTL_GET_DEVICE_INFO, rec);
}

int uvxc_get_governor_samples(int fd, uvxc_governor_sample out[4]) {
  vortel_governor_samples_arg raw{};
  int r = send(fd, VORTEL_IOCTL_GET_GOVERNOR_SAMPLES, &raw);
  if (r != 0) return r;
  for (int i = 0; i < 4; ++i) {
    const vortel_governor_ring &g = raw.ring[i];
    out[i].average = float(g.average / 1000.0);
    out[i].size = uint16_t(g.size & 0xffffu);
    out[i].total = g.total;
    out[i].count = g.count;
    out[i].level = mzl_governor_level(g.average);
  }
  return 0;
}

int uvxc_get_ebmap_entry(int fd, uint32_t channel, uint16_t eb, vortel_ebmap_entry_arg *rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->channel = channel;
  rec->erase_block = eb;
  return send(fd, VORTEL_IOCTL_GET_EBMAP_ENTRY, rec);
}

int uvxc_ebmap_entry_flag(int fd, uint16_t eb, uint8_t *flag) {
  vortel_ebmap_entry_arg rec{};
  rec.erase_block = eb;
  int r = send(fd, VORTEL_IOCTL_GET_EBMAP_ENTRY, &rec);
  if (flag) *flag = rec.flag != 0;
  return r;
}

int64_t uvxc_count_usable_ebs(int fd, uint32_t channel, uint16_t first, uint32_t count) {
  vortel_eb_count_arg rec{};
  rec.channel = channel;
  rec.first = first;
  rec.count = count;
  if (send(fd, VORTEL_IOCTL_COUNT_USABLE_EBS, &rec) != 0) return -1;
  return rec.usable;
}

int uvxc_ebmap_reset(int fd) {
  int r = send(fd, VORTEL_IOCTL_EBMAP_RESET, nullptr);
  if (r != 0) return r;
  return send_word(fd, VORTEL_IOCTL_EBMAP_HOLD_WRITES, 1);
}

int uvxc_ebmap_hold_writes(int fd, uint32_t hold) {
  return send_word(fd, VORTEL_IOCTL_EBMAP_HOLD_WRITES, hold & 0xffu);
}

int uvxc_midprom_write(int fd, const uint32_t words[4]) {
  vortel_midprom_arg rec{};
  std::memcpy(rec.key, words, 16);
  return send(fd, VORTEL_IOCTL_MIDPROM_WRITE, &rec);
}

int uvxc_get_driver_info(int fd, vortel_driver_info_arg *rec) {
  std::memset(rec, 0, sizeof *rec);
  int r = send(fd, VORTEL_IOCTL_GET_DRIVER_INFO, rec);
  if (r != 0) std::snprintf(rec->version_text, sizeof rec->version_text, "%s", kNoVersion);
  return r;
}

int uvxc_get_driver_version(int fd, char *buf, size_t len) {
  if (!buf || len == 0) return -1;
  std::memset(buf, 0, len);
  vortel_driver_version_arg rec{};
  if (uvxc_ioctl(fd, VORTEL_IOCTL_GET_DRIVER_VERSION, &rec) < 0) {
    std::snprintf(buf, len, "%s", kNoVersion);
    return -1;
  }
  rec.text[sizeof rec.text - 1] = 0;
  if (len > 1) std::snprintf(buf, len - 1, "%s", rec.text);
  return 0;
}

int uvxc_beacon_on(int fd) {
  vortel_port_status_arg rec{VORTEL_PORT_BEACON_ON, 0};
  return send(fd, VORTEL_IOCTL_GET_PORT_STATUS, &rec);
}

int uvxc_beacon_off(int fd) {
  vortel_port_status_arg rec{VORTEL_PORT_BEACON_OFF, 0};
  return send(fd, VORTEL_IOCTL_GET_PORT_STATUS, &rec);
}

int uvxc_beacon_get(int fd, uint8_t *on) {
  vortel_port_status_arg rec{VORTEL_PORT_QUERY, 0};
  int r = send(fd, VORTEL_IOCTL_GET_PORT_STATUS, &rec);
  if (r == 0 && on) *on = uint8_t(rec.value);
  return r;
}

int uvxc_lock_acquire(int fd) {
  vortel_lock_arg rec{VORTEL_LOCK_ACQUIRE, mzl_getpid()};
  return send(fd, VORTEL_IOCTL_LOCK, &rec);
}

int uvxc_lock_release(int fd) {
  vortel_lock_arg rec{VORTEL_LOCK_RELEASE, 0};
  return send(fd, VORTEL_IOCTL_LOCK, &rec);
}

int uvxc_lock_query(int fd, int32_t *owner) {
  vortel_lock_arg rec{VORTEL_LOCK_QUERY, 0};
  int r = send(fd, VORTEL_IOCTL_LOCK, &rec);
  if (owner) *owner = rec.owner;
  return r;
}

int uvxc_lock_clear(int fd) {
  vortel_lock_arg rec{VORTEL_LOCK_CLEAR, 0};
  return send(fd, VORTEL_IOCTL_LOCK, &rec);
}

int uvxc_attach(int fd, uint32_t flags) { return send_word(fd, VORTEL_IOCTL_ATTACH, flags); }
int uvxc_detach(int fd) { return send_word(fd, VORTEL_IOCTL_DETACH, 0); }

int uvxc_can_detach(int fd, uint8_t *answer) {
  uint32_t word = 0;
  int r = send(fd, VORTEL_IOCTL_CAN_DETACH, &word);
  if (r == 0 && answer) *answer = uint8_t(word);
  return r;
}

void *uvxc_mel_get_log(int fd) { return uvxc_mel_get_log_sized(fd, nullptr); }

void *uvxc_mel_get_log_sized(int fd, size_t *bytes) {
  size_t size = sizeof(vortel_mel_query_arg);
  auto *buf = static_cast<unsigned char *>(std::calloc(1, size));
  if (!buf) {
    std::fprintf(stderr, "Out of memory in %s.\n", "uvxc_mel_get_log");
    return nullptr;
  }
  for (int round = 0;; ++round) {
    uint32_t word = uint32_t(size);
    std::memcpy(buf, &word, sizeof word);
    int r = send(fd, VORTEL_IOCTL_QUERY_MEL, buf);
    if (r == 0) {
      if (bytes) *bytes = size;
      return buf;
    }
    int e = errno;
    std::memcpy(&word, buf, sizeof word);
    // The driver names the size it needs; a log that keeps growing, or a
    // size beyond any real log, ends the query instead of looping.
    if (word <= size || word > UVXC_MEL_MAX_BYTES || round + 1 >= UVXC_MEL_MAX_ROUNDS) {
      std::fprintf(stderr, "unexpected VORTEL_IOCTL_QUERY_MEL result %d (%d).\n", r, e);
      std::free(buf);
      errno = e;
      return nullptr;
    }
    auto *grown = static_cast<unsigned char *>(std::realloc(buf, word));
    if (!grown) {
      std::fprintf(stderr, "Out of memory in %s.\n", "uvxc_mel_get_log");
      std::free(buf);
      errno = ENOMEM;
      return nullptr;
    }
    std::memset(grown + size, 0, word - size);
    buf = grown;
    size = word;
  }
}

int uvxc_mel_add_ecc_event(int fd, uint32_t location, const uint8_t counts[480],
                           const uvxc_mel_time *time, uint8_t final_flag) {
  vortel_mel_event_arg rec = mel_record(location, VORTEL_MEL_ECC);
  std::memcpy(rec.data.ecc_counts, counts, sizeof rec.data.ecc_counts);
  return send_mel(fd, rec, time, final_flag);
}

int uvxc_mel_add_erase_failure(int fd, uint32_t location, const uint8_t pad_mask[60],
                               const uvxc_mel_time *time, uint8_t final_flag) {
  vortel_mel_event_arg rec = mel_record(location, VORTEL_MEL_ERASE_FAILURE);
  std::memcpy(rec.data.pad_mask, pad_mask, sizeof rec.data.pad_mask);
  return send_mel(fd, rec, time, final_flag);
}

int uvxc_mel_add_program_failure(int fd, uint32_t location, const uint8_t pad_mask[60],
                                 const uvxc_mel_time *time, uint8_t final_flag) {
  vortel_mel_event_arg rec = mel_record(location, VORTEL_MEL_PROGRAM_FAILURE);
  std::memcpy(rec.data.pad_mask, pad_mask, sizeof rec.data.pad_mask);
  return send_mel(fd, rec, time, final_flag);
}

int uvxc_mel_add_init_failure(int fd, uint32_t w0, uint32_t w1, uint32_t w2,
                              const uvxc_mel_time *time, uint8_t final_flag) {
  vortel_mel_event_arg rec = mel_record(0, VORTEL_MEL_INIT_FAILURE);
  rec.data.init_words[0] = w0;
  rec.data.init_words[1] = w1;
  rec.data.init_words[2] = w2;
  return send_mel(fd, rec, time, final_flag);
}

int uvxc_mel_add_user_failure(int fd, uint32_t eb, const uint16_t chips[480], const char *tool,
                              const char *reason, const uvxc_mel_time *time, uint8_t final_flag) {
  vortel_mel_event_arg rec = mel_record(uint16_t(eb), VORTEL_MEL_USER_FAILURE);
  std::memcpy(rec.data.chips, chips, sizeof rec.data.chips);
  // Fixed-width fields of the record: the text fills them, without a terminator when it is as long.
  if (tool) std::memcpy(rec.tool, tool, strnlen(tool, sizeof rec.tool));
  if (reason) std::memcpy(rec.reason, reason, strnlen(reason, sizeof rec.reason));
  return send_mel(fd, rec, time, final_flag);
}

int uvxc_mel_add_fpga_upset(int fd, uint64_t value, uint32_t c0, uint32_t c1, uint32_t c2) {
  vortel_mel_event_arg rec = mel_record(0, VORTEL_MEL_FPGA_UPSET);
  rec.data.fpga.value = value;
  rec.data.fpga.counts[0] = c0;
  rec.data.fpga.counts[1] = c1;
  rec.data.fpga.counts[2] = c2;
  return send(fd, VORTEL_IOCTL_ADD_MEL_EVENT, &rec);
}

int uvxc_pci_config_read(uvxc_device *dev, uint32_t domain, uint32_t bus, uint32_t device,
                         uint32_t function, uint32_t offset, int width, void *value) {
  if (width < 0 || width > 2) return EINVAL;
  vortel_reg_access_arg rec{domain, bus, device, function, offset, width, 1, 0, 0};
  if (send(dev->fd, VORTEL_IOCTL_PCI_CONFIG_READ, &rec) != 0) return errno;
  if (width == 0) {
    uint8_t v = uint8_t(rec.value);
    std::memcpy(value, &v, 1);
  } else if (width == 1) {
    uint16_t v = uint16_t(rec.value);
    std::memcpy(value, &v, 2);
  } else {
    uint32_t v = uint32_t(rec.value);
    std::memcpy(value, &v, 4);
  }
  return 0;
}

int uvxc_pci_config_write(uvxc_device *dev, uint32_t domain, uint32_t bus, uint32_t device,
                          uint32_t function, uint32_t offset, int width, const void *value) {
  if (width < 0 || width > 2) return EINVAL;
  vortel_reg_access_arg rec{domain, bus, device, function, offset, width, 1, 0, 0};
  if (width == 0) {
    uint8_t v;
    std::memcpy(&v, value, 1);
    rec.value = v;
  } else if (width == 1) {
    uint16_t v;
    std::memcpy(&v, value, 2);
    rec.value = v;
  } else {
    uint32_t v;
    std::memcpy(&v, value, 4);
    rec.value = v;
  }
  if (send(dev->fd, VORTEL_IOCTL_PCI_CONFIG_WRITE, &rec) != 0) return errno;
  return 0;
}

int uvxc_pps_value_alloc(uint16_t client, uint16_t key, uint16_t index, const void *value,
                         uint32_t length, uint32_t capacity, vortel_pps_key_arg **out) {
  size_t body = capacity > length ? capacity : length;
  auto *rec = static_cast<vortel_pps_key_arg *>(std::calloc(1, sizeof(vortel_pps_key_arg) + body));
  if (!rec) return ENOMEM;
  rec->client = client;
  rec->key = key;
  rec->index = index;
  rec->capacity = capacity;
  if (value) {
    rec->length = length;
    std::memcpy(rec + 1, value, length);
  }
  *out = rec;
  return 0;
}

void uvxc_pps_value_free(vortel_pps_key_arg **rec) {
  if (!rec) return;
  std::free(*rec);
  *rec = nullptr;
}

void uvxc_free(void *p) { std::free(p); }

}  // extern "C"
