// Test platforms for the host, cluster and storage handles: platform objects
// whose loads are counted per field and provide only the fields a test
// names, a platform factory that hands them out (installed through the
// library's one hook), and a command runner that plays recorded output of
// the cluster tools back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mzl/handles/cluster_handle.h"
#include "mzl/handles/extent_handle.h"
#include "mzl/handles/host_handle.h"
#include "mzl/handles/os_storage_handles.h"
#include "mzl/handles/testing/fake_handles.h"

namespace mzl_test {

// A storage platform object of type P whose load provides the kinds in
// `provides` (their values are P's fields, set by the test) and reports
// `fail` codes for others.
template <class P>
class MZL_INTERNAL fake_platform : public P {
 public:
  fake_platform() = default;
  fake_platform(const fake_platform &other) = default;
  ~fake_platform() override {
    if (destroyed) ++*destroyed;
  }

  void load(uint32_t kind, vlx_error_t *err) override {
    ++loads[kind];
    auto f = fail.find(kind);
    if (f != fail.end()) {
      mzl::set_error(f->second, err);
      return;
    }
    if (provides.count(kind)) this->present |= 1u << kind;
  }
  int load_count(uint32_t kind) const {
    auto it = loads.find(kind);
    return it == loads.end() ? 0 : it->second;
  }

  std::map<uint32_t, int> loads;
  std::set<uint32_t> provides;
  std::map<uint32_t, uint32_t> fail;
  size_t position = 0;       // its place in the factory's list
  int *destroyed = nullptr;  // counts destructions when set
};

using fake_disk = fake_platform<mzl::disk_handle_platform>;
using fake_extent = fake_platform<mzl::extent_handle_platform>;
using fake_raid = fake_platform<mzl::raid_handle_platform>;
using fake_pool = fake_platform<mzl::pool_handle_platform>;
using fake_pool_volume = fake_platform<mzl::pool_volume_handle_platform>;
using fake_file_system = fake_platform<mzl::file_system_handle_platform>;

// The objects of one kind a fake factory finds, in order; each step and
// each copy hands out a new object made from the template.
template <class F>
struct fake_list {
  std::vector<F> objects;
  int *destroyed = nullptr;  // counts the destructions of the objects it makes

  template <class P>
  bool step(P **cursor) {
    const size_t next = *cursor ? static_cast<F *>(*cursor)->position + 1 : 0;
    if (next >= objects.size()) return false;
    *cursor = make(next);
    return true;
  }
  F *make(size_t i) {
    F *f = new F(objects[i]);
    f->position = i;
    f->destroyed = destroyed;
    return f;
  }
  template <class P>
  F *copy(const P *src) {
    F *f = new F(*static_cast<const F *>(src));
    f->destroyed = destroyed;
    return f;
  }
};

class MZL_INTERNAL fake_host_platform : public mzl::host_handle_platform {
 public:
  vlx_error_code_t fetch(uint32_t value, vlx_error_t *err) override {
    ++fetches[value];
    if (fail) return mzl::set_error(fail, err);
    if (provides.count(value)) available |= 1u << value;
    return 0;
  }
  std::map<uint32_t, int> fetches;
  std::set<uint32_t> provides;
  uint32_t fail = 0;
};

class MZL_INTERNAL fake_cluster_platform : public mzl::cluster_handle_platform {
 public:
  vlx_error_code_t fetch(uint32_t value, vlx_error_t *) override {
    ++fetches[value];
    if (provides.count(value)) available |= 1u << value;
    return 0;
  }
  std::map<uint32_t, int> fetches;
  std::set<uint32_t> provides;
};

// Hands out the fakes above; what a test leaves empty answers as this host
// does. Platform objects it makes belong to the handles that take them.
class MZL_INTERNAL fake_factory : public mzl::os_platform_factory {
 public:
  vlx_error_code_t create_host(mzl::host_handle_platform **out, vlx_error_t *err) override {
    if (!host) return os_platform_factory::create_host(out, err);
    *out = host.release();
    return 0;
  }
  vlx_error_code_t create_cluster(mzl::cluster_handle_platform **out, vlx_error_t *err) override {
    if (!cluster) return os_platform_factory::create_cluster(out, err);
    *out = cluster.release();
    return 0;
  }

  bool is_disk(const char *path) override { return paths.count(path) != 0; }
  vlx_error_code_t disk_from_path(mzl::disk_handle_platform **out, vlx_error_t *err, const char *path) override {
    if (create_error) return mzl::set_error(create_error, err);
    if (paths.count(path) && !disks.objects.empty()) *out = disks.make(0);
    return 0;
  }
  vlx_error_code_t disk_from_copy(mzl::disk_handle_platform **out, const mzl::disk_handle_platform *src,
                                  vlx_error_t *) override {
    *out = disks.copy(src);
    return 0;
  }
  bool disk_iterate(mzl::disk_handle_platform **cursor, vlx_error_t *err) override {
    if (iterate_error) {
      mzl::set_error(iterate_error, err);
      return false;
    }
    return disks.step(cursor);
  }

  vlx_error_code_t extent_from_path(mzl::extent_handle_platform **out, void *context, vlx_error_t *,
                                    const char *) override {
    seen_context = context;
    if (!extents.objects.empty()) *out = extents.make(0);
    return 0;
  }
  vlx_error_code_t extent_from_copy(mzl::extent_handle_platform **out, const mzl::extent_handle_platform *src,
                                    vlx_error_t *) override {
    *out = extents.copy(src);
    return 0;
  }
  bool extent_iterate_used_by_pool(mzl::extent_handle_platform **cursor, mzl::pool_handle_platform *pool,
                                   vlx_error_t *) override {
    seen_parent = pool;
    return extents.step(cursor);
  }

  bool raid_iterate(mzl::raid_handle_platform **cursor, vlx_error_t *) override { return raids.step(cursor); }
  vlx_error_code_t raid_from_copy(mzl::raid_handle_platform **out, const mzl::raid_handle_platform *src,
                                  vlx_error_t *) override {
    *out = raids.copy(src);
    return 0;
  }
  vlx_error_code_t pool_volume_from_copy(mzl::pool_volume_handle_platform **out,
                                         const mzl::pool_volume_handle_platform *src, vlx_error_t *) override {
    *out = volumes.copy(src);
    return 0;
  }
  bool pool_iterate(mzl::pool_handle_platform **cursor, vlx_error_t *) override { return pools.step(cursor); }
  bool pool_volume_iterate_from_pool(mzl::pool_volume_handle_platform **cursor, mzl::pool_handle_platform *pool,
                                     vlx_error_t *) override {
    seen_parent = pool;
    return volumes.step(cursor);
  }
  vlx_error_code_t file_system_from_pool_volume(mzl::file_system_handle_platform **out,
                                                const mzl::pool_volume_handle_platform *,
                                                vlx_error_t *err) override {
    if (file_systems.objects.empty()) return os_platform_factory::file_system_from_pool_volume(out, nullptr, err);
    *out = file_systems.make(0);
    return 0;
  }

  std::unique_ptr<fake_host_platform> host;
  std::unique_ptr<fake_cluster_platform> cluster;
  fake_list<fake_disk> disks;
  fake_list<fake_extent> extents;
  fake_list<fake_raid> raids;
  fake_list<fake_pool> pools;
  fake_list<fake_pool_volume> volumes;
  fake_list<fake_file_system> file_systems;
  std::set<std::string> paths;
  uint32_t create_error = 0;
  uint32_t iterate_error = 0;
  void *seen_context = nullptr;
  const void *seen_parent = nullptr;
};

// The library fixture with a fake factory installed.
class platform_fixture : public library_fixture {
 protected:
  void SetUp() override {
    library_fixture::SetUp();
    mzl::set_platform_factory(&factory);
  }
  void TearDown() override {
    mzl::set_platform_factory(nullptr);
    library_fixture::TearDown();
  }
  fake_factory factory;
};

// Plays recorded output of the cluster tools back: one entry per command
// text as it is started (with its error output dropped), its lines, its exit
// status, or that it cannot start. Commands without an entry print nothing
// and exit 1; every start is logged.
class MZL_INTERNAL recorded_runner : public mzl::command_runner {
 public:
  struct recording {
    std::string output;
    int status = 0;
    bool startable = true;
  };

  FILE *start(const std::string &command) override {
    started.push_back(command);
    recording r;
    r.status = 1;
    auto it = recordings.find(command);
    if (it != recordings.end()) r = it->second;
    if (!r.startable) return nullptr;
    FILE *f = std::tmpfile();
    if (!f) return nullptr;
    std::fwrite(r.output.data(), 1, r.output.size(), f);
    std::rewind(f);
    status_[f] = r.status;
    return f;
  }
  int finish(FILE *output) override {
    std::fclose(output);
    int s = status_[output];
    status_.erase(output);
    return s;
  }

  // Records `command` (as the library names it, before its error output is
  // dropped).
  void record(const std::string &command, std::string output, int status = 0) {
    recordings[command + " 2>/dev/null"] = recording{std::move(output), status, true};
  }
  void unstartable(const std::string &command) { recordings[command + " 2>/dev/null"] = recording{"", 0, false}; }

  std::map<std::string, recording> recordings;
  std::vector<std::string> started;

 private:
  std::map<FILE *, int> status_;
};

}  // namespace mzl_test
