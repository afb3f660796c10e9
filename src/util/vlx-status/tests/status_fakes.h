// Test support of the status tool: test handles scripted by attribute name,
// a slot array that frees its texts, a captured stream, and a scripted
// device library that hands out test handles and counts what it destroys.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "device_tree.h"
#include "mzl/handles/testing/fake_handles.h"
#include "status_fields.h"
#include "status_library.h"

namespace status_test {

using mzl_test::value;

using mzl_test::field_id;

// The position of `name` in a group's name list.
template <size_t N>
uint64_t index_of(const std::array<const char *, N> &names, const char *name) {
  uint64_t i = 0;
  EXPECT_TRUE(vlx_status::find_field_index(names.data(), N, name, &i)) << name;
  return i;
}

template <size_t N>
struct slot_array {
  char *slots[N] = {};
  ~slot_array() { vlx_status::free_field_slots(slots, N); }
  size_t filled() const {
    size_t n = 0;
    for (char *s : slots) n += s != nullptr;
    return n;
  }
  // The slot's text, or "(null)".
  std::string text(uint64_t i) const { return slots[i] ? slots[i] : "(null)"; }
};

// A stream whose text the test reads.
class captured {
 public:
  captured() : file_(std::tmpfile()) {}
  ~captured() {
    if (file_) std::fclose(file_);
  }
  FILE *file() { return file_; }
  std::string text() {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE *file_;
};

// The library's tables built and locked (access 0, as the tool runs), the
// local time zone UTC.
class status_fixture : public mzl_test::library_fixture {
 protected:
  void SetUp() override {
    library_fixture::SetUp();
    const char *tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    library_fixture::TearDown();
  }

  // An openable test handle of `kind` holding the named values.
  mzl_test::fake_handle *handle(uint64_t kind, const std::map<std::string, value> &values = {}) {
    mzl_test::fake_handle *h = make(kind);
    h->openable = true;
    for (const auto &[name, v] : values) h->script[field_id(name.c_str(), kind)] = v;
    return h;
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// ---- Trees of test handles ------------------------------------------------

using values = std::map<std::string, value>;
// Slot texts a case sets over what the table made; null empties the slot.
using slot_overrides = std::map<std::string, const char *>;

template <size_t N>
void override_slots(char **slots, const std::array<const char *, N> &names, const slot_overrides &o) {
  for (const auto &[name, text] : o) {
    const uint64_t i = index_of(names, name.c_str());
    std::free(slots[i]);
    slots[i] = nullptr;
    if (text) vlx_status::set_field_text(slots, i, text, std::strlen(text));
  }
}

inline vlx_error_code_t forget_handle(mzl_handle_t *h, vlx_error_t *) {
  *h = nullptr;
  return 0;
}

// The test owns the handles: freeing a tree only lets go of them.
inline const vlx_status::status_library keep_handles = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, forget_handle};

// A device tree built by the test: each entry holds a test handle with the
// given values and the texts the real field table made of them (with the
// fixture's unavailable switches), over which a case may set its own.
class tree_fixture : public status_fixture {
 protected:
  void SetUp() override {
    status_fixture::SetUp();
    reset();
  }
  void TearDown() override {
    vlx_status::free_device_tree(tree_, keep_handles);
    tree_ = nullptr;
    status_fixture::TearDown();
  }
  void reset() {
    vlx_status::free_device_tree(tree_, keep_handles);
    tree_ = static_cast<vlx_status::device_tree *>(std::calloc(1, sizeof(vlx_status::device_tree)));
  }

  template <typename T>
  static void grow(T **&array, uint16_t &count, T *item) {
    array = static_cast<T **>(std::realloc(array, sizeof(T *) * (count + 1u)));
    array[count++] = item;
  }

  vlx_status::adapter_entry *adapter(const values &v, const slot_overrides &o = {}, bool unknown = false) {
    using namespace vlx_status;
    auto *a = static_cast<adapter_entry *>(std::calloc(1, sizeof(adapter_entry)));
    a->unknown = unknown;
    a->handle = handle(MZL_HANDLE_ADAPTER, v);
    if (!unknown) print_adapter_field(a->handle, a->slots, show_, detail_, nullptr);
    override_slots(a->slots, adapter_field_names, o);
    if (const char *s = a->slots[index_of(adapter_field_names, "serial_number")])
      std::snprintf(a->serial, sizeof a->serial, "%s", s);
    grow(tree_->adapters, tree_->adapter_count, a);
    return a;
  }
  vlx_status::module_entry *module(vlx_status::adapter_entry *a, const values &v, const slot_overrides &o = {}) {
    using namespace vlx_status;
    auto *m = static_cast<module_entry *>(std::calloc(1, sizeof(module_entry)));
    m->handle = handle(MZL_HANDLE_NBM, v);
    print_nbm_field(m->handle, m->slots, show_, detail_, nullptr);
    override_slots(m->slots, nbm_field_names, o);
    grow(a->modules, a->module_count, m);
    ++tree_->opened_count;
    return m;
  }
  vlx_status::vsu_entry *vsu(vlx_status::module_entry *m, const values &v) {
    using namespace vlx_status;
    auto *u = static_cast<vsu_entry *>(std::calloc(1, sizeof(vsu_entry)));
    u->handle = handle(MZL_HANDLE_VSU, v);
    print_vsu_field(u->handle, u->slots, show_, detail_, nullptr);
    grow(m->vsus, m->vsu_count, u);
    return u;
  }

  vlx_status::device_tree *tree_ = nullptr;
  bool show_ = false, detail_ = false;
};

// ---- The scripted library ------------------------------------------------

struct scripted_module {
  mzl_test::fake_handle *nbm = nullptr;
  vlx_error_t open_error{};                 // code 0: opens
  mzl_test::fake_handle *adapter = nullptr;  // null: adapter_create fails
  std::vector<mzl_test::fake_handle *> vsus;
};

struct library_script {
  std::vector<scripted_module> modules;  // in walk order
  std::map<std::string, size_t> names;   // device name -> module
  bool iterate_fails = false;
  mzl_test::fake_handle *host = nullptr;     // null: host_create fails
  mzl_test::fake_handle *cluster = nullptr;  // null: no cluster handle
  // What the tool destroyed, and how often.
  std::map<void *, int> destroyed;

  size_t next = 0;
  std::map<void *, size_t> vsu_next;

  const scripted_module *module_of(void *nbm) const {
    for (const auto &m : modules)
      if (m.nbm == nbm) return &m;
    return nullptr;
  }
};

inline library_script *&current_script() {
  static library_script *s = nullptr;
  return s;
}

inline void fail(vlx_error_t *err, int32_t code, const char *message) {
  if (!err) return;
  err->code = code;
  err->domain = 0;
  std::snprintf(err->message, sizeof err->message, "%s", message);
}

inline uint8_t scripted_nbm_iterate(void **cursor, uint8_t, vlx_error_t *err) {
  library_script &s = *current_script();
  std::memset(err, 0, sizeof *err);
  if (s.next < s.modules.size()) {
    *cursor = s.modules[s.next++].nbm;
    return 1;
  }
  *cursor = nullptr;
  if (s.iterate_fails) fail(err, 11, "Internal error.");
  return 0;
}

inline vlx_error_code_t scripted_create_by_name(const char *name, void **nbm, vlx_error_t *err) {
  library_script &s = *current_script();
  std::memset(err, 0, sizeof *err);
  auto it = s.names.find(name);
  if (it == s.names.end()) {
    *nbm = nullptr;
    fail(err, 2, "No such device.");
    return 2;
  }
  *nbm = s.modules[it->second].nbm;
  return 0;
}

inline vlx_error_code_t scripted_open(mzl_handle_t h, vlx_error_t *err) {
  const scripted_module *m = current_script()->module_of(h);
  if (m && m->open_error.code) {
    *err = m->open_error;
    return vlx_error_code_t(m->open_error.code);
  }
  return mzl_open(h, err);
}

inline vlx_error_code_t scripted_adapter_create(void *nbm, void **adapter, vlx_error_t *err) {
  std::memset(err, 0, sizeof *err);
  const scripted_module *m = current_script()->module_of(nbm);
  *adapter = m ? m->adapter : nullptr;
  if (*adapter) return 0;
  fail(err, 15, "The operation is not supported.");
  return 15;
}

inline uint8_t scripted_vsu_iterate(void *nbm, void **cursor, uint8_t, vlx_error_t *err) {
  library_script &s = *current_script();
  std::memset(err, 0, sizeof *err);
  const scripted_module *m = s.module_of(nbm);
  size_t &next = s.vsu_next[nbm];
  if (!*cursor) next = 0;
  if (!m || next >= m->vsus.size()) {
    *cursor = nullptr;
    return 0;
  }
  *cursor = m->vsus[next++];
  return 1;
}

inline vlx_error_code_t scripted_host_create(mzl_handle_t *host, vlx_error_t *err) {
  std::memset(err, 0, sizeof *err);
  *host = current_script()->host;
  if (*host) return 0;
  fail(err, 15, "The operation is not supported.");
  return 15;
}

inline vlx_error_code_t scripted_cluster_create(mzl_handle_t *cluster, vlx_error_t *err) {
  std::memset(err, 0, sizeof *err);
  *cluster = current_script()->cluster;
  if (*cluster) return 0;
  fail(err, 15, "The operation is not supported.");
  return 15;
}

inline vlx_error_code_t scripted_destroy(mzl_handle_t *h, vlx_error_t *err) {
  std::memset(err, 0, sizeof *err);
  if (!h || !*h) return 1;
  ++current_script()->destroyed[*h];
  *h = nullptr;
  return 0;
}

inline const vlx_status::status_library scripted_library = {
    scripted_nbm_iterate, scripted_create_by_name, scripted_open,        mzl_close,
    scripted_adapter_create, scripted_vsu_iterate, scripted_host_create, scripted_cluster_create,
    scripted_destroy,
};

}  // namespace status_test
