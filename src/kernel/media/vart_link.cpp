// The management network's link layer: addresses and nodes, framing,
// receiving, routing and the dispatch tables (see the header).
#include "media/vart_link.h"

#include "platform/kvlx_util.h"

// --- Addresses and nodes -------------------------------------------------------

bool vart_addr_equal(const struct vart_addr *a, const struct vart_addr *b) {
  // Path bytes past len never count, so an unused tail may hold anything.
  return a->len == b->len && kvlx_memcmp(a->path, b->path, a->len) == 0;
}

// Length decides before content: {9} sorts before {1, 2}, and only paths of the same length are
// compared byte by byte.
int vart_addr_compare(const struct vart_addr *a, const struct vart_addr *b) {
  if (a->len != b->len) return a->len < b->len ? -1 : 1;
  return kvlx_memcmp(a->path, b->path, a->len);
}

void vart_addr_copy(struct vart_addr *to, const struct vart_addr *from) { *to = *from; }

void vart_addr_from_node(const struct vart_node *node, struct vart_addr *out) { *out = node->addr; }

// Clears the whole node, so links and an address have to be set after this. The root is the
// one-byte path {0}, while an own address of length 0 means that the node has none yet.
void vart_node_init(struct vart_node *node, struct vart_type_entry *types) {
  kvlx_memset(node, 0, sizeof(*node));
  node->types = types;
  node->root.len = 1;
  node->root.path[0] = 0;
}

void vart_node_set_uplink(struct vart_node *node, struct vart_link *link) { node->uplink = link; }

// Entries are only appended, and a repeated id is not looked for: vart_route takes the first
// match, so a later entry with the same id is never reached.
int vart_node_add_link(struct vart_node *node, uint8_t id, struct vart_link *link) {
  if (node->down_count >= VART_DOWN_LINKS - 1) return -1;
  node->down[node->down_count].id = id;
  node->down[node->down_count].link = link;
  node->down_count++;
  return 0;
}

// The pointer leads into the node itself, so what it shows changes with the next
// vart_node_set_address.
const struct vart_addr *vart_node_address(const struct vart_node *node) {
  return node->addr.len ? &node->addr : nullptr;
}

// addr must not point at the node's own address, which is cleared before addr is read. Its length
// has to fit the path, as it is not checked here.
void vart_node_set_address(struct vart_node *node, const struct vart_addr *addr) {
  kvlx_memset(&node->addr, 0, sizeof(node->addr));
  node->addr.len = addr->len;
  kvlx_memcpy(node->addr.path, addr->path, addr->len);
}

// --- Framing and checksum ----------------------------------------------------------

void vart_checksum_add(uint32_t *sum, uint8_t byte, bool odd) {
  *sum += odd ? uint32_t(byte) << 8 : byte;
  // Folds the carry back in, as a ones' complement sum needs: 0xFF50 + 0x0100 = 0x10050 becomes
  // 0x0051. One fold is enough because a step adds at most 0xFF00.
  if (*sum > 0xFFFF) *sum = (*sum & 0xFFFF) + 1;
}

void vart_stats_reset(struct vart_link *link) { kvlx_memset(&link->stats, 0, sizeof(link->stats)); }

void vart_tx_reset(struct vart_link *link) {
  link->send_busy = 0;
  link->send_escape = 0;
  link->send_size = 0;
  link->send_pos = 0;
}

// The node and the lock are borrowed and must outlive the link. The lock has to be initialised
// before the first send; a caller with several links gives each its own id afterwards.
void vart_link_init(struct vart_link *link, struct vart_node *node, vart_transmit_fn transmit,
                    struct vortel_nand_device *owner, vortel_spinlock *lock) {
  vart_rx_reset(link);
  vart_tx_reset(link);
  vart_stats_reset(link);
  link->id = VART_LINK_ID;
  link->node = node;
  link->transmit = transmit;
  link->owner = owner;
  link->lock = lock;
}

// Returns 1 when transmit refuses a byte and 3 once the frame is out. After a refusal send_pos and
// send_escape stay as they are, so the next call resumes at the very byte refused, even between
// the two halves of a doubled 'C'. send_busy stays set meanwhile, which keeps vart_send_frame from
// overwriting tx.
int vart_transmit_pending(struct vart_link *l) {
  while (l->send_pos < l->send_size) {
    uint8_t b = l->tx[l->send_pos];
    if (l->transmit(l, b) != 0) return 1;
    // After the first byte every 'C' goes out twice.
    if (b == 'C' && l->send_pos > 0 && !l->send_escape) {
      // send_pos stays put, so the next round sends the same 'C' again; send_escape then lets it
      // pass and the position moves on.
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

// Returns 0 once the frame is laid out in tx, even if the wire took only part of it;
// vart_transmit_pending has to be called again for the rest. Refusals are 1 for a frame still
// going out, 2 for an address length outside 1 to 8, and 3 for too long a payload.
int vart_send_frame(struct vart_link *l, const struct vart_addr *dst, const struct vart_addr *src, const uint8_t *hdr,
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
  // Claiming tx under the lock lets the frame be built without holding it: other senders see
  // send_busy and turn back.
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
  // The sum covers everything from the leading 'C' to the end of the payload, before any doubling.
  // Bytes at even offsets count as low halves and those at odd offsets as high halves; the
  // complement is stored low byte first.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; i++) vart_checksum_add(&sum, f[i], i & 1);
  uint16_t ck = uint16_t(~sum);
  f[n++] = uint8_t(ck);
  f[n++] = uint8_t(ck >> 8);
  vortel_spin_lock_irqsave(l->lock);
  l->send_size = n;
  l->send_pos = 0;
  l->send_escape = 0;
  vortel_spin_unlock_irqrestore(l->lock);
  vart_transmit_pending(l);
  return 0;
}

// Byte 2 names the type a frame is dispatched to and byte 1 the type wanted for the answer, so {0,
// 7, 1} is answered with {0, 1, 7}.
void vart_header_swap(uint8_t hdr[3]) {
  const uint8_t t = hdr[1];
  hdr[1] = hdr[2];
  hdr[2] = t;
}

// --- Receiving -------------------------------------------------------------------

void vart_rx_reset(struct vart_link *l) {
  l->state = l->pos = l->countdown = l->sum = 0;
  l->escape = 0;
}

// Drops the frame in progress, but if the last byte stored was a 'C' it may begin the next frame,
// so it is kept as byte 0 and summed again.
void vart_rx_resync(struct vart_link *l) {
  uint8_t last = l->pos ? l->rx[l->pos - 1] : 0;
  vart_rx_reset(l);
  if (last == 'C') {
    l->rx[0] = 'C';
    l->pos = 1;
    vart_checksum_add(&l->sum, 'C', false);
  }
}

// Returns how many bytes were taken. One state machine runs across calls, so a frame may arrive in
// pieces of any size.
uint32_t vart_receive(struct vart_link *l, const uint8_t *bytes, uint32_t count) {
  uint32_t used = 0;
  for (; used < count; used++) {
    uint8_t b = bytes[used];
    // State 10 lasts while vart_deliver runs. A handler feeding this link again is stopped here,
    // so the frame it is reading in rx is not overwritten.
    if (l->state == 10) {
      l->stats.recv_stalls++;
      break;
    }
    if (l->pos != 0) {
      // After the first byte a 'C' counts only as a pair: the first one sets escape and is not
      // stored, the second is stored once.
      if (l->escape) {
        l->escape = 0;
        if (b != 'C') {
          vart_rx_resync(l);
          continue;
        }
      } else if (b == 'C') {
        l->escape = 1;
        continue;
      }
    }
    uint32_t at = l->pos;
    l->rx[l->pos++] = b;
    // State 9 takes the checksum itself, which is not part of the sum. The parity comes from the
    // offset in rx, which matches the sender's offset before doubling.
    if (l->state != 9) vart_checksum_add(&l->sum, b, at & 1);
    switch (l->state) {
      case 0:
        if ((at == 0 && b != 'C') || (at == 1 && b != '!')) {
          l->stats.recv_bad_magic++;
          vart_rx_resync(l);
        } else if (at == 1) {
          l->state = 1;
        }
        break;
      case 1:
        if (b != 1) {
          l->stats.recv_bad_version++;
          vart_rx_resync(l);
        } else {
          l->state = 2;
        }
        break;
      case 2:
      case 4:
        // States 2 and 4 read the destination and source lengths; the step up leads to 3 or 5,
        // which take that many path bytes.
        if (b < 1 || b > 8) {
          l->stats.recv_bad_len++;
          vart_rx_resync(l);
        } else {
          l->countdown = b;
          l->state++;
        }
        break;
      case 3:
      case 5:
        if (--l->countdown == 0) {
          // The source path is followed by the three header bytes, counted in state 6.
          if (l->state == 5) l->countdown = 3;
          l->state++;
        }
        break;
      case 6:
        if (--l->countdown == 0) l->state = 7;
        break;
      case 7:
        // Zero is refused because state 8 stores a byte before it tests the countdown.
        if (b < 1 || b > VART_MAX_PAYLOAD) {
          l->stats.recv_bad_len++;
          vart_rx_resync(l);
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
            // Set before the delivery, so that the stall check above holds during the handler;
            // vart_deliver returns the receiver to state 0.
            l->state = 10;
            vart_deliver(l);
          } else {
            l->stats.recv_bad_cksum++;
            vart_rx_resync(l);
          }
        }
        break;
      default:
        break;
    }
    // pos counts stored bytes, so a doubled 'C' uses up one place, not two.
    if (l->pos > 98 && l->state != 10) {
      l->stats.recv_bad_len++;
      vart_rx_resync(l);
    }
  }
  return used;
}

// The addresses are copied, but hdr and payload point into rx and hold only until the link
// receives again. With destination {0} and a three-byte source, the header starts at offset 9, the
// payload length is at 12 and the payload at 13.
void vart_frame_of(const struct vart_link *l, struct vart_frame *f) {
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

// --- Routing ---------------------------------------------------------------------

int vart_route(const struct vart_node *node, const struct vart_addr *dst, struct vart_link **out) {
  // Returns 0 for a local destination, 1 with the link in *out, or -1 for no route; *out is
  // written only with 1.
  const struct vart_addr *own = vart_node_address(node);
  if (vart_addr_equal(dst, &node->root) || (own && vart_addr_equal(dst, own))) return 0;
  // A destination below this node starts with its whole address, and the next byte picks the link:
  // from {1, 2}, {1, 2, 5, 9} goes to link id 5. If that id is unknown the result is -1, not the
  // uplink. {1, 3, 5} fails the prefix and goes up.
  if (own && dst->len > own->len && kvlx_memcmp(dst->path, own->path, own->len) == 0) {
    const uint8_t id = dst->path[own->len];
    for (uint32_t i = 0; i < node->down_count; i++)
      if (node->down[i].id == id) {
        *out = node->down[i].link;
        return 1;
      }
    return -1;
  }
  if (!node->uplink) return -1;
  *out = node->uplink;
  return 1;
}

// A frame without a route is dropped, and a refused forward is not retried, only counted on the
// outgoing link. Resetting the receiver last is sound for a forward, as vart_send_frame has copied
// the payload into the other link's tx by then.
void vart_deliver(struct vart_link *l) {
  struct vart_frame f;
  vart_frame_of(l, &f);
  struct vart_link *to = nullptr;
  const int r = vart_route(l->node, &f.dst, &to);
  if (r == 0)
    vart_dispatch_type(l, l->node->types, &f);
  else if (r == 1)
    vart_send_frame(to, &f.dst, &f.src, f.hdr, f.payload, f.len);  // the source stays the sender's
  vart_rx_reset(l);
}

// Until the node has an address it sends as the root, since a source of length 0 would be refused.
int vart_send_from_node(struct vart_link *link, const struct vart_addr *dst, const uint8_t *hdr,
                        const uint8_t *payload, uint32_t len) {
  if (dst->len > 8) return 2;
  const struct vart_addr *own = vart_node_address(link->node);
  return vart_send_frame(link, dst, own ? own : &link->node->root, hdr, payload, len);
}

// Local and unroutable destinations both give 2, the same code as a bad address length.
int vart_send_routed(struct vart_node *node, const struct vart_addr *dst, const uint8_t *hdr,
                     const uint8_t *payload, uint32_t len) {
  struct vart_link *to = nullptr;
  if (vart_route(node, dst, &to) != 1) return 2;
  return vart_send_from_node(to, dst, hdr, payload, len);
}

// --- Frame types and the kv service ------------------------------------------------

void vart_types_init(struct vart_type_entry *types) {
  // The table must be cleared first, because a null fn is what marks a slot as free.
  kvlx_memset(types, 0, VART_TYPES * sizeof(*types));
  vart_type_register(types, VART_TYPE_ECHO, vart_echo, nullptr);
}

int vart_type_register(struct vart_type_entry *types, uint8_t type, vart_type_fn fn, void *user) {
  for (uint32_t i = 0; i < VART_TYPES; i++)
    if (!types[i].fn) {
      types[i].type = type;
      types[i].fn = fn;
      types[i].user = user;
      return 0;
    }
  return -1;
}

// The first matching slot wins, so a second registration of a type is never called. An unknown
// type gets no answer.
void vart_dispatch_type(struct vart_link *link, struct vart_type_entry *types, const struct vart_frame *f) {
  for (uint32_t i = 0; i < VART_TYPES; i++)
    if (types[i].fn && types[i].type == f->hdr[2]) {
      types[i].fn(link, f, types[i].user);
      return;
    }
  vart_rx_reset(link);
}

namespace {
void kv_frame(struct vart_link *link, const struct vart_frame *f, void *user) {
  vart_kv_dispatch(link, f, static_cast<struct vart_kv_entry *>(user));
}
}  // namespace

// Every slot is marked free before the first registration, which searches for that mark. The type
// table keeps the pointer to kv, so kv must live as long as it does.
int vart_kv_init(struct vart_type_entry *types, struct vart_kv_entry *kv) {
  for (uint32_t i = 0; i < VART_KV_ENTRIES; i++) {
    kv[i].command = VART_KV_FREE;
    kv[i].fn = nullptr;
    kv[i].user = nullptr;
  }
  if (vart_type_register(types, VART_TYPE_KV, kv_frame, kv) != 0) return -1;
  if (vart_kv_register(kv, VART_KV_ADDRESS, vart_kv_address, nullptr) != 0) return -1;
  return vart_kv_register(kv, VART_KV_LINKS, vart_kv_list_links, nullptr);
}

int vart_kv_register(struct vart_kv_entry *kv, uint8_t command, vart_kv_fn fn, void *user) {
  for (uint32_t i = 0; i < VART_KV_ENTRIES; i++)
    if (kv[i].command == VART_KV_FREE) {
      kv[i].command = command;
      kv[i].fn = fn;
      kv[i].user = user;
      return 0;
    }
  return -1;
}

void vart_kv_dispatch(struct vart_link *link, const struct vart_frame *f, struct vart_kv_entry *kv) {
  // A kv frame carries its 8-byte kv header; a write carries its data.
  const uint8_t *k = f->payload;
  // The length is tested first, so the kv header is read only when present. A write with k[2] = 3
  // needs 11 bytes, while a read may name 64 and still be just 8 long.
  if (f->len >= 8 && (f->len >= uint32_t(k[2]) + 8 || !(k[1] & 1))) {
    for (uint32_t i = 0; i < VART_KV_ENTRIES; i++)
      if (kv[i].command != VART_KV_FREE && kv[i].command == k[0]) {
        kv[i].fn(link, f, kv[i].user);
        break;
      }
  }
  vart_rx_reset(link);
}

int vart_send_request(struct vart_link *link, const struct vart_addr *dst, const uint8_t *hdr, const uint8_t *payload,
                      uint32_t len) {
  // The node's own address is served by the management processor at the
  // far end of the link, as the root is: only a forward picks another link.
  struct vart_link *to = link;
  // A destination without a route also goes out on the given link, which lets a node ask before it
  // has an address or an uplink.
  if (vart_route(link->node, dst, &to) != 1) to = link;
  return vart_send_from_node(to, dst, hdr, payload, len);
}

namespace {
// The object number goes out low byte first: 0x01020304 as 4, 3, 2, 1. The result of the send is
// dropped, so a refused request shows only as a missing answer.
void kv_read(struct vart_link *link, const struct vart_addr *dst, uint8_t command, uint8_t seq, uint8_t reply_type,
             uint32_t object) {
  const uint8_t hdr[3] = {0, reply_type, VART_TYPE_KV};
  const uint8_t kv[8] = {command, 0, 64, seq, uint8_t(object), uint8_t(object >> 8), uint8_t(object >> 16),
                         uint8_t(object >> 24)};
  vart_send_request(link, dst, hdr, kv, 8);
}
}  // namespace

void vart_kv_read_request(struct vart_link *link, const struct vart_addr *dst, uint8_t command, uint8_t seq,
                          uint8_t reply_type, uint32_t object) {
  kv_read(link, dst, command, seq, reply_type, object);
}

// vart_kv_address ignores the answer unless node->addr_wanted is set, which is not done here.
void vart_kv_address_request(struct vart_link *link, uint8_t command, uint8_t seq, uint8_t reply_type) {
  kv_read(link, &link->node->root, command, seq, reply_type, 0);
}

// Serves both directions: with the write bit set the frame is an answer to take in, otherwise a
// request to answer.
void vart_kv_address(struct vart_link *link, const struct vart_frame *f, void *) {
  struct vart_node *node = link->node;
  const uint8_t *kv = f->payload;
  if (kv[1] & 1) {
    // Only the root's answer to an address the node asked for is taken.
    if (!node->addr_wanted || !vart_addr_equal(&f->src, &node->root)) return;
    if (f->hdr[0] & 2) {
      if (node->addr_refused) node->addr_refused(node->addr_user);
      return;
    }
    uint32_t dl = kv[2];
    // The data is one length byte and the path, and both lengths must agree: {1, 2, 5} needs kv[8]
    // = 3, dl = 4 and a payload of at least 12 bytes. vart_kv_dispatch has already made sure of 8,
    // so the subtraction cannot wrap.
    if (dl == 0 || dl > f->len - 8 || dl != uint32_t(kv[8]) + 1u || kv[8] > 8 || kv[8] == 0) return;
    struct vart_addr a = {};
    a.len = kv[8];
    kvlx_memcpy(a.path, kv + 9, kv[8]);
    vart_node_set_address(node, &a);
    return;
  }
  // Asked for ours: the address below this link, or refused while the node
  // has none.
  uint8_t hdr[3] = {f->hdr[0], f->hdr[1], f->hdr[2]};
  vart_header_swap(hdr);
  // Room for the header, the length byte, an own path of up to 8 bytes and the link id.
  uint8_t out[8 + 10] = {0, uint8_t(kv[1] | 1), 0, 0, 0, 0, 0, 0};
  uint32_t n = 8;
  const struct vart_addr *own = vart_node_address(node);
  if (own) {
    // The asker's address is ours plus this link's id: from {1, 2} on link 5 the data is 3, 1, 2,
    // 5 and its length 4.
    out[n++] = uint8_t(own->len + 1);
    kvlx_memcpy(out + n, own->path, own->len);
    n += own->len;
    out[n++] = link->id;
    out[2] = uint8_t(own->len + 2);
  } else {
    // Bit 2 is the refusal tested above. The data length stays 0, so the 8-byte answer still
    // passes the write check in vart_kv_dispatch.
    hdr[0] = uint8_t(hdr[0] | 2);
  }
  vart_send_from_node(link, &f->src, hdr, out, n);
}

void vart_kv_list_links(struct vart_link *link, const struct vart_frame *f, void *) {
  const uint8_t *kv = f->payload;
  // Answers carry the write bit too, and replying to one could keep two nodes answering each
  // other.
  if (kv[1] & 1) return;
  uint8_t hdr[3] = {f->hdr[0], f->hdr[1], f->hdr[2]};
  vart_header_swap(hdr);
  // The driver's node has no downward links: the list is empty.
  const uint8_t out[8] = {VART_KV_LINKS, uint8_t(kv[1] | 1), 0, kv[3], 0, 0, 0, 0};
  vart_send_from_node(link, &f->src, hdr, out, 8);
}

// The payload still lies in this link's rx; vart_send_frame copies it to tx, so the echo can go
// back on the same link.
void vart_echo(struct vart_link *link, const struct vart_frame *f, void *) {
  uint8_t hdr[3] = {f->hdr[0], f->hdr[1], f->hdr[2]};
  vart_header_swap(hdr);
  vart_send_from_node(link, &f->src, hdr, f->payload, f->len);
}
