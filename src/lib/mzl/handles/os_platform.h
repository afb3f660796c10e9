// The operating-system platform layer of the host and cluster handles: the
// platform objects that read the machine's memory figures and its cluster
// membership, their generic form (which provides nothing) and their Linux
// form (memory from the memory-information file, the cluster from the
// command-line tools of two cluster products), the command and line
// processors the Linux form reads those tools with, and the process-wide
// cluster client.
//
// Which platform objects the library makes is decided by one factory for
// every kind of host object (os_platform_factory). The built-in factory
// makes the generic host form and refuses clusters and storage objects the
// way this system does (15); a later platform form only has to supply a
// factory of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "mzl/handles/mzl_error.h"

namespace mzl {

// Every platform object: destroyed through this base by the holder that
// shares it between handles.
class MZL_INTERNAL platform_object {
 public:
  virtual ~platform_object();
};

// The shared holder of a platform object: a reference count changed only
// atomically and the object, which the last release destroys.
class MZL_INTERNAL platform_holder {
 public:
  // A holder with count 1 for `object` (null allowed); null when out of memory.
  static platform_holder *create(platform_object *object);
  void acquire() { count_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one destroys the object and the holder.
  void release();
  platform_object *object() const { return object_; }

 private:
  explicit platform_holder(platform_object *object) : object_(object) {}
  std::atomic<int32_t> count_{1};
  platform_object *object_;
};

// Host values by number; 5 to 8 (the trim values) are provided by no form.
enum host_value : uint32_t {
  HOST_RAM_TOTAL_PHYSICAL = 0,
  HOST_RAM_AVAILABLE_PHYSICAL = 1,
  HOST_RAM_TOTAL_VIRTUAL = 2,
  HOST_RAM_AVAILABLE_VIRTUAL = 3,
  HOST_RAM_AVAILABLE_KERNEL = 4,
  HOST_TRIM_ENABLED = 5,
  HOST_OS_TRIM_SUPPORTED = 6,
  HOST_OS_TRIM_ACTIVE = 7,
  HOST_VORTEL_TRIM_RUNNING = 8,
  HOST_IS_CLUSTER_MASTER = 9,
  HOST_VALUE_COUNT = 10,
};

class MZL_INTERNAL host_handle_platform : public platform_object {
 public:
  // Reads value `value` from the machine; bit `value` of `available` is set
  // when it was provided.
  virtual vlx_error_code_t fetch(uint32_t value, vlx_error_t *err) = 0;
  // Changes a value; no form of this system can (error 5).
  virtual vlx_error_code_t set(uint32_t value, bool on, vlx_error_t *err);

  uint32_t fetched = 0;    // bit k: value k has been asked for
  uint32_t available = 0;  // bit k: value k was provided
  uint64_t values[HOST_VALUE_COUNT] = {};
};

// Provides nothing: every fetch answers 15.
class MZL_INTERNAL host_handle_generic : public host_handle_platform {
 public:
  vlx_error_code_t fetch(uint32_t value, vlx_error_t *err) override;
};

// Memory figures from the memory-information file, the master state from the
// process-wide cluster client.
class MZL_INTERNAL host_handle_linux : public host_handle_platform {
 public:
  explicit host_handle_linux(std::string meminfo_path = "/proc/meminfo") : meminfo_path_(std::move(meminfo_path)) {}
  vlx_error_code_t fetch(uint32_t value, vlx_error_t *err) override;

 private:
  void read_meminfo();
  std::string meminfo_path_;
};

enum cluster_value : uint32_t { CLUSTER_NAME = 0, CLUSTER_ADDRESS = 1 };

class MZL_INTERNAL cluster_handle_platform : public platform_object {
 public:
  virtual vlx_error_code_t fetch(uint32_t value, vlx_error_t *err) = 0;

  uint32_t fetched = 0;
  uint32_t available = 0;
  std::string name;
  std::string address;
};

// Made only where a cluster was detected; construction runs the detection.
class MZL_INTERNAL cluster_reader {
 public:
  cluster_reader();
};

class MZL_INTERNAL cluster_handle_linux : public cluster_handle_platform {
 public:
  vlx_error_code_t fetch(uint32_t value, vlx_error_t *err) override;

 private:
  cluster_reader reader_;
};

// Starts the fixed command texts of the cluster tools and ends them. The
// built-in runner uses a shell pipe; tests install one that plays recorded
// output back.
class MZL_INTERNAL command_runner {
 public:
  virtual ~command_runner();
  // The command's standard output, or null when it cannot be started.
  virtual FILE *start(const std::string &command) = 0;
  // Closes the output and answers the command's exit status.
  virtual int finish(FILE *output) = 0;
};

// The runner in use; null restores the built-in one.
MZL_INTERNAL void set_command_runner(command_runner *runner);
MZL_INTERNAL command_runner &current_command_runner();

class MZL_INTERNAL line_processor {
 public:
  virtual ~line_processor();
  // One line (with its newline, when it had one); true when done.
  virtual bool process(const std::string &line) = 0;
};

// One running command.
class MZL_INTERNAL command_processor {
 public:
  // Starts `command` with its error output dropped; a command that cannot
  // be started raises "Couldn't execute " and the command.
  explicit command_processor(const std::string &command);
  ~command_processor();
  command_processor(const command_processor &) = delete;
  command_processor &operator=(const command_processor &) = delete;

  // Hands the lines to `processor` until it is done, drops the rest and
  // answers the exit status. A line longer than 511 bytes arrives in pieces.
  int process(line_processor &processor);

 private:
  FILE *pipe_;
};

// Any line means the cluster product is there.
class MZL_INTERNAL cluster_detection_processor : public line_processor {
 public:
  explicit cluster_detection_processor(bool *detected) : detected_(detected) {}
  bool process(const std::string &line) override;

 private:
  bool *detected_;
};

// A runtime error of the cluster client: no cluster of the client's kind.
class MZL_INTERNAL ClusterClientNotConfigured : public std::runtime_error {
 public:
  ClusterClientNotConfigured() : std::runtime_error("ClusterClientNotConfigured") {}
};

class MZL_INTERNAL cluster_client {
 public:
  virtual ~cluster_client();
  // Each asks its fetch on first use (and again while the answer is empty
  // or unknown).
  virtual std::string name();
  virtual std::string address();
  virtual bool is_master();
  // The system's host name (at most 128 bytes).
  virtual std::string host_name();
  virtual void fetch_name() = 0;
  virtual void fetch_address() = 0;
  virtual void fetch_master() = 0;

 protected:
  std::string name_;
  std::string address_;
  bool known_ = false;
  bool master_ = false;
};

class MZL_INTERNAL pacemaker_client : public cluster_client {
 public:
  pacemaker_client();
  void fetch_name() override;
  void fetch_address() override;
  void fetch_master() override;
};

class MZL_INTERNAL veritas_client : public cluster_client {
 public:
  veritas_client();
  void fetch_name() override;
  void fetch_address() override;
  void fetch_master() override;
};

// The process-wide client, made on first use (Pacemaker, else Veritas, else
// the runtime error "Linux clustering not installed or configured").
MZL_INTERNAL cluster_client &cluster_client_instance();
// Whether a client exists; for tests.
MZL_INTERNAL bool cluster_client_exists();
MZL_INTERNAL std::string cluster_reader_name();
MZL_INTERNAL std::string cluster_reader_address();
MZL_INTERNAL bool cluster_reader_is_master();

class disk_handle_platform;
class extent_handle_platform;
class raid_handle_platform;
class pool_handle_platform;
class pool_volume_handle_platform;
class file_system_handle_platform;

// What finds and makes the platform objects of every kind. The defaults are
// this system's answers: a generic host, no cluster (15), no storage object
// of any kind (path tests false, iterations at their end, creators without
// an object; the file-system creators and settings 15, the pool and
// pool-volume settings accepted without effect). A cursor holds the previous
// object of an iteration (null before the first step); a step that answers
// true writes a new object, which the caller then owns.
class MZL_INTERNAL os_platform_factory {
 public:
  virtual ~os_platform_factory();

  virtual vlx_error_code_t create_host(host_handle_platform **out, vlx_error_t *err);
  virtual vlx_error_code_t create_cluster(cluster_handle_platform **out, vlx_error_t *err);

  virtual bool is_disk(const char *path);
  virtual vlx_error_code_t disk_from_path(disk_handle_platform **out, vlx_error_t *err, const char *path);
  virtual vlx_error_code_t disk_from_copy(disk_handle_platform **out, const disk_handle_platform *src,
                                          vlx_error_t *err);
  virtual bool disk_iterate(disk_handle_platform **cursor, vlx_error_t *err);

  virtual bool is_extent(const char *path);
  virtual vlx_error_code_t extent_from_path(extent_handle_platform **out, void *context, vlx_error_t *err,
                                            const char *path);
  virtual vlx_error_code_t extent_from_copy(extent_handle_platform **out, const extent_handle_platform *src,
                                            vlx_error_t *err);
  virtual bool extent_iterate_used_by_raid(extent_handle_platform **cursor, raid_handle_platform *raid,
                                           vlx_error_t *err);
  virtual bool extent_iterate_allocated_from_raid(extent_handle_platform **cursor, raid_handle_platform *raid,
                                                  vlx_error_t *err);
  virtual bool extent_iterate_allocated_from_disk(extent_handle_platform **cursor, disk_handle_platform *disk,
                                                  vlx_error_t *err);
  virtual bool extent_iterate_used_by_pool(extent_handle_platform **cursor, pool_handle_platform *pool,
                                           vlx_error_t *err);

  virtual bool is_raid(const char *path);
  virtual vlx_error_code_t raid_from_path(raid_handle_platform **out, vlx_error_t *err, const char *path);
  virtual vlx_error_code_t raid_from_copy(raid_handle_platform **out, const raid_handle_platform *src,
                                          vlx_error_t *err);
  virtual bool raid_iterate(raid_handle_platform **cursor, vlx_error_t *err);

  virtual bool is_pool(const char *path);
  virtual vlx_error_code_t pool_from_path(pool_handle_platform **out, vlx_error_t *err, const char *path);
  virtual vlx_error_code_t pool_from_copy(pool_handle_platform **out, const pool_handle_platform *src,
                                          vlx_error_t *err);
  virtual bool pool_iterate(pool_handle_platform **cursor, vlx_error_t *err);
  virtual vlx_error_code_t pool_set_cache_file_enabled(uint8_t on, vlx_error_t *err);
  virtual vlx_error_code_t pool_set_immediate_recache(vlx_error_t *err);
  virtual vlx_error_code_t pool_set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err);

  virtual bool is_pool_volume(const char *path);
  virtual vlx_error_code_t pool_volume_from_path(pool_volume_handle_platform **out, vlx_error_t *err,
                                                 const char *path);
  virtual vlx_error_code_t pool_volume_from_copy(pool_volume_handle_platform **out,
                                                 const pool_volume_handle_platform *src, vlx_error_t *err);
  virtual bool pool_volume_iterate_from_pool(pool_volume_handle_platform **cursor, pool_handle_platform *pool,
                                             vlx_error_t *err);
  virtual vlx_error_code_t pool_volume_set_cache_file_enabled(uint8_t on, vlx_error_t *err);
  virtual vlx_error_code_t pool_volume_set_immediate_recache(vlx_error_t *err);
  virtual vlx_error_code_t pool_volume_set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err);

  virtual vlx_error_code_t file_system_from_extent(file_system_handle_platform **out,
                                                   const extent_handle_platform *extent, vlx_error_t *err);
  virtual vlx_error_code_t file_system_from_pool_volume(file_system_handle_platform **out,
                                                        const pool_volume_handle_platform *volume,
                                                        vlx_error_t *err);
  virtual vlx_error_code_t file_system_from_copy(file_system_handle_platform **out,
                                                 const file_system_handle_platform *src, vlx_error_t *err);
  virtual vlx_error_code_t file_system_set_cache_file_enabled(uint8_t on, vlx_error_t *err);
  virtual vlx_error_code_t file_system_set_immediate_recache(vlx_error_t *err);
  virtual vlx_error_code_t file_system_set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err);
};

// The factory in use. The test hook: install one (null restores the
// built-in one); the caller keeps it alive while it is installed.
MZL_INTERNAL os_platform_factory &current_platform_factory();
MZL_INTERNAL void set_platform_factory(os_platform_factory *factory);

}  // namespace mzl

// The platform layer's creators. Out of memory gives 6, any other failure 11
// with its text; no exception leaves them.
MZL_INTERNAL vlx_error_code_t mzl_platform_create_host(mzl::host_handle_platform **out, vlx_error_t *err);
MZL_INTERNAL vlx_error_code_t mzl_platform_create_cluster(mzl::cluster_handle_platform **out, vlx_error_t *err);
MZL_INTERNAL vlx_error_code_t mzl_platform_create_host_linux(mzl::host_handle_platform **out, vlx_error_t *err);
MZL_INTERNAL vlx_error_code_t mzl_platform_create_cluster_linux(mzl::cluster_handle_platform **out,
                                                                vlx_error_t *err);

// The line processors of the cluster tools' output.
class MZL_INTERNAL value_processor : public mzl::line_processor {
 public:
  value_processor(std::string key, std::string *out) : key_(std::move(key)), out_(out) {}
  // Done once a line naming the key gave its value; a line naming the key
  // without a well-formed value attribute raises "Couldn't find ...".
  bool process(const std::string &line) override;

 private:
  std::string key_;
  std::string *out_;
};

class MZL_INTERNAL name_processor : public value_processor {
 public:
  explicit name_processor(std::string *out) : value_processor("cluster_name", out) {}
};

class MZL_INTERNAL ip_address_processor : public value_processor {
 public:
  explicit ip_address_processor(std::string *out) : value_processor("ip", out) {}
};

// A processor that tells whether this host is the cluster's master: a line
// that answers sets *master and marks *known.
class MZL_INTERNAL master_line_processor : public mzl::line_processor {
 public:
  master_line_processor(std::string host, bool *known, bool *master)
      : host_(std::move(host)), known_(known), master_(master) {}

 protected:
  std::string host_;
  bool *known_;
  bool *master_;
};

// The node named by the "Current DC: " line is the master.
class MZL_INTERNAL is_cluster_master_processor : public master_line_processor {
 public:
  using master_line_processor::master_line_processor;
  bool process(const std::string &line) override;
};

// A line with the host name and "ONLINE" makes this host the master.
class MZL_INTERNAL is_cluster_manager_master_processor : public master_line_processor {
 public:
  using master_line_processor::master_line_processor;
  bool process(const std::string &line) override;
};

// The first non-empty line, less its newline.
class MZL_INTERNAL veritas_name_processor : public mzl::line_processor {
 public:
  explicit veritas_name_processor(std::string *out) : out_(out) {}
  bool process(const std::string &line) override;

 private:
  std::string *out_;
};
