// The management-processor link ("vart"). One link, node and client
// request record per card, on its primary pipeline. The receiver and sender
// run inside the poll, which only a client holding "vart_lock" calls.
#include "media/kelvane_pmp.h"

#include "media/vart_link.h"

#include "media/kelvane_device.h"
#include "media/vlx_mid.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"

// Twelve tries of at most 13 sleeps of 20 ms bound a request on a silent link to 12 x 260 ms,
// about 3.1 seconds, spent with "vart_lock" held.
#define VART_TRIES 12
#define VART_IDLE_SLEEPS 13
#define VART_IDLE_SLEEP_MS 20
// A try lasts no longer on the host's clock than its idle sleeps would...
#define VART_TRY_US (VART_IDLE_SLEEPS * VART_IDLE_SLEEP_MS * 1000ull)
// ...once it has polled far more traffic than any answer takes, so that a
// slow host (a busy machine, a fast test clock) never cuts short an answer
// that is still coming in.
#define VART_TRY_MIN_BUSY_POLLS 64

// Owned by the primary pipeline, allocated in kelvane_pmp_init and freed in kelvane_pmp_destroy.
// The link and node are set up with pointers to each other and to members of this struct, so it
// must not be moved or copied.
struct kelvane_pmp {
  vortel_spinlock pmp_lock;  // "vart_pmp_lk"
  // Held for a whole request with all its tries, because the card has one set of request fields
  // and one reply buffer.
  vortel_mutex lock;         // "vart_lock"
  struct vart_link link;
  struct vart_node node;
  struct vart_type_entry types[VART_TYPES];
  struct vart_kv_entry kv[VART_KV_ENTRIES];
  // Client request.
  uint32_t req_state;        // 1 address, 2 read, 3 write, 4 done
  // An answer must match the destination, command and sequence number together; kv_reply drops one
  // that differs in any of them.
  struct vart_addr req_dest;
  uint8_t req_cmd, req_seq;
  // Bytes of "reply" that are valid, 0 after a negative reply. The buffer's 64 bytes are also the
  // largest piece that kelvane_pmp_read asks for.
  uint32_t reply_len;
  uint8_t reply[64];
  uint8_t refused;           // the answer was a negative reply
  // Grows only while kelvane_pmp_get_address has its callback installed.
  uint32_t addr_nak;
  // Set once both locks are initialized; destroy, lock and unlock test it before touching them.
  bool ready;
};

// Answers are taken only in REQ_READ and REQ_WRITE, so a stray one between requests, or a second
// copy after REQ_DONE, changes nothing.
enum { REQ_NONE = 0, REQ_ADDRESS = 1, REQ_READ = 2, REQ_WRITE = 3, REQ_DONE = 4 };

namespace {

struct vortel_nand_device *primary(struct vortel_nand_device *dev) { return kelvane_master_device(dev); }
// Null before kelvane_pmp_init and after kelvane_pmp_destroy, so callers test the result.
struct kelvane_pmp *pmp_of(struct vortel_nand_device *dev) { return primary(dev)->pmp; }

uint32_t status(struct vortel_nand_device *dev) { return kelvane_csr_read(&dev->csr, KELVANE_REG_VART_STATUS); }

// The card's link writes into the transmit register while its queue has room.
int csr_transmit(struct vart_link *l, uint8_t byte) {
  // A nonzero result means the byte was not taken. poll_link resumes the pending send once the
  // status shows room again.
  if (status(l->owner) & KELVANE_VART_TX_FULL) return 1;
  kelvane_csr_write(&l->owner->csr, KELVANE_REG_VART_DATA, byte);
  return 0;
}

void count_address_refused(void *user) { static_cast<struct kelvane_pmp *>(user)->addr_nak++; }

// Replies to the client's reads and writes (frame types 4 to 7).
void kv_reply(struct vart_link *, const struct vart_frame *f, void *user) {
  struct kelvane_pmp *pmp = static_cast<struct kelvane_pmp *>(user);
  const uint8_t *kv = f->payload;
  // Besides requiring the full kv header, this keeps f->len - 8 below from wrapping around.
  if (f->len < 8) return;
  if (pmp->req_state != REQ_READ && pmp->req_state != REQ_WRITE) return;
  if (!vart_addr_equal(&f->src, &pmp->req_dest) || kv[0] != pmp->req_cmd || kv[3] != pmp->req_seq) return;
  if (f->hdr[0] & 2) {
    // A negative reply ends the request without data; a refused write is
    // not taken for an acknowledged one.
    pmp->reply_len = 0;
    pmp->refused = 1;
    pmp->req_state = REQ_DONE;
    return;
  }
  if (pmp->req_state == REQ_READ) {
    // A frame of 24 bytes may carry at most 16 data bytes. When the length does not fit, the
    // request stays open, so the try runs out and the read is sent again.
    uint32_t dl = kv[2];
    // Never more than the frame holds after its kv header.
    if (dl > f->len - 8 || dl > sizeof(pmp->reply)) return;
    pmp->reply_len = dl;
    kvlx_memcpy(pmp->reply, kv + 8, dl);
    pmp->req_state = REQ_DONE;
  } else if (kv[1] & 1) {
    // A write counts as acknowledged only with bit 0 of kv[1] set, the bit the request itself
    // carries; without it the wait goes on.
    pmp->req_state = REQ_DONE;
  }
}

// --- Client ----------------------------------------------------------------------

int poll_link(struct kelvane_pmp *pmp, struct vortel_nand_device *dev) {
  // While the device lock is held, the registers are left alone so that none of the holder's bytes
  // are consumed here. The 0 looks like an idle link to wait_reply, which then sleeps its try
  // away.
  if (kvlx_atomic_read(&primary(dev)->lock_count) != 0) return 0;
  struct vart_link *l = &pmp->link;
  int did = 0;
  if (!(status(dev) & KELVANE_VART_RX_EMPTY)) {
    // The limit of 99 bytes a call keeps a steady stream from holding off the send side below or
    // the time checks in wait_reply.
    uint8_t bytes[99];
    uint32_t n = 0;
    while (n < sizeof(bytes) && !(status(dev) & KELVANE_VART_RX_EMPTY))
      bytes[n++] = uint8_t(kelvane_csr_read(&dev->csr, KELVANE_REG_VART_DATA));
    // Handlers run from the receiver, so kv_reply may already have completed the request when this
    // returns; wait_reply therefore tests "done" right after each poll.
    vart_receive(l, bytes, n);
    did = 1;
  }
  // A frame that did not fit the transmit queue is pushed on here, so sending needs repeated polls
  // to finish.
  if (!(status(dev) & KELVANE_VART_TX_FULL) && l->send_busy) {
    vart_transmit_pending(l);
    did = 1;
  }
  return did;
}

// Polls until `done` says so or the link stays idle for 13 sleeps. A link
// kept busy by traffic that never answers the request (noise, frames for
// others) ends the try too, once the time of those sleeps has passed.
template <typename Done>
bool wait_reply(struct kelvane_pmp *pmp, struct vortel_nand_device *dev, Done done) {
  const uint64_t start = vortel_getmicrotime();
  int sleeps = 0;
  int busy_polls = 0;
  for (;;) {
    if (poll_link(pmp, dev)) {
      if (done()) return true;
      if (++busy_polls >= VART_TRY_MIN_BUSY_POLLS && vortel_getmicrotime() - start >= VART_TRY_US) return false;
      continue;
    }
    if (done()) return true;
    // Traffic does not reset the count: a try sleeps 13 times in all, 260 ms, and the next idle
    // poll ends it.
    if (sleeps++ >= VART_IDLE_SLEEPS) return false;
    kvlx_msleep(VART_IDLE_SLEEP_MS);
  }
}

// Lock mode hands the link to the lock's holder (a user-space client that
// talks to the same management processor): the driver then sends nothing.
// The lock is taken under "vart_lock" (kelvane_pmp_lock), so a request
// that held the mutex first ends its exchange before the holder's first
// byte, and one that waited for the mutex finds the lock taken here.
bool lock_mode(struct vortel_nand_device *dev) { return kvlx_atomic_read(&primary(dev)->lock_count) != 0; }

// Gives up the mutex on behalf of the caller, which must return at once and touch no request
// field. It is used before req_state is set, so no open request is left behind.
int busy(struct kelvane_pmp *pmp) {
  vortel_mutex_unlock(&pmp->lock);
  return -16;
}

}  // namespace

int kelvane_pmp_get_address(struct kelvane_pmp *pmp, struct vortel_nand_device *dev) {
  vortel_mutex_lock(&pmp->lock);
  pmp->req_state = REQ_ADDRESS;
  pmp->req_seq++;
  // The node's address fields and refusal callback are set up before the first request goes out,
  // so that an answer to any try finds them in place.
  pmp->node.addr_wanted = 1;
  pmp->node.addr_refused = count_address_refused;
  pmp->node.addr_user = pmp;
  bool ok = false;
  for (int t = 0; t < VART_TRIES && !ok; t++) {
    vart_kv_address_request(&pmp->link, VART_KV_ADDRESS, 0, 3);
    // Success is judged by the node having an address, not by req_state, which kv_reply leaves
    // alone in REQ_ADDRESS.
    ok = wait_reply(pmp, dev, [&] { return vart_node_address(&pmp->node) != nullptr; });
    if (ok) kvlx_msleep(20);
  }
  // Cleared before the mutex is released, so the callback is gone once this exchange ends.
  pmp->node.addr_wanted = 0;
  pmp->node.addr_refused = nullptr;
  pmp->node.addr_user = nullptr;
  pmp->req_state = REQ_NONE;
  vortel_mutex_unlock(&pmp->lock);
  return ok ? 0 : -1;
}

int kelvane_pmp_read_piece(struct kelvane_pmp *pmp, struct vortel_nand_device *dev, const struct vart_addr *to,
                           uint8_t cmd, uint32_t object, uint32_t len, uint8_t *buf) {
  // Unusable arguments give 0 bytes without sending, the same result as a node that never
  // answered.
  if (!to || to->len == 0 || !buf || len == 0) return 0;
  vortel_mutex_lock(&pmp->lock);
  // Tested with the mutex already held, because the device lock may have been taken while this
  // call waited for it.
  if (lock_mode(dev)) return busy(pmp);
  // One number serves all tries of a read, so a late answer to the first try still completes the
  // second. The data asked for is the same each time.
  pmp->req_seq++;
  pmp->refused = 0;
  pmp->req_state = REQ_READ;
  pmp->req_dest = *to;
  pmp->req_cmd = cmd;
  bool ok = false;
  for (int t = 0; t < VART_TRIES && !ok; t++) {
    vart_kv_read_request(&pmp->link, to, cmd, pmp->req_seq, 4, object);
    // A negative reply also sets REQ_DONE, which stops the retries; its reply_len of 0 then makes
    // the call return 0.
    ok = wait_reply(pmp, dev, [&] { return pmp->req_state == REQ_DONE; });
  }
  int n = 0;
  if (ok) {
    // A node that sends more than was asked is cut to the caller's length, and a shorter answer is
    // returned as it is.
    n = int(pmp->reply_len < len ? pmp->reply_len : len);
    kvlx_memcpy(buf, pmp->reply, uint32_t(n));
  }
  pmp->req_state = REQ_NONE;
  vortel_mutex_unlock(&pmp->lock);
  return n;
}

int kelvane_pmp_write_piece(struct kelvane_pmp *pmp, struct vortel_nand_device *dev, const struct vart_addr *to,
                            uint8_t cmd, uint32_t object, uint32_t len, const uint8_t *data) {
  // The 64-byte limit matches the kv array below: 8 header bytes plus 64 of data make 72.
  if (!to || to->len == 0 || !data || len == 0 || len > 64) return 0;
  vortel_mutex_lock(&pmp->lock);
  if (lock_mode(dev)) return busy(pmp);
  pmp->req_dest = *to;
  pmp->req_cmd = cmd;
  bool ok = false;
  for (int t = 0; t < VART_TRIES && !ok; t++) {
    // Unlike a read, each try of a write gets a new number, so a late refusal or acknowledgement
    // of an earlier try cannot settle this one.
    pmp->req_seq++;
    pmp->refused = 0;
    pmp->req_state = REQ_WRITE;
    const uint8_t hdr[3] = {0, 4, VART_TYPE_KV};
    // The object address goes out low byte first: object 0x02000040 becomes 40 00 00 02. The
    // command and sequence number sit at kv[0] and kv[3], where kv_reply compares them.
    uint8_t kv[72] = {cmd, 1, uint8_t(len), pmp->req_seq, uint8_t(object), uint8_t(object >> 8),
                      uint8_t(object >> 16), uint8_t(object >> 24)};
    kvlx_memcpy(kv + 8, data, len);
    vart_send_request(&pmp->link, to, hdr, kv, len + 8);
    ok = wait_reply(pmp, dev, [&] { return pmp->req_state == REQ_DONE; });
  }
  // A refused write ended the loop as done, so it is turned back into a failure here and reported
  // as 0 bytes.
  if (ok && pmp->refused) ok = false;
  pmp->req_state = REQ_NONE;
  vortel_mutex_unlock(&pmp->lock);
  return ok ? int(len) : 0;
}

void vart_addr_format(const struct vart_addr *addr, char *buf, int size) {
  if (size <= 0) return;
  buf[0] = '\0';
  int n = 0;
  // Eight path bytes of up to "255 " need 32 characters and the terminator, which fits the 40-byte
  // buffer used at init.
  for (unsigned i = 0; i < addr->len && i < 8 && n < size; i++)
    n += kvlx_snprintf(buf + n, size_t(size - n), "%d ", int(addr->path[i]));
  // The length is measured again from the text in the buffer, since the sum of the return values
  // need not match it when the text was cut. A path of 0, 3, 12 ends as "0 3 12".
  n = int(kvlx_strlen(buf));
  if (n > 0 && buf[n - 1] == ' ') buf[n - 1] = '\0';
}

int kelvane_pmp_init(struct vortel_nand_device *dev) {
  struct vortel_nand_device *p = primary(dev);
  // An existing record is used again, but its contents are cleared and set up from scratch.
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
  pmp->ready = true;
  // The order follows the dependencies: the node takes the type table, the link takes the node and
  // the spinlock, and only then can the node be given its uplink.
  vart_types_init(pmp->types);
  vart_node_init(&pmp->node, pmp->types);
  vart_link_init(&pmp->link, &pmp->node, csr_transmit, p, &pmp->pmp_lock);
  vart_node_set_uplink(&pmp->node, &pmp->link);
  int rc = vart_kv_init(pmp->types, pmp->kv);
  // The client's reads and writes ask for replies of frame types 4 to 7.
  for (uint8_t type = 4; type <= 7 && rc == 0; type++) rc = vart_type_register(pmp->types, type, kv_reply, pmp);
  // The record stays attached to the card after a failure, so kelvane_pmp_destroy is still needed
  // to free it.
  if (rc != 0) {
    kvlx_print("<3>vlxerr %s: PMP failed to init kv handlers\n", p->bus_name);
    return 1;
  }
  // A card without the processor succeeds with an idle link and no address; kelvane_pmp_present
  // then reports 0.
  if (!(kelvane_csr_read(&p->csr, KELVANE_REG_CAPABILITIES) & KELVANE_CAP_PMP_PRESENT)) return 0;
  rc = kelvane_pmp_get_address(pmp, p);
  // Up to ten resets, each holding the processor for 10 ms and giving it 10 ms to start before the
  // address is asked for again. With a silent processor the eleven address calls alone sleep about
  // 34 seconds.
  for (int i = 0; i < 10 && rc != 0; i++) {
    uint32_t v = kelvane_csr_read(&p->csr, KELVANE_REG_RESET);
    kelvane_csr_write(&p->csr, KELVANE_REG_RESET, v | KELVANE_RESET_PMP);
    kvlx_udelay(10000);
    kelvane_csr_write(&p->csr, KELVANE_REG_RESET, 0);
    kvlx_udelay(10000);
    rc = kelvane_pmp_get_address(pmp, p);
  }
  if (rc != 0) {
    kvlx_print("<3>vlxerr %s: PMP Address: failed\n", p->bus_name);
    kelvane_vart_print_rx_stats(p);
    kelvane_vart_print_stats(p);
    return 1;
  }
  char text[40];
  vart_addr_format(&pmp->node.addr, text, sizeof(text));
  kvlx_print("<6>vlxinf %s: PMP Address: %s\n", p->bus_name, text);
  return 0;
}

void kelvane_pmp_destroy(struct vortel_nand_device *dev) {
  // Only the primary owns the record, so calling this for every pipeline of a card frees it once.
  // No client may be inside a request at that time.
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
  return pmp && (kelvane_csr_read(&p->csr, KELVANE_REG_CAPABILITIES) & KELVANE_CAP_PMP_PRESENT) &&
                 vart_node_address(&pmp->node)
             ? 1
             : 0;
}

int kelvane_board_link_address_get(struct vortel_nand_device *dev, struct vart_addr *addr) {
  kvlx_memset(addr, 0, sizeof(*addr));
  struct kelvane_pmp *pmp = pmp_of(dev);
  if (!pmp || !vart_node_address(&pmp->node)) return 0;
  vart_addr_from_node(&pmp->node, addr);
  return 1;
}

// Takes no mutex itself, so the caller holds it through kelvane_pmp_lock; otherwise two pollers
// would share one receive state.
int kelvane_vart_poll(struct vortel_nand_device *dev) {
  struct kelvane_pmp *pmp = pmp_of(dev);
  return pmp ? poll_link(pmp, primary(dev)) : 0;
}

int kelvane_pmp_read(struct vortel_nand_device *dev, const struct vart_addr *addr, uint8_t cmd, uint32_t object,
                     uint32_t len, uint8_t *buf) {
  struct kelvane_pmp *pmp = pmp_of(dev);
  if (!pmp) return 0;
  uint32_t done = 0;
  // Each piece advances the object address with the buffer: 640 bytes are ten requests at offsets
  // 0, 64 and so on. A node holding 130 bytes gives 64, 64 and 2, and the short piece ends the
  // loop with 130.
  while (done < len) {
    uint32_t piece = len - done < 64 ? len - done : 64;
    int n = kelvane_pmp_read_piece(pmp, primary(dev), addr, cmd, object + done, piece, buf + done);
    if (n < 0) return n;  // the lock's holder took the link: the request is refused whole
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
    int n = kelvane_pmp_write_piece(pmp, primary(dev), addr, cmd, object + done, piece, data + done);
    if (n < 0) return n;  // the lock's holder took the link: the request is refused whole
    done += uint32_t(n);
    if (uint32_t(n) < piece) break;
  }
  return int(done);
}

namespace {
// The length must not exceed the 8 path bytes; callers pass 1 to one less than the card's own
// length. Unused path bytes stay zero.
struct vart_addr prefix(const struct vart_addr *a, uint8_t len) {
  struct vart_addr p = {};
  p.len = len;
  kvlx_memcpy(p.path, a->path, len);
  return p;
}
}  // namespace

// All or nothing for the caller, but a failed read may have changed part of the buffer.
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
  // Walks the ancestors from the parent up: a card at 0, 3, 1 asks 0, 3 and then 0. The answers
  // are not kept.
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
    // Records are an id byte and a 32-bit value, low byte first: 31, E0, 2E, 00, 00 is id 31 with
    // 12000. A cut-off last record is skipped, and a negative n runs no pass.
    for (int i = 0; i + 5 <= n; i += 5) {
      if (buf[i] != 31) continue;
      int32_t v = int32_t(uint32_t(buf[i + 1] | buf[i + 2] << 8 | buf[i + 3] << 16 | uint32_t(buf[i + 4]) << 24));
      // A value of 9000 or more ends both loops. From 3600 to 8999 it is logged as low and the
      // search goes on; anything less is passed over silently.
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
  // Read without the mutex, so the counters may change between the printed lines.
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
  // Rejects a length that would not fit the 8-byte path, and leaves the output untouched when it
  // does.
  if (m->node.len == 0 || m->node.len > 8) return false;
  a->len = m->node.len;
  kvlx_memcpy(a->path, m->node.path, sizeof(a->path));
  return true;
}
}  // namespace

int kelvane_pmp_mid_read(struct vortel_channel *ch, const struct vlx_mid_address *addr, uint8_t *buf, uint32_t len) {
  struct vart_addr a;
  if (!node_of(addr, &a)) return 0;
  // The selector fills the top byte of the object address and the read adds its offset below:
  // selector 2 has its second piece at 0x02000040.
  return kelvane_pmp_read(kelvane_channel_device(ch), &a, VART_KV_MID, uint32_t(addr->node.selector) << 24, len, buf);
}

int kelvane_pmp_mid_write(struct vortel_channel *ch, const struct vlx_mid_address *addr, const uint8_t *buf,
                          uint32_t len) {
  struct vart_addr a;
  if (!node_of(addr, &a)) return 0;
  return kelvane_pmp_write(kelvane_channel_device(ch), &a, VART_KV_MID, uint32_t(addr->node.selector) << 24, len,
                           buf);
}

int kelvane_board_descriptor_get(struct vortel_nand_device *dev, uint8_t *rec) {
  kvlx_memset(rec, 0, KELVANE_BOARD_DESCRIPTOR_BYTES);
  struct vart_addr own;
  if (!kelvane_pmp_present(dev) || !kelvane_board_link_address_get(dev, &own)) return -1;
  // The nearest ancestor is asked first and the first full answer wins. A -16 from the device lock
  // counts as no answer here, so the caller sees -1.
  for (int d = int(own.len) - 1; d >= 1; d--) {
    struct vart_addr a = prefix(&own, uint8_t(d));
    if (kelvane_pmp_read_cmd30(dev, &a, rec) == 0) {
      // Room for eight entries: a larger count names bytes past the record.
      if (rec[0] > KELVANE_BOARD_DESCRIPTOR_BYTES - 1) rec[0] = KELVANE_BOARD_DESCRIPTOR_BYTES - 1;
      return 0;
    }
    // A short answer leaves no part of a record behind.
    kvlx_memset(rec, 0, KELVANE_BOARD_DESCRIPTOR_BYTES);
  }
  return -1;
}

int kelvane_board_link_descriptor(struct vortel_nand_device *dev, uint8_t *entries, int max) {
  uint8_t rec[KELVANE_BOARD_DESCRIPTOR_BYTES];
  if (kelvane_board_descriptor_get(dev, rec) != 0) return 0;
  int n = rec[0];
  // Entries beyond the returned count are left as the caller had them.
  if (n > max) n = max;
  kvlx_memcpy(entries, rec + 1, uint32_t(n));
  return n;
}

int kelvane_board_position_node(struct vortel_nand_device *dev, uint8_t position, struct vart_addr *node) {
  // Positions start at 1, so 0 must be refused before position - 1 is used as an index.
  if (position < 1 || position > KELVANE_ADDR_RECORDS) return 0;
  const struct vlx_mid_address *m = &primary(dev)->addr_table[position - 1];
  if (m->kind == VLX_MID_KIND_EEPROM) return 0;
  return node_of(m, node) ? 1 : 0;
}

int kelvane_pmp_node_caps(struct vortel_nand_device *dev, const struct vart_addr *node, uint32_t *caps) {
  uint8_t rec[KELVANE_NODE_RECORD_BYTES];
  // On failure the caller's word is left unchanged; on success it is built from record bytes 3 to
  // 6, low byte first.
  if (kelvane_pmp_read_node_record(dev, node, rec) != 0) return -1;
  *caps = uint32_t(rec[3] | rec[4] << 8 | rec[5] << 16 | uint32_t(rec[6]) << 24);
  return 0;
}

void kelvane_pmp_lock(struct vortel_nand_device *dev) {
  struct kelvane_pmp *pmp = pmp_of(dev);
  // The request functions take this same mutex themselves, while kelvane_vart_poll does not and is
  // the one to call with it held.
  if (pmp && pmp->ready) vortel_mutex_lock(&pmp->lock);
}

void kelvane_pmp_unlock(struct vortel_nand_device *dev) {
  struct kelvane_pmp *pmp = pmp_of(dev);
  if (pmp && pmp->ready) vortel_mutex_unlock(&pmp->lock);
}
