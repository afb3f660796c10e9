// The management-processor link ("vart"). One link, node and client
// request record per card, on its primary pipeline. The receiver and sender
// run inside the poll, which only a client holding "vart_lock" calls.
#include "media/kelvane_pmp.h"

#include "media/kelvane_device.h"
#include "media/vlx_mid.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"

#define VART_BUF 100
#define VART_MAX_PAYLOAD 72
#define VART_TRIES 12
#define VART_IDLE_SLEEPS 13

struct vart_stats {
  uint32_t recv_count, send_count, recv_bad_magic, recv_bad_version, recv_bad_cksum, recv_stalls, recv_bad_len,
      recv_overflows, recv_frame_errors, recv_parity_errors, send_refused;
};

struct vart_link;
typedef void (*vart_type_fn)(struct vart_link *link, void *user);
typedef void (*vart_kv_fn)(struct vart_link *link, void *user);
struct vart_type_entry {
  uint8_t type;
  vart_type_fn fn;
  void *user;
};
struct vart_kv_entry {
  uint8_t command;  // 255: free
  vart_kv_fn fn;
  void *user;
};

struct vart_link {
  // Receiver.
  uint32_t state, pos, countdown, sum;
  uint8_t escape;
  uint8_t rx[VART_BUF];
  // Sender.
  uint8_t send_busy, send_escape;
  uint32_t send_size, send_pos;
  uint8_t tx[VART_BUF];
  uint8_t id;
  struct vortel_nand_device *owner;
  vortel_spinlock *lock;
  struct vart_stats stats;
};

struct kelvane_pmp {
  vortel_spinlock pmp_lock;  // "vart_pmp_lk"
  vortel_mutex lock;         // "vart_lock"
  struct vart_link link;
  struct vart_addr own;      // len 0: none assigned
  struct vart_type_entry types[8];
  struct vart_kv_entry kv[12];
  // Client request.
  uint32_t req_state;        // 1 address, 2 read, 3 write, 4 done
  struct vart_addr req_dest;
  uint8_t req_cmd, req_seq;
  uint32_t reply_len;
  uint8_t reply[64];
  uint8_t refused;           // the answer was a negative reply
  uint32_t addr_nak;
  bool ready;
};

enum { REQ_NONE = 0, REQ_ADDRESS = 1, REQ_READ = 2, REQ_WRITE = 3, REQ_DONE = 4 };

namespace {

const struct vart_addr kRoot = {1, {0}};

struct vortel_nand_device *primary(struct vortel_nand_device *dev) { return kelvane_master_device(dev); }
struct kelvane_pmp *pmp_of(struct vortel_nand_device *dev) { return primary(dev)->pmp; }

bool addr_equal(const struct vart_addr *a, const struct vart_addr *b) {
  return a->len == b->len && kvlx_memcmp(a->path, b->path, a->len) == 0;
}

void checksum_add(uint32_t *sum, uint8_t byte, bool odd) {
  *sum += odd ? uint32_t(byte) << 8 : byte;
  if (*sum > 0xFFFF) *sum = (*sum & 0xFFFF) + 1;
}

// --- Sender ------------------------------------------------------------------

uint32_t status(struct vart_link *l) { return kelvane_csr_read(&l->owner->csr, KELVANE_REG_VART_STATUS); }

// 1 when the queue filled up, 3 when the frame is out.
int transmit_pending(struct vart_link *l) {
  while (l->send_pos < l->send_size) {
    if (status(l) & KELVANE_VART_TX_FULL) return 1;
    uint8_t b = l->tx[l->send_pos];
    kelvane_csr_write(&l->owner->csr, KELVANE_REG_VART_DATA, b);
    // After the first byte every 'C' goes out twice.
    if (b == 'C' && l->send_pos > 0 && !l->send_escape) {
      l->send_escape = 1;
      continue;
    }
    l->send_escape = 0;
    l->send_pos++;
  }
  vortel_spin_lock_irqsave(l->lock);
  l->send_busy = 0;
  l->stats.send_count++;
  vortel_spin_unlock_irqrestore(l->lock);
  return 3;
}

int send_frame(struct vart_link *l, const struct vart_addr *dst, const struct vart_addr *src, const uint8_t *hdr,
               const uint8_t *payload, uint32_t len) {
  vortel_spin_lock_irqsave(l->lock);
  int rc = 0;
  if (l->send_busy)
    rc = 1;
  else if (dst->len < 1 || dst->len > 8 || src->len < 1 || src->len > 8)
    rc = 2;
  else if (len > VART_MAX_PAYLOAD)
    rc = 3;
  if (rc != 0) {
    l->stats.send_refused++;
    vortel_spin_unlock_irqrestore(l->lock);
    return rc;
  }
  l->send_busy = 1;
  vortel_spin_unlock_irqrestore(l->lock);
  uint8_t *f = l->tx;
  uint32_t n = 0;
  f[n++] = 'C';
  f[n++] = '!';
  f[n++] = 1;
  f[n++] = dst->len;
  kvlx_memcpy(f + n, dst->path, dst->len);
  n += dst->len;
  f[n++] = src->len;
  kvlx_memcpy(f + n, src->path, src->len);
  n += src->len;
  f[n++] = hdr[0];
  f[n++] = hdr[1];
  f[n++] = hdr[2];
  f[n++] = uint8_t(len);
  if (len) kvlx_memcpy(f + n, payload, len);
  n += len;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; i++) checksum_add(&sum, f[i], i & 1);
  uint16_t ck = uint16_t(~sum);
  f[n++] = uint8_t(ck);
  f[n++] = uint8_t(ck >> 8);
  vortel_spin_lock_irqsave(l->lock);
  l->send_size = n;
  l->send_pos = 0;
  l->send_escape = 0;
  vortel_spin_unlock_irqrestore(l->lock);
  transmit_pending(l);
  return 0;
}

// --- Receiver ----------------------------------------------------------------

void rx_reset(struct vart_link *l) {
  l->state = l->pos = l->countdown = l->sum = 0;
  l->escape = 0;
}

void rx_resync(struct vart_link *l) {
  uint8_t last = l->pos ? l->rx[l->pos - 1] : 0;
  rx_reset(l);
  if (last == 'C') {
    l->rx[0] = 'C';
    l->pos = 1;
    checksum_add(&l->sum, 'C', false);
  }
}

void deliver(struct vart_link *l);

uint32_t receive(struct vart_link *l, const uint8_t *bytes, uint32_t count) {
  uint32_t used = 0;
  for (; used < count; used++) {
    uint8_t b = bytes[used];
    if (l->state == 10) {
      l->stats.recv_stalls++;
      break;
    }
    if (l->pos != 0) {
      if (l->escape) {
        l->escape = 0;
        if (b != 'C') {
          rx_resync(l);
          continue;
        }
      } else if (b == 'C') {
        l->escape = 1;
        continue;
      }
    }
    uint32_t at = l->pos;
    l->rx[l->pos++] = b;
    if (l->state != 9) checksum_add(&l->sum, b, at & 1);
    switch (l->state) {
      case 0:
        if ((at == 0 && b != 'C') || (at == 1 && b != '!')) {
          l->stats.recv_bad_magic++;
          rx_resync(l);
        } else if (at == 1) {
          l->state = 1;
        }
        break;
      case 1:
        if (b != 1) {
          l->stats.recv_bad_version++;
          rx_resync(l);
        } else {
          l->state = 2;
        }
        break;
      case 2:
      case 4:
        if (b < 1 || b > 8) {
          l->stats.recv_bad_len++;
          rx_resync(l);
        } else {
          l->countdown = b;
          l->state++;
        }
        break;
      case 3:
      case 5:
        if (--l->countdown == 0) {
          if (l->state == 5) l->countdown = 3;
          l->state++;
        }
        break;
      case 6:
        if (--l->countdown == 0) l->state = 7;
        break;
      case 7:
        if (b < 1 || b > VART_MAX_PAYLOAD) {
          l->stats.recv_bad_len++;
          rx_resync(l);
        } else {
          l->countdown = b;
          l->state = 8;
        }
        break;
      case 8:
        if (--l->countdown == 0) {
          l->countdown = 2;
          l->state = 9;
        }
        break;
      case 9:
        if (--l->countdown == 0) {
          uint16_t stored = uint16_t(l->rx[l->pos - 2] | l->rx[l->pos - 1] << 8);
          if (stored == uint16_t(~l->sum)) {
            l->stats.recv_count++;
            l->state = 10;
            deliver(l);
          } else {
            l->stats.recv_bad_cksum++;
            rx_resync(l);
          }
        }
        break;
      default:
        break;
    }
    if (l->pos > 98 && l->state != 10) {
      l->stats.recv_bad_len++;
      rx_resync(l);
    }
  }
  return used;
}

// The frame just received, split into its fields.
struct frame {
  struct vart_addr dst, src;
  const uint8_t *hdr;
  const uint8_t *payload;
  uint32_t len;
};

void split(struct vart_link *l, struct frame *f) {
  const uint8_t *p = l->rx + 3;
  f->dst = {};
  f->dst.len = *p++;
  kvlx_memcpy(f->dst.path, p, f->dst.len);
  p += f->dst.len;
  f->src = {};
  f->src.len = *p++;
  kvlx_memcpy(f->src.path, p, f->src.len);
  p += f->src.len;
  f->hdr = p;
  f->len = p[3];
  f->payload = p + 4;
}

void send_from_node(struct kelvane_pmp *pmp, const struct vart_addr *dst, const uint8_t *hdr, const uint8_t *payload,
                    uint32_t len) {
  send_frame(&pmp->link, dst, pmp->own.len ? &pmp->own : &kRoot, hdr, payload, len);
}

void kv_address(struct kelvane_pmp *pmp, const struct frame *f) {
  const uint8_t *kv = f->payload;
  if (kv[1] & 1) {
    // Only the answer to our own request, from the root, is taken.
    if (pmp->req_state != REQ_ADDRESS || !addr_equal(&f->src, &kRoot)) return;
    if (f->hdr[0] & 2) {
      pmp->addr_nak++;
      return;
    }
    uint32_t dl = kv[2];
    if (dl == 0 || dl > f->len - 8 || dl != uint32_t(kv[8]) + 1u || kv[8] > 8 || kv[8] == 0) return;
    pmp->own.len = kv[8];
    kvlx_memset(pmp->own.path, 0, sizeof(pmp->own.path));
    kvlx_memcpy(pmp->own.path, kv + 9, kv[8]);
    return;
  }
  uint8_t hdr[3] = {f->hdr[0], f->hdr[2], f->hdr[1]};
  uint8_t out[8 + 10] = {0, uint8_t(kv[1] | 1), 0, 0, 0, 0, 0, 0};
  uint32_t n = 8;
  if (pmp->own.len) {
    out[n++] = uint8_t(pmp->own.len + 1);
    kvlx_memcpy(out + n, pmp->own.path, pmp->own.len);
    n += pmp->own.len;
    out[n++] = pmp->link.id;
    out[2] = uint8_t(pmp->own.len + 2);
  } else {
    hdr[0] = uint8_t(hdr[0] | 2);
  }
  send_from_node(pmp, &f->src, hdr, out, n);
}

void kv_reply(struct kelvane_pmp *pmp, const struct frame *f) {
  const uint8_t *kv = f->payload;
  if (f->len < 8) return;
  if (pmp->req_state != REQ_READ && pmp->req_state != REQ_WRITE) return;
  if (!addr_equal(&f->src, &pmp->req_dest) || kv[0] != pmp->req_cmd || kv[3] != pmp->req_seq) return;
  if (f->hdr[0] & 2) {
    // A negative reply ends the request without data; a refused write is
    // not taken for an acknowledged one.
    pmp->reply_len = 0;
    pmp->refused = 1;
    pmp->req_state = REQ_DONE;
    return;
  }
  if (pmp->req_state == REQ_READ) {
    uint32_t dl = kv[2];
    // Never more than the frame holds after its kv header.
    if (dl > f->len - 8 || dl > sizeof(pmp->reply)) return;
    pmp->reply_len = dl;
    kvlx_memcpy(pmp->reply, kv + 8, dl);
    pmp->req_state = REQ_DONE;
  } else if (kv[1] & 1) {
    pmp->req_state = REQ_DONE;
  }
}

void deliver(struct vart_link *l) {
  struct kelvane_pmp *pmp = l->owner->pmp;
  struct frame f;
  split(l, &f);
  const struct vart_addr *own = &pmp->own;
  bool local = addr_equal(&f.dst, &kRoot) || (own->len && addr_equal(&f.dst, own));
  if (!local) {
    bool below = own->len && f.dst.len > own->len && kvlx_memcmp(f.dst.path, own->path, own->len) == 0;
    // The driver's node has no downward links: frames for below it go nowhere.
    if (!below) send_frame(l, &f.dst, &f.src, f.hdr, f.payload, f.len);
    rx_reset(l);
    return;
  }
  uint8_t type = f.hdr[2];
  if (type == 1) {
    uint8_t hdr[3] = {f.hdr[0], f.hdr[2], f.hdr[1]};
    send_from_node(pmp, &f.src, hdr, f.payload, f.len);
  } else if (type == 3 && f.len >= 8) {
    const uint8_t *kv = f.payload;
    bool write = kv[1] & 1;
    if (f.len >= uint32_t(kv[2]) + 8 || !write) {
      if (kv[0] == VART_KV_ADDRESS) {
        kv_address(pmp, &f);
      } else if (kv[0] == VART_KV_LINKS && !(kv[1] & 1)) {
        uint8_t hdr[3] = {f.hdr[0], f.hdr[2], f.hdr[1]};
        uint8_t out[8] = {VART_KV_LINKS, uint8_t(kv[1] | 1), 0, kv[3], 0, 0, 0, 0};
        send_from_node(pmp, &f.src, hdr, out, 8);
      }
    }
  } else if (type >= 4 && type <= 7) {
    kv_reply(pmp, &f);
  }
  rx_reset(l);
}

// --- Client ----------------------------------------------------------------------

int poll_link(struct kelvane_pmp *pmp, struct vortel_nand_device *dev) {
  if (kvlx_atomic_read(&primary(dev)->lock_count) != 0) return 0;
  struct vart_link *l = &pmp->link;
  int did = 0;
  if (!(status(l) & KELVANE_VART_RX_EMPTY)) {
    uint8_t bytes[99];
    uint32_t n = 0;
    while (n < sizeof(bytes) && !(status(l) & KELVANE_VART_RX_EMPTY))
      bytes[n++] = uint8_t(kelvane_csr_read(&l->owner->csr, KELVANE_REG_VART_DATA));
    receive(l, bytes, n);
    did = 1;
  }
  if (!(status(l) & KELVANE_VART_TX_FULL) && l->send_busy) {
    transmit_pending(l);
    did = 1;
  }
  return did;
}

// Polls until `done` says so or the link stays idle for 13 sleeps.
template <typename Done>
bool wait_reply(struct kelvane_pmp *pmp, struct vortel_nand_device *dev, Done done) {
  int sleeps = 0;
  for (;;) {
    if (poll_link(pmp, dev)) {
      if (done()) return true;
      continue;
    }
    if (done()) return true;
    if (sleeps++ >= VART_IDLE_SLEEPS) return false;
    kvlx_msleep(20);
  }
}

int get_address(struct kelvane_pmp *pmp, struct vortel_nand_device *dev) {
  vortel_mutex_lock(&pmp->lock);
  pmp->req_state = REQ_ADDRESS;
  pmp->req_seq++;
  bool ok = false;
  for (int t = 0; t < VART_TRIES && !ok; t++) {
    const uint8_t hdr[3] = {0, 3, 3};
    const uint8_t kv[8] = {VART_KV_ADDRESS, 0, 64, 0, 0, 0, 0, 0};
    send_from_node(pmp, &kRoot, hdr, kv, 8);
    ok = wait_reply(pmp, dev, [&] { return pmp->own.len != 0; });
    if (ok) kvlx_msleep(20);
  }
  pmp->req_state = REQ_NONE;
  vortel_mutex_unlock(&pmp->lock);
  return ok ? 0 : -1;
}

// Lock mode stops board traffic: requests then go nowhere at once.
bool lock_mode(struct vortel_nand_device *dev) { return kvlx_atomic_read(&primary(dev)->lock_count) != 0; }

int read_piece(struct kelvane_pmp *pmp, struct vortel_nand_device *dev, const struct vart_addr *to, uint8_t cmd,
               uint32_t object, uint32_t len, uint8_t *buf) {
  if (!to || to->len == 0 || !buf || len == 0 || lock_mode(dev)) return 0;
  vortel_mutex_lock(&pmp->lock);
  pmp->req_seq++;
  pmp->refused = 0;
  pmp->req_state = REQ_READ;
  pmp->req_dest = *to;
  pmp->req_cmd = cmd;
  bool ok = false;
  for (int t = 0; t < VART_TRIES && !ok; t++) {
    const uint8_t hdr[3] = {0, 4, 3};
    const uint8_t kv[8] = {cmd, 0, 64, pmp->req_seq, uint8_t(object), uint8_t(object >> 8), uint8_t(object >> 16),
                           uint8_t(object >> 24)};
    send_from_node(pmp, to, hdr, kv, 8);
    ok = wait_reply(pmp, dev, [&] { return pmp->req_state == REQ_DONE; });
  }
  int n = 0;
  if (ok) {
    n = int(pmp->reply_len < len ? pmp->reply_len : len);
    kvlx_memcpy(buf, pmp->reply, uint32_t(n));
  }
  pmp->req_state = REQ_NONE;
  vortel_mutex_unlock(&pmp->lock);
  return n;
}

int write_piece(struct kelvane_pmp *pmp, struct vortel_nand_device *dev, const struct vart_addr *to, uint8_t cmd,
                uint32_t object, uint32_t len, const uint8_t *data) {
  if (!to || to->len == 0 || !data || len == 0 || len > 64 || lock_mode(dev)) return 0;
  vortel_mutex_lock(&pmp->lock);
  pmp->req_dest = *to;
  pmp->req_cmd = cmd;
  bool ok = false;
  for (int t = 0; t < VART_TRIES && !ok; t++) {
    pmp->req_seq++;
    pmp->refused = 0;
    pmp->req_state = REQ_WRITE;
    const uint8_t hdr[3] = {0, 4, 3};
    uint8_t kv[72] = {cmd, 1, uint8_t(len), pmp->req_seq, uint8_t(object), uint8_t(object >> 8),
                      uint8_t(object >> 16), uint8_t(object >> 24)};
    kvlx_memcpy(kv + 8, data, len);
    send_from_node(pmp, to, hdr, kv, len + 8);
    ok = wait_reply(pmp, dev, [&] { return pmp->req_state == REQ_DONE; });
  }
  if (ok && pmp->refused) ok = false;
  pmp->req_state = REQ_NONE;
  vortel_mutex_unlock(&pmp->lock);
  return ok ? int(len) : 0;
}

}  // namespace

void vart_addr_format(const struct vart_addr *addr, char *buf, int size) {
  if (size <= 0) return;
  buf[0] = '\0';
  int n = 0;
  for (unsigned i = 0; i < addr->len && i < 8 && n < size; i++)
    n += kvlx_snprintf(buf + n, size_t(size - n), "%d ", int(addr->path[i]));
  n = int(kvlx_strlen(buf));
  if (n > 0 && buf[n - 1] == ' ') buf[n - 1] = '\0';
}

int kelvane_pmp_init(struct vortel_nand_device *dev) {
  struct vortel_nand_device *p = primary(dev);
  if (!p->pmp) {
    p->pmp = static_cast<struct kelvane_pmp *>(kvlx_malloc(sizeof(struct kelvane_pmp)));
    if (!p->pmp) {
      kvlx_print("<3>vlxerr %s: PMP failed to init kv handlers\n", p->bus_name);
      return 1;
    }
  }
  struct kelvane_pmp *pmp = p->pmp;
  kvlx_memset(pmp, 0, sizeof(*pmp));
  vortel_init_spin(&pmp->pmp_lock, "vart_pmp_lk");
  vortel_mutex_init(&pmp->lock, "vart_lock");
  for (auto &k : pmp->kv) k.command = 255;
  pmp->link.id = 255;
  pmp->link.owner = p;
  pmp->link.lock = &pmp->pmp_lock;
  pmp->ready = true;
  if (!(kelvane_csr_read(&p->csr, KELVANE_REG_CAPABILITIES) & KELVANE_CAP_PMP_PRESENT)) return 0;
  int rc = get_address(pmp, p);
  for (int i = 0; i < 10 && rc != 0; i++) {
    uint32_t v = kelvane_csr_read(&p->csr, KELVANE_REG_RESET);
    kelvane_csr_write(&p->csr, KELVANE_REG_RESET, v | KELVANE_RESET_PMP);
    kvlx_udelay(10000);
    kelvane_csr_write(&p->csr, KELVANE_REG_RESET, 0);
    kvlx_udelay(10000);
    rc = get_address(pmp, p);
  }
  if (rc != 0) {
    kvlx_print("<3>vlxerr %s: PMP Address: failed\n", p->bus_name);
    kelvane_vart_print_rx_stats(p);
    kelvane_vart_print_stats(p);
    return 1;
  }
  char text[40];
  vart_addr_format(&pmp->own, text, sizeof(text));
  kvlx_print("<6>vlxinf %s: PMP Address: %s\n", p->bus_name, text);
  return 0;
}

void kelvane_pmp_destroy(struct vortel_nand_device *dev) {
  if (primary(dev) != dev || !dev->pmp) return;
  if (dev->pmp->ready) {
    vortel_destroy_spin(&dev->pmp->pmp_lock);
    vortel_mutex_destroy(&dev->pmp->lock);
  }
  kvlx_free(dev->pmp, sizeof(*dev->pmp));
  dev->pmp = nullptr;
}

int kelvane_pmp_present(struct vortel_nand_device *dev) {
  struct kelvane_pmp *pmp = pmp_of(dev);
  struct vortel_nand_device *p = primary(dev);
  return pmp && (kelvane_csr_read(&p->csr, KELVANE_REG_CAPABILITIES) & KELVANE_CAP_PMP_PRESENT) && pmp->own.len
             ? 1
             : 0;
}

int kelvane_board_link_address_get(struct vortel_nand_device *dev, struct vart_addr *addr) {
  kvlx_memset(addr, 0, sizeof(*addr));
  struct kelvane_pmp *pmp = pmp_of(dev);
  if (!pmp || pmp->own.len == 0) return 0;
  *addr = pmp->own;
  return 1;
}

int kelvane_vart_poll(struct vortel_nand_device *dev) {
  struct kelvane_pmp *pmp = pmp_of(dev);
  return pmp ? poll_link(pmp, primary(dev)) : 0;
}

int kelvane_pmp_read(struct vortel_nand_device *dev, const struct vart_addr *addr, uint8_t cmd, uint32_t object,
                     uint32_t len, uint8_t *buf) {
  struct kelvane_pmp *pmp = pmp_of(dev);
  if (!pmp) return 0;
  uint32_t done = 0;
  while (done < len) {
    uint32_t piece = len - done < 64 ? len - done : 64;
    int n = read_piece(pmp, primary(dev), addr, cmd, object + done, piece, buf + done);
    done += uint32_t(n);
    if (uint32_t(n) < piece) break;
  }
  return int(done);
}

int kelvane_pmp_write(struct vortel_nand_device *dev, const struct vart_addr *addr, uint8_t cmd, uint32_t object,
                      uint32_t len, const uint8_t *data) {
  struct kelvane_pmp *pmp = pmp_of(dev);
  if (!pmp) return 0;
  uint32_t done = 0;
  while (done < len) {
    uint32_t piece = len - done < 64 ? len - done : 64;
    int n = write_piece(pmp, primary(dev), addr, cmd, object + done, piece, data + done);
    done += uint32_t(n);
    if (uint32_t(n) < piece) break;
  }
  return int(done);
}

namespace {
struct vart_addr prefix(const struct vart_addr *a, uint8_t len) {
  struct vart_addr p = {};
  p.len = len;
  kvlx_memcpy(p.path, a->path, len);
  return p;
}
}  // namespace

int kelvane_pmp_read_node_record(struct vortel_nand_device *dev, const struct vart_addr *addr, uint8_t *buf) {
  return kelvane_pmp_read(dev, addr, VART_KV_NODE_RECORD, 0, KELVANE_NODE_RECORD_BYTES, buf) ==
                 int(KELVANE_NODE_RECORD_BYTES)
             ? 0
             : -1;
}

int kelvane_pmp_read_cmd30(struct vortel_nand_device *dev, const struct vart_addr *addr, uint8_t *buf) {
  return kelvane_pmp_read(dev, addr, VART_KV_BOARD_DESCRIPTOR, 0, 9, buf) == 9 ? 0 : -1;
}

void kelvane_pmp_scan_cmd30(struct vortel_nand_device *dev) {
  struct vart_addr own;
  if (!kelvane_board_link_address_get(dev, &own)) return;
  for (int d = int(own.len) - 1; d >= 1; d--) {
    struct vart_addr a = prefix(&own, uint8_t(d));
    uint8_t buf[9];
    kelvane_pmp_read_cmd30(dev, &a, buf);
  }
}

int kelvane_pmp_external_power_check(struct vortel_nand_device *dev) {
  struct vart_addr own;
  if (!kelvane_board_link_address_get(dev, &own)) return 0;
  auto *buf = static_cast<uint8_t *>(kvlx_malloc(640));
  if (!buf) return 0;
  int found = 0;
  for (int d = int(own.len) - 1; d >= 1 && !found; d--) {
    struct vart_addr a = prefix(&own, uint8_t(d));
    int n = kelvane_pmp_read(dev, &a, VART_KV_POWER, 0, 640, buf);
    for (int i = 0; i + 5 <= n; i += 5) {
      if (buf[i] != 31) continue;
      int32_t v = int32_t(uint32_t(buf[i + 1] | buf[i + 2] << 8 | buf[i + 3] << 16 | uint32_t(buf[i + 4]) << 24));
      if (v > 8999) {
        found = 1;
        break;
      }
      if (v > 3599) kvlx_print("<6>vlxinf %s: Low External Power Voltage (%d)", dev->bus_name, int(v));
    }
  }
  kvlx_free(buf, 640);
  return found;
}

void kelvane_vart_print_rx_stats(struct vortel_nand_device *dev) {
  struct kelvane_pmp *pmp = pmp_of(dev);
  if (!pmp) return;
  const struct vart_stats &s = pmp->link.stats;
  const char *n = dev->bus_name;
  kvlx_print("<6>vlxinf %s: recv_bad_magic    : %d\n", n, int(s.recv_bad_magic));
  kvlx_print("<6>vlxinf %s: recv_bad_version  : %d\n", n, int(s.recv_bad_version));
  kvlx_print("<6>vlxinf %s: recv_bad_cksum    : %d\n", n, int(s.recv_bad_cksum));
  kvlx_print("<6>vlxinf %s: recv_bad_len      : %d\n", n, int(s.recv_bad_len));
  kvlx_print("<6>vlxinf %s: recv_stalls       : %d\n", n, int(s.recv_stalls));
  kvlx_print("<6>vlxinf %s: recv_overflows    : %d\n", n, int(s.recv_overflows));
  kvlx_print("<6>vlxinf %s: recv_frame_errors : %d\n", n, int(s.recv_frame_errors));
  kvlx_print("<6>vlxinf %s: recv_parity_errors: %d\n", n, int(s.recv_parity_errors));
}

void kelvane_vart_print_stats(struct vortel_nand_device *dev) {
  struct kelvane_pmp *pmp = pmp_of(dev);
  if (!pmp) return;
  const struct vart_stats &s = pmp->link.stats;
  const char *n = dev->bus_name;
  kvlx_print("<6>vlxinf %s: recv_count        : %d\n", n, int(s.recv_count));
  kvlx_print("<6>vlxinf %s: recv_state        : %d\n", n, int(pmp->link.state));
  kvlx_print("<6>vlxinf %s: send_count        : %d\n", n, int(s.send_count));
  kvlx_print("<6>vlxinf %s: send_state        : %d\n", n, int(pmp->link.send_busy));
  kvlx_print("<6>vlxinf %s: addr_nak          : %d\n", n, int(pmp->addr_nak));
  kvlx_print("<6>vlxinf %s: vart_status       : 0x%x\n", n,
             kelvane_csr_read(&primary(dev)->csr, KELVANE_REG_VART_STATUS));
}

namespace {
bool node_of(const struct vlx_mid_address *m, struct vart_addr *a) {
  if (m->node.len == 0 || m->node.len > 8) return false;
  a->len = m->node.len;
  kvlx_memcpy(a->path, m->node.path, sizeof(a->path));
  return true;
}
}  // namespace

int kelvane_pmp_mid_read(struct vortel_channel *ch, const struct vlx_mid_address *addr, uint8_t *buf, uint32_t len) {
  struct vart_addr a;
  if (!node_of(addr, &a)) return 0;
  return kelvane_pmp_read(kelvane_channel_device(ch), &a, VART_KV_MID, uint32_t(addr->node.selector) << 24, len, buf);
}

int kelvane_pmp_mid_write(struct vortel_channel *ch, const struct vlx_mid_address *addr, const uint8_t *buf,
                          uint32_t len) {
  struct vart_addr a;
  if (!node_of(addr, &a)) return 0;
  return kelvane_pmp_write(kelvane_channel_device(ch), &a, VART_KV_MID, uint32_t(addr->node.selector) << 24, len,
                           buf);
}

int kelvane_board_link_descriptor(struct vortel_nand_device *dev, uint8_t *entries, int max) {
  struct vart_addr own;
  if (!kelvane_pmp_present(dev) || !kelvane_board_link_address_get(dev, &own)) return 0;
  for (int d = int(own.len) - 1; d >= 1; d--) {
    struct vart_addr a = prefix(&own, uint8_t(d));
    uint8_t rec[9];
    if (kelvane_pmp_read_cmd30(dev, &a, rec) != 0) continue;
    int n = rec[0] < 8 ? rec[0] : 8;
    if (n > max) n = max;
    kvlx_memcpy(entries, rec + 1, uint32_t(n));
    return n;
  }
  return 0;
}

void kelvane_pmp_lock(struct vortel_nand_device *dev) {
  if (dev->pmp) vortel_mutex_lock(&dev->pmp->lock);
}

void kelvane_pmp_unlock(struct vortel_nand_device *dev) {
  if (dev->pmp) vortel_mutex_unlock(&dev->pmp->lock);
}
