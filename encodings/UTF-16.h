// UTF-16 in its three byte orders: little endian, big endian, and "UTF-16",
// whose byte order a byte-order mark at the start of the input gives (big
// endian without one) and which writes a big-endian mark first.
#ifndef UTF_16_H
#define UTF_16_H

#include "encodings/ucs_common.h"

extern "C" {
ICV_EXPORT extern const encoding_desc utf16le_desc;
ICV_EXPORT extern const encoding_desc utf16be_desc;
ICV_EXPORT extern const encoding_desc utf16_desc;
// UTF-16LE and UTF-16BE with U+FFFD for what the "?" policies write.
ICV_EXPORT extern const encoding_desc utf16le_fffd_desc;
ICV_EXPORT extern const encoding_desc utf16be_fffd_desc;
}

namespace utf16 {
enum class byte_order { little, big, from_mark };

// The private data's fields once the first read has settled them.  RFC
// 2781: without a mark at the start, big endian.
template <byte_order O> void settle_for_reading(unicode_udata *u, const unsigned char *in)
{
    const bool little = O == byte_order::little || (O == byte_order::from_mark && in[0] == 0xFF && in[1] == 0xFE);
    *u = (*u & ~ucs::fields_mask) | ucs::fields(little, true);
}

// ... and once the first write has: "UTF-16" has its mark still to write.
template <byte_order O> void settle_for_writing(unicode_udata *u)
{
    *u = (*u & ~ucs::fields_mask) | ucs::fields(O == byte_order::little, O != byte_order::from_mark);
}

// The run loop's primitives (generic_iconv/run_loop.h), for one byte order
// (K: the kernel set).  The byte order of "UTF-16" (FromMark) is the
// text's: its run waits until the first read has settled it, and the
// pair's loop then runs the instance of that order; writing, it waits until
// the first write has put the mark out.
template <bool Little, bool FromMark, engine::kernel_set K> struct run_source : ucs::unit_reads<Little> {
    static constexpr size_t max_len = 4; // the longest character
    static constexpr size_t ascii_unit = 2;
    // The blocks take "?" as frequent where it falls often
    // (generic_iconv/run_loop.h).
    static constexpr bool adapts_to_replacements = true;
    static bool prepare(conv_state *st, const unsigned char *in, size_t left)
    {
        auto *u = static_cast<unicode_udata *>(st->from_enc_udata);
        if (ucs::field(u, ucs::endianness_set_shift) == 0) {
            if (FromMark || left < 2)
                return false;
            settle_for_reading<Little ? byte_order::little : byte_order::big>(u, in);
        }
        return ucs::field(u, ucs::little_endian_shift) == Little;
    }
    static size_t read(const unsigned char *p, size_t left, uint32_t &cp)
    {
        if (left < 2)
            return 0;
        const uint32_t u0 = ucs::unit_at(p, Little);
        if (ucs::plain_unit(u0)) {
            cp = u0;
            return 2;
        }
        if (!ucs::is_high_surrogate(u0) || left < 4)
            return 0;
        const uint32_t u1 = ucs::unit_at(p + 2, Little);
        if (!ucs::is_low_surrogate(u1))
            return 0;
        cp = ucs::pair_code_point(u0, u1);
        return 4;
    }
    static size_t ascii_to_bytes(const unsigned char *p, size_t left, unsigned char *out, size_t room, bool nul, bool tail)
    {
        if constexpr (Little)
            return ucs::ascii_units_to_bytes<K>(p, left, out, room, nul, tail);
        return 0;
    }
    // A lone surrogate, U+FFFE or U+FFFF: an illegal unit of 2 bytes; a high
    // surrogate that the input ends in is the step's.
    static size_t illegal_length(const unsigned char *p, size_t left)
    {
        if (left < 2)
            return 0;
        const uint32_t u0 = ucs::unit_at(p, Little);
        if (u0 == 0xFEFF || ucs::plain_unit(u0))
            return 0;
        if (!ucs::is_high_surrogate(u0))
            return 2;
        if (left < 4)
            return 0;
        return ucs::is_low_surrogate(ucs::unit_at(p + 2, Little)) ? 0 : 2;
    }
};

template <bool Little, bool Mark> struct run_target : ucs::unit_writes<Little> {
    static constexpr size_t max_len = 4; // the longest output of a character
    static constexpr bool ascii_is_byte = false;
    static constexpr bool ascii_is_le_unit = Little;
    static bool prepare(conv_state *st)
    {
        auto *u = static_cast<unicode_udata *>(st->to_enc_udata);
        if (ucs::field(u, ucs::endianness_set_shift) == 0) {
            if (Mark)
                return false;
            settle_for_writing<Little ? byte_order::little : byte_order::big>(u);
        }
        return ucs::field(u, ucs::bom_written_shift) != 0 && ucs::field(u, ucs::little_endian_shift) == Little;
    }
    static int write(uint32_t cp, unsigned char *out, size_t room)
    {
        if (cp < 0x10000) {
            if (room < 2)
                return 0;
            ucs::put_unit(out, cp, Little);
            return 2;
        }
        if (room < 4)
            return 0;
        ucs::put_unit(out, 0xD800 + ((cp - 0x10000) >> 10), Little);
        ucs::put_unit(out + 2, 0xDC00 + ((cp - 0x10000) & 0x3FF), Little);
        return 4;
    }
};
} // namespace utf16

#endif
