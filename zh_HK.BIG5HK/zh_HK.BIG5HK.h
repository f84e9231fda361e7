// The dense wide-character code of the zh_HK.BIG5HK locale: ASCII keeps its
// value and the two-byte codes are numbered from 0x100 without gaps, 157
// trail positions per lead byte (81 40 is 0x100, FE FE is 0x4E45).
#ifndef ZH_HK_BIG5HK_H
#define ZH_HK_BIG5HK_H

#include <stddef.h>
#include <wchar.h>

#include "generic_iconv/generic_iconv.h"

extern "C" {
ICV_EXPORT int __mbtowc_dense_big5hk(void *unused, wchar_t *pwc, const char *s, size_t n);
ICV_EXPORT int __wctomb_dense_big5hk(void *unused, char *s, wchar_t wc);

int big5hk2008_to_wc(wchar_t *pwc, const char *s, size_t n);
int wc_to_big5hk(char *s, wchar_t wc);
}

#endif
