// The module's run converter against the general step: over random inputs,
// flag words, string mode and output room, both give the same output,
// result, errno, pointer movement and held characters.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "UCS-2LE%BIG5-HKSCS2008/UCS-2LE%BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-16.h"
#include "support.h"

using test::bytes;

namespace {

// The sources with a run converter, and copies of their descriptors: the
// same encodings, but a binding without one, so that every character goes
// through the general step.
const encoding_desc plain_ucs2 = ucs2le_desc;
const encoding_desc plain_utf16le = utf16le_desc;
const encoding_desc plain_big5 = big5hk2008_desc;
struct source {
    const encoding_desc *fast, *plain;
} sources[] = {{&ucs2le_desc, &plain_ucs2}, {&utf16le_desc, &plain_utf16le}};

conv_state *open_state(bool plain, uint32_t flags, bool string_mode, const source &src = sources[0])
{
    const module_binding b = {plain ? src.plain : src.fast, plain ? &plain_big5 : &big5hk2008_desc,
                              unicode_comp_hk_tab, 4, 0};
    auto *st = static_cast<conv_state *>(icv_open_binding(&b));
    st->flags = flags;
    st->via_iconvstr = string_mode;
    return st;
}

struct trace {
    std::vector<size_t> results;
    std::vector<int> errnos;
    std::vector<size_t> consumed;
    bytes out;
    size_t total_last = 0;
    size_t held = 0;
    bool operator==(const trace &) const = default;
};

// Feeds the input in calls of random room (the same sequence for both
// paths), continuing after failures the way a caller does.
trace drive(bool plain, uint32_t flags, bool string_mode, const bytes &in, uint32_t seed, const source &src)
{
    std::mt19937 rng(seed);
    conv_state *st = open_state(plain, flags, string_mode, src);
    trace t;
    size_t at = 0;
    for (int calls = 0; at < in.size() && calls < 200; ++calls) {
        // Any count is valid room, up to SIZE_MAX: a huge count comes with a
        // buffer that holds whatever the input can become (24 bytes of hex
        // text per input byte, after up to 6 held characters).
        static const size_t huge_counts[] = {SIZE_MAX, SIZE_MAX - 1, size_t{1} << 63, PTRDIFF_MAX,
                                             size_t{PTRDIFF_MAX} + 1};
        const bool huge = rng() % 8 == 0;
        const size_t room = huge ? 24 * (in.size() - at) + 6 * 16 : rng() % 4 == 0 ? rng() % 4 : 1 + rng() % 64;
        const size_t claimed = huge ? huge_counts[rng() % 5] : room;
        bytes out(room + 8, 0xEE);
        char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in.data() + at));
        char *op = reinterpret_cast<char *>(out.data());
        size_t il = in.size() - at, ol = claimed;
        errno = 0;
        const size_t r = _generic_iconv(st, &ip, &il, &op, &ol);
        const size_t written = claimed - ol;
        t.results.push_back(r);
        t.errnos.push_back(errno);
        t.consumed.push_back(in.size() - at - il);
        EXPECT_EQ(op, reinterpret_cast<char *>(out.data() + written));
        EXPECT_LE(written, room);
        if (written > room)
            break;
        for (size_t i = room; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xEE) << "written beyond the room";
        // Bytes beyond what was written are as they were.
        for (size_t i = written; i < room; ++i)
            EXPECT_EQ(out[i], 0xEE) << "output touched beyond what was written";
        t.out.insert(t.out.end(), out.begin(), out.begin() + static_cast<long>(written));
        at = in.size() - il;
        if (r == static_cast<size_t>(-1) && errno != E2BIG)
            at += std::min<size_t>(2, in.size() - at); // skip what stopped it
        if (r == static_cast<size_t>(-1) && errno == 0)
            break;
        if (r != static_cast<size_t>(-1) && string_mode && il != 0)
            at += 2; // stopped at a NUL
    }
    t.total_last = st->total;
    t.held = st->comp_buf_len;
    _icv_close(st);
    return t;
}

bytes random_input(std::mt19937 &rng)
{
    static const char16_t specials[] = {0x0000, 0x00CA, 0x00EA, 0x0304, 0x030C, 0xFEFF, 0xD800, 0xDFFF, 0xFFFE,
                                        0xFFFF, 0x20AC, 0x0080, 0x4E00, 0x2550, 0xFFFD, 0xF325};
    std::u16string s;
    const size_t n = rng() % 80;
    for (size_t i = 0; i < n; ++i) {
        switch (rng() % 6) {
        case 5: s += rng() % 2 ? u"\U00020021" : u"\U0002A6A5"; break; // surrogate pairs
        case 0: s += static_cast<char16_t>(0x20 + rng() % 0x5F); break;
        case 1: s += static_cast<char16_t>(0x4E00 + rng() % 0x5200); break;
        case 2: s += specials[rng() % (sizeof specials / sizeof specials[0])]; break;
        case 3: s += std::u16string(1 + rng() % 40, static_cast<char16_t>('a' + rng() % 26)); break;
        default: s += static_cast<char16_t>(rng() % 0x10000); break;
        }
    }
    bytes b = test::ucs2(s);
    if (rng() % 8 == 0)
        b.push_back(0x41); // an odd final byte
    return b;
}

TEST(FastPath, SameAsTheGeneralStep)
{
    const uint32_t flag_bits[] = {BEHAV_SKIP_NUL,       BEHAV_ILLEGAL_REPLACE_CHAR, BEHAV_ILLEGAL_DISCARD,
                                  BEHAV_ILLEGAL_REPLACE_HEX, BEHAV_NON_ID_DISCARD,  BEHAV_NON_ID_REPLACE_HEX,
                                  BEHAV_NON_ID_TRANSLITERATE, BEHAV_NON_ID_FAIL};
    std::mt19937 rng(1375);
    for (int round = 0; round < 3000; ++round) {
        uint32_t flags = 0;
        for (uint32_t bit : flag_bits)
            if (rng() % 3 == 0)
                flags |= bit;
        const bool string_mode = rng() % 4 == 0;
        const bytes in = random_input(rng);
        const uint32_t seed = static_cast<uint32_t>(rng());
        for (const source &src : sources) {
            const trace fast = drive(false, flags, string_mode, in, seed, src);
            const trace plain = drive(true, flags, string_mode, in, seed, src);
            ASSERT_EQ(fast, plain) << "flags " << std::hex << flags << " string mode " << string_mode << " input "
                                   << ::testing::PrintToString(in);
        }
    }
}

TEST(FastPath, LargeBuffersInOneCall)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        bytes in;
        for (int k = 0; k < 20; ++k) {
            const bytes part = random_input(rng);
            in.insert(in.end(), part.begin(), part.end() - static_cast<long>(part.size() % 2));
        }
        const uint32_t flags = rng() % 2 ? BEHAV_ILLEGAL_DISCARD : BEHAV_ILLEGAL_REPLACE_HEX | BEHAV_NON_ID_DISCARD;
        test::state fast(flags);
        conv_state *plain = open_state(true, flags, false);
        const auto a = fast.convert(in, in.size() * 8);
        bytes out(in.size() * 8 + 8);
        char *ip = reinterpret_cast<char *>(in.data());
        char *op = reinterpret_cast<char *>(out.data());
        size_t il = in.size(), ol = in.size() * 8;
        const size_t r = _generic_iconv(plain, &ip, &il, &op, &ol);
        EXPECT_EQ(a.ret, r);
        EXPECT_EQ(a.in_left, il);
        EXPECT_EQ(a.out, bytes(out.data(), reinterpret_cast<unsigned char *>(op)));
        _icv_close(plain);
    }
}

} // namespace
