/* Modules that a host must refuse or see through, built once for each kind:
 * 1 lacks an entry point, 2 is of another interface version, 3 gives no
 * descriptor from its open (a null pointer), 4 reports success without
 * converting anything. */
#include <stddef.h>
#include <stdint.h>

#define API __attribute__((visibility("default")))

static int descriptor;

API const int32_t _lib_version = BROKEN_KIND == 2 ? 2 : 1;
API void *_icv_open(const void *unused)
{
    (void)unused;
    return BROKEN_KIND == 4 ? (void *)&descriptor : NULL;
}
API void *_icv_open_attr(int f, void *u)
{
    (void)f;
    return _icv_open(u);
}
API size_t _icv_iconv(void *cd, char **a, size_t *b, char **c, size_t *d)
{
    (void)cd; (void)a; (void)b; (void)c; (void)d;
    return 0;
}
API size_t _icv_iconvstr(const char *a, size_t *b, char *c, size_t *d, int e)
{
    (void)a; (void)b; (void)c; (void)d; (void)e;
    return 0;
}
API int _icv_iconvctl(void *cd, int r, int *a) { (void)cd; (void)r; (void)a; return 0; }
#if BROKEN_KIND != 1
API void _icv_close(void *cd) { (void)cd; }
#endif
