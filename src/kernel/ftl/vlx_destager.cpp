#include "ftl/vlx_pps.h"
