// The host layer: name canonicalisation, module lookup and loading, and
// pass-through calls to the module's entry points.
#include "host/icvhost.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#ifndef ICVHOST_MODULE_DIR
#define ICVHOST_MODULE_DIR "/usr/local/lib/iconv"
#endif

namespace {

using open_fn = void *(*)(const void *);
using open_attr_fn = void *(*)(int, void *);
using iconv_fn = size_t (*)(void *, char **, size_t *, char **, size_t *);
using close_fn = void (*)(void *);
using iconvstr_fn = size_t (*)(const char *, size_t *, char *, size_t *, int);
using iconvctl_fn = int (*)(void *, int, int *);

void *const open_failed = reinterpret_cast<void *>(-1);

struct alias {
    std::string_view name;
    std::string_view canonical;
};

// Other spellings of the names that modules are filed under (upper case).
constexpr std::array aliases = {
    alias{"BIG5-HKSCS:2008", "BIG5-HKSCS2008"}, alias{"BIG5HKSCS2008", "BIG5-HKSCS2008"},
    alias{"BIG5-HKSCS-2008", "BIG5-HKSCS2008"}, alias{"BIG5HKSCS:2008", "BIG5-HKSCS2008"},
    alias{"BIG5_HKSCS2008", "BIG5-HKSCS2008"},  alias{"UCS2LE", "UCS-2LE"},
    alias{"UCS-2-LE", "UCS-2LE"},               alias{"UCS_2LE", "UCS-2LE"},
    alias{"UTF8", "UTF-8"},                     alias{"UTF_8", "UTF-8"},
    alias{"UTF16LE", "UTF-16LE"},               alias{"UTF_16LE", "UTF-16LE"},
    alias{"UTF16BE", "UTF-16BE"},               alias{"UTF_16BE", "UTF-16BE"},
    alias{"UTF16", "UTF-16"},                   alias{"UTF_16", "UTF-16"},
    // The C library's BIG5-HKSCS is the 2008 edition.
    alias{"BIG5-HKSCS", "BIG5-HKSCS2008"},      alias{"BIG5HKSCS", "BIG5-HKSCS2008"},
    alias{"BIG5_HKSCS", "BIG5-HKSCS2008"},
};

bool name_char_ok(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
}

void set_error(char *err, size_t err_size, const char *fmt, ...)
{
    if (err == nullptr || err_size == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, err_size, fmt, ap);
    va_end(ap);
}

template <class F> bool resolve(void *handle, const char *name, F &fn, const char *path, char *err, size_t err_size)
{
    fn = reinterpret_cast<F>(dlsym(handle, name));
    if (fn == nullptr)
        set_error(err, err_size, "module %s lacks the entry point %s", path, name);
    return fn != nullptr;
}

const char *module_dir_or_default(const char *dir) { return dir != nullptr ? dir : ICVHOST_MODULE_DIR; }

} // namespace

struct icvhost {
    void *handle;
    void *cd;
    open_fn open;
    open_attr_fn open_attr;
    iconv_fn iconv;
    close_fn close;
    iconvstr_fn iconvstr;
    iconvctl_fn iconvctl;
};

extern "C" {

int icvhost_canonical_name(const char *name, char *out, size_t out_size)
{
    if (name == nullptr || out == nullptr || out_size == 0)
        return -1;
    const size_t len = strlen(name);
    if (len == 0 || len > ICVHOST_NAME_MAX || len >= out_size || strstr(name, "..") != nullptr)
        return -1;
    char upper[ICVHOST_NAME_MAX + 1];
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (!name_char_ok(c))
            return -1;
        upper[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    upper[len] = '\0';
    std::string_view canonical(upper, len);
    for (const auto &a : aliases)
        if (a.name == canonical)
            canonical = a.canonical;
    if (canonical.size() >= out_size)
        return -1;
    memcpy(out, canonical.data(), canonical.size());
    out[canonical.size()] = '\0';
    return 0;
}

const char *icvhost_default_module_dir(void) { return ICVHOST_MODULE_DIR; }

icvhost *icvhost_open(const char *from, const char *to, const char *module_dir, const int *flags, char *err,
                      size_t err_size)
{
    char cfrom[ICVHOST_NAME_MAX + 1], cto[ICVHOST_NAME_MAX + 1];
    const bool from_ok = icvhost_canonical_name(from, cfrom, sizeof cfrom) == 0;
    if (!from_ok || icvhost_canonical_name(to, cto, sizeof cto) != 0) {
        const char *bad = from_ok ? to : from;
        set_error(err, err_size, "invalid encoding name '%s'", bad != nullptr ? bad : "(null)");
        errno = EINVAL;
        return nullptr;
    }
    char path[PATH_MAX];
    const int n = snprintf(path, sizeof path, "%s/%s%%%s.so", module_dir_or_default(module_dir), cfrom, cto);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        set_error(err, err_size, "module directory name too long");
        errno = ENAMETOOLONG;
        return nullptr;
    }
    auto *h = static_cast<icvhost *>(calloc(1, sizeof(icvhost)));
    if (h == nullptr) {
        set_error(err, err_size, "out of memory");
        errno = ENOMEM;
        return nullptr;
    }
    if (access(path, F_OK) != 0) {
        set_error(err, err_size, "conversion from %s to %s is not supported (no module %s)", cfrom, cto, path);
        free(h);
        errno = ENOENT;
        return nullptr;
    }
    h->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h->handle == nullptr) {
        // The loader's message names the file already.
        set_error(err, err_size, "conversion from %s to %s: the module cannot be loaded: %s", cfrom, cto, dlerror());
        free(h);
        errno = ENOEXEC;
        return nullptr;
    }
    const auto *version = static_cast<const int32_t *>(dlsym(h->handle, "_lib_version"));
    bool ok = version != nullptr;
    if (!ok)
        set_error(err, err_size, "module %s lacks _lib_version", path);
    else if (*version != 1) {
        set_error(err, err_size, "module %s implements interface version %d, not 1", path, *version);
        ok = false;
    }
    ok = ok && resolve(h->handle, "_icv_open", h->open, path, err, err_size) &&
         resolve(h->handle, "_icv_open_attr", h->open_attr, path, err, err_size) &&
         resolve(h->handle, "_icv_iconv", h->iconv, path, err, err_size) &&
         resolve(h->handle, "_icv_close", h->close, path, err, err_size) &&
         resolve(h->handle, "_icv_iconvstr", h->iconvstr, path, err, err_size) &&
         resolve(h->handle, "_icv_iconvctl", h->iconvctl, path, err, err_size);
    if (!ok) {
        dlclose(h->handle);
        free(h);
        errno = ENOEXEC;
        return nullptr;
    }
    h->cd = flags != nullptr ? h->open_attr(*flags, nullptr) : h->open(nullptr);
    if (h->cd == open_failed) {
        const int open_errno = errno;
        set_error(err, err_size, "cannot open a conversion from %s to %s: %s", cfrom, cto, strerror(open_errno));
        dlclose(h->handle);
        free(h);
        errno = open_errno;
        return nullptr;
    }
    return h;
}

size_t icvhost_iconv(icvhost *h, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return h->iconv(h->cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

int icvhost_ctl(icvhost *h, int request, int *arg) { return h->iconvctl(h->cd, request, arg); }

size_t icvhost_iconvstr(icvhost *h, const char *in, size_t *inlen, char *out, size_t *outlen, int flags)
{
    return h->iconvstr(in, inlen, out, outlen, flags);
}

void icvhost_close(icvhost *h)
{
    if (h == nullptr)
        return;
    const int saved_errno = errno;
    h->close(h->cd);
    dlclose(h->handle);
    free(h);
    errno = saved_errno;
}

int icvhost_list(const char *module_dir, void (*fn)(const char *from, const char *to, void *ctx), void *ctx)
{
    DIR *dir = opendir(module_dir_or_default(module_dir));
    if (dir == nullptr)
        return -1;
    // Collected first so that they come out in name order.
    struct pair {
        char from[ICVHOST_NAME_MAX + 1];
        char to[ICVHOST_NAME_MAX + 1];
    };
    pair *found = nullptr;
    size_t count = 0, capacity = 0;
    while (const dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        const char *pct = strchr(name, '%');
        const size_t len = strlen(name);
        if (pct == nullptr || len < 4 || strcmp(name + len - 3, ".so") != 0)
            continue;
        char from[ICVHOST_NAME_MAX + 1], to[ICVHOST_NAME_MAX + 1];
        const size_t from_len = static_cast<size_t>(pct - name);
        const size_t to_len = len - 3 - from_len - 1;
        if (from_len > ICVHOST_NAME_MAX || to_len > ICVHOST_NAME_MAX)
            continue;
        memcpy(from, name, from_len);
        from[from_len] = '\0';
        memcpy(to, pct + 1, to_len);
        to[to_len] = '\0';
        pair p;
        if (icvhost_canonical_name(from, p.from, sizeof p.from) != 0 || icvhost_canonical_name(to, p.to, sizeof p.to) != 0)
            continue;
        if (count == capacity) {
            capacity = capacity ? 2 * capacity : 8;
            auto *grown = static_cast<pair *>(realloc(found, capacity * sizeof(pair)));
            if (grown == nullptr) {
                free(found);
                closedir(dir);
                errno = ENOMEM;
                return -1;
            }
            found = grown;
        }
        found[count++] = p;
    }
    closedir(dir);
    std::sort(found, found + count, [](const pair &a, const pair &b) {
        const int c = strcmp(a.from, b.from);
        return c != 0 ? c < 0 : strcmp(a.to, b.to) < 0;
    });
    for (size_t i = 0; i < count; ++i)
        fn(found[i].from, found[i].to, ctx);
    free(found);
    return static_cast<int>(count);
}

} // extern "C"
