// Helpers for driving conversion states from tests.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "encodings/run_pairs.h"
#include "encodings/unicode_comp_hk.h"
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

// The shared library at path is loaded in this process (nothing is loaded
// to find out).
inline bool is_loaded(const char *path)
{
    void *h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (h != nullptr)
        dlclose(h);
    return h != nullptr;
}

// A code point as UTF-8, written here rather than by the module under test
// (a surrogate comes out as the ill-formed 3-byte form).
inline bytes utf8_of(uint32_t cp)
{
    const auto b = [](uint32_t v) { return static_cast<unsigned char>(v); };
    if (cp < 0x80)
        return {b(cp)};
    if (cp < 0x800)
        return {b(0xC0 | cp >> 6), b(0x80 | (cp & 0x3F))};
    if (cp < 0x10000)
        return {b(0xE0 | cp >> 12), b(0x80 | ((cp >> 6) & 0x3F)), b(0x80 | (cp & 0x3F))};
    return {b(0xF0 | cp >> 18), b(0x80 | ((cp >> 12) & 0x3F)), b(0x80 | ((cp >> 6) & 0x3F)), b(0x80 | (cp & 0x3F))};
}

// A code point as UTF-16 in either byte order: a surrogate pair beyond
// U+FFFF, a surrogate alone as its unit.
inline bytes utf16_of(uint32_t cp, bool little)
{
    bytes out;
    const auto unit = [&](uint32_t u) {
        out.push_back(static_cast<unsigned char>(little ? u : u >> 8));
        out.push_back(static_cast<unsigned char>(little ? u >> 8 : u));
    };
    if (cp >= 0x10000) {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
        unit(cp);
    }
    return out;
}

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

// A module's binding over two descriptors, with their pair's run loop (none
// for descriptors that no module binds): composing while reading
// (comp_direction 0) or decomposing while writing (1).
inline module_binding binding_of(const encoding_desc *from, const encoding_desc *to, int comp_direction)
{
    return {from, to, unicode_comp_hk_tab, 4, comp_direction, run_pairs::of(from, to), nullptr, nullptr};
}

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
        by_hand_ = true;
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
        o.ret = call(&ip, &il, &op, &ol);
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
        o.ret = call(nullptr, nullptr, &op, &ol);
        o.err = errno;
        check_canary(out, room - ol);
        o.out.assign(out.begin(), out.begin() + static_cast<long>(room - ol));
        return o;
    }

    size_t reset() const { return call(nullptr, nullptr, nullptr, nullptr); }

private:
    // Through the entry point, which runs the state's loop, or for a state
    // built by hand the engine's, which has none.
    size_t call(char **ip, size_t *il, char **op, size_t *ol) const
    {
        return by_hand_ ? _generic_iconv(st_, ip, il, op, ol) : _icv_iconv(st_, ip, il, op, ol);
    }
    // Nothing is written beyond what the call reports written: not beyond
    // the room, and not in the room that a failed batch left unused.
    static void check_canary(const bytes &out, size_t written)
    {
        for (size_t i = written; i < out.size(); ++i)
            if (out[i] != 0xEE)
                std::abort();
    }
    conv_state *st_;
    bool by_hand_ = false;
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

// Converts everything with one call of room enough and a flush, through a
// state of `b`; the flush's output joins the call's.
inline outcome convert_all(const module_binding &b, const bytes &in, uint32_t flags = 0)
{
    state s(b, flags);
    outcome o = s.convert(in, 64 + 32 * in.size());
    if (!o.failed()) {
        const auto fl = s.flush();
        o.out = o.out + fl.out;
    }
    return o;
}

// The two-byte rows of the reference charmap that give one code point:
// (code, code point).  Empty when the file is missing.
inline std::vector<std::pair<uint32_t, uint32_t>> reference_charmap(const char *path)
{
    std::vector<std::pair<uint32_t, uint32_t>> rows;
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return rows;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned code = 0, cp = 0;
        int used = 0;
        // "0xCODE<TAB>0xUNICODE": one-byte codes and the four letter + mark
        // sequences (two code points) are left out
        if (sscanf(line, "0x%x 0x%x%n", &code, &cp, &used) == 2 && code > 0xFF &&
            sscanf(line + used, " 0x%x", &cp) != 1)
            rows.emplace_back(code, cp);
    }
    fclose(f);
    return rows;
}

// ---------------------------------------------------------------------------
// Splitting a text across calls.

inline std::string hex_of(const bytes &b)
{
    std::string s;
    char x[4];
    for (unsigned char c : b) {
        snprintf(x, sizeof x, "%02X ", c);
        s += x;
    }
    return s;
}

struct run_result {
    bytes out;
    size_t total = 0;
    int err = 0;      // the error that ended the text, if any
    size_t where = 0; // its byte offset
    bool operator==(const run_result &) const = default;
    friend std::ostream &operator<<(std::ostream &os, const run_result &r)
    {
        return os << hex_of(r.out) << " total " << r.total << " errno " << r.err << " at " << r.where;
    }
};

// Feeds `in` in two chunks cut at `cut` (none when 0), each call with
// `room` bytes of output (more when a call cannot write even one
// character), then flushes.  With `end_of_text`, an incomplete character at
// the end is treated as the one-shot string conversion treats it: as
// illegal input, under the state's policy.
inline run_result drive(const module_binding &binding, uint32_t flags, const bytes &in, size_t cut, size_t room,
                        bool end_of_text = false)
{
    state s(binding, flags);
    run_result r;
    size_t at = 0;
    size_t call_room = room;
    const size_t ends[] = {cut != 0 ? cut : in.size(), in.size()};
    for (size_t end : ends) {
        while (at < end) {
            const bytes chunk(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(end));
            const auto o = s.convert(chunk, call_room);
            r.out = r.out + o.out;
            at += o.consumed;
            const bool progress = o.consumed != 0 || !o.out.empty();
            call_room = progress ? room : 2 * call_room;
            if (!o.failed()) {
                r.total += o.ret;
                continue; // all done, or the output was exactly full
            }
            if (o.err == E2BIG)
                continue; // a call that ends so reports no count: compare none
            r.total += s->total; // what the failed call converted before it stopped
            if (o.err == EINVAL && end < in.size())
                break; // completed by the next chunk
            if (o.err == EINVAL && end_of_text && !s->via_iconvstr) {
                s->via_iconvstr = 1;
                continue;
            }
            r.err = o.err;
            r.where = at;
            return r;
        }
    }
    for (call_room = room;; call_room *= 2) {
        const auto o = s.flush(call_room);
        r.out = r.out + o.out;
        if (!o.failed() || o.err != E2BIG)
            break;
    }
    return r;
}

} // namespace test

using test::operator+;

#endif
