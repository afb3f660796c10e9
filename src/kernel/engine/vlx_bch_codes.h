// The built-in BCH codes. The generator terms are generated data
// (tools/gen_bch_codes.cpp writes vlx_bch_codes.inc).
#pragma once

#include "engine/vlx_ecc_core.h"

#define VLX_BCH_CODE(name, n, k, t, poly, pad, terms, ...) \
    inline constexpr vlx_bch_code name = {n, k, t, poly, pad, terms, {__VA_ARGS__}};
#include "engine/vlx_bch_codes.inc"
#undef VLX_BCH_CODE

// Registry order; vlx_bch_56_32 is not part of it.
inline constexpr const vlx_bch_code *vlx_bch_registry[] = {
    &vlx_bch_289_64, &vlx_bch_232_64, &vlx_bch_1913_1792, &vlx_bch_7675_7168, &vlx_bch_8125_7488, &vlx_bch_15351_14336,
};
inline constexpr uint32_t VLX_BCH_REGISTRY_SIZE = sizeof(vlx_bch_registry) / sizeof(vlx_bch_registry[0]);
