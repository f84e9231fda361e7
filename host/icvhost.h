/*
 * icvhost: finds, loads and drives iconv conversion modules.
 *
 * A module serves one pair of encodings and lives in a module directory as
 * "FROM%TO.so".  Encoding names are canonicalised (case-insensitive, with a
 * few aliases) and must consist of letters, digits and "-", "_", ".", ":";
 * anything else is rejected before the file system is touched.
 *
 * Two ways to open a conversion:
 *  - icvhost_iconv_open, icvhost_iconv, icvhost_iconv_close: the shape and
 *    contract of iconv_open(3), iconv(3) and iconv_close(3), for code that
 *    is ported from them.  Strict, as iconv(3) is: a character without
 *    counterpart fails with EILSEQ; "TO//TRANSLIT" transliterates (else
 *    "?"), "TO//IGNORE" omits what cannot be converted.
 *  - icvhost_open: the extended open, with a module directory, a behaviour
 *    flag word (ICVHOST_BEHAV_*) and an error text.  Its handle works with
 *    every call below, icvhost_iconv and icvhost_iconv_close included.
 *
 * Modules are loaded once per process, on the first open that needs them,
 * and stay loaded; so do their dependencies, the transliteration library
 * among them.  Opening a conversion then costs what the module's own open
 * costs.
 *
 * Threads: every call may be made from many threads at once, as long as
 * each descriptor is used by one thread at a time (a descriptor holds the
 * state of one text).  Opens, closes and lists from many threads at once
 * are safe.
 *
 * The prefix is fixed when the library is configured: the default module
 * directory and the transliteration library's path are absolute paths under
 * it, so an installed tree that is moved elsewhere needs --module-dir (or
 * the module_dir argument) to find its modules.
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

/*
 * The behaviour flag word of icvhost_open and of the control requests.
 * Bits not named here are kept and reported back, and have no effect.
 */
#define ICVHOST_BEHAV_SKIP_NUL 0x0001             /* icvhost_iconvstr: NUL is skipped, not the end */
#define ICVHOST_BEHAV_ILLEGAL_REPLACE_CHAR 0x0002 /* illegal input becomes "?" */
#define ICVHOST_BEHAV_ILLEGAL_DISCARD 0x0100      /* illegal input is dropped */
#define ICVHOST_BEHAV_ILLEGAL_REPLACE_HEX 0x0200  /* illegal input becomes "IL--XX" per byte */
#define ICVHOST_BEHAV_ILLEGAL_RESTORE_HEX 0x0400  /* "IL--XX" in the input becomes the byte XX */
#define ICVHOST_BEHAV_NON_ID_DISCARD 0x0800       /* a character without counterpart is dropped */
#define ICVHOST_BEHAV_NON_ID_REPLACE_HEX 0x1000   /* ... becomes "NI--XX" per input byte */
#define ICVHOST_BEHAV_NON_ID_RESTORE_HEX 0x2000   /* "NI--XX" in the input becomes the byte XX */
#define ICVHOST_BEHAV_NON_ID_TRANSLITERATE 0x4000 /* ... is transliterated where the library can */
#define ICVHOST_BEHAV_NON_ID_FAIL 0x8000          /* ... fails with EILSEQ (when none of the above applies) */
#define ICVHOST_BEHAV_LEGACY_PUA 0x10000          /* HKSCS characters in older private-use code points read as such */
/* Without a non-identical bit, a character without counterpart becomes "?". */

/* Control requests of icvhost_ctl; arg points at the int read or written. */
#define ICVHOST_CTL_GET_BEHAVIOR 1      /* *arg = the flag word */
#define ICVHOST_CTL_GET_DISCARD 2       /* *arg = whether a discard bit is set */
#define ICVHOST_CTL_GET_TRANSLITERATE 3 /* *arg = whether transliteration is on */
#define ICVHOST_CTL_SET_BEHAVIOR 4      /* the flag word = *arg */
#define ICVHOST_CTL_SET_DISCARD 5       /* both discard bits on (*arg != 0) or off */
#define ICVHOST_CTL_SET_TRANSLITERATE 6 /* transliteration on (*arg != 0) or off */
#define ICVHOST_CTL_GET_TRIVIAL 7       /* *arg = whether the conversion changes nothing */

typedef struct icvhost icvhost;
typedef icvhost *icvhost_t;

/* ---- The iconv(3)-shaped calls. ---- */

/* A descriptor converting FROMCODE to TOCODE (note the order, as in
 * iconv_open), from the default module directory; (icvhost_t)-1 with errno
 * set on failure: EINVAL for a conversion that is not supported or a bad
 * name, ENOEXEC for a module that cannot be used, or the module's errno. */
ICVHOST_API icvhost_t icvhost_iconv_open(const char *tocode, const char *fromcode);

/* iconv(3): converts, flushes (null *inbuf or inbuf) or resets (null outbuf
 * too).  Returns the number of characters converted non-identically, or
 * (size_t)-1 with errno E2BIG, EILSEQ, EINVAL, EBADF (a handle that is not
 * one: NULL, (icvhost_t)-1), or EPROTO when the module broke its contract
 * (it reported success but consumed nothing while input and room were
 * left). */
ICVHOST_API size_t icvhost_iconv(icvhost_t cd, char **inbuf, size_t *inbytesleft, char **outbuf,
                                 size_t *outbytesleft);

/* iconv_close(3): 0, or -1 with errno EBADF for a handle that is not one. */
ICVHOST_API int icvhost_iconv_close(icvhost_t cd);

/* ---- The extended calls. ---- */

/* The canonical form of an encoding name, in out (room for
 * ICVHOST_NAME_MAX + 1 bytes).  0 on success, -1 for a name that is empty,
 * too long, holds a character outside [A-Za-z0-9-_.:] or contains "..". */
ICVHOST_API int icvhost_canonical_name(const char *name, char *out, size_t out_size);

/* The module directory used when the caller names none. */
ICVHOST_API const char *icvhost_default_module_dir(void);

/* Opens a descriptor converting FROM to TO with the module of module_dir
 * (NULL: the default): with the flag word *flags when flags is not NULL,
 * else with the module's defaults.  On failure returns NULL with a message
 * in err (when err_size is not 0) and errno set: EINVAL for a bad name or an
 * empty directory name, ENOENT for a missing module, ENOEXEC for a module
 * that is not usable (a file that is not a regular file among them), EPERM
 * for a module directory named by the caller of a privileged (set-user-ID or
 * set-group-ID) process or, in such a process, a module that it or its
 * directory lets others than root or the effective user change, or the
 * module's errno when its open failed. */
ICVHOST_API icvhost *icvhost_open(const char *from, const char *to, const char *module_dir, const int *flags,
                                  char *err, size_t err_size);

/* The module's _icv_iconvctl: 0 or -1 with errno (EINVAL for a null arg,
 * EBADF for a handle that is not one, ENOTSUP for an unknown request). */
ICVHOST_API int icvhost_ctl(icvhost *h, int request, int *arg);

/* The module's one-shot string conversion, through the module of h (whose
 * own descriptor is not used); flags: ICVHOST_BEHAV_SKIP_NUL and
 * ICVHOST_BEHAV_ILLEGAL_REPLACE_CHAR. */
ICVHOST_API size_t icvhost_iconvstr(icvhost *h, const char *in, size_t *inlen, char *out, size_t *outlen,
                                    int flags);

/* The count of the last conversion call on h, also of one that failed: the
 * characters it converted non-identically before it stopped.  (size_t)-1 with
 * errno EBADF for a handle that is not one, or ENOTSUP for a module whose
 * descriptor is not the conversion engine's. */
ICVHOST_API size_t icvhost_last_count(icvhost *h);

/* Closes the descriptor (NULL: nothing).  The module stays loaded. */
ICVHOST_API void icvhost_close(icvhost *h);

/* Calls fn once for every usable conversion module in module_dir (NULL: the
 * default): a regular file that loads, implements interface version 1 and
 * has every entry point, under the names that opening it accepts, in name
 * order.  Listing loads each candidate to check it, as an open does: its
 * initialisers run, and it stays loaded.
 * Returns the number listed, or -1 with errno set when the directory cannot
 * be read (EINVAL for an empty name, EPERM as for icvhost_open). */
ICVHOST_API int icvhost_list(const char *module_dir, void (*fn)(const char *from, const char *to, void *ctx),
                             void *ctx);

#ifdef __cplusplus
}
#endif

#endif
