// What the handles of objects replicated across a cluster's hosts (pools and
// pool volumes) need to know about the host they run on: the uuid of its
// cluster and whether it is the cluster's master. The host object is found
// once, through the host manager, and then kept.
//
// A handle may refresh on two threads at once (a rescan beside its
// creation), so the lookup and the kept host are guarded by a lock.
#pragma once

#include <mutex>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/managed_object/object_manager.h"
#include "vlx_mgmt/host/host_hnd.h"

namespace vlx {

// The answer for a host without a parent cluster; every such answer is this
// one shared string.
extern const const_string_ptr_t EMPTY_PARENT_CLUSTER_UUID;

class replicated_handle_helper {
 public:
  // host_manager: the manager of managed-object type HOST.
  explicit replicated_handle_helper(object_manager_ptr host_manager);
  virtual ~replicated_handle_helper();

  // The host handle of this agent. Until one is found every call asks the
  // host manager again (a handle of another class counts as none); once
  // found it is kept and the manager is let go.
  host_hnd_ptr get_host();
  // The host's parent cluster, or EMPTY_PARENT_CLUSTER_UUID when there is no
  // host yet or it holds none.
  const_string_ptr_t get_parent_cluster_uuid();
  // False without a host; true for a host in no cluster (no parent cluster,
  // or an empty one); in a cluster, true only when the master flag is
  // present and not 0.
  bool is_host_cluster_master();

 private:
  object_manager_ptr host_manager_;
  host_hnd_ptr host_;
  std::mutex host_mutex_;
};

}  // namespace vlx
