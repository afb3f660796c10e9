// TEMPORARY: the resubmission stand-in (see ftl_resubmit.h).
#include "standins/ftl_resubmit.h"

#include "platform/kvlx_util.h"

// Stores the code in the chain and in a shared record; the chain is neither unlinked nor freed, so
// it stays with its caller.
vlx_resubmit_standin vlx_resubmit_standin_calls;

void vlx_resubmit_standin_reset(void)
{
    kvlx_memset(&vlx_resubmit_standin_calls, 0, sizeof(vlx_resubmit_standin_calls));
}

void vlx_io_chain_resubmit(vlx_wait_chain *chain, int code)
{
    chain->code = code;
    vlx_resubmit_standin_calls.resubmitted++;
    vlx_resubmit_standin_calls.last_code = code;
}
