// TEMPORARY stand-in for the block front end; the front-end issue (block
// front end) replaces it. It starts and stops without work.
#pragma once

int init_vlx_blk(void);
void cleanup_vlx_blk(void);
