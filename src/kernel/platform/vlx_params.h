// Every tunable variable of the driver: the module parameters and the
// internal variables of the configuration table.
#pragma once

#include "platform/vlx_params.def"

#define VLX_PARAM_DECL_PARAM_INT(name) extern int name;
#define VLX_PARAM_DECL_PARAM_STR(name) extern char name[VLX_CONFIG_STRING_BYTES];
#define VLX_PARAM_DECL_VAR_INT(name) extern int name;
#define VLX_PARAM_DECL_VAR_STR(name) extern char name[VLX_CONFIG_STRING_BYTES];
#define VLX_PARAM_DECL_CONST_INT(name)
#define VLX_PARAM_DECL_CONST_STR(name)
#define VLX_PARAM_DECL(KEY, name, type, def, mn, mx, access, backing, desc) \
  VLX_PARAM_DECL_##backing##_##type(name)
VLX_CONFIG_TABLE(VLX_PARAM_DECL)
#define VLX_PARAM_DECL_EXTRA(name, def, has, desc) extern int name;
VLX_EXTRA_PARAMS(VLX_PARAM_DECL_EXTRA)

// Puts every tunable back to its built-in default (a fresh load).
void vlx_module_params_reset(void);
