// The host layer: name canonicalisation, module lookup and loading, and
// pass-through calls to the module's entry points.
#include "host/icvhost.h"

#include "generic_iconv/generic_iconv.h"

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

#include <sys/auxv.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#ifndef ICVHOST_MODULE_DIR
#define ICVHOST_MODULE_DIR "/usr/local/lib/iconv"
#endif
#ifndef ICONV_TRANSLIT_PATH
#define ICONV_TRANSLIT_PATH "/usr/lib/iconv/64/cjkv_translit.so.1"
#endif

namespace {

using open_fn = void *(*)(const void *);
using open_attr_fn = void *(*)(int, void *);
using iconv_fn = size_t (*)(void *, char **, size_t *, char **, size_t *);
using close_fn = void (*)(void *);
using iconvstr_fn = size_t (*)(const char *, size_t *, char *, size_t *, int);
using iconvctl_fn = int (*)(void *, int, int *);

void *const open_failed = reinterpret_cast<void *>(-1);

} // namespace

// A module, loaded once per process and never unloaded: every descriptor
// open on it shares it, and opening another costs only the module's own
// open.
struct module {
    module *next;
    char path[PATH_MAX];
    void *handle;
    open_fn open;
    open_attr_fn open_attr;
    iconv_fn iconv;
    close_fn close;
    iconvstr_fn iconvstr;
    iconvctl_fn iconvctl;
    bool engine; // its descriptors are the engine's conv_state
};

struct icvhost {
    const module *mod;
    void *cd;
};

namespace {

struct alias {
    std::string_view name;
    std::string_view canonical;
};

// Other spellings of the names that modules are filed under (upper case).
constexpr std::array aliases = {
    alias{"BIG5-HKSCS:2008", "BIG5-HKSCS2008"}, alias{"BIG5HKSCS2008", "BIG5-HKSCS2008"},
    alias{"BIG5-HKSCS-2008", "BIG5-HKSCS2008"}, alias{"BIG5HKSCS:2008", "BIG5-HKSCS2008"},
    alias{"BIG5_HKSCS2008", "BIG5-HKSCS2008"},  alias{"BIG5HK", "BIG5-HKSCS2008"},
    alias{"HKSCS-BIG5", "BIG5-HKSCS2008"},      alias{"UCS2LE", "UCS-2LE"},
    alias{"UCS-2-LE", "UCS-2LE"},               alias{"UCS_2LE", "UCS-2LE"},
    alias{"UTF8", "UTF-8"},                     alias{"UTF_8", "UTF-8"},
    alias{"UTF16LE", "UTF-16LE"},               alias{"UTF_16LE", "UTF-16LE"},
    alias{"UTF16BE", "UTF-16BE"},               alias{"UTF_16BE", "UTF-16BE"},
    alias{"UTF16", "UTF-16"},                   alias{"UTF_16", "UTF-16"},
    // The C library's BIG5-HKSCS is the 2008 edition.
    alias{"BIG5-HKSCS", "BIG5-HKSCS2008"},      alias{"BIG5HKSCS", "BIG5-HKSCS2008"},
    alias{"BIG5_HKSCS", "BIG5-HKSCS2008"},
    // Big5 as the WHATWG Encoding Standard has it (not BIG5 or BIG5-HKSCS,
    // which name other tables).
    alias{"BIG5-WEB", "BIG5-WHATWG"},           alias{"BIG5WHATWG", "BIG5-WHATWG"},
    alias{"BIG5_WHATWG", "BIG5-WHATWG"},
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

// A set-user-ID or set-group-ID process, or one the kernel runs in secure
// mode: module code that its caller chooses would run with privileges that
// the caller lacks.
bool privileged() { return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid(); }

// Whether a module directory may be used; false with errno and a message.
bool module_dir_allowed(const char *dir, char *err, size_t err_size)
{
    if (dir != nullptr && *dir == '\0') {
        set_error(err, err_size, "empty module directory name");
        errno = EINVAL;
        return false;
    }
    if (dir != nullptr && strcmp(dir, ICVHOST_MODULE_DIR) != 0 && privileged()) {
        set_error(err, err_size, "a privileged process does not load modules from a directory its caller names");
        errno = EPERM;
        return false;
    }
    return true;
}

// Whether a privileged process may load the module at path (whose status is
// st): it and its directory are owned by root or the effective user and
// writable by no one else, so that no one but those could have put code there.
bool module_file_trusted(const char *path, const struct stat &st)
{
    const auto trusted = [](const struct stat &s) {
        return (s.st_uid == 0 || s.st_uid == geteuid()) && (s.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (slash == nullptr)
        snprintf(dir, sizeof dir, ".");
    else if (slash == dir)
        dir[1] = '\0';
    else
        *slash = '\0';
    struct stat d;
    return trusted(st) && stat(dir, &d) == 0 && trusted(d);
}

// The loaded modules.  A module that fails to load or lacks something is
// not kept, so that a later open tries again.
struct module_cache {
    std::mutex lock;
    module *first = nullptr;
    bool translit_held = false;
};

module_cache &cache()
{
    static module_cache c;
    return c;
}

// Loads the module at path, or finds it loaded; null with errno and a
// message when it is missing or not usable.
const module *load_module(const char *path, const char *from, const char *to, char *err, size_t err_size)
{
    module_cache &c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    for (const module *m = c.first; m != nullptr; m = m->next)
        if (strcmp(m->path, path) == 0)
            return m;
    struct stat file;
    if (stat(path, &file) != 0) {
        set_error(err, err_size, "conversion from %s to %s is not supported (no module %s)", from, to, path);
        errno = ENOENT;
        return nullptr;
    }
    // Anything else (a FIFO, a device) could hang the load, or be read
    // more than once.
    if (!S_ISREG(file.st_mode)) {
        set_error(err, err_size, "conversion from %s to %s: the module %s is not a regular file", from, to, path);
        errno = ENOEXEC;
        return nullptr;
    }
    if (privileged() && !module_file_trusted(path, file)) {
        set_error(err, err_size,
                  "conversion from %s to %s: a privileged process does not load %s, which it or its directory lets "
                  "others than root or the effective user change",
                  from, to, path);
        errno = EPERM;
        return nullptr;
    }
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // The loader's message names the file already.
        set_error(err, err_size, "conversion from %s to %s: the module cannot be loaded: %s", from, to, dlerror());
        errno = ENOEXEC;
        return nullptr;
    }
    auto *m = static_cast<module *>(calloc(1, sizeof(module)));
    if (m == nullptr) {
        dlclose(handle);
        set_error(err, err_size, "out of memory");
        errno = ENOMEM;
        return nullptr;
    }
    snprintf(m->path, sizeof m->path, "%s", path);
    m->handle = handle;
    const auto *version = static_cast<const int32_t *>(dlsym(handle, "_lib_version"));
    bool ok = version != nullptr;
    if (!ok)
        set_error(err, err_size, "module %s lacks _lib_version", path);
    else if (*version != 1) {
        set_error(err, err_size, "module %s implements interface version %d, not 1", path, *version);
        ok = false;
    }
    ok = ok && resolve(handle, "_icv_open", m->open, path, err, err_size) &&
         resolve(handle, "_icv_open_attr", m->open_attr, path, err, err_size) &&
         resolve(handle, "_icv_iconv", m->iconv, path, err, err_size) &&
         resolve(handle, "_icv_close", m->close, path, err, err_size) &&
         resolve(handle, "_icv_iconvstr", m->iconvstr, path, err, err_size) &&
         resolve(handle, "_icv_iconvctl", m->iconvctl, path, err, err_size);
    if (!ok) {
        dlclose(handle);
        free(m);
        errno = ENOEXEC;
        return nullptr;
    }
    m->engine = dlsym(handle, "_generic_iconv") != nullptr;
    // Every state of the modules loads the transliteration library for
    // itself; one reference held here for the life of the process makes
    // each of those loads a count, not a file lookup and a relocation.
    struct stat st;
    if (!c.translit_held && stat(ICONV_TRANSLIT_PATH, &st) == 0)
        c.translit_held = dlopen(ICONV_TRANSLIT_PATH, RTLD_LAZY) != nullptr;
    m->next = c.first;
    c.first = m;
    return m;
}

bool is_handle(const icvhost *h) { return h != nullptr && h != reinterpret_cast<const icvhost *>(-1); }

} // namespace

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
    if (!module_dir_allowed(module_dir, err, err_size))
        return nullptr;
    char path[PATH_MAX];
    const int n = snprintf(path, sizeof path, "%s/%s%%%s.so", module_dir_or_default(module_dir), cfrom, cto);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        set_error(err, err_size, "module directory name too long");
        errno = ENAMETOOLONG;
        return nullptr;
    }
    const module *m = load_module(path, cfrom, cto, err, err_size);
    if (m == nullptr)
        return nullptr;
    auto *h = static_cast<icvhost *>(calloc(1, sizeof(icvhost)));
    if (h == nullptr) {
        set_error(err, err_size, "out of memory");
        errno = ENOMEM;
        return nullptr;
    }
    h->mod = m;
    errno = 0;
    h->cd = flags != nullptr ? m->open_attr(*flags, nullptr) : m->open(nullptr);
    if (h->cd == open_failed || h->cd == nullptr) {
        // A null handle is no descriptor either, whatever the module meant.
        const int open_errno = h->cd == nullptr || errno == 0 ? ENOEXEC : errno;
        set_error(err, err_size, "cannot open a conversion from %s to %s: %s", cfrom, cto,
                  h->cd == nullptr ? "the module's open gave no descriptor" : strerror(open_errno));
        free(h);
        errno = open_errno;
        return nullptr;
    }
    return h;
}

icvhost_t icvhost_iconv_open(const char *tocode, const char *fromcode)
{
    // "NAME//TRANSLIT//IGNORE": suffixes after the target's name.
    char to[ICVHOST_NAME_MAX + 1];
    int flags = ICVHOST_BEHAV_NON_ID_FAIL;
    if (tocode == nullptr || fromcode == nullptr) {
        errno = EINVAL;
        return reinterpret_cast<icvhost_t>(-1);
    }
    const char *suffix = strstr(tocode, "//");
    const size_t name_len = suffix != nullptr ? static_cast<size_t>(suffix - tocode) : strlen(tocode);
    if (name_len >= sizeof to) {
        errno = EINVAL;
        return reinterpret_cast<icvhost_t>(-1);
    }
    memcpy(to, tocode, name_len);
    to[name_len] = '\0';
    bool translit = false, ignore = false;
    for (const char *p = suffix; p != nullptr && *p != '\0';) {
        p += 2;
        const char *next = strstr(p, "//");
        const size_t len = next != nullptr ? static_cast<size_t>(next - p) : strlen(p);
        if (len == 8 && strncasecmp(p, "TRANSLIT", 8) == 0)
            translit = true;
        else if (len == 6 && strncasecmp(p, "IGNORE", 6) == 0)
            ignore = true;
        else if (len != 0) {
            errno = EINVAL;
            return reinterpret_cast<icvhost_t>(-1);
        }
        p = next;
    }
    if (translit)
        flags = ICVHOST_BEHAV_NON_ID_TRANSLITERATE; // else "?"
    if (ignore) {
        flags &= ~ICVHOST_BEHAV_NON_ID_FAIL;
        flags |= ICVHOST_BEHAV_ILLEGAL_DISCARD | (translit ? 0 : ICVHOST_BEHAV_NON_ID_DISCARD);
    }
    icvhost *h = icvhost_open(fromcode, to, nullptr, &flags, nullptr, 0);
    if (h == nullptr) {
        if (errno == ENOENT)
            errno = EINVAL; // as iconv_open says of a conversion it does not support
        return reinterpret_cast<icvhost_t>(-1);
    }
    return h;
}

size_t icvhost_iconv(icvhost_t h, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    if (!is_handle(h)) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    const bool converting = inbuf != nullptr && *inbuf != nullptr && inbytesleft != nullptr && outbuf != nullptr &&
                            *outbuf != nullptr && outbytesleft != nullptr;
    const char *in_before = converting ? *inbuf : nullptr;
    const char *out_before = converting ? *outbuf : nullptr;
    const size_t r = h->mod->iconv(h->cd, inbuf, inbytesleft, outbuf, outbytesleft);
    if (converting && r != static_cast<size_t>(-1) && *inbytesleft != 0 && *outbytesleft != 0 &&
        *inbuf == in_before && *outbuf == out_before) {
        // Success with nothing done while input and room remain: a caller
        // that trusted it would call again for ever.
        errno = EPROTO;
        return static_cast<size_t>(-1);
    }
    return r;
}

int icvhost_iconv_close(icvhost_t h)
{
    if (!is_handle(h)) {
        errno = EBADF;
        return -1;
    }
    icvhost_close(h);
    return 0;
}

int icvhost_ctl(icvhost *h, int request, int *arg)
{
    if (!is_handle(h)) {
        errno = EBADF;
        return -1;
    }
    if (arg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return h->mod->iconvctl(h->cd, request, arg);
}

size_t icvhost_iconvstr(icvhost *h, const char *in, size_t *inlen, char *out, size_t *outlen, int flags)
{
    if (!is_handle(h)) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    return h->mod->iconvstr(in, inlen, out, outlen, flags);
}

size_t icvhost_last_count(icvhost *h)
{
    if (!is_handle(h)) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    if (!h->mod->engine) {
        errno = ENOTSUP;
        return static_cast<size_t>(-1);
    }
    return static_cast<const conv_state *>(h->cd)->total;
}

void icvhost_close(icvhost *h)
{
    if (!is_handle(h))
        return;
    const int saved_errno = errno;
    h->mod->close(h->cd);
    free(h);
    errno = saved_errno;
}

int icvhost_list(const char *module_dir, void (*fn)(const char *from, const char *to, void *ctx), void *ctx)
{
    if (!module_dir_allowed(module_dir, nullptr, 0))
        return -1;
    const char *dir_name = module_dir_or_default(module_dir);
    DIR *dir = opendir(dir_name);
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
        // Listed under the names that opening it accepts: opening looks for
        // the file of the canonical names, so only that file can be opened.
        char path[PATH_MAX];
        const int n = snprintf(path, sizeof path, "%s/%s%%%s.so", dir_name, p.from, p.to);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path || strcmp(path + strlen(dir_name) + 1, name) != 0)
            continue;
        if (load_module(path, p.from, p.to, nullptr, 0) == nullptr)
            continue; // does not load, or is not a module of this interface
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
