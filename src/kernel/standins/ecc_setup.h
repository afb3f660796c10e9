// TEMPORARY stand-in for the ECC engine set-up that channel configuration
// calls (the read-path issue builds it with the soft-ECC tables): it takes
// the channel's ECC parameters from the card's ECC engine registers and
// builds no Galois-field tables and no event workspace, so there is nothing
// to free. The read-path issue replaces both functions and deletes this
// file; configuration keeps calling them by these names.
#pragma once

#include <stdint.h>

struct vortel_channel;

// What the ECC engine set-up reports to channel configuration.
struct kelvane_ecc_params {
  uint32_t event_mode;
  uint32_t codeword_bits, data_bits;  // n and k
  uint32_t correctable;               // t
  uint32_t hw_correction;             // H
  uint32_t engine_param;
  uint32_t expected_bits;
  uint32_t field_size;                // N
};

// Reads the parameters into *out: 0, or a negative errno. An engine that
// reports no correctable bits sets bypass_ecc and makes the codeword and
// data lengths equal. The checkbytes record size of the channel follows.
int kelvane_configure_nand_controller(vortel_channel *ch, kelvane_ecc_params *out);
// Frees what the set-up allocated (the stand-in allocates nothing).
void kelvane_channel_free_tables(vortel_channel *ch);
