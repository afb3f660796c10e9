// Engine stand-ins: none are left (see standins/engine.h).
#include "standins/engine.h"
