// The caching client's callback table and the gate its calls pass through.
#include "ftl/vlx_cache_client.h"

// Empty until a client registers.
vlx_cache_client_ops vlx_cache_client_table = {};
vlx_cache_gate vlx_cache_client_gate = {};

void vlx_cache_client_init(void)
{
    vlx_cache_gate *g = &vlx_cache_client_gate;
    if (g->ready)
        return;
    vortel_init_spin(&g->lock, "vlx_cache_gate");
    vortel_condvar_init(&g->left, "vlx_cache_left");
    g->calls = 0;
    g->ready = 1;
}

void vlx_cache_client_cleanup(void)
{
    vlx_cache_gate *g = &vlx_cache_client_gate;
    if (!g->ready)
        return;
    vortel_condvar_destroy(&g->left);
    vortel_destroy_spin(&g->lock);
    g->ready = 0;
}

void vlx_cache_gate_enter(void)
{
    vlx_cache_gate *g = &vlx_cache_client_gate;
    vortel_spin_lock_irqsave(&g->lock);
    g->calls++;
    vortel_spin_unlock_irqrestore(&g->lock);
}

void vlx_cache_gate_leave(void)
{
    vlx_cache_gate *g = &vlx_cache_client_gate;
    vortel_spin_lock_irqsave(&g->lock);
    if (--g->calls == 0)
        vortel_condvar_broadcast(&g->left);
    vortel_spin_unlock_irqrestore(&g->lock);
}

void vlx_cache_client_drain(void)
{
    vlx_cache_gate *g = &vlx_cache_client_gate;
    // No call can have entered a gate that was never made.
    if (!g->ready)
        return;
    // A call that enters after this lock was taken loads the slots after
    // they were cleared and finds no hook.
    vortel_spin_lock_irqsave(&g->lock);
    while (g->calls != 0)
        vortel_condvar_wait(&g->left, &g->lock);
    vortel_spin_unlock_irqrestore(&g->lock);
}
