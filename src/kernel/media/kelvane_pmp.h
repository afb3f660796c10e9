// The management-processor link: the byte-serial "vart" link behind the
// card's registers 0x1018/0x1020, its framing, byte stuffing and checksum,
// the receive state machine, routing, the kv service and the client
// requests the driver makes of the nodes of the management network.
#pragma once

#include <stdint.h>

struct vortel_channel;
struct vortel_nand_device;
struct vlx_mid_address;

#define KELVANE_REG_VART_DATA 0x1018u
#define KELVANE_REG_VART_STATUS 0x1020u
#define KELVANE_VART_RX_EMPTY 0x1u
#define KELVANE_VART_TX_FULL 0x8u
#define KELVANE_REG_CAPABILITIES 0x1204u
#define KELVANE_CAP_PMP_PRESENT (1u << 28)
#define KELVANE_RESET_PMP (1u << 27)

// A node address: a path of 1 to 8 bytes from the root.
struct vart_addr {
  uint8_t len;
  uint8_t path[8];
};
static_assert(sizeof(struct vart_addr) == 9, "link address");

// kv commands the driver sends.
enum {
  VART_KV_ADDRESS = 0,
  VART_KV_NODE_RECORD = 1,
  VART_KV_LINKS = 3,
  VART_KV_MID = 7,
  VART_KV_POWER = 8,
  VART_KV_TEMPERATURE = 9,
  VART_KV_LEDS = 10,
  VART_KV_BOARD_DESCRIPTOR = 30,
  VART_KV_POWER_LIMIT = 32,
  VART_KV_FANS = 0x22,
  VART_KV_BYTES_WRITTEN = 0x2B,
};

// All take the card's primary pipeline (any pipeline is mapped to it).
// 0, or 1 when the kv handlers cannot be set up or no address was obtained.
int kelvane_pmp_init(struct vortel_nand_device *dev);
void kelvane_pmp_destroy(struct vortel_nand_device *dev);
int kelvane_pmp_present(struct vortel_nand_device *dev);
// Holds the link mutex "vart_lock" of the card (any of its pipelines) for
// work that must not interleave with a link request (nothing when the card
// has no link). Taking the device lock under it keeps the lock's holder
// off the link until the driver's exchange in flight has ended.
void kelvane_pmp_lock(struct vortel_nand_device *dev);
void kelvane_pmp_unlock(struct vortel_nand_device *dev);
// 1 with the card's address (9 bytes, zeroed first), 0 when none.
int kelvane_board_link_address_get(struct vortel_nand_device *dev, struct vart_addr *addr);
// "%d " per path byte, the last blank removed.
void vart_addr_format(const struct vart_addr *addr, char *buf, int size);
int kelvane_vart_poll(struct vortel_nand_device *dev);
// The card's link state (its node, link, tables and client request).
struct kelvane_pmp;
// The card's address from the root, up to 12 tries: 0 or -1.
int kelvane_pmp_get_address(struct kelvane_pmp *pmp, struct vortel_nand_device *dev);
// One read or write of at most 64 bytes at a node's object address, up to
// 12 tries: the bytes moved (0 when every try failed or was refused), or
// -16 with nothing sent when, once the link mutex was had, another holder
// has the device lock.
int kelvane_pmp_read_piece(struct kelvane_pmp *pmp, struct vortel_nand_device *dev, const struct vart_addr *to,
                           uint8_t cmd, uint32_t object, uint32_t len, uint8_t *buf);
int kelvane_pmp_write_piece(struct kelvane_pmp *pmp, struct vortel_nand_device *dev, const struct vart_addr *to,
                            uint8_t cmd, uint32_t object, uint32_t len, const uint8_t *data);
// Bytes moved, in pieces of at most 64; stops at the first short piece.
// -16 when a piece found the device lock held (see above), whatever the
// pieces before it moved.
int kelvane_pmp_read(struct vortel_nand_device *dev, const struct vart_addr *addr, uint8_t cmd, uint32_t object,
                     uint32_t len, uint8_t *buf);
int kelvane_pmp_write(struct vortel_nand_device *dev, const struct vart_addr *addr, uint8_t cmd, uint32_t object,
                      uint32_t len, const uint8_t *data);
int kelvane_pmp_read_node_record(struct vortel_nand_device *dev, const struct vart_addr *addr, uint8_t *buf);
int kelvane_pmp_read_cmd30(struct vortel_nand_device *dev, const struct vart_addr *addr, uint8_t *buf);
void kelvane_pmp_scan_cmd30(struct vortel_nand_device *dev);
int kelvane_pmp_external_power_check(struct vortel_nand_device *dev);
void kelvane_vart_print_rx_stats(struct vortel_nand_device *dev);
void kelvane_vart_print_stats(struct vortel_nand_device *dev);

// Manufacturing information of a link node (kv 7, selector x 2^24): bytes
// moved (fewer than asked on failure; -16 while the device lock is held).
int kelvane_pmp_mid_read(struct vortel_channel *ch, const struct vlx_mid_address *addr, uint8_t *buf,
                         uint32_t len);
int kelvane_pmp_mid_write(struct vortel_channel *ch, const struct vlx_mid_address *addr, const uint8_t *buf,
                          uint32_t len);
// The board descriptor (kv 30) of the card's nearest ancestor that has one:
// a count byte (at most 8) and the entries, 1-based board positions. The
// record is zeroed first; 0, or -1 when no ancestor answered one.
#define KELVANE_BOARD_DESCRIPTOR_BYTES 9u
int kelvane_board_descriptor_get(struct vortel_nand_device *dev, uint8_t *rec);
// The same descriptor's entries: their count (0 when none).
int kelvane_board_link_descriptor(struct vortel_nand_device *dev, uint8_t *entries, int max);
// The link node at a board position: position k is the node the card's
// device-address table holds in its k-th record. 1 with the node, 0 when
// that record is no link node.
int kelvane_board_position_node(struct vortel_nand_device *dev, uint8_t position, struct vart_addr *node);
// A node's capability word from its node record (kv 1): 0, or -1 unread.
#define KELVANE_NODE_CAP_POWER (1u << 0)
int kelvane_pmp_node_caps(struct vortel_nand_device *dev, const struct vart_addr *node, uint32_t *caps);
