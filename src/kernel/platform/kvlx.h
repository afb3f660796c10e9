// Every header of the driver's platform layer.
#pragma once

#include "platform/kvlx_log.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_state.h"
#include "platform/module_params.h"

#if __has_include("platform/kvlx_vmalloc.h")
#include "platform/kvlx_vmalloc.h"
#endif
#if __has_include("platform/kvlx_mem.h")
#include "platform/kvlx_mem.h"
#endif
#if __has_include("platform/kvlx_sgl.h")
#include "platform/kvlx_sgl.h"
#endif
#if __has_include("platform/kvlx_pci.h")
#include "platform/kvlx_pci.h"
#endif
#if __has_include("platform/kvlx_csr.h")
#include "platform/kvlx_csr.h"
#endif
#if __has_include("platform/kvlx_irq.h")
#include "platform/kvlx_irq.h"
#endif
#if __has_include("platform/kvlx_config.h")
#include "platform/kvlx_config.h"
#endif
#if __has_include("platform/kvlx_info.h")
#include "platform/kvlx_info.h"
#endif
#if __has_include("platform/kvlx_ctl.h")
#include "platform/kvlx_ctl.h"
#endif
#if __has_include("platform/kvlx_scsi.h")
#include "platform/kvlx_scsi.h"
#endif
