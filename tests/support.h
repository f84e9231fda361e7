// Helpers for driving conversion states from tests.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/iconv_common_impl.h"

namespace test {

using bytes = std::vector<unsigned char>;

// UCS-2LE bytes of UTF-16 text (BMP only).
inline bytes ucs2(std::u16string_view s)
{
    bytes b;
    for (char16_t u : s) {
        b.push_back(static_cast<unsigned char>(u & 0xFF));
        b.push_back(static_cast<unsigned char>(u >> 8));
    }
    return b;
}

inline bytes ascii(std::string_view s) { return bytes(s.begin(), s.end()); }

// UTF-16 of UTF-8 text; characters beyond the BMP, which UCS-2 cannot
// carry, are left out.
inline std::u16string utf16_bmp(std::string_view s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n && i + k < s.size(); ++k)
            cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (cp < 0x10000)
            out += static_cast<char16_t>(cp);
        i += n;
    }
    return out;
}

inline bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What one call did: its result, errno, the bytes written and the input left.
struct outcome {
    size_t ret = 0;
    int err = 0;
    bytes out;
    size_t in_left = 0;
    size_t consumed = 0;
    bool failed() const { return ret == static_cast<size_t>(-1); }
};

// A conversion state, opened through the module's _icv_open or built by hand
// over any pair of descriptors.
class state {
public:
    explicit state(uint32_t flags = 0)
    {
        st_ = static_cast<conv_state *>(_icv_open(nullptr));
        st_->flags = flags;
    }
    // A state of a module's binding, opened as its _icv_open opens it.
    explicit state(const module_binding &b, uint32_t flags = 0)
    {
        st_ = static_cast<conv_state *>(icv_open_binding(&b));
        st_->flags = flags;
    }
    state(const encoding_desc *from, const encoding_desc *to, uint32_t flags = 0)
    {
        st_ = static_cast<conv_state *>(calloc(1, sizeof(conv_state)));
        st_->from_enc = from;
        st_->to_enc = to;
        _generic_iconv_open(st_);
        st_->flags = flags;
    }
    state(const state &) = delete;
    state &operator=(const state &) = delete;
    ~state() { _icv_close(st_); }

    conv_state *operator->() const { return st_; }
    conv_state *get() const { return st_; }

    outcome convert(const bytes &in, size_t room = 4096) const
    {
        bytes out(room + 16, 0xEE); // canary past the room
        char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in.data()));
        char *op = reinterpret_cast<char *>(out.data());
        size_t il = in.size(), ol = room;
        static unsigned char empty = 0;
        if (in.empty())
            ip = reinterpret_cast<char *>(&empty);
        errno = 0;
        outcome o;
        o.ret = _generic_iconv(st_, &ip, &il, &op, &ol);
        o.err = errno;
        check_canary(out, room - ol);
        o.out.assign(out.begin(), out.begin() + static_cast<long>(room - ol));
        o.in_left = il;
        o.consumed = in.size() - il;
        return o;
    }

    outcome flush(size_t room = 4096) const
    {
        bytes out(room + 16, 0xEE);
        char *op = reinterpret_cast<char *>(out.data());
        size_t ol = room;
        errno = 0;
        outcome o;
        o.ret = _generic_iconv(st_, nullptr, nullptr, &op, &ol);
        o.err = errno;
        check_canary(out, room - ol);
        o.out.assign(out.begin(), out.begin() + static_cast<long>(room - ol));
        return o;
    }

    size_t reset() const { return _generic_iconv(st_, nullptr, nullptr, nullptr, nullptr); }

private:
    // Nothing is written beyond what the call reports written: not beyond
    // the room, and not in the room that a failed batch left unused.
    static void check_canary(const bytes &out, size_t written)
    {
        for (size_t i = written; i < out.size(); ++i)
            if (out[i] != 0xEE)
                std::abort();
    }
    conv_state *st_;
};

// Converts everything with one call and a flush; the whole output.
inline bytes convert_all(const bytes &in, uint32_t flags = 0, outcome *last = nullptr)
{
    state s(flags);
    outcome o = s.convert(in);
    bytes out = o.out;
    if (last)
        *last = o;
    if (!o.failed())
        out = out + s.flush().out;
    return out;
}

} // namespace test

using test::operator+;

#endif
