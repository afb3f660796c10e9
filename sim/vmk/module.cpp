// The module loader: registration, module parameters, the load and unload
// order, and the compatibility layer's module glue.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "vmk/mem.h"

namespace vmksim {

namespace {

// One registered module, keyed by its id in Loader::modules. The heap is only a recorded handle:
// erasing the record does not destroy it.
struct ModuleRec {
  const vmk_ModuleInfo *info = nullptr;
  vmk_HeapID heap = VMK_INVALID_HEAP_ID;
  bool vmklnx_registered = false;
};

// Loader state, guarded by `m`. `loading` is set only while a load runs the module's init code,
// and ties a vmk_ModuleRegister call to its module info. The two fail flags are one-shot: the next
// matching call clears its flag and fails.
struct Loader {
  std::mutex m;
  std::map<vmk_ModuleID, ModuleRec> modules;
  const vmk_ModuleInfo *loading = nullptr;
  vmk_ModuleID next_id = 0x2a;
  bool register_fail = false;
  bool vmklnx_fail = false;
  // A deque, because appending never moves the strings already in it, so the c_str() pointers
  // stored in modules' variables stay valid. Nothing here removes entries, not even modules_reset.
  std::deque<std::string> charp_values;  // texts handed to VMK_PARAM_CHARP
};

Loader &loader() {
  // Allocated once and never deleted, so it can still be used while static objects are being
  // destroyed.
  static Loader *l = new Loader();
  return *l;
}

// `name` need not end at `len`, as it usually points into "name=value". Comparing the length first
// keeps "deb" from matching a parameter called "debug".
const vmk_ModuleParam *find_param(const vmk_ModuleInfo *info, const char *name, size_t len) {
  for (size_t i = 0; i < info->nparams; i++) {
    const vmk_ModuleParam &p = info->params[i];
    if (std::strlen(p.name) == len && std::strncmp(p.name, name, len) == 0) return &p;
  }
  return nullptr;
}

bool parse_long(const char *v, long lo, long hi, long *out) {
  if (*v == '\0') return false;
  errno = 0;
  char *end = nullptr;
  // Base 0 takes the C prefixes: "0x10" is 16 and "010" is 8. Empty text was refused above, as
  // strtol would report it as 0 without an error, and trailing text such as "5k" fails on *end.
  long x = std::strtol(v, &end, 0);
  if (errno != 0 || *end != '\0' || x < lo || x > hi) return false;
  *out = x;
  return true;
}

// Checks a value; with apply, stores it too.
bool set_param(const vmk_ModuleParam &p, const char *v, bool apply) {
  long x = 0;
  switch (p.type) {
    case VMK_PARAM_INT:
      if (!parse_long(v, INT_MIN, INT_MAX, &x)) return false;
      if (apply) *static_cast<int *>(p.addr) = static_cast<int>(x);
      return true;
    case VMK_PARAM_UINT:
      // Parsed as signed, so "-1" falls below the lower bound and is refused instead of wrapping
      // to a huge value.
      if (!parse_long(v, 0, static_cast<long>(UINT_MAX), &x)) return false;
      if (apply) *static_cast<unsigned int *>(p.addr) = static_cast<unsigned int>(x);
      return true;
    case VMK_PARAM_LONG:
      if (!parse_long(v, LONG_MIN, LONG_MAX, &x)) return false;
      if (apply) *static_cast<long *>(p.addr) = x;
      return true;
    case VMK_PARAM_STRING: {
      size_t n = std::strlen(v);
      // One byte is kept for the terminator: a size of 8 takes at most 7 characters. An empty
      // value is accepted.
      if (p.size == 0 || n >= p.size) return false;
      if (apply) {
        // Clearing the whole buffer supplies the terminator and leaves no tail of a longer earlier
        // value.
        std::memset(p.addr, 0, p.size);
        std::memcpy(p.addr, v, n);
      }
      return true;
    }
    case VMK_PARAM_CHARP:
      if (apply) {
        loader().charp_values.emplace_back(v);
        *static_cast<const char **>(p.addr) = loader().charp_values.back().c_str();
      }
      return true;
    default:
      return false;
  }
}

// Every "name=value" against the module's table; with apply, each is set
// too. False with the reason at the first that is not one of its parameters
// or not a value it takes.
bool pass_params(const vmk_ModuleInfo *info, size_t nparams, const char *const *params, bool apply,
                 std::string *why) {
  for (size_t i = 0; i < nparams; i++) {
    // Splits at the first '=', so "opts=a=b" sets opts to "a=b".
    const char *eq = std::strchr(params[i], '=');
    char text[512];
    if (!eq) {
      std::snprintf(text, sizeof text, "module %s: bad parameter '%s'", info->name, params[i]);
      *why = text;
      return false;
    }
    const vmk_ModuleParam *p = find_param(info, params[i], static_cast<size_t>(eq - params[i]));
    if (!p) {
      std::snprintf(text, sizeof text, "module %s: unknown parameter '%.*s'", info->name,
                    static_cast<int>(eq - params[i]), params[i]);
      *why = text;
      return false;
    }
    // set_param takes no lock itself but may append to charp_values, so the loader lock is held
    // around it. It is taken anew for each parameter.
    std::lock_guard<std::mutex> g(loader().m);
    if (!set_param(*p, eq + 1, apply)) {
      std::snprintf(text, sizeof text, "module %s: bad value for parameter %s: '%s'", info->name, p->name, eq + 1);
      *why = text;
      return false;
    }
  }
  return true;
}

}  // namespace

// Drops all records and disarms both injected failures. next_id is left alone, so ids given out
// before a reset are not reused after it.
void modules_reset() {
  Loader &l = loader();
  std::lock_guard<std::mutex> g(l.m);
  l.modules.clear();
  l.loading = nullptr;
  l.register_fail = false;
  l.vmklnx_fail = false;
}

}  // namespace vmksim

using namespace vmksim;

// Works only from a module's early_init or init, while `loading` is set. Each module info can hold
// one id at a time; a second call during the same load gives VMK_EXISTS.
VMK_ReturnStatus vmk_ModuleRegister(vmk_ModuleID *id, vmk_uint32 apiVersion) {
  ensure_host();
  Loader &l = loader();
  std::lock_guard<std::mutex> g(l.m);
  if (l.register_fail) {
    l.register_fail = false;
    return VMK_FAILURE;
  }
  if (!id || !l.loading) return VMK_BAD_PARAM;
  if (apiVersion != VMK_MODULE_API_VERSION) return VMK_NOT_SUPPORTED;
  for (auto &kv : l.modules) {
    if (kv.second.info == l.loading) return VMK_EXISTS;
  }
  vmk_ModuleID nid = l.next_id++;
  l.modules[nid].info = l.loading;
  *id = nid;
  return VMK_OK;
}

VMK_ReturnStatus vmk_ModuleUnregister(vmk_ModuleID id) {
  Loader &l = loader();
  std::lock_guard<std::mutex> g(l.m);
  return l.modules.erase(id) ? VMK_OK : VMK_NOT_FOUND;
}

VMK_ReturnStatus vmk_ModuleGetName(vmk_ModuleID id, char *name, vmk_uint32 len) {
  Loader &l = loader();
  std::lock_guard<std::mutex> g(l.m);
  auto it = l.modules.find(id);
  if (it == l.modules.end()) return VMK_NOT_FOUND;
  if (!name || len == 0) return VMK_BAD_PARAM;
  // A name longer than the buffer is cut to len - 1 characters and still terminated.
  std::snprintf(name, len, "%s", it->second.info->name);
  return VMK_OK;
}

VMK_ReturnStatus vmk_ModuleSetHeapID(vmk_ModuleID id, vmk_HeapID heap) {
  Loader &l = loader();
  std::lock_guard<std::mutex> g(l.m);
  auto it = l.modules.find(id);
  if (it == l.modules.end()) return VMK_NOT_FOUND;
  it->second.heap = heap;
  return VMK_OK;
}

// An unknown id and a module that has set no heap give the same answer.
vmk_HeapID vmk_ModuleGetHeapID(vmk_ModuleID id) {
  Loader &l = loader();
  std::lock_guard<std::mutex> g(l.m);
  auto it = l.modules.find(id);
  return it == l.modules.end() ? VMK_INVALID_HEAP_ID : it->second.heap;
}

vmk_MA vmk_MachMemMaxAddr(void) { return VMK_SIM_MACH_MEM_MAX_ADDR; }

void vmk_ScsiGetSystemLimits(vmk_ScsiSystemLimits *limits) {
  limits->maxDevices = VMK_SIM_SCSI_MAX_DEVICES;
  limits->maxPaths = VMK_SIM_SCSI_MAX_PATHS;
}

vmk_MemPool vmklnx_parent_mempool(void) { return vmk_MemPoolGetRoot(); }

// Needs an id from vmk_ModuleRegister first. The id is stored in the module because
// vmklnx_unregister_module finds the record through it.
int vmklnx_register_module(struct module *module, vmk_ModuleID id) {
  Loader &l = loader();
  std::lock_guard<std::mutex> g(l.m);
  if (l.vmklnx_fail) {
    l.vmklnx_fail = false;
    return VMK_FAILURE;
  }
  auto it = l.modules.find(id);
  if (!module || it == l.modules.end()) return VMK_BAD_PARAM;
  if (it->second.vmklnx_registered) return VMK_EXISTS;
  it->second.vmklnx_registered = true;
  module->moduleID = id;
  return VMK_OK;
}

int vmklnx_unregister_module(struct module *module) {
  Loader &l = loader();
  std::lock_guard<std::mutex> g(l.m);
  if (!module) return VMK_BAD_PARAM;
  auto it = l.modules.find(module->moduleID);
  // Once vmk_ModuleUnregister has erased the record, this gives VMK_NOT_FOUND, so the
  // compatibility layer has to unregister first.
  if (it == l.modules.end() || !it->second.vmklnx_registered) return VMK_NOT_FOUND;
  it->second.vmklnx_registered = false;
  return VMK_OK;
}

void vmklnx_rcu_init(void) {}
void vmklnx_rcu_cleanup(void) {}

// ---------------------------------------------------------------------------
// Loading and unloading.
static void forget_module(const vmk_ModuleInfo *info) {
  Loader &l = loader();
  std::lock_guard<std::mutex> g(l.m);
  // Matches by info, not id, so it does nothing if the module already unregistered itself. erase
  // returns the next iterator, which keeps the loop valid.
  for (auto it = l.modules.begin(); it != l.modules.end();) {
    it = it->second.info == info ? l.modules.erase(it) : std::next(it);
  }
  if (l.loading == info) l.loading = nullptr;
}

VMK_ReturnStatus vmk_sim_module_load(const vmk_ModuleInfo *info, size_t nparams, const char *const *params,
                                     int *result) {
  ensure_host();
  if (result) *result = 0;
  if (!info || !info->init) return VMK_BAD_PARAM;
  Loader &l = loader();
  // Every parameter is checked before any is set or any code runs.
  std::string why;
  if (!pass_params(info, nparams, params, false, &why)) {
    vmk_LogNoLevel(VMK_LOG_ERROR, "%s\n", why.c_str());
    return VMK_BAD_PARAM;
  }
  // The result is ignored because the same texts passed the same checks just above. If a parameter
  // is given twice, the last value stays.
  pass_params(info, nparams, params, true, &why);
  {
    std::lock_guard<std::mutex> g(l.m);
    for (auto &kv : l.modules) {
      if (kv.second.info == info) return VMK_EXISTS;
    }
    // The lock is released before the module's code runs: that code calls vmk_ModuleRegister,
    // which takes the same non-recursive mutex.
    l.loading = info;
  }
  int r = info->early_init ? info->early_init() : 0;
  // A failed early_init runs no cleanup hook, whereas a failed init below runs late_cleanup but
  // not cleanup.
  if (r != 0) {
    forget_module(info);
    if (result) *result = r;
    return VMK_FAILURE;
  }
  r = info->init();
  if (r != 0) {
    if (info->late_cleanup) info->late_cleanup();
    forget_module(info);
    if (result) *result = r;
    return VMK_FAILURE;
  }
  std::lock_guard<std::mutex> g(l.m);
  // From here on, vmk_ModuleRegister is refused until another load starts.
  l.loading = nullptr;
  return VMK_OK;
}

VMK_ReturnStatus vmk_sim_module_params_check(const vmk_ModuleInfo *info, size_t nparams, const char *const *params,
                                             char *why, size_t why_len) {
  // Leaves `why` as an empty string on success and when info is null.
  if (why && why_len) why[0] = '\0';
  if (!info) return VMK_BAD_PARAM;
  std::string reason;
  if (pass_params(info, nparams, params, false, &reason)) return VMK_OK;
  if (why && why_len) std::snprintf(why, why_len, "%s", reason.c_str());
  return VMK_BAD_PARAM;
}

VMK_ReturnStatus vmk_sim_module_unload(const vmk_ModuleInfo *info, int *result) {
  if (result) *result = 0;
  if (!info) return VMK_BAD_PARAM;
  // Both hooks run without the loader lock and before the record is dropped, so they can still use
  // the module's id and unregister it themselves.
  if (info->cleanup) info->cleanup();
  int r = info->late_cleanup ? info->late_cleanup() : 0;
  // A nonzero late_cleanup result is only reported through `result`; the module is forgotten and
  // VMK_OK returned all the same.
  if (result) *result = r;
  forget_module(info);
  return VMK_OK;
}

VMK_ReturnStatus vmk_sim_module_param_get(const vmk_ModuleInfo *info, const char *name, char *buf, size_t len) {
  if (!info || !name || !buf || len == 0) return VMK_BAD_PARAM;
  buf[0] = '\0';
  const vmk_ModuleParam *p = find_param(info, name, std::strlen(name));
  if (!p) return VMK_NOT_FOUND;
  switch (p->type) {
    case VMK_PARAM_INT:
      std::snprintf(buf, len, "%d", *static_cast<const int *>(p->addr));
      break;
    case VMK_PARAM_UINT:
      std::snprintf(buf, len, "%u", *static_cast<const unsigned int *>(p->addr));
      break;
    case VMK_PARAM_LONG:
      std::snprintf(buf, len, "%ld", *static_cast<const long *>(p->addr));
      break;
    case VMK_PARAM_STRING:
      // The precision stops the read at the parameter's size, even if the module filled its buffer
      // without a terminator.
      std::snprintf(buf, len, "%.*s", static_cast<int>(p->size), static_cast<const char *>(p->addr));
      break;
    case VMK_PARAM_CHARP: {
      const char *s = *static_cast<const char *const *>(p->addr);
      // A null pointer reads back as an empty string, the same as a parameter set to "".
      std::snprintf(buf, len, "%s", s ? s : "");
      break;
    }
    default:
      return VMK_BAD_PARAM;
  }
  return VMK_OK;
}

const vmk_ModuleInfo *vmk_sim_module_by_id(vmk_ModuleID id) {
  Loader &l = loader();
  std::lock_guard<std::mutex> g(l.m);
  auto it = l.modules.find(id);
  return it == l.modules.end() ? nullptr : it->second.info;
}

void vmk_sim_module_register_fail_next(void) {
  ensure_host();
  std::lock_guard<std::mutex> g(loader().m);
  loader().register_fail = true;
}

void vmk_sim_vmklnx_register_fail_next(void) {
  ensure_host();
  std::lock_guard<std::mutex> g(loader().m);
  loader().vmklnx_fail = true;
}
