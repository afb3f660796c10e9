// What vlx-host adds around the module: simulated cards on the PCI bus and
// the control devices served to other processes until a signal arrives.
#pragma once

#include <string>

// Plugs `n` simulated golden cards (card i alone on bus 5 + i, below a root
// port of its own at 00:(5 + i).0). Returns how
// many are in. Card i keeps its NAND in `media_dir`/card<i>.nand, so a later
// run finds the earlier data; with a null directory each card gets a
// temporary media file, its name removed once it is open (the bytes go with
// the card, however the process ends). Each media file
// is locked for the card's life (a file another process holds is refused,
// untouched), unless it is held (below).
int vlx_host_plug_cards(int n, const char *media_dir);
// Opens and locks the media files of cards 0..n-1 as vlx_host_plug_cards
// names them (temporary ones for a null directory) and keeps them open and
// locked across unplugs and restarts of the host, and across a fork, for
// the cards plugged next, until vlx_host_release_media. 0, or -1 with the
// reason in *why (nothing then held).
int vlx_host_hold_media(int n, const char *media_dir, std::string *why);
// Closes the held files (their locks go); removes held temporary files.
void vlx_host_release_media();
// The board class the manufacturing information of the cards plugged next
// names (0: the generator's default, an adapter record without a module
// serial number).
void vlx_host_set_board_class(int board_class);
// The board part number the manufacturing information of the cards plugged
// next names (null or empty: none, the generator's default).
void vlx_host_set_part_number(const char *part_number);
// Whether the cards plugged next have two pipelines (two flash modules on
// one adapter, whose manufacturing information names a dual-controller
// adapter unless a board class is set).
void vlx_host_set_dual(bool dual);
// The link of the slot (the root port above each card) of the cards
// plugged next: speed as the link status gives it (1 to 3: 2.5, 5, 8 GT/s)
// and width in lanes; 0 keeps the card's own.
void vlx_host_set_slot_link(unsigned speed, unsigned width);
void vlx_host_unplug_cards();
// Options of the cards plugged next: the card model counts the CPU time of
// its entry points; the manufacturing information states the power-cut
// flush.
void vlx_host_set_card_options(bool count_cpu_time, bool powercut_flush, bool prefault_media = false);
// The CPU time (ns) the plugged cards' entry points took so far.
unsigned long long vlx_host_cards_cpu_ns();
// Tests: the media store of plugged card i (its fault seam makes the
// card's file calls fail), or null when there is no such card model.
namespace card {
class MediaStore;
}
card::MediaStore *vlx_host_card_media(int i);
// How many of the plugged cards started on new media (no file before).
int vlx_host_fresh_card_count();
// With the module loaded: writes the LEB map of every flash module through
// its control device, as the factory does before a card ships. 0, or the
// first failure's negative result.
int vlx_host_write_factory_maps();

// Board features the cards plugged next carry, as a comma-separated list:
// "smp" (the board management processor with its bootloader, application
// and base image), "nor-id=0x891C" (the NOR part with small blocks at the
// bottom), "jtag" (the JTAG port with the default chain), "firmware-type=3"
// (a one-pipeline card of firmware type 3, whose option-ROM base register
// software reads). 0, or -1 with a message for an unknown feature.
int vlx_host_set_card_features(const char *list);
// Raises the PCI Express error bits the card features name on every card
// and sets the FPGA temperature they name; the driver clears what it finds
// when it loads, so the host calls this once the module is up.
void vlx_host_raise_card_errors();

// Blocks SIGINT and SIGTERM in the calling thread; call it before the host
// starts any thread, so that every thread inherits the mask and only the
// serving loop receives them.
void vlx_host_block_signals();

// Serves the control devices in `dir` (null: $VLX_DEV_DIR or "/dev") and
// blocks until SIGINT or SIGTERM; then stops serving. 0, or a negative
// errno when serving could not start.
int vlx_host_serve_until_signal(const char *dir);
