// The dense wide-character code of Big5-HK, both directions, and the
// descriptor's wide-character read and write.
#include <gtest/gtest.h>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-2.h"
#include "support.h"
#include "zh_HK.BIG5HK/zh_HK.BIG5HK.h"

using test::bytes;
using test::state;

namespace {

// One decoding case: the first `n` bytes of `in` go to the decoder, and `ret`, `wc` and `err` are
// the expected return value, stored character and errno. `n` can be 0 while `in` holds a byte,
// which is how empty input is expressed.
struct mb_case {
    bytes in;
    size_t n;
    int ret;
    wchar_t wc;
    int err;
};

TEST(DenseFromBytes, Cases)
{
    // Each lead byte from 0x81 covers 157 codes starting at 0x100: 63 for trails 0x40 to 0x7E,
    // then 94 for 0xA1 to 0xFE. So A4 40 is 0x100 + 35 * 157 = 0x1677. A lone lead byte and empty
    // input return -1 with errno untouched, whereas an impossible byte sets EILSEQ.
    const mb_case cases[] = {
        {{0x41}, 1, 1, 0x41, 1234},        {{0x00}, 1, 0, 0, 1234},           {{0x81, 0x40}, 2, 2, 0x100, 1234},
        {{0x81, 0x7E}, 2, 2, 0x13E, 1234}, {{0x81, 0xA1}, 2, 2, 0x13F, 1234}, {{0x82, 0x40}, 2, 2, 0x19D, 1234},
        {{0xA4, 0x40}, 2, 2, 0x1677, 1234}, {{0xFE, 0xFE}, 2, 2, 0x4E45, 1234}, {{0x81}, 1, -1, -7, 1234},
        {{0x81, 0x80}, 2, -1, -7, EILSEQ}, {{0x80, 0x41}, 2, -1, -7, EILSEQ}, {{0xFF, 0x41}, 2, -1, -7, EILSEQ},
        {{0x41}, 0, -1, -7, 1234},
    };
    for (const auto &c : cases) {
        // -7 and 1234 are sentinels: a failing call must leave the destination as it was, and
        // errno may change only for an illegal sequence.
        wchar_t wc = -7;
        errno = 1234;
        EXPECT_EQ(__mbtowc_dense_big5hk(nullptr, &wc, reinterpret_cast<const char *>(c.in.data()), c.n), c.ret);
        EXPECT_EQ(wc, c.wc);
        EXPECT_EQ(errno, c.err);
        // A null destination gives the same result.
        errno = 1234;
        EXPECT_EQ(big5hk2008_to_wc(nullptr, reinterpret_cast<const char *>(c.in.data()), c.n), c.ret);
    }
    // A null source returns 0 whatever the length, the mbtowc convention for an encoding without
    // shift states.
    EXPECT_EQ(__mbtowc_dense_big5hk(nullptr, nullptr, nullptr, 5), 0);
}

TEST(DenseToBytes, Cases)
{
    // Values 0x80 to 0xFF lie between the single bytes and the first pair, and 0x4E46 is one past
    // the last pair, so all of them are refused. NUL encodes as one byte, although decoding it
    // returns 0.
    struct {
        uint32_t wc;
        int ret;
        bytes out;
    } cases[] = {{0x41, 1, {0x41}},        {0x00, 1, {0x00}},       {0x100, 2, {0x81, 0x40}},
                 {0x13F, 2, {0x81, 0xA1}}, {0x4E45, 2, {0xFE, 0xFE}}, {0x80, -1, {}},
                 {0xFF, -1, {}},           {0x4E46, -1, {}},        {0xFFFFFFFF, -1, {}}};
    for (const auto &c : cases) {
        char out[2] = {};
        errno = 1234;
        const int r = __wctomb_dense_big5hk(nullptr, out, static_cast<wchar_t>(c.wc));
        EXPECT_EQ(r, c.ret) << std::hex << c.wc;
        // Unlike the decoder, the encoder reports an unencodable value by -1 alone and leaves
        // errno unchanged.
        EXPECT_EQ(errno, 1234);
        if (r > 0) {
            EXPECT_EQ(bytes(out, out + r), c.out);
        }
    }
    EXPECT_EQ(wc_to_big5hk(nullptr, 0x41), 0);
}

TEST(DenseCode, RoundTripOverEveryLeadAndTrail)
{
    // Next code due; it advances only on a valid trail, so a gap or a repeat in the numbering
    // fails at the exact pair. 126 leads of 157 trails bring it to 0x100 + 19782 = 0x4E46.
    uint32_t expected = 0x100;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
        for (unsigned trail = 0; trail <= 0xFF; ++trail) {
            const char mb[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            wchar_t wc = 0;
            const int r = big5hk2008_to_wc(&wc, mb, 2);
            if (!big5hk::is_trail(trail)) {
                ASSERT_EQ(r, -1);
                continue;
            }
            ASSERT_EQ(r, 2);
            ASSERT_EQ(static_cast<uint32_t>(wc), expected++) << "codes are dense";
            char back[2];
            ASSERT_EQ(wc_to_big5hk(back, wc), 2);
            ASSERT_EQ(back[0], mb[0]);
            ASSERT_EQ(back[1], mb[1]);
        }
    EXPECT_EQ(expected, 0x4E46u);
    // Starting from the codes instead of the bytes shows that every value in the range can be
    // encoded, with no holes.
    for (uint32_t wc = 0x100; wc <= 0x4E45; ++wc) {
        char mb[2];
        ASSERT_EQ(wc_to_big5hk(mb, static_cast<wchar_t>(wc)), 2);
        wchar_t again = 0;
        ASSERT_EQ(big5hk2008_to_wc(&again, mb, 2), 2);
        ASSERT_EQ(static_cast<uint32_t>(again), wc);
    }
}

// Lays out each value as four bytes in host order, the form in which the descriptor's functions
// take wide characters from a byte buffer.
bytes wide(std::initializer_list<uint32_t> wcs)
{
    bytes b;
    for (uint32_t w : wcs) {
        const auto *p = reinterpret_cast<const unsigned char *>(&w);
        b.insert(b.end(), p, p + 4);
    }
    return b;
}

TEST(WideRead, Cases)
{
    state s;
    uint32_t inc = 0;
    bytes in = wide({0x1677});
    EXPECT_EQ(read_big5hk2008_wchar(s.get(), in.data(), 4, &inc), 4);
    EXPECT_EQ(inc, 0xA440u);
    in = wide({0});
    EXPECT_EQ(read_big5hk2008_wchar(s.get(), in.data(), 4, &inc), 4);
    EXPECT_EQ(inc, 0u);
    in = wide({0x56D}); // 88 62: as its bytes read, the pinc of the pair
    EXPECT_EQ(read_big5hk2008_wchar(s.get(), in.data(), 4, &inc), 4);
    EXPECT_EQ(inc, 0xFFFF0002u);
    in = wide({0x80});
    // An illegal character still returns 4, the size of the unit; only the state's `_errno` tells
    // it from a success, so it has to be cleared before the next check.
    EXPECT_EQ(read_big5hk2008_wchar(s.get(), in.data(), 4, &inc), 4);
    EXPECT_EQ(s->_errno, EILSEQ);
    s->_errno = 0;
    // Three bytes cannot hold a wide character: nothing is consumed and the input counts as
    // incomplete, not illegal.
    EXPECT_EQ(read_big5hk2008_wchar(s.get(), in.data(), 3, &inc), 0);
    EXPECT_EQ(s->_errno, EINVAL);
}

TEST(WideWrite, Cases)
{
    // The values from 0xFFFF0000 to 0xFFFF0003 each stand for a character pair and map to a single
    // dense code; 0xFFFF0004 is past the last one. 0xA420 fails on its trail byte, and 0x123456
    // does not fit in two bytes.
    struct {
        uint32_t inc;
        int ret;
        uint32_t wc;
        int err;
    } cases[] = {
        {0xA440, 4, 0x1677, 0},     {0x41, 4, 0x41, 0},         {0, 4, 0, 0},
        {0xFFFF0002, 4, 0x56D, 0},  {0xFFFF0003, 4, 0x56F, 0},  {0xFFFF0000, 4, 0x58C, 0},
        {0xFFFF0001, 4, 0x58E, 0},  {0xFFFF0004, 0, 0xEEEEEEEE, EILSEQ}, {0xA420, 0, 0xEEEEEEEE, EILSEQ},
        {0x80, 0, 0xEEEEEEEE, EILSEQ}, {0x123456, 0, 0xEEEEEEEE, EILSEQ},
    };
    for (const auto &c : cases) {
        // A fresh state per case keeps an earlier `_errno` from leaking in. The 77 in the global
        // errno must survive, since errors are reported through the state only.
        state s;
        uint32_t out = 0xEEEEEEEE;
        errno = 77;
        EXPECT_EQ(output_big5hk2008_wchar(s.get(), c.inc, reinterpret_cast<unsigned char *>(&out), 4), c.ret)
            << std::hex << c.inc;
        EXPECT_EQ(out, c.wc) << std::hex << c.inc;
        EXPECT_EQ(s->_errno, c.err);
        EXPECT_EQ(errno, 77);
    }
    state s;
    uint32_t out = 0xEEEEEEEE;
    // With one byte too few, the valid character must not be written even in part.
    EXPECT_EQ(output_big5hk2008_wchar(s.get(), 0xA440, reinterpret_cast<unsigned char *>(&out), 3), 0);
    EXPECT_EQ(s->_errno, E2BIG);
    EXPECT_EQ(out, 0xEEEEEEEEu);
}

// The engine's wide-character switches, end to end, although this module's
// binding never sets them.
TEST(WideSwitches, TargetWrittenAsDenseWideCharacters)
{
    test::state s; // the module binding, composition included
    s->to_wchar = 1;
    // U+00CA followed by U+0304 composes into the single pair 88 62, so four source characters
    // give three wide ones. Its code is 0x100 + 7 * 157 + 0x22 = 0x56D.
    const auto o = s.convert(test::ucs2(u"A\u4E00\u00CA\u0304"));
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, wide({0x41, 0x1677, 0x56D}));
    auto tight = s.convert(test::ucs2(u"\u4E00"), 3);
    EXPECT_EQ(tight.err, E2BIG);
    EXPECT_TRUE(tight.out.empty());
}

TEST(WideSwitches, SourceReadAsDenseWideCharacters)
{
    // The state is filled in by hand because both the encodings and `from_wchar` must be in place
    // before the open call; calloc leaves the other fields zero.
    conv_state *st = static_cast<conv_state *>(calloc(1, sizeof(conv_state)));
    st->from_enc = &big5hk2008_desc;
    st->to_enc = &ucs2le_desc;
    st->from_wchar = 1;
    ASSERT_EQ(_generic_iconv_open(st), 1);
    bytes in = wide({0x41, 0x42, 0x1677, 0x43});
    bytes out(64);
    char *ip = reinterpret_cast<char *>(in.data());
    char *op = reinterpret_cast<char *>(out.data());
    size_t il = in.size(), ol = out.size();
    // ASCII converts; the Big5-keyed table holds only its placeholder row, so
    // a non-ASCII wide character has no UCS-4 value and is illegal.
    EXPECT_EQ(_generic_iconv(st, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, EILSEQ);
    // Two of the four units were consumed. The input stops in front of 0x1677, not after it, and
    // the trailing 0x43 is never reached.
    EXPECT_EQ(il, 8u);
    EXPECT_EQ(bytes(out.data(), reinterpret_cast<unsigned char *>(op)), test::ucs2(u"AB"));
    _icv_close(st);
}

} // namespace
