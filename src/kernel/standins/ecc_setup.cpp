// TEMPORARY: see standins/ecc_setup.h.
#include "standins/ecc_setup.h"

#include "engine/vlx_hwio.h"
#include "engine/vortel_channel.h"
#include "platform/vlx_params.h"

// Splits four ECC registers into their 16-bit halves to fill *out, then derives the channel's
// checkbyte size from them.
int kelvane_configure_nand_controller(vortel_channel *ch, kelvane_ecc_params *out)
{
    const uint32_t mode = kelvane_read_reg(ch, 0x1100), code = kelvane_read_reg(ch, 0x1104);
    const uint32_t corr = kelvane_read_reg(ch, 0x1108), field = kelvane_read_reg(ch, 0x110C);
    out->event_mode = mode & 0xFFFF;
    out->expected_bits = mode >> 16;
    out->codeword_bits = code >> 16;
    out->data_bits = code & 0xFFFF;
    out->correctable = corr & 0xFFFF;
    out->hw_correction = corr >> 16;
    out->field_size = field & 0xFFFF;
    out->engine_param = field >> 16;
    if (out->correctable == 0) {
        bypass_ecc = 1;
        out->codeword_bits = out->data_bits;
    }
    uint32_t m = 0;
    while (m < 16 && (1u << m) < out->field_size)
        m++;
    // m is the smallest power with 2^m at least field_size, and t*m bits are rounded up to whole
    // 32-bit words: t 40 and field_size 8192 give m 13, 520 bits, 17 words, 68 bytes.
    ch->nand.checkbytes_bytes = 4 * ((out->correctable * m + 31) / 32);
    return 0;
}

void kelvane_channel_free_tables(vortel_channel *) {}
