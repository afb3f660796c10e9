// The management network's link layer ("vart"), in the units the card's
// link is built from: node and address records, framing with its byte
// stuffing and checksum, the receive state machine with its
// resynchronisation, routing between a node's links, and the frame-type
// and kv dispatch tables. The card's own use of it (one link and node per
// card, the client requests) is media/kelvane_pmp.cpp's.
#pragma once

#include <stdint.h>

#include "media/kelvane_pmp.h"
#include "platform/kvlx_lock.h"

struct vortel_nand_device;
struct vart_link;

inline constexpr uint32_t VART_BUF = 100;
inline constexpr uint32_t VART_MAX_PAYLOAD = 72;
inline constexpr uint32_t VART_TYPES = 8;
inline constexpr uint32_t VART_KV_ENTRIES = 12;
inline constexpr uint32_t VART_DOWN_LINKS = 8;
inline constexpr uint8_t VART_KV_FREE = 255;
inline constexpr uint8_t VART_LINK_ID = 255;
inline constexpr uint8_t VART_TYPE_ECHO = 1;
inline constexpr uint8_t VART_TYPE_KV = 3;

struct vart_stats {
  uint32_t recv_count, send_count, recv_bad_magic, recv_bad_version, recv_bad_cksum, recv_stalls, recv_bad_len,
      recv_overflows, recv_frame_errors, recv_parity_errors, send_refused;
};

// The frame the receiver holds, split into its fields (pointers into the
// receive buffer, valid until the receiver is cleared).
struct vart_frame {
  struct vart_addr dst, src;
  const uint8_t *hdr;  // 3 bytes
  const uint8_t *payload;
  uint32_t len;
};

typedef void (*vart_type_fn)(struct vart_link *link, const struct vart_frame *f, void *user);
typedef void (*vart_kv_fn)(struct vart_link *link, const struct vart_frame *f, void *user);
// Writes one byte to the link's transmit register: 0, or 1 when the
// transmit queue is full and nothing was written.
typedef int (*vart_transmit_fn)(struct vart_link *link, uint8_t byte);

struct vart_type_entry {
  uint8_t type;
  vart_type_fn fn;  // null: free
  void *user;
};

struct vart_kv_entry {
  uint8_t command;  // VART_KV_FREE: free
  vart_kv_fn fn;
  void *user;
};

struct vart_node {
  struct vart_addr addr;  // len 0: none assigned
  struct vart_addr root;
  struct vart_type_entry *types;
  struct vart_link *uplink;
  struct {
    uint8_t id;
    struct vart_link *link;
  } down[VART_DOWN_LINKS];
  uint32_t down_count;
  // While an address is asked for, the root's answer is taken; a refusal
  // is reported to addr_refused.
  uint8_t addr_wanted;
  void (*addr_refused)(void *user);
  void *addr_user;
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
  struct vart_node *node;
  vart_transmit_fn transmit;
  struct vortel_nand_device *owner;
  vortel_spinlock *lock;
  struct vart_stats stats;
};

// --- Addresses and nodes -------------------------------------------------------
bool vart_addr_equal(const struct vart_addr *a, const struct vart_addr *b);
// Orders by length, then path bytes: <0, 0, >0.
int vart_addr_compare(const struct vart_addr *a, const struct vart_addr *b);
void vart_addr_copy(struct vart_addr *to, const struct vart_addr *from);
// The node's address (length 0 while it has none).
void vart_addr_from_node(const struct vart_node *node, struct vart_addr *out);
void vart_node_init(struct vart_node *node, struct vart_type_entry *types);
void vart_node_set_uplink(struct vart_node *node, struct vart_link *link);
// 0, or -1 once 7 downward links are known.
int vart_node_add_link(struct vart_node *node, uint8_t id, struct vart_link *link);
// Null while the node has no address.
const struct vart_addr *vart_node_address(const struct vart_node *node);
void vart_node_set_address(struct vart_node *node, const struct vart_addr *addr);

// --- Framing and checksum ----------------------------------------------------------
void vart_checksum_add(uint32_t *sum, uint8_t byte, bool odd);
void vart_link_init(struct vart_link *link, struct vart_node *node, vart_transmit_fn transmit,
                    struct vortel_nand_device *owner, vortel_spinlock *lock);
void vart_stats_reset(struct vart_link *link);
void vart_tx_reset(struct vart_link *link);
// 0 started; 1 sender busy, 2 an address length outside 1 to 8, 3 a
// payload of 73 bytes or more (each refusal counted).
int vart_send_frame(struct vart_link *link, const struct vart_addr *dst, const struct vart_addr *src,
                    const uint8_t *hdr, const uint8_t *payload, uint32_t len);
// 1 when the transmit queue filled up, 3 when the frame is out.
int vart_transmit_pending(struct vart_link *link);
void vart_header_swap(uint8_t hdr[3]);

// --- Receiving -------------------------------------------------------------------
void vart_rx_reset(struct vart_link *link);
// Clears the receiver, keeping a 'C' just received as a frame's start.
void vart_rx_resync(struct vart_link *link);
// Bytes consumed (the rest waits while a frame is being delivered).
uint32_t vart_receive(struct vart_link *link, const uint8_t *bytes, uint32_t count);
void vart_frame_of(const struct vart_link *link, struct vart_frame *f);

// --- Routing ---------------------------------------------------------------------
// 0 local, 1 forward on *out, -1 no route.
int vart_route(const struct vart_node *node, const struct vart_addr *dst, struct vart_link **out);
void vart_deliver(struct vart_link *link);
int vart_send_from_node(struct vart_link *link, const struct vart_addr *dst, const uint8_t *hdr,
                        const uint8_t *payload, uint32_t len);
int vart_send_routed(struct vart_node *node, const struct vart_addr *dst, const uint8_t *hdr,
                     const uint8_t *payload, uint32_t len);

// --- Frame types and the kv service ------------------------------------------------
// Clears the table and registers the echo (type 1).
void vart_types_init(struct vart_type_entry *types);
int vart_type_register(struct vart_type_entry *types, uint8_t type, vart_type_fn fn, void *user);
void vart_dispatch_type(struct vart_link *link, struct vart_type_entry *types, const struct vart_frame *f);
// Frees the kv table and registers frame type 3 with it, kv commands 0
// (address) and 3 (link list). 0 or -1.
int vart_kv_init(struct vart_type_entry *types, struct vart_kv_entry *kv);
int vart_kv_register(struct vart_kv_entry *kv, uint8_t command, vart_kv_fn fn, void *user);
void vart_kv_dispatch(struct vart_link *link, const struct vart_frame *f, struct vart_kv_entry *kv);
// A request of the node's own to dst: on the link the route forwards on,
// else (the root, the node's own address) on `link`. 0 to 3 as a send.
int vart_send_request(struct vart_link *link, const struct vart_addr *dst, const uint8_t *hdr, const uint8_t *payload,
                      uint32_t len);
void vart_kv_read_request(struct vart_link *link, const struct vart_addr *dst, uint8_t command, uint8_t seq,
                          uint8_t reply_type, uint32_t object);
void vart_kv_address_request(struct vart_link *link, uint8_t command, uint8_t seq, uint8_t reply_type);
void vart_kv_address(struct vart_link *link, const struct vart_frame *f, void *user);
void vart_kv_list_links(struct vart_link *link, const struct vart_frame *f, void *user);
void vart_echo(struct vart_link *link, const struct vart_frame *f, void *user);
