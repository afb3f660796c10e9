// What the agent orders target and its seed writer share: the host uuid the
// target's payloads carry, the key of orders for it, and how one input holds
// the orders of several calls of the agent method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vlx_fuzz {

inline const std::string agent_host_uuid = "7d3c2a10-fuzz-host-uuid";

// At most this many calls per input: enough for a session to be created and
// then served, or refused, again, and commands queued by one call started by
// the next.
constexpr std::size_t agent_max_calls = 4;

// An input is a run of calls, each a 16-bit little-endian length and that
// many bytes of the method's Data; a last call shorter than its length takes
// what is left.
inline std::vector<std::string> agent_calls(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> calls;
  std::size_t at = 0;
  while (at + 2 <= size && calls.size() < agent_max_calls) {
    std::size_t n = std::size_t(data[at]) | std::size_t(data[at + 1]) << 8;
    at += 2;
    if (n > size - at) n = size - at;
    calls.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
  return calls;
}

inline std::string agent_call(const std::string& bytes) {
  std::string out;
  out += char(bytes.size() & 0xff);
  out += char(bytes.size() >> 8 & 0xff);
  return out + bytes;
}

}  // namespace vlx_fuzz
