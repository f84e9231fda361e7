// Hex restoration: "IL--" and "NI--" hex text in the input turns back into
// the bytes it spells, within a call and across calls.
#include <gtest/gtest.h>

#include <random>

#include "encodings/UCS-2.h"
#include "generic_iconv/engine_internal.h"
#include "support.h"

using test::ascii;
using test::bytes;
using test::state;
using test::ucs2;

namespace {

constexpr size_t fail = static_cast<size_t>(-1);
constexpr uint32_t IL = BEHAV_ILLEGAL_RESTORE_HEX;
constexpr uint32_t NI = BEHAV_NON_ID_RESTORE_HEX;

bytes u(std::string_view s) { return ucs2(std::u16string(s.begin(), s.end())); }

struct restore_case {
    const char *name;
    uint32_t flags;
    bytes in;
    bytes out; // including the flush
};

TEST(Restoration, WithinOneCall)
{
    const restore_case cases[] = {
        {"IL--41", IL, u("IL--41"), {0x41}},
        {"the other flag only", NI, u("IL--41"), ascii("IL--41")},
        {"lower-case digits", IL | NI, u("NI--ac"), {0xAC}},
        {"NI without its flag", IL, u("NI--ac"), ascii("NI--ac")},
        {"not a whole character", IL, u("IL--C8"), {0xC8}},
        {"not a digit", IL, u("IL--4G"), ascii("IL--4G")},
        {"a false start", IL, u("NIL--41"), ascii("N") + bytes{0x41}},
        {"text around", IL, u("a IL--00b"), ascii("a ") + bytes{0x00} + ascii("b")},
        {"two in a row", IL, u("IL--41IL--42"), ascii("AB")},
        {"a mark inside", IL, u("IL") + bytes{0xFF, 0xFE} + u("--41"), ascii("IL--41")},
        {"both flags, held text meets the other prefix", IL | NI, u("NI-IL--41"), ascii("NI-") + bytes{0x41}},
        {"upper-case digits in CJK text", IL, ucs2(u"\u4E00IL--FF"), {0xA4, 0x40, 0xFF}},
        {"held then flushed", IL, u("IL--4"), ascii("IL--4")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state s(c.flags);
        const auto o = s.convert(c.in);
        EXPECT_EQ(o.ret, 0u);
        EXPECT_EQ(o.in_left, 0u);
        EXPECT_EQ(o.out + s.flush().out, c.out);
    }
}

TEST(Restoration, RestoredByteAddsNothingToTheResult)
{
    state s(IL);
    const auto o = s.convert(u("IL--41") + ucs2(u"\u20AC"));
    EXPECT_EQ(o.ret, 1u);
    EXPECT_EQ(o.out, (bytes{0x41, 0x3F}));
}

struct across_case {
    const char *name;
    uint32_t flags;
    bytes first;
    bytes second;
    bytes out_second; // what the second call writes
};

TEST(Restoration, SequenceHeldAcrossCalls)
{
    const across_case cases[] = {
        {"completed", IL, u("IL--4"), u("1"), {0x41}},
        {"broken", IL, u("IL--4"), u("Z"), ascii("IL--4Z")},
        // As in one call, a sequence may begin at each held character and
        // at the input after them.
        {"held text meets the other prefix", IL | NI, u("NI-"), u("IL--41"), ascii("NI-") + bytes{0x41}},
        {"a held character begins a sequence", IL | NI, u("NI"), u("L--41"), ascii("N") + bytes{0x41}},
        {"held text broken, a sequence at the input", IL, u("IL-"), u("IL--42"), ascii("IL-") + bytes{0x42}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state s(c.flags);
        auto o = s.convert(c.first);
        EXPECT_EQ(o.ret, 0u);
        EXPECT_EQ(o.consumed, c.first.size());
        EXPECT_TRUE(o.out.empty());
        o = s.convert(c.second);
        EXPECT_EQ(o.ret, 0u);
        EXPECT_EQ(o.out, c.out_second);
        EXPECT_EQ(s.flush().out, bytes{});
    }
}

TEST(Restoration, HeldTextNeedsRoomWhenTheSequenceBreaks)
{
    state s(IL);
    s.convert(u("IL--4"));
    auto o = s.convert(u("Z"), 3);
    EXPECT_EQ(o.ret, fail);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.in_left, 2u);
    EXPECT_EQ(s->restore_buf_len, 5u);
    o = s.convert(u("Z"), 6);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, ascii("IL--4Z"));
}

// Held text that a character breaks needs room of its own; the character
// after it then gets an attempt of its own, as in one call.
TEST(Restoration, HeldTextThatBreaksGoesOutAlone)
{
    state s(IL | NI);
    s.convert(u("I"));
    auto o = s.convert(u("N"), 1);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, ascii("I"));
    EXPECT_EQ(s->restore_buf_len, 1u); // "N" may begin "NI--"
    EXPECT_EQ(s.flush().out, ascii("N"));
}

// A call that ends inside a character after possible hex text keeps the
// text held; the next call goes on as one call would.
TEST(Restoration, IncompleteCharacterAfterPossibleText)
{
    state s(IL);
    auto o = s.convert(u("xIL-") + bytes{'-'});
    EXPECT_EQ(o.err, EINVAL);
    EXPECT_EQ(o.out, ascii("x"));
    EXPECT_EQ(o.in_left, 1u);
    EXPECT_EQ(s->restore_buf_len, 3u);
    o = s.convert(bytes{'-', 0} + u("41"));
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, bytes{0x41});
    // Held from an earlier call, then a call of half a unit.
    state t(IL);
    t.convert(u("IL"));
    o = t.convert(bytes{'-'});
    EXPECT_EQ(o.err, EINVAL);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(t->restore_buf_len, 2u);
    EXPECT_EQ(t.convert(bytes{'-', 0} + u("Z")).out, ascii("IL-Z"));
}

TEST(Restoration, HeldTextGoesOutBeforeAnErrorThatBreaksIt)
{
    state s(IL);
    s.convert(u("IL-"));
    const auto o = s.convert(bytes{0x00, 0xD8});
    EXPECT_EQ(o.err, EILSEQ);
    EXPECT_EQ(o.out, ascii("IL-"));
    EXPECT_EQ(o.in_left, 2u);
    EXPECT_EQ(s->restore_buf_len, 0u);
}

TEST(Restoration, FlushOfHeldText)
{
    state s(IL);
    EXPECT_EQ(s.convert(u("IL")).ret, 0u);
    auto o = s.flush(1);
    EXPECT_EQ(o.ret, fail);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_TRUE(o.out.empty());
    o = s.flush();
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, ascii("IL"));
    EXPECT_EQ(s.flush().out, bytes{});
}

TEST(Restoration, ResetKeepsHeldText)
{
    state s(IL);
    s.convert(u("IL-"));
    s.reset();
    EXPECT_EQ(s.convert(u("-41")).out, bytes{0x41});
}

TEST(Restoration, UcsToUcsHeldTextIsWrittenAsIs)
{
    state s(&ucs2le_desc, &ucs2le_desc, IL);
    EXPECT_EQ(s.convert(u("xIL--41")).out, u("x") + bytes{0x41});
    s.convert(u("IL-"));
    EXPECT_EQ(s.flush().out, u("IL-"));
}

TEST(Restoration, ToDecml)
{
    EXPECT_EQ(toDecml('4', '1', &ucs2le_desc), 0x41u);
    EXPECT_EQ(toDecml('f', 'F', &ucs2le_desc), 0xFFu);
}

// Composition characters held from an earlier call come before whatever
// restoration writes.
TEST(RestorationOrder, HeldLetterComesFirst)
{
    {
        state s(IL);
        s.convert(ucs2(u"\u00CA"));
        EXPECT_EQ(s.convert(u("IL--41")).out, (bytes{0x88, 0x66, 0x41}));
    }
    {
        state s(IL);
        s.convert(ucs2(u"\u00CA"));
        EXPECT_TRUE(s.convert(u("IL--4")).out.empty());
        EXPECT_EQ(s.convert(u("Z")).out, (bytes{0x88, 0x66} + ascii("IL--4Z")));
    }
    {
        state s(IL);
        s.convert(ucs2(u"\u00CA"));
        s.convert(u("IL"));
        EXPECT_EQ(s.flush().out, (bytes{0x88, 0x66} + ascii("IL")));
    }
    {
        // The letter still composes with a mark that follows.
        state s(IL);
        s.convert(ucs2(u"\u00CA"));
        EXPECT_EQ(s.convert(ucs2(u"\u0304")).out, (bytes{0x88, 0x62}));
    }
}

TEST(RestorationOrder, NoRoomForTheByteAfterTheHeldLetter)
{
    state s(IL);
    s.convert(ucs2(u"\u00CA"));
    s.convert(u("IL--"));
    auto o = s.convert(u("41"), 1);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.in_left, 4u);
    o = s.convert(u("41"), 2);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.out, (bytes{0x88, 0x66}));
    EXPECT_EQ(o.in_left, 4u);
    EXPECT_EQ(s->restore_buf_len, 4u);
    o = s.convert(u("41"), 1);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, bytes{0x41});
}

// Held hex text, a held letter and too little room together: the retry
// gives what one call gives, the text and then the letter, each once.
TEST(RestorationOrder, HeldTextThenAHeldLetterWithTightRoom)
{
    state whole(IL);
    bytes expected = whole.convert(u("IL-") + ucs2(u"\u00CA")).out;
    expected = expected + whole.flush().out;
    EXPECT_EQ(expected, (ascii("IL-") + bytes{0x88, 0x66}));

    state s(IL);
    EXPECT_TRUE(s.convert(u("IL-")).out.empty());
    auto o = s.convert(ucs2(u"\u00CA"), 2);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.in_left, 2u);
    EXPECT_EQ(s->comp_buf_len, 0u);
    EXPECT_EQ(s->restore_buf_len, 3u);
    o = s.convert(ucs2(u"\u00CA"), 10);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, ascii("IL-"));
    EXPECT_EQ(s.flush().out, (bytes{0x88, 0x66}));
}

// Text held while restoration was on still goes out before what follows
// when the flags are cleared between calls.
TEST(RestorationOrder, HeldTextAfterTheFlagsAreCleared)
{
    state s(IL);
    EXPECT_TRUE(s.convert(u("IL--4")).out.empty());
    s->flags = 0;
    EXPECT_EQ(s.convert(u("xyz")).out, ascii("IL--4xyz"));
    EXPECT_EQ(s->restore_buf_len, 0u);
    EXPECT_TRUE(s.flush().out.empty());
}

// ---------------------------------------------------------------------------
// Round trips.  What is guaranteed: every byte that the hex replacement wrote
// for a character comes back, in order, when the output is read again as
// UCS-2 with the matching restoration flag, and everything else of the
// output is plain ASCII or Big5-HKSCS text that comes back unchanged as long
// as the text itself contains no "IL--" or "NI--" followed by two hex
// digits.  Restoration writes raw bytes: the result holds the bytes of the
// original input for each replaced character (here the UCS-2LE units of
// characters without counterpart), not the character re-encoded.

bytes ascii_as_ucs2(const bytes &b)
{
    bytes u;
    for (unsigned char c : b) {
        u.push_back(c);
        u.push_back(0);
    }
    return u;
}

TEST(RoundTrip, NonIdenticalHexTextRestoresTheOriginalUnits)
{
    std::mt19937 rng(11);
    static const char16_t pool[] = {u'A', u'b', u'-', u'N', u'I', u'4', 0x20AC, 0x0080, 0x00A1, 0x2122, 0xFF5E};
    for (int round = 0; round < 300; ++round) {
        std::u16string text;
        bytes expected;
        for (size_t i = 0, n = 1 + rng() % 12; i < n; ++i) {
            const char16_t ch = pool[rng() % (sizeof pool / sizeof pool[0])];
            text += ch;
            if (ch < 0x80) {
                expected.push_back(static_cast<unsigned char>(ch));
            } else { // no counterpart: its two input bytes come back
                expected.push_back(static_cast<unsigned char>(ch & 0xFF));
                expected.push_back(static_cast<unsigned char>(ch >> 8));
            }
        }
        const bytes hex = test::convert_all(ucs2(text), BEHAV_NON_ID_REPLACE_HEX);
        // Plain ASCII text that spells a sequence itself would be restored too.
        if (std::u16string_view(text).find(u"NI--") != std::u16string_view::npos)
            continue;
        EXPECT_EQ(test::convert_all(ascii_as_ucs2(hex), NI), expected);
    }
}

TEST(RoundTrip, IllegalHexTextRestoresTheIllegalBytes)
{
    // Units that are either illegal (surrogates) or ASCII that cannot spell a
    // prefix, so that every "IL--" in the output comes from a replacement.
    std::mt19937 rng(12);
    static const char ascii_pool[] = "abc-09xyz ";
    for (int round = 0; round < 300; ++round) {
        bytes in, expected;
        for (size_t i = 0, n = 1 + rng() % 8; i < n; ++i) {
            if (rng() % 2) {
                const auto lo = static_cast<unsigned char>(rng());
                const auto hi = static_cast<unsigned char>(0xD8 + rng() % 8);
                in.push_back(lo);
                in.push_back(hi);
                expected.push_back(lo);
                expected.push_back(hi);
            } else {
                const auto c = static_cast<unsigned char>(ascii_pool[rng() % 10]);
                in.push_back(c);
                in.push_back(0);
                expected.push_back(c);
            }
        }
        const bytes hex = test::convert_all(in, BEHAV_ILLEGAL_REPLACE_HEX);
        EXPECT_EQ(test::convert_all(ascii_as_ucs2(hex), IL), expected);
    }
}

// Splitting restoration input at every even boundary gives the output of one
// call.
TEST(SplitProperty, RestorationAcrossCalls)
{
    std::mt19937 rng(13);
    static const char16_t pool[] = {u'I', u'L', u'-', u'N', u'-', u'4', u'1', u'a', u'Z', 0x00CA, 0x0304, 0xFEFF};
    for (int round = 0; round < 400; ++round) {
        std::u16string text;
        for (size_t i = 0, n = 1 + rng() % 14; i < n; ++i)
            text += rng() % 3 == 0 ? std::u16string(u"IL--4") : std::u16string(1, pool[rng() % 12]);
        const bytes in = ucs2(text);
        for (uint32_t flags : {IL, IL | NI}) {
            state whole(flags);
            bytes expected = whole.convert(in).out;
            expected = expected + whole.flush().out;
            for (size_t cut = 2; cut < in.size(); cut += 2) {
                const bytes a(in.begin(), in.begin() + static_cast<long>(cut));
                const bytes b(in.begin() + static_cast<long>(cut), in.end());
                state s(flags);
                bytes out = s.convert(a).out;
                out = out + s.convert(b).out;
                out = out + s.flush().out;
                ASSERT_EQ(out, expected) << "cut " << cut << " flags " << flags << " input "
                                         << ::testing::PrintToString(in);
            }
        }
    }
}

} // namespace
