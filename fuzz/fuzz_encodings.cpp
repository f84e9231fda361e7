// The dense wide-character functions and the encodings' read operations on
// random bytes: results within bounds, and the conversions that must round
// trip do (a character that UTF-8 or UTF-16 reads is written back as the
// same bytes).
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "encodings/encoding_common.h"
#include "zh_HK.BIG5HK/zh_HK.BIG5HK.h"

// Aborts so that the fuzzer stops on the input that broke the invariant.
[[noreturn]] static void finding(const char *what)
{
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

// Runs every reader at each position of the input and writes back what was read; afterwards the
// first four bytes serve as one wide character for the opposite direction.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    conv_state st{};
    void *udata = nullptr;
    if (init_unicode_udata(&udata) != 1)
        finding("udata");
    st.from_enc_udata = udata;
    for (size_t at = 0; at < size;) {
        const size_t left = size - at;
        uint32_t inc = 0;
        st._errno = 0;
        const int u = read_ucs2_char(&st, data + at, left, &inc);
        // Zero bytes consumed and EINVAL must come together: neither may occur without the other.
        if (u < 0 || static_cast<size_t>(u) > left || (u == 0) != (st._errno == EINVAL))
            finding("UCS-2 read");
        for (const encoding_desc *d : {&utf8_desc, &utf16le_desc, &utf16be_desc}) {
            // Reader and writer get separate private data, so byte-order state set by the read
            // cannot alter the write. An encoding without init_udata keeps both pointers null,
            // which free accepts.
            void *in_udata = nullptr, *out_udata = nullptr;
            if (d->init_udata && (d->init_udata(&in_udata) != 1 || d->init_udata(&out_udata) != 1))
                finding("udata");
            conv_state ust{};
            ust.from_enc_udata = in_udata;
            ust.to_enc_udata = out_udata;
            const int r = d->read_char(&ust, data + at, left, &inc);
            if (r < 0 || static_cast<size_t>(r) > left || (r == 0) != (ust._errno == EINVAL) || r > 4)
                finding("Unicode read");
            // INC_NO_CHAR stands for input that was consumed but carries no character, so there is
            // nothing to write back.
            if (r > 0 && ust._errno == 0 && inc != INC_NO_CHAR) {
                unsigned char back[4];
                // The length is compared as well as the bytes: a two-byte spelling of "A" accepted
                // by the UTF-8 reader would come back as one byte and be caught.
                if (d->output_char(&ust, inc, back, sizeof back) != r || memcmp(back, data + at, static_cast<size_t>(r)) != 0)
                    finding("Unicode character does not give back its bytes");
            }
            free(in_udata);
            free(out_udata);
        }
        // This state serves several reads, so an error left by an earlier one would be mistaken
        // for this one's.
        st._errno = 0;
        const int b = read_big5hk2008_char(&st, data + at, left, &inc);
        if (b < 0 || static_cast<size_t>(b) > left || (b == 0 && st._errno != EINVAL))
            finding("Big5 read");
        // Incs from INC_PINC_FIRST upward are left out of the byte comparison.
        if (b > 0 && st._errno == 0 && inc < INC_PINC_FIRST) {
            unsigned char mb[4];
            if (inc_to_mb(inc, mb) != static_cast<size_t>(b) || memcmp(mb, data + at, static_cast<size_t>(b)) != 0)
                finding("Big5 inc does not give back its bytes");
        }
        st._errno = 0;
        const int w = read_big5hk2008_wchar(&st, data + at, left, &inc);
        // A wide read takes exactly four bytes, even when it reports an error, or none when fewer
        // are left.
        if (w != (left >= 4 ? 4 : 0))
            finding("wide read");
        if (w == 4 && st._errno == 0) {
            uint32_t wc = 0;
            st._errno = 0;
            const int o = output_big5hk2008_wchar(&st, inc, reinterpret_cast<unsigned char *>(&wc), 4);
            uint32_t orig;
            memcpy(&orig, data + at, 4);
            // A refused write is no finding; only a completed one must restore the value.
            if (o == 4 && wc != orig)
                finding("wide character does not round trip");
        }
        wchar_t wc = 0;
        errno = 0;
        const int m = __mbtowc_dense_big5hk(nullptr, &wc, reinterpret_cast<const char *>(data + at), left);
        if (m < -1 || m > 2 || (m > 0 && static_cast<size_t>(m) > left))
            finding("mbtowc result");
        if (m > 0) {
            char back[2];
            if (__wctomb_dense_big5hk(nullptr, back, wc) != m || memcmp(back, data + at, static_cast<size_t>(m)) != 0)
                finding("dense code does not round trip");
        }
        // A read of zero bytes still advances by one, so the loop ends. Otherwise the next
        // position follows the Big5 character just read.
        at += b > 0 ? static_cast<size_t>(b) : 1;
    }
    if (size >= 4) {
        wchar_t wc;
        memcpy(&wc, data, sizeof wc);
        char mb[2];
        const int n = __wctomb_dense_big5hk(nullptr, mb, wc);
        if (n > 0) {
            wchar_t again = 0;
            // A null wide character is written as a byte, yet reading it back returns 0 rather
            // than n.
            if (__mbtowc_dense_big5hk(nullptr, &again, mb, static_cast<size_t>(n)) != (wc == 0 ? 0 : n) || again != wc)
                finding("wctomb does not round trip");
        }
    }
    free(udata);
    return 0;
}
