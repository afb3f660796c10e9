// The serial management link (see link.h).
#include "vlx/link.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vlx/clock.h"
#include "vlx/uvxc.h"

namespace {

// Runs an addressed frame protocol over a serial data and a status register. link_send builds a
// frame with a checksum and transmit pushes out what the transmitter takes, while poll feeds
// received bytes through a state machine that hands complete frames to dispatch. That forwards the
// frame or calls a port handler, and handlers report through the connection's state: 1 address
// learnt, 2 write acknowledged, 3 reply stored, -1 failed. link_wait clears the state and polls
// until it changes, so requests are sent first and then waited for, one at a time.
constexpr unsigned kFrameLimit = 99;   // stored bytes at which an unfinished frame is dropped
constexpr unsigned kReadPass = 99;     // bytes taken per receive pass
constexpr unsigned kDrainLimit = 4096; // bytes thrown away when a connection opens
constexpr uint64_t kAttemptUs = 250000;
constexpr int kHandshakeTries = 12, kRequestTries = 12, kPathTries = 2;
constexpr uint64_t kResetWaitUs = 3000000;
constexpr uint8_t kPortEcho = 1, kPortService = 3, kPortReply = 6, kPortAck = 7;
constexpr uint8_t kOpAddress = 0, kOpNeighbours = 3, kOpStatus = 5, kOpInfo = 1, kOpPair = 19;
constexpr uint8_t kChunk = 64;

// Dispatch takes this address as the local node even when no address has been learnt, so it works
// before the handshake.
const link_address_t kNeighbour = {1, {0}};

bool same(const link_address_t &a, const link_address_t &b) {
  return a.len == b.len && std::memcmp(a.path, b.path, a.len) == 0;
}

// Adds the carries back into 16 bits until none is left, as one pass may produce another: 0x1FFFF
// gives 0x10000, then 1.
uint32_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return sum;
}

// Bytes at odd positions count as high halves: 'C' and '!' (0x43, 0x21) at positions 0 and 1 sum
// to 0x2143.
void add(uint32_t *sum, uint8_t b, unsigned position) {
  *sum = fold(*sum + ((position & 1) ? uint32_t(b) << 8 : uint32_t(b)));
}

void rx_reset(link_framer_t *f) {
  f->state = 0;
  f->sum = 0;
  f->len = 0;
  f->countdown = 0;
  f->escape = 0;
}

// The stored offset points just past the length byte, hence at - 1. That length was checked
// against LINK_ADDRESS_MAX in store before the address bytes were taken.
link_address_t field(const link_framer_t *f, unsigned at) {
  link_address_t a{};
  a.len = f->frame[at - 1];
  std::memcpy(a.path, f->frame + at, a.len);
  return a;
}

const uint8_t *payload(const link_framer_t *f, unsigned *n) {
  *n = f->frame[f->payload_at - 1];
  return f->frame + f->payload_at;
}

const link_address_t &own_or_default(const link_connection_t *c) {
  return c->node.address.len ? c->node.address : kNeighbour;
}

uint8_t control(const link_connection_t *c, uint8_t bits) {
  return uint8_t(bits | (c->node.address.len ? 0 : LINK_CTRL_NO_ADDRESS));
}

// Sends from this node to the frame's sender, ports swapped.
void answer(link_connection_t *c, link_framer_t *from, uint8_t ctrl, const uint8_t *p, unsigned n) {
  const link_address_t src = field(from, from->src_at);
  const uint8_t *t = from->frame + from->triple_at;
  // The triple is control, source port, destination port. Swapping the last two sends the answer
  // to the port the asker sent from.
  const uint8_t triple[3] = {ctrl, t[2], t[1]};
  (void)link_send(&c->framer, &src, &own_or_default(c), triple, p, n);
}

void transmit(link_framer_t *f) {
  while (f->busy) {
    const uint32_t st = csr_read32_direct(f->csr, CSR_SERIAL_STATUS);
    // Returns with busy still set when the transmitter is full; poll goes on from out_pos later.
    if (st & LINK_TX_FULL) return;
    const uint8_t b = f->out[f->out_pos];
    csr_write32_direct(f->csr, CSR_SERIAL_DATA, b);
    // The leading 'C' goes out once and marks the start of the frame; a later 'C' is doubled. The
    // position moves only after the second copy, and the status is read again between the two.
    if (f->out_pos > 0 && b == 'C' && !f->out_escape) {
      f->out_escape = 1;  // the same byte once more
      continue;
    }
    f->out_escape = 0;
    if (++f->out_pos == f->out_len) {
      f->busy = 0;
      f->frames_sent++;
    }
  }
}

// --- The node's services ---------------------------------------------------

void on_echo(link_connection_t *c, link_framer_t *from, void *) {
  unsigned n = 0;
  const uint8_t *p = payload(from, &n);
  answer(c, from, control(c, LINK_CTRL_REPLY), p, n);
}

void on_service(link_connection_t *c, link_framer_t *from, void *) {
  unsigned n = 0;
  const uint8_t *p = payload(from, &n);
  if (n < 8) return;
  // With bit 0 of p[1] set, p[2] has to match bytes present behind the 8-byte header. A plain
  // request may name more there than it carries, as the handshake does with 64 in an 8-byte
  // payload.
  if (!(n >= unsigned(p[2]) + 8 || !(p[1] & 1))) return;
  for (const link_service_entry &s : c->services)
    if (s.opcode != 0xFF && s.opcode == p[0] && s.handler) {
      s.handler(c, from, s.user);
      return;
    }
}

void on_address(link_connection_t *c, link_framer_t *from, void *) {
  unsigned n = 0;
  const uint8_t *p = payload(from, &n);
  const uint8_t ctrl = from->frame[from->triple_at];
  if (p[1] & 1) {
    // A reply: {length, address} with a count that agrees, not refused.
    if (ctrl & LINK_CTRL_NO_ADDRESS) return;
    if (n < 9) return;
    const unsigned count = p[2], len = p[8];
    if (len < 1 || len > LINK_ADDRESS_MAX || count != len + 1 || n < 8 + count) return;
    c->node.address.len = uint8_t(len);
    std::memset(c->node.address.path, 0, sizeof(c->node.address.path));
    std::memcpy(c->node.address.path, p + 9, len);
    c->state = 1;
    return;
  }
  uint8_t out[8 + 2 + LINK_ADDRESS_MAX] = {kOpAddress, uint8_t(p[1] | 1), 0, p[3], 0, 0, 0, 0};
  unsigned len = 8;
  uint8_t ctrl_out = LINK_CTRL_REPLY;
  const link_address_t &a = c->node.address;
  if (a.len) {
    // The address handed out is this node's path with the framer's id added: path 1, 2 and id 255
    // give length 3 and, with the length byte itself, a count of 4.
    out[len++] = uint8_t(a.len + 1);
    std::memcpy(out + len, a.path, a.len);
    len += a.len;
    out[len++] = c->framer.id;
    out[2] = uint8_t(a.len + 2);
  } else {
    ctrl_out |= LINK_CTRL_NO_ADDRESS;
  }
  answer(c, from, ctrl_out, out, len);
}

void on_neighbours(link_connection_t *c, link_framer_t *from, void *) {
  unsigned n = 0;
  const uint8_t *p = payload(from, &n);
  if (p[1] & 1) return;
  // Two bytes for each of 8 links at most, so 16 suffice. Links 0 and 3 in use give 0, 0, 3, 0 and
  // a count of 4.
  uint8_t out[8 + 16] = {kOpNeighbours, uint8_t(p[1] | 1), 0, p[3], 0, 0, 0, 0};
  unsigned len = 8;
  for (unsigned i = 0; i < 8; i++)
    if (c->node.downstream[i]) {
      out[len++] = uint8_t(i);
      out[len++] = 0;
    }
  out[2] = uint8_t(len - 8);
  answer(c, from, control(c, LINK_CTRL_REPLY), out, len);
}

void on_reply(link_connection_t *c, link_framer_t *from, void *) {
  unsigned n = 0;
  const uint8_t *p = payload(from, &n);
  if (n < 8) return;
  if (c->expect_opcode >= 0 && p[0] != c->expect_opcode) return;  // a late answer to another request
  // The payload is copied because the frame buffer is reused once the handler returns. One shorter
  // than its own count ends the wait as a failure.
  if (n >= unsigned(p[2]) + 8) {
    std::memcpy(c->reply, p, n);
    c->reply_len = n;
    c->state = 3;
  } else {
    c->state = -1;
  }
}

void on_ack(link_connection_t *c, link_framer_t *from, void *) {
  unsigned n = 0;
  const uint8_t *p = payload(from, &n);
  if (n < 8) return;
  if (n < unsigned(p[2]) + 8) {
    c->state = -1;
    return;
  }
  const uint8_t ctrl = from->frame[from->triple_at];
  // An acknowledgement of an earlier chunk carries an older sequence number and is ignored, so the
  // wait goes on.
  if (!(ctrl & LINK_CTRL_REPLY) || p[3] != c->sequence) return;
  // A refused write is not an acknowledged one.
  c->state = (ctrl & LINK_CTRL_NO_ADDRESS) ? -1 : 2;
}

void dispatch(link_connection_t *c, link_framer_t *f) {
  const link_address_t dst = field(f, f->dst_at);
  const link_address_t &own = c->node.address;
  const bool local = same(dst, kNeighbour) || (own.len && same(dst, own));
  if (!local) {
    const link_address_t src = field(f, f->src_at);
    unsigned n = 0;
    const uint8_t *p = payload(f, &n);
    // With own path 1, 2 a frame for 1, 2, 5, 7 goes to downstream link 5 and one for 1, 3 goes
    // upstream. A link number of 8 or more, or a link that is not set, drops the frame.
    const bool below = own.len && dst.len > own.len && std::memcmp(dst.path, own.path, own.len) == 0;
    link_framer_t *to = below ? (dst.path[own.len] < 8 ? c->node.downstream[dst.path[own.len]] : nullptr)
                              : c->node.upstream;
    if (to) {
      uint8_t copy[LINK_PAYLOAD_MAX];
      // Payload and triple are copied out so that the receiver can be reset before the frame goes
      // on. Source and triple pass unchanged, so the answer still finds the first sender.
      std::memcpy(copy, p, n);
      uint8_t triple[3];
      std::memcpy(triple, f->frame + f->triple_at, 3);
      rx_reset(f);
      (void)link_send(to, &dst, &src, triple, copy, n);
    }
    return;
  }
  const uint8_t port = f->frame[f->triple_at + 2];
  for (const link_port_entry &e : c->node.ports)
    if (e.port && e.port == port && e.handler) {
      e.handler(c, f, e.user);
      break;
    }
}

// Stores one byte and tests it by the state it arrives in; `escaped` is a
// data 'C' that came doubled.
void store(link_connection_t *c, link_framer_t *f, uint8_t b, bool escaped) {
  f->frame[f->len] = b;
  // The two checksum bytes are not part of the sum. Positions count from the leading 'C' and leave
  // out the doubling, as in link_checksum.
  if (f->state != 9) add(&f->sum, b, f->len);
  f->len++;
  if (f->len >= kFrameLimit) {  // the longest frame taken has 98 bytes
    f->length_errors++;
    rx_reset(f);
    return;
  }
  bool ok = true;
  // States: 0 sync pair, 1 version, 2 and 3 destination, 4 and 5 source, 6 triple, 7 payload
  // length, 8 payload, 9 checksum, 10 in dispatch. A length byte sets the countdown for the state
  // after it.
  switch (f->state) {
    case 0:
      if (f->len == 1) {
        ok = b == 'C';
      } else if (b == '!') {
        f->state = 1;
      } else {
        ok = false;
      }
      if (!ok) f->sync_errors++;
      break;
    case 1:
      ok = b == 1;
      if (ok)
        f->state = 2;
      else
        f->version_errors++;
      break;
    case 2:
    case 4:
      ok = b >= 1 && b <= LINK_ADDRESS_MAX;
      if (!ok) {
        f->length_errors++;
        break;
      }
      if (f->state == 2)
        f->dst_at = f->len;
      else
        f->src_at = f->len;
      f->countdown = b;
      f->state++;
      break;
    case 3:
    case 5:
      if (--f->countdown == 0) {
        f->state++;
        if (f->state == 6) {
          f->triple_at = f->len;
          f->countdown = 3;
        }
      }
      break;
    case 6:
      if (--f->countdown == 0) f->state = 7;
      break;
    case 7:
      ok = b >= 1 && b <= LINK_PAYLOAD_MAX;
      if (!ok) {
        f->length_errors++;
        break;
      }
      f->payload_at = f->len;
      f->countdown = b;
      f->state = 8;
      break;
    case 8:
      if (--f->countdown == 0) {
        f->state = 9;
        f->countdown = 2;
      }
      break;
    case 9:
      if (--f->countdown == 0) {
        const uint16_t got = uint16_t(f->frame[f->len - 2] | f->frame[f->len - 1] << 8);
        if (got != uint16_t(~fold(f->sum))) {
          f->check_errors++;
          ok = false;
          break;
        }
        f->state = 10;
        f->frames_received++;
        dispatch(c, f);
        rx_reset(f);
        return;
      }
      break;
    default:
      ok = false;
      break;
  }
  if (!ok) {
    rx_reset(f);
    if (escaped) store(c, f, 'C', false);  // it starts the next frame
  }
}

void feed(link_connection_t *c, link_framer_t *f, uint8_t b) {
  // State 10 lasts only while dispatch runs, so this drops bytes fed from within a handler before
  // they overwrite the frame it is reading.
  if (f->state == 10) {
    f->refused_bytes++;
    return;
  }
  if (f->escape) {
    f->escape = 0;
    if (b == 'C')
      store(c, f, 'C', true);
    else
      rx_reset(f);  // a lone 'C' inside a frame: both bytes go
    return;
  }
  if (b == 'C') {
    if (f->len == 0)
      store(c, f, b, false);
    else
      f->escape = 1;
    return;
  }
  store(c, f, b, false);
}

// One pass over the registers: received bytes fed, a pending frame sent
// on. 1 when something moved, 0 when idle, -1 on a refused read.
int poll(link_connection_t *c) {
  link_framer_t *f = &c->framer;
  (void)csr_take_error(c->csr);
  uint32_t st = csr_read32_direct(c->csr, CSR_SERIAL_STATUS);
  // A refused status read gives 0, which would look like received data waiting, so the flag is
  // tested before the value is used.
  if (csr_take_error(c->csr)) return -1;
  int did = 0;
  unsigned n = 0;
  while (!(st & LINK_RX_EMPTY) && n < kReadPass) {
    const uint8_t b = uint8_t(csr_read32_direct(c->csr, CSR_SERIAL_DATA));
    if (csr_take_error(c->csr)) return -1;
    feed(c, f, b);
    n++;
    did = 1;
    // Stops at the first outcome so that a later frame cannot replace it; bytes not yet read stay
    // in the receiver.
    if (c->state != 0) return 1;
    st = csr_read32_direct(c->csr, CSR_SERIAL_STATUS);
    if (csr_take_error(c->csr)) return -1;
  }
  if (f->busy && !(st & LINK_TX_FULL)) {
    transmit(f);
    if (csr_take_error(c->csr)) return -1;
    did = 1;
  }
  return did;
}

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// One request: sent, then up to `tries` attempts of 250 ms for the state
// `want`. A refused send ends at once when `strict`.
int request(link_connection_t *c, const link_address_t *to, uint8_t src_port, const uint8_t *p, unsigned n, int tries,
            int want, bool strict) {
  const uint8_t triple[3] = {control(c, 0), src_port, kPortService};
  for (int t = 0; t < tries; t++) {
    const int r = link_send(&c->framer, to, &own_or_default(c), triple, p, n);
    if (r >= 2) return -1;
    if (r != 0) {
      // The previous frame is still going out. When not strict, the wait below lets poll push it
      // on, and a later try can send.
      c->framer.refused_sends++;
      if (strict) return -1;
    }
    if (link_wait(c, kAttemptUs) == want) return 0;
  }
  return -1;
}

// The control device of a register context: its own descriptor in request
// mode, else the device it was set up on; -1 without a driver.
int control_fd(const csr_t *csr) {
  // Descriptor 0 counts as none, because a mapped context holds 0 there.
  if (csr->fd > 0) return csr->fd;
  if (csr->device && csr->device->fd > 0) return csr->device->fd;
  return -1;
}

// Takes the device lock for the connection unless this process has it:
// 0 (with the descriptor to give it back on, or -1), or -1 with errno.
int take_device_lock(const csr_t *csr, int32_t *taken) {
  *taken = -1;
  const int fd = control_fd(csr);
  if (fd < 0) return 0;
  int32_t owner = 0;
  // A held lock shows as EBUSY with the owner's pid filled in. When that is this process, *taken
  // stays -1 and link_close leaves the lock alone.
  if (uvxc_lock_query(fd, &owner) != 0) {
    if (errno != EBUSY) return -1;
    if (owner == mzl_getpid()) return 0;  // a firmware update of ours holds it
    errno = EBUSY;
    return -1;
  }
  if (uvxc_lock_acquire(fd) != 0) return -1;
  *taken = fd;
  return 0;
}

void give_device_lock(link_connection_t *c) {
  if (c->lock_fd < 0) return;
  const int saved = errno;
  (void)uvxc_lock_release(c->lock_fd);
  errno = saved;
  c->lock_fd = -1;
}

}  // namespace

extern "C" {

uint16_t link_checksum(const uint8_t *bytes, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i++) add(&sum, bytes[i], unsigned(i));
  return uint16_t(~fold(sum));
}

int link_send(link_framer_t *f, const link_address_t *dst, const link_address_t *src, const uint8_t triple[3],
              const uint8_t *p, unsigned length) {
  if (f->busy) return 1;
  if (!dst || !src || dst->len < 1 || dst->len > LINK_ADDRESS_MAX || src->len < 1 || src->len > LINK_ADDRESS_MAX)
    return 2;
  if (length < 1 || length > LINK_PAYLOAD_MAX) return 3;
  unsigned n = 0;
  f->out[n++] = 'C';
  f->out[n++] = '!';
  f->out[n++] = 1;
  f->out[n++] = dst->len;
  std::memcpy(f->out + n, dst->path, dst->len);
  n += dst->len;
  f->out[n++] = src->len;
  std::memcpy(f->out + n, src->path, src->len);
  n += src->len;
  std::memcpy(f->out + n, triple, 3);
  n += 3;
  f->out[n++] = uint8_t(length);
  std::memcpy(f->out + n, p, length);
  n += length;
  // Taken over the frame before doubling, from the leading 'C' to the last payload byte; the low
  // byte goes out first.
  const uint16_t ck = link_checksum(f->out, n);
  f->out[n++] = uint8_t(ck);
  f->out[n++] = uint8_t(ck >> 8);
  f->out_len = n;
  f->out_pos = 0;
  f->out_escape = 0;
  f->busy = 1;
  // A result of 0 means queued: what the transmitter does not take now goes out in later polls, so
  // the caller has to go on waiting.
  transmit(f);
  return 0;
}

void link_receive(link_connection_t *c, const uint8_t *bytes, unsigned n) {
  for (unsigned i = 0; i < n; i++) feed(c, &c->framer, bytes[i]);
}

int link_wait(link_connection_t *c, uint64_t limit_us) {
  // An outcome set before the call is lost here, so the send comes first and receiving is left to
  // this wait.
  c->state = 0;
  const uint64_t start = vlx_clock_monotonic_ns();
  for (;;) {
    const int did = poll(c);
    if (did < 0) return -1;
    if (c->state != 0) return c->state;
    if ((vlx_clock_monotonic_ns() - start) / 1000u >= limit_us) return -2;
    if (!did) vlx_clock_sleep_us(1000);
  }
}

link_connection_t *link_open(csr_t *csr, int handshake) {
  auto *c = static_cast<link_connection_t *>(std::calloc(1, sizeof(link_connection_t)));
  if (!c) return nullptr;
  c->csr = csr;
  if (take_device_lock(csr, &c->lock_fd) != 0) {
    const int saved = errno;
    std::free(c);
    errno = saved;
    return nullptr;
  }
  c->framer.csr = csr;
  c->framer.id = 255;
  c->node.upstream = &c->framer;
  // Opcode 0 is a real one (kOpAddress), so -1 stands for accepting replies with whatever opcode,
  // and free service slots are marked 0xFF.
  c->expect_opcode = -1;
  for (link_service_entry &s : c->services) s.opcode = 0xFF;
  c->node.ports[0] = {kPortEcho, on_echo, nullptr};
  c->node.ports[1] = {kPortService, on_service, nullptr};
  c->node.ports[2] = {kPortReply, on_reply, nullptr};
  c->node.ports[3] = {kPortAck, on_ack, nullptr};
  c->services[0] = {kOpAddress, on_address, nullptr};
  c->services[1] = {kOpNeighbours, on_neighbours, nullptr};
  // What waits in the receiver belongs to no request of ours.
  (void)csr_take_error(csr);
  // Bounded, because a receiver that does not run empty, or refused status reads that yield 0,
  // would otherwise keep this going. The flag tested below catches the refusal.
  for (unsigned i = 0; i < kDrainLimit && !(csr_read32_direct(csr, CSR_SERIAL_STATUS) & LINK_RX_EMPTY); i++)
    (void)csr_read32_direct(csr, CSR_SERIAL_DATA);
  if (csr_take_error(csr)) {
    link_close(c);
    return nullptr;
  }
  if (handshake) {
    uint8_t p[8] = {kOpAddress, 0, kChunk, 0, 0, 0, 0, 0};
    // Both ports are the service port, so the answer reaches on_address and not on_reply; the
    // state 1 it sets ends the loop.
    const uint8_t triple[3] = {LINK_CTRL_NO_ADDRESS, kPortService, kPortService};
    bool got = false;
    for (int t = 0; t < kHandshakeTries && !got; t++) {
      if (link_send(&c->framer, &kNeighbour, &kNeighbour, triple, p, sizeof(p)) != 0) c->framer.refused_sends++;
      got = link_wait(c, kAttemptUs) == 1;
    }
    if (!got) {
      link_close(c);
      return nullptr;
    }
  }
  return c;
}

void link_close(link_connection_t *c) {
  if (!c) return;
  give_device_lock(c);
  std::free(c);
}

int link_ping(link_connection_t *c, const link_address_t *to, int tries) {
  const uint8_t p[8] = {kOpStatus, 0, kChunk, 1, 0, 0, 0, 0};
  c->expect_opcode = kOpStatus;
  for (int t = 0; t < tries; t++) {
    // One try per call, so that each reply can be checked before the next attempt; reply[3] must
    // echo the 1 sent in p[3].
    if (request(c, to, kPortReply, p, sizeof(p), 1, 3, false) != 0) continue;
    if (c->reply_len >= 8 && c->reply[3] == 1) return 0;
  }
  return -1;
}

int link_request_info(link_connection_t *c, const link_address_t *to, uint8_t info[LINK_INFO_BYTES], int tries) {
  const uint8_t p[8] = {kOpInfo, 0, kChunk, 0, 0, 0, 0, 0};
  c->expect_opcode = kOpInfo;
  for (int t = 0; t < tries; t++) {
    if (request(c, to, kPortReply, p, sizeof(p), 1, 3, false) != 0) continue;
    if (c->reply_len >= 8 + LINK_INFO_BYTES && c->reply[2] >= LINK_INFO_BYTES) {
      std::memcpy(info, c->reply + 8, LINK_INFO_BYTES);
      return 0;
    }
  }
  return -1;
}

int link_find_node(link_connection_t *c, int role, link_address_t *out) {
  const link_address_t own = c->node.address;
  // Goes from the parent upwards: own path 1, 2, 3 asks 1, 2 and then 1. An own address of length
  // 0 or 1 leaves nothing to ask, and the result is -1.
  for (int len = int(own.len) - 1; len >= 1; len--) {
    link_address_t a{};
    a.len = uint8_t(len);
    std::memcpy(a.path, own.path, size_t(len));
    uint8_t info[LINK_INFO_BYTES];
    if (link_request_info(c, &a, info, kPathTries) == 0 && info[1] == role) {
      *out = a;
      return 0;
    }
  }
  return -1;
}

long link_read(link_connection_t *c, const link_address_t *to, uint8_t opcode, uint32_t start, uint8_t *out,
               size_t n) {
  size_t done = 0;
  c->expect_opcode = opcode;
  // Reading 150 bytes from 0 takes requests at 0, 64 and 128. Each asks for 64, and the last reply
  // is cut to the 22 still wanted. After an error the bytes already copied stay in out.
  while (done < n) {
    uint8_t p[8] = {opcode, 0, kChunk, 0, 0, 0, 0, 0};
    put32(p + 4, start + uint32_t(done));
    if (request(c, to, kPortReply, p, sizeof(p), kRequestTries, 3, false) != 0) return -1;
    size_t got = c->reply[2];
    if (got > c->reply_len - 8) got = c->reply_len - 8;
    if (got > n - done) got = n - done;
    std::memcpy(out + done, c->reply + 8, got);
    done += got;
    if (got < kChunk) break;  // the node had no more
  }
  return long(done);
}

int link_write(link_connection_t *c, const link_address_t *to, uint8_t opcode, uint32_t start, const uint8_t *data,
               size_t n, uint8_t flags) {
  size_t done = 0;
  while (done < n) {
    const size_t chunk = n - done < kChunk ? n - done : kChunk;
    uint8_t p[8 + kChunk] = {opcode, uint8_t(flags | 1), uint8_t(chunk), 0, 0, 0, 0, 0};
    // One number per chunk, shared by its retries, so a late acknowledgement of an earlier try
    // still counts.
    c->sequence++;
    p[3] = c->sequence;
    put32(p + 4, start + uint32_t(done));
    std::memcpy(p + 8, data + done, chunk);
    if (request(c, to, kPortAck, p, unsigned(8 + chunk), kRequestTries, 2, true) != 0) return -1;
    done += chunk;
  }
  return 0;
}

int link_write_pair(link_connection_t *c, const link_address_t *to, uint8_t command, uint8_t value, uint32_t start) {
  const uint8_t pair[2] = {command, value};
  return link_write(c, to, kOpPair, start, pair, 2, 0);
}

int link_reset_path(link_connection_t *c) {
  const link_address_t own = c->node.address;
  int rc = 0;
  // With own path 1, 2, 3, 4 this pings 1, then 1, 2, and last the neighbour, with a 3 second wait
  // after each, so at least 9 seconds in all. A failed ping does not stop the rest but makes the
  // result -1.
  for (int len = 1; len <= int(own.len) - 2; len++) {
    link_address_t a{};
    a.len = uint8_t(len);
    std::memcpy(a.path, own.path, size_t(len));
    if (link_ping(c, &a, kPathTries) != 0) rc = -1;
    vlx_clock_sleep_us(kResetWaitUs);
  }
  if (link_ping(c, &kNeighbour, kPathTries) != 0) rc = -1;
  vlx_clock_sleep_us(kResetWaitUs);
  return rc;
}

}  // extern "C"
