// The board management processor and the small management network behind
// it, reached through the card's link registers 0x1018 (read: next
// received byte; write: byte to send) and 0x1020 (bit 0 nothing received,
// bit 3 transmit queue full). Frames, checksum and byte stuffing are this
// model's own (hw_contract.h, section "Management processor"); the network
// is described by data.
//
// Thread safety: the card model serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "card/pdi_port.h"

namespace card {

// One node of the management network, known by its path from the root.
struct MgmtNode {
  std::vector<uint8_t> path;  // 1 to 8 bytes
  uint8_t type = 0;           // 0 controller, 1 fpga, 2 adapter, ...
  uint32_t caps = 0;          // capability word (bytes 3-6 of the record)
  uint8_t count = 0;          // byte 12
  uint8_t nand_present = 0;   // byte 14
  uint32_t app_version = 0, boot_version = 0;  // bytes 15-18, 19-22 (little-endian)
  std::map<uint8_t, std::array<uint8_t, 1024>> mid;  // by selector (kv 7)
  std::vector<uint8_t> power, temperature, fans;     // 5-byte entries (kv 8, 9, 0x22)
  std::optional<std::array<uint8_t, 9>> descriptor;  // kv 30
  std::array<uint8_t, 8> power_limit{};              // kv 32
  bool mid_read_only = false;                        // writes of its records get a negative reply
  // The controller AVR: programming requests (writes of opcode 19 pairs
  // and opcode 18 data) reach this processor's NVM controller.
  std::shared_ptr<AvrNvm> avr;
  // The 31-byte node record (kv 1).
  std::array<uint8_t, 31> record() const;
};

// A write the network took (kv 7, 10, 32, 0x2B): node, command, object, data.
struct MgmtWrite {
  std::vector<uint8_t> node;
  uint8_t command = 0;
  uint32_t object = 0;
  std::vector<uint8_t> data;
};

class MgmtProcessor {
 public:
  static constexpr uint32_t kData = 0x1018, kStatus = 0x1020;
  static constexpr unsigned kTxDepth = 16;  // bytes the transmit queue holds

  // The network: the root's nodes and the address it assigns the card.
  std::vector<MgmtNode> nodes;
  std::vector<uint8_t> card_address = {1, 2};

  // Faults.
  unsigned address_after_resets = 0;  // the address is given only after this many reset pulses
  bool silent = false;                // nothing is ever answered
  bool stalled = false;               // the transmit queue never drains
  bool negative = false;              // every kv answer is a negative reply
  bool address_refused = false;       // address requests get a negative reply
  int sequence_skew = 0;              // added to the sequence number of answers and acknowledgements
  int address_count_skew = 0;         // added to the count byte of address answers
  enum class Corrupt { None, Version, Length, Checksum };
  Corrupt corrupt_replies = Corrupt::None;  // how each answer goes out broken

  // The network the device library's link expects: the card at {1,1,1},
  // a role-2 node at {1,1} and the controller AVR at {1}.
  void use_default_topology();

  // Registers.
  uint32_t status() const;
  uint8_t pop();
  void push(uint8_t byte);  // a byte the driver sent
  void reset_line(bool high);
  void drain();             // the processor takes what waits in the transmit queue

  // Raw bytes for the driver to receive, and a framed, stuffed frame of
  // the model's making for them.
  void inject(const std::vector<uint8_t> &bytes);
  static std::vector<uint8_t> frame(const std::vector<uint8_t> &dst, const std::vector<uint8_t> &src,
                                    const std::array<uint8_t, 3> &hdr, const std::vector<uint8_t> &payload,
                                    unsigned version = 1);
  static uint16_t checksum(const std::vector<uint8_t> &bytes);

  // Observation.
  std::vector<MgmtWrite> writes;
  std::vector<std::vector<uint8_t>> frames_seen;  // every complete frame the driver sent (unstuffed)
  std::vector<uint8_t> wire;                      // every byte the driver wrote, as written
  // Frames that came in broken: cut by a new frame start or a byte the full
  // transmit queue dropped, too long, or with a wrong version or check. Two
  // senders whose bytes interleave on the register leave such frames; a
  // driver fault (the card's "card.mgmt_broken_frames").
  uint64_t broken_frames = 0;
  unsigned resets() const { return resets_; }
  unsigned address_requests() const { return address_requests_; }
  const MgmtNode *node(const std::vector<uint8_t> &path) const;
  MgmtNode *node(const std::vector<uint8_t> &path);

 private:
  void take(uint8_t byte);
  void handle(const std::vector<uint8_t> &f);
  void answer(const std::vector<uint8_t> &dst, const std::vector<uint8_t> &src, std::array<uint8_t, 3> hdr,
              const std::vector<uint8_t> &payload);

  std::deque<uint8_t> tx_, rx_;
  std::vector<uint8_t> cur_;
  bool in_frame_ = false, escape_ = false;
  bool line_high_ = false;
  unsigned resets_ = 0, address_requests_ = 0;
};

}  // namespace card
