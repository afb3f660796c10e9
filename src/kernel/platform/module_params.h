// Module parameters read by the platform layer and the module entry; the
// host sets them before the module entry runs.
#pragma once

#include <stddef.h>

extern int make_assert_nonfatal;
extern int use_workqueue;
extern int auto_attach;
extern int kelvane_load_eb_map;
extern int background_attach;
extern int heap_initial;
extern int heap_max;

struct vmk_ModuleParam;
// The module's parameter table for the loader.
extern const struct vmk_ModuleParam vlx_module_params[];
extern const size_t vlx_module_nparams;
