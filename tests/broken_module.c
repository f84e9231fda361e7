/* Modules that a host must refuse: built twice, as a module that lacks an
 * entry point and as one of another interface version. */
#include <stddef.h>
#include <stdint.h>

__attribute__((visibility("default"))) const int32_t _lib_version = BROKEN_VERSION;
__attribute__((visibility("default"))) void *_icv_open(const void *unused) { (void)unused; return NULL; }
__attribute__((visibility("default"))) void *_icv_open_attr(int f, void *u) { (void)f; (void)u; return NULL; }
__attribute__((visibility("default"))) size_t _icv_iconv(void *cd, char **a, size_t *b, char **c, size_t *d)
{
    (void)cd; (void)a; (void)b; (void)c; (void)d;
    return 0;
}
__attribute__((visibility("default"))) size_t _icv_iconvstr(const char *a, size_t *b, char *c, size_t *d, int e)
{
    (void)a; (void)b; (void)c; (void)d; (void)e;
    return 0;
}
__attribute__((visibility("default"))) int _icv_iconvctl(void *cd, int r, int *a) { (void)cd; (void)r; (void)a; return 0; }
#if BROKEN_VERSION == 1
/* no _icv_close */
#else
__attribute__((visibility("default"))) void _icv_close(void *cd) { (void)cd; }
#endif
