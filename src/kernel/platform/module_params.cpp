// The module's tunable variables with their built-in defaults, and the
// parameter table the loader fills before the module entry runs. The rows
// come from the one list of tunables in vlx_params.def.
#include "platform/module_params.h"

#include "platform/vlx_params.h"
#include "vmk/vmkapi.h"

#define VLX_PARAM_DEF_PARAM_INT(name, def) int name = def;
#define VLX_PARAM_DEF_PARAM_STR(name, def) char name[VLX_CONFIG_STRING_BYTES] = "";
#define VLX_PARAM_DEF_VAR_INT(name, def) int name = def;
#define VLX_PARAM_DEF_VAR_STR(name, def) char name[VLX_CONFIG_STRING_BYTES] = "";
#define VLX_PARAM_DEF_CONST_INT(name, def)
#define VLX_PARAM_DEF_CONST_STR(name, def)
#define VLX_PARAM_DEF(KEY, name, type, def, mn, mx, access, backing, desc) \
  VLX_PARAM_DEF_##backing##_##type(name, def)
VLX_CONFIG_TABLE(VLX_PARAM_DEF)
#define VLX_PARAM_DEF_EXTRA(name, def, has, desc) int name = def;
VLX_EXTRA_PARAMS(VLX_PARAM_DEF_EXTRA)

#define VLX_PARAM_ROW_PARAM_INT(name, desc) {#name, VMK_PARAM_INT, &name, sizeof(int), desc},
#define VLX_PARAM_ROW_PARAM_STR(name, desc) \
  {#name, VMK_PARAM_STRING, name, VLX_CONFIG_STRING_BYTES, desc},
#define VLX_PARAM_ROW_VAR_INT(name, desc)
#define VLX_PARAM_ROW_VAR_STR(name, desc)
#define VLX_PARAM_ROW_CONST_INT(name, desc)
#define VLX_PARAM_ROW_CONST_STR(name, desc)
#define VLX_PARAM_ROW(KEY, name, type, def, mn, mx, access, backing, desc) \
  VLX_PARAM_ROW_##backing##_##type(name, desc)
#define VLX_PARAM_ROW_EXTRA(name, def, has, desc) {#name, VMK_PARAM_INT, &name, sizeof(int), desc},

const vmk_ModuleParam vlx_module_params[] = {
    VLX_CONFIG_TABLE(VLX_PARAM_ROW) VLX_EXTRA_PARAMS(VLX_PARAM_ROW_EXTRA)};
const size_t vlx_module_nparams = sizeof vlx_module_params / sizeof vlx_module_params[0];

#define VLX_PARAM_RESET_PARAM_INT(name, def) name = def;
#define VLX_PARAM_RESET_PARAM_STR(name, def) name[0] = 0;
#define VLX_PARAM_RESET_VAR_INT(name, def) name = def;
#define VLX_PARAM_RESET_VAR_STR(name, def) name[0] = 0;
#define VLX_PARAM_RESET_CONST_INT(name, def)
#define VLX_PARAM_RESET_CONST_STR(name, def)
#define VLX_PARAM_RESET(KEY, name, type, def, mn, mx, access, backing, desc) \
  VLX_PARAM_RESET_##backing##_##type(name, def)
#define VLX_PARAM_RESET_EXTRA(name, def, has, desc) name = def;

void vlx_module_params_reset(void) {
  VLX_CONFIG_TABLE(VLX_PARAM_RESET)
  VLX_EXTRA_PARAMS(VLX_PARAM_RESET_EXTRA)
}
