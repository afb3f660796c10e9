// The persistent device paths of an object, read once through its API and
// kept for the life of the object: a base of the handles of storage units
// (device API) and of disks, extents, RAID sets and pool volumes (OS-storage
// API), whose persistent_paths operations have the same form.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace vlx {

template <class API>
class access {
 public:
  access(API api, void* sdk_handle) : access_api_(std::move(api)), access_handle_(sdk_handle) {}
  virtual ~access() = default;

  virtual boost::shared_ptr<const std::string> get_persistent_paths() = 0;
  virtual bool has_persistent_paths() = 0;

  // The paths joined in the library's order by "," (no blank). Read on the
  // first call only: a failure or an empty list gives "", which is kept and
  // never asked again. The array stays the library's: it belongs to the
  // object's handle and is not freed here.
  boost::shared_ptr<const std::string> get_persistent_paths_ptr() {
    std::call_once(read_once_, [this] {
      std::string joined;
      const char** paths = nullptr;
      std::uint16_t count = 0;
      if (access_api_ && access_handle_ &&
          access_api_->persistent_paths(access_handle_, &paths, &count, nullptr) == 0 && paths) {
        bool first = true;
        for (std::uint16_t i = 0; i < count; ++i) {
          if (paths[i] == nullptr) continue;
          if (!first) joined += ',';
          joined += paths[i];
          first = false;
        }
      }
      paths_ = boost::make_shared<const std::string>(std::move(joined));
    });
    return paths_;
  }

 protected:
  API access_api_;
  void* access_handle_;

 private:
  std::once_flag read_once_;
  boost::shared_ptr<const std::string> paths_;
};

}  // namespace vlx
