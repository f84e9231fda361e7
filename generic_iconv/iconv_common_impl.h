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

/* A pair's run loop for each kernel set (generic_iconv/engine_internal.h). */
struct run_loops;

/* What binds a module to its encodings: the source and target descriptors
 * and the composition table, composing while reading (comp_direction 0) or
 * decomposing while writing (1); and the pair's run loop, for the same
 * descriptors and composition (or null: steps alone). */
typedef struct module_binding {
    const encoding_desc *from_enc;
    const encoding_desc *to_enc;
    const comp_entry *comp_table;
    size_t comp_table_len;
    int comp_direction;
    const struct run_loops *loops;
    /* The target under BEHAV_LEGACY_PUA and its loop, or null. */
    const encoding_desc *legacy_pua_to_enc;
    const struct run_loops *legacy_pua_loops;
} module_binding;

/* Each module's own binding, defined in its unit beside its _icv_open. */
extern const module_binding icv_module_binding;

/* The body of every module's _icv_open: a zero-filled state bound as `b`
 * says and opened by the engine, its loop chosen for the processor, or
 * ICV_OPEN_FAILED with errno set.  `b` outlives the state. */
void *icv_open_binding(const module_binding *b);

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
