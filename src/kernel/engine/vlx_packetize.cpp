// The packetizer's entry from the issue pass, alone in its file: the unit
// tests of the back half's queueing (which run without a card behind the
// channel) link an entry of their own in its place.
#include "engine/vlx_packetizer.h"

#include "engine/kelvane_request.h"

void kelvane_packetize(vortel_channel *ch, kelvane_request *req)
{
    if (req->type >= 0 && req->type < KELVANE_REQ_TYPE_COUNT)
        kelvane_packetizer_ops[req->type](ch, req);
}
