// Addresses of a log: the packet address (erase block x stride + packet +
// 16; below 16 reserved marks), the log address (byte offset | erase block
// << 32 | word << 48) and the page position (offset << 32 | page << 16 |
// erase block), the translation of a packet address along the chain, and
// the host record through which the range tree reaches the log.
#pragma once

#include <stdint.h>

struct vlx_log;
struct lrbtree_host;

inline constexpr uint64_t VLX_PADDR_RESERVED = 16;
inline constexpr uint64_t VLX_PADDR_NONE = ~0ull;
inline constexpr uint64_t VLX_LOG_ADDR_NONE = 0xFFFF00000000ull;

uint64_t vlx_paddr_make(const vlx_log *log, uint16_t eb, uint32_t packet);
uint16_t vlx_paddr_eb(const vlx_log *log, uint64_t paddr);
uint32_t vlx_paddr_packet(const vlx_log *log, uint64_t paddr);
// The packet address of the entry at byte offset `offset` of erase block eb.
uint64_t vlx_paddr_from_offset(const vlx_log *log, uint16_t eb, uint32_t offset);

inline uint64_t vlx_log_addr_make(uint32_t offset, uint16_t eb, uint16_t word)
{
    return (uint64_t)offset | ((uint64_t)eb << 32) | ((uint64_t)word << 48);
}
inline uint32_t vlx_log_addr_offset(uint64_t a) { return (uint32_t)a; }
inline uint16_t vlx_log_addr_eb(uint64_t a) { return (uint16_t)(a >> 32); }
inline uint16_t vlx_log_addr_word(uint64_t a) { return (uint16_t)(a >> 48); }

inline uint64_t vlx_page_pos_make(uint16_t eb, uint16_t page, uint32_t offset)
{
    return ((uint64_t)offset << 32) | ((uint64_t)page << 16) | eb;
}

// `count` packets further along the chain; VLX_PADDR_NONE when the chain
// ends. Addresses below 16 are returned unchanged.
uint64_t vlx_packet_addr_translate(vlx_log *log, uint64_t paddr, uint64_t count);
// Log position: the erase block's sequence number x 2^24 + packet index.
uint64_t vlx_packet_addr_position(vlx_log *log, uint64_t paddr);
// The log's host record for its range trees.
const lrbtree_host *vlx_log_tree_host(vlx_log *log);
void vlx_log_tree_host_init(vlx_log *log);
