// Link seam for the back half's unit tests: a test binary that includes
// this header defines the packetizer's entry itself, so the linker leaves
// the engine's out of that binary. A fixture installs its fake card's
// packetizer in g_test_packetize; while none is installed the engine's own
// packetizer runs. Include it from exactly one source of a binary.
#pragma once

#include "engine/kelvane_request.h"
#include "engine/vlx_packetizer.h"

inline void (*g_test_packetize)(vortel_channel *, kelvane_request *) = nullptr;

void kelvane_packetize(vortel_channel *ch, kelvane_request *req)
{
    if (g_test_packetize != nullptr)
        g_test_packetize(ch, req);
    else if (req->type >= 0 && req->type < KELVANE_REQ_TYPE_COUNT)
        kelvane_packetizer_ops[req->type](ch, req);
}
