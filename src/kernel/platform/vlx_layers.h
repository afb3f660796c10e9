// The driver's layers as module load and unload call them.
#pragma once

int init_vlx_dev(void);  // device layer; always 0
void cleanup_vlx_dev(void);
int init_vlx_kelvane(void);  // hardware layer
void cleanup_vlx_kelvane(void);
int init_vlx_obj(void);  // object preallocation layer
void cleanup_vlx_obj(void);
int init_vlx_blk(void);  // block front end
void cleanup_vlx_blk(void);
// Blocks until no automatic attach is pending.
void vlx_auto_attach_wait(void);
