// The whole provider kit.
#pragma once

#include "cimkit/cimom.h"
#include "cimkit/handlers.h"
#include "cimkit/instance.h"
#include "cimkit/meta.h"
#include "cimkit/mi.h"
#include "cimkit/provider.h"
#include "cimkit/status.h"
#include "cimkit/thread.h"
#include "cimkit/types.h"
