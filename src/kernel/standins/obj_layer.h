// TEMPORARY stand-in for the object preallocation layer; the flash
// translation layer's issue replaces it. It starts and stops without work.
#pragma once

int init_vlx_obj(void);
void cleanup_vlx_obj(void);
