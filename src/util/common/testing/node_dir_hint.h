// The line the tools print after a driver-not-loaded text on the simulated
// transport (the test build's), for the tests that read it back.
#pragma once

namespace vlx_util_test {

constexpr char kNodeDirHint[] =
    "  (control devices are looked up in $VLX_DEV_DIR, else /dev; set VLX_DEV_DIR to the directory that "
    "vlx-host --serve serves)\n";

}  // namespace vlx_util_test
