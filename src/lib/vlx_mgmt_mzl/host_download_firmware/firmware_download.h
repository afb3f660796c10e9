// One firmware download from an HTTP server into the firmware store: the
// body of the host's firmware-download operation, run on its worker.
//
// The request's fields come from the management server and end up in a URL
// and a path, so they are checked before anything is sent or touched: the
// server must be a host name, an IPv4 address or a bracketed IPv6 address,
// the path must begin with "/" and hold no blank, control character or "#",
// the port must be 1-65535, and the file name (the path's last element
// before any "?") must be a plain name. The file is always written inside
// the store directory.
//
// The body goes to "<name>.nzr.part" (made afresh; a planted link is
// removed, never followed), is checked whole as an archive, and only then
// replaces the final name by a rename within the directory: a failed
// download leaves an older archive of that name as it was. Known risk: the
// archive format carries no signature, so a download proves only that the
// archive is whole and well formed, not where it came from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vlx_mgmt/common/vlx_error.h"

namespace vlx {

struct firmware_download_request {
  std::optional<std::string> host;
  std::optional<std::string> path;
  std::optional<std::uint32_t> port;
};

class firmware_download {
 public:
  static constexpr std::uint64_t k_default_max_bytes = 512ull * 1024 * 1024;
  static constexpr std::int64_t k_max_seconds = 60 * 60;
  // Below 1024 bytes per second for this long, a transfer is given up.
  static constexpr std::int32_t k_low_speed_timeout_ms = 300000;
  static constexpr const char* k_temporary_extension = ".nzr.part";

  // Runs the download. `finish` receives the result (0, 7, 12, 16 or 36) as
  // soon as it is known; after a success the store is then rescanned before
  // run returns.
  static void run(const firmware_download_request& request,
                  const std::function<void(vlx_error_code_t)>& finish);

  // The file names of a request path: empty when the path names no plain
  // file. temporary is the name with its extension replaced by ".nzr.part".
  static bool file_names(const std::string& path, std::string& final_name,
                         std::string& temporary_name);
  static bool valid_host(const std::string& host);
  static bool valid_path(const std::string& path);

  // The size bound, lowered by tests; 0 restores the default.
  static void set_max_bytes_for_tests(std::uint64_t bytes);
  // The time bound in seconds, lowered by tests; negative restores the default.
  static void set_max_seconds_for_tests(std::int64_t seconds);
};

}  // namespace vlx
