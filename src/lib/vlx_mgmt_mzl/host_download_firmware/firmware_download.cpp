#include "vlx_mgmt_mzl/host_download_firmware/firmware_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "conn_endpoint.h"
#include "production_http_client.h"
#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt_mzl/firmware/firmware_archive_check.h"
#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"

namespace vlx {

namespace fs = std::filesystem;

namespace {

vlx_logger& logger() {
  static vlx_logger l = get_logger("host_download_firmware_hnd");
  return l;
}

std::atomic<std::uint64_t> max_bytes{firmware_download::k_default_max_bytes};
std::atomic<std::int64_t> max_seconds{firmware_download::k_max_seconds};

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool is_ipv6_char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

// The body's sink: the temporary file, bounded in size and in time. A write
// beyond a bound fails, which ends the transfer with a write error.
struct bounded_sink {
  int fd;
  std::uint64_t written = 0;
  std::uint64_t limit;
  std::chrono::steady_clock::time_point deadline;
  const char* exceeded = nullptr;  // the bound that ended the transfer
};

ssize_t sink_write(void* cookie, const char* data, size_t size) {
  auto* s = static_cast<bounded_sink*>(cookie);
  if (size > s->limit - s->written) {
    s->exceeded = "size";
    return 0;
  }
  if (std::chrono::steady_clock::now() >= s->deadline) {
    s->exceeded = "time";
    return 0;
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(s->fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(n);
  }
  s->written += done;
  return static_cast<ssize_t>(done);
}

int sink_close(void* cookie) {
  auto* s = static_cast<bounded_sink*>(cookie);
  return ::close(s->fd);
}

vlx_error_code_t invalid(const char* field) {
  VLX_LOG_ERROR(logger(), "Invalid " << field << " for firmware file download");
  return 36;
}

}  // namespace

void firmware_download::set_max_bytes_for_tests(std::uint64_t bytes) {
  max_bytes = bytes ? bytes : k_default_max_bytes;
}

void firmware_download::set_max_seconds_for_tests(std::int64_t seconds) {
  max_seconds = seconds < 0 ? k_max_seconds : seconds;
}

bool firmware_download::valid_host(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 4 || host.back() != ']') return false;
    for (std::size_t i = 1; i + 1 < host.size(); ++i) {
      if (!is_ipv6_char(host[i])) return false;
    }
    return host.find(':') != std::string::npos;
  }
  for (char c : host) {
    if (!is_host_char(c)) return false;
  }
  return true;
}

bool firmware_download::valid_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
  }
  return true;
}

bool firmware_download::file_names(const std::string& path, std::string& final_name,
                                   std::string& temporary_name) {
  const std::string without_query = path.substr(0, path.find('?'));
  const std::string name = without_query.substr(without_query.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  final_name = name;
  temporary_name = (dot == std::string::npos ? name : name.substr(0, dot)) + k_temporary_extension;
  return true;
}

void firmware_download::run(const firmware_download_request& request,
                            const std::function<void(vlx_error_code_t)>& finish) {
  if (!request.host || !request.path || !request.port) {
    VLX_LOG_ERROR(logger(), "Missing required data for firmware file download");
    finish(12);
    return;
  }
  const std::string& host = *request.host;
  const std::string& path = *request.path;
  std::string final_name, temporary_name;
  if (!valid_host(host)) return finish(invalid("firmware_file_host"));
  if (!valid_path(path) || !file_names(path, final_name, temporary_name)) {
    return finish(invalid("firmware_file_path"));
  }
  if (*request.port < 1 || *request.port > 65535) return finish(invalid("firmware_file_port"));

  std::error_code ec;
  const fs::path directory = fs::absolute(firmware_file_store::get_current_firmware_directory(), ec);
  if (ec) {
    VLX_LOG_ERROR(logger(), "Unable to locate the firmware store directory: " << ec.message());
    return finish(16);
  }
  const std::string final_path = (directory / final_name).string();
  const std::string temporary_path = (directory / temporary_name).string();

  // Whatever holds the temporary name goes first (a link is removed, not
  // followed); the file is then made exclusively.
  // A name that cannot be removed is reported by the open below.
  ::unlink(temporary_path.c_str());
  const int fd = ::open(temporary_path.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    VLX_LOG_ERROR(logger(), "Unable to write firmware file " << temporary_path << " (" << e << ": "
                                                             << std::strerror(e) << ")");
    return finish(16);
  }
  const std::int64_t seconds = max_seconds.load();
  bounded_sink sink{fd, 0, max_bytes.load(),
                    std::chrono::steady_clock::now() + std::chrono::seconds(seconds)};
  cookie_io_functions_t io{};
  io.write = &sink_write;
  io.close = &sink_close;
  FILE* file = ::fopencookie(&sink, "w", io);
  if (!file) {
    ::close(fd);
    VLX_LOG_ERROR(logger(), "Unable to write firmware file " << temporary_path << " (" << ENOMEM
                                                             << ": " << std::strerror(ENOMEM) << ")");
    return finish(16);
  }
  // Unbuffered: every write meets the bounds at once.
  std::setvbuf(file, nullptr, _IONBF, 0);

  auto endpoint = std::make_shared<conn_endpoint>(host, static_cast<int>(*request.port), "http", "/");
  std::uint32_t status = 0;
  CURLcode transfer;
  std::string url;
  {
    production_http_client client(endpoint, "application/octet-stream", false, true);
    client.set_timeout_ms(k_low_speed_timeout_ms);
    url = client.get_protocol_prefix() + client.get_printable_destination() + path;
    transfer = client.http_get_to_file(path, file, status);
  }
  const bool closed = std::fclose(file) == 0;

  if (sink.exceeded) {
    if (std::strcmp(sink.exceeded, "size") == 0) {
      VLX_LOG_ERROR(logger(), "Failed to retrieve update file from "
                                  << url << ": larger than the bound of " << sink.limit << " bytes");
    } else {
      VLX_LOG_ERROR(logger(), "Failed to retrieve update file from "
                                  << url << ": longer than the bound of " << seconds
                                  << " seconds");
    }
    return finish(7);
  }
  if (transfer != CURLE_OK) {
    VLX_LOG_ERROR(logger(), "Failed to retrieve update file from " << url << ": (curl) "
                                                                   << static_cast<int>(transfer));
    return finish(7);
  }
  if (status != 200) {
    VLX_LOG_ERROR(logger(), "Failed to retrieve update file from " << url << ": (http) " << status);
    return finish(7);
  }
  if (!closed) {
    VLX_LOG_ERROR(logger(), "Unable to write firmware file " << temporary_path);
    return finish(16);
  }
  const std::string reason = firmware_archive_check::check_file(temporary_path);
  if (!reason.empty()) {
    VLX_LOG_ERROR(logger(), "Downloaded firmware file failed verification: " << final_name << ": "
                                                                             << reason);
    return finish(7);
  }
  // One rename in one directory: the final name changes from the older
  // archive to the new one at once, never to nothing.
  if (::rename(temporary_path.c_str(), final_path.c_str()) != 0) {
    const int e = errno;
    VLX_LOG_ERROR(logger(), "Failed to rename partial firmware file: " << std::strerror(e));
    return finish(7);
  }
  finish(0);
  try {
    firmware_file_store::instance()->update_firmware_directory();
  } catch (const std::exception& e) {
    VLX_LOG_ERROR(logger(), "Failed to rescan the firmware store: " << e.what());
  }
}

}  // namespace vlx
