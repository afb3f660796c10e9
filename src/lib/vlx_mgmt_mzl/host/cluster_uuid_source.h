// Where the device product's host handle learns the host's cluster: the
// OS-storage product's cluster manager, seen only through this interface.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

namespace vlx {

class cluster_uuid_source {
 public:
  virtual ~cluster_uuid_source() = default;
  // The uuid of the cluster the host belongs to; empty (a null pointer or
  // an empty text) when it belongs to none.
  virtual boost::shared_ptr<const std::string> get_cluster_uuid() = 0;
};

}  // namespace vlx
