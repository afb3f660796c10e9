// The packetizer's entry from the issue pass.
#include "engine/vlx_packetizer.h"

#include "engine/kelvane_request.h"

// Passes a request to its type's handler in kelvane_packetizer_ops; a hook, when set, replaces
// that dispatch, and out-of-range types write nothing.
kelvane_packetize_fn kelvane_packetize_hook = nullptr;

void kelvane_packetize(vortel_channel *ch, kelvane_request *req)
{
    if (kelvane_packetize_hook != nullptr)
        kelvane_packetize_hook(ch, req);
    else if (req->type >= 0 && req->type < KELVANE_REQ_TYPE_COUNT)
        kelvane_packetizer_ops[req->type](ch, req);
}
