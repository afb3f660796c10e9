// vlx-sure-erase: sanitizes one detached flash module (every erase block
// erased, with -p written first) and leaves it formatted as it was, or
// with the default parameters on request.
#pragma once

namespace vlx_sure_erase {

int sure_erase_run(int argc, char **argv);

}  // namespace vlx_sure_erase
