// The serial management link: a framed, addressed, checksummed packet
// protocol over the card's byte-wide link registers, in which the library
// runs a node of its own. The library asks its neighbour for an address,
// finds a node by its role by asking the nodes up its address path for
// their information, and sends them status, read, write and reset
// requests (the AVR programmer writes the controller AVR with them).
//
// Frames: 'C' '!', version 1, destination and source addresses (1 to 8
// bytes each, with their lengths), a triple {control, source port,
// destination port}, a payload of 1 to 72 bytes with its length, and a
// 16-bit check (the one's complement of the one's-complement sum of the
// frame as little-endian words). Every 'C' after the first byte is sent
// twice, so a single 'C' only ever starts a frame. Every wait runs on the
// library clock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vlx/csr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CSR_SERIAL_DATA 0x1018u
#define CSR_SERIAL_STATUS 0x1020u
#define LINK_RX_EMPTY 0x1u
#define LINK_TX_FULL 0x8u

#define LINK_FRAME_MAX 100
#define LINK_PAYLOAD_MAX 72
#define LINK_ADDRESS_MAX 8
#define LINK_INFO_BYTES 31
// Control byte bits.
#define LINK_CTRL_REPLY 0x1u
#define LINK_CTRL_NO_ADDRESS 0x2u
// Roles in byte 1 of a node's information block.
#define LINK_ROLE_CONTROLLER_AVR 0
#define LINK_ROLE_ADAPTER 2

typedef struct link_address_t {
  uint8_t len;  // 0: none
  uint8_t path[LINK_ADDRESS_MAX];
} link_address_t;

struct link_connection_t;
struct link_framer_t;
typedef void (*link_port_handler)(struct link_connection_t *c, struct link_framer_t *from, void *user);

// One link's receiver and sender.
typedef struct link_framer_t {
  csr_t *csr;
  uint8_t id;  // the framer's own number
  // Receiver.
  int state;  // 0-10; 10: a complete frame waits
  uint32_t sum;
  unsigned len;
  unsigned countdown;
  int escape;
  uint8_t frame[LINK_FRAME_MAX];
  unsigned dst_at, src_at, triple_at, payload_at;  // offsets of the parsed fields
  unsigned long frames_received, sync_errors, version_errors, length_errors, check_errors, refused_bytes;
  // Sender.
  uint8_t out[LINK_FRAME_MAX];
  unsigned out_len, out_pos;
  int out_escape;  // the doubled 'C' of out[out_pos] is still to go
  int busy;        // a frame is pending
  unsigned long frames_sent, refused_sends;
} link_framer_t;

typedef struct link_port_entry {
  uint8_t port;  // 0: empty
  link_port_handler handler;
  void *user;
} link_port_entry;

typedef void (*link_service_handler)(struct link_connection_t *c, struct link_framer_t *from, void *user);
typedef struct link_service_entry {
  uint8_t opcode;  // 0xFF: empty
  link_service_handler handler;
  void *user;
} link_service_entry;

typedef struct link_node_t {
  link_address_t address;
  link_framer_t *upstream;
  link_framer_t *downstream[8];
  link_port_entry ports[8];
} link_node_t;

typedef struct link_connection_t {
  csr_t *csr;
  link_node_t node;
  link_framer_t framer;
  link_service_entry services[12];
  uint8_t sequence;
  int state;  // 0 nothing yet, 1 address assigned, 2 write acknowledged, 3 reply complete, -1 malformed
  uint8_t reply[LINK_FRAME_MAX];
  unsigned reply_len;
  int expect_opcode;  // the opcode a reply must carry (-1: any)
  // The control device whose device lock the connection took for its
  // lifetime (-1: none taken, the lock was ours already or there is no
  // driver behind the registers).
  int32_t lock_fd;
} link_connection_t;

// The check of `n` bytes.
uint16_t link_checksum(const uint8_t *bytes, size_t n);

// A connection on the card's link: drains the receiver, binds ports 1
// (echo), 3 (node service), 6 (replies) and 7 (write acknowledgements);
// with `handshake`, asks the neighbour for an address (12 tries of 250 ms)
// and fails when none comes. Null on failure.
//
// The driver talks to the same management processor over the same
// registers, so when a driver stands behind the registers the connection
// holds its device lock from open to close (the driver then stays off the
// link): taken here unless this process holds it already, given back by
// link_close. Null with errno EBUSY when another process holds it.
link_connection_t *link_open(csr_t *csr, int handshake);
void link_close(link_connection_t *c);
// The state once a handler set it; -2 when `limit_us` passed first; -1 on
// a refused register read.
int link_wait(link_connection_t *c, uint64_t limit_us);
// 0 queued (and sent as far as the transmitter takes it), 1 a frame is
// still pending, 2 an address length outside 1-8, 3 a payload over 72
// bytes (or empty).
int link_send(link_framer_t *f, const link_address_t *dst, const link_address_t *src, const uint8_t triple[3],
              const uint8_t *payload, unsigned length);
// Feeds received bytes to the receiver (dispatching complete frames to
// the connection's node).
void link_receive(link_connection_t *c, const uint8_t *bytes, unsigned n);

// Status request: 0 when the node answered with its argument, else -1.
int link_ping(link_connection_t *c, const link_address_t *to, int tries);
// The node's 31-byte information block; 0 or -1.
int link_request_info(link_connection_t *c, const link_address_t *to, uint8_t info[LINK_INFO_BYTES], int tries);
// The first node up the connection's address path whose information byte
// 1 is `role`; 0, or -1 when the root is reached.
int link_find_node(link_connection_t *c, int role, link_address_t *out);
// Bytes read (up to n, in requests of at most 64), or -1 when a request
// got no answer.
long link_read(link_connection_t *c, const link_address_t *to, uint8_t opcode, uint32_t start, uint8_t *out,
               size_t n);
// Writes n bytes in acknowledged requests of at most 64; 0 or -1.
int link_write(link_connection_t *c, const link_address_t *to, uint8_t opcode, uint32_t start, const uint8_t *data,
               size_t n, uint8_t flags);
// One 2-byte write {command, value} with opcode 19; 0 or -1.
int link_write_pair(link_connection_t *c, const link_address_t *to, uint8_t command, uint8_t value, uint32_t start);
// Status requests up the address path and to the neighbour, 3 s apart:
// the nodes restart what was programmed.
int link_reset_path(link_connection_t *c);

#ifdef __cplusplus
}
#endif
