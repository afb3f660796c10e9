// The back half's unit tests install their fake card's packetizer in the
// engine's test hook; while none is installed the engine's own packetizer
// runs.
#pragma once

#include "engine/kelvane_request.h"
#include "engine/vlx_packetizer.h"
