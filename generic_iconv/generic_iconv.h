/*
 * The records shared by the conversion engine, the encodings and the module
 * entry points.  This header is a C ABI: a C compiler accepts it as it stands,
 * and every layout here is part of the module's contract with its host.
 */
#ifndef GENERIC_ICONV_H
#define GENERIC_ICONV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ICV_EXPORT __attribute__((visibility("default")))
#else
#define ICV_EXPORT
#endif

/*
 * An inc stands for one character of one encoding; what the number means is
 * that encoding's business.  Three kinds of value mean the same everywhere.
 */
#define INC_NUL 0x00000000u
#define INC_PINC_FIRST 0xFFFF0000u /* pincs: one character spelt as a Unicode sequence */
#define INC_NO_CHAR 0xFFFFFFFFu    /* a read consumed input but produced nothing */

/*
 * The behaviour flag word.  Bits not named here are stored and reported back
 * unchanged and have no effect.
 *
 * The two restoration bits write restored bytes raw into the output; a state
 * whose target is written as locale wide characters (to_wchar) does not
 * support them, since a raw byte cannot be part of a stream of 4-byte wide
 * characters.
 */
#define BEHAV_SKIP_NUL 0x0001u
#define BEHAV_ILLEGAL_REPLACE_CHAR 0x0002u
#define BEHAV_ILLEGAL_DISCARD 0x0100u
#define BEHAV_ILLEGAL_REPLACE_HEX 0x0200u
#define BEHAV_ILLEGAL_RESTORE_HEX 0x0400u
#define BEHAV_NON_ID_DISCARD 0x0800u
#define BEHAV_NON_ID_REPLACE_HEX 0x1000u
#define BEHAV_NON_ID_RESTORE_HEX 0x2000u
#define BEHAV_NON_ID_TRANSLITERATE 0x4000u
/* Ends the call with EILSEQ at a character without counterpart, writing
 * nothing for it, when none of the non-identical bits above applies
 * (discard, hex, or a transliteration that the library offers). */
#define BEHAV_NON_ID_FAIL 0x8000u
/* Reads the private-use code points that older HKSCS mappings gave HKSCS
 * characters (before Unicode had them) as those characters, one way: in the
 * modules from UTF-8 and UTF-16 into Big5-HKSCS:2008, when set through
 * _icv_open_attr or _icv_iconvctl.  Without it such a code point, which may
 * be a user's own character, has no counterpart. */
#define BEHAV_LEGACY_PUA 0x10000u

/* Control requests of _icv_iconvctl. */
#define CTL_GET_BEHAVIOR 1
#define CTL_GET_DISCARD 2
#define CTL_GET_TRANSLITERATE 3
#define CTL_SET_BEHAVIOR 4
#define CTL_SET_DISCARD 5
#define CTL_SET_TRANSLITERATE 6
#define CTL_GET_TRIVIAL 7

/*
 * UCS-4 constants: the replacement for a character without counterpart and
 * the prefixes of hex text.  Each unit that includes this header keeps its
 * own copy under the same name.
 */
#if defined(__GNUC__)
#define ICV_MAYBE_UNUSED __attribute__((unused))
#else
#define ICV_MAYBE_UNUSED
#endif
static const uint32_t GENERIC_UCS4_NON_ID_CHARS[1] ICV_MAYBE_UNUSED = {'?'};
static const uint32_t GENERIC_NON_ID_UCS4_REPLACE_PREFIX[4] ICV_MAYBE_UNUSED = {'N', 'I', '-', '-'};
static const uint32_t GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[4] ICV_MAYBE_UNUSED = {'I', 'L', '-', '-'};

typedef struct conv_state conv_state;

/*
 * One encoding: constants, then operations.  Every length is a byte count,
 * 4 per UCS-4 code point or inc.  Optional members are null when absent.
 */
typedef struct encoding_desc {
    const uint32_t *non_id_chars;
    size_t non_id_chars_len;
    const uint32_t *non_id_replace_prefix;
    size_t non_id_replace_prefix_len;
    const uint32_t *illegal_replace_prefix;
    size_t illegal_replace_prefix_len;
    int (*hex_to_int)(uint32_t inc);
    int (*init_udata)(void **udata);   /* optional */
    void (*save_state)(void *udata);    /* optional */
    void (*restore_state)(void *udata); /* optional */
    int (*read_char)(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
    int (*read_wchar)(conv_state *st, const unsigned char *inbuf, size_t inbytesleft,
                      uint32_t *inc); /* optional unless from_wchar */
    /* INC_NO_CHAR writes what the target puts before its first character
     * (a byte-order mark still to write) and no character; a target that
     * puts nothing there writes nothing (0, perhaps with EILSEQ). */
    int (*output_char)(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);
    int (*output_wchar)(conv_state *st, uint32_t inc, unsigned char *outbuf,
                        size_t outbytesleft); /* optional unless to_wchar */
    int (*output_reset)(conv_state *st, unsigned char *outbuf, size_t outbytesleft); /* optional */
    int (*inc_to_ucs4)(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc);
    int (*ucs4_to_inc)(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len);
} encoding_desc;

/* A row of a composition table: a Unicode sequence and the pinc standing for it. */
typedef struct comp_entry {
    uint32_t seq[4];
    size_t seq_len;
    uint32_t pinc;
} comp_entry;

/* A row of a mapping table, ordered by key. */
typedef struct code_pair {
    uint32_t key;
    uint32_t value;
} code_pair;

/*
 * The transliteration library's entry: fills up to 8 code points (32 bytes)
 * and their byte length for the code points given; 0 means "none".
 */
typedef int (*transliterate_fn_t)(uint32_t *out, uint64_t *out_len, const uint32_t *ucs4, size_t ucs4_len);

/* Optional direct converter: -1 illegal, 0 non-identical, else one inc stored. */
typedef int (*incs_to_incs_fn_t)(uint32_t *incs, uint32_t inc);

/* One open conversion; the host's opaque handle points at it. */
struct conv_state {
    int _errno;
    uint32_t flags;
    size_t total;
    int from_wchar;
    int to_wchar;
    int trivial;
    const encoding_desc *from_enc;
    const encoding_desc *to_enc;
    transliterate_fn_t transliterate_fn;
    incs_to_incs_fn_t incs_to_incs_fn;
    void *from_enc_udata;
    void *to_enc_udata;
    void *translit_handle;
    int via_iconvstr;
    int comp_direction; /* 0: compose while reading, 1: decompose while writing */
    const comp_entry *comp_table;
    size_t comp_table_len;
    uint32_t comp_buf[4];
    size_t comp_buf_len;
    uint32_t restore_buf[6];
    size_t restore_buf_len;
};

/* The engine. */
ICV_EXPORT int _generic_iconv_open(conv_state *st);
ICV_EXPORT void _generic_iconv_close(conv_state *st);
ICV_EXPORT size_t _generic_iconv(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf,
                                 size_t *outbytesleft);

#ifdef __cplusplus
}
#endif

#endif
