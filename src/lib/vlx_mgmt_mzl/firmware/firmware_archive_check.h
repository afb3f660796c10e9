// Whole-archive check of a firmware archive before the store takes it in.
//
// An archive is a zip whose central directory lists its entries, one of
// them named exactly "INFO". The check reads every entry to its end and
// compares its CRC-32 and its length with what the directory declares, so
// a truncated or damaged transfer never gets an archive's name. Bounds keep
// a hostile archive from exhausting memory or disk while it is read: at most
// 64 entries, an INFO entry of at most 1 MiB, 512 MiB uncompressed in all.
//
// Known risk: the archive format carries no signature, so nothing here (or
// anywhere in the provider) proves where an archive came from. The check
// only establishes that the archive is whole and well formed; the device
// library checks the archive again when an update is created from it.
#pragma once

#include <cstdint>
#include <string>

namespace vlx {

class firmware_archive_check {
 public:
  static constexpr std::uint64_t k_max_entries = 64;
  static constexpr std::uint64_t k_max_info_bytes = 1024 * 1024;
  static constexpr std::uint64_t k_max_total_bytes = 512ull * 1024 * 1024;

  // Empty when the archive passes; otherwise the reason it failed.
  static std::string check_file(const std::string& path);
  static std::string check_memory(const void* data, std::uint64_t size);
};

}  // namespace vlx
