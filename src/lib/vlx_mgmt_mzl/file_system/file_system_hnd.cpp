/*
 * Reads a file system's mount points through the OS-storage API when a getter first asks, and
 * answers both getters from that one stored string.
 */
#include "vlx_mgmt_mzl/file_system/file_system_hnd.h"

#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

namespace vlx {

file_system_hnd::file_system_hnd(boost::shared_ptr<mzl_os_api> api, const_string_ptr_t uuid,
                                 void* sdk_handle, ini_parser_ptr update_interval_parser)
    : file_system_hnd_gen(std::move(api), std::move(uuid), sdk_handle,
                          std::move(update_interval_parser)) {}

file_system_hnd::~file_system_hnd() = default;

const_string_ptr_t file_system_hnd::mount_points_once() {
  // Concurrent first callers wait here until the one read is done. A failed read stores "" just as
  // an empty list does, so it is not tried again and the pointer returned is never null.
  std::call_once(read_once_, [this] {
    std::string joined;
    const char** points = nullptr;
    std::uint16_t count = 0;
    // The array stays the library's: it belongs to the file system's handle.
    if (api_ && backing_handle_ &&
        api_->file_system_mount_points(backing_handle_, &points, &count, nullptr) == 0 && points) {
      bool first = true;
      for (std::uint16_t i = 0; i < count; ++i) {
        // A null entry is skipped before the comma is added, so null, "/a", "/b" gives "/a,/b".
        if (points[i] == nullptr) continue;
        if (!first) joined += ',';
        joined += points[i];
        first = false;
      }
    }
    mount_points_ = boost::make_shared<const std::string>(std::move(joined));
  });
  return mount_points_;
}

const_string_ptr_t file_system_hnd::get_mount_points() { return mount_points_once(); }

bool file_system_hnd::has_mount_points() { return !mount_points_once()->empty(); }

}  // namespace vlx
