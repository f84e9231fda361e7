// UCS-2 little endian: one 16-bit code unit per character, low byte first.
#ifndef UCS_2_H
#define UCS_2_H

#include "encodings/ucs_common.h"

extern "C" {
ICV_EXPORT extern const encoding_desc ucs2le_desc;

int read_ucs2_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
int output_ucs2_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);
int ucs2_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc);
int ucs4_to_ucs2_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len);
}

// The run loop's primitives (generic_iconv/run_loop.h); K: the kernel set.
template <engine::kernel_set K> struct ucs2le_run_source : ucs::unit_reads<true> {
    static constexpr size_t max_len = 2; // the longest character
    static constexpr size_t ascii_unit = 2;
    // The blocks take "?" as frequent where it falls often
    // (generic_iconv/run_loop.h).
    static constexpr bool adapts_to_replacements = true;
    // The byte order is fixed: settled as the first read settles it.
    static bool prepare(conv_state *st, const unsigned char *in, size_t left)
    {
        if (left < 2)
            return false;
        auto *u = static_cast<unicode_udata *>(st->from_enc_udata);
        if (ucs::field(u, ucs::endianness_set_shift) == 0)
            set_endianness(u, in);
        return ucs::field(u, ucs::little_endian_shift) == 1;
    }
    static size_t read(const unsigned char *p, size_t left, uint32_t &cp)
    {
        if (left < 2)
            return 0;
        cp = ucs::unit_at(p, true);
        return ucs::plain_unit(cp) ? 2 : 0;
    }
    static size_t ascii_to_bytes(const unsigned char *p, size_t left, unsigned char *out, size_t room, bool nul, bool tail)
    {
        return ucs::ascii_units_to_bytes<K>(p, left, out, room, nul, tail);
    }
    // A surrogate, U+FFFE or U+FFFF: an illegal unit of 2 bytes.
    static size_t illegal_length(const unsigned char *p, size_t left)
    {
        if (left < 2)
            return 0;
        const uint32_t u = ucs::unit_at(p, true);
        return u != 0xFEFF && !ucs::plain_unit(u) ? 2 : 0;
    }
};

struct ucs2le_run_target : ucs::unit_writes<true> {
    static constexpr size_t max_len = 2; // the longest output of a character
    static constexpr bool ascii_is_byte = false;
    static constexpr bool ascii_is_le_unit = true;
    static bool prepare(conv_state *st)
    {
        auto *u = static_cast<unicode_udata *>(st->to_enc_udata);
        if (ucs::field(u, ucs::endianness_set_shift) == 0)
            assign_endianness(u);
        return true;
    }
    static int write(uint32_t cp, unsigned char *out, size_t room)
    {
        if (cp >= 0xFFFE)
            return -1; // beyond what UCS-2 holds
        if (room < 2)
            return 0;
        ucs::put_unit(out, cp, true);
        return 2;
    }
};

#endif
