// vlx-erase-count: how often each erase block of one flash module has been
// erased, as a table, a histogram and a summary. It changes nothing on the
// module.
#pragma once

namespace vlx_erase_count {

int erase_count_run(int argc, char **argv);

}  // namespace vlx_erase_count
