// vlx-read-mel: writes one flash module's media event log as an indented
// XML document, or its LEB mapping report, to standard output or a file.
// It changes nothing on the module.
#pragma once

namespace vlx_read_mel {

int read_mel_run(int argc, char **argv);

}  // namespace vlx_read_mel
