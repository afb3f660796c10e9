#include "device_tree.h"

#include <cstdlib>
#include <cstring>

namespace vlx_status {

namespace {

// The library's code for a module whose device lock another process holds.
constexpr int32_t kLockedByOther = 87;

constexpr uint16_t kMaxEntries = UINT16_MAX;

struct build_call {
  device_tree *tree;
  bool show_unavailable;
  bool unavailable_detail;
  FILE *out;
  FILE *errors;
  const status_library &lib;
};

void destroy_handle(const status_library &lib, mzl_handle_t *handle) {
  if (!*handle) return;
  vlx_error_t err{};
  lib.destroy(handle, &err);
  *handle = nullptr;
}

// Appends `item` to a pointer array that grows by one; false (nothing
// changed) when memory runs out or the count is full.
template <typename T>
bool append(T **&array, uint16_t &count, T *item) {
  if (count == kMaxEntries) return false;
  void *grown = std::realloc(array, sizeof(T *) * (size_t(count) + 1));
  if (!grown) return false;
  array = static_cast<T **>(grown);
  array[count++] = item;
  return true;
}

template <typename T>
T *new_entry() {
  return static_cast<T *>(std::calloc(1, sizeof(T)));
}

// Counts a new adapter by its board kind; only the low 32 bits of the kind
// name it.
void count_board_kind(device_tree *tree, mzl_handle_t adapter) {
  vlx_error_t err{};
  if (!mzl_has_board_kind(adapter, &err)) {
    ++tree->unknown_adapter_count;
    return;
  }
  switch (uint32_t(mzl_board_kind(adapter, &err))) {
    case 0: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 14: case 15:
      ++tree->plain_adapter_count;
      break;
    case 2:
      ++tree->tessaly_adapter_count;
      break;
    case 1: case 13:
      ++tree->duo_adapter_count;
      break;
    case 3: case 4:
      ++tree->brannock_adapter_count;
      break;
    default:
      ++tree->unknown_adapter_count;
      break;
  }
}

adapter_entry *find_adapter(device_tree *tree, const char *serial) {
  for (uint16_t i = 0; i < tree->adapter_count; ++i) {
    adapter_entry *a = tree->adapters[i];
    if (!a->unknown && std::strncmp(a->serial, serial, adapter_serial_chars) == 0) return a;
  }
  return nullptr;
}

// A new adapter entry holding `*adapter` (the entry takes it); null, with
// the handle destroyed, when there is no memory for it.
adapter_entry *add_adapter(build_call &b, mzl_handle_t *adapter, const char *serial) {
  adapter_entry *a = new_entry<adapter_entry>();
  if (!a || !append(b.tree->adapters, b.tree->adapter_count, a)) {
    std::free(a);
    destroy_handle(b.lib, adapter);
    return nullptr;
  }
  a->handle = *adapter;
  *adapter = nullptr;
  if (serial) {
    std::strncpy(a->serial, serial, adapter_serial_chars);
    a->serial[adapter_serial_chars] = '\0';
  } else {
    a->unknown = 1;
  }
  return a;
}

// Walks the module's storage units into its entry. A unit that cannot be
// kept stays the walk's cursor until the next step, then is destroyed.
void add_vsus(build_call &b, module_entry *m) {
  vlx_error_t err{};
  void *cursor = nullptr;
  mzl_handle_t pending = nullptr;
  while (b.lib.vsu_iterate(m->handle, &cursor, 0, &err)) {
    destroy_handle(b.lib, &pending);
    vsu_entry *v = new_entry<vsu_entry>();
    if (!v || !append(m->vsus, m->vsu_count, v)) {
      std::free(v);
      pending = cursor;
      continue;
    }
    v->handle = cursor;
    print_vsu_field(v->handle, v->slots, b.show_unavailable, b.unavailable_detail, nullptr);
  }
  destroy_handle(b.lib, &pending);
}

// Files an open module under its adapter (found by serial number when
// `search` is set, else always a new one) and fills its texts. The tree
// takes the handle.
void add_module(build_call &b, mzl_handle_t nbm, bool search) {
  vlx_error_t err{};
  mzl_handle_t adapter = nullptr;
  const bool identified = b.lib.adapter_create(nbm, &adapter, &err) == 0 && adapter &&
                          b.lib.open(adapter, &err) == 0 && mzl_has_serial_number(adapter, &err);
  adapter_entry *a = nullptr;
  if (identified) {
    const char *serial = mzl_serial_number(adapter, &err);
    if (!serial) serial = "";
    a = search ? find_adapter(b.tree, serial) : nullptr;
    if (a) {
      destroy_handle(b.lib, &adapter);
    } else if ((a = add_adapter(b, &adapter, serial))) {
      print_adapter_field(a->handle, a->slots, b.show_unavailable, b.unavailable_detail, nullptr, b.errors, b.lib);
      count_board_kind(b.tree, a->handle);
    }
  } else {
    a = add_adapter(b, &adapter, nullptr);
  }
  module_entry *m = a ? new_entry<module_entry>() : nullptr;
  if (!m || !append(a->modules, a->module_count, m)) {
    std::free(m);
    destroy_handle(b.lib, &nbm);
    return;
  }
  m->handle = nbm;
  add_vsus(b, m);
  print_nbm_field(m->handle, m->slots, b.show_unavailable, b.unavailable_detail, nullptr, b.errors, b.lib);
}

bool is_locked(const vlx_error_t &err) { return err.code == kLockedByOther && err.domain == 0; }

// Every module the library walks. A module that is not kept stays the
// walk's cursor until the next step and is destroyed after it: the library
// finds the next module from the previous one.
bool add_all_modules(build_call &b) {
  vlx_error_t err{};
  void *cursor = nullptr;
  mzl_handle_t pending = nullptr;
  while (b.lib.nbm_iterate(&cursor, 0, &err)) {
    destroy_handle(b.lib, &pending);
    vlx_error_t open_err{};
    if (b.lib.open(cursor, &open_err) != 0) {
      if (is_locked(open_err)) {
        std::fprintf(b.errors, "Error: %s\n", open_err.message);
        ++b.tree->locked_count;
      }
      pending = cursor;
      continue;
    }
    ++b.tree->opened_count;
    add_module(b, cursor, true);
  }
  destroy_handle(b.lib, &pending);
  if (err.code != 0 || err.domain != 0) {
    std::fprintf(b.errors, "Failed to iterate Nubrim: %s\n", err.message);
    return false;
  }
  return true;
}

bool add_named_module(build_call &b, const char *device) {
  vlx_error_t err{};
  void *nbm = nullptr;
  if (b.lib.nbm_create_by_name(device, &nbm, &err) != 0 || !nbm || b.lib.open(nbm, &err) != 0) {
    if (is_locked(err)) {
      std::fprintf(b.errors, "Error: %s\n", err.message);
      ++b.tree->locked_count;
    } else {
      std::fprintf(b.out, "Error: could not open device '%s'.  Check that device exists.\n", device);
    }
    destroy_handle(b.lib, &nbm);
    return false;
  }
  ++b.tree->opened_count;
  add_module(b, nbm, false);
  return true;
}

}  // namespace

device_tree *build_device_tree(const char *device, bool show_unavailable, bool unavailable_detail, FILE *out,
                               FILE *errors, const status_library &lib) {
  device_tree *tree = new_entry<device_tree>();
  if (!tree) return nullptr;
  build_call b{tree, show_unavailable, unavailable_detail, out, errors, lib};
  vlx_error_t err{};
  mzl_handle_t host = nullptr;
  if (lib.host_create(&host, &err) == 0 && host)
    print_host_field(host, tree->host_slots, show_unavailable, unavailable_detail, nullptr);
  destroy_handle(lib, &host);
  mzl_handle_t cluster = nullptr;
  if (lib.create_cluster_handle(&cluster, &err) == 0 && cluster)
    print_cluster_field(cluster, tree->cluster_slots, show_unavailable, unavailable_detail, nullptr);
  destroy_handle(lib, &cluster);
  const bool built = device ? add_named_module(b, device) : add_all_modules(b);
  if (!built) {
    free_device_tree(tree, lib);
    return nullptr;
  }
  return tree;
}

void free_device_tree(device_tree *tree, const status_library &lib) {
  if (!tree) return;
  for (uint16_t i = 0; i < tree->adapter_count; ++i) {
    adapter_entry *a = tree->adapters[i];
    for (uint16_t j = 0; j < a->module_count; ++j) {
      module_entry *m = a->modules[j];
      for (uint16_t k = 0; k < m->vsu_count; ++k) {
        vsu_entry *v = m->vsus[k];
        free_field_slots(v->slots, vsu_field_count);
        destroy_handle(lib, &v->handle);
        std::free(v);
        m->vsus[k] = nullptr;
      }
      std::free(m->vsus);
      m->vsus = nullptr;
      free_field_slots(m->slots, nbm_field_count);
      destroy_handle(lib, &m->handle);
      std::free(m);
      a->modules[j] = nullptr;
    }
    std::free(a->modules);
    a->modules = nullptr;
    free_field_slots(a->slots, adapter_field_count);
    destroy_handle(lib, &a->handle);
    std::free(a);
    tree->adapters[i] = nullptr;
  }
  std::free(tree->adapters);
  tree->adapters = nullptr;
  free_field_slots(tree->cluster_slots, cluster_field_count);
  free_field_slots(tree->host_slots, host_field_count);
  std::free(tree);
}

}  // namespace vlx_status
