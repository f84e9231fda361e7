// A transliteration library for tests: its answers depend on the code point
// asked for, so that every way a library can answer is reachable.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {
void put(uint32_t *out, uint64_t *len, std::initializer_list<uint32_t> cps)
{
    size_t i = 0;
    for (uint32_t c : cps)
        out[i++] = c;
    *len = 4 * i;
}
} // namespace

extern "C" __attribute__((visibility("default"))) int transliterate(uint32_t *out, uint64_t *len,
                                                                     const uint32_t *in, size_t in_len)
{
    if (in_len != 4)
        return 0;
    switch (in[0]) {
    case 0x0E01: put(out, len, {'E', 'U', 'R'}); return 1;          // a good answer
    case 0x0E02: *len = 0; return 1;                                // nothing in its place
    case 0x0E03: put(out, len, {'a', 0x0E2D}); return 1;            // one code point has no code
    case 0x0E04: put(out, len, {'a', 'b', 'c'}); *len = 13; return 1; // ragged length
    case 0x0E05: put(out, len, {'a'}); *len = 36; return 1;         // longer than the area
    case 0x0E06: return 1;                                          // success, nothing set
    case 0x0E07: put(out, len, {0xFFFF0000}); return 1;             // pinc range
    case 0x0E08: put(out, len, {0xFFFF0007}); return 1;
    case 0x0E09: put(out, len, {0xFFFFFFFF}); return 1;
    case 0x0E0A: put(out, len, {'x', 0xD800}); return 1;            // a surrogate
    case 0x0E0B: put(out, len, {0x110000}); return 1;               // beyond Unicode
    case 0x0E0C: put(out, len, {'1', '2', '3', '4', '5', '6', '7', '8'}); return 1; // a full area
    case 0x20AC: errno = EACCES; put(out, len, {'E', 'U', 'R'}); return 1; // an answer that touches errno
    case 0x0E0D: errno = ENOENT; return 0;                                // "none", touching errno
    default: return 0;
    }
}
