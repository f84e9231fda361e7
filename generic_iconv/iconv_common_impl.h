/*
 * The entry points that a host's iconv framework calls.  All but _icv_open
 * are common to every conversion module; _icv_open belongs to the module and
 * binds the state to its encodings.
 */
#ifndef ICONV_COMMON_IMPL_H
#define ICONV_COMMON_IMPL_H

#include "generic_iconv/generic_iconv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The failure value of the open calls: never a null handle. */
#define ICV_OPEN_FAILED ((void *)-1)

ICV_EXPORT extern const int32_t _lib_version;

ICV_EXPORT void *_icv_open(const void *unused);
ICV_EXPORT void *_icv_open_attr(int flags, void *unused);
ICV_EXPORT size_t _icv_iconv(void *cd, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft);
ICV_EXPORT void _icv_close(void *cd);
ICV_EXPORT size_t _icv_iconvstr(const char *inarray, size_t *inlen, char *outarray, size_t *outlen, int flags);
ICV_EXPORT int _icv_iconvctl(void *cd, int request, int *arg);

#ifdef __cplusplus
}
#endif

#endif
