// vlx-beacon: switches the locating beacon of the card that carries a flash
// module, shows its state and the card's PCI address, so that the card can
// be found in a server.
#pragma once

namespace vlx_beacon {

int beacon_run(int argc, char **argv);

}  // namespace vlx_beacon
