// A conversion module loaded from the build tree with dlopen, its entry
// points found by name the way a host finds them.
#ifndef TESTS_LOADED_MODULE_H
#define TESTS_LOADED_MODULE_H

#include <dlfcn.h>

#include <string>

#include "generic_iconv/iconv_common_impl.h"

namespace test {

// The module of a pair of encodings, as "FROM%TO".
inline std::string module_path(const std::string &pair) { return ICV_MODULE_DIR "/" + pair + ".so"; }

struct loaded_module {
    explicit loaded_module(const std::string &pair) : handle(dlopen(module_path(pair).c_str(), RTLD_NOW | RTLD_LOCAL))
    {
    }
    loaded_module(const loaded_module &) = delete;
    loaded_module &operator=(const loaded_module &) = delete;
    ~loaded_module()
    {
        if (handle)
            dlclose(handle);
    }
    template <class F> F sym(const char *name) const { return reinterpret_cast<F>(dlsym(handle, name)); }

    void *handle;
    decltype(&_icv_open) open = sym<decltype(&_icv_open)>("_icv_open");
    decltype(&_icv_open_attr) open_attr = sym<decltype(&_icv_open_attr)>("_icv_open_attr");
    decltype(&_icv_iconv) iconv = sym<decltype(&_icv_iconv)>("_icv_iconv");
    decltype(&_icv_close) close = sym<decltype(&_icv_close)>("_icv_close");
    decltype(&_icv_iconvstr) iconvstr = sym<decltype(&_icv_iconvstr)>("_icv_iconvstr");
    decltype(&_icv_iconvctl) iconvctl = sym<decltype(&_icv_iconvctl)>("_icv_iconvctl");
};

} // namespace test

#endif
