// Dense wide characters of Big5-HKSCS, both directions, and the descriptor
// operations that read and write them.
#include "zh_HK.BIG5HK/zh_HK.BIG5HK.h"

#include <assert.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/encoding_common.h"

namespace {
constexpr uint32_t first_dense = 0x100;    // 81 40
constexpr uint32_t trails_per_lead = 157;  // 0x40-0x7E and 0xA1-0xFE
constexpr uint32_t last_offset = 0x4D45;   // FE FE, less first_dense
} // namespace

extern "C" {

int __mbtowc_dense_big5hk(void *, wchar_t *pwc, const char *s, size_t n)
{
    if (s == NULL)
        return 0;
    if (n == 0)
        return -1;
    const auto *b = reinterpret_cast<const unsigned char *>(s);
    if (b[0] <= 0x7F) {
        if (pwc != NULL)
            *pwc = b[0];
        return b[0] != 0 ? 1 : 0;
    }
    if (b[0] == 0x80 || b[0] == 0xFF) {
        errno = EILSEQ;
        return -1;
    }
    if (n < 2)
        return -1; // incomplete: errno is left alone
    if (!big5hk::is_trail(b[1])) {
        errno = EILSEQ;
        return -1;
    }
    const uint32_t i = b[1] <= 0x7E ? b[1] - 0x40u : b[1] - 0x62u; // 0-62, then 63-156
    if (pwc != NULL)
        *pwc = static_cast<wchar_t>(first_dense + (b[0] - 0x81u) * trails_per_lead + i);
    return 2;
}

int __wctomb_dense_big5hk(void *, char *s, wchar_t wc)
{
    if (s == NULL)
        return 0;
    const auto w = static_cast<uint32_t>(wc);
    if (w == 0xFFFFFFFFu)
        return -1;
    if (w <= 0x7F) {
        s[0] = static_cast<char>(w);
        return 1;
    }
    const uint32_t d = w - first_dense;
    if (d > last_offset)
        return -1; // 0x80-0xFF and everything beyond FE FE
    const uint32_t r = d % trails_per_lead;
    s[0] = static_cast<char>(d / trails_per_lead + 0x81);
    s[1] = static_cast<char>(r + (r < 63 ? 0x40 : 0x62)); // 0x40-0x7E, then 0xA1-0xFE
    return 2;
}

int big5hk2008_to_wc(wchar_t *pwc, const char *s, size_t n) { return __mbtowc_dense_big5hk(NULL, pwc, s, n); }

int wc_to_big5hk(char *s, wchar_t wc) { return __wctomb_dense_big5hk(NULL, s, wc); }

int read_big5hk2008_wchar(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc)
{
    assert(st != NULL && inbuf != NULL && inbytesleft != 0);
    if (inbytesleft < 4) {
        st->_errno = EINVAL;
        return 0;
    }
    wchar_t wc;
    memcpy(&wc, inbuf, sizeof wc);
    if (wc == 0) {
        *inc = 0;
        return 4;
    }
    char mb[2];
    const int n = wc_to_big5hk(mb, wc);
    if (n < 0) {
        st->_errno = EILSEQ;
        return 4; // the wide character is consumed as the illegal character
    }
    // As the bytes of the same code read: a pair code is its pinc.
    *inc = big5hk::inc_of_code(mb_to_inc(reinterpret_cast<const unsigned char *>(mb), static_cast<size_t>(n)));
    return 4;
}

int output_big5hk2008_wchar(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft)
{
    if (outbytesleft < 4) {
        st->_errno = E2BIG;
        return 0;
    }
    if (inc >= INC_PINC_FIRST) {
        inc = big5hk::code_of_pinc(inc);
        if (inc == 0) {
            st->_errno = EILSEQ;
            return 0;
        }
    }
    wchar_t wc = 0;
    if (inc != 0) {
        // Only a whole character has a dense code: the bytes must convert
        // completely.  The host's errno belongs to the conversion call.
        unsigned char mb[4];
        const size_t n = inc_to_mb(inc, mb);
        const int saved_errno = errno;
        const int used = big5hk2008_to_wc(&wc, reinterpret_cast<const char *>(mb), n);
        errno = saved_errno;
        if (used <= 0 || static_cast<size_t>(used) != n) {
            st->_errno = EILSEQ;
            return 0;
        }
    }
    memcpy(outbuf, &wc, sizeof wc);
    return 4;
}

} // extern "C"
