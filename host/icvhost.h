/*
 * icvhost: finds, loads and drives iconv conversion modules.
 *
 * A module serves one pair of encodings and lives in a module directory as
 * "FROM%TO.so".  Encoding names are canonicalised (case-insensitive, with a
 * few aliases) and must consist of letters, digits and "-", "_", ".", ":";
 * anything else is rejected before the file system is touched.
 */
#ifndef ICVHOST_H
#define ICVHOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ICVHOST_API __attribute__((visibility("default")))
#else
#define ICVHOST_API
#endif

/* Longest encoding name accepted, without the terminating NUL. */
#define ICVHOST_NAME_MAX 63

typedef struct icvhost icvhost;

/* The canonical form of an encoding name, in out (room for
 * ICVHOST_NAME_MAX + 1 bytes).  0 on success, -1 for a name that is empty,
 * too long, holds a character outside [A-Za-z0-9-_.:] or contains "..". */
ICVHOST_API int icvhost_canonical_name(const char *name, char *out, size_t out_size);

/* The module directory used when the caller names none. */
ICVHOST_API const char *icvhost_default_module_dir(void);

/* Loads the module for FROM to TO from module_dir (NULL: the default) and
 * opens a descriptor: with _icv_open_attr(*flags) when flags is not NULL,
 * else with _icv_open.  On failure returns NULL with a message in err (when
 * err_size is not 0) and errno set: EINVAL for a bad name, ENOENT for a
 * missing module, ENOEXEC for a module that is not usable, or the module's
 * errno when its open failed. */
ICVHOST_API icvhost *icvhost_open(const char *from, const char *to, const char *module_dir, const int *flags,
                                  char *err, size_t err_size);

/* The module's _icv_iconv, _icv_iconvctl: results and errno unchanged.
 * A null input pointer (or its address) flushes; null output too resets. */
ICVHOST_API size_t icvhost_iconv(icvhost *h, char **inbuf, size_t *inbytesleft, char **outbuf,
                                 size_t *outbytesleft);
ICVHOST_API int icvhost_ctl(icvhost *h, int request, int *arg);

/* The module's one-shot string conversion, through the module of h (whose
 * own descriptor is not used). */
ICVHOST_API size_t icvhost_iconvstr(icvhost *h, const char *in, size_t *inlen, char *out, size_t *outlen,
                                    int flags);

/* Closes the descriptor and unloads the module. */
ICVHOST_API void icvhost_close(icvhost *h);

/* Calls fn once for every conversion module in module_dir (NULL: the
 * default), with its canonical encoding names, in name order.  Returns the
 * number found, or -1 with errno set when the directory cannot be read. */
ICVHOST_API int icvhost_list(const char *module_dir, void (*fn)(const char *from, const char *to, void *ctx),
                             void *ctx);

#ifdef __cplusplus
}
#endif

#endif
