// The object layer of the flash translation layer: started and stopped by
// module load and unload.
#pragma once

int init_vlx_obj(void);
void cleanup_vlx_obj(void);
